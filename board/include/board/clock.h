// Board clock. Wall-clock readings and settings of the system go through
// here so that tests can place the simulated board at any date without
// touching the host clock; monotonic clocks pass through with an optional
// offset (to simulate a long uptime). In sim builds the offsets come from
// "<root>/sim/clock" ("realtime_offset=<s>" and "monotonic_offset=<s>"
// lines) or from the test hooks below.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

int board_clock_gettime(clockid_t clock, struct timespec* ts);
time_t board_time();
// Local broken-down time of `t` (TZ of the process applies).
struct tm* board_localtime(time_t t, struct tm* out);
// Sets the board's wall clock (moves the offset in sim builds).
int board_settimeofday(const struct timeval* tv);

namespace board {
void clock_set_realtime_offset(int64_t seconds);
void clock_set_monotonic_offset(int64_t seconds);
// Places the board's wall clock at `epoch` seconds now.
void clock_set_realtime(int64_t epoch);
void clock_reload();
}  // namespace board
