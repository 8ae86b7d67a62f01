// Log lines and debug masks of the ISP library ("[ISP]", "[ISP_WARN]",
// "[ISP_ERR]%s, line: %d," and the mask-gated "[ISP_DEBUG]: " lines). Used
// by every source file of media/isp.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {
extern unsigned int isp_dev_log_param;
extern unsigned int isp_lib_log_param;
extern unsigned int isp_cfg_log_param;
}

namespace isp {
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}

#define ISP_ERR(fmt, ...) ::isp::log_line("[ISP_ERR]%s, line: %d," fmt, __func__, __LINE__, ##__VA_ARGS__)
#define ISP_WARN(fmt, ...) ::isp::log_line("[ISP_WARN]" fmt, ##__VA_ARGS__)
#define ISP_PRINT(fmt, ...) ::isp::log_line("[ISP]" fmt, ##__VA_ARGS__)
#define ISP_DEV_DBG(mask, fmt, ...)                                 \
  do {                                                              \
    if (isp_dev_log_param & (mask)) ::isp::log_line("[ISP_DEBUG]: " fmt, ##__VA_ARGS__); \
  } while (0)
#define ISP_LIB_DBG(mask, fmt, ...)                                 \
  do {                                                              \
    if (isp_lib_log_param & (mask)) ::isp::log_line("[ISP_DEBUG]: " fmt, ##__VA_ARGS__); \
  } while (0)
