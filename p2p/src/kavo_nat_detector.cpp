// NAT type detector (see kavo_p2p_nat_detector.h): the state machine
// (resolve, mapping tests, filtering tests, report) on a 200 ms timer, and
// the test machinery: one UDP socket and one STUN session per test state,
// Binding requests with CHANGE-REQUEST and a random magic.
#include "kavo_p2p_nat_detector.h"

#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_stun_session.h"
#include "kavo_p2p_udp.h"
#include "kavo_stun_timer.h"

namespace {

// Classifies the NAT by comparing the public addresses that two servers report, then by testing
// which of their answers get back in. Every state change happens in on_tick: lookup and STUN
// callbacks only store a result in the detector and restart the timer with no delay, so sockets
// and sessions are torn down from the tick and not from inside their own callbacks. Each handler
// does its setup on its first run, guarded by the entered flag, and is then polled until it
// advances or fails. Success and failure both end in CHECK_FAILED, from which the result is
// reported once.
const char *const kSrc = "src/kavo_nat_detector";
const size_t kRxSize = 2000;

// The values index kStateName and the rows of kNext, so all three must change together.
// CHECK_FAILED is the final state of a good run too: filtering advances into it, and it computes
// the type there.
enum State { CHECK_DNS = 0, CHECK_MAPPING = 1, CHECK_FILTERING = 2, CHECK_FAILED = 3 };
const char *const kStateName[] = {"CHECK_DNS", "CHECK_MAPPING", "CHECK_FILTERING", "CHECK_FAILED"};
// Next state by (state, handler result 0 advance / 1 fail / 2 stay).
const State kNext[4][3] = {
    {CHECK_MAPPING, CHECK_FAILED, CHECK_DNS},
    {CHECK_FILTERING, CHECK_FAILED, CHECK_MAPPING},
    {CHECK_FAILED, CHECK_FAILED, CHECK_FILTERING},
    {CHECK_FAILED, CHECK_FAILED, CHECK_FAILED},
};
enum { kAdvance = 0, kFail = 1, kStay = 2 };

// Flag bits of the CHANGE-REQUEST attribute: 2 asks the server to answer from its other port and 4
// from its other address, so 6 = 4 + 2 asks for both.
enum { kChangeNone = 0, kChangePort = 2, kChangeAddrPort = 6 };
// Indexes into the tests array. start_tests and expire_pending reach a test as first + i, so the M
// group and the F group must each stay contiguous; for example F1 + 1 = 4 is F2.
enum Test { M1 = 0, M2 = 1, M3 = 2, F1 = 3, F2 = 4, kTests = 5 };

} // namespace

// One lookup and its outcome. The lookup callback gets a pointer to this entry, so the detector
// must not be freed while resolver is still attached.
struct nat_server {
    kavo_p2p_sockaddr addr;
    kavo_p2p_lookup *resolver;
    int result; // 1 resolved, -1 failed, 0 pending
    kavo_p2p_nat_detector *owner;
};

// One Binding request and its outcome, passed to the session as the request's token. start_test
// clears the whole entry before use.
struct nat_test {
    kavo_p2p_sockaddr dst;
    int kind;
    kavo_p2p_nat_detector *det;
    int result; // 1 answered with MAPPED-ADDRESS, -1 failed, 0 pending
    // Filled only when result is 1.
    kavo_p2p_sockaddr mapped;
    // Non-null while the request is in flight. It is freed by the completion callback or, if that
    // has not run, by free_tests.
    kavo_p2p_stun_req *req;
};

// Allocated zeroed and released with free, without constructors or destructors, so its members
// must stay plain data for which all zeros is a valid start.
struct kavo_p2p_nat_detector {
    kavo_p2p_nat_detector_cfg cfg;
    nat_server server[2];
    nat_test tests[kTests];
    // The socket and the session live only during a mapping or filtering state; free_tests closes
    // both on the way out.
    uv_udp_t *udp;
    kavo_p2p_stun_session *sess;
    // Both partial types run from 1 to 3 once their tests have finished; 0 means not determined.
    int mapping_type;
    int filtering_type;
    int nat_type;
    // Tells check_failed that nat_type already holds an error code and must not be computed from
    // the partial types.
    bool error_set;
    kavo_stun_timer *timer;
    State state;
    // False until the current state's handler has done its one-time setup; on_tick clears it on
    // each transition.
    bool entered;
    uint64_t entry_ms;
    uint64_t timeout_ms;
    bool reported;
    void *user;
    uint8_t rx[kRxSize];
};

