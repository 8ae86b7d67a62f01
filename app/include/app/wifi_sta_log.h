// Log lines of the Wi-Fi station library and its control connection:
// "[FUN]<function> [LINE]<line> <text>" and red error lines
// "\033[0;32;31m ERROR! [FUN]<function> [LINE]<line> <text>\033[m". They go
// through the application's log sink with the "lib_wifi" tag.
#pragma once

#include "app/log.h"

#define WIFI_LOG(fmt, ...) \
  APP_LOGI("lib_wifi", "[FUN]%s [LINE]%d " fmt "\n", __func__, __LINE__, ##__VA_ARGS__)
#define WIFI_ERR(fmt, ...)                                                                 \
  APP_LOGE("lib_wifi", "\033[0;32;31m ERROR! [FUN]%s [LINE]%d " fmt "\033[m\n", __func__, \
           __LINE__, ##__VA_ARGS__)
