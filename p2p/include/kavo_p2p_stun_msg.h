// STUN message of the NAT-traversal stack: the in-memory message and its
// attribute records, the encoder and decoder of the STUN wire format (with
// the TURN and ICE attributes), the packet check that tells STUN datagrams
// from other traffic, and the digests the format needs (CRC-32, HMAC-SHA1,
// MD5, SHA-1). Used by the STUN session, the STUN socket, TURN, ICE and the
// NAT detector. Plain calls on the caller's thread; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_mem.h"
#include "kavo_p2p_sockaddr.h"
#include "kavo_p2p_status.h"

// The attribute limit sizes both the pointer table of a message and the type list of an
// unknown-attributes record, so raising it grows both structures.
enum {
    // Fixed second word of the STUN header. XORed addresses depend on it: the port is XORed with
    // its upper half, 0x2112, and an IPv4 address with the whole word.
    KAVO_P2P_STUN_MAGIC = 0x2112A442u,
    KAVO_P2P_STUN_HEADER_LEN = 20,
    KAVO_P2P_STUN_MAX_ATTR = 32,
};

// Message types and classes.
enum {
    KAVO_P2P_STUN_BINDING_REQUEST = 0x0001,
    KAVO_P2P_STUN_BINDING_RESPONSE = 0x0101,
    KAVO_P2P_STUN_BINDING_ERROR_RESPONSE = 0x0111,
    KAVO_P2P_STUN_ALLOCATE_REQUEST = 0x0003,
    KAVO_P2P_STUN_REFRESH_REQUEST = 0x0004,
    KAVO_P2P_STUN_CREATE_PERM_REQUEST = 0x0008,
    KAVO_P2P_STUN_SEND_INDICATION = 0x0016,
    KAVO_P2P_STUN_DATA_INDICATION = 0x0017,

    // The two class bits, 8 and 4, sit between the method bits, so a type cannot be split by a
    // plain shift. For 0x0111 the mask leaves 0x0110, an error response, and the remaining 0x0001
    // is the Binding method.
    KAVO_P2P_STUN_CLASS_MASK = 0x0110,
    KAVO_P2P_STUN_REQUEST_CLASS = 0x0000,
    KAVO_P2P_STUN_INDICATION_CLASS = 0x0010,
    KAVO_P2P_STUN_SUCCESS_CLASS = 0x0100,
    KAVO_P2P_STUN_ERROR_CLASS = 0x0110,
};

inline bool kavo_p2p_stun_is_request(uint16_t t) { return (t & KAVO_P2P_STUN_CLASS_MASK) == KAVO_P2P_STUN_REQUEST_CLASS; }
inline bool kavo_p2p_stun_is_indication(uint16_t t)
{
    return (t & KAVO_P2P_STUN_CLASS_MASK) == KAVO_P2P_STUN_INDICATION_CLASS;
}
inline bool kavo_p2p_stun_is_success_response(uint16_t t)
{
    return (t & KAVO_P2P_STUN_CLASS_MASK) == KAVO_P2P_STUN_SUCCESS_CLASS;
}
inline bool kavo_p2p_stun_is_error_response(uint16_t t)
{
    return (t & KAVO_P2P_STUN_CLASS_MASK) == KAVO_P2P_STUN_ERROR_CLASS;
}
// Bit 8 is set in both response classes and clear in the other two, so one test covers success
// (0x0101) and error (0x0111) but not an indication (0x0017).
inline bool kavo_p2p_stun_is_response(uint16_t t) { return (t & 0x0100) != 0; }
// 0xFEEF is the 16-bit complement of the class mask. A request 0x0001 and its error response
// 0x0111 both give 0x0001, which lets a response be compared with its request.
inline uint16_t kavo_p2p_stun_method(uint16_t t) { return static_cast<uint16_t>(t & 0xFEEF); }

