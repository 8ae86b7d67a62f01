// libuv loop of the P2P socket tests: runs until a condition holds or a
// time limit passes, and closes what the code under test released.
#pragma once

#include <time.h>
#include <uv.h>

#include <cstdint>

namespace stun_test {

inline uint64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct Loop {
    Loop() { uv_loop_init(&loop); }
    ~Loop()
    {
        uv_run(&loop, UV_RUN_DEFAULT); // closes what was released
        uv_loop_close(&loop);
    }
    // Runs until `done` holds or `ms` passed. The loop blocks in its poll
    // until the next timer or datagram, so timers fire on time; a 10 ms tick
    // lets the condition be looked at.
    template <typename F> bool run_until(F done, uint64_t ms)
    {
        uv_timer_t tick;
        uv_timer_init(&loop, &tick);
        uv_timer_start(&tick, [](uv_timer_t *) {}, 10, 10);
        const uint64_t end = mono_ms() + ms;
        while (!done() && mono_ms() < end) {
            uv_run(&loop, UV_RUN_ONCE);
        }
        uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
        uv_run(&loop, UV_RUN_NOWAIT); // finishes the close before `tick` goes
        return done();
    }
    uv_loop_t loop;
};

} // namespace stun_test
