// Attribute descriptors of the STUN codec (see kavo_stun_attr.h): the wire
// forms of address, XOR address, string, integer, MESSAGE-INTEGRITY,
// ERROR-CODE, UNKNOWN-ATTRIBUTES, raw and empty attributes.
#include "kavo_stun_attr.h"

#include <arpa/inet.h>

#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// T must begin with the member hdr, because the codec passes records around as header pointers and
// casts them back. The other fields start as zero, which the free functions rely on when a record
// has no heap data. Gives null when memory runs out.
template <typename T> T *alloc_attr(uint16_t type, uint16_t length)
{
    auto *a = static_cast<T *>(kavo_p2p_calloc(sizeof(T)));
    if (a) {
        a->hdr.type = type;
        a->hdr.length = length;
    }
    return a;
}

// Copies the record byte for byte. This suits only records without heap pointers: with one, the
// copy and its source would free the same block.
template <typename T> kavo_p2p_stun_attr_hdr *clone_plain(const kavo_p2p_stun_attr_hdr *a)
{
    auto *c = static_cast<T *>(kavo_p2p_malloc(sizeof(T)));
    if (c) {
        std::memcpy(c, a, sizeof(T));
    }
    return c ? &c->hdr : nullptr;
}

// Head of an attribute; false when the room is short.
bool put_head(uint8_t *buf, size_t room, size_t need, uint16_t type, uint16_t length)
{
    // need counts head, value and padding together and must be at least 4, or the size given to
    // memset would wrap.
    if (room < need) {
        return false;
    }
    kavo_stun_put16(buf, type);
    kavo_stun_put16(buf + 2, length);
    // Clears value and padding, so encoders write just the bytes they have: a 5-byte string needs
    // 12, and the last 3 stay zero. The address and error encoders also leave their reserved bytes
    // to this.
    std::memset(buf + 4, 0, need - 4);
    return true;
}

// The length on the wire counts the value without the 4 head bytes.
uint16_t attr_len(const uint8_t *attr) { return kavo_stun_get16(attr + 2); }

// --- addresses --------------------------------------------------------------

