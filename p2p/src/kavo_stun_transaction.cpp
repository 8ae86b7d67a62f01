// STUN client transaction (see kavo_p2p_stun_tsx.h).
#include "kavo_p2p_stun_tsx.h"

#include <cstdlib>

#include "kavo_p2p_log.h"
#include "kavo_stun_timer.h"

// Sends one STUN request, repeats it on a growing schedule and reports a single outcome: a final
// response or a timeout. Each transmission arms the timer, whose callback either transmits again
// or ends the transaction. A response stops the timer and passes its error code on, with 0 for
// success. The completed flag is set before the callback, so late or duplicate responses are
// ignored.
struct kavo_p2p_stun_tsx {
    kavo_p2p_stun_tsx_cb cb;
    void *user;
    bool completed;
    bool retransmit;
    uint16_t rto;
    uint16_t count;
    uint32_t timeout;
    uint64_t deadline; // when the current wait ends, on the timer's clock
    kavo_stun_timer *timer;
    // Borrowed from the caller, not copied: the bytes must stay valid while retransmissions can
    // happen. Non-null also marks the transaction as used.
    const uint8_t *data;
    size_t len;
};

namespace {

const char *const kSrc = "src/kavo_stun_transaction";
const uint16_t kMaxTransmissions = 12;
const uint32_t kMaxTimeout = 5000;
const uint32_t kLastWait = 1600;

// Wait in milliseconds after the coming transmission; count still holds the number already sent.
// With rto 100 the waits are 100, 200, 400, 800, 1600, 3200, then 5000 five times as doubling hits
// the cap, and 1600 after the twelfth. Without retransmission the single wait is 16 * 100 = 1600.
uint32_t next_timeout(const kavo_p2p_stun_tsx *tsx)
{
    uint32_t t = 0;
    if (!tsx->retransmit) {
        t = 16u * tsx->rto;
    } else if (tsx->count == 0) {
        t = tsx->rto;
    } else if (tsx->count <= 10) {
        t = 2 * tsx->timeout;
    } else {
        return kLastWait;
    }
    return t > kMaxTimeout ? kMaxTimeout : t;
}

// One transmission that was due at `planned`. Each wait is counted from
// when its transmission was due, not from when the loop got round to it, so
// a busy loop delays single transmissions but never shifts the schedule.
void transmit(kavo_p2p_stun_tsx *tsx, uint64_t planned)
{
    // Must run before the increment, as a count of 0 selects the initial rto.
    tsx->timeout = next_timeout(tsx);
    ++tsx->count;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "kavo_p2p_tsx_transmit_msg start to send msg! retransmit count = %d\n",
                 tsx->count);
    // The transaction is used again below, so this callback must not destroy it.
    tsx->cb.on_send_msg(tsx, tsx->data, tsx->len);
    tsx->deadline = planned + tsx->timeout;
    const uint64_t now = kavo_stun_timer_now(tsx->timer);
    // If the send was due at 1000 with a wait of 200 and it is now 1030, the timer gets 170. A
    // deadline already passed gives 0, which fires as soon as possible.
    kavo_stun_timer_start(tsx->timer, tsx->deadline > now ? tsx->deadline - now : 0);
}

void on_timer_timeout(void *arg)
{
    auto *tsx = static_cast<kavo_p2p_stun_tsx *>(arg);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "on_timer_timeout!\n");
    if (tsx->retransmit && tsx->count < kMaxTransmissions) {
        // The old deadline is the planned time of this transmission, which keeps lateness from
        // adding up.
        transmit(tsx, tsx->deadline);
        return;
    }
    if (!tsx->completed) {
        tsx->completed = true;
        if (tsx->cb.on_complete) {
            tsx->cb.on_complete(tsx, KAVO_P2P_ESTUNTIMEDOUT, nullptr, nullptr);
        }
    }
}

} // namespace

