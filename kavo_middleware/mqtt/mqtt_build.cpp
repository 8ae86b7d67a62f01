// MQTT codec: the packet builders. Each computes the packet's size, fills
// a buffer of exactly that size and hands it to the send hook once.
#include "mqtt_codec.h"
#include "mqtt_reader.h"

#include <string.h>

#include "uni_log.h"

namespace {

// Builds outgoing MQTT packets and passes each to the context's send hook in a single call. The
// larger builders add up the body size first, since Remaining Length precedes the body, then
// allocate, fill the buffer through a Writer and send only if the writer reports it full. A size
// formula and the writes after it must therefore change together. Fixed packets of two or four
// bytes are built on the stack and need no allocation. A missing hook or a short write is a
// failure, and nothing is retried here.
bool SendAll(mqtt_codec_t* ctx, const uint8_t* buf, size_t len)
{
    if (ctx->send == nullptr) return false;
    return ctx->send(ctx->sock_ctx, buf, static_cast<uint32_t>(len)) == static_cast<int>(len);
}

int SendTwo(mqtt_codec_t* ctx, uint8_t type)
{
    if (ctx == nullptr) return -1;
    const uint8_t pkt[2] = {type, 0x00};
    return SendAll(ctx, pkt, sizeof(pkt)) ? 1 : -1;
}

// SUBSCRIBE (requested QoS 0 for each topic) or UNSUBSCRIBE of the topics.
int SendTopicList(mqtt_codec_t* ctx, uint8_t type, int count, const char* const* topics,
                  uint16_t* out_id)
{
    // Each topic takes a two-byte length, plus one requested-QoS byte in a SUBSCRIBE. The body
    // starts at 2 for the message id, so subscribing to one 5-character topic gives 2 + 5 + 3 =
    // 10.
    const size_t per_topic = type == (MQTT_SUBSCRIBE | 0x02) ? 3 : 2;
    size_t body = 2;
    for (int i = 0; i < count; ++i) {
        const size_t n = strlen(topics[i]);
        // The length prefix has 16 bits; a longer topic would be cut by the cast further down.
        if (n > 0xFFFF) return -1;
        body += n + per_topic;
    }
    if (body > MQTT_MAX_PACKET) return -1;
    const size_t total = 1 + mqtt::RemLenBytes(static_cast<uint32_t>(body)) + body;
    auto buf = mqtt::AllocPacket(total);
    if (!buf) return -1;
    uint16_t id = 0;
    // Drawn only after the size checks and the allocation, so a refused list uses up no id. QoS 1
    // is passed because QoS 0 would yield id 0. The caller gets the id before the send, even if
    // that send then fails.
    mqtt_next_msg_id(ctx, 1, &id);
    if (out_id != nullptr) *out_id = id;
    mqtt::Writer w(buf.get(), total);
    w.u8(type);
    w.rem_len(static_cast<uint32_t>(body));
    w.u16(id);
    for (int i = 0; i < count; ++i) {
        w.str(topics[i], static_cast<uint16_t>(strlen(topics[i])));
        if (per_topic == 3) w.u8(0);
    }
    return w.full() && SendAll(ctx, buf.get(), total) ? 1 : -1;
}

}  // namespace

extern "C" int mqtt_send_connect(mqtt_codec_t* ctx)
{
    if (ctx == nullptr) return -1;
    const uint16_t c = static_cast<uint16_t>(strlen(ctx->client_id));
    const uint16_t u = static_cast<uint16_t>(strlen(ctx->user_name));
    const uint16_t p = static_cast<uint16_t>(strlen(ctx->password));
    // User name and password are left out entirely when empty, and the flag bits below must agree
    // with that, because the broker uses them to tell which fields follow.
    const uint32_t payload = c + 2u + (u > 0 ? u + 2u : 0u) + (p > 0 ? p + 2u : 0u);
    // The 12 bytes are the protocol name with its length (8), level (1), flags (1) and keep-alive
    // (2). A 10-character client id and a 4-character user name without password give 12 + 12 + 6
    // = 30.
    const uint32_t body = 12 + payload;
    const size_t total = 1 + mqtt::RemLenBytes(body) + body;
    uint8_t flags = 0;
    if (u > 0) flags |= 0x80;
    if (p > 0) flags |= 0x40;
    if (ctx->clean_session) flags |= 0x02;
    auto buf = mqtt::AllocPacket(total);
    if (!buf) return -5;
    mqtt::Writer w(buf.get(), total);
    w.u8(MQTT_CONNECT);
    w.rem_len(body);
    w.str("MQIsdp", 6);
    w.u8(3);
    w.u8(flags);
    w.u16(ctx->keepalive);
    // The protocol fixes this order: client id, user name, password.
    w.str(ctx->client_id, c);
    if (u > 0) w.str(ctx->user_name, u);
    if (p > 0) w.str(ctx->password, p);
    return w.full() && SendAll(ctx, buf.get(), total) ? 1 : -6;
}

