// ICE core: candidate priorities, candidate lines, and the checks,
// nomination, role conflicts, keep-alives and authentication of two cores on
// a simulated link with a manual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ice_sim.h"
#include "kavo_p2p_log.h"

using namespace ice_sim;

namespace {

// The two values share their upper 32 bits and differ only in the lowest byte, so a comparison
// that looked at the upper half alone would see a tie and the role tests would not resolve as
// expected.
const uint64_t kBigTie = 0xFFFFFFFF00000009ull;
const uint64_t kSmallTie = 0xFFFFFFFF00000001ull;

// The core logs every step; ICE_LOG=1 shows it.
struct Quiet : ::testing::Test {
    // Only the presence of the variable counts, so ICE_LOG=0 shows the log as well.
    void SetUp() override { kavo_p2p_log_set_quiet(getenv("ICE_LOG") ? 0 : 1); }
    void TearDown() override { kavo_p2p_log_set_quiet(0); }
};

using IceCandidate = Quiet;

// With local preference 65535 and component 1 the lower 24 bits are 65535 * 256 + 255 = 16777215,
// which is the whole relayed value. The other types add their preference times 2^24: host 126 *
// 16777216 + 16777215 = 2130706431, server-reflexive 100 and peer-reflexive 110 likewise.
TEST_F(IceCandidate, PriorityGoldens)
{
    struct Case {
        int type;
        uint32_t want;
    } cases[] = {
        {KAVO_P2P_ICE_CAND_HOST, 2130706431u},
        {KAVO_P2P_ICE_CAND_SRFLX, 1694498815u},
        {KAVO_P2P_ICE_CAND_PRFLX, 1862270975u},
        {KAVO_P2P_ICE_CAND_RELAYED, 16777215u},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kavo_ice_cand_priority(c.type, 65535), c.want) << c.type;
    }
    // Controlling host against controlled server-reflexive, from both sides.
    const uint64_t want = (uint64_t{1694498815u} << 32) + 2ull * 2130706431u + 1;
    // The arguments after the role are the local and then the remote priority. The smaller one
    // fills the upper 32 bits, the larger is doubled, and 1 is added when the controlling side's
    // is larger. Here the controlling side has the host candidate, so both agents get the same
    // value. In the third call the controlling side has the server-reflexive one, so the 1 is
    // missing.
    EXPECT_EQ(kavo_ice_pair_priority(KAVO_P2P_ICE_ROLE_CONTROLLING, 2130706431u, 1694498815u), want);
    EXPECT_EQ(kavo_ice_pair_priority(KAVO_P2P_ICE_ROLE_CONTROLLED, 1694498815u, 2130706431u), want);
    EXPECT_EQ(kavo_ice_pair_priority(KAVO_P2P_ICE_ROLE_CONTROLLED, 2130706431u, 1694498815u), want - 1);
}

TEST_F(IceCandidate, LocalLineFormat)
{
    Link link;
    Peer a;
    setup(&a, &link, "a", KAVO_P2P_ICE_ROLE_CONTROLLING, kBigTie, "aaaa", "apassword");
    kavo_p2p_ice_cand *relay = add_cand(&a, KAVO_ICE_SERVER_TURN, KAVO_P2P_ICE_CAND_RELAYED, "10.1.2.3", 50000);
    kavo_p2p_ice_cand *host = add_cand(&a, KAVO_ICE_SERVER_STUN, KAVO_P2P_ICE_CAND_HOST, "fd00::5", 4000);
    char line[1024];
    ASSERT_EQ(kavo_ice_cand_line(relay, line, sizeof line), 0);
    unsigned foundation = 0;
    char rest[200] = "";
    // The foundation is read as a number but its value is left open; the rest up to the carriage
    // return is compared exactly. The width 199 leaves room in rest for the terminator.
    ASSERT_EQ(std::sscanf(line, "a=candidate:%u %199[^\r]", &foundation, rest), 2);
    EXPECT_STREQ(rest, "1 UDP 16777215 10.1.2.3 50000 typ relay");
    EXPECT_EQ(std::string(line).substr(std::strlen(line) - 2), "\r\n");
    ASSERT_EQ(kavo_ice_cand_line(host, line, sizeof line), 0);
    EXPECT_NE(std::strstr(line, " 1 UDP 2130706431 fd00::5 4000 typ host\r\n"), nullptr) << line;
    // Twenty bytes cannot hold the line, which must be reported as a failure and not as a
    // shortened candidate.
    EXPECT_EQ(kavo_ice_cand_line(host, line, 20), KAVO_P2P_EFAILED);
    // A zeroed candidate has no address to print, so formatting it fails even with ample room.
    kavo_p2p_ice_cand none{};
    EXPECT_EQ(kavo_ice_cand_line(&none, line, sizeof line), KAVO_P2P_EFAILED);
}

