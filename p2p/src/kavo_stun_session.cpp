// STUN session (see kavo_p2p_stun_session.h): request, indication and
// response sending with the authentication attributes, client transactions,
// the long-term challenge retry, the response cache and the dispatch of
// received messages.
#include "kavo_p2p_stun_session.h"

#include <cstdlib>
#include <cstring>

#include "kavo_p2p_list.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_stun_tsx.h"
#include "kavo_stun_timer.h"

namespace {

// Runs the sending and receiving side of STUN over callbacks that move the bytes. Each outgoing
// message lives in a kavo_p2p_stun_tdata: a request waits on the pending list until its
// transaction completes, a response stays on the cached list until its timer fires, and an
// indication is freed at once. Received packets are decoded and routed by class; responses are
// matched to pending entries by transaction id, and repeated requests are answered from the cache
// before authentication. Credentials are fetched again for each request sent, which lets a retry
// after a challenge use the new realm and nonce.
const char *const kSrc = "src/kavo_stun_session";
const char *const kTsxSrc = "src/kavo_stun_transaction";
const char *const kDefaultSoftware = "kavo_p2p_sdk_v3.3.1";
const size_t kBufSize = 1500;
// Lowest rto given to a transaction, and also the default.
const uint16_t kMinRto = 20;

} // namespace

// One outgoing message with what is needed to send it again, match its answer and free it. Which
// fields are set depends on the class: tmpl and tsx for requests, timer for responses; an
// indication has none of these.
struct kavo_p2p_stun_tdata {
    kavo_p2p_list link;
    // Borrowed from the caller and handed back in on_request_complete, so it must stay valid while
    // the request is pending.
    kavo_p2p_stun_req *tmpl;
    kavo_p2p_stun_session *sess;
    kavo_p2p_stun_msg *msg;
    void *token;
    kavo_p2p_stun_tsx *tsx;
    uint8_t tsx_id[12];
    // The credential the message was sent with; a challenge is compared against its realm and
    // nonce.
    kavo_p2p_stun_cred cred;
    // Set to 1 for the resend after a challenge, which may not be followed by another.
    int retry;
    uint8_t *buf;
    size_t len;
    kavo_p2p_sockaddr dst;
    kavo_stun_timer *timer;
};

struct kavo_p2p_stun_session {
    kavo_p2p_stun_session_cfg cfg;
    void *user;
    kavo_p2p_stun_cred_cb cred_cb;
    kavo_p2p_list pending;
    kavo_p2p_list cached;
};

namespace {

kavo_p2p_stun_tdata *tdata_of(kavo_p2p_list *l) { return KAVO_P2P_LIST_ENTRY(l, kavo_p2p_stun_tdata, link); }

void tdata_free(kavo_p2p_stun_tdata *td)
{
    if (!td) {
        return;
    }
    // This also runs for entries on no list: their link points to itself, so unlinking changes
    // nothing.
    kavo_p2p_list_del(&td->link);
    // A tdata can be freed at whatever stage its setup stopped, so tsx, timer, msg and buf may
    // still be null.
    kavo_p2p_stun_tsx_destroy(td->tsx);
    kavo_stun_timer_destroy(td->timer);
    kavo_p2p_stun_msg_destroy(td->msg);
    std::free(td->buf);
    std::free(td);
}

kavo_p2p_stun_tdata *tdata_create(kavo_p2p_stun_session *sess, void *token, uint16_t type, uint8_t *tsx_id)
{
    auto *td = static_cast<kavo_p2p_stun_tdata *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_tdata)));
    if (!td) {
        return nullptr;
    }
    kavo_p2p_list_init(&td->link);
    td->sess = sess;
    td->token = token;
    // An all-zero tsx_id is filled with the new id, which is how a request template learns the id
    // that cancelling looks up later.
    if (kavo_p2p_stun_msg_create(type, sess->cfg.magic, tsx_id, &td->msg) != 0) {
        std::free(td);
        return nullptr;
    }
    std::memcpy(td->tsx_id, td->msg->tsx_id, 12);
    return td;
}

kavo_p2p_stun_tdata *find_tdata(kavo_p2p_list *list, uint32_t magic, const uint8_t *tsx_id)
{
    for (kavo_p2p_list *l = list->next; l != list; l = l->next) {
        kavo_p2p_stun_tdata *td = tdata_of(l);
        if (td->msg->magic == magic && std::memcmp(td->tsx_id, tsx_id, 12) == 0) {
            return td;
        }
    }
    return nullptr;
}

