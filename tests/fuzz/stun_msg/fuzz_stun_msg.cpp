// Fuzz target of the STUN message decoder: the packet check, decoding with
// the error response a request earns, re-encoding what was decoded, the
// integrity checks, and one STUN session (on a manual clock) that takes the
// datagram in as a socket would hand it over.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_stun_msg.h"
#include "kavo_p2p_stun_session.h"

namespace {

// The array also holds the closing NUL, so the uses below pass sizeof kKey - 1, which is 11 bytes.
const uint8_t kKey[] = "fuzz-secret";

// Gives the session the same user name and key as the direct integrity checks, whatever the
// request names, so one signed input fits both. The password is copied without a NUL; password_len
// alone marks its end.
int get_cred(void *, int, int, const kavo_p2p_str *, kavo_p2p_stun_cred *out)
{
    out->type = KAVO_P2P_STUN_CRED_SHORT_TERM;
    std::strcpy(out->username, "fuzz:user");
    std::memcpy(out->password, kKey, sizeof kKey - 1);
    out->password_len = sizeof kKey - 1;
    return 0;
}

// Answers from inside the receive callback; the response leaves through the session's send
// callback, drop().
int respond(kavo_p2p_stun_session *sess, void *, const kavo_p2p_stun_msg *msg, const kavo_p2p_sockaddr *src)
{
    return kavo_p2p_stun_session_respond(sess, nullptr, msg, nullptr, 0, nullptr, src);
}

// Reports success without sending, so the session carries on as after a real send and no socket is
// needed.
int drop(kavo_p2p_stun_session *, void *, const uint8_t *, size_t, const kavo_p2p_sockaddr *) { return 0; }

// Reads each byte of the decoded user name and software strings, so that a value pointing outside
// its buffer shows up under a sanitizer. The volatile sink keeps the compiler from removing the
// reads.
void touch(const kavo_p2p_stun_msg *m)
{
    volatile uint8_t sink = 0;
    for (unsigned i = 0; i < m->attr_count; ++i) {
        const kavo_p2p_stun_attr_hdr *a = m->attr[i];
        if (a->type == KAVO_P2P_STUN_ATTR_USERNAME || a->type == KAVO_P2P_STUN_ATTR_SOFTWARE) {
            const auto *s = reinterpret_cast<const kavo_p2p_stun_string_attr *>(a);
            for (size_t k = 0; k < s->value.length; ++k) {
                sink = sink + static_cast<uint8_t>(s->value.data[k]);
            }
        }
    }
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        kavo_p2p_log_set_quiet(1);
        return true;
    }();
    (void)quiet;
    // The result is ignored on purpose: the decoder below also gets packets that fail this check.
    kavo_p2p_stun_msg_check(data, size, KAVO_P2P_STUN_IS_DATAGRAM);
    kavo_p2p_stun_msg *msg = nullptr;
    kavo_p2p_stun_msg *err = nullptr;
    size_t parsed = 0;
    if (kavo_p2p_stun_msg_decode(data, size, 0, &msg, &parsed, &err) == 0) {
        touch(msg);
        const kavo_p2p_str user{const_cast<char *>("fuzz:user"), 9};
        kavo_p2p_stun_authenticate_request(data, size, msg, &user, kKey, sizeof kKey - 1);
        kavo_p2p_stun_authenticate_response(data, size, msg, kKey, sizeof kKey - 1);
        uint8_t out[1500];
        size_t n = 0;
        kavo_p2p_stun_msg_encode(msg, out, sizeof out, 0, kKey, sizeof kKey - 1, &n);
        kavo_p2p_stun_msg_destroy(msg);
    }
    // Tested apart from the decode result, because a message that fails to decode can still earn
    // an error response.
    if (err) {
        uint8_t out[1500];
        size_t n = 0;
        kavo_p2p_stun_msg_encode(err, out, sizeof out, 0, nullptr, 0, &n);
        kavo_p2p_stun_msg_destroy(err);
    }

    // Nothing here advances this clock, so no time passes for the session between the two
    // deliveries.
    kavo_p2p_stun_clock *clock = nullptr;
    kavo_p2p_stun_clock_create(&clock);
    kavo_p2p_stun_session_cfg cfg;
    kavo_p2p_stun_session_cfg_default(&cfg);
    cfg.clock = clock;
    cfg.use_fingerprint = 1;
    cfg.on_send_msg = drop;
    cfg.on_rx_request = respond;
    kavo_p2p_stun_session *sess = nullptr;
    kavo_p2p_stun_session_create(&cfg, &sess);
    const kavo_p2p_stun_cred_cb cb{nullptr, get_cred, nullptr};
    kavo_p2p_stun_session_set_credential(sess, &cb);
    kavo_p2p_sockaddr src;
    kavo_p2p_sockaddr_parse(&src, "192.0.2.1", 3478);
    // Unlike the decoder above, the session gets only packets that pass the check.
    if (kavo_p2p_stun_msg_check(data, size, KAVO_P2P_STUN_IS_DATAGRAM) == 0) {
        kavo_p2p_stun_session_on_rx_pkt(sess, nullptr, data, size, &parsed, &src);
        kavo_p2p_stun_session_on_rx_pkt(sess, nullptr, data, size, &parsed, &src); // cached answer
    }
    // The session was given a pointer to the clock, so it goes first.
    kavo_p2p_stun_session_destroy(sess);
    kavo_p2p_stun_clock_destroy(clock);
    return 0;
}
