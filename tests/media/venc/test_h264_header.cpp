// Parameter sets written by the H.264 device through the engine's bit
// writer, judged by ffmpeg's header tracer.
#include <cstring>

#include "../../../media/venc/h264/h264_context.h"
#include "../../../media/venc/venc_device.h"
#include "board/ve_regs.h"
#include "board/ve_sim.h"
#include "venc/ion_alloc.h"
#include "venc/venc_regs.h"
#include "venc_api_support.h"

namespace {

// Common base of the header and register tests. An ASSERT that fails inside a `setup` lambda
// leaves only the lambda: the test is marked failed, but headers() still goes on to initialise the
// encoder.
class H264HeaderTest : public VencTest {
 protected:
  // Creates and initialises an encoder after `setup` has set parameters.
  template <typename Setup>
  std::string headers(uint32_t w, uint32_t h, Setup setup, uint32_t flags0 = 0) {
    enc_.reset(VideoEncCreate(VENC_CODEC_H264));
    if (!enc_) return "";
    // Parameters go in before VideoEncInit, because the parameter sets and the engine's init
    // registers are produced from them there. A failed create or init gives an empty string, which
    // callers check or see as missing fields.
    setup(enc_.get());
    VencInitConfig c = config_of(w, h);
    c.flags0 = flags0;
    if (VideoEncInit(enc_.get(), &c) != 0) return "";
    return header_bytes(enc_.get());
  }
  // Held by the fixture, so the encoder is still alive when a test looks at its results after
  // headers() has returned.
  EncoderPtr enc_;
};

TEST_F(H264HeaderTest, MainProfile1080pSpsAndPps) {
  std::string h = headers(1920, 1080, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
  });
  ASSERT_GE(h.size(), 5u) << all_lines();
  // The explicit length 5 is needed because the literal starts with NUL bytes. 0x67 after the
  // start code is the NAL header of an SPS.
  EXPECT_EQ(h.substr(0, 5), std::string("\0\0\0\1\x67", 5));
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "profile_idc"), 77);
  EXPECT_EQ(traced(t, "level_idc"), 41);
  // 1920 / 16 = 120 macroblock columns, coded minus one. 1080 lines need 68 rows, 1088 lines, so 8
  // are cropped; the offset counts pairs of lines in 4:2:0, hence 4.
  EXPECT_EQ(traced(t, "pic_width_in_mbs_minus1"), 119);
  EXPECT_EQ(traced(t, "pic_height_in_map_units_minus1"), 67);
  EXPECT_EQ(traced(t, "frame_cropping_flag"), 1);
  EXPECT_EQ(traced(t, "frame_crop_bottom_offset"), 4);
  EXPECT_EQ(traced(t, "entropy_coding_mode_flag"), 1);
  // Main profile has no syntax for these two fields, so they must be absent from the trace, not
  // merely zero.
  EXPECT_EQ(t.count("chroma_format_idc"), 0u);
  EXPECT_EQ(t.count("transform_8x8_mode_flag"), 0u);
}

// Baseline has no CABAC, so the profile must win even though the explicit request comes after it.
// 368 is 23 x 16, so this size also shows that no cropping is written when none is needed.
TEST_F(H264HeaderTest, BaselineStaysCavlcEvenWithCabacAsked) {
  std::string h = headers(640, 368, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    p.nProfile = 66;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
    int on = 1;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264EntropyCodingCABAC, &on), 0);
  });
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "profile_idc"), 66);
  EXPECT_EQ(traced(t, "entropy_coding_mode_flag"), 0);
  EXPECT_EQ(traced(t, "frame_cropping_flag"), 0);
  EXPECT_EQ(t.count("chroma_format_idc"), 0u);
  EXPECT_EQ(t.count("transform_8x8_mode_flag"), 0u);
}

