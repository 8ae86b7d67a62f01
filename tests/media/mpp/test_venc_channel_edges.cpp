// Encoder channel edges: the stream header asked for before the channel
// ever started (and the stream that follows decodes with it), a
// notification pipe nobody reads (the worker must not block on it) or one
// a poller emptied (GetStream must not block on it), and an encoder whose
// initialisation fails (the start fails, and the next start tries again
// instead of encoding with an uninitialised encoder).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "../../../media/mpp/component/VideoEnc_Component_internal.h"
#include "mpp/venc_component_testing.h"
#include "test_venc_support.h"

namespace {

constexpr ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }

class VencChannelEdges : public VencChannelsTest {
 protected:
  VideoEncData* data(VENC_CHN chn) {
    MPP_CHN_S c{MOD_ID_VENC, 0, chn};
    return venc_data_of(VENC_GetComp(&c));
  }
  // H.264 channel 0, 320x240 at 1 Mbit/s, Idle; its component's record, or
  // NULL when the channel cannot be created.
  VideoEncData* create_channel() {
    VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
    return ZQ_MPI_VENC_CreateChn(0, &a) == 0 ? data(0) : nullptr;
  }
  // Reads whatever the pipe holds, without waiting for more.
  static void drain(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  TempBoardRoot root_;
};

struct HeaderCase {
  const char* name;
  PAYLOAD_TYPE_E type;
  const char* format;
  int first_nal;  // NAL type of the header's first unit
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class VencHeaderBeforeStart : public VencChannelEdges, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(VencHeaderBeforeStart, HeaderComesBeforeTheFirstStartAndFitsTheStream) {
  const HeaderCase& c = GetParam();
  PicturePool pool(root_.path(), 320, 240, 10);
  ASSERT_TRUE(pool.ok());
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  if (c.type == PT_H265) {
    a.VeAttr.Type = PT_H265;
    a.VeAttr.Profile = 0;
    a.VeAttr.Level = 93;
    a.RcAttr.RcMode = VENC_RC_MODE_H265CBR;
    a.GopAttr.GopSize = 25;
  }
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  VencHeaderDataS hdr{};
  ASSERT_EQ(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr), 0);  // Idle, never started
  ASSERT_NE(hdr.pBuffer, nullptr);
  ASSERT_GT(hdr.nLength, 5u);
  const std::string header(reinterpret_cast<const char*>(hdr.pBuffer), hdr.nLength);
  const int nal = c.type == PT_H265 ? (static_cast<unsigned char>(header[4]) >> 1) & 0x3F : header[4] & 0x1F;
  EXPECT_EQ(nal, c.first_nal);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  std::string stream = header;
  for (int i = 0; i < 10; ++i) {
    VIDEO_FRAME_INFO_S f = pool.frame(i, 40000ull * i);
    ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f, 0), 0) << i;
    TakenStream t;
    ASSERT_EQ(take_stream(0, 2000, &t), 0) << i;
    stream += t.bytes;
  }
  // The header the started channel gives is the one it gave before.
  VencHeaderDataS again{};
  ASSERT_EQ(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &again), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.pBuffer), again.nLength), header);
  const std::string file = root_.path() + "/out." + c.format;
  std::ofstream(file, std::ios::binary) << stream;
  std::string out;
  EXPECT_EQ(shell("ffmpeg -v error -f " + std::string(c.format) + " -i " + file + " -f null -", &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + file, &out), 0);
  EXPECT_EQ(out, "10\n");
}

const HeaderCase kHeaderCases[] = {{"H264", PT_H264, "h264", 7}, {"H265", PT_H265, "hevc", 32}};

INSTANTIATE_TEST_SUITE_P(Codecs, VencHeaderBeforeStart, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

// A frame's wake-up byte goes into the channel's notification pipe. When
// nobody reads the pipe it fills; the worker must go on encoding (the
// frame list is the truth) rather than block in write.
TEST_F(VencChannelEdges, FullNotificationPipeDoesNotStopTheWorker) {
  PicturePool pool(root_.path(), 320, 240, 4);
  ASSERT_TRUE(pool.ok());
  VideoEncData* d = create_channel();
  ASSERT_NE(d, nullptr);
  // The smallest pipe the kernel allows, filled as a reader that never
  // reads would leave it (one write of its whole capacity).
  ASSERT_GT(fcntl(d->pipeWrite, F_SETPIPE_SZ, 4096), 0);
  const int cap = fcntl(d->pipeWrite, F_GETPIPE_SZ);
  ASSERT_GT(cap, 0);
  const std::vector<char> fill(static_cast<size_t>(cap), 'x');
  ASSERT_EQ(write(d->pipeWrite, fill.data(), fill.size()), static_cast<ssize_t>(cap));
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  // Every picture comes out although its wake-up byte found the pipe full.
  for (int i = 0; i < 20; ++i) {
    VIDEO_FRAME_INFO_S f = pool.frame(i % 4, 40000ull * i);
    ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f, 0), 0) << i;
    TakenStream t;
    const ERRORTYPE r = take_stream(0, 3000, &t);
    if (r != 0) {
      drain(d->pipeRead);  // a worker stuck in write can then stop
      FAIL() << "picture " << i << " was not encoded: the worker waits on the full pipe";
    }
    EXPECT_EQ(t.pts, 40000ull * i);
  }
}

