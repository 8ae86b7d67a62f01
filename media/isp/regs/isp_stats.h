// The decoded statistics block of the ISP context (what the algorithms read
// and `isp_stats_req` copies out) and the layout of the hardware statistics
// buffer it is decoded from. Written by the statistics decode on the ISP
// thread; read by AE, AWB, AF, anti-flicker, the tone mappers and the
// per-frame processing.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ISP_AE_WINS = 384;     // 24 x 16
constexpr int ISP_AWB_WINS = 1024;   // 32 x 32
constexpr int ISP_PLTM_VALS = 768;

// Hardware statistics buffer: byte offsets of its blocks.
constexpr size_t ISP_HW_AE_HIST = 64, ISP_HW_AE_WIN = 576, ISP_HW_AF = 19008, ISP_HW_AFS = 34368,
                 ISP_HW_AWB_WIN = 34880, ISP_HW_AWB_CNT = 53312, ISP_HW_PLTM = 56384, ISP_HW_STATS_END = 57920;

struct isp_ae_stats_s {
  uint32_t n;  // pixels of one window and one colour
  uint32_t R[ISP_AE_WINS], G[ISP_AE_WINS], B[ISP_AE_WINS];
  uint32_t lum[ISP_AE_WINS];
  uint32_t hist[256];
};

struct isp_awb_stats_s {
  uint32_t R[ISP_AWB_WINS], G[ISP_AWB_WINS], B[ISP_AWB_WINS];
  uint32_t cnt[ISP_AWB_WINS];
  uint32_t R_avg[ISP_AWB_WINS], G_avg[ISP_AWB_WINS], B_avg[ISP_AWB_WINS];
  uint32_t lum[ISP_AWB_WINS];
};

struct isp_af_stats_s {
  uint64_t v[5][ISP_AE_WINS];
  uint64_t v234[ISP_AE_WINS];
  uint64_t v0[ISP_AE_WINS];
  uint64_t v1[ISP_AE_WINS];
  uint64_t zero[2][ISP_AE_WINS];
};

struct isp_afs_stats_s {
  uint32_t width, height;
  uint32_t values[128];
};

struct isp_pltm_stats_s {
  uint16_t mean, awb_lum_mean, min, max, awb_lum_min, awb_lum_max;
  uint16_t values[ISP_PLTM_VALS];
};

struct isp_stats_block {
  uint32_t width, height;
  isp_ae_stats_s ae;
  isp_awb_stats_s awb;
  uint32_t pad0;
  isp_af_stats_s af;
  isp_afs_stats_s afs;
  isp_pltm_stats_s pltm;
  uint8_t reserved[168];
  uint16_t wb_gain[4];  // R, Gr, Gb, B last produced by AWB; 256 = 1x
  uint32_t lum_hist[4][ISP_AE_WINS];  // current frame first
  int32_t motion[7];
};

static_assert(sizeof(isp_ae_stats_s) == 7172, "AE record");
static_assert(sizeof(isp_awb_stats_s) == 32768, "AWB record");
static_assert(sizeof(isp_af_stats_s) == 30720, "AF record");
static_assert(sizeof(isp_afs_stats_s) == 520, "anti-flicker record");
static_assert(offsetof(isp_stats_block, af) == 39952, "AF record is 8-byte aligned");
static_assert(offsetof(isp_stats_block, wb_gain) == 79088 - 6144 - 28 - 8, "AWB gains");
static_assert(sizeof(isp_stats_block) == 79088, "decoded statistics block");
