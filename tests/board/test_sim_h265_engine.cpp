// The simulated engine's H.265 core through its registers, programmed as
// the encoder library programs it: image block source, frame and tool
// words, picture buffers, output window, slice header through the header
// byte port, encode command and interrupt. The test writes the parameter
// sets and slice headers, the engine the slice data; ffmpeg judges the
// assembled stream against the reconstructions the engine left in device
// memory. Also the statistics registers and output buffers, regions of
// interest, refused programming and a window too small.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>

#include "../../board/sim/engine/image_block.h"
#include "board/dev.h"
#include "board/devmem.h"
#include "board/ve_dev.h"
#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "test_sim_engine_util.h"
#include "test_sim_h265_util.h"
#include "test_sim_motion_util.h"

using namespace h265test;
using h264test::TempDir;
using enginetest::DevBuffer;
using enginetest::EngineTest;
namespace sim = board::sim;

namespace {

constexpr uint8_t kGuard = 0xA5;

// An NV12 picture of whole 16x16 blocks in device memory (stride w16),
// chroma right after luma.
struct DevPicture {
  int w16, h16;
  DevBuffer mem;
  DevPicture(int w, int h) : w16((w + 15) & ~15), h16((h + 15) & ~15), mem(static_cast<size_t>(w16) * h16 * 3 / 2) {}
  explicit DevPicture(const OwnedPicture& p) : DevPicture(p.width, p.height) {
    std::memcpy(mem.data(), p.y.data(), static_cast<size_t>(w16) * h16);
    std::memcpy(mem.data() + static_cast<size_t>(w16) * h16, p.uv.data(), static_cast<size_t>(w16) * h16 / 2);
  }
  uint32_t y_phys() const { return mem.phys(); }
  uint32_t c_phys() const { return mem.phys() + static_cast<uint32_t>(w16 * h16); }
  OwnedPicture owned(int w, int h) const {
    OwnedPicture p(w, h);
    std::memcpy(p.y.data(), mem.data(), static_cast<size_t>(w16) * h16);
    std::memcpy(p.uv.data(), mem.data() + static_cast<size_t>(w16) * h16, static_cast<size_t>(w16) * h16 / 2);
    return p;
  }
};

struct Outcome {
  uint32_t status = 0, bit_pos = 0, header_end = 0;
  int irq = 0;
};

class H265Engine : public EngineTest {
 protected:
  void wr(uint32_t off, uint32_t v) { ve_reg_write(win_, VE_ENC_REG_BASE + off, v); }
  uint32_t rd(uint32_t off) { return ve_reg_read(win_, VE_ENC_REG_BASE + off); }

  // The header through the byte port, as the library pushes it; false when
  // the port does not become ready.
  bool push_header(const std::vector<uint8_t>& bytes) {
    const uint32_t mode = rd(H265_REG_MODE);
    wr(H265_REG_MODE, mode | H265_MODE_HEADER_INSERT);
    const uint32_t ctrl = rd(H265_REG_CTRL) | H265_CTRL_ENABLE;
    wr(H265_REG_CTRL, ctrl);
    bool ok = rd(H265_REG_STATUS) != 0;
    for (uint8_t b : bytes) {
      if (!ok || !(rd(H265_REG_STATUS) & H265_STATUS_PORT_READY)) {
        ok = false;
        break;
      }
      wr(H265_REG_HDR_DATA, b);
      wr(H265_REG_CTRL, ctrl | H265_CMD_PUT_BYTE);
    }
    wr(H265_REG_MODE, mode & ~H265_MODE_HEADER_INSERT);
    return ok;
  }

