// The simulated engine's JPEG scan coder, driven directly (no registers):
// pictures wrapped in the library's headers and judged by ffprobe/ffmpeg
// (silent decode, size, sampling, PSNR against the source), size against
// the quantiser, the standard Huffman tables (also against ffmpeg's own
// built-in copy), and the DCT, quantiser and bit writer on their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "test_sim_jpeg_util.h"

using namespace jpegtest;

namespace {

class JpegPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg and ffprobe are required (scripts/setup installs them)";
  }
  TempDir dir;
};

enum class Source { Pattern, Noise };

struct ScanCase {
  const char* name;
  int width, height;
  Source source;
  bool s422;
  int quality;  // 0: every quantiser 1
  bool with_dht;
  double min_psnr;  // luma and chroma, each
};

const ScanCase kScanCases[] = {
    {"Pattern720pQ90", 1280, 720, Source::Pattern, false, 90, true, 34.0},
    {"PatternOddMcus1278x718", 1278, 718, Source::Pattern, false, 90, true, 34.0},
    {"Pattern100x60", 100, 60, Source::Pattern, false, 90, true, 30.0},
    {"NoiseOddSize99x61", 99, 61, Source::Noise, false, 0, true, 45.0},
    {"Pattern422Q90", 640, 360, Source::Pattern, true, 90, true, 34.0},
    {"Pattern422OddMcus", 200, 122, Source::Pattern, true, 85, true, 30.0},
    {"PatternQ50", 352, 288, Source::Pattern, false, 50, true, 30.0},
    {"NoiseFlatOnes", 320, 240, Source::Noise, false, 0, true, 45.0},
    {"NoiseFlatOnes422", 176, 144, Source::Noise, true, 0, true, 45.0},
    {"NoiseQ90", 320, 240, Source::Noise, false, 90, true, 0},
    // No DHT: ffmpeg falls back to its own copy of the standard tables.
    {"PatternDecoderDefaultTables", 320, 240, Source::Pattern, false, 90, false, 34.0},
    {"NoiseDecoderDefaultTables", 64, 48, Source::Noise, false, 0, false, 45.0},
};

