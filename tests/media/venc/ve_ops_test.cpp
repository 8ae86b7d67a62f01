// Engine operations on open contexts: reference counting, clock, the
// performance mode of IC 0x1639, DDR mode bits, interrupt wait with its
// faults, reset, encoder switch and status reports.
#include <fcntl.h>
#include <poll.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/dev.h"
#include "board/path.h"
#include "venc_fixture.h"

namespace {

using board::VeSimRequest;

// Picks the requests of the given kinds out of the engine model's log and keeps them in log order.
// That order matters, because same() compares position by position.
std::vector<VeSimRequest> requests_of(std::initializer_list<unsigned long> kinds) {
  std::vector<VeSimRequest> out;
  for (const VeSimRequest& r : board::ve_sim_requests()) {
    for (unsigned long k : kinds) {
      if (r.request == k) out.push_back(r);
    }
  }
  return out;
}

// An exact match in order: the same count, and the same request code and value at each index. The
// size check comes first so that want[i] stays in range in the loop. Two right requests in the
// wrong order therefore count as different.
bool same(const std::vector<VeSimRequest>& got, const std::vector<VeSimRequest>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].request != want[i].request || got[i].value != want[i].value) return false;
  }
  return true;
}

std::string describe(const std::vector<VeSimRequest>& rs) {
  std::string s;
  for (const VeSimRequest& r : rs) {
    char buf[48];
    // The longest entry has 41 characters (0x, 16 hex digits, a 20-character number, the brackets
    // and the space), so with its terminator it fits the 48 bytes.
    std::snprintf(buf, sizeof buf, "0x%lx(%ld) ", r.request, r.value);
    s += buf;
  }
  return s;
}

TEST_F(VencTest, DeviceStaysOpenUntilTheLastRelease) {
  // release() takes the raw pointers out of their owners, because the test itself decides when
  // each reference goes. With the owners still in charge, their deleter would call VeRelease a
  // second time at the end of the scope.
  VeContext* first = open_encoder().release();
  VeContext* second = open_encoder().release();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The second open joins the running device: two contexts, but one power-up request.
  EXPECT_EQ(requests_of({VE_IOC_POWER_UP}).size(), 1u);

  VeRelease(first);
  // One reference is left, so the power and the register window must stay. The version read below
  // goes through the second context's own group address, which shows that its mapping still works
  // and not just that the model's counters look right.
  board::VeSimState s = board::ve_sim_state();
  EXPECT_TRUE(s.powered);
  EXPECT_EQ(s.mapped_windows, 1);
  EXPECT_EQ(s.open_instances, 1);
  EXPECT_TRUE(requests_of({VE_IOC_POWER_DOWN}).empty());
  EXPECT_EQ(ve_reg_read(VeGetGroupRegAddr(second, 0), VE_REG_IC_VERSION), 0x21010u);

  VeRelease(second);
  // The state is a snapshot, so it has to be fetched again after the last release.
  s = board::ve_sim_state();
  EXPECT_FALSE(s.powered);
  EXPECT_EQ(s.mapped_windows, 0);
  EXPECT_EQ(s.open_instances, 0);
  EXPECT_EQ(requests_of({VE_IOC_POWER_DOWN}).size(), 1u);
  EXPECT_TRUE(logged("shutdown power down ve"));
  EXPECT_TRUE(logged("ve release ok"));
}

TEST_F(VencTest, ReleaseWithoutOpenUsersChangesNothing) {
  // The context lives on the stack, so a VeRelease that went on to free it would corrupt the
  // program.
  VeContext stray{};
  VeRelease(&stray);  // not freed: the count says no context is live
  EXPECT_TRUE(logged("invalid status, gVeEnvironmentInfo.nVeRefCount=0 at AdpaterRelease"));
  EXPECT_TRUE(board::ve_sim_requests().empty());
  // Null is accepted too. The open that follows shows that neither call pushed the reference count
  // below zero, where the next user would no longer count as the first.
  VeRelease(nullptr);
  EXPECT_NE(open_encoder(), nullptr);
}

