// Door controller model: device selection, lock and call outputs with the
// automatic close after the programmed delay, the light sensor input. The
// operation log "run/door.log" records changes only (a new selection, a new
// value, an output opening or closing), so polling the light sensor writes
// nothing.
#include "door_ctrl.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "board/clock.h"
#include "board/path.h"
#include "sim_files.h"

namespace board::door {
namespace {

// Keeps the state of a door controller whose nodes act on one selected device. A write to
// "device_id" selects it, and later "power" and "delaytime" accesses refer to that device, so a
// caller selects first. Opening an output and then writing its delay sets a deadline; a thread
// started on first need waits for it and closes the output. One DoorModel serves the process, and
// its mutex is held during the log calls too, so log lines keep the order of the changes.
const std::string kDir = "/sys/class/door_ctrl/";
constexpr int kDelayCloseFlag = 0x10000;

std::string output_name(int device) {
  switch (device) {
    case 0: return "lock 1";
    case 1: return "door power";
    // Only these outputs close by timer. For other devices a written delay is remembered for the
    // log but arms nothing.
    case 2: return "ir light";
    case 5: return "call output";
    default: return "device " + std::to_string(device);
  }
}

bool has_delay(int device) { return device == 0 || device == 5; }

int64_t mono_ms() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void log_event(const std::string& text) {
  board::sim::append_line(board_path("/run/door.log"), board::sim::mono_stamp() + " " + text);
}

class DoorModel {
 public:
  ~DoorModel() {
    {
      // stop_ changes under the mutex so run() cannot miss it between testing the flag and going
      // to sleep. The lock must be gone before the join, because run() needs it to wake up and
      // leave.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
  }

  // Every write reaches the model (a repeated delay re-arms the close, as
  // the driver does); the log records only what changes.
  void write(const std::string& node, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (node == "device_id") {
      if (value != selected_) log_event("device_id " + std::to_string(value));
      selected_ = value;
      return;
    }
    int dev = selected_;
    if (node == "power") {
      auto last = power_.find(dev);
      if (last == power_.end() || last->second != (value != 0))
        log_event("power " + std::to_string(dev) + " " + std::to_string(value));
      set_power(dev, value != 0);
    } else if (node == "delaytime") {
      auto last = delays_.find(dev);
      if (last == delays_.end() || last->second != value)
        log_event("delaytime " + std::to_string(dev) + " " + std::to_string(value));
      delays_[dev] = value;
      if (!has_delay(dev)) return;
      // A value with this bit set closes the output at once instead of counting as seconds.
      if (value & kDelayCloseFlag) {
        deadlines_.erase(dev);
        set_power(dev, false);
      } else if (power_[dev]) {
        // The delay counts from this write, not from the opening: 5 written at 12000 ms gives a
        // deadline of 17000 ms. A delay written while the output is closed sets no deadline, and a
        // later opening does not pick it up.
        deadlines_[dev] = Deadline{mono_ms() + static_cast<int64_t>(value) * 1000, value};
        start_timer();
        cv_.notify_all();
      }
    } else {
      auto last = others_.find(node);
      if (last == others_.end() || last->second != value) log_event(node + " " + std::to_string(value));
      others_[node] = value;
    }
  }

  bool read(const std::string& node, int* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (node == "device_id") {
      *value = selected_;
      return true;
    }
    if (node != "power") return false;
    // This device is an input: its value is read afresh from the sim file each time, and a file
    // that cannot be read gives 0.
    if (selected_ == 4) {
      std::string text;
      *value = board::sim::read_file(board_path("/sim/light_sensor"), &text, 64)
                   ? std::atoi(text.c_str())
                   : 0;
      return true;
    }
    *value = power_[selected_] ? 1 : 0;
    return true;
  }

 private:
  struct Deadline {
    int64_t at_ms;
    int delay_s;
  };

  // Caller holds mutex_.
  void set_power(int dev, bool on) {
    bool was = power_[dev];
    power_[dev] = on;
    if (on == was) return;
    if (!on) {
      deadlines_.erase(dev);
      delays_.erase(dev);  // a delay belongs to one opening: the next one is new
    }
    log_event(output_name(dev) + (has_delay(dev) ? (on ? " open" : " closed") : (on ? " on" : " off")));
  }

  void start_timer() {
    // Runs with mutex_ held, so a new thread blocks at the top of run() until the writer is done.
    // The one thread then serves all devices until the destructor.
    if (timer_.joinable()) return;
    timer_ = std::thread([this] { run(); });
  }

  void run() {
    pthread_setname_np(pthread_self(), "door-sim");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (deadlines_.empty()) {
        cv_.wait(lock);
        continue;
      }
      int64_t now = mono_ms();
      auto next = deadlines_.begin();
      // The map is ordered by device number, not by time, so the earliest deadline has to be
      // searched for.
      for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it)
        if (it->second.at_ms < next->second.at_ms) next = it;
      if (next->second.at_ms > now) {
        // The wait releases the mutex, and a writer may erase or replace this entry meanwhile. The
        // loop therefore starts over instead of using `next` again.
        cv_.wait_for(lock, std::chrono::milliseconds(next->second.at_ms - now));
        continue;
      }
      // Copied out first, since the erase below invalidates `next`.
      int dev = next->first;
      int delay = next->second.delay_s;
      deadlines_.erase(next);
      delays_.erase(dev);
      // Set directly because set_power() would log a plain "closed" as well.
      power_[dev] = false;
      log_event(output_name(dev) + " auto-closed after " + std::to_string(delay) + " s");
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int selected_ = 0;
  std::map<int, bool> power_;
  std::map<int, Deadline> deadlines_;
  std::map<int, int> delays_;               // last delay written per device
  std::map<std::string, int> others_;       // last value of other nodes
  std::thread timer_;
  bool stop_ = false;
};

DoorModel& model() {
  static DoorModel m;
  return m;
}

}  // namespace

bool is_node(const std::string& path) {
  return path.compare(0, kDir.size(), kDir) == 0 && path.find('/', kDir.size()) == std::string::npos;
}

// substr() throws on a path shorter than kDir, so callers test is_node() first.
void on_write(const std::string& path, int value) { model().write(path.substr(kDir.size()), value); }

bool on_read(const std::string& path, int* value) { return model().read(path.substr(kDir.size()), value); }

}  // namespace board::door
