// Message queue, counting semaphore and time functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mpp/mpp_time.h"
#include "mpp/tmessage.h"
#include "mpp/tsemaphore.h"
#include "mpp_test_support.h"

namespace {

// The list is a ring whose head carries no message: the walk starts behind the head and stops on
// coming back to it, so an empty list gives 0. It takes no lock and must not run while another
// thread uses the queue.
int list_length(const message_list_head* head) {
  int n = 0;
  for (const message_list_head* p = head->next; p != head; p = p->next) ++n;
  return n;
}

class Queue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, message_create(&q_)); }
  void TearDown() override { message_destroy(&q_); }
  message_queue_t q_;
};

// A new queue holds eight idle nodes. The ninth put finds none left and adds eight more, which
// makes 16 in total: 9 queued and 7 idle.
TEST_F(Queue, GrowsByEightWhenIdleNodesRunOut) {
  LogCapture log;
  EXPECT_EQ(8, list_length(&q_.idleList));
  for (int i = 0; i < 9; ++i) {
    message_t m{};
    m.command = 100 + i;
    m.para0 = i;
    ASSERT_EQ(0, message_put(&q_, &m));
  }
  EXPECT_EQ(1, log.count(" idleMessageList are all used, malloc more!"));
  EXPECT_EQ(9, message_count(&q_));
  EXPECT_EQ(16, list_length(&q_.idleList) + list_length(&q_.validList));
  for (int i = 0; i < 9; ++i) {  // oldest first
    message_t m{};
    ASSERT_EQ(0, message_get(&q_, &m));
    EXPECT_EQ(100 + i, m.command);
    EXPECT_EQ(i, m.para0);
    EXPECT_EQ(nullptr, m.pData);
  }
  message_t m{};
  // Getting from an empty queue returns -1 at once and does not wait.
  EXPECT_EQ(-1, message_get(&q_, &m));
  EXPECT_EQ(16, list_length(&q_.idleList));  // nodes are kept
}

TEST_F(Queue, PayloadIsCopiedAtPostTime) {
  char payload[] = "open the door";
  message_t m{};
  m.command = 7;
  m.para1 = -3;
  m.pData = payload;
  // The size includes the terminating zero, 14 bytes for 13 characters, so the received copy can
  // be compared as a string.
  m.nDataSize = sizeof payload;
  ASSERT_EQ(0, putMessageWithData(&q_, &m));
  std::memset(payload, 'x', sizeof payload);  // the sender reuses its buffer
  message_t got{};
  ASSERT_EQ(0, message_get(&q_, &got));
  EXPECT_EQ(7, got.command);
  EXPECT_EQ(-3, got.para1);
  ASSERT_NE(nullptr, got.pData);
  EXPECT_NE(static_cast<void*>(payload), got.pData);
  EXPECT_EQ(static_cast<int>(sizeof payload), got.nDataSize);
  EXPECT_STREQ("open the door", static_cast<char*>(got.pData));
  // The copy belongs to the receiver after message_get, which is why the queue's destruction in
  // TearDown does not cover it.
  std::free(got.pData);
}

// What decides is the pointer and the sign of the size: a size of 0 with a non-null pointer still
// yields a buffer, while a negative size yields none.
TEST_F(Queue, ZeroLengthPayloadArrivesAsItsOwnBuffer) {
  int dummy = 0;
  message_t m{};
  m.pData = &dummy;
  m.nDataSize = 0;
  ASSERT_EQ(0, putMessageWithData(&q_, &m));
  message_t got{};
  ASSERT_EQ(0, message_get(&q_, &got));
  ASSERT_NE(nullptr, got.pData);
  EXPECT_NE(static_cast<void*>(&dummy), got.pData);
  EXPECT_EQ(0, got.nDataSize);
  std::free(got.pData);  // the receiver owns it
}

// The first message is sent with message_put, which drops the payload despite a valid size. The
// second uses putMessageWithData with size -1. Both must arrive with a null pointer and size 0.
TEST_F(Queue, PlainPutIgnoresPayloadAndNegativeSizeCarriesNone) {
  int data = 5;
  message_t m{};
  m.pData = &data;
  m.nDataSize = 4;
  ASSERT_EQ(0, message_put(&q_, &m));
  m.nDataSize = -1;
  ASSERT_EQ(0, putMessageWithData(&q_, &m));
  for (int i = 0; i < 2; ++i) {
    message_t got{};
    ASSERT_EQ(0, message_get(&q_, &got));
    EXPECT_EQ(nullptr, got.pData);
    EXPECT_EQ(0, got.nDataSize);
  }
}

