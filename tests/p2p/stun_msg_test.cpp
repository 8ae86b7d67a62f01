// STUN message codec: the published sample messages (IPv4/IPv6, with
// MESSAGE-INTEGRITY and FINGERPRINT), the encoder's layout and attribute
// ordering rules, malformed input, and the status and address texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kavo_p2p_stun_msg.h"
#include "kavo_p2p_stun_session.h"
#include "stun_bytes.h"

using namespace stun_test;

namespace {

// Deleter that hands messages back to the library's own destroy call. unique_ptr skips its deleter
// for a null pointer, so an empty MsgPtr, as a failed decode gives, needs no special care.
struct MsgFree {
    void operator()(kavo_p2p_stun_msg *m) const { kavo_p2p_stun_msg_destroy(m); }
};
using MsgPtr = std::unique_ptr<kavo_p2p_stun_msg, MsgFree>;

// Decodes with options 0. In that mode a wrong FINGERPRINT does not make the decode fail (see "bad
// fingerprint" in kBad), so a test that cares about the CRC must call kavo_p2p_stun_msg_check
// itself. An error response is requested from the decoder only when the caller passes err.
MsgPtr decode(const Bytes &b, int *rc = nullptr, MsgPtr *err = nullptr)
{
    kavo_p2p_stun_msg *m = nullptr;
    kavo_p2p_stun_msg *e = nullptr;
    const int r = kavo_p2p_stun_msg_decode(b.data(), b.size(), 0, &m, nullptr, err ? &e : nullptr);
    if (rc) {
        *rc = r;
    }
    if (err) {
        // Frees whatever err held before, so one MsgPtr can serve several decodes. It also becomes
        // null when this decode built no error response, which the tests rely on.
        err->reset(e);
    }
    return MsgPtr(m);
}

// Every message made here carries kTsxId, so its encoding can be compared byte for byte with what
// message() builds. The id goes in as a local copy because kTsxId is const and shared. EXPECT is
// used because the ASSERT macros need a function returning void.
MsgPtr make(uint16_t type)
{
    uint8_t id[12];
    std::memcpy(id, kTsxId, 12);
    kavo_p2p_stun_msg *m = nullptr;
    EXPECT_EQ(kavo_p2p_stun_msg_create(type, KAVO_P2P_STUN_MAGIC, id, &m), 0);
    return MsgPtr(m);
}

// An empty key is passed as a null pointer with length 0, which is how the tests say "no key". The
// outcome goes to *rc, so rc must not be null.
Bytes encode(kavo_p2p_stun_msg *m, const std::string &key, int *rc)
{
    Bytes out(1500);
    size_t n = 0;
    *rc = kavo_p2p_stun_msg_encode(m, out.data(), out.size(), 0, key.empty() ? nullptr : (const uint8_t *)key.data(),
                                   key.size(), &n);
    // Cuts the 1500-byte buffer to what was written, or to nothing on failure, so leftover zero
    // bytes never take part in a comparison.
    out.resize(*rc == 0 ? n : 0);
    return out;
}

// (type, length field, offset) of every attribute on the wire.
struct Layout {
    uint16_t type;
    uint16_t length;
    size_t offset;
    bool operator==(const Layout &o) const { return type == o.type && length == o.length && offset == o.offset; }
};

// Walks the attributes after the 20-byte header and stops when fewer than 4 bytes, one attribute
// head, remain. It does not check that a value fits in the buffer, so use it on well-formed
// messages.
std::vector<Layout> layout(const Bytes &b)
{
    std::vector<Layout> out;
    for (size_t pos = 20; pos + 4 <= b.size();) {
        const uint16_t t = static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
        const uint16_t l = static_cast<uint16_t>(b[pos + 2] << 8 | b[pos + 3]);
        out.push_back({t, l, pos});
        // The length field leaves out the padding, so it is rounded up to 4 to reach the next
        // head: length 9 gives (9 + 3) & ~3 = 12, and pos moves on by 16.
        pos += 4 + ((l + 3u) & ~3u);
    }
    return out;
}

kavo_p2p_sockaddr addr(const char *ip, uint16_t port)
{
    kavo_p2p_sockaddr a;
    EXPECT_EQ(kavo_p2p_sockaddr_parse(&a, ip, port), 0) << ip;
    return a;
}

// Published sample messages with their short-term credentials.
struct Sample {
    const char *name;
    const char *bytes;
    const char *username; // set for the request
    const char *mapped;   // set for the responses
};

const char *const kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Each entry sets exactly one of username and mapped. The tests branch on username alone: non-null
// means authenticate as a request, null means authenticate as a response and read mapped. A new
// sample has to keep to this.
const Sample kSamples[] = {
    {"request",
     "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e2074657374"
     "20636c69656e74002400046e0001ff80290008932ff9b151263b36000600096576"
     "746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571"
     "a280280004e57a3bcf",
     "evtj:h6vY", nullptr},
    {"ipv4 response",
     "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f"
     "7220002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53"
     "f06be7d780280004c07d4c96",
     nullptr, "192.0.2.1"},
    {"ipv6 response",
     "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f"
     "7220002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e"
     "4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c",
     nullptr, "2001:db8:1234:5678:11:2233:4455:6677"},
};

// Each TEST_P below runs once for every entry of kSamples.
class SampleMessages : public ::testing::TestWithParam<Sample> {};

// The authenticate calls take the received bytes as well as the decoded message, because the HMAC
// is computed over the message as it was sent.
TEST_P(SampleMessages, DecodeVerifiesIntegrityAndFingerprint)
{
    const Sample &s = GetParam();
    const Bytes b = hex(s.bytes);
    ASSERT_EQ(kavo_p2p_stun_msg_check(b.data(), b.size(), KAVO_P2P_STUN_IS_DATAGRAM), 0);
    int rc = -1;
    MsgPtr m = decode(b, &rc);
    ASSERT_EQ(rc, 0);
    const auto *key = reinterpret_cast<const uint8_t *>(kPassword);
    const size_t key_len = std::strlen(kPassword);
    if (s.username) {
        const kavo_p2p_str user{const_cast<char *>(s.username), std::strlen(s.username)};
        EXPECT_EQ(kavo_p2p_stun_authenticate_request(b.data(), b.size(), m.get(), &user, key, key_len), 0);
        // The lookup result is cast to the record kind that belongs to the attribute type:
        // PRIORITY is a 32-bit value, ICE-CONTROLLED a 64-bit one. The cast is not checked, so
        // type and record must be changed together.
        const auto *prio = reinterpret_cast<kavo_p2p_stun_uint_attr *>(
            kavo_p2p_stun_msg_find_attr(m.get(), KAVO_P2P_STUN_ATTR_PRIORITY, 0));
        ASSERT_NE(prio, nullptr);
        EXPECT_EQ(prio->value, 0x6e0001ffu);
        const auto *tie = reinterpret_cast<kavo_p2p_stun_uint64_attr *>(
            kavo_p2p_stun_msg_find_attr(m.get(), KAVO_P2P_STUN_ATTR_ICE_CONTROLLED, 0));
        ASSERT_NE(tie, nullptr);
        EXPECT_EQ(tie->value, 0x932ff9b151263b36ull);
    } else {
        EXPECT_EQ(kavo_p2p_stun_authenticate_response(b.data(), b.size(), m.get(), key, key_len), 0);
        const auto *x = reinterpret_cast<kavo_p2p_stun_sockaddr_attr *>(
            kavo_p2p_stun_msg_find_attr(m.get(), KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
        ASSERT_NE(x, nullptr);
        // The port is XORed with the top half of the magic: 0xa147 ^ 0x2112 = 0x8055 = 32853. For
        // the IPv4 sample the address is 0xe112a643 ^ 0x2112a442 = 0xc0000201, that is 192.0.2.1.
        const kavo_p2p_sockaddr want = addr(s.mapped, 32853);
        EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&x->sockaddr, &want)) << kavo_p2p_sockaddr_ntop(&x->sockaddr);
    }

    // One flipped bit in the HMAC, or in the CRC, is caught.
    Bytes bad_mi = b;
    // The message ends with the 20-byte HMAC and then the 8-byte FINGERPRINT, so this index is the
    // first HMAC byte (80 in the 108-byte request). The CRC no longer matches either, but decode()
    // ignores that, so the 401 below comes from the integrity check.
    bad_mi[b.size() - 8 - 20] ^= 0x01;
    MsgPtr m2 = decode(bad_mi);
    ASSERT_TRUE(m2);
    if (s.username) {
        const kavo_p2p_str user{const_cast<char *>(s.username), std::strlen(s.username)};
        EXPECT_EQ(kavo_p2p_stun_authenticate_request(bad_mi.data(), bad_mi.size(), m2.get(), &user, key, key_len), 401);
    } else {
        EXPECT_EQ(kavo_p2p_stun_authenticate_response(bad_mi.data(), bad_mi.size(), m2.get(), key, key_len), 401);
    }
    Bytes bad_fp = b;
    bad_fp.back() ^= 0x80;
    EXPECT_EQ(kavo_p2p_stun_msg_check(bad_fp.data(), bad_fp.size(), KAVO_P2P_STUN_IS_DATAGRAM),
              KAVO_P2P_ESTUNFINGERPRINT);
    // The same bytes pass once the CRC comparison is switched off, which shows that nothing else
    // in the packet was refused.
    EXPECT_EQ(kavo_p2p_stun_msg_check(bad_fp.data(), bad_fp.size(),
                                      KAVO_P2P_STUN_IS_DATAGRAM | KAVO_P2P_STUN_NO_FINGERPRINT_CHECK), 0);
}

// Decodes a sample, encodes it again with the same key and compares the structure. HMAC and CRC
// cannot be compared with the sample's, since SOFTWARE's length or the USERNAME padding may
// differ, so they are verified afresh on the new bytes.
TEST_P(SampleMessages, ReencodingKeepsLayoutAndVerifies)
{
    const Sample &s = GetParam();
    const Bytes b = hex(s.bytes);
    MsgPtr m = decode(b);
    ASSERT_TRUE(m);
    int rc = -1;
    const Bytes out = encode(m.get(), kPassword, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(out.size(), b.size());
    std::vector<Layout> want = layout(b);
    for (Layout &l : want) {
        if (l.type == KAVO_P2P_STUN_ATTR_SOFTWARE) {
            // The responses' length 11 becomes 12, while the request's 16 stays. The offsets do
            // not move, because the padding takes up its space on the wire whether it is counted
            // or not.
            l.length = static_cast<uint16_t>((l.length + 3) & ~3); // we count SOFTWARE's padding as value
        }
    }
    EXPECT_TRUE(layout(out) == want);
    EXPECT_EQ(kavo_p2p_stun_msg_check(out.data(), out.size(), KAVO_P2P_STUN_IS_DATAGRAM), 0);
    MsgPtr back = decode(out);
    ASSERT_TRUE(back);
    const auto *key = reinterpret_cast<const uint8_t *>(kPassword);
    if (s.username) {
        const kavo_p2p_str user{const_cast<char *>(s.username), std::strlen(s.username)};
        EXPECT_EQ(kavo_p2p_stun_authenticate_request(out.data(), out.size(), back.get(), &user, key,
                                                     std::strlen(kPassword)), 0);
        // Same bytes as the sample up to the USERNAME (whose padding differs).
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + 64, out.begin()));
    } else {
        EXPECT_EQ(kavo_p2p_stun_authenticate_response(out.data(), out.size(), back.get(), key, std::strlen(kPassword)),
                  0);
        // The XOR-MAPPED-ADDRESS bytes are the sample's.
        const Layout x = want[1];
        // x is the second attribute, right after SOFTWARE. In the IPv4 sample it starts at 20 + 4
        // + 12 = 36, and the comparison spans its 4-byte head and 8-byte value.
        EXPECT_TRUE(std::equal(b.begin() + x.offset, b.begin() + x.offset + 4 + x.length, out.begin() + x.offset));
    }
}

