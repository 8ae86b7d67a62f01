/* Reset and unbinding of the device: the unactive (stat 1, pair again) and
 * unregister (stat 0, a factory reset) messages, the Wi-Fi reset, and the
 * choice of the next pairing mode. Posted from any thread (the MQTT
 * reset command, the application, the activation); the work runs on the
 * common module's thread, then the application's reset callback gets the
 * reset code (unactive: 2 local, 1 remote; unregister: 0 local, 3 remote)
 * and its result goes to SystemReset. */
#ifndef GW_RESET_H
#define GW_RESET_H

#include <stdint.h>

#include "msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GW_RESET_LOCAL  0
#define GW_RESET_REMOTE 1

int gw_unactive(const uint8_t* type);
int gw_unregister(const uint8_t* type);
int gw_wf_reset(uint8_t selector);
int kavo_iot_wf_gw_unactive(void);
int iot_wf_gw_unactive_custom_mode(int mode);

/* The camera cloud services' hook that erases their stored P2P
 * credentials (NULL: none). */
void gw_reset_set_ipc_hook(int (*fn)(void));

/* Message handlers, installed by the device control's start-up. */
void __gw_unactive_cb(MsgEntry* m);
void __gw_unregister_cb(MsgEntry* m);
void __wf_reset_cb(MsgEntry* m);

#ifdef __cplusplus
}
#endif
#endif
