// Logger of the P2P transport: levels TRACE to FATAL, monotonic millisecond
// stamps, standard error (with colours) and an optional second file sink.
// Every P2P module logs through KAVO_P2P_LOG with its own source path.
#pragma once

#include <cstdio>

enum {
    KAVO_P2P_LOG_TRACE = 0,
    KAVO_P2P_LOG_DEBUG = 1,
    KAVO_P2P_LOG_INFO = 2,
    KAVO_P2P_LOG_WARN = 3,
    KAVO_P2P_LOG_ERROR = 4,
    KAVO_P2P_LOG_FATAL = 5,
};

typedef void (*kavo_p2p_log_lock_fn)(void *udata, int lock);

void kavo_p2p_log_set_udata(void *udata);
void kavo_p2p_log_set_lock(kavo_p2p_log_lock_fn fn);
void kavo_p2p_log_set_fp(FILE *fp);
void kavo_p2p_log_set_level(int level);
void kavo_p2p_log_set_quiet(int enable);

void kavo_p2p_log(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define KAVO_P2P_LOG(level, file, ...) kavo_p2p_log((level), (file), __LINE__, __VA_ARGS__)
