// Log lines of the encoder library (see venc/venc_log.h).
#include "venc/venc_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Formats a message into one line with level, library, function and line number, then passes it to
// stderr and to an optional sink. The mutex guards both settings and the output, so lines from
// several threads do not interleave.
std::mutex g_mutex;
VencLogSink g_sink;
VencLogLevel g_stderr_level = VENC_LOG_DEBUG;

const char* level_word(VencLogLevel level) {
  switch (level) {
    case VENC_LOG_ERROR:
      return "error  ";
    case VENC_LOG_WARNING:
      return "warning";
    default:
      return "debug  ";
  }
}

}  // namespace

void venc_log(VencLogLevel level, const char* library, const char* function, unsigned line,
              const char* format, ...) {
  // Longer messages are cut at 1023 characters; the head is bounded separately at 255.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  char head[256];
  std::snprintf(head, sizeof head, "%s: %s <%s:%u>: ", level_word(level), library, function, line);
  std::string out(head);
  if (level == VENC_LOG_ERROR) {
    out += "\x1b[40;31m";
    out += text;
    out += "\x1b[0m";
  } else {
    out += text;
  }

  std::lock_guard<std::mutex> lock(g_mutex);
  if (level >= g_stderr_level) std::fprintf(stderr, "%s\n", out.c_str());
  // The sink runs with the mutex held, so it must not log or change these settings itself, or it
  // would deadlock.
  if (g_sink) g_sink(level, out);
}

void venc_log_set_sink(VencLogSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void venc_log_set_stderr_level(VencLogLevel level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stderr_level = level;
}
