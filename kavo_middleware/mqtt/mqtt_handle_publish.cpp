// PUBLISH handler: a message from the broker. QoS 1 is acknowledged first;
// QoS 2 is not supported and skipped. Only the main and the additional
// topic, matched exactly, reach the receive callback.
#include "mqtt_core.h"
#include "mqtt_handlers.h"
#include "mqtt_reader.h"

#include "uni_log.h"

namespace mqtt {

int HandlePublish(Core& core, uint8_t* pkt, size_t len)
{
    PublishView v;
    if (!ParsePublish(pkt, &v)) {
        PR_ERR("malformed publish of %zu bytes", len);
        return kErrPacket;
    }
    if (v.qos >= 2) {
        PR_ERR("do't support qos == 2 publish message");
        return 0;
    }
    if (v.qos == 1 && mqtt_send_puback(core.codec(), v.msg_id) != 1) {
        PR_ERR("send mqtt publish ack error");
        return 0;
    }
    if (v.payload_len == 0 || !core.TopicAccepted(v.topic, v.topic_len)) return 0;
    if (!core.env().deliver) return 0;
    // The buffer keeps one byte after every packet for this NUL.
    uint8_t* payload = pkt + (v.payload - pkt);
    uint8_t* end = payload + v.payload_len;
    const uint8_t saved = *end;
    *end = '\0';
    core.env().deliver(payload, v.payload_len);
    *end = saved;
    return 0;
}

}  // namespace mqtt
