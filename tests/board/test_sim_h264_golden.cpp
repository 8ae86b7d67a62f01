// Bit-exactness guard of the simulated engine's H.264 slice coder: short
// 1280x720 and 640x360 sequences (I P P P) whose coded slices,
// reconstructions and statistics records must hash to the values the
// coder produced once its search window was held around the zero vector
// and its motion records took the coded vectors. A change that alters a
// single output byte (a search shortcut that picks another vector, a
// reordered filter, a bit-writer slip) fails here; an intended change of
// the coding needs new values, taken on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../board/sim/engine/h264/h264_coder.h"
#include "test_sim_golden_util.h"

namespace h = board::sim::h264;

namespace {

using golden::Hash;
using golden::Scene;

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
    hash.add_planes(rec);
    hash.add_values(st.bits, st.mad_sum, st.sse_sum, st.slices, st.skipped_mbs, st.intra_mbs);
    for (const h::H264MbStats& m : st.mb) {
      hash.add_values(m.mv_x, m.mv_y, m.me_sad, m.intra, m.skip, m.qp, m.moving, m.sse);
    }
    hash.add(st.row_complexity.data(), st.row_complexity.size() * sizeof st.row_complexity[0]);
  }
  return hash.value();
}

using E = h::H264Entropy;
const GoldenCase kGolden[] = {
    {"cavlc_720p_slices", 1280, 720, E::CAVLC, 28, 0, false, 15, 0, 0, 0, false, 0x346aa8227d4ec03cull},
    {"cabac_720p_8x8_pps", 1280, 720, E::CABAC, 32, 1, true, 0, 0, 0, 0, false, 0x8725fe534ae72396ull},
    {"cabac_360p_qp_delta", 640, 360, E::CABAC, 24, 0, false, 0, 2, 3, -2, true, 0xecb1df85ddd5a370ull},
    {"cavlc_360p_no_filter", 640, 360, E::CAVLC, 40, 0, false, 4, 1, 0, 0, false, 0xd8ac09dc7225e26dull},
};

class H264Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(H264Golden, OutputsMatchTheRecordedCoder) {
  const GoldenCase& g = GetParam();
  const uint64_t got = encode_and_hash(g);
  EXPECT_EQ(got, g.expected) << g.name << ": coded output changed (0x" << std::hex << got << ")";
}

INSTANTIATE_TEST_SUITE_P(Sequences, H264Golden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

}  // namespace
