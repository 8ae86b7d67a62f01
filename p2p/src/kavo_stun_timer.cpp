// One-shot timers of the STUN modules over libuv or a manual clock (see
// kavo_stun_timer.h), and the manual clock itself.
#include "kavo_stun_timer.h"

#include <uv.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "kavo_p2p_mem.h"
#include "kavo_p2p_misc.h"

// Gives the STUN code one-shot timers that run either on a libuv loop or on a clock moved by hand,
// which makes timeouts repeatable without waiting. The back end is fixed at creation, and a clock
// wins over a loop if both are given. Starting a manual timer only records a deadline; advancing
// the clock then runs the due callbacks in the caller's own stack. A libuv timer fires from the
// loop instead. In both cases the timer is disarmed before its callback runs, so the callback may
// start it again.
struct kavo_stun_timer {
    kavo_stun_timer_cb cb;
    void *arg;
    uv_timer_t *uv;              // libuv back end
    kavo_p2p_stun_clock *clock;  // manual back end
    bool armed;
    uint64_t deadline;
    uint64_t order;              // arm order, breaks deadline ties
};

struct kavo_p2p_stun_clock {
    uint64_t now = 0;
    uint64_t next_order = 0;
    // Holds manual timers from creation to destruction, whether armed or not.
    std::vector<kavo_stun_timer *> timers;
};

namespace {

void on_uv_timer(uv_timer_t *h)
{
    auto *t = static_cast<kavo_stun_timer *>(h->data);
    // The callback may destroy the timer, so t must not be touched after it returns.
    if (t) {
        t->armed = false;
        t->cb(t->arg);
    }
}

void clock_remove(kavo_stun_timer *t)
{
    auto &v = t->clock->timers;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
}

} // namespace

int kavo_p2p_stun_clock_create(kavo_p2p_stun_clock **out)
{
    if (!out) {
        return -1;
    }
    *out = new (std::nothrow) kavo_p2p_stun_clock();
    return *out ? 0 : -1;
}

void kavo_p2p_stun_clock_destroy(kavo_p2p_stun_clock *clock)
{
    if (!clock) {
        return;
    }
    for (kavo_stun_timer *t : clock->timers) {
        t->armed = false;
    }
    delete clock; // the matching new is in kavo_p2p_stun_clock_create (C API edge)
}

uint64_t kavo_p2p_stun_clock_now(const kavo_p2p_stun_clock *clock) { return clock ? clock->now : 0; }

void kavo_p2p_stun_clock_advance(kavo_p2p_stun_clock *clock, uint64_t ms)
{
    if (!clock) {
        return;
    }
    // The end is fixed up front, and timers armed by callbacks still fire in this call if due by
    // then. Advancing from 0 by 100 with a timer at 30 that re-arms for 50 fires at 30 and 80,
    // leaves 130 pending and ends at 100.
    const uint64_t target = clock->now + ms;
    for (;;) {
        kavo_stun_timer *due = nullptr;
        // Search from the start each round, since the last callback may have changed the list.
        for (kavo_stun_timer *t : clock->timers) {
            if (t->armed && t->deadline <= target &&
                (!due || t->deadline < due->deadline || (t->deadline == due->deadline && t->order < due->order))) {
                due = t;
            }
        }
        if (!due) {
            break;
        }
        // Time stands at the deadline while the callback runs, so a new delay counts from there
        // and not from the target.
        clock->now = due->deadline;
        due->armed = false;
        due->cb(due->arg); // may arm, stop or destroy any timer
    }
    clock->now = target;
}

kavo_stun_timer *kavo_stun_timer_create(uv_loop_t *loop, kavo_p2p_stun_clock *clock, kavo_stun_timer_cb cb,
                                        void *arg)
{
    if (!cb || (!loop && !clock)) {
        return nullptr;
    }
    auto *t = static_cast<kavo_stun_timer *>(kavo_p2p_calloc(sizeof(kavo_stun_timer)));
    if (!t) {
        return nullptr;
    }
    t->cb = cb;
    t->arg = arg;
    if (clock) {
        t->clock = clock;
        clock->timers.push_back(t);
        return t;
    }
    // The handle is allocated apart from the timer because libuv needs it until the close callback
    // has run, while the timer itself is freed at once.
    t->uv = static_cast<uv_timer_t *>(kavo_p2p_calloc(sizeof(uv_timer_t)));
    if (!t->uv || uv_timer_init(loop, t->uv) != 0) {
        std::free(t->uv);
        std::free(t);
        return nullptr;
    }
    t->uv->data = t;
    return t;
}

void kavo_stun_timer_start(kavo_stun_timer *t, uint64_t ms)
{
    if (!t) {
        return;
    }
    t->armed = true;
    if (t->clock) {
        t->deadline = t->clock->now + ms;
        // Each start takes a new number, so re-arming moves a timer behind others with the same
        // deadline.
        t->order = t->clock->next_order++;
        return;
    }
    uv_update_time(t->uv->loop); // count from now, not from the loop's cached time
    uv_timer_start(t->uv, on_uv_timer, ms, 0);
}

uint64_t kavo_stun_timer_now(const kavo_stun_timer *t)
{
    if (!t) {
        return 0;
    }
    if (t->clock) {
        return t->clock->now;
    }
    uv_update_time(t->uv->loop);
    return uv_now(t->uv->loop);
}

void kavo_stun_timer_stop(kavo_stun_timer *t)
{
    if (!t) {
        return;
    }
    t->armed = false;
    if (t->uv) {
        uv_timer_stop(t->uv);
    }
}

void kavo_stun_timer_destroy(kavo_stun_timer *t)
{
    if (!t) {
        return;
    }
    if (t->clock) {
        clock_remove(t);
    } else {
        uv_timer_stop(t->uv);
        // Detach first: the handle outlives the timer until libuv finishes closing it.
        t->uv->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t *>(t->uv), kavo_p2p_misc_release_uv_handle);
    }
    std::free(t);
}