namespace {

void restart_timer(kavo_p2p_nat_detector *det) { kavo_stun_timer_start(det->timer, 0); }

void set_error(kavo_p2p_nat_detector *det, int type)
{
    det->nat_type = type;
    det->error_set = true;
}

// Measured from the state's entry. With an entry at 1000 ms and a limit of 3000 ms, it turns true
// at 4000 ms.
bool timed_out(const kavo_p2p_nat_detector *det)
{
    return kavo_stun_timer_now(det->timer) - det->entry_ms >= det->timeout_ms;
}

void enter(kavo_p2p_nat_detector *det, uint64_t timeout_ms)
{
    det->entered = true;
    det->entry_ms = kavo_stun_timer_now(det->timer);
    det->timeout_ms = timeout_ms;
}

// --- resolving -------------------------------------------------------------

void on_resolved(void *arg, int status, const addrinfo *res)
{
    auto *srv = static_cast<nat_server *>(arg);
    kavo_p2p_nat_detector *det = srv->owner;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "nat detector on dns resolved: status = %d\n", status);
    srv->resolver = nullptr;
    // Failure is assumed first, so a bad status and a result without a usable address both end as
    // -1.
    srv->result = -1;
    // The two entries share this callback, so the entry's own address tells which configured port
    // belongs to it.
    const uint16_t port = srv == &det->server[0] ? det->cfg.port1 : det->cfg.port2;
    if (status == 0 && kavo_p2p_lookup_first(res, det->cfg.bind_addr.family, port, &srv->addr)) {
        char text[64];
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "nat detector on dns resolved: server: %s\n",
                     kavo_p2p_sockaddr_print(&srv->addr, text, sizeof text,
                                             KAVO_P2P_SOCKADDR_PRINT_PORT | KAVO_P2P_SOCKADDR_PRINT_BRACKETS));
        srv->result = 1;
    }
    restart_timer(det);
}

int start_resolver(kavo_p2p_nat_detector *det, nat_server *srv, const char *host)
{
    srv->owner = det;
    srv->resolver = kavo_p2p_lookup_start(det->cfg.loop, host, det->cfg.bind_addr.family, on_resolved, srv, kSrc,
                                          "nat detector ");
    return srv->resolver ? 0 : -1;
}

// Keeps a running lookup from calling back into a detector that is about to be freed.
void detach_resolver(nat_server *srv)
{
    kavo_p2p_lookup_drop(srv->resolver);
    srv->resolver = nullptr;
}

int check_dns(kavo_p2p_nat_detector *det)
{
    if (!det->entered) {
        enter(det, KAVO_P2P_NAT_DNS_TIMEOUT_MS);
        if (start_resolver(det, &det->server[0], det->cfg.server1) != 0 ||
            start_resolver(det, &det->server[1], det->cfg.server2) != 0) {
            set_error(det, KAVO_P2P_NAT_TYPE_NOT_RUN);
            return kFail;
        }
    }
    // Tested before the time-out, so two answers that are in by the deadline tick still count as
    // success.
    if (det->server[0].result == 1 && det->server[1].result == 1) {
        return kAdvance;
    }
    if (det->server[0].result < 0 || det->server[1].result < 0 || timed_out(det)) {
        set_error(det, KAVO_P2P_NAT_TYPE_NO_ADDRESS);
        return kFail;
    }
    return kStay;
}

// --- test machinery --------------------------------------------------------

void free_tests(kavo_p2p_nat_detector *det)
{
    for (nat_test &t : det->tests) {
        if (t.req) {
            kavo_p2p_stun_session_cancel_request(det->sess, t.req);
            kavo_p2p_stun_msg_clear(&t.req->msg);
            std::free(t.req);
            t.req = nullptr;
        }
    }
    if (det->sess) {
        kavo_p2p_stun_session_destroy(det->sess);
        det->sess = nullptr;
    }
    kavo_p2p_udp_close(det->udp);
    det->udp = nullptr;
}

