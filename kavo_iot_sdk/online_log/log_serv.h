/* The online log service: brings the device's diagnostic output to the
 * cloud. Rendered log sequences are published on "log/log_seq/<devId>";
 * those whose upload failed wait in small files of the log directory and
 * are sent on the next connection; a run-state record goes to
 * "log/runstat/<devId>" every hour; the environment text is saved once as
 * a cloud property; MQTT protocol 55 switches on temporary extra logging
 * (a higher local level, lines broadcast over UDP, lines published on
 * "log/realtime/<devId>"). Started by the SDK initialisation; its deferred
 * work runs on the common module. Other modules post rendered sequences on
 * log_serv_get_msg_id and use the error callbacks for their sequences. */
#ifndef LOG_SERV_H
#define LOG_SERV_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include "log_seq.h"
#include "mqc_app.h"
#include "msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_SERV_ENV_MAX 47
#define LOG_SERV_DIR_MAX 64

/* env: the environment text or NULL; dir: the log directory (a '/' is
 * added when it does not end with one). 0, or the error of a failed step. */
int log_serv_init(const char* env, const char* dir);
/* Message id on which a Malloc'ed rendered sequence (length with its NUL)
 * may be posted; the service frees it. */
MSG_ID log_serv_get_msg_id(void);
/* Renders a frozen sequence and posts the text to the service's message
 * ("err log is NULL" when there is nothing to render). */
void log_serv_post_log_seq(log_seq_t* ls);
/* Error callbacks of log sequences (log_seq_err_cb). */
void log_serv_handle_err_log_seq_cb(log_seq_t* ls, TIME_T err_time, uint8_t repeat);
void log_serv_handle_netcfg_err_log_seq_cb(log_seq_t* ls, TIME_T err_time, uint8_t repeat);
/* Publishes text on the run-state topic (QoS 0). -2 empty; -1 no topic yet;
 * -916 MQTT not connected. */
int log_serv_upload_custom_runstat_log(const char* text);
/* MQTT protocol 55. */
int log_serv_handle_mqtt_req(cJSON* root);
/* Ends every remote logging switch now and joins the real-time log
 * thread (shutdown and tests). */
void log_serv_remote_release(void);
/* Tests: end remote logging, stop the timers, forget the store and allow
 * log_serv_init again. */
void log_serv_reset_for_test(void);
/* Puts the protocol 55 handler into the MQTT application's hooks. */
void log_serv_fill_mqc_hooks(mqc_app_hooks_t* hooks);

#ifdef __cplusplus
}
#endif
#endif
