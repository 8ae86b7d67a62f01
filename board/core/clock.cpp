// Board clock with the offsets of the simulated board.
#include "board/clock.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "board/path.h"

namespace board {
namespace {

// Time is the host's clock plus a whole number of seconds, with one offset for wall time and one
// for the monotonic family. Both are read from the clock file on first use; the setters then
// replace them in memory only, and clock_reload goes back to the file.
std::atomic<int64_t> g_realtime_offset{0};
std::atomic<int64_t> g_monotonic_offset{0};
std::once_flag g_loaded;

// A key absent from the file resets its offset to 0; lines without "=" are skipped.
void load_file() {
  std::ifstream in(board_path("/sim/clock"));
  std::string line;
  int64_t rt = 0, mono = 0;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    int64_t value = std::strtoll(line.c_str() + eq + 1, nullptr, 10);
    if (key == "realtime_offset") rt = value;
    if (key == "monotonic_offset") mono = value;
  }
  g_realtime_offset = rt;
  g_monotonic_offset = mono;
}

void ensure_loaded() { std::call_once(g_loaded, load_file); }

}  // namespace

void clock_set_realtime_offset(int64_t seconds) {
  // Loading comes first, or the next clock read would load the file over the value just set.
  ensure_loaded();
  g_realtime_offset = seconds;
}

void clock_set_monotonic_offset(int64_t seconds) {
  ensure_loaded();
  g_monotonic_offset = seconds;
}

void clock_set_realtime(int64_t epoch) {
  ensure_loaded();
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // With the host at 1000 and epoch 1500 the offset is 500, and time runs on from there.
  g_realtime_offset = epoch - static_cast<int64_t>(now.tv_sec);
}

void clock_reload() {
  ensure_loaded();
  load_file();
}

}  // namespace board

int board_clock_gettime(clockid_t clock, struct timespec* ts) {
  board::ensure_loaded();
  int rc = clock_gettime(clock, ts);
  if (rc != 0) return rc;
  switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
      ts->tv_sec += board::g_realtime_offset.load();
      break;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
      ts->tv_sec += board::g_monotonic_offset.load();
      break;
    // Other clocks, such as CPU time, pass through unshifted.
    default:
      break;
  }
  return 0;
}

time_t board_time() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

struct tm* board_localtime(time_t t, struct tm* out) {
  return localtime_r(&t, out);
}

int board_settimeofday(const struct timeval* tv) {
  if (tv == nullptr) return -1;
  board::clock_set_realtime(tv->tv_sec);
  return 0;
}
