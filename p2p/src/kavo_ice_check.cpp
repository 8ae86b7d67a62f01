// ICE connectivity checks (see kavo_ice_core.h): pairing and pair
// priorities, the Binding requests that test a pair and their results, the
// answers to the peer's checks with role conflicts and triggered checks, and
// the credentials of the core's STUN session.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_ice_core.h"
#include "kavo_p2p_log.h"

namespace {

using CheckList = std::vector<std::unique_ptr<kavo_p2p_ice_check>>;

void kick(kavo_ice_core *core)
{
    if (core->cfg.kick) {
        core->cfg.kick(core->cfg.user);
    }
}

// Descending priority; a new entry goes after the entries of equal priority.
void insert_sorted(CheckList &list, std::unique_ptr<kavo_p2p_ice_check> check)
{
    // Stops at the first entry of lower priority. Inserting 5 into 9, 5, 5, 2 puts it just before
    // the 2.
    auto pos = std::find_if(list.begin(), list.end(),
                            [&](const std::unique_ptr<kavo_p2p_ice_check> &c) { return c->priority < check->priority; });
    list.insert(pos, std::move(check));
}

// Needed after priorities change in bulk. Only the owning pointers move, so raw pointers to
// checks, such as core->selected, stay valid; entries of equal priority keep their order.
void resort(CheckList &list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const std::unique_ptr<kavo_p2p_ice_check> &a, const std::unique_ptr<kavo_p2p_ice_check> &b) {
                         return a->priority > b->priority;
                     });
}

// Stores the role together with the priority computed from it, since later recalculation uses the
// role of the check and not that of the core.
void set_priority(kavo_ice_core *core, kavo_p2p_ice_check *c)
{
    c->role = core->role;
    c->priority = kavo_ice_pair_priority(core->role, c->local->priority, c->remote->priority);
}

// Compares candidates by pointer, not by address, so it relies on each candidate being one object
// in the core's lists. Returns null when the pair is absent.
kavo_p2p_ice_check *find_check(CheckList &list, const kavo_p2p_ice_cand *local, const kavo_p2p_ice_cand *remote)
{
    for (auto &c : list) {
        if (c->local == local && c->remote == remote) {
            return c.get();
        }
    }
    return nullptr;
}

// Creates a check in the given list, either core->checks or core->valid, and returns a borrowed
// pointer, or null when that list is full. Insertion may shift other entries, so code that walks
// the list must use an index and not an iterator.
kavo_p2p_ice_check *new_check(kavo_ice_core *core, CheckList &list, kavo_p2p_ice_cand *local,
                              kavo_p2p_ice_cand *remote, bool nominated)
{
    if (list.size() >= KAVO_P2P_ICE_MAX_CHECKS) {
        return nullptr;
    }
    auto c = std::make_unique<kavo_p2p_ice_check>();
    c->id = core->check_counter++;
    c->core = core;
    c->local = local;
    c->remote = remote;
    c->nominated = nominated;
    // Must come before the insertion, which sorts by this value.
    set_priority(core, c.get());
    char a[64] = "", b[64] = "";
    kavo_p2p_sockaddr_print(&local->addr, a, sizeof a, KAVO_P2P_SOCKADDR_PRINT_PORT);
    kavo_p2p_sockaddr_print(&remote->addr, b, sizeof b, KAVO_P2P_SOCKADDR_PRINT_PORT);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "ice %u check %u: create [%s->%s]\n", core->cfg.session, c->id, a, b);
    kavo_p2p_ice_check *raw = c.get();
    insert_sorted(list, std::move(c));
    return raw;
}

void set_state(kavo_p2p_ice_check *c, int state)
{
    c->state = state;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "ice %u check %u: update status %u\n", c->core->cfg.session, c->id,
                 static_cast<unsigned>(state));
}

