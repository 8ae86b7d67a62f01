// Log output of the ISP library.
#include "isp_log.h"

#include <cstdarg>

namespace isp {

void log_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace isp

extern "C" {
unsigned int isp_lib_log_param = 0;
unsigned int isp_cfg_log_param = 0;
}
