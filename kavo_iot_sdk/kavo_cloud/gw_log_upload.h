/* The upload of the SDK's log file on the cloud's request (MQTT data
 * request "logQry"): the file is stored as one object in the cloud's log
 * store and its place is reported back (protocol 45) under the request's
 * id. It runs as a message of the device control's registry on the common
 * module.
 *
 * The store belongs to the camera cloud services above this layer: they
 * implement gw_log_store_t and install it at their start; without it a
 * request is logged and dropped. */
#ifndef GW_LOG_UPLOAD_H
#define GW_LOG_UPLOAD_H

#include <stddef.h>
#include <stdint.h>

#include "msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The board path of the SDK's log file (kavo_iot_set_log_file). */
#define GW_LOG_FILE "/tmp/kavo.log"
/* The longest request id that is reported back. */
#define GW_LOG_REQ_ID_MAX 64

#define GW_LOG_HOST_SIZE 256
#define GW_LOG_PATH_SIZE 128

typedef struct {
    /* Stores len bytes as the object name in the cloud's log store and
     * fills host (the store's host name) and path (its log path), each
     * terminated. 0, or the store's negative code. */
    int (*put_log)(const char* name, const uint8_t* data, uint32_t len,
                   char host[GW_LOG_HOST_SIZE], char path[GW_LOG_PATH_SIZE]);
} gw_log_store_t;

/* Copied; NULL removes the store. */
void gw_log_upload_set_store(const gw_log_store_t* store);

/* Posts the upload of the log under request id (len bytes of id, at most
 * GW_LOG_REQ_ID_MAX are kept). The id is copied. -2 NULL or empty; else the
 * post's result. */
int gw_post_upload_log(const char* id, uint32_t len);
/* The MQTT application's hook: gw_post_upload_log of a terminated id. */
int gw_upload_log_req(const char* id);

/* The message handler (installed by gw_log_upload_install). */
void __gw_upload_log_cb(MsgEntry* m);
void gw_log_upload_install(void);

#ifdef __cplusplus
}
#endif
#endif
