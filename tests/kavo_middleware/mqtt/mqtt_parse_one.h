// Runs every parser of the MQTT codec over one received byte string, the
// way the client does: frame first, parse only a complete packet. Shared by
// the seed-table test and the fuzz target over tests/fuzz/mqtt_packet/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mqtt_codec.h"

// The framing result of mqtt_packet_frame for data.
inline int MqttParseOne(const uint8_t* data, size_t size)
{
    size_t len = 0;
    const int rc = mqtt_packet_frame(data, size, &len);
    if (rc != 1 || len > MQTT_MAX_PACKET) return rc;
    const uint8_t* topic = nullptr;
    const uint8_t* payload = nullptr;
    const uint16_t tlen = mqtt_pub_topic_ref(data, &topic);
    const uint32_t plen = mqtt_pub_payload_ref(data, &payload);
    volatile uint8_t sink = 0;  // touch every byte the parsers hand out
    for (uint16_t i = 0; i < tlen; ++i) sink = sink + topic[i];
    for (uint32_t i = 0; i < plen; ++i) sink = sink + payload[i];
    (void)mqtt_packet_msg_id(data);
    (void)mqtt_rem_len_value(data);
    return rc;
}
