// Socket adapter against real loopback peers: errno codes from real calls,
// descriptor guards, options read back with getsockopt, address texts,
// exact-size receive and TCP connect to a host.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "uni_network.h"

namespace {

// Host byte order, as the adapter calls take it; code filling a sockaddr directly must apply
// htonl.
constexpr uint32_t kLoopback = 0x7F000001u;

// Owns one descriptor.
class Fd {
public:
    // A negative value means that nothing is owned, so a failed socket or accept result can be
    // passed straight in.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    // A copy would close the same number twice, and by the second close it could belong to another
    // socket.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the old descriptor before taking the new one. Passing the number already held would
    // close it and keep the dead number.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Returns host byte order. The zeroed address makes a failed getsockname yield port 0.
uint16_t LocalPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    Fd fd{socket(AF_INET, SOCK_STREAM, 0)};
    uint16_t port = 0;
    // A failed bind or listen leaves port at 0, which tests check before relying on the listener.
    Listener()
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd.get(), 8) == 0) {
            // The bind asked for port 0, so the number the kernel picked has to be read back.
            port = LocalPort(fd.get());
        }
    }
};

// A port on 127.0.0.1 with nobody listening on it.
uint16_t ClosedPort()
{
    // Nothing reserves the port after return, so callers use it at once.
    Listener l;
    return l.port;  // the listener closes here
}

// A connected loopback pair: client side and the accepted server side.
struct TcpPair {
    Fd client;
    Fd server;
    TcpPair()
    {
        // One thread can connect and then accept because the kernel completes the handshake in the
        // listen queue. The accepted connection survives the listener closing at the end of this
        // constructor. If any step fails, server stays at -1, which callers check.
        Listener l;
        client.Reset(socket(AF_INET, SOCK_STREAM, 0));
        if (unw_connect_ipv4(client.get(), kLoopback, l.port) == 0) server.Reset(accept(l.fd.get(), nullptr, nullptr));
    }
};

int IntOpt(int fd, int level, int name)
{
    // Stays -1 when getsockopt fails, so a failed query does not pass for an option that is off.
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, level, name, &v, &len);
    return v;
}

long TimeoutMs(int fd, int name)
{
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, name, &tv, &len);
    // 2 s and 250000 us give 2000 + 250 = 2250 ms.
    return tv.tv_sec * 1000L + tv.tv_usec / 1000L;
}