int decode_sockaddr_common(const uint8_t *attr, const kavo_p2p_stun_msg *msg, bool xored,
                           kavo_p2p_stun_attr_hdr **out)
{
    const uint16_t len = attr_len(attr);
    const uint8_t *v = attr + 4;
    // The family and port are read from the first four value bytes, so this test has to come
    // before them.
    if (len < 4) {
        return KAVO_P2P_ESTUNINATTRLEN;
    }
    const uint8_t family = v[1];
    if (family != 1 && family != 2) {
        return KAVO_P2P_EINVAF;
    }
    // The value is one reserved byte, the family, two port bytes and the address: 4 + 4 = 8 for
    // IPv4 and 4 + 16 = 20 for IPv6. Checking this exactly keeps the copy loops inside the value.
    if ((family == 1 && len != 8) || (family == 2 && len != 20)) {
        return KAVO_P2P_ESTUNINATTRLEN;
    }
    auto *a = alloc_attr<kavo_p2p_stun_sockaddr_attr>(kavo_stun_get16(attr), len);
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    // Remembered in the record because encode_sockaddr serves both forms and decides by this flag,
    // not by the type.
    a->xor_flag = xored ? 1 : 0;
    uint16_t port = kavo_stun_get16(v + 2);
    // The mask is the magic followed by the 12-byte transaction id. IPv4 uses just the first four
    // bytes; IPv6 uses all 16, so such an address can be read only with the id of its own message.
    uint8_t mask[16];
    kavo_stun_put32(mask, KAVO_P2P_STUN_MAGIC);
    std::memcpy(mask + 4, msg->tsx_id, 12);
    if (xored) {
        // The port is masked with the upper half of the magic. With the STUN value 0x2112A442,
        // port 5000 (0x1388) travels as 0x329A, and the same XOR brings it back.
        port ^= static_cast<uint16_t>(KAVO_P2P_STUN_MAGIC >> 16);
    }
    kavo_p2p_sockaddr &s = a->sockaddr;
    if (family == 1) {
        // Both family fields are needed: encode_sockaddr looks at this one, the socket calls at
        // the one inside the system structure.
        s.family = AF_INET;
        s.os.ipv4.sin_family = AF_INET;
        uint8_t *dst = reinterpret_cast<uint8_t *>(&s.os.ipv4.sin_addr);
        for (int i = 0; i < 4; ++i) {
            dst[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
        }
    } else {
        s.family = AF_INET6;
        s.os.ipv6.sin6_family = AF_INET6;
        uint8_t *dst = s.os.ipv6.sin6_addr.s6_addr;
        for (int i = 0; i < 16; ++i) {
            dst[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
        }
    }
    kavo_p2p_sockaddr_set_port(&s, port);
    *out = &a->hdr;
    return 0;
}

// This wrapper and the next give the shared decoder the signature that the descriptor table
// expects, with the masking fixed by the attribute type.
int decode_sockaddr(const uint8_t *attr, const kavo_p2p_stun_msg *msg, kavo_p2p_stun_attr_hdr **out)
{
    return decode_sockaddr_common(attr, msg, false, out);
}

int decode_xor_sockaddr(const uint8_t *attr, const kavo_p2p_stun_msg *msg, kavo_p2p_stun_attr_hdr **out)
{
    return decode_sockaddr_common(attr, msg, true, out);
}

// Reverses decode_sockaddr_common. An IPv4 record takes 12 bytes with a length field of 8, an IPv6
// record 24 with a length of 20. msg must already hold its final transaction id, since a masked
// address depends on it.
int encode_sockaddr(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *msg,
                    size_t *written)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_sockaddr_attr *>(h);
    const kavo_p2p_sockaddr &s = a->sockaddr;
    const bool v4 = s.family == AF_INET;
    // Refused before anything is written, so a record whose address was never set leaves the
    // buffer untouched.
    if (!v4 && s.family != AF_INET6) {
        return KAVO_P2P_EINVAF;
    }
    const size_t alen = v4 ? 4 : 16;
    if (!put_head(buf, room, 8 + alen, h->type, static_cast<uint16_t>(4 + alen))) {
        return KAVO_P2P_ETOOSMALL;
    }
    uint8_t mask[16];
    kavo_stun_put32(mask, KAVO_P2P_STUN_MAGIC);
    std::memcpy(mask + 4, msg->tsx_id, 12);
    const bool xored = a->xor_flag != 0;
    // buf[4] is the reserved byte and keeps the zero from put_head.
    buf[5] = v4 ? 1 : 2;
    uint16_t port = kavo_p2p_sockaddr_get_port(&s);
    if (xored) {
        port ^= static_cast<uint16_t>(KAVO_P2P_STUN_MAGIC >> 16);
    }
    kavo_stun_put16(buf + 6, port);
    const uint8_t *src = v4 ? reinterpret_cast<const uint8_t *>(&s.os.ipv4.sin_addr) : s.os.ipv6.sin6_addr.s6_addr;
    for (size_t i = 0; i < alen; ++i) {
        buf[8 + i] = static_cast<uint8_t>(src[i] ^ (xored ? mask[i] : 0));
    }
    *written = 8 + alen;
    return 0;
}

// --- strings ----------------------------------------------------------------

int decode_string(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    const uint16_t len = attr_len(attr);
    auto *a = alloc_attr<kavo_p2p_stun_string_attr>(kavo_stun_get16(attr), len);
    // The value on the wire has no terminator, so its length is passed along. If the copy fails,
    // the half-built record is freed here and *out is left alone.
    if (!a || kavo_p2p_str_dup(&a->value, reinterpret_cast<const char *>(attr + 4), len) != 0) {
        std::free(a);
        return KAVO_P2P_ENOMEM;
    }
    *out = &a->hdr;
    return 0;
}

int encode_string(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *msg,
                  size_t *written)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_string_attr *>(h);
    const size_t n = a->value.length;
    const size_t padded = kavo_stun_pad4(n);
    // Peers of the original stack read SOFTWARE (and every string of a
    // message with a foreign magic) with the padding counted as value.
    const bool count_padding = h->type == KAVO_P2P_STUN_ATTR_SOFTWARE || msg->magic != KAVO_P2P_STUN_MAGIC;
    // The padded size is what gets tested: 65533 bytes pad to 65536, which is refused because a
    // padded length wouldn't fit the 16-bit field. A 5-byte USERNAME in a message with the STUN
    // magic gets length 5, a 5-byte SOFTWARE length 8; both take 12 bytes.
    if (padded > 0xFFFF || !put_head(buf, room, 4 + padded, h->type, static_cast<uint16_t>(count_padding ? padded : n))) {
        return KAVO_P2P_ETOOSMALL;
    }
    // An empty string may have no data pointer, and memcpy must not be given a null one.
    if (n) {
        std::memcpy(buf + 4, a->value.data, n);
    }
    *written = 4 + padded;
    return 0;
}

