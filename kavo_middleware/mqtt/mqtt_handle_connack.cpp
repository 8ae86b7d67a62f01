// CONNACK handler: the broker's answer to CONNECT (return code 0 accepts).
#include "mqtt_core.h"
#include "mqtt_handlers.h"
#include "mqtt_reader.h"

namespace mqtt {

int HandleConnack(Core& core, const uint8_t* pkt, size_t /*len*/)
{
    const uint8_t* body = nullptr;
    uint32_t body_len = 0;
    uint8_t flags = 0;
    uint8_t code = 0;
    if (!PacketBody(pkt, &body, &body_len)) return kErrPacket;
    Reader r(body, body_len);
    if (!r.u8(&flags) || !r.u8(&code)) return kErrPacket;
    if (code != 0) {
        core.OnConnackRefused(code);
        return kErrRefused;
    }
    core.OnConnackAccepted();
    return 0;
}

}  // namespace mqtt
