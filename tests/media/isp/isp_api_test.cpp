// ISP API, server thread and per-frame run over the simulated camera.
#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "isp/isp.h"
#include "isp_ctx.h"
#include "isp_test_support.h"
#include "isp_tuning.h"

namespace {

// Runs the ISP library against the simulated camera and judges it from outside, by return codes,
// captured log lines, thread names in /proc and the simulator's counters. The IspApi tests go
// through the public calls on ISP 0, whose user count is shared by the whole process, so each test
// has to give back what it took. A frame test needs isp_init, isp_run and then a streaming
// Capture, after which the register image last loaded can be read back word by word. The later
// tests skip the thread and call the configuration lookup and a context of their own directly.
constexpr uint32_t kNM12 = v4l2_fourcc('N', 'M', '1', '2');

// Counts this process's threads by comparing each task's comm text with the name. It gives -1 when
// the task list cannot be opened, so a check for 0 threads cannot pass by accident.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string c;
    std::getline(comm, c);
    // The comparison adds 0 or 1. A thread that ended after readdir listed it leaves an empty
    // string, which matches no real name.
    n += c == name;
  }
  closedir(d);
  return n;
}

// Give-up bound for waits on a number of frames: the counts are the
// judgement, and an emulated or loaded host delivers frames far slower than
// the camera's 25 per second.
constexpr int kFramesWaitMs = 30000;

// A joined thread can still be listed for a moment under a user-mode
// emulator (it reports the thread's end before the host thread is gone), so
// "no ISP thread" is waited for, briefly.
bool eventually(const std::function<bool()>& cond, int ms) {
  // Polls every 20 ms, so 1000 ms means 50 tries; the time spent inside cond is not counted
  // against the bound.
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the final sleep; with a bound under 20 ms it is the only one.
  return cond();
}

// Reads four bytes in host order through memcpy, so the offset needs no alignment. The caller must
// keep off + 4 within the image.
uint32_t word(const std::vector<uint8_t>& img, size_t off) {
  uint32_t w;
  std::memcpy(&w, img.data() + off, 4);
  return w;
}

class IspApi : public BoardRoot {
 protected:
  void TearDown() override {
    // A failed ASSERT leaves the test early with users still counted. Each isp_exit gives up one
    // of them, and the temperature turns negative once none is left, which ends the loop. This
    // must come before the base class resets the simulator and deletes the root.
    while (isp_exit(0) == 0 && isp_get_temp(0) >= 0) {
    }
    isp_media_exit();
    BoardRoot::TearDown();
  }
};

