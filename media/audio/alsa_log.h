// Logging shorthands of the audio modules: each source file defines
// AUDIO_LOG_SOURCE before including this.
#pragma once

#include "board/log_printf.h"

#define ALOGI(fmt, ...) log_printf(AUDIO_LOG_SOURCE, __func__, __LINE__, 0, fmt, ##__VA_ARGS__)
#define ALOGW(fmt, ...) log_printf(AUDIO_LOG_SOURCE, __func__, __LINE__, 1, fmt, ##__VA_ARGS__)
#define ALOGE(fmt, ...) log_printf(AUDIO_LOG_SOURCE, __func__, __LINE__, 2, fmt, ##__VA_ARGS__)