int get_cred(kavo_p2p_stun_session *sess, int received, int response, const kavo_p2p_str *username,
             kavo_p2p_stun_cred *out)
{
    std::memset(out, 0, sizeof *out);
    if (!sess->cred_cb.get_cred) {
        return 0; // no credentials: nothing is signed
    }
    return sess->cred_cb.get_cred(sess->cred_cb.user, received, response, username, out) == 0 ? 0 : 401;
}

int copy_attrs(kavo_p2p_stun_msg *dst, const kavo_p2p_stun_msg *src)
{
    for (unsigned i = 0; i < src->attr_count; ++i) {
        const int rc = kavo_p2p_stun_msg_add_attr2(dst, src->attr[i]);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int add_text(kavo_p2p_stun_msg *msg, uint16_t type, const char *text)
{
    const size_t n = std::strlen(text);
    // Empty text adds no attribute, so a credential without realm or nonce sends neither.
    return n ? kavo_p2p_stun_msg_add_string_attr(msg, type, text, n) : 0;
}

// Encoding recomputes the HMAC and CRC each time, so this serves both the first send and an answer
// repeated from the cache.
int encode_tdata(kavo_p2p_stun_tdata *td)
{
    const bool auth = kavo_p2p_stun_auth_valid_for_msg(td->msg);
    return kavo_p2p_stun_msg_encode(td->msg, td->buf, kBufSize, 0, auth ? td->cred.password : nullptr,
                                    auth ? td->cred.password_len : 0, &td->len);
}

void on_cache_expired(void *arg) { tdata_free(static_cast<kavo_p2p_stun_tdata *>(arg)); }

// Declared early because finish_and_send needs its address, while its own retry path leads back to
// finish_and_send.
void tsx_on_complete(kavo_p2p_stun_tsx *tsx, int status, const kavo_p2p_stun_msg *resp, const kavo_p2p_sockaddr *src);

int tsx_on_send(kavo_p2p_stun_tsx *tsx, const uint8_t *data, size_t len)
{
    auto *td = static_cast<kavo_p2p_stun_tdata *>(kavo_p2p_stun_tsx_get_user_data(tsx));
    // The callback is not tested here: kavo_p2p_stun_session_send_request refuses to start a
    // request without it.
    return td->sess->cfg.on_send_msg(td->sess, td->token, data, len, &td->dst);
}

// Adds the session's attributes, encodes and sends (all classes).
int finish_and_send(kavo_p2p_stun_session *sess, kavo_p2p_stun_tdata *td)
{
    // On failure the caller frees td. On success a request or response belongs to its list, while
    // an indication is still the caller's to free.
    td->buf = static_cast<uint8_t *>(kavo_p2p_malloc(kBufSize));
    if (!td->buf) {
        return KAVO_P2P_ENOMEM;
    }
    const uint16_t type = td->msg->type;
    const bool auth = kavo_p2p_stun_auth_valid_for_msg(td->msg);
    // Clearing the credential leaves neither username nor key, so an indication or a 401 answer
    // goes out unsigned.
    if (!auth) {
        std::memset(&td->cred, 0, sizeof td->cred);
    }
    int rc = add_text(td->msg, KAVO_P2P_STUN_ATTR_SOFTWARE, sess->cfg.software);
    if (rc == 0 && kavo_p2p_stun_is_request(type)) {
        rc = add_text(td->msg, KAVO_P2P_STUN_ATTR_USERNAME, td->cred.username);
        if (rc == 0) {
            rc = add_text(td->msg, KAVO_P2P_STUN_ATTR_REALM, td->cred.realm);
        }
        if (rc == 0) {
            rc = add_text(td->msg, KAVO_P2P_STUN_ATTR_NONCE, td->cred.nonce);
        }
    }
    // The encoder fixes this order: MESSAGE-INTEGRITY after the other attributes, then
    // FINGERPRINT, whose 0 is replaced during encoding. Without a username nothing is signed.
    if (rc == 0 && auth && td->cred.username[0]) {
        rc = kavo_p2p_stun_msg_add_msgint_attr(td->msg);
    }
    if (rc == 0 && sess->cfg.use_fingerprint) {
        rc = kavo_p2p_stun_msg_add_uint_attr(td->msg, KAVO_P2P_STUN_ATTR_FINGERPRINT, 0);
    }
    if (rc == 0) {
        rc = encode_tdata(td);
    }
    if (rc != 0) {
        return rc;
    }
    if (kavo_p2p_stun_is_indication(type)) {
        return sess->cfg.on_send_msg ? sess->cfg.on_send_msg(sess, td->token, td->buf, td->len, &td->dst)
                                     : KAVO_P2P_ENOMEM;
    }
    if (kavo_p2p_stun_is_response(type)) {
        td->timer = kavo_stun_timer_create(sess->cfg.loop, sess->cfg.clock, on_cache_expired, td);
        if (!td->timer) {
            return KAVO_P2P_ENOMEM;
        }
        kavo_stun_timer_start(td->timer, KAVO_P2P_STUN_RESPONSE_CACHE_MS);
        // Cached before sending, and the send result is ignored: if the answer is lost, the peer's
        // repeated request fetches it from here.
        kavo_p2p_list_add_tail(&td->link, &sess->cached);
        if (sess->cfg.on_send_msg) {
            sess->cfg.on_send_msg(sess, td->token, td->buf, td->len, &td->dst);
        }
        return 0;
    }
    const kavo_p2p_stun_tsx_cfg tcfg{KAVO_P2P_STUN_REQUEST_CLASS,
                                     sess->cfg.rto < kMinRto ? kMinRto : sess->cfg.rto, sess->cfg.loop,
                                     sess->cfg.clock};
    const kavo_p2p_stun_tsx_cb tcb{tsx_on_complete, tsx_on_send};
    if ((rc = kavo_p2p_stun_tsx_create(&tcfg, &tcb, &td->tsx)) != 0) {
        return rc == KAVO_P2P_EINVAL ? KAVO_P2P_ENOMEM : rc;
    }
    // This must precede the send, since tsx_on_send finds its tdata through it.
    kavo_p2p_stun_tsx_set_user_data(td->tsx, td);
    kavo_p2p_list_add_tail(&td->link, &sess->pending);
    return kavo_p2p_stun_tsx_send_msg(td->tsx, 1, td->buf, td->len);
}

int send_request(kavo_p2p_stun_session *sess, void *token, kavo_p2p_stun_req *tmpl, int retry)
{
    kavo_p2p_stun_tdata *td = tdata_create(sess, token, tmpl->msg.type, tmpl->msg.tsx_id);
    if (!td) {
        return KAVO_P2P_ENOMEM;
    }
    td->tmpl = tmpl;
    kavo_p2p_sockaddr_copy(&td->dst, &tmpl->dst);
    // Fetched for each send, so a retry can pick up the realm and nonce just passed to set_cred.
    int rc = get_cred(sess, 0, 0, nullptr, &td->cred);
    if (rc == 0) {
        rc = copy_attrs(td->msg, &tmpl->msg);
    }
    td->retry = retry;
    if (rc == 0) {
        rc = finish_and_send(sess, td);
    }
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "stun session send msg failed, ret = %d\n", rc);
        // This also takes td off the pending list if the send itself failed, so nothing stays
        // pending behind an error return.
        tdata_free(td);
    }
    return rc;
}

