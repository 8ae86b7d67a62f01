// The cloud's side of the device's MQTT topics in tests: bodies published
// to the device as the cloud's payload encoder (tools/cloudsim/payload.py)
// packs them, and the device's publishes as the cloud decodes them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_output.h"
#include "iot_json.h"
#include "kv_test_util.h"
#include "mosquitto_broker.h"
#include "mqtt_live.h"

// The source tree (tools/cloudsim).
inline std::string CloudSrcDir()
{
    const char* s = getenv("BELLCAM_SOURCE_DIR");
    return s != nullptr ? s : BELLCAM_SOURCE_DIR_DEFAULT;
}

// Publishes bodies (whole JSON texts) as 2.2 payloads under key on topic,
// one sequence each from first_seq; corrupt: the indexes whose CRC is broken.
inline void CloudPublish(const Mosquitto& mosq, const std::string& topic, const std::string& key,
                         const std::vector<std::string>& bodies, int first_seq,
                         const std::vector<size_t>& corrupt = {})
{
    std::string in;
    for (size_t i = 0; i < bodies.size(); i++) {
        IotJson r(cJSON_CreateObject());
        cJSON_AddStringToObject(r.get(), "op", "pack_body");
        cJSON_AddStringToObject(r.get(), "ver", "2.2");
        cJSON_AddStringToObject(r.get(), "key", key.c_str());
        cJSON_AddStringToObject(r.get(), "body", bodies[i].c_str());
        cJSON_AddNumberToObject(r.get(), "seq", first_seq + static_cast<int>(i));
        in += IotJsonText(r.get()) + "\n";
    }
    int st = -1;
    const std::string out = RunPeer("python3 " + CloudSrcDir() + "/tools/cloudsim/payload.py batch",
                                    std::vector<uint8_t>(in.begin(), in.end()), &st);
    ASSERT_EQ(st, 0) << "python3-cryptography is needed (scripts/setup installs it)";
    size_t pos = 0;
    for (size_t i = 0; i < bodies.size(); i++) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::vector<uint8_t> p = FromHex(out.substr(pos, nl - pos));
        pos = nl + 1;
        for (size_t c : corrupt) {
            if (c == i) p[3] ^= 0x5A;
        }
        const std::string file = mosq.dir() + "/msg" + std::to_string(first_seq + i);
        WriteFileBytes(file, p);
        ASSERT_TRUE(mosq.Pub(topic, "-q 1 -f " + file));
    }
}

// The lines "<topic> <hex>" of a mosquitto_sub -F "%t %x" file, decoded:
// one "<topic> <plain text>" line each.
inline std::vector<std::string> CloudDecode(const std::string& hex_file, const std::string& key)
{
    int st = -1;
    const std::vector<uint8_t> hex = ReadFileBytes(hex_file);
    const std::string out = RunPeer(
        "python3 " + CloudSrcDir() + "/tools/cloudsim/payload.py decode --ver 2.2 --key " + key,
        hex, &st);
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(out.substr(pos, nl - pos));
    }
    return lines;
}