INSTANTIATE_TEST_SUITE_P(Published, SampleMessages, ::testing::ValuesIn(kSamples),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &c : n) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "ipv4 response" becomes "ipv4_response". The cast matters
                                 // because isalnum is undefined for negative char values.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return n;
                         });

TEST(StunEncode, BindingWithoutAndWithFingerprint)
{
    MsgPtr m = make(KAVO_P2P_STUN_BINDING_REQUEST);
    int rc = -1;
    Bytes out = encode(m.get(), "", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, message(0x0001, {}));
    // The encoder writes the body length back into the message, so this is 0 here and 8 once
    // FINGERPRINT has been added.
    EXPECT_EQ(m->length, 0);

    // The 0 is a placeholder: the encoder works out the CRC and puts it on the wire. The message
    // was already encoded once, so this also shows that one message can be extended and encoded
    // again.
    ASSERT_EQ(kavo_p2p_stun_msg_add_uint_attr(m.get(), KAVO_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
    out = encode(m.get(), "", &rc);
    ASSERT_EQ(rc, 0);
    // CRC-32 of the 20 header bytes (length 8) XOR 0x5354554E, worked out apart.
    EXPECT_EQ(out, message(0x0001, hex("80280004 5b20f9cc")));
    EXPECT_EQ(m->length, 8);
}

// The text has 19 characters, so one zero byte pads it to 20, and the length field says 0x14 = 20
// rather than 19.
TEST(StunEncode, SoftwareCountsItsPadding)
{
    MsgPtr m = make(KAVO_P2P_STUN_BINDING_REQUEST);
    const char *sw = "kavo_p2p_sdk_v3.3.1";
    ASSERT_EQ(kavo_p2p_stun_msg_add_string_attr(m.get(), KAVO_P2P_STUN_ATTR_SOFTWARE, sw, std::strlen(sw)), 0);
    int rc = -1;
    const Bytes out = encode(m.get(), "", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, message(0x0001, cat({hex("80220014"), text(sw), hex("00")})));
}

// Only FINGERPRINT may follow MESSAGE-INTEGRITY, and nothing may follow FINGERPRINT. {MI, FP, U}
// breaks both rules and is reported as the fingerprint error. MESSAGE-INTEGRITY without a key is
// refused too.
TEST(StunEncode, IntegrityAndFingerprintPlacement)
{
    enum : uint16_t { U = KAVO_P2P_STUN_ATTR_USERNAME, MI = KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY,
                      FP = KAVO_P2P_STUN_ATTR_FINGERPRINT, SW = KAVO_P2P_STUN_ATTR_SOFTWARE };
    struct Case {
        std::vector<uint16_t> attrs;
        const char *key;
        int rc;
    };
    const Case cases[] = {
        {{U, MI, FP}, "k", 0},
        {{U, MI}, "k", 0},
        {{U, FP}, "", 0},
        {{U, MI, SW}, "k", KAVO_P2P_ESTUNMSGINTPOS},
        {{MI, MI}, "k", KAVO_P2P_ESTUNMSGINTPOS},
        {{FP, U}, "", KAVO_P2P_ESTUNFINGERPOS},
        {{MI, FP, U}, "k", KAVO_P2P_ESTUNFINGERPOS},
        {{FP, MI}, "k", KAVO_P2P_ESTUNFINGERPOS},
        {{U, MI}, "", KAVO_P2P_ENOKEY},
    };
    for (const Case &c : cases) {
        MsgPtr m = make(KAVO_P2P_STUN_BINDING_REQUEST);
        // Order is judged when the message is encoded, not when attributes are added, so the
        // expected code is compared with the result of encode() below.
        for (uint16_t t : c.attrs) {
            if (t == MI) {
                kavo_p2p_stun_msg_add_msgint_attr(m.get());
            } else if (t == FP) {
                kavo_p2p_stun_msg_add_uint_attr(m.get(), FP, 0);
            } else {
                kavo_p2p_stun_msg_add_string_attr(m.get(), t, "user", 4);
            }
        }
        int rc = -1;
        const Bytes out = encode(m.get(), c.key, &rc);
        EXPECT_EQ(rc, c.rc) << "attributes " << c.attrs.size() << " first " << c.attrs[0];
        // Among the cases that succeed, a non-empty key goes together with MESSAGE-INTEGRITY. {U,
        // FP} has no HMAC to verify and stops at the result code.
        if (rc == 0 && c.key[0]) {
            // HMAC over a header that counts MESSAGE-INTEGRITY but not FINGERPRINT.
            MsgPtr back = decode(out);
            ASSERT_TRUE(back);
            const kavo_p2p_str user{const_cast<char *>("user"), 4};
            // The key length is fixed at 1 to match "k", so a case with a longer key would need
            // its real length here.
            EXPECT_EQ(kavo_p2p_stun_authenticate_request(out.data(), out.size(), back.get(), &user,
                                                         (const uint8_t *)c.key, 1), 0);
            // {U, MI} carries no FINGERPRINT and passes as well: the check does not demand that
            // attribute, it only verifies one that is there.
            EXPECT_EQ(kavo_p2p_stun_msg_check(out.data(), out.size(), KAVO_P2P_STUN_IS_DATAGRAM), 0);
        }
    }
}

TEST(StunEncode, AttributeTableAndBufferLimits)
{
    MsgPtr m = make(KAVO_P2P_STUN_BINDING_REQUEST);
    for (int i = 0; i < KAVO_P2P_STUN_MAX_ATTR; ++i) {
        ASSERT_EQ(kavo_p2p_stun_msg_add_uint_attr(m.get(), KAVO_P2P_STUN_ATTR_PRIORITY, i), 0);
    }
    // The table is full, so one more attribute is refused. The 33 is only the attribute's value.
    EXPECT_EQ(kavo_p2p_stun_msg_add_uint_attr(m.get(), KAVO_P2P_STUN_ATTR_PRIORITY, 33), KAVO_P2P_ETOOMANY);
    // A maker builds only records of its type's kind.
    MsgPtr k = make(KAVO_P2P_STUN_BINDING_REQUEST);
    // USERNAME is not an integer or binary attribute and 0x0031 is an unknown type, so each maker
    // refuses. The count of 0 below shows that a refused attribute leaves nothing in the message.
    EXPECT_EQ(kavo_p2p_stun_msg_add_uint_attr(k.get(), KAVO_P2P_STUN_ATTR_USERNAME, 1), KAVO_P2P_EINVAL);
    EXPECT_EQ(kavo_p2p_stun_msg_add_string_attr(k.get(), 0x0031, "x", 1), KAVO_P2P_EINVAL);
    EXPECT_EQ(kavo_p2p_stun_msg_add_binary_attr(k.get(), KAVO_P2P_STUN_ATTR_USERNAME, nullptr, 0), KAVO_P2P_EINVAL);
    EXPECT_EQ(k->attr_count, 0);
    // Holds 20 + 248 + 4 = 272 bytes: the header, 31 attributes of 8 bytes and the head of one
    // more. A full table of 32 needs 276, so the last value does not fit.
    uint8_t small[20 + 8 * 31 + 4];
    size_t n = 0;
    EXPECT_EQ(kavo_p2p_stun_msg_encode(m.get(), small, sizeof small, 0, nullptr, 0, &n), KAVO_P2P_ETOOSMALL);
    // 19 bytes cannot hold even the header.
    EXPECT_EQ(kavo_p2p_stun_msg_encode(m.get(), small, 19, 0, nullptr, 0, &n), KAVO_P2P_ETOOSMALL);
    // Options must be 0 for the encoder. The buffer is still too small here, so the result also
    // shows that options are tested before the space is.
    EXPECT_EQ(kavo_p2p_stun_msg_encode(m.get(), small, sizeof small, 1, nullptr, 0, &n), KAVO_P2P_EINVAL);
}

// Encodes each address under two transaction ids that differ only in their last byte, to show
// which address family is masked with the id.
TEST(StunEncode, XorAddressesRoundTrip)
{
    const kavo_p2p_sockaddr cases[] = {addr("192.0.2.1", 3478), addr("2001:db8::1", 5000)};
    for (const kavo_p2p_sockaddr &a : cases) {
        Bytes first;
        for (int id = 0; id < 2; ++id) {
            MsgPtr m = make(KAVO_P2P_STUN_BINDING_RESPONSE);
            m->tsx_id[11] = static_cast<uint8_t>(id);
            ASSERT_EQ(kavo_p2p_stun_msg_add_sockaddr_attr(m.get(), KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a), 0);
            int rc = -1;
            const Bytes out = encode(m.get(), "", &rc);
            ASSERT_EQ(rc, 0);
            MsgPtr back = decode(out);
            ASSERT_TRUE(back);
            const auto *x = reinterpret_cast<kavo_p2p_stun_sockaddr_attr *>(back->attr[0]);
            EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&x->sockaddr, &a));
            if (id == 0) {
                first = out;
            } else {
                // IPv6 addresses are masked with the transaction id, IPv4 ones are not.
                const Bytes a0(first.begin() + 28, first.end()), a1(out.begin() + 28, out.end());
                // a0 and a1 start at byte 28, past the 20-byte header, the 4-byte attribute head
                // and the 4 bytes of family and port. This leaves the address alone, as the ids in
                // the headers differ anyway.
                EXPECT_EQ(a0 == a1, a.family == AF_INET);
            }
        }
    }
}

