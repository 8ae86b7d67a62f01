// The H.264 processing report ("h264 enc info") as the engine driver
// receives it, stopped once at teardown for both codecs; and the
// save-bitstream request of H.264 and H.265: the file holds the stream
// header and the frames from the first IDR frame inside the window, and
// ffmpeg decodes it; each codec reads its own record, a request that cannot
// be served is refused, a new file takes over from the next IDR frame; the
// write-back picture request H.264 cannot serve.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/ve_sim.h"
#include "h264_encode_support.h"
#include "h265_test_support.h"
#include "venc_fixture.h"

namespace {

constexpr int kW = 320, kH = 192;

class VencReportSave : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
};

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST_F(VencReportSave, H264ReportReachesTheDriverEveryPeriod) {
  auto src = h265test::testsrc_nv12(root_, kW, kH, 12);
  ASSERT_FALSE(src.empty());
  VencH264Param p = main_profile_param();
  p.nBitrate = 1000000;
  p.nMaxKeyInterval = 10;
  {
    h264test::Encoder e(kW, kH, p);
    int ch = 5;
    ASSERT_EQ(e.set(VENC_IndexParamChannelNum, &ch), 0);
    int32_t proc[4] = {1, 4, 0, 0};  // every 4 frames; zero windows are 1000 ms
    ASSERT_EQ(e.set(VENC_IndexParamProcSet, proc), 0);
    ASSERT_TRUE(e.init()) << all_lines();
    const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, i * 40000), 0);
    EXPECT_EQ(board::ve_sim_proc_info(5), "") << "no report before the fourth frame";
    for (int i = 3; i < 12; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, i * 40000), 0);
    // Reports come with every fourth frame (frame counters 3, 7, 11): the
    // last with frame 11, the second of its GOP of ten, a P frame.
    const std::vector<std::string> l = lines_of(board::ve_sim_proc_info(5));
    ASSERT_EQ(l.size(), 16u) << board::ve_sim_proc_info(5);
    EXPECT_EQ(l[0], "***************begin venc channel[5]: h264 enc info**********************");
    EXPECT_EQ(l[1], "profile:Mp, level:41, bitRate:1000000, frameRate:25");
    EXPECT_EQ(l[2], "inputWxH:320x192, outputWxH:320x192");
    EXPECT_EQ(l[3], "idr_period:10, virtual_i_period:0");
    EXPECT_EQ(l[4], "bitRate mode: CBR");
    EXPECT_EQ(l[5].rfind("slice:P, qp:", 0), 0u) << l[5];
    EXPECT_NE(l[5].find(", frameNum:11, lt_ref:"), std::string::npos) << l[5];
    EXPECT_EQ(l[6].rfind("the average bitRate:", 0), 0u) << l[6];
    EXPECT_EQ(l[7].rfind("the average frameRate:", 0), 0u) << l[7];
    EXPECT_EQ(l[12], "qp_offset1:0, qp_offset2:0, qp_offset3:0, qp_offset4:0");
    EXPECT_EQ(l[14].rfind("vbv_size:", 0), 0u) << l[14];
    EXPECT_EQ(l[15], "***************end channel[5]: h264 enc info**********************");
  }
  // The encoder is gone: its report was stopped, once and without error.
  EXPECT_EQ(board::ve_sim_proc_info(5), "");
  EXPECT_FALSE(logged("stop ve proc info error")) << all_lines();
}