// Returns what the body printed, which lets tests tell a cache hit from a fresh lookup by the
// adapter's log lines. Expectations inside the body still count.
std::string Captured(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(SocketErrno, TranslationTable)
{
    const struct {
        int err;
        int code;
    } cases[] = {{EINTR, -2},      {EAGAIN, -4},       {EWOULDBLOCK, -4},  {EINVAL, -7},
                 {EPIPE, -11},     {ENOTSOCK, -13},    {ENETUNREACH, -18}, {ECONNRESET, -20},
                 {ETIMEDOUT, -24}, {ECONNREFUSED, -25}, {EHOSTUNREACH, -27}, {ENOMEM, -28},
                 {EMSGSIZE, -29},  {ECONNABORTED, -203}, {0, -100},        {ENOENT, -102}};
    for (const auto& c : cases) {
        // Set immediately before the translation, since stream output or a later library call may
        // change errno. EAGAIN and EWOULDBLOCK are one number on Linux, so their rows must agree.
        errno = c.err;
        EXPECT_EQ(c.code, unw_errno_to_code()) << "errno " << c.err;
    }
}

TEST(SocketErrno, CodesFromRealCalls)
{
    {  // connect to a port nobody listens on
        Fd s(unw_socket_create(0));
        ASSERT_GE(s.get(), 0);
        // ClosedPort runs while the arguments are evaluated, so closing its listener cannot
        // overwrite the errno left by the connect.
        EXPECT_EQ(-1, unw_connect_ipv4(s.get(), kLoopback, ClosedPort()));
        EXPECT_EQ(-25, unw_errno_to_code());
    }
    {  // read on an idle non-blocking connection: would block, never -12
        TcpPair p;
        ASSERT_GE(p.server.get(), 0);
        ASSERT_EQ(0, unw_set_blocking(p.client.get(), 0));
        char b[8];
        EXPECT_EQ(-1, unw_recv(p.client.get(), b, sizeof(b)));
        EXPECT_EQ(-4, unw_errno_to_code());
        // Set by hand because the calls in between may have changed errno. The same EAGAIN gives 1
        // on a non-blocking socket and 0 once blocking mode is restored.
        errno = EAGAIN;
        EXPECT_EQ(1, unw_nonblock_would_block(p.client.get()));
        ASSERT_EQ(0, unw_set_blocking(p.client.get(), 1));
        errno = EAGAIN;
        EXPECT_EQ(0, unw_nonblock_would_block(p.client.get()));
    }
    {  // the peer aborts the connection with a reset
        TcpPair p;
        ASSERT_GE(p.server.get(), 0);
        // Linger switched on with zero seconds makes close send a reset instead of an orderly
        // shutdown, so the client sees ECONNRESET rather than end of stream.
        linger lg{1, 0};
        setsockopt(p.server.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        p.server.Reset();
        // Gives the reset time to arrive before the client reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char b[8];
        EXPECT_EQ(-1, unw_recv(p.client.get(), b, sizeof(b)));
        EXPECT_EQ(-20, unw_errno_to_code());
    }
    {  // a second bind to a port in use
        Listener l;
        Fd s(unw_socket_create(0));
        // The listener still holds the port, so this fails with EADDRINUSE, a code missing from
        // the table test above.
        EXPECT_EQ(-1, unw_bind(s.get(), kLoopback, l.port));
        EXPECT_EQ(-15, unw_errno_to_code());
    }
}

TEST(SocketGuards, NegativeDescriptorNeverReachesTheSystem)
{
    // Each call is wrapped to take just a descriptor, with fixed values for the rest, so one loop
    // can try them all and name the one that fails.
    const std::vector<std::pair<const char*, std::function<int(int)>>> ops = {
        {"shutdown", [](int fd) { return unw_shutdown(fd, SHUT_RDWR); }},
        {"set_blocking", [](int fd) { return unw_set_blocking(fd, 1); }},
        {"bind", [](int fd) { return unw_bind(fd, kLoopback, 0); }},
        {"listen", [](int fd) { return unw_listen(fd, 1); }},
        {"accept", [](int fd) { return unw_accept(fd, nullptr, nullptr); }},
        {"set_sock_timeout", [](int fd) { return unw_set_sock_timeout(fd, 10, 1); }},
        {"set_reuse", [](int fd) { return unw_set_reuse(fd); }},
        {"disable_nagle", [](int fd) { return unw_disable_nagle(fd); }},
        {"enable_broadcast", [](int fd) { return unw_enable_broadcast(fd); }},
        {"enable_keepalive", [](int fd) { return unw_enable_keepalive(fd, 1, 10, 5, 3); }},
        {"set_close_on_exec", [](int fd) { return unw_set_close_on_exec(fd); }},
        {"connect_ipv4", [](int fd) { return unw_connect_ipv4(fd, kLoopback, 1); }},
    };
    for (const auto& op : ops) {
        // The guard returns -3000 plus the descriptor: -1 gives -3001 and -7 gives -3007. That
        // keeps it apart from the plain -1 of a refused system call.
        EXPECT_EQ(-3001, op.second(-1)) << op.first;
        EXPECT_EQ(-3007, op.second(-7)) << op.first;
    }
    // These two calls do not follow that formula, even though both receive -1.
    EXPECT_EQ(-1, unw_nonblock_would_block(-1));
    EXPECT_EQ(-3000, unw_bind_ip_str(-1, nullptr));
}

TEST(SocketOptions, VisibleWithGetsockopt)
{
    Fd tcp(unw_socket_create(0));
    ASSERT_GE(tcp.get(), 0);
    EXPECT_EQ(SOCK_STREAM, IntOpt(tcp.get(), SOL_SOCKET, SO_TYPE));

    // The arguments after the switch are idle seconds, probe interval and probe count, as the
    // options read back below show.
    EXPECT_EQ(0, unw_enable_keepalive(tcp.get(), 1, 30, 5, 3));
    EXPECT_EQ(1, IntOpt(tcp.get(), SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(30, IntOpt(tcp.get(), IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(5, IntOpt(tcp.get(), IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(3, IntOpt(tcp.get(), IPPROTO_TCP, TCP_KEEPCNT));
    // A refused value fails the call, but the other three are still set.
    EXPECT_EQ(-1, unw_enable_keepalive(tcp.get(), 0, 0, 7, 4));
    EXPECT_EQ(0, IntOpt(tcp.get(), SOL_SOCKET, SO_KEEPALIVE));
    // The kernel refuses an idle time of 0, so the 30 from the first call remains while 7 and 4
    // take effect.
    EXPECT_EQ(30, IntOpt(tcp.get(), IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(7, IntOpt(tcp.get(), IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(4, IntOpt(tcp.get(), IPPROTO_TCP, TCP_KEEPCNT));

    // Nagle is active on a new TCP socket; reading 0 first proves that the call below makes the
    // change.
    EXPECT_EQ(0, IntOpt(tcp.get(), IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, unw_disable_nagle(tcp.get()));
    EXPECT_EQ(1, IntOpt(tcp.get(), IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, unw_set_reuse(tcp.get()));
    EXPECT_EQ(1, IntOpt(tcp.get(), SOL_SOCKET, SO_REUSEADDR));

    // The last argument picks the direction: 1 sets the send timeout, 0 the receive timeout.
    // Different values reveal a mix-up.
    EXPECT_EQ(0, unw_set_sock_timeout(tcp.get(), 1500, 1));
    EXPECT_EQ(0, unw_set_sock_timeout(tcp.get(), 2250, 0));
    EXPECT_NEAR(1500, TimeoutMs(tcp.get(), SO_SNDTIMEO), 10);  // kernel ticks round
    EXPECT_NEAR(2250, TimeoutMs(tcp.get(), SO_RCVTIMEO), 10);

    EXPECT_EQ(0, unw_set_close_on_exec(tcp.get()));
    // Close-on-exec is a descriptor flag read with F_GETFD, whereas non-blocking mode is a file
    // status flag read with F_GETFL.
    EXPECT_NE(0, fcntl(tcp.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, unw_set_blocking(tcp.get(), 0));
    EXPECT_NE(0, fcntl(tcp.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, unw_set_blocking(tcp.get(), 1));
    EXPECT_EQ(0, fcntl(tcp.get(), F_GETFL) & O_NONBLOCK);

    Fd udp(unw_socket_create(1));
    ASSERT_GE(udp.get(), 0);
    EXPECT_EQ(SOCK_DGRAM, IntOpt(udp.get(), SOL_SOCKET, SO_TYPE));
    EXPECT_EQ(0, unw_enable_broadcast(udp.get()));
    EXPECT_EQ(1, IntOpt(udp.get(), SOL_SOCKET, SO_BROADCAST));
    // TCP options on a datagram socket are refused.
    EXPECT_EQ(-1, unw_disable_nagle(udp.get()));
}

TEST(SocketAddress, TextToAddress)
{
    const struct {
        const char* text;
        int64_t want;
    } cases[] = {
        {"127.0.0.1", 0x7F000001},       {"10.1.2.3", 0x0A010203}, {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF}, {"300.1.1.1", UNW_ADDR_INVALID}, {"1.2.3", UNW_ADDR_INVALID},
        {"1.2.3.4.5", UNW_ADDR_INVALID}, {"", UNW_ADDR_INVALID},  {"a.test", UNW_ADDR_INVALID},
        {" 1.2.3.4", UNW_ADDR_INVALID},  {"1.2.3.4x", UNW_ADDR_INVALID}, {nullptr, UNW_ADDR_INVALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.want, unw_ip_str_to_addr(c.text)) << (c.text ? c.text : "(null)");
    }
    // A negative marker cannot collide with an address, since those run from 0 to 0xFFFFFFFF.
    EXPECT_LT(UNW_ADDR_INVALID, 0);

    Fd s(unw_socket_create(0));
    // The rejected text must leave the socket unbound, because the next call binds the same one
    // and a socket can be bound only once.
    EXPECT_EQ(-1, unw_bind_ip_str(s.get(), "127.0.0.256"));
    EXPECT_EQ(0, unw_bind_ip_str(s.get(), "127.0.0.1"));
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_EQ(kLoopback, ntohl(sa.sin_addr.s_addr));
    // The call takes no port, so the kernel is expected to have chosen one.
    EXPECT_NE(0, ntohs(sa.sin_port));
}

TEST(SocketExchange, AcceptAndDatagramsReportThePeer)
{
    Fd srv(unw_socket_create(0));
    // Address reuse affects a later bind, so it is set first.
    ASSERT_EQ(0, unw_set_reuse(srv.get()));
    ASSERT_EQ(0, unw_bind(srv.get(), kLoopback, 0));
    ASSERT_EQ(0, unw_listen(srv.get(), 4));
    Fd cli(unw_socket_create(0));
    ASSERT_EQ(0, unw_connect_ipv4(cli.get(), kLoopback, LocalPort(srv.get())));
    uint32_t peer = 0;
    uint16_t peer_port = 0;
    Fd acc(unw_accept(srv.get(), &peer, &peer_port));
    ASSERT_GE(acc.get(), 0);
    EXPECT_EQ(kLoopback, peer);
    // The client never bound a port; the kernel assigned one at connect, and accept must report it
    // in host byte order.
    EXPECT_EQ(LocalPort(cli.get()), peer_port);
    EXPECT_EQ(5, unw_send(cli.get(), "hello", 5));
    // Zero-filled and longer than the five bytes received, so the text is terminated for the
    // string comparison.
    char b[8] = {0};
    EXPECT_EQ(5, unw_recv(acc.get(), b, sizeof(b)));
    EXPECT_STREQ("hello", b);

    Fd u1(unw_socket_create(1));
    Fd u2(unw_socket_create(1));
    ASSERT_EQ(0, unw_bind(u1.get(), kLoopback, 0));
    ASSERT_EQ(0, unw_bind(u2.get(), kLoopback, 0));
    // Without this, the receive on the empty socket below would block forever.
    ASSERT_EQ(0, unw_set_blocking(u2.get(), 0));
    // Arbitrary non-zero markers that would reveal a write to the sender fields on failure.
    uint32_t from = 0xDEADBEEF;
    uint16_t from_port = 7;
    // Nothing waiting: the sender fields stay as they were.
    EXPECT_EQ(-1, unw_recvfrom(u2.get(), b, sizeof(b), &from, &from_port));
    EXPECT_EQ(0xDEADBEEFu, from);
    EXPECT_EQ(7, from_port);
    EXPECT_EQ(3, unw_sendto(u1.get(), "abc", 3, kLoopback, LocalPort(u2.get())));
    // The socket is non-blocking, so reading before the datagram arrives would fail; the wait
    // allows up to two seconds.
    ASSERT_EQ(1, unw_wait_readable(u2.get(), 2000));
    EXPECT_EQ(3, unw_recvfrom(u2.get(), b, sizeof(b), &from, &from_port));
    EXPECT_EQ(kLoopback, from);
    EXPECT_EQ(LocalPort(u1.get()), from_port);
}

// How the peer thread feeds the receiver.
enum class Feed { AllAtOnce, Drips, HalfThenClose, HalfThenReset };

TEST(RecvExactSize, PeerBehaviours)
{
    constexpr size_t kN = 4096;
    const struct {
        Feed feed;
        bool nonblocking;
        int want;
    } cases[] = {
        {Feed::AllAtOnce, false, static_cast<int>(kN)},
        {Feed::Drips, false, static_cast<int>(kN)},
        {Feed::Drips, true, static_cast<int>(kN)},  // would-block waits and retries
        {Feed::HalfThenClose, false, UNW_RECV_FAILED},
        {Feed::HalfThenClose, true, UNW_RECV_FAILED},
        {Feed::HalfThenReset, false, UNW_RECV_FAILED},
    };
    std::vector<uint8_t> data(kN);
    // Yields 1, 8, 15 and so on, repeating after 256 bytes. Neighbouring bytes differ, so data
    // shifted by a few positions does not compare equal.
    for (size_t i = 0; i < kN; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    for (const auto& c : cases) {
        // Combines feed and mode in one number: Drips on a non-blocking socket traces as 1 * 10 +
        // 1 = 11.
        SCOPED_TRACE(static_cast<int>(c.feed) * 10 + c.nonblocking);
        TcpPair p;
        ASSERT_GE(p.server.get(), 0);
        if (c.nonblocking) {
            ASSERT_EQ(0, unw_set_blocking(p.client.get(), 0));
        }
        // The receiver must run while data is still arriving, hence a thread. Until the join, the
        // thread works on the server side and the test on the client side.
        std::thread peer([&] {
            int fd = p.server.get();
            switch (c.feed) {
            case Feed::AllAtOnce:
                send(fd, data.data(), kN, 0);
                break;
            case Feed::Drips:
                // Eight pieces of 512 bytes, 15 ms apart, so the receiver has to gather several
                // partial reads.
                for (size_t off = 0; off < kN; off += kN / 8) {
                    send(fd, data.data() + off, kN / 8, 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(15));
                }
                break;
            case Feed::HalfThenClose:
            case Feed::HalfThenReset:
                send(fd, data.data(), kN / 2, 0);
                // Lets the receiver take the first 2048 bytes and wait for more before the
                // connection ends.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                if (c.feed == Feed::HalfThenReset) {
                    linger lg{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                }
                p.server.Reset();
                break;
            }
        });
        // The 16 spare zero bytes show whether the receive writes past the requested length.
        std::vector<uint8_t> got(kN + 16, 0);
        int r = unw_recv_nd_size(p.client.get(), got.data(), got.size(), kN);
        // Joined before p and the thread object go out of scope: the thread uses p, and destroying
        // a joinable std::thread terminates the process.
        peer.join();
        EXPECT_EQ(c.want, r);
        if (r == static_cast<int>(kN)) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
            EXPECT_EQ(0, got[kN]);  // nothing beyond n is touched
        }
    }
}

TEST(RecvExactSize, ArgumentChecks)
{
    TcpPair p;
    char b[16];
    // Nothing has been sent on this blocking connection, so returning 0 also shows that a
    // zero-length request does not wait for data.
    EXPECT_EQ(0, unw_recv_nd_size(p.client.get(), b, sizeof(b), 0));
    EXPECT_EQ(-1, unw_recv_nd_size(p.client.get(), nullptr, sizeof(b), 4));
    // 17 bytes requested for a 16-byte buffer are refused instead of overrunning it.
    EXPECT_EQ(-1, unw_recv_nd_size(p.client.get(), b, sizeof(b), sizeof(b) + 1));
    EXPECT_EQ(UNW_RECV_FAILED, unw_recv_nd_size(-1, b, sizeof(b), 4));
}

TEST(TcpConnectHost, DottedAddressSkipsTheResolver)
{
    // Starting with an empty cache means a resolver lookup would have to log a store, so the
    // missing line below proves there was none.
    unw_dns_cache_clear_all();
    Listener l;
    ASSERT_NE(0, l.port);
    int fd = 0;
    std::string out = Captured([&] { EXPECT_EQ(0, unw_tcp_connect_host(&fd, "127.0.0.1", l.port, 0, 3000)); });
    // Takes ownership before the assertion, which would otherwise leave the test with the
    // descriptor open.
    Fd conn(fd);
    ASSERT_GT(fd, 0);
    Fd acc(accept(l.fd.get(), nullptr, nullptr));
    EXPECT_GE(acc.get(), 0);
    // The connect timeout stays on the returned socket as its send timeout, and the socket comes
    // back in blocking mode.
    EXPECT_NEAR(3000, TimeoutMs(fd, SO_SNDTIMEO), 10);
    EXPECT_EQ(1, unw_is_blocking(fd));
    EXPECT_NE(std::string::npos, out.find("Connected .. sockfd: " + std::to_string(fd)));
    EXPECT_EQ(std::string::npos, out.find("store dns info"));
}

TEST(TcpConnectHost, FailedConnectLeavesNoDescriptor)
{
    // Out descriptor starts at 0 (stdin) on purpose: a failure must not
    // leave a descriptor that somebody would later close or write to.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        // Reset for each host, so the second pass cannot succeed on the -1 left by the first.
        int fd = 0;
        std::string out = Captured([&] { EXPECT_EQ(-1, unw_tcp_connect_host(&fd, host, ClosedPort(), 0, 1000)); });
        EXPECT_EQ(-1, fd) << host;
        EXPECT_NE(std::string::npos, out.find(std::string("tcp connect failed ") + host)) << out;
    }
    EXPECT_NE(-1, fcntl(0, F_GETFD));  // stdin still open
    EXPECT_EQ(-1, unw_tcp_connect_host(nullptr, "127.0.0.1", 1, 0, 10));
    // A non-negative start value shows that a missing host also resets the output to -1.
    int fd = 5;
    EXPECT_EQ(-1, unw_tcp_connect_host(&fd, nullptr, 1, 0, 10));
    EXPECT_EQ(-1, fd);
}

TEST(TcpConnectHost, LocalhostIsResolvedAndCached)
{
    unw_dns_cache_clear_all();
    Listener l;
    ASSERT_NE(0, l.port);
    for (int round = 0; round < 2; ++round) {
        int fd = -1;
        std::string out = Captured([&] { EXPECT_EQ(0, unw_tcp_connect_host(&fd, "localhost", l.port, 0, 2000)); });
        Fd conn(fd);
        ASSERT_GE(fd, 0);
        Fd acc(accept(l.fd.get(), nullptr, nullptr));
        EXPECT_GE(acc.get(), 0);
        // Both fragments are required: the store itself, and that it concerns this name with
        // 127.0.0.1.
        bool stored = out.find("store dns info to position") != std::string::npos &&
                      out.find("for localhost 0x7f000001") != std::string::npos;
        // The first connection resolves and stores; the second is answered
        // from the cache.
        EXPECT_EQ(round == 0, stored) << out;
    }
    // A failed connection drops the entry, so the next one resolves again.
    int fd = 0;
    // Only the log matters here: the refused connection must discard the cached address.
    std::string out = Captured([&] { unw_tcp_connect_host(&fd, "localhost", ClosedPort(), 0, 1000); });
    EXPECT_NE(std::string::npos, out.find("clean dns info for localhost")) << out;
    // The listener is still open, so the same name connects again, this time through a fresh
    // lookup.
    out = Captured([&] {
        EXPECT_EQ(0, unw_tcp_connect_host(&fd, "localhost", l.port, 0, 2000));
    });
    Fd conn(fd);
    Fd acc(accept(l.fd.get(), nullptr, nullptr));
    EXPECT_NE(std::string::npos, out.find("store dns info to position")) << out;
    unw_dns_cache_clear_all();
}

// Socket creation failing every time (descriptor limit reached) is tried
// retries + 1 times, one second apart. Runs in a child: the limit is
// per process.
TEST(TcpConnectHost, SocketCreationRetries)
{
    // Created before the fork, because the child will be unable to open a socket once its
    // descriptors run out.
    Listener l;
    ASSERT_NE(0, l.port);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        // A low limit lets the loop below use up the descriptors quickly. Lowering the soft limit
        // needs no privilege.
        rl.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
        // The descriptors are deliberately kept open until the child exits.
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        // Confirms that socket creation really fails now; otherwise the timing below would prove
        // nothing.
        if (unw_socket_create(0) != -1) _exit(11);
        int fd = 0;
        auto t0 = std::chrono::steady_clock::now();
        // Two retries mean three attempts with two pauses between them, about 2000 ms in total.
        int rc = unw_tcp_connect_host(&fd, "127.0.0.1", l.port, 2, 500);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // _exit does not flush stdio, so the child's log output would be lost without this.
        fflush(stdout);
        if (rc != -1) _exit(12);
        if (fd != -1) _exit(13);
        // At least 1900 ms shows that both pauses took place; the wide upper bound tolerates a
        // busy machine.
        if (ms < 1900 || ms > 10000) _exit(14);
        // _exit keeps the child from returning into the test runner and carrying on with the
        // parent's remaining tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10 rlimit, 11 socket still created, 12 result, 13 fd, 14 timing";
}

}  // namespace
