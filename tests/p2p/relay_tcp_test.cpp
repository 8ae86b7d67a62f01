// TCP relay against the relay stand-in on loopback: the handshake sent once
// over the stream, data wrapped in TCP data TLVs with the pending-write
// count, a response split over three writes and a response and complete in
// one, heartbeats on the stream, a TLV too long for the reassembly buffer,
// a silent relay and a token with only TLS servers. Timers run on the
// device's manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo_p2p_tcp_relay.h"
#include "relay_sim.h"

using namespace relay_test;

namespace {

// Static forwarders give the C session calls the names that the Path template and the check_
// helpers look up through their template argument, so shared test code can drive a TCP session
// without naming its functions.
struct TcpApi {
    using Session = kavo_tcp_session;
    static int create(const kavo_relay_session_cfg *c, Session **out) { return kavo_tcp_session_create(c, out); }
    static void free(Session *s) { kavo_tcp_session_free(s); }
    static int set_user(Session *s, void *u) { return kavo_tcp_session_set_user_data(s, u); }
    static void *user(const Session *s) { return kavo_tcp_session_get_user_data(s); }
    static int state(const Session *s) { return kavo_tcp_session_state(s); }
};
using Path = relay_test::Path<TcpApi>;

bool open_path(Device &dev, Path &p, const std::string &tok, bool incoming = true) { return p.open(dev, tok, incoming); }
bool connected(const Path &p) { return p.connected(); }

int send_text(Path &p, const std::string &d)
{
    return kavo_tcp_session_send(p.s, reinterpret_cast<const uint8_t *>(d.data()), d.size());
}

TEST(TcpRelay, DataWrappedBetweenDeviceAndPeerWithPendingCount)
{
    LogCapture log;
    RelaySim relay;
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path device;
    Path phone;
    const std::string tok = token({relay.url("tcp4")});
    ASSERT_TRUE(open_path(dev, device, tok, true));
    ASSERT_TRUE(open_path(dev, phone, tok, false));
    // Nothing has been pumped yet, so the handshake is still open. The send must be refused and
    // not queued: the pending count below starts from zero and the phone receives exactly two
    // messages.
    EXPECT_EQ(send_text(device, "early"), KAVO_RELAY_EINVAL);
    ASSERT_TRUE(dev.pump_until([&] { return connected(device) && connected(phone); })) << log.text();
    ASSERT_TRUE(relay.mark());
    EXPECT_EQ(relay.count("request", "tcp"), 2) << "the request goes once per connection";
    EXPECT_EQ(relay.count("ack", "tcp"), 2);

    const std::string hundred(100, 'h');
    const std::string hundred_one(101, 'k');
    ASSERT_EQ(send_text(device, hundred), 0);
    // 100 payload bytes plus 4 bytes of root header and 4 of child header make 108. 100 is already
    // a multiple of 4, so no padding is added.
    EXPECT_EQ(kavo_tcp_session_pending_bytes(device.s), 108);
    ASSERT_EQ(send_text(device, hundred_one), 0);
    // 101 bytes are padded to 104, and the two headers make 112. No pump runs between the sends,
    // so the first TLV is still pending and the count is the sum of wire bytes, not of payload
    // bytes.
    EXPECT_EQ(kavo_tcp_session_pending_bytes(device.s), 108 + 112);
    ASSERT_TRUE(dev.pump_until([&] { return phone.data.size() == 2; })) << log.text();
    EXPECT_EQ(kavo_tcp_session_pending_bytes(device.s), 0);
    EXPECT_EQ(phone.data, (std::vector<std::string>{hundred, hundred_one}));
    ASSERT_TRUE(relay.mark());
    // Both sizes are tallied in one number: a 108-byte TLV adds 1 and a 112-byte TLV adds 10. One
    // of each gives 11, while two of the same size would give 2 or 20.
    int sizes = 0;
    for (const std::string &e : relay.events()) {
        if (e.find("\"ev\": \"data\"") != std::string::npos) {
            sizes += e.find("\"len\": 108") != std::string::npos ? 1 : 0;
            sizes += e.find("\"len\": 112") != std::string::npos ? 10 : 0;
        }
    }
    EXPECT_EQ(sizes, 11) << "one 108-byte and one 112-byte TLV on the stream";

    ASSERT_EQ(send_text(phone, "talk-back"), 0);
    ASSERT_TRUE(dev.pump_until([&] { return !device.data.empty(); })) << log.text();
    EXPECT_EQ(device.data, std::vector<std::string>{"talk-back"});
    // 2041 bytes would be padded to 2044 and come to 2052 with the headers, while the largest
    // payload, 2040, makes a TLV of 2048.
    EXPECT_EQ(send_text(device, std::string(2041, 'x')), -1) << "more than one data TLV can carry";
}

TEST(TcpRelay, HandshakeTlvsReassembledFromTheStream)
{
    // A response split over three writes is handled once; a response and the
    // complete in one write are handled in order.
    for (const char *knob : {"--split", "--together"}) {
        SCOPED_TRACE(knob);
        LogCapture log;
        RelaySim relay({knob});
        ASSERT_TRUE(relay.ok());
        Device dev;
        Path p;
        ASSERT_TRUE(open_path(dev, p, token({relay.url("tcp4")})));
        ASSERT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
        EXPECT_EQ(log.count("handle tarvek handshake response success"), 1);
        // A response handed over a second time would be logged as skipped. Zero here, with the
        // single success line above, shows that the split TLV was not processed early or twice.
        EXPECT_EQ(log.count("skip duplicated handshake pkt"), 0);
        EXPECT_EQ(p.status, std::vector<int>{1});
        ASSERT_TRUE(relay.mark());
        EXPECT_EQ(relay.count("ack", "tcp"), 1);
    }
}

TEST(TcpRelay, HeartbeatsOnTheStreamAndSilentRelay)
{
    LogCapture log;
    RelaySim relay({"--no-heartbeat"});
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path p;
    ASSERT_TRUE(open_path(dev, p, token({relay.url("tcp4")})));
    ASSERT_TRUE(dev.pump_until([&] { return connected(p); })) << log.text();
    // The heartbeat period is 1000 ms: none has gone out at 999, and after 4001 more the clock is
    // at 5000 and five have been sent. Stopping one step short of the period pins the boundary.
    dev.advance(999);
    ASSERT_TRUE(relay.mark());
    EXPECT_EQ(relay.count("heartbeat", "tcp"), 0);
    dev.advance(4001);
    ASSERT_TRUE(relay.mark());
    EXPECT_EQ(relay.count("heartbeat", "tcp"), 5);
    // This brings the silence to 5000 + 4999 = 9999 ms, which the path still survives. The next
    // millisecond completes ten seconds without an answer and fails it.
    dev.advance(4999);
    EXPECT_TRUE(connected(p));
    dev.advance(1);
    EXPECT_EQ(kavo_tcp_session_state(p.s), KAVO_RELAY_SESSION_FAILED);
    // The callback sees each change once: 1 when the path connects, -1 when the silence ends it.
    EXPECT_EQ(p.status, (std::vector<int>{1, -1}));
}

TEST(TcpRelay, TlvLongerThanTheBufferDropsTheConnection)
{
    LogCapture log;
    RelaySim relay({"--oversize"});
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path p;
    ASSERT_TRUE(open_path(dev, p, token({relay.url("tcp4")})));
    ASSERT_TRUE(dev.pump_until([&] { return log.count("stream error") > 0; })) << log.text();
    // The log line above shows only the local decision. The relay's own event shows that the TCP
    // connection was really closed, not just the session state changed.
    ASSERT_TRUE(dev.pump_until([&] { return relay.count("closed", "tcp") == 1; })) << "the relay sees the drop";
    EXPECT_EQ(log.count("-> FAILED"), 1);
    // Ten seconds is also the length of the handshake timeout. Letting it pass shows that no timer
    // left over from the handshake reports the failure again, so the status list keeps its single
    // -1.
    dev.advance(10000);
    EXPECT_EQ(kavo_tcp_session_state(p.s), KAVO_RELAY_SESSION_FAILED);
    EXPECT_EQ(p.status, std::vector<int>{-1});
}

TEST(TcpRelay, OnlyTlsServersFailsAfterTenSeconds)
{
    LogCapture log;
    Device dev;
    Path p;
    // Creating the session succeeds although no entry is usable. The empty server list shows up as
    // a count of 0, and the failure is reported later by the handshake timeout.
    ASSERT_TRUE(open_path(dev, p, token({"tls4:127.0.0.1:443", "tls6:x:443"})));
    dev.settle();
    kavo_relay_session_info info{};
    kavo_tcp_session_get_info(p.s, &info);
    EXPECT_EQ(info.count, 0);
    EXPECT_EQ(log.count("currently tls4 not supported"), 1);
    dev.advance(9999);
    EXPECT_EQ(kavo_tcp_session_state(p.s), KAVO_RELAY_SESSION_HANDSHAKE);
    dev.advance(1);
    EXPECT_EQ(kavo_tcp_session_state(p.s), KAVO_RELAY_SESSION_FAILED);
    EXPECT_EQ(log.count("tcp handshake timeout"), 1);
    EXPECT_EQ(p.status, std::vector<int>{-1});
}

TEST(TcpRelay, InvalidTokenIsRefused)
{
    LogCapture log;
    Device dev;
    Path p;
    // The token has a server list but no domain, session id, username or credential, so creation
    // itself fails and leaves the session pointer null.
    EXPECT_FALSE(open_path(dev, p, "{\"urls\":[\"tcp4:127.0.0.1:1\"]}"));
    EXPECT_EQ(p.s, nullptr);
    EXPECT_EQ(log.count("tcpRelay token invalid"), 1);
}

TEST(TcpRelay, HostNameGoesThroughTheIpv6Lookup) { check_host_name_lookup<TcpApi>("tcp"); }

TEST(TcpRelay, DataBeforeCompleteAndHandshakeInStreamAreDiscarded)
{
    check_discarded_before_and_after<TcpApi>("tcp", "after complete");
}

TEST(TcpRelay, SessionFreedFromItsOwnDataCallback)
{
    // The RTC core may drop the path from inside its data callback; the read
    // that delivered the data must not touch the freed socket afterwards
    // (the sanitizer stage catches it).
    LogCapture log;
    RelaySim relay({"--late-handshake"});
    ASSERT_TRUE(relay.ok());
    Device dev;
    kavo_tcp_session_cfg cfg{};
    cfg.loop = &dev.loop;
    cfg.clock = dev.clock;
    cfg.incoming = 1;
    std::snprintf(cfg.local_id, sizeof cfg.local_id, "device-1");
    std::snprintf(cfg.remote_id, sizeof cfg.remote_id, "phone-9");
    std::snprintf(cfg.token, sizeof cfg.token, "%s", token({relay.url("tcp4")}).c_str());
    // The counter is static because a lambda that converts to a C function pointer cannot capture
    // a local variable. It is set back to 0 separately, since the initialiser runs only once even
    // if the test is repeated in one process.
    static int got = 0;
    got = 0;
    cfg.on_status = [](void *, int) {};
    // The first callback argument is the session itself, which lets the callback free it without
    // any captured state.
    cfg.on_data = [](void *s, const uint8_t *, size_t) {
        ++got;
        kavo_tcp_session_free(static_cast<kavo_tcp_session *>(s));
    };
    kavo_tcp_session *s = nullptr;
    ASSERT_EQ(kavo_tcp_session_create(&cfg, &s), 0);
    // Once got is above 0 the callback has freed the session and s dangles, so nothing below may
    // use it or free it again.
    ASSERT_TRUE(dev.pump_until([&] { return got > 0; })) << log.text();
    // One callback and one destroy line together show that the free happened once and that no
    // further data was delivered after it.
    EXPECT_EQ(got, 1);
    EXPECT_EQ(log.count("tcp sock destroy"), 1);
}

} // namespace
