// Relay handshake (see kavo_p2p_relay_tlv.h): the device's request and ack,
// the relay's response and complete, their AES-128-CBC bodies and the
// HMAC-SHA256 authorization signatures, and the TCP data wrapper.
#include <cjson/cJSON.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_relay_tlv.h"

namespace {

const char *const kSrc = "src/kavo_relay_session";
// HMAC-SHA256 gives 32 bytes and each takes two hex digits, so 32 * 2 = 64. Buffers that hold a
// signature add one byte for the NUL.
const size_t kSigHex = 64;

// Ties a cJSON tree to its scope, so the many early returns below release it. Strings such as
// valuestring live inside the tree and go with it; copy whatever has to outlast the function.
struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonFree>;
// Text printed by cJSON is a block of its own, apart from the tree, so it is released with free
// and not with cJSON_Delete.
struct CharFree {
    void operator()(char *p) const { std::free(p); }
};
using TextPtr = std::unique_ptr<char, CharFree>;
// Releases a TLV on each way out of the encoders and decoders, whether or not they succeeded.
struct TlvFree {
    void operator()(root_tlv_t *t) const { root_tlv_free(t); }
};
using TlvPtr = std::unique_ptr<root_tlv_t, TlvFree>;

// Copies exactly n bytes and ends them itself, because the signature is a slice from the middle of
// the authorization text and has no NUL of its own. The result is null when malloc fails;
// otherwise the session owns it until relay_session_clear_server.
char *dup_text(const char *p, size_t n)
{
    auto *s = static_cast<char *>(std::malloc(n + 1));
    if (s) {
        std::memcpy(s, p, n);
        s[n] = '\0';
    }
    return s;
}

// With client type 0 the local id is the device and the remote id the user; other values swap
// them. user_id has to stay the exact mirror, so that two peers with swapped ids and different
// types write the same devId and uId.
const char *dev_id(const kavo_relay_session *s) { return s->client_type == 0 ? s->local_id : s->remote_id; }
const char *user_id(const kavo_relay_session *s) { return s->client_type == 0 ? s->remote_id : s->local_id; }

// Builds the members that request and ack have in common; the callers add authorization, and the
// ack a status code. The caller owns the object, and s must not be null here.
cJSON *base_body(const kavo_relay_session *s, const char *method)
{
    cJSON *j = cJSON_CreateObject();
    if (!j) {
        return nullptr;
    }
    cJSON_AddNumberToObject(j, "clientType", s->client_type);
    cJSON_AddStringToObject(j, "method", method);
    cJSON_AddStringToObject(j, "devId", dev_id(s));
    cJSON_AddStringToObject(j, "uId", user_id(s));
    return j;
}

// Collects the differing bits of all n pairs and tests them once at the end, so the running time
// does not tell how many leading digits matched. For 'a' against 'b' the XOR is 0x61 ^ 0x62 =
// 0x03, and no later equal pair can clear it. Both texts need n readable bytes, so the length is
// checked before the call.
bool equal_const_time(const char *a, const char *b, size_t n)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) {
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// Copies a received string child into a bounded field.
bool take_string(const root_tlv_child *c, char *field, size_t size)
{
    // A child as long as the field would leave no room for the NUL: a 32-byte field takes at most
    // 31. Longer text is refused and not cut, since a cut id would be another id. Null is refused
    // too, which lets callers pass a lookup result straight in.
    if (!c || c->length >= size) {
        return false;
    }
    std::memcpy(field, c->value, c->length);
    field[c->length] = '\0';
    return true;
}

// Takes the relay's answer to our request: first the status code, then the shape of the
// authorization text, then the proof that the relay signed the random we sent. The stored server
// values and response_handled stay as they were until the signature matches, so a refused response
// does not block a later good one.
int handle_response(kavo_relay_session *s, const char *body)
{
    JsonPtr j(cJSON_Parse(body));
    if (!j) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "parse handshake response JSON failed\n");
        return RELAY_HS_FAIL;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(j.get(), "statuscode");
    // The status code is optional. If it is missing, not a number or not listed, 200 for example,
    // the signature check below decides alone.
    if (cJSON_IsNumber(code)) {
        switch (code->valueint) {
        case 400:
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "Bad Request 400\n");
            return RELAY_HS_FAIL;
        case 1000:
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "session occupied\n");
            return RELAY_HS_FAIL;
        case 1001:
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "session not exist\n");
            return RELAY_HS_FAIL;
        default:
            break;
        }
    }
    const cJSON *auth = cJSON_GetObjectItemCaseSensitive(j.get(), "authorization");
    if (!auth) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "not auth in handshake response\n");
        return RELAY_HS_FAIL;
    }
    if (!cJSON_IsString(auth) || !auth->valuestring) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "NULL pointer when parse auth\n");
        return RELAY_HS_FAIL;
    }
    const char *text = auth->valuestring;
    // The search for the random starts at the signature, so the order of the two is fixed and rnd
    // cannot lie before sig. That keeps the subtraction below from going negative.
    const char *sig = std::strstr(text, "signature=");
    const char *rnd = sig ? std::strstr(sig, ",random=") : nullptr;
    if (!sig || !rnd) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "NULL pointer when parse auth\n");
        return RELAY_HS_FAIL;
    }
    sig += std::strlen("signature=");
    // The signature ends at a comma, not at a NUL, so its length is the distance to it: in
    // "signature=ab,random=xy" it is 2. Everything after ",random=" up to the end of the text
    // counts as the random, here "xy".
    const size_t sig_len = static_cast<size_t>(rnd - sig);
    rnd += std::strlen(",random=");

    char expected[kSigHex + 1];
    // Both ends must build this text byte for byte alike, so the order of the parts and the colons
    // are part of the protocol. It ends in the random of the current request, so an answer to an
    // earlier random does not match.
    const std::string signed_text =
        std::string(s->username) + ":" + s->session_id + ":" + s->local_id + ":" + s->random;
    if (relay_session_auth_signature(s, signed_text.c_str(), expected) != 0) {
        return RELAY_HS_FAIL;
    }
    // The relay's signature is exactly the 64 hex digits of our HMAC; a
    // shorter text must not pass as a prefix.
    if (sig_len != kSigHex || !equal_const_time(sig, expected, kSigHex)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "hmac mismatch in handshake response (%zu chars)\n", sig_len);
        return RELAY_HS_FAIL;
    }
    // An earlier pair has to be released before its pointers are overwritten, or it would leak.
    relay_session_clear_server(s);
    // sig and rnd point into the JSON tree, which is deleted on return, so the session keeps
    // copies. The ack signs both values, hence a failed copy drops the pair and leaves
    // response_handled at 0.
    s->server_signature = dup_text(sig, sig_len);
    s->server_random = dup_text(rnd, std::strlen(rnd));
    if (!s->server_signature || !s->server_random) {
        relay_session_clear_server(s);
        return RELAY_HS_FAIL;
    }
    // From now on relay_session_handle_handshake drops further responses and lets a complete
    // through.
    s->response_handled = 1;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "handle tarvek handshake response success\n");
    return RELAY_HS_RESPONSE_OK;
}

