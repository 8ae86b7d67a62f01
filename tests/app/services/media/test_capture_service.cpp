// The capture service and the recorder on the simulated board (camera, ISP,
// video engine, sound card): entries without a service, the second start,
// user slots, key frames on a repeated start, lending and holding the sub
// capture channel, the ISP tuning switch, the microphone volume, the
// channels torn down when the last user leaves, an encoder without
// parameter sets, a snapshot while the sub camera gives no picture, both
// channels' share of an overloaded engine, and the mirrored picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/camera_sim.h"
#include "board/clock.h"
#include "board_root_fixture.h"
#include "command_output.h"
#include "mpp/mpi_venc.h"
#include "mpp/mpi_venc_testing.h"
#include "mpp/mpi_vi_testing.h"
#include "services/media_rec.h"
#include "services/media_svc.h"
#include "services/svc_media.h"
#include "simcard_asound_conf.h"

namespace {

using namespace std::chrono_literals;

struct Counts {
  std::mutex mutex;
  std::vector<int> types[3];  // main, sub: IpcVideoFrame types; audio: sizes
  std::vector<uint64_t> pts[3];
  std::string main;  // the main channel's bytes as received
};
Counts g_counts;

int count_video(void*, IpcVideoFrame* v) {
  std::lock_guard<std::mutex> lock(g_counts.mutex);
  g_counts.types[v->channel].push_back(v->type);
  g_counts.pts[v->channel].push_back(v->pts);
  if (v->channel == 0) g_counts.main.append(reinterpret_cast<const char*>(v->data), static_cast<size_t>(v->size));
  return 0;
}
int count_audio(void*, IpcAudioFrame* a) {
  std::lock_guard<std::mutex> lock(g_counts.mutex);
  g_counts.types[2].push_back(a->size);
  g_counts.pts[2].push_back(a->pts);
  return 0;
}
int ignore_video(void*, IpcVideoFrame*) { return 0; }

size_t seen(int ch) {
  std::lock_guard<std::mutex> lock(g_counts.mutex);
  return g_counts.types[ch].size();
}
std::vector<int> types_since(int ch, size_t from) {
  std::lock_guard<std::mutex> lock(g_counts.mutex);
  const std::vector<int>& t = g_counts.types[ch];
  return std::vector<int>(t.begin() + static_cast<long>(std::min(from, t.size())), t.end());
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A picture of the sub capture channel within ten tries of 100 ms, as a
// snapshot takes one: the first picture after the channel is enabled comes
// with the camera's next frame, later on a loaded machine.
int get_picture(VIDEO_FRAME_INFO_S* pic) {
  int r = -1;
  for (int i = 0; i < 10 && r != 0; ++i) r = svc_catpture_get_frame(pic);
  return r;
}

class CaptureService : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string sim = root_ / "sim";
    std::filesystem::create_directories(sim);
    std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
    std::system(("sox -n -r 8000 -c 1 -b 16 '" + sim + "/tone.wav' synth 20 sine 1000 vol 0.1").c_str());
    std::system(("sox -n -r 8000 -c 1 -b 16 '" + sim + "/silence.wav' trim 0 20").c_str());
    std::ofstream(sim + "/c0d0-capture.conf") << "file=" << sim << "/tone.wav\nloop=1\n";
    std::ofstream(sim + "/c1d0-capture.conf") << "file=" << sim << "/silence.wav\nloop=1\n";
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
    board::camsim::reset();
    std::lock_guard<std::mutex> lock(g_counts.mutex);
    for (auto& t : g_counts.types) t.clear();
    for (auto& t : g_counts.pts) t.clear();
    g_counts.main.clear();
  }
  void TearDown() override {
    for (int id = 0; id < 4; ++id) media_rec_stop(id);
    media_rec_deinit();
    media_sys_deinit();
    ZQ_MPI_VENC_EmptyHeaderFetches(0, 0);
    ZQ_MPI_VENC_EmptyHeaderFetches(1, 0);
    ZQ_MPI_VI_StarveFrames(1, 0);
    board::camsim::reset();
    unsetenv("ALSA_CONFIG_PATH");
  }
  TempBoardRoot root_;
};