TEST_F(Queue, DestroyFreesQueuedPayloads) {
  // Leak checkers see a leak here if destroy forgets the payloads.
  char payload[64] = "left behind";
  // Twelve messages exceed the first eight nodes, so payloads also hang on nodes that were added
  // later. The messages are left in the queue for TearDown to destroy.
  for (int i = 0; i < 12; ++i) {
    message_t m{};
    m.pData = payload;
    m.nDataSize = sizeof payload;
    ASSERT_EQ(0, putMessageWithData(&q_, &m));
  }
  EXPECT_EQ(12, message_count(&q_));
}

TEST_F(Queue, TimedWaitEndsAfterItsTimeOnTheMonotonicClock) {
  int64_t start = BRX_GetMonotonicTimeUs();
  // The return value is the number of queued messages, so 0 means that the time ran out.
  EXPECT_EQ(0, TMessage_WaitQueueNotEmpty(&q_, 50));
  int64_t waited_ms = (BRX_GetMonotonicTimeUs() - start) / 1000;
  EXPECT_GE(waited_ms, 49);
  // A generous bound: a loaded machine wakes the waiter late, a wait in the
  // wrong unit or on no time-out at all takes far longer.
  EXPECT_LE(waited_ms, 1000);
  EXPECT_EQ(0, q_.waiting);
}

TEST_F(Queue, TimedWaitReturnsAtOnceWhenMessagesWait) {
  message_t m{};
  ASSERT_EQ(0, message_put(&q_, &m));
  ASSERT_EQ(0, message_put(&q_, &m));
  int64_t start = BRX_GetMonotonicTimeUs();
  // Returns the number of messages, not just a flag. The elapsed time shows that the wait was
  // skipped.
  EXPECT_EQ(2, TMessage_WaitQueueNotEmpty(&q_, 1000));
  EXPECT_LT(BRX_GetMonotonicTimeUs() - start, 500000);  // well short of the 1000 ms time-out
}

// A time-out of 0 means waiting without limit, not returning at once. The producer sets the flag
// before it posts, so a wait that ended early would find it still false.
TEST_F(Queue, UntimedWaitReturnsOnlyWhenAMessageArrives) {
  std::atomic<bool> posted{false};
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    posted = true;
    message_t m{};
    m.command = 42;
    message_put(&q_, &m);
  });
  EXPECT_EQ(1, TMessage_WaitQueueNotEmpty(&q_, 0));
  EXPECT_TRUE(posted.load());
  producer.join();
  message_t got{};
  ASSERT_EQ(0, message_get(&q_, &got));
  EXPECT_EQ(42, got.command);
}

