/* The MQTT client of the cloud SDK: one connection to the cloud's broker
 * kept up for the whole run. Its task thread resolves the broker, connects
 * (TCP, optionally TLS), sends CONNECT and one SUBSCRIBE, then reads and
 * dispatches packets; timers send the keep-alive ping and watch for
 * answers; any thread may publish. Every failure closes the connection,
 * waits a randomised back-off and starts again. The device MQTT
 * application creates the one client of the system.
 *
 * Received PUBLISHes are handed to the receive callback only when their
 * topic equals the main or the additional topic exactly. Incoming packets
 * above MQTT_MAX_PACKET bytes close the connection. Only the task thread
 * closes the socket; timers and other threads shut it down, which wakes
 * the task, so no descriptor is ever used after it was reused. */
#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include <stdint.h>

#include "mqtt_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a pending QoS 1 callback receives when no PUBACK came (time-out or
 * connection reset). */
#define MQTT_ERR_NOT_ACKED (-926)

typedef struct mqtt_hand_s mqtt_hand_t;

/* payload is followed by a NUL for the duration of the call. */
typedef void (*mqtt_recv_cb)(uint8_t* payload, uint32_t len);
typedef void (*mqtt_connected_cb)(void);
typedef void (*mqtt_disconnected_cb)(void);
typedef void (*mqtt_denied_cb)(uint8_t deny_cnt);
/* 0: not now (back-off), -1: ask again in 1 s, other: go on. */
typedef int (*mqtt_permit_cb)(void);
typedef void (*mqtt_before_connect_cb)(void);
/* 0 acknowledged, MQTT_ERR_NOT_ACKED. Runs with the pending-ack lock held:
 * it must not publish. */
typedef void (*mqtt_pub_ack_cb)(int result, void* arg);

typedef struct {
    const char* topic; /* main topic */
    const char* client_id;
    const char* user_name;
    const char* password;
} mqtt_connect_param_t;

/* 0; -2 missing input; -3 no memory; other codes of the base services. */
int create_mqtt_hand(const char* const* hosts, uint8_t host_cnt, uint16_t port, int tls,
                     const mqtt_connect_param_t* param, uint16_t keepalive_s,
                     mqtt_recv_cb recv_cb, mqtt_hand_t** out);
int mqtt_client_register_cb(mqtt_hand_t* h, mqtt_connected_cb connected,
                            mqtt_disconnected_cb disconnected, mqtt_denied_cb denied,
                            mqtt_permit_cb permit, mqtt_before_connect_cb before_connect);
int mqtt_client_set_auth(mqtt_hand_t* h, const char* user_name, const char* password);
int mqtt_client_start(mqtt_hand_t* h, const char* thread_name);
/* 1 from the subscription acknowledgement until the connection closes. */
int mqtt_client_get_status(mqtt_hand_t* h);
/* Stops and joins the task, then frees everything of the client. */
void mqtt_client_release(mqtt_hand_t* h);
/* QoS 0 or 1; 0 sent; -2 bad arguments; -1 no free slot or a failed QoS 0
 * write; a QoS 1 write failure gives the builder's code, or 0 when a reset
 * or time-out of the link already gave the callback the failure. */
int mqtt_publish_async(mqtt_hand_t* h, const char* topic, int qos, const uint8_t* payload,
                       uint32_t len, uint32_t timeout_s, mqtt_pub_ack_cb cb, void* arg);
int mq_disconnect(mqtt_hand_t* h);
int mqtt_get_socket_fd(mqtt_hand_t* h);
int mqtt_book_wakeup_topic(mqtt_hand_t* h, const char* topic);
int mqtt_book_additional_topic(mqtt_hand_t* h, const char* topic);
int mqtt_add_topic_without_subcribe(mqtt_hand_t* h, const char* topic);

#ifdef __cplusplus
}
#endif
#endif