// Every entry of the service and the recorder refuses (no crash) when
// there is none.
void expect_no_service() {
  VIDEO_FRAME_INFO_S f{};
  SvcMediaInfo info{};
  EXPECT_EQ(svc_rec_start(3), -1);
  EXPECT_EQ(svc_rec_stop(), -1);
  EXPECT_EQ(svc_force_iframe(3), -1);
  EXPECT_EQ(svc_capture_start(0, 0), -1);
  EXPECT_EQ(svc_capture_stop(0), -1);
  EXPECT_EQ(svc_catpture_get_frame(&f), -1);
  EXPECT_EQ(svc_catpture_release_frame(&f), -1);
  EXPECT_EQ(svc_media_get_info(&info), -1);
  EXPECT_EQ(media_isp_switch(1), -1);
  EXPECT_EQ(media_isp_rotate(1), -1);
  EXPECT_EQ(media_rec_set_vol(30), -1);
  EXPECT_EQ(media_rec_get_vol(), -1);
  EXPECT_EQ(media_rec_status(), 0);
  EXPECT_EQ(media_rec_start(1, 0, nullptr, ignore_video), -1);
  EXPECT_EQ(media_rec_stop(1), -1);
  EXPECT_EQ(media_rec_deinit(), -1);
  EXPECT_EQ(media_rec_take_picture(1, 640, 360, nullptr), nullptr);
}

TEST_F(CaptureService, EntriesWithoutAServiceRefuse) {
  expect_no_service();
  svc_media_deinit();  // nothing to do, no crash
  // A recorder whose capture cannot start stays idle with the user off.
  ASSERT_EQ(media_rec_init(), 0);
  EXPECT_EQ(media_rec_start(1, 0, nullptr, ignore_video), -1);
  EXPECT_EQ(media_rec_status(), 2);
  EXPECT_EQ(media_rec_stop(1), -1) << "the stop's result: no service";
  EXPECT_EQ(media_rec_status(), 1);
}

