// STUN socket against coturn on loopback: the mapped address of a Binding
// request, a link that duplicates the response, a peer's Binding request
// passed on as data, and the retransmission schedule towards a silent port
// judged from the arrival times of the captured datagrams.
#include <gtest/gtest.h>
#include <time.h>
#include <uv.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kavo_p2p_stun_sock.h"
#include "kavo_p2p_stun_msg.h"
#include "stun_bytes.h"
#include "turn_server.h"
#include "uv_test_loop.h"

using namespace stun_test;

namespace {

// Wall-clock microseconds, the clock of the kernel's receive stamps.
uint64_t real_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct Events {
    std::vector<std::pair<uint64_t, int>> status;
    std::vector<Bytes> data;
};

Events &events_of(kavo_p2p_stun_sock *s) { return *static_cast<Events *>(kavo_p2p_stun_sock_get_user_data(s)); }

kavo_p2p_stun_sock_cfg sock_cfg(uv_loop_t *loop, const std::string &ip, uint16_t port,
                                const char *bind_ip = "127.0.0.1")
{
    kavo_p2p_stun_sock_cfg cfg;
    kavo_p2p_stun_sock_cfg_default(&cfg);
    cfg.loop = loop;
    std::snprintf(cfg.server, sizeof cfg.server, "%s", ip.c_str());
    cfg.port = port;
    kavo_p2p_sockaddr_parse(&cfg.bind_addr, bind_ip, 0);
    cfg.on_status = [](kavo_p2p_stun_sock *s, int status) { events_of(s).status.push_back({real_us(), status}); };
    cfg.on_rx_data = [](kavo_p2p_stun_sock *s, const uint8_t *d, size_t n, const kavo_p2p_sockaddr *) {
        events_of(s).data.emplace_back(d, d + n);
    };
    return cfg;
}

// Blocking UDP socket of the test on 127.0.0.1.
struct TestSocket {
    TestSocket()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~TestSocket() { close(fd); }
    int fd;
    uint16_t port;
};

void send_to(int fd, const Bytes &b, const sockaddr_in &to)
{
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

kavo_p2p_stun_sock *open_sock(Loop &loop, Events &ev, const std::string &ip, uint16_t port,
                              const char *bind_ip = "127.0.0.1")
{
    kavo_p2p_stun_sock_cfg cfg = sock_cfg(&loop.loop, ip, port, bind_ip);
    kavo_p2p_stun_sock *sock = nullptr;
    EXPECT_EQ(kavo_p2p_stun_sock_create(&cfg, &sock), 0);
    kavo_p2p_stun_sock_set_user_data(sock, &ev);
    return sock;
}

std::string text_of(const kavo_p2p_sockaddr &a)
{
    char buf[64];
    return kavo_p2p_sockaddr_print(&a, buf, sizeof buf, KAVO_P2P_SOCKADDR_PRINT_PORT);
}

TEST(StunSockCoturn, MappedAddressIsTheSocketAddress)
{
    TurnServer turn;
    ASSERT_EQ(turn.error(), "");
    Loop loop;
    Events ev;
    kavo_p2p_stun_sock *sock = open_sock(loop, ev, turn.ip(), turn.port());
    ASSERT_NE(sock, nullptr);
    EXPECT_TRUE(loop.run_until([&] { return !ev.status.empty(); }, 5000));
    ASSERT_EQ(ev.status.size(), 1u);
    EXPECT_EQ(ev.status[0].second, 0);
    kavo_p2p_sockaddr mapped, local;
    ASSERT_EQ(kavo_p2p_stun_sock_get_addrs(sock, &mapped, &local), 0);
    EXPECT_NE(kavo_p2p_sockaddr_get_port(&local), 0);
    EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&mapped, &local)) << text_of(mapped) << " vs " << text_of(local);