// Ends the exchange. A body that cannot be parsed or lacks a member gives RELAY_HS_FAIL; a
// readable one that is not a "complete" with status 200 gives RELAY_HS_COMPLETE_REFUSED. Neither
// sets complete_handled, so a later complete is still examined.
int handle_complete(kavo_relay_session *s, const char *body)
{
    JsonPtr j(cJSON_Parse(body));
    if (!j) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "parse handshake complete body JSON failed\n");
        return RELAY_HS_FAIL;
    }
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(j.get(), "method");
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(j.get(), "statuscode");
    if (!method || !code) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake complete without method or statuscode");
        return RELAY_HS_FAIL;
    }
    // The type test must come before strcmp: for a number or an object valuestring is null.
    if (cJSON_IsString(method) && std::strcmp(method->valuestring, "complete") == 0 && cJSON_IsNumber(code) &&
        code->valueint == 200) {
        s->complete_handled = 1;
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "tarvek handshake complete 200 OK\n");
        return RELAY_HS_COMPLETE_OK;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake complete refused\n");
    return RELAY_HS_COMPLETE_REFUSED;
}

// Decrypts child 7 into `out` (RELAY_BODY_MAX + 1 bytes) as a NUL-ended
// text without its padding; 0 or -1.
int decrypt_body(kavo_relay_session *s, const root_tlv_child *ct, uint8_t *out)
{
    // CBC works on whole 16-byte blocks and padding adds at least one byte, so a valid body is
    // neither empty nor uneven: 40 bytes are refused, 48 go on. The upper limit keeps the plain
    // text inside out.
    if (ct->length == 0 || ct->length % 16 != 0 || ct->length > RELAY_BODY_MAX) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "cbc decrypt handshake error: %d\n", ct->length);
        return -1;
    }
    uint8_t iv[16];
    // mbedtls overwrites the IV it is given while it works, so it gets a copy and s->rx_iv keeps
    // the received value.
    std::memcpy(iv, s->rx_iv, sizeof iv);
    const int rc = mbedtls_aes_crypt_cbc(&s->aes_dec, MBEDTLS_AES_DECRYPT, ct->length, iv, ct->value, out);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "cbc decrypt handshake error: %d\n", rc);
        return -1;
    }
    // The last plain byte gives the number of padding bytes, 1 to 16. A count equal to the whole
    // length would mean an empty text and is refused too. With 32 bytes ending in 5 the NUL goes
    // to index 27, over the first padding byte, and 27 characters of JSON remain.
    const int n = out[ct->length - 1];
    if (n == 0 || n > 16 || n >= ct->length) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "padding size [%d] error when decrypt\n", n);
        return -1;
    }
    out[ct->length - n] = '\0';
    return 0;
}

} // namespace

