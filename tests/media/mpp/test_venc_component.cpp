// Video encoder channels on the real encoder library and the simulated
// engine: attribute translation as the library receives it, pictures pushed
// without tunnel, frame-rate control, the channel refusals and the repaired
// failure paths (an encoder that cannot be made, an unknown payload).
#include <regex>

#include "../../../media/mpp/component/VideoEnc_Component_internal.h"
#include "board/ve_sim.h"
#include "test_venc_support.h"
#include "venc/venc_log.h"

namespace {

// Literals such as 0xA0088003 are unsigned; the cast gives them the type the channel calls return,
// so both sides of a comparison have the same type.
constexpr ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }

// Adds a copy of the encoder library's log to the channel fixture. The sink appends each line to
// libLines_ under libMutex_, and tests search those lines to learn what the library received,
// while log_ is searched for the component's own messages.
class VencTest : public VencChannelsTest {
 protected:
  void SetUp() override {
    VencChannelsTest::SetUp();
    venc_log_set_sink([this](VencLogLevel, const std::string& line) {
      std::lock_guard<std::mutex> l(libMutex_);
      libLines_.push_back(line);
    });
  }
  void TearDown() override {
    // The base teardown runs first so that lines logged during it still reach the sink. The sink
    // is then removed because it holds `this`, which would dangle once the fixture is gone.
    VencChannelsTest::TearDown();
    venc_log_set_sink(nullptr);
  }
  // Last "profile:..., level:..." line of the library's H.264 record.
  std::string last_h264_record() {
    std::lock_guard<std::mutex> l(libMutex_);
    // Searching from the newest line backwards matters because the H.264 table test never clears
    // libLines_: records of earlier cases are still there, and a forward search would return the
    // first of them.
    for (auto it = libLines_.rbegin(); it != libLines_.rend(); ++it) {
      if (it->find("profile:") != std::string::npos && it->find("rc_mode:") != std::string::npos &&
          it->find("fps:") != std::string::npos)
        return *it;
    }
    // An empty string makes the caller's pattern fail to match, so a missing record is reported as
    // a failed assertion.
    return "";
  }
  // Channel 0's attributes as the component stored them (after its
  // corrections); -1 leaves a value unchecked.
  void expect_stored(int idr, int iQp, int pQp) {
    MPP_CHN_S chn{MOD_ID_VENC, 0, 0};
    COMP_HANDLETYPE comp = VENC_GetComp(&chn);
    VENC_CHN_ATTR_S back{};
    // A failing ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_EQ(comp->GetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencChnAttr), &back), 0);
    // The sign is tested before the cast, since -1 converted to uint32_t would become 4294967295
    // and be compared as a real value.
    if (idr >= 0) {
      EXPECT_EQ(back.VeAttr.IDRInterval, static_cast<uint32_t>(idr));
    }
    if (iQp >= 0) {
      EXPECT_EQ(back.RcAttr.p[3], static_cast<uint32_t>(iQp));
    }
    if (pQp >= 0) {
      EXPECT_EQ(back.RcAttr.p[4], static_cast<uint32_t>(pQp));
    }
  }
  // Gives the tests the component's internal state. The channel must exist, and the pointer must
  // not be kept past its destruction.
  VideoEncData* data(VENC_CHN chn) {
    MPP_CHN_S c{MOD_ID_VENC, 0, chn};
    return venc_data_of(VENC_GetComp(&c));
  }
  TempBoardRoot root_;
  LogCapture log_;
  std::mutex libMutex_;
  std::vector<std::string> libLines_;
};

// One row of the H.264 table: `edit` changes a 1080p, 4 Mbit/s CBR attribute set before the
// channel is created, and `fps` is then set as both source and target rate.
struct TranslationCase {
  const char* name;
  std::function<void(VENC_CHN_ATTR_S*)> edit;
  int fps;
  int vbv;        // expected enc 15, -1: not checked
  int thresh;     // expected enc 517, -1: not checked
  int level;      // expected level in the library's record, -1: not checked
  int minQp, maxQp;  // expected QP range in the record, -1: not checked
  int iQp, pQp;   // expected fixed QPs in the stored attributes, -1: not checked
  int idr;        // expected IDR interval (record and read-back), -1: not checked
};