int sess_on_send(kavo_p2p_stun_session *sess, void *, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst)
{
    auto *det = static_cast<kavo_p2p_nat_detector *>(kavo_p2p_stun_session_get_user_data(sess));
    // The destination may be replaced when families differ. Only an IPv4 target from an IPv6
    // socket can be mapped, using the first server's resolved address as the NAT64 pattern; any
    // other mismatch is dropped.
    kavo_p2p_sockaddr to = *dst;
    if (dst->family != det->cfg.bind_addr.family &&
        (dst->family != AF_INET || det->cfg.bind_addr.family != AF_INET6 ||
         kavo_p2p_sockaddr_synthesize_nat64(dst, &det->server[0].addr, &to) != 0)) {
        // Reported as sent, so the test is not failed at once but is left to the request's
        // completion or the state's time-out.
        return 0; // no way to reach it from this socket
    }
    kavo_p2p_udp_send(det->udp, data, len, &to);
    return 0;
}

void sess_on_request_complete(kavo_p2p_stun_session *, void *token, kavo_p2p_stun_req *tmpl, int status,
                              const kavo_p2p_stun_msg *resp, const kavo_p2p_sockaddr *)
{
    auto *t = static_cast<nat_test *>(token);
    // Success needs both a zero status and a MAPPED-ADDRESS attribute; an answer without the
    // attribute counts as a failed test.
    const auto *mapped = status == 0 && resp ? reinterpret_cast<const kavo_p2p_stun_sockaddr_attr *>(
                                                   kavo_p2p_stun_msg_find_attr(resp, KAVO_P2P_STUN_ATTR_MAPPED_ADDR, 0))
                                             : nullptr;
    if (mapped) {
        kavo_p2p_sockaddr_copy(&t->mapped, &mapped->sockaddr);
        t->result = 1;
    } else {
        t->result = -1;
    }
    // Cleared before the request is freed, so that free_tests cannot cancel and free it a second
    // time.
    if (t->req == tmpl) {
        t->req = nullptr;
    }
    kavo_p2p_stun_msg_clear(&tmpl->msg);
    std::free(tmpl);
    restart_timer(t->det);
}

int get_cred(void *user, int, int, const kavo_p2p_str *, kavo_p2p_stun_cred *out)
{
    const auto *det = static_cast<const kavo_p2p_nat_detector *>(user);
    kavo_p2p_stun_cred_short_term(out, det->cfg.username, det->cfg.password);
    return 0;
}

// All datagrams share the one rx buffer. That works because on_recv finishes with a datagram
// before libuv asks for the next buffer.
void on_alloc_buf(uv_handle_t *h, size_t, uv_buf_t *buf)
{
    auto *det = static_cast<kavo_p2p_nat_detector *>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(det->rx), kRxSize);
}

void on_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned)
{
    auto *det = static_cast<kavo_p2p_nat_detector *>(h->data);
    kavo_p2p_sockaddr src;
    // libuv also calls with nread 0 and no address when there is nothing left to read, and with a
    // negative nread on errors; neither carries a datagram.
    if (!det || nread <= 0 || !addr || kavo_p2p_sockaddr_from_os(&src, addr) != 0) {
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "nat detector on_data_recvfrom nread:%ld, addr:%p\n",
                 static_cast<long>(nread), static_cast<const void *>(addr));
    const auto *p = reinterpret_cast<const uint8_t *>(buf->base);
    const size_t n = static_cast<size_t>(nread);
    if (kavo_p2p_stun_msg_check(p, n, KAVO_P2P_STUN_IS_DATAGRAM) != 0) {
        return;
    }
    // The type is the first two bytes in network order: 0x01 0x01 gives 0x0101, a Binding
    // response. The message check above must come first, as it vouches for the length. Anything
    // but a Binding answer is ignored.
    const uint16_t type = static_cast<uint16_t>(p[0] << 8 | p[1]);
    if (type == KAVO_P2P_STUN_BINDING_RESPONSE || type == KAVO_P2P_STUN_BINDING_ERROR_RESPONSE) {
        size_t parsed = 0;
        kavo_p2p_stun_session_on_rx_pkt(det->sess, nullptr, p, n, &parsed, &src);
    }
}

