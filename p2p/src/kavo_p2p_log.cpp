// Logger of the P2P transport (see kavo_p2p_log.h). The state is set once at
// start-up by the RTC core; the logger itself takes no lock, a lock callback
// can serialise lines from several threads.
#include "kavo_p2p_log.h"

#include <cstdarg>

#include "kavo_p2p_misc.h"

namespace {

// Formats each log line up to twice: in colour to stderr unless quiet is set, and plain to an
// optional file. One process-wide state holds the settings, and the logging call reads them afresh
// for each line. If a lock callback is set, it brackets both outputs, called with 1 before and 0
// after.
struct LogState {
    void *udata = nullptr;
    kavo_p2p_log_lock_fn lock = nullptr;
    FILE *fp = nullptr;
    int level = 0;
    int quiet = 0;
};

LogState &state()
{
    static LogState s;
    return s;
}

const char *const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
const char *const kColours[] = {"\x1b[94m", "\x1b[36m", "\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[35m"};

// Keeps the index within the six names and colours: 9 becomes 5, -1 becomes 0. The threshold test
// uses the unclamped level.
int clamp_level(int level) { return level < 0 ? 0 : (level > 5 ? 5 : level); }

} // namespace

void kavo_p2p_log_set_udata(void *udata) { state().udata = udata; }
void kavo_p2p_log_set_lock(kavo_p2p_log_lock_fn fn) { state().lock = fn; }
void kavo_p2p_log_set_fp(FILE *fp) { state().fp = fp; }
void kavo_p2p_log_set_level(int level) { state().level = level; }
void kavo_p2p_log_set_quiet(int enable) { state().quiet = enable ? 1 : 0; }

void kavo_p2p_log(int level, const char *file, int line, const char *fmt, ...)
{
    LogState &s = state();
    if (level < s.level) {
        return;
    }
    const int idx = clamp_level(level);
    if (s.lock) {
        s.lock(s.udata, 1);
    }
    if (!s.quiet) {
        std::fprintf(stderr, "%llu %s%-5s\x1b[0m \x1b[90m%s:%d:\x1b[0m ",
                     static_cast<unsigned long long>(kavo_p2p_misc_now_ms()), kColours[idx], kNames[idx], file, line);
        // Each output starts its own va_list, because vfprintf uses up the one it is given.
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
        std::fflush(stderr);
    }
    if (s.fp) {
        std::fprintf(s.fp, "%llu %-5s %s:%d: ", static_cast<unsigned long long>(kavo_p2p_misc_now_ms()), kNames[idx],
                     file, line);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(s.fp, fmt, ap);
        va_end(ap);
        std::fflush(s.fp);
    }
    if (s.lock) {
        s.lock(s.udata, 0);
    }
}