// Switches the core to the other role and ranks both lists again, because the priority of a pair
// depends on which side is controlling.
void change_role(kavo_ice_core *core, int role)
{
    if (core->role == role) {
        return;
    }
    core->role = role;
    for (CheckList *list : {&core->checks, &core->valid}) {
        for (auto &c : *list) {
            // A check under way keeps the role its request was sent with, since a 487 answer is
            // judged by it. If two requests sent as controlling both get 487, the first turns the
            // core to controlled and the second asks for controlled again, which changes nothing.
            // With the role overwritten, the second would turn it back.
            if (c->state != KAVO_ICE_CHECK_IN_PROGRESS) {
                set_priority(core, c.get());
            }
        }
        resort(*list);
    }
}

// The selection of the nominated pair.
void update_nominated(kavo_ice_core *core, kavo_p2p_ice_check *c)
{
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "ice %d update check: %d, priority %" PRIu64 "\n", core->cfg.session,
                 c->id, c->priority);
    // A successful pair without nomination is only logged. Both callers pass entries of the valid
    // list, so the selected pair is one of those.
    if (!c->nominated) {
        return;
    }
    // The first nominated pair is taken whatever its priority. A later one replaces it only with a
    // strictly higher priority, so equal pairs do not make the path flip.
    if (!core->selected) {
        core->selected = c;
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %d has first nominate check\n", core->cfg.session);
    } else if (c->priority > core->selected->priority) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %d nominated check updated, old check %d\n", core->cfg.session,
                     core->selected->id);
        core->selected = c;
    }
}

// Turns a good answer into a valid pair. The mapped address is where the peer saw our request come
// from, and it may differ from the address of the candidate that sent it. The valid pair is
// therefore built on the local candidate with the mapped address, and the check that was sent is
// marked as succeeded too.
void on_check_success(kavo_ice_core *core, kavo_p2p_ice_check *sent, const kavo_p2p_sockaddr *mapped)
{
    kavo_p2p_ice_cand *l = nullptr;
    // Address and base must both match: one mapped address seen from two bases means two different
    // candidates.
    for (auto &c : core->local) {
        if (kavo_p2p_sockaddr_cmp(&c->addr, mapped) && kavo_p2p_sockaddr_cmp(&c->base, &sent->local->base)) {
            l = c.get();
            break;
        }
    }
    // No local candidate has this address, so a translator on the way assigned it. It becomes a
    // peer-reflexive candidate on the same transport and base.
    if (!l) {
        l = kavo_ice_core_add_local(core, KAVO_P2P_ICE_CAND_PRFLX, KAVO_ICE_CAND_USABLE, sent->local->transport,
                                    mapped, &sent->local->base);
        if (!l) {
            return;
        }
    }
    // When the mapped address is that of the sending candidate, this finds the ordinary check of
    // the pair. It can still be another object than the one sent, because nominate sends an entry
    // of the valid list.
    kavo_p2p_ice_check *u = find_check(core->checks, l, sent->remote);
    if (!u) {
        u = new_check(core, core->checks, l, sent->remote, sent->nominated);
    }
    if (u) {
        set_state(u, KAVO_ICE_CHECK_SUCCEEDED);
    }
    set_state(sent, KAVO_ICE_CHECK_SUCCEEDED);
    kavo_p2p_ice_check *v = find_check(core->valid, l, sent->remote);
    if (!v) {
        // The nomination is read from the check now and not from the time of sending, because
        // handle_incoming_check may have set it while the request was under way.
        v = new_check(core, core->valid, l, sent->remote, u ? u->nominated : sent->nominated);
        if (!v) {
            return;
        }
        if (u) {
            // Gives the valid entry the number of its check, so that both appear under one id in
            // the log.
            v->id = u->id;
        }
        v->state = KAVO_ICE_CHECK_SUCCEEDED;
    } else if (u && u->nominated) {
        // The peer nominated the pair while our own check of it was under
        // way again (a triggered check after an earlier success).
        v->nominated = true;
    }
    update_nominated(core, v);
}

