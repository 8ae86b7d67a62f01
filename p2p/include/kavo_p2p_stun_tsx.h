// STUN client transaction: sends one encoded request with the fixed
// retransmission schedule (rto, doubling, capped at 5 s, last wait 1.6 s,
// 12 transmissions), accepts the first final response and reports time-out
// with 10004. Owned by the STUN session, one per pending request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_stun_clock.h"
#include "kavo_p2p_stun_msg.h"

typedef struct uv_loop_s uv_loop_t;
struct kavo_p2p_stun_tsx;

struct kavo_p2p_stun_tsx_cfg {
    uint16_t msg_class; // class bits of the message the transaction carries
    uint16_t rto;
    uv_loop_t *loop;
    kavo_p2p_stun_clock *clock; // optional, replaces the loop's timers
};

struct kavo_p2p_stun_tsx_cb {
    void (*on_complete)(kavo_p2p_stun_tsx *tsx, int status, const kavo_p2p_stun_msg *response,
                        const kavo_p2p_sockaddr *src);
    int (*on_send_msg)(kavo_p2p_stun_tsx *tsx, const uint8_t *data, size_t len);
};

int kavo_p2p_stun_tsx_create(const kavo_p2p_stun_tsx_cfg *cfg, const kavo_p2p_stun_tsx_cb *cb,
                             kavo_p2p_stun_tsx **out);
void kavo_p2p_stun_tsx_set_user_data(kavo_p2p_stun_tsx *tsx, void *user);
void *kavo_p2p_stun_tsx_get_user_data(const kavo_p2p_stun_tsx *tsx);
// The bytes stay owned by the caller and must outlive the transaction.
int kavo_p2p_stun_tsx_send_msg(kavo_p2p_stun_tsx *tsx, int retransmit, const uint8_t *data, size_t len);
int kavo_p2p_stun_tsx_retransmit(kavo_p2p_stun_tsx *tsx);
int kavo_p2p_stun_tsx_on_rx_msg(kavo_p2p_stun_tsx *tsx, const kavo_p2p_stun_msg *msg, const kavo_p2p_sockaddr *src);
// No completion is reported afterwards. Safe inside on_complete.
void kavo_p2p_stun_tsx_destroy(kavo_p2p_stun_tsx *tsx);
