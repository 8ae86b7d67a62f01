// Two ICE cores on a simulated link driven by a manual clock: each peer has
// fake server entries (a socket address each, STUN or TURN kind), datagrams
// are delivered after a fixed delay unless the test's filter drops them, and
// each core's state machine runs every 50 ms of simulated time (at once
// after a kick). Nothing touches a socket or the wall clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavo_ice_core.h"
#include "kavo_p2p_stun_clock.h"

namespace ice_sim {

inline kavo_p2p_sockaddr addr(const char *ip, uint16_t port)
{
    kavo_p2p_sockaddr a{};
    kavo_p2p_sockaddr_parse(&a, ip, port);
    return a;
}

struct Packet {
    uint64_t at;
    std::vector<uint8_t> data;
    kavo_p2p_sockaddr src, dst;
};

struct Link;

struct Peer {
    Link *link = nullptr;
    std::string name;
    kavo_ice_core core;
    std::vector<std::unique_ptr<kavo_p2p_ice_server>> servers;
    std::vector<kavo_p2p_sockaddr> server_addr; // the address each entry sends from
    std::vector<std::pair<uint64_t, int>> events; // (time, on_state event)
    std::vector<std::string> rx;
    std::vector<uint64_t> sent_stun_at;
    bool kicked = false;
    uint64_t clock_reads = 0; // for a core time that moves at every read
};

struct Link {
    kavo_p2p_stun_clock *clock = nullptr;
    std::deque<Packet> queue;
    std::vector<Peer *> peers;
    uint32_t delay = 5;
    std::function<bool(const Packet &)> drop = [](const Packet &) { return false; };

    Link() { kavo_p2p_stun_clock_create(&clock); }
    ~Link() { kavo_p2p_stun_clock_destroy(clock); }
    uint64_t now() const { return kavo_p2p_stun_clock_now(clock); }

    void deliver(const Packet &p)
    {
        for (Peer *peer : peers) {
            for (size_t i = 0; i < peer->servers.size(); ++i) {
                if (kavo_p2p_sockaddr_cmp(&peer->server_addr[i], &p.dst)) {
                    kavo_ice_core_on_rx(&peer->core, peer->servers[i].get(), p.data.data(), p.data.size(), &p.src);
                    return;
                }
            }
        }
    }

    // Moves time forward in 1 ms steps: timers, deliveries, state machines.
    template <typename F> bool run_until(F done, uint64_t ms)
    {
        const uint64_t end = now() + ms;
        while (!done() && now() < end) {
            kavo_p2p_stun_clock_advance(clock, 1);
            while (!queue.empty() && queue.front().at <= now()) {
                Packet p = std::move(queue.front());
                queue.pop_front();
                deliver(p);
            }
            for (Peer *peer : peers) {
                if (peer->kicked || now() % 50 == 0) {
                    peer->kicked = false;
                    kavo_ice_core_run(&peer->core);
                }
            }
        }
        return done();
    }
};

inline int sim_send(void *user, kavo_p2p_ice_server *via, const uint8_t *data, size_t len,
                    const kavo_p2p_sockaddr *dst)
{
    auto *peer = static_cast<Peer *>(user);
    Packet p{peer->link->now() + peer->link->delay, std::vector<uint8_t>(data, data + len), {}, *dst};
    for (size_t i = 0; i < peer->servers.size(); ++i) {
        if (peer->servers[i].get() == via) {
            p.src = peer->server_addr[i];
        }
    }
    if (kavo_p2p_stun_msg_check(data, len, KAVO_P2P_STUN_IS_DATAGRAM | KAVO_P2P_STUN_NO_FINGERPRINT_CHECK) == 0) {
        peer->sent_stun_at.push_back(peer->link->now());
    }
    if (!peer->link->drop(p)) {
        peer->link->queue.push_back(std::move(p));
    }
    return 0;
}

// A peer with ufrag/password, role and tie-breaker; its candidates are
// added with add_host/add_relayed, its lines given to the other side with
// exchange().
inline void setup(Peer *peer, Link *link, const char *name, int role, uint64_t tie_breaker, const char *ufrag,
                  const char *password)
{
    peer->link = link;
    peer->name = name;
    link->peers.push_back(peer);
    kavo_ice_core_cfg cfg;
    cfg.user = peer;
    cfg.role = role;
    cfg.local_ufrag = ufrag;
    cfg.local_password = password;
    cfg.tie_breaker = tie_breaker;
    cfg.clock = link->clock;
    cfg.send = sim_send;
    cfg.on_state = [](void *user, int event) {
        auto *p = static_cast<Peer *>(user);
        p->events.emplace_back(p->link->now(), event);
    };
    cfg.on_rx_data = [](void *user, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *) {
        static_cast<Peer *>(user)->rx.emplace_back(reinterpret_cast<const char *>(data), len);
    };
    cfg.check_gathering = [](void *user) { static_cast<Peer *>(user)->core.gathering_complete = true; };
    cfg.kick = [](void *user) { static_cast<Peer *>(user)->kicked = true; };
    kavo_ice_core_init(&peer->core, cfg);
}

inline kavo_p2p_ice_cand *add_cand(Peer *peer, int kind, int type, const char *ip, uint16_t port)
{
    auto s = std::make_unique<kavo_p2p_ice_server>();
    s->kind = kind;
    const kavo_p2p_sockaddr a = addr(ip, port);
    kavo_p2p_ice_server *via = s.get();
    peer->servers.push_back(std::move(s));
    peer->server_addr.push_back(a);
    return kavo_ice_core_add_local(&peer->core, type, KAVO_ICE_CAND_USABLE, via, &a, &a);
}

inline void add_host(Peer *peer, const char *ip, uint16_t port)
{
    add_cand(peer, KAVO_ICE_SERVER_STUN, KAVO_P2P_ICE_CAND_HOST, ip, port);
}

inline void add_relayed(Peer *peer, const char *ip, uint16_t port)
{
    add_cand(peer, KAVO_ICE_SERVER_TURN, KAVO_P2P_ICE_CAND_RELAYED, ip, port);
}

// Every local line of `from` goes to `to`, then the end of candidates, and
// each gets the other's credentials.
inline void exchange(Peer *a, Peer *b)
{
    for (auto [from, to] : {std::pair<Peer *, Peer *>{a, b}, {b, a}}) {
        for (auto &c : from->core.local) {
            char line[1024];
            ASSERT_EQ(kavo_ice_cand_line(c.get(), line, sizeof line), 0);
            ASSERT_EQ(kavo_ice_core_add_remote_line(&to->core, line), 0) << line;
        }
        ASSERT_EQ(kavo_ice_core_add_remote_line(&to->core, ""), 0);
        kavo_ice_core_set_remote_cred(&to->core, from->core.cfg.local_ufrag.c_str(),
                                      from->core.cfg.local_password.c_str());
    }
}

inline bool connected(const Peer &p)
{
    return !p.events.empty() && p.events.front().second == 1;
}

inline bool failed(const Peer &p)
{
    for (auto &e : p.events) {
        if (e.second == -1) {
            return true;
        }
    }
    return false;
}

} // namespace ice_sim
