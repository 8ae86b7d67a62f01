// The live media senders and the send thread over a recording transport:
// what reaches channels 1 and 2 is taken apart by the test phone's own
// depacketiser (tools/testphone/phone_media.cpp), so the device's packing
// is judged by code written from the RFCs, not by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "kavo_ipc_ring_buffer.h"
#include "live_send.h"
#include "phone_media.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using transfer::Session;

struct FakeLink {
    std::mutex mu;
    std::vector<uint8_t> bytes[3];
    int accept_max = 1 << 30;  // bytes the transport takes per send
    int checks = 0, sends = 0;
    // Asked at every check with its number (from 1); returns the bytes said
    // to wait, or a negative result for the check itself.
    std::function<int(int)> waiting = [](int) { return 0; };
};
FakeLink* g_link = nullptr;

int fake_check(int, int, int* snd, int*)
{
    const int n = ++g_link->checks;
    const int w = g_link->waiting(n);
    if (w < 0) return w;
    *snd = w;
    return 0;
}

int fake_send(int, int ch, const void* d, int len, int)
{
    std::lock_guard<std::mutex> lk(g_link->mu);
    ++g_link->sends;
    const int n = std::min(len, g_link->accept_max);
    const auto* p = static_cast<const uint8_t*>(d);
    g_link->bytes[ch].insert(g_link->bytes[ch].end(), p, p + n);
    return n;
}

struct Record {
    phone::MediaHeader h;
    std::vector<uint8_t> rtp;
    phone::RtpPacket p;
};

// The records of a channel as the phone reads them; fails on a stream
// that is no longer framed.
std::vector<Record> records(int ch)
{
    std::vector<uint8_t> all;
    {
        std::lock_guard<std::mutex> lk(g_link->mu);
        all = g_link->bytes[ch];
    }
    phone::MediaStream st;
    st.feed(all.data(), all.size());
    std::vector<Record> out;
    Record r;
    while (st.next(r.h, r.rtp)) out.push_back(r);
    EXPECT_FALSE(st.broken()) << "channel " << ch << " lost its framing";
    for (Record& x : out) EXPECT_TRUE(phone::parse_rtp(x.rtp.data(), x.rtp.size(), x.p));
    return out;
}

std::vector<uint8_t> annexb(const std::vector<Record>& rs, bool h265)
{
    phone::VideoDepacketizer d(h265);
    std::vector<uint8_t> out;
    for (const Record& r : rs) EXPECT_TRUE(d.push(r.p, out));
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // No 00 00 0x inside: the bytes stay one NAL unit.
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng() % 250 + 4);
    return v;
}

class LiveSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_sdk_log();
        g_link = &link;
        p2p_transfer_env_t e{};
        e.rtc_send = fake_send;
        e.rtc_check_buffer = fake_check;
        kavo_ipc_transfer_set_env(&e);
        transfer::Module& m = transfer::module();
        m.max_viewers = 5;
        m.sessions = std::vector<Session>(5);
        m.table_made = true;
        m.av.video_codec[0] = 20, m.av.width[0] = 1280, m.av.height[0] = 720, m.av.fps[0] = 25;
        m.av.video_codec[1] = m.av.video_codec[2] = 18;
        m.av.width[1] = 640, m.av.height[1] = 480, m.av.fps[1] = 15;
        m.av.width[2] = 320, m.av.height[2] = 240, m.av.fps[2] = 10;
        m.av.audio_codec = 133, m.av.sample = 0, m.av.databits = 1, m.av.channel = 0;
        for (uint32_t i = 0; i < 5; ++i) {
            Session& s = m.sessions[i];
            s.index = i;
            s.handle = 100 + static_cast<int>(i);
            s.frame_buf.assign(307200, 0);
            s.video_pkt.assign(1378, 0);
            s.audio_pkt.assign(1378, 0);
            s.flags = transfer::kFlagLiveVideo | transfer::kFlagLiveAudio;
            s.state = 2;
            s.send_run = 1;
            s.clarity = 4;
            s.video_req = 0x70 + i;
            s.audio_req = 0x90 + i;
        }
    }
    void TearDown() override
    {
        transfer::reset_module();
        kavo_ipc_transfer_set_env(nullptr);
        g_link = nullptr;
    }
    Session& slot(uint32_t i) { return transfer::module().sessions[i]; }
    FakeLink link;
};