  // Programs and codes picture `index` of an I P P ... sequence: source
  // `src`, reference `ref` (P pictures), reconstruction `rec`, output
  // window [start, start + length) bytes of `ring`. `tweak` runs just
  // before the encode command.
  Outcome encode(const Settings& s, int index, int qp, const DevPicture& src, const DevPicture* ref,
                 const DevPicture& rec, const DevBuffer& ring, uint32_t start, uint32_t length,
                 const std::function<void()>& tweak = {}) {
    EXPECT_EQ(board_ioctl(fd_, VE_IOC_RESET, nullptr), 0);
    isp(sim::kIspPicSize, static_cast<uint32_t>(s.width) | static_cast<uint32_t>(s.height) << 16);
    isp(sim::kIspSrcSize, static_cast<uint32_t>(s.width) | static_cast<uint32_t>(s.height) << 16);
    isp(sim::kIspStride, static_cast<uint32_t>(src.w16));
    isp(sim::kIspSrcY, src.y_phys());
    isp(sim::kIspSrcC, src.c_phys());
    isp(sim::kIspMode, 0);
    const bool p = index > 0;
    wr(H265_REG_FRAME, (p ? H265_FRAME_P : H265_FRAME_IDR) | static_cast<uint32_t>(s.num_ref - 1) << H265_FRAME_REFS_SHIFT |
                           static_cast<uint32_t>(index & 255) << H265_FRAME_POC_SHIFT);
    wr(H265_REG_QP, static_cast<uint32_t>(qp) | (static_cast<uint32_t>(s.chroma_qp_offset) & 0x1F) << H265_QP_CHROMA_SHIFT |
                        10u << H265_QP_MIN_SHIFT | 51u << H265_QP_MAX_SHIFT);
    wr(H265_REG_DBLK, (static_cast<uint32_t>(s.tc_offset_div2) & 0xF) | (static_cast<uint32_t>(s.beta_offset_div2) & 0xF) << 4);
    wr(H265_REG_TOOLS, (s.sao ? H265_TOOLS_SAO_LUMA | H265_TOOLS_SAO_CHROMA : 0u) | H265_TOOLS_STRONG_SMOOTHING |
                           (s.temporal_mvp && p ? H265_TOOLS_TMVP : 0u) |
                           static_cast<uint32_t>(s.max_num_merge_cand) << H265_TOOLS_MERGE_SHIFT |
                           static_cast<uint32_t>(s.cu_qp_delta_depth) << H265_TOOLS_CUQP_DEPTH_SHIFT |
                           static_cast<uint32_t>(s.max_tu_depth_intra) << H265_TOOLS_TU_INTRA_SHIFT |
                           1u << H265_TOOLS_TU_INTER_SHIFT | (roi_ ? H265_TOOLS_ROI_EN : 0u));
    wr(H265_REG_REF_Y, ref ? ref->y_phys() : 0);
    wr(H265_REG_REF_C, ref ? ref->c_phys() : 0);
    wr(H265_REG_REC_Y, rec.y_phys());
    wr(H265_REG_REC_C, rec.c_phys());
    wr(H265_REG_PIC_STRIDE, static_cast<uint32_t>(rec.w16));
    wr(H265_REG_PIC_SIZE, static_cast<uint32_t>(s.coded_width) | static_cast<uint32_t>(s.coded_height) << 16);
    wr(H265_REG_MV_ADDR, mv_ ? mv_->phys() : 0);
    // Co-located motion, as the library keeps it per reconstruction: the
    // picture after the I picture has none to read.
    wr(H265_REG_TMV_WRITE, tmv_[0] ? tmv_[index % 2]->phys() : 0);
    wr(H265_REG_TMV_READ, tmv_[0] && index > 1 ? tmv_[(index + 1) % 2]->phys() : 0);
    wr(H265_REG_BIN_ADDR, bin_ ? bin_->phys() : 0);
    wr(H265_REG_CTU_INFO_ADDR, info_ ? info_->phys() : 0);
    wr(H265_REG_MBRC_ADDR, mbrc_ ? mbrc_->phys() : 0);
    wr(H265_REG_RING_START, ring.phys());
    wr(H265_REG_RING_END, ring.phys() + static_cast<uint32_t>(ring.size()) - 1);
    wr(H265_REG_STREAM_START, start * 8);
    wr(H265_REG_STREAM_END, (start + length) * 8);
    if (roi_) roi_();
    std::vector<uint8_t> header;
    write_slice_header(header, s, index, qp);
    Outcome o;
    EXPECT_TRUE(push_header(header));
    o.header_end = rd(H265_REG_BIT_POS) / 8;
    EXPECT_EQ(o.header_end, start + header.size());
    if (tweak) tweak();
    wr(H265_REG_CTRL, H265_CMD_ENCODE);
    o.irq = board_ioctl(fd_, VE_IOC_WAIT_INTERRUPT, reinterpret_cast<void*>(uintptr_t{1}));
    o.status = rd(H265_REG_STATUS);
    o.bit_pos = rd(H265_REG_BIT_POS);
    wr(H265_REG_STATUS, 0);
    return o;
  }