// Malformed and unusual input: the packet check, the decoder and the error
// response a request earns.
struct BadCase {
    const char *name;
    Bytes pdu;
    // The two results are independent, because decode() does not run the packet check first. A
    // wrong first byte or a surplus byte fails the check and still decodes, while an attribute
    // that overruns the body passes the check and fails to decode.
    int check_rc; // datagram mode
    int decode_rc;
    int err_code; // error response built for the request, 0 for none
};

// Each attribute takes 8 bytes, so 33 of them make a well-formed body of 264 bytes and only their
// number can be refused.
Bytes many_attrs(int n)
{
    Bytes body;
    for (int i = 0; i < n; ++i) {
        const Bytes a = attr(0x0024, hex("00000001"));
        body.insert(body.end(), a.begin(), a.end());
    }
    return message(0x0001, body);
}

// An error response is expected only when the header was accepted, an attribute was at fault and
// the message is a request. Broken lengths in the header therefore have err_code 0, and so do the
// 0x0101 and 0x0111 messages, even where their decode fails. In "attribute beyond body" the
// attribute claims 12 bytes but 4 follow.
const BadCase kBad[] = {
    {"short header", hex("000100002112a442010203040506070809"), KAVO_P2P_EINSTUNMSGLEN, KAVO_P2P_EINSTUNMSGLEN, 0},
    {"first byte", message(0x2001, {}), KAVO_P2P_EINSTUNMSGTYPE, 0, 0},
    {"length not multiple of 4", message(0x0001, hex("00240004 00000001 00"), 9), KAVO_P2P_EINSTUNMSGLEN,
     KAVO_P2P_EINSTUNMSGLEN, 0},
    {"length beyond buffer", message(0x0001, attr(0x0024, hex("00000001")), 12), KAVO_P2P_EINSTUNMSGLEN,
     KAVO_P2P_EINSTUNMSGLEN, 0},
    {"one byte more than declared", cat({message(0x0001, {}), hex("00")}), KAVO_P2P_EINSTUNMSGLEN, 0, 0},
    {"attribute beyond body", message(0x0001, attr(0x0006, text("abcd"), 12)), 0, KAVO_P2P_ESTUNINATTRLEN, 400},
    {"33 attributes", many_attrs(33), 0, KAVO_P2P_ESTUNTOOMANYATTR, 500},
    {"32 attributes", many_attrs(32), 0, 0, 0},
    {"unknown required type", message(0x0001, attr(0x0031, hex("00000000"))), 0, 420, 420},
    {"unknown optional type", message(0x0001, attr(0x8031, hex("00000000"))), 0, 0, 0},
    {"unknown type in response", message(0x0101, attr(0x0031, hex("00000000"))), 0, 420, 0},
    {"bad fingerprint", message(0x0001, attr(0x8028, hex("00000000"))), KAVO_P2P_ESTUNFINGERPRINT, 0, 0},
    {"fingerprint of length 8", message(0x0001, hex("80280008 00000000")), KAVO_P2P_ESTUNINATTRLEN,
     KAVO_P2P_ESTUNINATTRLEN, 400},
    {"trailing 1 byte", message(0x0001, hex("001a0000 00"), 5), KAVO_P2P_EINSTUNMSGLEN, KAVO_P2P_EINSTUNMSGLEN, 0},
    {"trailing 3 bytes", message(0x0001, hex("001a0000 000000"), 7), KAVO_P2P_EINSTUNMSGLEN,
     KAVO_P2P_EINSTUNMSGLEN, 0},
    {"address family 3", message(0x0001, attr(0x0020, hex("0003a147e112a643"))), 0, KAVO_P2P_EINVAF, 400},
    {"ipv4 address of length 20", message(0x0001, attr(0x0001, cat({hex("0001a147e112a643"), Bytes(12)}))), 0,
     KAVO_P2P_ESTUNINATTRLEN, 400},
    {"integrity of 19 bytes", message(0x0001, attr(0x0008, Bytes(19))), 0, KAVO_P2P_ESTUNINATTRLEN, 400},
    {"error code under 4 bytes", message(0x0111, attr(0x0009, hex("0004"))), 0, KAVO_P2P_ESTUNINATTRLEN, 0},
    {"unknown list over 64 bytes", message(0x0001, attr(0x000a, Bytes(66))), 0, KAVO_P2P_ETOOMANY, 400},
};

