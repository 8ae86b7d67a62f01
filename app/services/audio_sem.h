// Counting semaphore with a timed wait, shared by the audio mixer and the
// audio renderer (internal to the services library).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace svc_audio {

class CountingSem {
 public:
  void post() {
    std::lock_guard<std::mutex> lock(m_);
    ++count_;
    cv_.notify_one();
  }
  // True when a count was taken within `ms` milliseconds.
  bool wait_ms(int ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  // Takes one count when there is one, without waiting.
  bool try_take() {
    std::lock_guard<std::mutex> lock(m_);
    if (count_ == 0) return false;
    --count_;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace svc_audio