struct FragCase {
    bool h265;
    size_t nal_len;  // header included
    std::vector<int> pieces;  // -1 single packet, else data bytes of each fragment
};

// Every NAL unit leaves as one packet or as fragments that the phone puts
// together byte for byte; the forbidden bit does not survive, an H.265
// unit's layer and temporal id do.
TEST_F(LiveSend, NalUnitsFragmentAndReassembleByteExact)
{
    const FragCase cases[] = {
        {false, 1250, {-1}},
        {false, 1251, {1250, 0}},
        {false, 3751, {1250, 1250, 1250}},
        {true, 1252, {-1}},
        {true, 1253, {1250, 1}},
        {true, 2502, {1250, 1250, 0}},
    };
    uint32_t seed = 1;
    for (const FragCase& c : cases) {
        SCOPED_TRACE(std::string(c.h265 ? "h265 " : "h264 ") + std::to_string(c.nal_len));
        link.bytes[1].clear();
        std::vector<uint8_t> nal = random_bytes(c.nal_len, seed++);
        if (c.h265) {
            nal[0] = (19 << 1) | 0x01;  // IDR, top bit of the layer id
            nal[1] = 0x2B;              // rest of the layer id, temporal id 3
        } else {
            nal[0] = 0xE5;  // forbidden bit, NRI 3, IDR
        }
        std::vector<uint8_t> frame = {0, 0, 0, 1};
        frame.insert(frame.end(), nal.begin(), nal.end());
        slot(0).pts = 0x1234567890ull;
        slot(0).key = true;
        const int rc = c.h265 ? transfer::__p2p_pack_h265_rtp_and_send(frame.data(), frame.size(), 0)
                              : transfer::__p2p_pack_h264_rtp_and_send(frame.data(), frame.size(), 0);
        ASSERT_EQ(rc, 0);
        const std::vector<Record> rs = records(1);
        ASSERT_EQ(rs.size(), c.pieces.size());
        for (size_t i = 0; i < rs.size(); ++i) {
            const phone::RtpPacket& p = rs[i].p;
            EXPECT_EQ(p.pt, c.h265 ? 95 : 96);
            EXPECT_EQ(p.ts, 0x34567890u);
            EXPECT_EQ(p.marker, i + 1 == rs.size());
            if (i > 0) {
                EXPECT_EQ(static_cast<uint16_t>(rs[i - 1].p.seq + 1), p.seq);
            }
            const size_t fu_hdr = c.h265 ? 3 : 2;
            if (c.pieces[i] < 0) {
                EXPECT_EQ(p.payload_len, c.nal_len);
                if (!c.h265) {
                    EXPECT_EQ(p.payload[0], 0x65);
                }
            } else {
                EXPECT_EQ(static_cast<int>(p.payload_len - fu_hdr), c.pieces[i]);
                if (c.h265) {
                    EXPECT_EQ(p.payload[0], (49 << 1) | 0x01);
                    EXPECT_EQ(p.payload[1], 0x2B);
                } else {
                    EXPECT_EQ(p.payload[0], 0x7C);  // NRI 3, FU-A, no forbidden bit
                }
            }
        }
        if (!c.h265) nal[0] &= 0x7F;
        std::vector<uint8_t> want = {0, 0, 0, 1};
        want.insert(want.end(), nal.begin(), nal.end());
        EXPECT_EQ(annexb(rs, c.h265), want);
    }
}