bool open_socket(kavo_p2p_nat_detector *det)
{
    det->udp = kavo_p2p_udp_open(det->cfg.loop, &det->cfg.bind_addr, det, kSrc);
    if (!det->udp) {
        return false;
    }
    const int rc = uv_udp_recv_start(det->udp, on_alloc_buf, on_recv);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "uv_udp_recv_start failed, ret = %d\n", rc);
        return false;
    }
    return true;
}

bool open_session(kavo_p2p_nat_detector *det)
{
    kavo_p2p_stun_session_cfg scfg;
    // The defaults must be filled in before the fields below, or they would overwrite them.
    kavo_p2p_stun_session_cfg_default(&scfg);
    scfg.loop = det->cfg.loop;
    scfg.clock = det->cfg.clock;
    scfg.on_send_msg = sess_on_send;
    scfg.on_request_complete = sess_on_request_complete;
    scfg.use_fingerprint = 0;
    do {
        kavo_p2p_misc_random_bytes(&scfg.magic, sizeof scfg.magic);
    } while (scfg.magic == KAVO_P2P_STUN_MAGIC); // classic requests, answered with MAPPED-ADDRESS
    if (kavo_p2p_stun_session_create(&scfg, &det->sess) != 0) {
        return false;
    }
    // Must be set before the first request goes out, since sess_on_send finds the detector, and
    // through it the socket, by this pointer.
    kavo_p2p_stun_session_set_user_data(det->sess, det);
    const kavo_p2p_stun_cred_cb cb{det, get_cred, nullptr};
    kavo_p2p_stun_session_set_credential(det->sess, &cb);
    return true;
}

// Sends one request. On success the request stays owned by the test entry until completion or
// free_tests; on failure it is released here and the entry's req is null again.
bool start_test(kavo_p2p_nat_detector *det, Test which, const kavo_p2p_sockaddr &dst, int change)
{
    nat_test &t = det->tests[which];
    std::memset(&t, 0, sizeof t);
    // Set before sending, because the completion callback reaches the timer through it.
    t.det = det;
    t.kind = which;
    t.dst = dst;
    t.req = static_cast<kavo_p2p_stun_req *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_req)));
    if (!t.req) {
        return false;
    }
    kavo_p2p_stun_msg_init(&t.req->msg, KAVO_P2P_STUN_BINDING_REQUEST, KAVO_P2P_STUN_MAGIC, nullptr);
    std::memset(t.req->msg.tsx_id, 0, sizeof t.req->msg.tsx_id);
    t.req->dst = dst;
    if (kavo_p2p_stun_msg_add_uint_attr(&t.req->msg, KAVO_P2P_STUN_ATTR_CHANGE_REQUEST,
                                        static_cast<uint32_t>(change)) != 0 ||
        kavo_p2p_stun_session_send_request(det->sess, &t, t.req) != 0) {
        kavo_p2p_stun_msg_clear(&t.req->msg);
        std::free(t.req);
        t.req = nullptr;
        return false;
    }
    return true;
}

// Makes the socket and session of a test state and sends its tests; false
// after logging what could not be made.
bool start_tests(kavo_p2p_nat_detector *det, Test first, const kavo_p2p_sockaddr *dst, const int *change,
                 unsigned count, const char *what)
{
    // A failure at any step leaves what was already made in the detector. The caller then returns
    // kFail, and on_tick frees it when leaving the state.
    if (!open_socket(det)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "create udp socket failed\n");
        return false;
    }
    if (!open_session(det)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "create stun session failed\n");
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!start_test(det, static_cast<Test>(first + i), dst[i], change[i])) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "create %s test failed\n", what);
            return false;
        }
    }
    return true;
}

// After the state's time-out every pending test counts as failed.
void expire_pending(kavo_p2p_nat_detector *det, Test first, unsigned count, const char *log_fmt)
{
    if (!timed_out(det)) {
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        nat_test &t = det->tests[first + i];
        if (t.result == 0) {
            t.result = -1;
            if (log_fmt) {
                KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, log_fmt, i + 1);
            }
        }
    }
}