class JpegScan : public JpegPeer, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(JpegScan, DecodesSilentlyAtTheRightSizeAndQuality) {
  const ScanCase& c = GetParam();
  const Nv12 src = c.source == Source::Pattern ? pattern(dir, c.width, c.height) : noise(c.width, c.height);
  ASSERT_EQ(src.w, c.width) << "no test pattern from ffmpeg";
  const Tables t = c.quality ? quality_tables(c.quality) : flat_tables(1);
  std::vector<uint8_t> scan;
  ASSERT_EQ(j::jpeg_encode_scan(src.view(), c.s422 ? j::JpegSampling::Yuv422 : j::JpegSampling::Yuv420,
                                engine_quant(t), &scan),
            j::kJpegOk);
  const Verdict v = judge(dir, jpeg_file(headers(c.width, c.height, c.s422, t, c.with_dht), scan));
  EXPECT_EQ(v.errors, "");
  EXPECT_EQ(v.codec, "mjpeg");
  EXPECT_EQ(v.width, c.width);
  EXPECT_EQ(v.height, c.height);
  EXPECT_EQ(v.pix_fmt, c.s422 ? "yuvj422p" : "yuvj420p");
  const std::string ref = src.planar(c.s422);
  ASSERT_EQ(v.raw.size(), ref.size());
  const size_t luma = static_cast<size_t>(c.width) * c.height;
  const double py = psnr(v.raw, ref, 0, luma), pc = psnr(v.raw, ref, luma);
  if (c.min_psnr > 0) {
    EXPECT_GE(py, c.min_psnr);
    EXPECT_GE(pc, c.min_psnr);
  }
  std::printf("[ figures  ] %s: %zu bytes, PSNR Y %.2f dB, CbCr %.2f dB\n", c.name, scan.size(), py, pc);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegScan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

// Coarser quantisers give strictly smaller scans, and every one decodes.
TEST_F(JpegPeer, SizeFallsStrictlyWithCoarserTables) {
  const Nv12 src = pattern(dir, 352, 288);
  ASSERT_EQ(src.w, 352);
  size_t last = SIZE_MAX;
  double last_psnr = 100;
  for (int quality : {100, 95, 90, 75, 50, 25, 10}) {
    const Tables t = quality_tables(quality);
    std::vector<uint8_t> scan;
    ASSERT_EQ(j::jpeg_encode_scan(src.view(), j::JpegSampling::Yuv420, engine_quant(t), &scan), j::kJpegOk);
    EXPECT_LT(scan.size(), last) << "quality " << quality;
    last = scan.size();
    const Verdict v = judge(dir, jpeg_file(headers(352, 288, false, t), scan));
    EXPECT_EQ(v.errors, "") << "quality " << quality;
    const double p = psnr(v.raw, src.planar(false), 0, 352 * 288);
    EXPECT_LT(p, last_psnr) << "quality " << quality;
    last_psnr = p;
  }
}

// The same picture gives the same bytes (the coder keeps no state between
// pictures: DC prediction restarts with each scan).
TEST(JpegCoder, RepeatsItselfExactly) {
  const Nv12 src = noise(48, 32, 7);
  const j::JpegQuant q = engine_quant(quality_tables(75));
  std::vector<uint8_t> a, b;
  ASSERT_EQ(j::jpeg_encode_scan(src.view(), j::JpegSampling::Yuv420, q, &a), j::kJpegOk);
  ASSERT_EQ(j::jpeg_encode_scan(src.view(), j::JpegSampling::Yuv420, q, &b), j::kJpegOk);
  EXPECT_EQ(a, b);
}

TEST(JpegCoder, RefusesUnusableInput) {
  const Nv12 src = noise(16, 16);
  const j::JpegQuant good = engine_quant(quality_tables(75));
  std::vector<uint8_t> out = {1, 2, 3};
  j::JpegPicture p = src.view();
  p.y = nullptr;
  EXPECT_EQ(j::jpeg_encode_scan(p, j::JpegSampling::Yuv420, good, &out), j::kJpegBadPicture);
  p = src.view();
  p.uv = nullptr;
  EXPECT_EQ(j::jpeg_encode_scan(p, j::JpegSampling::Yuv420, good, &out), j::kJpegBadPicture);
  p = src.view();
  p.height = 0;
  EXPECT_EQ(j::jpeg_encode_scan(p, j::JpegSampling::Yuv422, good, &out), j::kJpegBadPicture);
  j::JpegQuant unloaded = good;
  unloaded[100] = 0;
  EXPECT_EQ(j::jpeg_encode_scan(src.view(), j::JpegSampling::Yuv420, unloaded, &out), j::kJpegBadQuant);
}

// A flat block has only its DC term (8 x the level-shifted value); a
// horizontal cosine of amplitude 100 and frequency u only the coefficient
// (0, u), of 100 x 4 x sqrt(2) (the transform is orthonormal).
TEST(JpegCoder, ForwardDctSeparatesFrequencies) {
  std::array<int, 64> flat;
  flat.fill(-37);
  std::array<int, 64> c = j::jpeg_forward_dct(flat);
  EXPECT_EQ(c[0], -296);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(c[static_cast<size_t>(i)], 0) << i;

  const double pi = std::acos(-1.0);
  for (int u = 1; u < 8; ++u) {
    std::array<int, 64> wave;
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 8; ++x) wave[static_cast<size_t>(r * 8 + x)] = static_cast<int>(std::lround(100 * std::cos((2 * x + 1) * u * pi / 16)));
    c = j::jpeg_forward_dct(wave);
    for (int i = 0; i < 64; ++i) {
      // The samples are rounded to integers: a little leaks elsewhere.
      if (i == u) {
        EXPECT_NEAR(c[static_cast<size_t>(i)], 566, 4) << "u " << u;
      } else {
        EXPECT_LE(std::abs(c[static_cast<size_t>(i)]), 3) << "u " << u << " coefficient " << i;
      }
    }
  }
}