// Duplicates the text as well, so the copy and its source can be freed in either order.
kavo_p2p_stun_attr_hdr *clone_string(const kavo_p2p_stun_attr_hdr *h)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_string_attr *>(h);
    auto *c = alloc_attr<kavo_p2p_stun_string_attr>(h->type, h->length);
    if (!c || kavo_p2p_str_dup(&c->value, a->value.data, a->value.length) != 0) {
        std::free(c);
        return nullptr;
    }
    return &c->hdr;
}

void free_string(kavo_p2p_stun_attr_hdr *h)
{
    auto *a = reinterpret_cast<kavo_p2p_stun_string_attr *>(h);
    // The text goes first, because its pointer is stored in the record that is freed next.
    kavo_p2p_str_free(a->value.data, a->value.length);
    std::free(a);
}

// --- integers ---------------------------------------------------------------

int decode_uint(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    // The value must be exactly four bytes; a shorter one would make the read below run into the
    // next attribute.
    if (attr_len(attr) != 4) {
        return KAVO_P2P_ESTUNINATTRLEN;
    }
    auto *a = alloc_attr<kavo_p2p_stun_uint_attr>(kavo_stun_get16(attr), 4);
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    a->value = kavo_stun_get32(attr + 4);
    *out = &a->hdr;
    return 0;
}

int encode_uint(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *,
                size_t *written)
{
    // The length is written as a constant 4, so the one in the record's header has no influence.
    if (!put_head(buf, room, 8, h->type, 4)) {
        return KAVO_P2P_ETOOSMALL;
    }
    kavo_stun_put32(buf + 4, reinterpret_cast<const kavo_p2p_stun_uint_attr *>(h)->value);
    *written = 8;
    return 0;
}

int decode_uint64(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    if (attr_len(attr) != 8) {
        return KAVO_P2P_ESTUNINATTRLEN;
    }
    auto *a = alloc_attr<kavo_p2p_stun_uint64_attr>(kavo_stun_get16(attr), 8);
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    // The upper half comes first on the wire. It is widened before the shift, because shifting a
    // 32-bit value by 32 is undefined.
    a->value = static_cast<uint64_t>(kavo_stun_get32(attr + 4)) << 32 | kavo_stun_get32(attr + 8);
    *out = &a->hdr;
    return 0;
}

int encode_uint64(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *,
                  size_t *written)
{
    if (!put_head(buf, room, 12, h->type, 8)) {
        return KAVO_P2P_ETOOSMALL;
    }
    // Split into two 32-bit halves, upper one first, to match decode_uint64.
    const uint64_t v = reinterpret_cast<const kavo_p2p_stun_uint64_attr *>(h)->value;
    kavo_stun_put32(buf + 4, static_cast<uint32_t>(v >> 32));
    kavo_stun_put32(buf + 8, static_cast<uint32_t>(v));
    *written = 12;
    return 0;
}

