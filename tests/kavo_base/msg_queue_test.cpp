/*
 * Exercises the message layer at three levels: the shared cmmod instance, separately created
 * modules with their id tables, and bare queues driven by a loop thread. A typical test reserves
 * an id, registers a callback, posts a message and waits for the callback to signal back.
 * Callbacks run on another thread, so results travel through file-level state: promises, atomic
 * counters and a list guarded by a mutex. A promise pointer has to be set before the message whose
 * callback uses it is posted. Success is checked as 0 and bad arguments as -2.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mem_pool.h"
#include "module.h"
#include "kavo_test_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string CurrentThreadName()
{
    // Linux thread names take at most 15 characters plus the NUL. The zero fill leaves an empty
    // string if the call fails.
    char n[16] = {};
    pthread_getname_np(pthread_self(), n, sizeof(n));
    return n;
}

// Heap bytes in use now. Unlike the resident size this does not depend on
// whether the allocator has handed freed pages back to the system yet.
long HeapInUseKb()
{
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

std::mutex g_mu;
std::vector<std::string> g_seen;
// Points at a promise on the running test's stack, so it is valid just for the length of that
// test.
std::promise<void>* g_gate = nullptr;

void Blocker(MsgEntry*)
{
    // Holds the dispatching thread until the test sets the promise. A promise hands out its future
    // once, so one gate serves one Blocker message.
    g_gate->get_future().wait();
}
void Collect(MsgEntry* e)
{
    std::lock_guard<std::mutex> lk(g_mu);
    // The text is built from pointer and length because the posts leave out the terminating NUL,
    // and it must be copied before Free releases the buffer.
    g_seen.emplace_back(static_cast<char*>(e->pMsgData), e->msgDataLen);
    Free(e->pMsgData);
}

class CmmodTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, cmmod_init());
        // A repeated init must also return 0, as the tests of this fixture can share one process
        // in which cmmod is already running.
        ASSERT_EQ(0, cmmod_init());
        std::lock_guard<std::mutex> lk(g_mu);
        g_seen.clear();
    }
    static MSG_ID Register(MsgCallback cb)
    {
        MSG_ID id = 0;
        EXPECT_EQ(0, cmmod_get_free_msgid(&id));
        EXPECT_EQ(0, cmmod_reg_msgcb(id, cb));
        return id;
    }
};

}  // namespace

TEST_F(CmmodTest, PostsWhileBusyAreDeliveredInOrder)
{
    std::promise<void> gate;
    g_gate = &gate;
    MSG_ID block = Register(Blocker);
    MSG_ID collect = Register(Collect);
    // Goes first, so that the dispatching thread is stuck in Blocker while the three copies queue
    // up behind it.
    ASSERT_EQ(0, cmmod_post_msg(block, nullptr, 0));
    for (const char* s : {"one", "two", "three"}) {
        ASSERT_EQ(0, cmmod_post_msg_copy(collect, s, static_cast<uint32_t>(strlen(s))));
    }
    // Gives an early delivery 50 ms to show itself; with the gate closed, nothing may reach
    // g_seen.
    usleep(50000);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_TRUE(g_seen.empty());
    }
    gate.set_value();
    ASSERT_TRUE(WaitFor([] { std::lock_guard<std::mutex> lk(g_mu); return g_seen.size() == 3; }, 3000));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), g_seen);
    cmmod_unreg_msgcb(block);
    cmmod_unreg_msgcb(collect);
}

namespace {
// Its address also serves as the timer's user data, which lets the handler check that the pointer
// arrives unchanged.
std::atomic<int> g_tm_runs{0};
std::atomic<bool> g_tm_wrong_thread{false};
void TimerHandler(TimerMsgHandle h)
{
    // The handler just records a mismatch in a flag, and the test thread judges it after the timer
    // has stopped.
    if (CurrentThreadName() != "cmmod" || h->data != &g_tm_runs) g_tm_wrong_thread = true;
    g_tm_runs++;
}
}  // namespace

TEST_F(CmmodTest, CyclicTimerMessageRunsOnCmmodThread)
{
    TimerMsgHandle h = nullptr;
    ASSERT_EQ(0, cmmod_cr_tm_msg_hand(TimerHandler, &g_tm_runs, &h));
    ASSERT_EQ(0, cmmod_start_tm_msg(h, 1000, TIMER_CYCLE));
    // With a period of 1000 ms, firings near 1, 2 and 3 s fall within 3.5 s. The bounds below
    // allow one more for timing jitter.
    usleep(3500000);
    EXPECT_EQ(0, cmmod_stop_tm_msg(h));
    int runs = g_tm_runs.load();
    EXPECT_GE(runs, 3);
    EXPECT_LE(runs, 4);
    EXPECT_FALSE(g_tm_wrong_thread.load());
    EXPECT_EQ(0, cmmod_release_tm_msg(h));
    EXPECT_EQ(-2, cmmod_cr_tm_msg_hand(nullptr, nullptr, &h));
}

TEST(Module, MessageIdTableGrowsAndReuses)
{
    ModuleHandle m = nullptr;
    ThreadParam p = {4096, 4, "mod_ids"};
    ASSERT_EQ(0, module_create(&m, nullptr, nullptr, &p));
    std::vector<MSG_ID> ids;
    for (int i = 0; i < 4; ++i) {
        // 99 is none of the expected ids, so a call that returned 0 without writing the id would
        // fail the comparison below.
        MSG_ID id = 99;
        ASSERT_EQ(0, module_get_free_msgid(m, &id));
        ids.push_back(id);
        ASSERT_EQ(0, module_reg_msgcb(m, id, Collect));
    }
    EXPECT_EQ((std::vector<MSG_ID>{0, 1, 2, 3}), ids);
    MSG_ID id = 0;
    // Ids 0 to 3 are all registered, so the fifth request has to grow the table from 4 to 8
    // entries. It gets id 4, after which 7 is a valid id and 8 is the first one out of range.
    ASSERT_EQ(0, module_get_free_msgid(m, &id));
    EXPECT_EQ(4, id);
    EXPECT_EQ(0, module_reg_msgcb(m, 7, Collect));   // table is 8 now
    EXPECT_EQ(-2, module_reg_msgcb(m, 8, Collect));  // beyond the table
    EXPECT_EQ(-2, module_reg_msgcb(m, 1, nullptr));
    // Unregistering gives the slot back. The next request returns 1 although 5 and 6 are unused
    // too.
    ASSERT_EQ(0, module_unreg_msgcb(m, 1));
    ASSERT_EQ(0, module_get_free_msgid(m, &id));
    EXPECT_EQ(1, id);
    // Two allocations without registering in between get different ids.
    MSG_ID a = 0;
    MSG_ID b = 0;
    ASSERT_EQ(0, module_get_free_msgid(m, &a));
    ASSERT_EQ(0, module_get_free_msgid(m, &b));
    EXPECT_NE(a, b);
    EXPECT_EQ(-2, module_post_msg(nullptr, 0, nullptr, 0));
    EXPECT_EQ(-2, module_create(nullptr, nullptr, nullptr, &p));
}

TEST(Module, ConcurrentIdAllocationNeverSharesAnId)
{
    ModuleHandle m = nullptr;
    ThreadParam p = {4096, 4, "mod_race"};
    ASSERT_EQ(0, module_create(&m, nullptr, nullptr, &p));
    // One vector per thread, so the pushes need no lock; they are read after the joins.
    std::vector<MSG_ID> got[4];
    std::vector<std::thread> ts;
    // Four threads reserve 50 ids each, 200 in all, from a table that starts at 4, so growth
    // happens while requests compete.
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                MSG_ID id = 0;
                ASSERT_EQ(0, module_get_free_msgid(m, &id));
                got[t].push_back(id);
            }
        });
    }
    for (auto& th : ts) th.join();
    std::vector<bool> seen(1000, false);
    for (auto& v : got) {
        for (MSG_ID id : v) {
            ASSERT_FALSE(seen[id]) << "id " << id << " given twice";
            seen[id] = true;
        }
    }
}

namespace {
std::atomic<int> g_deleted{0};
// Handed to the queue as the deleter of a message, so the count tells how many payloads the queue
// has released.
void CountingDeleter(void* p)
{
    g_deleted++;
    Free(p);
}
std::promise<void>* g_done = nullptr;
void Done(MsgEntry*) { g_done->set_value(); }
}  // namespace

TEST(Module, UndeliveredCopiesAreFreed)
{
    ModuleHandle m = nullptr;
    ThreadParam p = {4096, 4, "mod_drop"};
    ASSERT_EQ(0, module_create(&m, nullptr, nullptr, &p));
    MSG_ID done = 0;
    ASSERT_EQ(0, module_get_free_msgid(m, &done));
    ASSERT_EQ(0, module_reg_msgcb(m, done, Done));
    MSG_ID orphan = 0;
    ASSERT_EQ(0, module_get_free_msgid(m, &orphan));  // reserved, no callback

    std::string payload(1024, 'd');
    // The baseline is taken once the module and the payload string exist, so their memory does not
    // count as growth.
    long before = HeapInUseKb();
    for (int round = 0; round < 2; ++round) {
        // A promise can be set once, so each round needs a new one, installed before its message
        // is posted.
        std::promise<void> finished;
        g_done = &finished;
        for (int i = 0; i < 50000; ++i) {
            ASSERT_EQ(0, module_post_msg_copy(m, orphan, payload.data(), static_cast<uint32_t>(payload.size())));
        }
        // Queued behind the 50 000 copies, so its callback shows that the module has worked
        // through all of them.
        ASSERT_EQ(0, module_post_msg(m, done, nullptr, 0));
        ASSERT_EQ(std::future_status::ready, finished.get_future().wait_for(std::chrono::seconds(30)));
    }
#if defined(__SANITIZE_ADDRESS__)
    // ASan keeps freed memory in quarantine; its leak check at exit judges here.
    (void)before;
#else
    long grown = HeapInUseKb() - before;
    EXPECT_LT(grown, 30 * 1024) << "kB";  // 100 000 kept copies would be ~100 MB
#endif
}

TEST(MsgQueue, ReleaseWaitsForRunningLoopAndFreesPending)
{
    MsgQueHandle q = nullptr;
    ASSERT_EQ(0, CreateMsgQueAndInit(&q));
    MSG_ID slow = 0;
    ASSERT_EQ(0, MsgQueAllocId(q, &slow));
    // Static, because a lambda that captures nothing, as a plain callback pointer requires, can
    // still reach them.
    static std::atomic<bool> cbFinished{false};
    static std::atomic<bool> cbStarted{false};
    ASSERT_EQ(0, MsgQueRegisterCb(q, slow, [](MsgEntry*) {
        cbStarted = true;
        usleep(300000);
        cbFinished = true;
    }));
    std::thread loop([q] { MsgQueLoop(q); });
    ASSERT_EQ(0, MsgQuePost(q, slow, nullptr, 0));
    // The release has to happen in the middle of a callback. Once cbStarted is set, the 300 ms
    // sleep leaves time to queue three more messages behind it.
    ASSERT_TRUE(WaitFor([] { return cbStarted.load(); }, 2000));
    g_deleted = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, MsgQueAddNodeEx(q, slow, Malloc(300), 300, INSERT_TAIL, CountingDeleter));
    }
    // By the time this returns, the running callback must have finished and all three payloads
    // must have gone through the deleter.
    ASSERT_EQ(0, MsgQueRelease(q));
    EXPECT_TRUE(cbFinished.load());
    EXPECT_EQ(3, g_deleted.load());
    // The release is what makes MsgQueLoop return, so joining before it would hang.
    loop.join();
}

TEST(MsgQueue, ReleaseOfNeverStartedQueueAndBadArguments)
{
    MsgQueHandle q = nullptr;
    ASSERT_EQ(0, CreateMsgQueAndInit(&q));
    g_deleted = 0;
    // No loop runs and id 0 has no callback, which leaves the release as the one step that can
    // call the deleter.
    ASSERT_EQ(0, MsgQueAddNodeEx(q, 0, Malloc(8), 8, INSERT_HEAD, CountingDeleter));
    ASSERT_EQ(0, MsgQueRelease(q));
    EXPECT_EQ(1, g_deleted.load());
    EXPECT_EQ(-2, CreateMsgQueAndInit(nullptr));
    EXPECT_EQ(-2, MsgQuePost(nullptr, 0, nullptr, 0));
    EXPECT_EQ(-2, MsgQueRelease(nullptr));
    EXPECT_EQ(-2, MsgQueCreateTimerMsg(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-2, MsgQueStartTimerMsg(nullptr, 10, 0));
    EXPECT_EQ(-2, MsgQueStopTimerMsg(nullptr));
}

TEST(MsgQueue, SharedDataFreedWithLastReference)
{
    auto* data = static_cast<char*>(Malloc(100));
    SharedMsgData* d = MsgDataCreate(data, 100, 0, 2);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(data, d->data);
    // The count starts at 2 and rises to 3 here, so the third Unref below is the one that brings
    // it to zero.
    EXPECT_EQ(0, MsgDataRef(d));
    EXPECT_EQ(0, MsgDataUnref(d));
    EXPECT_EQ(0, MsgDataUnref(d));
    EXPECT_EQ(0, MsgDataUnref(d));  // freed here (ASan/LSan would report otherwise)
    EXPECT_EQ(nullptr, MsgDataCreate(nullptr, 4, 0, 1));
    char tmp[4] = {};
    EXPECT_EQ(nullptr, MsgDataCreate(tmp, 0, 0, 1));
    // With 1 as the third argument the object holds a copy, so its data pointer differs from tmp.
    // With 0, as above, it keeps the pointer it was given.
    SharedMsgData* c = MsgDataCreate(tmp, 4, 1, 1);
    ASSERT_NE(nullptr, c);
    EXPECT_NE(static_cast<void*>(tmp), c->data);
    MsgDataUnref(c);
}

TEST(CmmodDeathTest, OperationsRefusedBeforeInit)
{
    // This style runs the binary again for the child process, so the calls are made where no
    // earlier test has initialised cmmod.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 if all four calls return -2; any other result makes bad 1 and fails
    // the match.
    EXPECT_EXIT(
        {
            MSG_ID id = 0;
            TimerMsgHandle h = nullptr;
            int bad = cmmod_post_msg(0, nullptr, 0) != -2 || cmmod_get_free_msgid(&id) != -2 ||
                      cmmod_reg_msgcb(0, Collect) != -2 || cmmod_cr_tm_msg_hand(TimerHandler, nullptr, &h) != -2;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}
