// Board clock of the board build: the kernel's clocks, unshifted; setting
// the time sets the system clock.
#include "board/clock.h"

int board_clock_gettime(clockid_t clock, struct timespec* ts) { return clock_gettime(clock, ts); }

time_t board_time() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

struct tm* board_localtime(time_t t, struct tm* out) { return localtime_r(&t, out); }

int board_settimeofday(const struct timeval* tv) {
  if (tv == nullptr) return -1;
  return settimeofday(tv, nullptr);
}
