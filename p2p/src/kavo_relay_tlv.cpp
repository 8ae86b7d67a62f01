// Root TLV codec of the relay protocol (see kavo_p2p_relay_tlv.h): children
// with four-byte padding, the trailing HMAC-SHA256 signature child, and a
// bounded reader whose children point into the received bytes.
#include <mbedtls/md.h>

#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_mem.h"
#include "kavo_p2p_relay_tlv.h"

namespace {

// Builds and parses the relay's messages: a root header, then typed children padded to four bytes,
// optionally closed by an HMAC child. A sender creates a root_tlv_t, adds children and encodes
// them in one go; a receiver decodes into the same structure and looks children up by type. Child
// values are mostly borrowed pointers, so the caller's data must outlive the encode and the
// received bytes must outlive the use of decoded children. Signing and verifying share hmac_over
// and must cover exactly the same byte range.
const char *const kSrc = "src/kavo_relay_tlv";

// The outer modulo turns 4 into 0: length 5 gives 3 bytes of padding, length 8 gives 4 % 4 = 0.
uint16_t pad_of(uint16_t length) { return static_cast<uint16_t>((4 - length % 4) % 4); }

void put16(uint8_t *p, uint16_t v)
{
    // High byte first: 0x1234 is written as 12 34.
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Bytes the children take on the wire, padding included.
size_t children_size(const root_tlv_t *tlv)
{
    size_t n = 0;
    for (int i = 0; i < tlv->child_count; ++i) {
        // A child of length 5 counts 4 + 5 + 3 = 12 bytes.
        n += 4u + tlv->children[i].length + tlv->children[i].padding;
    }
    return n;
}

// Header and children at buf[*pos]; the caller checked the room.
void write_children(const root_tlv_t *tlv, uint8_t *buf, size_t *pos)
{
    for (int i = 0; i < tlv->child_count; ++i) {
        const root_tlv_child &c = tlv->children[i];
        put16(buf + *pos, c.type);
        // The length field excludes the padding, so the reader works the padding out again with
        // pad_of.
        put16(buf + *pos + 2, c.length);
        *pos += 4;
        if (c.length) {
            std::memcpy(buf + *pos, c.value, c.length);
        }
        *pos += c.length;
        // Padding is zeroed because it lies inside the signed range and must not carry leftover
        // buffer contents.
        std::memset(buf + *pos, 0, c.padding);
        *pos += c.padding;
    }
}

int hmac_over(root_tlv_t *tlv, const uint8_t *bytes, size_t count, uint8_t out[RELAY_SIG_LEN], const char *what)
{
    // Starts a new computation on the borrowed context, which must have been set up for HMAC. One
    // context cannot serve two messages at the same time.
    int rc = mbedtls_md_hmac_starts(tlv->hmac, tlv->key, tlv->key_len);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%s hmac start failed: %d\n", what, rc);
        return -1;
    }
    rc = mbedtls_md_hmac_update(tlv->hmac, bytes, count);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%s hmac update failed: %d\n", what, rc);
        return -1;
    }
    rc = mbedtls_md_hmac_finish(tlv->hmac, out);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%s hmac finish failed: %d\n", what, rc);
        return -1;
    }
    return 0;
}

bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) {
        // Collects differences instead of stopping at the first, so the running time does not show
        // where two signatures part.
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// Reads the root and its children; with `verify` the signature child must
// close the message and match. 0 or -1.
int decode(root_tlv_t *tlv, const uint8_t *bytes, size_t count, bool verify)
{
    if (!tlv || !bytes || count < 4) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "not enough for root TL (4 bytes)\n");
        return -1;
    }
    root_tlv_read_tl(bytes, &tlv->root_type, &tlv->root_length);
    tlv->child_count = 0;
    if (count == 4) {
        return 0;
    }
    const size_t end = 4u + tlv->root_length;
    // Bytes beyond the root's own length are tolerated and ignored; a root that claims more than
    // was received is refused.
    if (end > count) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "root length %u beyond %zu bytes\n", tlv->root_length, count);
        return -1;
    }
    size_t off = 4;
    bool signed_ok = false;
    while (off < end) {
        if (end - off < 4) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "child header cut at %zu\n", off);
            return -1;
        }
        const uint16_t type = get16(bytes + off);
        const uint16_t length = get16(bytes + off + 2);
        // At least 4 bytes are known to remain here, so the unsigned subtraction cannot wrap.
        if (length > end - off - 4) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "child %u longer than the message\n", type);
            return -1;
        }
        // Without verify, the signature is stored like an ordinary child.
        if (verify && type == RELAY_CHILD_SIGNATURE) {
            uint8_t sig[RELAY_SIG_LEN];
            if (length != RELAY_SIG_LEN || !tlv->hmac) {
                KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "sig not match\n");
            } else if (hmac_over(tlv, bytes, off + 4, sig, "verify") != 0) {
                KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "calculate sig failed\n");
            } else if (!same_bytes(sig, bytes + off + 4, RELAY_SIG_LEN)) {
                KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "sig not match\n");
            } else {
                signed_ok = true;
            }
            break;
        }
        if (tlv->child_count >= RELAY_TLV_MAX_CHILDREN) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "more than %d children\n", RELAY_TLV_MAX_CHILDREN);
            return -1;
        }
        root_tlv_child &c = tlv->children[tlv->child_count++];
        c = root_tlv_child{};
        c.type = type;
        c.length = length;
        // Points into the caller's bytes; nothing is copied.
        c.value = bytes + off + 4;
        c.kind = RELAY_KIND_BYTES;
        c.padding = pad_of(length);
        off += 4u + length;
        // The last child's padding may be missing. The step is clipped so that off stops at end,
        // and end - off never wraps.
        off += (end - off < c.padding) ? end - off : c.padding;
    }
    if (verify && !signed_ok) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "verify sig failed\n");
        return -1;
    }
    return 0;
}

} // namespace

root_tlv_t *root_tlv_create(uint16_t root_type, mbedtls_md_context_t *hmac, const mbedtls_md_info_t *hash,
                            const uint8_t *key, size_t key_len)
{
    auto *tlv = static_cast<root_tlv_t *>(kavo_p2p_calloc(sizeof(root_tlv_t)));
    if (!tlv) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "zmalloc root_tlv_t failed\n");
        return nullptr;
    }
    tlv->root_type = root_type;
    // The HMAC context and the key are borrowed: root_tlv_free releases just the structure, and
    // both must stay valid while it signs or verifies.
    tlv->hmac = hmac;
    tlv->hash = hash;
    tlv->key = key;
    tlv->key_len = key_len;
    return tlv;
}

void root_tlv_free(root_tlv_t *tlv) { std::free(tlv); }

int root_tlv_add(root_tlv_t *tlv, uint16_t type, uint16_t length, const void *value, int kind)
{
    if (!tlv || tlv->child_count >= RELAY_TLV_MAX_CHILDREN || (!value && length)) {
        return -1;
    }
    root_tlv_child &c = tlv->children[tlv->child_count];
    c = root_tlv_child{};
    c.type = type;
    c.kind = kind;
    // For these kinds the passed length is replaced by 2 or 4, and value must point to a
    // host-order integer of that size.
    if (kind == RELAY_KIND_U16 || kind == RELAY_KIND_U32) {
        uint32_t v = 0;
        if (kind == RELAY_KIND_U16) {
            uint16_t s = 0;
            std::memcpy(&s, value, sizeof s);
            v = s;
            length = 2;
        } else {
            std::memcpy(&v, value, sizeof v);
            length = 4;
        }
        for (int i = 0; i < length; ++i) {
            // Stores the number high byte first on any host: for a U16 of 0x0102, i = 0 shifts by
            // 8 and gives 01, then i = 1 gives 02.
            c.scalar[i] = static_cast<uint8_t>(v >> (8 * (length - 1 - i)));
        }
        // Points into this same structure, so a plain copy of the root_tlv_t would still refer to
        // the original's scalars.
        c.value = c.scalar;
    } else {
        c.value = static_cast<const uint8_t *>(value);
    }
    c.length = length;
    c.padding = pad_of(length);
    ++tlv->child_count;
    return 0;
}