TEST_F(IceCandidate, RemoteLines)
{
    // Placed in turn as foundation, address, type and transport, so an overlong token must be
    // refused in each of these positions.
    const std::string longtok(300, 'x');
    // Accepted lines show what is tolerated: lower-case udp, a raddr/rport tail and a line ending.
    // An accepted "typ prflx" is stored as a host candidate but keeps its signalled priority of 5.
    // Among the refused ones, 4294967296 is 2^32 and does not fit the 32-bit priority, and ports 0
    // and 70000 lie outside 1 to 65535.
    struct Case {
        std::string line;
        int rc;
        int type;
        uint32_t priority;
    } cases[] = {
        {"a=candidate:1 1 UDP 2130706431 10.0.0.2 5000 typ host", 0, KAVO_P2P_ICE_CAND_HOST, 2130706431u},
        {"a=candidate:77 1 udp 1694498815 198.51.100.7 6000 typ srflx raddr 10.0.0.2 rport 5000\r\n", 0,
         KAVO_P2P_ICE_CAND_SRFLX, 1694498815u},
        {"a=candidate:3 1 UDP 16777215 203.0.113.9 49152 typ relay", 0, KAVO_P2P_ICE_CAND_RELAYED, 16777215u},
        {"a=candidate:4 1 UDP 5 fd00::9 7000 typ prflx", 0, KAVO_P2P_ICE_CAND_HOST, 5},
        {"a=candidate:1 2 UDP 2130706431 10.0.0.3 5000 typ host", -1, 0, 0},
        {"a=candidate:1 1 TCP 2130706431 10.0.0.3 5000 typ host", -1, 0, 0},
        {"a=candidate:1 1 UDP 2130706431 10.0.0.3 5000 typ", -1, 0, 0},
        {"a=candidate:1 1 UDP 2130706431 10.0.0.3", -1, 0, 0},
        {"a=candidate:", -1, 0, 0},
        {"a=candidate:1 1 UDP 2130706431 10.0.0.3 5000 type host", -1, 0, 0},
        {"a=candidate:" + longtok + " 1 UDP 1 10.0.0.3 5000 typ host", -1, 0, 0},
        {"a=candidate:1 1 UDP 1 " + longtok + " 5000 typ host", -1, 0, 0},
        {"a=candidate:1 1 UDP 1 10.0.0.3 5000 typ " + longtok, -1, 0, 0},
        {"a=candidate:1 1 " + longtok + " 1 10.0.0.3 5000 typ host", -1, 0, 0},
        {"a=candidate:1 1 UDP 4294967296 10.0.0.3 5000 typ host", -1, 0, 0},
        {"a=candidate:1 1 UDP 12 10.0.0.3 70000 typ host", -1, 0, 0},
        {"a=candidate:1 1 UDP 12 10.0.0.3 0 typ host", -1, 0, 0},
        {"a=candidate:1 1 UDP 12 host.example 5000 typ host", -1, 0, 0},
        {"a=candidate:1 x UDP 12 10.0.0.3 5000 typ host", -1, 0, 0},
    };
    for (const auto &c : cases) {
        Link link;
        Peer a;
        setup(&a, &link, "a", KAVO_P2P_ICE_ROLE_CONTROLLING, kBigTie, "aaaa", "apassword");
        // One local candidate per address family, so that a wrongly formed IPv4/IPv6 pair would
        // show up as a second check.
        add_host(&a, "10.0.0.1", 4000);
        add_host(&a, "fd00::1", 4000);
        EXPECT_EQ(kavo_ice_core_add_remote_line(&a.core, c.line.c_str()), c.rc) << c.line.substr(0, 80);
        EXPECT_FALSE(a.core.remote_complete);
        if (c.rc != 0) {
            // A refused line must leave no trace: neither a half-filled remote candidate nor a
            // check that refers to one.
            EXPECT_TRUE(a.core.remote.empty());
            EXPECT_TRUE(a.core.checks.empty());
            continue;
        }
        ASSERT_EQ(a.core.remote.size(), 1u);
        EXPECT_EQ(a.core.remote[0]->type, c.type);
        EXPECT_EQ(a.core.remote[0]->priority, c.priority);
        EXPECT_EQ(a.core.checks.size(), 1u) << "paired with the local candidate of its family only";
    }
}

