// Fuzz target of the MQTT packet codec: frames the input as the client
// does and runs every parser over a complete packet; each field a parser
// hands out must lie inside the input (touched byte by byte).
#include <cstddef>
#include <cstdint>

#include "mqtt_parse_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MqttParseOne(data, size);
  return 0;
}
