// The simulated engine's H.265 slice coder, driven directly (no registers):
// sequences behind test-written parameter sets and slice headers judged by
// ffmpeg (silent decode, reconstruction equal to the decoder's output,
// PSNR), size against QP, QP maps, the statistics and refused settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "test_sim_h265_util.h"

using namespace h265test;
using h264test::TempDir;

namespace {

std::vector<OwnedPicture> synthetic_clip(int w, int hgt, int frames) {
  std::vector<OwnedPicture> v;
  for (int i = 0; i < frames; ++i) v.push_back(h264test::synthetic(w, hgt, i));
  return v;
}

std::vector<OwnedPicture> testsrc_pictures(const TempDir& dir, int w, int hgt, int frames) {
  const std::string raw = h264test::testsrc_clip(dir, w, hgt, frames);
  std::vector<OwnedPicture> v;
  const size_t fs = OwnedPicture::packed_size(w, hgt);
  for (int i = 0; i < frames && raw.size() >= (i + 1) * fs; ++i) {
    v.emplace_back(w, hgt);
    v.back().unpack(raw, i * fs);
  }
  return v;
}

// The moving square, ffmpeg's test source, or the moving square with a
// scene cut (inverted luma) half-way, where intra CUs in P slices pay.
enum class Source { kSquare, kTestsrc, kCut };

std::vector<OwnedPicture> make_source(const TempDir& dir, Source kind, int w, int hgt, int frames) {
  if (kind == Source::kTestsrc) return testsrc_pictures(dir, w, hgt, frames);
  std::vector<OwnedPicture> v = synthetic_clip(w, hgt, frames);
  if (kind == Source::kCut)
    for (int i = frames / 2; i < frames; ++i)
      for (auto& b : v[static_cast<size_t>(i)].y) b = static_cast<uint8_t>(255 - b);
  return v;
}

struct SeqCase {
  const char* name;
  int width, height;              // visible
  int coded_width, coded_height;
  int frames;
  int qp;
  Source source;
  void (*tweak)(Settings&);
  double min_psnr;
};

const SeqCase kSeqCases[] = {
    {"Small", 96, 48, 96, 48, 12, 30, Source::kSquare, nullptr, 30.0},
    {"SmallIntraOnly", 96, 48, 96, 48, 1, 30, Source::kSquare, nullptr, 30.0},
    {"HD720", 1280, 720, 1280, 720, 10, 30, Source::kTestsrc, nullptr, 30.0},
    {"Cropped1080", 1920, 1080, 1928, 1088, 3, 30, Source::kTestsrc, nullptr, 30.0},
    {"OddEdges", 100, 60, 104, 64, 11, 28, Source::kSquare, nullptr, 30.0},
    {"TwoMergeCandidates", 176, 144, 176, 144, 11, 30, Source::kTestsrc,
     [](Settings& s) { s.max_num_merge_cand = 2; }, 30.0},
    {"DeblockingOffsets", 176, 144, 176, 144, 11, 34, Source::kTestsrc,
     [](Settings& s) {
       s.beta_offset_div2 = 3;
       s.tc_offset_div2 = -2;
     },
     28.0},
    {"DeblockingOffsetsNegativeBeta", 176, 144, 176, 144, 6, 40, Source::kSquare,
     [](Settings& s) {
       s.beta_offset_div2 = -4;
       s.tc_offset_div2 = 6;
     },
     25.0},
    {"ChromaOffsetZero", 176, 144, 176, 144, 11, 30, Source::kTestsrc, [](Settings& s) { s.chroma_qp_offset = 0; }, 30.0},
    {"TwoReferencesNoSao", 176, 144, 176, 144, 11, 30, Source::kSquare,
     [](Settings& s) {
       s.num_ref = 2;
       s.sao = false;
     },
     30.0},
    {"OldEngineDepths", 176, 144, 176, 144, 11, 30, Source::kTestsrc,
     [](Settings& s) {
       s.cu_qp_delta_depth = 0;
       s.max_tu_depth_intra = 0;
       s.temporal_mvp = false;
     },
     30.0},
    {"IntraInPConstrained", 176, 144, 176, 144, 11, 30, Source::kCut,
     [](Settings& s) {
       s.intra_in_p = true;
       s.constrained_intra_pred = true;
     },
     30.0},
    {"IntraInP", 176, 144, 176, 144, 11, 30, Source::kCut, [](Settings& s) { s.intra_in_p = true; }, 30.0},
    {"IntraInPOddEdgesConstrained", 100, 60, 104, 64, 8, 30, Source::kCut,
     [](Settings& s) {
       s.intra_in_p = true;
       s.constrained_intra_pred = true;
       s.transform_skip = true;
     },
     30.0},
    {"TransformSkipDeclared", 100, 60, 104, 64, 6, 30, Source::kSquare,
     [](Settings& s) {
       s.transform_skip = true;
       s.max_tu_depth_intra = 3;
       s.max_tu_depth_inter = 0;
     },
     30.0},
    {"IntraRefresh", 176, 144, 176, 144, 8, 30, Source::kTestsrc, [](Settings& s) { s.refresh_width = 2; }, 30.0},
    {"LowQp", 96, 48, 96, 48, 4, 4, Source::kSquare, nullptr, 45.0},
    {"HighQp", 96, 48, 96, 48, 4, 51, Source::kSquare, nullptr, 15.0},
};

class H265Sequence : public ::testing::TestWithParam<SeqCase> {};

TEST_P(H265Sequence, DecodesExactlyWithExpectedQuality) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is missing (scripts/setup installs it)";
  const SeqCase& c = GetParam();
  TempDir dir;
  Settings s;
  s.width = c.width;
  s.height = c.height;
  s.coded_width = c.coded_width;
  s.coded_height = c.coded_height;
  if (c.tweak) c.tweak(s);
  std::vector<OwnedPicture> src =
      make_source(dir, c.source, c.width, c.height, c.frames);
  ASSERT_EQ(src.size(), static_cast<size_t>(c.frames));
  Encoded e = encode_sequence(s, src, c.qp);
  ASSERT_EQ(e.rc, x::kH265Ok);
  const std::vector<double> ff = judge(dir, s, src, e);
  for (size_t i = 0; i < ff.size(); ++i) EXPECT_GE(ff[i], c.min_psnr) << "picture " << i;
  // The statistics' squared error is the one ffmpeg measures.
  for (size_t i = 0; i < ff.size() && i < e.stats.size(); ++i)
    EXPECT_NEAR(h264test::psnr(e.stats[i].sse_sum, c.width, c.height), ff[i], 0.05) << "picture " << i;
  // The P pictures of a moving source mix skipped CUs with coded ones (and
  // intra ones where allowed).
  int skipped = 0, coded = 0, intra = 0;
  for (size_t i = 1; i < e.stats.size(); ++i) {
    skipped += e.stats[i].skipped_blocks;
    coded += static_cast<int>(e.stats[i].blocks.size()) - e.stats[i].skipped_blocks;
    intra += e.stats[i].intra_blocks;
  }
  if (c.frames > 1) {
    if (c.qp >= 20) {
      EXPECT_GT(skipped, 0);
    }
    EXPECT_GT(coded, 0);
    EXPECT_EQ(intra > 0, s.intra_in_p || s.refresh_width > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(H265, H265Sequence, ::testing::ValuesIn(kSeqCases),
                         [](const ::testing::TestParamInfo<SeqCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Size falls and quality rises strictly as the QP falls, on the I picture
// and on the P pictures alike.
TEST(H265Rate, SizeFallsAsQpRises) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is missing (scripts/setup installs it)";
  TempDir dir;
  Settings s;
  s.width = s.coded_width = 352;
  s.height = s.coded_height = 288;
  std::vector<OwnedPicture> src = testsrc_pictures(dir, s.width, s.height, 4);
  ASSERT_EQ(src.size(), 4u);
  uint64_t prev_i = UINT64_MAX, prev_p = UINT64_MAX;
  double prev_psnr = 100;
  for (int qp : {22, 30, 38}) {
    Encoded e = encode_sequence(s, src, qp);
    ASSERT_EQ(e.rc, x::kH265Ok);
    const std::vector<double> ff = judge(dir, s, src, e);
    ASSERT_EQ(ff.size(), 4u);
    uint64_t p_bits = 0;
    for (size_t i = 1; i < e.stats.size(); ++i) p_bits += e.stats[i].bits;
    EXPECT_LT(e.stats[0].bits, prev_i) << "QP " << qp;
    EXPECT_LT(p_bits, prev_p) << "QP " << qp;
    const double mean = std::accumulate(ff.begin(), ff.end(), 0.0) / ff.size();
    EXPECT_LT(mean, prev_psnr) << "QP " << qp;
    if (qp == 30) {
      EXPECT_GE(mean, 30.0);
    }
    prev_i = e.stats[0].bits;
    prev_p = p_bits;
    prev_psnr = mean;
  }
}

// A door camera's still background (ffmpeg's HD colour bars under two
// crossing sine gratings and a little fixed noise), the texture where
// small intra blocks and transforms pay.
OwnedPicture textured_background(const TempDir& dir, int w, int hgt) {
  const std::string raw = dir / "background.yuv";
  std::string out;
  h264test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "smptehdbars=size=" + std::to_string(w) + "x" + std::to_string(hgt) +
                     ",geq=lum='p(X,Y)+24*sin(0.11*X+0.07*Y)+18*sin(0.23*X-0.19*Y)':cb='p(X,Y)':cr='p(X,Y)',"
                     "noise=alls=4",
                 "-frames:v", "1", "-pix_fmt", "nv12", "-f", "rawvideo", raw},
                &out);
  OwnedPicture p(w, hgt);
  const std::string bytes = h264test::read_file(raw);
  if (bytes.size() == OwnedPicture::packed_size(w, hgt)) p.unpack(bytes, 0);
  return p;
}

class H265IntraTexture : public ::testing::TestWithParam<int> {};

// On that texture an I picture at a QP costs fewer bits than the H.264
// coder (CABAC) needs for the same luma PSNR (at QP 26 and 34 some 15 %
// fewer, at 42 a few per cent): its bits at that PSNR are
// interpolated (log of the bits, linear in PSNR) between the two QPs
// whose pictures bracket it. And ffmpeg decodes ours to our
// reconstruction.
TEST_P(H265IntraTexture, CostsLessThanTheH264CoderAtEqualQuality) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is missing (scripts/setup installs it)";
  const int qp = GetParam();
  TempDir dir;
  Settings s;
  s.width = s.coded_width = 320;
  s.height = s.coded_height = 240;
  std::vector<OwnedPicture> src{textured_background(dir, s.width, s.height)};
  Encoded e = encode_sequence(s, src, qp);
  ASSERT_EQ(e.rc, x::kH265Ok);
  judge(dir, s, src, e);
  const double bits5 = static_cast<double>(e.stats[0].bits);
  const double psnr5 = h264test::psnr(e.stats[0].sse_sum, s.width, s.height);

  namespace h4 = board::sim::h264;
  h264test::StreamSettings s4;
  s4.width = s.width;
  s4.height = s.height;
  s4.entropy = h4::H264Entropy::CABAC;
  auto h264_at = [&](int q, double* psnr) {
    h4::BitWriter stream;
    OwnedPicture rec(s.width, s.height);
    h4::Picture rv = rec.view();
    h4::H264Stats st;
    EXPECT_EQ(h4::h264_encode_picture(h264test::frame_params(s4, 0, q), src[0].view(), nullptr, &rv, stream, &st),
              h4::kH264Ok);
    *psnr = h264test::psnr(st.sse_sum, s.width, s.height);
    return static_cast<double>(st.bits);
  };
  // From the same QP down until the H.264 picture is at least as good.
  double above_psnr = 0, above_bits = h264_at(qp, &above_psnr), below_psnr = 0, below_bits = 0;
  int q = qp;
  while (above_psnr < psnr5 && q > qp - 12) {
    below_psnr = above_psnr;
    below_bits = above_bits;
    above_bits = h264_at(--q, &above_psnr);
  }
  ASSERT_GE(above_psnr, psnr5) << "H.264 does not reach " << psnr5 << " dB by QP " << q;
  double bits4 = above_bits;
  if (q < qp) {
    const double t = (psnr5 - below_psnr) / (above_psnr - below_psnr);
    bits4 = std::exp(std::log(below_bits) + t * (std::log(above_bits) - std::log(below_bits)));
  }
  EXPECT_LT(bits5, bits4) << "H.265 " << bits5 << " bits at " << psnr5 << " dB, H.264 " << bits4;
}

INSTANTIATE_TEST_SUITE_P(H265, H265IntraTexture, ::testing::Values(26, 34, 42),
                         [](const ::testing::TestParamInfo<int>& i) { return "Qp" + std::to_string(i.param); });

// A picture that does not change codes its P slices as (almost) nothing
// but skipped CUs.
TEST(H265Static, StillPicturesAreSkipped) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is missing (scripts/setup installs it)";
  TempDir dir;
  Settings s;
  s.width = s.coded_width = 320;
  s.height = s.coded_height = 240;
  std::vector<OwnedPicture> src(6, h264test::synthetic(s.width, s.height, 0));
  Encoded e = encode_sequence(s, src, 30);
  ASSERT_EQ(e.rc, x::kH265Ok);
  judge(dir, s, src, e);
  const int blocks = (s.width / 16) * (s.height / 16);
  EXPECT_EQ(e.stats[0].intra_blocks, blocks);
  for (size_t i = 2; i < e.stats.size(); ++i) {
    EXPECT_GE(e.stats[i].skipped_blocks, blocks * 9 / 10) << "picture " << i;
    EXPECT_LT(e.stats[i].bits, e.stats[0].bits / 20) << "picture " << i;
  }
}

