// Fuzz target of the TURN client's receive path: a fresh client sends its
// Allocate to a server socket of the target on loopback, which answers with
// the input (its transaction id patched to the Allocate's when the first
// byte is odd, so that the answer meets the pending request): the first
// message as its header measures it, then the rest as a second datagram; the client then adds a peer,
// sends to it and closes. Responses, challenges, Data indications and
// garbage all go through the client as the network would hand them over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_turn_sock.h"

namespace {

struct Harness {
    Harness()
    {
        kavo_p2p_log_set_quiet(1);
        uv_loop_init(&loop);
        kavo_p2p_stun_clock_create(&clock);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Every datagram the client sent so far; the last request's id is kept.
    void drain()
    {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) >= 20) {
            client = from;
            std::memcpy(last_id, buf + 4, 16);
            len = sizeof from;
        }
    }
    void run() { uv_run(&loop, UV_RUN_NOWAIT); }
    void deliver(const uint8_t *p, size_t n)
    {
        sendto(fd, p, n, 0, reinterpret_cast<sockaddr *>(&client), sizeof client); // queued at once on loopback
        run();
        run();
    }

    uv_loop_t loop;
    kavo_p2p_stun_clock *clock = nullptr;
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in client{};
    uint8_t last_id[16] = {};
};

void on_status(kavo_p2p_turn_sock *, int, int) {}

void on_data(kavo_p2p_turn_sock *, const uint8_t *d, size_t n, const kavo_p2p_sockaddr *)
{
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < n; ++i) {
        sink = sink + d[i];
    }
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness h;
    kavo_p2p_turn_sock_cfg cfg;
    kavo_p2p_turn_sock_cfg_default(&cfg);
    cfg.loop = &h.loop;
    cfg.clock = h.clock;
    kavo_p2p_sockaddr_parse(&cfg.bind_addr, "127.0.0.1", 0);
    std::strcpy(cfg.server, "127.0.0.1");
    cfg.port = h.port;
    std::strcpy(cfg.username, "fuzz");
    std::strcpy(cfg.password, "fuzz-secret");
    cfg.on_status = on_status;
    cfg.on_data = on_data;
    kavo_p2p_turn_sock *sock = nullptr;
    if (kavo_p2p_turn_sock_create(&cfg, &sock) != 0) {
        return 0;
    }
    kavo_p2p_stun_clock_advance(h.clock, 0); // the Allocate
    h.drain();

    // Two datagrams: the first message as its header measures it, then the
    // rest of the input.
    const size_t first = size >= 4 ? 20u + (static_cast<size_t>(data[2]) << 8 | data[3]) : size;
    const size_t cut = first < size ? first : size;
    for (int part = 0; part < 2; ++part) {
        const uint8_t *p = part == 0 ? data : data + cut;
        const size_t n = part == 0 ? cut : size - cut;
        if (n == 0) {
            continue;
        }
        std::vector<uint8_t> dgram(p, p + n);
        if (size > 0 && (data[0] & 1) && dgram.size() >= 20) {
            std::memcpy(dgram.data() + 4, h.last_id, 16);
        }
        h.deliver(dgram.data(), dgram.size());
        h.drain();
    }

    kavo_p2p_sockaddr peer;
    kavo_p2p_sockaddr_parse(&peer, "127.0.0.1", 9);
    kavo_p2p_turn_sock_add_permission(sock, 1, &peer);
    const uint8_t hello[] = {'h', 'i'};
    kavo_p2p_turn_sock_send(sock, hello, sizeof hello, &peer);
    kavo_p2p_sockaddr relayed;
    kavo_p2p_turn_sock_get_relayed_addr(sock, &relayed);
    kavo_p2p_stun_clock_advance(h.clock, KAVO_P2P_TURN_KEEPALIVE_INTERVAL_MS);
    kavo_p2p_turn_sock_destroy(sock);
    h.run();
    h.drain();
    return 0;
}
