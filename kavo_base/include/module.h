/* Modules: a message queue with its own thread; and the common module
 * "cmmod", the one process-wide module on which the cloud protocol and the
 * camera cloud services run their deferred work and timer messages, one
 * callback at a time. The cmmod_ functions return -2 until cmmod_init. */
#ifndef MODULE_H
#define MODULE_H

#include "msg_queue.h"
#include "uni_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KavoModule* ModuleHandle;

int module_create(ModuleHandle* pModHandle, ThreadEnterCb enter, ThreadExitCb exitCb, const ThreadParam* param);
int module_post_msg(ModuleHandle m, MSG_ID msgID, void* data, uint32_t len);
/* Posts a Malloc'ed copy; freed by the queue if never delivered. */
int module_post_msg_copy(ModuleHandle m, MSG_ID msgID, const void* data, uint32_t len);
int module_reg_msgcb(ModuleHandle m, MSG_ID msgID, MsgCallback cb);
int module_unreg_msgcb(ModuleHandle m, MSG_ID msgID);
int module_get_free_msgid(ModuleHandle m, MSG_ID* msgID);
int module_cr_tm_msg_hand(ModuleHandle m, void* data, TimerMsgCallback cb, TimerMsgHandle* out);
int module_start_tm_msg(TimerMsgHandle h, uint32_t timeCycleMs, int cycle);
int module_stop_tm_msg(TimerMsgHandle h);
int module_release_tm_msg(TimerMsgHandle h);

int cmmod_init(void);
int cmmod_post_msg(MSG_ID msgID, void* data, uint32_t len);
int cmmod_post_msg_copy(MSG_ID msgID, const void* data, uint32_t len);
int cmmod_reg_msgcb(MSG_ID msgID, MsgCallback cb);
int cmmod_unreg_msgcb(MSG_ID msgID);
int cmmod_get_free_msgid(MSG_ID* msgID);
/* Note the order: handler first, then the user argument. */
int cmmod_cr_tm_msg_hand(TimerMsgCallback cb, void* data, TimerMsgHandle* out);
int cmmod_start_tm_msg(TimerMsgHandle h, uint32_t timeCycleMs, int cycle);
int cmmod_stop_tm_msg(TimerMsgHandle h);
int cmmod_release_tm_msg(TimerMsgHandle h);

#ifdef __cplusplus
}
#endif
#endif
