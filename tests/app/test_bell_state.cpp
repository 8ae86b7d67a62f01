// Door-bell state: behaviour before the record exists, the save request
// against the configuration, the countdown ticks, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "boot_test_support.h"

namespace {

using namespace boottest;

// Exercises the accessors of the one door-bell record that the process shares: first with the
// record destroyed, then with it in place through the BootTest fixture. The save request depends
// on whether the configuration differs from its saved state, so those steps alternate between
// changing, requesting and saving. The two countdowns are driven by calling their ticks directly,
// which makes each step exact without waiting for real time.
struct MissingCase {
  const char* name;
  std::function<int()> call;
  int result;
};

TEST(BellStateMissing, AccessorsBeforeTheRecordExists) {
  // An earlier test in the same process may have left a record behind.
  Bell_data_destroy();
  // The results are not uniform: most getters give -1 but mdState_get gives 0, and most setters
  // give 0 while tfMount_set gives -1. A 0 from a setter therefore does not prove that the value
  // was stored.
  const MissingCase cases[] = {
      {"callState_set", [] { return Bell_callState_set(2); }, 0},
      {"callState_get", [] { return Bell_callState_get(); }, -1},
      {"callTimeout_set", [] { return Bell_callTimeout_set(5); }, 0},
      {"callTimeout_get", [] { return Bell_callTimeout_get(); }, -1},
      {"mdTimeout_set", [] { return Bell_mdTimeout_set(3); }, 0},
      {"mdTimeout_get", [] { return Bell_mdTimeout_get(); }, -1},
      {"reboot_set", [] { return Bell_reboot_set(1); }, 0},
      {"reboot_get", [] { return Bell_reboot_get(); }, -1},
      {"mdState_set", [] { return Bell_mdState_set(1); }, 0},
      {"mdState_get", [] { return Bell_mdState_get(); }, 0},
      {"tfMount_set", [] { return Bell_tfMount_set(1); }, -1},
      {"tfMount_get", [] { return Bell_tfMount_get(); }, -1},
      {"cfgSave_set", [] { return Bell_cfgSave_set(1); }, 0},
      {"cfgSave_get", [] { return Bell_cfgSave_get(); }, -1},
      {"callTimeout_tick", [] { return Bell_callTimeout_tick(); }, 0},
  };
  for (const MissingCase& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
  EXPECT_EQ(Bell_data_get(), nullptr);
}

class BellState : public BootTest {};

TEST_F(BellState, SaveRequestOnlyForAChangedConfiguration) {
  // Makes the saved state equal to the block in memory, so the first request has nothing to save.
  ASSERT_EQ(Config_para_save(), 0);
  EXPECT_EQ(Bell_cfgSave_set(1), 0) << "nothing changed since the load";
  EXPECT_EQ(Bell_cfgSave_get(), 0);

  // Adding 1 to the loaded value gives a real change whatever that value was.
  Config_ring_vol_set(Config_ring_vol_get() + 1);
  EXPECT_NE(Bell_cfgSave_set(1), 0);
  EXPECT_EQ(Bell_cfgSave_get(), 1);
  // Taking returns the request and clears it in one call, so a second take finds nothing.
  EXPECT_EQ(Bell_cfgSave_take(), 1);
  EXPECT_EQ(Bell_cfgSave_get(), 0);
  EXPECT_EQ(Bell_cfgSave_take(), 0);

  // Taking the request saved nothing, so the configuration still counts as changed and a new
  // request is accepted.
  EXPECT_NE(Bell_cfgSave_set(1), 0);
  ASSERT_EQ(Config_para_save(), 0);
  // Withdrawing a request is accepted even when the configuration is already saved; only raising
  // one depends on a change.
  EXPECT_NE(Bell_cfgSave_set(0), 0);
  EXPECT_EQ(Bell_cfgSave_get(), 0);
  EXPECT_EQ(Bell_cfgSave_set(1), 0) << "saved: no new request";
}

TEST_F(BellState, CallCountdownReachesZeroOnce) {
  // The ticks go 3 to 2, 2 to 1 and 1 to 0, and only the one that arrives at 0 returns 1. Further
  // ticks at 0 stay silent, so an expiry is reported once.
  Bell_callTimeout_set(3);
  EXPECT_EQ(Bell_callTimeout_tick(), 0);
  EXPECT_EQ(Bell_callTimeout_tick(), 0);
  EXPECT_EQ(Bell_callTimeout_tick(), 1);
  EXPECT_EQ(Bell_callTimeout_get(), 0);
  EXPECT_EQ(Bell_callTimeout_tick(), 0);
  EXPECT_EQ(Bell_callTimeout_get(), 0);
  // A negative value is not counted down and stays as set.
  Bell_callTimeout_set(-1);
  EXPECT_EQ(Bell_callTimeout_tick(), 0);
  EXPECT_EQ(Bell_callTimeout_get(), -1);
}

TEST_F(BellState, MotionCountdownRunsOnlyWhileDetectionIsActive) {
  // While the motion state is 0 the tick leaves the 2 untouched; once it is 1, two ticks bring it
  // to 0.
  Bell_mdTimeout_set(2);
  EXPECT_EQ(Bell_mdTimeout_tick(), 0);
  EXPECT_EQ(Bell_mdTimeout_get(), 2);
  Bell_mdState_set(1);
  EXPECT_EQ(Bell_mdTimeout_tick(), 0);
  EXPECT_EQ(Bell_mdTimeout_tick(), 1);
  EXPECT_EQ(Bell_mdTimeout_get(), 0);
}

// A setter on another thread and the tick never lose or tear an update: after
// each re-arm the tick counts down from exactly the value set.
TEST_F(BellState, CountdownAndSetterOnTwoThreads) {
  coretest::LogCapture quiet;
  std::atomic<bool> stop{false};
  std::atomic<int> zeroes{0};
  std::thread ticker([&] {
    while (!stop) zeroes += Bell_callTimeout_tick();
  });
  for (int i = 0; i < 2000; ++i) {
    // The next value is set only after the previous one was seen at 0, so each round gives exactly
    // one expiry and 2000 rounds give 2000.
    Bell_callTimeout_set(1);
    while (Bell_callTimeout_get() != 0) std::this_thread::yield();
  }
  stop = true;
  // The getter can show 0 before the ticker has added its result to the sum, so the total is read
  // only after the join.
  ticker.join();
  EXPECT_EQ(zeroes.load(), 2000);
}

TEST_F(BellState, FieldsKeepWhatWasSet) {
  Bell_callState_set(5);
  Bell_reboot_set(1);
  Bell_tfMount_set(1);
  Bell_mdState_set(1);
  EXPECT_EQ(Bell_callState_get(), 5);
  EXPECT_EQ(Bell_reboot_get(), 1);
  EXPECT_EQ(Bell_tfMount_get(), 1);
  EXPECT_EQ(Bell_mdState_get(), 1);
  // With the record in place, create hands back the existing one and does not replace it.
  EXPECT_EQ(Bell_data_create(), Bell_data_get()) << "created once";
}

}  // namespace
