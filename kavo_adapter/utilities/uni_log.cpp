// SDK logger: one preallocated line buffer under one mutex, named sinks.
#include "uni_log.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "mem_pool.h"
#include "uni_list.h"
#include "uni_mutex.h"
#include "uni_string.h"
#include "uni_time.h"

namespace {

// Formats log lines into one shared buffer and passes them to a list of named sinks. LogInit must
// succeed first: it publishes the context through g_log, and the other logging calls fail or do
// nothing without it. LogFormatOutput filters by level and adds a time and source prefix, while
// LogDirectOutput sends bare text. One mutex covers the buffer and the sink list from formatting
// through delivery, so lines do not mix. A sink must use the text before it returns, because the
// next line overwrites it.
struct LogSink {
    UniListNode node;
    char* name;
    LogOutputFn output;
    LogUserOutputFn userOutput;
};

// The atomic fields can be changed by the setters without the mutex. The buffer and the sink list
// may be touched only while holding it.
struct LogCtx {
    std::atomic<int> level;
    UniListNode sinks;
    MutexHandle mutex;
    std::atomic<FILE*> userFile;
    size_t bufLen;
    std::atomic<int> msStamp;
    char* buf;
};

std::atomic<LogCtx*> g_log{nullptr};
std::mutex g_log_init;

// Indexed by level, so the order must follow the level values, and each one up to kMaxLevel needs
// an entry.
const char* const kLevelNames[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
constexpr int kMaxLevel = LOG_LEVEL_TRACE;
constexpr const char* kTag = "KAVO";

const char* BaseName(const char* path)
{
    if (path == nullptr) {
        return "Null";
    }
    // A forward slash takes priority; a backslash is looked for only when there is none.
    // "src/a.cpp" and "src\a.cpp" both give "a.cpp". The result points into path and is not a
    // copy.
    const char* s = strrchr(path, '/');
    if (s != nullptr) {
        return s + 1;
    }
    s = strrchr(path, '\\');
    return s != nullptr ? s + 1 : path;
}

// The caller must hold the mutex, and go on holding it while it uses the result.
LogSink* FindSink(LogCtx* ctx, const char* name)
{
    for (UniListNode* n = ctx->sinks.next; n != &ctx->sinks; n = n->next) {
        LogSink* s = UNI_LIST_ENTRY(n, LogSink, node);
        if (strcmp(s->name, name) == 0) {
            return s;
        }
    }
    return nullptr;
}

int AddSink(const char* name, LogOutputFn out, LogUserOutputFn userOut)
{
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr || name == nullptr || (out == nullptr && userOut == nullptr)) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(ctx->mutex);
    LogSink* s = FindSink(ctx, name);
    // A known name keeps its place in the list and only its callbacks are replaced, so registering
    // twice does not print lines twice.
    if (s != nullptr) {
        s->output = out;
        s->userOutput = userOut;
        MutexUnlock(ctx->mutex);
        return OPRT_OK;
    }
    s = static_cast<LogSink*>(Malloc(sizeof(LogSink)));
    char* copy = uni_strdup(name);
    if (s == nullptr || copy == nullptr) {
        MutexUnlock(ctx->mutex);
        // Either allocation may have succeeded alone. Free ignores null, so both can be passed
        // without a check.
        Free(s);
        Free(copy);
        return OPRT_MALLOC_FAILED;
    }
    s->name = copy;
    s->output = out;
    s->userOutput = userOut;
    ListAddHead(&s->node, &ctx->sinks);
    MutexUnlock(ctx->mutex);
    return OPRT_OK;
}

// Ends the line at min(len, bufLen - 3) with CRLF and NUL.
void TerminateLine(LogCtx* ctx, size_t len)
{
    // With bufLen 64 and len 100, CR, LF and NUL go to 61, 62 and 63, overwriting the end of the
    // text. LogInit's minimum of 4 keeps the subtraction from wrapping.
    size_t end = len < ctx->bufLen - 3 ? len : ctx->bufLen - 3;
    ctx->buf[end] = '\r';
    ctx->buf[end + 1] = '\n';
    ctx->buf[end + 2] = '\0';
}

}  // namespace

extern "C" void uni_log_output(const char* str)
{
    // The text is passed as an argument, not as the format, so a '%' in a message is printed as it
    // is. Flushing makes each line appear at once.
    printf("%s", str);
    fflush(stdout);
}

