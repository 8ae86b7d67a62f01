// ICE protocol core: candidates, the check list and valid list, the
// connectivity checks and answers, the nomination and the keep-alives, and
// the agent's state machine. It does no I/O of its own: the clock and the
// send function are given by its owner (the ICE agent over real sockets, or
// a test over a simulated link), which also feeds received datagrams in and
// runs the state machine from its timer. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_stun_clock.h"
#include "kavo_p2p_stun_session.h"

struct kavo_p2p_stun_sock;
struct kavo_p2p_turn_sock;
struct kavo_p2p_ice_cand;

enum {
    KAVO_ICE_SERVER_STUN = 0,
    KAVO_ICE_SERVER_TURN = 1,
};

// One STUN or TURN server entry; its socket sends for the candidates it
// produced. The core only reads the kind and passes the entry back to the
// owner's send function.
struct kavo_p2p_ice_server {
    int kind = KAVO_ICE_SERVER_STUN;
    std::string username, credential, host;
    uint16_t port = 0;
    kavo_p2p_stun_sock *stun = nullptr;
    kavo_p2p_turn_sock *turn = nullptr;
    kavo_p2p_ice *agent = nullptr;
    kavo_p2p_ice_cand *server_cand = nullptr;
    bool has_server_cand = false;
    bool released = false;
};

enum {
    KAVO_ICE_CAND_USABLE = 1,
    KAVO_ICE_CAND_FAILED = 2,
};

struct kavo_p2p_ice_cand {
    int type = KAVO_P2P_ICE_CAND_HOST;
    int status = KAVO_ICE_CAND_USABLE;
    kavo_p2p_ice_server *transport = nullptr;
    uint32_t local_pref = 65535;
    char foundation[33] = {};
    uint32_t priority = 0;
    kavo_p2p_sockaddr addr{};
    kavo_p2p_sockaddr base{};
};

enum {
    KAVO_ICE_CHECK_WAITING = 0,
    KAVO_ICE_CHECK_IN_PROGRESS = 1,
    KAVO_ICE_CHECK_SUCCEEDED = 2,
    KAVO_ICE_CHECK_FAILED = 3,
};

struct kavo_ice_core;

struct kavo_p2p_ice_check {
    unsigned id = 0;
    int role = 0;
    kavo_ice_core *core = nullptr;
    kavo_p2p_ice_cand *local = nullptr;
    kavo_p2p_ice_cand *remote = nullptr;
    uint64_t priority = 0;
    int state = KAVO_ICE_CHECK_WAITING;
    bool nominated = false;
    kavo_p2p_stun_req *request = nullptr;
};

struct kavo_ice_core_cfg {
    void *user = nullptr;
    unsigned session = 0; // shown in every log line
    int role = KAVO_P2P_ICE_ROLE_CONTROLLED;
    std::string local_ufrag, local_password;
    uint32_t nomination_wait = 200;
    uint64_t tie_breaker = 0;
    uv_loop_t *loop = nullptr;
    kavo_p2p_stun_clock *clock = nullptr; // given: time and the session's timers run on it
    // The state machine's time in ms, if given; else the clock's, or the
    // wall clock without one.
    uint64_t (*now)(void *user) = nullptr;
    int (*send)(void *user, kavo_p2p_ice_server *via, const uint8_t *data, size_t len,
                const kavo_p2p_sockaddr *dst) = nullptr;
    void (*on_state)(void *user, int event) = nullptr;
    void (*on_rx_data)(void *user, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *src) = nullptr;
    // CANDIDATE entry: starts gathering; non-zero fails the agent.
    int (*gather)(void *user) = nullptr;
    // Each CHECK and CONNECTED run: reports gathering completion when due.
    void (*check_gathering)(void *user) = nullptr;
    // A check from a relayed candidate needs a TURN permission for the peer.
    void (*add_permission)(void *user, kavo_p2p_ice_server *via, const kavo_p2p_sockaddr *peer) = nullptr;
    // CONNECTED entry, after on_state: give up the unused TURN allocations.
    void (*on_connected)(void *user, kavo_p2p_ice_server *selected_via) = nullptr;
    // Something may move the state machine: run it again soon.
    void (*kick)(void *user) = nullptr;
};

