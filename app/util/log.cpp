// Application log lines with the coloured level prefix.
#include "app/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Formats a log line into fixed buffers and hands it to a registered hook, or writes it to stdout
// when there is none. The mutex guards the hook with its context and keeps lines from different
// threads from mixing.
std::mutex g_mutex;
AppLogHook g_hook = nullptr;
void* g_hook_ctx = nullptr;

struct LevelStyle {
  char letter;
  const char* colour;
};

LevelStyle style(int level) {
  switch (level) {
    case APP_LOG_WARN: return {'W', "\x1b[33m"};
    case APP_LOG_ERROR: return {'E', "\x1b[31m"};
    default: return {'I', "\x1b[32m"};
  }
}

}  // namespace

void app_log_set_hook(AppLogHook hook, void* ctx) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook = hook;
  g_hook_ctx = ctx;
}

void app_log(int level, const char* tag, const char* func, int line, const char* fmt, ...) {
  char msg[1024];
  msg[0] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
  }
  // Trailing line ends are cut so that the colour reset and a single newline close the line.
  size_t len = std::strlen(msg);
  while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) msg[--len] = '\0';

  LevelStyle s = style(level);
  char head[192];
  std::snprintf(head, sizeof head, "%s[%c/%s][%s:%d] ", s.colour, s.letter, tag ? tag : "",
                func ? func : "", line);
  std::string text(head);
  text.append(msg, len);
  text += "\x1b[0m\n";

  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_hook) {
    // The hook runs with g_mutex held, so it must not call app_log or app_log_set_hook. Its text
    // pointer is valid during the call.
    g_hook(level, text.c_str(), g_hook_ctx);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