// The quantiser rounds as the register header defines it:
// ((|c| + q/2) x reciprocal) >> 16 with the sign put back.
TEST(JpegCoder, QuantiserFollowsTheEngineEntry) {
  struct Case {
    int c, q, expect;
  };
  const Case cases[] = {
      {0, 16, 0},     {7, 16, 0},     {8, 16, 1},     {-8, 16, -1},   {23, 16, 1},   {24, 16, 2},
      {-1016, 16, -64}, {1016, 99, 10}, {5, 3, 2},    {-4, 3, -1},    {2047, 255, 8}, {127, 255, 0},
      {128, 255, 1},  {3, 2, 2},      {-1, 2, -1},
      // q = 1: the reciprocal saturates at 0xFFFF, one below 1.0.
      {1, 1, 0},      {-200, 1, -199},
  };
  for (const Case& k : cases) EXPECT_EQ(j::jpeg_quantise(k.c, engine_entry(k.q)), k.expect) << k.c << " / " << k.q;
}

// Each table codes exactly the symbols a baseline scan can need, with a
// prefix-free canonical code.
TEST(JpegHuffman, StandardTablesAreCompleteAndPrefixFree) {
  std::set<int> dc, ac = {0x00, 0xF0};
  for (int s = 0; s <= 11; ++s) dc.insert(s);
  for (int run = 0; run < 16; ++run)
    for (int size = 1; size <= 10; ++size) ac.insert(run << 4 | size);
  for (j::JpegTable t : {j::JpegTable::DcLuma, j::JpegTable::DcChroma, j::JpegTable::AcLuma, j::JpegTable::AcChroma}) {
    const j::JpegHuffmanSpec& s = j::jpeg_standard_table(t);
    const std::set<int>& want = (t == j::JpegTable::DcLuma || t == j::JpegTable::DcChroma) ? dc : ac;
    int total = 0;
    for (uint8_t n : s.bits) total += n;
    ASSERT_EQ(total, s.count);
    EXPECT_EQ(std::set<int>(s.values, s.values + s.count), want);
    EXPECT_EQ(static_cast<size_t>(s.count), want.size());
    const j::JpegHuffmanCode code = j::jpeg_build_code(s);
    std::vector<std::pair<uint32_t, int>> codes;
    for (int v : want) {
      ASSERT_GT(code.length[static_cast<size_t>(v)], 0) << v;
      codes.push_back({code.code[static_cast<size_t>(v)], code.length[static_cast<size_t>(v)]});
    }
    for (size_t a = 0; a < codes.size(); ++a)
      for (size_t b = 0; b < codes.size(); ++b) {
        if (a == b || codes[a].second > codes[b].second) continue;
        const uint32_t prefix = codes[b].first >> (codes[b].second - codes[a].second);
        EXPECT_NE(prefix, codes[a].first) << "code " << a << " is a prefix of code " << b;
      }
    // No code of all ones (it would be confused with the padding).
    for (const auto& [bits, len] : codes) EXPECT_NE(bits, (1u << len) - 1);
  }
}

TEST(JpegHuffman, WriterStuffsFfAndPadsWithOnes) {
  j::JpegBitWriter w;
  w.put(0xFF, 8);
  w.put(0x3, 2);
  w.put(0x3F, 6);  // completes a second 0xFF
  w.put(0x0, 3);
  w.finish();
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0xFF, 0x00, 0xFF, 0x00, 0x1F}));
  j::JpegBitWriter ones;
  ones.put(0x7, 3);
  ones.finish();  // the padding makes an 0xFF: stuffed too
  EXPECT_EQ(ones.bytes(), (std::vector<uint8_t>{0xFF, 0x00}));
}

}  // namespace
