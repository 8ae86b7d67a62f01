// NAT type detector on a manual clock against stand-in STUN servers of the
// test on 127.0.0.1 and 127.0.0.2 (each on a port and its neighbour), which
// answer CHANGE-REQUEST from the other address or port, make up the mapped
// addresses of a NAT's mapping behaviour and drop what its filter would.
// The verdict and the clock time of the report are judged. Then the
// detector against coturn listening on both loopback addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "kavo_p2p_nat_detector.h"
#include "turn_server.h"
#include "turn_test_util.h"
#include "uv_test_loop.h"

using namespace stun_test;

namespace {

const uint64_t kNever = std::numeric_limits<uint64_t>::max();

// What the network between the detector and the servers does.
struct Nat {
    int mapping;         // 1 same mapping everywhere, 2 per server address, 3 per address and port
    bool server2_down;   // nothing at the second address answers
    bool filter_other;   // answers from the other address (and port) are lost
    bool filter_port;    // answers from the first server's other port are lost
};

class StandInServers {
public:
    StandInServers()
    {
        for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
            port_ = free_port_pair("127.0.0.1");
            ok_ = port_ != 0;
            for (int i = 0; i < 4 && ok_; ++i) {
                socks_[i] = std::make_unique<UdpPeer>(i < 2 ? "127.0.0.1" : "127.0.0.2",
                                                      static_cast<uint16_t>(port_ + i % 2));
                ok_ = socks_[i]->ok();
            }
        }
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    // Answers every queued request; `now` stamps the first of each kind.
    void serve(const Nat &nat, uint64_t now)
    {
        for (int i = 0; i < 4; ++i) {
            Bytes b;
            kavo_p2p_sockaddr from;
            while (socks_[i]->recv(&b, &from)) {
                answer(nat, i / 2, i % 2, b, from, now);
            }
        }
    }
    uint64_t first_mapping = kNever;
    uint64_t first_filtering = kNever;
    struct Seen {
        int sock; // 0, 1: server 1 and its other port; 2, 3: server 2
        uint32_t change;
        uint32_t magic;
        bool fingerprint;
        bool software;
    };
    std::vector<Seen> seen;

private:
    void answer(const Nat &nat, int ip, int alt, const Bytes &b, kavo_p2p_sockaddr from, uint64_t now)
    {
        MsgPtr req = decode(b);
        if (!req || req->type != KAVO_P2P_STUN_BINDING_REQUEST) {
            return;
        }
        const auto *cr = reinterpret_cast<const kavo_p2p_stun_uint_attr *>(find(req.get(), KAVO_P2P_STUN_ATTR_CHANGE_REQUEST));
        const uint32_t change = cr ? cr->value : 0;
        seen.push_back({ip * 2 + alt, change, req->magic, find(req.get(), KAVO_P2P_STUN_ATTR_FINGERPRINT) != nullptr,
                        find(req.get(), KAVO_P2P_STUN_ATTR_SOFTWARE) != nullptr});
        uint64_t &first = change ? first_filtering : first_mapping;
        first = first == kNever ? now : first;
        if ((ip == 1 && nat.server2_down) || (change == 6 && nat.filter_other) || (change == 2 && nat.filter_port)) {
            return;
        }
        const int rip = change & 4 ? 1 - ip : ip;
        const int ralt = change & 2 ? 1 - alt : alt;
        const int shift = nat.mapping == 1 ? 0 : nat.mapping == 2 ? ip * 1000 : ip * 1000 + alt * 500;
        kavo_p2p_sockaddr seen_as = from;
        kavo_p2p_sockaddr_set_port(&seen_as, static_cast<uint16_t>(kavo_p2p_sockaddr_get_port(&from) + shift));
        // Classic answer: the request's magic and id, MAPPED-ADDRESS.
        Bytes r(b.begin(), b.begin() + 20);
        r[0] = 0x01;
        r[1] = 0x01;
        r[2] = 0;
        r[3] = 12;
        const uint16_t port = kavo_p2p_sockaddr_get_port(&seen_as);
        const auto *ip4 = reinterpret_cast<const uint8_t *>(&seen_as.os.ipv4.sin_addr);
        const Bytes mapped = attr(KAVO_P2P_STUN_ATTR_MAPPED_ADDR,
                                  {0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), ip4[0], ip4[1],
                                   ip4[2], ip4[3]});
        r.insert(r.end(), mapped.begin(), mapped.end());
        socks_[rip * 2 + ralt]->send(r, from);
    }