// The second line names the same address and port as the first, so it replaces type, priority and
// foundation in place. A second entry would mean two checks of one path.
TEST_F(IceCandidate, SameAddressUpdatesAndEndMarks)
{
    Link link;
    Peer a;
    setup(&a, &link, "a", KAVO_P2P_ICE_ROLE_CONTROLLING, kBigTie, "aaaa", "apassword");
    add_host(&a, "10.0.0.1", 4000);
    ASSERT_EQ(kavo_ice_core_add_remote_line(&a.core, "a=candidate:1 1 UDP 100 10.0.0.2 5000 typ host"), 0);
    ASSERT_EQ(kavo_ice_core_add_remote_line(&a.core, "a=candidate:2 1 UDP 16777215 10.0.0.2 5000 typ relay"), 0);
    ASSERT_EQ(a.core.remote.size(), 1u);
    EXPECT_EQ(a.core.remote[0]->type, KAVO_P2P_ICE_CAND_RELAYED);
    EXPECT_STREQ(a.core.remote[0]->foundation, "2");
    ASSERT_EQ(a.core.checks.size(), 1u);
    // The check must follow the new remote priority. Its upper 32 bits now hold 16777215, the
    // smaller of the two priorities, where the first line had put 100.
    EXPECT_EQ(a.core.checks[0]->priority,
              kavo_ice_pair_priority(KAVO_P2P_ICE_ROLE_CONTROLLING, 2130706431u, 16777215u));
    // This text is a second spelling of the end mark; the empty line is the other one. It returns
    // 0 without adding a candidate.
    EXPECT_EQ(kavo_ice_core_add_remote_line(&a.core, "end-of-candidates"), 0);
    EXPECT_TRUE(a.core.remote_complete);
}

TEST_F(IceCandidate, RemoteCandidatesCapped)
{
    Link link;
    Peer a;
    setup(&a, &link, "a", KAVO_P2P_ICE_ROLE_CONTROLLING, kBigTie, "aaaa", "apassword");
    add_host(&a, "10.0.0.1", 4000);
    // With two local candidates each remote one can form two pairs, so the check list can grow
    // faster than the remote list and its own limit comes into play.
    add_host(&a, "10.0.1.1", 4000);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 10000; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "a=candidate:%d 1 UDP %d 10.%d.%d.%d %d typ host", i, 1000 + i,
                      1 + i / 60000, (i / 250) % 250, 1 + i % 250, 1024 + i);
        const int rc = kavo_ice_core_add_remote_line(&a.core, line);
        (rc == 0 ? accepted : refused) += 1;
        ASSERT_TRUE(rc == 0 || rc == KAVO_P2P_ETOOMANY) << rc;
    }
    EXPECT_EQ(accepted, KAVO_P2P_ICE_MAX_REMOTE_CANDS);
    EXPECT_EQ(refused, 10000 - KAVO_P2P_ICE_MAX_REMOTE_CANDS);
    EXPECT_EQ(a.core.remote.size(), size_t{KAVO_P2P_ICE_MAX_REMOTE_CANDS});
    EXPECT_LE(a.core.checks.size(), size_t{KAVO_P2P_ICE_MAX_CHECKS});
    // Highest priority first must hold although the candidates arrived in rising order.
    for (size_t i = 1; i < a.core.checks.size(); ++i) {
        EXPECT_GE(a.core.checks[i - 1]->priority, a.core.checks[i]->priority);
    }
}