// Attribute types.
enum {
    KAVO_P2P_STUN_ATTR_MAPPED_ADDR = 0x0001,
    KAVO_P2P_STUN_ATTR_RESPONSE_ADDR = 0x0002,
    KAVO_P2P_STUN_ATTR_CHANGE_REQUEST = 0x0003,
    KAVO_P2P_STUN_ATTR_SOURCE_ADDR = 0x0004,
    KAVO_P2P_STUN_ATTR_CHANGED_ADDR = 0x0005,
    KAVO_P2P_STUN_ATTR_USERNAME = 0x0006,
    KAVO_P2P_STUN_ATTR_PASSWORD = 0x0007,
    KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    KAVO_P2P_STUN_ATTR_ERROR_CODE = 0x0009,
    KAVO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    KAVO_P2P_STUN_ATTR_REFLECTED_FROM = 0x000B,
    KAVO_P2P_STUN_ATTR_CHANNEL_NUMBER = 0x000C,
    KAVO_P2P_STUN_ATTR_LIFETIME = 0x000D,
    KAVO_P2P_STUN_ATTR_MAGIC_COOKIE = 0x000F,
    KAVO_P2P_STUN_ATTR_BANDWIDTH = 0x0010,
    KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR = 0x0012,
    KAVO_P2P_STUN_ATTR_DATA = 0x0013,
    KAVO_P2P_STUN_ATTR_REALM = 0x0014,
    KAVO_P2P_STUN_ATTR_NONCE = 0x0015,
    KAVO_P2P_STUN_ATTR_XOR_RELAYED_ADDR = 0x0016,
    KAVO_P2P_STUN_ATTR_REQ_ADDR_TYPE = 0x0017,
    KAVO_P2P_STUN_ATTR_EVEN_PORT = 0x0018,
    KAVO_P2P_STUN_ATTR_REQ_TRANSPORT = 0x0019,
    KAVO_P2P_STUN_ATTR_DONT_FRAGMENT = 0x001A,
    // Carries the same information as MAPPED_ADDR, but XORed, so that NATs which rewrite addresses
    // found in payloads do not alter it.
    KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR = 0x0020,
    KAVO_P2P_STUN_ATTR_TIMER_VAL = 0x0021,
    KAVO_P2P_STUN_ATTR_RESERVATION_TOKEN = 0x0022,
    KAVO_P2P_STUN_ATTR_XOR_REFLECTED_FROM = 0x0023,
    KAVO_P2P_STUN_ATTR_PRIORITY = 0x0024,
    KAVO_P2P_STUN_ATTR_USE_CANDIDATE = 0x0025,
    KAVO_P2P_STUN_ATTR_ICMP = 0x0030,
    // Range marker, one past the last mandatory type listed, 0x0030. In STUN a receiver must
    // understand types below 0x8000 and may ignore unknown ones from 0x8000 up.
    KAVO_P2P_STUN_ATTR_END_MANDATORY_ATTR = 0x0031,
    KAVO_P2P_STUN_ATTR_START_EXTENDED_ATTR = 0x8021,
    KAVO_P2P_STUN_ATTR_SOFTWARE = 0x8022,
    KAVO_P2P_STUN_ATTR_ALTERNATE_SERVER = 0x8023,
    KAVO_P2P_STUN_ATTR_REFRESH_INTERVAL = 0x8024,
    // STUN requires this to be the last attribute, because its CRC-32 covers the message bytes
    // before it.
    KAVO_P2P_STUN_ATTR_FINGERPRINT = 0x8028,
    KAVO_P2P_STUN_ATTR_ICE_CONTROLLED = 0x8029,
    KAVO_P2P_STUN_ATTR_ICE_CONTROLLING = 0x802A,
    KAVO_P2P_STUN_ATTR_END_EXTENDED_ATTR = 0x802B,
};

