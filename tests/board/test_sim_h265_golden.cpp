// Bit-exactness guard of the simulated engine's H.265 slice coder: short
// 1280x720 and 640x360 sequences (I P P P) whose slice data,
// reconstructions and statistics records must hash to the values the coder
// produced once its intra CUs took any of the 35 modes, split their
// transform trees and, in I slices, split into 8x8 CUs where that priced
// cheaper (whose streams the decoder tests check against ffmpeg). A
// change that alters a single output byte (a mode decision shortcut, a
// reordered filter, an arithmetic-coder slip) fails here; an intended
// change of the coding needs new values, taken on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../board/sim/engine/h265/h265_coder.h"
#include "test_sim_golden_util.h"

namespace h = board::sim::h265;

namespace {

using golden::Hash;
using golden::Scene;

struct GoldenCase {
  const char* name;
  int width, height;
  int qp;
  bool sao;
  bool deblocking_disabled;
  int beta_div2, tc_div2;
  int cu_qp_delta_depth;
  bool qp_map;        // a per-block QP pattern
  bool intra_in_p;
  int refresh_width;  // intra refresh stripe of CTU columns (0: none)
  uint64_t expected;
};

uint64_t encode_and_hash(const GoldenCase& g) {
  const int frames = 4;
  const int cw = (g.width + 31) / 32, ch = (g.height + 31) / 32;
  Scene a(g.width, g.height, 0), b(g.width, g.height, 0);  // reconstructions, in turn
  std::vector<uint8_t> map(static_cast<size_t>(cw) * ch * 4);
  for (size_t i = 0; i < map.size(); ++i) map[i] = i % 3 ? static_cast<uint8_t>(0x80 | (20 + i * 7 % 23)) : 0;
  Hash hash;
  for (int i = 0; i < frames; ++i) {
    Scene src(g.width, g.height, i);
    h::H265SliceParams p;
    p.width = g.width;
    p.height = g.height;
    p.p_slice = i > 0;
    p.qp = g.qp;
    p.sao_luma = p.sao_chroma = g.sao;
    p.deblocking_disabled = g.deblocking_disabled;
    p.beta_offset_div2 = g.beta_div2;
    p.tc_offset_div2 = g.tc_div2;
    p.cu_qp_delta_depth = g.cu_qp_delta_depth;
    if (g.qp_map) p.qp_map = map.data();
    p.intra_in_p = g.intra_in_p;
    p.intra_refresh_first = i % cw;
    p.intra_refresh_width = g.refresh_width;
    Scene& rec = i % 2 ? b : a;
    Scene& ref = i % 2 ? a : b;
    h::Picture rv = rec.view(), fv = ref.view();
    rv.width = fv.width = rec.w16;  // the reconstruction covers the coded size
    rv.height = fv.height = rec.h16;
    // The start code, NAL header and a slice header ending byte-aligned:
    // the coder continues behind them.
    std::vector<uint8_t> out = {0, 0, 0, 1, static_cast<uint8_t>(i ? 2 : 38), 1, 0x80};
    h::H265Stats st;
    EXPECT_EQ(h::h265_encode_slice_data(p, src.view(), i ? &fv : nullptr, &rv, out, &st), h::kH265Ok) << g.name;
    hash.add(out.data(), out.size());
    hash.add_planes(rec);
    hash.add_values(st.bits, st.mad_sum, st.sse_sum, st.intra_blocks, st.skipped_blocks, st.ctus_x, st.ctus_y);
    for (const h::H265BlockStats& m : st.blocks) {
      hash.add_values(m.qp, m.intra, m.skip, m.moving, m.mad, m.sse, m.mv_x, m.mv_y, m.me_sad);
    }
  }
  return hash.value();
}

const GoldenCase kGolden[] = {
    {"sao_720p", 1280, 720, 30, true, false, 0, 0, 1, false, false, 0, 0x327f9f71714b0babull},
    {"qp_map_720p_depth0", 1280, 720, 34, true, false, 2, -2, 0, true, false, 0, 0xa8c7bb9f506b57bfull},
    {"intra_in_p_360p_refresh", 640, 360, 26, false, false, 0, 0, 1, false, true, 2, 0x1c1141c88b00dbf3ull},
    {"no_filter_360p", 640, 360, 40, false, true, 0, 0, 1, false, false, 0, 0xfa528fba4e843839ull},
};

class H265Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(H265Golden, OutputsMatchTheRecordedCoder) {
  const GoldenCase& g = GetParam();
  const uint64_t got = encode_and_hash(g);
  EXPECT_EQ(got, g.expected) << g.name << ": coded output changed (0x" << std::hex << got << ")";
}

INSTANTIATE_TEST_SUITE_P(Sequences, H265Golden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

}  // namespace
