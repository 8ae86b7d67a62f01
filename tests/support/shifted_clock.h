// The SDK's monotonic clock for tests of long periods: the system clock
// plus an offset the test moves forward, so hours pass at once while every
// real wait (sockets, acknowledgements) keeps working.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "uni_system.h"

namespace shifted_clock {

inline std::atomic<uint64_t>& Offset()
{
    static std::atomic<uint64_t> o{0};
    return o;
}

inline uint64_t Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u +
           Offset().load();
}

// Installs the clock (once; it never goes back).
inline void Install() { SetMonotonicMsSource(Now); }
inline void Advance(uint64_t ms) { Offset() += ms; }

}  // namespace shifted_clock