// The rate figures of the report: 12 frames at 25 fps cover 0.44 s of pts;
// with 200 ms windows the real rates come from the last full window.
TEST_F(VencReportSave, H264ReportRatesFollowTheFrames) {
  auto src = h265test::testsrc_nv12(root_, kW, kH, 12);
  ASSERT_FALSE(src.empty());
  VencH264Param p = main_profile_param();
  p.nMaxKeyInterval = 100;
  h264test::Encoder e(kW, kH, p);
  ASSERT_EQ(h264test::set_fixed_qp(e, 30), 0);
  int32_t proc[4] = {1, 12, 200, 200};
  ASSERT_EQ(e.set(VENC_IndexParamProcSet, proc), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, i * 40000), 0);
  const std::string text = board::ve_sim_proc_info(0);
  // Frames 0..10 were counted when the last window closed at pts 400 ms.
  EXPECT_NE(text.find("the average frameRate:27fps, real FrameRate:25fps"), std::string::npos) << text;
  long bits = 0;
  for (int i = 0; i <= 10; ++i) bits += static_cast<long>(e.frames[static_cast<size_t>(i)].size()) * 8;
  char want[96];
  std::snprintf(want, sizeof want, "the average bitRate:%dKbits", static_cast<int>(bits / 0.4 / 1024));
  EXPECT_NE(text.find(want), std::string::npos) << text << want;
}

// The write-back picture request (get 0x501): this device never writes a
// picture back, so the request is refused with its message and the
// caller's buffer is left as it was.
TEST_F(VencReportSave, H264WriteBackPictureIsRefused) {
  h264test::Encoder e(kW, kH, main_profile_param());
  ASSERT_TRUE(e.init()) << all_lines();
  std::vector<uint8_t> dest(256, 0xAB);
  EXPECT_EQ(e.get(VENC_IndexParamGetThumbYUV, dest.data()), -1);
  EXPECT_TRUE(logged("the set thumb wb yuv buf is null, size is 0 please check")) << all_lines();
  EXPECT_EQ(std::count(dest.begin(), dest.end(), 0xAB), 256);
}

struct SaveCase {
  const char* name;
  bool hevc;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class VencSaveStream : public VencReportSave, public ::testing::WithParamInterface<SaveCase> {};

// A window from 100 ms to 500 ms of pts over 20 frames at 25 fps with an
// IDR frame every 6: saving starts at the IDR frame at 240 ms (frame 6) and
// ends after frame 12 (480 ms): 7 frames behind the header.
TEST_P(VencSaveStream, WindowFromTheFirstIdrIsSaved) {
  const SaveCase& c = GetParam();
  auto src = h265test::testsrc_nv12(root_, kW, kH, 20);
  ASSERT_FALSE(src.empty());
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  const std::string path = root_ + (c.hevc ? "/saved.h265" : "/saved.h264");
  VencSaveBSFile rec{};
  std::strncpy(rec.filename, path.c_str(), sizeof rec.filename - 1);
  rec.save_bsfile_flag = 1;
  rec.save_start_time = 100;
  rec.save_end_time = 500;
  std::vector<std::string> frames;
  std::string header;
  const int64_t first = 5000000;  // the window counts from the first frame's pts
  if (c.hevc) {
    h265test::Encoder e(kW, kH, h265test::default_param(1000000, 25, 6, 6));
    ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
    ASSERT_TRUE(e.init()) << all_lines();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, first + i * 40000), 0) << all_lines();
    frames = e.frames;
    VencHeaderData h{};
    ASSERT_EQ(e.get(VENC_IndexParamH265Header, &h), 0);
    header.assign(reinterpret_cast<const char*>(h.pBuffer), h.nLength);
  } else {
    VencH264Param p = main_profile_param();
    p.nMaxKeyInterval = 6;
    h264test::Encoder e(kW, kH, p);
    ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
    ASSERT_TRUE(e.init()) << all_lines();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, first + i * 40000), 0) << all_lines();
    frames = e.frames;
    VencHeaderData h{};
    ASSERT_EQ(e.get(VENC_IndexParamH264SPSPPS, &h), 0);
    header.assign(reinterpret_cast<const char*>(h.pBuffer), h.nLength);
  }
  ASSERT_EQ(frames.size(), 20u);
  std::string want = header;
  for (int i = 6; i <= 12; ++i) want += frames[static_cast<size_t>(i)];
  std::ifstream in(path, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved.size(), want.size());
  EXPECT_TRUE(saved == want);
  EXPECT_EQ(h264test::decode_errors(path), "");
  EXPECT_EQ(command_output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + path),
            "7\n");
}