bool same_text(const kavo_p2p_stun_string_attr *a, const char *held)
{
    const size_t n = std::strlen(held);
    return a->value.length == n && (n == 0 || std::memcmp(a->value.data, held, n) == 0);
}

// A long-term request challenged with a new realm or nonce is sent once more;
// true when that retry went out (the old request then ends silently).
bool retry_challenge(kavo_p2p_stun_tdata *td, int status, const kavo_p2p_stun_msg *resp)
{
    kavo_p2p_stun_session *sess = td->sess;
    // Only the first attempt under a long-term credential is retried; td->retry stops an endless
    // exchange with a peer that answers each request with a new nonce.
    if ((status != 401 && status != 438) || td->cred.type != KAVO_P2P_STUN_CRED_LONG_TERM || !resp || td->retry) {
        return false;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kTsxSrc, "kavo_p2p_stun_tsx_on_complete: handle challenge\n");
    const auto *realm = reinterpret_cast<const kavo_p2p_stun_string_attr *>(
        kavo_p2p_stun_msg_find_attr(resp, KAVO_P2P_STUN_ATTR_REALM, 0));
    const auto *nonce = reinterpret_cast<const kavo_p2p_stun_string_attr *>(
        kavo_p2p_stun_msg_find_attr(resp, KAVO_P2P_STUN_ATTR_NONCE, 0));
    // If both values equal those already used, the credential itself was refused and sending it
    // again would change nothing. A 438 with the old realm and a new nonce passes.
    if (realm && nonce && (!same_text(realm, td->cred.realm) || !same_text(nonce, td->cred.nonce)) &&
        sess->cred_cb.set_cred && td->tmpl) {
        sess->cred_cb.set_cred(sess->cred_cb.user, realm->value.data, realm->value.length, nonce->value.data,
                               nonce->value.length);
        // A zero id makes tdata_create draw a new one: the retry is a separate transaction, and
        // the old entry is still pending under the old id.
        std::memset(td->tmpl->msg.tsx_id, 0, 12);
        if (send_request(sess, td->token, td->tmpl, 1) == 0) {
            return true;
        }
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kTsxSrc, "kavo_p2p_stun_tsx_on_complete: handle challenge failed\n");
    return false;
}