    std::array<std::unique_ptr<UdpPeer>, 4> socks_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

struct Report {
    kavo_p2p_stun_clock *clock = nullptr;
    int count = 0;
    int family = 0;
    int type = 0;
    uint64_t at = kNever;
};

kavo_p2p_nat_detector_cfg detector_cfg(uv_loop_t *loop, kavo_p2p_stun_clock *clock, const char *bind_ip,
                                       const char *s1, const char *s2, uint16_t port)
{
    kavo_p2p_nat_detector_cfg cfg{};
    cfg.loop = loop;
    cfg.clock = clock;
    std::snprintf(cfg.server1, sizeof cfg.server1, "%s", s1);
    std::snprintf(cfg.server2, sizeof cfg.server2, "%s", s2);
    cfg.port1 = port;
    cfg.port2 = port;
    kavo_p2p_sockaddr_parse(&cfg.bind_addr, bind_ip, 0);
    cfg.on_nat_detected = [](kavo_p2p_nat_detector *det, int family, int type) {
        auto *r = static_cast<Report *>(kavo_p2p_nat_detector_get_user_data(det));
        ++r->count;
        r->family = family;
        r->type = type;
        r->at = r->clock ? kavo_p2p_stun_clock_now(r->clock) : 0;
    };
    return cfg;
}

// Runs a detector on the manual clock in 10 ms steps, the servers answering
// between the steps, until it reported and 2 s more.
Report detect(StandInServers &srv, const Nat &nat, const char *bind_ip = "0.0.0.0", const char *s1 = "127.0.0.1",
              const char *s2 = "127.0.0.2")
{
    Loop loop;
    ClockPtr clock = new_clock();
    Report report;
    report.clock = clock.get();
    const kavo_p2p_nat_detector_cfg cfg = detector_cfg(&loop.loop, clock.get(), bind_ip, s1, s2, srv.port());
    kavo_p2p_nat_detector *det = nullptr;
    EXPECT_EQ(kavo_p2p_nat_detector_create(&cfg, &det), 0);
    kavo_p2p_nat_detector_set_user_data(det, &report);
    // The names resolve on libuv's pool: the clock waits for them.
    const uint64_t end = mono_ms() + 5000;
    while (report.count == 0 && srv.first_mapping == kNever && mono_ms() < end) {
        uv_run(&loop.loop, UV_RUN_NOWAIT);
        kavo_p2p_stun_clock_advance(clock.get(), 0);
        srv.serve(nat, kavo_p2p_stun_clock_now(clock.get()));
        usleep(1000);
    }
    uint64_t stop = 40000;
    for (uint64_t t = 0; t < stop; t += 10) {
        uv_run(&loop.loop, UV_RUN_NOWAIT);
        srv.serve(nat, kavo_p2p_stun_clock_now(clock.get()));
        uv_run(&loop.loop, UV_RUN_NOWAIT);
        kavo_p2p_stun_clock_advance(clock.get(), 10);
        if (report.count > 0 && stop == 40000) {
            stop = t + 2000;
        }
    }
    kavo_p2p_nat_detector_destroy(det);
    return report;
}

enum class Ends { Soon, AfterMappingTimeout, AfterFilteringTimeout };

struct Case {
    const char *name;
    Nat nat;
    int type;
    Ends ends;
};

const Case kCases[] = {
    {"no NAT", {1, false, false, false}, 1, Ends::Soon},
    {"endpoint-independent mapping, address-and-port filter", {1, false, true, true}, 3, Ends::AfterFilteringTimeout},
    {"address-dependent mapping and filter", {2, false, true, false}, 5, Ends::AfterFilteringTimeout},
    {"address-and-port mapping, open filter", {3, false, false, false}, 7, Ends::Soon},
    {"symmetric", {3, false, true, true}, 9, Ends::AfterFilteringTimeout},
    // Only the changed-port answer is lost: still a verdict, at the time-out.
    {"changed port lost", {1, false, false, true}, 3, Ends::AfterFilteringTimeout},
    {"second server down", {1, true, false, false}, KAVO_P2P_NAT_TYPE_NO_MAPPING, Ends::AfterMappingTimeout},
};

TEST(NatDetectorStandIn, ClassifiesMappingAndFilteringAndAlwaysReports)
{
    StandInServers srv;
    ASSERT_TRUE(srv.ok()) << "no free port pair on 127.0.0.1 and 127.0.0.2";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        srv.first_mapping = srv.first_filtering = kNever;
        srv.seen.clear();
        const Report r = detect(srv, c.nat);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.family, AF_INET);
        EXPECT_EQ(r.type, c.type);
        ASSERT_NE(srv.first_mapping, kNever);
        switch (c.ends) {
        case Ends::Soon:
            EXPECT_LT(r.at - srv.first_mapping, 1000u);
            break;
        case Ends::AfterMappingTimeout:
            EXPECT_EQ(srv.first_filtering, kNever);
            // The servers look once a 10 ms step: the request may have left
            // up to a step before it was seen.
            EXPECT_GE(r.at - srv.first_mapping, 9990u);
            EXPECT_LE(r.at - srv.first_mapping, 10250u);
            break;
        case Ends::AfterFilteringTimeout:
            ASSERT_NE(srv.first_filtering, kNever);
            EXPECT_GE(r.at - srv.first_filtering, 9990u);
            EXPECT_LE(r.at - srv.first_filtering, 10250u);
            break;
        }
    }
}

