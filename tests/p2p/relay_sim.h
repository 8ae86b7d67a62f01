// Test side of the relay tests: the relay stand-in (tools/relaysim) started
// on loopback ports of its own and stopped by its pid, its event log, a
// marker that orders what it has received, the device loop with its timers
// on a manual clock, a capture of the P2P log, and the checks both relay
// transports share.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_relay.h"
#include "kavo_p2p_stun_clock.h"

extern char **environ;

namespace relay_test {

inline uint64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

const char kCredential[] = "relay-cred-0123456789abcdef";

// One relay stand-in process.
class RelaySim {
public:
    explicit RelaySim(std::vector<std::string> knobs = {})
    {
        char dir[] = "/tmp/relaysim.XXXXXX";
        if (!mkdtemp(dir)) {
            return;
        }
        dir_ = dir;
        events_ = dir_ + "/events.jsonl";
        const std::string script = RELAYSIM_PY;
        // Debian's interpreter (scripts/setup installs its cryptography
        // package) starts fastest; any python3 on the path otherwise.
        const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {python, script, "--credential", kCredential, "--events", events_};
        args.insert(args.end(), knobs.begin(), knobs.end());
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (posix_spawnp(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // "udp=<port> tcp=<port>" once bound.
        std::string line;
        const uint64_t end = mono_ms() + 20000;
        while (pid_ > 0 && line.find('\n') == std::string::npos && mono_ms() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char c[64];
                const ssize_t n = read(out[0], c, sizeof c);
                if (n <= 0) {
                    break;
                }
                line.append(c, static_cast<size_t>(n));
            }
        }
        close(out[0]);
        unsigned u = 0;
        unsigned t = 0;
        if (std::sscanf(line.c_str(), "udp=%u tcp=%u", &u, &t) == 2) {
            udp_port = static_cast<uint16_t>(u);
            tcp_port = static_cast<uint16_t>(t);
        }
    }
    ~RelaySim()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            std::remove(events_.c_str());
            rmdir(dir_.c_str());
        }
    }
    bool ok() const { return udp_port != 0 && tcp_port != 0; }

    std::vector<std::string> events() const
    {
        std::vector<std::string> lines;
        std::ifstream f(events_);
        std::string l;
        while (std::getline(f, l)) {
            lines.push_back(l);
        }
        return lines;
    }
    // Events of one kind (and protocol, when given).
    int count(const std::string &ev, const std::string &proto = "") const
    {
        int n = 0;
        for (const std::string &l : events()) {
            if (l.find("\"ev\": \"" + ev + "\"") != std::string::npos &&
                (proto.empty() || l.find("\"proto\": \"" + proto + "\"") != std::string::npos)) {
                ++n;
            }
        }
        return n;
    }
    // Datagram to the relay's UDP port from a socket of the test.
    void send_udp(const std::string &bytes) const
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(udp_port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(fd);
    }
    // Everything sent to the relay before this call has been handled once it
    // returns true.
    bool mark() const
    {
        const int before = count("mark");
        send_udp("MARK");
        const uint64_t end = mono_ms() + 10000;
        while (count("mark") == before && mono_ms() < end) {
            usleep(5000);
        }
        return count("mark") > before;
    }
    // Replaces the stand-in's misbehaviour knobs (command-line options).
    bool set_knobs(const std::vector<std::string> &knobs) const
    {
        std::string d = "KNOBS";
        for (const std::string &k : knobs) {
            d += " " + k;
        }
        const int before = count("knobs");
        send_udp(d);
        const uint64_t end = mono_ms() + 10000;
        while (count("knobs") == before && mono_ms() < end) {
            usleep(5000);
        }
        return count("knobs") > before;
    }
    std::string url(const char *scheme) const
    {
        return std::string(scheme) + ":127.0.0.1:" + std::to_string(scheme[0] == 'u' ? udp_port : tcp_port);
    }

    uint16_t udp_port = 0;
    uint16_t tcp_port = 0;

private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string events_;
};

inline std::string token(const std::vector<std::string> &urls)
{
    std::string t = "{\"urls\":[";
    for (size_t i = 0; i < urls.size(); ++i) {
        t += (i ? ",\"" : "\"") + urls[i] + "\"";
    }
    return t + "],\"domain\":\"relay.test\",\"sessionId\":\"sess-4711\",\"username\":\"door-user\",\"credential\":\"" +
           kCredential + "\"}";
}

// P2P log lines in memory (the relay modules say what they refused there).
class LogCapture {
public:
    LogCapture()
    {
        fp_ = open_memstream(&buf_, &len_);
        kavo_p2p_log_set_quiet(1);
        kavo_p2p_log_set_level(0);
        kavo_p2p_log_set_fp(fp_);
    }
    ~LogCapture()
    {
        kavo_p2p_log_set_fp(nullptr);
        std::fclose(fp_);
        std::free(buf_);
    }
    std::string text()
    {
        std::fflush(fp_);
        return std::string(buf_, len_);
    }
    int count(const std::string &what)
    {
        const std::string t = text();
        int n = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) {
            ++n;
        }
        return n;
    }

private:
    FILE *fp_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0;
};

