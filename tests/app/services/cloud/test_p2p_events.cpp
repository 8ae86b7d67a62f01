// The P2P transfer layer's events on the real camera layer over the media
// recorder of the simulated board (no cloud): live view starts and stops
// the cloud media user, clarity is kept and answered, the ability query is
// answered; the cloud's reset request resets and reboots.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/bell_state.h"
#include "app/config.h"
#include "boot_test_support.h"
#include "kavo_ipc_ring_buffer.h"
#include "kavo_ipc_transfer.h"
#include "kavo_media_map.h"
#include "services/kavo_server.h"
#include "services/media_rec.h"
#include "services/media_svc.h"

namespace {

using boottest::BootTest;
using coretest::LogCapture;

// Sends one event with a four-word payload whose last two words are zero. The payload is local, so
// anything the callback writes back is lost; the clarity test, which checks the answers, calls the
// callback directly.
int event(int e, uint32_t w0 = 0, uint32_t w1 = 0) {
  uint32_t words[4] = {w0, w1, 0, 0};
  return __KAVO_APP_p2p_event_cb(e, words);
}

TEST(P2pEvents, ClarityIsKeptAndAnsweredAndTheAbilityQueryAnswersSeven) {
  struct Step {
    int event;
    uint32_t value;     // word 0 given
    uint32_t answer0;   // word 0 after the call
    uint32_t answer1;   // word 1 after the call
    int clarity;        // kept afterwards
  };
  // The rows run in order against one kept clarity. Setting 3 returns 0 and leaves 3 in word 0,
  // yet the kept value stays 1, so the next query overwrites its 9 with 1. Setting 0 is then kept,
  // and the ability rows leave it at 0 while answering 7 in word 1.
  const Step steps[] = {
      {TRANS_LIVE_VIDEO_CLARITY_SET, 1, 1, 0, 1},   {TRANS_LIVE_VIDEO_CLARITY_QUERY, 9, 1, 0, 1},
      {TRANS_LIVE_VIDEO_CLARITY_SET, 3, 3, 0, 1},   {TRANS_LIVE_VIDEO_CLARITY_QUERY, 9, 1, 0, 1},
      {TRANS_LIVE_VIDEO_CLARITY_SET, 0, 0, 0, 0},   {TRANS_LIVE_VIDEO_CLARITY_QUERY, 9, 0, 0, 0},
      {TRANS_ABILITY_QUERY, 5, 5, 7, 0},            {TRANS_ABILITY_QUERY, 0, 0, 7, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("event " + std::to_string(s.event) + " word " + std::to_string(s.value));
    // Word 1 starts at 0 in each step, so a 7 found there was written by this call.
    uint32_t words[4] = {s.value, 0, 0, 0};
    EXPECT_EQ(__KAVO_APP_p2p_event_cb(s.event, words), 0);
    EXPECT_EQ(words[0], s.answer0);
    EXPECT_EQ(words[1], s.answer1);
    EXPECT_EQ(kavo_live_clarity(), s.clarity);
  }
  EXPECT_EQ(__KAVO_APP_p2p_event_cb(TRANS_ABILITY_QUERY, nullptr), 0) << "a missing payload";
}

// Live view over the camera layer and the media recorder.
class LiveEvents : public BootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BootTest::SetUp());
    const std::string sim = root_("/sim");
    // Twenty seconds of silence, looped, feeds both simulated capture cards, so recording never
    // runs out of input.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + sim + "/quiet.wav' trim 0 20").c_str()), 0);
    std::ofstream(sim + "/c0d0-capture.conf") << "file=" << sim << "/quiet.wav\nloop=1\n";
    std::ofstream(sim + "/c1d0-capture.conf") << "file=" << sim << "/quiet.wav\nloop=1\n";
    IpcMediaParam p{};
    p.width = 1280, p.height = 720, p.fps = 25;
    p.main_bitrate = 768000, p.main_codec = 7, p.sub_bitrate = 320000, p.sub_codec = 6;
    p.audio_codec = 4, p.sample_rate = 8000, p.sample_bits = 16, p.channels = 1;
    // The result is ignored on purpose: without credentials the call reports failure, but the
    // binding it leaves is what the live events work through.
    ipc_init("kavo", &p);  // no credentials: the layer binds, the cloud stays off
    KavoMediaMap m;
    ASSERT_EQ(kavo_media_map(&p, &m), 0);
    kavo_media_info_fill(&p, &m);
    ASSERT_EQ(media_sys_init(), 0);
    // Taking the recorder down first makes the init below start from a stopped one, whatever state
    // it was in.
    media_rec_deinit();
    ASSERT_EQ(media_rec_init(), 0);
  }
  void TearDown() override {
    // A test that fails between start and stop leaves its media user on, so users 0 to 2 are
    // stopped before the recorder and the media system go down. The base fixture goes last, the
    // reverse of SetUp.
    for (int user = 0; user < 3; ++user) media_rec_stop(user);
    media_rec_deinit();
    media_sys_deinit();
    BootTest::TearDown();
  }
};