TEST(NatDetectorStandIn, Ipv6DetectorWithIpv4OnlyNamesReportsNoAddress)
{
    StandInServers srv;
    ASSERT_TRUE(srv.ok());
    const Report r = detect(srv, {1, false, false, false}, "::");
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.family, AF_INET6);
    EXPECT_EQ(r.type, KAVO_P2P_NAT_TYPE_NO_ADDRESS);
    EXPECT_EQ(srv.first_mapping, kNever);
    EXPECT_LT(r.at, static_cast<uint64_t>(KAVO_P2P_NAT_DNS_TIMEOUT_MS) + 250);
}

// The requests are classic ones: a magic that is not the cookie, SOFTWARE,
// no FINGERPRINT; CHANGE-REQUEST 0 to server 1, server 2 and server 1's
// other port, then 6 and 2 to server 1.
TEST(NatDetectorStandIn, RequestsAreClassicBindingsWithChangeRequest)
{
    StandInServers srv;
    ASSERT_TRUE(srv.ok());
    const Report r = detect(srv, {1, false, false, false});
    EXPECT_EQ(r.type, 1);
    std::vector<std::pair<int, uint32_t>> first; // (server socket, change) of each new transaction
    for (const StandInServers::Seen &s : srv.seen) {
        EXPECT_NE(s.magic, KAVO_P2P_STUN_MAGIC);
        EXPECT_FALSE(s.fingerprint);
        EXPECT_TRUE(s.software);
        if (std::find(first.begin(), first.end(), std::make_pair(s.sock, s.change)) == first.end()) {
            first.push_back({s.sock, s.change});
        }
    }
    // The servers are read in socket order, so the three mapping tests of one
    // step show up in that order.
    const std::vector<std::pair<int, uint32_t>> expected = {{0, 0}, {1, 0}, {2, 0}, {0, 6}, {0, 2}};
    EXPECT_EQ(first, expected);
}

TEST(NatDetectorCoturn, LoopbackIsNoNat)
{
    TurnServer turn("127.0.0.1", {"-L", "127.0.0.2"});
    ASSERT_EQ(turn.error(), "");
    Loop loop;
    Report report;
    const kavo_p2p_nat_detector_cfg cfg =
        detector_cfg(&loop.loop, nullptr, "0.0.0.0", "127.0.0.1", "127.0.0.2", turn.port());
    kavo_p2p_nat_detector *det = nullptr;
    ASSERT_EQ(kavo_p2p_nat_detector_create(&cfg, &det), 0);
    kavo_p2p_nat_detector_set_user_data(det, &report);
    loop.run_until([&] { return report.count > 0; }, 10000);
    EXPECT_EQ(report.count, 1);
    EXPECT_EQ(report.family, AF_INET);
    EXPECT_EQ(report.type, 1);
    kavo_p2p_nat_detector_destroy(det);
}

TEST(NatDetectorApi, ArgumentsAreChecked)
{
    kavo_p2p_nat_detector *det = nullptr;
    EXPECT_EQ(kavo_p2p_nat_detector_create(nullptr, &det), KAVO_P2P_ENOMEM);
    EXPECT_EQ(kavo_p2p_nat_detector_set_user_data(nullptr, nullptr), KAVO_P2P_ENOMEM);
    EXPECT_EQ(kavo_p2p_nat_detector_get_user_data(nullptr), nullptr);
    EXPECT_EQ(kavo_p2p_nat_detector_destroy(nullptr), 0);
}

} // namespace
