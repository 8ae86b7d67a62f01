// Helpers of the MQTT tests: hex byte tables and packet builders for the
// broker's side of the conversation.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "10 15 00 06" -> bytes; spaces are ignored.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& b);

// Variable-length encoding of n.
Bytes RemLen(uint32_t n);
// A PUBLISH as a broker sends it (QoS 1 and 2 carry id).
Bytes Publish(const std::string& topic, const std::string& payload, int qos = 0,
              uint16_t id = 0, bool retain = false);
Bytes Cat(std::initializer_list<Bytes> parts);