struct QpMapCase {
  const char* name;
  int cu_qp_delta_depth;
};

class H265QpMap : public ::testing::TestWithParam<QpMapCase> {};

// Blocks of the left third ask for QP 22 in a QP 38 slice: the decoder
// reconstructs them with it (the reconstruction is exact), they report it
// and come out clearly better. With one quantisation group per CTU a CTU
// that holds any such block takes the lower QP.
TEST_P(H265QpMap, RegionQpReachesTheDecoder) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is missing (scripts/setup installs it)";
  TempDir dir;
  Settings s;
  s.width = s.coded_width = 176;
  s.height = s.coded_height = 144;
  s.cu_qp_delta_depth = GetParam().cu_qp_delta_depth;
  const int ctus_x = (s.width + 31) / 32, ctus_y = (s.height + 31) / 32;
  std::vector<uint8_t> map(static_cast<size_t>(ctus_x) * ctus_y * 4, 0);
  auto block_x = [&](size_t i) { return static_cast<int>((i / 4) % ctus_x) * 32 + static_cast<int>(i % 2) * 16; };
  for (size_t i = 0; i < map.size(); ++i)
    if (block_x(i) < 48) map[i] = 0x80 | 22;
  std::vector<OwnedPicture> src = testsrc_pictures(dir, s.width, s.height, 4);
  Encoded e = encode_sequence(s, src, 38, map.data());
  ASSERT_EQ(e.rc, x::kH265Ok);
  judge(dir, s, src, e);
  const x::H265Stats& st = e.stats[0];
  ASSERT_EQ(st.blocks.size(), map.size());
  uint64_t in_sse = 0, out_sse = 0;
  int in_n = 0, out_n = 0;
  for (size_t i = 0; i < st.blocks.size(); ++i) {
    const int bx = block_x(i), by = static_cast<int>(i / 4 / ctus_x) * 32 + static_cast<int>(i % 4 / 2) * 16;
    if (bx >= s.width || by >= s.height) continue;
    const bool low = s.cu_qp_delta_depth == 1 ? bx < 48 : bx < 64;
    EXPECT_EQ(st.blocks[i].qp, low ? 22 : 38) << "block " << i;
    (low ? in_sse : out_sse) += st.blocks[i].sse;
    (low ? in_n : out_n) += 1;
  }
  ASSERT_GT(in_n, 0);
  ASSERT_GT(out_n, 0);
  EXPECT_LT(in_sse / in_n * 3, out_sse / out_n);
}

