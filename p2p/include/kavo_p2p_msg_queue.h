// Message queue that hands work between the P2P worker and the RTC core's
// task threads: typed byte messages, a byte total, close and timed pops.
// Safe for any number of producers and consumers.
#pragma once

#include <cstddef>
#include <cstdint>

struct kavo_p2p_msg_queue;

enum { KAVO_P2P_MSG_MAX = 204800 };

kavo_p2p_msg_queue *kavo_p2p_msg_queue_create(void);
void kavo_p2p_msg_queue_close(kavo_p2p_msg_queue *q);
void kavo_p2p_msg_queue_destroy(kavo_p2p_msg_queue *q);
int kavo_p2p_msg_queue_size(kavo_p2p_msg_queue *q);
int kavo_p2p_msg_queue_push(kavo_p2p_msg_queue *q, int type, const void *data, int length);
int kavo_p2p_msg_queue_push_log(kavo_p2p_msg_queue *q, int type, const char *type_text, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int kavo_p2p_msg_queue_pop(kavo_p2p_msg_queue *q, int *out_type, void *buf, int *length);
int kavo_p2p_msg_queue_pop_timeout(kavo_p2p_msg_queue *q, int *out_type, void *buf, int *length, int ms);
int kavo_p2p_msg_queue_try_pop(kavo_p2p_msg_queue *q, int *out_type, void *buf, int *length);
int kavo_p2p_msg_queue_move(kavo_p2p_msg_queue *from, kavo_p2p_msg_queue *to);