TEST_F(CaptureService, UsersKeyFramesLendingAndTearDown) {
  ASSERT_EQ(media_sys_init(), 0);
  EXPECT_EQ(svc_media_init(), 0) << "a second start changes nothing";
  EXPECT_EQ(svc_catpture_get_frame(nullptr), -1);
  SvcMediaInfo info{};
  ASSERT_EQ(svc_media_get_info(&info), 0);
  EXPECT_EQ(info.capture_width[0], 1280);
  EXPECT_EQ(info.capture_height[1], 480);
  EXPECT_EQ(info.audio_sample_rate, 8000);

  // ISP tuning and the microphone volume.
  testing::internal::CaptureStdout();
  EXPECT_EQ(media_isp_switch(1), 0);
  std::fflush(stdout);
  const std::string night = testing::internal::GetCapturedStdout();
  EXPECT_NE(night.find("ISP select ir config"), std::string::npos) << night;
  EXPECT_EQ(media_isp_switch(0), 0);
  EXPECT_EQ(media_isp_rotate(0), 0);
  EXPECT_EQ(media_rec_set_vol(27), 0);
  EXPECT_EQ(media_rec_get_vol(), 27);

  ASSERT_EQ(media_rec_init(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(media_rec_stop(1), 0) << "media no start";
  std::fflush(stdout);
  const std::string idle = testing::internal::GetCapturedStdout();
  EXPECT_NE(idle.find("media no start."), std::string::npos) << idle;
  ASSERT_EQ(media_rec_start(1, 0, count_audio, count_video), 0);
  EXPECT_EQ(media_rec_status(), 2);
  ASSERT_EQ(media_rec_start(0, 0, nullptr, ignore_video), 0);
  ASSERT_EQ(media_rec_start(2, 0, nullptr, ignore_video), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(media_rec_start(3, 0, nullptr, ignore_video), -1) << "a fourth user";
  std::fflush(stdout);
  const std::string full = testing::internal::GetCapturedStdout();
  EXPECT_NE(full.find("Not found free space."), std::string::npos);
  ASSERT_TRUE(wait_until([] { return seen(0) >= 30 && seen(1) >= 30 && seen(2) >= 20; }, 30000ms));
  {
    std::lock_guard<std::mutex> lock(g_counts.mutex);
    EXPECT_EQ(g_counts.types[0].front(), 2) << "the first main frame is a key frame";
    EXPECT_EQ(g_counts.types[1].front(), 2) << "the first sub frame is a key frame";
    for (int size : g_counts.types[2]) EXPECT_EQ(size, 320);
  }

  // A repeated start asks for key frames on both channels.
  wait_until([] { return seen(0) % 25 == 5; }, 1000ms);  // away from a regular key frame
  const size_t m0 = seen(0), s0 = seen(1);
  EXPECT_EQ(media_rec_start(1, 0, count_audio, count_video), 0);
  ASSERT_TRUE(wait_until([&] { return seen(0) >= m0 + 3 && seen(1) >= s0 + 3; }, 15000ms));
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<int> t = types_since(ch, ch == 0 ? m0 : s0);
    const bool key = t[0] == 2 || t[1] == 2 || t[2] == 2;
    EXPECT_TRUE(key) << "channel " << ch << ": " << t[0] << t[1] << t[2];
  }

  // Holding the sub capture channel pauses the sub stream only: sub frames
  // already on their way to the encoder still come out (a loaded machine
  // may hold several), but none the camera took more than a frame period
  // (40 ms: the one on the sensor when the hold came) after it.
  ASSERT_EQ(svc_capture_start(0, 1), 0);
  timespec now{};
  ASSERT_EQ(board_clock_gettime(CLOCK_MONOTONIC, &now), 0);
  const uint64_t held_at = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  const size_t hm = seen(0);
  EXPECT_TRUE(wait_until([hm] { return seen(0) >= hm + 20; }, 15000ms)) << "main keeps running";
  const size_t hs = seen(1);
  {
    std::lock_guard<std::mutex> lock(g_counts.mutex);
    for (uint64_t pts : g_counts.pts[1]) EXPECT_LE(pts, held_at + 40000u) << "sub pauses while held";
    EXPECT_GT(g_counts.pts[0].back(), held_at + 40000u) << "main frames taken after the hold";
  }
  VIDEO_FRAME_INFO_S pic{};
  ASSERT_EQ(get_picture(&pic), 0);
  EXPECT_EQ(pic.width, 640u);
  EXPECT_EQ(svc_catpture_release_frame(&pic), 0);
  ASSERT_EQ(svc_capture_stop(1), 0);
  ASSERT_TRUE(wait_until([&] { return seen(1) >= hs + 10; }, 15000ms)) << "sub resumes";

  // Users leave; the last one stops the capture and its encoder channels.
  EXPECT_EQ(media_rec_stop(0), 0);
  EXPECT_EQ(media_rec_stop(2), 0);
  EXPECT_EQ(media_rec_status(), 2);
  const size_t left = seen(0);
  ASSERT_TRUE(wait_until([&] { return seen(0) >= left + 10; }, 15000ms)) << "user 1 still receives";
  EXPECT_EQ(media_rec_stop(1), 0);
  EXPECT_EQ(media_rec_status(), 1);
  for (int ch = 0; ch < 2; ++ch) {
    VencHeaderDataS hdr{};
    EXPECT_NE(ZQ_MPI_VENC_GetH264SpsPpsInfo(ch, &hdr), 0) << "encoder channel " << ch << " destroyed";
  }
  EXPECT_NE(svc_catpture_get_frame(&pic), 0) << "the sub capture channel is disabled";

  // Lending without capture: two holders, then none; a stop below zero
  // leaves the count at zero.
  ASSERT_EQ(svc_capture_start(0, 0), 0);
  ASSERT_EQ(svc_capture_start(0, 0), 0);
  ASSERT_EQ(svc_capture_stop(0), 0);
  ASSERT_EQ(get_picture(&pic), 0) << "still one holder";
  svc_catpture_release_frame(&pic);
  ASSERT_EQ(svc_capture_stop(0), 0);
  EXPECT_NE(svc_catpture_get_frame(&pic), 0) << "no holder left";
  ASSERT_EQ(svc_capture_stop(0), 0);
  ASSERT_EQ(svc_capture_start(0, 0), 0);
  ASSERT_EQ(svc_capture_stop(0), 0);
  EXPECT_NE(svc_catpture_get_frame(&pic), 0) << "one start and one stop after the extra stop";

  // After the service is gone every entry refuses again.
  EXPECT_EQ(media_rec_deinit(), 0);
  media_sys_deinit();
  expect_no_service();
}

// Steps of a pts sequence that are not one frame period, beyond the
// frames the simulated sensor itself missed or dropped on a loaded host.
std::vector<int64_t> odd_steps(const std::vector<uint64_t>& pts, uint64_t allowance) {
  std::vector<int64_t> odd;
  uint64_t lost = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    const int64_t d = static_cast<int64_t>(pts[i] - pts[i - 1]);
    const int64_t periods = (d + 20000) / 40000;
    if (periods < 1 || std::llabs(d - periods * 40000) > 2000) odd.push_back(d);
    else lost += static_cast<uint64_t>(periods - 1);
  }
  if (lost > allowance) odd.push_back(-static_cast<int64_t>(lost));
  return odd;
}

uint64_t camera_losses() {
  const board::camsim::Counters c = board::camsim::counters();
  return c.dropped + c.missed;
}

// An encoder channel that hands over no parameter sets: its stream thread
// ends with the message and none of its frames reaches a user; the other
// channel and the audio run on. The main encoder channel is created first
// (channel 0), the sub one second (channel 1).
TEST_F(CaptureService, EncoderWithoutParameterSetsDeliversNothingOfItsChannel) {
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch == 0 ? "main encoder" : "sub encoder");
    {
      std::lock_guard<std::mutex> lock(g_counts.mutex);
      for (auto& t : g_counts.types) t.clear();
    }
    ASSERT_EQ(media_sys_init(), 0);
    ASSERT_EQ(media_rec_init(), 0);
    ZQ_MPI_VENC_EmptyHeaderFetches(ch, 1);
    testing::internal::CaptureStdout();
    const int started = media_rec_start(1, 0, count_audio, count_video);
    const int other = 1 - ch;
    const bool ran = wait_until([other] { return seen(other) >= 30 && seen(2) >= 20; }, 30000ms);
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, 0);
    ASSERT_TRUE(ran) << "the other channel and the audio keep running";
    EXPECT_NE(log.find("Get h264 info fail."), std::string::npos);
    EXPECT_EQ(seen(ch), 0u) << "no frame of the channel without parameter sets";
    EXPECT_EQ(types_since(other, 0).front(), 2) << "the other channel starts on a key frame";
    EXPECT_EQ(media_rec_stop(1), 0);
    EXPECT_EQ(media_rec_deinit(), 0);
    media_sys_deinit();
  }
}