int kavo_p2p_stun_tsx_create(const kavo_p2p_stun_tsx_cfg *cfg, const kavo_p2p_stun_tsx_cb *cb,
                             kavo_p2p_stun_tsx **out)
{
    if (!cfg || !cb || !out || !cb->on_send_msg || (!cfg->loop && !cfg->clock)) {
        return KAVO_P2P_EINVAL;
    }
    auto *tsx = static_cast<kavo_p2p_stun_tsx *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_tsx)));
    if (!tsx) {
        return KAVO_P2P_ENOMEM;
    }
    tsx->cb = *cb;
    tsx->rto = cfg->rto;
    tsx->timer = kavo_stun_timer_create(cfg->loop, cfg->clock, on_timer_timeout, tsx);
    if (!tsx->timer) {
        std::free(tsx);
        return KAVO_P2P_ENOMEM;
    }
    *out = tsx;
    return 0;
}

void kavo_p2p_stun_tsx_set_user_data(kavo_p2p_stun_tsx *tsx, void *user)
{
    if (tsx) {
        tsx->user = user;
    }
}

void *kavo_p2p_stun_tsx_get_user_data(const kavo_p2p_stun_tsx *tsx) { return tsx ? tsx->user : nullptr; }

int kavo_p2p_stun_tsx_send_msg(kavo_p2p_stun_tsx *tsx, int retransmit, const uint8_t *data, size_t len)
{
    if (!tsx || !data) {
        return KAVO_P2P_EINVAL;
    }
    // A transaction carries one message only; a second send is refused.
    if (tsx->data) {
        return KAVO_P2P_EFAILED;
    }
    tsx->data = data;
    tsx->len = len;
    tsx->retransmit = retransmit != 0;
    transmit(tsx, kavo_stun_timer_now(tsx->timer));
    return 0;
}

int kavo_p2p_stun_tsx_retransmit(kavo_p2p_stun_tsx *tsx)
{
    if (!tsx || !tsx->data) {
        return KAVO_P2P_EINVAL;
    }
    if (tsx->completed) {
        return KAVO_P2P_EFAILED;
    }
    // An early repeat replaces the pending wait and restarts the schedule from now. It still
    // counts as a transmission, so it uses up one of the automatic ones.
    kavo_stun_timer_stop(tsx->timer);
    transmit(tsx, kavo_stun_timer_now(tsx->timer));
    return 0;
}

int kavo_p2p_stun_tsx_on_rx_msg(kavo_p2p_stun_tsx *tsx, const kavo_p2p_stun_msg *msg, const kavo_p2p_sockaddr *src)
{
    if (!tsx || !msg) {
        return KAVO_P2P_EINVAL;
    }
    if (!kavo_p2p_stun_is_response(msg->type)) {
        return KAVO_P2P_EINSTUNMSGTYPE;
    }
    int status = 0;
    const auto *err = reinterpret_cast<const kavo_p2p_stun_errcode_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_ERROR_CODE, 0));
    if (err) {
        // Only codes above 200 end the transaction, for example 401 is reported as status 401. A
        // response without the attribute gives status 0.
        if (err->err_code <= 200) {
            return 0; // provisional: the transaction goes on
        }
        status = static_cast<int>(err->err_code);
    }
    if (tsx->completed) {
        return 0;
    }
    tsx->completed = true;
    // Stop the timer before the callback, after which tsx may no longer exist.
    kavo_stun_timer_stop(tsx->timer);
    if (tsx->cb.on_complete) {
        tsx->cb.on_complete(tsx, status, msg, src); // may destroy the transaction
    }
    return 0;
}

// Drops a pending transaction without calling on_complete, and leaves the message bytes to their
// owner.
void kavo_p2p_stun_tsx_destroy(kavo_p2p_stun_tsx *tsx)
{
    if (!tsx) {
        return;
    }
    kavo_stun_timer_destroy(tsx->timer);
    std::free(tsx);
}
