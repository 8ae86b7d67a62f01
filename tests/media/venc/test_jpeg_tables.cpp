// Quantisation tables of the JPEG device: quality scaling of the standard
// tables, their engine form, the Huffman segments, and the quality the
// device keeps from parameter 512.
#include <gtest/gtest.h>

#include <numeric>

#include "../../../media/venc/jpeg/jpeg_context.h"
#include "../../../media/venc/jpeg/jpeg_tables.h"
#include "../../../media/venc/venc_device.h"

namespace {

// Checks the path from a quality number to table entries: the quality gives a percentage, the
// percentage scales a base table, and an entry is packed into a word for the engine. These steps,
// the Huffman segments and the zigzag order are tested by direct calls with no device open. The
// last tests go through the device's open, SetParameter and close, and read the stored quality
// from the handle, which is a JpegContext.
struct ScaleCase {
  int quality;
  int factor;  // expected entry = clamp(base x factor / 100, 1, 255); 0: all ones
};

class JpegQualityTable : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(JpegQualityTable, ScalesBothBaseTables) {
  const ScaleCase c = GetParam();
  for (const uint8_t* base : {kJpegBaseLuma, kJpegBaseChroma}) {
    uint8_t out[64];
    JpegScaleTable(base, c.quality, out);
    for (int i = 0; i < 64; ++i) {
      // The factors used here are whole multiples of 100, so rounding plays no part. At quality 10
      // a base entry of 99 gives 495, capped to 255.
      int want = c.factor == 0 ? 1 : std::clamp(base[i] * c.factor / 100, 1, 255);
      EXPECT_EQ(out[i], want) << "quality " << c.quality << " entry " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Qualities, JpegQualityTable,
                         ::testing::Values(ScaleCase{50, 100},   // the tables unchanged
                                           ScaleCase{100, 0},    // all ones
                                           ScaleCase{10, 500},   // five times, capped at 255
                                           ScaleCase{25, 200}));

TEST(JpegQualityTable, ScaleFactorEdges) {
  // Qualities outside 1 to 100 act as the nearest end. Below 50 the factor is 5000 / quality, so
  // 49 gives 102; from 50 up it is 200 - 2 x quality, so 95 gives 10.
  EXPECT_EQ(JpegQualityScale(0), 5000);
  EXPECT_EQ(JpegQualityScale(1), 5000);
  EXPECT_EQ(JpegQualityScale(49), 102);
  EXPECT_EQ(JpegQualityScale(95), 10);
  EXPECT_EQ(JpegQualityScale(101), 0);
  uint8_t out[64];
  JpegScaleTable(kJpegBaseLuma, 95, out);
  EXPECT_EQ(out[0], 2);   // (10 x 16 + 50) / 100
  EXPECT_EQ(out[63], 10);  // (10 x 99 + 50) / 100
}

TEST(JpegQualityTable, EngineEntries) {
  EXPECT_EQ(JpegEngineQuantEntry(1), 0xFFFFu);  // 65536 / 1 would not fit
  // The high half is the entry halved, the low half 65536 / entry + 1: for 3 that is 1 and 21845 +
  // 1.
  EXPECT_EQ(JpegEngineQuantEntry(2), (1u << 16) | 32769u);
  EXPECT_EQ(JpegEngineQuantEntry(3), (1u << 16) | 21846u);
  EXPECT_EQ(JpegEngineQuantEntry(255), (127u << 16) | 258u);
}

TEST(JpegHuffman, SegmentsCarryTheStandardTables) {
  uint8_t dht[kJpegDhtBytes + 16];
  ASSERT_EQ(JpegWriteDht(dht), kJpegDhtBytes);
  int pos = 0;
  // The high digit is the table class, 0 for DC and 1 for AC; the low digit is the table number.
  const int classes[4] = {0x00, 0x10, 0x01, 0x11};
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(dht[pos], 0xFF);
    ASSERT_EQ(dht[pos + 1], 0xC4);
    const int len = dht[pos + 2] << 8 | dht[pos + 3];
    EXPECT_EQ(dht[pos + 4], classes[t]);
    // The 16 bytes after the class count the codes of each length, so their sum is the number of
    // symbols that follow.
    const int codes = std::accumulate(dht + pos + 5, dht + pos + 21, 0);
    EXPECT_EQ(codes, t % 2 == 0 ? 12 : 162);
    EXPECT_EQ(len, 2 + 1 + 16 + codes);
    // The length counts its own two bytes but not the marker, hence the extra 2. A DC segment
    // takes 33 bytes, an AC one 183.
    pos += 2 + len;
  }
  EXPECT_EQ(pos, kJpegDhtBytes);
}

TEST(JpegZigzag, IsAPermutation) {
  bool seen[64] = {};
  for (uint8_t k : kJpegZigzag) seen[k] = true;
  for (bool s : seen) EXPECT_TRUE(s);
  // Shows the direction of the table: scan position 2 is raster index 8, the start of the second
  // row. The inverse table would hold 5 here.
  EXPECT_EQ(kJpegZigzag[2], 8);
  EXPECT_EQ(kJpegZigzag[63], 63);
}

struct QualitySet {
  int given, stored;
};

class JpegQualityParameter : public ::testing::TestWithParam<QualitySet> {};

TEST_P(JpegQualityParameter, IsClampedTo10Through99) {
  VencInitConfig cfg{};
  void* h = video_encoder_jpeg.open(&cfg, 0x21010);
  ASSERT_NE(h, nullptr);
  int q = GetParam().given;
  // Out-of-range values also return 0: they are clamped, not refused.
  EXPECT_EQ(video_encoder_jpeg.SetParameter(h, VENC_IndexParamJpegQuality, &q), 0);
  EXPECT_EQ(static_cast<JpegContext*>(h)->quality, GetParam().stored);
  video_encoder_jpeg.close(h);
}

INSTANTIATE_TEST_SUITE_P(Values, JpegQualityParameter,
                         ::testing::Values(QualitySet{5, 10}, QualitySet{100, 99}, QualitySet{10, 10},
                                           QualitySet{99, 99}, QualitySet{-3, 10}, QualitySet{60, 60}));

TEST(JpegQualityParameter, DefaultIs95) {
  VencInitConfig cfg{};
  void* h = video_encoder_jpeg.open(&cfg, 0x21010);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<JpegContext*>(h)->quality, 95);
  video_encoder_jpeg.close(h);
}

}  // namespace
