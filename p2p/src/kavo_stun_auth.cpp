// Authentication of received STUN messages: which messages carry
// MESSAGE-INTEGRITY, and the HMAC-SHA1 check of requests and responses
// against the credential's key (see kavo_p2p_stun_session.h).
#include <cstdio>
#include <cstring>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_stun_session.h"
#include "kavo_stun_attr.h"

namespace {

// Decides whether a received STUN message was signed with the key both peers hold. A request is
// first tied to a credential through its USERNAME, which the credential callback turns into an
// expected name and a key; a response is checked with the key its caller supplies. Both then meet
// in one HMAC check over the raw packet. A result of 0 means accepted, while 400 and 401 are STUN
// error codes.
const char *const kSrc = "src/kavo_stun_auth";

// Offset of MESSAGE-INTEGRITY in the packet, walking the received
// attributes; 0 when absent.
size_t find_msgint(const uint8_t *pkt, size_t len)
{
    const size_t end = KAVO_P2P_STUN_HEADER_LEN + kavo_stun_get16(pkt + 2);
    size_t pos = KAVO_P2P_STUN_HEADER_LEN;
    // The declared body must lie wholly inside len, so a truncated packet counts as having no
    // MESSAGE-INTEGRITY.
    while (pos + 4 <= end && end <= len) {
        if (kavo_stun_get16(pkt + pos) == KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
            // The attribute takes 24 bytes, a 4-byte header and the 20-byte HMAC. Offset 0 can
            // stand for absent because attributes start after the packet header.
            return pos + 24 <= end ? pos : 0;
        }
        pos += 4 + kavo_stun_pad4(kavo_stun_get16(pkt + pos + 2));
    }
    return 0;
}

int check_hmac(const uint8_t *pkt, size_t len, const uint8_t *key, size_t key_len)
{
    const size_t mi = find_msgint(pkt, len);
    if (mi == 0) {
        return 401;
    }
    const size_t body = kavo_stun_get16(pkt + 2);
    std::vector<uint8_t> copy(pkt, pkt + mi);
    // The HMAC was computed with a length field ending at MESSAGE-INTEGRITY, so whatever follows
    // it must be taken out of the length. With MESSAGE-INTEGRITY at 60 and an 8-byte FINGERPRINT
    // behind it the body is 72; as 84 < 92, the copy gets 60 - 20 + 24 = 64.
    if (mi + 24 < KAVO_P2P_STUN_HEADER_LEN + body) {
        kavo_stun_put16(copy.data() + 2, static_cast<uint16_t>(mi - KAVO_P2P_STUN_HEADER_LEN + 24));
    }
    uint8_t hmac[20];
    kavo_p2p_hmac_sha1(copy.data(), mi, key, key_len, hmac);
    return std::memcmp(hmac, pkt + mi + 4, 20) == 0 ? 0 : 401;
}

} // namespace

bool kavo_p2p_stun_auth_valid_for_msg(const kavo_p2p_stun_msg *msg)
{
    if (!msg || kavo_p2p_stun_is_indication(msg->type)) {
        return false;
    }
    if (!kavo_p2p_stun_is_error_response(msg->type)) {
        return true;
    }
    const auto *err = reinterpret_cast<const kavo_p2p_stun_errcode_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_ERROR_CODE, 0));
    if (!err) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "STUN error code attribute not present in error response\n");
        return true;
    }
    const uint32_t c = err->err_code;
    // These four can be sent before both sides agree on a key, so they carry no HMAC and none is
    // demanded of them.
    return !(c == 400 || c == 401 || c == 420 || c == 438);
}

int kavo_p2p_stun_authenticate_request(const uint8_t *pkt, size_t len, const kavo_p2p_stun_msg *msg,
                                       const kavo_p2p_str *username, const uint8_t *key, size_t key_len)
{
    if (!pkt || !msg || len < KAVO_P2P_STUN_HEADER_LEN) {
        return KAVO_P2P_EINVAL;
    }
    if (msg->attr_count == 0 || !kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "no msg integrity\n");
        return 400;
    }
    const auto *user = reinterpret_cast<const kavo_p2p_stun_string_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_USERNAME, 0));
    if (!user) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "no username\n");
        return 400;
    }
    // A null username is compared as an empty one, so it matches only an empty USERNAME.
    const size_t want = username ? username->length : 0;
    if (user->value.length != want || (want && std::memcmp(user->value.data, username->data, want) != 0)) {
        return 401;
    }
    return check_hmac(pkt, len, key, key_len);
}

int kavo_p2p_stun_authenticate_response(const uint8_t *pkt, size_t len, const kavo_p2p_stun_msg *msg,
                                        const uint8_t *key, size_t key_len)
{
    if (!pkt || !msg || len < KAVO_P2P_STUN_HEADER_LEN) {
        return KAVO_P2P_EINVAL;
    }
    if (!kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0)) {
        return 401;
    }
    if (kavo_stun_get16(pkt + 2) < 24) {
        return KAVO_P2P_EINSTUNMSGLEN;
    }
    if (msg->attr_count == 0) {
        return 400;
    }
    return check_hmac(pkt, len, key, key_len);
}

int kavo_p2p_stun_authenticate_received_request(const kavo_p2p_stun_cred_cb *cb, const uint8_t *pkt, size_t len,
                                                const kavo_p2p_stun_msg *msg)
{
    const auto *user = reinterpret_cast<const kavo_p2p_stun_string_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_USERNAME, 0));
    if (!user) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "authenticate_req failed, no username\n");
        return 401;
    }
    // The callback is asked only about names of 1 to 63 bytes.
    if (user->value.length == 0 || user->value.length >= 64) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "authenticate_req failed, invalid username\n");
        return 401;
    }
    kavo_p2p_stun_cred cred;
    std::memset(&cred, 0, sizeof cred);
    // The arguments 1 and 0 ask for the credential of a received request, not a response. A
    // missing callback counts as a failed lookup and ends in 401.
    const int rc = cb && cb->get_cred ? cb->get_cred(cb->user, 1, 0, &user->value, &cred) : KAVO_P2P_ENOMEM;
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "authenticate_req failed, get_cred = %d\n", rc);
        return 401;
    }
    const kavo_p2p_str expected{cred.username, std::strlen(cred.username)};
    return kavo_p2p_stun_authenticate_request(pkt, len, msg, &expected, cred.password, cred.password_len);
}

void kavo_p2p_stun_cred_short_term(kavo_p2p_stun_cred *out, const char *username, const char *password)
{
    out->type = KAVO_P2P_STUN_CRED_SHORT_TERM;
    std::snprintf(out->username, sizeof out->username, "%s", username);
    const size_t n = std::strlen(password);
    // The password is kept as bytes with a separate length, without a terminator, and is cut to
    // the buffer size. Fields of out not set here, such as realm and nonce, keep their old values.
    out->password_len = n > sizeof out->password ? sizeof out->password : n;
    std::memcpy(out->password, password, out->password_len);
}