// --- MESSAGE-INTEGRITY ------------------------------------------------------

int decode_msgint(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    // The value is an HMAC-SHA1 digest, which is 20 bytes long. Decoding just stores it; no
    // comparison takes place here.
    if (attr_len(attr) != 20) {
        return KAVO_P2P_ESTUNINATTRLEN;
    }
    auto *a = alloc_attr<kavo_p2p_stun_msgint_attr>(kavo_stun_get16(attr), 20);
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    std::memcpy(a->hmac, attr + 4, 20);
    *out = &a->hdr;
    return 0;
}

int encode_msgint(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *,
                  size_t *written)
{
    if (!put_head(buf, room, 24, h->type, 20)) {
        return KAVO_P2P_ETOOSMALL;
    }
    // Copies the digest the record holds and computes none, since that would need the key and the
    // encoded message before this attribute.
    std::memcpy(buf + 4, reinterpret_cast<const kavo_p2p_stun_msgint_attr *>(h)->hmac, 20);
    *written = 24;
    return 0;
}

// --- ERROR-CODE -------------------------------------------------------------

int decode_errcode(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    const uint16_t len = attr_len(attr);
    // Four bytes precede the reason text: two reserved ones, the hundreds and the remainder. A
    // length of exactly 4 is valid and means an empty reason.
    if (len < 4) {
        return KAVO_P2P_ESTUNINATTRLEN;
    }
    auto *a = alloc_attr<kavo_p2p_stun_errcode_attr>(kavo_stun_get16(attr), len);
    if (!a || kavo_p2p_str_dup(&a->reason, reinterpret_cast<const char *>(attr + 8), len - 4u) != 0) {
        std::free(a);
        return KAVO_P2P_ENOMEM;
    }
    // The offsets count from the attribute head, so 6 is the third value byte. Bytes 4 and 1 give
    // 401.
    a->err_code = 100u * attr[6] + attr[7];
    *out = &a->hdr;
    return 0;
}

int encode_errcode(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *,
                   size_t *written)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_errcode_attr *>(h);
    const size_t n = a->reason.length;
    // The length field has to hold the text plus four more bytes, so a reason may have at most
    // 65531. The padding isn't counted in it: a 5-byte reason gives length 9 and 16 bytes in all.
    if (n > 0xFFFF - 4 || !put_head(buf, room, 8 + kavo_stun_pad4(n), h->type, static_cast<uint16_t>(4 + n))) {
        return KAVO_P2P_ETOOSMALL;
    }
    // The inverse of the decoder: 438 is sent as 4 and 38.
    buf[6] = static_cast<uint8_t>(a->err_code / 100);
    buf[7] = static_cast<uint8_t>(a->err_code % 100);
    if (n) {
        std::memcpy(buf + 8, a->reason.data, n);
    }
    *written = 8 + kavo_stun_pad4(n);
    return 0;
}

// A deep copy like clone_string. The code is copied separately, because alloc_attr fills in just
// the header.
kavo_p2p_stun_attr_hdr *clone_errcode(const kavo_p2p_stun_attr_hdr *h)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_errcode_attr *>(h);
    auto *c = alloc_attr<kavo_p2p_stun_errcode_attr>(h->type, h->length);
    if (!c || kavo_p2p_str_dup(&c->reason, a->reason.data, a->reason.length) != 0) {
        std::free(c);
        return nullptr;
    }
    c->err_code = a->err_code;
    return &c->hdr;
}

// Must be given a record from decode_errcode, clone_errcode or one built the same way, with the
// reason on the heap.
void free_errcode(kavo_p2p_stun_attr_hdr *h)
{
    auto *a = reinterpret_cast<kavo_p2p_stun_errcode_attr *>(h);
    kavo_p2p_str_free(a->reason.data, a->reason.length);
    std::free(a);
}