TEST_F(H264HeaderTest, HighProfileCarriesChromaFormatAnd8x8) {
  std::string h = headers(1280, 720, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    p.nProfile = 100;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
  });
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "profile_idc"), 100);
  EXPECT_EQ(traced(t, "chroma_format_idc"), 1);
  EXPECT_EQ(traced(t, "transform_8x8_mode_flag"), 1);  // IC 0x21010 defaults it on
}

// `colour` is the value handed to the encoder for both of its colour arguments; the other three
// are the codes expected in the VUI. They can differ from it: 5 comes out as 5, 6, 5.
struct VuiCase {
  const char* name;
  int colour;
  long primaries, transfer, matrix;
};

class H264VuiTest : public H264HeaderTest, public ::testing::WithParamInterface<VuiCase> {};

TEST_P(H264VuiTest, AspectSignalAndTiming) {
  const VuiCase& vc = GetParam();
  std::string h = headers(1920, 1080, [&](VideoEncoder* e) {
    // 255 is the extended aspect ratio code, the one with which the stream carries an explicit
    // width and height, here 4:3.
    VencH264AspectRatio a{255, 4, 3};
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264AspectRatio, &a), 0);
    VencH264VideoSignal s{5, 0, vc.colour, vc.colour};
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264VideoSignal, &s), 0);
    // 50000 / 1000 gives 50 ticks a second; H.264 counts two ticks per frame, so this is 25 fps.
    VencH264VideoTiming tm{1000, 50000, 1};
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264VideoTiming, &tm), 0);
  });
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "vui_parameters_present_flag"), 1);
  EXPECT_EQ(traced(t, "aspect_ratio_idc"), 255);
  EXPECT_EQ(traced(t, "sar_width"), 4);
  EXPECT_EQ(traced(t, "sar_height"), 3);
  EXPECT_EQ(traced(t, "video_format"), 5);
  EXPECT_EQ(traced(t, "colour_primaries"), vc.primaries);
  EXPECT_EQ(traced(t, "transfer_characteristics"), vc.transfer);
  EXPECT_EQ(traced(t, "matrix_coefficients"), vc.matrix);
  EXPECT_EQ(traced(t, "num_units_in_tick"), 1000);
  EXPECT_EQ(traced(t, "time_scale"), 50000);
  EXPECT_EQ(traced(t, "fixed_frame_rate_flag"), 1);
}

INSTANTIATE_TEST_SUITE_P(Colours, H264VuiTest,
                         ::testing::Values(VuiCase{"bt601", 5, 5, 6, 5}, VuiCase{"bt709", 1, 1, 1, 1}),
                         [](const ::testing::TestParamInfo<VuiCase>& i) { return std::string(i.param.name); });

TEST_F(H264HeaderTest, ZeroTimeScaleIsLoggedAndAccepted) {
  enc_.reset(VideoEncCreate(VENC_CODEC_H264));
  ASSERT_TRUE(enc_);
  VencH264VideoTiming tm{1000, 0, 0};
  EXPECT_EQ(VideoEncSetParameter(enc_.get(), VENC_IndexParamH264VideoTiming, &tm), 0);
  EXPECT_TRUE(logged("time_scale error"));
}

// The length-prefixed form must describe the stream's own SPS.
TEST_F(H264HeaderTest, LengthPrefixedHeaderCopiesSpsProfileAndLevel) {
  std::string h = headers(1920, 1080, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
  }, 1);
  ASSERT_GT(h.size(), 12u) << all_lines();
  // The cast keeps bytes such as 0xFF from turning negative where char is signed.
  auto b = [&](size_t i) { return static_cast<uint8_t>(h[i]); };
  EXPECT_EQ(b(0), 1);
  EXPECT_EQ(b(1), 77);
  EXPECT_EQ(b(2), 0);
  EXPECT_EQ(b(3), 41);
  // 0xFF is six reserved ones plus 3, meaning four-byte NAL lengths; 0xE1 is three reserved ones
  // plus a count of one SPS.
  EXPECT_EQ(b(4), 0xFF);
  EXPECT_EQ(b(5), 0xE1);
  size_t sps_len = static_cast<size_t>(b(6)) << 8 | b(7);
  // 8 + sps_len + 3 is the index of the first PPS byte, the furthest one read below, so a bad
  // length stops the test before it indexes past the end.
  ASSERT_LT(8 + sps_len + 3, h.size());
  EXPECT_EQ(b(8), 0x67);
  EXPECT_EQ(b(9), 77);
  EXPECT_EQ(b(11), 41);
  EXPECT_EQ(b(8 + sps_len), 1);
  size_t pps_len = static_cast<size_t>(b(9 + sps_len)) << 8 | b(10 + sps_len);
  EXPECT_EQ(b(11 + sps_len), 0x68);
  // Six fixed bytes, two of SPS length, one PPS count and two of PPS length make 11; nothing may
  // follow the PPS.
  EXPECT_EQ(h.size(), 11 + sps_len + pps_len);
}