// Has to succeed before handshakes are encoded or handled, as those calls test the two ready
// flags. Both keys come from the credential: tlv_key serves AES and the TLV signature, auth_key
// the authorization signatures.
int relay_session_setup_keys(kavo_relay_session *s, const char *credential)
{
    // Reads the ready flags and frees the server strings, so a session must be zeroed before its
    // first setup. On a repeated setup it releases the old contexts before they are initialised
    // again.
    relay_session_release(s);
    const mbedtls_md_info_t *sha = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!sha) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "get info of SHA256 failed\n");
        return -1;
    }
    mbedtls_md_init(&s->hmac);
    // The 1 makes mbedtls allocate the HMAC state, without which the later hmac calls fail.
    // hmac_ready is not yet set at this point, so relay_session_release would skip the context and
    // the error path frees it itself.
    if (mbedtls_md_setup(&s->hmac, sha, 1) != 0) {
        mbedtls_md_free(&s->hmac);
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "get info of SHA256 failed\n");
        return -1;
    }
    s->hmac_ready = 1;
    const size_t n = credential ? std::strlen(credential) : 0;
    // The key lengths are fixed at the full field size: a longer credential is cut and a shorter
    // one filled up with zeros, which then count as key bytes. Both ends have to do this alike.
    std::memset(s->tlv_key, 0, sizeof s->tlv_key);
    std::memcpy(s->tlv_key, credential, n < sizeof s->tlv_key ? n : sizeof s->tlv_key);
    s->tlv_key_len = sizeof s->tlv_key;
    std::memset(s->auth_key, 0, sizeof s->auth_key);
    std::memcpy(s->auth_key, credential, n < sizeof s->auth_key ? n : sizeof s->auth_key);
    s->auth_key_len = sizeof s->auth_key;
    mbedtls_aes_init(&s->aes_enc);
    mbedtls_aes_init(&s->aes_dec);
    // Set before the keys are loaded, so that the release on a failed key setup also frees both
    // AES contexts.
    s->aes_ready = 1;
    // AES needs a separate key schedule for each direction; both are made from the first 128 bits,
    // or 16 bytes, of tlv_key.
    if (mbedtls_aes_setkey_enc(&s->aes_enc, s->tlv_key, 128) != 0 ||
        mbedtls_aes_setkey_dec(&s->aes_dec, s->tlv_key, 128) != 0) {
        relay_session_release(s);
        return -1;
    }
    return 0;
}

// May be called repeatedly: the flags are reset and the string pointers become null, so a second
// call has nothing left to free.
void relay_session_release(kavo_relay_session *s)
{
    if (s->hmac_ready) {
        mbedtls_md_free(&s->hmac);
        s->hmac_ready = 0;
    }
    if (s->aes_ready) {
        mbedtls_aes_free(&s->aes_enc);
        mbedtls_aes_free(&s->aes_dec);
        s->aes_ready = 0;
    }
    relay_session_clear_server(s);
}

