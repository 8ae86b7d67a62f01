// MQTT codec: framing of received bytes and the in-place parsers.
#include "mqtt_codec.h"
#include "mqtt_reader.h"

namespace {

// Finds packet boundaries in a byte stream and reads fields in place, without copying. Framing
// comes first and works on partial input; the other functions take no length and rely on the
// packet being complete. They share one length decoder, and the PUBLISH accessors and the message
// id lookup build on the same PUBLISH parser.
constexpr int kMaxLenBytes = 4;

// Decodes the Remaining Length that starts at buf[1]. 1 done, 0 more bytes
// needed, -1 a fifth length byte would follow.
int DecodeRemLen(const uint8_t* buf, size_t avail, uint32_t* value, int* nbytes)
{
    uint32_t v = 0;
    for (int i = 0; i < kMaxLenBytes; ++i) {
        // Length byte i sits at index 1 + i, so reading it needs 2 + i bytes.
        if (avail < static_cast<size_t>(2 + i)) return 0;
        const uint8_t d = buf[1 + i];
        // Seven bits per byte, lowest group first: 0xC1 0x02 gives 65 + (2 << 7) = 321.
        v |= static_cast<uint32_t>(d & 0x7F) << (7 * i);
        if ((d & 0x80) == 0) {
            *value = v;
            *nbytes = i + 1;
            return 1;
        }
    }
    return -1;
}

}  // namespace

namespace mqtt {

bool PacketBody(const uint8_t* pkt, const uint8_t** body, uint32_t* len)
{
    uint32_t v = 0;
    int n = 0;
    // A complete packet holds all its length bytes, so "more needed"
    // cannot happen: the bound only stops a fifth byte being read.
    if (pkt == nullptr || DecodeRemLen(pkt, 1 + kMaxLenBytes, &v, &n) != 1) return false;
    *body = pkt + 1 + n;
    *len = v;
    return true;
}

// The view points into the packet and is valid only as long as those bytes are. The output is
// written on success alone.
bool ParsePublish(const uint8_t* pkt, PublishView* out)
{
    const uint8_t* body = nullptr;
    uint32_t len = 0;
    if (!PacketBody(pkt, &body, &len) || (pkt[0] & 0xF0) != MQTT_PUBLISH) return false;
    PublishView v;
    v.qos = (pkt[0] >> 1) & 0x03;
    v.retain = (pkt[0] & 0x01) != 0;
    Reader r(body, len);
    if (!r.str(&v.topic, &v.topic_len)) return false;
    if (v.qos > 0 && !r.u16(&v.msg_id)) return false;
    // The payload is whatever remains. With a remaining length of 10, topic "a/b" takes 2 + 3
    // bytes and a QoS 1 id takes 2, leaving 3.
    v.payload_len = static_cast<uint32_t>(r.left());
    v.payload = r.here();
    *out = v;
    return true;
}

}  // namespace mqtt

extern "C" int mqtt_packet_frame(const uint8_t* buf, size_t avail, size_t* pkt_len)
{
    *pkt_len = 0;
    if (buf == nullptr || avail < 2) return 0;
    uint32_t v = 0;
    int n = 0;
    const int rc = DecodeRemLen(buf, avail, &v, &n);
    if (rc <= 0) return rc;
    *pkt_len = 1 + static_cast<size_t>(n) + v;
    // The full size is reported even while the body is incomplete: 0x30 0x05 with 4 bytes
    // available sets 7 and returns 0.
    return avail >= *pkt_len ? 1 : 0;
}

extern "C" int mqtt_rem_len_size(const uint8_t* pkt)
{
    for (int i = 1; i < kMaxLenBytes; ++i) {
        if ((pkt[i] & 0x80) == 0) return i;
    }
    // Three continuation bits in a row imply a fourth length byte, which need not be read.
    return kMaxLenBytes;
}

extern "C" uint32_t mqtt_rem_len_value(const uint8_t* pkt)
{
    const uint8_t* body = nullptr;
    uint32_t len = 0;
    // An undecodable length and an empty body both give 0.
    return mqtt::PacketBody(pkt, &body, &len) ? len : 0;
}

extern "C" uint16_t mqtt_packet_msg_id(const uint8_t* pkt)
{
    if (pkt == nullptr) return 0;
    const int type = pkt[0] >> 4;
    // Types 3 to 11, PUBLISH to UNSUBACK, can carry an id. In PUBLISH it follows the topic; in the
    // others it opens the body.
    if (type < 3 || type > 11) return 0;
    if (type == 3) {
        mqtt::PublishView v;
        return mqtt::ParsePublish(pkt, &v) ? v.msg_id : 0;
    }
    const uint8_t* body = nullptr;
    uint32_t len = 0;
    uint16_t id = 0;
    if (!mqtt::PacketBody(pkt, &body, &len)) return 0;
    mqtt::Reader r(body, len);
    return r.u16(&id) ? id : 0;
}

extern "C" uint16_t mqtt_pub_topic_ref(const uint8_t* pkt, const uint8_t** topic)
{
    mqtt::PublishView v;
    const bool ok = mqtt::ParsePublish(pkt, &v);
    // A failed parse clears the caller's pointer, so no old reference survives.
    if (topic != nullptr) *topic = ok ? v.topic : nullptr;
    return ok ? v.topic_len : 0;
}

extern "C" uint32_t mqtt_pub_payload_ref(const uint8_t* pkt, const uint8_t** payload)
{
    mqtt::PublishView v;
    const bool ok = mqtt::ParsePublish(pkt, &v);
    if (payload != nullptr) *payload = ok ? v.payload : nullptr;
    return ok ? v.payload_len : 0;
}