TEST_F(VencTest, VencAttributesReachTheLibraryTranslated) {
  // Clearing the whole rate-control block first keeps CBR values from lingering in p[]. In this
  // mode p[3] is the I-picture QP and p[4] the P-picture QP.
  auto fixqp = [](VENC_CHN_ATTR_S* a) {
    a->RcAttr = VENC_RC_ATTR_S{};
    a->RcAttr.RcMode = VENC_RC_MODE_H264FIXQP;
    a->RcAttr.p[3] = 28;
    a->RcAttr.p[4] = 32;
  };
  // Where checked, the frame threshold equals width times height: 1920 x 1080 = 2073600. The user
  // size 3000000 is expected back as 3000320, the next multiple of 1024 (2930 x 1024). Level 9 is
  // not kept but becomes 51, while 41 passes unchanged.
  const TranslationCase cases[] = {
      {"1080p CBR 4 Mbit/s", [](VENC_CHN_ATTR_S*) {}, 25, 4073472, 2073600, -1, -1, -1, -1, -1, -1},
      {"1080p fixed QP", fixqp, 25, 8365056, 2073600, -1, -1, -1, -1, -1, -1},
      {"user stream size", [](VENC_CHN_ATTR_S* a) { a->VeAttr.BufSize = 3000000; }, 25, 3000320, -1, -1, -1, -1,
       -1, -1, -1},
      {"level 9", [](VENC_CHN_ATTR_S* a) { a->VeAttr.Level = 9; }, 25, -1, -1, 51, -1, -1, -1, -1, -1},
      {"level 41", [](VENC_CHN_ATTR_S* a) { a->VeAttr.Level = 41; }, 25, -1, -1, 41, -1, -1, -1, -1, -1},
      {"CBR min 0 max 40",
       [](VENC_CHN_ATTR_S* a) {
         // For CBR p[7] is the minimum QP and p[6] the maximum. The minimum 0 lies outside 1..51
         // and becomes 1; the maximum 40 is valid beside it and stays.
         a->RcAttr.p[7] = 0;
         a->RcAttr.p[6] = 40;
       },
       25, -1, -1, -1, 1, 40, -1, -1, -1},
      {"CBR min 60 max 40",
       [](VENC_CHN_ATTR_S* a) {
         // Both limits are replaced here. 40 would fit above the corrected minimum 1, so the
         // expected 51 shows that the maximum is measured against the 60 the user gave.
         a->RcAttr.p[7] = 60;
         a->RcAttr.p[6] = 40;
       },
       25, -1, -1, -1, 1, 51, -1, -1, -1},
      {"fixed QP I 0 P 52",
       [&](VENC_CHN_ATTR_S* a) {
         // fixqp must run first because it resets the block and would overwrite the two values
         // below. 0 and 52 lie just outside 1..51, and each is expected to be stored as 30.
         fixqp(a);
         a->RcAttr.p[3] = 0;
         a->RcAttr.p[4] = 52;
       },
       25, -1, -1, -1, -1, -1, 30, 30, -1},
      {"IDR 0 at 30 fps", [](VENC_CHN_ATTR_S* a) { a->VeAttr.IDRInterval = 0; }, 30, -1, -1, -1, -1, -1, -1, -1,
       30},
  };
  for (const TranslationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case so that no edit leaks into the next one.
    VENC_CHN_ATTR_S a = h264_cbr_attr(1920, 1080, 4000000, 25);
    c.edit(&a);
    ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
    VENC_FRAME_RATE_S fr{c.fps, c.fps};
    // Has to precede the start, which initialises the encoder. In the IDR 0 case the attributes
    // were made for 25 fps, yet the interval must come out as 30, the rate set here.
    ASSERT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &fr), 0);
    ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);  // initialises the encoder
    VencVbvInfo vbv{};
    ASSERT_EQ(VideoEncGetParameter(data(0)->encLib, VENC_IndexParamVbvInfo, &vbv), 0);
    if (c.vbv >= 0) {
      EXPECT_EQ(vbv.vbv_size, c.vbv);
    }
    if (c.thresh >= 0) {
      EXPECT_EQ(vbv.max_frame_len, c.thresh);
    }
    const std::string rec = last_h264_record();
    std::smatch m;
    // Groups are level, IDR interval, minimum QP and maximum QP. The match stores iterators into
    // `rec`, so that string must outlive `m`; without a match the groups would be empty and stoi
    // would throw.
    ASSERT_TRUE(std::regex_search(rec, m, std::regex("level:(\\d+).*idr:(\\d+), qp:\\[(\\d+),(\\d+)\\]"))) << rec;
    if (c.level >= 0) {
      EXPECT_EQ(std::stoi(m[1]), c.level);
    }
    if (c.idr >= 0) {
      EXPECT_EQ(std::stoi(m[2]), c.idr);
    }
    if (c.minQp >= 0) {
      EXPECT_EQ(std::stoi(m[3]), c.minQp);
    }
    if (c.maxQp >= 0) {
      EXPECT_EQ(std::stoi(m[4]), c.maxQp);
    }
    expect_stored(c.idr, c.iQp, c.pQp);
    // A running channel refuses to be destroyed, and channel 0 must be gone before the next case
    // can create it again.
    ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
    ASSERT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0);
  }
  // Counted over the whole table. Only one case sets the minimum to 0, and of the two that set the
  // maximum to 40 only the one with minimum 60 has it replaced.
  EXPECT_EQ(log_.count("h264CBR minQp should in range:[1,51]! but usr_SetVal: 0! change it to default: 1"), 1);
  EXPECT_EQ(log_.count("h264CBR maxQp should in range:[minQp,51]! but usr_SetVal: 40! change it to default: 51"), 1);
}