    // A peer's Binding request on the same socket is the ICE agent's data.
    TestSocket peer;
    const Bytes request = message(KAVO_P2P_STUN_BINDING_REQUEST, {});
    send_to(peer.fd, request, loopback(kavo_p2p_sockaddr_get_port(&local)));
    EXPECT_TRUE(loop.run_until([&] { return !ev.data.empty(); }, 3000));
    ASSERT_EQ(ev.data.size(), 1u);
    EXPECT_EQ(ev.data[0], request);
    EXPECT_EQ(ev.status.size(), 1u);
    kavo_p2p_stun_sock_destroy(sock);
}

// An IPv6 socket resolves its server for IPv6 first (the NAT64 road) and
// learns an IPv6 mapped address, whose XOR takes in the transaction id.
TEST(StunSockCoturn, Ipv6SocketResolvesServerAndLearnsItsAddress)
{
    TurnServer turn("::1");
    ASSERT_EQ(turn.error(), "");
    Loop loop;
    Events ev;
    kavo_p2p_stun_sock *sock = open_sock(loop, ev, "::1", turn.port(), "::1");
    ASSERT_NE(sock, nullptr);
    EXPECT_TRUE(loop.run_until([&] { return !ev.status.empty(); }, 5000));
    ASSERT_EQ(ev.status.size(), 1u);
    EXPECT_EQ(ev.status[0].second, 0);
    kavo_p2p_sockaddr mapped, local;
    ASSERT_EQ(kavo_p2p_stun_sock_get_addrs(sock, &mapped, &local), 0);
    EXPECT_EQ(mapped.family, AF_INET6);
    EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&mapped, &local)) << text_of(mapped) << " vs " << text_of(local);
    kavo_p2p_stun_sock_destroy(sock);
}

TEST(StunSockCoturn, DuplicatedResponseGivesOneStatus)
{
    TurnServer turn;
    ASSERT_EQ(turn.error(), "");
    // A relay of the test between the socket and coturn sends every answer twice.
    TestSocket relay;
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread forwarder([&] {
        pthread_setname_np(pthread_self(), "stun_dup_relay");
        sockaddr_in client{};
        const sockaddr_in server = loopback(turn.port());
        while (!stop) {
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(relay.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) {
                continue;
            }
            const Bytes b(buf, buf + n);
            if (from.sin_port == server.sin_port) {
                send_to(relay.fd, b, client);
                send_to(relay.fd, b, client);
                ++answers;
            } else {
                client = from;
                send_to(relay.fd, b, server);
            }
        }
    });
    Loop loop;
    Events ev;
    kavo_p2p_stun_sock *sock = open_sock(loop, ev, "127.0.0.1", relay.port);
    EXPECT_TRUE(loop.run_until([&] { return !ev.status.empty(); }, 5000));
    loop.run_until([&] { return false; }, 300); // room for the duplicate
    stop = true;
    forwarder.join();
    ASSERT_EQ(answers.load(), 1);
    ASSERT_EQ(ev.status.size(), 1u);
    EXPECT_EQ(ev.status[0].second, 0);
    EXPECT_TRUE(ev.data.empty()); // the duplicate is no data either
    kavo_p2p_sockaddr mapped, local, want;
    kavo_p2p_stun_sock_get_addrs(sock, &mapped, &local);
    kavo_p2p_sockaddr_parse(&want, "127.0.0.1", relay.port); // coturn saw the relay
    EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&mapped, &want)) << text_of(mapped);
    kavo_p2p_stun_sock_destroy(sock);
}

// The Binding id is drawn from the OS random source: a seeded rand() does
// not predict it, and two sockets never share its first ten bytes.
TEST(StunSock, BindingIdsAreUnpredictable)
{
    TestSocket silent;
    Loop loop;
    Events ev;
    std::vector<Bytes> ids;
    for (int i = 0; i < 2; ++i) {
        srand(7);
        uint8_t predicted[12];
        for (int k = 0; k < 6; ++k) {
            const auto v = static_cast<uint16_t>(rand());
            std::memcpy(predicted + 2 * k, &v, 2);
        }
        srand(7);
        kavo_p2p_stun_sock *sock = open_sock(loop, ev, "127.0.0.1", silent.port);
        uint8_t buf[2048];
        const ssize_t n = recv(silent.fd, buf, sizeof buf, 0);
        kavo_p2p_stun_sock_destroy(sock);
        ASSERT_GE(n, 20);
        EXPECT_NE(0, std::memcmp(buf + 8, predicted, 10));
        ids.emplace_back(buf + 8, buf + 18);
    }
    EXPECT_NE(ids[0], ids[1]);
}

