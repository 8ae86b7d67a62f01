// UDP relay against the relay stand-in on loopback: the handshake resent
// every 50 ms until answered, heartbeats every second and the 10 s
// keep-alive, two servers with the first to complete kept, data between the
// device and a peer client, the source filter, and the relay's bad answers.
// Timers run on the device's manual clock; the stand-in's own log says what
// reached it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo_p2p_udp_relay.h"
#include "relay_sim.h"

using namespace relay_test;

namespace {

// Adapter that gives the UDP session calls the fixed static names that Path and the shared check
// templates are instantiated with. It holds no state: each function forwards its arguments to the
// C API and hands the result back unchanged.
struct UdpApi {
    using Session = kavo_udp_session;
    static int create(const kavo_relay_session_cfg *c, Session **out) { return kavo_udp_session_create(c, out); }
    static void free(Session *s) { kavo_udp_session_free(s); }
    static int set_user(Session *s, void *u) { return kavo_udp_session_set_user_data(s, u); }
    static void *user(const Session *s) { return kavo_udp_session_get_user_data(s); }
    static int state(const Session *s) { return kavo_udp_session_state(s); }
};
using Path = relay_test::Path<UdpApi>;

bool open_path(Device &dev, Path &p, const std::string &tok, bool incoming = true) { return p.open(dev, tok, incoming); }
bool connected(const Path &p) { return p.connected(); }

kavo_relay_session_info info_of(const Path &p)
{
    // Zeroed before the call, so a getter that filled in nothing would leave count at 0 and fail
    // the count checks instead of giving them stack garbage.
    kavo_relay_session_info i{};
    kavo_udp_session_get_info(p.s, &i);
    return i;
}

// A data packet as the RTC core frames it: a TLV of a non-relay type.
std::string data_tlv(const std::string &payload)
{
    // Two type bytes, then a two-byte length with the high byte first and fixed at 0, so a payload
    // has to stay below 256 bytes. "video frame 1" has 13 characters and gives 00 01 00 0d. The
    // initializer list keeps the leading zero byte, at which a plain C string would end.
    std::string b = {0x00, 0x01, 0x00, static_cast<char>(payload.size())};
    return b + payload;
}

TEST(UdpRelay, RequestResentEvery50msUntilAnsweredThenStreams)
{
    LogCapture log;
    // Three requests go unanswered, so the fourth is the first to get a response.
    RelaySim relay({"--ignore-requests", "3"});
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path p;
    ASSERT_TRUE(open_path(dev, p, token({relay.url("udp4")})));
    dev.settle(); // request 1 at 0 ms
    for (int n = 2; n <= 4; ++n) {
        ASSERT_TRUE(relay.mark());
        ASSERT_EQ(relay.count("request"), n - 1);
        dev.advance(50);
    }
    ASSERT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
    ASSERT_TRUE(relay.mark());
    EXPECT_EQ(relay.count("request"), 4);
    EXPECT_EQ(relay.count("ack"), 1);
    EXPECT_EQ(relay.count("bad-ack"), 0);
    EXPECT_EQ(p.status, std::vector<int>{1});
    const kavo_relay_session_info i = info_of(p);
    ASSERT_EQ(i.count, 1);
    EXPECT_EQ(i.sockets[0].connect_time, 0u);
    // Three steps of 50 ms came before the answered request, and pumping for the answer does not
    // move the manual clock. Response and completion therefore both carry exactly 150.
    EXPECT_EQ(i.sockets[0].response_time, 150u);
    EXPECT_EQ(i.sockets[0].complete_time, 150u);
    EXPECT_EQ(std::string(i.selected), "127.0.0.1:" + std::to_string(relay.udp_port));

    // Heartbeats every 1000 ms of the device's clock, the first 1 s after STREAM.
    const int hb0 = relay.count("heartbeat", "udp");
    EXPECT_EQ(hb0, 0);
    // The first heartbeat is pinned to the millisecond: none at 999, one at 1000. The 3000 ms
    // after that add those at 2000, 3000 and 4000, which makes four.
    dev.advance(999);
    ASSERT_TRUE(relay.mark());
    EXPECT_EQ(relay.count("heartbeat", "udp"), 0);
    dev.advance(1);
    dev.advance(3000);
    ASSERT_TRUE(relay.mark());
    EXPECT_EQ(relay.count("heartbeat", "udp"), 4);
}

TEST(UdpRelay, RelayHeartbeatsKeepItAliveSilenceFailsAfterTenSeconds)
{
    // Both runs share the first 6000 ms after STREAM. The silent relay then has 4000 ms left of
    // the 10 s keep-alive, while the other run gets a heartbeat at that point.
    for (bool silent : {false, true}) {
        LogCapture log;
        RelaySim relay(silent ? std::vector<std::string>{"--no-heartbeat"} : std::vector<std::string>{});
        ASSERT_TRUE(relay.ok());
        Device dev;
        Path p;
        ASSERT_TRUE(open_path(dev, p, token({relay.url("udp4")})));
        ASSERT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
        dev.advance(6000);
        if (!silent) {
            // One heartbeat of the relay at 6000 ms restarts the keep-alive.
            ASSERT_TRUE(dev.pump_until([&] { return log.count("recv UDP heartbeat") > 0; }, 5000));
            // Without the restart the session would have failed at 10000 ms; this takes it to
            // 15000 ms, still 1000 ms short of the new limit.
            dev.advance(9000);
            EXPECT_TRUE(connected(p)) << "15 s after STREAM, 9 s after the relay's heartbeat";
            EXPECT_EQ(p.status, std::vector<int>{1});
            continue;
        }
        // 6000 + 3999 = 9999 ms of silence must still be tolerated, and the next millisecond
        // completes the 10 s.
        dev.advance(3999);
        EXPECT_TRUE(connected(p));
        dev.advance(1);
        EXPECT_EQ(kavo_udp_session_state(p.s), KAVO_RELAY_SESSION_FAILED);
        // Comparing the whole vector also catches a status reported twice: one 1 for connected,
        // then one -1 for failed.
        EXPECT_EQ(p.status, (std::vector<int>{1, -1}));
        EXPECT_EQ(log.count("relay heartbeat lost"), 1);
        EXPECT_EQ(kavo_udp_session_send(p.s, reinterpret_cast<const uint8_t *>("abcd"), 4), KAVO_RELAY_EINVAL);
    }
}

TEST(UdpRelay, FirstServerToCompleteIsKeptTheOtherClosed)
{
    LogCapture log;
    // At one request per 50 ms, 1000 ignored requests last 50 s of device time, far longer than
    // this test runs, so this server cannot win.
    RelaySim slow({"--ignore-requests", "1000"});
    RelaySim fast;
    ASSERT_TRUE(slow.ok() && fast.ok());
    Device dev;
    Path p;
    ASSERT_TRUE(open_path(dev, p, token({slow.url("udp4"), fast.url("udp4")})));
    ASSERT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
    EXPECT_EQ(std::string(info_of(p).selected), "127.0.0.1:" + std::to_string(fast.udp_port));
    EXPECT_EQ(info_of(p).count, 1);
    ASSERT_TRUE(slow.mark());
    const int asked = slow.count("request");
    EXPECT_GE(asked, 1);
    // A socket still in its handshake would send about ten more requests in 500 ms, so an
    // unchanged count shows that the resending has stopped.
    dev.advance(500);
    ASSERT_TRUE(slow.mark());
    EXPECT_EQ(slow.count("request"), asked) << "the other server's socket is closed";
    EXPECT_TRUE(connected(p));
    EXPECT_EQ(p.status, std::vector<int>{1});
}

TEST(UdpRelay, DataBetweenDeviceAndPeerClient)
{
    LogCapture log;
    RelaySim relay;
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path device;
    Path phone;
    // Both ends use the same token and the same Device, so one pump drives them; the incoming flag
    // is what differs between the two.
    const std::string tok = token({relay.url("udp4")});
    ASSERT_TRUE(open_path(dev, device, tok, true));
    ASSERT_TRUE(open_path(dev, phone, tok, false));
    ASSERT_TRUE(dev.pump_until([&] { return connected(device) && connected(phone); })) << log.text();
    const std::string up = data_tlv("video frame 1");
    const std::string down = data_tlv("talk-back audio");
    ASSERT_EQ(kavo_udp_session_send(device.s, reinterpret_cast<const uint8_t *>(up.data()), up.size()), 0);
    ASSERT_EQ(kavo_udp_session_send(phone.s, reinterpret_cast<const uint8_t *>(down.data()), down.size()), 0);
    ASSERT_TRUE(dev.pump_until([&] { return !device.data.empty() && !phone.data.empty(); })) << log.text();
    // Each side must get the other's packet once and whole, with the four TLV header bytes still
    // in front of the payload.
    EXPECT_EQ(phone.data, std::vector<std::string>{up});
    EXPECT_EQ(device.data, std::vector<std::string>{down});
}

TEST(UdpRelay, DataOnlyFromTheRelaysAddressAndPort)
{
    LogCapture log;
    RelaySim relay;
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path p;
    ASSERT_TRUE(open_path(dev, p, token({relay.url("udp4")})));
    ASSERT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
    // The packet with the right source goes last, so waiting for it gives the three before it
    // their chance to be dropped or counted.
    relay.send_udp("SENDaddr|" + data_tlv("from another address"));
    relay.send_udp("SENDport|" + data_tlv("from another port"));
    // The explicit length 4 is needed because the literal contains zero bytes; without it the
    // string would end after the first byte.
    relay.send_udp("SENDport|" + std::string("\xF5\x00\x00\x00", 4));
    relay.send_udp("SENDsame|" + data_tlv("from the relay"));
    ASSERT_TRUE(dev.pump_until([&] { return !p.data.empty(); })) << log.text();
    EXPECT_EQ(p.data, std::vector<std::string>{data_tlv("from the relay")});
    EXPECT_EQ(log.count("udp data from another port of the relay dropped"), 1);
    EXPECT_EQ(log.count("recv UDP heartbeat"), 1) << "a heartbeat from another port of the relay counts";
}

TEST(UdpRelay, AnswersFromAnotherPortAcceptedFromAnotherAddressIgnored)
{
    for (const char *knob : {"--reply-from-port", "--reply-from-addr"}) {
        LogCapture log;
        RelaySim relay({knob});
        ASSERT_TRUE(relay.ok());
        Device dev;
        Path p;
        ASSERT_TRUE(open_path(dev, p, token({relay.url("udp4")})));
        if (std::string(knob) == "--reply-from-port") {
            EXPECT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
            continue;
        }
        dev.settle();
        ASSERT_TRUE(relay.mark());
        ASSERT_EQ(relay.count("request"), 1);
        // The predicate is never true, so this just pumps for its full limit and the result is of
        // no interest. The device clock does not move, which keeps the handshake time-out out of
        // the state check below.
        dev.pump_until([] { return false; }, 300); // the answer, if it were taken, would land now
        EXPECT_EQ(kavo_udp_session_state(p.s), KAVO_RELAY_SESSION_HANDSHAKE);
        dev.advance(10000);
        EXPECT_EQ(kavo_udp_session_state(p.s), KAVO_RELAY_SESSION_FAILED);
        EXPECT_EQ(log.count("udp handshake timeout"), 1);
        EXPECT_EQ(p.status, std::vector<int>{-1});
    }
}

TEST(UdpRelay, BadAnswersOfTheRelay)
{
    // One bad answer and its expected effect. The logged text proves that the answer was
    // processed; the two flags then pick between completing, failing at once and running into the
    // time-out.
    struct Case {
        std::vector<std::string> knobs;
        const char *logged;
        bool completes; // the handshake still completes
        bool fails_at_once;
    };
    // The two padding rows lie just outside the range 1 to 16: 0x00 gives size 0 and 0x11 gives
    // 17, as the expected log texts show.
    const Case cases[] = {
        {{"--status", "400"}, "Bad Request 400", false, false},
        {{"--status", "1000"}, "session occupied", false, false},
        {{"--status", "1001"}, "session not exist", false, false},
        {{"--bad-signature"}, "hmac mismatch", false, false},
        {{"--short-signature"}, "hmac mismatch", false, false},
        {{"--bad-tlv-signature"}, "verify sig failed", false, false},
        {{"--pad-byte", "0x00"}, "padding size [0] error when decrypt", false, false},
        {{"--pad-byte", "0x11"}, "padding size [17] error when decrypt", false, false},
        {{"--complete-status", "500"}, "handshake complete refused", false, true},
        {{"--duplicate-response"}, "skip duplicated handshake pkt", true, false},
        {{"--truncated"}, "not enough data for whole root TLV", true, false},
    };
    RelaySim relay;
    ASSERT_TRUE(relay.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.knobs[0]);
        LogCapture log;
        ASSERT_TRUE(relay.set_knobs(c.knobs)) << relay.events().size() << " events, last: " << (relay.events().empty() ? "" : relay.events().back());
        Device dev;
        Path p;
        ASSERT_TRUE(open_path(dev, p, token({relay.url("udp4")})));
        // Waiting for the log text comes first: a session still in HANDSHAKE proves nothing until
        // the bad answer has been handled.
        ASSERT_TRUE(dev.pump_until([&] { return log.count(c.logged) > 0; })) << log.text();
        if (c.completes) {
            EXPECT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
            EXPECT_EQ(p.status, std::vector<int>{1});
            continue;
        }
        // The refusal fails this socket without the clock moving, and no time-out may be logged
        // for it. The session as a whole still stays in HANDSHAKE until its 10 s are over, as the
        // checks below expect.
        if (c.fails_at_once) {
            EXPECT_TRUE(dev.pump_until([&] { return log.count("ACK -> FAILED") > 0; })) << log.text();
            EXPECT_EQ(log.count("wait handshake complete timeout"), 0);
        }
        EXPECT_EQ(kavo_udp_session_state(p.s), KAVO_RELAY_SESSION_HANDSHAKE);
        dev.advance(10000);
        EXPECT_EQ(kavo_udp_session_state(p.s), KAVO_RELAY_SESSION_FAILED);
        EXPECT_EQ(p.status, std::vector<int>{-1});
        const kavo_relay_session_info i = info_of(p);
        ASSERT_EQ(i.count, 1);
        EXPECT_EQ(i.sockets[0].complete_time, 0u);
    }
}

TEST(UdpRelay, HostNameGoesThroughTheIpv6Lookup) { check_host_name_lookup<UdpApi>("udp"); }

TEST(UdpRelay, DataBeforeCompleteAndHandshakeInStreamAreDiscarded)
{
    // The length byte 0x0e is 14, the number of characters in "after complete". The 4 keeps the
    // zero bytes of the header in the string.
    check_discarded_before_and_after<UdpApi>("udp", std::string("\x00\x01\x00\x0e", 4) + "after complete");
}

} // namespace