// H.265 channels: the same translation into the library's H.265 record,
// read back from the library's summary of what it received.
TEST_F(VencTest, VencH265AttributesReachTheLibraryTranslated) {
  // Common base of the H.265 cases, laid over H.264 CBR attributes. Profile 0 set here is expected
  // to reach the library as 1 in every case.
  auto h265 = [](VENC_CHN_ATTR_S* a) {
    a->VeAttr.Type = PT_H265;
    a->VeAttr.Profile = 0;
    a->VeAttr.Level = 123;
    a->RcAttr.RcMode = VENC_RC_MODE_H265CBR;
    a->GopAttr.GopSize = 25;
  };
  struct Case {
    const char* name;
    std::function<void(VENC_CHN_ATTR_S*)> edit;
    int fps;
    int level, minQp, maxQp, idr, gop;  // expected in the library, -1: not checked
    int iQp, pQp;                       // expected in the stored attributes, -1: not checked
  };
  const Case cases[] = {
      {"level 123", [](VENC_CHN_ATTR_S*) {}, 25, 123, 10, 45, 25, 25, -1, -1},
      {"level 120", [](VENC_CHN_ATTR_S* a) { a->VeAttr.Level = 120; }, 25, 186, -1, -1, -1, -1, -1, -1},
      {"CBR min 0 max 40",
       [](VENC_CHN_ATTR_S* a) {
         a->RcAttr.p[7] = 0;
         a->RcAttr.p[6] = 40;
       },
       25, -1, 1, 40, -1, -1, -1, -1},
      {"IDR 0 at 30 fps, no GOP size",
       [](VENC_CHN_ATTR_S* a) {
         // The two defaults chain: the missing IDR interval takes the frame rate, 30, and the
         // missing GOP size then takes that interval, so both are expected as 30.
         a->VeAttr.IDRInterval = 0;
         a->GopAttr.GopSize = 0;
       },
       30, -1, -1, -1, 30, 30, -1, -1},
      {"fixed QP I 0 P 52",
       [](VENC_CHN_ATTR_S* a) {
         a->RcAttr = VENC_RC_ATTR_S{};
         a->RcAttr.RcMode = VENC_RC_MODE_H265FIXQP;
         a->RcAttr.p[3] = 0;
         a->RcAttr.p[4] = 52;
       },
       25, -1, -1, -1, -1, -1, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(libMutex_);
      // The searches below run forwards over all lines and stop at the first match, so lines of an
      // earlier case would hide those of this one.
      libLines_.clear();
    }
    VENC_CHN_ATTR_S a = h264_cbr_attr(1280, 720, 2000000, 25);
    h265(&a);
    // Applied after the H.265 base so that the case's own values win.
    c.edit(&a);
    ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
    VENC_FRAME_RATE_S fr{c.fps, c.fps};
    ASSERT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &fr), 0);
    ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);  // initialises the encoder
    std::string lines;
    {
      std::lock_guard<std::mutex> l(libMutex_);
      // Joined into one string under the lock, so that the searches need no lock and can find
      // records spread over several log lines.
      for (const std::string& line : libLines_) lines += line + "\n";
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("profile:(\\d+), level:(\\d+)"))) << lines;
    EXPECT_EQ(std::stoi(m[1]), 1);  // Main
    if (c.level >= 0) {
      EXPECT_EQ(std::stoi(m[2]), c.level);
    }
    // Each search overwrites `m`, so the profile and level groups had to be read before this
    // point.
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("idr_period:(\\d+), intra_period:\\d+, gop_size:(\\d+)")))
        << lines;
    if (c.idr >= 0) {
      EXPECT_EQ(std::stoi(m[1]), c.idr);
    }
    if (c.gop >= 0) {
      EXPECT_EQ(std::stoi(m[2]), c.gop);
    }
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("qp_min:(\\d+), qp_max:(\\d+)"))) << lines;
    if (c.minQp >= 0) {
      EXPECT_EQ(std::stoi(m[1]), c.minQp);
    }
    if (c.maxQp >= 0) {
      EXPECT_EQ(std::stoi(m[2]), c.maxQp);
    }
    expect_stored(c.idr, c.iQp, c.pQp);
    ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
    ASSERT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0);
  }
  EXPECT_EQ(log_.count("h265CBR minQp should in range:[1,51]! but usr_SetVal: 0! change it to default: 1"), 1);
  EXPECT_EQ(log_.count("user set invalid gopSize[0], use idr interval[30] as default."), 1);
  EXPECT_EQ(log_.count("h265FixQp IQp should in range:[1,51]! but usr_SetVal: 0! change it to default: 30!"), 1);
}