// The request's USERNAME is "<local ufrag>:<remote ufrag>"; true when it
// names our ufrag, with the peer's part in `peer`.
bool split_username(const kavo_ice_core *core, const kavo_p2p_str *username, std::string *peer)
{
    if (!username || !username->data) {
        return false;
    }
    // The search is bounded by the length, as a kavo_p2p_str is not read as a terminated string
    // here.
    const char *colon = static_cast<const char *>(std::memchr(username->data, ':', username->length));
    if (!colon) {
        return false;
    }
    const size_t head = static_cast<size_t>(colon - username->data);
    // The lengths are compared first, so memcmp stays inside both buffers. For "ab:cd" and our
    // ufrag "ab", head is 2 and the peer's part has 5 - 2 - 1 = 2 characters.
    if (head != core->cfg.local_ufrag.size() || std::memcmp(username->data, core->cfg.local_ufrag.data(), head) != 0) {
        return false;
    }
    peer->assign(colon + 1, username->length - head - 1);
    // The same limit that kavo_ice_core_set_remote_cred puts on a stored ufrag. On this failure
    // the output already holds the long text, so the caller must look at the result first.
    return peer->size() <= 63;
}

// What is kept of a request once it has been answered: the transport it came in by, a copy of the
// source address, the nomination flag, and the priority to use if the source turns out to be a new
// candidate.
struct IncomingCheck {
    kavo_p2p_ice_server *via;
    kavo_p2p_sockaddr src;
    bool nominated;
    uint32_t priority;
};

// Maps a request that has been answered to a local and a remote candidate, creating the remote one
// if its address is new. The pair is then either selected, when it has already succeeded and the
// peer nominates it, or put back to waiting so that the check state tests it from our side.
void handle_incoming_check(kavo_ice_core *core, const IncomingCheck &in)
{
    // Asks for one early keep-alive. The connected state acts on the value 1 and doubles it to 2,
    // so the next request finds 2 here and leaves it alone.
    if (core->triggered_keepalive == 0) {
        core->triggered_keepalive = 1;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc,
                 "baklog: ice %u process incoming check: tp type %u, nominate flag %u, role %u, src_addr %s\n",
                 core->cfg.session, in.via ? static_cast<unsigned>(in.via->kind) : 0u, in.nominated ? 1u : 0u,
                 static_cast<unsigned>(core->role), kavo_p2p_sockaddr_ntop(&in.src));
    kavo_p2p_ice_cand *local = nullptr;
    // Several candidates can share a transport. The usable one with the highest priority stands
    // for all of them, and the earliest wins among equals.
    for (auto &c : core->local) {
        if (c->transport == in.via && c->status == KAVO_ICE_CAND_USABLE && (!local || c->priority > local->priority)) {
            local = c.get();
        }
    }
    if (!local) {
        return;
    }
    kavo_p2p_ice_cand *remote = nullptr;
    for (auto &c : core->remote) {
        if (kavo_p2p_sockaddr_cmp(&c->addr, &in.src)) {
            remote = c.get();
            break;
        }
    }
    // The source was not signalled, or its line has not arrived yet. If the line comes later,
    // kavo_ice_core_add_remote_line finds this candidate by its address and corrects type and
    // priority.
    if (!remote) {
        if (core->remote.size() >= KAVO_P2P_ICE_MAX_REMOTE_CANDS) {
            return;
        }
        int type = KAVO_P2P_ICE_CAND_PRFLX;
        // An IPv6 source may be the NAT64 form of a relay's IPv4 address. Calling it relayed keeps
        // such a path from being taken for a direct one. Both lists are searched, since the relay
        // may be known from either side.
        if (in.src.family == AF_INET6) {
            for (auto *list : {&core->remote, &core->local}) {
                for (auto &c : *list) {
                    if (c->type == KAVO_P2P_ICE_CAND_RELAYED && kavo_p2p_sockaddr_nat64_match(&in.src, &c->addr)) {
                        type = KAVO_P2P_ICE_CAND_RELAYED;
                    }
                }
            }
        }
        auto c = std::make_unique<kavo_p2p_ice_cand>();
        c->type = type;
        c->transport = in.via;
        c->priority = in.priority;
        kavo_p2p_sockaddr_copy(&c->addr, &in.src);
        kavo_p2p_sockaddr_copy(&c->base, &in.src);
        remote = c.get();
        // The new candidate is not paired with the other local candidates; only the single check
        // below is made for it.
        core->remote.push_back(std::move(c));
    }
    kavo_p2p_ice_check *check = find_check(core->checks, local, remote);
    if (!check) {
        check = new_check(core, core->checks, local, remote, false);
        if (!check) {
            return;
        }
    }
    // A nomination sticks: a later request without the flag does not withdraw it.
    check->nominated = check->nominated || in.nominated;
    // The pair is proven already, so the nomination takes effect without another request. Valid
    // entries are matched by transport and not by local candidate, because theirs may be a
    // peer-reflexive one on the same transport.
    if (check->state == KAVO_ICE_CHECK_SUCCEEDED && in.nominated) {
        for (auto &v : core->valid) {
            if (v->local->transport == local->transport && v->remote == remote) {
                v->nominated = true;
                update_nominated(core, v.get());
            }
        }
    } else if (check->state != KAVO_ICE_CHECK_IN_PROGRESS) {
        // A failed check gets another chance here, and a succeeded one that is not being nominated
        // is tested again. A check in progress is left alone: its answer will pick up the
        // nomination flag set above.
        check->state = KAVO_ICE_CHECK_WAITING;
    }
}

