/*
 * Checks timers at two levels. The queue tests own a fresh queue and call the dispatch function
 * themselves, so callbacks run on the test's own thread and g_order shows who ran and in which
 * order. The later tests start the process-wide service, whose callbacks come from its own thread
 * and report back through atomics that the test polls. The refusals before init are checked in a
 * separate process, so they do not depend on whether another test has already started the service.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "sys_timer.h"
#include "kavo_test_helpers.h"
#include "timer_queue.h"
#include "uni_time.h"

namespace {


std::mutex g_mu;
std::vector<int> g_order;

void Record(SysTimerId id, void*)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_order.push_back(id);
}

class TimerQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, TimerQueCreate(&q));
        // g_order is shared by the whole process, so entries of an earlier test would otherwise
        // count here.
        g_order.clear();
    }
    void TearDown() override { ReleaseTimerQue(q); }
    SysTimerId Add(SysTimerCallback cb = Record, void* arg = nullptr)
    {
        SysTimerId id = 0;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns an id.
        EXPECT_EQ(0, TimerQueAddNew(q, cb, arg, &id));
        return id;
    }
    TimerQueHandle q = nullptr;
};

}  // namespace

TEST_F(TimerQueueTest, DueTimersRunInCreationOrder)
{
    SysTimerId a = Add();
    SysTimerId b = Add();
    ASSERT_EQ(0, TimerQueStart(q, b, 1, TIMER_ONCE));  // falls due first
    usleep(5000);
    ASSERT_EQ(0, TimerQueStart(q, a, 1, TIMER_ONCE));
    // After 20 ms both 1 ms timers are due in one pass. b became due about 5 ms earlier, yet a
    // must run first because it was created first.
    usleep(20000);
    ASSERT_EQ(0, TimerQueDispatch(q));
    EXPECT_EQ((std::vector<int>{a, b}), g_order);
    EXPECT_EQ(0, TimerQueIsRunning(q, a));
}

namespace {
// Globals hand the queue and the victim to the callback, which receives its own id and an argument
// that Add leaves null.
TimerQueHandle g_q = nullptr;
SysTimerId g_victim = 0;
void DeleteSelfAndVictim(SysTimerId id, void*)
{
    Record(id, nullptr);
    EXPECT_EQ(0, TimerQueDelete(g_q, id));
    // The victim is due in this same pass and comes after a in creation order, so deleting it here
    // must still keep it from running.
    EXPECT_EQ(0, TimerQueDelete(g_q, g_victim));
}
}  // namespace

TEST_F(TimerQueueTest, CallbackMayDeleteItselfAndOthers)
{
    g_q = q;
    SysTimerId a = Add(DeleteSelfAndVictim);
    SysTimerId victim = Add();
    SysTimerId c = Add();
    g_victim = victim;
    for (SysTimerId id : {a, victim, c}) TimerQueStart(q, id, 1, TIMER_CYCLE);
    usleep(10000);
    ASSERT_EQ(0, TimerQueDispatch(q));
    EXPECT_EQ((std::vector<int>{a, c}), g_order);
    // -402 is the answer for an id that no longer exists, whether the timer deleted itself or was
    // deleted by another.
    EXPECT_EQ(-402, TimerQueStart(q, a, 1, TIMER_ONCE));
    EXPECT_EQ(-402, TimerQueStop(q, victim));
}

TEST_F(TimerQueueTest, ZeroIntervalCyclicRunsOncePerPass)
{
    SysTimerId a = Add();
    ASSERT_EQ(0, TimerQueStart(q, a, 0, TIMER_CYCLE));
    // No sleep is needed between the passes: interval 0 is due at once. Two passes must give
    // exactly two runs, so a pass may not loop on a timer that is due again.
    ASSERT_EQ(0, TimerQueDispatch(q));
    ASSERT_EQ(0, TimerQueDispatch(q));
    EXPECT_EQ(2u, g_order.size());
}

TEST_F(TimerQueueTest, IdsReuseTheLowestFree)
{
    EXPECT_EQ(1, Add());
    EXPECT_EQ(2, Add());
    EXPECT_EQ(3, Add());
    ASSERT_EQ(0, TimerQueDelete(q, 3));
    EXPECT_EQ(3, Add());
    // Ids 2 and 3 are still taken, so the next add must fill the gap at 1 and not continue at 4.
    ASSERT_EQ(0, TimerQueDelete(q, 1));
    EXPECT_EQ(1, Add());
    // Long-lived timers 1..3 stay; 70 000 short-lived ones come and go.
    for (int i = 0; i < 70000; ++i) {
        SysTimerId id = 0;
        ASSERT_EQ(0, TimerQueAddNew(q, Record, nullptr, &id)) << i;
        // 70 000 rounds are more than a 16-bit counter can hold, and the id must still be 4 each
        // time.
        ASSERT_EQ(4, id);
        ASSERT_EQ(0, TimerQueDelete(q, id));
    }
    // Here the caller picks the id: 2 belongs to a live timer and gives -401, while id 0 or a null
    // callback is a bad argument, -2.
    EXPECT_EQ(-401, TimerQueAdd(q, 0, Record, 2, nullptr));
    EXPECT_EQ(-2, TimerQueAdd(q, 0, Record, 0, nullptr));
    EXPECT_EQ(-2, TimerQueAdd(q, 0, nullptr, 9, nullptr));
    EXPECT_EQ(-402, TimerQueDelete(q, 99));
    EXPECT_EQ(-2, TimerQueDispatch(nullptr));
}

namespace {
// Returns the number of the first check that failed, so the exit code of the child process names
// it; 0 means all passed.
int NotInitedChecks()
{
    SysTimerId id = 0;
    if (sys_add_timer(Record, nullptr, &id) != -1) return 1;
    if (sys_start_timer(1, 10, TIMER_ONCE) != -1) return 2;
    if (sys_stop_timer(1) != -1) return 3;
    if (sys_delete_timer(1) != -1) return 4;
    if (IsThisSysTimerRun(1) != 0) return 5;
    return 0;
}
}  // namespace

TEST(SysTimerDeathTest, EveryOperationRefusedBeforeInit)
{
    // The threadsafe style runs the test binary anew for the child, so the child starts without an
    // initialised timer service.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(NotInitedChecks()), ::testing::ExitedWithCode(0), "");
}

namespace {
std::atomic<int> g_fired{0};
// The queue counts whole milliseconds of its own clock; the test reads the
// same clock so "not before the interval" holds exactly.
int64_t QueueNowMs()
{
    TIME_T s = 0;
    TIME_T ms = 0;
    uni_get_system_time(&s, &ms);
    return static_cast<int64_t>(s) * 1000 + ms;
}
std::atomic<int64_t> g_fire_ms{0};
char g_fire_thread[16];
void OneShot(SysTimerId, void*)
{
    // The time and thread name are written before g_fired is raised, since the test reads both as
    // soon as it sees the count.
    g_fire_ms = QueueNowMs();
    pthread_getname_np(pthread_self(), g_fire_thread, sizeof(g_fire_thread));
    g_fired++;
}
std::atomic<int> g_ticks{0};
void Tick(SysTimerId, void*) { g_ticks++; }
}  // namespace

TEST(SysTimer, OneShotFiresOnceOnTimerThread)
{
    ASSERT_EQ(0, system_timer_init());
    // A second init must succeed as well, because several tests call it in one process.
    ASSERT_EQ(0, system_timer_init());
    SysTimerId id = 0;
    ASSERT_EQ(0, sys_add_timer(OneShot, nullptr, &id));
    EXPECT_EQ(0, IsThisSysTimerRun(id));
    // Read before the start call, so the measured time can never come out shorter than the real
    // wait.
    int64_t t0 = QueueNowMs();
    ASSERT_EQ(0, sys_start_timer(id, 1500, TIMER_ONCE));
    EXPECT_EQ(1, IsThisSysTimerRun(id));
    ASSERT_TRUE(WaitFor([] { return g_fired.load() == 1; }, 4000));
    int64_t ms = g_fire_ms.load() - t0;
    EXPECT_GE(ms, 1500);
    EXPECT_LE(ms, 2500);  // a late poll on a loaded machine, not a second interval
    EXPECT_STREQ("sys_timer", g_fire_thread);
    EXPECT_EQ(0, IsThisSysTimerRun(id));
    usleep(300000);
    EXPECT_EQ(1, g_fired.load());

    // Starting with 0 ms reuses the 1500 ms interval.
    t0 = QueueNowMs();
    ASSERT_EQ(0, sys_start_timer(id, 0, TIMER_ONCE));
    ASSERT_TRUE(WaitFor([] { return g_fired.load() == 2; }, 4000));
    ms = g_fire_ms.load() - t0;
    EXPECT_GE(ms, 1500);
    EXPECT_LE(ms, 2500);
    EXPECT_EQ(0, sys_delete_timer(id));
    EXPECT_EQ(-402, sys_start_timer(id, 10, TIMER_ONCE));
    EXPECT_EQ(-402, sys_stop_timer(999));
    EXPECT_EQ(-402, sys_delete_timer(999));
    EXPECT_EQ(-2, sys_add_timer(nullptr, nullptr, &id));
    EXPECT_EQ(-2, sys_add_timer(OneShot, nullptr, nullptr));
}

TEST(SysTimer, ZeroIntervalCyclicDoesNotSpin)
{
    ASSERT_EQ(0, system_timer_init());
    SysTimerId id = 0;
    ASSERT_EQ(0, sys_add_timer(Tick, nullptr, &id));
    timespec c0{};
    // This clock sums the CPU time of all threads, so a busy timer thread shows up although the
    // test itself sleeps.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    ASSERT_EQ(0, sys_start_timer(id, 0, TIMER_CYCLE));
    usleep(2000000);
    EXPECT_EQ(0, sys_stop_timer(id));
    timespec c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.1) << "cpu seconds over 2 s";
    EXPECT_GT(g_ticks.load(), 10);  // it does fire, once per poll
    // Fewer than 250 runs in 2 s means more than 8 ms between runs on average.
    EXPECT_LT(g_ticks.load(), 250);
    EXPECT_EQ(0, sys_delete_timer(id));
}