// Pushes `n` pictures with the given pts while Executing and takes the
// streams; returns them in order.
std::vector<TakenStream> push_and_take(const PicturePool& pool, const std::vector<uint64_t>& pts,
                                       size_t expect) {
  // Works on channel 0 and queues every picture before taking the first stream. `expect` may be
  // smaller than the number of pictures when frame-rate control drops some.
  std::vector<TakenStream> out;
  std::vector<VIDEO_FRAME_INFO_S> frames(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    frames[i] = pool.frame(static_cast<int>(i), pts[i]);
    EXPECT_EQ(ZQ_MPI_VENC_SendFrame(0, &frames[i], 0), 0);
  }
  while (out.size() < expect) {
    TakenStream s;
    // A failed or timed-out take ends the loop early, so the result can be shorter than `expect`;
    // callers assert its size before indexing.
    if (take_stream(0, 3000, &s) != 0) break;
    out.push_back(s);
  }
  return out;
}

TEST_F(VencTest, VencPushedPicturesDecodeCleanWithTheirIdsAndPts) {
  PicturePool pool(root_.path(), 320, 240, 100);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  EventRecorder ev;
  MPP_CALLBACK_INFO_S cb = ev.info();
  ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  std::vector<uint64_t> pts;
  // Steps of 40000 microseconds are 25 pictures a second: picture 25 gets 1000000 + 25 x 40000 =
  // 2000000.
  for (int i = 0; i < 100; ++i) pts.push_back(1000000 + 40000ull * i);
  std::vector<TakenStream> got = push_and_take(pool, pts, 100);
  ASSERT_EQ(got.size(), 100u);
  std::string all;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pts, pts[i]) << i;
    all += got[i].bytes;
  }
  // The data type is the H.264 NAL unit type: 5 for an IDR slice, 1 for any other. The next IDR is
  // due 25 pictures after the first.
  EXPECT_EQ(got[0].dataType, 5u);
  EXPECT_EQ(got[1].dataType, 1u);
  EXPECT_EQ(got[25].dataType, 5u);
  // Pictures come back through the callback, possibly after their streams were taken, so this
  // polls for up to about 3 seconds. The exact comparison also fails on a surplus release seen by
  // then.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 300 && ev.released() < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ev.released() == 100;
  }());
  {
    std::lock_guard<std::mutex> l(ev.m);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(ev.releasedIds[i], i);
  }
  // Frames carry slices only; the stream starts with the channel's header.
  VencHeaderDataS hdr{};
  ASSERT_EQ(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr), 0);
  ASSERT_GT(hdr.nLength, 4u);
  const std::string header(reinterpret_cast<const char*>(hdr.pBuffer), hdr.nLength);
  // The explicit length 5 is needed because the literal begins with zero bytes. After the start
  // code, 0x67 & 0x1F = 7 is the NAL type of an SPS.
  EXPECT_EQ(header.substr(0, 5), std::string("\0\0\0\1\x67", 5));  // SPS first
  VencHeaderDataS again{};
  ASSERT_EQ(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &again), 0);
  // `header` is a copy made before the second query, so the comparison holds even if both queries
  // return the same buffer.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.pBuffer), again.nLength), header);
  const std::string file = root_.path() + "/out.h264";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffmpeg opens it.
  std::ofstream(file, std::ios::binary) << header << all;
  std::string out;
  EXPECT_EQ(shell("ffmpeg -nostdin -v error -i " + file + " -f null -", &out), 0);
  // ffmpeg can report decoding errors and still exit with 0, so its output must be empty too; the
  // cut to 500 characters keeps a failure message short.
  EXPECT_EQ(out.substr(0, 500), "");
  // Decodes and counts the frames, which catches pictures lost without a decoding error.
  ASSERT_EQ(shell("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
                      file,
                  &out),
            0);
  EXPECT_EQ(std::atoi(out.c_str()), 100);
}