void tsx_on_complete(kavo_p2p_stun_tsx *tsx, int status, const kavo_p2p_stun_msg *resp, const kavo_p2p_sockaddr *src)
{
    auto *td = static_cast<kavo_p2p_stun_tdata *>(kavo_p2p_stun_tsx_get_user_data(tsx));
    kavo_p2p_stun_session *sess = td->sess;
    // The new tdata holds the same token and tmpl, so the caller hears only of the retry's
    // outcome.
    if (retry_challenge(td, status, resp)) {
        tdata_free(td);
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kTsxSrc, "kavo_p2p_stun_tsx_on_complete\n");
    // Off the pending list first: the callback may cancel or send others.
    kavo_p2p_list_del(&td->link);
    if (sess->cfg.on_request_complete) {
        sess->cfg.on_request_complete(sess, td->token, td->tmpl, status, resp, src);
    }
    // Destroys the transaction that is making this callback, so neither td nor tsx may be used
    // afterwards.
    tdata_free(td);
}

int on_incoming_response(kavo_p2p_stun_session *sess, const uint8_t *pkt, size_t len, const kavo_p2p_stun_msg *msg,
                         const kavo_p2p_sockaddr *src)
{
    kavo_p2p_stun_tdata *td = find_tdata(&sess->pending, sess->cfg.magic, msg->tsx_id);
    // An unmatched response, such as a second copy after completion, is logged but is no error.
    if (!td || msg->magic != sess->cfg.magic) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "on_incoming_response cant find tdata!\n");
        return 0;
    }
    // Checked only when the request had a key. The 401 and 438 challenges skip the HMAC, or
    // retry_challenge would never see them.
    if (td->cred.password_len > 0 && kavo_p2p_stun_auth_valid_for_msg(msg)) {
        kavo_p2p_stun_cred cred;
        if (get_cred(sess, 1, 1, nullptr, &cred) != 0) {
            return 401;
        }
        const int rc = kavo_p2p_stun_authenticate_response(pkt, len, msg, cred.password, cred.password_len);
        if (rc != 0) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc,
                         "on_incoming_response kavo_p2p_stun_authenticate_response status:%d!\n", rc);
            // The transaction stays pending, so an answer that fails the check does not end it and
            // a valid one can still arrive.
            return rc;
        }
    }
    // This can complete the request and free td, which must not be touched afterwards.
    return kavo_p2p_stun_tsx_on_rx_msg(td->tsx, msg, src);
}

int on_incoming_request(kavo_p2p_stun_session *sess, void *token, const uint8_t *pkt, size_t len,
                        const kavo_p2p_stun_msg *msg, const kavo_p2p_sockaddr *src)
{
    kavo_p2p_stun_tdata *cached =
        msg->magic == sess->cfg.magic ? find_tdata(&sess->cached, sess->cfg.magic, msg->tsx_id) : nullptr;
    if (cached) {
        // The peer retransmitted: it gets the very same answer again.
        if (encode_tdata(cached) == 0 && sess->cfg.on_send_msg) {
            // Goes to the address this packet came from, with the token of the first answer;
            // on_rx_request is not called again.
            sess->cfg.on_send_msg(sess, cached->token, cached->buf, cached->len, src);
        }
        return 0;
    }
    // A failure is only returned; no error response is sent from here. Without a get_cred callback
    // every request that gets this far ends in 401.
    const int rc = kavo_p2p_stun_authenticate_received_request(&sess->cred_cb, pkt, len, msg);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "authenticate_req ret = %d\n", rc);
        return rc;
    }
    return sess->cfg.on_rx_request ? sess->cfg.on_rx_request(sess, token, msg, src) : KAVO_P2P_ENOMEM;
}

} // namespace