// A file that cannot be opened fails the frames of the window with a
// message; frames outside it are encoded.
TEST_P(VencSaveStream, UnwritableFileIsReported) {
  const SaveCase& c = GetParam();
  auto src = h265test::testsrc_nv12(root_, kW, kH, 3);
  ASSERT_FALSE(src.empty());
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  VencSaveBSFile rec{};
  const std::string path = root_ + "/no/such/dir/saved.bin";
  std::strncpy(rec.filename, path.c_str(), sizeof rec.filename - 1);
  rec.save_bsfile_flag = 1;
  rec.save_start_time = 40;
  rec.save_end_time = 40;
  std::vector<int> results;
  if (c.hevc) {
    h265test::Encoder e(kW, kH, h265test::default_param(1000000, 25, 6, 6));
    ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
    ASSERT_TRUE(e.init());
    for (int i = 0; i < 3; ++i) results.push_back(e.encode(src.data() + fs * i, i * 40000));
  } else {
    h264test::Encoder e(kW, kH, main_profile_param());
    ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
    ASSERT_TRUE(e.init());
    for (int i = 0; i < 3; ++i) results.push_back(e.encode(src.data() + fs * i, i * 40000));
  }
  EXPECT_EQ(results, (std::vector<int>{0, -1, 0}));
  EXPECT_TRUE(logged("open bs_file fail")) << all_lines();
}

// An encoder of the case's codec at kW x kH with an IDR frame every 6
// pictures, handed to `f` with the index of its stream header.
template <typename F>
void with_encoder(bool hevc, F&& f) {
  if (hevc) {
    h265test::Encoder e(kW, kH, h265test::default_param(1000000, 25, 6, 6));
    f(e, VENC_IndexParamH265Header);
  } else {
    VencH264Param p = main_profile_param();
    p.nMaxKeyInterval = 6;
    h264test::Encoder e(kW, kH, p);
    f(e, VENC_IndexParamH264SPSPPS);
  }
}

template <typename E>
std::string header_of(E& e, VENC_INDEXTYPE index) {
  VencHeaderData h{};
  if (e.get(index, &h) != 0) return {};
  return std::string(reinterpret_cast<const char*>(h.pBuffer), h.nLength);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

VencSaveBSFile save_record(const std::string& path, uint8_t enable, uint32_t start_ms, uint32_t end_ms) {
  VencSaveBSFile rec{};
  std::strncpy(rec.filename, path.c_str(), sizeof rec.filename - 1);
  rec.save_bsfile_flag = enable;
  rec.save_start_time = start_ms;
  rec.save_end_time = end_ms;
  return rec;
}

// H.264's record has no enable byte: a file name is the request. H.265's
// enable byte is its request, so a name with the byte clear saves nothing.
TEST_P(VencSaveStream, EachCodecReadsItsOwnRecord) {
  const SaveCase& c = GetParam();
  auto src = h265test::testsrc_nv12(root_, kW, kH, 3);
  ASSERT_FALSE(src.empty());
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  const std::string path = root_ + "/named.h264";
  std::string want;
  with_encoder(c.hevc, [&](auto& e, VENC_INDEXTYPE header_index) {
    VencSaveBSFile rec = save_record(path, 0, 0, 1000);
    ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
    ASSERT_TRUE(e.init()) << all_lines();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, i * 40000), 0) << all_lines();
    want = header_of(e, header_index) + e.frames[0] + e.frames[1] + e.frames[2];
  });
  if (c.hevc) {
    EXPECT_FALSE(std::ifstream(path).good()) << "the enable byte is clear";
  } else {
    EXPECT_TRUE(file_bytes(path) == want) << "a name alone asks H.264 to save";
    EXPECT_EQ(h264test::decode_errors(path), "");
  }
}