INSTANTIATE_TEST_SUITE_P(H265, H265QpMap,
                         ::testing::Values(QpMapCase{"Block16", 1}, QpMapCase{"Ctu32", 0}),
                         [](const ::testing::TestParamInfo<QpMapCase>& i) { return std::string(i.param.name); });

// Per-block records: layout, whole-sample motion, the co-located SADs
// against the reference, the moving mask around the moving square only
// (a block moves when a sixteenth of its samples changed by more than the
// threshold, the block's mean change aside), and the sums.
TEST(H265Stats, BlockRecordsDescribeThePicture) {
  Settings s;
  s.width = s.coded_width = 160;
  s.height = s.coded_height = 96;
  std::vector<OwnedPicture> src = synthetic_clip(s.width, s.height, 3);
  Encoded e = encode_sequence(s, src, 30);
  ASSERT_EQ(e.rc, x::kH265Ok);
  ASSERT_EQ(e.stats.size(), 3u);
  const x::H265Stats& st = e.stats[2];
  EXPECT_EQ(st.ctus_x, 5);
  EXPECT_EQ(st.ctus_y, 3);
  ASSERT_EQ(st.blocks.size(), 60u);
  uint64_t sse = 0, bytes = 0;
  int moving = 0;
  for (size_t i = 0; i < st.blocks.size(); ++i) {
    const x::H265BlockStats& b = st.blocks[i];
    const int bx = static_cast<int>(i / 4 % 5) * 32 + static_cast<int>(i % 2) * 16;
    const int by = static_cast<int>(i / 20) * 32 + static_cast<int>(i % 4 / 2) * 16;
    uint32_t sad = 0;
    int sum = 0, changed = 0;
    auto diff = [&](int xx, int y) {
      return src[2].y[static_cast<size_t>(y) * src[2].w16 + xx] - e.recon[1].y[static_cast<size_t>(y) * e.recon[1].w16 + xx];
    };
    for (int y = by; y < by + 16; ++y)
      for (int xx = bx; xx < bx + 16; ++xx) {
        sad += static_cast<uint32_t>(std::abs(diff(xx, y)));
        sum += diff(xx, y);
      }
    const int mean = static_cast<int>(std::lround(sum / 256.0));
    for (int y = by; y < by + 16; ++y)
      for (int xx = bx; xx < bx + 16; ++xx) changed += std::abs(diff(xx, y) - mean) > 8;
    EXPECT_EQ(b.mv_x % 4, 0);
    EXPECT_EQ(b.mv_y % 4, 0);
    EXPECT_EQ(b.me_sad, sad) << "block " << i;
    EXPECT_EQ(b.moving, changed >= 16) << "block " << i;
    moving += b.moving;
    sse += b.sse;
    EXPECT_EQ(b.qp, 30);
  }
  EXPECT_GT(moving, 0);
  EXPECT_LT(moving, 20);
  EXPECT_EQ(sse, st.sse_sum);
  for (const auto& p : e.stats) bytes += p.bits / 8;
  // Everything after the parameter sets and slice headers came from the coder.
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(e.stats[0].intra_blocks, 60);
  EXPECT_EQ(e.stats[0].skipped_blocks, 0);
  EXPECT_GT(st.skipped_blocks, 0);
  EXPECT_EQ(st.intra_blocks, 0);
  EXPECT_GT(st.mad_sum, 0u);
}

