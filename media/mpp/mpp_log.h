// Logging of the media platform modules: every line goes through the
// board logger with this source file, the function, the line and the level.
#pragma once

#include "board/log_printf.h"

enum { MPP_LOG_INFO = 0, MPP_LOG_WARN = 1, MPP_LOG_ERROR = 2 };

#define MPP_LOGI(fmt, ...) log_printf(__FILE__, __func__, __LINE__, MPP_LOG_INFO, fmt, ##__VA_ARGS__)
#define MPP_LOGW(fmt, ...) log_printf(__FILE__, __func__, __LINE__, MPP_LOG_WARN, fmt, ##__VA_ARGS__)
#define MPP_LOGE(fmt, ...) log_printf(__FILE__, __func__, __LINE__, MPP_LOG_ERROR, fmt, ##__VA_ARGS__)