// Key-frame packets carry the stream's size and rate, the others the short
// header; audio packets always carry the wire codes.
TEST_F(LiveSend, HeadersCarryTheRequestTimeAndStreamInfo)
{
    const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x40, 0x01, 9, 9, 0, 0, 1, 0x42, 0x01, 7};
    for (uint32_t clarity : {4u, 2u}) {
        link.bytes[1].clear();
        Session& s = slot(1);
        s.clarity = clarity;
        s.timestamp = 1700000000123ull;
        s.key = true;
        ASSERT_EQ(transfer::__p2p_pack_h265_rtp_and_send(frame.data(), frame.size(), 1), 0);
        s.key = false;
        ASSERT_EQ(transfer::__p2p_pack_h265_rtp_and_send(frame.data(), frame.size(), 1), 0);
        const std::vector<Record> rs = records(1);
        ASSERT_EQ(rs.size(), 4u);
        const uint16_t w = clarity == 4 ? 1280 : 640, h = clarity == 4 ? 720 : 480, f = clarity == 4 ? 25 : 15;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rs[i].h.req_id, 0x71u);
            EXPECT_EQ(rs[i].h.buf_ts, 1700000000123ull);
            if (i < 2) {
                EXPECT_EQ(rs[i].h.size, 36u);
                EXPECT_EQ(rs[i].h.kind, 1);
                EXPECT_EQ(rs[i].h.a, w);
                EXPECT_EQ(rs[i].h.b, h);
                EXPECT_EQ(rs[i].h.c, f);
            } else {
                EXPECT_EQ(rs[i].h.size, 28u);
            }
        }
    }
    Session& s = slot(1);
    s.audio_pts = 0x1111222233334444ull;
    s.audio_timestamp = 1700000000999ull;
    const std::vector<uint8_t> pcm(320, 0x55);
    ASSERT_EQ(transfer::__p2p_pack_g711_rtp_and_send(pcm.data(), pcm.size(), 133, 1), 0);
    const std::vector<Record> rs = records(2);
    ASSERT_EQ(rs.size(), 1u);
    const phone::MediaHeader& h = rs[0].h;
    EXPECT_EQ(h.size, 36u);
    EXPECT_EQ(h.req_id, 0x91u);
    EXPECT_EQ(h.buf_ts, 1700000000999ull);
    EXPECT_EQ(h.kind, 2);
    EXPECT_EQ(h.a, 0);  // sample code: 8000 Hz
    EXPECT_EQ(h.b, 0);  // channel code: mono
    EXPECT_EQ(h.c, 1);  // bits code: 16
    EXPECT_EQ(rs[0].p.pt, 0);
    EXPECT_EQ(rs[0].p.ts, 0x33334444u);
    EXPECT_EQ(std::vector<uint8_t>(rs[0].p.payload, rs[0].p.payload + rs[0].p.payload_len), pcm);
}

// A transport that takes only part of a packet gets the rest on the next
// tries: the phone's framing holds and every byte arrives once.
TEST_F(LiveSend, PartialSendsAreCompleted)
{
    link.accept_max = 97;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> want;
    for (size_t len : {30u, 2000u, 700u}) {
        std::vector<uint8_t> nal = random_bytes(len, static_cast<uint32_t>(len));
        nal[0] = 0x41;
        for (auto* v : {&frame, &want}) {
            v->insert(v->end(), {0, 0, 0, 1});
            v->insert(v->end(), nal.begin(), nal.end());
        }
    }
    ASSERT_EQ(transfer::__p2p_pack_h264_rtp_and_send(frame.data(), frame.size(), 2), 0);
    const std::vector<Record> rs = records(1);
    EXPECT_EQ(rs.size(), 4u);
    EXPECT_EQ(annexb(rs, false), want);
    int pieces = 0;
    for (const Record& r : rs) pieces += static_cast<int>((r.h.size + r.h.rtp_len + 96) / 97);
    EXPECT_EQ(link.sends, pieces);
}

// While more than 128 KiB wait in the channel the packet is held and the
// transport asked again; a stream stopped during the hold ends it at the
// next try with nothing sent.
TEST_F(LiveSend, HoldsWhileTheChannelIsFullUntilDrainedOrStopped)
{
    const std::vector<uint8_t> pcm(160, 0x11);
    link.waiting = [](int n) { return n <= 4 ? 131073 : 131072; };
    ASSERT_EQ(transfer::__p2p_pack_g711_rtp_and_send(pcm.data(), pcm.size(), 133, 0), 0);
    EXPECT_EQ(link.checks, 5);
    EXPECT_EQ(records(2).size(), 1u);

    link.checks = 0;
    link.bytes[2].clear();
    Session& s = slot(0);
    // The stop command's clearing of the flag, as it lands while the sender
    // sleeps between its third and fourth try (the check runs under the
    // slot's mutex, as the command thread's write would).
    link.waiting = [&s](int n) {
        if (n == 3) s.flags &= ~transfer::kFlagLiveAudio;
        return 200000;
    };
    EXPECT_EQ(transfer::__p2p_pack_g711_rtp_and_send(pcm.data(), pcm.size(), 133, 0), 0);
    EXPECT_EQ(link.checks, 3) << "the hold went on after the stop";
    EXPECT_TRUE(link.bytes[2].empty());
}