// The fixed encoder settings reach the engine at init.
struct InitRegCase {
  const char* name;
  int profile;
  bool fixed_qp;
  uint8_t engine_mode;
  int fast_enc;
  uint8_t filter3d;
  uint32_t mode;  // expected H264_REG_INIT_MODE bits other than the 8x8 flag
  // Initial QP in the low byte, minimum from bit 8, maximum from bit 16: 30, 10 and 45 give
  // 0x2D0A1E.
  uint32_t qp;    // expected H264_REG_INIT_QP
};

class H264InitRegTest : public H264HeaderTest, public ::testing::WithParamInterface<InitRegCase> {};

TEST_P(H264InitRegTest, EngineSeesTheFixedSettings) {
  const InitRegCase& c = GetParam();
  std::string h = headers(1280, 720, [&](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    p.nProfile = c.profile;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
    if (c.fixed_qp) {
      // Fixed QP shows up as the missing H264_INIT_MB_RC bit; the expected QP word stays the same
      // as in the rate-controlled cases.
      VencFixQP fq{1, 28, 32};
      ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264FixQP, &fq), 0);
    }
    uint8_t mode = c.engine_mode, f3d = c.filter3d;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamEngineMode, &mode), 0);
    int fast = c.fast_enc;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamFastEnc, &fast), 0);
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParam3DFilter, &f3d), 0);
  });
  ASSERT_FALSE(h.empty()) << all_lines();
  auto reg = [](uint32_t r) { return board::ve_sim_reg(VE_ENC_REG_BASE + r); };
  // The 8x8 flag is masked out because its default depends on the engine version, and the cases do
  // not list it.
  EXPECT_EQ(reg(H264_REG_INIT_MODE) & ~H264_INIT_8X8, c.mode);
  EXPECT_EQ(reg(H264_REG_INIT_QP), c.qp);
  EXPECT_EQ(reg(H264_REG_INIT_MBS), 80u | 80u << 16);  // 1280 / 16 in and out
  EXPECT_EQ(reg(H264_REG_INIT_DBLK), 0u);
  EXPECT_EQ(reg(H264_REG_INIT_3DF), c.filter3d);
}

INSTANTIATE_TEST_SUITE_P(
    H264, H264InitRegTest,
    ::testing::Values(
        // QP word: initial 30, range 10..45, no chroma offset.
        InitRegCase{"MainRateControlled", 77, false, 0, 0, 0, H264_INIT_CABAC | H264_INIT_MB_RC, 30u | 10u << 8 | 45u << 16},
        InitRegCase{"BaselineFixedQp", 66, true, 0, 0, 0, 0, 30u | 10u << 8 | 45u << 16},
        InitRegCase{"FastEncEngineModeFilter", 77, false, 5, 1, 4,
                    H264_INIT_CABAC | H264_INIT_MB_RC | H264_INIT_INTRA4X4_OFF | 5u << H264_INIT_ENGINE_MODE_SHIFT,
                    30u | 10u << 8 | 45u << 16}),
    [](const auto& i) { return std::string(i.param.name); });

