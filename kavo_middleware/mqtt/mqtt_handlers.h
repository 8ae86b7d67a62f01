// Handlers of the packets the MQTT client receives, one file each, called
// from the one dispatch switch in mqtt_core.cpp with one complete packet
// (len bytes, one writable byte after them). 0 handled or skipped; a
// negative code ends the connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mqtt {

class Core;

int HandleConnack(Core& core, const uint8_t* pkt, size_t len);
int HandleSuback(Core& core, const uint8_t* pkt, size_t len);
int HandlePublish(Core& core, uint8_t* pkt, size_t len);
int HandlePuback(Core& core, const uint8_t* pkt, size_t len);
int HandlePingresp(Core& core, const uint8_t* pkt, size_t len);

}  // namespace mqtt