TEST_F(LiveSend, BadInputsAreRefused)
{
    const int max = kavo_ipc_ring_buffer_get_max_frame_size();
    const std::vector<uint8_t> too_big(static_cast<size_t>(max > 0 ? max : 307200) + 1, 0);
    const std::vector<uint8_t> no_start = {0, 0, 2, 0x65, 1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> ok = {0, 0, 1, 0x65, 1, 2, 3};
    const std::vector<uint8_t> g711_big(1331, 0), g711_max(1330, 0);
    struct Case {
        const char* name;
        std::function<int()> call;
        int rc;
        const char* log;
    } cases[] = {
        {"null frame", [] { return transfer::__p2p_pack_h264_rtp_and_send(nullptr, 10, 0); }, -2, "input error"},
        {"no start code", [&] { return transfer::__p2p_pack_h264_rtp_and_send(no_start.data(), no_start.size(), 0); },
         -2, "video_frame_data not support"},
        {"too big", [&] { return transfer::__p2p_pack_h265_rtp_and_send(too_big.data(), too_big.size(), 0); }, -2,
         "frame len too big"},
        {"slot past viewers", [&] { return transfer::__p2p_pack_h264_rtp_and_send(ok.data(), ok.size(), 5); }, -2,
         "client num [5]"},
        {"h265 slot past viewers", [&] { return transfer::__p2p_pack_h265_rtp_and_send(ok.data(), ok.size(), 5); }, -2,
         "client num [5]"},
        {"g711 1331", [&] { return transfer::__p2p_pack_g711_rtp_and_send(g711_big.data(), 1331, 133, 0); }, -2,
         "data too big 1331"},
        {"g711 1330", [&] { return transfer::__p2p_pack_g711_rtp_and_send(g711_max.data(), 1330, 133, 0); }, 0, ""},
        {"g711 slot", [&] { return transfer::__p2p_pack_g711_rtp_and_send(g711_max.data(), 10, 133, 7); }, -2,
         "client num [7]"},
        {"aac null", [] { return transfer::__p2p_pack_aac_rtp_and_send(nullptr, 10, 0); }, -2, "client num [0]"},
        {"channel 3", [] { return transfer::__p2p_send_rtp_data(0, 3, 40); }, -2, "input errorclient[0]channel[3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_sdk_log();
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_NE(sdk_log().find(c.log), std::string::npos) << sdk_log();
    }
    // An ADTS header whose frame runs past the buffer.
    std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x10, 0x1F, 0xFC, 1, 2, 3};
    start_sdk_log();
    EXPECT_EQ(transfer::__p2p_pack_aac_rtp_and_send(adts.data(), adts.size(), 0), -1);
    EXPECT_NE(sdk_log().find("calc len error"), std::string::npos);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ADTS frames made by ffmpeg: one packet per frame with its raw bytes
// behind the AU header, sequence numbers 0, 2, 4 and SSRC fields 0, 4, 8,
// garbage between frames skipped.
TEST_F(LiveSend, AacFramesOfAnAdtsBufferGoOnePerPacket)
{
    const std::string path = "/tmp/live_send_test_" + std::to_string(getpid()) + ".aac";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:duration=0.5 -ar 8000 -ac 1 -c:a aac "
                            "-f adts " + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg is needed (scripts/setup installs it)";
    const std::vector<uint8_t> file = read_file(path);
    std::remove(path.c_str());
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + 7 <= file.size() && frames.size() < 3;) {
        const size_t len = static_cast<size_t>((file[at + 3] & 3) << 11 | file[at + 4] << 3 | file[at + 5] >> 5);
        ASSERT_GT(len, 7u);
        frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    ASSERT_EQ(frames.size(), 3u);
    std::vector<uint8_t> buf = frames[0];
    buf.insert(buf.end(), {0x12, 0xFF, 0x00});  // not a header: skipped byte by byte
    buf.insert(buf.end(), frames[1].begin(), frames[1].end());
    buf.insert(buf.end(), frames[2].begin(), frames[2].end());
    slot(3).audio_timestamp = 42;
    ASSERT_EQ(transfer::__p2p_pack_aac_rtp_and_send(buf.data(), buf.size(), 3), 0);
    const std::vector<Record> rs = records(2);
    ASSERT_EQ(rs.size(), 3u);
    size_t off = 0;
    for (size_t i = 0; i < 3; ++i) {
        const phone::RtpPacket& p = rs[i].p;
        EXPECT_EQ(p.pt, 97);
        EXPECT_TRUE(p.marker);
        EXPECT_EQ(p.seq, 2 * i);
        EXPECT_EQ(p.ssrc, 4 * i);
        EXPECT_EQ(rs[i].h.size, 36u);
        EXPECT_EQ(rs[i].h.buf_ts, 42u);
        const size_t raw = frames[i].size() - 7;
        ASSERT_EQ(p.payload_len, 4 + raw);
        EXPECT_EQ(p.payload[0] << 8 | p.payload[1], 16);
        EXPECT_EQ(static_cast<size_t>(p.payload[2] << 5 | p.payload[3] >> 3), raw);
        EXPECT_TRUE(std::equal(p.payload + 4, p.payload + 4 + raw, frames[i].begin() + 7));
        // Every packet of the buffer carries the same header.
        EXPECT_TRUE(std::equal(link.bytes[2].begin(), link.bytes[2].begin() + 32,
                               link.bytes[2].begin() + static_cast<std::ptrdiff_t>(off)));
        off += 36 + rs[i].h.rtp_len;
    }
}

// The send thread over the ring buffer: the first frame is the key frame,
// a node without pts goes out with its buffer time stamp x 1000, a send
// whose transport check fails (-1) is tried again with the same frame (no
// gap in the RTP time stamps), a frame that cannot be parsed is dropped.
TEST_F(LiveSend, SendThreadRetriesTheSameFrameAndDropsBadOnes)
{
    constexpr uint32_t kChannel = 2;  // clarity 1
    static const bool inited = kavo_ipc_ring_buffer_init(kChannel, 512, 10, 0, nullptr) == 0;
    ASSERT_TRUE(inited);
    kavo_ipc_ring_buffer_clean_user_state(kChannel, 5 + 4);
    Session& s = slot(4);
    s.clarity = 1;
    s.flags = transfer::kFlagLiveVideo;
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x65, 5, 6, 7};
    const std::vector<uint8_t> p = {0, 0, 0, 1, 0x41, 9, 9, 9};
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(kavo_ipc_ring_buffer_append_data(kChannel, key.data(), key.size(), E_VIDEO_I_FRAME, 1000000), 0);
    ASSERT_EQ(kavo_ipc_ring_buffer_append_data(kChannel, p.data(), p.size(), E_VIDEO_PB_FRAME, 1040000), 0);
    ASSERT_EQ(kavo_ipc_ring_buffer_append_data(kChannel, junk.data(), junk.size(), E_VIDEO_PB_FRAME, 1080000), 0);
    ASSERT_EQ(kavo_ipc_ring_buffer_append_data(kChannel, p.data(), p.size(), E_VIDEO_PB_FRAME, 0), 0);
    ASSERT_EQ(kavo_ipc_ring_buffer_append_data(kChannel, p.data(), p.size(), E_VIDEO_PB_FRAME, 1160000), 0);
    // Checks: 1, 2 (key frame's two units) pass; 3 (first P frame) fails.
    link.waiting = [](int n) { return n == 3 ? -1 : 0; };
    s.send_thread = std::thread(transfer::session_send_thread, &s);
    std::vector<Record> rs;
    for (int i = 0; i < 500 && rs.size() < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rs = records(1);
    }
    s.send_run = 2;
    s.send_thread.join();
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(rs[0].h.size, 36u);
    EXPECT_EQ(rs[1].h.size, 36u);
    EXPECT_EQ(rs[0].h.a, 320);
    const uint32_t stamped = static_cast<uint32_t>(rs[3].h.buf_ts * 1000);
    const std::vector<uint32_t> ts = {rs[0].p.ts, rs[1].p.ts, rs[2].p.ts, rs[3].p.ts, rs[4].p.ts};
    EXPECT_EQ(ts, (std::vector<uint32_t>{1000000, 1000000, 1040000, stamped, 1160000}));
    EXPECT_EQ(rs[2].h.size, 28u);
    EXPECT_EQ(s.key_frames.load(), 1u);
    EXPECT_NE(sdk_log().find("video_frame_data not support"), std::string::npos);
}

}  // namespace
}  // namespace transfer_test