// One engine and board setup with the clock it must lead to. `ic` and `top` are the versions the
// model reports, `format` and `asked` go into the open call, and an `asked` of 0 leaves the choice
// of clock to the library.
struct ClockCase {
  uint32_t ic, top;
  int format, asked;
  const char* soc_info;
  int expect_mhz;
};

// With nothing asked, 0x21010 starts at 600, and 0x12010 at 648 for formats 275 and 278 but at 552
// for format 0. A request of 900 or 1 is taken as it is, while 1000 is refused in favour of 600.
// On 0x21110 the board values 0x40 and 0x7f hold the clock to 510, even when 700 is asked, and
// 0x3f leaves it at 600.
const ClockCase kClockCases[] = {
    {0x21010, 0x30111, 0, 0, "0x0", 600},     {0x21010, 0x30111, 0, 1000, "0x0", 600},
    {0x21010, 0x30111, 0, 900, "0x0", 900},   {0x21010, 0x30111, 0, 1, "0x0", 1},
    {0x21010, 0x30111, 0, 700, "0x40", 700},  // the cap belongs to 0x21110 only
    {0x21110, 0x30111, 0, 0, "0x40", 510},    {0x21110, 0x30111, 0, 700, "0x7f", 510},
    {0x21110, 0x30111, 0, 0, "0x3f", 600},    {0x21110, 0x30111, 0, 400, "40", 400},
    {0x12010, 0x31010, 275, 0, "0x0", 648},   {0x12010, 0x31010, 278, 0, "0x0", 648},
    {0x12010, 0x31010, 0, 0, "0x0", 552},
};

// Joining the fixture with the parameter interface gives each row its own SetUp, so no version,
// board value or log line carries over from the row before.
class VeClock : public VencTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(VeClock, InitialClockFollowsRequestTableAndSocCap) {
  const ClockCase& c = GetParam();
  // The version and the board value have to be in place before the open, because the clock is
  // settled there: the checks below follow with no other call in between.
  board::ve_sim_set_version(c.ic, c.top);
  board::soc_sim_set_info(c.soc_info);
  VeContextPtr ctx = open_encoder(c.format, c.asked);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(board::ve_sim_state().clock_mhz, c.expect_mhz);
  char line[64];
  std::snprintf(line, sizeof line, "*** set ve freq to %d Mhz ***", c.expect_mhz);
  EXPECT_TRUE(logged(line));
}

