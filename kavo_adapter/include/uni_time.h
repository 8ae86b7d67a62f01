/* Time service of the cloud SDK: posix time set from the cloud and advanced
 * by the monotonic clock, time zone and summer-time table from the cloud,
 * broken-down time conversions, HTTP dates, and the time since start used
 * by the system timer. Readers: the logger, the timers, the cloud protocol
 * and the camera cloud services.
 *
 * The zone offset is 0 until the cloud sets it. Summer time is judged by the
 * instant converted. All counts are 64-bit; nothing wraps. */
#ifndef UNI_TIME_H
#define UNI_TIME_H

#include <stdint.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t TIME_T;

typedef struct {
    int tm_sec;  /* 0..59 */
    int tm_min;  /* 0..59 */
    int tm_hour; /* 0..23 */
    int tm_mday; /* 1..31 */
    int tm_mon;  /* 0..11 */
    int tm_year; /* years since 1900 */
    int tm_wday; /* 0..6, 0 = Sunday */
} POSIX_TM_S;

typedef struct {
    TIME_T start; /* inclusive */
    TIME_T end;   /* inclusive */
} SUM_ZONE_S;

#define SUM_ZONE_TAB_LMT 6

extern const uint32_t SEC_PER_YR[2];
extern const uint32_t SEC_PER_MT[24];
extern const uint32_t SEC_PER_DY;
extern const uint32_t SEC_PER_HR;

int uni_time_setup(void);
TIME_T uni_get_posix_time(void);
int64_t uni_get_posix_time_ms(void);
/* flag 1 marks the clock synced. The clock moves only when it is behind t
 * or more than 5 s ahead of it. */
int uni_set_posix_time(TIME_T t, int flag);
/* 0 synced, -1 not yet. */
int uni_time_is_synced(void);

TIME_T uni_tm_to_posix(const POSIX_TM_S* tm);
int uni_posix_to_tm(TIME_T t, POSIX_TM_S* tm);
int uni_get_utc_tm(POSIX_TM_S* tm);

/* "+08:00", "-05:30": 0; -2 unreadable (offset unchanged). */
int uni_set_time_zone(const char* zone);
int uni_get_time_zone_secs(int* secs);
/* t == 0 means now. */
int uni_posix_to_local_tm(TIME_T t, POSIX_TM_S* tm);
int uni_get_local_tm(POSIX_TM_S* tm);

int uni_set_summer_time_table(const SUM_ZONE_S* zones, int count);
int uni_is_in_summer_time(TIME_T t);
int uni_now_in_summer_time(void);
int uni_get_summer_adjusted_tm(POSIX_TM_S* tm);
TIME_T uni_get_summer_adjusted_time(void);

/* Time since start (monotonic clock); either pointer may be NULL; the
 * millisecond part is always below 1000. */
int uni_get_system_time(TIME_T* secs, TIME_T* ms);

/* RFC 1123, RFC 850 and asctime dates; 0 when the text does not parse. */
TIME_T uni_parse_http_date(const char* text);

#ifdef __cplusplus
}
#endif
#endif