TEST(StunDecode, RefusesMalformedInput)
{
    for (const BadCase &c : kBad) {
        // Puts the case name into each failure message. A failed ASSERT still ends the whole test,
        // so later cases are then not run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kavo_p2p_stun_msg_check(c.pdu.data(), c.pdu.size(), KAVO_P2P_STUN_IS_DATAGRAM), c.check_rc);
        int rc = -1;
        MsgPtr err;
        MsgPtr m = decode(c.pdu, &rc, &err);
        EXPECT_EQ(rc, c.decode_rc);
        // A message comes back exactly when decoding succeeded, never a partly decoded one next to
        // an error.
        EXPECT_EQ(m != nullptr, c.decode_rc == 0);
        if (c.err_code == 0) {
            EXPECT_FALSE(err);
            continue;
        }
        ASSERT_TRUE(err);
        // Every case that earns an error response is a Binding request, 0x0001, and setting the
        // error class bits 0x0110 gives 0x0111. The transaction id must be the request's, or the
        // sender could not match the answer.
        EXPECT_EQ(err->type, 0x0111);
        EXPECT_EQ(0, std::memcmp(err->tsx_id, kTsxId, 12));
        const auto *ec = reinterpret_cast<kavo_p2p_stun_errcode_attr *>(
            kavo_p2p_stun_msg_find_attr(err.get(), KAVO_P2P_STUN_ATTR_ERROR_CODE, 0));
        ASSERT_NE(ec, nullptr);
        EXPECT_EQ(ec->err_code, static_cast<uint32_t>(c.err_code));
        EXPECT_LT(ec->reason.length, 80u);
        if (c.err_code == 420) {
            const auto *u = reinterpret_cast<kavo_p2p_stun_unknown_attr *>(
                kavo_p2p_stun_msg_find_attr(err.get(), KAVO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0));
            ASSERT_NE(u, nullptr);
            ASSERT_EQ(u->attr_count, 1);
            EXPECT_EQ(u->attrs[0], 0x0031);
        }
        // The error response must itself be encodable, so only the result code matters and the
        // bytes are dropped.
        int erc = -1;
        encode(err.get(), "", &erc);
        EXPECT_EQ(erc, 0);
    }
}