// --- UNKNOWN-ATTRIBUTES -----------------------------------------------------

int decode_unknown(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    const uint16_t len = attr_len(attr);
    // Each type takes two bytes, so this bound keeps the loop below within KAVO_P2P_STUN_MAX_ATTR
    // entries.
    if (len > 2 * KAVO_P2P_STUN_MAX_ATTR) {
        return KAVO_P2P_ETOOMANY;
    }
    auto *a = alloc_attr<kavo_p2p_stun_unknown_attr>(kavo_stun_get16(attr), len);
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    // An odd length drops its last byte: 5 gives two entries, though the header still says 5.
    a->attr_count = static_cast<uint16_t>(len / 2);
    for (unsigned i = 0; i < a->attr_count; ++i) {
        a->attrs[i] = kavo_stun_get16(attr + 4 + 2 * i);
    }
    *out = &a->hdr;
    return 0;
}

int encode_unknown(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *,
                   size_t *written)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_unknown_attr *>(h);
    // The count is cut to the capacity, so a record filled in by hand can't make the loop read
    // past that many entries.
    const unsigned n = a->attr_count > unsigned{KAVO_P2P_STUN_MAX_ATTR} ? unsigned{KAVO_P2P_STUN_MAX_ATTR} : a->attr_count;
    if (!put_head(buf, room, 4 + kavo_stun_pad4(2 * n), h->type, static_cast<uint16_t>(2 * n))) {
        return KAVO_P2P_ETOOSMALL;
    }
    for (unsigned i = 0; i < n; ++i) {
        kavo_stun_put16(buf + 4 + 2 * i, a->attrs[i]);
    }
    *written = 4 + kavo_stun_pad4(2 * n);
    return 0;
}

// --- raw (DATA and types without descriptor) ---------------------------------

int decode_binary(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    const uint16_t len = attr_len(attr);
    auto *a = alloc_attr<kavo_p2p_stun_binary_attr>(kavo_stun_get16(attr), len);
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    // Marks the record as a raw one. kavo_p2p_stun_attr_clone checks this for types without a
    // descriptor before it treats the record as binary.
    a->magic = KAVO_P2P_STUN_MAGIC;
    a->length = len;
    // An empty value gets no block and data stays null, which free_binary accepts.
    if (len) {
        a->data = static_cast<uint8_t *>(kavo_p2p_malloc(len));
        if (!a->data) {
            std::free(a);
            return KAVO_P2P_ENOMEM;
        }
        std::memcpy(a->data, attr + 4, len);
    }
    *out = &a->hdr;
    return 0;
}

int encode_binary(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *,
                  size_t *written)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_binary_attr *>(h);
    // Both the room and the length field come from the record's own length, not from its header.
    // Five bytes give length 5 and take 12.
    if (!put_head(buf, room, 4 + kavo_stun_pad4(a->length), h->type, a->length)) {
        return KAVO_P2P_ETOOSMALL;
    }
    if (a->length) {
        std::memcpy(buf + 4, a->data, a->length);
    }
    *written = 4 + kavo_stun_pad4(a->length);
    return 0;
}

// Gives the copy its own data block. If that can't be allocated, the new record is released and
// null is returned, with the source unchanged.
kavo_p2p_stun_attr_hdr *clone_binary(const kavo_p2p_stun_attr_hdr *h)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_binary_attr *>(h);
    auto *c = alloc_attr<kavo_p2p_stun_binary_attr>(h->type, h->length);
    if (!c) {
        return nullptr;
    }
    c->magic = a->magic;
    c->length = a->length;
    if (a->length) {
        c->data = static_cast<uint8_t *>(kavo_p2p_malloc(a->length));
        if (!c->data) {
            std::free(c);
            return nullptr;
        }
        std::memcpy(c->data, a->data, a->length);
    }
    return &c->hdr;
}

