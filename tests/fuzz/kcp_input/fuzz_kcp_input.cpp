// Fuzz target for the KCP input parser: the input is a sequence of
// datagrams (2-byte little-endian length, then the bytes) delivered to a
// channel that has data in flight, with clock steps, flushes and reads in
// between.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ikcp.h"
#include "kavo_p2p_mbuf.h"
#include "kavo_p2p_slab.h"

namespace {

int discard(const char *, int, ikcpcb *, void *) { return 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavo_p2p_slab *slab = kavo_p2p_slab_create(KAVO_P2P_MBUF_SIZE, 100);
    kavo_p2p_mbuf_queue *sndq = kavo_p2p_mbuf_queue_create(16 * KAVO_P2P_MBUF_SIZE, slab);
    kavo_p2p_mbuf_queue *rcvq = kavo_p2p_mbuf_queue_create(8 * KAVO_P2P_MBUF_SIZE, slab);
    ikcpcb *kcp = ikcp_create(1, nullptr, sndq, rcvq);
    ikcp_setoutput(kcp, discard);
    ikcp_wndsize(kcp, 16, 8);
    ikcp_nodelay(kcp, 0, 10, 20, 1);
    uint32_t now = 1000;
    for (int i = 0; i < 12; ++i) {
        kavo_p2p_mbuf *m = kavo_p2p_mbuf_alloc(sndq, IKCP_SEG_HEADROOM + 100, IKCP_SEG_HEADROOM);
        if (m) ikcp_send_mbuf(kcp, m, 100);
    }
    ikcp_update(kcp, now);
    size_t at = 0;
    char buf[2048];
    while (at + 2 <= size) {
        const size_t len = static_cast<size_t>(data[at] | (data[at + 1] << 8)) % 4096;
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        ikcp_input(kcp, reinterpret_cast<const char *>(data + at), static_cast<long>(n), now);
        at += n;
        now += 7;
        ikcp_update(kcp, now);
        while (ikcp_recv_mbufwithdata(kcp, buf, 1 + static_cast<int>(n % sizeof buf)) > 0) {
        }
    }
    ikcp_release(kcp);
    kavo_p2p_mbuf_queue_destroy(sndq);
    kavo_p2p_mbuf_queue_destroy(rcvq);
    kavo_p2p_slab_destroy(slab);
    return 0;
}
