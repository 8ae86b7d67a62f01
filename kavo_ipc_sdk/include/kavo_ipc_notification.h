/* Notification content and messages of the camera cloud services: keeps a
 * fresh configuration of the notification store (asked again after 600 s),
 * stores each content item there (pictures encrypted under a file key drawn
 * for that picture), collects the stored objects in a message and sends it
 * as a raw data point: a JSON text naming the objects and their keys, or a
 * signed download URL of the one picture. Called by the SDK's notification
 * calls, which hold the notify mutex around every step; nothing here is
 * shared with another thread. File keys, message texts and URLs never reach
 * a log. */
#ifndef KAVO_IPC_NOTIFICATION_H
#define KAVO_IPC_NOTIFICATION_H

#include <stdint.h>

#include "log_seq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOTIFY_NO_CONFIG (-1100)
#define NOTIFY_PUT_FAILED (-1102)
#define NOTIFY_PACK_FAILED (-1103)
#define NOTIFY_NOT_PERMITTED (-4)
#define NOTIFY_CONFIG_SECONDS 600

typedef struct {
    char key[33];     /* file key text, empty for a plain file */
    char object[256]; /* path, "/" and object name */
} notification_file_t;

/* The message knows how many files it was made for (capacity). */
typedef struct {
    int32_t count;
    int32_t capacity;
    char bucket[64];
    notification_file_t files[];
} notification_message_t;

/* Creates the "notify" sequence once; 0 and the handle in *out (when
 * given), or the creation's error. */
int notify_log_seq_init(log_seq_t** out);
log_seq_t* notify_log_seq(void);
/* Appends an integer record to the notification log sequence. */
void notify_log_int(uint8_t id, int32_t v);

/* A zero-filled message for count files: its size, or 0. */
int notification_message_malloc(int count, notification_message_t** msg);
/* 0; -1 for NULL. */
int notification_message_free(notification_message_t* msg);

/* Stores one picture ("jpeg" or "png"), encrypted under a new file key when
 * encrypt_flag is set. 0; -2 invalid input; -1100 no configuration; the
 * encryption's error; -1102 PUT failed; -1103 message full. */
int notification_content_upload_from_buffer(int time, const char* suffix, const uint8_t* data,
                                            uint32_t len, int encrypt_flag,
                                            notification_message_t* msg);
/* Stores one item: "jpeg"/"png" encrypted under a new file key, "media"/
 * "pcm" as given, with the caller's 16-character key. As above, plus -4
 * for a kind the store does not permit or any other suffix. */
int notification_content_upload_from_buffer_generic(int time, const char* suffix,
                                                    const uint8_t* data, uint32_t len,
                                                    const char* key,
                                                    notification_message_t* msg);
/* Sends the message as JSON on data point dp. 0; -1 no message; -3 no
 * memory; else the report's error. */
int notification_message_upload_generic(uint8_t dp, const notification_message_t* msg,
                                        uint32_t timeout, const char* cmd, const char* with,
                                        const char* type, const char* extra);
/* Sends a download URL of the last stored object, valid for 60 s, on dp.
 * 0; -3 no memory; else the report's error. */
int notification_snapshot_message_upload(uint8_t dp, const notification_message_t* msg,
                                         uint32_t timeout);

#ifdef __cplusplus
}
#endif
#endif