TEST_F(VencTest, VencFrameRateControlKeepsTheScheduleOfTheBasePts) {
  PicturePool pool(root_.path(), 320, 240, 5);
  ASSERT_TRUE(pool.ok());
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  EventRecorder ev;
  MPP_CALLBACK_INFO_S cb = ev.info();
  ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
  VENC_FRAME_RATE_S fr{30, 15};
  ASSERT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &fr), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  // Halving 30 to 15 fps leaves one picture per 66667 microseconds: 0, 66667 and 133333 are kept
  // with their own pts, 33333 and 100000 are dropped.
  std::vector<TakenStream> got = push_and_take(pool, {0, 33333, 66667, 100000, 133333}, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].pts, 0u);
  EXPECT_EQ(got[1].pts, 66667u);
  EXPECT_EQ(got[2].pts, 133333u);
  TakenStream extra;
  EXPECT_EQ(take_stream(0, 200, &extra), E(0xA008800E));
  // Dropped pictures come back to their owner too.
  for (int i = 0; i < 100 && ev.released() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Three encoded pictures and two dropped ones.
  EXPECT_EQ(ev.released(), 5u);
}

TEST_F(VencTest, VencRefusesFrameRatesBelowOne) {
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  // In each pair exactly one rate is below 1: a zero target, a negative target, a zero source.
  const VENC_FRAME_RATE_S bad[] = {{30, 0}, {30, -5}, {0, 15}};
  for (const VENC_FRAME_RATE_S& r : bad) {
    EXPECT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &r), E(0xA0088003)) << r.SrcFrmRate << "->" << r.DstFrmRate;
    MPP_CHN_S chn{MOD_ID_VENC, 0, 0};
    COMP_HANDLETYPE comp = VENC_GetComp(&chn);
    VENC_FRAME_RATE_S copy = r;
    // The same values go straight to the component as well, which must refuse them itself and not
    // rely on the outer call. The copy is there because `r` is const.
    EXPECT_EQ(comp->SetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencFrameRate), &copy),
              E(0xA0088003));
  }
  // A refused rate must not leave frame-rate control switched on.
  EXPECT_FALSE(data(0)->frcOn);
}

TEST_F(VencTest, VencChannelRefusals) {
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  VENC_STREAM_PACK_S pack{};
  VENC_STREAM_S s{&pack, 1, 0, {}};
  VENC_PARAM_REF_S ref{0, 0, 0};
  EXPECT_EQ(ZQ_MPI_VENC_CreateChn(16, &a), E(0xA0088002));
  EXPECT_EQ(ZQ_MPI_VENC_CreateChn(0, nullptr), E(0xA0088003));
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(3, &a), 0);
  EXPECT_EQ(ZQ_MPI_VENC_CreateChn(3, &a), E(0xA0088004));
  EXPECT_EQ(ZQ_MPI_VENC_GetStream(3, &s, -2), E(0xA0088003));
  EXPECT_EQ(ZQ_MPI_VENC_GetStream(3, &s, 0), E(0xA008800E));
  // Needs a started channel; the same request succeeds further down once the channel is running.
  EXPECT_EQ(ZQ_MPI_VENC_RequestIDR(3, 1), E(0xA0088009));
  EXPECT_EQ(ZQ_MPI_VENC_SendFrame(3, nullptr, 0), E(0xA0088006));
  EXPECT_EQ(ZQ_MPI_VENC_RegisterCallback(3, nullptr), E(0xA0088006));
  // The reverse of the IDR request: accepted before the start and refused with the same state code
  // while running.
  EXPECT_EQ(ZQ_MPI_VENC_SetRefParam(3, &ref), 0);
  EXPECT_EQ(ZQ_MPI_VENC_SetRefParam(3, nullptr), E(0xA0088003));
  EXPECT_EQ(ZQ_MPI_VENC_ForbidDiscardingFrame(3, 1), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(3), 0);
  EXPECT_EQ(ZQ_MPI_VENC_StartRecvPic(3), 0);  // already Executing: nothing changes
  EXPECT_EQ(ZQ_MPI_VENC_SetRefParam(3, &ref), E(0xA0088009));
  EXPECT_EQ(ZQ_MPI_VENC_DestroyChn(3), E(0xA0088012));
  EXPECT_EQ(ZQ_MPI_VENC_RequestIDR(3, 1), 0);  // the channel is still there and running
  EXPECT_EQ(ZQ_MPI_VENC_StopRecvPic(3), 0);
  // Stopping a channel that is already stopped succeeds, as a repeated start does.
  EXPECT_EQ(ZQ_MPI_VENC_StopRecvPic(3), 0);
  EXPECT_EQ(ZQ_MPI_VENC_DestroyChn(3), 0);
  EXPECT_EQ(ZQ_MPI_VENC_GetStream(3, &s, 0), E(0xA0088005));
  EXPECT_GE(log_.count("wrong state[0x3], return!"), 1);
}