// The one real-time run: 12 datagrams towards a port that never answers,
// then 10004 at 21.7 s.
TEST(StunSockCoturn, SilentServerScheduleFromCapture)
{
    TestSocket silent;
    std::vector<std::pair<uint64_t, Bytes>> capture;
    std::atomic<bool> stop{false};
    // Each datagram carries the kernel's receive time stamp, so a slow
    // capture thread does not move it.
    int on = 1;
    setsockopt(silent.fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    std::thread capturer([&] {
        pthread_setname_np(pthread_self(), "stun_capture");
        while (!stop) {
            uint8_t buf[2048];
            alignas(cmsghdr) char ctl[256];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
            const ssize_t n = recvmsg(silent.fd, &mh, 0);
            if (n <= 0) {
                continue;
            }
            uint64_t stamp = real_us();
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                    timeval tv;
                    std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                    stamp = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
                }
            }
            capture.push_back({stamp, Bytes(buf, buf + n)});
        }
    });
    Loop loop;
    Events ev;
    kavo_p2p_stun_sock_cfg cfg = sock_cfg(&loop.loop, "127.0.0.1", silent.port);
    kavo_p2p_stun_sock *sock = nullptr;
    ASSERT_EQ(kavo_p2p_stun_sock_create(&cfg, &sock), 0);
    kavo_p2p_stun_sock_set_user_data(sock, &ev);
    EXPECT_TRUE(loop.run_until([&] { return !ev.status.empty(); }, 30000));
    loop.run_until([&] { return false; }, 200);
    stop = true;
    capturer.join();
    kavo_p2p_stun_sock_destroy(sock);

    const uint64_t want[] = {0, 20, 60, 140, 300, 620, 1260, 2540, 5100, 10100, 15100, 20100};
    ASSERT_EQ(capture.size(), 12u) << "first at " << (capture.empty() ? 0 : capture[0].first) << ", status at "
                                   << (ev.status.empty() ? 0 : ev.status[0].first);
    // Every datagram within 10 ms of its slot. A loaded host may hold the
    // sending thread back now and then (two cores with a CPU hog held five
    // of the twelve 12 to 61 ms late): a late datagram is tolerated up to
    // 100 ms as long as at least half are on their slot, so a schedule
    // that is off moves most of them, and none drifts the ones after it
    // (each slot is judged from the first datagram, not from its
    // neighbour); none may leave early.
    const uint64_t t0 = capture[0].first;
    int on_slot = 0;
    for (size_t i = 0; i < capture.size(); ++i) {
        const auto off = static_cast<int64_t>(capture[i].first - t0) / 1000 - static_cast<int64_t>(want[i]);
        EXPECT_GE(off, -10) << "transmission " << i + 1 << " early";
        EXPECT_LE(off, 100) << "transmission " << i + 1 << " late";
        std::printf("transmission %zu at %+lld ms from its slot\n", i + 1, static_cast<long long>(off));
        on_slot += off <= 10;
        EXPECT_EQ(capture[i].second, capture[0].second);
    }
    EXPECT_GE(on_slot, 6);
    ASSERT_EQ(ev.status.size(), 1u);
    EXPECT_EQ(ev.status[0].second, KAVO_P2P_ESTUNTIMEDOUT);
    const auto report = static_cast<int64_t>(ev.status[0].first - t0) / 1000;
    EXPECT_GE(report, 21700 - 10);
    EXPECT_LE(report, 21700 + 100);
    // The request is a Binding with SOFTWARE and FINGERPRINT.
    const Bytes &b = capture[0].second;
    EXPECT_EQ(kavo_p2p_stun_msg_check(b.data(), b.size(), KAVO_P2P_STUN_IS_DATAGRAM), 0);
    EXPECT_EQ(b[0] << 8 | b[1], KAVO_P2P_STUN_BINDING_REQUEST);
}

} // namespace
