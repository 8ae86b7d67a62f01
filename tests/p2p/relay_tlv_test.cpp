// Relay messages without a network: root TLV layout and signature (byte
// goldens checked against a separate HMAC), the handshake bodies as the relay
// decrypts them, the relay's answers that must be refused, the TCP data
// wrapper, stream reassembly and the relay token's server entries.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_relay.h"
#include "kavo_p2p_relay_stream.h"
#include "kavo_p2p_relay_tlv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The credential is used in two ways: its first 16 bytes are the key for AES and for the TLV
// signature, and the whole string is the key for the signatures inside the JSON bodies. It has to
// stay at least 16 characters long for key16.
const char kCred[] = "s3cr3t-relay-credential-0123";

Bytes key16()
{
    Bytes k(16, 0);
    std::memcpy(k.data(), kCred, 16);
    return k;
}

// Expected signatures are computed here straight from mbedtls, so a mistake in the relay code's
// own signing cannot cancel itself out in a comparison.
Bytes hmac256(const Bytes &key, const uint8_t *p, size_t n)
{
    Bytes out(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), p, n, out.data());
    return out;
}

std::string hex(const Bytes &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The key is the full credential without its terminating NUL. The 32-byte result becomes 64
// lower-case hex digits, the form in which the signature stands in the authorization text.
std::string auth_sig(const std::string &text)
{
    const Bytes cred(kCred, kCred + std::strlen(kCred));
    return hex(hmac256(cred, reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// The input has to be a multiple of 16 bytes, because CBC works on whole blocks and no padding is
// added here. Callers pad first when encrypting and strip the padding after decrypting.
Bytes aes_cbc(const Bytes &plain, const uint8_t iv_in[16], bool enc)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    const Bytes k = key16();
    if (enc) {
        mbedtls_aes_setkey_enc(&ctx, k.data(), 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, k.data(), 128);
    }
    uint8_t iv[16];
    // mbedtls overwrites the IV while it works through the blocks, so it gets a copy and the
    // caller's IV can still be put into the message.
    std::memcpy(iv, iv_in, 16);
    Bytes out(plain.size());
    mbedtls_aes_crypt_cbc(&ctx, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, plain.size(), iv, plain.data(),
                          out.data());
    mbedtls_aes_free(&ctx);
    return out;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The constructor of this file-scope object runs during static initialisation, so the log setting
// is in place before the first test starts.
struct Quiet {
    Quiet() { kavo_p2p_log_set_quiet(1); }
} quiet;

// Device-side handshake state as the relay socket sets it up.
struct Device {
    explicit Device(int client_type = 0)
    {
        // The clearing has to come before the key setup, which it would otherwise wipe. It also
        // starts the handshake flags at zero, as the first response requires.
        std::memset(&s, 0, sizeof s);
        EXPECT_EQ(relay_session_setup_keys(&s, kCred), 0);
        std::strcpy(s.session_id, "sess-00042");
        std::strcpy(s.username, "user-77");
        std::strcpy(s.local_id, "device-1");
        std::strcpy(s.remote_id, "phone-9");
        s.client_type = client_type;
        // The random must exist before a response is built for this device, because response_body
        // signs over it. A response made for one Device is therefore not valid for another.
        relay_session_new_random(&s);
    }
    ~Device() { relay_session_release(&s); }
    kavo_relay_session s;
};

// The value is held without padding. signed_msg writes its true length into the child header and
// adds the zero bytes itself.
struct Child {
    uint16_t type;
    Bytes value;
};

// A message as the relay would sign it: the given children, then the
// signature child over everything before its value.
Bytes signed_msg(const std::vector<Child> &children, bool break_sig = false)
{
    // The two length bytes stay zero until all children are in place. They must be filled in
    // before the HMAC runs, because the signature covers the root header too.
    Bytes m = {0xF4, 0x00, 0, 0};
    for (const Child &c : children) {
        m.push_back(static_cast<uint8_t>(c.type >> 8));
        m.push_back(static_cast<uint8_t>(c.type));
        m.push_back(static_cast<uint8_t>(c.value.size() >> 8));
        m.push_back(static_cast<uint8_t>(c.value.size()));
        m.insert(m.end(), c.value.begin(), c.value.end());
        // A 10-byte value gets 2 zero bytes and a 16-byte value none. The outer % 4 is what turns
        // the 4 computed for an aligned value into 0.
        m.resize(m.size() + (4 - c.value.size() % 4) % 4, 0);
    }
    m.insert(m.end(), {0x00, 0x08, 0x00, 0x20});
    // The root length leaves out its own 4-byte header but counts the 32 signature bytes that are
    // not appended yet. With 164 bytes so far it is 164 - 4 + 32 = 192.
    const size_t len = m.size() - 4 + 32;
    m[2] = static_cast<uint8_t>(len >> 8);
    m[3] = static_cast<uint8_t>(len);
    Bytes sig = hmac256(key16(), m.data(), m.size());
    if (break_sig) {
        // Flipping one bit leaves every length and type intact, so the message still parses and
        // only the signature comparison can refuse it.
        sig[5] ^= 0x40;
    }
    m.insert(m.end(), sig.begin(), sig.end());
    return m;
}

// The tests fill this by position, so the order of the members matters: a case that needs a later
// field spells out the defaults before it, as in -1, 16 for the padding byte and IV length. Moving
// a member would silently change what those cases test.
struct ServerMsg {
    int type = 1;
    std::string body;
    int pad_byte = -1; // replaces the last padding byte
    size_t iv_len = 16;
    size_t user_len = 0; // 0: the real username
    bool break_sig = false;
};

Bytes server_msg(const ServerMsg &m)
{
    Bytes plain(m.body.begin(), m.body.end());
    // The padding is 1 to 16 bytes long, each byte holding that count. A body that already fills
    // its last block gets a whole extra block of 16, so the last byte is always a padding byte.
    const size_t p = 16 - plain.size() % 16;
    plain.resize(plain.size() + p, static_cast<uint8_t>(p));
    // The byte is replaced before encryption and signing. The signature is therefore valid and the
    // fault appears only after decryption.
    if (m.pad_byte >= 0) {
        plain.back() = static_cast<uint8_t>(m.pad_byte);
    }
    // The cipher reads the first 16 bytes only, so iv_len must not be smaller. With 17 the
    // ciphertext is still correct and the length of the IV child is the only thing wrong.
    Bytes iv(m.iv_len, 0x5a);
    const Bytes ct = aes_cbc(plain, iv.data(), true);
    const std::string user = m.user_len ? std::string(m.user_len, 'u') : "user-77";
    // The message type is sent as two bytes, high byte first, and the high byte is fixed at 0.
    // signed_msg appends the signature as child 8 after the ciphertext.
    return signed_msg({{1, {0, static_cast<uint8_t>(m.type)}},
                       {2, iv},
                       {3, Bytes{'s', 'e', 's', 's', '-', '0', '0', '0', '4', '2'}},
                       {4, Bytes(user.begin(), user.end())},
                       {7, ct}},
                      m.break_sig);
}

std::string response_body(const Device &d, int status = 200, const std::string &sig_override = "-")
{
    // The default "-" asks for the correct signature, made over username, session id, local id and
    // the device's random joined by colons. Any other argument goes into the body unchanged, which
    // is how the tests produce wrong and wrongly sized signatures.
    const std::string sig = sig_override != "-" ? sig_override
                                                : auth_sig(std::string("user-77:sess-00042:") + d.s.local_id + ":" +
                                                           d.s.random);
    return "{\"statuscode\":" + std::to_string(status) + ",\"authorization\":\"signature=" + sig +
           ",random=SrvRandom123\"}";
}

int handle(Device &d, const Bytes &m) { return relay_session_handle_handshake(&d.s, m.data(), m.size()); }

// The JSON body of a message the device encoded, as the relay reads it.
std::string open_body(const Bytes &m)
{
    // The walk starts behind the 4-byte root header and keeps only the IV and the ciphertext,
    // stepping over the other children and the signature. Child lengths are taken as they are, so
    // the input must be a well-formed message from the encoder.
    size_t off = 4;
    Bytes iv;
    Bytes ct;
    while (off + 4 <= m.size()) {
        const uint16_t t = be16(&m[off]);
        const uint16_t n = be16(&m[off + 2]);
        if (t == 2) {
            iv.assign(&m[off + 4], &m[off + 4] + n);
        } else if (t == 7) {
            ct.assign(&m[off + 4], &m[off + 4] + n);
        }
        // The length field does not include padding, so it is added to reach the next child: a
        // 7-byte username takes 4 + 7 + 1 = 12 bytes.
        off += 4 + n + (4 - n % 4) % 4;
    }
    if (iv.size() != 16 || ct.empty()) {
        return "";
    }
    Bytes plain = aes_cbc(ct, iv.data(), false);
    // The last decrypted byte says how many bytes to remove. A 32-byte body was padded to 48, ends
    // in 16, and comes back as 32.
    const size_t pad = plain.back();
    return std::string(plain.begin(), plain.end() - static_cast<long>(pad));
}

TEST(RelayTlv, ChildrenArePaddedToFourBytesAndCounted)
{
    // No key or digest is given here, since a TCP data TLV is encoded without a signature.
    root_tlv_t *tlv = root_tlv_create(RELAY_TLV_TCP_DATA, nullptr, nullptr, nullptr, 0);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    // Integers are passed by address in host order, and the encoder turns them into big-endian.
    // Their bytes all differ, so a wrong byte order would show in the comparison.
    const uint16_t u16 = 0x0102;
    const uint32_t u32 = 0x0A0B0C0D;
    ASSERT_EQ(root_tlv_add(tlv, 7, 5, five, RELAY_KIND_BYTES), 0);
    ASSERT_EQ(root_tlv_add(tlv, 1, 2, &u16, RELAY_KIND_U16), 0);
    ASSERT_EQ(root_tlv_add(tlv, 9, 4, &u32, RELAY_KIND_U32), 0);
    ASSERT_EQ(root_tlv_add(tlv, 3, 3, "abc", RELAY_KIND_STRING), 0);
    uint8_t buf[64];
    size_t pos = 0;
    ASSERT_EQ(root_tlv_encode(tlv, buf, sizeof buf, &pos), 0);
    const Bytes want = {0xF6, 0x00, 0x00, 0x24,                                    // root, 36 bytes follow
                        0x00, 0x07, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0,             // 5 + 3 zero bytes
                        0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0, 0,                   // u16 big-endian
                        0x00, 0x09, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D,             // u32 big-endian
                        0x00, 0x03, 0x00, 0x03, 'a', 'b', 'c', 0};                  // string without NUL
    EXPECT_EQ(Bytes(buf, buf + pos), want);
    pos = 0;
    // The message takes 4 + 36 = 40 bytes, so a buffer of 39 is exactly one byte short.
    EXPECT_EQ(root_tlv_encode(tlv, buf, 39, &pos), -1) << "must not write past the buffer";
    root_tlv_free(tlv);
}

TEST(RelayTlv, SignedRequestLayoutAndSignature)
{
    // sessionId of 10 and username of 7 characters with a 96-byte ciphertext.
    Device d;
    root_tlv_t *tlv = root_tlv_create(RELAY_TLV_HANDSHAKE, &d.s.hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                                      d.s.tlv_key, d.s.tlv_key_len);
    const uint16_t type = 0;
    const Bytes iv(16, 0x11);
    const Bytes ct(96, 0x22);
    root_tlv_add(tlv, 1, 2, &type, RELAY_KIND_U16);
    root_tlv_add(tlv, 2, 16, iv.data(), RELAY_KIND_BYTES);
    root_tlv_add(tlv, 3, 10, "sess-00042", RELAY_KIND_STRING);
    root_tlv_add(tlv, 4, 7, "user-77", RELAY_KIND_STRING);
    root_tlv_add(tlv, 7, 96, ct.data(), RELAY_KIND_BYTES);
    uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
    size_t pos = 0;
    ASSERT_EQ(root_tlv_encode_signed(tlv, buf, sizeof buf, &pos), 0);
    root_tlv_free(tlv);
    // The sizes add up as 4 for the root, 8 for the type, 20 for the IV, 16 for the session id (10
    // + 2 padding), 12 for the username (7 + 1) and 100 for the ciphertext. That is 160, and the
    // signature child adds 4 + 32.
    ASSERT_EQ(pos, 196u);
    EXPECT_EQ(be16(buf), 0xF400);
    EXPECT_EQ(be16(buf + 2), 192);
    EXPECT_EQ(Bytes(buf + 160, buf + 164), (Bytes{0x00, 0x08, 0x00, 0x20}));
    // The signature covers the first 164 bytes, which include the header of its own child but not
    // its value.
    EXPECT_EQ(Bytes(buf + 164, buf + 196), hmac256(key16(), buf, 164));

    root_tlv_t *rx = root_tlv_create(RELAY_TLV_HANDSHAKE, &d.s.hmac, nullptr, d.s.tlv_key, d.s.tlv_key_len);
    EXPECT_EQ(root_tlv_decode_verify(rx, buf, pos), 0);
    // Only the five data children are counted; the signature child is checked but not kept among
    // them.
    EXPECT_EQ(rx->child_count, 5);
    // Offset 40 falls inside the session id value, which starts at 36. The layout still parses
    // after the change, so the refusal comes from the signature.
    buf[40] ^= 1; // any byte under the signature
    EXPECT_EQ(root_tlv_decode_verify(rx, buf, pos), -1);
    root_tlv_free(rx);
}

TEST(RelayTlv, DecodeBounds)
{
    root_tlv_t *tlv = root_tlv_create(RELAY_TLV_TCP_DATA, nullptr, nullptr, nullptr, 0);
    // A root with no children is valid: the four header bytes are a complete message, and three
    // are not.
    const uint8_t empty[4] = {0xF6, 0x00, 0x00, 0x00};
    EXPECT_EQ(root_tlv_decode(tlv, empty, 4), 0);
    EXPECT_EQ(tlv->child_count, 0);
    EXPECT_EQ(root_tlv_decode(tlv, empty, 3), -1);
    // A child longer than the message, a root longer than the bytes.
    const uint8_t long_child[] = {0xF6, 0x00, 0x00, 0x08, 0x00, 0x07, 0x00, 0x09, 1, 2, 3, 4};
    EXPECT_EQ(root_tlv_decode(tlv, long_child, sizeof long_child), -1);
    const uint8_t long_root[] = {0xF6, 0x00, 0x00, 0x10, 0x00, 0x07, 0x00, 0x00};
    EXPECT_EQ(root_tlv_decode(tlv, long_root, sizeof long_root), -1);
    // 20 children are read, a 21st is refused.
    for (int n : {20, 21}) {
        // Each child is a bare 4-byte header with no value, so the root length is 4 * n: 80 for 20
        // children and 84 for 21, both small enough for the low length byte.
        Bytes m = {0xF6, 0x00, 0, static_cast<uint8_t>(4 * n)};
        for (int i = 0; i < n; ++i) {
            m.insert(m.end(), {0x00, 0x07, 0x00, 0x00});
        }
        EXPECT_EQ(root_tlv_decode(tlv, m.data(), m.size()), n == 20 ? 0 : -1) << n << " children";
    }
    root_tlv_free(tlv);
}

TEST(RelayHandshake, BodiesArePkcs7Padded)
{
    // padded is the expected total length after padding, and value is the byte each added position
    // must hold. For 33 bytes that is 48, with 15 bytes of value 15.
    struct Case {
        size_t len;
        int padded;
        uint8_t value;
    };
    for (const Case &c : {Case{32, 48, 16}, Case{33, 48, 15}, Case{0, 16, 16}, Case{47, 48, 1}}) {
        uint8_t buf[64];
        std::memset(buf, 'x', c.len);
        ASSERT_EQ(relay_session_pad(buf, c.len, sizeof buf), c.padded) << c.len;
        for (int i = static_cast<int>(c.len); i < c.padded; ++i) {
            EXPECT_EQ(buf[i], c.value) << c.len << " at " << i;
        }
    }
    uint8_t small[32];
    // A full 32-byte body still needs another block, 48 bytes in all. The buffer has no room for
    // it, so the call must fail.
    EXPECT_EQ(relay_session_pad(small, 32, sizeof small), -1);
}

TEST(RelayHandshake, RequestAsTheRelayReadsIt)
{
    struct Case {
        int client_type;
        const char *dev;
        const char *uid;
    };
    // The local id is device-1 and the remote id phone-9 in both cases. Client type 0 sends the
    // local id as devId, and type 1 swaps the two, so devId names the same role whichever side is
    // speaking.
    for (const Case &c : {Case{0, "device-1", "phone-9"}, Case{1, "phone-9", "device-1"}}) {
        Device d(c.client_type);
        uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
        size_t pos = 0;
        ASSERT_EQ(relay_session_encode_request(&d.s, buf, sizeof buf, &pos), 0);
        const Bytes m(buf, buf + pos);
        EXPECT_EQ(hmac256(key16(), m.data(), m.size() - 32), Bytes(m.end() - 32, m.end()));
        // The body is compared as text, so the order of the JSON members and the absence of spaces
        // are part of what this test fixes.
        const std::string want = std::string("{\"clientType\":") + std::to_string(c.client_type) +
                                 ",\"method\":\"request\",\"devId\":\"" + c.dev + "\",\"uId\":\"" + c.uid +
                                 "\",\"authorization\":\"random=" + d.s.random + "\"}";
        EXPECT_EQ(open_body(m), want);
        EXPECT_EQ(std::strlen(d.s.random), 32u);
    }
}

TEST(RelayHandshake, ResponseAckCompleteInOrder)
{
    Device d;
    ASSERT_EQ(handle(d, server_msg({1, response_body(d)})), RELAY_HS_RESPONSE_OK);
    // A repeated response is reported as a duplicate, not as a failure, so a caller can ignore it
    // without ending the handshake.
    EXPECT_EQ(handle(d, server_msg({1, response_body(d)})), RELAY_HS_DUPLICATE);
    ASSERT_STREQ(d.s.server_random, "SrvRandom123");

    uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
    size_t pos = 0;
    ASSERT_EQ(relay_session_encode_ack(&d.s, buf, sizeof buf, &pos), 0);
    // The ack signs over the server's signature and the server's random, where the response signed
    // over the device's random. The response must therefore have been handled first, as that is
    // what fills both fields.
    const std::string sig = auth_sig(std::string("user-77:sess-00042:device-1:") + d.s.server_signature +
                                     ":SrvRandom123");
    EXPECT_EQ(open_body(Bytes(buf, buf + pos)),
              "{\"clientType\":0,\"method\":\"ack\",\"devId\":\"device-1\",\"uId\":\"phone-9\",\"statuscode\":200,"
              "\"authorization\":\"signature=" + sig + "\"}");

    EXPECT_EQ(handle(d, server_msg({3, "{\"method\":\"complete\",\"statuscode\":200}"})), RELAY_HS_COMPLETE_OK);
    EXPECT_EQ(handle(d, server_msg({3, "{\"method\":\"complete\",\"statuscode\":200}"})), RELAY_HS_DUPLICATE);
}

TEST(RelayHandshake, RefusedAnswers)
{
    // make is a plain function pointer that receives the Device of the current round, because a
    // body signed correctly depends on that device's random and cannot be prepared in the table.
    struct Case {
        const char *name;
        int want;
        ServerMsg (*make)(const Device &);
    };
    // Each case breaks one thing and keeps the rest valid, so the refusal can be traced to one
    // check. Padding bytes 0x00 and 0x11 lie just outside the valid range of 1 to 16. DUPLICATE is
    // also the result for a message the handshake is not waiting for, such as a complete before
    // the response or an unknown type.
    const Case cases[] = {
        {"wrong TLV signature", RELAY_HS_FAIL, [](const Device &d) { return ServerMsg{1, response_body(d), -1, 16, 0, true}; }},
        {"padding byte 0x00", RELAY_HS_FAIL, [](const Device &d) { return ServerMsg{1, response_body(d), 0x00}; }},
        {"padding byte 0x11", RELAY_HS_FAIL, [](const Device &d) { return ServerMsg{1, response_body(d), 0x11}; }},
        {"statuscode 400", RELAY_HS_FAIL, [](const Device &d) { return ServerMsg{1, response_body(d, 400)}; }},
        {"statuscode 1000", RELAY_HS_FAIL, [](const Device &d) { return ServerMsg{1, response_body(d, 1000)}; }},
        {"statuscode 1001", RELAY_HS_FAIL, [](const Device &d) { return ServerMsg{1, response_body(d, 1001)}; }},
        {"wrong signature", RELAY_HS_FAIL,
         [](const Device &d) { return ServerMsg{1, response_body(d, 200, std::string(64, 'a'))}; }},
        {"signature of 40 digits", RELAY_HS_FAIL,
         [](const Device &d) {
             // These are the first 40 digits of the correct signature, so a comparison that stops
             // at the end of the received text would wrongly accept them.
             const std::string good = auth_sig(std::string("user-77:sess-00042:device-1:") + d.s.random);
             return ServerMsg{1, response_body(d, 200, good.substr(0, 40))};
         }},
        {"signature with digits beyond 64", RELAY_HS_FAIL,
         [](const Device &d) {
             // The first 64 digits are correct and four more follow. A comparison limited to 64
             // digits would miss the difference, so the length has to be checked as well.
             const std::string good = auth_sig(std::string("user-77:sess-00042:device-1:") + d.s.random);
             return ServerMsg{1, response_body(d, 200, good + "00ff")};
         }},
        {"no authorization", RELAY_HS_FAIL, [](const Device &) { return ServerMsg{1, "{\"statuscode\":200}"}; }},
        {"authorization not a string", RELAY_HS_FAIL,
         [](const Device &) { return ServerMsg{1, "{\"statuscode\":200,\"authorization\":7}"}; }},
        {"body not JSON", RELAY_HS_FAIL, [](const Device &) { return ServerMsg{1, "not json"}; }},
        {"IV of 17 bytes", RELAY_HS_FAIL, [](const Device &d) { return ServerMsg{1, response_body(d), -1, 17}; }},
        {"username of 128 bytes", RELAY_HS_FAIL,
         [](const Device &d) { return ServerMsg{1, response_body(d), -1, 16, 128}; }},
        {"complete before the response", RELAY_HS_DUPLICATE,
         [](const Device &) { return ServerMsg{3, "{\"method\":\"complete\",\"statuscode\":200}"}; }},
        {"unknown message type", RELAY_HS_DUPLICATE, [](const Device &d) { return ServerMsg{5, response_body(d)}; }},
    };
    for (const Case &c : cases) {
        Device d;
        EXPECT_EQ(handle(d, server_msg(c.make(d))), c.want) << c.name;
        // The flag is what makes a later response count as a duplicate. It must stay 0 after a
        // refusal, or the genuine response sent next would be skipped.
        EXPECT_EQ(d.s.response_handled, 0) << c.name;
        EXPECT_EQ(handle(d, server_msg({1, response_body(d)})), RELAY_HS_RESPONSE_OK)
            << c.name << ": a refused answer must leave the handshake open";
    }
}

TEST(RelayHandshake, CompleteResults)
{
    struct Case {
        const char *body;
        int want;
    };
    // A body with both fields but a wrong status or method is a refusal by the relay. A missing
    // field or broken JSON is a failure to read the message, and the two results are kept apart.
    for (const Case &c : {Case{"{\"method\":\"complete\",\"statuscode\":500}", RELAY_HS_COMPLETE_REFUSED},
                          Case{"{\"method\":\"done\",\"statuscode\":200}", RELAY_HS_COMPLETE_REFUSED},
                          Case{"{\"statuscode\":200}", RELAY_HS_FAIL}, Case{"{\"method\":\"complete\"}", RELAY_HS_FAIL},
                          Case{"[", RELAY_HS_FAIL}}) {
        // Each case needs a new device that has already accepted a response, since a complete is
        // skipped as a duplicate until then.
        Device d;
        ASSERT_EQ(handle(d, server_msg({1, response_body(d)})), RELAY_HS_RESPONSE_OK);
        EXPECT_EQ(handle(d, server_msg({3, c.body})), c.want) << c.body;
    }
}

TEST(RelayTcpData, WrapperSizes)
{
    struct Case {
        size_t len;
        size_t wire;
        uint16_t root;
    };
    // The wire size is the payload rounded up to 4 plus 8 header bytes, and the root length is 4
    // less. For 101 that is 104 + 8 = 112, and 108 in the root.
    for (const Case &c : {Case{100, 108, 104}, Case{101, 112, 108}, Case{2040, 2048, 2044}}) {
        Bytes data(c.len);
        for (size_t i = 0; i < c.len; ++i) {
            // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a copy
            // that is shifted by a few bytes fails the comparison.
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        uint8_t buf[RELAY_TCP_DATA_BUF] = {};
        size_t pos = 0;
        ASSERT_EQ(relay_session_encode_tcp_data(nullptr, data.data(), c.len, buf, sizeof buf, &pos), 0) << c.len;
        ASSERT_EQ(pos, c.wire);
        EXPECT_EQ(be16(buf), 0xF600);
        EXPECT_EQ(be16(buf + 2), c.root);
        EXPECT_EQ(be16(buf + 4), 7);
        // The child header keeps the length before padding, 101 and not 104, which is how the
        // decoder can return the data without the added zeros.
        EXPECT_EQ(be16(buf + 6), c.len);
        EXPECT_EQ(Bytes(buf + 8, buf + 8 + c.len), data);
        EXPECT_EQ(Bytes(buf + 8 + c.len, buf + pos), Bytes(pos - 8 - c.len, 0));
        size_t n = 0;
        const uint8_t *back = relay_session_decode_tcp_data(nullptr, buf, pos, &n);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Bytes(back, back + n), data);
    }
    Bytes big(2041, 1);
    uint8_t buf[RELAY_TCP_DATA_BUF];
    size_t pos = 0;
    EXPECT_EQ(relay_session_encode_tcp_data(nullptr, big.data(), big.size(), buf, sizeof buf, &pos), -1);
}

struct Collected {
    std::vector<Bytes> tlvs;
};

int collect(void *arg, const uint8_t *tlv, size_t len)
{
    // The bytes are copied out during the callback, so the collected TLVs stay valid whatever the
    // stream does with its buffer on later reads.
    static_cast<Collected *>(arg)->tlvs.emplace_back(tlv, tlv + len);
    return 0;
}

// The payload is plain filler and not a valid child. The stream has to find TLV boundaries from
// the root header alone, without looking inside.
Bytes data_tlv(size_t payload, uint8_t fill)
{
    Bytes b = {0xF6, 0x00, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
    b.resize(4 + payload, fill);
    return b;
}

TEST(RelayStream, ReassemblesAcrossReads)
{
    kavo_relay_stream st;
    kavo_relay_stream_reset(&st);
    Collected got;
    const Bytes one = data_tlv(200, 0xA1);
    // Split over three reads: handed out once, after the third.
    ASSERT_EQ(kavo_relay_stream_feed(&st, one.data(), 2, collect, &got), 0);
    ASSERT_EQ(kavo_relay_stream_feed(&st, one.data() + 2, 100, collect, &got), 0);
    EXPECT_TRUE(got.tlvs.empty());
    ASSERT_EQ(kavo_relay_stream_feed(&st, one.data() + 102, one.size() - 102, collect, &got), 0);
    ASSERT_EQ(got.tlvs.size(), 1u);
    EXPECT_EQ(got.tlvs[0], one);
    // Two in one read, in order, with the start of a third kept.
    const Bytes a = data_tlv(8, 0xB1);
    // A TLV of length 0 is complete with its header, so it must be handed out at once and not wait
    // for a payload.
    const Bytes b = {0xF5, 0x00, 0x00, 0x00};
    const Bytes c = data_tlv(12, 0xC1);
    Bytes read = a;
    read.insert(read.end(), b.begin(), b.end());
    // The 5 bytes kept are the full header and one payload byte of the third TLV. They have to
    // survive until the next read brings the other 11.
    read.insert(read.end(), c.begin(), c.begin() + 5);
    ASSERT_EQ(kavo_relay_stream_feed(&st, read.data(), read.size(), collect, &got), 0);
    ASSERT_EQ(got.tlvs.size(), 3u);
    EXPECT_EQ(got.tlvs[1], a);
    EXPECT_EQ(got.tlvs[2], b);
    ASSERT_EQ(kavo_relay_stream_feed(&st, c.data() + 5, c.size() - 5, collect, &got), 0);
    ASSERT_EQ(got.tlvs.size(), 4u);
    EXPECT_EQ(got.tlvs[3], c);
}

TEST(RelayStream, TlvOfTheWholeBufferFitsLargerIsAnError)
{
    kavo_relay_stream st;
    kavo_relay_stream_reset(&st);
    Collected got;
    // 4096 bytes in all, followed in the same reads by a heartbeat.
    Bytes stream = data_tlv(RELAY_STREAM_SIZE - 4, 0x33);
    stream.insert(stream.end(), {0xF5, 0x00, 0x00, 0x00});
    // The stream is 4100 bytes long: four reads of 1024 complete the large TLV, and a fifth brings
    // the 4-byte heartbeat. The full buffer must have been emptied by then, or there would be no
    // room for it.
    for (size_t off = 0; off < stream.size(); off += 1024) {
        const size_t n = std::min<size_t>(1024, stream.size() - off);
        ASSERT_EQ(kavo_relay_stream_feed(&st, stream.data() + off, n, collect, &got), 0);
    }
    ASSERT_EQ(got.tlvs.size(), 2u);
    EXPECT_EQ(got.tlvs[0].size(), static_cast<size_t>(RELAY_STREAM_SIZE));
    const Bytes over = {0x00, 0x01, 0x13, 0x88, 1, 2, 3}; // claims 5000 bytes
    // Only 7 bytes have arrived, yet the header already announces 5004 in all, more than the
    // buffer of 4096. The error has to come now, because waiting for the rest could never succeed.
    EXPECT_EQ(kavo_relay_stream_feed(&st, over.data(), over.size(), collect, &got), -1);
}

TEST(RelayToken, ServerEntries)
{
    const char *token = R"({"urls":["udp4:1.2.3.4:443","udp6:x:3478","tcp4:1.2.3.4:443","udp4:nocolon","",7,
                           "udp4:5.6.7.8:99999"],"domain":"relay.example","sessionId":"sid",
                           "username":"u","credential":"c"})";
    kavo_relay_tp e[KAVO_RELAY_MAX_SERVERS];
    int n = -1;
    // With IPv6 off only the first entry remains. The others are the IPv6 one, one for another
    // transport, one without a port, a number in place of a string and one whose port is above
    // 65535. Bad entries are skipped without failing the whole token.
    ASSERT_EQ(kavo_relay_parse_token(token, KAVO_RELAY_TRANSPORT_UDP, 0, e, KAVO_RELAY_MAX_SERVERS, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(e[0].host, "1.2.3.4");
    EXPECT_EQ(e[0].port, 443);
    EXPECT_STREQ(e[0].session_id, "sid");
    // With IPv6 on the udp6 entry is added. Its own host, x, is not used: the token's domain takes
    // its place, while the port still comes from the entry.
    ASSERT_EQ(kavo_relay_parse_token(token, KAVO_RELAY_TRANSPORT_UDP, 1, e, KAVO_RELAY_MAX_SERVERS, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(e[1].host, "relay.example");
    EXPECT_EQ(e[1].port, 3478);
    EXPECT_EQ(e[1].ipv6, 1);

    const char *tcp = R"({"urls":["tls4:1.2.3.4:443","tls6:x:443","tcp6:x:8443","tcp4:9.9.9.9:80"],
                         "domain":"relay.example","sessionId":"sid","username":"u","credential":"c"})";
    // The TLS entries are left out for TCP as well. The result keeps the order of the list, so the
    // IPv6 server comes first here, and the tcp4 entry keeps its literal address.
    ASSERT_EQ(kavo_relay_parse_token(tcp, KAVO_RELAY_TRANSPORT_TCP, 1, e, KAVO_RELAY_MAX_SERVERS, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(e[0].host, "relay.example");
    EXPECT_EQ(e[0].port, 8443);
    EXPECT_STREQ(e[1].host, "9.9.9.9");

    // Faults in the token itself, unlike faults in a single server entry, refuse all of it: no
    // JSON object, no server list, a credential that is a number, or one of 64 characters, which
    // is too long.
    for (const char *bad : {"[]", "{\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
                            "{\"urls\":[],\"domain\":\"\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
                            "{\"urls\":[],\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":5}",
                            "{\"urls\":[],\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":"
                            "\"0123456789012345678901234567890123456789012345678901234567890123\"}",
                            "not json"}) {
        EXPECT_EQ(kavo_relay_parse_token(bad, KAVO_RELAY_TRANSPORT_UDP, 1, e, KAVO_RELAY_MAX_SERVERS, &n), -1) << bad;
    }
}

} // namespace