// A snapshot while the sub camera gives no picture: ten tries, then null;
// the users receive every frame meanwhile (the snapshot never holds what
// the push needs), and the next snapshot once pictures come works.
TEST_F(CaptureService, SnapshotWithoutPictureIsNullAndFramesFlow) {
  ASSERT_EQ(media_sys_init(), 0);
  ASSERT_EQ(media_rec_init(), 0);
  ASSERT_EQ(media_rec_start(1, 0, count_audio, count_video), 0);
  ASSERT_TRUE(wait_until([] { return seen(0) >= 25 && seen(1) >= 25 && seen(2) >= 25; }, 30000ms));
  const size_t before = seen(0);
  ZQ_MPI_VI_StarveFrames(1, 4000);
  int size = -1;
  uint8_t* none = media_rec_take_picture(1, 640, 360, &size);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(size, -1) << "no size for a missing snapshot";
  std::free(none);
  const size_t during = seen(0) - before;
  ZQ_MPI_VI_StarveFrames(1, 0);
  EXPECT_GT(during, 0u) << "main frames delivered while the snapshot tried for a picture";
  uint8_t* jpg = media_rec_take_picture(1, 640, 360, &size);
  ASSERT_NE(jpg, nullptr) << "a snapshot once the camera gives pictures again";
  EXPECT_GT(size, 1000);
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);
  std::free(jpg);
  const size_t end = seen(0);
  ASSERT_TRUE(wait_until([end] { return seen(0) >= end + 10; }, 15000ms));
  EXPECT_EQ(media_rec_stop(1), 0);
  std::lock_guard<std::mutex> lock(g_counts.mutex);
  const uint64_t allowance = camera_losses();
  EXPECT_EQ(odd_steps(g_counts.pts[0], allowance), std::vector<int64_t>{}) << "main pts without gaps";
  const std::vector<uint64_t>& a = g_counts.pts[2];
  for (size_t i = 1; i < a.size(); ++i) ASSERT_EQ(a[i] - a[i - 1], 40000u) << "audio chunk " << i;
}

// Makes the camera play `frames` pictures of ffmpeg's 1280x720 test source
// from the file `name` in the board's sim folder `sim`; empty, or what
// went wrong.
std::string play_test_source(const std::string& sim, const std::string& name, int frames) {
  int status = -1;
  const std::string made = command_output("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                                          "-frames:v " + std::to_string(frames) + " -pix_fmt nv21 -f rawvideo " + sim +
                                          "/" + name + " 2>&1", &status);
  if (status != 0) return "ffmpeg is needed (scripts/setup installs it): " + made;
  board::camsim::set("source", name);
  return "";
}