// The link is declared before the peers, so it is destroyed after them and the pointer given to
// setup stays valid for their whole life.
struct Pair : Quiet {
    Link link;
    Peer a, b;

    // By default a has the larger tie-breaker, so a ends up controlling whenever both start in the
    // same role.
    void make(int role_a, int role_b, uint64_t tie_a = kBigTie, uint64_t tie_b = kSmallTie)
    {
        setup(&a, &link, "a", role_a, tie_a, "aaaa", "apassword");
        setup(&b, &link, "b", role_b, tie_b, "bbbb", "bpassword");
    }
    bool both_connected(uint64_t ms)
    {
        return link.run_until([&] { return connected(a) && connected(b); }, ms);
    }
};

TEST_F(Pair, HostHostConnectsAndCarriesData)
{
    make(KAVO_P2P_ICE_ROLE_CONTROLLING, KAVO_P2P_ICE_ROLE_CONTROLLED);
    add_host(&a, "10.0.0.1", 4000);
    add_host(&b, "10.0.0.2", 5000);
    exchange(&a, &b);
    ASSERT_TRUE(both_connected(5000));
    // The first member of an event is its link time in milliseconds, so this bounds how long the
    // connection took.
    EXPECT_LT(a.events[0].first, 1000u);
    // Path kind 1 is a direct path; the nomination test expects 2 for a relayed one.
    EXPECT_EQ(a.core.stats.path_kind, 1u);
    EXPECT_STREQ(a.core.stats.remote_address, "10.0.0.2:5000");
    EXPECT_STREQ(b.core.stats.remote_address, "10.0.0.1:4000");
    const char ping[] = "ping", pong[] = "pong";
    EXPECT_EQ(kavo_ice_core_send(&a.core, reinterpret_cast<const uint8_t *>(ping), 4), 0);
    EXPECT_EQ(kavo_ice_core_send(&b.core, reinterpret_cast<const uint8_t *>(pong), 4), 0);
    link.run_until([&] { return !a.rx.empty() && !b.rx.empty(); }, 1000);
    ASSERT_EQ(b.rx.size(), 1u);
    ASSERT_EQ(a.rx.size(), 1u);
    EXPECT_EQ(b.rx[0], "ping");
    EXPECT_EQ(a.rx[0], "pong");
}

// On a busy machine the wall clock moves on between any two reads of it. A
// core whose time reads 1 ms later at every read still enters each state
// without timing out at once, and connects.
TEST_F(Pair, ConnectsWhenTheClockMovesAtEveryRead)
{
    make(KAVO_P2P_ICE_ROLE_CONTROLLING, KAVO_P2P_ICE_ROLE_CONTROLLED);
    for (Peer *p : {&a, &b}) {
        // Each read returns the link time plus the number of reads so far, so at link time 0
        // successive reads give 1, 2, 3. A deadline taken from one read and compared with the next
        // must tolerate that difference.
        p->core.cfg.now = [](void *user) {
            auto *peer = static_cast<Peer *>(user);
            return peer->link->now() + ++peer->clock_reads;
        };
    }
    add_host(&a, "10.0.0.1", 4000);
    add_host(&b, "10.0.0.2", 5000);
    exchange(&a, &b);
    ASSERT_TRUE(both_connected(5000)) << "a failed " << failed(a) << ", b failed " << failed(b);
    EXPECT_FALSE(failed(a) || failed(b));
    // Shows that the core really read the replaced clock; otherwise the test would prove nothing.
    EXPECT_GT(a.clock_reads, 0u);
}

