// Turns on the one video engine that every encoder channel of the process
// shares. The engine's own lock is not fair: a channel that encodes back to
// back (the main channel's thread runs at real-time priority and always has
// a picture waiting when the machine cannot keep up) takes it again before
// another channel's thread has even run, and that channel gets next to no
// picture encoded. Here a channel queues for the engine when a picture
// reaches it, not when its thread comes to encode, and channels are served
// in that order; one with more pictures queues again behind the others. A
// channel ahead whose thread has not come within kAbsentLimit loses its
// place to the ones waiting, so a picture that never gets encoded cannot
// hold the engine.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "VideoEnc_Component_internal.h"

namespace {

constexpr std::chrono::milliseconds kAbsentLimit{100};

class EngineTurns {
 public:
  void want(const VideoEncData* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(queue_.begin(), queue_.end(), c) == queue_.end()) queue_.push_back(c);
  }

  void begin(const VideoEncData* c) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::find(queue_.begin(), queue_.end(), c) == queue_.end()) queue_.push_back(c);
    present_.push_back(c);
    const auto deadline = std::chrono::steady_clock::now() + kAbsentLimit;
    while (busy_ || queue_.front() != c) {
      if (!busy_ && std::chrono::steady_clock::now() >= deadline) {
        pass_absent(c);
        // Channels still ahead wait here too and go first: let their
        // threads have the lock to take the engine (each one's end wakes
        // this thread) instead of looping on it.
        if (queue_.front() != c) turn_.wait_until(lock, std::chrono::steady_clock::now() + kAbsentLimit);
        continue;
      }
      if (busy_) {
        turn_.wait(lock);
      } else {
        turn_.wait_until(lock, deadline);
      }
    }
    busy_ = true;
    present_.erase(std::find(present_.begin(), present_.end(), c));
  }

  void end(const VideoEncData* c, bool more) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
      erase(c);
      if (more) queue_.push_back(c);
    }
    turn_.notify_all();
  }

  void leave(const VideoEncData* c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      erase(c);
    }
    turn_.notify_all();
  }

 private:
  void erase(const VideoEncData* c) { queue_.erase(std::remove(queue_.begin(), queue_.end(), c), queue_.end()); }

  bool present(const VideoEncData* c) const {
    return std::find(present_.begin(), present_.end(), c) != present_.end();
  }

  // Channels ahead of `c` whose threads are not waiting move behind it.
  void pass_absent(const VideoEncData* c) {
    const auto at = std::find(queue_.begin(), queue_.end(), c);
    std::stable_partition(queue_.begin(), at, [this](const VideoEncData* x) { return present(x); });
    const auto first_absent = std::find_if(queue_.begin(), at, [this](const VideoEncData* x) { return !present(x); });
    std::rotate(first_absent, at, at + 1);
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<const VideoEncData*> queue_;  // channels with a picture waiting
  std::vector<const VideoEncData*> present_;  // channels whose thread waits in begin()
  bool busy_ = false;
};

EngineTurns& turns() {
  static EngineTurns t;
  return t;
}

}  // namespace

void venc_turn_want(const VideoEncData* d) { turns().want(d); }
void venc_turn_begin(const VideoEncData* d) { turns().begin(d); }
void venc_turn_end(const VideoEncData* d, bool more) { turns().end(d, more); }
void venc_turn_leave(const VideoEncData* d) { turns().leave(d); }
