// Logging of the application (device core and application services): one
// coloured line per call with the level letter, module tag, function and
// line, e.g. "\x1b[32m[I/chimex][Chimex_init:42] started\x1b[0m" (I green,
// W yellow, E red), and the argument guard APP_CHECK that prints
// "check fail:<expression> - error: <code>" and returns the code.
// Lines go to standard output; tests may install a hook that receives each
// finished line instead.
#pragma once

#include <cstdint>
#include <type_traits>

enum AppLogLevel { APP_LOG_INFO = 0, APP_LOG_WARN = 1, APP_LOG_ERROR = 2 };

void app_log(int level, const char* tag, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Receives every finished line (colour codes included, one trailing '\n')
// instead of standard output; null restores standard output.
using AppLogHook = void (*)(int level, const char* text, void* ctx);
void app_log_set_hook(AppLogHook hook, void* ctx);

#define APP_LOGI(tag, ...) app_log(APP_LOG_INFO, tag, __func__, __LINE__, __VA_ARGS__)
#define APP_LOGW(tag, ...) app_log(APP_LOG_WARN, tag, __func__, __LINE__, __VA_ARGS__)
#define APP_LOGE(tag, ...) app_log(APP_LOG_ERROR, tag, __func__, __LINE__, __VA_ARGS__)

namespace app {
// The code printed by APP_CHECK: integers as they are, pointers as addresses.
template <typename T>
unsigned check_code(T v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(v));
  else
    return static_cast<unsigned>(v);
}
}  // namespace app

// Returns `ret` from the calling function when `expr` is false, after a
// warning "check fail:<expr> - error: <ret as %#x>".
#define APP_CHECK(tag, expr, ret)                                                   \
  do {                                                                              \
    if (!(expr)) {                                                                  \
      APP_LOGW(tag, "check fail:%s - error: %#x\n", #expr, ::app::check_code(ret)); \
      return ret;                                                                   \
    }                                                                               \
  } while (0)