// The device's loop: sockets on libuv, timers on a manual clock that only
// the test moves.
class Device {
public:
    Device()
    {
        uv_loop_init(&loop);
        kavo_p2p_stun_clock_create(&clock);
    }
    ~Device()
    {
        uv_run(&loop, UV_RUN_NOWAIT);
        uv_run(&loop, UV_RUN_NOWAIT);
        kavo_p2p_stun_clock_destroy(clock);
        uv_loop_close(&loop);
    }
    // Runs the machines that were kicked (timers due now).
    void settle()
    {
        uv_run(&loop, UV_RUN_NOWAIT);
        kavo_p2p_stun_clock_advance(clock, 0);
    }
    void advance(uint64_t ms)
    {
        kavo_p2p_stun_clock_advance(clock, ms);
        settle();
    }
    uint64_t now() const { return kavo_p2p_stun_clock_now(clock); }
    // Handles I/O (real time, bounded) until `done` holds; the manual clock
    // stands still meanwhile.
    template <typename F> bool pump_until(F done, uint64_t ms = 10000)
    {
        uv_timer_t tick;
        uv_timer_init(&loop, &tick);
        uv_timer_start(&tick, [](uv_timer_t *) {}, 5, 5);
        const uint64_t end = mono_ms() + ms;
        kavo_p2p_stun_clock_advance(clock, 0);
        while (!done() && mono_ms() < end) {
            uv_run(&loop, UV_RUN_ONCE);
            kavo_p2p_stun_clock_advance(clock, 0);
        }
        uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
        uv_run(&loop, UV_RUN_NOWAIT);
        return done();
    }

    uv_loop_t loop;
    kavo_p2p_stun_clock *clock = nullptr;
};

// One relay session of either transport with what its callbacks reported.
// Api names the transport's functions (create, free, user data, state).
template <typename Api> struct Path {
    typename Api::Session *s = nullptr;
    std::vector<int> status;
    std::vector<std::string> data;
    ~Path() { Api::free(s); }

    static Path *of(void *session) { return static_cast<Path *>(Api::user(static_cast<typename Api::Session *>(session))); }

    // The device answers the phone's offer (incoming); the peer is the phone.
    bool open(Device &dev, const std::string &tok, bool incoming = true)
    {
        kavo_relay_session_cfg cfg{};
        cfg.loop = &dev.loop;
        cfg.clock = dev.clock;
        cfg.incoming = incoming;
        std::snprintf(cfg.local_id, sizeof cfg.local_id, "%s", incoming ? "device-1" : "phone-9");
        std::snprintf(cfg.remote_id, sizeof cfg.remote_id, "%s", incoming ? "phone-9" : "device-1");
        std::snprintf(cfg.session_id, sizeof cfg.session_id, "rtc-1");
        std::snprintf(cfg.token, sizeof cfg.token, "%s", tok.c_str());
        cfg.on_status = [](void *session, int st) { of(session)->status.push_back(st); };
        cfg.on_data = [](void *session, const uint8_t *d, size_t n) {
            of(session)->data.emplace_back(reinterpret_cast<const char *>(d), n);
        };
        if (Api::create(&cfg, &s) != 0) {
            return false;
        }
        Api::set_user(s, this);
        return true;
    }
    int state() const { return Api::state(s); }
    bool connected() const { return state() == KAVO_RELAY_SESSION_CONNECTED; }
};

} // namespace relay_test

namespace relay_test {

// True when "localhost" looked up as IPv6 gives the IPv4-mapped loopback
// address, through which the name path of the relays reaches the stand-in.
inline bool localhost_maps_to_ipv4()
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) != 0 || !res) {
        return false;
    }
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, text, sizeof text);
    freeaddrinfo(res);
    return std::string(text) == "::ffff:127.0.0.1";
}

} // namespace relay_test

namespace relay_test {

// "localhost" is looked up as IPv6 only: where that gives the IPv4-mapped
// loopback address the relay is reached through it, where it gives nothing
// the socket fails at once instead of waiting for its time-out.
template <typename Api> void check_host_name_lookup(const std::string &name)
{
    const bool maps = localhost_maps_to_ipv4();
    LogCapture log;
    RelaySim relay;
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path<Api> p;
    const uint16_t port = name == "udp" ? relay.udp_port : relay.tcp_port;
    ASSERT_TRUE(p.open(dev, token({name + "4:localhost:" + std::to_string(port)})));
    EXPECT_EQ(log.count("getaddrinfo NAT64 from localhost"), 0);
    dev.settle();
    EXPECT_EQ(log.count("getaddrinfo NAT64 from localhost"), 1);
    if (maps) {
        ASSERT_TRUE(dev.pump_until([&] { return p.connected(); })) << log.text();
        EXPECT_EQ(log.count("server ipv6 addr: [::ffff:127.0.0.1:"), 1);
        EXPECT_EQ(p.status, std::vector<int>{1});
        return;
    }
    ASSERT_TRUE(dev.pump_until([&] { return log.count("CONNECT -> FAILED") > 0; })) << log.text();
    EXPECT_EQ(log.count(name + " sock on nat64 discovery"), 1);
    EXPECT_EQ(log.count("connect to server timeout"), 0);
    EXPECT_EQ(dev.now(), 0u);
}

// Data between the response and the complete, and a complete and a
// response once streaming, are discarded; data after them arrives as
// `want`.
template <typename Api> void check_discarded_before_and_after(const std::string &name, const std::string &want)
{
    LogCapture log;
    RelaySim relay({"--early-data", "--late-handshake"});
    ASSERT_TRUE(relay.ok());
    Device dev;
    Path<Api> p;
    ASSERT_TRUE(p.open(dev, token({relay.url(name == "udp" ? "udp4" : "tcp4")})));
    ASSERT_TRUE(dev.pump_until([&] { return p.connected() && !p.data.empty(); })) << log.text();
    EXPECT_EQ(p.data, std::vector<std::string>{want});
    EXPECT_EQ(log.count("tarvek handshake complete 200 OK"), 1);
    EXPECT_EQ(log.count("handle tarvek handshake response success"), 1);
    EXPECT_EQ(log.count("skip duplicated handshake pkt"), 0) << "not even looked at in STREAM";
    EXPECT_TRUE(p.connected());
    EXPECT_EQ(p.status, std::vector<int>{1});
}

} // namespace relay_test
