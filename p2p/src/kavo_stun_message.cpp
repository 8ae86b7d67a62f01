// STUN message codec (see kavo_p2p_stun_msg.h): building messages,
// encoding with MESSAGE-INTEGRITY and FINGERPRINT, bounded decoding with the
// error response a request earns, and the packet check.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_stun_attr.h"

namespace {

// Turns STUN messages into bytes and back, using a message record that owns an array of attribute
// records. The add functions check that a type suits the record, allocate it and append it;
// encoding then writes the array in order through per-type descriptors. Decoding walks a packet
// with the same descriptors and can hand back a ready error response for a bad request. Order
// matters when building: MESSAGE-INTEGRITY and then FINGERPRINT come last, or encoding fails.
// Encoding stores the digests and the length in the message itself, so the message is not const
// there.
const char *const kSrc = "src/kavo_stun_message";
// XORed into the CRC both when encoding and when checking; the two uses must agree.
const uint32_t kFingerprintXor = 0x5354554Eu;

const char *status_text(int code, char *buf, size_t size)
{
    kavo_p2p_strerror(code, buf, size);
    return buf;
}

// The buffer must hold 20 bytes. The length is a parameter because its final value is known only
// after the attributes are encoded.
void put_header(uint8_t *buf, const kavo_p2p_stun_msg *msg, uint16_t length)
{
    kavo_stun_put16(buf, msg->type);
    kavo_stun_put16(buf + 2, length);
    kavo_stun_put32(buf + 4, msg->magic);
    std::memcpy(buf + 8, msg->tsx_id, 12);
}

// Takes over a freshly made record: a null one, meaning its allocation failed, becomes
// KAVO_P2P_ENOMEM, and one the message has no room for is freed. The add functions therefore need
// no cleanup after this call.
int add_made(kavo_p2p_stun_msg *msg, kavo_p2p_stun_attr_hdr *a)
{
    if (!a) {
        return KAVO_P2P_ENOMEM;
    }
    const int rc = kavo_p2p_stun_msg_add_attr(msg, a);
    if (rc != 0) {
        kavo_p2p_stun_attr_free(a);
    }
    return rc;
}

// A record is always of its type's kind: it is freed, copied and encoded
// by that kind (types without a descriptor as raw records).
bool kind_fits(uint16_t type, kavo_stun_attr_kind kind)
{
    const kavo_stun_attr_kind k = kavo_stun_attr_kind_of(type);
    // XADDR types are held in a sockaddr record too, so asking for ADDR accepts both.
    return k == kind || (kind == KAVO_STUN_KIND_ADDR && k == KAVO_STUN_KIND_XADDR);
}

// The zeroed record must begin with hdr, as the codec casts between the header and the full
// record.
template <typename T> T *new_attr(uint16_t type)
{
    auto *a = static_cast<T *>(kavo_p2p_calloc(sizeof(T)));
    if (a) {
        a->hdr.type = type;
    }
    return a;
}

// Error response for a request whose decoding failed; nothing when the
// caller did not ask for one or the message is not a request.
void make_err_response(const kavo_p2p_stun_msg *msg, kavo_p2p_stun_msg **err, int code, const char *reason,
                       uint16_t unknown_type = 0)
{
    if (!err || !kavo_p2p_stun_is_request(msg->type)) {
        return;
    }
    kavo_p2p_stun_msg *r = nullptr;
    // A response that cannot be built is dropped and *err stays as it was; decoding still reports
    // its own error.
    if (kavo_p2p_stun_msg_create_response(msg, code, reason, &r) != 0) {
        return;
    }
    if (code == 420) {
        kavo_p2p_stun_msg_add_unknown_attr(r, 1, &unknown_type);
    }
    *err = r;
}

int encode_one(kavo_p2p_stun_msg *msg, const kavo_p2p_stun_attr_hdr *a, uint8_t *buf, size_t room, size_t *written)
{
    const kavo_stun_attr_desc *d = kavo_stun_find_attr_desc(a->type);
    if (!d) {
        // A type without a descriptor must be a binary record. The magic set by
        // kavo_p2p_stun_msg_add_binary_attr confirms that before the raw encoder reads it as one.
        if (reinterpret_cast<const kavo_p2p_stun_binary_attr *>(a)->magic != KAVO_P2P_STUN_MAGIC) {
            return KAVO_P2P_EFAILED;
        }
        d = &kavo_stun_raw_attr_desc;
    }
    return d->encode(a, buf, room, msg, written);
}

// MESSAGE-INTEGRITY may only be followed by one FINGERPRINT, FINGERPRINT
// by nothing.
int check_tail(const kavo_p2p_stun_msg *msg, unsigned first)
{
    // Here first is the index of the first MESSAGE-INTEGRITY (MI) or FINGERPRINT (FP). From there
    // MI, FP passes; FP, MI gives KAVO_P2P_ESTUNFINGERPOS, while MI, MI and MI, SOFTWARE give
    // KAVO_P2P_ESTUNMSGINTPOS.
    bool seen_mi = false;
    for (unsigned i = first; i < msg->attr_count; ++i) {
        const uint16_t t = msg->attr[i]->type;
        if (i > first && msg->attr[i - 1]->type == KAVO_P2P_STUN_ATTR_FINGERPRINT) {
            return KAVO_P2P_ESTUNFINGERPOS;
        }
        if (t == KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
            if (seen_mi) {
                return KAVO_P2P_ESTUNMSGINTPOS;
            }
            seen_mi = true;
        } else if (t != KAVO_P2P_STUN_ATTR_FINGERPRINT && seen_mi) {
            return KAVO_P2P_ESTUNMSGINTPOS;
        }
    }
    return 0;
}

} // namespace

