// The speaker task over a scripted channel 2 and an injected wall clock:
// frames built by the test phone's talk-back framing arrive in pieces of
// any size; what reaches the talk-back callback, what is dropped and what
// turns talk-back off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "phone_media.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

struct Delivered {
    uint32_t codec, rate, bits, channels;
    std::vector<uint8_t> data;
    int source;
};

struct FakeTalk {
    std::mutex mu;
    std::deque<std::vector<uint8_t>> pieces;
    std::vector<int> asked;  // lengths the task asked for
    std::atomic<int> reads{0}, idle_reads{0};
    std::atomic<uint32_t> wall{100000};
    std::vector<Delivered> got;
};
FakeTalk* g_talk = nullptr;

int fake_recv(int, int ch, void* buf, int* len, int)
{
    ++g_talk->reads;
    std::unique_lock<std::mutex> lk(g_talk->mu);
    g_talk->asked.push_back(*len);
    if (ch != 2 || g_talk->pieces.empty()) {
        ++g_talk->idle_reads;
        *len = 0;
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return KAVO_P2P_RTC_ETIMEOUT;
    }
    std::vector<uint8_t>& p = g_talk->pieces.front();
    const size_t n = std::min(p.size(), static_cast<size_t>(*len));
    std::memcpy(buf, p.data(), n);
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.empty()) g_talk->pieces.pop_front();
    *len = static_cast<int>(n);
    return 0;
}

void on_talk(const void* f, int source)
{
    const auto* t = static_cast<const talk_audio_frame_t*>(f);
    std::lock_guard<std::mutex> lk(g_talk->mu);
    g_talk->got.push_back({t->codec, t->sample_rate, t->bits, t->channels,
                           std::vector<uint8_t>(t->data, t->data + t->length), source});
}

struct Frame {
    uint32_t mark = 0x12345678, req = 5, codec = 133, sample = 0, bits = 1, channel = 0, stamp = 0;
    size_t len = 320;
    uint32_t announced = 0;  // the real length when 0
};

class Speaker : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_sdk_log();
        g_talk = &talk;
        p2p_transfer_env_t e{};
        e.rtc_recv = fake_recv;
        e.wall_ms = [] { return g_talk->wall.load(); };
        kavo_ipc_transfer_set_env(&e);
        __recv_audio_cb = on_talk;
        transfer::Module& m = transfer::module();
        if (owned()) take_speaker();
        m.speaker_run = 1;
        m.speaker_task = std::thread(transfer::speaker_thread);
    }
    void TearDown() override
    {
        transfer::Module& m = transfer::module();
        m.speaker_run = 2;
        m.speaker_task.join();
        transfer::reset_module();
        kavo_ipc_transfer_set_env(nullptr);
        g_talk = nullptr;
    }
    virtual bool owned() const { return true; }
    // What a speaker start of request 5 by session 7 sets.
    static void take_speaker()
    {
        transfer::Speaker& sp = transfer::module().speaker;
        sp.owner = 7;
        sp.kind = 1;
        sp.req_id = 5;
        sp.frames = 0;
        sp.started = true;
    }
    // Queues the frame cut into pieces of 1..700 bytes.
    void send(const Frame& f)
    {
        std::vector<uint8_t> audio(f.len);
        for (size_t i = 0; i < f.len; ++i) audio[i] = static_cast<uint8_t>(seed * 31 + i);
        const std::vector<uint8_t> b = phone::talk_frame(f.mark, f.req, f.codec, f.sample, f.bits, f.channel, f.stamp,
                                                         audio.data(), static_cast<uint32_t>(f.len),
                                                         f.announced ? f.announced : static_cast<uint32_t>(f.len));
        std::mt19937 rng(seed++);
        std::lock_guard<std::mutex> lk(talk.mu);
        for (size_t at = 0; at < b.size();) {
            const size_t n = std::min<size_t>(rng() % 700 + 1, b.size() - at);
            talk.pieces.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at),
                                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
    }
    // Waits until the task has taken everything queued and asked again.
    void drain()
    {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> lk(talk.mu);
                if (talk.pieces.empty() || !transfer::module().speaker.started) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const int idle = talk.idle_reads;
        for (int i = 0; i < 3000 && talk.idle_reads < idle + 2 && transfer::module().speaker.started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<Delivered> got()
    {
        std::lock_guard<std::mutex> lk(talk.mu);
        return talk.got;
    }
    FakeTalk talk;
    uint32_t seed = 1;
};

// Header fields become the callback's record: codec wire code - 28 (other
// codes 101), sample code to Hz (unknown codes 0), bits code to bits.
TEST_F(Speaker, FramesInPiecesReachTheCallbackWithTheirFields)
{
    struct Case {
        uint32_t codec, sample, bits, channel;
        Delivered want;
        const char* log;
    } cases[] = {
        {133, 0, 1, 0, {105, 8000, 16, 0, {}, 1}, nullptr},
        {134, 3, 0, 1, {106, 16000, 8, 1, {}, 1}, nullptr},
        {129, 8, 1, 0, {101, 48000, 16, 0, {}, 1}, nullptr},
        {99, 0, 1, 0, {101, 8000, 16, 0, {}, 1}, "un likely[99]"},
        {133, 9, 1, 0, {105, 0, 16, 0, {}, 1}, "not support type[9]"},
    };
    uint32_t stamp = 0;
    for (const Case& c : cases) {
        Frame f;
        f.codec = c.codec, f.sample = c.sample, f.bits = c.bits, f.channel = c.channel, f.stamp = stamp;
        stamp += 40;
        send(f);
    }
    drain();
    const std::vector<Delivered> g = got();
    ASSERT_EQ(g.size(), 5u);
    for (size_t i = 0; i < g.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g[i].codec, cases[i].want.codec);
        EXPECT_EQ(g[i].rate, cases[i].want.rate);
        EXPECT_EQ(g[i].bits, cases[i].want.bits);
        EXPECT_EQ(g[i].channels, cases[i].want.channels);
        EXPECT_EQ(g[i].source, 1);
        ASSERT_EQ(g[i].data.size(), 320u);
        EXPECT_EQ(g[i].data[1], static_cast<uint8_t>((i + 1) * 31 + 1));
        if (cases[i].log) {
            EXPECT_NE(sdk_log().find(cases[i].log), std::string::npos);
        }
    }
}