// Codec options.
enum {
    // Separate bits, to be combined with OR in the options argument.
    KAVO_P2P_STUN_IS_DATAGRAM = 1,
    KAVO_P2P_STUN_CHECK_PACKET = 2,
    KAVO_P2P_STUN_NO_FINGERPRINT_CHECK = 8,
};

// First member of each attribute record, so a message can hold header pointers and the type tells
// which record to cast to. It must stay first. On the wire the length leaves out padding: a 5-byte
// value has length 5 but takes 4 + 8 bytes.
struct kavo_p2p_stun_attr_hdr {
    uint16_t type;
    uint16_t length;
};

struct kavo_p2p_stun_sockaddr_attr {
    kavo_p2p_stun_attr_hdr hdr;
    uint8_t xor_flag;
    kavo_p2p_sockaddr sockaddr;
};

struct kavo_p2p_stun_string_attr {
    kavo_p2p_stun_attr_hdr hdr;
    kavo_p2p_str value;
};

struct kavo_p2p_stun_uint_attr {
    kavo_p2p_stun_attr_hdr hdr;
    uint32_t value;
};

// ICE_CONTROLLED and ICE_CONTROLLING carry a 64-bit tie-breaker, too wide for the 32-bit record.
struct kavo_p2p_stun_uint64_attr {
    kavo_p2p_stun_attr_hdr hdr;
    uint64_t value;
};

struct kavo_p2p_stun_msgint_attr {
    kavo_p2p_stun_attr_hdr hdr;
    uint8_t hmac[20];
};

struct kavo_p2p_stun_errcode_attr {
    kavo_p2p_stun_attr_hdr hdr;
    // Held as one number such as 420; the wire form splits it into the hundreds digit, 4, and the
    // remainder, 20.
    uint32_t err_code;
    kavo_p2p_str reason;
};

struct kavo_p2p_stun_unknown_attr {
    kavo_p2p_stun_attr_hdr hdr;
    uint16_t attr_count;
    uint16_t attrs[KAVO_P2P_STUN_MAX_ATTR];
};

struct kavo_p2p_stun_binary_attr {
    kavo_p2p_stun_attr_hdr hdr;
    uint32_t magic;
    uint16_t length;
    uint8_t *data;
};

// The presence of the attribute is the whole information, as with USE_CANDIDATE; the value length
// is zero.
struct kavo_p2p_stun_empty_attr {
    kavo_p2p_stun_attr_hdr hdr;
};

// Working form of a message, not a wire image: the attributes are separate objects reached by
// pointer. The message owns them and frees them on clear or destroy.
struct kavo_p2p_stun_msg {
    uint16_t type;
    // In the STUN header this counts the bytes after the 20-byte header, padding included, so it
    // is a multiple of 4.
    uint16_t length;
    uint32_t magic;
    // A response repeats its request's ID, which is how the two are matched.
    uint8_t tsx_id[12];
    uint16_t attr_count;
    kavo_p2p_stun_attr_hdr *attr[KAVO_P2P_STUN_MAX_ATTR];
};

// Messages and attributes.
int kavo_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t *tsx_id, kavo_p2p_stun_msg **out);
// For a record the caller already has. Release it with clear, since destroy would also free the
// record itself.
int kavo_p2p_stun_msg_init(kavo_p2p_stun_msg *msg, uint16_t type, uint32_t magic, uint8_t *tsx_id);
// Frees the attributes and clears the record (the record itself stays).
void kavo_p2p_stun_msg_clear(kavo_p2p_stun_msg *msg);
// Frees the attributes and the record.
void kavo_p2p_stun_msg_destroy(kavo_p2p_stun_msg *msg);
// The message frees what its table holds, so an attribute added here must not be freed separately
// or added to a second message.
int kavo_p2p_stun_msg_add_attr(kavo_p2p_stun_msg *msg, kavo_p2p_stun_attr_hdr *attr);
int kavo_p2p_stun_msg_add_attr2(kavo_p2p_stun_msg *msg, const kavo_p2p_stun_attr_hdr *attr);
int kavo_p2p_stun_msg_add_sockaddr_attr(kavo_p2p_stun_msg *msg, uint16_t type, int xor_flag,
                                        const kavo_p2p_sockaddr *addr);
