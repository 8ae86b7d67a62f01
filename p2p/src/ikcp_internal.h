// Pieces of the KCP control block shared by its send/flush side (ikcp.cpp)
// and its input side (ikcp_input.cpp).
#pragma once

#include <cstring>

#include "ikcp.h"

namespace ikcp_detail {

enum { ASK_SEND = 1, ASK_TELL = 2 };
constexpr uint32_t kAckDelayMs = 100;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kProbeInit = 500;
constexpr uint32_t kProbeLimit = 2000;
constexpr int kMaxSegsPerFlush = 31;

inline char *encode32u(char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return p + 4;
}
inline char *encode16u(char *p, uint32_t v)
{
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    return p + 2;
}
inline const char *decode32u(const char *p, uint32_t *v)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    *v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
    return p + 4;
}
inline const char *decode16u(const char *p, uint32_t *v)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    *v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8);
    return p + 2;
}

// Writes the 24-byte wire header of a segment.
char *encode_seg(char *p, const IKCPSEG *seg);

inline IKCPSEG *seg_of(kavo_p2p_list *node) { return KAVO_P2P_LIST_ENTRY(node, IKCPSEG, node); }

// A segment record placed at the start of its packet buffer.
IKCPSEG *seg_in_mbuf(kavo_p2p_mbuf *m, uint32_t len);
void seg_delete(IKCPSEG *seg);

// Free receive window advertised in every header.
uint32_t wnd_unused(ikcpcb *kcp);

// Outputs one data segment as a datagram of its own (header in its head room).
void seg_transmit(ikcpcb *kcp, IKCPSEG *seg, uint32_t wnd);

void ack_push(ikcpcb *kcp, uint32_t sn, uint32_t ts);

} // namespace ikcp_detail