// Relies on make_session having stored the core as the session's user data.
kavo_ice_core *core_of(kavo_p2p_stun_session *sess)
{
    return static_cast<kavo_ice_core *>(kavo_p2p_stun_session_get_user_data(sess));
}

} // namespace

// Computes 2^32 * min + 2 * max, plus 1 when the controlling side has the higher priority. As g
// always belongs to the controlling side, both ends rank a pair alike. With g = 5 and d = 3 the
// result is 3 * 2^32 + 11; swapped, it ends in + 10.
uint64_t kavo_ice_pair_priority(int role, uint32_t local_prio, uint32_t remote_prio)
{
    // Widened to 64 bits here, because shifting a 32-bit value by 32 would be undefined.
    const uint64_t g = role == KAVO_P2P_ICE_ROLE_CONTROLLING ? local_prio : remote_prio;
    const uint64_t d = role == KAVO_P2P_ICE_ROLE_CONTROLLING ? remote_prio : local_prio;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Returns 2 for a relayed path, 1 for a direct one and 0 while it is undecided. A peer-reflexive
// remote stays undecided until the peer's list is complete, because a later line may show that it
// is a relay. The answer for one check can therefore change over time.
int kavo_ice_path_kind(const kavo_ice_core *core, const kavo_p2p_ice_check *check)
{
    if ((check->local->transport && check->local->transport->kind == KAVO_ICE_SERVER_TURN) ||
        check->remote->type == KAVO_P2P_ICE_CAND_RELAYED) {
        return 2;
    }
    if (check->remote->type == KAVO_P2P_ICE_CAND_HOST || check->remote->type == KAVO_P2P_ICE_CAND_SRFLX) {
        return 1;
    }
    return core->remote_complete ? 1 : 0;
}

// Tries the given candidate against each one on the opposite side. The flag tells which side it
// belongs to, so that the local half is always first in the check.
void kavo_ice_pair_cand(kavo_ice_core *core, bool local_side, kavo_p2p_ice_cand *cand)
{
    auto &others = local_side ? core->remote : core->local;
    for (auto &o : others) {
        kavo_p2p_ice_cand *local = local_side ? cand : o.get();
        kavo_p2p_ice_cand *remote = local_side ? o.get() : cand;
        // One check per transport and remote candidate is enough, so a second local candidate on
        // the same transport adds none. The test runs inside the loop and sees the checks that
        // this call has just added.
        const bool pruned = std::any_of(core->checks.begin(), core->checks.end(), [&](const auto &c) {
            return c->local->transport == local->transport && c->remote == remote;
        });
        // Both sides must be usable and of one address family.
        if (pruned || local->status != KAVO_ICE_CAND_USABLE || remote->status != KAVO_ICE_CAND_USABLE ||
            local->addr.family != remote->addr.family || local->type == KAVO_P2P_ICE_CAND_PRFLX) {
            continue;
        }
        new_check(core, core->checks, local, remote, false);
    }
}

// To be called after the priority of a remote candidate has changed. It uses the role stored in
// each check, so a check in progress stays consistent with its request. Only the values change;
// the entries keep their places in the lists.
void kavo_ice_recompute_for(kavo_ice_core *core, const kavo_p2p_ice_cand *remote)
{
    for (CheckList *list : {&core->checks, &core->valid}) {
        for (auto &c : *list) {
            if (c->remote == remote) {
                c->priority = kavo_ice_pair_priority(c->role, c->local->priority, c->remote->priority);
            }
        }
    }
}

// May be called at any time, as it does nothing without a request. The message contents are
// released before the block that holds them, and the null pointer is what lets
// kavo_ice_perform_check send again.
void kavo_ice_free_request(kavo_p2p_ice_check *check)
{
    if (check->request) {
        kavo_p2p_stun_msg_clear(&check->request->msg);
        std::free(check->request);
        check->request = nullptr;
    }
}

// Sends one Binding request for the pair and moves the check to in progress. The request block
// belongs to the check until kavo_ice_on_check_complete frees it. Without a session, or with a
// request still out, it returns an error and leaves the state as it was; a failure to build or
// send the message makes the check failed.
int kavo_ice_perform_check(kavo_p2p_ice_check *check)
{
    kavo_ice_core *core = check->core;
    char a[64] = "", b[64] = "", r[64] = "";
    kavo_p2p_sockaddr_print(&check->local->addr, a, sizeof a, KAVO_P2P_SOCKADDR_PRINT_PORT);
    kavo_p2p_sockaddr_print(&check->local->base, b, sizeof b, KAVO_P2P_SOCKADDR_PRINT_PORT);
    kavo_p2p_sockaddr_print(&check->remote->addr, r, sizeof r, KAVO_P2P_SOCKADDR_PRINT_PORT);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "ice %u check %u: perform connectivity check, time = %llu\n",
                 core->cfg.session, check->id, static_cast<unsigned long long>(kavo_ice_core_now(core)));
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "ice %u check %u: [%s(%s) -> %s] status %d priority %" PRIu64
                 " nominated %d\n", core->cfg.session, check->id, a, b, r, check->state, check->priority,
                 check->nominated ? 1 : 0);
    if (!core->sess) {
        return KAVO_P2P_EFAILED;
    }
    // Comes before the request, because a TURN server drops datagrams from peers that have no
    // permission, and the answer would be lost.
    if (check->local->type == KAVO_P2P_ICE_CAND_RELAYED && core->cfg.add_permission) {
        core->cfg.add_permission(core->cfg.user, check->local->transport, &check->remote->addr);
    }
    // One request per check: a second would overwrite the pointer and lose the first block.
    if (check->request) {
        return KAVO_P2P_EFAILED;
    }
    auto *tmpl = static_cast<kavo_p2p_stun_req *>(std::calloc(1, sizeof(kavo_p2p_stun_req)));
    if (!tmpl) {
        return KAVO_P2P_ENOMEM;
    }
    kavo_p2p_stun_msg_init(&tmpl->msg, KAVO_P2P_STUN_BINDING_REQUEST, KAVO_P2P_STUN_MAGIC, nullptr);
    kavo_p2p_sockaddr_copy(&tmpl->dst, &check->remote->addr);
    // The way back from the session's completion callback to this check, which must therefore live
    // as long as the request.
    tmpl->owner = check;
    // Announces the priority this local candidate would have as a peer-reflexive one. A peer that
    // learns a new address from the request gives it this priority, as handle_incoming_check does
    // with requests from the other side.
    int rc = kavo_p2p_stun_msg_add_uint_attr(&tmpl->msg, KAVO_P2P_STUN_ATTR_PRIORITY,
                                             kavo_ice_cand_priority(KAVO_P2P_ICE_CAND_PRFLX, check->local->local_pref));
    if (rc == 0 && core->role == KAVO_P2P_ICE_ROLE_CONTROLLING) {
        // Only the controlling side sends the nomination. On the controlled side the same flag
        // just records what the peer asked for.
        if (check->nominated) {
            rc = kavo_p2p_stun_msg_add_empty_attr(&tmpl->msg, KAVO_P2P_STUN_ATTR_USE_CANDIDATE);
        }
        if (rc == 0) {
            rc = kavo_p2p_stun_msg_add_uint64_attr(&tmpl->msg, KAVO_P2P_STUN_ATTR_ICE_CONTROLLING,
                                                   core->cfg.tie_breaker);
        }
    } else if (rc == 0) {
        rc = kavo_p2p_stun_msg_add_uint64_attr(&tmpl->msg, KAVO_P2P_STUN_ATTR_ICE_CONTROLLED, core->cfg.tie_breaker);
    }
    check->request = tmpl;
    // Remembers the role that the request carries, so that a 487 answer can be judged even if the
    // core changes its role meanwhile.
    check->role = core->role;
    if (rc == 0) {
        rc = kavo_p2p_stun_session_send_request(core->sess, check->local->transport, tmpl);
    }
    if (rc != 0) {
        kavo_ice_free_request(check);
        set_state(check, KAVO_ICE_CHECK_FAILED);
        return rc;
    }
    check->state = KAVO_ICE_CHECK_IN_PROGRESS;
    return 0;
}

