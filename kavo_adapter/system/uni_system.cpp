// System adapter: monotonic clock, sleep, CSPRNG bytes, platform hooks.
#include "uni_system.h"

#include <sys/random.h>
#include <errno.h>
#include <time.h>

#include <atomic>

namespace {

// Gives the SDK its clock, sleep and random numbers, plus hooks with fixed answers. GetMonotonicMs
// uses the source stored here, or CLOCK_MONOTONIC while it is null; SleepMs does not follow that
// source and sleeps real time. The random functions all draw from getrandom through FillRandom.
std::atomic<MonotonicMsSource> g_mono_source{nullptr};

uint64_t SystemMonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250. Seconds are widened before multiplying so the product cannot
    // overflow 32 bits.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void FillRandom(uint8_t* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // May deliver fewer bytes than asked, so each round requests the rest.
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // no fallback to a weaker source
        }
        done += static_cast<size_t>(n);
    }
}

void SleepPart(time_t sec, long nsec)
{
    struct timespec req{sec, nsec};
    struct timespec rem{};
    // A signal cuts the sleep short and leaves the remaining time in rem; sleeping that much again
    // keeps the total.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

}  // namespace

extern "C" uint64_t GetMonotonicMs(void)
{
    // Loaded once, so the pointer tested is the one called even if another thread replaces the
    // source in between.
    MonotonicMsSource src = g_mono_source.load();
    return src != nullptr ? src() : SystemMonotonicMs();
}

extern "C" void SetMonotonicMsSource(MonotonicMsSource source)
{
    g_mono_source.store(source);
}

extern "C" void SleepMs(uint32_t ms)
{
    // 2500 ms sleeps 2 s, then 500000000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    if (ms / 1000 != 0) {
        SleepPart(static_cast<time_t>(ms / 1000), 0);
    }
    if (ms % 1000 != 0) {
        SleepPart(0, static_cast<long>(ms % 1000) * 1000000L);
    }
}

extern "C" int RandomBytes(uint8_t* buf, uint32_t len, uint8_t range)
{
    if (buf == nullptr || len == 0) {
        return OPRT_OK;
    }
    unsigned r = range == 0 ? 255u : range;
    FillRandom(buf, len);
    for (uint32_t i = 0; i < len; ++i) {
        // Leaves values in 0..r-1: range 10 gives 0..9, and range 0 counts as 255 and gives
        // 0..254.
        buf[i] = static_cast<uint8_t>(buf[i] % r);
    }
    return OPRT_OK;
}

extern "C" int RandomHexString(char* buf, uint32_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    if (buf == nullptr) {
        return OPRT_OK;
    }
    // Writes exactly len digits and no terminating zero; a caller that needs a string adds it.
    for (uint32_t i = 0; i < len; ++i) {
        uint8_t b = 0;
        FillRandom(&b, 1);
        // The low four bits pick the digit: 0xa7 gives '7'. 256 is a multiple of 16, so the digits
        // are equally likely.
        buf[i] = kDigits[b & 0x0f];
    }
    return OPRT_OK;
}

extern "C" uint32_t RandomU32(void)
{
    uint8_t b[4];
    RandomBytes(b, 4, 0);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

extern "C" int SystemReset(int resetType)
{
    return resetType;  // the application reboots the device itself
}

extern "C" const char* GetSerialNo(void)
{
    return nullptr;
}

extern "C" const char* GetResetReason(void)
{
    return "do't support get reset reason";
}

extern "C" int PlatformOsInit(void* record)
{
    (void)record;
    return OPRT_OK;
}