TEST_F(VencTest, VencReleaseOutOfOrderIsRefusedAndChangesNothing) {
  PicturePool pool(root_.path(), 320, 240, 2);
  ASSERT_TRUE(pool.ok());
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  EventRecorder ev;
  MPP_CALLBACK_INFO_S cb = ev.info();
  ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  VIDEO_FRAME_INFO_S f[2] = {pool.frame(0, 0), pool.frame(1, 40000)};
  ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f[0], 0), 0);
  ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f[1], 0), 0);
  VENC_STREAM_PACK_S p[2]{};
  VENC_STREAM_S s[2] = {{&p[0], 1, 0, {}}, {&p[1], 1, 0, {}}};
  ASSERT_EQ(ZQ_MPI_VENC_GetStream(0, &s[0], 3000), 0);
  ASSERT_EQ(ZQ_MPI_VENC_GetStream(0, &s[1], 3000), 0);
  // Streams must go back in the order they were taken. s[0] is still held, so s[1] is refused and
  // both entries stay in the used list.
  EXPECT_EQ(ZQ_MPI_VENC_ReleaseStream(0, &s[1]), E(0xA0088003));
  EXPECT_EQ(data(0)->usedOutList.size(), 2u);
  // Loaded waits for the frames the consumer holds.
  ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
  // Destroying blocks until both streams are back, so it runs on its own thread while this one
  // releases them.
  std::thread destroyer([] { EXPECT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0); });
  // Gives the other thread time to enter the call; the component still being found afterwards
  // shows that it has not finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  MPP_CHN_S chn{MOD_ID_VENC, 0, 0};
  EXPECT_NE(VENC_GetComp(&chn), nullptr);  // still waiting
  EXPECT_EQ(ZQ_MPI_VENC_ReleaseStream(0, &s[0]), 0);
  EXPECT_EQ(ZQ_MPI_VENC_ReleaseStream(0, &s[1]), 0);
  destroyer.join();
  EXPECT_EQ(VENC_GetComp(&chn), nullptr);
}

TEST_F(VencTest, VencChannelWithoutEncoderOrUnknownPayloadIsNotCreated) {
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  a.VeAttr.Type = 99;
  // Type 99 is the 0x63 in the expected log line. No channel may remain after the failure, so the
  // start below reports it as nonexistent.
  EXPECT_NE(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  EXPECT_EQ(ZQ_MPI_VENC_StartRecvPic(0), E(0xA0088005));
  EXPECT_EQ(log_.count("fatal error! unknown venc type:0x63"), 1);
  board::ve_sim_set_present(false);  // the encoder cannot reach the engine
  a.VeAttr.Type = PT_H264;
  // A non-fatal check, so that the engine is switched back on below even when it fails.
  EXPECT_NE(ZQ_MPI_VENC_CreateChn(1, &a), 0);
  EXPECT_EQ(ZQ_MPI_VENC_DestroyChn(1), E(0xA0088005));
  board::ve_sim_set_present(true);
  // The same id and attributes now succeed, which shows that the failed attempt left nothing
  // behind.
  EXPECT_EQ(ZQ_MPI_VENC_CreateChn(1, &a), 0);
}

}  // namespace
