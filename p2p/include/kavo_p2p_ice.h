// ICE agent: finds a working UDP path to one remote peer for one P2P
// session. It gathers host, server-reflexive and relayed candidates from the
// session's STUN and TURN servers, reports them as SDP candidate lines,
// takes the peer's lines and credentials, runs the connectivity checks and
// the nomination, and then carries the session's datagrams over the
// selected pair. Created by the session layer, one per session; runs on the
// P2P worker's libuv loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_sockaddr.h"
#include "kavo_p2p_status.h"

typedef struct uv_loop_s uv_loop_t;
struct kavo_p2p_ice;

enum {
    KAVO_P2P_ICE_ROLE_CONTROLLED = 1,
    KAVO_P2P_ICE_ROLE_CONTROLLING = 2,
    KAVO_P2P_ICE_SERVERS_MAX = 2048,
    // The peer's lines are capped: pairs grow with local x remote.
    KAVO_P2P_ICE_MAX_REMOTE_CANDS = 64,
    KAVO_P2P_ICE_MAX_LOCAL_CANDS = 16,
    KAVO_P2P_ICE_MAX_CHECKS = 256,
};

// Candidate types and states.
enum {
    KAVO_P2P_ICE_CAND_HOST = 0,
    KAVO_P2P_ICE_CAND_SRFLX = 1,
    KAVO_P2P_ICE_CAND_PRFLX = 2,
    KAVO_P2P_ICE_CAND_RELAYED = 3,
};

enum {
    KAVO_P2P_ICE_STATE_CANDIDATE = 0,
    KAVO_P2P_ICE_STATE_CHECK = 1,
    KAVO_P2P_ICE_STATE_CONNECTED = 2,
    KAVO_P2P_ICE_STATE_FAILED = 3,
};

struct kavo_p2p_ice_buf {
    const uint8_t *data;
    size_t length;
};

struct kavo_p2p_ice_opts {
    // A new local candidate's SDP line, or "" once gathering is complete.
    void (*on_candidate)(kavo_p2p_ice *agent, int status, const char *text);
    // 1 on reaching CONNECTED, -1 on reaching FAILED.
    void (*on_state)(kavo_p2p_ice *agent, int event);
    // A datagram that is not STUN from the selected or a valid pair's remote address.
    void (*on_rx_data)(kavo_p2p_ice *agent, kavo_p2p_ice_buf buf, const kavo_p2p_sockaddr *src);
    // The NAT type detector's verdict, or (10, -4) when the system has no IPv6.
    void (*on_nat_type)(kavo_p2p_ice *agent, int family, int nat_type);
    int role; // KAVO_P2P_ICE_ROLE_*
    uv_loop_t *loop;
    char local_ufrag[8];
    char local_password[32];
    uint32_t nomination_wait; // ms the controlling agent waits for a direct pair
    char ice_servers[KAVO_P2P_ICE_SERVERS_MAX + 1]; // JSON array of {"urls","username","credential"}
};

struct kavo_p2p_ice_stats {
    uint64_t connected_time;
    uint64_t first_direct_time;
    uint64_t first_relayed_time;
    uint32_t path_kind; // 1 direct, 2 relayed, 0 other
    char local_address[64];
    char remote_address[64];
};

int kavo_p2p_ice_create(const kavo_p2p_ice_opts *opts, kavo_p2p_ice **out);
int kavo_p2p_ice_destroy(kavo_p2p_ice *agent);
int kavo_p2p_ice_set_user_data(kavo_p2p_ice *agent, void *user);
void *kavo_p2p_ice_get_user_data(const kavo_p2p_ice *agent);
// One SDP candidate line of the peer; a text without "a=candidate:" marks
// the peer's candidates complete. 0, -1 for a malformed line, 1010 beyond the
// remote candidate cap, 1004 without arguments.
int kavo_p2p_ice_add_remote_cand(kavo_p2p_ice *agent, const char *text);
int kavo_p2p_ice_set_remote_cred(kavo_p2p_ice *agent, const char *ufrag, const char *password);
int kavo_p2p_ice_send(kavo_p2p_ice *agent, const uint8_t *data, size_t length);
int kavo_p2p_ice_get_stats(const kavo_p2p_ice *agent, kavo_p2p_ice_stats *out);