void free_binary(kavo_p2p_stun_attr_hdr *h)
{
    auto *a = reinterpret_cast<kavo_p2p_stun_binary_attr *>(h);
    // free ignores a null pointer, so empty values need no test.
    std::free(a->data);
    std::free(a);
}

// --- empty ------------------------------------------------------------------

int encode_empty(const kavo_p2p_stun_attr_hdr *h, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *,
                 size_t *written)
{
    // With a need of 4 the head is the whole attribute, and put_head has no value bytes to clear.
    if (!put_head(buf, room, 4, h->type, 0)) {
        return KAVO_P2P_ETOOSMALL;
    }
    *written = 4;
    return 0;
}

// --- tables -----------------------------------------------------------------

using Kind = kavo_stun_attr_kind;
// Short names that keep the rows of kRows readable.
const Kind NONE = KAVO_STUN_KIND_NONE, ADDR = KAVO_STUN_KIND_ADDR, XADDR = KAVO_STUN_KIND_XADDR,
           STR = KAVO_STUN_KIND_STR, U32 = KAVO_STUN_KIND_U32, U64 = KAVO_STUN_KIND_U64,
           MSGINT = KAVO_STUN_KIND_MSGINT, ERRCODE = KAVO_STUN_KIND_ERRCODE, UNKNOWN = KAVO_STUN_KIND_UNKNOWN,
           RAW = KAVO_STUN_KIND_RAW, EMPTY = KAVO_STUN_KIND_EMPTY;

// The kind alone selects the operations, so a new attribute of an existing kind needs just a row
// in kRows. A null free entry tells kavo_p2p_stun_attr_free that one std::free releases the whole
// record.
kavo_stun_attr_desc make(const char *name, Kind k)
{
    switch (k) {
    case ADDR:
        return {name, k, decode_sockaddr, encode_sockaddr, clone_plain<kavo_p2p_stun_sockaddr_attr>, nullptr};
    case XADDR:
        // Differs from ADDR in the decoder alone: that sets xor_flag, and the shared encoder
        // follows it.
        return {name, k, decode_xor_sockaddr, encode_sockaddr, clone_plain<kavo_p2p_stun_sockaddr_attr>, nullptr};
    case STR:
        return {name, k, decode_string, encode_string, clone_string, free_string};
    case U32:
        return {name, k, decode_uint, encode_uint, clone_plain<kavo_p2p_stun_uint_attr>, nullptr};
    case U64:
        return {name, k, decode_uint64, encode_uint64, clone_plain<kavo_p2p_stun_uint64_attr>, nullptr};
    case MSGINT:
        return {name, k, decode_msgint, encode_msgint, clone_plain<kavo_p2p_stun_msgint_attr>, nullptr};
    case ERRCODE:
        return {name, k, decode_errcode, encode_errcode, clone_errcode, free_errcode};
    case UNKNOWN:
        return {name, k, decode_unknown, encode_unknown, clone_plain<kavo_p2p_stun_unknown_attr>, nullptr};
    case RAW:
        return {name, k, decode_binary, encode_binary, clone_binary, free_binary};
    case EMPTY:
        return {name, k, kavo_p2p_decode_empty_attr, encode_empty, clone_plain<kavo_p2p_stun_empty_attr>, nullptr};
    case NONE:
        break;
    }
    // Equal to an unset table slot. The null name makes kavo_stun_find_attr_desc report such a
    // type as unknown.
    return {nullptr, NONE, nullptr, nullptr, nullptr, nullptr};
}

// The source form of a descriptor; make_tables turns each row into a full one.
struct Row {
    uint16_t type;
    const char *name;
    Kind kind;
};