TEST_F(Pair, ChecksWaitForTheRemoteCredentials)
{
    make(KAVO_P2P_ICE_ROLE_CONTROLLING, KAVO_P2P_ICE_ROLE_CONTROLLED);
    add_host(&a, "10.0.0.1", 4000);
    add_host(&b, "10.0.0.2", 5000);
    // Hands over b's candidate line by itself, so a has a pair to check but no credentials to sign
    // a request with.
    char line[1024];
    kavo_ice_cand_line(b.core.local[0].get(), line, sizeof line);
    ASSERT_EQ(kavo_ice_core_add_remote_line(&a.core, line), 0);
    // A condition that stays false makes run_until use up its whole time, here moving the clock on
    // by 500 ms.
    link.run_until([] { return false; }, 500);
    EXPECT_TRUE(a.sent_stun_at.empty());
    EXPECT_EQ(a.core.state, KAVO_P2P_ICE_STATE_CHECK);
    kavo_ice_core_set_remote_cred(&a.core, "bbbb", "bpassword");
    link.run_until([&] { return !a.sent_stun_at.empty(); }, 200);
    ASSERT_FALSE(a.sent_stun_at.empty());
    // The link stood at 500 ms when the credentials came, so the first check must leave within 2
    // ms of them, without waiting for another event.
    EXPECT_LE(a.sent_stun_at[0], 500u + 2);
}

// The controlling side nominates a direct pair at once; a relayed one only
// after the nomination wait, or earlier once every check has completed and
// both candidate sets are complete.
TEST_F(Pair, NominationPrefersDirectAndWaitsForRelayed)
{
    // The waits tell the two rules for a relayed pair apart. In the second case the unanswered
    // candidate keeps the checks from completing, so the 200 ms must pass. In the third nothing is
    // outstanding, so the connection must come long before the 10000 ms wait.
    struct Case {
        const char *what;
        bool x_host;      // x has a host candidate besides its relayed one
        bool block;       // host/host datagrams are dropped
        bool unanswered;  // x knows a remote candidate that never answers
        uint32_t wait;
    } cases[] = {
        {"direct reachable", true, false, false, 200},
        {"direct blocked", true, true, true, 200},
        {"relayed only, all checks done", false, false, false, 10000},
    };
    for (const auto &c : cases) {
        // Every case gets its own link and peers, because the drop rule, statistics and core state
        // of one case would carry over into the next.
        Link l;
        Peer x, y;
        setup(&x, &l, "x", KAVO_P2P_ICE_ROLE_CONTROLLING, kBigTie, "xxxx", "xpassword");
        setup(&y, &l, "y", KAVO_P2P_ICE_ROLE_CONTROLLED, kSmallTie, "yyyy", "ypassword");
        x.core.cfg.nomination_wait = c.wait;
        if (c.x_host) {
            add_host(&x, "10.0.0.1", 4000);
        }
        add_relayed(&x, "192.0.2.1", 6000);
        add_host(&y, "10.0.0.2", 5000);
        if (c.unanswered) {
            ASSERT_EQ(kavo_ice_core_add_remote_line(&x.core, "a=candidate:9 1 UDP 2130706000 10.9.9.9 9 typ host"),
                      0);
        }
        if (c.block) {
            // Matches the host ports in both directions. The relayed candidate uses port 6000, so
            // its traffic still passes.
            l.drop = [](const Packet &p) {
                const uint16_t s = kavo_p2p_sockaddr_get_port(&p.src), d = kavo_p2p_sockaddr_get_port(&p.dst);
                return (s == 4000 && d == 5000) || (s == 5000 && d == 4000);
            };
        }
        exchange(&x, &y);
        ASSERT_TRUE(l.run_until([&] { return connected(x) && connected(y); }, 10000)) << c.what;
        const auto &st = x.core.stats;
        if (!c.block && c.x_host) {
            EXPECT_EQ(st.path_kind, 1u) << c.what;
            EXPECT_STREQ(st.local_address, "10.0.0.1:4000") << c.what;
            continue;
        }
        EXPECT_EQ(st.path_kind, 2u) << c.what;
        EXPECT_STREQ(st.local_address, "192.0.2.1:6000") << c.what;
        // The bounds below are added to this time, so it must have been recorded; 0 would mean
        // that no relayed pair had succeeded.
        ASSERT_NE(st.first_relayed_time, 0u) << c.what;
        if (c.unanswered) {
            // The lower bound proves that the wait was kept, the upper one that nomination
            // followed soon after it and did not wait for the unanswered check to give up.
            EXPECT_GE(st.connected_time, st.first_relayed_time + 200) << c.what;
            EXPECT_LT(st.connected_time, st.first_relayed_time + 1000) << c.what;
        } else {
            EXPECT_LT(st.connected_time, st.first_relayed_time + 200) << c.what;
        }
    }
}

