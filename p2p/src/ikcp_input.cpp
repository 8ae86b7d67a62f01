// KCP input side: datagram parsing, acknowledgements, early retransmission,
// receive buffering, the ack list and the RTT estimator (see ikcp.h).
#include <algorithm>
#include <new>

#include "ikcp_internal.h"

using namespace ikcp_detail;

namespace {

// RTT samples of one datagram; -1 when not taken.
struct Samples {
    // Each field is filled at most once per datagram, and ikcp_input feeds just one of them to the
    // estimator, trying una, then ack, then echo.
    int32_t una = -1;
    int32_t ack = -1;
    int32_t echo = -1;
};

// Sets snd_una to the oldest number still in flight, or to snd_nxt when nothing is. It has to
// follow removals, because parse_ack and parse_fastack use snd_una as their lower bound.
void shrink_buf(ikcpcb *kcp)
{
    kcp->snd_una = kavo_p2p_list_empty(&kcp->snd_buf) ? kcp->snd_nxt : seg_of(kcp->snd_buf.next)->sn;
}

// The segment's length is read before seg_delete ends its life. snd_una is left stale here, so
// callers finish with shrink_buf.
void drop_sent(ikcpcb *kcp, IKCPSEG *seg)
{
    kavo_p2p_list_del(&seg->node);
    kcp->wait_snd_bytes -= seg->len;
    kcp->nsnd_buf--;
    seg_delete(seg);
}

// Removes every sent segment below una; returns how many went.
uint32_t parse_una(ikcpcb *kcp, uint32_t una, Samples &s)
{
    // A una beyond what was ever sent acknowledges nothing real.
    if (ikcp_timediff(una, kcp->snd_nxt) > 0) {
        return 0;
    }
    uint32_t removed = 0;
    bool all_once = true;
    uint32_t first_ts = 0;
    while (!kavo_p2p_list_empty(&kcp->snd_buf)) {
        IKCPSEG *seg = seg_of(kcp->snd_buf.next);
        // una is the next number the peer expects and is not itself acknowledged: with 3, 4 and 5
        // in the list, una 5 removes 3 and 4.
        if (ikcp_timediff(una, seg->sn) <= 0) {
            break;
        }
        if (removed == 0) {
            first_ts = seg->ts;
        }
        // One resent segment spoils the sample for the whole run, as nothing tells which of its
        // copies was acknowledged.
        all_once = all_once && seg->xmit == 1;
        drop_sent(kcp, seg);
        ++removed;
    }
    if (removed > 0 && all_once && s.una < 0) {
        s.una = ikcp_timediff(kcp->current, first_ts);
    }
    shrink_buf(kcp);
    return removed;
}

// Handles an ACK for sn; older segments sent only once go out again at once.
uint32_t parse_ack(ikcpcb *kcp, uint32_t sn, Samples &s, uint32_t wnd)
{
    if (ikcp_timediff(sn, kcp->snd_una) < 0 || ikcp_timediff(sn, kcp->snd_nxt) >= 0) {
        return 0;
    }
    uint32_t removed = 0;
    for (kavo_p2p_list *p = kcp->snd_buf.next; p != &kcp->snd_buf;) {
        IKCPSEG *seg = seg_of(p);
        // Step on before the segment can be freed by drop_sent, which takes its list node with it.
        p = p->next;
        if (seg->sn == sn) {
            if (seg->xmit == 1 && s.ack < 0) {
                s.ack = ikcp_timediff(kcp->current, seg->ts);
            }
            drop_sent(kcp, seg);
            removed = 1;
            break;
        }
        // The list ascends by sn, so a larger number means sn was acknowledged earlier and there
        // is nothing to remove.
        if (ikcp_timediff(sn, seg->sn) < 0) {
            break;
        }
        // Passes at xmit 1, 5, 9 and so on. An ACK for 7 while 5 and 6 are at xmit 1 sends both
        // again, without waiting for their timers or for fastack to build up.
        if (seg->xmit % 4 == 1) {
            seg_transmit(kcp, seg, wnd);
            seg->resendts = kcp->current + static_cast<uint32_t>(kcp->rx_srtt);
        }
    }
    shrink_buf(kcp);
    return removed;
}

// Runs once per datagram with its highest acknowledged number, so ten ACKs in one datagram raise
// fastack of an older segment by one, not ten.
void parse_fastack(ikcpcb *kcp, uint32_t sn)
{
    if (ikcp_timediff(sn, kcp->snd_una) < 0 || ikcp_timediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (kavo_p2p_list *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG *seg = seg_of(p);
        if (ikcp_timediff(sn, seg->sn) <= 0) {
            break;
        }
        seg->fastack++;
    }
}

// Stores a received PUSH in sn order and moves the in-order head to
// rcv_queue. Result 1 when segments moved or the queue was empty, 0 for a
// duplicate or nothing moved, -1 outside the window.
int parse_data(ikcpcb *kcp, IKCPSEG *newseg, const char *payload)
{
    // Copied out because newseg may be deleted before ack_push needs them.
    const uint32_t sn = newseg->sn;
    const uint32_t ts = newseg->ts;
    if (ikcp_timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || ikcp_timediff(sn, kcp->rcv_nxt) < 0) {
        seg_delete(newseg);
        ack_push(kcp, sn, ts);
        return -1;
    }
    kavo_p2p_list *pos = &kcp->rcv_buf;
    // Searching from the tail is short when segments arrive nearly in order. With 5, 7, 9 stored,
    // sn 8 passes 9, stops at 7 and goes in before 9.
    for (kavo_p2p_list *p = kcp->rcv_buf.prev; p != &kcp->rcv_buf; p = p->prev) {
        const IKCPSEG *seg = seg_of(p);
        if (seg->sn == sn) {
            seg_delete(newseg);
            ack_push(kcp, sn, ts);
            return 0;
        }
        if (ikcp_timediff(sn, seg->sn) > 0) {
            break;
        }
        pos = p;
    }
    int len = -1;
    // The filter writes its output straight into the segment. A result below 0 or above the input
    // length is rejected, and the payload is copied unchanged instead.
    if (kcp->filter) {
        len = kcp->filter(kcp->user, static_cast<int>(newseg->len), payload, newseg->data);
    }
    if (len >= 0 && static_cast<uint32_t>(len) <= newseg->len) {
        kavo_p2p_mbuf_trim(newseg->mbuf, static_cast<int>(newseg->len) - len);
        newseg->len = static_cast<uint32_t>(len);
    } else {
        std::memcpy(newseg->data, payload, newseg->len);
    }
    kavo_p2p_list_insert_before(&newseg->node, pos);
    kcp->nrcv_buf++;

    int moved = 0;
    bool was_empty = false;
    {
        // The lock covers the move into rcv_queue together with rcv_nxt and the queue counters;
        // rcv_buf was changed above without it.
        std::lock_guard<std::mutex> lk(kcp->rcv_mu);
        was_empty = kavo_p2p_list_empty(&kcp->rcv_queue);
        while (!kavo_p2p_list_empty(&kcp->rcv_buf)) {
            IKCPSEG *seg = seg_of(kcp->rcv_buf.next);
            if (seg->sn != kcp->rcv_nxt) {
                break;
            }
            kavo_p2p_list_del(&seg->node);
            kavo_p2p_list_add_tail(&seg->node, &kcp->rcv_queue);
            kcp->nrcv_buf--;
            kcp->nrcv_que++;
            kcp->rcv_nxt++;
            kcp->wait_rcv_bytes += seg->len;
            ++moved;
        }
    }
    // Must come after rcv_nxt has advanced: ack_push compares sn with it, so a segment just
    // delivered in order can use the single pending slot instead of the list.
    ack_push(kcp, sn, ts);
    return (moved > 0 || was_empty) ? 1 : 0;
}

int handle_push(ikcpcb *kcp, const IKCPSEG &hdr, const char *payload)
{
    // Checked before a buffer is allocated, so a duplicate costs no receive budget. With rcv_nxt
    // 10 and rcv_wnd 32, numbers 10 to 41 go on.
    if (ikcp_timediff(hdr.sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || ikcp_timediff(hdr.sn, kcp->rcv_nxt) < 0) {
        ack_push(kcp, hdr.sn, hdr.ts);
        return 0;
    }
    // No room in the receive budget: drop unacknowledged, the peer resends.
    kavo_p2p_mbuf *m =
        kavo_p2p_mbuf_alloc(kcp->rcvq, IKCP_SEG_HEADROOM + static_cast<int>(hdr.len), IKCP_SEG_HEADROOM);
    if (!m) {
        return 0;
    }
    IKCPSEG *seg = seg_in_mbuf(m, hdr.len);
    seg->conv = hdr.conv;
    seg->cmd = hdr.cmd;
    seg->frg = hdr.frg;
    seg->wnd = hdr.wnd;
    seg->ts = hdr.ts;
    seg->sn = hdr.sn;
    seg->una = hdr.una;
    return parse_data(kcp, seg, payload);
}

void grow_window(ikcpcb *kcp)
{
    if (kcp->cwnd >= kcp->rmt_wnd) {
        return;
    }
    const uint32_t mss = kcp->mss;
    if (kcp->cwnd < kcp->ssthresh) {
        kcp->cwnd++;
        kcp->incr += mss;
    } else {
        // Keeps the divisor below from being zero while incr has not been built up.
        kcp->incr = std::max(kcp->incr, mss);
        // Past ssthresh the window grows by fractions held in incr. With mss 1400, cwnd 10 and
        // incr 14000, three calls give 14490, 14975 and 15455; only the last reaches 11 * 1400, so
        // cwnd becomes 11.
        kcp->incr += mss / 4 + mss * mss / kcp->incr;
        if ((kcp->cwnd + 1) * mss <= kcp->incr) {
            kcp->cwnd++;
        }
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
        kcp->cwnd = kcp->rmt_wnd;
        kcp->incr = kcp->rmt_wnd * mss;
    }
}

} // namespace

namespace ikcp_detail {

void ack_push(ikcpcb *kcp, uint32_t sn, uint32_t ts)
{
    // Numbers below rcv_nxt need no list entry of their own while the pending slot is free. A
    // second one before the slot is cleared goes to the list.
    if (ikcp_timediff(sn, kcp->rcv_nxt) < 0 && !kcp->ack_pending) {
        kcp->ack_pending = 1;
        kcp->ack_pending_ts = ts;
        kcp->ack_pending_time = kcp->current;
        return;
    }
    if (kcp->ackcount + 1 > kcp->ackblock) {
        uint32_t block = 8;
        // Capacity doubles from 8: the ninth entry makes it 16. Each entry takes two words, sn and
        // ts, hence the factor 2 in the allocation and the copy.
        while (block < kcp->ackcount + 1) {
            block <<= 1;
        }
        if (block > IKCP_ACK_MAX) {
            return; // the list is full until the next flush; the peer resends
        }
        std::unique_ptr<uint32_t[]> grown(new (std::nothrow) uint32_t[block * 2]);
        if (!grown) {
            return;
        }
        if (kcp->ackcount > 0) {
            std::memcpy(grown.get(), kcp->acklist.get(), kcp->ackcount * 2 * sizeof(uint32_t));
        }
        kcp->acklist = std::move(grown);
        kcp->ackblock = block;
    }
    if (kcp->ackcount == 0) {
        kcp->ack_first_time = kcp->current;
    }
    kcp->acklist[kcp->ackcount * 2] = sn;
    kcp->acklist[kcp->ackcount * 2 + 1] = ts;
    kcp->ackcount++;
}

} // namespace ikcp_detail

void ikcp_update_ack(ikcpcb *kcp, int32_t rtt)
{
    // A sample comes from a time stamp the peer echoes; one longer than the
    // largest timeout tells nothing more and would overflow the estimator.
    rtt = std::min(rtt, static_cast<int32_t>(kRtoMax));
    // Zero means no estimate yet, so a first sample of 0 ms leaves the next one to be treated as
    // the first again.
    if (kcp->rx_srtt == 0) {
        kcp->rx_srtt = rtt;
        kcp->rx_rttval = 2 * rtt;
    } else {
        const int32_t delta = rtt - kcp->rx_srtt;
        if (delta >= 0) {
            kcp->rx_rttval += delta - kcp->rx_rttval / 4;
        } else {
            // A faster sample moves the variance gently. With rttval 80, a drop of 60 ms gives m =
            // 40, cut to 5; a drop of 10 ms gives -10, which is applied in full.
            int32_t m = -delta - kcp->rx_rttval / 4;
            if (m > 0) {
                m /= 8;
            }
            kcp->rx_rttval += m;
        }
        kcp->rx_srtt = (8 * kcp->rx_srtt + delta) / 8;
        // Zero would be read as "no estimate" by the next call.
        if (kcp->rx_srtt < 1) {
            kcp->rx_srtt = 1;
        }
    }
    const int32_t rto = kcp->rx_srtt + std::max(static_cast<int32_t>(kcp->interval), kcp->rx_rttval);
    kcp->rx_rto = std::clamp(rto, kcp->rx_minrto, static_cast<int32_t>(kRtoMax));
}

int ikcp_input(ikcpcb *kcp, const char *data, long size, uint32_t current)
{
    kcp->current = current;
    if (!data || size < IKCP_OVERHEAD) {
        return IKCP_ERR_HEADER;
    }
    const uint32_t prev_una = kcp->snd_una;
    // Measured once, before pushes in this datagram use up room; early retransmissions in
    // parse_ack carry this value.
    const uint32_t wnd = wnd_unused(kcp);
    Samples samples;
    bool ack_seen = false;
    uint32_t maxack = 0;
    uint32_t removed = 0;
    int result = 0;

    while (size >= IKCP_OVERHEAD) {
        IKCPSEG hdr{};
        const char *p = decode32u(data, &hdr.conv);
        // Leaving here keeps the effects of segments already handled, but skips the RTT, fastack
        // and window steps after the loop.
        if (hdr.conv != kcp->conv) {
            return IKCP_ERR_HEADER;
        }
        hdr.cmd = static_cast<unsigned char>(*p++);
        hdr.frg = static_cast<unsigned char>(*p++);
        p = decode16u(p, &hdr.wnd);
        p = decode32u(p, &hdr.ts);
        p = decode32u(p, &hdr.sn);
        p = decode32u(p, &hdr.una);
        p = decode32u(p, &hdr.len);
        data = p;
        size -= IKCP_OVERHEAD;
        if (static_cast<long>(hdr.len) > size) {
            return IKCP_ERR_LENGTH;
        }
        if (hdr.cmd < IKCP_CMD_PUSH || hdr.cmd > IKCP_CMD_WINS) {
            return IKCP_ERR_CMD;
        }
        if (hdr.cmd == IKCP_CMD_PUSH && hdr.len > kcp->mss) {
            return IKCP_ERR_OVERSIZE;
        }
        kcp->rmt_wnd = hdr.wnd;
        // Comes before the command is handled, so parse_ack sees the new snd_una and ignores an
        // ACK that una already covers.
        removed += parse_una(kcp, hdr.una, samples);

        if (hdr.cmd == IKCP_CMD_ACK) {
            if (samples.echo < 0 && hdr.una != hdr.sn + 1) {
                samples.echo = ikcp_timediff(current, hdr.ts);
            }
            const uint32_t got = parse_ack(kcp, hdr.sn, samples, wnd);
            removed += got;
            if (!ack_seen || ikcp_timediff(hdr.sn, maxack) > 0) {
                maxack = hdr.sn;
            }
            ack_seen = true;
        } else if (hdr.cmd == IKCP_CMD_PUSH) {
            // With several pushes in a datagram, the caller gets the result of the last one.
            result = handle_push(kcp, hdr, data);
        } else if (hdr.cmd == IKCP_CMD_WASK) {
            kcp->probe |= ASK_TELL;
        }
        data += hdr.len;
        size -= static_cast<long>(hdr.len);
    }

    // Tests the value from before this datagram, so samples are ignored until snd_una has passed
    // 10.
    if (prev_una > 10) {
        for (int32_t rtt : {samples.una, samples.ack, samples.echo}) {
            if (rtt >= 0) {
                ikcp_update_ack(kcp, rtt);
                break;
            }
        }
    }
    if (ack_seen) {
        parse_fastack(kcp, maxack);
    }
    // Each segment removed, whether by una or by its own ACK, earns one growth step.
    for (uint32_t i = 0; i < removed; ++i) {
        grow_window(kcp);
    }
    return result;
}
