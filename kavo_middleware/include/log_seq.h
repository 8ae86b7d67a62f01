/* Log sequences: the last ten numbered steps of one activity (an HTTP
 * request, a cloud upload, a P2P session, a network configuration). A step
 * that fails inserts an error record, which freezes the sequence, counts
 * repeats of the same error and calls the sequence's error callback (which
 * usually renders the sequence with make_log_seq_string and hands it to the
 * online log service). Created by the HTTP request layer ("http"), the
 * device control, the MQTT application, the cloud timer tasks and the
 * camera cloud services. Each sequence has its own mutex. */
#ifndef LOG_SEQ_H
#define LOG_SEQ_H

#include <stdint.h>
#include "kavo_error.h"
#include "uni_mutex.h"
#include "uni_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_SEQ_NAME_MAX 15
#define LOG_SEQ_RECORDS 10
#define LOG_SEQ_TEXT_MAX 19
#define LOG_SEQ_STRING_SIZE 242

#define OPRT_LOG_SEQ_FROZEN (-1200)
#define OPRT_LOG_SEQ_NOT_FROZEN (-1201)

/* How a record's value prints. */
typedef enum {
    LDT_NULL = 0,      /* no value */
    LDT_DEC = 1,       /* decimal integer */
    LDT_HEX = 2,       /* hexadecimal integer */
    LDT_TIMESTAMP = 3, /* posix time, UTC month-day hour:minute:second */
    LDT_STRING = 4,    /* text of at most 19 characters */
} log_seq_type_t;

/* One 24-byte record. */
typedef struct {
    uint8_t id;
    uint8_t type; /* log_seq_type_t; other values print like LDT_NULL */
    uint8_t reserved[2];
    union {
        int32_t val;
        char text[LOG_SEQ_TEXT_MAX + 1];
    } value;
} ls_data_t;

typedef struct log_seq_s log_seq_t;

/* Called without the sequence mutex, in the inserting thread. */
typedef void (*log_seq_err_cb)(log_seq_t* ls, TIME_T err_time, uint8_t repeat);

struct log_seq_s {
    char name[LOG_SEQ_NAME_MAX + 1];
    TIME_T err_time;
    MutexHandle mutex;
    log_seq_err_cb err_cb;
    uint8_t repeat;     /* identical consecutive errors after the first */
    ls_data_t last_err; /* id 255 while there has been none */
    uint8_t state;      /* 0 empty, 1 normal records, 2 frozen */
    uint8_t widx;
    uint8_t count;
    ls_data_t records[LOG_SEQ_RECORDS];
};

int create_log_seq(const char* name, log_seq_err_cb err_cb, log_seq_t** ls);
int delete_log_seq(log_seq_t* ls);
int clear_log_seq(log_seq_t* ls);
int insert_log_seq(log_seq_t* ls, const ls_data_t* data);
int insert_error_log_seq(log_seq_t* ls, const ls_data_t* data);
/* *out: Malloc'ed text, freed by the caller with Free. */
int make_log_seq_string(log_seq_t* ls, char** out);

#ifdef __cplusplus
}
#endif
#endif