// Sends three requests from one socket: to the first server, to the second server, and to the
// first server on another port. Sharing the local port is what makes the three mapped addresses
// comparable.
int check_mapping(kavo_p2p_nat_detector *det)
{
    if (!det->entered) {
        enter(det, KAVO_P2P_NAT_TEST_TIMEOUT_MS);
        kavo_p2p_sockaddr alt = det->server[0].addr;
        // The third target is the first server at port1 + 1; with port1 = 3478 that is port 3479,
        // so the server must answer there too.
        kavo_p2p_sockaddr_set_port(&alt, static_cast<uint16_t>(det->cfg.port1 + 1));
        const kavo_p2p_sockaddr dst[3] = {det->server[0].addr, det->server[1].addr, alt};
        const int change[3] = {kChangeNone, kChangeNone, kChangeNone};
        if (!start_tests(det, M1, dst, change, 3, "mapping")) {
            set_error(det, KAVO_P2P_NAT_TYPE_NOT_RUN);
            return kFail;
        }
    }
    expire_pending(det, M1, 3, "mapping test %u timeout\n");
    const nat_test *t = det->tests;
    if (t[M1].result == 1 && t[M2].result == 1 && t[M3].result == 1) {
        // The comparison of the first two answers takes precedence: if it is non-zero the type is
        // 1 and the third answer is not looked at. Otherwise the first and third answers decide
        // between 2 and 3.
        det->mapping_type = kavo_p2p_sockaddr_cmp(&t[M1].mapped, &t[M2].mapped)   ? 1
                            : kavo_p2p_sockaddr_cmp(&t[M1].mapped, &t[M3].mapped) ? 2
                                                                                  : 3;
        return kAdvance;
    }
    // All three answers are needed, so one failure ends the state without waiting for the others.
    if (t[M1].result < 0 || t[M2].result < 0 || t[M3].result < 0) {
        set_error(det, KAVO_P2P_NAT_TYPE_NO_MAPPING);
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "mapping test result: %d %d %d\n", t[M1].result, t[M2].result,
                     t[M3].result);
        return kFail;
    }
    return kStay;
}

// Runs on a new socket, because the mapping socket has already sent to both servers and may have
// opened the NAT's filter for the second. Here only the first server is contacted, and it is asked
// to answer from elsewhere.
int check_filtering(kavo_p2p_nat_detector *det)
{
    if (!det->entered) {
        enter(det, KAVO_P2P_NAT_TEST_TIMEOUT_MS);
        const kavo_p2p_sockaddr dst[2] = {det->server[0].addr, det->server[0].addr};
        const int change[2] = {kChangeAddrPort, kChangePort};
        if (!start_tests(det, F1, dst, change, 2, "filtering")) {
            set_error(det, KAVO_P2P_NAT_TYPE_NOT_RUN);
            return kFail;
        }
    }
    expire_pending(det, F1, 2, nullptr);
    const int f1 = det->tests[F1].result, f2 = det->tests[F2].result;
    // Unlike in mapping, a lost answer is itself a finding, so both tests must be settled, by an
    // answer, a failure or the time-out, before the type is chosen.
    if (f1 == 0 || f2 == 0) {
        return kStay;
    }
    if (f1 == 1 && f2 == 1) {
        det->filtering_type = 1;
    } else if (f2 == 1) {
        // Only the answer from the same address but another port came through, so the filter looks
        // at the address and not at the port.
        det->filtering_type = 2;
    } else {
        // Both lost, or only the changed-port answer lost: a filter that
        // drops a known server's other port cannot be called more open than
        // address-and-port dependent.
        det->filtering_type = 3;
    }
    return kAdvance;
}

// Settles the final type on its first run and stays here for good, which is what ends the loop in
// on_tick.
int check_failed(kavo_p2p_nat_detector *det)
{
    if (det->entered) {
        return kStay;
    }
    det->entered = true;
    if (!det->error_set) {
        if (det->mapping_type < 1 || det->mapping_type > 3 || det->filtering_type < 1 || det->filtering_type > 3) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "nat detector: mapping type = %d, filtering type = %d\n",
                         det->mapping_type, det->filtering_type);
            det->nat_type = KAVO_P2P_NAT_TYPE_NOT_RUN;
        } else {
            // Packs both types into 1 to 9. Mapping 2 with filtering 3 gives 3 * (2 - 1) + 3 = 6;
            // mapping 1 with filtering 1 gives 1.
            det->nat_type = 3 * (det->mapping_type - 1) + det->filtering_type;
        }
    }
    return kStay;
}