// free accepts null, so no test is needed. The null pointers prevent a second free and also make
// relay_session_encode_ack refuse until another response has been accepted.
void relay_session_clear_server(kavo_relay_session *s)
{
    std::free(s->server_signature);
    std::free(s->server_random);
    s->server_signature = nullptr;
    s->server_random = nullptr;
}

// Starts a new exchange and must run before relay_session_encode_request, which sends this random.
// Calling it between a request and its response makes that response fail the signature check.
// Clearing both flags lets the next response and complete pass the duplicate test.
void relay_session_new_random(kavo_relay_session *s)
{
    kavo_p2p_misc_random_string(s->random, sizeof s->random);
    s->response_handled = 0;
    s->complete_handled = 0;
    relay_session_clear_server(s);
}

// PKCS#7 padding: each added byte holds the number of added bytes. A length of 30 gets 2 bytes of
// value 2 and returns 32; a length of 32 gets a full block of 16 and returns 48, so the last byte
// is padding in either case. If the result exceeds cap, buf is left untouched.
int relay_session_pad(uint8_t *buf, size_t len, size_t cap)
{
    const size_t p = 16 - len % 16;
    if (!buf || len + p > cap) {
        return -1;
    }
    std::memset(buf + len, static_cast<int>(p), p);
    return static_cast<int>(len + p);
}

// Signs the text without its NUL and writes 64 hex digits and a NUL. The TLV code is handed the
// same s->hmac with a different key, so each signature has to begin with hmac_starts and auth_key,
// and one session must not be used from two threads at once.
int relay_session_auth_signature(kavo_relay_session *s, const char *text, char out[65])
{
    uint8_t mac[32];
    if (!s->hmac_ready || mbedtls_md_hmac_starts(&s->hmac, s->auth_key, s->auth_key_len) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "hmac starts error when handle handshake\n");
        return -1;
    }
    if (mbedtls_md_hmac_update(&s->hmac, reinterpret_cast<const uint8_t *>(text), std::strlen(text)) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "hmac update error when handle handshake\n");
        return -1;
    }
    if (mbedtls_md_hmac_finish(&s->hmac, mac) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "hmac finish error when handle handshake\n");
        return -1;
    }
    return kavo_p2p_misc_bin_to_hex(out, 65, mac, sizeof mac, 0);
}

// Common path of request and ack: pad and encrypt the JSON, then put it with the message type, IV,
// session id and username into a TLV signed with tlv_key. Every failure returns -1.
int relay_session_encode_handshake(kavo_relay_session *s, int msg_type, const char *json, uint8_t *buf, size_t cap,
                                   size_t *pos)
{
    if (!s || !json || !buf || !pos || !s->aes_ready || !s->hmac_ready) {
        return -1;
    }
    uint8_t iv[16];
    // A new IV for each message makes equal JSON give different cipher text. It travels in a child
    // of its own because the receiver cannot decrypt without it.
    kavo_p2p_misc_random_bytes(iv, sizeof iv);
    uint8_t work_iv[16];
    // Encryption changes the IV buffer it works on, so the copy is used up and iv still holds the
    // value to send.
    std::memcpy(work_iv, iv, sizeof iv);
    uint8_t plain[RELAY_BODY_MAX];
    const size_t len = std::strlen(json);
    // Leaves room for at least one padding byte. Whether the whole padding fits is decided by
    // relay_session_pad, whose -1 is caught below before the length is cast to size_t.
    if (len >= sizeof plain) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake pkt encrypt fail: %d\n", -1);
        return -1;
    }
    std::memcpy(plain, json, len);
    const int padded = relay_session_pad(plain, len, sizeof plain);
    uint8_t cipher[RELAY_BODY_MAX];
    if (padded < 0 || mbedtls_aes_crypt_cbc(&s->aes_enc, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(padded), work_iv,
                                            plain, cipher) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "cbc enc handshake packet error\n");
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake pkt encrypt fail: %d\n", -1);
        return -1;
    }
    TlvPtr tlv(root_tlv_create(RELAY_TLV_HANDSHAKE, &s->hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                               s->tlv_key, s->tlv_key_len));
    if (!tlv) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "create root tlv for handshake fail\n");
        return -1;
    }
    // The child is declared as 2 bytes long, so the value needs a 16-bit variable; a pointer to
    // the int would expose only part of it.
    const uint16_t type = static_cast<uint16_t>(msg_type);
    root_tlv_add(tlv.get(), RELAY_CHILD_MSG_TYPE, 2, &type, RELAY_KIND_U16);
    root_tlv_add(tlv.get(), RELAY_CHILD_IV, 16, iv, RELAY_KIND_BYTES);
    root_tlv_add(tlv.get(), RELAY_CHILD_SESSION_ID, static_cast<uint16_t>(std::strlen(s->session_id)), s->session_id,
                 RELAY_KIND_STRING);
    root_tlv_add(tlv.get(), RELAY_CHILD_USERNAME, static_cast<uint16_t>(std::strlen(s->username)), s->username,
                 RELAY_KIND_STRING);
    root_tlv_add(tlv.get(), RELAY_CHILD_BODY, static_cast<uint16_t>(padded), cipher, RELAY_KIND_BYTES);
    const int rc = root_tlv_encode_signed(tlv.get(), buf, cap, pos);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "root tlv encode fail: %d\n", rc);
        return -1;
    }
    return 0;
}