TEST_F(Pair, RoleConflictResolvedByTieBreaker)
{
    make(KAVO_P2P_ICE_ROLE_CONTROLLING, KAVO_P2P_ICE_ROLE_CONTROLLING);
    add_host(&a, "10.0.0.1", 4000);
    add_host(&b, "10.0.0.2", 5000);
    exchange(&a, &b);
    ASSERT_TRUE(both_connected(5000));
    EXPECT_EQ(a.core.role, KAVO_P2P_ICE_ROLE_CONTROLLING) << "larger tie-breaker stays controlling";
    EXPECT_EQ(b.core.role, KAVO_P2P_ICE_ROLE_CONTROLLED);
    // Pair priority depends on the agent's role, so after b switches, its existing checks must
    // carry the values for the controlled side.
    for (auto &c : b.core.checks) {
        EXPECT_EQ(c->priority, kavo_ice_pair_priority(KAVO_P2P_ICE_ROLE_CONTROLLED, c->local->priority,
                                                      c->remote->priority));
    }
}

TEST_F(Pair, BothControlledResolvedByTieBreaker)
{
    // Neither side may nominate while both are controlled, so a connection is possible only after
    // the conflict has made a controlling.
    make(KAVO_P2P_ICE_ROLE_CONTROLLED, KAVO_P2P_ICE_ROLE_CONTROLLED);
    add_host(&a, "10.0.0.1", 4000);
    add_host(&b, "10.0.0.2", 5000);
    exchange(&a, &b);
    ASSERT_TRUE(both_connected(10000));
    // The nomination reaches B while B repeats its own check of the pair:
    // B selects it when that check succeeds, not at the next keep-alive.
    EXPECT_LT(b.events[0].first, a.events[0].first + 500);
    EXPECT_EQ(a.core.role, KAVO_P2P_ICE_ROLE_CONTROLLING);
    EXPECT_EQ(b.core.role, KAVO_P2P_ICE_ROLE_CONTROLLED);
}

TEST_F(Pair, SilentPeerFailsAfterKeepaliveTimeout)
{
    make(KAVO_P2P_ICE_ROLE_CONTROLLING, KAVO_P2P_ICE_ROLE_CONTROLLED);
    add_host(&a, "10.0.0.1", 4000);
    add_host(&b, "10.0.0.2", 5000);
    exchange(&a, &b);
    ASSERT_TRUE(both_connected(5000));
    // Keep-alives keep it up while the peer answers.
    link.run_until([] { return false; }, 20000);
    ASSERT_FALSE(failed(a));
    // Only b's datagrams are dropped from here on; a's requests still reach b but their answers
    // are lost.
    const uint64_t silent_from = link.now();
    link.drop = [](const Packet &p) { return kavo_p2p_sockaddr_get_port(&p.src) == 5000; };
    // The number of messages sent so far is also the index of the next one, which lets the test
    // find the first keep-alive that gets no answer.
    const size_t sent_before = a.sent_stun_at.size();
    ASSERT_TRUE(link.run_until([&] { return failed(a); }, 40000));
    ASSERT_GT(a.sent_stun_at.size(), sent_before);
    const uint64_t first_unanswered = a.sent_stun_at[sent_before];
    const uint64_t failed_at = a.events.back().first;
    // The next keep-alive must leave within 5000 ms of the silence, with 50 ms to spare for the
    // simulation.
    EXPECT_LE(first_unanswered, silent_from + 5000 + 50);
    // The timeout runs from the first unanswered request, not from the moment b fell silent. The
    // latest permitted failure is thus 5050 + 21800 = 26850 ms after the silence, inside the 40000
    // ms the link may run.
    EXPECT_GE(failed_at - first_unanswered, 21700u);
    EXPECT_LE(failed_at - first_unanswered, 21700u + 100);
}

// A Binding request forged by the test with its own STUN session: USERNAME,
// key, role attribute and tie-breaker as given.
struct Forger {
    std::string username, key;
    std::vector<uint8_t> bytes;
    kavo_p2p_stun_session *sess = nullptr;