TEST(StunDecode, ReasonsNameTheAttribute)
{
    int rc = -1;
    MsgPtr err;
    decode(message(0x0001, attr(0x0006, text("abcd"), 12)), &rc, &err);
    ASSERT_TRUE(err);
    auto *ec = reinterpret_cast<kavo_p2p_stun_errcode_attr *>(err->attr[0]);
    EXPECT_STREQ(ec->reason.data, "Attribute USERNAME has invalid length");
    // This call replaces err and frees the message that ec points into, so ec has to be fetched
    // again before it is used.
    decode(message(0x0001, attr(0x0020, hex("0003a147e112a643"))), &rc, &err);
    ASSERT_TRUE(err);
    ec = reinterpret_cast<kavo_p2p_stun_errcode_attr *>(err->attr[0]);
    EXPECT_STREQ(ec->reason.data, "Invalid address family value in STUN message (KAVO_P2P_EINVAF) in XOR-MAPPED-AD");
    EXPECT_EQ(ec->reason.length, 79u); // cut to stay a short reason phrase
}

// Types from 0x8000 up are optional to understand, so the decoder keeps the raw value instead of
// failing. Its length field must stay 2 with two padding bytes behind it, unlike SOFTWARE, for the
// output to equal the input.
TEST(StunDecode, KeepsUnknownOptionalAttributeForReencoding)
{
    const Bytes in = message(0x0001, cat({attr(0x8031, hex("0102")), attr(0x0024, hex("00000007"))}));
    MsgPtr m = decode(in);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->attr_count, 2);
    EXPECT_STREQ(kavo_p2p_stun_get_attr_name(0x8031), "???");
    MsgPtr copy = make(KAVO_P2P_STUN_BINDING_REQUEST);
    ASSERT_EQ(kavo_p2p_stun_msg_add_attr2(copy.get(), m->attr[0]), 0);
    ASSERT_EQ(kavo_p2p_stun_msg_add_attr2(copy.get(), m->attr[1]), 0);
    int rc = -1;
    EXPECT_EQ(encode(copy.get(), "", &rc), in);
}

