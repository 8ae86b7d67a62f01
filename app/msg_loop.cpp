// Message loop and the 1 s timer.
#include "app/msg_loop.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/log.h"
#include "app/msg.h"

#define LOG_TAG "DBG"

namespace {

struct ChimexMsg {
  int type;
  int p1, p2, p3;
};

// The loop record; one per running loop.
struct MsgData {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<ChimexMsg> list;
  bool running = false;
  // Set before the thread starts and not changed afterwards, so the loop reads it without the
  // lock.
  ChimexWinProc proc = nullptr;
  std::thread thread;
};

std::mutex g_api_mutex;           // serialises create and destroy
std::shared_ptr<MsgData> g_msg;   // the running loop (also held by the sink)

int post(MsgData& d, int type, int p1, int p2, int p3) {
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Tested under the same lock as the push, so nothing can enter the list once Message_destroy
    // has cleared it.
    if (!d.running) return -1;
    d.list.push_back({type, p1, p2, p3});
  }
  d.cond.notify_one();
  return 0;
}

// The pointer is taken by value: the thread's own share keeps the record alive even after it has
// been detached.
void Message_proc_loop(std::shared_ptr<MsgData> d) {
  pthread_setname_np(pthread_self(), "message thread");
  std::unique_lock<std::mutex> lock(d->mutex);
  while (true) {
    d->cond.wait(lock, [&] { return !d->running || !d->list.empty(); });
    // A stop wins over queued messages; those still in the list are not delivered.
    if (!d->running) break;
    ChimexMsg m = d->list.front();
    d->list.pop_front();
    // The procedure runs unlocked, so it can post further messages; they are handled after those
    // already queued.
    lock.unlock();
    if (d->proc != nullptr && m.type != 0) d->proc(m.type, m.p1, m.p2, m.p3);
    lock.lock();
  }
  lock.unlock();
  // Only an orderly stop ends the loop: a warning, not an error.
  APP_LOGW(LOG_TAG, "exit");
}

}  // namespace

int Message_create(ChimexWinProc proc) {
  std::lock_guard<std::mutex> api(g_api_mutex);
  // A second call succeeds but keeps the first procedure; the new one is ignored.
  if (g_msg) return 0;
  auto d = std::make_shared<MsgData>();
  d->proc = proc;
  // Must be set before the thread starts, or the loop would leave at its first test.
  d->running = true;
  try {
    d->thread = std::thread(Message_proc_loop, d);
  } catch (const std::system_error&) {
    APP_LOGE(LOG_TAG, "Mesage_create fail");
    return -1;
  }
  g_msg = d;
  // The sink holds only a weak reference, so it does not keep a destroyed loop alive; later posts
  // get -1.
  std::weak_ptr<MsgData> weak = d;
  Message_sink_set([weak](int type, int p1, int p2, int p3) {
    std::shared_ptr<MsgData> loop = weak.lock();
    return loop ? post(*loop, type, p1, p2, p3) : -1;
  });
  post(*d, MSG_CREATE, 0, 0, 0);
  return 0;
}

void Message_destroy() {
  std::shared_ptr<MsgData> d;
  {
    std::lock_guard<std::mutex> api(g_api_mutex);
    d = std::move(g_msg);
    if (!d) return;
    // Done under the API lock, so it cannot remove the sink of a loop created right afterwards.
    // The join comes after that lock is released, since a procedure calling Message_pending would
    // otherwise deadlock with it.
    Message_sink_set(nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->running = false;
    d->list.clear();
  }
  d->cond.notify_all();
  if (d->thread.joinable()) {
    // A thread cannot join itself.
    if (d->thread.get_id() == std::this_thread::get_id())
      d->thread.detach();  // asked from the window procedure itself
    else
      d->thread.join();
  }
}

// Counts waiting messages only, not the one being handled.
int Message_pending() {
  std::lock_guard<std::mutex> api(g_api_mutex);
  if (!g_msg) return 0;
  std::lock_guard<std::mutex> lock(g_msg->mutex);
  return static_cast<int>(g_msg->list.size());
}

// ---- 1 s timer -----------------------------------------------------------

struct ChimexTimer {
  int id = 0;
  std::chrono::milliseconds period{1000};
  std::mutex mutex;
  std::condition_variable cond;
  bool running = true;
  std::thread thread;
};

namespace {

// Ticks on a fixed monotonic schedule: no drift, and a step of the wall clock
// (the cloud time sync sets it) neither bunches nor skips ticks.
void timer_loop(ChimexTimer* t) {
  pthread_setname_np(pthread_self(), "timer thread");
  auto next = std::chrono::steady_clock::now() + t->period;
  std::unique_lock<std::mutex> lock(t->mutex);
  while (t->running) {
    if (t->cond.wait_until(lock, next, [&] { return !t->running; })) break;
    lock.unlock();
    Timer_notify(t->id);
    lock.lock();
    // Added to the old deadline, not to the current time: with a 1000 ms period and a tick that
    // took 30 ms, the next wait is 970 ms.
    next += t->period;
  }
}

}  // namespace

// The caller owns the result and gives it back through Timer_delete. A period of 0 is refused
// because every wait would expire at once.
ChimexTimer* Timer_create(int id, int period_ms) {
  if (period_ms <= 0) {
    APP_LOGE(LOG_TAG, "timer_settime error:%s", std::strerror(EINVAL));
    return nullptr;
  }
  auto t = std::make_unique<ChimexTimer>();
  t->id = id;
  t->period = std::chrono::milliseconds(period_ms);
  try {
    t->thread = std::thread(timer_loop, t.get());
  } catch (const std::system_error& e) {
    APP_LOGE(LOG_TAG, "timer_create error:%s", e.what());
    return nullptr;
  }
  return t.release();
}

// Must not run on the timer's own thread, which it joins. A tick queued before the call can still
// reach the window procedure afterwards.
void Timer_delete(ChimexTimer* timer) {
  if (timer == nullptr) return;
  std::unique_ptr<ChimexTimer> t(timer);
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->running = false;
  }
  t->cond.notify_all();
  if (t->thread.joinable()) t->thread.join();
}

void Timer_notify(int value) { Message_send(MSG_TIMER, value, 0, 0); }