    Forger(Link *link, std::string user, std::string k) : username(std::move(user)), key(std::move(k))
    {
        kavo_p2p_stun_session_cfg cfg;
        kavo_p2p_stun_session_cfg_default(&cfg);
        cfg.clock = link->clock;
        cfg.use_fingerprint = 1;
        cfg.on_send_msg = [](kavo_p2p_stun_session *s, void *, const uint8_t *d, size_t n, const kavo_p2p_sockaddr *) {
            static_cast<Forger *>(kavo_p2p_stun_session_get_user_data(s))->bytes.assign(d, d + n);
            return 0;
        };
        kavo_p2p_stun_session_create(&cfg, &sess);
        kavo_p2p_stun_session_set_user_data(sess, this);
        kavo_p2p_stun_cred_cb cb{};
        cb.user = this;
        cb.get_cred = [](void *u, int, int, const kavo_p2p_str *, kavo_p2p_stun_cred *out) {
            auto *f = static_cast<Forger *>(u);
            kavo_p2p_stun_cred_short_term(out, f->username.c_str(), f->key.c_str());
            return 0;
        };
        // An empty key leaves the session without a credential, so its requests carry no
        // MESSAGE-INTEGRITY.
        if (!key.empty()) {
            kavo_p2p_stun_session_set_credential(sess, &cb);
        }
    }
    ~Forger() { kavo_p2p_stun_session_destroy(sess); }

    std::vector<uint8_t> request(uint16_t role_attr, uint64_t tie, bool use_candidate)
    {
        kavo_p2p_stun_req tmpl{};
        kavo_p2p_stun_msg_init(&tmpl.msg, KAVO_P2P_STUN_BINDING_REQUEST, KAVO_P2P_STUN_MAGIC, nullptr);
        tmpl.dst = addr("10.0.0.1", 4000);
        kavo_p2p_stun_msg_add_uint_attr(&tmpl.msg, KAVO_P2P_STUN_ATTR_PRIORITY, 1862270975u);
        if (use_candidate) {
            kavo_p2p_stun_msg_add_empty_attr(&tmpl.msg, KAVO_P2P_STUN_ATTR_USE_CANDIDATE);
        }
        kavo_p2p_stun_msg_add_uint64_attr(&tmpl.msg, role_attr, tie);
        // Without a credential the session has no username to add, so it is put in here. The case
        // without integrity then differs from the genuine one in that single respect.
        if (key.empty()) {
            kavo_p2p_stun_msg_add_string_attr(&tmpl.msg, KAVO_P2P_STUN_ATTR_USERNAME, username.data(),
                                              username.size());
        }
        kavo_p2p_stun_session_send_request(sess, nullptr, &tmpl);
        // The request is a local object, so it must not stay pending when the function returns.
        // The encoded bytes were already captured during the send.
        kavo_p2p_stun_session_cancel_request(sess, &tmpl);
        kavo_p2p_stun_msg_clear(&tmpl.msg);
        return bytes;
    }
};