// Both channels encode on the one video engine. With pictures that cost
// the camera next to nothing (played from a file) the encoders are what
// cannot keep up on a slow or loaded machine; the main encoder's thread
// runs at real-time priority and then always has a picture waiting. Both
// channels may lose pictures, but evenly: the main channel must not keep
// the engine to itself and starve the sub channel. (A sanitizer build's
// encoders take most of a minute for 100 pictures: the wait is generous.)
TEST_F(CaptureService, BothChannelsGetTheirShareOfTheVideoEngine) {
  ASSERT_EQ(play_test_source(root_ / "sim", "moving.yuv", 5), "");
  ASSERT_EQ(media_sys_init(), 0);
  ASSERT_EQ(media_rec_init(), 0);
  ASSERT_EQ(media_rec_start(1, 0, count_audio, count_video), 0);
  const bool ran = wait_until([] { return seen(0) >= 100 || seen(1) >= 100; }, 100000ms);
  EXPECT_EQ(media_rec_stop(1), 0);
  ASSERT_TRUE(ran) << "main " << seen(0) << ", sub " << seen(1);
  const size_t main = seen(0), sub = seen(1);
  RecordProperty("main_frames", std::to_string(main));
  RecordProperty("sub_frames", std::to_string(sub));
  EXPECT_GE(2 * sub, main) << "the sub channel got " << sub << " frames beside " << main << " main frames";
  EXPECT_GE(2 * main, sub) << "the main channel got " << main << " frames beside " << sub << " sub frames";
}

// PSNR in dB that ffmpeg gives picture `a` against picture `b` (raw
// 1280x720 yuv420p files), `b` filtered by `filter` first; -1 when ffmpeg
// gives no figure.
double ffmpeg_psnr(const std::string& a, const std::string& b, const std::string& filter) {
  const std::string raw = " -f rawvideo -pix_fmt yuv420p -s 1280x720 -i ";
  const std::string out = command_output("ffmpeg -nostdin -hide_banner" + raw + a + raw + b + " -lavfi '[1]" +
                                         filter + "[r];[0][r]psnr' -f null - 2>&1");
  const size_t at = out.find("average:");
  if (at == std::string::npos) return -1;
  return out.compare(at + 8, 3, "inf") == 0 ? 100.0 : std::atof(out.c_str() + at + 8);
}

// The mirror switch: a decoded main picture after media_isp_rotate(1)
// matches the horizontal flip of the picture before it (the camera plays
// one still picture of ffmpeg's test source).
TEST_F(CaptureService, RotateMirrorsThePicture) {
  ASSERT_EQ(play_test_source(root_ / "sim", "still.yuv", 1), "");
  ASSERT_EQ(media_sys_init(), 0);
  ASSERT_EQ(media_rec_init(), 0);
  ASSERT_EQ(media_rec_start(1, 0, count_audio, count_video), 0);
  ASSERT_TRUE(wait_until([] { return seen(0) >= 40; }, 30000ms));
  const size_t plain = seen(0);
  EXPECT_EQ(media_isp_rotate(1), 0);
  ASSERT_TRUE(wait_until([plain] { return seen(0) >= plain + 40; }, 30000ms));
  EXPECT_EQ(media_rec_stop(1), 0);
  EXPECT_EQ(media_isp_rotate(0), 0);
  {
    std::lock_guard<std::mutex> lock(g_counts.mutex);
    std::ofstream(root_ / "main.h265", std::ios::binary) << g_counts.main;
  }
  const std::string dec = root_ / "dec.yuv";
  ASSERT_EQ(command_output("ffmpeg -nostdin -v error -y -i " + root_ / "main.h265" + " -f rawvideo -pix_fmt yuv420p " +
                           dec + " 2>&1"),
            "");
  std::ifstream in(dec, std::ios::binary);
  const std::string pics((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t fs = 1280 * 720 * 3 / 2;
  ASSERT_GE(pics.size() / fs, plain + 40);
  std::ofstream(root_ / "before.yuv", std::ios::binary) << pics.substr((plain - 1) * fs, fs);
  std::ofstream(root_ / "after.yuv", std::ios::binary) << pics.substr(pics.size() - fs, fs);
  const double mirrored = ffmpeg_psnr(root_ / "after.yuv", root_ / "before.yuv", "hflip");
  const double same = ffmpeg_psnr(root_ / "after.yuv", root_ / "before.yuv", "null");
  EXPECT_GE(mirrored, 30.0) << "the picture after the switch is the mirror of the one before";
  EXPECT_LT(same, 20.0) << "and not the same picture";
  RecordProperty("mirror_psnr_db", std::to_string(mirrored));
}

}  // namespace