// First frame stamped 0 at wall time T: at T + 1000 a frame stamped 7000
// runs more than 5 s ahead and is dropped, one stamped 6000 is not; frames
// of an older request are dropped; talk-back stays on.
TEST_F(Speaker, FramesAheadOfTimeOrOfAnotherRequestAreDropped)
{
    Frame f;
    f.stamp = 0;
    send(f);
    drain();
    talk.wall += 1000;
    f.stamp = 7000;
    f.len = 100;
    send(f);
    f.stamp = 6000;
    f.len = 200;
    send(f);
    f.req = 4;
    f.stamp = 6040;
    f.len = 300;
    send(f);
    drain();
    const std::vector<Delivered> g = got();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].data.size(), 320u);
    EXPECT_EQ(g[1].data.size(), 200u);
    EXPECT_TRUE(transfer::module().speaker.started);
    EXPECT_NE(sdk_log().find("speak data overdua"), std::string::npos);
}

// A header announcing more than the 16384-byte buffer: its audio is never
// asked for and talk-back goes off; a wrong mark does the same; both stay
// off until the next speaker start.
TEST_F(Speaker, OversizeOrUnmarkedFramesTurnTalkBackOff)
{
    struct Case {
        Frame f;
        const char* log;
    } cases[] = {
        {[] { Frame f; f.len = 64; f.announced = 16385; return f; }(), "app send speaker data size error[16385]"},
        {[] { Frame f; f.mark = 0x12345679; return f; }(), "data error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        start_sdk_log();
        {
            std::lock_guard<std::mutex> lk(talk.mu);
            talk.asked.clear();
            talk.got.clear();
        }
        send(c.f);
        drain();
        EXPECT_FALSE(transfer::module().speaker.started);
        EXPECT_EQ(transfer::module().speaker.owner.load(), -1);
        EXPECT_NE(sdk_log().find(c.log), std::string::npos);
        {
            std::lock_guard<std::mutex> lk(talk.mu);
            for (int n : talk.asked) EXPECT_LE(n, 32) << "audio of a refused header was read";
            talk.pieces.clear();
        }
        // Good frames while talk-back is off stay unread.
        const int reads = talk.reads;
        send(Frame{});
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(talk.reads.load(), reads);
        EXPECT_TRUE(got().empty());
        // The next speaker start reads them.
        take_speaker();
        drain();
        EXPECT_EQ(got().size(), 1u);
    }
}

// A speaker stop that lands between a frame's header and its audio: the
// task still takes that frame's audio (and plays none of it), so after the
// next speaker start the stream is framed and the new request's first frame
// plays.
TEST_F(Speaker, StopInsideAFrameKeepsTheStreamFramed)
{
    __event_cb = [](int, uint32_t*) { return 0; };
    std::vector<uint8_t> audio(100, 0x40);
    const std::vector<uint8_t> b = phone::talk_frame(0x12345678, 5, 133, 0, 1, 0, 0, audio.data(), 100, 100);
    {
        std::lock_guard<std::mutex> lk(talk.mu);
        talk.pieces.emplace_back(b.begin(), b.begin() + 32);
    }
    auto asked_audio = [&] {
        std::lock_guard<std::mutex> lk(talk.mu);
        return talk.pieces.empty() && !talk.asked.empty() && talk.asked.back() == 100;
    };
    for (int i = 0; i < 3000 && !asked_audio(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(asked_audio());
    transfer::Session s;
    s.handle = 7;
    ASSERT_EQ(transfer::speaker_stop(s), 0);
    {
        std::lock_guard<std::mutex> lk(talk.mu);
        talk.pieces.emplace_back(b.begin() + 32, b.end());
    }
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> lk(talk.mu);
            if (talk.pieces.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    take_speaker();
    transfer::module().speaker.req_id = 6;
    Frame f;
    f.req = 6;
    f.len = 50;
    send(f);
    drain();
    const std::vector<Delivered> g = got();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].data.size(), 50u);
    EXPECT_TRUE(transfer::module().speaker.started);
    EXPECT_EQ(sdk_log().find("data error"), std::string::npos);
    __event_cb = nullptr;
}

class SpeakerUnowned : public Speaker {
protected:
    bool owned() const override { return false; }
};

// Without a speaker owner the task never reads.
TEST_F(SpeakerUnowned, NothingIsRead)
{
    send(Frame{});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(talk.reads.load(), 0);
    EXPECT_TRUE(got().empty());
}

}  // namespace
}  // namespace transfer_test
