/* The data-point schema of a device: the JSON array of DP objects that the
 * cloud sends at activation, turned into one descriptor per data point.
 * Called by the bound-device list (dev_cntl) when it attaches a device, and
 * by its fuzz target. The array is read with a JSON parser, so braces and
 * quotes inside texts (enum ranges, names) are only text. */
#ifndef DP_SCHEMA_H
#define DP_SCHEMA_H

#include <stdint.h>

#include <string>
#include <vector>

#define OPRT_DP_SCHEMA_BAD_JSON   (-802) /* not JSON, or an object too long */
#define OPRT_DP_SCHEMA_MEMBER     (-803) /* a required member missing or malformed */
#define OPRT_DP_SCHEMA_PROP_TYPE  (-920) /* unknown property type */
#define OPRT_DP_SCHEMA_DP_NUM     (-929) /* no DP, or more than DP_SCHEMA_MAX_DPS */

#define DP_SCHEMA_MAX_DPS 254
/* Unformatted length from which one DP object is refused. */
#define DP_SCHEMA_OBJ_MAX 1024

typedef enum {
    PROP_BOOL = 0,
    PROP_VALUE = 1,
    PROP_STR = 2,
    PROP_ENUM = 3,
    PROP_BITMAP = 4,
} dp_prop_tp_t;

/* One data point. The members after `limit` belong to the DP engine. */
struct dp_cntl_t {
    uint8_t id = 0;
    uint8_t mode = 0;    /* "rw" 0, "ro" 2, other 1 */
    uint8_t passive = 0;
    uint8_t type = 0;    /* typed 0, "raw" 1, other 2 */
    uint8_t prop_tp = 0; /* dp_prop_tp_t, typed DPs only */
    uint8_t trig_t = 0;  /* "pulse" or absent 0, other 1 */
    uint8_t stat = 0;    /* absent 0, "total" 2, other 1 */
    /* value */
    int max = 0;
    int min = 0;
    uint16_t scale = 0;
    /* string and bitmap */
    int maxlen = 0;
    std::string str_value;           /* string DPs: the current value */
    std::vector<std::string> range;  /* enum DPs */
    uint16_t period = 60;
    uint16_t limit = 200;
    /* the DP engine's report state (smart_frame.h) */
    int32_t value = 0;      /* bool 0/1, value, enum index, bitmap bits */
    uint8_t pv_stat = 0;    /* 0 unknown, 1 to (re)send, 2 being sent, 3 confirmed */
    uint16_t send_cnt = 0;  /* reports in the current flow-control window */
    uint32_t fc_start = 0;  /* start of that window, posix seconds */
};

/* 0 and the descriptors in *out (replaced), *has_passive 1 when any object
 * holds "passive"; else a code above or -2 for NULL arguments (*out left
 * empty). */
int dp_schema_parse(const char* schema, std::vector<dp_cntl_t>* out, int* has_passive);

#endif