// Checks from an address of no pair, forged or genuine: only a request that
// passed MESSAGE-INTEGRITY with the expected USERNAME is answered and may
// change the agent; the signalled remote ufrag is never overwritten.
TEST_F(Pair, UnauthenticatedChecksChangeNothing)
{
    struct Case {
        const char *what;
        const char *username;
        const char *key;
        uint16_t role_attr;
        bool accepted;
    } cases[] = {
        {"wrong key", "aaaa:bbbb", "not-the-password", KAVO_P2P_STUN_ATTR_ICE_CONTROLLING, false},
        {"unexpected peer ufrag", "aaaa:evil", "apassword", KAVO_P2P_STUN_ATTR_ICE_CONTROLLING, false},
        {"not our ufrag", "zzzz:bbbb", "apassword", KAVO_P2P_STUN_ATTR_ICE_CONTROLLING, false},
        {"no colon", "aaaabbbb", "apassword", KAVO_P2P_STUN_ATTR_ICE_CONTROLLING, false},
        {"no integrity", "aaaa:bbbb", "", KAVO_P2P_STUN_ATTR_ICE_CONTROLLING, false},
        {"role conflict bait, wrong key", "aaaa:evil", "xpassword", KAVO_P2P_STUN_ATTR_ICE_CONTROLLED, false},
        {"genuine", "aaaa:bbbb", "apassword", KAVO_P2P_STUN_ATTR_ICE_CONTROLLING, true},
    };
    for (const auto &c : cases) {
        Link l;
        Peer x;
        setup(&x, &l, "x", KAVO_P2P_ICE_ROLE_CONTROLLED, kSmallTie, "aaaa", "apassword");
        add_host(&x, "10.0.0.1", 4000);
        ASSERT_EQ(kavo_ice_core_add_remote_line(&x.core, "a=candidate:1 1 UDP 2130706431 10.0.0.2 5000 typ host"),
                  0);
        kavo_ice_core_set_remote_cred(&x.core, "bbbb", "bpassword");
        l.run_until([] { return false; }, 100);
        ASSERT_EQ(x.core.state, KAVO_P2P_ICE_STATE_CHECK);
        // The link is not run after these counts are taken, so every difference below comes from
        // the one injected message.
        const size_t sent = x.sent_stun_at.size(), checks = x.core.checks.size();
        Forger f(&l, c.username, c.key);
        const std::vector<uint8_t> req = f.request(c.role_attr, ~0ull, true);
        ASSERT_FALSE(req.empty());
        const kavo_p2p_sockaddr from = addr("10.6.6.6", 6666);
        kavo_ice_core_on_rx(&x.core, x.servers[0].get(), req.data(), req.size(), &from);
        EXPECT_EQ(x.core.remote_ufrag, "bbbb") << c.what;
        EXPECT_EQ(x.core.role, KAVO_P2P_ICE_ROLE_CONTROLLED) << c.what;
        EXPECT_EQ(x.core.remote.size(), c.accepted ? 2u : 1u) << c.what;
        EXPECT_EQ(x.core.checks.size(), c.accepted ? checks + 1 : checks) << c.what;
        // Counts error answers too, so a refused request must be met with silence. The genuine one
        // adds exactly one message.
        EXPECT_EQ(x.sent_stun_at.size(), c.accepted ? sent + 1 : sent) << c.what << ": answered";
        EXPECT_EQ(x.core.triggered_keepalive, c.accepted ? 1u : 0u) << c.what;
    }
}

TEST_F(Pair, DataFromAddressesOfNoValidPairIsDropped)
{
    make(KAVO_P2P_ICE_ROLE_CONTROLLING, KAVO_P2P_ICE_ROLE_CONTROLLED);
    add_host(&a, "10.0.0.1", 4000);
    add_host(&b, "10.0.0.2", 5000);
    exchange(&a, &b);
    // Before any pair is valid nothing gets through.
    const uint8_t early[] = "early";
    const kavo_p2p_sockaddr peer = addr("10.0.0.2", 5000), stranger = addr("10.0.0.9", 5000);
    link.run_until([] { return false; }, 2);
    // The address is the right one but its pair has not yet passed a check, so the bytes must be
    // dropped. The empty rx further down covers this case as well.
    kavo_ice_core_on_rx(&a.core, a.servers[0].get(), early, 5, &peer);
    ASSERT_TRUE(both_connected(5000));
    const uint8_t data[] = "data";
    kavo_ice_core_on_rx(&a.core, a.servers[0].get(), data, 4, &stranger);
    // Same address with another port, while stranger has the same port with another address: both
    // parts must match a valid pair.
    kavo_p2p_sockaddr other_port = peer;
    kavo_p2p_sockaddr_set_port(&other_port, 5001);
    kavo_ice_core_on_rx(&a.core, a.servers[0].get(), data, 4, &other_port);
    EXPECT_TRUE(a.rx.empty());
    // The same bytes from the validated address do arrive, so the drops above were due to the
    // source and not to the data.
    kavo_ice_core_on_rx(&a.core, a.servers[0].get(), data, 4, &peer);
    ASSERT_EQ(a.rx.size(), 1u);
    EXPECT_EQ(a.rx[0], "data");
}

} // namespace
