// Helpers of the benchmark programs that run the simulated board in
// process: the board's monotonic clock (the camera's time stamps), the
// process CPU time, percentiles of measured samples, and the JSON output
// kept apart from what the libraries print.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "board/clock.h"

namespace bench {

// The board's monotonic clock in microseconds.
inline int64_t board_now_us() {
  timespec ts{};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// User plus system CPU time of this process in seconds.
inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The p-quantile (0..1, nearest rank) of `v`; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The stream for the JSON lines: the process's standard output, which is
// then pointed at standard error so that the libraries' own prints do not
// mix in. Null when that fails.
inline FILE* json_stream() {
  std::fflush(stdout);
  const int fd = dup(STDOUT_FILENO);
  if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  return fdopen(fd, "w");
}

}  // namespace bench