TEST(StunTexts, StatusAndReasons)
{
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {0, "Success"},
        {10001, "Invalid STUN message (KAVO_P2P_EINSTUNMSG)"},
        {10120, "Invalid or unsupported TURN transport (KAVO_P2P_ETURNINTP)"},
        {10005, "Unknown kavo p2p error 10005"},
        {1000, "Unknown kavo p2p error 1000"},
    };
    for (const Case &c : cases) {
        char buf[128];
        EXPECT_EQ(kavo_p2p_strerror(c.code, buf, sizeof buf), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
    // With no buffer there is no text to measure, and the code itself is returned instead of a
    // length.
    EXPECT_EQ(kavo_p2p_strerror(10004, nullptr, 0), 10004);
    EXPECT_STREQ(kavo_p2p_stun_get_err_reason(300), "Try Alternate");
    EXPECT_STREQ(kavo_p2p_stun_get_err_reason(438), "Stale Nonce");
    EXPECT_STREQ(kavo_p2p_stun_get_err_reason(600), "Global Failure");
    // Codes without a standard reason give null, so callers must be ready for it. The response
    // built for 499 below falls back to a generated text.
    EXPECT_EQ(kavo_p2p_stun_get_err_reason(499), nullptr);

    MsgPtr m = make(KAVO_P2P_STUN_BINDING_REQUEST);
    MsgPtr r;
    kavo_p2p_stun_msg *out = nullptr;
    ASSERT_EQ(kavo_p2p_stun_msg_create_response(m.get(), 499, nullptr, &out), 0);
    // r takes ownership of the new response and frees it at the end of the test.
    r.reset(out);
    EXPECT_STREQ(reinterpret_cast<kavo_p2p_stun_errcode_attr *>(r->attr[0])->reason.data, "Unknown error 499");
    // r is itself a response, and only a request can be answered.
    EXPECT_EQ(kavo_p2p_stun_msg_create_response(r.get(), 0, nullptr, &out), KAVO_P2P_EINSTUNMSGTYPE);
}

// Flag 1 adds the port, and 2 on top of it puts an IPv6 address in brackets, without which the
// port runs into the address. IPv4 prints the same with or without the bracket flag.
TEST(StunAddress, PrintForms)
{
    struct Case {
        const char *ip;
        uint16_t port;
        unsigned flags;
        const char *text;
    };
    const Case cases[] = {
        {"2001:db8::1", 5000, 3, "[2001:db8::1]:5000"},
        {"2001:db8::1", 5000, 1, "2001:db8::1:5000"},
        {"192.0.2.1", 3478, 0, "192.0.2.1"},
        {"192.0.2.1", 3478, 3, "192.0.2.1:3478"},
    };
    for (const Case &c : cases) {
        const kavo_p2p_sockaddr a = addr(c.ip, c.port);
        char buf[64];
        EXPECT_STREQ(kavo_p2p_sockaddr_print(&a, buf, sizeof buf, c.flags), c.text);
    }
    kavo_p2p_sockaddr bad;
    // The parser takes numeric addresses only, and a host name is an error.
    EXPECT_NE(kavo_p2p_sockaddr_parse(&bad, "localhost", 1), 0);
    const kavo_p2p_sockaddr v4 = addr("192.0.2.33", 4000), v6 = addr("64:ff9b::1", 3478);
    kavo_p2p_sockaddr syn;
    ASSERT_EQ(kavo_p2p_sockaddr_synthesize_nat64(&v4, &v6, &syn), 0);
    char text[64];
    EXPECT_STREQ(kavo_p2p_sockaddr_print(&syn, text, sizeof text, 3), "[64:ff9b::c000:221]:4000");
    EXPECT_TRUE(kavo_p2p_sockaddr_nat64_match(&syn, &v4));
    // The order of arguments matters: the synthesized IPv6 address comes first, the IPv4 one
    // second.
    EXPECT_FALSE(kavo_p2p_sockaddr_nat64_match(&v4, &syn));
}

// Transaction ids are drawn from the OS random source: no fixed bytes, no
// counter, no repeats.
TEST(StunTsxId, GeneratedIdsAreRandomOverEveryByte)
{
    const int n = 256;
    std::vector<std::array<uint8_t, 12>> ids(n);
    // seen[i][v] records that byte i of some id had the value v. Counting per position exposes a
    // single fixed byte even when the ids as a whole differ.
    std::array<std::array<bool, 256>, 12> seen{};
    for (auto &id : ids) {
        kavo_p2p_stun_msg m;
        // A null id asks the library to generate one. The message lives on the stack and is only
        // initialised, so it is not wrapped in a MsgPtr.
        ASSERT_EQ(kavo_p2p_stun_msg_init(&m, KAVO_P2P_STUN_BINDING_REQUEST, KAVO_P2P_STUN_MAGIC, nullptr), 0);
        std::memcpy(id.data(), m.tsx_id, 12);
        for (int i = 0; i < 12; ++i) {
            seen[i][id[i]] = true;
        }
    }
    for (int i = 0; i < 12; ++i) {
        int distinct = 0;
        for (bool b : seen[i]) {
            distinct += b;
        }
        // 256 draws over 256 values give about 162 distinct ones.
        EXPECT_GT(distinct, 120) << "byte " << i;
    }
    // adjacent_find sees only neighbours, so the ids are sorted first to bring equal ones
    // together.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    uint8_t given[12] = {};
    kavo_p2p_stun_msg m;
    kavo_p2p_stun_msg_init(&m, KAVO_P2P_STUN_BINDING_REQUEST, KAVO_P2P_STUN_MAGIC, given);
    EXPECT_EQ(0, std::memcmp(given, m.tsx_id, 12)); // a zero id is replaced and written back
}

} // namespace