int root_tlv_encode(root_tlv_t *tlv, uint8_t *buf, size_t cap, size_t *pos)
{
    if (!tlv || !buf || !pos) {
        return -1;
    }
    const size_t body = children_size(tlv);
    // The 16-bit length field sets the first limit. *pos is compared with cap before the
    // subtraction, which would otherwise wrap.
    if (body > 0xFFFF || *pos > cap || cap - *pos < 4 + body) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "root tlv of %zu bytes does not fit\n", body + 4);
        return -1;
    }
    const size_t root = *pos;
    tlv->root_length = static_cast<uint16_t>(body);
    put16(buf + root, tlv->root_type);
    put16(buf + root + 2, tlv->root_length);
    *pos += 4;
    write_children(tlv, buf, pos);
    return 0;
}

int root_tlv_encode_signed(root_tlv_t *tlv, uint8_t *buf, size_t cap, size_t *pos)
{
    // The HMAC is taken from buf[0], so a signed message must start at position 0.
    if (!tlv || !buf || !pos || *pos != 0 || !tlv->hmac) {
        return -1;
    }
    // The root length includes the signature child. It has to be final before hashing, because the
    // root header is signed too.
    const size_t body = children_size(tlv) + 4 + RELAY_SIG_LEN;
    if (body > 0xFFFF || cap < 4 + body) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "signed root tlv of %zu bytes does not fit\n", body + 4);
        return -1;
    }
    tlv->root_length = static_cast<uint16_t>(body);
    put16(buf, tlv->root_type);
    put16(buf + 2, tlv->root_length);
    *pos = 4;
    write_children(tlv, buf, pos);
    put16(buf + *pos, RELAY_CHILD_SIGNATURE);
    put16(buf + *pos + 2, RELAY_SIG_LEN);
    *pos += 4;
    // The digest is written straight behind the signature header, just past the hashed range. On
    // failure *pos returns to 0, so the caller does not send a half-built message.
    if (hmac_over(tlv, buf, *pos, buf + *pos, "sign") != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "calculate sig failed\n");
        *pos = 0;
        return -1;
    }
    *pos += RELAY_SIG_LEN;
    return 0;
}

int root_tlv_write_tl(uint16_t type, uint8_t *buf, size_t cap, size_t *pos)
{
    if (!buf || !pos || *pos > cap || cap - *pos < 4) {
        return -1;
    }
    put16(buf + *pos, type);
    // The length stays 0: this writes a bare header for a message without children.
    put16(buf + *pos + 2, 0);
    *pos += 4;
    return 0;
}

void root_tlv_read_tl(const uint8_t *bytes, uint16_t *type, uint16_t *length)
{
    *type = get16(bytes);
    *length = get16(bytes + 2);
}

int root_tlv_decode_verify(root_tlv_t *tlv, const uint8_t *bytes, size_t count)
{
    return decode(tlv, bytes, count, true);
}

int root_tlv_decode(root_tlv_t *tlv, const uint8_t *bytes, size_t count) { return decode(tlv, bytes, count, false); }

const root_tlv_child *root_tlv_find(const root_tlv_t *tlv, uint16_t type)
{
    // Returns the first match when a type occurs more than once, and null for a null tlv.
    for (int i = 0; tlv && i < tlv->child_count; ++i) {
        if (tlv->children[i].type == type) {
            return &tlv->children[i];
        }
    }
    return nullptr;
}
