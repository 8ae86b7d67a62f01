// The simulated engine's H.264 slice coder, driven directly (no registers):
// sequences judged by ffmpeg (silent decode, byte-exact reconstruction,
// PSNR), size against QP, static P frames, multi-slice, QP maps, the
// library-header mode, the statistics outputs and refused settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "test_sim_h264_util.h"
#include "test_sim_motion_util.h"

using namespace h264test;
namespace h = board::sim::h264;

namespace {

using Tweak = std::function<void(h::H264SliceParams&, int)>;

// Codes `src` as I P P ... after the parameter sets.
Encoded encode_sequence(const StreamSettings& s, std::vector<OwnedPicture>& src, int qp, const Tweak& tweak = {}) {
  Encoded e;
  write_parameter_sets(e.stream, s);
  for (size_t i = 0; i < src.size(); ++i) {
    h::H264SliceParams p = frame_params(s, static_cast<int>(i), qp);
    if (tweak) tweak(p, static_cast<int>(i));
    e.recon.emplace_back(s.width, s.height);
    h::Picture ref = i > 0 ? e.recon[i - 1].view() : h::Picture{};
    h::Picture rec = e.recon[i].view();
    h::H264Stats st;
    e.rc = h::h264_encode_picture(p, src[i].view(), i > 0 ? &ref : nullptr, &rec, e.stream, &st);
    if (e.rc != h::kH264Ok) return e;
    e.stats.push_back(std::move(st));
  }
  return e;
}

std::string packed_sequence(const std::vector<OwnedPicture>& pics) {
  std::string s;
  for (const auto& p : pics) s += p.packed();
  return s;
}

// ffmpeg decodes the stream silently, its output equals our reconstruction
// byte for byte, and its per-frame luma PSNR against the source equals the
// one our per-MB squared errors give. Returns ffmpeg's PSNRs.
std::vector<double> judge(const TempDir& dir, const StreamSettings& s, const std::vector<OwnedPicture>& src,
                          const Encoded& e) {
  const std::string file = dir / "x.h264", source = dir / "source.yuv";
  write_file(file, std::string(e.stream.bytes().begin(), e.stream.bytes().end()));
  write_file(source, packed_sequence(src));
  EXPECT_EQ(decode_errors(file), "");
  std::string decoded;
  std::vector<double> ff = decode_and_psnr(dir, file, source, s.width, s.height, &decoded);
  EXPECT_EQ(decoded.size(), OwnedPicture::packed_size(s.width, s.height) * src.size());
  EXPECT_TRUE(decoded == packed_sequence(e.recon)) << "decoder output differs from the coder's reconstruction";
  EXPECT_EQ(ff.size(), src.size());
  for (size_t i = 0; i < ff.size() && i < e.stats.size(); ++i) {
    uint64_t sum = 0;
    for (const auto& m : e.stats[i].mb) sum += m.sse;
    EXPECT_EQ(sum, e.stats[i].sse_sum);
    EXPECT_NEAR(psnr(sum, s.width, s.height), ff[i], 0.05) << "frame " << i;
  }
  return ff;
}

std::vector<OwnedPicture> synthetic_clip(int w, int hgt, int frames) {
  std::vector<OwnedPicture> v;
  for (int i = 0; i < frames; ++i) v.push_back(synthetic(w, hgt, i));
  return v;
}

std::vector<OwnedPicture> testsrc_pictures(const TempDir& dir, int w, int hgt, int frames) {
  std::string raw = testsrc_clip(dir, w, hgt, frames);
  std::vector<OwnedPicture> v;
  const size_t fs = OwnedPicture::packed_size(w, hgt);
  for (int i = 0; i < frames && raw.size() >= (i + 1) * fs; ++i) {
    v.emplace_back(w, hgt);
    v.back().unpack(raw, i * fs);
  }
  return v;
}

class H264Peer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(have_ffmpeg()) << "ffmpeg is required (scripts/setup installs it)"; }
  TempDir dir;
};

struct SeqCase {
  const char* name;
  int width, height;
  h::H264Profile profile;
  h::H264Entropy entropy;
  int qp;
  int deblock_idc;
  int slice_rows;
  int cabac_init_idc;
  bool testsrc;
  int frames;
  double min_psnr;  // 0: no bound
};

const h::H264Profile kBase = h::H264Profile::Baseline, kMain = h::H264Profile::Main;
const h::H264Entropy kVlc = h::H264Entropy::CAVLC, kAc = h::H264Entropy::CABAC;