extern "C" void uni_usr_log_output(const char* str, FILE* fp)
{
    // The file is null until LogSetUserFile supplies one; the line is then dropped for this sink.
    if (fp != nullptr) {
        fputs(str, fp);
    }
}

extern "C" int LogInit(int level, size_t bufLen, LogOutputFn output)
{
    // The line needs room for CRLF and NUL.
    if (level < 0 || level > kMaxLevel || bufLen < 4 || output == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Serialises initialisation, so two threads cannot both find no context and create one each.
    std::lock_guard<std::mutex> lk(g_log_init);
    // A repeated call changes only the level; the buffer size and output function of the first
    // call stay in force.
    if (LogCtx* ctx = g_log.load()) {
        ctx->level.store(level);
        return OPRT_OK;
    }
    auto* mem = Malloc(sizeof(LogCtx));
    // The extra byte is used by LogDirectOutput, which may fill bufLen characters before the NUL.
    char* buf = static_cast<char*>(Malloc(bufLen + 1));
    if (mem == nullptr || buf == nullptr) {
        Free(mem);
        Free(buf);
        return OPRT_MALLOC_FAILED;
    }
    // The context holds atomics, so it is constructed in the raw memory; the failure path below
    // destroys it by hand before freeing.
    auto* ctx = new (mem) LogCtx();
    ctx->level.store(level);
    ListInit(&ctx->sinks);
    ctx->userFile.store(nullptr);
    ctx->bufLen = bufLen;
    ctx->msStamp.store(0);
    ctx->buf = buf;
    int rc = CreateMutexAndInit(&ctx->mutex);
    if (rc != OPRT_OK) {
        ctx->~LogCtx();
        Free(mem);
        Free(buf);
        return rc;
    }
    // Published only once the mutex and buffer are ready, and before AddSink, which finds the
    // context through g_log.
    g_log.store(ctx);
    rc = AddSink(LOG_DEF_SINK_NAME, output, nullptr);
    if (rc != OPRT_OK) {
        // Left initialised without a sink only if the name copy failed;
        // lines then go nowhere, which is the least harm here.
        return rc;
    }
    return OPRT_OK;
}

extern "C" int LogAddSink(const char* name, LogOutputFn output)
{
    return AddSink(name, output, nullptr);
}

extern "C" int LogAddUserSink(LogUserOutputFn output)
{
    return AddSink(LOG_USR_SINK_NAME, nullptr, output);
}

extern "C" void LogRemoveSink(const char* name)
{
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr || name == nullptr) {
        return;
    }
    // Sinks are called with this mutex held. Once the node is unlinked no output loop can reach
    // it, so freeing may wait until after the unlock.
    MutexLock(ctx->mutex);
    LogSink* s = FindSink(ctx, name);
    if (s != nullptr) {
        ListDel(&s->node);
    }
    MutexUnlock(ctx->mutex);
    if (s != nullptr) {
        // The name goes first, as its pointer is stored in the sink.
        Free(s->name);
        Free(s);
    }
}

extern "C" int LogSetDefaultLevel(int level)
{
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr || level < 0 || level > kMaxLevel) {
        return OPRT_INVALID_PARM;
    }
    ctx->level.store(level);
    return OPRT_OK;
}

extern "C" int LogGetDefaultLevel(int* level)
{
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr || level == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *level = ctx->level.load();
    return OPRT_OK;
}

extern "C" int LogSetUserFile(FILE* fp)
{
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The file is set before the sink is registered, so the sink's first line already has its
    // target. Null keeps the sink but silences it. The stream is not closed here and must stay
    // open while set. This also replaces a callback given to LogAddUserSink, since both use the
    // same name.
    ctx->userFile.store(fp);
    return AddSink(LOG_USR_SINK_NAME, nullptr, uni_usr_log_output);
}

extern "C" int LogSetMsStamp(int enable)
{
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr) {
        return OPRT_INVALID_PARM;
    }
    ctx->msStamp.store(enable);
    return OPRT_OK;
}