  // ffmpeg's verdict on `stream` against the reconstructions the engine
  // left in device memory; its luma PSNRs.
  std::vector<double> judge_device(const Settings& s, const std::vector<OwnedPicture>& src,
                                   const std::vector<uint8_t>& stream,
                                   const std::vector<std::unique_ptr<DevPicture>>& rec) {
    Encoded e;
    e.stream = stream;
    for (const auto& r : rec) e.recon.push_back(r->owned(s.coded_width, s.coded_height));
    return judge(dir, s, src, e);
  }

  TempDir dir;
  const DevBuffer* mv_ = nullptr;
  const DevBuffer* bin_ = nullptr;
  const DevBuffer* info_ = nullptr;
  const DevBuffer* mbrc_ = nullptr;
  const DevBuffer* tmv_[2] = {nullptr, nullptr};
  std::function<void()> roi_;
};

struct EngineCase {
  const char* name;
  int width, height, coded_width, coded_height;
  void (*tweak)(Settings&);
};

const EngineCase kEngineCases[] = {
    {"Cif", 352, 288, 352, 288, nullptr},
    {"CroppedOddWidth", 198, 118, 200, 120,
     [](Settings& s) {
       s.max_num_merge_cand = 2;
       s.chroma_qp_offset = 0;
       s.beta_offset_div2 = -2;
       s.tc_offset_div2 = 3;
     }},
    {"OldEngineTwoReferences", 176, 144, 176, 144,
     [](Settings& s) {
       s.cu_qp_delta_depth = 0;
       s.max_tu_depth_intra = 0;
       s.num_ref = 2;
       s.sao = false;
     }},
};

class H265EngineCase : public H265Engine, public ::testing::WithParamInterface<EngineCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg is required (scripts/setup installs it)";
    H265Engine::SetUp();
  }
};