// Ends the request of a check. Status 0 is an answer, 487 a role conflict, and any other value a
// failure. The owner is kicked in each case, so that the state machine sees the new state.
void kavo_ice_on_check_complete(kavo_p2p_stun_session *sess, void *, kavo_p2p_stun_req *tmpl, int status,
                                const kavo_p2p_stun_msg *response, const kavo_p2p_sockaddr *src)
{
    kavo_ice_core *core = core_of(sess);
    auto *check = static_cast<kavo_p2p_ice_check *>(tmpl->owner);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "ice %u check %u: complete with status %d, time = %llu\n",
                 core->cfg.session, check->id, status, static_cast<unsigned long long>(kavo_ice_core_now(core)));
    // The check has been read from the request before this point, and the request must not be
    // touched after it. Freeing it first also lets the conflict branch send again at once.
    kavo_ice_free_request(check);
    if (status == 487) {
        // Takes the opposite of the role the request was sent with, not of the current role, so
        // several conflict answers lead to one change.
        change_role(core, check->role == KAVO_P2P_ICE_ROLE_CONTROLLING ? KAVO_P2P_ICE_ROLE_CONTROLLED
                                                                        : KAVO_P2P_ICE_ROLE_CONTROLLING);
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %u check %u: role conflict, try again\n", core->cfg.session,
                     check->id);
        // The check still counts as in progress here, so change_role has skipped it and its role
        // and priority must be set separately.
        set_priority(core, check);
        check->state = KAVO_ICE_CHECK_WAITING;
        kavo_ice_perform_check(check);
    } else if (status != 0) {
        set_state(check, KAVO_ICE_CHECK_FAILED);
    } else {
        const auto *xma = reinterpret_cast<const kavo_p2p_stun_sockaddr_attr *>(
            response ? kavo_p2p_stun_msg_find_attr(response, KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0) : nullptr);
        // Success needs an answer from the address the request went to, or from its NAT64 form. A
        // mapped address sent from elsewhere proves nothing about this pair.
        const bool from_peer = src && (kavo_p2p_sockaddr_cmp(src, &check->remote->addr) ||
                                       kavo_p2p_sockaddr_nat64_match(src, &check->remote->addr));
        if (xma && from_peer) {
            on_check_success(core, check, &xma->sockaddr);
        }
    }
    kick(core);
}