extern "C" int LogFormatOutput(const char* module, int level, const char* file, int line,
                               const char* func, const char* fmt, ...)
{
    (void)module;
    (void)func;
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr || level < 0 || level > kMaxLevel) {
        return OPRT_INVALID_PARM;
    }
    // Higher numbers are more detailed: with the level at 3, levels 0 to 3 pass and 4 is filtered.
    // This is tested before locking, so filtered calls stay cheap.
    if (level > ctx->level.load()) {
        return OPRT_LOG_FILTERED;
    }
    if (fmt == nullptr) {
        return OPRT_LOG_EMPTY;
    }
    MutexLock(ctx->mutex);
    int64_t nowMs = uni_get_posix_time_ms();
    POSIX_TM_S tm{};
    // Seconds 0 would mean "now" to the conversion; that is the same instant.
    uni_posix_to_local_tm(nowMs / 1000, &tm);
    int n;
    if (ctx->msStamp.load()) {
        n = snprintf(ctx->buf, ctx->bufLen, "[%02d-%02d %02d:%02d:%02d:%d %s %s][%s:%d] ", tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nowMs % 1000), kTag,
                     kLevelNames[level], BaseName(file), line);
    } else {
        n = snprintf(ctx->buf, ctx->bufLen, "[%02d-%02d %02d:%02d:%02d-- %s %s][%s:%d] ", tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kTag, kLevelNames[level],
                     BaseName(file), line);
    }
    if (n <= 0) {
        MutexUnlock(ctx->mutex);
        return OPRT_LOG_EMPTY;
    }
    // snprintf returns the length it wanted to write, which can exceed the buffer, so it must be
    // compared with bufLen before it serves as an offset.
    size_t prefix = static_cast<size_t>(n);
    size_t len = prefix;
    if (prefix < ctx->bufLen - 1) {
        va_list ap;
        va_start(ap, fmt);
        int m = vsnprintf(ctx->buf + prefix, ctx->bufLen - prefix, fmt, ap);
        va_end(ap);
        // An empty message drops the whole line, including the prefix already written.
        if (m <= 0) {
            MutexUnlock(ctx->mutex);
            return OPRT_LOG_EMPTY;
        }
        // May run past the buffer when the message was cut; TerminateLine limits it.
        len += static_cast<size_t>(m);
    }
    // A prefix longer than the buffer (very long file name) was cut by
    // snprintf; the message is then left out and the line still ends in CRLF.
    TerminateLine(ctx, len);
    FILE* fp = ctx->userFile.load();
    for (UniListNode* nd = ctx->sinks.next; nd != &ctx->sinks; nd = nd->next) {
        LogSink* s = UNI_LIST_ENTRY(nd, LogSink, node);
        // Formatted lines go to the default and user sinks only. Sinks under other names receive
        // text from LogDirectOutput.
        if (strcmp(s->name, LOG_DEF_SINK_NAME) == 0) {
            if (s->output != nullptr) {
                s->output(ctx->buf);
            }
        } else if (strcmp(s->name, LOG_USR_SINK_NAME) == 0) {
            if (s->userOutput != nullptr) {
                s->userOutput(ctx->buf, fp);
            } else if (s->output != nullptr) {
                s->output(ctx->buf);
            }
        }
    }
    MutexUnlock(ctx->mutex);
    return OPRT_OK;
}

extern "C" int LogDirectOutput(const char* fmt, ...)
{
    LogCtx* ctx = g_log.load();
    if (ctx == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (fmt == nullptr) {
        return OPRT_LOG_EMPTY;
    }
    MutexLock(ctx->mutex);
    va_list ap;
    va_start(ap, fmt);
    // Neither prefix nor line ending is added and no level applies, so the caller supplies any
    // newline. Text longer than bufLen is cut.
    int m = vsnprintf(ctx->buf, ctx->bufLen + 1, fmt, ap);
    va_end(ap);
    if (m <= 0) {
        MutexUnlock(ctx->mutex);
        return OPRT_LOG_EMPTY;
    }
    FILE* fp = ctx->userFile.load();
    for (UniListNode* nd = ctx->sinks.next; nd != &ctx->sinks; nd = nd->next) {
        LogSink* s = UNI_LIST_ENTRY(nd, LogSink, node);
        // The choice depends on the callback alone, not the sink's name, so every registered sink
        // gets the text.
        if (s->userOutput != nullptr) {
            s->userOutput(ctx->buf, fp);
        } else if (s->output != nullptr) {
            s->output(ctx->buf);
        }
    }
    MutexUnlock(ctx->mutex);
    return OPRT_OK;
}
