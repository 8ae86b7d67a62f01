// Feeds one byte string to a fresh protocol core of the MQTT client as the
// broker's side of a connection (CONNACK, SUBACK, then anything), in reads
// whose size the first byte chooses. Shared by the seed-table test and the
// fuzz target over tests/fuzz/mqtt_packet/; it must never read or write
// outside what it was given.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "mqtt_core.h"

inline void MqttFeedStream(const uint8_t* data, size_t size)
{
    mqtt_codec_t codec;
    mqtt_codec_init(&codec, "fuzz");
    codec.send = [](void*, const uint8_t*, uint32_t n) { return static_cast<int>(n); };
    mqtt::CoreEnv env;
    env.now_ms = [] { return uint64_t{0}; };
    env.last_error = [] { return -1; };
    env.start_keepalive = [](uint32_t) { return 0; };
    env.stop_keepalive = [] {};
    env.start_respond = [](uint32_t) {};
    env.stop_respond = [] {};
    env.start_ack_timer = [] {};
    env.deliver = [](uint8_t* p, uint32_t n) {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i <= n; ++i) sink = sink + p[i];  // the NUL after it too
    };
    mqtt::Core core(&codec, env);
    core.SetMainTopic("t");
    core.set_state(mqtt::kWaitConnack);
    const size_t chunk = size > 0 ? data[0] % 64 + 1 : 1;
    size_t off = 0;
    for (;;) {
        const int rc = core.Process();
        if (rc < 0) return;
        if (rc == mqtt::kStepDone) {
            if (core.state() != mqtt::kSubscribe) return;
            core.SendSubscribe();
            core.set_state(mqtt::kWaitSuback);
            continue;
        }
        if (off >= size) return;
        size_t room = 0;
        uint8_t* space = core.buffer().Space(&room);
        const size_t n = std::min({room, chunk, size - off});
        memcpy(space, data + off, n);
        core.Received(n);
        off += n;
    }
}
