// Log output of the ISP library.
#include "isp_log.h"

#include <algorithm>
#include <cstdarg>

namespace isp {

// One line each: a message given without its line end gets one, so that
// consecutive messages never run together.
void log_line(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  const size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  std::fwrite(line, 1, len, stdout);
  if (len == 0 || line[len - 1] != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace isp

extern "C" {
unsigned int isp_lib_log_param = 0;
unsigned int isp_cfg_log_param = 0;
}