// The first message of an exchange. It carries only the random, which the relay has to sign in its
// response.
int relay_session_encode_request(kavo_relay_session *s, uint8_t *buf, size_t cap, size_t *pos)
{
    JsonPtr j(base_body(s, "request"));
    if (!j) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake request JSON error\n");
        return -1;
    }
    const std::string auth = std::string("random=") + s->random;
    cJSON_AddStringToObject(j.get(), "authorization", auth.c_str());
    TextPtr text(cJSON_PrintUnformatted(j.get()));
    if (!text) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake request JSON to string error");
        return -1;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "handshake request:[%s]\n", text.get());
    return relay_session_encode_handshake(s, RELAY_MSG_REQUEST, text.get(), buf, cap, pos);
}

// Answers an accepted response by proving that this side holds the key as well.
int relay_session_encode_ack(kavo_relay_session *s, uint8_t *buf, size_t cap, size_t *pos)
{
    // Both are set only by an accepted response, so an ack cannot be built before one.
    if (!s->server_signature || !s->server_random) {
        return -1;
    }
    // Where the response signed our random, the ack signs the relay's signature and random, which
    // ties it to that one response.
    const std::string signed_text = std::string(s->username) + ":" + s->session_id + ":" + s->local_id + ":" +
                                    s->server_signature + ":" + s->server_random;
    char sig[kSigHex + 1];
    if (relay_session_auth_signature(s, signed_text.c_str(), sig) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "hmac finish error when send handshake ack\n");
        return -1;
    }
    JsonPtr j(base_body(s, "ack"));
    if (!j) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake ack JSON error\n");
        return -1;
    }
    cJSON_AddNumberToObject(j.get(), "statuscode", 200);
    const std::string auth = std::string("signature=") + sig;
    cJSON_AddStringToObject(j.get(), "authorization", auth.c_str());
    TextPtr text(cJSON_PrintUnformatted(j.get()));
    if (!text) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake ack JSON to string error");
        return -1;
    }
    return relay_session_encode_handshake(s, RELAY_MSG_ACK, text.get(), buf, cap, pos);
}