int run_state(kavo_p2p_nat_detector *det)
{
    switch (det->state) {
    case CHECK_DNS: return check_dns(det);
    case CHECK_MAPPING: return check_mapping(det);
    case CHECK_FILTERING: return check_filtering(det);
    default: return check_failed(det);
    }
}

void on_tick(void *arg)
{
    auto *det = static_cast<kavo_p2p_nat_detector *>(arg);
    // Re-armed before the work, since the report at the end may free the detector and nothing may
    // touch it after that.
    kavo_stun_timer_start(det->timer, KAVO_P2P_NAT_TICK_MS);
    // Runs on through transitions in the same tick, so a new state sends its requests at once
    // instead of waiting for the next tick.
    for (;;) {
        const int r = run_state(det);
        if (r == kStay) {
            break;
        }
        const State next = kNext[det->state][r];
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "nat detector state change: %s -> %s\n", kStateName[det->state],
                     kStateName[next]);
        // The next state opens its own socket and session in the same fields, so the old ones must
        // be released first or they would be lost. This also covers a setup that failed halfway.
        if (det->state == CHECK_MAPPING || det->state == CHECK_FILTERING) {
            free_tests(det);
        }
        det->state = next;
        det->entered = false;
    }
    if (det->state == CHECK_FAILED && !det->reported) {
        det->reported = true;
        if (det->cfg.on_nat_detected) {
            // Last: the owner may destroy the detector here.
            det->cfg.on_nat_detected(det, det->cfg.bind_addr.family, det->nat_type);
        }
    }
}

} // namespace

// Copies the configuration and arms the timer; the lookups start with the first tick. A null
// argument or a missing loop gives the same code as a failed allocation, and in that case *out is
// left untouched.
int kavo_p2p_nat_detector_create(const kavo_p2p_nat_detector_cfg *cfg, kavo_p2p_nat_detector **out)
{
    if (!cfg || !out || !cfg->loop) {
        return KAVO_P2P_ENOMEM;
    }
    *out = nullptr;
    // The precision limits the host names because the caller's strings have not been terminated
    // yet; that is done on the copy below.
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "create nat detector, server1:%.128s:%d, server2:%.128s:%d\n",
                 cfg->server1, cfg->port1, cfg->server2, cfg->port2);
    auto *det = static_cast<kavo_p2p_nat_detector *>(kavo_p2p_calloc(sizeof(kavo_p2p_nat_detector)));
    if (!det) {
        return KAVO_P2P_ENOMEM;
    }
    det->cfg = *cfg;
    det->cfg.server1[sizeof det->cfg.server1 - 1] = '\0';
    det->cfg.server2[sizeof det->cfg.server2 - 1] = '\0';
    det->cfg.username[sizeof det->cfg.username - 1] = '\0';
    det->cfg.password[sizeof det->cfg.password - 1] = '\0';
    det->state = CHECK_DNS;
    det->timer = kavo_stun_timer_create(cfg->loop, cfg->clock, on_tick, det);
    if (!det->timer) {
        std::free(det);
        return KAVO_P2P_ENOMEM;
    }
    kavo_stun_timer_start(det->timer, 0);
    *out = det;
    return 0;
}

// Accepts null and may be called from on_nat_detected. Destroying a detector before it has
// finished gives no report.
int kavo_p2p_nat_detector_destroy(kavo_p2p_nat_detector *det)
{
    if (!det) {
        return 0;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "nat detector destroy\n");
    // The lookups go first, as their callback writes into the detector and restarts its timer.
    detach_resolver(&det->server[0]);
    detach_resolver(&det->server[1]);
    kavo_stun_timer_destroy(det->timer);
    free_tests(det);
    std::free(det);
    return 0;
}

int kavo_p2p_nat_detector_set_user_data(kavo_p2p_nat_detector *det, void *user)
{
    if (!det) {
        return KAVO_P2P_ENOMEM;
    }
    det->user = user;
    return 0;
}

void *kavo_p2p_nat_detector_get_user_data(const kavo_p2p_nat_detector *det) { return det ? det->user : nullptr; }
