// Test driver: our KCP channel over a real UDP socket, with the worker loop
// the RTC core runs (input on arrival, update every 5 ms). It sends a
// generated stream and/or receives one, answers a complete stream with "OK",
// and prints one JSON line with byte counts and SHA-256 digests. A second
// mode is a UDP relay that delays every datagram (the link impairment proxy).
//
//   kcp_peer peer  --bind IP:PORT [--peer IP:PORT] [--send N] [--expect N]
//                  [--conv C] [--wnd W] [--seed S] [--port-file F] [--timeout S]
//                  [--linger MS] [--quiet MS]
//   kcp_peer ping  --bind IP:PORT --peer IP:PORT --count N [--every MS]
//                  (64-byte messages to an echoing peer; prints RTT p50/p99)
//   kcp_peer proxy --bind IP:PORT --to IP:PORT --delay MS [--port-file F]
#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ikcp.h"
#include "kavo_p2p_mbuf.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_slab.h"

namespace {

// Carries a KCP channel over a non-blocking UDP socket, or delays datagrams between two other
// endpoints. main collects the options as key and value pairs and picks the mode; peer and ping
// share one function, where a nonzero count selects the ping behaviour. That function is a
// single-threaded loop: wait for input or the next update, feed datagrams to the channel, update
// it, queue outgoing data, read what has arrived and test for the end. The proxy uses a similar
// loop around a queue of held datagrams.
struct Args {
    std::map<std::string, std::string> kv;
    std::string get(const std::string &k, const std::string &def = "") const
    {
        auto it = kv.find(k);
        return it == kv.end() ? def : it->second;
    }
    // A missing key gives the default, while a value that does not start with a number becomes 0
    // through atol.
    long num(const std::string &k, long def) const { return kv.count(k) ? std::atol(get(k).c_str()) : def; }
};

bool parse_addr(const std::string &s, sockaddr_in *out)
{
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

int bound_socket(const std::string &addr, const std::string &port_file)
{
    sockaddr_in sa{};
    if (!parse_addr(addr, &sa)) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Asks for 8388608 bytes each way to absorb bursts between passes of the loop; the kernel may
    // grant less.
    int buf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
    if (!port_file.empty()) {
        // Port 0 in the address lets the system choose, so the real port has to be read back from
        // the socket.
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        // Written under another name and then renamed, so a script waiting for the port file never
        // finds it half written.
        const std::string tmp = port_file + ".tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (!f) return -1;
        std::fprintf(f, "%d\n", ntohs(sa.sin_port));
        std::fclose(f);
        std::rename(tmp.c_str(), port_file.c_str());
    }
    return fd;
}

std::string hex_digest(mbedtls_sha256_context *ctx)
{
    unsigned char d[32];
    // Finishing ends the running hash, so this is called once for each context, after the last
    // update.
    mbedtls_sha256_finish_ret(ctx, d);
    // 32 digest bytes make 64 hex digits, plus the terminator.
    char out[65];
    kavo_p2p_misc_bin_to_hex(out, sizeof out, d, sizeof d, 0);
    return out;
}

// Deterministic stream content (xorshift64*), so a run can be repeated.
struct Stream {
    uint64_t s;
    // Adding 1 turns seed 0 into state 1. A zero state would stay zero and produce only zero
    // bytes.
    explicit Stream(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
    void fill(char *p, size_t n)
    {
        // One generator step for each byte, so the content depends only on the seed and the
        // position and not on how the stream is cut into chunks.
        for (size_t i = 0; i < n; ++i) {
            s ^= s >> 12;
            s ^= s << 25;
            s ^= s >> 27;
            p[i] = static_cast<char>((s * 0x2545f4914f6cdd1dull) >> 56);
        }
    }
};

struct Peer {
    int fd = -1;
    sockaddr_in remote{};
    bool have_remote = false;
    static int output(const char *buf, int len, ikcpcb *, void *user)
    {
        auto *p = static_cast<Peer *>(user);
        // Until an address is known the output is dropped but still reported as sent; the channel
        // recovers such data through its own retransmission.
        if (p->have_remote)
            sendto(p->fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&p->remote), sizeof p->remote);
        return 0;
    }
};

int run_peer(const Args &a)
{
    Peer peer;
    peer.fd = bound_socket(a.get("bind", "127.0.0.1:0"), a.get("port-file"));
    if (peer.fd < 0) {
        std::fprintf(stderr, "kcp_peer: cannot bind %s\n", a.get("bind").c_str());
        return 2;
    }
    // Without this option the address is learned from the first datagram that arrives.
    if (a.kv.count("peer")) peer.have_remote = parse_addr(a.get("peer"), &peer.remote);
    const long wnd = a.num("wnd", 1024);
    const long to_send = a.num("send", 0);
    const long expect = a.num("expect", 0);
    const uint64_t timeout_ms = static_cast<uint64_t>(a.num("timeout", 600)) * 1000;
    kavo_p2p_slab *slab = kavo_p2p_slab_create(KAVO_P2P_MBUF_SIZE, 100);
    // Each queue gets a byte budget of wnd buffers, matching the window set on the channel below.
    kavo_p2p_mbuf_queue *sndq = kavo_p2p_mbuf_queue_create(static_cast<int>(wnd * KAVO_P2P_MBUF_SIZE), slab);
    kavo_p2p_mbuf_queue *rcvq = kavo_p2p_mbuf_queue_create(static_cast<int>(wnd * KAVO_P2P_MBUF_SIZE), slab);
    ikcpcb *kcp = ikcp_create(static_cast<uint32_t>(a.num("conv", 1)), &peer, sndq, rcvq);
    ikcp_setoutput(kcp, &Peer::output);
    ikcp_wndsize(kcp, static_cast<int>(wnd), static_cast<int>(wnd));
    ikcp_nodelay(kcp, 0, 10, 20, 1);
    ikcp_setmtu(kcp, 1400);

    Stream gen(static_cast<uint64_t>(a.num("seed", 1)));
    mbedtls_sha256_context sent_sha, recv_sha;
    mbedtls_sha256_init(&sent_sha);
    mbedtls_sha256_init(&recv_sha);
    mbedtls_sha256_starts_ret(&sent_sha, 0);
    mbedtls_sha256_starts_ret(&recv_sha, 0);
    long sent = 0, received = 0;
    std::string tail;  // the peer's "OK" after our stream
    bool ok_queued = false;
    const uint64_t start = kavo_p2p_misc_now_ms();
    // Zero in done_at and settled_at means not reached yet. settled_at is when all expected data
    // and answers are in, done_at when the channel has nothing left unacknowledged either.
    uint64_t next_update = start, done_at = 0, settled_at = 0, last_rx = start;
    // After its own work is done a peer stays while the other still sends
    // (it may be retransmitting its last segment because our ACK was lost)
    // and leaves once the link has been quiet for `linger` ms. A peer whose
    // data all arrived (the other said "OK") but whose own "OK" is never
    // acknowledged leaves after `quiet` ms of silence: the other has gone.
    const uint64_t linger = static_cast<uint64_t>(a.num("linger", 1500));
    const uint64_t quiet = static_cast<uint64_t>(a.num("quiet", 5000));
    std::vector<char> dgram(65536);
    int rc = 0;
    const long pings = a.num("count", 0);
    const uint64_t every = static_cast<uint64_t>(a.num("every", 20));
    long pings_sent = 0;
    uint64_t next_ping = start;
    std::vector<uint64_t> rtts;

    // Returns false when the send queue has no room; callers keep their position and try again on
    // a later pass.
    auto queue_bytes = [&](const char *src, int n) {
        kavo_p2p_mbuf *m = kavo_p2p_mbuf_alloc(sndq, IKCP_SEG_HEADROOM + n, IKCP_SEG_HEADROOM);
        if (!m) return false;
        std::memcpy(m->data, src, static_cast<size_t>(n));
        return ikcp_send_mbuf(kcp, m, n) == 0;
    };

    for (;;) {
        uint64_t now = kavo_p2p_misc_now_ms();
        pollfd pfd{peer.fd, POLLIN, 0};
        // Sleeps until a datagram arrives or the next update is due, and does not wait at all when
        // the update is already late.
        poll(&pfd, 1, next_update > now ? static_cast<int>(next_update - now) : 0);
        now = kavo_p2p_misc_now_ms();
        // Empties the socket on each wakeup; being non-blocking, it returns a negative count once
        // nothing is left.
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(peer.fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0) break;
            last_rx = now;
            if (!peer.have_remote) {
                peer.remote = from;
                peer.have_remote = true;
            }
            ikcp_input(kcp, dgram.data(), n, static_cast<uint32_t>(now));
        }
        if (now >= next_update) {
            ikcp_update(kcp, static_cast<uint32_t>(now));
            // Counted from the current time and not from the planned one, so a late pass is not
            // followed by a burst of updates.
            next_update = now + 5;
        }
        while (sent < to_send) {
            // 1376 is the MTU of 1400 less the 24-byte header, so each chunk fits one segment.
            char chunk[1376];
            const int n = static_cast<int>(std::min<long>(sizeof chunk, to_send - sent));
            // Filling the chunk advances the generator. If the chunk cannot be queued the saved
            // state is put back, or those bytes would be missing from the stream.
            Stream saved = gen;
            gen.fill(chunk, static_cast<size_t>(n));
            if (!queue_bytes(chunk, n)) {
                gen = saved;
                break;
            }
            // Hashed only after queueing succeeded, so a chunk that is generated again is not
            // counted twice.
            mbedtls_sha256_update_ret(&sent_sha, reinterpret_cast<unsigned char *>(chunk), static_cast<size_t>(n));
            sent += n;
        }
        char buf[4096];
        if (pings > 0) {
            if (pings_sent < pings && now >= next_ping) {
                char msg[64] = {};
                // The send time travels in the first 8 bytes and returns with the echo, so the
                // round trip is measured on this machine's clock alone.
                std::memcpy(msg, &now, sizeof now);
                if (queue_bytes(msg, sizeof msg)) {
                    ++pings_sent;
                    next_ping = now + every;
                }
            }
            int n;
            // Reads one whole 64-byte echo at a time and stops at any other result.
            while ((n = ikcp_recv_mbufwithdata(kcp, buf, 64)) == 64) {
                uint64_t t0 = 0;
                std::memcpy(&t0, buf, sizeof t0);
                rtts.push_back(now - t0);
            }
            if (static_cast<long>(rtts.size()) >= pings && !done_at) done_at = now;
            if (done_at || now - start > timeout_ms) break;
            // Ping mode ends its pass here and never reaches the stream handling below.
            continue;
        }
        for (;;) {
            // Caps the read at the bytes still expected: with 5000 expected, full reads take 4096
            // and then at most 904. Later reads are for the peer's answer.
            const long want = received < expect ? std::min<long>(sizeof buf, expect - received) : sizeof buf;
            const int n = ikcp_recv_mbufwithdata(kcp, buf, static_cast<int>(want));
            if (n <= 0) break;
            // Once everything expected is in, this is 0 and all bytes go to tail, so the answer
            // never enters the digest.
            const int data_part = static_cast<int>(std::min<long>(n, expect - received));
            mbedtls_sha256_update_ret(&recv_sha, reinterpret_cast<unsigned char *>(buf), static_cast<size_t>(data_part));
            received += data_part;
            tail.append(buf + data_part, static_cast<size_t>(n - data_part));
        }
        // Tried on each pass until the queue accepts it, then never again.
        if (expect > 0 && received == expect && !ok_queued) ok_queued = queue_bytes("OK", 2);
        const bool rx_done = expect == 0 || ok_queued;
        // The answer must be exactly "OK"; any other trailing bytes keep the sender from settling.
        const bool tx_done = to_send == 0 || (sent == to_send && tail == "OK");
        if (rx_done && tx_done && !settled_at) settled_at = now;
        if (!done_at && settled_at && ikcp_waitsnd(kcp) == 0) done_at = now;
        // Both the time since completion and the time since the last datagram must reach linger. A
        // peer that is still retransmitting restarts the second and keeps this side here to
        // acknowledge.
        if (done_at && now - done_at >= linger && now - last_rx >= linger) break;
        if (!done_at && settled_at && now - settled_at >= quiet && now - last_rx >= quiet) {
            // Uses the earlier time, so the silent wait is not counted in the reported duration.
            done_at = settled_at;
            break;
        }
        if (now - start > timeout_ms) {
            rc = 1;
            break;
        }
    }
    // Measured up to completion and without the linger time; after a timeout it runs to the
    // present.
    const uint64_t elapsed = (done_at ? done_at : kavo_p2p_misc_now_ms()) - start;
    if (pings > 0) {
        std::sort(rtts.begin(), rtts.end());
        auto pct = [&rtts](double q) -> unsigned long long {
            if (rtts.empty()) return 0;
            // Index into the sorted times: with 10 samples, 0.50 gives index 5. The minimum below
            // keeps the index inside the array.
            const auto at = static_cast<size_t>(q * static_cast<double>(rtts.size()));
            return rtts[std::min(rtts.size() - 1, at)];
        };
        std::printf("{\"pings\":%ld,\"pongs\":%zu,\"p50_ms\":%llu,\"p99_ms\":%llu}\n", pings_sent, rtts.size(),
                    pct(0.50), pct(0.99));
        // Ping mode succeeds only if every requested echo came back, whatever ended the loop.
        rc = static_cast<long>(rtts.size()) >= pings ? 0 : 1;
    } else {
    std::printf("{\"sent\":%ld,\"sent_sha256\":\"%s\",\"received\":%ld,\"received_sha256\":\"%s\",\"ms\":%llu,"
                "\"retransmits\":%u,\"timed_out\":%s}\n",
                sent, hex_digest(&sent_sha).c_str(), received, hex_digest(&recv_sha).c_str(),
                static_cast<unsigned long long>(elapsed), kcp->xmit, rc ? "true" : "false");
    }
    std::fflush(stdout);
    mbedtls_sha256_free(&sent_sha);
    mbedtls_sha256_free(&recv_sha);
    // The channel is released before its queues, and the slab last because the queues were created
    // on it.
    ikcp_release(kcp);
    kavo_p2p_mbuf_queue_destroy(sndq);
    kavo_p2p_mbuf_queue_destroy(rcvq);
    kavo_p2p_slab_destroy(slab);
    close(peer.fd);
    return rc;
}

// Relays datagrams between the first client and the target, each one late
// by the given delay. Runs until killed.
int run_proxy(const Args &a)
{
    const int lfd = bound_socket(a.get("bind"), a.get("port-file"));
    // A second socket on a port chosen by the system faces the target, so the socket a datagram
    // arrives on tells its direction.
    const int ufd = bound_socket("0.0.0.0:0", "");
    sockaddr_in target{}, client{};
    bool have_client = false;
    if (lfd < 0 || ufd < 0 || !parse_addr(a.get("to"), &target)) {
        std::fprintf(stderr, "kcp_peer proxy: bad addresses\n");
        return 2;
    }
    const uint64_t delay = static_cast<uint64_t>(a.num("delay", 50));
    struct Held {
        uint64_t at;
        bool to_target;
        std::vector<char> bytes;
    };
    // All entries get the same delay and are added in order of arrival, so the front is the next
    // one due and no sorting is needed.
    std::deque<Held> held;
    std::vector<char> buf(65536);
    for (;;) {
        uint64_t now = kavo_p2p_misc_now_ms();
        // With nothing held, the loop just wakes every 100 ms; otherwise it sleeps no longer than
        // until the front entry is due.
        int wait = 100;
        if (!held.empty()) wait = held.front().at > now ? static_cast<int>(held.front().at - now) : 0;
        pollfd pfd[2] = {{lfd, POLLIN, 0}, {ufd, POLLIN, 0}};
        poll(pfd, 2, wait);
        now = kavo_p2p_misc_now_ms();
        for (int i = 0; i < 2; ++i) {
            for (;;) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = recvfrom(pfd[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n < 0) break;
                // The first sender becomes the client, and all datagrams coming back from the
                // target go to that address.
                if (i == 0 && !have_client) {
                    client = from;
                    have_client = true;
                }
                // Copied because buf is reused by the next receive. With a delay of 50, a datagram
                // read at 1000 leaves on the first pass at or after 1050.
                held.push_back({now + delay, i == 0, std::vector<char>(buf.begin(), buf.begin() + n)});
            }
        }
        while (!held.empty() && held.front().at <= now) {
            const Held &h = held.front();
            if (h.to_target)
                sendto(ufd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&target), sizeof target);
            else if (have_client)
                sendto(lfd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&client), sizeof client);
            held.pop_front();
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: kcp_peer peer|proxy --key value ...\n");
        return 2;
    }
    Args a;
    // Starts after the mode word. A pair whose first part lacks the leading dashes is skipped, and
    // keys are stored without them.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) == 0) a.kv[argv[i] + 2] = argv[i + 1];
    }
    const std::string mode = argv[1];
    if (mode == "peer" || mode == "ping") return run_peer(a);
    if (mode == "proxy") return run_proxy(a);
    std::fprintf(stderr, "kcp_peer: unknown mode %s\n", mode.c_str());
    return 2;
}
