/* The SDK logger: one formatted line per message, filtered by level and
 * handed to named output sinks. All of the cloud side (base services, cloud
 * protocol, camera cloud services) logs through LogFormatOutput, usually via
 * the PR_* macros below. Lines of different threads never interleave.
 *
 * Line format (stamp off): "[MM-DD hh:mm:ss-- KAVO Lvl][file:line] msg\r\n";
 * with the millisecond stamp on "[MM-DD hh:mm:ss:ms KAVO Lvl][file:line] ".
 * Sinks "def_output" and "usr_output" receive formatted lines; sinks with any
 * other name receive only LogDirectOutput text. Sink functions run with the
 * log mutex held and must not log themselves. */
#ifndef UNI_LOG_H
#define UNI_LOG_H

#include <stdio.h>
#include <stddef.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LOG_LEVEL_ERR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_NOTICE = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_TRACE = 5,
} LogLevel;

#define LOG_DEF_SINK_NAME "def_output"
#define LOG_USR_SINK_NAME "usr_output"

/* A sink that receives a finished line (or the direct text). */
typedef void (*LogOutputFn)(const char* str);
/* The user-file sink: receives the finished line and the user log file. */
typedef void (*LogUserOutputFn)(const char* str, FILE* fp);

/* Default sink: printf("%s") to standard output and flush. */
void uni_log_output(const char* str);
/* User-file sink: fputs to fp when fp is not NULL. */
void uni_usr_log_output(const char* str, FILE* fp);

int LogInit(int level, size_t bufLen, LogOutputFn output);
int LogAddSink(const char* name, LogOutputFn output);
int LogAddUserSink(LogUserOutputFn output);
void LogRemoveSink(const char* name);
int LogSetDefaultLevel(int level);
int LogGetDefaultLevel(int* level);
int LogSetUserFile(FILE* fp);
int LogSetMsStamp(int enable);

/* 0 printed; -2 not initialised or level above 5; -1002 filtered out;
 * -1003 the message formatted to nothing. The module name and the function
 * name are accepted and not printed (every line carries the tag "KAVO"). */
int LogFormatOutput(const char* module, int level, const char* file, int line,
                    const char* func, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
/* Formats without prefix, filter or line end and hands the text to every
 * sink. 0; -2 not initialised; -1003 empty result. */
int LogDirectOutput(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define PR_LOG_AT(level, fmt, ...) \
    LogFormatOutput(NULL, (level), __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_ERR(fmt, ...) PR_LOG_AT(LOG_LEVEL_ERR, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) PR_LOG_AT(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) PR_LOG_AT(LOG_LEVEL_NOTICE, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) PR_LOG_AT(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) PR_LOG_AT(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) PR_LOG_AT(LOG_LEVEL_TRACE, fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
#endif