struct kavo_ice_core {
    kavo_ice_core_cfg cfg;
    int role = KAVO_P2P_ICE_ROLE_CONTROLLED;
    std::string remote_ufrag, remote_password;
    std::vector<std::unique_ptr<kavo_p2p_ice_cand>> local, remote;
    std::vector<std::unique_ptr<kavo_p2p_ice_check>> checks, valid;
    unsigned check_counter = 0;
    kavo_p2p_ice_check *selected = nullptr;
    bool gathering_complete = false;
    bool remote_complete = false;
    bool nomination_sent = false;
    unsigned triggered_keepalive = 0;
    uint64_t first_valid_time = 0;
    int state = KAVO_P2P_ICE_STATE_CANDIDATE;
    bool entered = false;
    uint64_t entry_time = 0;
    uint32_t timeout = 0;
    uint64_t last_keepalive = 0;
    kavo_p2p_stun_session *sess = nullptr;
    kavo_p2p_ice_stats stats{};

    kavo_ice_core() = default;
    kavo_ice_core(const kavo_ice_core &) = delete;
    kavo_ice_core &operator=(const kavo_ice_core &) = delete;
    ~kavo_ice_core();
};

const char *const kIceSrc = "src/kavo_ice";

// Core life and inputs (kavo_ice_core.cpp).
void kavo_ice_core_init(kavo_ice_core *core, const kavo_ice_core_cfg &cfg);
uint64_t kavo_ice_core_now(const kavo_ice_core *core);
// Runs the state machine once (the owner's 50 ms timer, or at once after a kick).
void kavo_ice_core_run(kavo_ice_core *core);
// A datagram received on a server entry's socket.
void kavo_ice_core_on_rx(kavo_ice_core *core, kavo_p2p_ice_server *via, const uint8_t *data, size_t len,
                         const kavo_p2p_sockaddr *src);
int kavo_ice_core_set_remote_cred(kavo_ice_core *core, const char *ufrag, const char *password);
// Sends on the selected pair (CONNECTED only).
int kavo_ice_core_send(kavo_ice_core *core, const uint8_t *data, size_t len);

// Candidates and candidate lines (kavo_ice_cand.cpp).
uint32_t kavo_ice_cand_priority(int type, uint32_t local_pref);
// Appends a local candidate (a foundation of ten random digits) and pairs it
// when usable; null beyond the local cap.
kavo_p2p_ice_cand *kavo_ice_core_add_local(kavo_ice_core *core, int type, int status, kavo_p2p_ice_server *via,
                                           const kavo_p2p_sockaddr *addr, const kavo_p2p_sockaddr *base);
// "a=candidate:..." line of a local candidate into buf; 0, or 1000 for an
// address of another family or a too-small buffer.
int kavo_ice_cand_line(const kavo_p2p_ice_cand *cand, char *buf, size_t size);
// The peer's line: 0, -1 malformed (nothing changes), 1010 beyond the cap.
int kavo_ice_core_add_remote_line(kavo_ice_core *core, const char *text);

// Checks (kavo_ice_check.cpp).
uint64_t kavo_ice_pair_priority(int role, uint32_t local_prio, uint32_t remote_prio);
int kavo_ice_path_kind(const kavo_ice_core *core, const kavo_p2p_ice_check *check);
void kavo_ice_pair_cand(kavo_ice_core *core, bool local_side, kavo_p2p_ice_cand *cand);
void kavo_ice_recompute_for(kavo_ice_core *core, const kavo_p2p_ice_cand *remote);
int kavo_ice_perform_check(kavo_p2p_ice_check *check);
void kavo_ice_free_request(kavo_p2p_ice_check *check);
void kavo_ice_on_check_complete(kavo_p2p_stun_session *sess, void *token, kavo_p2p_stun_req *tmpl, int status,
                                const kavo_p2p_stun_msg *response, const kavo_p2p_sockaddr *src);
int kavo_ice_on_rx_request(kavo_p2p_stun_session *sess, void *token, const kavo_p2p_stun_msg *msg,
                           const kavo_p2p_sockaddr *src);
// Credentials of the core's STUN session (never changes the core).
int kavo_ice_get_cred(void *user, int received, int response, const kavo_p2p_str *username,
                      kavo_p2p_stun_cred *out);
// CHECK and CONNECTED handlers (kavo_ice_core.cpp): 0, 1 or 2.
int kavo_ice_check_state(kavo_ice_core *core);
int kavo_ice_connected_state(kavo_ice_core *core);
