// Manual clock for the STUN session's timers. A session (and the STUN
// socket) normally arms libuv timers on its loop; given one of these clocks
// instead, its retransmission and cache timers run on this clock's time,
// which only moves when the owner advances it. Tests and simulated links
// drive transactions with it; the firmware never sets one.
#pragma once

#include <cstdint>

struct kavo_p2p_stun_clock;

int kavo_p2p_stun_clock_create(kavo_p2p_stun_clock **out);
// Timers still armed on the clock are left unarmed; their owners must be
// destroyed first.
void kavo_p2p_stun_clock_destroy(kavo_p2p_stun_clock *clock);
uint64_t kavo_p2p_stun_clock_now(const kavo_p2p_stun_clock *clock);
// Moves the time forward by `ms`, firing every timer that falls due, in
// deadline order, each at its own deadline.
void kavo_p2p_stun_clock_advance(kavo_p2p_stun_clock *clock, uint64_t ms);