struct RefusedCase {
  const char* name;
  bool empty_name, full_name;  // no name; every byte of the name field written
  uint32_t start_ms, end_ms;
  int h264_result, h265_result;
  const char* message;  // logged when refused
};

// A request that cannot be served is refused with its message and leaves
// the request before it in force; one that H.264 reads as "no saving" is
// taken and stops the saving.
TEST_P(VencSaveStream, RequestsThatCannotBeServedAreRefused) {
  const RefusedCase kCases[] = {
      {"EnabledWithoutName", true, false, 0, 1000, 0, -1, "save bs file is enabled without a file name"},
      {"WindowEndsBeforeStart", false, false, 500, 100, -1, -1, "save bs window is empty"},
      {"NameFillsItsField", false, true, 0, 1000, -1, -1, "save bs filename is longer than"},
  };
  const SaveCase& c = GetParam();
  auto src = h265test::testsrc_nv12(root_, kW, kH, 2);
  ASSERT_FALSE(src.empty());
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  for (const RefusedCase& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string path = root_ + "/" + k.name + (c.hevc ? ".h265" : ".h264");
    const int want = c.hevc ? k.h265_result : k.h264_result;
    with_encoder(c.hevc, [&](auto& e, VENC_INDEXTYPE) {
      VencSaveBSFile good = save_record(path, 1, 0, 1000);
      ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &good), 0);
      VencSaveBSFile bad = save_record(k.empty_name ? "" : root_ + "/other.bin", 1, k.start_ms, k.end_ms);
      if (k.full_name) std::memset(&bad, 'a', offsetof(VencSaveBSFile, save_start_time));
      EXPECT_EQ(e.set(VENC_IndexParamSaveBSFile, &bad), want);
      if (want != 0) {
        EXPECT_TRUE(logged(k.message)) << all_lines();
      }
      ASSERT_TRUE(e.init()) << all_lines();
      for (int i = 0; i < 2; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, i * 40000), 0) << all_lines();
    });
    // Refused: the earlier request saved the frames; taken: nothing saved.
    EXPECT_EQ(std::ifstream(path).good(), want != 0);
    EXPECT_FALSE(std::ifstream(root_ + "/other.bin").good());
  }
}

// A request naming another file between pictures closes the first file;
// the second begins with the header and takes the frames from the next
// IDR frame (frame 6).
TEST_P(VencSaveStream, ANewFileTakesOverAtTheNextIdr) {
  const SaveCase& c = GetParam();
  auto src = h265test::testsrc_nv12(root_, kW, kH, 12);
  ASSERT_FALSE(src.empty());
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  const std::string ext = c.hevc ? ".h265" : ".h264";
  const std::string first = root_ + "/first" + ext, second = root_ + "/second" + ext;
  std::string want_first, want_second;
  with_encoder(c.hevc, [&](auto& e, VENC_INDEXTYPE header_index) {
    VencSaveBSFile rec = save_record(first, 1, 0, 10000);
    ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
    ASSERT_TRUE(e.init()) << all_lines();
    for (int i = 0; i < 12; ++i) {
      if (i == 4) {
        rec = save_record(second, 1, 0, 10000);
        ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
      }
      ASSERT_EQ(e.encode(src.data() + fs * i, i * 40000), 0) << all_lines();
    }
    ASSERT_EQ(e.frames.size(), 12u);
    want_first = want_second = header_of(e, header_index);
    for (int i = 0; i < 4; ++i) want_first += e.frames[static_cast<size_t>(i)];
    for (int i = 6; i < 12; ++i) want_second += e.frames[static_cast<size_t>(i)];
  });
  EXPECT_TRUE(file_bytes(first) == want_first);
  EXPECT_TRUE(file_bytes(second) == want_second);
  EXPECT_EQ(h264test::decode_errors(second), "");
}

const SaveCase kSaveCases[] = {{"H264", false}, {"H265", true}};

INSTANTIATE_TEST_SUITE_P(Codecs, VencSaveStream, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.name); });

}  // namespace
