// Log lines of the encoder library. Every module of media/venc prints one
// line per event in the library's format: "<level>: <library> <<function>:
// <line>>: " followed by the text, error text in red. The engine access
// layer and the codecs log as "birchc", the memory allocator as "ionAlloc".
// Tests install a sink to see the lines.
#pragma once

#include <functional>
#include <string>

enum VencLogLevel { VENC_LOG_DEBUG = 0, VENC_LOG_WARNING = 1, VENC_LOG_ERROR = 2 };

// Formats and prints one line (to stderr, and to the sink when one is set).
void venc_log(VencLogLevel level, const char* library, const char* function, unsigned line,
              const char* format, ...) __attribute__((format(printf, 5, 6)));

// Receives each finished line (without the trailing newline); an empty
// function removes the sink. Lines below `stderr_level` are not printed to
// stderr (default: all are).
using VencLogSink = std::function<void(VencLogLevel level, const std::string& line)>;
void venc_log_set_sink(VencLogSink sink);
void venc_log_set_stderr_level(VencLogLevel level);

#define VENC_LIB_NAME "birchc"
#define ION_LIB_NAME "ionAlloc"

#define loge(fmt, ...) venc_log(VENC_LOG_ERROR, VENC_LIB_NAME, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define logw(fmt, ...) venc_log(VENC_LOG_WARNING, VENC_LIB_NAME, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define logd(fmt, ...) venc_log(VENC_LOG_DEBUG, VENC_LIB_NAME, __func__, __LINE__, fmt, ##__VA_ARGS__)

#define ion_loge(fmt, ...) venc_log(VENC_LOG_ERROR, ION_LIB_NAME, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ion_logw(fmt, ...) venc_log(VENC_LOG_WARNING, ION_LIB_NAME, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ion_logd(fmt, ...) venc_log(VENC_LOG_DEBUG, ION_LIB_NAME, __func__, __LINE__, fmt, ##__VA_ARGS__)