void kavo_p2p_stun_session_cfg_default(kavo_p2p_stun_session_cfg *cfg)
{
    if (!cfg) {
        return;
    }
    std::memset(cfg, 0, sizeof *cfg);
    cfg->rto = kMinRto;
    cfg->magic = KAVO_P2P_STUN_MAGIC;
    std::strncpy(cfg->software, kDefaultSoftware, sizeof cfg->software - 1);
}

int kavo_p2p_stun_session_create(const kavo_p2p_stun_session_cfg *cfg, kavo_p2p_stun_session **out)
{
    if (!cfg || !out) {
        return KAVO_P2P_EINVAL;
    }
    auto *sess = static_cast<kavo_p2p_stun_session *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_session)));
    if (!sess) {
        return KAVO_P2P_ENOMEM;
    }
    sess->cfg = *cfg;
    // add_text runs strlen on this field, so an unterminated array from the caller is cut here.
    sess->cfg.software[sizeof sess->cfg.software - 1] = '\0';
    kavo_p2p_list_init(&sess->pending);
    kavo_p2p_list_init(&sess->cached);
    *out = sess;
    return 0;
}

int kavo_p2p_stun_session_destroy(kavo_p2p_stun_session *sess)
{
    if (!sess) {
        return KAVO_P2P_EINVAL;
    }
    while (!kavo_p2p_list_empty(&sess->pending)) {
        // tdata_free unlinks the head, so the loop advances. No completion is reported for
        // requests dropped here.
        tdata_free(tdata_of(sess->pending.next));
    }
    while (!kavo_p2p_list_empty(&sess->cached)) {
        tdata_free(tdata_of(sess->cached.next));
    }
    std::free(sess);
    return 0;
}

void kavo_p2p_stun_session_set_user_data(kavo_p2p_stun_session *sess, void *user)
{
    if (sess) {
        sess->user = user;
    }
}

void *kavo_p2p_stun_session_get_user_data(const kavo_p2p_stun_session *sess) { return sess ? sess->user : nullptr; }

int kavo_p2p_stun_session_set_credential(kavo_p2p_stun_session *sess, const kavo_p2p_stun_cred_cb *cb)
{
    if (!sess) {
        return KAVO_P2P_EINVAL;
    }
    if (cb) {
        sess->cred_cb = *cb;
    } else {
        std::memset(&sess->cred_cb, 0, sizeof sess->cred_cb);
    }
    return 0;
}

int kavo_p2p_stun_session_send_request(kavo_p2p_stun_session *sess, void *token, kavo_p2p_stun_req *tmpl)
{
    if (!sess || !tmpl) {
        return KAVO_P2P_EINVAL;
    }
    if (!sess->cfg.on_send_msg) {
        return KAVO_P2P_ENOMEM;
    }
    return send_request(sess, token, tmpl, 0);
}

int kavo_p2p_stun_session_send_indication(kavo_p2p_stun_session *sess, void *token, kavo_p2p_stun_req *tmpl)
{
    if (!sess || !tmpl) {
        return KAVO_P2P_EINVAL;
    }
    // Changes the caller's template: the class bits are replaced and the method is kept.
    tmpl->msg.type = static_cast<uint16_t>((tmpl->msg.type & ~KAVO_P2P_STUN_CLASS_MASK) |
                                           KAVO_P2P_STUN_INDICATION_CLASS);
    kavo_p2p_stun_tdata *td = tdata_create(sess, token, tmpl->msg.type, nullptr);
    if (!td) {
        return KAVO_P2P_ENOMEM;
    }
    kavo_p2p_sockaddr_copy(&td->dst, &tmpl->dst);
    if (copy_attrs(td->msg, &tmpl->msg) == 0) {
        // Best effort: with no answer to wait for, td is freed at once and 0 is returned even if
        // the send failed.
        finish_and_send(sess, td);
    }
    tdata_free(td);
    return 0;
}

