// Motion search of the simulated engine's H.265 coder: pans over a
// non-repeating texture, whose true motion is known, code as vectors that
// ffmpeg decodes to our reconstruction bit for bit (merge, AMVP and
// temporal candidates, chroma at half-sample positions, edges, two
// references), find the pan step and cost a fraction of intra coding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_sim_h265_util.h"
#include "test_sim_motion_util.h"

namespace {

using h264test::TempDir;
using h265test::Encoded;
using h265test::Settings;
using h264test::OwnedPicture;
namespace x = board::sim::h265;

struct PanCase {
  const char* name;
  int width, height, coded_width, coded_height;
  int dx, dy;  // pan step per picture, samples
  void (*tweak)(Settings&);
};

const PanCase kPans[] = {
    {"RightDown", 352, 288, 352, 288, 5, 3, nullptr},
    {"OddStepsLeftUp", 352, 288, 352, 288, -7, -5, nullptr},
    {"SixteenAcross", 320, 192, 320, 192, 16, 0, nullptr},
    {"SixteenUp", 320, 192, 320, 192, 0, -16, nullptr},
    {"CroppedEdges", 198, 118, 200, 120, 3, -2, nullptr},
    {"TwoMergeTwoRefs", 176, 144, 176, 144, -4, 6,
     [](Settings& s) {
       s.max_num_merge_cand = 2;
       s.num_ref = 2;
     }},
    {"NoTemporalCandidates", 176, 144, 176, 144, 9, 1, [](Settings& s) { s.temporal_mvp = false; }},
};

class H265Pan : public ::testing::TestWithParam<PanCase> {};

TEST_P(H265Pan, VectorsFollowThePanAndDecodeExactly) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is missing (scripts/setup installs it)";
  const PanCase& c = GetParam();
  TempDir dir;
  Settings s;
  s.width = c.width;
  s.height = c.height;
  s.coded_width = c.coded_width;
  s.coded_height = c.coded_height;
  if (c.tweak) c.tweak(s);
  const int frames = 5;
  std::vector<OwnedPicture> src;
  for (int i = 0; i < frames; ++i) src.push_back(motiontest::pan(c.width, c.height, i, c.dx, c.dy));
  Encoded e = h265test::encode_sequence(s, src, 30);
  ASSERT_EQ(e.rc, x::kH265Ok);
  const std::vector<double> ff = h265test::judge(dir, s, src, e);
  for (size_t i = 0; i < ff.size(); ++i) EXPECT_GE(ff[i], 30.0) << "picture " << i;

  for (int i = 1; i < frames; ++i) {
    const x::H265Stats& st = e.stats[static_cast<size_t>(i)];
    // Blocks whose match lies inside the previous picture (new content
    // entering at an edge has none).
    int inner = 0, found = 0;
    for (int cy = 0; cy < st.ctus_y; ++cy)
      for (int cx = 0; cx < st.ctus_x; ++cx)
        for (int k = 0; k < 4; ++k) {
          const int bx = cx * 32 + (k & 1) * 16, by = cy * 32 + (k >> 1) * 16;
          if (bx + c.dx < 0 || by + c.dy < 0 || bx + 16 + c.dx > c.width || by + 16 + c.dy > c.height ||
              bx + 16 > c.width || by + 16 > c.height)
            continue;
          const x::H265BlockStats& b = st.blocks[static_cast<size_t>(cy * st.ctus_x + cx) * 4 + k];
          ++inner;
          found += !b.intra && b.mv_x == 4 * c.dx && b.mv_y == 4 * c.dy;
        }
    ASSERT_GT(inner, 0);
    EXPECT_GE(found * 100, inner * 95) << "picture " << i << ": " << found << " of " << inner;
    // Motion-compensated pictures cost a fraction of the intra picture.
    EXPECT_LT(st.bits * 4, e.stats[0].bits) << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(H265, H265Pan, ::testing::ValuesIn(kPans),
                         [](const ::testing::TestParamInfo<PanCase>& i) { return std::string(i.param.name); });

}  // namespace
