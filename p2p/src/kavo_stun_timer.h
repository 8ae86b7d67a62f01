// One-shot timer of the STUN session and its transactions: a libuv timer on
// the session's loop, or a timer of a manual clock (kavo_p2p_stun_clock.h)
// when the session was given one. Internal to the STUN modules.
#pragma once

#include <cstdint>

#include "kavo_p2p_stun_clock.h"

typedef struct uv_loop_s uv_loop_t;
struct kavo_stun_timer;

typedef void (*kavo_stun_timer_cb)(void *arg);

kavo_stun_timer *kavo_stun_timer_create(uv_loop_t *loop, kavo_p2p_stun_clock *clock, kavo_stun_timer_cb cb,
                                        void *arg);
void kavo_stun_timer_start(kavo_stun_timer *t, uint64_t ms);
// Current time of the timer's clock in milliseconds.
uint64_t kavo_stun_timer_now(const kavo_stun_timer *t);
void kavo_stun_timer_stop(kavo_stun_timer *t);
// Safe inside the timer's own callback.
void kavo_stun_timer_destroy(kavo_stun_timer *t);
