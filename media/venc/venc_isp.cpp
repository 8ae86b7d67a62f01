// Encoder-side image block: register programming and colour conversion
// (see venc/venc_isp.h). Overlay validation is in venc_isp_overlay.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "board/ve_regs.h"
#include "venc/venc_isp.h"
#include "venc/venc_log.h"
#include "venc/venc_regs.h"

// Turns an IspSettings into register values for the image block that feeds the encoder.
// SetIspRegister and SetIspRegister_old_version each rebuild the shadow array from zero, then
// write_shadow copies it to the hardware in one pass. Filter coefficients travel separately,
// through an index and a data register, and only when scaling is on. IspSetRegisterBase must have
// supplied the register base before either of them runs. IspRgbToYuv is independent of the
// registers and computes a single colour in software.
const int16_t kIspFourTapFilter[16][4] = {
    {0, 256, 0, 0},      {-6, 254, 10, 0},    {-11, 247, 23, -1},  {-15, 236, 39, -3},
    {-17, 222, 58, -5},  {-18, 205, 78, -8},  {-18, 186, 100, -10}, {-17, 166, 122, -13},
    {-15, 144, 144, -15}, {-13, 122, 166, -17}, {-10, 100, 186, -18}, {-8, 78, 205, -18},
    {-5, 58, 222, -17},  {-3, 39, 236, -15},  {-1, 23, 247, -11},  {0, 10, 254, -6},
};

