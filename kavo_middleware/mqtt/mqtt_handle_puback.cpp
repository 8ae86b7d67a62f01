// PUBACK handler: the broker acknowledged one of our QoS 1 messages.
#include "mqtt_core.h"
#include "mqtt_handlers.h"

namespace mqtt {

int HandlePuback(Core& core, const uint8_t* pkt, size_t /*len*/)
{
    core.pending().Ack(mqtt_packet_msg_id(pkt));
    return 0;
}

}  // namespace mqtt