// A header that does not fit the 64-byte copy is still written into the
// ring, but parameter 257 hands out nothing.
TEST_F(H264HeaderTest, HeaderOverSixtyFourBytesIsWrittenButNotReturned) {
  // Drives the device's function table directly, since the test needs the h264Context behind the
  // handle. It therefore has to supply the memory and engine operations itself.
  MemOpsS* mem = MemAdapterGetOpsS();
  ASSERT_GE(mem->open(), 0);
  VeOpsS* ve = GetVeOpsS(0);
  VeConfig vc{0, 1, 0, 0, 0, 0, 0};
  VeContext* vctx = ve->veInitialize(&vc);
  ASSERT_NE(vctx, nullptr);
  VencInitConfig c = config_of(640, 360);
  c.memops = mem;
  c.veOpsS = ve;
  c.pVeOpsSelf = vctx;
  void* handle = video_encoder_h264_ver2.open(&c, 0x21010);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(video_encoder_h264_ver2.init(handle, &c), 0) << all_lines();
  VencHeaderData hd{};
  ASSERT_EQ(video_encoder_h264_ver2.GetParameter(handle, VENC_IndexParamH264SPSPPS, &hd), 0);
  ASSERT_GT(hd.nLength, 0u);
  // Shows that the ordinary header fits the copy, so the zero length further down can only come
  // from the enlarged fields.
  ASSERT_LT(hd.nLength, 64u);

  // Exp-Golomb codes of large values make the parameter sets long: each of
  // these takes 2 x 30 + 1 bits or more.
  auto* ctx = static_cast<h264Context*>(handle);
  // As an unsigned code, 2^30 - 1 takes 30 zeros and 31 more bits. The + 4 and + 1 below offset
  // the "minus4" and "minus1" forms in which the syntax stores these fields.
  const int big = (1 << 30) - 1;
  ctx->log2_max_frame_num = big + 4;
  ctx->log2_max_poc_lsb = big + 4;
  ctx->mb_cols = big + 1;
  ctx->mb_rows = big + 1;
  ctx->width16 = ctx->out_width + (1 << 30);
  ctx->chroma_qp_index_offset = -big;
  const int before = BitStreamFreeBufferSize(ctx->pBSMamager);
  // Taken before the rewrite, to find where the new SPS begins in the ring.
  const uint32_t offset = static_cast<uint32_t>(BitStreamWriteOffset(ctx->pBSMamager));
  // The parameter sets go through the engine's bit writer, so the engine must be locked and
  // enabled around the call, then released in reverse order.
  ctx->veOps->veLock(ctx->veCtx);
  ctx->veOps->veEnableEncoder(ctx->veCtx);
  EXPECT_EQ(h264InitSpsPps(ctx), 0);
  ctx->veOps->veDisableEncoder(ctx->veCtx);
  ctx->veOps->veUnLock(ctx->veCtx);
  EXPECT_TRUE(logged("sps pps is too long")) << all_lines();
  ASSERT_EQ(video_encoder_h264_ver2.GetParameter(handle, VENC_IndexParamH264SPSPPS, &hd), 0);
  EXPECT_EQ(hd.nLength, 0u);
  // The bytes are in the ring (SPS first) though no frame was queued.
  const uint8_t* ring = BitStreamBaseAddress(ctx->pBSMamager);
  // The engine wrote these bytes to memory, so the cache is dealt with before the CPU reads them.
  mem->flush_cache(const_cast<uint8_t*>(ring), BitStreamBufferSize(ctx->pBSMamager));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring) + offset, 5), std::string("\0\0\0\1\x67", 5));
  EXPECT_EQ(BitStreamFreeBufferSize(ctx->pBSMamager), before);

  // The encoder goes first because it uses the engine context and the memory; the memory
  // interface, opened first, is closed last.
  video_encoder_h264_ver2.uninit(handle);
  video_encoder_h264_ver2.close(handle);
  ve->veRelease(vctx);
  mem->close();
}

}  // namespace