int kavo_p2p_stun_session_respond(kavo_p2p_stun_session *sess, void *token, const kavo_p2p_stun_msg *request,
                                  const kavo_p2p_stun_req *extra, int code, const char *reason,
                                  const kavo_p2p_sockaddr *dst)
{
    if (!sess || !request || !dst) {
        return KAVO_P2P_EINVAL;
    }
    auto *td = static_cast<kavo_p2p_stun_tdata *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_tdata)));
    if (!td) {
        return KAVO_P2P_ENOMEM;
    }
    kavo_p2p_list_init(&td->link);
    td->sess = sess;
    td->token = token;
    kavo_p2p_sockaddr_copy(&td->dst, dst);
    int rc = get_cred(sess, 0, 1, nullptr, &td->cred);
    if (rc == 0) {
        rc = kavo_p2p_stun_msg_create_response(request, code, reason, &td->msg);
    }
    if (rc == 0) {
        // A repeat of the request is looked up in the cache by this copy of the id.
        std::memcpy(td->tsx_id, td->msg->tsx_id, 12);
        rc = extra ? copy_attrs(td->msg, &extra->msg) : 0;
    }
    if (rc == 0) {
        rc = finish_and_send(sess, td);
    }
    if (rc != 0) {
        tdata_free(td);
    }
    return rc;
}

int kavo_p2p_stun_session_retransmit_request(kavo_p2p_stun_session *sess, const kavo_p2p_stun_msg *msg)
{
    if (!sess || !msg) {
        return KAVO_P2P_EINVAL;
    }
    kavo_p2p_stun_tdata *td = find_tdata(&sess->pending, sess->cfg.magic, msg->tsx_id);
    return td ? kavo_p2p_stun_tsx_retransmit(td->tsx) : KAVO_P2P_EINVAL;
}

int kavo_p2p_stun_session_cancel_request(kavo_p2p_stun_session *sess, const kavo_p2p_stun_req *tmpl)
{
    if (!sess || !tmpl) {
        return KAVO_P2P_EINVAL;
    }
    // Matches the id that send_request left in tmpl, also after a challenge retry.
    kavo_p2p_stun_tdata *td = find_tdata(&sess->pending, sess->cfg.magic, tmpl->msg.tsx_id);
    if (!td) {
        return KAVO_P2P_EINVAL;
    }
    // Ends the transaction without calling on_request_complete.
    tdata_free(td);
    return 0;
}

int kavo_p2p_stun_session_on_rx_pkt(kavo_p2p_stun_session *sess, void *token, const uint8_t *pkt, size_t len,
                                    size_t *parsed_len, const kavo_p2p_sockaddr *src)
{
    if (!sess || !pkt) {
        return KAVO_P2P_EINVAL;
    }
    kavo_p2p_stun_msg *msg = nullptr;
    kavo_p2p_stun_msg *err = nullptr;
    int rc = kavo_p2p_stun_msg_decode(pkt, len, 0, &msg, parsed_len, &err);
    if (rc != 0) {
        // An error response exists only for a request that failed to decode. It is sent unsigned
        // and is not cached, and the decode error is still returned.
        if (err) {
            uint8_t out[kBufSize];
            size_t n = 0;
            if (kavo_p2p_stun_msg_encode(err, out, sizeof out, 0, nullptr, 0, &n) == 0 && sess->cfg.on_send_msg &&
                src) {
                sess->cfg.on_send_msg(sess, token, out, n, src);
            }
            kavo_p2p_stun_msg_destroy(err);
        }
        return rc;
    }
    if (!msg) {
        return KAVO_P2P_EFAILED;
    }
    if (kavo_p2p_stun_is_response(msg->type)) {
        rc = on_incoming_response(sess, pkt, len, msg, src);
    } else if (kavo_p2p_stun_is_indication(msg->type)) {
        rc = sess->cfg.on_rx_indication ? sess->cfg.on_rx_indication(sess, token, msg, src) : 0;
    } else {
        rc = on_incoming_request(sess, token, pkt, len, msg, src);
    }
    // The message lives only for this call, so handlers must copy what they want to keep.
    kavo_p2p_stun_msg_destroy(msg);
    return rc;
}