int kavo_p2p_stun_msg_init(kavo_p2p_stun_msg *msg, uint16_t type, uint32_t magic, uint8_t *tsx_id)
{
    static const uint8_t kZeroId[12] = {};
    if (!msg || type == 0) {
        return KAVO_P2P_EINSTUNMSG;
    }
    std::memset(msg, 0, sizeof *msg);
    msg->type = type;
    msg->magic = magic;
    // The id works both ways: a non-zero one is used as given, an all-zero one is replaced by a
    // random id that is also written back, and null just draws a random id.
    if (tsx_id && std::memcmp(tsx_id, kZeroId, 12) != 0) {
        std::memcpy(msg->tsx_id, tsx_id, 12);
    } else {
        // Transaction ids are unguessable: an off-path host must not be able
        // to forge a response that matches one.
        kavo_p2p_misc_random_bytes(msg->tsx_id, 12);
        if (tsx_id) {
            std::memcpy(tsx_id, msg->tsx_id, 12);
        }
    }
    return 0;
}

int kavo_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t *tsx_id, kavo_p2p_stun_msg **out)
{
    if (!out || type == 0) {
        return KAVO_P2P_EINSTUNMSG;
    }
    auto *msg = static_cast<kavo_p2p_stun_msg *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_msg)));
    if (!msg) {
        return KAVO_P2P_ENOMEM;
    }
    kavo_p2p_stun_msg_init(msg, type, magic, tsx_id);
    *out = msg;
    return 0;
}

void kavo_p2p_stun_msg_clear(kavo_p2p_stun_msg *msg)
{
    if (!msg) {
        return;
    }
    for (unsigned i = 0; i < msg->attr_count; ++i) {
        kavo_p2p_stun_attr_free(msg->attr[i]);
    }
    // Zeroing resets attr_count, so the freed records can no longer be reached and a second clear
    // frees nothing.
    std::memset(msg, 0, sizeof *msg);
}

void kavo_p2p_stun_msg_destroy(kavo_p2p_stun_msg *msg)
{
    kavo_p2p_stun_msg_clear(msg);
    // The message itself must come from the heap; one set up in place with init may only be
    // cleared.
    std::free(msg);
}

int kavo_p2p_stun_msg_add_attr(kavo_p2p_stun_msg *msg, kavo_p2p_stun_attr_hdr *attr)
{
    if (!msg || !attr) {
        return KAVO_P2P_EINSTUNMSG;
    }
    if (msg->attr_count >= KAVO_P2P_STUN_MAX_ATTR) {
        return KAVO_P2P_ETOOMANY;
    }
    // The message owns the record from here on. After the failures above it still belongs to the
    // caller, which is why add_made frees it.
    msg->attr[msg->attr_count++] = attr;
    return 0;
}

int kavo_p2p_stun_msg_add_attr2(kavo_p2p_stun_msg *msg, const kavo_p2p_stun_attr_hdr *attr)
{
    if (!msg || !attr) {
        return KAVO_P2P_EINSTUNMSG;
    }
    if (msg->attr_count >= KAVO_P2P_STUN_MAX_ATTR) {
        return KAVO_P2P_ETOOMANY;
    }
    kavo_p2p_stun_attr_hdr *copy = kavo_p2p_stun_attr_clone(attr);
    if (!copy) {
        return KAVO_P2P_ENOMEM;
    }
    msg->attr[msg->attr_count++] = copy;
    return 0;
}

