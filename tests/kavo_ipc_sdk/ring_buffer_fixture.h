// Shared helpers of the ring-buffer tests: a table with a fake clock and a
// sleep that only counts, and a log sink that keeps the lines.
#ifndef TESTS_KAVO_IPC_RING_BUFFER_FIXTURE_H
#define TESTS_KAVO_IPC_RING_BUFFER_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ring_buffer_table.h"
#include "uni_log.h"

namespace ringtest {

inline std::atomic<int64_t> g_nowMs{1700000000000LL};
inline std::atomic<uint32_t> g_sleptMs{0};
inline std::atomic<int> g_iframeRequests{0};
inline std::atomic<int> g_lastRequestChannel{-1};

inline std::mutex g_logMu;
inline std::vector<std::string> g_logLines;

inline int64_t fakeNow() { return g_nowMs.load(); }
inline void fakeSleep(uint32_t ms) { g_sleptMs += ms; }
inline int countRequest(int channel)
{
    g_iframeRequests++;
    g_lastRequestChannel = channel;
    return 0;
}

inline void captureLine(const char* s)
{
    std::lock_guard<std::mutex> lk(g_logMu);
    g_logLines.emplace_back(s);
}

// True when a line logged since the last clearLog() contains `text`.
inline bool logged(const std::string& text)
{
    std::lock_guard<std::mutex> lk(g_logMu);
    for (const auto& l : g_logLines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

inline void clearLog()
{
    std::lock_guard<std::mutex> lk(g_logMu);
    g_logLines.clear();
}

class RingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogInit(LOG_LEVEL_NOTICE, 1024, captureLine);
        g_nowMs = 1700000000000LL;
        g_sleptMs = 0;
        g_iframeRequests = 0;
        g_lastRequestChannel = -1;
        clearLog();
        rb = std::make_unique<kavo::RingBufferTable>(kavo::RingBufferEnv{fakeNow, fakeSleep});
    }

    // Appends `n` frames of `size` bytes; every `gop`-th (from the first)
    // is an I frame when gop > 0. Each frame is filled with its own byte.
    void feed(uint32_t ch, int n, uint32_t size, int gop, media_frame_type_t other = E_VIDEO_PB_FRAME)
    {
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> buf(size, static_cast<uint8_t>(counter_++));
            media_frame_type_t t = (gop > 0 && i % gop == 0) ? E_VIDEO_I_FRAME : other;
            ASSERT_EQ(0, rb->append(ch, buf.data(), size, t, 1000u * counter_));
        }
    }
    void put(uint32_t ch, media_frame_type_t t, uint32_t size = 100)
    {
        std::vector<uint8_t> buf(size, static_cast<uint8_t>(counter_++));
        ASSERT_EQ(0, rb->append(ch, buf.data(), size, t, 1000u * counter_));
    }

    std::unique_ptr<kavo::RingBufferTable> rb;
    uint32_t counter_ = 1;
};

}  // namespace ringtest

#endif
