/* MQTT 3.1 packet codec of the cloud SDK ("MQIsdp", level 3). Builds every
 * packet the MQTT client sends and writes it in one piece through the
 * client's send hook; parses received packets in place. No threads, no
 * locks, no state beyond the context: the MQTT client (mqtt_client.h)
 * serialises all use of one context, whose record begins with it.
 *
 * Builders size the packet first, then write it; Remaining Length is
 * encoded in the full variable-length form. A PUBLISH whose topic part and
 * payload exceed MQTT_PUB_MAX_BODY is refused with MQTT_ERR_TOO_LONG and
 * nothing is written.
 *
 * Parsers take a packet that begins with its fixed header and is complete
 * as far as its own Remaining Length says (mqtt_packet_frame tells whether
 * the received bytes hold such a packet). Every field they return is
 * checked against that length: a topic, identifier or payload that would
 * reach past the packet gives 0 and a NULL reference. */
#ifndef MQTT_CODEC_H
#define MQTT_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_CLIENT_ID_MAX 49
#define MQTT_USER_NAME_MAX 40
#define MQTT_PASSWORD_MAX 16
#define MQTT_DEFAULT_KEEPALIVE 300

/* Largest topic part plus payload of a PUBLISH this codec builds. */
#define MQTT_PUB_MAX_BODY 16383
/* Largest whole packet the client accepts from the broker. */
#define MQTT_MAX_PACKET 16384

/* Packet types (high nibble of byte 0, shifted into place). */
#define MQTT_CONNECT 0x10
#define MQTT_CONNACK 0x20
#define MQTT_PUBLISH 0x30
#define MQTT_PUBACK 0x40
#define MQTT_SUBSCRIBE 0x80
#define MQTT_SUBACK 0x90
#define MQTT_UNSUBSCRIBE 0xA0
#define MQTT_UNSUBACK 0xB0
#define MQTT_PINGREQ 0xC0
#define MQTT_PINGRESP 0xD0
#define MQTT_DISCONNECT 0xE0

/* Builder results besides the ones listed per operation. */
#define MQTT_ERR_TOO_LONG (-7)

/* Writes one whole packet; a result other than len counts as failure. */
typedef int (*mqtt_send_fn)(void* sock_ctx, const uint8_t* buf, uint32_t len);

typedef struct {
    void* sock_ctx;
    mqtt_send_fn send;
    char client_id[MQTT_CLIENT_ID_MAX + 1];
    char user_name[MQTT_USER_NAME_MAX + 1];
    char password[MQTT_PASSWORD_MAX + 1];
    uint8_t will_retain;
    uint8_t will_qos;
    uint8_t clean_session;
    uint16_t next_msg_id;
    uint16_t keepalive; /* seconds */
} mqtt_codec_t;

/* Context set-up. */
void mqtt_codec_init(mqtt_codec_t* ctx, const char* client_id);
void mqtt_codec_set_auth(mqtt_codec_t* ctx, const char* user_name, const char* password);
void mqtt_codec_set_keepalive(mqtt_codec_t* ctx, uint16_t seconds);
/* QoS 1 or 2: *id (when given) = next id, which then advances (16-bit
 * wrap); other QoS: *id = 0. */
void mqtt_next_msg_id(mqtt_codec_t* ctx, int qos, uint16_t* id);

/* Builders. */
/* 1; -5 no memory; -6 short write. */
int mqtt_send_connect(mqtt_codec_t* ctx);
/* 1 when both bytes were written, else -1. */
int mqtt_disconnect(mqtt_codec_t* ctx);
int mqtt_ping(mqtt_codec_t* ctx);
/* 1; -1 no topic; -3 no memory; -4 short write; MQTT_ERR_TOO_LONG. */
int mqtt_pub_msg_with_qos(mqtt_codec_t* ctx, const char* topic, const uint8_t* payload,
                          uint32_t len, int retain, int qos, uint16_t msg_id);
/* 1 when 4 bytes were written, else -1. */
int mqtt_send_puback(mqtt_codec_t* ctx, uint16_t msg_id);
/* 1 written, else -1. The id used is reported through msg_id when given. */
int mqtt_single_topic_subscribe(mqtt_codec_t* ctx, const char* topic, uint16_t* msg_id);
int mqtt_multi_topics_subscribe(mqtt_codec_t* ctx, int count, const char* const* topics,
                                uint16_t* msg_id);
int mqtt_single_topic_unsubscribe(mqtt_codec_t* ctx, const char* topic, uint16_t* msg_id);

/* Framing of received bytes: 1 when buf[0..avail) begins with a complete
 * packet (its whole length in *pkt_len), 0 when more bytes are needed (the
 * length is in *pkt_len once the length bytes are all there, else 0), -1
 * when the Remaining Length runs past 4 bytes (the stream cannot be framed
 * any more). */
int mqtt_packet_frame(const uint8_t* buf, size_t avail, size_t* pkt_len);

/* Parsers of one complete packet. */
int mqtt_rem_len_size(const uint8_t* pkt);
uint32_t mqtt_rem_len_value(const uint8_t* pkt);
uint16_t mqtt_packet_msg_id(const uint8_t* pkt);
uint16_t mqtt_pub_topic_ref(const uint8_t* pkt, const uint8_t** topic);
uint32_t mqtt_pub_payload_ref(const uint8_t* pkt, const uint8_t** payload);

#ifdef __cplusplus
}
#endif
#endif