int kavo_p2p_stun_msg_add_sockaddr_attr(kavo_p2p_stun_msg *msg, uint16_t type, int xor_flag,
                                        const kavo_p2p_sockaddr *addr)
{
    if (!msg || !addr || !kind_fits(type, KAVO_STUN_KIND_ADDR)) {
        return KAVO_P2P_EINVAL;
    }
    auto *a = new_attr<kavo_p2p_stun_sockaddr_attr>(type);
    if (a) {
        a->xor_flag = xor_flag ? 1 : 0;
        kavo_p2p_sockaddr_copy(&a->sockaddr, addr);
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_string_attr(kavo_p2p_stun_msg *msg, uint16_t type, const char *text, size_t length)
{
    if (!msg || (!text && length) || !kind_fits(type, KAVO_STUN_KIND_STR)) {
        return KAVO_P2P_EINVAL;
    }
    auto *a = new_attr<kavo_p2p_stun_string_attr>(type);
    // The record is not in the message yet, so a failed copy frees it here with nothing else
    // attached; add_made then reports the null as out of memory.
    if (a && kavo_p2p_str_dup(&a->value, text, length) != 0) {
        std::free(a);
        a = nullptr;
    }
    if (a) {
        a->hdr.length = static_cast<uint16_t>(length);
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_uint_attr(kavo_p2p_stun_msg *msg, uint16_t type, uint32_t value)
{
    if (!msg || !kind_fits(type, KAVO_STUN_KIND_U32)) {
        return KAVO_P2P_EINVAL;
    }
    auto *a = new_attr<kavo_p2p_stun_uint_attr>(type);
    if (a) {
        a->hdr.length = 4;
        a->value = value;
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_uint64_attr(kavo_p2p_stun_msg *msg, uint16_t type, uint64_t value)
{
    if (!msg || !kind_fits(type, KAVO_STUN_KIND_U64)) {
        return KAVO_P2P_EINVAL;
    }
    auto *a = new_attr<kavo_p2p_stun_uint64_attr>(type);
    if (a) {
        a->hdr.length = 8;
        a->value = value;
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_msgint_attr(kavo_p2p_stun_msg *msg)
{
    if (!msg) {
        return KAVO_P2P_EINVAL;
    }
    // This only reserves the place: the HMAC is computed during encoding, when the bytes before it
    // are known.
    auto *a = new_attr<kavo_p2p_stun_msgint_attr>(KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY);
    if (a) {
        a->hdr.length = 20;
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_errcode_attr(kavo_p2p_stun_msg *msg, int code, const char *reason)
{
    if (!msg || code <= 0) {
        return KAVO_P2P_EINVAL;
    }
    char unknown[80];
    // The text is chosen in order: the caller's reason, the known phrase for the code, then
    // "Unknown error" with the number.
    if (!reason) {
        reason = kavo_p2p_stun_get_err_reason(code);
    }
    if (!reason) {
        std::snprintf(unknown, sizeof unknown, "Unknown error %d", code);
        reason = unknown;
    }
    auto *a = new_attr<kavo_p2p_stun_errcode_attr>(KAVO_P2P_STUN_ATTR_ERROR_CODE);
    const size_t n = std::strlen(reason);
    if (a && kavo_p2p_str_dup(&a->reason, reason, n) != 0) {
        std::free(a);
        a = nullptr;
    }
    if (a) {
        a->err_code = static_cast<uint32_t>(code);
        // Four bytes of code precede the text, so "Unauthorized" with its 12 characters gives 16.
        a->hdr.length = static_cast<uint16_t>(4 + n);
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_unknown_attr(kavo_p2p_stun_msg *msg, unsigned count, const uint16_t *types)
{
    if (!msg || count > 31 || (count && !types)) {
        return KAVO_P2P_EINVAL;
    }
    auto *a = new_attr<kavo_p2p_stun_unknown_attr>(KAVO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES);
    if (a) {
        a->attr_count = static_cast<uint16_t>(count);
        // The length counts 2 bytes per type without padding: three types give 6.
        a->hdr.length = static_cast<uint16_t>(2 * count);
        for (unsigned i = 0; i < count; ++i) {
            a->attrs[i] = types[i];
        }
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_binary_attr(kavo_p2p_stun_msg *msg, uint16_t type, const uint8_t *data, size_t length)
{
    if (!msg || type == 0 || length > 0xFFFF || (!data && length) || !kind_fits(type, KAVO_STUN_KIND_RAW)) {
        return KAVO_P2P_EINVAL;
    }
    auto *a = static_cast<kavo_p2p_stun_binary_attr *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_binary_attr)));
    if (a) {
        a->hdr.type = type;
    }
    if (a && length) {
        a->data = static_cast<uint8_t *>(kavo_p2p_malloc(length));
        if (!a->data) {
            std::free(a);
            a = nullptr;
        } else {
            std::memcpy(a->data, data, length);
        }
    }
    if (a) {
        a->magic = KAVO_P2P_STUN_MAGIC;
        a->length = static_cast<uint16_t>(length);
        a->hdr.length = static_cast<uint16_t>(length);
    }
    return add_made(msg, a ? &a->hdr : nullptr);
}

int kavo_p2p_stun_msg_add_empty_attr(kavo_p2p_stun_msg *msg, uint16_t type)
{
    if (!msg || !kind_fits(type, KAVO_STUN_KIND_EMPTY)) {
        return KAVO_P2P_EINVAL;
    }
    auto *a = new_attr<kavo_p2p_stun_empty_attr>(type);
    return add_made(msg, a ? &a->hdr : nullptr);
}

kavo_p2p_stun_attr_hdr *kavo_p2p_stun_msg_find_attr(const kavo_p2p_stun_msg *msg, uint16_t type, unsigned index)
{
    if (!msg) {
        return nullptr;
    }
    // The search starts at array position index, which is not the number of the match: to find the
    // next one, pass the position after the last. The message keeps ownership of the result.
    for (unsigned i = index; i < msg->attr_count; ++i) {
        if (msg->attr[i]->type == type) {
            return msg->attr[i];
        }
    }
    return nullptr;
}

int kavo_p2p_stun_msg_create_response(const kavo_p2p_stun_msg *request, int code, const char *reason,
                                      kavo_p2p_stun_msg **out)
{
    if (!out) {
        return KAVO_P2P_EINSTUNMSG;
    }
    if (!request || !kavo_p2p_stun_is_request(request->type)) {
        return KAVO_P2P_EINSTUNMSGTYPE;
    }
    // The class bits are ORed onto the request type, whose own class bits are zero: a Binding
    // request 0x0001 becomes 0x0101 on success and 0x0111 on error.
    const uint16_t type = static_cast<uint16_t>(request->type | (code == 0 ? KAVO_P2P_STUN_SUCCESS_CLASS
                                                                            : KAVO_P2P_STUN_ERROR_CLASS));
    uint8_t id[12];
    // A local copy is passed because creation may write a new id through the pointer, and the
    // request is const.
    std::memcpy(id, request->tsx_id, 12);
    kavo_p2p_stun_msg *r = nullptr;
    int rc = kavo_p2p_stun_msg_create(type, request->magic, id, &r);
    if (rc != 0) {
        return rc;
    }
    std::memcpy(r->tsx_id, request->tsx_id, 12); // an all-zero id stays zero
    if (code != 0 && (rc = kavo_p2p_stun_msg_add_errcode_attr(r, code, reason)) != 0) {
        kavo_p2p_stun_msg_destroy(r);
        return rc;
    }
    *out = r;
    return 0;
}

int kavo_p2p_stun_msg_encode(kavo_p2p_stun_msg *msg, uint8_t *buf, size_t capacity, unsigned options,
                             const uint8_t *key, size_t key_len, size_t *out_len)
{
    if (!msg || !buf || options != 0) {
        return KAVO_P2P_EINVAL;
    }
    if (capacity < KAVO_P2P_STUN_HEADER_LEN) {
        return KAVO_P2P_ETOOSMALL;
    }
    // Length 0 holds the place; the field is rewritten before each digest and at the end.
    put_header(buf, msg, 0);
    size_t pos = KAVO_P2P_STUN_HEADER_LEN;
    unsigned i = 0;
    for (; i < msg->attr_count; ++i) {
        const kavo_p2p_stun_attr_hdr *a = msg->attr[i];
        // These two depend on the bytes before them, so they are left to the second loop.
        if (a->type == KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY || a->type == KAVO_P2P_STUN_ATTR_FINGERPRINT) {
            break;
        }
        size_t written = 0;
        const int rc = encode_one(msg, a, buf + pos, capacity - pos, &written);
        if (rc != 0) {
            return rc;
        }
        pos += written;
    }
    int rc = check_tail(msg, i);
    if (rc != 0) {
        return rc;
    }
    for (; i < msg->attr_count; ++i) {
        kavo_p2p_stun_attr_hdr *a = msg->attr[i];
        if (a->type == KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
            if (!key) {
                return KAVO_P2P_ENOKEY;
            }
            if (capacity - pos < 24) {
                return KAVO_P2P_ETOOSMALL;
            }
            // The HMAC covers a length field that already counts MESSAGE-INTEGRITY but nothing
            // after it. At pos 60 the field becomes 60 - 20 + 24 = 64, the same value check_hmac
            // restores on receipt.
            kavo_stun_put16(buf + 2, static_cast<uint16_t>(pos - KAVO_P2P_STUN_HEADER_LEN + 24));
            auto *mi = reinterpret_cast<kavo_p2p_stun_msgint_attr *>(a);
            kavo_p2p_hmac_sha1(buf, pos, key, key_len, mi->hmac);
        } else {
            if (capacity - pos < 8) {
                return KAVO_P2P_ETOOSMALL;
            }
            // The CRC likewise needs a length that includes its own attribute: with FINGERPRINT at
            // 84 the field becomes 84 - 20 + 8 = 72, which is also the final body.
            kavo_stun_put16(buf + 2, static_cast<uint16_t>(pos - KAVO_P2P_STUN_HEADER_LEN + 8));
            reinterpret_cast<kavo_p2p_stun_uint_attr *>(a)->value = kavo_p2p_crc32_calc(buf, pos) ^ kFingerprintXor;
        }
        size_t written = 0;
        if ((rc = encode_one(msg, a, buf + pos, capacity - pos, &written)) != 0) {
            return rc;
        }
        pos += written;
    }
    const size_t body = pos - KAVO_P2P_STUN_HEADER_LEN;
    if (body > 0xFFFF) {
        return KAVO_P2P_ETOOSMALL;
    }
    // Needed for messages without a digest, whose length field is still 0.
    kavo_stun_put16(buf + 2, static_cast<uint16_t>(body));
    msg->length = static_cast<uint16_t>(body);
    if (out_len) {
        *out_len = pos;
    }
    return 0;
}

int kavo_p2p_stun_msg_check(const uint8_t *pdu, size_t len, unsigned options)
{
    if (!pdu) {
        return KAVO_P2P_EINSTUNMSG;
    }
    if (len < KAVO_P2P_STUN_HEADER_LEN) {
        return KAVO_P2P_EINSTUNMSGLEN;
    }
    if (pdu[0] != 0 && pdu[0] != 1) {
        return KAVO_P2P_EINSTUNMSGTYPE;
    }
    const size_t body = kavo_stun_get16(pdu + 2);
    // A stream buffer may hold more data after this message, a datagram may not. Attributes are
    // padded to 4 bytes, so the body must be a multiple of 4.
    if (len < body + KAVO_P2P_STUN_HEADER_LEN || ((options & KAVO_P2P_STUN_IS_DATAGRAM) && len != body + 20) ||
        (body & 3) != 0) {
        return KAVO_P2P_EINSTUNMSGLEN;
    }
    // A message without the magic passes on its header alone.
    if (kavo_stun_get32(pdu + 4) != KAVO_P2P_STUN_MAGIC || (options & KAVO_P2P_STUN_NO_FINGERPRINT_CHECK)) {
        return 0;
    }
    // FINGERPRINT, if present, is the last 8 bytes of the message: with body 72 its header is at
    // 84, its value at 88, and the CRC covers the first 84 bytes.
    if (body >= 8 && kavo_stun_get16(pdu + body + 12) == KAVO_P2P_STUN_ATTR_FINGERPRINT) {
        if (kavo_stun_get16(pdu + body + 14) != 4) {
            return KAVO_P2P_ESTUNINATTRLEN;
        }
        const uint32_t expect = kavo_p2p_crc32_calc(pdu, body + 12) ^ kFingerprintXor;
        if (kavo_stun_get32(pdu + body + 16) != expect) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "fingerprint err\n");
            return KAVO_P2P_ESTUNFINGERPRINT;
        }
    }
    return 0;
}

int kavo_p2p_stun_msg_decode(const uint8_t *pdu, size_t len, unsigned options, kavo_p2p_stun_msg **out,
                             size_t *parsed_len, kavo_p2p_stun_msg **err_response)
{
    if (!pdu || !out) {
        return KAVO_P2P_EINSTUNMSG;
    }
    *out = nullptr;
    if (err_response) {
        *err_response = nullptr;
    }
    if (options & KAVO_P2P_STUN_CHECK_PACKET) {
        const int rc = kavo_p2p_stun_msg_check(pdu, len, options);
        if (rc != 0) {
            return rc;
        }
    }
    // The packet check is optional, so the header length is tested here before the fields are
    // read; this also keeps the subtraction below from wrapping.
    if (len < KAVO_P2P_STUN_HEADER_LEN) {
        return KAVO_P2P_EINSTUNMSGLEN;
    }
    const size_t body = kavo_stun_get16(pdu + 2);
    if (body > len - KAVO_P2P_STUN_HEADER_LEN) {
        return KAVO_P2P_EINSTUNMSGLEN;
    }
    auto *msg = static_cast<kavo_p2p_stun_msg *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_msg)));
    if (!msg) {
        return KAVO_P2P_ENOMEM;
    }
    // The header goes in first because an error response copies its type, magic and id from here.
    msg->type = kavo_stun_get16(pdu);
    msg->length = static_cast<uint16_t>(body);
    msg->magic = kavo_stun_get32(pdu + 4);
    std::memcpy(msg->tsx_id, pdu + 8, 12);

    char text[160];
    char reason[240];
    const uint8_t *p = pdu + KAVO_P2P_STUN_HEADER_LEN;
    size_t left = body;
    int rc = 0;
    while (left >= 4) {
        const uint16_t type = kavo_stun_get16(p);
        const size_t padded = kavo_stun_pad4(kavo_stun_get16(p + 2));
        const char *name = kavo_p2p_stun_get_attr_name(type);
        // The decoders get a pointer but no remaining size, so this bound must come before them. A
        // length of 5 is padded to 8 and needs 12 bytes.
        if (padded + 4 > left) {
            std::snprintf(reason, sizeof reason, "Attribute %s has invalid length", name);
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "Error decoding message: %.*s\n", 80, reason);
            make_err_response(msg, err_response, 400, reason);
            rc = KAVO_P2P_ESTUNINATTRLEN;
            break;
        }
        const kavo_stun_attr_desc *d = kavo_stun_find_attr_desc(type);
        // Types below 0x8000 must be understood by the receiver; from 0x8000 up an unknown one is
        // kept as a raw record.
        if (!d && type < 0x8000) {
            make_err_response(msg, err_response, 420, nullptr, type);
            rc = 420;
            break;
        }
        if (msg->attr_count >= KAVO_P2P_STUN_MAX_ATTR) {
            make_err_response(msg, err_response, 500, nullptr);
            rc = KAVO_P2P_ESTUNTOOMANYATTR;
            break;
        }
        kavo_p2p_stun_attr_hdr *attr = nullptr;
        rc = (d ? d : &kavo_stun_raw_attr_desc)->decode(p, msg, &attr);
        if (rc != 0) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "Error parsing KAVO_P2P_STUN attribute %s: %s\n", name,
                         status_text(rc, text, sizeof text));
            std::snprintf(reason, sizeof reason, "%s in %s", text, name);
            reason[79] = '\0'; // the reason phrase of an error response stays short
            make_err_response(msg, err_response, 400, reason);
            break;
        }
        msg->attr[msg->attr_count++] = attr;
        p += padded + 4;
        left -= padded + 4;
    }
    // Each step takes a multiple of 4, so 1 to 3 bytes left mean the body was not one: body 10
    // with one 8-byte attribute leaves 2. No error response is made for this.
    if (rc == 0 && left > 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "Error decoding KAVO_P2P_STUN message: unparsed trailing %d bytes\n",
                     static_cast<int>(left));
        rc = KAVO_P2P_EINSTUNMSGLEN;
    }
    if (rc != 0) {
        // This also frees the attributes decoded so far; parsed_len is left untouched.
        kavo_p2p_stun_msg_destroy(msg);
        return rc;
    }
    if (parsed_len) {
        *parsed_len = body + KAVO_P2P_STUN_HEADER_LEN;
    }
    *out = msg;
    return 0;
}