// Answers a check from the peer, then feeds it into the candidate lists. Requests of another type,
// or without a priority or a role attribute, are dropped with result 0. Our own role is not
// changed here; that happens when a request of ours is answered with 487.
int kavo_ice_on_rx_request(kavo_p2p_stun_session *sess, void *token, const kavo_p2p_stun_msg *msg,
                           const kavo_p2p_sockaddr *src)
{
    kavo_ice_core *core = core_of(sess);
    auto *via = static_cast<kavo_p2p_ice_server *>(token);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "ice %u on stun session rx request from %s\n", core->cfg.session,
                 kavo_p2p_sockaddr_ntop(src));
    const auto *prio = reinterpret_cast<const kavo_p2p_stun_uint_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_PRIORITY, 0));
    if (msg->type != KAVO_P2P_STUN_BINDING_REQUEST || !prio) {
        return 0;
    }
    const auto *controlling = reinterpret_cast<const kavo_p2p_stun_uint64_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_ICE_CONTROLLING, 0));
    const auto *controlled = reinterpret_cast<const kavo_p2p_stun_uint64_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_ICE_CONTROLLED, 0));
    IncomingCheck in{via, *src, false, prio->value};
    if (controlling && !controlled) {
        // Both sides claim to be controlling and the larger tie-breaker keeps the role. With 9
        // here and 4 at the peer we answer 487 and the peer gives way.
        if (core->role == KAVO_P2P_ICE_ROLE_CONTROLLING && core->cfg.tie_breaker >= controlling->value) {
            return kavo_p2p_stun_session_respond(sess, token, msg, nullptr, 487, nullptr, src);
        }
        in.nominated = kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_USE_CANDIDATE, 0) != nullptr;
    } else if (controlled) {
        // Both sides claim to be controlled and the smaller tie-breaker keeps that role. With 4
        // here and 9 at the peer we answer 487, so the side with 9 becomes controlling in this
        // case too.
        if (core->role == KAVO_P2P_ICE_ROLE_CONTROLLED && core->cfg.tie_breaker < controlled->value) {
            return kavo_p2p_stun_session_respond(sess, token, msg, nullptr, 487, nullptr, src);
        }
    } else {
        return 0;
    }
    kavo_p2p_stun_req extra{};
    kavo_p2p_stun_msg_init(&extra.msg, KAVO_P2P_STUN_BINDING_RESPONSE, KAVO_P2P_STUN_MAGIC, nullptr);
    // Tells the peer which address its request came from; its side compares this with its own
    // candidates.
    int rc = kavo_p2p_stun_msg_add_sockaddr_attr(&extra.msg, KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
    if (rc == 0) {
        rc = kavo_p2p_stun_session_respond(sess, token, msg, &extra, 0, nullptr, src);
    }
    kavo_p2p_stun_msg_clear(&extra.msg);
    // The answer has gone out already. Candidates and checks are touched only from the check state
    // on.
    if (core->state >= KAVO_P2P_ICE_STATE_CHECK) {
        handle_incoming_check(core, in);
    }
    kick(core);
    return rc;
}

