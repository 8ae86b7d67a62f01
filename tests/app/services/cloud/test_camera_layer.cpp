// The camera layer and its cloud backend without a cloud: the media
// mapping handed to the SDK, the TZ text, the refused inputs, the channel
// report, credentials and the identity file, and live-view viewer counting
// over the real media recorder on the simulated board (frames reaching the
// SDK ring). Each test runs in a process of its own (the layer's context
// lives as long as the process).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bell_state.h"
#include "app/log.h"
#include "board/kxuuid.h"
#include "board_root_fixture.h"
#include "kavo_ipc_ring_buffer.h"
#include "kavo_media_map.h"
#include "services/kavo_server.h"
#include "services/media_rec.h"
#include "services/media_svc.h"
#include "simcard_asound_conf.h"

namespace {

std::mutex g_log_mutex;
std::string g_log;

void log_hook(int, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log += text;
}

std::string log_text() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The media parameters the device core hands over.
IpcMediaParam defaults() {
  IpcMediaParam p;
  std::memset(&p, 0, sizeof p);
  p.width = 1280, p.height = 720, p.fps = 25;
  p.main_bitrate = 768000, p.main_codec = 7, p.sub_bitrate = 320000, p.sub_codec = 6;
  p.audio_codec = 4, p.sample_rate = 8000, p.sample_bits = 16, p.channels = 1;
  return p;
}

class CameraLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    app_log_set_hook(log_hook, nullptr);
    ASSERT_NE(Bell_data_create(), nullptr);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  void TearDown() override {
    Bell_data_destroy();
    app_log_set_hook(nullptr, nullptr);
  }
  TempBoardRoot root_;
};

}  // namespace

TEST_F(CameraLayer, MediaParametersMapToTheSdkSteps) {
  struct Row {
    uint32_t main_bps, sub_bps;
    uint32_t main_kbps, sub_kbps;
  } rows[] = {
      {768000, 320000, 1024, 256},  // the defaults: no 768 step on the main stream
      {1000000, 320000, 1024, 256}, {800000, 800000, 1024, 768}, {50000, 50000, 1536, 1536},
      {64000, 127999, 64, 64},      {1535999, 1024000, 1024, 1024}, {1536000, 1536000, 1536, 1536},
      {767999, 767999, 512, 512},
  };
  for (const Row& r : rows) {
    IpcMediaParam p = defaults();
    p.main_bitrate = r.main_bps;
    p.sub_bitrate = r.sub_bps;
    KavoMediaMap m;
    ASSERT_EQ(kavo_media_map(&p, &m), 0);
    EXPECT_EQ(m.main_kbps, r.main_kbps) << r.main_bps;
    EXPECT_EQ(m.sub_kbps, r.sub_kbps) << r.sub_bps;
  }
  IpcMediaParam p = defaults();
  KavoMediaMap m;
  ASSERT_EQ(kavo_media_map(&p, &m), 0);
  kavo_media_info_fill(&p, &m);
  const ipc_media_info_t& s = s_media_info;
  EXPECT_EQ(s.video_codec[0], 4u) << "main H.265";
  EXPECT_EQ(s.video_codec[1], 2u) << "sub H.264";
  EXPECT_EQ(s.video_bitrate[0], 1024u);
  EXPECT_EQ(s.video_bitrate[1], 256u);
  EXPECT_EQ(s.video_width[0] * 10000 + s.video_height[0], 1280u * 10000 + 720);
  EXPECT_EQ(s.video_width[1] * 10000 + s.video_height[1], 640u * 10000 + 480);
  EXPECT_EQ(s.video_gop[0], 50u);
  EXPECT_EQ(s.audio_codec[9], 105u);
  EXPECT_EQ(s.audio_sample[9], 8000u);
  EXPECT_EQ(s.audio_databits[9], 16u);
  EXPECT_EQ(s.audio_channel[9], 0u) << "mono";
  std::vector<int> enabled;
  for (int ch = 0; ch < IPC_MEDIA_CHANNEL_NUM; ++ch)
    if (s.channel_enable[ch]) enabled.push_back(ch);
  EXPECT_EQ(enabled, (std::vector<int>{0, 1, 9}));

  // Audio the SDK does not take.
  struct Bad {
    uint32_t codec, rate, bits, channels;
  } bad[] = {{6, 8000, 16, 1}, {4, 7999, 16, 1}, {4, 48001, 16, 1}, {4, 8000, 12, 1}, {4, 8000, 16, 3}};
  for (const Bad& b : bad) {
    IpcMediaParam q = defaults();
    q.audio_codec = b.codec, q.sample_rate = b.rate, q.sample_bits = b.bits, q.channels = b.channels;
    EXPECT_EQ(kavo_media_map(&q, &m), -1) << b.codec << " " << b.rate << " " << b.bits << " " << b.channels;
  }
}