const SeqCase kSeqCases[] = {
    {"BaselineCavlcQp22", 176, 144, kBase, kVlc, 22, 0, 0, 0, false, 5, 38.0},
    {"BaselineCavlcQp34NoFilter", 176, 144, kBase, kVlc, 34, 1, 0, 0, false, 5, 30.0},
    {"MainCavlcQp10", 176, 144, kMain, kVlc, 10, 0, 0, 0, false, 3, 0},
    {"MainCavlcQp51", 176, 144, kMain, kVlc, 51, 0, 0, 0, false, 3, 0},
    {"MainCavlcTestsrcQp22", 352, 288, kMain, kVlc, 22, 0, 0, 0, true, 4, 38.0},
    {"MainCavlcTestsrcQp34", 352, 288, kMain, kVlc, 34, 0, 0, 0, true, 4, 30.0},
    {"CavlcCroppedSize", 184, 100, kMain, kVlc, 28, 0, 0, 0, false, 3, 0},
    {"CavlcSlices32", 176, 144, kBase, kVlc, 26, 0, 2, 0, false, 3, 0},
    {"CavlcSlices32FilterInside", 352, 288, kMain, kVlc, 30, 2, 2, 0, true, 3, 0},
    {"CabacQp22Init0", 176, 144, kMain, kAc, 22, 0, 0, 0, false, 5, 38.0},
    {"CabacQp34Init1NoFilter", 176, 144, kMain, kAc, 34, 1, 0, 1, false, 5, 30.0},
    {"CabacQp10Init0", 176, 144, kMain, kAc, 10, 0, 0, 0, false, 3, 0},
    {"CabacQp51Init1", 176, 144, kMain, kAc, 51, 0, 0, 1, false, 3, 0},
    {"CabacTestsrcQp22", 352, 288, kMain, kAc, 22, 0, 0, 1, true, 4, 38.0},
    {"CabacTestsrcQp34", 352, 288, kMain, kAc, 34, 0, 0, 0, true, 4, 30.0},
    {"CabacSlices32", 352, 288, kMain, kAc, 28, 0, 2, 1, true, 3, 0},
    {"CabacSlices32FilterInside", 176, 144, kMain, kAc, 30, 2, 2, 0, false, 3, 0},
    {"Cabac720p", 1280, 720, kMain, kAc, 30, 0, 0, 1, true, 2, 30.0},
    {"CabacQp22Init2", 176, 144, kMain, kAc, 22, 0, 0, 2, false, 5, 38.0},
    {"CabacQp34Init2NoFilter", 176, 144, kMain, kAc, 34, 1, 0, 2, false, 5, 30.0},
    {"CabacQp10Init2", 176, 144, kMain, kAc, 10, 0, 0, 2, false, 3, 0},
    {"CabacQp51Init2", 176, 144, kMain, kAc, 51, 0, 0, 2, false, 3, 0},
    {"CabacTestsrcQp22Init2", 352, 288, kMain, kAc, 22, 0, 0, 2, true, 4, 38.0},
    {"CabacTestsrcQp34Init2", 352, 288, kMain, kAc, 34, 0, 0, 2, true, 4, 30.0},
    {"CabacSlices32Init2", 352, 288, kMain, kAc, 28, 0, 2, 2, true, 3, 0},
};

class H264Sequence : public H264Peer, public ::testing::WithParamInterface<SeqCase> {};

TEST_P(H264Sequence, DecodesExactlyWithExpectedQuality) {
  const SeqCase& c = GetParam();
  StreamSettings s;
  s.width = c.width;
  s.height = c.height;
  s.profile = c.profile;
  s.entropy = c.entropy;
  std::vector<OwnedPicture> src =
      c.testsrc ? testsrc_pictures(dir, c.width, c.height, c.frames) : synthetic_clip(c.width, c.height, c.frames);
  ASSERT_EQ(static_cast<int>(src.size()), c.frames);
  Encoded e = encode_sequence(s, src, c.qp, [&](h::H264SliceParams& p, int) {
    p.disable_deblocking_filter_idc = c.deblock_idc;
    p.slice_mb_rows = c.slice_rows;
    p.cabac_init_idc = c.cabac_init_idc;
  });
  ASSERT_EQ(e.rc, h::kH264Ok);
  const int rows = (c.height + 15) / 16;
  const int slices = c.slice_rows ? (rows + c.slice_rows - 1) / c.slice_rows : 1;
  for (const auto& st : e.stats) EXPECT_EQ(st.slices, slices);
  std::vector<double> ff = judge(dir, s, src, e);
  if (c.min_psnr > 0) {
    for (double v : ff) EXPECT_GE(v, c.min_psnr);
  }
  double mean = ff.empty() ? 0 : std::accumulate(ff.begin(), ff.end(), 0.0) / ff.size();
  RecordProperty("psnr_y", std::to_string(mean));
  RecordProperty("bytes", std::to_string(e.stream.bytes().size()));
  std::printf("[ figures  ] %s: %zu bytes, luma PSNR %.2f dB, I frame %llu bits\n", c.name, e.stream.bytes().size(),
              mean, static_cast<unsigned long long>(e.stats[0].bits));
}