struct BadCase {
  const char* name;
  void (*tweak)(x::H265SliceParams&, x::Picture& src, x::Picture*& ref, x::Picture*& rec);
  int rc;
};

const BadCase kBadCases[] = {
    {"WidthNotMultipleOf8", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.width = 100; },
     x::kH265ErrParam},
    {"TooSmall", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.height = 8; },
     x::kH265ErrParam},
    {"TooLarge", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.width = 4104; },
     x::kH265ErrParam},
    {"Qp52", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.qp = 52; }, x::kH265ErrParam},
    {"NegativeQp", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.qp = -1; },
     x::kH265ErrParam},
    {"ChromaOffset", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.chroma_qp_offset = 13; },
     x::kH265ErrParam},
    {"BetaOffset", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.beta_offset_div2 = 7; },
     x::kH265ErrParam},
    {"QpDeltaDepth", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.cu_qp_delta_depth = 2; },
     x::kH265ErrParam},
    {"MergeCandidates", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.max_num_merge_cand = 0; },
     x::kH265ErrParam},
    {"ThreeReferences", [](x::H265SliceParams& p, x::Picture&, x::Picture*&, x::Picture*&) { p.num_ref_idx_active = 3; },
     x::kH265ErrParam},
    {"PWithoutReference", [](x::H265SliceParams&, x::Picture&, x::Picture*& ref, x::Picture*&) { ref = nullptr; },
     x::kH265ErrNoRef},
    {"SourceWithoutChroma", [](x::H265SliceParams&, x::Picture& src, x::Picture*&, x::Picture*&) { src.uv = nullptr; },
     x::kH265ErrPicture},
    {"NoReconstruction", [](x::H265SliceParams&, x::Picture&, x::Picture*&, x::Picture*& rec) { rec = nullptr; },
     x::kH265ErrPicture},
    {"ReconstructionTooSmall", [](x::H265SliceParams&, x::Picture&, x::Picture*&, x::Picture*& rec) { rec->height = 40; },
     x::kH265ErrPicture},
    {"ReferenceTooNarrow", [](x::H265SliceParams&, x::Picture&, x::Picture*& ref, x::Picture*&) { ref->y_stride = 64; },
     x::kH265ErrPicture},
};

class H265Refused : public ::testing::TestWithParam<BadCase> {};

TEST_P(H265Refused, AppendsNothing) {
  OwnedPicture src = h264test::synthetic(96, 48, 0), ref(96, 48), rec(96, 48);
  x::Picture sv = view(src), refv = view(ref), recv = view(rec);
  x::Picture* refp = &refv;
  x::Picture* recp = &recv;
  Settings s;
  x::H265SliceParams p = frame_params(s, 1, 30);
  GetParam().tweak(p, sv, refp, recp);
  std::vector<uint8_t> out = {0, 0, 0, 1, 2, 1, 0xAF};
  const std::vector<uint8_t> before = out;
  x::H265Stats st;
  EXPECT_EQ(x::h265_encode_slice_data(p, sv, refp, recp, out, &st), GetParam().rc);
  EXPECT_EQ(out, before);
}

INSTANTIATE_TEST_SUITE_P(H265, H265Refused, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

}  // namespace