// The other way round: a poller took the wake-up byte of a frame, so the
// pipe is empty while the frame waits. Taking the frame must not wait for
// a byte that will not come (it would hold the output lock meanwhile, and
// the worker with it).
TEST_F(VencChannelEdges, EmptyNotificationPipeDoesNotStopGetStream) {
  PicturePool pool(root_.path(), 320, 240, 4);
  ASSERT_TRUE(pool.ok());
  VideoEncData* d = create_channel();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    VIDEO_FRAME_INFO_S f = pool.frame(i, 40000ull * i);
    ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f, 0), 0);
    pollfd p{d->pipeRead, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1) << "no wake-up byte for the encoded frame";
    char byte = 0;
    ASSERT_EQ(read(d->pipeRead, &byte, 1), 1);
    auto taken = std::async(std::launch::async, [] {
      TakenStream t;
      return take_stream(0, 0, &t) == 0 ? t.pts : ~0ull;
    });
    if (taken.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ASSERT_EQ(write(d->pipeWrite, "V", 1), 1);  // lets a waiting read end
      taken.wait();
      FAIL() << "GetStream waited for the wake-up byte the poller had taken";
    }
    EXPECT_EQ(taken.get(), 40000ull * i);
  }
}

// Programs the process starts (the board's commands) do not inherit the
// channel's pipe.
TEST_F(VencChannelEdges, NotificationPipeStaysWithTheProcess) {
  VideoEncData* d = create_channel();
  ASSERT_NE(d, nullptr);
  struct stat st {};
  ASSERT_EQ(fstat(d->pipeRead, &st), 0);
  const std::string ours = "pipe:[" + std::to_string(st.st_ino) + "]";
  std::string out;
  ASSERT_EQ(shell("ls -l /proc/self/fd/", &out), 0) << out;
  EXPECT_NE(out.find("pipe:["), std::string::npos) << "the listing shows no pipe at all: " << out;
  EXPECT_EQ(out.find(ours), std::string::npos) << out;
}

// An encoder initialisation that fails (here with the library's code 3: the
// size is below what the engine takes) fails the start and leaves the
// channel Idle and its encoder not initialised, so a second start fails the
// same way instead of encoding with an encoder that was never set up.
TEST_F(VencChannelEdges, FailedEncoderInitFailsEveryStart) {
  VENC_CHN_ATTR_S a = h264_cbr_attr(80, 64, 500000, 25);  // narrower than the engine's 96
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first start" : "second start");
    EXPECT_EQ(ZQ_MPI_VENC_StartRecvPic(0), E(3));
    VideoEncData* d = data(0);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->encInitialised);
    EXPECT_EQ(d->state, COMP_StateIdle);
  }
  VencHeaderDataS hdr{};
  EXPECT_NE(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr), 0);
  EXPECT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0);
}

// Every result the encoder library can refuse its initialisation with, the
// three the component translates and one it passes on as it is: the start
// and the stream-header read both fail with it and leave the encoder
// uninitialised, so once the library accepts, the next start initialises
// it for real and the channel encodes a stream that decodes.
struct InitFailure {
  const char* name;
  int library_code;
  ERRORTYPE result;
};

void PrintTo(const InitFailure& c, std::ostream* os) { *os << c.name; }

class VencInitFailure : public VencChannelEdges, public ::testing::WithParamInterface<InitFailure> {
 protected:
  void TearDown() override {
    VideoEncFailEncoderInits(0, 0, 0);
    VencChannelEdges::TearDown();
  }
  LogCapture log_;
};

TEST_P(VencInitFailure, RefusedInitLeavesTheChannelIdleAndTheNextStartInitialises) {
  const InitFailure& c = GetParam();
  PicturePool pool(root_.path(), 320, 240, 5);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  VideoEncData* d = create_channel();
  ASSERT_NE(d, nullptr);
  VideoEncFailEncoderInits(0, c.library_code, 2);
  EXPECT_EQ(ZQ_MPI_VENC_StartRecvPic(0), c.result);
  EXPECT_FALSE(d->encInitialised);
  EXPECT_EQ(d->state, COMP_StateIdle);
  VencHeaderDataS hdr{};
  EXPECT_EQ(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr), c.result);
  EXPECT_FALSE(d->encInitialised);
  char line[64];
  std::snprintf(line, sizeof line, "fatal error VideoEncInit fail:%x", static_cast<unsigned>(c.library_code));
  EXPECT_EQ(log_.count(line), 2);

  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  EXPECT_TRUE(d->encInitialised);
  ASSERT_EQ(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr), 0);
  ASSERT_NE(hdr.pBuffer, nullptr);
  std::string stream(reinterpret_cast<const char*>(hdr.pBuffer), hdr.nLength);
  for (int i = 0; i < 5; ++i) {
    VIDEO_FRAME_INFO_S f = pool.frame(i, 40000ull * i);
    ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f, 0), 0) << i;
    TakenStream t;
    ASSERT_EQ(take_stream(0, 2000, &t), 0) << "picture " << i << " was not encoded";
    stream += t.bytes;
  }
  const std::string file = root_.path() + "/out.h264";
  std::ofstream(file, std::ios::binary) << stream;
  std::string out;
  EXPECT_EQ(shell("ffmpeg -v error -f h264 -i " + file + " -f null -", &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + file, &out), 0);
  EXPECT_EQ(out, "5\n");
}

const InitFailure kInitFailures[] = {
    {"OtherCode7", 7, E(7)},
    {"Code25", 25, E(0xA0088019)},
    {"NoMemory6", 6, E(0xA008800C)},
    {"BadArgument8", 8, E(0xA0088006)},
};

INSTANTIATE_TEST_SUITE_P(Results, VencInitFailure, ::testing::ValuesIn(kInitFailures),
                         [](const ::testing::TestParamInfo<InitFailure>& i) { return std::string(i.param.name); });

}  // namespace