TEST_F(IspApi, OtherIdsAndCallsBeforeInitAreRefused) {
  isp_sensor_info info{};
  int params[2];
  std::vector<uint8_t> buf(ISP_STATS_BLOCK_SIZE);
  for (int id : {1, -1}) {
    EXPECT_EQ(isp_init(id), -1);
    EXPECT_EQ(isp_run(id), -1);
    EXPECT_EQ(isp_stop(id), -1);
    EXPECT_EQ(isp_exit(id), -1);
    EXPECT_EQ(isp_reset(id, 0), -1);
    EXPECT_EQ(isp_update(id), -1);
    EXPECT_EQ(isp_set_fps(id, 25), -1);
    EXPECT_EQ(isp_get_sensor_info(id, &info), -1);
    EXPECT_EQ(isp_get_temp(id), -1);
    EXPECT_EQ(isp_get_ctx_stat1(id), -1);
    EXPECT_EQ(isp_stats_req(id, buf.data()), -1);
    EXPECT_EQ(isp_get_imageparams(id, params), -1);
    EXPECT_EQ(isp_save_ctx(id), -1);
  }
  testing::internal::CaptureStdout();
  // Id 0 is a valid one, so this refusal comes from the missing isp_init, and the log line tells
  // it from the refusals above.
  EXPECT_EQ(isp_run(0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("isp0 device is NULL!"), std::string::npos);
  EXPECT_EQ(isp_exit(0), 0);  // nothing to tear down
  EXPECT_EQ(threads_named("isp_thread"), 0);
}

// Two init and run pairs share one server thread. The first exit only lowers the count; the thread
// is gone after the stop and the second exit.
TEST_F(IspApi, InitRunAndExitAreCounted) {
  ASSERT_EQ(isp_init(0), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(isp_run(0), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ISP]create isp0 server thread!"), std::string::npos);
  EXPECT_TRUE(eventually([] { return threads_named("isp_thread") == 1; }, 1000));
  // A second user raises the count only.
  EXPECT_EQ(isp_init(0), 0);
  EXPECT_EQ(isp_run(0), 0);
  EXPECT_EQ(threads_named("isp_thread"), 1);
  isp_sensor_info info{};
  EXPECT_EQ(isp_get_sensor_info(0, &info), 0);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
  EXPECT_EQ(isp_get_temp(0), 45);
  EXPECT_EQ(isp_exit(0), 0);
  EXPECT_EQ(threads_named("isp_thread"), 1);  // the first user still holds it
  EXPECT_EQ(isp_stop(0), 0);
  EXPECT_EQ(isp_exit(0), 0);
  EXPECT_TRUE(eventually([] { return threads_named("isp_thread") == 0; }, 2000));
  // The temperature is refused again after the last exit, the same sign TearDown waits for.
  EXPECT_EQ(isp_get_temp(0), -1);
}

TEST_F(IspApi, EachFrameLoadsTheRegisterImage) {
  ASSERT_EQ(isp_init(0), 0);
  // Baseline taken before the thread starts, so the loads counted below come on top of the initial
  // image.
  const uint64_t at_init = board::camsim::counters().loads;
  EXPECT_GE(at_init, 1u);  // the initial image
  ASSERT_EQ(isp_run(0), 0);
  Capture cap;
  ASSERT_EQ(cap.open(0, kNM12, 640, 480, 25, 4), 0);
  // Ten further loads take about 0.4 s at 25 frames per second; the bound is only for slow hosts.
  ASSERT_TRUE(eventually([&] { return board::camsim::counters().loads >= at_init + 10; }, kFramesWaitMs));
  // The thread keeps running while the counters are copied, so the frame counts are checked as
  // lower bounds.
  const board::camsim::Counters c = board::camsim::counters();
  EXPECT_EQ(c.last_load_size, 78400u);
  EXPECT_GE(c.stats_reads, 10u);
  EXPECT_GE(c.sensor_requests, 1u);
  const std::vector<uint8_t> img = board::camsim::last_load();
  // Only the masked bits are judged: 0x0FFE is bits 1 to 11 and 0x2000 is bit 13. Other bits may
  // have either value.
  EXPECT_EQ(word(img, 0x020) & 0x2FFEu, 0x2FFEu);  // tables 1..11 and bit 13
  EXPECT_EQ(word(img, 0x000), 0x173u);
  EXPECT_EQ(word(img, 0x004), 0x530000u);
  EXPECT_EQ(word(img, 0x1B0), 0xA0u);
  for (uint32_t off : {0x104u, 0x108u, 0x1ECu, 0x1F0u}) EXPECT_EQ(word(img, off), 0x200020u) << off;
  // Digital gains follow the AE (1/1024): R and Gr alike, near 1x.
  EXPECT_EQ(word(img, 0x360) >> 16, word(img, 0x360) & 0xFFFF);
  // The tolerance of 256 allows gains from 0.75x to 1.25x.
  EXPECT_NEAR(static_cast<double>(word(img, 0x360) & 0xFFFF), 1024, 256);
  EXPECT_EQ(word(img, 0x374), 0x1000100u);
  EXPECT_EQ(word(img, 0x378), 4095u);
  // Entry 73 lies at 0x86C + 292 = 0x990, the last word before the table read next at 0x994.
  EXPECT_EQ(word(img, 0x86C + 4 * 73), 0x1000100u);
  EXPECT_EQ(word(img, 0x994 + 4 * 8), 0x80808080u);
  // Stream off: the driver's event ends the loop.
  cap.close();
  // No isp_stop was called, so the thread has to end by itself. The user count is still held and
  // needs the isp_exit below.
  EXPECT_TRUE(eventually([] { return threads_named("isp_thread") == 0; }, 2000));
  EXPECT_EQ(isp_exit(0), 0);
}

TEST_F(IspApi, CaptureStallDoesNotEndTuning) {
  ASSERT_EQ(isp_init(0), 0);
  ASSERT_EQ(isp_run(0), 0);
  Capture cap;
  ASSERT_EQ(cap.open(0, kNM12, 320, 240, 25, 4), 0);
  // Lets the loop get going first, so that the stall hits a running stream and not the start-up.
  ASSERT_TRUE(eventually([] { return board::camsim::counters().loads > 5; }, kFramesWaitMs));
  testing::internal::CaptureStdout();
  board::camsim::set("stall_ms", "4000");
  // Wakes 200 ms before the 4000 ms are over, so the count taken next is a baseline from within
  // the stall and the ten loads after it show the recovery.
  std::this_thread::sleep_for(std::chrono::milliseconds(3800));
  const uint64_t during = board::camsim::counters().loads;
  ASSERT_TRUE(eventually([&] { return board::camsim::counters().loads > during + 10; }, kFramesWaitMs))
      << "tuning did not resume after the stall";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("isp0 event select timeout"), std::string::npos) << out;
  EXPECT_EQ(threads_named("isp_thread"), 1);
  EXPECT_EQ(isp_stop(0), 0);
  EXPECT_EQ(isp_exit(0), 0);
  EXPECT_TRUE(eventually([] { return threads_named("isp_thread") == 0; }, 2000));
}

TEST_F(IspApi, SaveContextToTheCard) {
  ASSERT_EQ(isp_init(0), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(isp_save_ctx(0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ISP_WARN]sdcard is not mounted!!!"), std::string::npos);
  // An ofstream creates no directories, so both must exist before the mount table is written.
  std::filesystem::create_directories(root_ + "/proc");
  std::filesystem::create_directories(root_ + "/mnt/sdcard");
  // A card at another mount point whose name begins the same is no card.
  std::ofstream(root_ + "/proc/mounts") << "proc /proc proc rw 0 0\n/dev/mmcblk1p1 /mnt/sdcard2 vfat rw 0 0\n";
  EXPECT_EQ(isp_save_ctx(0), -1);
  // Opening the file again truncates it, so the table now holds only these two lines. The
  // temporary stream closes at the end of the statement, before isp_save_ctx runs.
  std::ofstream(root_ + "/proc/mounts") << "proc /proc proc rw 0 0\n/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n";
  ASSERT_EQ(isp_save_ctx(0), 0);
  const std::string file = root_ + "/mnt/sdcard/isp0_1920_1080_25_ctx_saved.bin";
  ASSERT_TRUE(std::filesystem::exists(file));
  // 40828 is a 4-byte length word plus the 40824 bytes it announces; the length does not count
  // itself.
  EXPECT_EQ(std::filesystem::file_size(file), 40828u);
  std::ifstream in(file, std::ios::binary);
  uint32_t len = 0;
  in.read(reinterpret_cast<char*>(&len), 4);
  EXPECT_EQ(len, 40824u);
  EXPECT_EQ(isp_exit(0), 0);
}

struct LookupCase {
  const char* sensor;
  int fps;
  const char* expect;
};

class ConfigLookup : public BoardRoot, public testing::WithParamInterface<LookupCase> {};

// The three cases return 0 and end at the same table, so only the log line tells an exact match
// from a fallback.
TEST_P(ConfigLookup, PicksTheRowOrTheDefault) {
  std::vector<uint8_t> area(ISP_CFG_AREA_SIZE, 0xFF);
  testing::internal::CaptureStdout();
  EXPECT_EQ(isp_cfg_find(area.data(), GetParam().sensor, 1920, 1080, GetParam().fps, 0, 0, 0, 0), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(GetParam().expect), std::string::npos) << out;
}

// An exact row, then a frame rate without a row that falls back to the same sensor's 25 fps row,
// then an unknown sensor that gets the default.
INSTANTIATE_TEST_SUITE_P(
    Sensors, ConfigLookup,
    testing::Values(LookupCase{"gc2053_mipi", 25, "[ISP]find gc2053_mipi_1920_1080_25_0_0 [gc2053_25fps_ini_cdr] isp config"},
                    LookupCase{"gc2053_mipi", 30,
                               "[ISP_WARN]cannot find gc2053_mipi_1920_1080_30_0_0 isp config, use "
                               "gc2053_mipi_1920_1080_25_0_0 -> [gc2053_25fps_ini_cdr]"},
                    LookupCase{"other_sensor", 25,
                               "[ISP_WARN]cannot find other_sensor_1920_1080_25_0_0 isp config, use default config "
                               "[gc2053_25fps_ini_cdr]"}));

class Context : public BoardRoot {};

TEST_F(Context, RefusesASensorWithoutHeight) {
  auto owner = std::make_unique<isp_ctx_t>();  // zeroed
  isp_ctx_t& ctx = *owner;
  ASSERT_EQ(isp_ctx_algo_init(&ctx, nullptr), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(isp_ctx_config_init(&ctx), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("sensor attribute is not init."), std::string::npos);
  // Only the height changes between the two calls, so it alone turns the refusal into success.
  ctx.sensor_info.height = 1080;
  EXPECT_EQ(isp_ctx_config_init(&ctx), 0);
  // Every change the first frames need was applied; bits above 0x800
  // belong to nobody and stay.
  EXPECT_EQ(ctx.isp_3a_change_flags.load(), ~0xFFFu);
  EXPECT_EQ(ctx.module_cfg.module_enable, 0x44000000u);  // RGB2YUV and MODE only, all switches off
  EXPECT_EQ(isp_ctx_algo_exit(&ctx), 0);
}

TEST_F(Context, FrameRateOfTheAeOutput) {
  auto owner = std::make_unique<isp_ctx_t>();
  isp_ctx_t& ctx = *owner;
  ASSERT_EQ(isp_ctx_algo_init(&ctx, nullptr), 0);
  // The rate is pclk / (hts x vts): 74250000 / (2200 x 1350) = 25. A zero in one of the three
  // gives 30. The result is held within 1 to 1000: 1 x 1 would give 74250000 and becomes 1000,
  // while a clock of 1000 would give 0 and becomes 1.
  struct Case {
    uint32_t hts, vts, pclk;
    int fps;
  } cases[] = {{2200, 1350, 74250000, 25}, {0, 1350, 74250000, 30}, {2200, 0, 74250000, 30},
               {2200, 1350, 0, 30},       {1, 1, 74250000, 1000}, {2200, 1350, 1000, 1}};
  for (const Case& c : cases) {
    ctx.sensor_info.hts = c.hts;
    ctx.sensor_info.vts = c.vts;
    ctx.sensor_info.pclk = c.pclk;
    // The context is reused for the six cases, so the exposure lines are cleared to start each one
    // alike.
    ctx.ae_out.exp_lines = 0;
    ASSERT_EQ(isp_ctx_run(&ctx), 0);
    EXPECT_EQ(ctx.ae_out.fps, c.fps) << c.hts << " " << c.vts << " " << c.pclk;
    // Integer division: 25 fps gives 40 ms, 30 gives 33, and the upper limit of 1000 still gives
    // 1.
    EXPECT_EQ(ctx.ae_out.frame_ms, 1000 / c.fps);
  }
  EXPECT_EQ(ctx.frame_cnt[FRM_AE], 6u);
  EXPECT_EQ(isp_ctx_algo_exit(&ctx), 0);
}

}  // namespace
