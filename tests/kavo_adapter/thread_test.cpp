/*
 * Exercises the adapter's threads, semaphores and mutexes through their handle calls. A thread is
 * followed through its life: the enter callback runs while the state is still THRD_CREATED, the
 * thread function is watched at THRD_RUNNING, and DeleteThrdHandle starts an ending that completes
 * later. These changes happen on other threads, so the tests poll for them with WaitFor under a
 * time limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kavo_test_helpers.h"
#include "uni_mutex.h"
#include "uni_semaphore.h"
#include "uni_thread.h"
#include "uni_thread_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Looper {
    ThreadHandle handle = nullptr;
    std::atomic<int> loops{0};
    std::atomic<bool> left{false};
};

// No stop flag is passed in: the loop ends because a delete moves the state away from
// THRD_RUNNING, which it notices after about one 10 ms sleep.
void LoopWhileRunning(void* arg)
{
    auto* l = static_cast<Looper*>(arg);
    while (GetThrdSta(l->handle) == THRD_RUNNING) {
        l->loops++;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    l->left = true;  // last touch of the looper, which lives on the test's stack
}

bool HasThread(const std::string& name)
{
    auto names = ThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TEST(Thread, NameIsCutAndStopProtocolEndsThread)
{
    Looper l;
    // The name has 14 characters and only the first 10 are kept, giving t_abcdefgh.
    ThreadParam p = {4096, 3, "t_abcdefghijkl"};
    ASSERT_EQ(0, CreateAndStart(&l.handle, nullptr, nullptr, LoopWhileRunning, &l, &p));
    ASSERT_TRUE(WaitFor([&] { return HasThread("t_abcdefgh"); }, 2000));
    EXPECT_FALSE(HasThread("t_abcdefghijkl"));
    ASSERT_TRUE(WaitFor([&] { return GetThrdSta(l.handle) == THRD_RUNNING; }, 2000));

    auto t0 = Clock::now();
    ASSERT_EQ(0, DeleteThrdHandle(l.handle));
    ASSERT_TRUE(WaitFor([&] { return !HasThread("t_abcdefgh"); }, 3000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_TRUE(l.left.load());
    // Counted from before the delete until the name is gone. The loop leaves after about 10 ms, so
    // the lower bound shows the adapter keeps the thread listed for longer.
    EXPECT_GE(ms, 150);
    EXPECT_LE(ms, 1000);
}

namespace {
std::promise<void>* g_release_enter = nullptr;
std::atomic<bool> g_in_enter{false};
// Raises the flag before it blocks, so the test knows the thread is inside the callback. A promise
// hands out its future only once, so each run needs a fresh one.
void BlockingEnter()
{
    g_in_enter = true;
    g_release_enter->get_future().wait();
}
}  // namespace

TEST(Thread, DeleteWhileInEnterCallbackIsRefused)
{
    std::promise<void> release;
    g_release_enter = &release;
    Looper l;
    ThreadParam p = {4096, 3, "t_enter"};
    ASSERT_EQ(0, CreateAndStart(&l.handle, BlockingEnter, nullptr, LoopWhileRunning, &l, &p));
    ASSERT_TRUE(WaitFor([] { return g_in_enter.load(); }, 2000));
    EXPECT_EQ(THRD_CREATED, GetThrdSta(l.handle));
    // A refused delete changes nothing: once the callback is released, the same handle reaches
    // THRD_RUNNING and can be deleted.
    EXPECT_EQ(-1, DeleteThrdHandle(l.handle));
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return GetThrdSta(l.handle) == THRD_RUNNING; }, 2000));
    EXPECT_EQ(0, DeleteThrdHandle(l.handle));
    EXPECT_TRUE(WaitFor([] { return !HasThread("t_enter"); }, 3000));
}

namespace {
std::atomic<int> g_exit_calls{0};
void CountExit() { g_exit_calls++; }
void ReturnAtOnce(void*) {}
}  // namespace

TEST(Thread, ReturnedFunctionStaysRunningUntilDeleted)
{
    g_exit_calls = 0;
    ThreadHandle h = nullptr;
    ThreadParam p = {1024, 1, "t_ret"};
    ASSERT_EQ(0, CreateAndStart(&h, nullptr, CountExit, ReturnAtOnce, nullptr, &p));
    ASSERT_TRUE(WaitFor([&] { return GetThrdSta(h) == THRD_RUNNING; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // ReturnAtOnce has had half a second to return, yet the state holds and the exit callback
    // waits for the delete.
    EXPECT_EQ(THRD_RUNNING, GetThrdSta(h));
    EXPECT_EQ(0, g_exit_calls.load());
    EXPECT_EQ(0, DeleteThrdHandle(h));
    EXPECT_TRUE(WaitFor([] { return g_exit_calls.load() == 1; }, 2000));
}

namespace {
std::atomic<int> g_self_deleted{0};
// Spins until THRD_RUNNING because an earlier delete would be refused. The count rises after the
// delete call, so it proves that call returned, not that the thread has ended.
void DeleteSelf(void* arg)
{
    auto* slot = static_cast<ThreadHandle*>(arg);
    while (GetThrdSta(*slot) != THRD_RUNNING) {
    }
    EXPECT_EQ(0, DeleteThrdHandle(*slot));
    g_self_deleted++;
}
}  // namespace

TEST(Thread, SelfDeletingThreadsAreReclaimed)
{
    // Measured first, since handles from earlier tests may still be live; each round must come
    // back to this number, not to zero.
    const int base = ThrdLiveHandleCount();
    constexpr int kBatch = 100;
    constexpr int kRounds = 10;  // 1000 create/delete cycles
    std::vector<ThreadHandle> slots(kBatch);
    for (int r = 0; r < kRounds; ++r) {
        g_self_deleted = 0;
        ThreadParam p = {1024, 1, "t_self"};
        for (int i = 0; i < kBatch; ++i) {
            ASSERT_EQ(0, CreateAndStart(&slots[i], nullptr, nullptr, DeleteSelf, &slots[i], &p));
        }
        ASSERT_TRUE(WaitFor([] { return g_self_deleted.load() == kBatch; }, 10000));
        // The slots are reused next round: wait until these threads ended.
        ASSERT_TRUE(WaitFor([&] { return ThrdLiveHandleCount() == base; }, 10000))
            << "live handles " << ThrdLiveHandleCount();
    }
}

TEST(Thread, InvalidArguments)
{
    ThreadHandle h = nullptr;
    ThreadParam p = {1024, 1, "t_bad"};
    EXPECT_EQ(-2, CreateAndStart(nullptr, nullptr, nullptr, ReturnAtOnce, nullptr, &p));
    EXPECT_EQ(-2, CreateAndStart(&h, nullptr, nullptr, nullptr, nullptr, &p));
    EXPECT_EQ(-2, CreateAndStart(&h, nullptr, nullptr, ReturnAtOnce, nullptr, nullptr));
    EXPECT_EQ(-1, GetThrdSta(nullptr));
    EXPECT_EQ(-2, DeleteThrdHandle(nullptr));

    EXPECT_EQ(-2, CreateMutexAndInit(nullptr));
    EXPECT_EQ(-2, MutexLock(nullptr));
    EXPECT_EQ(-2, MutexUnlock(nullptr));
    EXPECT_EQ(-2, MutexRelease(nullptr));

    EXPECT_EQ(-2, CreateAndInitSemaphore(nullptr, 0, 1));
    EXPECT_EQ(-2, SemaphoreWait(nullptr));
    EXPECT_EQ(-2, SemaphorePost(nullptr));
    EXPECT_EQ(-2, SemaphoreRelease(nullptr));
}

TEST(Semaphore, CountsPostsAcrossThreads)
{
    SemaphoreHandle s = nullptr;
    // Starts at 2, so two waits pass at once and the third blocks until the post.
    ASSERT_EQ(0, CreateAndInitSemaphore(&s, 2, 10));
    EXPECT_EQ(0, SemaphoreWait(s));
    EXPECT_EQ(0, SemaphoreWait(s));
    std::atomic<bool> woke{false};
    std::thread t([&] {
        EXPECT_EQ(0, SemaphoreWait(s));
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A thread that starts late also leaves this false, so a slow machine cannot make the check
    // fail.
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(0, SemaphorePost(s));
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(0, SemaphoreRelease(s));
}

TEST(Mutex, ExcludesConcurrentIncrements)
{
    MutexHandle m = nullptr;
    ASSERT_EQ(0, CreateMutexAndInit(&m));
    // Not atomic, so a lock that failed to exclude could lose increments and end below 4 * 20000 =
    // 80000.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                MutexLock(m);
                counter++;
                MutexUnlock(m);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(80000, counter);
    EXPECT_EQ(0, MutexRelease(m));
}
