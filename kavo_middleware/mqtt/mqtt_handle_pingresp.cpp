// PINGRESP handler: the broker answered the keep-alive ping.
#include "mqtt_core.h"
#include "mqtt_handlers.h"

namespace mqtt {

int HandlePingresp(Core& core, const uint8_t* /*pkt*/, size_t /*len*/)
{
    core.OnPingresp();
    return 0;
}

}  // namespace mqtt
