// H.265 streams through the public encoder API over the simulated engine,
// judged by ffprobe and ffmpeg: decodability, key frames, quality, rate,
// fixed QP, IDR requests, super frames and null frames.
#include <cmath>
#include <memory>
#include <regex>

#include "h265_test_support.h"

namespace {

using h265test::Encoder;

class H265StreamTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!h265test::have_ffmpeg()) FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
  std::string probe(const std::string& file, const std::string& args) {
    return command_output("ffprobe -v error " + args + " " + file + " 2>&1");
  }
  double psnr(const std::string& file, int w, int h, const std::string& src) {
    std::string out = command_output("ffmpeg -v info -i " + file + " -f rawvideo -pix_fmt nv12 -s " +
                                     std::to_string(w) + "x" + std::to_string(h) + " -i " + src +
                                     " -lavfi psnr -f null - 2>&1");
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(average:([0-9.]+|inf))"))) {
      return m[1].str() == "inf" ? 99.0 : std::stod(m[1].str());
    }
    ADD_FAILURE() << out;
    return 0;
  }
};

TEST_F(H265StreamTest, CbrStreamDecodesWithKeyFramesQualityAndRate) {
  const int w = 1280, h = 720, n = 100;
  auto src = h265test::testsrc_nv12(root_, w, h, n);
  ASSERT_EQ(src.size(), static_cast<size_t>(w * h * 3 / 2 * n));
  Encoder e(w, h, h265test::default_param(2 * 1024 * 1024, 30, 16, 64));
  // 2 Mbit/s selects the camera case; the plain constant rate is asked for.
  int product_case = 0;
  ASSERT_EQ(e.set(VENC_IndexParamProductCase, &product_case), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  const size_t frame = static_cast<size_t>(w * h * 3 / 2);
  for (int i = 0; i < n; ++i) ASSERT_EQ(e.encode(src.data() + frame * i, i * 33333), 0) << i << all_lines();
  ASSERT_EQ(e.frames.size(), static_cast<size_t>(n));
  const std::string file = e.save(root_ + "/out.hevc");
  EXPECT_EQ(probe(file, "-show_entries stream=codec_name,width,height -of csv=p=0"), "hevc,1280,720\n");
  EXPECT_EQ(probe(file, "-count_frames -show_entries stream=nb_read_frames -of csv=p=0"), "100\n");
  EXPECT_EQ(command_output("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
  // Key frames: the first and the IDR after idr_period (64) frames.
  std::string keys = probe(file, "-show_entries frame=key_frame -of csv=p=0");
  std::vector<int> key_at;
  int idx = 0;
  for (size_t p = 0; p < keys.size(); ++p) {
    if (keys[p] == '\n') ++idx;
    if (keys[p] == '1' && (p == 0 || keys[p - 1] == '\n')) key_at.push_back(idx);
  }
  EXPECT_EQ(key_at, (std::vector<int>{0, 64}));
  EXPECT_EQ(e.flags[0] & 1u, 1u);
  EXPECT_EQ(e.flags[64] & 1u, 1u);
  EXPECT_EQ(e.flags[1] & 1u, 0u);
  std::ofstream(root_ + "/src.nv12", std::ios::binary).write(reinterpret_cast<const char*>(src.data()),
                                                                static_cast<std::streamsize>(src.size()));
  EXPECT_GE(psnr(file, w, h, root_ + "/src.nv12"), 30.0);
  // Rate over the last 50 frames within 10 % of the target.
  size_t bytes = 0;
  for (int i = n - 50; i < n; ++i) bytes += e.frames[static_cast<size_t>(i)].size();
  const double rate = bytes * 8.0 / (50.0 / 30.0);
  EXPECT_NEAR(rate / (2 * 1024 * 1024), 1.0, 0.10) << "rate " << rate;
}

// Encodes `n` testsrc2 pictures of w x h with `p` after `setup`; pts step
// one frame interval unless `pts_of` says otherwise.
template <typename Setup>
std::unique_ptr<Encoder> encode_clip(const std::string& dir, int w, int h, int n, const VencH265Param& p, Setup setup,
                                     std::vector<int64_t> pts_list = {}) {
  auto src = h265test::testsrc_nv12(dir, w, h, n);
  if (src.size() != static_cast<size_t>(w * h * 3 / 2 * n)) {
    ADD_FAILURE() << "no test source";
    return nullptr;
  }
  auto e = std::make_unique<Encoder>(w, h, p);
  setup(*e, -1);
  if (!e->init()) {
    ADD_FAILURE() << "init failed";
    return nullptr;
  }
  const size_t frame = static_cast<size_t>(w * h * 3 / 2);
  for (int i = 0; i < n; ++i) {
    setup(*e, i);
    const int64_t pts = pts_list.empty() ? i * 33333 : pts_list[static_cast<size_t>(i)];
    EXPECT_EQ(e->encode(src.data() + frame * i, pts), 0) << i;
  }
  return e;
}

TEST_F(H265StreamTest, FixedQpSizesFallAsQpRises) {
  std::vector<size_t> sizes;
  for (int qp : {24, 30, 36}) {
    VencH265Param p = h265test::default_param(4 * 1024 * 1024, 30, 16, 64);
    p.sRc.eRcMode = 4;
    p.sRc.bFixQp = 1;
    p.sRc.nFixQpI = qp;
    p.sRc.nFixQpP = qp;
    auto e = encode_clip(root_, 320, 192, 12, p, [](Encoder&, int) {});
    ASSERT_TRUE(e);
    for (int q : e->qp) EXPECT_EQ(q, qp);
    const std::string file = e->save(root_ + "/fixed.hevc");
    EXPECT_EQ(command_output("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
    sizes.push_back(e->stream().size());
  }
  EXPECT_GT(sizes[0], sizes[1]);
  EXPECT_GT(sizes[1], sizes[2]);
}

TEST_F(H265StreamTest, IdrRequestAndIntraPeriodInModeOne) {
  VencH265Param p = h265test::default_param(1024 * 1024, 30, 8, 64);
  p.sRef.bValid = 1;
  p.sRef.eGopMode = 1;
  auto e = encode_clip(root_, 320, 192, 30, p, [](Encoder& enc, int i) {
    if (i == -1) {
      int intra = 16;
      ASSERT_EQ(enc.set(VENC_IndexParamH265IntraPeriod, &intra), 0);
    }
    if (i == 5) {
      ASSERT_EQ(enc.set(VENC_IndexParamForceKeyFrame, nullptr), 0);
    }
  });
  ASSERT_TRUE(e);
  ASSERT_EQ(e->frames.size(), 30u);
  const std::string file = e->save(root_ + "/idr.hevc");
  EXPECT_EQ(command_output("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
  for (size_t i = 0; i < e->flags.size(); ++i) EXPECT_EQ(e->flags[i] & 1u, (i == 0 || i == 5) ? 1u : 0u) << i;
  // The intra period counts from the requested IDR: an I (CRA) picture 16
  // frames later.
  std::string types = command_output("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + file);
  std::vector<std::string> t;
  size_t a = 0;
  for (size_t b; (b = types.find('\n', a)) != std::string::npos; a = b + 1) t.push_back(types.substr(a, b - a));
  ASSERT_EQ(t.size(), 30u);
  EXPECT_EQ(t[5], "I");
  EXPECT_EQ(t[21], "I");
  EXPECT_EQ(t[6], "P");
}

TEST_F(H265StreamTest, SuperFramesAreDiscardedAndTheNextQpRises) {
  VencH265Param p = h265test::default_param(4 * 1024 * 1024, 30, 16, 64);
  p.sRc.eRcMode = 4;
  p.sRc.bFixQp = 1;
  p.sRc.nFixQpI = 30;
  p.sRc.nFixQpP = 22;
  auto e = encode_clip(root_, 320, 192, 20, p, [](Encoder& enc, int i) {
    if (i == -1) {
      int super[3] = {1, 8000000, 16000};  // discard P frames of 2000 bytes or more
      ASSERT_EQ(enc.set(VENC_IndexParamSuperFrameConfig, super), 0);
    }
  });
  ASSERT_TRUE(e);
  EXPECT_TRUE(logged("is super frame, would be discarded!")) << all_lines();
  ASSERT_LT(e->frames.size(), 20u);
  ASSERT_GE(e->frames.size(), 2u);
  for (size_t i = 1; i < e->frames.size(); ++i) EXPECT_LT(e->frames[i].size(), 2000u) << i;
  for (size_t i = 2; i < e->qp.size(); ++i) EXPECT_GE(e->qp[i], e->qp[i - 1]) << i;
  EXPECT_GT(e->qp.back(), 22);
  const std::string file = e->save(root_ + "/super.hevc");
  EXPECT_EQ(command_output("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
}

TEST_F(H265StreamTest, NullFramesFillAPtsGap) {
  VencH265Param p = h265test::default_param(1024 * 1024, 30, 16, 64);
  const int64_t iv = 33333;
  // 3.9 intervals between the third and fourth picture, then 1.5.
  std::vector<int64_t> pts = {0, iv, 2 * iv};
  pts.push_back(pts.back() + static_cast<int64_t>(3.9 * iv));
  pts.push_back(pts.back() + static_cast<int64_t>(1.5 * iv));
  auto e = encode_clip(
      root_, 320, 192, 5, p,
      [](Encoder& enc, int i) {
        if (i == -1) {
          int on = 1;
          ASSERT_EQ(enc.set(VENC_IndexParamSetNullFrame, &on), 0);
        }
      },
      pts);
  ASSERT_TRUE(e);
  std::vector<int> empty_before;  // null frames queued before each coded frame
  int run = 0;
  for (const std::string& f : e->frames) {
    if (f.empty()) {
      ++run;
    } else {
      empty_before.push_back(run);
      run = 0;
    }
  }
  EXPECT_EQ(empty_before, (std::vector<int>{0, 0, 0, 3, 0}));
  // Output pts keep one interval apart.
  for (size_t i = 1; i < e->pts.size(); ++i) EXPECT_EQ(e->pts[i] - e->pts[i - 1], iv) << i;
}

// A frame that does not fit the free bitstream space is cut off by the
// engine: it is reported as a failure and never handed out.
TEST_F(H265StreamTest, TruncatedFrameIsNotQueued) {
  const int w = 640, h = 368;
  auto src = h265test::testsrc_nv12(root_, w, h, 1);
  ASSERT_FALSE(src.empty());
  VencH265Param p = h265test::default_param(4 * 1024 * 1024, 30, 16, 64);
  p.sRc.eRcMode = 4;
  p.sRc.bFixQp = 1;
  p.sRc.nFixQpI = 4;
  p.sRc.nFixQpP = 4;
  Encoder e(w, h, p);
  int vbv = 16384, max_len = 1024;
  ASSERT_EQ(e.set(VENC_IndexParamSetVsize, &vbv), 0);
  ASSERT_EQ(e.set(VENC_IndexParamSetFrameLenThreshold, &max_len), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  EXPECT_NE(e.encode(src.data(), 0), 0);
  EXPECT_TRUE(logged("large than valid size")) << all_lines();
  EXPECT_TRUE(e.frames.empty());
}

// Too little free bitstream space: nothing is coded, 2 is returned and the
// run of refusals is logged once; after the frames are taken the encoder
// goes on.
TEST_F(H265StreamTest, FullBitstreamBufferRefusesWithTwo) {
  const int w = 320, h = 192;
  auto src = h265test::testsrc_nv12(root_, w, h, 1);
  ASSERT_FALSE(src.empty());
  VencH265Param p = h265test::default_param(1024 * 1024, 30, 16, 64);
  p.sRc.eRcMode = 4;
  p.sRc.bFixQp = 1;
  p.sRc.nFixQpI = 20;
  p.sRc.nFixQpP = 20;
  Encoder e(w, h, p);
  int vbv = 1 << 20, max_len = (1 << 20) - 4096;
  ASSERT_EQ(e.set(VENC_IndexParamSetVsize, &vbv), 0);
  ASSERT_EQ(e.set(VENC_IndexParamSetFrameLenThreshold, &max_len), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  e.auto_drain = false;
  int rc = 0, coded = 0;
  for (int i = 0; i < 50 && rc == 0; ++i) {
    rc = e.encode(src.data(), i * 33333);
    if (rc == 0) ++coded;
  }
  ASSERT_EQ(rc, 2);
  ASSERT_GE(coded, 1);
  EXPECT_EQ(e.encode(src.data(), 60 * 33333), 2);
  int runs = 0;
  for (const std::string& l : lines_) runs += l.find("is too small") != std::string::npos;
  EXPECT_EQ(runs, 1);
  e.drain();
  EXPECT_EQ(static_cast<int>(e.frames.size()), coded);
  EXPECT_EQ(e.encode(src.data(), 61 * 33333), 0);
  EXPECT_TRUE(logged("is enough now"));
}

// A free-space requirement above the buffer size could never be met: the
// encoder asks for no more than the whole buffer.
TEST_F(H265StreamTest, FrameLengthAboveTheBufferStillCodes) {
  const int w = 320, h = 192;
  auto src = h265test::testsrc_nv12(root_, w, h, 1);
  ASSERT_FALSE(src.empty());
  Encoder e(w, h, h265test::default_param(1024 * 1024, 30, 16, 64));
  int vbv = 1 << 20, max_len = 4 << 20;
  ASSERT_EQ(e.set(VENC_IndexParamSetVsize, &vbv), 0);
  ASSERT_EQ(e.set(VENC_IndexParamSetFrameLenThreshold, &max_len), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  EXPECT_EQ(e.encode(src.data(), 0), 0);
  EXPECT_EQ(e.frames.size(), 1u);
}

TEST_F(H265StreamTest, ThreeDFilterStreamDecodes) {
  VencH265Param p = h265test::default_param(1024 * 1024, 30, 16, 64);
  auto e = encode_clip(root_, 320, 192, 14, p, [](Encoder& enc, int i) {
    if (i == -1) {
      uint8_t level = 9;  // above 6: level 3
      ASSERT_EQ(enc.set(VENC_IndexParam3DFilter, &level), 0);
    }
  });
  ASSERT_TRUE(e);
  EXPECT_TRUE(logged("the 3d filter only support level [1,6],use default level 3"));
  const std::string file = e->save(root_ + "/3df.hevc");
  EXPECT_EQ(command_output("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
}

struct ModeCase {
  const char* name;
  int mode, period, intra;
  int rc_mode = 0;    // 2: AVBR
  int virtual_i = 0;  // virtual I-frame period (modes 5 and 6)
};

class H265GopModeStreamTest : public H265StreamTest, public ::testing::WithParamInterface<ModeCase> {};

// Every built-in reference structure decodes without a message across GOP
// cycles and an intra-period picture, also in AVBR, whose frames take the
// reference and reconstruction pictures of their own position (with
// virtual I frames that predict from the long-term picture).
TEST_P(H265GopModeStreamTest, Decodes) {
  const ModeCase& c = GetParam();
  VencH265Param p = h265test::default_param(1024 * 1024, 30, 8, 256);
  p.sRef.bValid = 1;
  p.sRef.eGopMode = c.mode;
  p.sRef.nMode4Period = c.period;
  p.sRc.eRcMode = c.rc_mode;
  auto e = encode_clip(root_, 320, 192, 40, p, [&c](Encoder& enc, int i) {
    if (i == -1) {
      int intra = c.intra;
      ASSERT_EQ(enc.set(VENC_IndexParamH265IntraPeriod, &intra), 0);
      if (c.virtual_i > 0) {
        int v = c.virtual_i;
        ASSERT_EQ(enc.set(VENC_IndexParamVirtualIFrame, &v), 0);
      }
    }
  });
  ASSERT_TRUE(e);
  ASSERT_EQ(e->frames.size(), 40u);
  const std::string file = e->save(root_ + "/mode.hevc");
  EXPECT_EQ(command_output("ffmpeg -v error -i " + file + " -f null - 2>&1"), "") << c.name;
  // The decoder predicts from the pictures the engine predicted from.
  EXPECT_GE(psnr(file, 320, 192, root_ + "/src.nv12"), 30.0);
  EXPECT_EQ(command_output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + file),
            "40\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, H265GopModeStreamTest,
                         ::testing::Values(ModeCase{"mode1", 1, 0, 16}, ModeCase{"mode3", 3, 0, 16},
                                           ModeCase{"mode4", 4, 0, 16}, ModeCase{"mode4_period4", 4, 4, 16},
                                           ModeCase{"mode5", 5, 0, 16}, ModeCase{"mode6", 6, 0, 16},
                                           ModeCase{"mode6_intra32", 6, 0, 32},
                                           ModeCase{"avbr_mode1", 1, 0, 16, 2},
                                           ModeCase{"avbr_mode5_virtual_i", 5, 0, 32, 2, 5},
                                           ModeCase{"avbr_mode6_virtual_i", 6, 0, 32, 2, 5}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(H265StreamTest, ProcessingReportReachesTheDriver) {
  VencH265Param p = h265test::default_param(1024 * 1024, 30, 16, 64);
  auto e = encode_clip(root_, 320, 192, 6, p, [](Encoder& enc, int i) {
    if (i == -1) {
      int channel = 3;
      ASSERT_EQ(enc.set(VENC_IndexParamChannelNum, &channel), 0);
      int proc[4] = {1, 5, 0, 0};
      ASSERT_EQ(enc.set(VENC_IndexParamProcSet, proc), 0);
    }
  });
  ASSERT_TRUE(e);
  const std::string text = board::ve_sim_proc_info(3);
  EXPECT_NE(text.find("***************begin venc channel[3]: h265 enc info"), std::string::npos) << text;
  EXPECT_NE(text.find("inputWxH:320x192, outputWxH:320x192"), std::string::npos) << text;
  EXPECT_NE(text.find("slice:P, qp:"), std::string::npos) << text;
  EXPECT_NE(text.find("***************end channel[3]: h265 enc info"), std::string::npos) << text;
  // Taking the encoder down (uninit, then close) stops the report once,
  // without an error from the driver.
  e.reset();
  EXPECT_EQ(board::ve_sim_proc_info(3), "");
  EXPECT_FALSE(logged("stop ve proc info error")) << all_lines();
}

TEST_F(H265StreamTest, CropNarrowerThan32IsRefused) {
  const int w = 320, h = 192;
  auto src = h265test::testsrc_nv12(root_, w, h, 1);
  ASSERT_FALSE(src.empty());
  Encoder e(w, h, h265test::default_param(1024 * 1024, 30, 16, 64));
  ASSERT_TRUE(e.init());
  VencInputBuffer crop{};
  crop.bEnableCorp = 1;
  crop.sCropInfo = {0, 0, 31, 64};
  EXPECT_NE(e.encode(src.data(), 0, crop), 0);
  EXPECT_TRUE(logged("the crop parameter error!")) << all_lines();
  EXPECT_TRUE(e.frames.empty());
  crop.sCropInfo = {16, 8, 288, 176};
  EXPECT_EQ(e.encode(src.data(), 0, crop), 0);
  EXPECT_EQ(e.frames.size(), 1u);
}

// The CTU statistics of the engine reach the caller's per-CTU records and
// the frame sums.
TEST_F(H265StreamTest, MbStatisticsAreReported) {
  const int w = 320, h = 192;
  auto src = h265test::testsrc_nv12(root_, w, h, 2);
  ASSERT_FALSE(src.empty());
  Encoder e(w, h, h265test::default_param(1024 * 1024, 30, 16, 64));
  // The array holds fewer records than there are CTUs: the count given
  // with it bounds what is written.
  std::vector<VencMBInfoPara> records(80);
  for (VencMBInfoPara& r : records) r.mb_sse = 0xDEADBEEF;
  VencMBInfo info{64, records.data()};
  ASSERT_EQ(e.set(VENC_IndexParamMBInfoOutput, &info), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(e.encode(src.data() + static_cast<size_t>(w * h * 3 / 2) * i, i * 33333), 0);
  // 6 CTU rows of 128-pixel-aligned width: 12 CTUs per row.
  EXPECT_EQ(info.num_mb, 6u * 12u);
  for (size_t c = 64; c < records.size(); ++c) EXPECT_EQ(records[c].mb_sse, 0xDEADBEEFu) << c;
  int with_error = 0;
  for (int c = 0; c < 10; ++c) {
    EXPECT_GT(records[static_cast<size_t>(c)].mb_type, 0) << c;  // QP average
    with_error += records[static_cast<size_t>(c)].mb_sse > 0;
  }
  EXPECT_GT(with_error, 0);
  VencMBSumInfo sum{};
  ASSERT_EQ(e.get(VENC_IndexParamMBSumInfoOutput, &sum), 0);
  EXPECT_GT(sum.sum_sse, 0u);
  EXPECT_EQ(e.get(VENC_IndexParamMBSumInfoOutput, nullptr), -1);
}

}  // namespace