// Six pictures through the registers: each one done with the interrupt,
// the stream decodes silently and equals the reconstructions left in
// device memory, and the statistics outputs describe the pictures.
TEST_P(H265EngineCase, CodesASequenceThatFfmpegDecodes) {
  const EngineCase& c = GetParam();
  Settings s;
  s.width = c.width;
  s.height = c.height;
  s.coded_width = c.coded_width;
  s.coded_height = c.coded_height;
  if (c.tweak) c.tweak(s);
  const int qp = 30, frames = 6;
  const int ctus_x = (s.coded_width + 31) / 32, ctus_y = (s.coded_height + 31) / 32;
  const int c128 = (s.coded_width + 127) / 128 * 4;
  const DevBuffer ring(1 << 20, kGuard), mv(64 << 10), bin(16 << 10), info(64 << 10), mbrc(4096);
  const DevBuffer tmv0(64 << 10), tmv1(64 << 10);
  tmv_[0] = &tmv0;
  tmv_[1] = &tmv1;
  mv_ = &mv;
  bin_ = &bin;
  info_ = &info;
  mbrc_ = &mbrc;
  std::vector<OwnedPicture> src;
  std::vector<std::unique_ptr<DevPicture>> rec;
  std::vector<uint8_t> stream;
  write_parameter_sets(stream, s);
  uint32_t start = 512;
  for (int i = 0; i < frames; ++i) {
    src.push_back(h264test::synthetic(s.width, s.height, i));
    const DevPicture dsrc(src.back());
    rec.push_back(std::make_unique<DevPicture>(s.coded_width, s.coded_height));
    const Outcome o = encode(s, i, qp, dsrc, i ? rec[static_cast<size_t>(i) - 1].get() : nullptr, *rec.back(), ring,
                             start, 200000);
    EXPECT_EQ(o.irq, 1);
    ASSERT_EQ(o.status, H265_STATUS_DONE) << "picture " << i;
    ASSERT_GT(o.bit_pos / 8, o.header_end);
    for (uint32_t b = start; b < o.bit_pos / 8; ++b) stream.push_back(ring.data()[b]);
    start = o.bit_pos / 8;

    // Registers and buffers of this picture.
    const int blocks = ((s.coded_width + 15) / 16) * ((s.coded_height + 15) / 16);
    if (i == 0) {
      EXPECT_EQ(static_cast<int>(rd(H265_REG_INTRA_CUS)), blocks);
      EXPECT_EQ(rd(H265_REG_SKIP_CUS), 0u);
    } else {
      EXPECT_EQ(rd(H265_REG_INTRA_CUS), 0u);
      EXPECT_GT(rd(H265_REG_SKIP_CUS), 0u);
    }
    EXPECT_GT(rd(H265_REG_MAD_SUM), 0u);
    int moving = 0, blocks_seen = 0;
    for (int cy = 0; cy < ctus_y; ++cy)
      for (int cx = 0; cx < ctus_x; ++cx)
        for (int k = 0; k < 4; ++k) {
          const int bx = cx * 32 + (k & 1) * 16, by = cy * 32 + (k >> 1) * 16;
          if (bx >= s.coded_width || by >= s.coded_height) continue;
          uint32_t word;
          std::memcpy(&word, mv.data() + (static_cast<size_t>(cy) * ((c128 + 15) / 16 * 16) + cx) * 16 + 4 * k, 4);
          // Intra on the I picture; motion within the search window after it.
          EXPECT_EQ(word >> 17, i == 0 ? 4u : 0u);
          EXPECT_LE(std::abs(static_cast<int8_t>(word & 0xFF)), 32);
          const uint8_t* e = info.data() + (static_cast<size_t>(cy) * c128 + cx) * 24 + 6 * k;
          EXPECT_EQ(e[1] & 0x3F, qp);
          EXPECT_EQ((e[1] >> 6) & 1, i == 0 ? 1 : 0);
          const uint8_t mask = bin.data()[(static_cast<size_t>(cy) * c128 + cx) * 2 + (k >> 1)];
          const uint8_t bits = (k & 1) ? 0xCC : 0x33;
          EXPECT_EQ(e[2] & 1, (mask & bits) ? 1 : 0);
          EXPECT_TRUE((mask & bits) == 0 || (mask & bits) == bits);
          moving += e[2] & 1;
          ++blocks_seen;
          // The source block's mean absolute deviation.
          if (bx + 16 <= s.width && by + 16 <= s.height) {
            const OwnedPicture& pic = src.back();
            int sum = 0, dev = 0;
            for (int y = by; y < by + 16; ++y)
              for (int x = bx; x < bx + 16; ++x) sum += pic.y[static_cast<size_t>(y) * pic.w16 + x];
            const int mean = (sum + 128) / 256;
            for (int y = by; y < by + 16; ++y)
              for (int x = bx; x < bx + 16; ++x) dev += std::abs(pic.y[static_cast<size_t>(y) * pic.w16 + x] - mean);
            EXPECT_NEAR(e[0], std::min(255, (dev + 128) / 256), 1) << bx << "," << by;
          }
        }
    // Row complexities: the blocks' mean absolute prediction errors, whose
    // sum the frame's MAD sum bounds (blocks at the edge may be half size).
    uint32_t rc_sum = 0;
    for (int r = 0; r < ctus_y; ++r) {
      uint16_t v;
      std::memcpy(&v, mbrc.data() + 2 * r, 2);
      rc_sum += v;
    }
    EXPECT_LE(uint64_t{rc_sum} * 128, rd(H265_REG_MAD_SUM));
    EXPECT_LE(rd(H265_REG_MAD_SUM), (uint64_t{rc_sum} + static_cast<uint64_t>(blocks_seen)) * 256);
    if (i > 0) {
      EXPECT_GT(moving, 0);
    }
  }
  // Nothing written past the last picture.
  for (uint32_t b = start; b < start + 4096; ++b) ASSERT_EQ(ring.data()[b], kGuard);

  for (double v : judge_device(s, src, stream, rec)) EXPECT_GE(v, 30.0);
}

