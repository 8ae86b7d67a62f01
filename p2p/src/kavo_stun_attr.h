// Attribute descriptors of the STUN codec: one row per known attribute type
// with its name and its decode, encode, clone and free operations. Internal
// to the codec (kavo_stun_message.cpp); callers use kavo_p2p_stun_msg.h.
#pragma once

#include "kavo_p2p_stun_msg.h"

// Record kinds of the attribute types.
enum kavo_stun_attr_kind { KAVO_STUN_KIND_NONE, KAVO_STUN_KIND_ADDR, KAVO_STUN_KIND_XADDR, KAVO_STUN_KIND_STR,
                           KAVO_STUN_KIND_U32, KAVO_STUN_KIND_U64, KAVO_STUN_KIND_MSGINT, KAVO_STUN_KIND_ERRCODE,
                           KAVO_STUN_KIND_UNKNOWN, KAVO_STUN_KIND_RAW, KAVO_STUN_KIND_EMPTY };

struct kavo_stun_attr_desc {
    const char *name;
    kavo_stun_attr_kind kind;
    // `attr` points at the attribute head on the wire; its value bytes were
    // checked to lie inside the buffer.
    int (*decode)(const uint8_t *attr, const kavo_p2p_stun_msg *msg, kavo_p2p_stun_attr_hdr **out);
    // Writes head, value and padding; `*written` gets the whole size.
    int (*encode)(const kavo_p2p_stun_attr_hdr *a, uint8_t *buf, size_t room, const kavo_p2p_stun_msg *msg,
                  size_t *written);
    kavo_p2p_stun_attr_hdr *(*clone)(const kavo_p2p_stun_attr_hdr *a);
    void (*free)(kavo_p2p_stun_attr_hdr *a); // null: the record has no heap parts
};

const kavo_stun_attr_desc *kavo_stun_find_attr_desc(uint16_t type);
// Kind of a type's record; RAW for types without a descriptor.
kavo_stun_attr_kind kavo_stun_attr_kind_of(uint16_t type);
// Raw form, for types without a descriptor.
extern const kavo_stun_attr_desc kavo_stun_raw_attr_desc;

int kavo_p2p_decode_empty_attr(const uint8_t *attr, const kavo_p2p_stun_msg *msg, kavo_p2p_stun_attr_hdr **out);

inline uint16_t kavo_stun_get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t kavo_stun_get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline void kavo_stun_put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void kavo_stun_put32(uint8_t *p, uint32_t v)
{
    kavo_stun_put16(p, static_cast<uint16_t>(v >> 16));
    kavo_stun_put16(p + 2, static_cast<uint16_t>(v));
}
inline size_t kavo_stun_pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }
