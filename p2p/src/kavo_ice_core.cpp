// ICE core state machine (see kavo_ice_core.h): CANDIDATE, CHECK with the
// nomination, CONNECTED with the keep-alives, FAILED; the split of received
// datagrams between the STUN session and the data callback; sending on the
// selected pair.
#include <cinttypes>
#include <cstring>

#include "kavo_ice_core.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"

namespace {

// Longest stay in the check state, counted from its entry.
const uint32_t kCheckTimeoutMs = 30000;
// Pause between two keep-alives on the selected pair while connected.
const uint32_t kKeepaliveMs = 5000;
const uint32_t kFailedTimeoutMs = 30000;

// The order of the names must follow the numeric values of the states.
const char *state_name(int s)
{
    static const char *const names[] = {"CANDIDATE", "CHECK", "CONNECTED", "FAILED"};
    return s >= 0 && s <= 3 ? names[s] : "UNKNOWN";
}

// Next state for each state and handler result 0, 1, 2.
const int kTransition[4][3] = {
    {KAVO_P2P_ICE_STATE_CHECK, KAVO_P2P_ICE_STATE_FAILED, KAVO_P2P_ICE_STATE_CANDIDATE},
    {KAVO_P2P_ICE_STATE_CONNECTED, KAVO_P2P_ICE_STATE_FAILED, KAVO_P2P_ICE_STATE_CHECK},
    {KAVO_P2P_ICE_STATE_CONNECTED, KAVO_P2P_ICE_STATE_FAILED, KAVO_P2P_ICE_STATE_CONNECTED},
    {KAVO_P2P_ICE_STATE_FAILED, KAVO_P2P_ICE_STATE_FAILED, KAVO_P2P_ICE_STATE_FAILED},
};

// Outgoing path of the STUN session. The token is the transport that was handed to the session
// with the request, and it comes back here unchanged, so the owner knows where to send.
int send_msg(kavo_p2p_stun_session *sess, void *token, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst)
{
    auto *core = static_cast<kavo_ice_core *>(kavo_p2p_stun_session_get_user_data(sess));
    auto *via = static_cast<kavo_p2p_ice_server *>(token);
    return core->cfg.send ? core->cfg.send(core->cfg.user, via, data, len, dst) : KAVO_P2P_EFAILED;
}

// Received indications need no action, so they are accepted and ignored.
int no_indication(kavo_p2p_stun_session *, void *, const kavo_p2p_stun_msg *, const kavo_p2p_sockaddr *) { return 0; }

// Creates the session and ties it to the core. The handlers cast the user data to the core without
// a null test, so it must be set before the first packet is handled.
int make_session(kavo_ice_core *core)
{
    kavo_p2p_stun_session_cfg cfg;
    kavo_p2p_stun_session_cfg_default(&cfg);
    cfg.loop = core->cfg.loop;
    cfg.clock = core->cfg.clock;
    cfg.on_send_msg = send_msg;
    cfg.on_rx_request = kavo_ice_on_rx_request;
    cfg.on_request_complete = kavo_ice_on_check_complete;
    cfg.on_rx_indication = no_indication;
    cfg.use_fingerprint = 1;
    int rc = kavo_p2p_stun_session_create(&cfg, &core->sess);
    if (rc != 0) {
        return rc;
    }
    kavo_p2p_stun_session_set_user_data(core->sess, core);
    kavo_p2p_stun_cred_cb cb{};
    cb.user = core;
    cb.get_cred = kavo_ice_get_cred;
    return kavo_p2p_stun_session_set_credential(core->sess, &cb);
}

// True for an empty list as well, so a core without any pair fails once both candidate lists are
// complete.
bool all_checks_failed(const kavo_ice_core *core)
{
    for (const auto &c : core->checks) {
        if (c->state != KAVO_ICE_CHECK_FAILED) {
            return false;
        }
    }
    return true;
}

bool checks_pending(const kavo_ice_core *core)
{
    for (const auto &c : core->checks) {
        if (c->state == KAVO_ICE_CHECK_WAITING || c->state == KAVO_ICE_CHECK_IN_PROGRESS) {
            return true;
        }
    }
    return false;
}

// Picks the pair to use. Only the controlling side does this, and only once, since nomination_sent
// is not cleared again. A direct pair is taken at once; any other has to wait, which gives a
// direct one time to succeed.
void nominate(kavo_ice_core *core, uint64_t now)
{
    if (core->role != KAVO_P2P_ICE_ROLE_CONTROLLING || core->nomination_sent || core->valid.empty()) {
        return;
    }
    if (core->first_valid_time == 0) {
        // Zero means "not set", so a clock reading of 0 is stored as 1.
        core->first_valid_time = now ? now : 1;
    }
    kavo_p2p_ice_check *chosen = nullptr;
    // Takes the first direct pair in list order, where higher priorities are inserted first.
    for (auto &v : core->valid) {
        if (kavo_ice_path_kind(core, v.get()) == 1) {
            chosen = v.get();
            break;
        }
    }
    // Settles for a relayed or undecided pair after the wait, or earlier when nothing better can
    // come. With a nomination_wait of 2000 and the first valid pair at 1000, a relayed pair is
    // taken at 3000 at the latest call for that time.
    if (!chosen) {
        const bool waited = now - core->first_valid_time >= core->cfg.nomination_wait;
        const bool all_known = core->gathering_complete && core->remote_complete && !checks_pending(core);
        if (waited || all_known) {
            chosen = core->valid.front().get();
        }
    }
    // A valid entry may be under test again; it is then left for a later run.
    if (!chosen || chosen->state != KAVO_ICE_CHECK_SUCCEEDED) {
        return;
    }
    // The flag must be set before sending, as it is what adds USE-CANDIDATE. The same valid entry
    // is sent a second time, and it becomes the selected pair when that answer succeeds.
    chosen->nominated = true;
    chosen->state = KAVO_ICE_CHECK_WAITING;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %u check %u: try nominate\n", core->cfg.session, chosen->id);
    kavo_ice_perform_check(chosen);
    core->nomination_sent = true;
}

// Records when the first direct and the first relayed pair were seen to succeed. An undecided pair
// is not counted, but a later run looks at it again once its kind is known.
void note_stats_paths(kavo_ice_core *core, uint64_t now)
{
    for (auto &c : core->checks) {
        if (c->state != KAVO_ICE_CHECK_SUCCEEDED) {
            continue;
        }
        const int kind = kavo_ice_path_kind(core, c.get());
        if (kind == 1 && core->stats.first_direct_time == 0) {
            core->stats.first_direct_time = now;
        } else if (kind == 2 && core->stats.first_relayed_time == 0) {
            core->stats.first_relayed_time = now;
        }
    }
}

// A state's entry time is the `now` its run judges the time-out with: a
// second read of the clock can be later, and `now - entry_time` would wrap.
void enter(kavo_ice_core *core, uint64_t now, uint32_t timeout)
{
    core->entered = true;
    core->entry_time = now;
    core->timeout = timeout;
}

// Runs one step of the current state. The result is a column of kTransition: 0 moves on, 1 fails
// and 2 stays.
int run_state(kavo_ice_core *core)
{
    switch (core->state) {
    case KAVO_P2P_ICE_STATE_CANDIDATE:
        if (!core->entered) {
            enter(core, kavo_ice_core_now(core), 0);
            // Gathering is started once and not waited for. The result 0 leads straight to the
            // check state, where candidates are paired as they come in.
            if (core->cfg.gather && core->cfg.gather(core->cfg.user) != 0) {
                return 1;
            }
        }
        return 0;
    case KAVO_P2P_ICE_STATE_CHECK:
        return kavo_ice_check_state(core);
    case KAVO_P2P_ICE_STATE_CONNECTED:
        return kavo_ice_connected_state(core);
    // The failed state is final: it reports -1 once, on entry, and then stays.
    default:
        if (!core->entered) {
            enter(core, kavo_ice_core_now(core), kFailedTimeoutMs);
            if (core->cfg.on_state) {
                core->cfg.on_state(core->cfg.user, -1);
            }
        }
        return 2;
    }
}

} // namespace

kavo_ice_core::~kavo_ice_core()
{
    // The session goes first because it has been given pointers to the request blocks freed below.
    if (sess) {
        kavo_p2p_stun_session_destroy(sess);
    }
    for (auto *list : {&checks, &valid}) {
        for (auto &c : *list) {
            kavo_ice_free_request(c.get());
        }
    }
}

void kavo_ice_core_init(kavo_ice_core *core, const kavo_ice_core_cfg &cfg)
{
    core->cfg = cfg;
    // The role is copied because a conflict can change it, while cfg.role keeps the starting
    // value.
    core->role = cfg.role;
}

// The owner's clock has precedence, then the STUN clock, then the system time. Stored times are
// only comparable if the source stays the same for the life of the core.
uint64_t kavo_ice_core_now(const kavo_ice_core *core)
{
    if (core->cfg.now) {
        return core->cfg.now(core->cfg.user);
    }
    return core->cfg.clock ? kavo_p2p_stun_clock_now(core->cfg.clock) : kavo_p2p_misc_now_ms();
}

// Runs states until one of them stays where it is, so a single call can pass through several.
// Nothing here waits: a time-out is noticed only when the function is called again.
void kavo_ice_core_run(kavo_ice_core *core)
{
    for (;;) {
        const int result = run_state(core);
        const int next = kTransition[core->state][result];
        if (next == core->state) {
            return;
        }
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %u state change: %s -> %s\n", core->cfg.session,
                     state_name(core->state), state_name(next));
        core->state = next;
        // Makes the next state run its entry part.
        core->entered = false;
    }
}

// Sends waiting checks, nominates, and decides whether to connect, fail or stay. A single time is
// read at the top and used for the whole run.
int kavo_ice_check_state(kavo_ice_core *core)
{
    const uint64_t now = kavo_ice_core_now(core);
    if (!core->entered) {
        enter(core, now, kCheckTimeoutMs);
        if (make_session(core) != 0) {
            return 1;
        }
    }
    // Called ahead of the loop, so a pair that results from it is checked in the same run.
    if (core->cfg.check_gathering) {
        core->cfg.check_gathering(core->cfg.user);
    }
    // Our requests need the peer's ufrag and password. Until both are known the checks stay
    // waiting, but incoming requests can already be answered, as those use our own password.
    if (!core->remote_ufrag.empty() && !core->remote_password.empty()) {
        for (size_t i = 0; i < core->checks.size(); ++i) {
            // Performing may add checks (a failed send is final): index, not iterators.
            kavo_p2p_ice_check *c = core->checks[i].get();
            if (c->state == KAVO_ICE_CHECK_WAITING) {
                kavo_ice_perform_check(c);
            }
        }
        note_stats_paths(core, now);
        nominate(core, now);
    }
    if (core->selected) {
        // A selected pair can be back under test. Only success connects and only failure gives up;
        // while the answer is open, the time-out below still applies.
        if (core->selected->state == KAVO_ICE_CHECK_SUCCEEDED) {
            return 0;
        }
        if (core->selected->state == KAVO_ICE_CHECK_FAILED) {
            return 1;
        }
    } else if (core->gathering_complete && core->remote_complete && all_checks_failed(core)) {
        return 1;
    }
    // Entered at 1000, the state fails in the first run at 31000 or later.
    return now - core->entry_time >= core->timeout ? 1 : 2;
}