INSTANTIATE_TEST_SUITE_P(H265, H265EngineCase, ::testing::ValuesIn(kEngineCases),
                         [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

// An absolute-QP region through the ROI registers: its blocks report that
// QP in the CTU information, the rest the slice QP, and the decoder
// agrees with the reconstruction.
TEST_F(H265Engine, RegionOfInterestLowersItsQp) {
  ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg is required (scripts/setup installs it)";
  Settings s;
  s.width = s.coded_width = 176;
  s.height = s.coded_height = 144;
  const DevBuffer ring(1 << 20, kGuard), info(16 << 10);
  info_ = &info;
  roi_ = [this] {
    wr(H265_REG_ROI_RECT0 + 4, 2u | 5u << 8 | 1u << 16 | 4u << 24);  // region 1: blocks x 2..5, y 1..4
    wr(H265_REG_ROI_QP0, (0x80u | 20u) << 8);
    wr(H265_REG_ROI_EN, 1u << 1);
  };
  std::vector<OwnedPicture> src = {h264test::synthetic(s.width, s.height, 0)};
  const DevPicture dsrc(src[0]);
  DevPicture rec(s.coded_width, s.coded_height);
  std::vector<uint8_t> stream;
  write_parameter_sets(stream, s);
  const Outcome o = encode(s, 0, 40, dsrc, nullptr, rec, ring, 0, 100000);
  ASSERT_EQ(o.status, H265_STATUS_DONE);
  stream.insert(stream.end(), ring.data(), ring.data() + o.bit_pos / 8);
  const int c128 = 8;
  for (int by = 0; by < 9; ++by)
    for (int bx = 0; bx < 11; ++bx) {
      const int ctu = (by / 2) * c128 + bx / 2, k = (by % 2) * 2 + bx % 2;
      const bool in = bx >= 2 && bx <= 5 && by >= 1 && by <= 4;
      EXPECT_EQ(info.data()[ctu * 24 + 6 * k + 1] & 0x3F, in ? 20 : 40) << bx << "," << by;
    }
  Encoded e;
  e.stream = stream;
  e.recon.push_back(rec.owned(s.coded_width, s.coded_height));
  judge(dir, s, src, e);
}

// Unusable programming: the status says error and nothing follows the
// header bytes in the ring.
TEST_F(H265Engine, RefusedProgrammingWritesNothing) {
  Settings s;
  s.width = s.coded_width = 96;
  s.height = s.coded_height = 64;
  const DevBuffer ring(64 << 10, kGuard);
  const DevPicture src(h264test::synthetic(s.width, s.height, 0)), ref(96, 64), rec(96, 64);
  const struct {
    const char* what;
    int index;
    std::function<void()> tweak;
  } cases[] = {
      {"P picture without a reference", 1, [] {}},
      {"no reconstruction buffer", 0, [this] { wr(H265_REG_REC_Y, 0); }},
      {"QP out of range", 0, [this] { wr(H265_REG_QP, 60u); }},
      {"no merge candidates", 1, [this, &ref] {
         wr(H265_REG_REF_Y, ref.y_phys());
         wr(H265_REG_REF_C, ref.c_phys());
         wr(H265_REG_TOOLS, 0);
       }},
  };
  for (const auto& c : cases) {
    std::memset(ring.data(), kGuard, ring.size());
    const Outcome o = encode(s, c.index, 30, src, nullptr, rec, ring, 100, 20000, c.tweak);
    EXPECT_EQ(o.irq, 1) << c.what;
    EXPECT_EQ(o.status & (H265_STATUS_DONE | H265_STATUS_ERROR), H265_STATUS_DONE | H265_STATUS_ERROR) << c.what;
    EXPECT_EQ(o.bit_pos / 8, o.header_end) << c.what;
    EXPECT_EQ(ring.data()[o.header_end], kGuard) << c.what;
  }
}

// A window shorter than the picture: the engine stops at its end, says
// so, and writes nothing past it.
TEST_F(H265Engine, WindowTooSmallStopsAtItsEnd) {
  Settings s;
  s.width = s.coded_width = 176;
  s.height = s.coded_height = 144;
  const DevBuffer ring(64 << 10, kGuard);
  const DevPicture src(h264test::synthetic(s.width, s.height, 0)), rec(176, 144);
  const Outcome o = encode(s, 0, 22, src, nullptr, rec, ring, 1000, 600);
  EXPECT_EQ(o.irq, 1);
  EXPECT_EQ(o.status & (H265_STATUS_DONE | H265_STATUS_OVERFLOW | H265_STATUS_ERROR),
            H265_STATUS_DONE | H265_STATUS_OVERFLOW);
  EXPECT_EQ(o.bit_pos, 1600u * 8);
  for (uint32_t b = 1600; b < 1600 + 1000; ++b) ASSERT_EQ(ring.data()[b], kGuard);
}

}  // namespace

namespace {

// A window that starts just before the ring's end: the header bytes and
// the slice data run on from the ring's start, and the bit counter keeps
// counting past the end.
TEST_F(H265Engine, RingWrapContinuesAtItsStart) {
  ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg is required (scripts/setup installs it)";
  Settings s;
  s.width = s.coded_width = 176;
  s.height = s.coded_height = 144;
  const DevBuffer ring(16 << 10, kGuard);
  std::vector<OwnedPicture> src = {h264test::synthetic(s.width, s.height, 0)};
  const DevPicture dsrc(src[0]);
  DevPicture rec(s.coded_width, s.coded_height);
  const uint32_t start = static_cast<uint32_t>(ring.size()) - 5;
  const Outcome o = encode(s, 0, 30, dsrc, nullptr, rec, ring, start, 12000);
  ASSERT_EQ(o.status, H265_STATUS_DONE);
  ASSERT_GT(o.bit_pos / 8, ring.size() + 100);
  std::vector<uint8_t> stream;
  write_parameter_sets(stream, s);
  for (uint64_t b = start; b < o.bit_pos / 8; ++b) stream.push_back(ring.data()[b % ring.size()]);
  Encoded e;
  e.stream = stream;
  e.recon.push_back(rec.owned(s.coded_width, s.coded_height));
  judge(dir, s, src, e);
}

}  // namespace

namespace {

// Motion word fields (32 bits per 16x16 block): bit 19 intra, bits 0-7 the
// horizontal vector (two's complement), bits 10-15 the vertical magnitude
// with its sign in bit 16.
struct Word {
  bool intra;
  int x, y;
};
Word decode_word(uint32_t w) {
  const int mag = static_cast<int>(w >> 10 & 0x3F);
  return Word{(w & (1u << 19)) != 0, static_cast<int8_t>(w & 0xFF), (w & (1u << 16)) ? -mag : mag};
}

// A textured object moving over a still wall, coded through the registers:
// the motion words of the object's inner blocks give its step, the wall's
// blocks stay at zero; the mask marks the object's blocks and none of the
// wall's (away from where it was in the pictures the reference was coded
// from); a threshold above the change marks nothing; a search window
// smaller than the step holds every vector while its switch is on (off,
// the default window finds the step); a change of light alone marks
// nothing; and the stream decodes to the
// reconstructions. Widths that are not a multiple of 128 check the row
// pitches of the outputs.
struct MotionCase {
  const char* name;
  int width, height;
  int dx, dy;  // object step per picture
  int range;   // search window word (0: the engine's default)
  int lift;    // brightness step per picture
  uint32_t smart;  // H265_REG_SMART
  bool marked;     // the object's blocks are marked (else no block is)
  bool window_on = true;  // the switch of the motion-search words
};

const MotionCase kMotionCases[] = {
    {"RightDown", 336, 208, 5, 3, 0, 0, 0, true},
    {"LeftUpOddSteps", 352, 224, -7, -5, 0, 0, 0, true},
    {"FastAcrossAtFullRange", 400, 192, 16, 0, 0, 0, 0, true},
    {"DownInANarrowPicture", 208, 272, 0, 9, 0, 0, 12u, true},
    {"ShiftedThresholdAboveTheChange", 336, 208, 5, 3, 0, 0, 40u | 2u << H265_SMART_SHIFT_SHIFT, false},
    {"WindowHoldsTheVectors", 336, 208, 12, -10, 6, 0, 0, true},
    {"WindowOffKeepsTheDefault", 336, 208, 12, -10, 6, 0, 0, true, false},
    {"LightChangeMovesNothing", 336, 208, 0, 0, 0, 5, 0, false},
};

class H265EngineMotion : public H265Engine, public ::testing::WithParamInterface<MotionCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg is required (scripts/setup installs it)";
    H265Engine::SetUp();
  }
};