INSTANTIATE_TEST_SUITE_P(H264, H264Sequence, ::testing::ValuesIn(kSeqCases),
                         [](const ::testing::TestParamInfo<SeqCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Size must fall strictly with QP, for I and for P frames, over 10..51; all
// pictures go into one stream (each QP an IDR + P pair) that ffmpeg judges.
class H264RateTest : public H264Peer, public ::testing::WithParamInterface<h::H264Entropy> {};

TEST_P(H264RateTest, SizeFallsStrictlyWithQp) {
  StreamSettings s;
  s.entropy = GetParam();
  std::vector<OwnedPicture> clip = testsrc_pictures(dir, s.width, s.height, 2);
  ASSERT_EQ(clip.size(), 2u);
  std::vector<int> qps;
  for (int qp = 10; qp <= 49; qp += 3) qps.push_back(qp);
  qps.push_back(51);
  std::vector<OwnedPicture> src;
  Encoded e;
  write_parameter_sets(e.stream, s);
  std::vector<uint64_t> i_bits, p_bits;
  for (size_t k = 0; k < qps.size(); ++k) {
    for (int f = 0; f < 2; ++f) {
      h::H264SliceParams p = frame_params(s, f, qps[k]);
      p.idr_pic_id = static_cast<int>(k);
      p.cabac_init_idc = 1;
      src.push_back(clip[f]);
      e.recon.emplace_back(s.width, s.height);
      h::Picture ref = f ? e.recon[e.recon.size() - 2].view() : h::Picture{};
      h::Picture rec = e.recon.back().view();
      h::H264Stats st;
      ASSERT_EQ(h::h264_encode_picture(p, clip[f].view(), f ? &ref : nullptr, &rec, e.stream, &st), h::kH264Ok);
      (f ? p_bits : i_bits).push_back(st.bits);
      e.stats.push_back(std::move(st));
    }
  }
  judge(dir, s, src, e);
  // A P frame's size also depends on how good its reference is, so the
  // strict order is checked on I frames and on I+P pairs.
  for (size_t k = 1; k < qps.size(); ++k) {
    EXPECT_LT(i_bits[k], i_bits[k - 1]) << "I frame at QP " << qps[k];
    EXPECT_LT(i_bits[k] + p_bits[k], i_bits[k - 1] + p_bits[k - 1]) << "I+P at QP " << qps[k];
  }
  std::printf("[ figures  ] I frame bits QP10 %llu, QP22 %llu, QP34 %llu, QP51 %llu\n",
              static_cast<unsigned long long>(i_bits[0]), static_cast<unsigned long long>(i_bits[4]),
              static_cast<unsigned long long>(i_bits[8]), static_cast<unsigned long long>(i_bits.back()));
}

INSTANTIATE_TEST_SUITE_P(H264, H264RateTest, ::testing::Values(h::H264Entropy::CAVLC, h::H264Entropy::CABAC),
                         [](const auto& i) { return i.param == h::H264Entropy::CAVLC ? "Cavlc" : "Cabac"; });

// A still scene: P frames are nearly all P_Skip and cost < 2 % of the I frame.
struct StaticCase {
  const char* name;
  h::H264Entropy entropy;
  int qp;
};
class H264StaticTest : public H264Peer, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(H264StaticTest, StillPFramesAreTiny) {
  StreamSettings s;
  s.width = 352;
  s.height = 288;
  s.entropy = GetParam().entropy;
  std::vector<OwnedPicture> one = testsrc_pictures(dir, s.width, s.height, 1);
  ASSERT_EQ(one.size(), 1u);
  std::vector<OwnedPicture> src(5, one[0]);
  Encoded e = encode_sequence(s, src, GetParam().qp);
  ASSERT_EQ(e.rc, h::kH264Ok);
  judge(dir, s, src, e);
  // The first P frame may still repair a few MBs that the I frame's strong
  // edge filter smeared (its p3/q3 taps reach across sharp chart edges);
  // the P frames' mean and every later P frame stay below 2 %.
  uint64_t p_sum = 0;
  for (size_t i = 1; i < e.stats.size(); ++i) {
    p_sum += e.stats[i].bits;
    if (i > 1) {
      EXPECT_LT(e.stats[i].bits * 50, e.stats[0].bits) << "P frame " << i << ": " << e.stats[i].bits << " bits";
    }
    EXPECT_GT(e.stats[i].skipped_mbs, static_cast<int>(e.stats[i].mb.size() * 9 / 10));
    EXPECT_EQ(e.stats[i].intra_mbs, 0);
  }
  EXPECT_LT(p_sum * 50 / (e.stats.size() - 1), e.stats[0].bits) << "mean P frame " << p_sum / (e.stats.size() - 1);
  std::printf("[ figures  ] %s: I %llu bits, P %llu bits\n", GetParam().name,
              static_cast<unsigned long long>(e.stats[0].bits), static_cast<unsigned long long>(e.stats[1].bits));
}

INSTANTIATE_TEST_SUITE_P(H264, H264StaticTest,
                         ::testing::Values(StaticCase{"CavlcQp22", h::H264Entropy::CAVLC, 22},
                                           StaticCase{"CavlcQp34", h::H264Entropy::CAVLC, 34},
                                           StaticCase{"CabacQp22", h::H264Entropy::CABAC, 22},
                                           StaticCase{"CabacQp34", h::H264Entropy::CABAC, 34}),
                         [](const auto& i) { return std::string(i.param.name); });

// Per-MB QP from an ROI delta map and from an absolute QP map: the decoder
// follows (mb_qp_delta), the MB records carry the QP, the ROI is sharper.
class H264QpMapTest : public H264Peer, public ::testing::WithParamInterface<h::H264Entropy> {};

TEST_P(H264QpMapTest, RoiAndQpMapReachTheDecoder) {
  StreamSettings s;
  s.entropy = GetParam();
  const int mbw = 11, mbh = 9, n = mbw * mbh;
  std::vector<int8_t> roi(n, 0);
  std::vector<uint8_t> qmap(n, 0xFF);
  for (int y = 2; y < 6; ++y)
    for (int x = 3; x < 8; ++x) roi[y * mbw + x] = -10;  // a sharper window
  for (int i = 0; i < n; ++i)
    if (i % 7 == 0) qmap[i] = static_cast<uint8_t>(12 + (i * 5) % 40);  // scattered absolute QPs, both signs of delta
  std::vector<OwnedPicture> src = synthetic_clip(s.width, s.height, 4);
  Encoded e = encode_sequence(s, src, 32, [&](h::H264SliceParams& p, int i) {
    p.cabac_init_idc = 1;
    if (i < 2)
      p.mb_qp_delta = roi.data();
    else
      p.mb_qp_map = qmap.data();
  });
  ASSERT_EQ(e.rc, h::kH264Ok);
  judge(dir, s, src, e);
  // I frame: every MB is coded, so each carries its own QP.
  uint64_t in_sse = 0, out_sse = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(e.stats[0].mb[i].qp, 32 + roi[i]) << "MB " << i;
    (roi[i] ? in_sse : out_sse) += e.stats[0].mb[i].sse;
  }
  EXPECT_LT(in_sse * (n - 20), out_sse * 20 / 2) << "ROI MBs are not sharper";
  // QP-map frames: MBs with coded levels carry the mapped QP (the others
  // keep the predicted QP: they carry no mb_qp_delta).
  for (int f = 2; f < 4; ++f)
    for (int i = 0; i < n; ++i)
      if (e.stats[f].mb[i].residual) {
        EXPECT_EQ(e.stats[f].mb[i].qp, qmap[i] == 0xFF ? 32 : qmap[i]) << "MB " << i;
      }
}

INSTANTIATE_TEST_SUITE_P(H264, H264QpMapTest, ::testing::Values(h::H264Entropy::CAVLC, h::H264Entropy::CABAC),
                         [](const auto& i) { return i.param == h::H264Entropy::CAVLC ? "Cavlc" : "Cabac"; });

// The library writes the first slice header through the bit-writer port;
// the coder continues the slice and writes the other slices' headers. The
// result is the same stream as with engine-written headers.
void library_slice_header(h::BitWriter& bw, const h::H264SliceParams& p) {
  const bool idr = p.type == h::H264FrameType::I && p.idr;
  bw.start_nal(p.nal_ref_idc, idr ? 5 : 1);
  bw.put_ue(0);
  bw.put_ue(p.type == h::H264FrameType::P ? 0 : 2);
  bw.put_ue(0);
  bw.put_bits(p.log2_max_frame_num, static_cast<uint32_t>(p.frame_num));
  if (idr) bw.put_ue(static_cast<uint32_t>(p.idr_pic_id));
  bw.put_bits(p.log2_max_poc_lsb, static_cast<uint32_t>(p.poc_lsb));
  if (p.type == h::H264FrameType::P) {
    bw.put_bit(0);
    bw.put_bit(0);
  }
  if (idr) {
    bw.put_bit(0);
    bw.put_bit(0);
  } else {
    bw.put_bit(0);
  }
  if (p.entropy == h::H264Entropy::CABAC && p.type == h::H264FrameType::P) bw.put_ue(p.cabac_init_idc);
  bw.put_se(p.qp - p.pic_init_qp);
  bw.put_ue(p.disable_deblocking_filter_idc);
  if (p.disable_deblocking_filter_idc != 1) {
    bw.put_se(p.alpha_offset_div2);
    bw.put_se(p.beta_offset_div2);
  }
}

class H264HeaderPortTest : public H264Peer, public ::testing::WithParamInterface<h::H264Entropy> {};

TEST_P(H264HeaderPortTest, LibraryHeaderGivesTheSameStream) {
  StreamSettings s;
  s.entropy = GetParam();
  std::vector<OwnedPicture> src = synthetic_clip(s.width, s.height, 3);
  auto tweak = [](h::H264SliceParams& p, int) {
    p.slice_mb_rows = 4;
    p.alpha_offset_div2 = 2;
    p.beta_offset_div2 = -1;
    p.cabac_init_idc = 1;
  };
  Encoded engine = encode_sequence(s, src, 27, tweak);
  ASSERT_EQ(engine.rc, h::kH264Ok);
  Encoded lib;
  write_parameter_sets(lib.stream, s);
  for (size_t i = 0; i < src.size(); ++i) {
    h::H264SliceParams p = frame_params(s, static_cast<int>(i), 27);
    tweak(p, 0);
    p.engine_writes_header = false;
    library_slice_header(lib.stream, p);
    lib.recon.emplace_back(s.width, s.height);
    h::Picture ref = i ? lib.recon[i - 1].view() : h::Picture{};
    h::Picture rec = lib.recon[i].view();
    h::H264Stats st;
    ASSERT_EQ(h::h264_encode_picture(p, src[i].view(), i ? &ref : nullptr, &rec, lib.stream, &st), h::kH264Ok);
    lib.stats.push_back(std::move(st));
  }
  EXPECT_TRUE(lib.stream.bytes() == engine.stream.bytes());
  judge(dir, s, src, lib);
}

INSTANTIATE_TEST_SUITE_P(H264, H264HeaderPortTest, ::testing::Values(h::H264Entropy::CAVLC, h::H264Entropy::CABAC),
                         [](const auto& i) { return i.param == h::H264Entropy::CAVLC ? "Cavlc" : "Cabac"; });

// Pans over a non-repeating texture: the vectors, their predictors (left,
// upper, upper-right or upper-left, P_Skip's own rule), the mvd syntax of
// both entropy coders, slice edges, the edge padding and the chroma at
// half-sample positions all have to agree with ffmpeg for the stream to
// decode to our reconstruction; and motion compensation makes the P
// pictures a fraction of the I picture.
struct PanCase {
  const char* name;
  int width, height;
  h::H264Entropy entropy;
  int slice_rows;
  int cabac_init_idc;
  int dx, dy;
};

const PanCase kPanCases[] = {
    {"CavlcRightDown", 352, 288, kVlc, 0, 0, 5, 3},
    {"CavlcSixteenLeftSlices", 320, 192, kVlc, 3, 0, -16, 1},
    {"CabacOddUp", 352, 288, kAc, 0, 0, -7, -5},
    {"CabacSixteenDownInit1", 320, 192, kAc, 0, 1, 2, 16},
    {"CabacCroppedSlicesInit2", 184, 100, kAc, 2, 2, 3, -9},
};

class H264Pan : public H264Peer, public ::testing::WithParamInterface<PanCase> {};

TEST_P(H264Pan, MotionCompensatedPicturesDecodeExactly) {
  const PanCase& c = GetParam();
  StreamSettings s;
  s.width = c.width;
  s.height = c.height;
  s.entropy = c.entropy;
  std::vector<OwnedPicture> src;
  for (int i = 0; i < 5; ++i) src.push_back(motiontest::pan(c.width, c.height, i, c.dx, c.dy));
  Encoded e = encode_sequence(s, src, 30, [&](h::H264SliceParams& p, int) {
    p.slice_mb_rows = c.slice_rows;
    p.cabac_init_idc = c.cabac_init_idc;
  });
  ASSERT_EQ(e.rc, h::kH264Ok);
  const std::vector<double> ff = judge(dir, s, src, e);
  for (size_t i = 0; i < ff.size(); ++i) EXPECT_GE(ff[i], 30.0) << "frame " << i;
  for (size_t i = 1; i < e.stats.size(); ++i) EXPECT_LT(e.stats[i].bits * 3, e.stats[0].bits) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(H264, H264Pan, ::testing::ValuesIn(kPanCases),
                         [](const ::testing::TestParamInfo<PanCase>& i) { return std::string(i.param.name); });

// A textured object moving over a still wall: the motion records of its
// inner MBs give its step and mark them moving, the wall's MBs stay still
// and unmarked, and the stream decodes to the reconstructions.
struct ObjectCase {
  const char* name;
  int width, height;
  h::H264Entropy entropy;
  int dx, dy;
};

const ObjectCase kObjectCases[] = {
    {"CavlcRightDown", 336, 208, kVlc, 5, 3},
    {"CabacLeftUp", 352, 224, kAc, -7, -5},
    {"CabacFastAcross", 400, 192, kAc, 14, 0},
    {"CavlcDown", 208, 272, kVlc, 0, 9},
};

class H264ObjectMotion : public H264Peer, public ::testing::WithParamInterface<ObjectCase> {};

TEST_P(H264ObjectMotion, RecordsFollowTheObject) {
  const ObjectCase& c = GetParam();
  StreamSettings s;
  s.width = c.width;
  s.height = c.height;
  s.entropy = c.entropy;
  const auto scene = motiontest::ObjectScene::crossing(c.width, c.height, c.dx, c.dy);
  std::vector<OwnedPicture> src;
  for (int t = 0; t < 5; ++t) src.push_back(scene.picture(t));
  Encoded e = encode_sequence(s, src, 30);
  ASSERT_EQ(e.rc, h::kH264Ok);
  const std::vector<double> ff = judge(dir, s, src, e);
  for (double v : ff) EXPECT_GE(v, 30.0);
  const int mbw = (c.width + 15) / 16, mbh = (c.height + 15) / 16;
  for (int t = 1; t < 5; ++t) {
    int inner = 0, exact = 0, marked_inner = 0, wall = 0, wall_still = 0, marked_wall = 0;
    for (int my = 0; my < mbh; ++my)
      for (int mx = 0; mx < mbw; ++mx) {
        const h::H264MbStats& m = e.stats[static_cast<size_t>(t)].mb[static_cast<size_t>(my) * mbw + mx];
        const int bx = mx * 16, by = my * 16;
        if (scene.inside(bx, by, t) && scene.inside(bx - c.dx, by - c.dy, t - 1)) {
          ++inner;
          exact += m.mv_x == -4 * c.dx && m.mv_y == -4 * c.dy;
          marked_inner += m.moving;
        } else if (scene.away(bx, by, t, 16)) {
          ++wall;
          wall_still += m.mv_x == 0 && m.mv_y == 0;
          marked_wall += m.moving;
        }
      }
    ASSERT_GT(inner, 0);
    ASSERT_GT(wall, 0);
    EXPECT_GE(exact * 100, inner * 90) << "frame " << t << ": " << exact << " of " << inner;
    EXPECT_EQ(marked_inner, inner) << "frame " << t;
    EXPECT_GE(wall_still * 100, wall * 98) << "frame " << t;
    EXPECT_EQ(marked_wall, 0) << "frame " << t;
    EXPECT_LT(e.stats[static_cast<size_t>(t)].bits * 3, e.stats[0].bits) << "frame " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(H264, H264ObjectMotion, ::testing::ValuesIn(kObjectCases),
                         [](const ::testing::TestParamInfo<ObjectCase>& i) { return std::string(i.param.name); });

}  // namespace
