// The seeds of the LAN keys that the LAN tests install in the device and
// hand to the Python client (lan_peer.py): different from the built-in
// defaults, so a test shows that the settings are what the device uses.
#pragma once

#include <stdint.h>

namespace lan_test {

constexpr char kPreSeed[] = "test-seed-pre-01";
constexpr char kDiscSeed[] = "test-seed-disc-1";
constexpr char kApSeed[] = "test-seed-ap-cfg";
constexpr char kLocalKey[] = "LocKey0123456789";

inline const uint8_t* Bytes(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

}  // namespace lan_test
