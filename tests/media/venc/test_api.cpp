// The encoder API over the simulated engine: device selection, init rules,
// empty queues and parameter refusals.
#include <cstring>

#include "venc_api_support.h"

namespace {

using ApiTest = VencTest;

// A creation that succeeds under one engine version has to fail under another, and both happen in
// one process.
TEST_F(ApiTest, DeviceRowFollowsTheIcVersion) {
  board::ve_sim_set_version(0x21010, 0x30111);
  EncoderPtr v2(VideoEncCreate(VENC_CODEC_H264));
  EXPECT_TRUE(v2) << all_lines();
  // The encoder is destroyed before the simulated engine is reset and given the other version, so
  // it does not live across the change.
  v2.reset();
  board::ve_sim_reset();
  board::ve_sim_set_version(0x1707, 0);
  clear_lines();
  EncoderPtr v1(VideoEncCreate(VENC_CODEC_H264));
  EXPECT_FALSE(v1);  // the first generation is not built yet
  EXPECT_TRUE(logged("video encoder h264 version1")) << all_lines();
}

TEST_F(ApiTest, InitRulesAndEmptyQueues) {
  EncoderPtr enc(VideoEncCreate(VENC_CODEC_H264));
  ASSERT_TRUE(enc);
  // The null refusal must leave the encoder open to a proper init, which follows on the same
  // object. A second init gives the same code 8.
  EXPECT_EQ(VideoEncInit(enc.get(), nullptr), 8);
  EXPECT_TRUE(logged("InitVideoEncoder, param is NULL"));
  VencInitConfig c = config_of(640, 360);
  ASSERT_EQ(VideoEncInit(enc.get(), &c), 0) << all_lines();
  VencInitConfig again = config_of(1280, 720);
  EXPECT_EQ(VideoEncInit(enc.get(), &again), 8);
  VencSize size{};
  ASSERT_EQ(VideoEncGetParameter(enc.get(), VENC_IndexParamSize, &size), 0);
  EXPECT_EQ(size.nWidth, 640);  // the first configuration stays
  // These codes belong to an initialised encoder with nothing queued: 1 for no picture to encode,
  // 5 for no frame to fetch.
  EXPECT_EQ(VideoEncEncodeOneFrame(enc.get()), 1);
  VencOutputBuffer out{};
  EXPECT_EQ(VideoEncGetOneBitstream(enc.get(), &out), 5);
  EXPECT_EQ(VideoEncUnInit(enc.get()), 0);
  EXPECT_EQ(VideoEncUnInit(enc.get()), -1);
}

TEST_F(ApiTest, UnknownIndexAndBadRoiIndex) {
  EncoderPtr enc(VideoEncCreate(VENC_CODEC_H264));
  ASSERT_TRUE(enc);
  int v = 1;
  EXPECT_EQ(VideoEncSetParameter(enc.get(), static_cast<VENC_INDEXTYPE>(512), &v), -1);
  EXPECT_TRUE(logged("h264 do not support this 512 indexType"));
  // The second number, 8, is the index the log names. The call still returns 0, so only the log
  // line shows the refusal.
  int roi[8] = {1, 8, 5, 0, 0, 0, 64, 64};
  EXPECT_EQ(VideoEncSetParameter(enc.get(), VENC_IndexParamROIConfig, roi), 0);
  EXPECT_TRUE(logged("set roi error index: 8"));
}

// The result is what VideoEncInit must return: 0 for an accepted pair of sizes, 3 for a refused
// one.
struct SizeCase {
  uint32_t in_w, in_h, out_w, out_h;
  int result;
};

class CapabilityTest : public VencTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CapabilityTest, SizeAndScaleLimits) {
  const SizeCase& s = GetParam();
  EncoderPtr enc(VideoEncCreate(VENC_CODEC_H264));
  ASSERT_TRUE(enc);
  VencInitConfig c = config_of(s.in_w, s.in_h);
  // The destination is set apart from the input, so that a row can test the scale as well as the
  // size.
  c.nDstWidth = s.out_w;
  c.nDstHeight = s.out_h;
  EXPECT_EQ(VideoEncInit(enc.get(), &c), s.result) << all_lines();
}

// The first four rows do not scale and probe the size limits, with 4096 accepted and 4097 refused.
// The last row scales by 464/1920, about 0.242, and 256/1088, about 0.235.
INSTANTIATE_TEST_SUITE_P(Sizes, CapabilityTest,
                         ::testing::Values(SizeCase{95, 1080, 95, 1080, 3}, SizeCase{1920, 47, 1920, 47, 3},
                                           SizeCase{4096, 4096, 4096, 4096, 0},
                                           SizeCase{4097, 1080, 4097, 1080, 3},
                                           SizeCase{1920, 1088, 480, 272, 0},   // 0.25
                                           SizeCase{240, 136, 1920, 1088, 0},   // 8.0
                                           SizeCase{1920, 1088, 464, 256, 3})); // below 0.25

TEST_F(ApiTest, CompressedFormatsNeedTheirIc) {
  for (int f : {18, 19}) {
    // Each format gets a new encoder, because a second init on an initialised one would return 8
    // and hide the format's own result.
    EncoderPtr enc(VideoEncCreate(VENC_CODEC_H264));  // IC 0x21010
    ASSERT_TRUE(enc);
    VencInitConfig c = config_of(640, 360, f);
    EXPECT_EQ(VideoEncInit(enc.get(), &c), f == 18 ? 0 : 3) << f;
  }
  EXPECT_TRUE(logged("the ic do not support the format VENC_PIXEL_LBC_ZQ"));
}

TEST_F(ApiTest, ZeroedSaveRequestIsNoRequest) {
  EncoderPtr enc(VideoEncCreate(VENC_CODEC_H264));
  ASSERT_TRUE(enc);
  // Both requests run at the debug level, so the same log line can be expected absent after the
  // first and present after the second. Both return 0, which tells nothing apart.
  venc_log_set_stderr_level(VENC_LOG_DEBUG);
  VencSaveBSFile rec{};
  EXPECT_EQ(VideoEncSetParameter(enc.get(), VENC_IndexParamSaveBSFile, &rec), 0);
  EXPECT_FALSE(logged("save bs filename"));
  std::strcpy(rec.filename, "/tmp/x.h264");
  rec.save_bsfile_flag = 1;
  EXPECT_EQ(VideoEncSetParameter(enc.get(), VENC_IndexParamSaveBSFile, &rec), 0);
  EXPECT_TRUE(logged("save bs filename:/tmp/x.h264"));
}

}  // namespace