// Four producers post 500 messages each while this thread reads. The payload is t * 500 + i,
// unique for each message: thread 3 with i = 499 sends 1999. It is a local variable of the
// producer's loop, so the value arrives intact only if it was copied during the put.
TEST_F(Queue, ProducersLoseNothing) {
  constexpr int kThreads = 4, kEach = 500;
  std::thread producers[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    producers[t] = std::thread([this, t] {
      for (int i = 0; i < kEach; ++i) {
        message_t m{};
        m.para0 = t;
        m.para1 = i;
        int v = t * kEach + i;
        m.pData = &v;
        m.nDataSize = sizeof v;
        putMessageWithData(&q_, &m);
      }
    });
  }
  int seen = 0, last[kThreads];
  // Starts below the first index, so that message 0 of each producer also passes the order check.
  for (int& l : last) l = -1;
  while (seen < kThreads * kEach) {
    message_t m{};
    // Tries to get first and waits only when the queue is empty. The wait is limited to 100 ms and
    // its result is ignored, because the loop tries again anyway.
    if (message_get(&q_, &m) != 0) {
      TMessage_WaitQueueNotEmpty(&q_, 100);
      continue;
    }
    EXPECT_EQ(m.para0 * kEach + m.para1, *static_cast<int*>(m.pData));
    EXPECT_GT(m.para1, last[m.para0]);  // each producer's order is kept
    last[m.para0] = m.para1;
    std::free(m.pData);
    ++seen;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(0, message_count(&q_));
}

// Each test chooses its own starting count, so brx_sem_init is the first call in every body;
// TearDown relies on it having run.
class Semaphore : public ::testing::Test {
 protected:
  void TearDown() override { brx_sem_deinit(&sem_); }
  brx_sem_t sem_;
};

// The second call finds the count at 1 and leaves it there. One down therefore succeeds, and the
// next has nothing to take and times out.
TEST_F(Semaphore, UpIfZeroNeverCountsTwice) {
  ASSERT_EQ(0, brx_sem_init(&sem_, 0));
  brx_sem_up_if_zero(&sem_);
  brx_sem_up_if_zero(&sem_);
  EXPECT_EQ(1u, sem_.count);
  EXPECT_EQ(0, brx_sem_down_timedwait(&sem_, 10));
  EXPECT_EQ(ETIMEDOUT, brx_sem_down_timedwait(&sem_, 10));
}

TEST_F(Semaphore, TimedDownOnCountOneReturnsAtOnce) {
  ASSERT_EQ(0, brx_sem_init(&sem_, 1));
  int64_t start = BRX_GetMonotonicTimeUs();
  EXPECT_EQ(0, brx_sem_down_timedwait(&sem_, 1000));
  EXPECT_LT(BRX_GetMonotonicTimeUs() - start, 500000);  // well short of the 1000 ms time-out
  // The timed form must take the count as well, not just notice it.
  EXPECT_EQ(0u, sem_.count);
}

TEST_F(Semaphore, TimedDownTimesOutAfterItsTime) {
  ASSERT_EQ(0, brx_sem_init(&sem_, 0));
  int64_t start = BRX_GetMonotonicTimeUs();
  // 110 is the value of ETIMEDOUT on Linux. The error is returned directly, not as -1 with errno.
  EXPECT_EQ(110, brx_sem_down_timedwait(&sem_, 30));
  int64_t waited_ms = (BRX_GetMonotonicTimeUs() - start) / 1000;
  EXPECT_GE(waited_ms, 29);
  EXPECT_LE(waited_ms, 1000);  // generous: a loaded machine wakes the waiter late
  EXPECT_EQ(0u, sem_.count);
}

// Three ups are matched by three downs, whichever thread is ahead: an up without a waiter stays in
// the count for the next down. The final 0 shows that none was lost or counted twice.
TEST_F(Semaphore, UpWakesABlockedDownAndCountsEachUp) {
  ASSERT_EQ(0, brx_sem_init(&sem_, 0));
  std::thread upper([this] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      brx_sem_up(&sem_);
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, brx_sem_down(&sem_));
  upper.join();
  EXPECT_EQ(0u, sem_.count);
}

TEST(Time, MonotonicAndWallClockAgreeOnRate) {
  int64_t m0 = BRX_GetMonotonicTimeUs(), w0 = BRX_GetTimeUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t dm = BRX_GetMonotonicTimeUs() - m0, dw = BRX_GetTimeUs() - w0;
  EXPECT_GE(dm, 20000);
  // Allows 5 ms of difference, since the clocks are read one after the other and the thread can be
  // interrupted between the reads.
  EXPECT_NEAR(dm, dw, 5000);
  EXPECT_GT(w0, int64_t{1500000000} * 1000000);  // microseconds since 1970
}

// Adding milliseconds can push the nanoseconds past one second. With 5000000 ns on the clock, 999
// ms gives 1004000000 ns, which has to become one more second and 4000000 ns. The larger values
// contain whole seconds as well.
TEST(Time, DeadlineCarriesNanosecondsIntoSeconds) {
  for (unsigned ms : {0u, 1u, 999u, 1000u, 1999u, 123456u}) {
    struct timespec now;
    // Read before the deadline is computed, so the difference can only be equal to or larger than
    // the requested time.
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec d = BRX_MonotonicDeadline(ms);
    EXPECT_GE(d.tv_nsec, 0);
    EXPECT_LT(d.tv_nsec, 1000000000L);
    // Seconds and nanoseconds are combined before the division because the nanosecond difference
    // is negative after a carry: 1 s and -1000000 ns make 999 ms.
    long long diff_ms = (static_cast<long long>(d.tv_sec - now.tv_sec) * 1000000000LL +
                         (d.tv_nsec - now.tv_nsec)) / 1000000LL;
    EXPECT_GE(diff_ms, static_cast<long long>(ms));
    EXPECT_LE(diff_ms, static_cast<long long>(ms) + 100);  // the two clock reads may be preempted
  }
}

}  // namespace

// A wake-up without a count (spurious, or a count another waiter took)
// must not be reported as a taken count: the waiter keeps waiting until its
// deadline.
TEST_F(Semaphore, TimedDownIgnoresAWakeUpWithoutACount) {
  ASSERT_EQ(0, brx_sem_init(&sem_, 0));
  std::atomic<bool> done{false};
  // Broadcasts about every 2 ms without raising the count. A wait that started its 60 ms afresh
  // after each wake-up would not time out while this thread runs, so the deadline has to be fixed
  // once at the start.
  std::thread waker([this, &done] {
    while (!done) {
      pthread_mutex_lock(&sem_.mutex);
      pthread_cond_broadcast(&sem_.cond);
      pthread_mutex_unlock(&sem_.mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int64_t start = BRX_GetMonotonicTimeUs();
  EXPECT_EQ(110, brx_sem_down_timedwait(&sem_, 60));
  EXPECT_GE((BRX_GetMonotonicTimeUs() - start) / 1000, 59);
  // Set only after the timed wait has returned, so wake-ups arrive during the whole wait. The
  // thread must be joined before TearDown, because it uses the semaphore's mutex and condition.
  done = true;
  waker.join();
  EXPECT_EQ(0u, sem_.count);
}