// A start with audio the SDK does not take fails before anything starts:
// no ring channel, no SDK.
TEST_F(CameraLayer, StartWithUnsupportedAudioFailsAndStartsNothing) {
  ASSERT_EQ(uuid_write("kvdv0123456789abcdef", "Ak49secretAuthKey0123456789abcde", "pk49secretPkey01"), 0);
  for (uint32_t codec_rate : {6u, 7999u}) {
    IpcMediaParam p = defaults();
    if (codec_rate == 6)
      p.audio_codec = 6;
    else
      p.sample_rate = 7999;
    EXPECT_EQ(kavo_init(&p), -1);
    EXPECT_EQ(kavo_ipc_ring_buffer_count_inited(), 0);
  }
  EXPECT_EQ(count(log_text(), "check fail:ret == 0"), 4u) << log_text();
  EXPECT_EQ(count(log_text(), "Net status"), 0u);
}

TEST_F(CameraLayer, TimeZoneText) {
  struct Row {
    int zone;
    const char* tz;
  } rows[] = {{28800, "GMT-8:00"}, {-18000, "GMT+5:00"}, {-12600, "GMT+3:30"}, {19800, "GMT-5:30"},
              {0, "GMT+0:00"},     {-45900, "GMT+12:45"}, {3600, "GMT-1:00"}};
  for (const Row& r : rows) {
    char tz[32];
    kavo_tz_text(r.zone, tz, sizeof tz);
    EXPECT_STREQ(tz, r.tz) << r.zone;
  }
  kavo_set_timezone(-12600);
  EXPECT_STREQ(std::getenv("TZ"), "GMT+3:30");
}

TEST_F(CameraLayer, RefusedInputs) {
  IpcMediaParam p = defaults();
  EXPECT_EQ(ipc_init("tuya", &p), -1);
  EXPECT_NE(log_text().find("Not found tuya ipc server."), std::string::npos) << log_text();
  EXPECT_EQ(ipc_init("kavo", nullptr), -1);
  EXPECT_EQ(ipc_init(nullptr, &p), -1);
  // No context bound: the operations refuse.
  EXPECT_EQ(ipc_preview_stop(0), -1);
  EXPECT_EQ(ipc_report_event(129, 0), -1);
  EXPECT_EQ(ipc_sync_time(), -1);
  EXPECT_EQ(ipc_mqtt_status(), 0);
  EXPECT_EQ(ipc_local_rec_status(), 0);

  IpcStreamFrame f;
  std::memset(&f, 0, sizeof f);
  f.kind = 2;
  EXPECT_EQ(kavo_stream_post(&f), -1);
  EXPECT_EQ(kavo_stream_post(nullptr), -1);
  const char pic[4] = {1, 2, 3, 4};
  EXPECT_EQ(kavo_request(pic, sizeof pic, 2), -1);
  EXPECT_EQ(kavo_request(nullptr, 0, 3), -1);
  EXPECT_EQ(kavo_ioctl(10, 0, nullptr), -1);
  EXPECT_EQ(kavo_ioctl(5, 0, nullptr), -1) << "SD events are not served yet";
  IpcInfo info{};
  EXPECT_EQ(kavo_get_info(nullptr), -1);
  kavo_deinit();
  EXPECT_EQ(kavo_get_info(&info), -1) << "no SDK version before the start";
}

