// The capture service and the recorder on the simulated board (camera, ISP,
// video engine, sound card): entries without a service, the second start,
// user slots, key frames on a repeated start, lending and holding the sub
// capture channel, the ISP tuning switch, the microphone volume, and the
// channels torn down when the last user leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_root_fixture.h"
#include "mpp/mpi_venc.h"
#include "services/media_rec.h"
#include "services/media_svc.h"
#include "services/svc_media.h"
#include "simcard_asound_conf.h"

namespace {

using namespace std::chrono_literals;

struct Counts {
  std::mutex mutex;
  std::vector<int> types[3];  // main, sub: IpcVideoFrame types; audio: sizes
};
Counts g_counts;

int count_video(void*, IpcVideoFrame* v) {
  std::lock_guard<std::mutex> lock(g_counts.mutex);
  g_counts.types[v->channel].push_back(v->type);
  return 0;
}
int count_audio(void*, IpcAudioFrame* a) {
  std::lock_guard<std::mutex> lock(g_counts.mutex);
  g_counts.types[2].push_back(a->size);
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
    std::lock_guard<std::mutex> lock(g_counts.mutex);
    for (auto& t : g_counts.types) t.clear();
  }
  void TearDown() override {
    for (int id = 0; id < 4; ++id) media_rec_stop(id);
    media_rec_deinit();
    media_sys_deinit();
    unsetenv("ALSA_CONFIG_PATH");
  }
  TempBoardRoot root_;
};

TEST_F(CaptureService, EntriesWithoutAServiceRefuse) {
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
  EXPECT_EQ(media_rec_stop(1), 0) << "media no start";
  ASSERT_EQ(media_rec_start(1, 0, count_audio, count_video), 0);
  EXPECT_EQ(media_rec_status(), 2);
  ASSERT_EQ(media_rec_start(0, 0, nullptr, ignore_video), 0);
  ASSERT_EQ(media_rec_start(2, 0, nullptr, ignore_video), 0);
  EXPECT_EQ(media_rec_start(3, 0, nullptr, ignore_video), -1) << "a fourth user";
  ASSERT_TRUE(wait_until([] { return seen(0) >= 30 && seen(1) >= 30 && seen(2) >= 20; }, 8000ms));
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
  ASSERT_TRUE(wait_until([&] { return seen(0) >= m0 + 3 && seen(1) >= s0 + 3; }, 3000ms));
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<int> t = types_since(ch, ch == 0 ? m0 : s0);
    const bool key = t[0] == 2 || t[1] == 2 || t[2] == 2;
    EXPECT_TRUE(key) << "channel " << ch << ": " << t[0] << t[1] << t[2];
  }

  // Holding the sub capture channel pauses the sub stream only.
  ASSERT_EQ(svc_capture_start(0, 1), 0);
  std::this_thread::sleep_for(300ms);  // frames already in the encoder come out
  const size_t hm = seen(0), hs = seen(1);
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(seen(0), hm + 10) << "main keeps running";
  EXPECT_EQ(seen(1), hs) << "sub pauses while held";
  VIDEO_FRAME_INFO_S pic{};
  ASSERT_EQ(svc_catpture_get_frame(&pic), 0);
  EXPECT_EQ(pic.width, 640u);
  EXPECT_EQ(svc_catpture_release_frame(&pic), 0);
  ASSERT_EQ(svc_capture_stop(1), 0);
  ASSERT_TRUE(wait_until([&] { return seen(1) >= hs + 10; }, 3000ms)) << "sub resumes";

  // Users leave; the last one stops the capture and its encoder channels.
  EXPECT_EQ(media_rec_stop(0), 0);
  EXPECT_EQ(media_rec_stop(2), 0);
  EXPECT_EQ(media_rec_status(), 2);
  const size_t left = seen(0);
  ASSERT_TRUE(wait_until([&] { return seen(0) >= left + 10; }, 3000ms)) << "user 1 still receives";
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
  ASSERT_EQ(svc_catpture_get_frame(&pic), 0) << "still one holder";
  svc_catpture_release_frame(&pic);
  ASSERT_EQ(svc_capture_stop(0), 0);
  EXPECT_NE(svc_catpture_get_frame(&pic), 0) << "no holder left";
  ASSERT_EQ(svc_capture_stop(0), 0);
  ASSERT_EQ(svc_capture_start(0, 0), 0);
  ASSERT_EQ(svc_capture_stop(0), 0);
  EXPECT_NE(svc_catpture_get_frame(&pic), 0) << "one start and one stop after the extra stop";
}

}  // namespace
