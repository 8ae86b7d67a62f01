/*
 * Jobs go through the process-wide queue and through one the test creates, and what they did is
 * read from shared counters and time spans. Each logged job sleeps for 300 ms, so that jobs on
 * different workers overlap measurably. The test waits by polling a counter with a time limit.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "kavo_test_helpers.h"
#include "work_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

struct JobLog {
    std::mutex mu;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans{3};
    std::atomic<int> done{0};
};
JobLog* g_log = nullptr;

void Job(void* arg)
{
    int idx = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    auto start = Clock::now();
    int now = ++g_log->running;
    // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends once
    // this value is stored or another worker has stored one at least as high.
    int prev = g_log->maxRunning.load();
    while (now > prev && !g_log->maxRunning.compare_exchange_weak(prev, now)) {
    }
    usleep(300000);
    g_log->running--;
    {
        std::lock_guard<std::mutex> lk(g_log->mu);
        g_log->spans[idx] = {start, Clock::now()};
    }
    g_log->done++;  // last touch of the log: the test's copy may go after this
}

int CountWorkers()
{
    auto names = ThreadNames();
    // rfind with position 0 matches only at the start of the name.
    return static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [](const std::string& n) { return n.rfind("wk_th-", 0) == 0; }));
}

}  // namespace

TEST(WorkQueue, ThreeJobsOnTwoWorkers)
{
    EXPECT_EQ(-1, kx_work_queue_add(Job, nullptr));  // before init, not run
    ASSERT_EQ(0, kx_work_queue_init());
    ASSERT_TRUE(WaitFor([] { return CountWorkers() == 2; }, 2000));
    ASSERT_EQ(0, kx_work_queue_init());
    // Gives extra workers of a second init time to appear before they are counted.
    usleep(100000);
    EXPECT_EQ(2, CountWorkers());

    JobLog log;
    g_log = &log;
    for (intptr_t i = 0; i < 3; ++i) ASSERT_EQ(0, kx_work_queue_add(Job, reinterpret_cast<void*>(i)));
    ASSERT_TRUE(WaitFor([&] { return log.done.load() == 3; }, 5000));
    EXPECT_EQ(2, log.maxRunning.load());
    auto firstEnd = std::min(log.spans[0].second, log.spans[1].second);
    // With both workers busy, the third job can start only when one of the first two has ended,
    // about 300 ms in.
    EXPECT_GE(log.spans[2].first, firstEnd);
    EXPECT_EQ(-2, kx_work_queue_add(nullptr, nullptr));
    EXPECT_EQ(-2, WorkQueueAdd(nullptr, Job, nullptr));
    EXPECT_EQ(-2, WorkQueueCreate(nullptr, 1024, 1, 2));
}

namespace {
std::atomic<int> g_chain{0};
WorkQueueHandle g_wq = nullptr;
void Second(void*) { g_chain++; }
void First(void*)
{
    g_chain++;
    // Adds to the queue whose worker is running this very job, so adding must not wait for the job
    // to finish.
    WorkQueueAdd(g_wq, Second, nullptr);
}
}  // namespace

TEST(WorkQueue, JobAddedFromJobRuns)
{
    ASSERT_EQ(0, WorkQueueCreate(&g_wq, 2560, 3, 1));
    ASSERT_EQ(0, WorkQueueAdd(g_wq, First, nullptr));
    EXPECT_TRUE(WaitFor([] { return g_chain.load() == 2; }, 3000));
}