// A type should appear once, since a later row would replace an earlier one. Types left out, such
// as 0x000E and 0x0011, keep an empty slot and are handled as raw.
const Row kRows[] = {
    {0x0001, "MAPPED-ADDRESS", ADDR},       {0x0002, "RESPONSE-ADDRESS", ADDR},
    {0x0003, "CHANGE-REQUEST", U32},        {0x0004, "SOURCE-ADDRESS", ADDR},
    {0x0005, "CHANGED-ADDRESS", ADDR},      {0x0006, "USERNAME", STR},
    {0x0007, "PASSWORD", STR},              {0x0008, "MESSAGE-INTEGRITY", MSGINT},
    {0x0009, "ERROR-CODE", ERRCODE},        {0x000A, "UNKNOWN-ATTRIBUTES", UNKNOWN},
    {0x000B, "REFLECTED-FROM", ADDR},       {0x000C, "CHANNEL-NUMBER", U32},
    {0x000D, "LIFETIME", U32},              {0x000F, "MAGIC-COOKIE", U32},
    {0x0010, "BANDWIDTH", U32},             {0x0012, "XOR-PEER-ADDRESS", XADDR},
    {0x0013, "DATA", RAW},                  {0x0014, "REALM", STR},
    {0x0015, "NONCE", STR},                 {0x0016, "XOR-RELAYED-ADDRESS", XADDR},
    {0x0017, "REQUESTED-ADDRESS-FAMILY", U32}, {0x0018, "EVEN-PORT", U32},
    {0x0019, "REQUESTED-TRANSPORT", U32},   {0x001A, "DONT-FRAGMENT", EMPTY},
    {0x0020, "XOR-MAPPED-ADDRESS", XADDR},  {0x0021, "TIMER-VAL", U32},
    {0x0022, "RESERVATION-TOKEN", U64},     {0x0023, "XOR-REFLECTED-FROM", XADDR},
    {0x0024, "PRIORITY", U32},              {0x0025, "USE-CANDIDATE", EMPTY},
    {0x0030, "ICMP", U32},                  {0x8022, "SOFTWARE", STR},
    {0x8023, "ALTERNATE-SERVER", ADDR},     {0x8024, "REFRESH-INTERVAL", U32},
    {0x8028, "FINGERPRINT", U32},           {0x8029, "ICE-CONTROLLED", U64},
    {0x802A, "ICE-CONTROLLING", U64},
};

// One more than the end value, so the end value itself is a valid index; kavo_stun_find_attr_desc
// asserts that this slot is empty.
constexpr size_t kMandatoryRows = KAVO_P2P_STUN_ATTR_END_MANDATORY_ATTR + 1;
// Here the end value is exclusive and has no slot.
constexpr size_t kExtendedRows = KAVO_P2P_STUN_ATTR_END_EXTENDED_ATTR - KAVO_P2P_STUN_ATTR_START_EXTENDED_ATTR;

// Two arrays, because the types form one group near 0 and another above 0x8000. A single array
// indexed by type would hold over 32000 empty slots. The braces set each slot to null entries.
struct Tables {
    std::array<kavo_stun_attr_desc, kMandatoryRows> mandatory{};
    std::array<kavo_stun_attr_desc, kExtendedRows> extended{};
};

Tables make_tables()
{
    Tables t;
    for (const Row &r : kRows) {
        // Every type in kRows must lie in one of the two ranges. Anything not below kMandatoryRows
        // is taken as extended, and its index isn't checked further.
        if (r.type < kMandatoryRows) {
            t.mandatory[r.type] = make(r.name, r.kind);
        } else {
            t.extended[r.type - KAVO_P2P_STUN_ATTR_START_EXTENDED_ATTR] = make(r.name, r.kind);
        }
    }
    return t;
}

const Tables &tables()
{
    // Built on the first call and then shared read-only. The language makes this initialisation
    // run once even with several threads, and it doesn't depend on the order in which other
    // globals are set up.
    static const Tables t = make_tables();
    return t;
}

} // namespace

