// SUBACK handler: the subscription of the connect is acknowledged and the
// connection is up.
#include "mqtt_core.h"
#include "mqtt_handlers.h"

namespace mqtt {

int HandleSuback(Core& core, const uint8_t* /*pkt*/, size_t /*len*/)
{
    return core.OnSuback();
}

}  // namespace mqtt