int kavo_p2p_stun_msg_add_string_attr(kavo_p2p_stun_msg *msg, uint16_t type, const char *text, size_t length);
int kavo_p2p_stun_msg_add_uint_attr(kavo_p2p_stun_msg *msg, uint16_t type, uint32_t value);
int kavo_p2p_stun_msg_add_uint64_attr(kavo_p2p_stun_msg *msg, uint16_t type, uint64_t value);
// Takes no key because the digest depends on the encoded bytes before it; the key is given to
// encode. Add it after the attributes it has to protect, with only a fingerprint following.
int kavo_p2p_stun_msg_add_msgint_attr(kavo_p2p_stun_msg *msg);
int kavo_p2p_stun_msg_add_errcode_attr(kavo_p2p_stun_msg *msg, int code, const char *reason);
int kavo_p2p_stun_msg_add_unknown_attr(kavo_p2p_stun_msg *msg, unsigned count, const uint16_t *types);
int kavo_p2p_stun_msg_add_binary_attr(kavo_p2p_stun_msg *msg, uint16_t type, const uint8_t *data, size_t length);
int kavo_p2p_stun_msg_add_empty_attr(kavo_p2p_stun_msg *msg, uint16_t type);
kavo_p2p_stun_attr_hdr *kavo_p2p_stun_msg_find_attr(const kavo_p2p_stun_msg *msg, uint16_t type, unsigned index);
int kavo_p2p_stun_msg_create_response(const kavo_p2p_stun_msg *request, int code, const char *reason,
                                      kavo_p2p_stun_msg **out);
// Deep copy of one attribute (null when it cannot be made).
kavo_p2p_stun_attr_hdr *kavo_p2p_stun_attr_clone(const kavo_p2p_stun_attr_hdr *attr);
// For attributes no message holds, such as an unused clone.
void kavo_p2p_stun_attr_free(kavo_p2p_stun_attr_hdr *attr);

// Codec.
int kavo_p2p_stun_msg_encode(kavo_p2p_stun_msg *msg, uint8_t *buf, size_t capacity, unsigned options,
                             const uint8_t *key, size_t key_len, size_t *out_len);
// A decoded message has to be released with destroy, which frees its attributes too.
int kavo_p2p_stun_msg_decode(const uint8_t *pdu, size_t len, unsigned options, kavo_p2p_stun_msg **out,
                             size_t *parsed_len, kavo_p2p_stun_msg **err_response);
// Judges the raw bytes without building a message. STUN packets start with two zero bits, whereas
// RTP and RTCP version 2 start with binary 10.
int kavo_p2p_stun_msg_check(const uint8_t *pdu, size_t len, unsigned options);

// Texts.
const char *kavo_p2p_stun_get_attr_name(uint16_t type);

// Digests.
uint32_t kavo_p2p_crc32_calc(const uint8_t *data, size_t length);
// For data in several pieces: pass the value from init through update for each piece, in order,
// then call final once. The running value is not a CRC before that.
uint32_t kavo_p2p_crc32_init(void);
uint32_t kavo_p2p_crc32_update(uint32_t crc, const uint8_t *data, size_t length);
uint32_t kavo_p2p_crc32_final(uint32_t crc);
// The array size in the parameter is not enforced by the language; the caller must provide 20
// bytes.
void kavo_p2p_hmac_sha1(const uint8_t *data, size_t length, const uint8_t *key, size_t key_len, uint8_t out[20]);
// STUN long-term credentials use MD5 of "username:realm:password" as the 16-byte integrity key.
void kavo_p2p_md5(const uint8_t *data, size_t length, uint8_t out[16]);
void kavo_p2p_sha1(const uint8_t *data, size_t length, uint8_t out[20]);