// Entry point for received handshake bytes. The TLV signature is verified first, so no value from
// a packet that fails it reaches the session; then the children are checked, repeats dropped and
// the body decrypted for one of the two handlers.
int relay_session_handle_handshake(kavo_relay_session *s, const uint8_t *bytes, size_t count)
{
    if (!s || !s->hmac_ready || !s->aes_ready) {
        return RELAY_HS_FAIL;
    }
    TlvPtr tlv(root_tlv_create(RELAY_TLV_HANDSHAKE, &s->hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                               s->tlv_key, s->tlv_key_len));
    if (!tlv || root_tlv_decode_verify(tlv.get(), bytes, count) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "decode handshake tlv fail\n");
        return RELAY_HS_FAIL;
    }
    const root_tlv_child *type = root_tlv_find(tlv.get(), RELAY_CHILD_MSG_TYPE);
    const root_tlv_child *iv = root_tlv_find(tlv.get(), RELAY_CHILD_IV);
    const root_tlv_child *ct = root_tlv_find(tlv.get(), RELAY_CHILD_BODY);
    // The lengths are tested before the values are used, since the code below reads two bytes of
    // the type and copies a full IV. The ids are copied only when the tests before them have
    // passed.
    if (!type || type->length != 2 || !iv || iv->length != sizeof s->rx_iv || !ct ||
        !take_string(root_tlv_find(tlv.get(), RELAY_CHILD_SESSION_ID), s->rx_session_id, sizeof s->rx_session_id) ||
        !take_string(root_tlv_find(tlv.get(), RELAY_CHILD_USERNAME), s->rx_username, sizeof s->rx_username)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "handshake children missing or longer than their fields\n");
        return RELAY_HS_FAIL;
    }
    // High byte first: the bytes 0x01 0x02 give 1 << 8 | 2 = 258.
    const int msg = type->value[0] << 8 | type->value[1];
    // A complete before an accepted response, or a repeat, changes nothing.
    if ((msg == RELAY_MSG_RESPONSE && s->response_handled) ||
        (msg == RELAY_MSG_COMPLETE && (s->complete_handled || !s->response_handled)) ||
        (msg != RELAY_MSG_RESPONSE && msg != RELAY_MSG_COMPLETE)) {
        // Unknown message types end here too, so below this point msg is either a response or a
        // complete.
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "duplicated handshake pkt [%d] from server\n", msg);
        return RELAY_HS_DUPLICATE;
    }
    // decrypt_body takes the IV from the session, so the copy must come first. A dropped repeat
    // does not get this far and leaves rx_iv alone.
    std::memcpy(s->rx_iv, iv->value, sizeof s->rx_iv);
    uint8_t body[RELAY_BODY_MAX + 1];
    if (decrypt_body(s, ct, body) != 0) {
        return RELAY_HS_FAIL;
    }
    const char *text = reinterpret_cast<const char *>(body);
    return msg == RELAY_MSG_RESPONSE ? handle_response(s, text) : handle_complete(s, text);
}

// Wraps the payload as a single body child. It uses neither keys nor HMAC, so it does not depend
// on relay_session_setup_keys.
int relay_session_encode_tcp_data(kavo_relay_session *, const uint8_t *data, size_t length, uint8_t *buf, size_t cap,
                                  size_t *pos)
{
    // The length is tested at full width, before the cast to uint16_t below, where 65537 would
    // turn into 1.
    if (!data || length == 0 || length > RELAY_TCP_DATA_MAX) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "root tlv encode fail: %d\n", -1);
        return -1;
    }
    TlvPtr tlv(root_tlv_create(RELAY_TLV_TCP_DATA, nullptr, nullptr, nullptr, 0));
    if (!tlv) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "create root tlv for tcp data fail\n");
        return -1;
    }
    root_tlv_add(tlv.get(), RELAY_CHILD_BODY, static_cast<uint16_t>(length), data, RELAY_KIND_BYTES);
    const int rc = root_tlv_encode(tlv.get(), buf, cap, pos);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "root tlv encode fail: %d\n", rc);
        return -1;
    }
    return 0;
}

// Reverse of relay_session_encode_tcp_data. It returns null when the bytes do not decode or hold
// no body child, and *length is then left unchanged; length itself may be null.
const uint8_t *relay_session_decode_tcp_data(kavo_relay_session *, const uint8_t *bytes, size_t count,
                                             size_t *length)
{
    TlvPtr tlv(root_tlv_create(RELAY_TLV_TCP_DATA, nullptr, nullptr, nullptr, 0));
    if (!tlv) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "create root tlv for tcp data fail\n");
        return nullptr;
    }
    if (root_tlv_decode(tlv.get(), bytes, count) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "decode tcp data tlv fail\n");
        return nullptr;
    }
    const root_tlv_child *c = root_tlv_find(tlv.get(), RELAY_CHILD_BODY);
    if (!c) {
        return nullptr;
    }
    if (length) {
        *length = c->length;
    }
    return c->value;
}