// The declaration in the header gives this constant external linkage. Its name is the text that
// kavo_p2p_stun_get_attr_name returns for unknown types.
const kavo_stun_attr_desc kavo_stun_raw_attr_desc = make("???", RAW);

// Stands outside the unnamed namespace because the header declares it. The record carries nothing
// but its header: the presence of the attribute is the whole message.
int kavo_p2p_decode_empty_attr(const uint8_t *attr, const kavo_p2p_stun_msg *, kavo_p2p_stun_attr_hdr **out)
{
    if (attr_len(attr) != 0) {
        return KAVO_P2P_ESTUNINATTRLEN;
    }
    auto *a = alloc_attr<kavo_p2p_stun_empty_attr>(kavo_stun_get16(attr), 0);
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    *out = &a->hdr;
    return 0;
}

// Returns null both for types outside the two ranges and for gaps within them. The result points
// into the static tables, so it stays valid and must not be freed.
const kavo_stun_attr_desc *kavo_stun_find_attr_desc(uint16_t type)
{
    const Tables &t = tables();
    // Debug checks that the table is laid out as expected: the end slot is empty, and
    // USE-CANDIDATE sits at its own index.
    assert(t.mandatory[KAVO_P2P_STUN_ATTR_END_MANDATORY_ATTR].decode == nullptr);
    assert(t.mandatory[KAVO_P2P_STUN_ATTR_USE_CANDIDATE].decode == kavo_p2p_decode_empty_attr);
    const kavo_stun_attr_desc *d = nullptr;
    if (type < kMandatoryRows) {
        d = &t.mandatory[type];
    } else if (type >= KAVO_P2P_STUN_ATTR_START_EXTENDED_ATTR && type < KAVO_P2P_STUN_ATTR_END_EXTENDED_ATTR) {
        d = &t.extended[type - KAVO_P2P_STUN_ATTR_START_EXTENDED_ATTR];
    }
    return d && d->name ? d : nullptr;
}

// RAW is the answer for DATA as well as for unknown types, so it can't be used to tell whether a
// descriptor exists.
kavo_stun_attr_kind kavo_stun_attr_kind_of(uint16_t type)
{
    const kavo_stun_attr_desc *d = kavo_stun_find_attr_desc(type);
    return d ? d->kind : KAVO_STUN_KIND_RAW;
}

// Gives a string literal in every case, so the result can go straight into a log line and must not
// be freed.
const char *kavo_p2p_stun_get_attr_name(uint16_t type)
{
    const kavo_stun_attr_desc *d = kavo_stun_find_attr_desc(type);
    return d ? d->name : "???";
}

// The type in the header selects the record layout, so it must not be changed after the record was
// made. Null can mean a null argument, a lack of memory or an unknown type without the raw mark.
kavo_p2p_stun_attr_hdr *kavo_p2p_stun_attr_clone(const kavo_p2p_stun_attr_hdr *attr)
{
    if (!attr) {
        return nullptr;
    }
    const kavo_stun_attr_desc *d = kavo_stun_find_attr_desc(attr->type);
    if (d) {
        return d->clone(attr);
    }
    const auto *raw = reinterpret_cast<const kavo_p2p_stun_binary_attr *>(attr);
    return raw->magic == KAVO_P2P_STUN_MAGIC ? clone_binary(attr) : nullptr;
}

// Chooses by type just as cloning does, so a record must still carry the type it was created with,
// or the wrong fields would be read as heap pointers.
void kavo_p2p_stun_attr_free(kavo_p2p_stun_attr_hdr *attr)
{
    if (!attr) {
        return;
    }
    const kavo_stun_attr_desc *d = kavo_stun_find_attr_desc(attr->type);
    if (!d) {
        // Types without a descriptor are decoded in the raw form, so the record must be a binary
        // one with its data on the heap or null.
        free_binary(attr);
    } else if (d->free) {
        d->free(attr);
    } else {
        // No heap parts, so the record is a single block.
        std::free(attr);
    }
}
