// The A/V-sync counter and the clock channels, on an injected system
// clock: media time counts only running time, pauses add nothing, a speed
// adjustment changes the slope without a jump, and a client's reported
// progress sets the clock's adjustment.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "mpp/birchx_avs_counter.h"
#include "mpp/clock_component.h"
#include "mpp/mpi_clock.h"

namespace {

// Drives a counter and clock channel 0 from g_now, a hand-moved microsecond clock, so elapsed time
// is exact and no test sleeps. FakeTime installs that clock for the length of a test. The table
// tests run a short script on a bare counter and compare the resulting media time, while
// ClockChannel builds a real channel on top and talks to it through its component handle. Expected
// values are exact equalities, which works only because time stands still between calls to
// advance_ms.
std::atomic<int64_t> g_now{1000000000};
int64_t fake_now() { return g_now.load(); }
void advance_ms(int64_t ms) { g_now += ms * 1000; }

class FakeTime : public testing::Test {
 protected:
  void SetUp() override { avscounter_set_default_time_source(fake_now); }
  // Passing null withdraws fake_now, so the fake clock does not stay installed for tests that run
  // later in the same process.
  void TearDown() override { avscounter_set_default_time_source(nullptr); }
};

int64_t media(AvsCounter* c) {
  // Starts at -1 so that a get_time that writes nothing shows up as a wrong value instead of
  // passing for zero.
  int64_t t = -1;
  c->get_time(c, &t);
  return t;
}

struct CounterCase {
  const char* name;
  std::function<void(AvsCounter*)> run;
  int64_t media;  // us
};

class AvsCounterCases : public FakeTime, public testing::WithParamInterface<CounterCase> {};

TEST_P(AvsCounterCases, MediaTimeCountsWhatRan) {
  AvsCounter* c = avscounter_create();
  ASSERT_NE(c, nullptr);
  GetParam().run(c);
  EXPECT_EQ(media(c), GetParam().media);
  avscounter_destroy(c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AvsCounterCases,
    testing::Values(
        CounterCase{"one_second", [](AvsCounter* c) { c->start(c), advance_ms(1000); }, 1000000},
        CounterCase{"idle_before_start",
                    [](AvsCounter* c) { advance_ms(2000), c->start(c), advance_ms(1000); }, 1000000},
        CounterCase{"pause_adds_nothing",
                    [](AvsCounter* c) {
                      // One second runs before the pause and one after it; the five between them
                      // are left out, giving 2000000.
                      c->start(c), advance_ms(1000), c->pause(c), advance_ms(5000), c->start(c), advance_ms(1000);
                    },
                    2000000},
        CounterCase{"adjust_10",
                    [](AvsCounter* c) { c->start(c), advance_ms(1000), c->adjust_speed(c, 10), advance_ms(1000); },
                    1900000},
        CounterCase{"second_pause_keeps_the_first",
                    [](AvsCounter* c) {
                      // The second pause comes 700 ms into the first and must not restart or end
                      // it. Only 1000 + 500 ms run, so the 700 and the 300 both vanish from the
                      // result.
                      c->start(c), advance_ms(1000), c->pause(c), advance_ms(700), c->pause(c), advance_ms(300),
                          c->start(c), advance_ms(500);
                    },
                    1500000},
        CounterCase{"paused_from_reset",
                    [](AvsCounter* c) { c->pause(c), advance_ms(800), c->start(c), advance_ms(200); }, 200000},
        CounterCase{"reset_starts_over",
                    [](AvsCounter* c) { c->start(c), advance_ms(1500), c->reset(c), advance_ms(400); }, 0}),
    [](const testing::TestParamInfo<CounterCase>& i) { return std::string(i.param.name); });

// The difference is media time minus system time since the start. With an adjustment of 10 the
// media clock gains 900 ms per 1000 ms, so it falls 100000 us further behind each second. Reading
// it in between does not reset the drift: the second read gives -200000.
TEST_F(FakeTime, TimeDiffDriftsWithTheAdjustment) {
  AvsCounter* c = avscounter_create();
  c->start(c);
  int64_t diff = -1;
  c->get_time_diff(c, &diff);
  EXPECT_EQ(diff, 0);
  c->adjust_speed(c, 10);
  advance_ms(1000);
  c->get_time_diff(c, &diff);
  EXPECT_EQ(diff, -100000);
  advance_ms(1000);
  c->get_time_diff(c, &diff);
  EXPECT_EQ(diff, -200000);
  avscounter_destroy(c);
}

class ClockChannel : public FakeTime {
 protected:
  void SetUp() override {
    // The fake clock goes in before the channel exists, so the channel never runs on real time.
    FakeTime::SetUp();
    ASSERT_EQ(CLOCK_Construct(), 0);
    const CLOCK_CHN_ATTR_S a{0, 0};
    ASSERT_EQ(ZQ_MPI_CLOCK_CreateChn(0, &a), 0);
    const MPP_CHN_S c{MOD_ID_CLOCK, 0, 0};
    comp_ = CLOCK_GetComp(&c);
    ASSERT_NE(comp_, nullptr);
  }
  void TearDown() override {
    // A running channel refuses to be destroyed, so it is stopped first. The result goes unchecked
    // because a test may already have stopped it.
    ZQ_MPI_CLOCK_Stop(0);
    EXPECT_EQ(ZQ_MPI_CLOCK_DestroyChn(0), 0);
    CLOCK_Destruct();
    FakeTime::TearDown();
  }
  int64_t now() {
    // Asks through port 2, the same port report() uses by default; the -1 would show if GetConfig
    // succeeded without filling in the timestamp.
    COMP_TIME_CONFIG_TIMESTAMPTYPE t{2, 0, -1};
    EXPECT_EQ(comp_->GetConfig(comp_, static_cast<COMP_INDEXTYPE>(COMP_IndexConfigTimeCurrentMediaTime), &t), 0);
    return t.nTimestamp;
  }
  // Hands the error code back rather than checking it, so the refusal test can pass a bad port.
  ERRORTYPE report(int64_t clientTime, uint32_t port = 2) {
    COMP_TIME_CONFIG_TIMESTAMPTYPE t{port, 0, clientTime};
    return comp_->SetConfig(comp_, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorClockClientProgress), &t);
  }
  COMP_HANDLETYPE comp_ = nullptr;
};

TEST_F(ClockChannel, RunsOnlyWhenStartedAndReadsOneSecondAfterOne) {
  advance_ms(3000);
  EXPECT_EQ(now(), 0);  // Idle: reset, standing
  ASSERT_EQ(ZQ_MPI_CLOCK_Start(0), 0);
  advance_ms(1000);
  EXPECT_EQ(now(), 1000000);
  ASSERT_EQ(ZQ_MPI_CLOCK_Stop(0), 0);
  advance_ms(1000);
  EXPECT_EQ(now(), 0);  // Idle again resets the counter
}

struct Progress {
  const char* name;
  int64_t aheadMs;  // client time minus clock time
  // Negative means faster: -2 makes one system second add 1020000 us, while 3 makes it add 970000.
  int adjust;       // percent the clock then runs slower
};

class ClockProgress : public ClockChannel, public testing::WithParamInterface<Progress> {};

// The adjustment shows as the media time one second of system time adds.
TEST_P(ClockProgress, ClientAheadOrBehindSetsTheSpeed) {
  ASSERT_EQ(ZQ_MPI_CLOCK_Start(0), 0);
  // Brings the clock to 1000000 us, so the behind_1s case reports a client time of exactly 0 and
  // not a negative one.
  advance_ms(1000);
  ASSERT_EQ(report(now() + GetParam().aheadMs * 1000), 0);
  const int64_t before = now();
  advance_ms(1000);
  EXPECT_EQ(now() - before, (100 - GetParam().adjust) * 10000);
}

// The rows show that the correction is stepped, not proportional: 30 ms is tolerated, 100 and 120
// ms give 2 percent, and 400 ms and a full second both give 3.
INSTANTIATE_TEST_SUITE_P(Table, ClockProgress,
                         testing::Values(Progress{"ahead_120ms", 120, -2}, Progress{"ahead_400ms", 400, -3},
                                         Progress{"behind_100ms", -100, 2}, Progress{"ahead_30ms", 30, 0},
                                         Progress{"behind_1s", -1000, 3}),
                         [](const testing::TestParamInfo<Progress>& i) { return std::string(i.param.name); });

TEST_F(ClockChannel, BadChannelsPortsAndIndicesAreRefused) {
  EXPECT_EQ(ZQ_MPI_CLOCK_Stop(16), static_cast<ERRORTYPE>(0xA0678002));
  EXPECT_EQ(ZQ_MPI_CLOCK_Stop(5), static_cast<ERRORTYPE>(0xA0678005));
  EXPECT_EQ(ZQ_MPI_CLOCK_CreateChn(1, nullptr), static_cast<ERRORTYPE>(0xA0678003));
  const CLOCK_CHN_ATTR_S a{0, 0};
  // The fixture already created channel 0, so a second create with valid attributes is refused.
  EXPECT_EQ(ZQ_MPI_CLOCK_CreateChn(0, &a), static_cast<ERRORTYPE>(0xA0678004));
  EXPECT_EQ(report(0, 5), static_cast<ERRORTYPE>(0xA0678003));
  COMP_TIME_CONFIG_TIMESTAMPTYPE t{7, 0, 0};
  EXPECT_EQ(comp_->SetConfig(comp_, static_cast<COMP_INDEXTYPE>(COMP_IndexConfigTimeClientStartTime), &t),
            static_cast<ERRORTYPE>(0xA0678003));
  // The same request succeeds once only the port changes from 7 to 1, which pins the refusal above
  // on the port.
  t.nPortIndex = 1;
  EXPECT_EQ(comp_->SetConfig(comp_, static_cast<COMP_INDEXTYPE>(COMP_IndexConfigTimeClientStartTime), &t), 0);
  EXPECT_EQ(comp_->GetConfig(comp_, static_cast<COMP_INDEXTYPE>(0x7F00FFFF), &t), static_cast<ERRORTYPE>(0xA0678003));
  // Running: destroy refuses and keeps the channel.
  ASSERT_EQ(ZQ_MPI_CLOCK_Start(0), 0);
  EXPECT_EQ(ZQ_MPI_CLOCK_DestroyChn(0), static_cast<ERRORTYPE>(0xA0678012));
  // Starting a running channel succeeds, and here it also proves that the refused destroy left the
  // channel in place. TearDown then stops it.
  EXPECT_EQ(ZQ_MPI_CLOCK_Start(0), 0);
}

}  // namespace