extern "C" int mqtt_disconnect(mqtt_codec_t* ctx)
{
    return SendTwo(ctx, MQTT_DISCONNECT);
}

extern "C" int mqtt_ping(mqtt_codec_t* ctx)
{
    return SendTwo(ctx, MQTT_PINGREQ);
}

extern "C" int mqtt_pub_msg_with_qos(mqtt_codec_t* ctx, const char* topic, const uint8_t* payload,
                                     uint32_t len, int retain, int qos, uint16_t msg_id)
{
    if (ctx == nullptr || topic == nullptr || (payload == nullptr && len > 0)) return -1;
    // Any other QoS is sent as 0, without a message id. For QoS 1 and 2 the caller supplies the
    // id; none is drawn here.
    if (qos != 1 && qos != 2) qos = 0;
    const size_t topic_len = strlen(topic);
    const size_t body = 2 + topic_len + (qos > 0 ? 2 : 0) + static_cast<size_t>(len);
    // The limit covers topic and payload together: a 20-character topic at QoS 1 takes 24 bytes
    // and leaves 16359 for the payload.
    if (topic_len > 0xFFFF || body > MQTT_PUB_MAX_BODY) {
        PR_ERR("publish of %zu bytes refused, at most %d", body, MQTT_PUB_MAX_BODY);
        return MQTT_ERR_TOO_LONG;
    }
    const size_t total = 1 + mqtt::RemLenBytes(static_cast<uint32_t>(body)) + body;
    auto buf = mqtt::AllocPacket(total);
    if (!buf) return -3;
    mqtt::Writer w(buf.get(), total);
    // QoS sits in bits 1 and 2, retain in bit 0: QoS 1 with retain gives 0x33. The duplicate bit
    // is never set.
    w.u8(static_cast<uint8_t>(MQTT_PUBLISH | (qos << 1) | (retain ? 0x01 : 0x00)));
    w.rem_len(static_cast<uint32_t>(body));
    w.str(topic, static_cast<uint16_t>(topic_len));
    if (qos > 0) w.u16(msg_id);
    w.put(payload, len);
    return w.full() && SendAll(ctx, buf.get(), total) ? 1 : -4;
}

extern "C" int mqtt_send_puback(mqtt_codec_t* ctx, uint16_t msg_id)
{
    if (ctx == nullptr) return -1;
    // The id goes high byte first: 0x1234 is sent as 40 02 12 34.
    const uint8_t pkt[4] = {MQTT_PUBACK, 0x02, static_cast<uint8_t>(msg_id >> 8),
                            static_cast<uint8_t>(msg_id)};
    return SendAll(ctx, pkt, sizeof(pkt)) ? 1 : -1;
}

extern "C" int mqtt_single_topic_subscribe(mqtt_codec_t* ctx, const char* topic, uint16_t* msg_id)
{
    if (ctx == nullptr || topic == nullptr) return -1;
    // The address of the parameter serves as a list of one topic.
    return SendTopicList(ctx, MQTT_SUBSCRIBE | 0x02, 1, &topic, msg_id);
}

extern "C" int mqtt_multi_topics_subscribe(mqtt_codec_t* ctx, int count, const char* const* topics,
                                           uint16_t* msg_id)
{
    bool ok = ctx != nullptr && topics != nullptr && count > 0;
    // Stops at the first NULL topic, before SendTopicList would call strlen on it; nothing is sent
    // for a partly valid list.
    for (int i = 0; ok && i < count; ++i) ok = topics[i] != nullptr;
    if (!ok) {
        PR_ERR("%s para is error", __func__);
        return -1;
    }
    return SendTopicList(ctx, MQTT_SUBSCRIBE | 0x02, count, topics, msg_id);
}

extern "C" int mqtt_single_topic_unsubscribe(mqtt_codec_t* ctx, const char* topic,
                                             uint16_t* msg_id)
{
    if (ctx == nullptr || topic == nullptr) return -1;
    return SendTopicList(ctx, MQTT_UNSUBSCRIBE | 0x02, 1, &topic, msg_id);
}