// Reports the path once on entry, then keeps it alive by repeating the check of the selected pair.
// Failure of that check is what ends the connection.
int kavo_ice_connected_state(kavo_ice_core *core)
{
    const uint64_t now = kavo_ice_core_now(core);
    if (!core->entered) {
        enter(core, now, kKeepaliveMs);
        core->last_keepalive = now;
        kavo_p2p_ice_check *sel = core->selected;
        if (sel) {
            core->stats.connected_time = now;
            // A snapshot taken on entry; it does not follow later changes of the pair or its kind.
            core->stats.path_kind = static_cast<uint32_t>(kavo_ice_path_kind(core, sel));
            kavo_p2p_sockaddr_print(&sel->local->addr, core->stats.local_address, sizeof core->stats.local_address,
                                    KAVO_P2P_SOCKADDR_PRINT_PORT);
            kavo_p2p_sockaddr_print(&sel->remote->addr, core->stats.remote_address,
                                    sizeof core->stats.remote_address, KAVO_P2P_SOCKADDR_PRINT_PORT);
            KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %u nominated check %d %s -> %s\n", core->cfg.session,
                         sel->id, core->stats.local_address, core->stats.remote_address);
        }
        // The state is reported before the transport, so the owner hears of the connection first.
        if (core->cfg.on_state) {
            core->cfg.on_state(core->cfg.user, 1);
        }
        if (core->cfg.on_connected && sel) {
            core->cfg.on_connected(core->cfg.user, sel->local->transport);
        }
    }
    if (core->cfg.check_gathering) {
        core->cfg.check_gathering(core->cfg.user);
    }
    if (!core->selected) {
        return 1;
    }
    if (core->selected->state == KAVO_ICE_CHECK_FAILED) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kIceSrc, "ice %d keepalive failed\n", core->cfg.session);
        return 1;
    }
    // A keep-alive is due when the interval is over or when a peer's check has asked for an early
    // one. With the last at 10000, the next regular one is due at 15000.
    if (core->triggered_keepalive != 1 && now - core->last_keepalive < core->timeout) {
        return 2;
    }
    core->last_keepalive = now;
    // Turns 1 into 2, which uses up the early keep-alive. Zero stays zero, so a first check from
    // the peer can still ask for it.
    core->triggered_keepalive *= 2;
    // With a request still out there is nothing to send, and kavo_ice_perform_check would refuse.
    // A failure is seen by the state test above in the next run.
    if (core->selected->state != KAVO_ICE_CHECK_IN_PROGRESS) {
        kavo_ice_perform_check(core->selected);
    }
    return 2;
}

// Splits the datagrams. Those that look like STUN go to the session, which calls back into the
// check handlers; the rest are data and need a known sender. Before the check state there is no
// session, and the datagram is dropped.
void kavo_ice_core_on_rx(kavo_ice_core *core, kavo_p2p_ice_server *via, const uint8_t *data, size_t len,
                         const kavo_p2p_sockaddr *src)
{
    if (!core->sess) {
        return;
    }
    if (kavo_p2p_stun_msg_check(data, len, KAVO_P2P_STUN_IS_DATAGRAM | KAVO_P2P_STUN_NO_FINGERPRINT_CHECK) == 0) {
        size_t parsed = 0;
        kavo_p2p_stun_session_on_rx_pkt(core->sess, via, data, len, &parsed, src);
        return;
    }
    // Data is accepted from the selected peer on the selected transport, or from the remote
    // address of any valid pair, as the peer may send on a pair we have not selected. Other
    // senders are dropped without notice.
    bool known = core->state == KAVO_P2P_ICE_STATE_CONNECTED && core->selected &&
                 core->selected->local->transport == via && kavo_p2p_sockaddr_cmp(&core->selected->remote->addr, src);
    for (size_t i = 0; !known && i < core->valid.size(); ++i) {
        known = kavo_p2p_sockaddr_cmp(&core->valid[i]->remote->addr, src);
    }
    if (known && core->cfg.on_rx_data) {
        core->cfg.on_rx_data(core->cfg.user, data, len, src);
    }
}

// Stores copies of the peer's credentials, each cut to 63 characters, and kicks the owner because
// waiting checks can now be sent. Null for either one changes nothing.
int kavo_ice_core_set_remote_cred(kavo_ice_core *core, const char *ufrag, const char *password)
{
    if (!ufrag || !password) {
        return KAVO_P2P_EINVAL;
    }
    core->remote_ufrag.assign(ufrag, strnlen(ufrag, 63));
    core->remote_password.assign(password, strnlen(password, 63));
    if (core->cfg.kick) {
        core->cfg.kick(core->cfg.user);
    }
    return 0;
}

// Sends data on the selected pair and returns the owner's result. A pair in progress is allowed
// because each keep-alive puts it into that state; refusing it would interrupt the data until the
// answer arrives.
int kavo_ice_core_send(kavo_ice_core *core, const uint8_t *data, size_t len)
{
    kavo_p2p_ice_check *sel = core->selected;
    if (core->state != KAVO_P2P_ICE_STATE_CONNECTED || !sel ||
        (sel->state != KAVO_ICE_CHECK_IN_PROGRESS && sel->state != KAVO_ICE_CHECK_SUCCEEDED) || !core->cfg.send) {
        return KAVO_P2P_EINVAL;
    }
    return core->cfg.send(core->cfg.user, sel->local->transport, data, len, &sel->remote->addr);
}