namespace {

// The masks keep the two's-complement low half of a negative tap from spilling into the upper one:
// (-6, 254) packs to 0x00FEFFFA.
uint32_t pack_taps(int lo, int hi) {
  return (static_cast<uint32_t>(lo) & 0xFFFFu) | (static_cast<uint32_t>(hi) & 0xFFFFu) << 16;
}

// Fixed filter in words 0-31, the 32-phase linear table in words 32-63.
void load_fixed_coefs(IspContext* isp) {
  for (int p = 0; p < 16; ++p) {
    isp->coef[2 * p] = pack_taps(kIspFourTapFilter[p][0], kIspFourTapFilter[p][1]);
    isp->coef[2 * p + 1] = pack_taps(kIspFourTapFilter[p][2], kIspFourTapFilter[p][3]);
  }
  // Each pair sums to 256, so linear blending keeps the level: k = 4 gives 224 and 32.
  for (int k = 0; k < 32; ++k) isp->coef[32 + k] = pack_taps(256 - 8 * k, 8 * k);
}

// Piecewise cubic kernel: 1 at distance 0, and 0 at distances 1 and 2, where the pieces meet
// without a jump.
double cubic(double x) {
  x = std::fabs(x);
  if (x <= 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x <= 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

// Cubic-convolution phases for a downscale factor (8.8), normalised.
void load_cubic_coefs(IspContext* isp, int factor) {
  // Downscaling stretches the kernel to cover more source: a factor of 512 gives 0.5. Factors
  // below 256, which enlarge, are held at 1.0.
  double scale = 256.0 / std::max(256, factor);
  for (int i = 0; i < 16; ++i) {
    double p = i / 16.0;
    // Distances from the sampling point to the four source pixels around it; phase 0 at scale 1
    // yields taps 0, 256, 0, 0.
    double d[4] = {1 + p, p, 1 - p, 2 - p};
    double w[4], sum = 0;
    for (int t = 0; t < 4; ++t) {
      w[t] = cubic(d[t] * scale);
      sum += w[t];
    }
    int tap[4];
    // Dividing by the sum restores unity gain after stretching. At scale 0.5, phase 0 has weights
    // 0.5625, 1, 0.5625 and 0, which become 68, 120, 68 and 0.
    for (int t = 0; t < 4; ++t) tap[t] = static_cast<int>(std::lround(w[t] / sum * 256.0));
    isp->coef[2 * i] = pack_taps(tap[0], tap[1]);
    isp->coef[2 * i + 1] = pack_taps(tap[2], tap[3]);
  }
  for (int k = 0; k < 32; ++k) isp->coef[32 + k] = pack_taps(256 - 8 * k, 8 * k);
}

// The index is set once and all words pass through one data register, so the order of coef[]
// decides where each word lands.
void write_coefs(IspContext* isp) {
  ve_reg_write(isp->regs, ISP_REG_COEF_INDEX, 0);
  for (int i = 0; i < ISP_COEF_WORDS; ++i) ve_reg_write(isp->regs, ISP_REG_COEF_DATA, isp->coef[i]);
}

bool swaps(int rotation) { return rotation == 1 || rotation == 3; }

// The scale codes are not in order of size: 1 is an eighth, 3 a quarter and 2 a half, each rounded
// up. A width of 1920 gives 240, 480 and 960.
int wb_line_width(const IspSettings* s) {
  int w = s->dst_width;
  int line;
  switch (s->wb_scale) {
    case 1: line = (w * 2 + 15) / 16; break;
    case 2: line = (w * 8 + 15) / 16; break;
    case 3: line = (w * 4 + 15) / 16; break;
    default: line = w; break;
  }
  if (s->wb_half_width) line /= 2;
  return line & 0x3FF;
}

// Positions and sizes are in 16-pixel units, rounded up, and sizes are stored minus one, so they
// must be at least 1. A 64x32 area at left 32, top 16 packs to 0x01004181.
uint32_t roi_word(const IspRoiRect& r) {
  return static_cast<uint32_t>(((r.nHeight + 15) / 16 - 1) & 0x7F) |
         static_cast<uint32_t>(((r.nWidth + 15) / 16 - 1) & 0x7F) << 7 |
         static_cast<uint32_t>(((r.nTop + 15) / 16) & 0x1FF) << 14 |
         static_cast<uint32_t>(((r.nLeft + 15) / 16) & 0x1FF) << 23;
}

// Compressed-format (19) strides from the source width.
void lbc_strides(IspSettings* s) {
  // The width times 8, rounded up to a multiple of 32; 1920 gives 15360.
  int L = (s->src_width * 8 + 31) / 32 * 32;
  int y, c;
  if (s->lbc_2x) {
    // Adding 511 before the division by 8, then cutting to a multiple of 64 below, rounds the
    // stride up to 64 bytes. For 1920 this gives 13824 for luma and 9216 for chroma.
    y = (L * 450 * 8 / 500 + 511) / 8;
    c = (L * 600 * 8 / 1000 + 511) / 8;
  } else if (s->lbc_2_5x) {
    y = (L * 380 * 8 / 500 + 511) / 8;
    c = (L * 440 * 8 / 1000 + 511) / 8;
  } else {
    y = (L / 32 * 260 * 2 + 511) / 8;
    c = (L / 32 * 260 + 511) / 8;
  }
  s->lbc_y_stride = y / 64 * 64;
  s->lbc_c_stride = c / 64 * 64;
}

// no_scale overrides everything else. A crop remainder needs the scaler even at equal sizes,
// because it carries the sub-block offset. Sizes are compared after rotation, so a 1080x1920
// source turned into 1920x1080 does not need scaling.
bool scaling_on(const IspSettings* s) {
  if (s->no_scale) return false;
  if (s->crop_left_rem != 0 || s->crop_top_rem != 0) return true;
  if (s->rotation != 0 && s->force_scale) return true;
  int sw = swaps(s->rotation) ? s->src_height : s->src_width;
  int sh = swaps(s->rotation) ? s->src_width : s->src_height;
  return sw != s->dst_width || sh != s->dst_height;
}

void write_shadow(IspContext* isp) {
  for (uint32_t off = 0; off <= ISP_REG_OPTION; off += 4) {
    // These two registers are the port to the coefficient table; writing the shadow's zeros here
    // would disturb what write_coefs loaded.
    if (off == ISP_REG_COEF_INDEX || off == ISP_REG_COEF_DATA) continue;
    ve_reg_write(isp->regs, off, isp->shadow[off / 4]);
  }
}

}  // namespace

IspContext* IspCreate() {
  IspContext* isp = new (std::nothrow) IspContext();
  if (isp == nullptr) loge("malloc isp context error");
  return isp;
}

void IspDestroy(IspContext* isp) { delete isp; }

void IspSetRegisterBase(IspContext* isp, void* regs) {
  if (isp != nullptr) isp->regs = regs;
}

void IspRgbToYuv(IspContext* isp, uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u,
                 uint8_t* v) {
  if (!isp->rgb2yuv_loaded) {
    const int cy[3] = {263, 516, 100}, cu[3] = {152, 298, 450}, cv[3] = {450, 377, 73};
    std::memcpy(isp->coef_y, cy, sizeof cy);
    std::memcpy(isp->coef_u, cu, sizeof cu);
    std::memcpy(isp->coef_v, cv, sizeof cv);
    isp->rgb2yuv_loaded = 1;
  }
  // Each product is shifted separately and the sum keeps four fraction bits; the 256 adds the
  // black level of 16. White gives (1047 + 2055 + 398 + 256) >> 4 = 234.
  int Y = ((isp->coef_y[0] * r >> 6) + (isp->coef_y[1] * g >> 6) + (isp->coef_y[2] * b >> 6) + 256) >> 4;
  // 2048 is the neutral chroma level of 128 with four fraction bits; for white the three terms
  // cancel and U is 128.
  int U = ((isp->coef_u[2] * b >> 6) - (isp->coef_u[0] * r >> 6) - (isp->coef_u[1] * g >> 6) + 2048) >> 4;
  int V = ((isp->coef_v[0] * r >> 6) - (isp->coef_v[1] * g >> 6) - (isp->coef_v[2] * b >> 6) + 2048) >> 4;
  auto clamp = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  *y = static_cast<uint8_t>(Y);  // never above 255 for 8-bit input
  *u = clamp(U);
  *v = clamp(V);
}

// An index outside the table returns 0, the same code as format 0.
int IspEngineFormatCode(int f) {
  static const int kCodes[20] = {0, 4, 24, 26, 2, 6, 28, 30, 1, 3, 5, 7, 16, 18, 20, 22, 10, 12, 8, 21};
  return (f >= 0 && f < 20) ? kCodes[f] : 0;
}

// The ratio source/destination in fixed point, rounded to nearest. From 0x21010 on, 4096 means
// 1.0; below that, 256 does and the crop remainder is subtracted as well. Scaling 1920 to 1280
// gives 6144 or 384. A destination of 0 or less returns 0, avoiding the division.
int IspScaleFactor(uint32_t ic, int src, int dst, int remainder) {
  if (dst <= 0) return 0;
  if (ic >= 0x21010) return ((dst / 2 + src * 4096) / dst) & 0x7FFF;
  return ((src * 256 + dst / 2 - remainder * 16) / dst) & 0x7FF;
}

// Returns the luma stride for pixel format 19 and 0 otherwise, null arguments included. For that
// format it also stores both strides back into the settings.
int SetIspRegister(IspContext* isp, IspSettings* s) {
  if (isp == nullptr || s == nullptr) return 0;
  // Starting from zero means that a feature left off this time, such as overlay or write-back,
  // leaves nothing behind from the previous call.
  std::memset(isp->shadow, 0, sizeof isp->shadow);
  uint32_t* sh = isp->shadow;
  const bool new_gen = s->ic_version >= 0x21010;
  sh[ISP_REG_PIC_SIZE / 4] = (static_cast<uint32_t>(s->dst_width) & 0x7FF) |
                             (static_cast<uint32_t>(s->dst_height) & 0x7FF) << 16;
  sh[ISP_REG_SRC_SIZE / 4] = (static_cast<uint32_t>(s->src_width) & 0x1FFF) |
                             (static_cast<uint32_t>(s->src_height) & 0x1FFF) << 16;
  uint32_t mode = static_cast<uint32_t>(s->rotation) & ISP_MODE_ROT_MASK;

  if (scaling_on(s)) {
    mode |= ISP_MODE_SCALE_EN;
    int sh1 = new_gen ? 10 : 8, sh2 = new_gen ? 26 : 24;
    sh[ISP_REG_PHASE / 4] = static_cast<uint32_t>(s->crop_left_rem) << sh1 |
                            static_cast<uint32_t>(s->crop_top_rem) << sh2;
    // The second phase register holds half the offset of the first, hence a shift one bit smaller.
    sh[ISP_REG_PHASE2 / 4] = static_cast<uint32_t>(s->crop_left_rem) << (sh1 - 1) |
                             static_cast<uint32_t>(s->crop_top_rem) << (sh2 - 1);
    int W = swaps(s->rotation) ? s->src_height : s->src_width;
    int H = swaps(s->rotation) ? s->src_width : s->src_height;
    int hf = IspScaleFactor(s->ic_version, W, s->dst_width, s->crop_left_rem);
    int vf = IspScaleFactor(s->ic_version, H, s->dst_height, s->crop_top_rem);
    // On this engine a vertical factor between 3840 and 4096 is lowered to 3840, and the
    // horizontal one shrinks in proportion: 4096 with a vertical 4000 becomes 3932.
    if (s->ic_version == 0x21110 && (s->mode_field0 == 1 || s->mode_field0 == 2) && vf > 3840 &&
        vf < 4096) {
      hf = static_cast<int>(static_cast<int64_t>(hf) * 3840 / vf);
      vf = 3840;
    }
    sh[ISP_REG_SCALE / 4] = static_cast<uint32_t>(hf) | static_cast<uint32_t>(vf) << 16;
    isp->last_h_factor = hf;
    load_fixed_coefs(isp);
    write_coefs(isp);
  }

  if (s->wb_enable) {
    mode |= ISP_MODE_WB_EN | (static_cast<uint32_t>(s->wb_scale) & 3u) << ISP_MODE_WB_SCALE_SHIFT;
    sh[ISP_REG_WB_LINE / 4] = static_cast<uint32_t>(wb_line_width(s));
    sh[ISP_REG_WB_Y / 4] = s->wb_y;
    sh[ISP_REG_WB_C / 4] = s->wb_c;
  }

  mode |= static_cast<uint32_t>(IspEngineFormatCode(s->pixel_format)) << ISP_MODE_FMT_SHIFT;
  int ret = 0;
  if (s->pixel_format == 19) {
    lbc_strides(s);
    // The two strides use different units, 16 and 8 bytes: 13824 and 9216 are stored as 864 and
    // 1152.
    sh[ISP_REG_STRIDE / 4] = static_cast<uint32_t>(s->lbc_y_stride / 16) |
                             static_cast<uint32_t>(s->lbc_c_stride / 8) << 16;
    ret = s->lbc_y_stride;
  } else {
    sh[ISP_REG_STRIDE / 4] = static_cast<uint32_t>(s->stride) & 0xFFFF;
  }

  if (s->roi.bEnable) {
    // Clamping to 0..8 bounds both the count field and the run of ROI registers filled below.
    int n = s->roi.num < 0 ? 0 : s->roi.num > 8 ? 8 : s->roi.num;
    mode |= static_cast<uint32_t>(n) << ISP_MODE_ROI_SHIFT;
    for (int i = 0; i < n; ++i) sh[ISP_REG_ROI0 / 4 + i] = roi_word(s->roi.rect[i]);
  }

  if (s->overlay_on && s->overlay_count > 0) {
    mode |= ISP_MODE_OVERLAY_EN;
    // The count is stored minus one, which is why the branch requires at least one overlay.
    sh[ISP_REG_OVERLAY_CTRL / 4] = (static_cast<uint32_t>(s->overlay_count - 1) & 0x3F) |
                                   (isp->overlay_ctrl[0] & 3u) << 6 |
                                   (isp->overlay_ctrl[1] & 0xFFu) << 8;
    sh[ISP_REG_OVERLAY_HDR / 4] = s->overlay_header_addr;
    sh[ISP_REG_OVERLAY_DATA / 4] = s->overlay_data_addr;
    if (s->ic_version >= 0x21110) sh[ISP_REG_OVERLAY_EXTRA / 4] = s->overlay_extra_addr;
  }

  sh[ISP_REG_SRC_Y / 4] = s->src_y;
  sh[ISP_REG_SRC_C / 4] = s->src_c;
  sh[ISP_REG_SRC_C2 / 4] = s->src_c2;
  mode |= (static_cast<uint32_t>(s->csc_code) & 0xFu) << ISP_MODE_CSC_SHIFT;
  mode |= ((static_cast<uint32_t>(s->mode_field0) & 3u) | (static_cast<uint32_t>(s->mode_field1) & 3u) << 2)
          << ISP_MODE_FIELDS_SHIFT;
  sh[ISP_REG_MODE / 4] = mode;
  sh[ISP_REG_OPTION / 4] = s->option_word;
  write_shadow(isp);
  return ret;
}

// Counterpart of SetIspRegister without regions, overlays, colour-conversion code or option word;
// their registers are written as 0 from the cleared shadow.
void SetIspRegister_old_version(IspContext* isp, IspSettings* s) {
  if (isp == nullptr || s == nullptr) return;
  std::memset(isp->shadow, 0, sizeof isp->shadow);
  uint32_t* sh = isp->shadow;
  sh[ISP_REG_PIC_SIZE / 4] = (static_cast<uint32_t>(s->dst_width) & 0x7FF) |
                             (static_cast<uint32_t>(s->dst_height) & 0x7FF) << 16;
  sh[ISP_REG_SRC_SIZE / 4] = (static_cast<uint32_t>(s->src_width) & 0x1FFF) |
                             (static_cast<uint32_t>(s->src_height) & 0x1FFF) << 16;
  uint32_t mode = static_cast<uint32_t>(s->rotation) & ISP_MODE_ROT_MASK;
  if (scaling_on(s)) {
    mode |= ISP_MODE_SCALE_EN;
    int W = swaps(s->rotation) ? s->src_height : s->src_width;
    int H = swaps(s->rotation) ? s->src_width : s->src_height;
    // Passing 0 as the IC version selects the 8.8 form, which load_cubic_coefs also expects.
    int hf = IspScaleFactor(0, W, s->dst_width, s->crop_left_rem);
    int vf = IspScaleFactor(0, H, s->dst_height, s->crop_top_rem);
    sh[ISP_REG_SCALE / 4] = static_cast<uint32_t>(hf) | static_cast<uint32_t>(vf) << 16;
    sh[ISP_REG_PHASE / 4] = static_cast<uint32_t>(s->crop_left_rem) << 8 |
                            static_cast<uint32_t>(s->crop_top_rem) << 24;
    // Coefficients are sent again only when the horizontal factor changes. The vertical factor has
    // no influence on them.
    if (hf != isp->last_h_factor) {
      if (s->ic_version == 0x1633) {
        load_fixed_coefs(isp);
      } else {
        load_cubic_coefs(isp, hf);
      }
      write_coefs(isp);
      isp->last_h_factor = hf;
    }
  }
  int code = 0;
  // This engine has its own format codes, placed at bit 5 instead of ISP_MODE_FMT_SHIFT. Formats
  // 13 and 16 share a code, as do 14 and 17; an unlisted format logs a warning and keeps code 0.
  if (s->ic_version == 0x1633) {
    switch (s->pixel_format) {
      case 0: code = 0; break;
      case 1: code = 2; break;
      case 4: code = 1; break;
      case 5: code = 3; break;
      case 12: code = 4; break;
      case 13: case 16: code = 5; break;
      case 14: case 17: code = 6; break;
      case 15: code = 7; break;
      default:
        logw("zq1633 do not support this color_foramt:%d, so use the default NV12", s->pixel_format);
        break;
    }
    mode |= static_cast<uint32_t>(code) << 5;
  } else {
    // Other engines accept only formats 0 and 4 here, and any other value falls back to code 0
    // with a warning.
    if (s->pixel_format == 4) {
      code = 2;
    } else if (s->pixel_format != 0) {
      logw("enc do not support this color_foramt:%d, so use the default NV12", s->pixel_format);
    }
    mode |= static_cast<uint32_t>(code) << ISP_MODE_FMT_SHIFT;
  }
  if (s->wb_enable) {
    mode |= ISP_MODE_WB_EN | (static_cast<uint32_t>(s->wb_scale) & 3u) << ISP_MODE_WB_SCALE_SHIFT;
    sh[ISP_REG_WB_LINE / 4] = static_cast<uint32_t>(wb_line_width(s));
    sh[ISP_REG_WB_Y / 4] = s->wb_y;
    sh[ISP_REG_WB_C / 4] = s->wb_c;
  }
  sh[ISP_REG_STRIDE / 4] = static_cast<uint32_t>(s->stride) & 0xFFFF;
  sh[ISP_REG_SRC_Y / 4] = s->src_y;
  sh[ISP_REG_SRC_C / 4] = s->src_c;
  sh[ISP_REG_SRC_C2 / 4] = s->src_c2;
  sh[ISP_REG_MODE / 4] = mode;
  write_shadow(isp);
}