// Test names may hold only letters, digits and underscores and must differ, so the row index
// serves as the name: case4 is the 0x21010 row with board value 0x40.
INSTANTIATE_TEST_SUITE_P(Cases, VeClock, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

TEST_F(VencTest, SocInfoComesFromTheBoardFile) {
  board::ve_sim_set_version(0x21110, 0x30111);
  // The leading zeros and the line end must not disturb the reading: the result is the same 510 as
  // for a plain 0x40.
  write_file("/sim/soc_info", "0x00000040\n");
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(board::ve_sim_state().clock_mhz, 510);
  // The cap holds for later changes as well. Asking for 800 succeeds with 0, yet the clock stays
  // at 510, so the return value does not tell that the request was cut.
  EXPECT_EQ(VeSetSpeed(ctx.get(), 800), 0);
  EXPECT_EQ(board::ve_sim_state().clock_mhz, 510);
}

TEST_F(VencTest, PerformanceModeOf1639FollowsThe4KEncoders) {
  board::ve_sim_set_version(0x1639, 0);
  VeContextPtr uhd = open_encoder();
  VeContextPtr hd = open_encoder();
  ASSERT_NE(uhd, nullptr);
  ASSERT_NE(hd, nullptr);
  // Both kinds are fetched in one call so that their order relative to each other survives. Two
  // separate calls could not show that the mode goes out before the clock.
  auto perf = [] { return requests_of({VE_IOC_PERF_MODE, VE_IOC_SET_FREQ}); };

  board::ve_sim_clear_requests();
  // The second argument tells a 4K encoder (1) from a smaller one (0). The first 4K encoder raises
  // the mode to 960 and then the clock to 480.
  VeInitEncoderPerformance(uhd.get(), 1);
  EXPECT_TRUE(same(perf(), {{VE_IOC_PERF_MODE, 960}, {VE_IOC_SET_FREQ, 480}})) << describe(perf());

  board::ve_sim_clear_requests();
  // A 1080p encoder that joins a running 4K one must not pull the clock from 480 down to its own
  // 450, so no request goes out.
  VeInitEncoderPerformance(hd.get(), 0);
  EXPECT_TRUE(perf().empty()) << describe(perf());

  board::ve_sim_clear_requests();
  // The last 4K encoder leaves while the 1080p one is still counted, so the engine steps down to
  // 900 and 450 and not yet to the idle 600.
  VeUninitEncoderPerformance(uhd.get(), 1);
  EXPECT_TRUE(same(perf(), {{VE_IOC_PERF_MODE, 900}, {VE_IOC_SET_FREQ, 450}})) << describe(perf());
  EXPECT_EQ(board::ve_sim_state().clock_mhz, 450);

  board::ve_sim_clear_requests();
  // With no encoder left only the clock goes back to 600. No mode request goes with it.
  VeUninitEncoderPerformance(hd.get(), 0);
  EXPECT_TRUE(same(perf(), {{VE_IOC_SET_FREQ, 600}})) << describe(perf());

  // Unmatched uninits leave the counters and the engine alone.
  board::ve_sim_clear_requests();
  VeUninitEncoderPerformance(uhd.get(), 1);
  VeUninitEncoderPerformance(hd.get(), 0);
  EXPECT_TRUE(perf().empty()) << describe(perf());

  // A lone 1080p encoder runs at 450, back to 600 when it ends.
  board::ve_sim_clear_requests();
  VeInitEncoderPerformance(hd.get(), 0);
  VeUninitEncoderPerformance(hd.get(), 0);
  EXPECT_TRUE(same(perf(), {{VE_IOC_SET_FREQ, 450}, {VE_IOC_SET_FREQ, 600}})) << describe(perf());
}

TEST_F(VencTest, PerformanceModeIsOnlyFor1639) {
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  board::ve_sim_clear_requests();
  VeInitEncoderPerformance(ctx.get(), 1);
  VeUninitEncoderPerformance(ctx.get(), 1);
  // The whole log is checked here, not just the two performance kinds, so on this engine the calls
  // may not send any request at all.
  EXPECT_TRUE(board::ve_sim_requests().empty());
}

// DDR type bits 16-17 ("-1": unchanged) and whether bit 20 gets set, per
// mode, on older engines and on the two newest.
struct DdrCase {
  int mode;
  int bits_old;
  int bits_new;
  bool option;
};

// Mode 4 writes 2 on older engines but 3 on the newest, and mode 5 writes 3 or 2 and sets bit 20
// on both. Modes 7 to 10 are known modes that leave the register alone.
const DdrCase kDdrCases[] = {
    {0, 0, 0, false},   {1, 1, 1, false},   {2, 1, 1, false},   {3, 2, 2, false},
    {4, 2, 3, false},   {5, 3, 2, true},    {6, 3, 3, true},    {7, -1, -1, false},
    {8, -1, -1, false}, {9, -1, -1, false}, {10, -1, -1, false},
};

TEST_F(VencTest, DdrModeWritesTheTypeBitsOfTheModeRegister) {
  struct Engine {
    uint32_t ic, top;
    bool newest;
  } engines[] = {{0x21010, 0x30111, false}, {0x21110, 0x30111, true}, {0x21210, 0x21110, true}};
  // The first baseline has both type bits clear and the second has both set, along with bit 0.
  // Together they catch a write that fails to clear old type bits and one that damages the
  // neighbouring bits.
  const uint32_t baselines[] = {0x000000C0u, 0x000300C1u};
  for (const Engine& e : engines) {
    board::ve_sim_set_version(e.ic, e.top);
    // The context ends with each turn of the loop, so the next engine version meets a fresh open.
    VeContextPtr ctx = open_encoder();
    ASSERT_NE(ctx, nullptr);
    void* top = VeGetGroupRegAddr(ctx.get(), 0);
    for (const DdrCase& c : kDdrCases) {
      for (uint32_t base : baselines) {
        // The baseline is written again for each check, since bit 20 left over from mode 5 or 6
        // would otherwise show up in the next mode's result.
        ve_reg_write(top, VE_REG_MODE, base);
        VeSetDdrMode(ctx.get(), c.mode);
        int bits = e.newest ? c.bits_new : c.bits_old;
        // Mode 1 on base 0x300C1 clears the two bits to 0xC1 and puts in 1, giving 0x100C1. Mode 5
        // on an older engine turns 0xC0 into 0x300C0, and bit 20 makes it 0x1300C0.
        uint32_t want = bits < 0 ? base : (base & ~0x30000u) | uint32_t(bits) << 16;
        if (c.option) want |= 1u << 20;
        EXPECT_EQ(ve_reg_read(top, VE_REG_MODE), want)
            << std::hex << "ic " << e.ic << " mode " << c.mode << " base " << base;
        // The getter gives back the mode that was set, also for modes 7 to 10, where the register
        // holds no trace of it.
        EXPECT_EQ(VeGetDdrMode(ctx.get()), c.mode);
      }
    }
  }
}

TEST_F(VencTest, UnknownDdrModeBecomesFive) {
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  void* top = VeGetGroupRegAddr(ctx.get(), 0);
  ve_reg_write(top, VE_REG_MODE, 0);
  // 11 is the first value past the known modes 0 to 10. Falling back to mode 5 on this older
  // engine gives type bits 3 (0x30000) and bit 20 (0x100000), together 0x130000.
  VeSetDdrMode(ctx.get(), 11);
  EXPECT_TRUE(logged("the set ddr mode 11 is unknow"));
  EXPECT_EQ(VeGetDdrMode(ctx.get()), 5);
  EXPECT_EQ(ve_reg_read(top, VE_REG_MODE), 0x130000u);
}

TEST_F(VencTest, WaitInterruptReturnsWhenTheEncodeCompletes) {
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  // A second descriptor on the node lets the test see the interrupt without consuming it.
  int watcher = board_open("/dev/birch_dev", O_RDWR);
  ASSERT_GE(watcher, 0);
  std::thread engine([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    board::ve_sim_complete_encode();
  });
  pollfd pfd{watcher, POLLIN, 0};
  // The poll has to come before the wait, because VeWaitInterrupt takes the completion and the
  // node is then no longer readable. The thread completes the encode after about 30 ms, far inside
  // the 2000 ms allowed.
  EXPECT_EQ(board_poll(&pfd, 1, 2000), 1);  // the node turns readable
  EXPECT_EQ(VeWaitInterrupt(ctx.get()), 0);
  engine.join();
  pfd.revents = 0;
  EXPECT_EQ(board_poll(&pfd, 1, 0), 0);  // taken by the wait
  board_close(watcher);
}

TEST_F(VencTest, LostInterruptTimesOut) {
  // The short limit bounds the wait for the interrupt that never arrives.
  board::ve_sim_set_irq_timeout_ms(50);
  board::ve_sim_set_lost_irq(1);
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  board::ve_sim_complete_encode();
  EXPECT_EQ(VeWaitInterrupt(ctx.get()), -1);
  EXPECT_EQ(board::ve_sim_state().lost_irqs, 1);
  board::ve_sim_complete_encode();  // the next one arrives
  EXPECT_EQ(VeWaitInterrupt(ctx.get()), 0);
}

TEST_F(VencTest, MissingIdleBitIsWaitedOutThenReported) {
  board::ve_sim_set_idle_never(true);
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  // The idle-bit wait depends on this flag, so it is asserted first: without it the time check
  // below would prove nothing.
  ASSERT_EQ(ctx->bMemSyncWaitFlag, 1);
  board::ve_sim_complete_encode();
  auto start = std::chrono::steady_clock::now();
  // A missing idle bit is not an error to the caller: the wait gives up after 10 ms, logs the fact
  // and still returns 0.
  EXPECT_EQ(VeWaitInterrupt(ctx.get()), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  EXPECT_TRUE(logged("wait ve mem sync idle bit too long, reset anyway after 10 ms."));

  // logged() searches all lines captured so far, so the message from the first half has to go
  // before its absence can be checked.
  clear_lines();
  board::ve_sim_set_idle_never(false);
  board::ve_sim_complete_encode();
  EXPECT_EQ(VeWaitInterrupt(ctx.get()), 0);
  EXPECT_FALSE(logged("wait ve mem sync idle bit too long"));
}

TEST_F(VencTest, ResetUsesTheSoftResetBitWhereTheEngineHasSeparateLocks) {
  // 0x1633 resets through the driver, while 0x21010 and 0x1639 use the soft reset bit. Each case
  // expects exactly one of the two ways.
  struct Case {
    uint32_t ic, top;
    int driver_resets, soft_resets;
  } cases[] = {{0x21010, 0x30111, 0, 1}, {0x1633, 0, 1, 0}, {0x1639, 0, 0, 1}};
  for (const Case& c : cases) {
    board::ve_sim_set_version(c.ic, c.top);
    VeContextPtr ctx = open_encoder();
    ASSERT_NE(ctx, nullptr);
    // Only the difference across VeReset counts, so resets recorded earlier cannot change the
    // result.
    board::VeSimState before = board::ve_sim_state();
    VeReset(ctx.get());
    board::VeSimState after = board::ve_sim_state();
    EXPECT_EQ(after.driver_resets - before.driver_resets, c.driver_resets) << std::hex << c.ic;
    EXPECT_EQ(after.soft_resets - before.soft_resets, c.soft_resets) << std::hex << c.ic;
    // The soft reset bit may not stay set once VeReset has returned.
    EXPECT_EQ(board::ve_sim_reg(VE_REG_RESET) & VE_RESET_ENC_SOFT_RESET, 0u);
  }
}

TEST_F(VencTest, EncoderSwitchSetsAndClearsTheEnableBits) {
  // Switching off does not always mean zero: the two older engines go from 0x0B to 0x07, which
  // clears bit 3 and sets bit 2, while 0x21010 goes from 0xC0 to 0.
  struct Case {
    uint32_t ic, top;
    uint32_t on, off;  // register 0x00 without its DDR bits
  } cases[] = {{0x21010, 0x30111, 0xC0, 0x00}, {0x1623, 0, 0x0B, 0x07}, {0x1663, 0, 0x0B, 0x07}};
  for (const Case& c : cases) {
    board::ve_sim_set_version(c.ic, c.top);
    VeContextPtr ctx = open_encoder();
    ASSERT_NE(ctx, nullptr);
    VeEnableEncoder(ctx.get());
    EXPECT_EQ(board::ve_sim_reg(VE_REG_MODE) & 0xFFFFu, c.on) << std::hex << c.ic;
    VeDisableEncoder(ctx.get());
    EXPECT_EQ(board::ve_sim_reg(VE_REG_MODE) & 0xFFFFu, c.off) << std::hex << c.ic;
  }
}

TEST_F(VencTest, DramSpeedIsAdjustedAroundAnEncodeOnlyWhenAsked) {
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  VeEnableEncoder(ctx.get());
  VeDisableEncoder(ctx.get());
  EXPECT_TRUE(requests_of({VE_IOC_ADJUST_DRAM}).empty());
  VeSetAdjustDramSpeedFlag(ctx.get(), 1);
  EXPECT_TRUE(logged("**** VeSetAdjustDramSpeedFlag: 1"));
  VeEnableEncoder(ctx.get());
  EXPECT_EQ(board::ve_sim_state().adjust_dram, 1);
  VeDisableEncoder(ctx.get());
  // The log covers the whole test, so exactly two entries also prove that the first enable and
  // disable pair, run before the flag was set, added none.
  EXPECT_TRUE(same(requests_of({VE_IOC_ADJUST_DRAM}), {{VE_IOC_ADJUST_DRAM, 1}, {VE_IOC_ADJUST_DRAM, 0}}));
  VeSetEnableAfbcFlag(ctx.get(), 1);
  EXPECT_EQ(ctx->sConfig.bEnableAfbcFlag, 1);
  EXPECT_TRUE(logged("**** VeSetEnableAfbcFlag: 1"));
}

TEST_F(VencTest, StatusReportReachesTheDriverAndStops) {
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  std::string text = "quality:90, rotage:0\n";
  EXPECT_EQ(VeSetProcInfo(ctx.get(), text.data(), int(text.size()), 3), 0);
  EXPECT_EQ(board::ve_sim_proc_info(3), text);
  EXPECT_EQ(VeStopProcInfo(ctx.get(), 3), 0);
  EXPECT_EQ(board::ve_sim_proc_info(3), "");
  // A second stop finds nothing left to stop on channel 3 and reports failure.
  EXPECT_EQ(VeStopProcInfo(ctx.get(), 3), -1);
  EXPECT_TRUE(logged("stop ve proc info error."));

  // One byte over the limit is refused as a whole and not cut to fit.
  std::string huge(VE_PROC_INFO_MAX + 1, 'x');
  EXPECT_EQ(VeSetProcInfo(ctx.get(), huge.data(), int(huge.size()), 1), -1);
  EXPECT_TRUE(logged("set ve proc info error."));
}

// The board root shows which encoders run: a file per channel with its
// latest text, gone once the channel stops (so a test sees from outside
// that capture ended).
TEST_F(VencTest, BoardRootShowsEachRunningEncoderUntilItStops) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/venc-root-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old_root = getenv("BELLCAM_ROOT");
  // The value is copied at once, because the setenv below may invalidate the pointer that getenv
  // returned.
  const std::string saved = old_root ? old_root : "";
  setenv("BELLCAM_ROOT", dir, 1);
  board::reload_root();
  auto read = [&](const char* name) {
    std::ifstream in(std::string(dir) + "/run/venc/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    // The stream stays failed when the file could not be opened, which tells a missing file,
    // "(none)", from one that exists but is empty.
    return in ? ss.str() : std::string("(none)");
  };
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(VeSetProcInfo(ctx.get(), "first\n", 6, 0), 0);
  EXPECT_EQ(VeSetProcInfo(ctx.get(), "sub\n", 4, 1), 0);
  // The new text for channel 0 replaces the old one and is not appended to it, and channel 1 keeps
  // its own.
  EXPECT_EQ(VeSetProcInfo(ctx.get(), "second\n", 7, 0), 0);
  EXPECT_EQ(read("0"), "second\n");
  EXPECT_EQ(read("1"), "sub\n");
  EXPECT_EQ(VeStopProcInfo(ctx.get(), 0), 0);
  EXPECT_EQ(read("0"), "(none)");
  EXPECT_EQ(read("1"), "sub\n");
  EXPECT_EQ(VeStopProcInfo(ctx.get(), 1), 0);
  EXPECT_TRUE(std::filesystem::is_empty(std::string(dir) + "/run/venc"));
  // The variable goes back to the fixture's root before the reload, so that the context, released
  // at the end of the scope, and TearDown no longer work on the directory deleted here.
  if (old_root) {
    setenv("BELLCAM_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("BELLCAM_ROOT");
  }
  board::reload_root();
  std::filesystem::remove_all(dir);
}

}  // namespace
