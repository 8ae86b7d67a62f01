// Bit-exactness guard of the simulated engine's H.264 slice coder: short
// 1280x720 and 640x360 sequences (I P P P) whose coded slices,
// reconstructions and statistics records must hash to the values the
// coder produced before it was tuned for speed. A change that alters a
// single output byte (a search shortcut that picks another vector, a
// reordered filter, a bit-writer slip) fails here; an intended change of
// the coding needs new values, taken on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../board/sim/engine/h264/h264_coder.h"

namespace h = board::sim::h264;

namespace {

// FNV-1a, 64 bit: enough to tell two outputs apart.
class Hash {
 public:
  void add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      h_ ^= p[i];
      h_ *= 1099511628211ull;
    }
  }
  template <typename T>
  void add_value(T v) {
    add(&v, sizeof v);
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

uint32_t mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 73856093u ^ b * 19349663u ^ c * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

// Integer-only scene, so that the values do not depend on a math library:
// a noisy checkerboard panning right 3 pixels a picture, a flat band (ties
// in the motion search), a square moving down and right, and a little
// noise that changes every picture.
struct Scene {
  int w, h, w16, h16;
  std::vector<uint8_t> y, uv;
  Scene(int width, int height, int t)
      : w(width), h(height), w16((width + 15) & ~15), h16((height + 15) & ~15),
        y(static_cast<size_t>(w16) * h16), uv(static_cast<size_t>(w16) * h16 / 2) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const int xs = c + 1000 - 3 * t;
        int v = (((xs >> 3) + (r >> 3)) & 1) ? 160 : 70;
        v += static_cast<int>(mix(static_cast<uint32_t>(xs), static_cast<uint32_t>(r), 0) & 15) - 8;
        v += (mix(static_cast<uint32_t>(c), static_cast<uint32_t>(r), static_cast<uint32_t>(t) + 1) & 7) == 0;
        if (r >= h / 3 && r < h / 3 + 64) v = 90;
        if (c >= w / 4 + 5 * t && c < w / 4 + 5 * t + 64 && r >= h / 6 + 2 * t && r < h / 6 + 2 * t + 64)
          v = 230 - ((c + r) & 31);
        y[static_cast<size_t>(r) * w16 + c] = static_cast<uint8_t>(v);
      }
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        uv[static_cast<size_t>(r) * w16 + 2 * c] = static_cast<uint8_t>(112 + ((c + t) & 31));
        uv[static_cast<size_t>(r) * w16 + 2 * c + 1] = static_cast<uint8_t>(120 + ((r >> 1) & 15));
      }
  }
  h::Picture view() { return h::Picture{y.data(), w16, uv.data(), w16, w, h}; }
};

struct GoldenCase {
  const char* name;
  int width, height;
  h::H264Entropy entropy;
  int qp;
  int cabac_init_idc;
  bool transform_8x8;
  int slice_mb_rows;
  int deblock_idc, alpha_div2, beta_div2;
  bool qp_delta;  // a signed per-MB delta pattern
  uint64_t expected;
};

uint64_t encode_and_hash(const GoldenCase& g) {
  const int frames = 4;
  Scene a(g.width, g.height, 0), b(g.width, g.height, 0);  // reconstructions, in turn
  std::vector<int8_t> delta(static_cast<size_t>(a.w16 / 16) * (a.h16 / 16));
  for (size_t i = 0; i < delta.size(); ++i) delta[i] = static_cast<int8_t>(static_cast<int>(i * 5 % 13) - 6);
  Hash hash;
  for (int i = 0; i < frames; ++i) {
    Scene src(g.width, g.height, i);
    h::H264SliceParams p;
    p.width = g.width;
    p.height = g.height;
    p.type = i == 0 ? h::H264FrameType::I : h::H264FrameType::P;
    p.idr = i == 0;
    p.qp = g.qp;
    p.entropy = g.entropy;
    p.cabac_init_idc = g.cabac_init_idc;
    p.transform_8x8_mode = g.transform_8x8;
    p.slice_mb_rows = g.slice_mb_rows;
    p.disable_deblocking_filter_idc = g.deblock_idc;
    p.alpha_offset_div2 = g.alpha_div2;
    p.beta_offset_div2 = g.beta_div2;
    if (g.qp_delta) p.mb_qp_delta = delta.data();
    p.frame_num = i;
    p.poc_lsb = 2 * i;
    Scene& rec = i % 2 ? b : a;
    Scene& ref = i % 2 ? a : b;
    h::Picture rv = rec.view(), fv = ref.view();
    h::BitWriter out;
    h::H264Stats st;
    EXPECT_EQ(h::h264_encode_picture(p, src.view(), i ? &fv : nullptr, &rv, out, &st), h::kH264Ok) << g.name;
    hash.add(out.bytes().data(), out.bytes().size());
    hash.add(rec.y.data(), rec.y.size());
    hash.add(rec.uv.data(), rec.uv.size());
    hash.add_value(st.bits);
    hash.add_value(st.mad_sum);
    hash.add_value(st.sse_sum);
    hash.add_value(st.slices);
    hash.add_value(st.skipped_mbs);
    hash.add_value(st.intra_mbs);
    for (const h::H264MbStats& m : st.mb) {
      hash.add_value(m.mv_x);
      hash.add_value(m.mv_y);
      hash.add_value(m.me_sad);
      hash.add_value(m.intra);
      hash.add_value(m.skip);
      hash.add_value(m.qp);
      hash.add_value(m.moving);
      hash.add_value(m.sse);
    }
    hash.add(st.row_complexity.data(), st.row_complexity.size() * sizeof st.row_complexity[0]);
  }
  return hash.value();
}

using E = h::H264Entropy;
const GoldenCase kGolden[] = {
    {"cavlc_720p_slices", 1280, 720, E::CAVLC, 28, 0, false, 15, 0, 0, 0, false, 0xf4ba7ba88352691dull},
    {"cabac_720p_8x8_pps", 1280, 720, E::CABAC, 32, 1, true, 0, 0, 0, 0, false, 0x8fc3327bff25ab88ull},
    {"cabac_360p_qp_delta", 640, 360, E::CABAC, 24, 0, false, 0, 2, 3, -2, true, 0x4819ca646a504c8aull},
    {"cavlc_360p_no_filter", 640, 360, E::CAVLC, 40, 0, false, 4, 1, 0, 0, false, 0xe3539259bb48d917ull},
};

class H264Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(H264Golden, OutputsMatchTheRecordedCoder) {
  const GoldenCase& g = GetParam();
  EXPECT_EQ(encode_and_hash(g), g.expected) << g.name << ": coded output changed";
}

INSTANTIATE_TEST_SUITE_P(Sequences, H264Golden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

}  // namespace