TEST_P(H265EngineMotion, OutputsFollowTheObject) {
  const MotionCase& c = GetParam();
  Settings s;
  s.width = s.coded_width = c.width;
  s.height = s.coded_height = c.height;
  const auto scene = motiontest::ObjectScene::crossing(c.width, c.height, c.dx, c.dy, c.lift);
  const int frames = 5, qp = 30;
  const int ctus_x = (c.width + 31) / 32, ctus_y = (c.height + 31) / 32;
  const int c128 = (c.width + 127) / 128 * 4, mv_row = (c128 + 15) / 16 * 16;
  const DevBuffer ring(1 << 20, kGuard), mv(64 << 10), bin(16 << 10, 0x00), info(64 << 10);
  const DevBuffer tmv0(64 << 10), tmv1(64 << 10);
  tmv_[0] = &tmv0;
  tmv_[1] = &tmv1;
  mv_ = &mv;
  bin_ = &bin;
  info_ = &info;
  std::vector<OwnedPicture> src;
  std::vector<std::unique_ptr<DevPicture>> rec;
  std::vector<uint8_t> stream;
  write_parameter_sets(stream, s);
  uint32_t start = 0;
  for (int t = 0; t < frames; ++t) {
    src.push_back(scene.picture(t));
    const DevPicture dsrc(src.back());
    rec.push_back(std::make_unique<DevPicture>(c.width, c.height));
    // Entries past the last CTU column of each mask row stay as they were.
    std::memset(bin.data(), 0x5A, bin.size());
    const int range = c.window_on ? c.range : 0;  // the window the vectors keep to
    const Outcome o = encode(s, t, qp, dsrc, t ? rec[static_cast<size_t>(t) - 1].get() : nullptr, *rec.back(), ring,
                             start, 400000, [&] {
                               wr(H265_REG_MOTION_SEARCH0, c.window_on ? H265_MOTION_SEARCH_ON : 0u);
                               wr(H265_REG_MOTION_SEARCH0 + 4,
                                  static_cast<uint32_t>(c.range) | static_cast<uint32_t>(c.range) << 8);
                               wr(H265_REG_SMART, c.smart | H265_SMART_BIN_EN);
                             });
    ASSERT_EQ(o.status, H265_STATUS_DONE) << "picture " << t;
    for (uint32_t b = start; b < o.bit_pos / 8; ++b) stream.push_back(ring.data()[b]);
    start = o.bit_pos / 8;
    if (t == 0) continue;

    int inner = 0, exact = 0, wall = 0, wall_still = 0, marked_inner = 0, marked_wall = 0;
    for (int cy = 0; cy < ctus_y; ++cy) {
      for (int cx = 0; cx < ctus_x; ++cx)
        for (int k = 0; k < 4; ++k) {
          const int bx = cx * 32 + (k & 1) * 16, by = cy * 32 + (k >> 1) * 16;
          if (bx + 16 > c.width || by + 16 > c.height) continue;
          uint32_t raw;
          std::memcpy(&raw, mv.data() + (static_cast<size_t>(cy) * mv_row + cx) * 16 + 4 * k, 4);
          const Word w = decode_word(raw);
          ASSERT_FALSE(w.intra);
          if (range) {
            ASSERT_LE(std::abs(w.x), range) << bx << "," << by;
            ASSERT_LE(std::abs(w.y), range) << bx << "," << by;
          }
          const uint8_t entry = bin.data()[(static_cast<size_t>(cy) * c128 + cx) * 2 + (k >> 1)];
          const uint8_t bits = (k & 1) ? 0xCC : 0x33;
          ASSERT_TRUE((entry & bits) == 0 || (entry & bits) == bits);
          const bool moving = (entry & bits) != 0;
          // The object's blocks that were inside it in the picture before too.
          if (scene.inside(bx, by, t) && scene.inside(bx - c.dx, by - c.dy, t - 1) && (c.dx || c.dy)) {
            ++inner;
            exact += w.x == -c.dx && w.y == -c.dy;
            marked_inner += moving;
          } else if (scene.away(bx, by, t, 16) && (t < 2 || scene.away(bx, by, t - 1, 16))) {
            ++wall;
            wall_still += w.x == 0 && w.y == 0;
            marked_wall += moving;
          }
        }
      for (int cx = ctus_x; cx < c128; ++cx)
        ASSERT_EQ(bin.data()[(static_cast<size_t>(cy) * c128 + cx) * 2], 0x5A) << "row " << cy;
    }
    ASSERT_GT(wall, 0);
    EXPECT_EQ(marked_wall, 0) << "picture " << t;
    // (Under a change of light the SAD search may take a vector off zero
    // on sloped texture; only the mask has to ignore such a change.)
    if (c.lift == 0) {
      EXPECT_GE(wall_still * 100, wall * 98) << "picture " << t << ": " << wall_still << " of " << wall;
    }
    if (c.dx || c.dy) {
      ASSERT_GT(inner, 0);
      EXPECT_EQ(marked_inner, c.marked ? inner : 0) << "picture " << t;
      if (range == 0) {
        EXPECT_GE(exact * 100, inner * 90) << "picture " << t << ": " << exact << " of " << inner;
      } else {
        EXPECT_EQ(exact, 0) << "a step beyond the window cannot be found";
      }
    }
  }
  for (double v : judge_device(s, src, stream, rec)) EXPECT_GE(v, 30.0);
}