TEST_F(CameraLayer, ChannelReport) {
  char buf[256];
  std::strcpy(buf, "untouched");
  EXPECT_EQ(ipc_channel_report(3, 0, 0, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_NE(log_text().find("IPC_sensorid_to_channel fail. device:3"), std::string::npos);
  EXPECT_EQ(ipc_channel_report(0, 0, 0, nullptr, 0), -1);
  struct Row {
    int device, channel;
  } rows[] = {{5, 1}, {0, 0}};
  for (const Row& r : rows) {
    ASSERT_EQ(ipc_channel_report(r.device, 7, 1, buf, sizeof buf), 0);
    const std::string want = std::string("{\\\"res\\\":\\1\\,\\\"err\\\":\\7\\,\\\"cc\\\":\\") +
                             std::to_string(r.channel) + "\\,\\\"chs\\\":[{\\\"id\\\":\\0\\,\\\"n\\\":\\\"DOOR\\\"}]}";
    EXPECT_EQ(std::string(buf), want) << r.device;
  }
  // After a report the map holds sensor 0 on channel 0 only.
  EXPECT_EQ(ipc_sensorid_to_channel(0), 0);
  EXPECT_EQ(ipc_channel_to_sensorid(0), 0);
  EXPECT_EQ(ipc_sensorid_to_channel(1), -1);
  EXPECT_EQ(ipc_sensorid_to_channel(5), -1);
  EXPECT_EQ(ipc_channel_to_sensorid(-1), -1);
  EXPECT_EQ(ipc_channel_report(1, 0, 0, buf, 16), -1);
}

// Credentials: without a provisioned UUID and auth key the cloud stays off
// (logged, status LED offline); a stored product key that is not 16
// characters gives way to the build's; the identity file carries product
// key and UUID, never the auth key, with mode 0600; logs show identifiers
// only masked.
TEST_F(CameraLayer, Credentials) {
  IpcMediaParam p = defaults();
  root_.write("/run/led/status", "1\n");
  EXPECT_EQ(kavo_init(&p), -1);
  const std::string off = log_text();
  EXPECT_NE(off.find("no provisioned UUID and auth key"), std::string::npos) << off;
  EXPECT_NE(off.find("curr event:5"), std::string::npos) << off;
  EXPECT_EQ(off.find("Init Value"), std::string::npos) << "nothing started";
  EXPECT_EQ(kavo_ipc_ring_buffer_count_inited(), 0);

  const char* kUuid = "kvdv0123456789abcdef";
  const char* kKey = "Ak49secretAuthKey0123456789abcde";
  struct Row {
    const char* stored_pid;
    std::string want;
  } rows[] = {{"pk49secretPkey0", kavo_get_default_pid()}, {"pk49secretPkey01", "pk49secretPkey01"}};
  std::filesystem::create_directories(root_.host("/mnt/sdcard"));
  Bell_tfMount_set(1);
  for (const Row& r : rows) {
    ASSERT_EQ(uuid_write(kUuid, kKey, r.stored_pid), 0);
    p = defaults();
    p.audio_codec = 9;  // the start stops at the media mapping, after the credentials
    EXPECT_EQ(kavo_init(&p), -1);
    EXPECT_EQ(std::string(s_mgr_info.product_key), r.want) << r.stored_pid;
    EXPECT_STREQ(s_mgr_info.uuid, kUuid);
    EXPECT_STREQ(p.auth_key, "") << "the key leaves the parameter record";
    EXPECT_EQ(root_.read("/mnt/sdcard/.uuid"), "pid:" + r.want + "  uuid:" + kUuid);
    struct stat st;
    ASSERT_EQ(stat(root_.host("/mnt/sdcard/.uuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(root_.host("/mnt/sdcard/.uuid.tmp")));
  const std::string all = log_text();
  EXPECT_EQ(all.find(kKey), std::string::npos);
  EXPECT_EQ(all.find(kUuid), std::string::npos);
  EXPECT_EQ(all.find("pk49secretPkey01"), std::string::npos);
  EXPECT_NE(all.find("Init Value.uuid kvdv****"), std::string::npos) << all;
  EXPECT_NE(all.find("KAVO PID:pk49****"), std::string::npos) << all;
}

// Live view over the real recorder: each start counts a viewer and enables
// media user 1, whose frames reach the SDK ring; stopping one of two
// viewers keeps capture, the last stop ends it and the call state; a stop
// with no viewer counted runs the full stop.
TEST_F(CameraLayer, ViewerCounting) {
  const std::string sim = root_ / "sim";
  std::filesystem::create_directories(sim);
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  std::system(("sox -n -r 8000 -c 1 -b 16 '" + sim + "/quiet.wav' trim 0 20").c_str());
  std::ofstream(sim + "/c0d0-capture.conf") << "file=" << sim << "/quiet.wav\nloop=1\n";
  std::ofstream(sim + "/c1d0-capture.conf") << "file=" << sim << "/quiet.wav\nloop=1\n";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);

  IpcMediaParam p = defaults();
  EXPECT_EQ(ipc_init("kavo", &p), -1) << "no credentials: the backend does not start";
  // The frames' way into the ring, as the backend's start sets it up.
  KavoMediaMap m;
  ASSERT_EQ(kavo_media_map(&p, &m), 0);
  kavo_media_info_fill(&p, &m);
  ASSERT_EQ(kavo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(kavo_ipc_ring_buffer_init(1, 256, 25, 0, nullptr), 0);
  ASSERT_EQ(kavo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);

  media_sys_init();
  ASSERT_EQ(media_rec_init(), 0);
  EXPECT_EQ(media_rec_status(), 1);

  // A stop with no viewer counted: the full stop, nothing goes negative.
  Bell_callState_set(1);
  EXPECT_EQ(ipc_preview_stop(0), 0);
  EXPECT_EQ(Bell_callState_get(), 0);
  EXPECT_EQ(count(log_text(), "have "), 0u);

  ASSERT_EQ(ipc_preview_start(), 0);
  EXPECT_EQ(Bell_callState_get(), 1);
  EXPECT_EQ(Bell_callTimeout_get(), -1);
  EXPECT_EQ(media_rec_status(), 2);
  ASSERT_EQ(ipc_preview_start(), 0);
  using namespace std::chrono;
  const auto end = steady_clock::now() + seconds(20);
  ring_buffer_node_t* main = nullptr;
  ring_buffer_node_t* sub = nullptr;
  while ((main == nullptr || sub == nullptr) && steady_clock::now() < end) {
    if (!main) main = kavo_ipc_ring_buffer_get_video_frame(0, 5, 0);
    if (!sub) sub = kavo_ipc_ring_buffer_get_video_frame(1, 6, 0);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(main, nullptr) << "main frames reach ring channel 0";
  ASSERT_NE(sub, nullptr) << "sub frames reach ring channel 1";
  EXPECT_EQ(main->type, E_VIDEO_I_FRAME) << "a reader starts at a key frame";

  EXPECT_EQ(ipc_preview_stop(0), 0);
  EXPECT_NE(log_text().find("have 1 phone connect indoor."), std::string::npos) << log_text();
  EXPECT_EQ(media_rec_status(), 2) << "capture continues for the second viewer";
  EXPECT_EQ(Bell_callState_get(), 1);
  EXPECT_EQ(ipc_preview_stop(0), 0);
  EXPECT_EQ(media_rec_status(), 1) << "the last viewer gone: media user 1 off";
  EXPECT_EQ(Bell_callState_get(), 0);
  EXPECT_EQ(count(log_text(), "have "), 1u);
  EXPECT_EQ(ipc_preview_stop(0), 0);
  EXPECT_EQ(count(log_text(), "have "), 1u) << "the counter stayed at 0";

  media_rec_deinit();
  media_sys_deinit();
  unsetenv("ALSA_CONFIG_PATH");
}

// A call while the camera gives no snapshot sends the door picture of the
// resources; without that file the event sends nothing. One job runs at a
// time: the next report waits for it.
TEST_F(CameraLayer, EventPictureFallsBackToTheDoorPicture) {
  IpcMediaParam p = defaults();
  EXPECT_EQ(ipc_init("kavo", &p), -1) << "no credentials: the backend does not start";
  const std::string jpeg = "\xff\xd8\xff\xe0 door picture \xff\xd9";
  struct Row {
    bool file;
    const char* want;    // in the job's log
    const char* absent;
  } rows[] = {{false, "/usr/res/call/req_door1.jpg file not exist.", "send kavo event"},
              {true, "send kavo event: 0", "file not exist"}};
  for (const Row& r : rows) {
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    if (r.file) root_.write("/usr/res/call/req_door1.jpg", jpeg);
    ASSERT_EQ(ipc_report_event(129, 0), 0);
    ASSERT_EQ(ipc_report_event(130, 1), 0) << "waits for the running job";
    ASSERT_EQ(ipc_report_event(0, 0), 0);  // no action
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(log_text(), "<<--") < 3 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string log = log_text();
    EXPECT_EQ(count(log, "<<--"), 3u) << log;
    EXPECT_EQ(count(log, "snapshot fail"), 3u) << log;
    EXPECT_NE(log.find(r.want), std::string::npos) << log;
    EXPECT_EQ(log.find(r.absent), std::string::npos) << log;
    if (r.file) {
      EXPECT_EQ(count(log, "send kavo event: 0"), 1u);
      EXPECT_EQ(count(log, "send kavo event: 1"), 1u);
    }
  }
}