// Supplies the credentials for four cases, by direction and by request or answer. A request and
// its answer are both keyed with the password of the side that receives the request, and the user
// name puts that side's ufrag first.
int kavo_ice_get_cred(void *user, int received, int response, const kavo_p2p_str *username,
                      kavo_p2p_stun_cred *out)
{
    auto *core = static_cast<kavo_ice_core *>(user);
    char name[64];
    if (!received && !response) {
        // Our request names the peer first. The peer sees its own ufrag in front, which is what
        // split_username expects on this side.
        std::snprintf(name, sizeof name, "%s:%s", core->remote_ufrag.c_str(), core->cfg.local_ufrag.c_str());
        kavo_p2p_stun_cred_short_term(out, name, core->remote_password.c_str());
    } else if (!received) {
        // Responses carry no USERNAME; a name is set so that they are signed.
        kavo_p2p_stun_cred_short_term(out, core->cfg.local_ufrag.c_str(), core->cfg.local_password.c_str());
    } else if (!response) {
        // The expected USERNAME names the signalled remote ufrag; before the
        // peer's credentials arrive, any peer part is accepted (the key is
        // still ours), and none of it is ever stored from here.
        std::string peer;
        if (!split_username(core, username, &peer)) {
            return 401;
        }
        if (!core->remote_ufrag.empty() && peer != core->remote_ufrag) {
            return 401;
        }
        std::snprintf(name, sizeof name, "%s:%s", core->cfg.local_ufrag.c_str(), peer.c_str());
        kavo_p2p_stun_cred_short_term(out, name, core->cfg.local_password.c_str());
    } else {
        // The peer signs its answer with its own password, so the remote one verifies it. The name
        // plays no part.
        kavo_p2p_stun_cred_short_term(out, "", core->remote_password.c_str());
    }
    return 0;
}