INSTANTIATE_TEST_SUITE_P(H265, H265EngineMotion, ::testing::ValuesIn(kMotionCases),
                         [](const ::testing::TestParamInfo<MotionCase>& i) { return std::string(i.param.name); });

// QP-map entries through the registers: 0x80 | QP sets a block's QP (held
// within the QP word's limits, bit 6 aside), 0 leaves the slice QP; the
// CTU information reports each block's QP and the decoder agrees with the
// reconstruction (the QP changes are coded as QP deltas).
TEST_F(H265Engine, QpMapEntriesSetTheBlockQps) {
  ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg is required (scripts/setup installs it)";
  Settings s;
  s.width = s.coded_width = 208;
  s.height = s.coded_height = 144;
  const int ctus_x = 7, ctus_y = 5, c128 = 8, slice_qp = 34;
  const struct {
    uint8_t entry;
    int qp;
  } kinds[] = {{0x00, slice_qp}, {0x80 | 22, 22}, {0xC0 | 40, 40}, {0x80 | 4, 10}, {0x80 | 60, 51}, {0x80 | 34, 34},
               {0x80 | 28, 28}};
  const DevBuffer ring(1 << 20, kGuard), info(64 << 10), map(4096, 0);
  info_ = &info;
  const motiontest::ObjectScene scene{s.width, s.height, 64, 40, 30, 4, 2, 0};
  std::vector<OwnedPicture> src;
  std::vector<std::unique_ptr<DevPicture>> rec;
  std::vector<uint8_t> stream;
  write_parameter_sets(stream, s);
  uint32_t start = 0;
  for (int t = 0; t < 3; ++t) {
    // A different kind per block, shifted from picture to picture.
    for (int i = 0; i < ctus_x * ctus_y * 4; ++i)
      map.data()[i] = kinds[static_cast<size_t>(i * 5 + t) % std::size(kinds)].entry;
    src.push_back(scene.picture(t));
    const DevPicture dsrc(src.back());
    rec.push_back(std::make_unique<DevPicture>(s.width, s.height));
    const Outcome o = encode(s, t, slice_qp, dsrc, t ? rec[static_cast<size_t>(t) - 1].get() : nullptr, *rec.back(),
                             ring, start, 400000, [&] {
                               wr(H265_REG_TOOLS, rd(H265_REG_TOOLS) | H265_TOOLS_QPMAP_EN);
                               wr(H265_REG_QPMAP_ADDR, map.phys());
                             });
    ASSERT_EQ(o.status, H265_STATUS_DONE) << "picture " << t;
    for (uint32_t b = start; b < o.bit_pos / 8; ++b) stream.push_back(ring.data()[b]);
    start = o.bit_pos / 8;
    for (int ctu = 0; ctu < ctus_x * ctus_y; ++ctu)
      for (int k = 0; k < 4; ++k) {
        const int cx = ctu % ctus_x, cy = ctu / ctus_x;
        if (cx * 32 + (k & 1) * 16 >= s.width || cy * 32 + (k >> 1) * 16 >= s.height) continue;
        const int i = ctu * 4 + k;
        const uint8_t* e = info.data() + (static_cast<size_t>(cy) * c128 + cx) * 24 + 6 * k;
        EXPECT_EQ(e[1] & 0x3F, kinds[static_cast<size_t>(i * 5 + t) % std::size(kinds)].qp)
            << "picture " << t << " CTU " << ctu << " block " << k;
      }
  }
  judge_device(s, src, stream, rec);
}

}  // namespace