// One start/stop event pair; `slot` is sent as word 0 of both.
struct LiveCase {
  const char* name;
  int start, stop;
  uint32_t slot;
};

class LiveEventPair : public LiveEvents, public testing::WithParamInterface<LiveCase> {};

TEST_P(LiveEventPair, StartsAndStopsTheCloudMediaUser) {
  const LiveCase& c = GetParam();
  LogCapture logs;
  // Status 1 is the recorder up with no capture for the cloud user, 2 is capturing; starting from
  // 1 shows that the event caused the change.
  EXPECT_EQ(media_rec_status(), 1);
  EXPECT_EQ(event(c.start, c.slot, 1), 0);
  EXPECT_EQ(media_rec_status(), 2) << "the cloud media user captures";
  EXPECT_EQ(Bell_callState_get(), 1);
  EXPECT_TRUE(logs.contains("send kavo event: 3")) << "the device information went to the cloud";
  EXPECT_EQ(event(c.stop, c.slot, 1), 0);
  EXPECT_EQ(media_rec_status(), 1) << "the last viewer left";
  EXPECT_EQ(Bell_callState_get(), 0);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Events, LiveEventPair,
                         testing::Values(LiveCase{"live_video", TRANS_LIVE_VIDEO_START, TRANS_LIVE_VIDEO_STOP, 0},
                                         LiveCase{"streaming", TRANS_STREAMING_START, TRANS_STREAMING_STOP, 3}),
                         [](const testing::TestParamInfo<LiveCase>& i) { return std::string(i.param.name); });

TEST_F(LiveEvents, LiveAudioOnlyLogs) {
  LogCapture logs;
  EXPECT_EQ(event(TRANS_LIVE_AUDIO_START, 2), 0);
  EXPECT_EQ(event(TRANS_LIVE_AUDIO_STOP, 2), 0);
  EXPECT_TRUE(logs.contains("Dbg:chn[2] audio start"));
  EXPECT_TRUE(logs.contains("Dbg:chn[2] audio stop"));
  EXPECT_EQ(media_rec_status(), 1) << "no capture for live audio alone";
  EXPECT_EQ(Bell_callState_get(), 0);
}

// The cloud's factory reset: the next start restores the factory
// configuration.
TEST_F(LiveEvents, ResetSavesCloudOffFlagsResetAndReboots) {
  // Saving 1 first means the `cloud_cfg=0` found later can only come from the reset. The
  // pending-save flag is raised for the same reason: it must be seen to drop.
  Config_cloud_cfg_set(1);
  ASSERT_EQ(Config_para_save(), 0);
  Bell_cfgSave_set(1);
  LogCapture logs;
  IPC_APP_Reset_System_CB(0);
  EXPECT_TRUE(logs.contains("reset ipc success. please restart the ipc 0"));
  EXPECT_TRUE(logs.contains("curr event:6"));
  EXPECT_EQ(key("Doorbell"), "reset");
  EXPECT_EQ(Bell_cfgSave_get(), 0) << "no save left pending";
  const std::string cfg = coretest::read_file(host("/mnt/UDISK/config.cfg"));
  // The leading newline ties the match to the start of a line, so a longer key ending in
  // `cloud_cfg` cannot satisfy it.
  EXPECT_NE(cfg.find("\ncloud_cfg=0"), std::string::npos) << cfg;
  EXPECT_EQ(reboots_, 1);
  EXPECT_NE(coretest::read_file(host("/run/reboot")).find("reboot"), std::string::npos);
}

TEST_F(LiveEvents, RestartRequestReboots) {
  LogCapture logs;
  IPC_APP_Restart_Process_CB();
  EXPECT_TRUE(logs.contains("sdk internal restart request"));
  EXPECT_EQ(reboots_, 1);
}

}  // namespace
