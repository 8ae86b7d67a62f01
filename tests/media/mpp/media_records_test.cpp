// Shared media records: plane sizes, result codes, fourcc and codec maps.
#include <gtest/gtest.h>

#include <cstring>

#include "mpp/media_common.h"
#include "mpp/mpi_videoformat_conversion.h"
#include "mpp_test_support.h"

namespace {

// One row of expected byte counts for a 1920x1080 frame. The s0 to s2 values are compared with
// size[0] to size[2], and 0 means that the format has no such plane.
struct PlaneCase {
  PIXEL_FORMAT_E format;
  uint32_t s0, s1, s2;
};

class PlaneSizes : public ::testing::TestWithParam<PlaneCase> {};

// The three strides are set to values that no width and height rule would produce. A format that
// took its size from the wrong source would therefore show 1111, 2222 or 3333, or fail to show
// them, in the comparison.
TEST_P(PlaneSizes, FullHdFrame) {
  const PlaneCase& c = GetParam();
  VIDEO_FRAME_INFO_S frame{};
  frame.width = 1920;
  frame.height = 1080;
  frame.pixelFormat = c.format;
  frame.stride[0] = 1111;  // only the compressed formats read these
  frame.stride[1] = 2222;
  frame.stride[2] = 3333;
  VIDEO_FRAME_BUFFER_SIZE_INFO_S size{};
  ASSERT_EQ(0, getVideoFrameBufferSizeInfo(&frame, &size));
  EXPECT_EQ(c.s0, size.size[0]);
  EXPECT_EQ(c.s1, size.size[1]);
  EXPECT_EQ(c.s2, size.size[2]);
}

// The base is 1920 * 1080 = 2073600 bytes, one per pixel. NV12 and NV21 add one chroma plane of
// half that (1036800), and the planar formats add two of a quarter (518400). Raw formats fill a
// single plane scaled by bit depth: 2073600 * 10 / 8 = 2592000 and 2073600 * 12 / 8 = 3110400. The
// LBC row simply repeats the strides.
INSTANTIATE_TEST_SUITE_P(
    Formats, PlaneSizes,
    ::testing::Values(PlaneCase{PIXEL_FMT_NV12, 2073600, 1036800, 0},
                      PlaneCase{PIXEL_FMT_NV21, 2073600, 1036800, 0},
                      PlaneCase{PIXEL_FMT_YUV420P, 2073600, 518400, 518400},
                      PlaneCase{PIXEL_FMT_YVU420P, 2073600, 518400, 518400},
                      PlaneCase{PIXEL_FMT_LBC_2_5X, 1111, 2222, 3333},
                      PlaneCase{PIXEL_FMT_RAW_RGGB8, 2073600, 0, 0},
                      PlaneCase{PIXEL_FMT_RAW_BGGR10, 2592000, 0, 0},
                      PlaneCase{PIXEL_FMT_RAW_GRBG12, 3110400, 0, 0}));

// The size record starts as 7, 8, 9 so that a refused call which still wrote to it would be
// noticed.
TEST(PlaneSizesRefused, FormatsWithoutRuleAndMissingRecords) {
  LogCapture log;
  VIDEO_FRAME_INFO_S frame{};
  frame.width = 1920;
  frame.height = 1080;
  VIDEO_FRAME_BUFFER_SIZE_INFO_S size{{7, 8, 9}};
  for (PIXEL_FORMAT_E f : {PIXEL_FMT_NV16, PIXEL_FMT_YUYV, PIXEL_FMT_ARGB8888, PIXEL_FMT_NONE}) {
    frame.pixelFormat = f;
    EXPECT_EQ(-1, getVideoFrameBufferSizeInfo(&frame, &size)) << f;
  }
  EXPECT_EQ(7u, size.size[0]);  // untouched
  EXPECT_EQ(9u, size.size[2]);
  // Four formats are refused in the loop, but only one of them has the value 0x16, so this text
  // must appear exactly once.
  EXPECT_EQ(1, log.count("fatal error! not support pixel format[0x16]"));
  EXPECT_EQ(-1, getVideoFrameBufferSizeInfo(nullptr, &size));
  EXPECT_EQ(-1, getVideoFrameBufferSizeInfo(&frame, nullptr));
  // A missing record is reported with a different message from an unsupported format, one line for
  // each of the two calls above.
  EXPECT_EQ(2, log.count("fatal error! pFrame["));
}

// A code carries 0xA0 in its top byte, the module id in the next byte and the error number in the
// low bits below 0x8000. For the clock module, 103 is 0x67, so error 2 gives 0xA0678002. The top
// bit is set, which makes the signed result negative and lets callers test for failure with < 0.
TEST(ResultCodes, Composition) {
  EXPECT_EQ(static_cast<ERRORTYPE>(0xA0028009u), MPP_ERR(MOD_ID_SYS, ERR_NOT_PERM));
  EXPECT_EQ(static_cast<ERRORTYPE>(0xA0648005u), MPP_ERR(MOD_ID_COMP, ERR_UNEXIST));
  EXPECT_EQ(static_cast<ERRORTYPE>(0xA0678002u), MPP_ERR(MOD_ID_CLOCK, ERR_INVALID_CHNID));
  EXPECT_LT(MPP_ERR(MOD_ID_VENC, ERR_NOMEM), 0);  // every failure is negative
  // The two accessors take a code apart again, so a module id and an error number survive the
  // round trip.
  EXPECT_EQ(103u, MPP_ERR_MOD(MPP_ERR(MOD_ID_CLOCK, ERR_BUSY)));
  EXPECT_EQ(0x12u, MPP_ERR_NUM(MPP_ERR(MOD_ID_CLOCK, ERR_BUSY)));
}

// Reads exactly four characters, so the string must have at least that many.
uint32_t fourcc(const char* s) { return MPP_FOURCC(s[0], s[1], s[2], s[3]); }

// Copying the characters into a word gives the same value as the macro on a little-endian host.
// The literal spells it out: 'N' is 0x4E in the lowest byte, then 'V' 0x56, '1' 0x31 and '2' 0x32.
TEST(Fourcc, WordIsLittleEndianOfTheCharacters) {
  uint32_t word;
  std::memcpy(&word, "NM12", 4);
  EXPECT_EQ(word, fourcc("NM12"));
  EXPECT_EQ(0x3231564Eu, fourcc("NV12"));
}

// A format and the code that must translate into each other in both directions. Pairs that work in
// one direction belong in OneWayRowsAndUnknowns instead.
struct TwoWay {
  PIXEL_FORMAT_E format;
  const char* fourcc;
};

class FourccRoundTrip : public ::testing::TestWithParam<TwoWay> {};

TEST_P(FourccRoundTrip, BothMaps) {
  LogCapture log;
  const TwoWay& c = GetParam();
  EXPECT_EQ(fourcc(c.fourcc), map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(c.format));
  EXPECT_EQ(c.format, map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(fourcc(c.fourcc)));
  // Chains the two maps, so the code that one produces must be accepted by the other.
  EXPECT_EQ(c.format, map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(c.format)));
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

// The 4:2:0 and 4:2:2 planar and semi-planar formats use the YM and NM codes, not those of the
// single-buffer layouts: NV12 becomes "NM12", not "NV12".
INSTANTIATE_TEST_SUITE_P(
    Table, FourccRoundTrip,
    ::testing::Values(TwoWay{PIXEL_FMT_YUV420P, "YM12"}, TwoWay{PIXEL_FMT_NV16, "NM16"},
                      TwoWay{PIXEL_FMT_NV12, "NM12"}, TwoWay{PIXEL_FMT_YUYV, "YUYV"},
                      TwoWay{PIXEL_FMT_YVU420P, "YM21"}, TwoWay{PIXEL_FMT_NV61, "NM61"},
                      TwoWay{PIXEL_FMT_NV21, "NM21"}, TwoWay{PIXEL_FMT_AFBC, "FC21"},
                      TwoWay{PIXEL_FMT_LBC_2_0X, "LC21"}, TwoWay{PIXEL_FMT_LBC_2_5X, "LC22"},
                      TwoWay{PIXEL_FMT_LBC_1_0X, "LC23"}, TwoWay{PIXEL_FMT_RAW_BGGR8, "BA81"},
                      TwoWay{PIXEL_FMT_RAW_GBRG8, "GBRG"}, TwoWay{PIXEL_FMT_RAW_GRBG8, "GRBG"},
                      TwoWay{PIXEL_FMT_RAW_RGGB8, "RGGB"}, TwoWay{PIXEL_FMT_RAW_BGGR10, "BG10"},
                      TwoWay{PIXEL_FMT_RAW_GBRG10, "GB10"}, TwoWay{PIXEL_FMT_RAW_GRBG10, "BA10"},
                      TwoWay{PIXEL_FMT_RAW_RGGB10, "RG10"}, TwoWay{PIXEL_FMT_RAW_BGGR12, "BG12"},
                      TwoWay{PIXEL_FMT_RAW_GBRG12, "GB12"}, TwoWay{PIXEL_FMT_RAW_GRBG12, "BA12"},
                      TwoWay{PIXEL_FMT_RAW_RGGB12, "RG12"}));

TEST(Fourcc, OneWayRowsAndUnknowns) {
  LogCapture log;
  // RGB formats go to the driver but never come back from it.
  EXPECT_EQ(fourcc("RGBO"), map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(PIXEL_FMT_RGB1555));
  EXPECT_EQ(fourcc("RGB4"), map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(PIXEL_FMT_ARGB8888));
  EXPECT_TRUE(log.lines().empty());
  // Codes of compressed streams have no pixel format, so they yield PIXEL_FMT_NONE, but they are
  // known and must not be logged as errors.
  for (const char* coded : {"H264", "JPEG", "MJPG"}) {
    EXPECT_EQ(PIXEL_FMT_NONE, map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(fourcc(coded))) << coded;
  }
  EXPECT_TRUE(log.lines().empty()) << log.all();
  // "RGBO" was accepted in the other direction above, yet here it counts as unknown, just like
  // "XR24". Each of the two logs one line.
  EXPECT_EQ(PIXEL_FMT_NONE, map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(fourcc("RGBO")));
  EXPECT_EQ(PIXEL_FMT_NONE, map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(fourcc("XR24")));
  EXPECT_EQ(2, log.count("fatal error! unknown V4L2_PIX_FMT[0x"));
  EXPECT_EQ(2, log.count(" map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E: "));  // the map's own name
  // The map to the driver has no failure value: a format without a row falls back to "YM12" and
  // leaves only a log line. 0x31 is the value of PIXEL_FMT_NONE.
  EXPECT_EQ(fourcc("YM12"), map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(PIXEL_FMT_NONE));
  EXPECT_EQ(1, log.count("Unknown format 0x31, use YUV420 instead."));
}

TEST(CodecMaps, ParserNumbersToPayloads) {
  LogCapture log;
  EXPECT_EQ(PT_MJPEG, map_EVIDEOCODECFORMAT_to_PAYLOAD_TYPE_E(257));
  EXPECT_EQ(PT_H264, map_EVIDEOCODECFORMAT_to_PAYLOAD_TYPE_E(277));
  EXPECT_EQ(PT_H265, map_EVIDEOCODECFORMAT_to_PAYLOAD_TYPE_E(278));
  // Several parser numbers share one payload type, so this map cannot be inverted.
  for (int mp3 : {1, 2, 3}) EXPECT_EQ(PT_MP3, map_EAUDIOCODECFORMAT_to_PAYLOAD_TYPE_E(mp3));
  for (int aac : {4, 15}) EXPECT_EQ(PT_AAC, map_EAUDIOCODECFORMAT_to_PAYLOAD_TYPE_E(aac));
  EXPECT_TRUE(log.lines().empty());
  // Numbers without a row give PT_NONE and are logged in hexadecimal: 279 appears as 0x117.
  EXPECT_EQ(PT_NONE, map_EVIDEOCODECFORMAT_to_PAYLOAD_TYPE_E(279));
  EXPECT_EQ(PT_NONE, map_EAUDIOCODECFORMAT_to_PAYLOAD_TYPE_E(0));
  EXPECT_EQ(1, log.count("fatal error! unsupported format[0x117]"));
  EXPECT_EQ(1, log.count("fatal error! unsupported format[0x0]"));
}

// The destination starts as zeros and the source has a nonzero value in each word, so a word left
// out of the copy would show up.
TEST(ChannelAddress, CopiesAllThreeWords) {
  MPP_CHN_S src{MOD_ID_VI, 1, 3}, dst{0, 0, 0};
  EXPECT_EQ(0, copy_MPP_CHN_S(&dst, &src));
  EXPECT_EQ(16, dst.ModId);
  EXPECT_EQ(1, dst.DevId);
  EXPECT_EQ(3, dst.ChnId);
  EXPECT_EQ(-1, copy_MPP_CHN_S(nullptr, &src));
}

}  // namespace
