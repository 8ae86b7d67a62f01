// KCP control block: creation, configuration, the send and read sides,
// update and flush (see ikcp.h). Input is in ikcp_input.cpp.
#include <algorithm>
#include <new>

#include "ikcp_internal.h"

using namespace ikcp_detail;

namespace ikcp_detail {

// Runs the sending and reading halves of a KCP connection, plus the timed flush that links them to
// the network. Sent data is cut into segments on snd_queue; a flush numbers them, moves them to
// snd_buf as the window allows, and transmits or resends them through the output callback. Readers
// take segments from rcv_queue, and the room they free is announced to the peer by a later flush.
// snd_mu and rcv_mu protect the two queues while segments change hands, whereas snd_buf is walked
// without a lock. Flushing does nothing until ikcp_update has supplied a first clock value.
char *encode_seg(char *p, const IKCPSEG *seg)
{
    // The fields fill 24 bytes: conv at 0, cmd at 4, frg at 5, wnd at 6, ts at 8, sn at 12, una at
    // 16 and len at 20. ikcp_getcmd and ikcp_getsn read at these fixed offsets.
    p = encode32u(p, seg->conv);
    *p++ = static_cast<char>(seg->cmd);
    *p++ = static_cast<char>(seg->frg);
    p = encode16u(p, seg->wnd);
    p = encode32u(p, seg->ts);
    p = encode32u(p, seg->sn);
    p = encode32u(p, seg->una);
    return encode32u(p, seg->len);
}

// Builds the segment record inside the mbuf's own headroom, so record, wire header and payload
// share one allocation. The space between m->start and m->data must hold both the record and the
// header.
IKCPSEG *seg_in_mbuf(kavo_p2p_mbuf *m, uint32_t len)
{
    auto *seg = new (m->start) IKCPSEG{};
    kavo_p2p_list_init(&seg->node);
    seg->in_mbuf = 1;
    seg->mbuf = m;
    seg->data = m->data;
    seg->len = len;
    return seg;
}

void seg_delete(IKCPSEG *seg)
{
    // The record lives inside the mbuf, so the pointer has to be saved before the destructor runs.
    kavo_p2p_mbuf *m = seg->mbuf;
    seg->~IKCPSEG();
    kavo_p2p_mbuf_free(m);
}

// Counts free segments, not bytes, and gives 0 rather than wrapping when the queue exceeds the
// window. It locks rcv_mu, so callers must not already hold it.
uint32_t wnd_unused(ikcpcb *kcp)
{
    std::lock_guard<std::mutex> lk(kcp->rcv_mu);
    return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

// Writes the header directly in front of the payload, so one contiguous datagram goes out without
// a copy. wnd, ts and una are refreshed on each resend. xmit grows even if the output refuses the
// datagram, so the segment then waits for its resend time like a lost one.
void seg_transmit(ikcpcb *kcp, IKCPSEG *seg, uint32_t wnd)
{
    seg->wnd = wnd;
    seg->ts = kcp->current;
    seg->una = kcp->rcv_nxt;
    seg->xmit++;
    char *hdr = seg->data - IKCP_OVERHEAD;
    encode_seg(hdr, seg);
    // The una travels with the data, but only when the datagram really
    // left: a resend the output held back carries nothing to the peer.
    if (kcp->output && kcp->output(hdr, IKCP_OVERHEAD + static_cast<int>(seg->len), kcp, kcp->user) == 0) {
        kcp->ack_pending = 0;
    }
}

} // namespace ikcp_detail

// The signed difference keeps the order right across 32-bit wraparound: later 5 and earlier
// 0xFFFFFFFB give 10.
int32_t ikcp_timediff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

ikcpcb *ikcp_create(uint32_t conv, void *user, kavo_p2p_mbuf_queue *sndq, kavo_p2p_mbuf_queue *rcvq)
{
    std::unique_ptr<ikcpcb> kcp(new (std::nothrow) ikcpcb);
    if (!kcp) {
        return nullptr;
    }
    kcp->conv = conv;
    kcp->user = user;
    kcp->sndq = sndq;
    kcp->rcvq = rcvq;
    kavo_p2p_list_init(&kcp->snd_queue);
    kavo_p2p_list_init(&kcp->rcv_queue);
    kavo_p2p_list_init(&kcp->snd_buf);
    kavo_p2p_list_init(&kcp->rcv_buf);
    kcp->buffer.reset(new (std::nothrow) char[(kcp->mtu + IKCP_OVERHEAD) * 3]);
    if (!kcp->buffer) {
        return nullptr;
    }
    return kcp.release();
}

namespace {

void free_list(kavo_p2p_list *head)
{
    while (!kavo_p2p_list_empty(head)) {
        IKCPSEG *seg = seg_of(head->next);
        kavo_p2p_list_del(&seg->node);
        seg_delete(seg);
    }
}

} // namespace

void ikcp_release(ikcpcb *kcp)
{
    // Owning the block from here means it is deleted only after the four lists have been emptied.
    std::unique_ptr<ikcpcb> owned(kcp);
    if (!kcp) {
        return;
    }
    free_list(&kcp->snd_buf);
    free_list(&kcp->rcv_buf);
    free_list(&kcp->snd_queue);
    free_list(&kcp->rcv_queue);
}

void ikcp_setoutput(ikcpcb *kcp, ikcp_output_fn output) { kcp->output = output; }
void ikcp_set_filter(ikcpcb *kcp, ikcp_filter_fn filter) { kcp->filter = filter; }

int ikcp_setmtu(ikcpcb *kcp, int mtu)
{
    if (mtu < 50 || mtu < IKCP_OVERHEAD) {
        return -1;
    }
    // Allocated before any field changes, so a failure leaves the old MTU and buffer in use.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[(static_cast<size_t>(mtu) + IKCP_OVERHEAD) * 3]);
    if (!buf) {
        return -2;
    }
    kcp->mtu = static_cast<uint32_t>(mtu);
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kcp->buffer = std::move(buf);
    return 0;
}

int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd)
{
    if (sndwnd > 0) {
        kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
    }
    if (rcvwnd > 0) {
        kcp->rcv_wnd = static_cast<uint32_t>(rcvwnd);
    }
    return 0;
}

int ikcp_interval(ikcpcb *kcp, int interval)
{
    kcp->interval = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
    return 0;
}

// A negative argument leaves its setting unchanged. A nonzero nodelay lowers the minimum RTO from
// 100 to 30 and also removes the extra half RTO that ikcp_flush adds to the first resend time.
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<uint32_t>(nodelay);
        kcp->rx_minrto = nodelay ? 30 : 100;
    }
    if (interval >= 0) {
        ikcp_interval(kcp, interval);
    }
    if (resend >= 0) {
        kcp->fastresend = resend;
    }
    if (nc >= 0) {
        kcp->nocwnd = nc;
    }
    return 0;
}

namespace {

void queue_for_send(ikcpcb *kcp, IKCPSEG *seg)
{
    std::lock_guard<std::mutex> lk(kcp->snd_mu);
    kavo_p2p_list_add_tail(&seg->node, &kcp->snd_queue);
    kcp->nsnd_que++;
}

} // namespace

int ikcp_send_mbuf(ikcpcb *kcp, kavo_p2p_mbuf *m, int length)
{
    if (!kcp || !m || kcp->stream) {
        return -1;
    }
    // From here on the mbuf belongs to this call: it is either queued or freed. The payload must
    // fit one segment, since nothing is split on this path.
    if (length < 0 || length > m->length || static_cast<uint32_t>(length) > kcp->mss ||
        m->data - m->start < IKCP_SEG_HEADROOM) {
        kavo_p2p_mbuf_free(m);
        return -1;
    }
    IKCPSEG *seg = seg_in_mbuf(m, static_cast<uint32_t>(length));
    queue_for_send(kcp, seg);
    return 0;
}

int ikcp_send(ikcpcb *kcp, const char *buffer, int len)
{
    if (!kcp || len < 0 || (!buffer && len > 0)) {
        return -1;
    }
    const int mss = static_cast<int>(kcp->mss);
    // An empty message still takes one segment. With an mss of 1376, 3000 bytes give 3 segments of
    // 1376, 1376 and 248 bytes.
    const int count = len <= mss ? 1 : (len + mss - 1) / mss;
    // frg travels in a single byte, and this limit keeps the countdown within it.
    if (count >= 200) {
        return -2;
    }
    // Segments are staged privately, so an allocation failure halfway queues nothing of the
    // message.
    kavo_p2p_list staged;
    kavo_p2p_list_init(&staged);
    for (int i = 0; i < count; ++i) {
        const int size = std::min(mss, len - i * mss);
        kavo_p2p_mbuf *m = kavo_p2p_mbuf_alloc(kcp->sndq, IKCP_SEG_HEADROOM + size, IKCP_SEG_HEADROOM);
        if (!m) {
            free_list(&staged);
            return -2;
        }
        IKCPSEG *seg = seg_in_mbuf(m, static_cast<uint32_t>(size));
        if (size > 0) {
            std::memcpy(seg->data, buffer + i * mss, static_cast<size_t>(size));
        }
        // Counts down to 0 on the last segment, so three segments carry 2, 1, 0 and the reader can
        // tell where the message ends.
        seg->frg = static_cast<uint32_t>(count - i - 1);
        kavo_p2p_list_add_tail(&seg->node, &staged);
    }
    while (!kavo_p2p_list_empty(&staged)) {
        IKCPSEG *seg = seg_of(staged.next);
        kavo_p2p_list_del(&seg->node);
        queue_for_send(kcp, seg);
    }
    return 0;
}

// Reads at most one segment per call and ignores message boundaries. A segment larger than the
// destination stays at the head with roff advanced: 1000 bytes read with size 600 give 600, then
// 400. An empty queue returns 0.
int ikcp_recv_mbufwithdata(ikcpcb *kcp, char *dst, int size)
{
    if (!kcp || !dst || size <= 0) {
        return -1;
    }
    IKCPSEG *seg = nullptr;
    uint32_t off = 0;
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lk(kcp->rcv_mu);
        if (kavo_p2p_list_empty(&kcp->rcv_queue)) {
            return 0;
        }
        seg = seg_of(kcp->rcv_queue.next);
        const uint32_t remain = seg->len - seg->roff;
        if (remain > static_cast<uint32_t>(size)) {
            std::memcpy(dst, seg->data + seg->roff, static_cast<size_t>(size));
            seg->roff += static_cast<uint32_t>(size);
            kcp->wait_rcv_bytes -= static_cast<uint32_t>(size);
            return size;
        }
        // The queue had filled the window, so the peer may believe there is no room; the flag
        // makes the next flush announce the new window.
        if (kcp->nrcv_que >= kcp->rcv_wnd) {
            kcp->tell_wins = 1;
        }
        kavo_p2p_list_del(&seg->node);
        kcp->nrcv_que--;
        kcp->wait_rcv_bytes -= remain;
        off = seg->roff;
        n = remain;
    }
    // The segment is off the list and belongs to this caller alone, so the copy needs no lock.
    std::memcpy(dst, seg->data + off, n);
    seg_delete(seg);
    return static_cast<int>(n);
}

int ikcp_peeksize(ikcpcb *kcp)
{
    std::lock_guard<std::mutex> lk(kcp->rcv_mu);
    if (kavo_p2p_list_empty(&kcp->rcv_queue)) {
        return -1;
    }
    const IKCPSEG *seg = seg_of(kcp->rcv_queue.next);
    if (seg->frg == 0) {
        return static_cast<int>(seg->len - seg->roff);
    }
    // The first segment's frg is the number of segments that follow it, so a message with frg 2 is
    // complete only once 3 are queued.
    if (kcp->nrcv_que < seg->frg + 1) {
        return -1;
    }
    int length = 0;
    for (kavo_p2p_list *p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
        const IKCPSEG *s = seg_of(p);
        length += static_cast<int>(s->len - s->roff);
        if (s->frg == 0) {
            break;
        }
    }
    return length;
}

int ikcp_recv(ikcpcb *kcp, char *buffer, int len)
{
    if (!kcp || !buffer || len < 0) {
        return -1;
    }
    // The peek takes and drops rcv_mu itself, so it has to come before the lock below. Its result
    // stays valid only while a single thread does the reading. A buffer that is too small returns
    // -3 and leaves the message queued.
    const int peek = ikcp_peeksize(kcp);
    if (peek < 0) {
        return -2;
    }
    if (peek > len) {
        return -3;
    }
    kavo_p2p_list taken;
    kavo_p2p_list_init(&taken);
    {
        std::lock_guard<std::mutex> lk(kcp->rcv_mu);
        if (kcp->nrcv_que >= kcp->rcv_wnd) {
            kcp->tell_wins = 1;
        }
        while (!kavo_p2p_list_empty(&kcp->rcv_queue)) {
            IKCPSEG *seg = seg_of(kcp->rcv_queue.next);
            kavo_p2p_list_del(&seg->node);
            kavo_p2p_list_add_tail(&seg->node, &taken);
            kcp->nrcv_que--;
            kcp->wait_rcv_bytes -= seg->len - seg->roff;
            if (seg->frg == 0) {
                break;
            }
        }
    }
    int copied = 0;
    while (!kavo_p2p_list_empty(&taken)) {
        IKCPSEG *seg = seg_of(taken.next);
        kavo_p2p_list_del(&seg->node);
        const uint32_t n = seg->len - seg->roff;
        std::memcpy(buffer + copied, seg->data + seg->roff, n);
        copied += static_cast<int>(n);
        seg_delete(seg);
    }
    return copied;
}

int ikcp_waitsnd(ikcpcb *kcp)
{
    std::lock_guard<std::mutex> lk(kcp->snd_mu);
    // Adds segments sent but not yet removed from snd_buf to those still waiting for the window;
    // the result is a count of segments, not bytes.
    return static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que);
}

namespace {

// Header-only segments (ACK, WASK, WINS) are packed into the flush buffer.
struct Packer {
    ikcpcb *kcp;
    char *ptr;
    bool sent = false;
    explicit Packer(ikcpcb *k) : kcp(k), ptr(k->buffer.get()) {}
    void out()
    {
        const int n = static_cast<int>(ptr - kcp->buffer.get());
        if (n > 0 && kcp->output && kcp->output(kcp->buffer.get(), n, kcp, kcp->user) == 0) {
            sent = true;
        }
        // Rewinds even when the output refused the datagram, so those headers are dropped rather
        // than retried; sent tells the caller whether anything left.
        ptr = kcp->buffer.get();
    }
    void add(const IKCPSEG &seg)
    {
        // Sends first if one more header would pass the MTU: at 1400, 58 headers fill 1392 bytes
        // and the 59th starts a new datagram.
        if (static_cast<uint32_t>(ptr - kcp->buffer.get()) + IKCP_OVERHEAD > kcp->mtu) {
            out();
        }
        ptr = encode_seg(ptr, &seg);
    }
};

IKCPSEG control_seg(ikcpcb *kcp, uint32_t cmd, uint32_t wnd)
{
    IKCPSEG seg{};
    seg.conv = kcp->conv;
    seg.cmd = cmd;
    seg.wnd = wnd;
    seg.una = kcp->rcv_nxt;
    return seg;
}

void flush_acks(ikcpcb *kcp, uint32_t wnd)
{
    Packer pk(kcp);
    IKCPSEG seg = control_seg(kcp, IKCP_CMD_ACK, wnd);
    for (uint32_t i = 0; i < kcp->ackcount; ++i) {
        seg.sn = kcp->acklist[i * 2];
        seg.ts = kcp->acklist[i * 2 + 1];
        // The una in each header already acknowledges everything below rcv_nxt, so only segments
        // received out of order get their own entry. If all are skipped nothing is sent here, and
        // ack_pending is left for flush_control.
        if (ikcp_timediff(seg.sn, kcp->rcv_nxt) < 0) {
            continue;
        }
        pk.add(seg);
    }
    pk.out();
    kcp->ackcount = 0;
    // Each ACK that left carried the current una, so the pending cumulative one is no longer
    // needed.
    if (pk.sent) {
        kcp->ack_pending = 0;
    }
}

void flush_control(ikcpcb *kcp, uint32_t current)
{
    if (kcp->ackcount > 0 && ikcp_timediff(current, kcp->ack_first_time) > static_cast<int32_t>(kAckDelayMs)) {
        flush_acks(kcp, wnd_unused(kcp));
    }
    Packer pk(kcp);
    if (kcp->ack_pending && ikcp_timediff(current, kcp->ack_pending_time) > static_cast<int32_t>(kAckDelayMs)) {
        IKCPSEG seg = control_seg(kcp, IKCP_CMD_ACK, wnd_unused(kcp));
        // Names the last segment received in order; una says the same for everything before it.
        seg.sn = kcp->rcv_nxt - 1;
        seg.ts = kcp->ack_pending_ts;
        pk.add(seg);
        pk.out();
        kcp->ack_pending = 0;
    }
    // While the peer advertises a zero window no new data is sent, so without probes a lost window
    // update would stall the connection. The first probe goes out at once; the wait then grows by
    // half each time, from kProbeInit to 1.5 and 2.25 times that, up to kProbeLimit.
    if (kcp->rmt_wnd == 0) {
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = kProbeInit;
            kcp->ts_probe = current + kcp->probe_wait;
            kcp->probe |= ASK_SEND;
        } else if (ikcp_timediff(current, kcp->ts_probe) >= 0) {
            kcp->probe_wait = std::max(kcp->probe_wait, kProbeInit);
            kcp->probe_wait = std::min(kcp->probe_wait + kcp->probe_wait / 2, kProbeLimit);
            kcp->ts_probe = current + kcp->probe_wait;
            kcp->probe |= ASK_SEND;
        }
    } else {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
    }
    // Readers set this flag outside the flush; the atomic exchange reads and clears it in one
    // step, so a request made meanwhile is not lost.
    if (kcp->tell_wins.exchange(0)) {
        kcp->probe |= ASK_TELL;
    }
    const uint32_t wnd = wnd_unused(kcp);
    if (kcp->probe & ASK_SEND) {
        pk.add(control_seg(kcp, IKCP_CMD_WASK, wnd));
    }
    if (kcp->probe & ASK_TELL) {
        pk.add(control_seg(kcp, IKCP_CMD_WINS, wnd));
    }
    pk.out();
    kcp->probe = 0;
}

} // namespace

void ikcp_flush(ikcpcb *kcp)
{
    if (!kcp->updated) {
        return;
    }
    const uint32_t current = kcp->current;
    flush_control(kcp, current);
    const uint32_t wnd = wnd_unused(kcp);

    // The peer's window always limits new data; the congestion window does so only while nocwnd is
    // 0.
    uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
    if (!kcp->nocwnd) {
        cwnd = std::min(kcp->cwnd, cwnd);
    }
    {
        std::lock_guard<std::mutex> lk(kcp->snd_mu);
        // With snd_una 100 and a window of 32, numbers up to 131 may be assigned. A window of 0
        // moves nothing, but segments already in snd_buf can still be resent below.
        while (ikcp_timediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !kavo_p2p_list_empty(&kcp->snd_queue)) {
            IKCPSEG *seg = seg_of(kcp->snd_queue.next);
            kavo_p2p_list_del(&seg->node);
            kavo_p2p_list_add_tail(&seg->node, &kcp->snd_buf);
            kcp->nsnd_que--;
            kcp->nsnd_buf++;
            seg->conv = kcp->conv;
            seg->cmd = IKCP_CMD_PUSH;
            seg->wnd = wnd;
            seg->ts = current;
            seg->sn = kcp->snd_nxt++;
            seg->una = kcp->rcv_nxt;
            seg->resendts = current;
            seg->rto = static_cast<uint32_t>(kcp->rx_rto);
            seg->fastack = 0;
            // Zero marks the segment as never sent, which makes the loop below transmit it first
            // time regardless of resendts.
            seg->xmit = 0;
            kcp->wait_snd_bytes += seg->len;
        }
    }

    // With fast resend off, the threshold is set to a count that fastack does not reach in
    // practice.
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xffffffffu;
    // Gives the first transmission extra patience: an RTO of 200 waits 300 with nodelay off and
    // 200 with it on.
    const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto) / 2 : 0;
    int sent = 0;
    bool change = false;
    bool lost = false;
    // The cap counts transmissions, not segments visited; whatever remains is still due and is
    // picked up by the next flush.
    for (kavo_p2p_list *p = kcp->snd_buf.next; p != &kcp->snd_buf && sent < kMaxSegsPerFlush; p = p->next) {
        IKCPSEG *seg = seg_of(p);
        bool needsend = false;
        if (seg->xmit == 0) {
            needsend = true;
            seg->rto = static_cast<uint32_t>(kcp->rx_rto);
            seg->resendts = current + seg->rto + rtomin;
        } else if (ikcp_timediff(current, seg->resendts) >= 0) {
            needsend = true;
            kcp->xmit++;
            seg->resendts = current + static_cast<uint32_t>(kcp->rx_rto);
            lost = true;
        } else if (seg->fastack >= resent) {
            needsend = true;
            seg->resendts = current + seg->rto;
            // Restarts the count, so another early resend needs fresh evidence of loss.
            seg->fastack = 0;
            change = true;
        }
        if (needsend) {
            seg_transmit(kcp, seg, wnd);
            ++sent;
        }
    }

    // Cuts the window once per flight: recover marks the newest number, and no further cut happens
    // until snd_una reaches it. With 40 segments in flight and a resend threshold of 2, ssthresh
    // becomes 28 and cwnd 30.
    if (change && ikcp_timediff(kcp->snd_una, kcp->recover) >= 0) {
        kcp->recover = kcp->snd_nxt;
        kcp->ssthresh = std::max<uint32_t>((kcp->snd_nxt - kcp->snd_una) * 7 / 10, 2);
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->incr = kcp->cwnd * kcp->mss;
    }
    // Comes after the fast-resend adjustment so that a timeout, the stronger sign of congestion,
    // has the last word and restarts from one segment.
    if (lost) {
        kcp->ssthresh = std::max<uint32_t>(cwnd / 2, 2);
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
}

void ikcp_update(ikcpcb *kcp, uint32_t current)
{
    kcp->current = current;
    if (!kcp->updated) {
        kcp->updated = 1;
        kcp->ts_flush = current;
    }
    int32_t slap = ikcp_timediff(current, kcp->ts_flush);
    // A clock jump of 10 seconds or more in either direction restarts the schedule instead of
    // flushing repeatedly or going silent.
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        kcp->ts_flush += kcp->interval;
        // Skips missed slots rather than catching up. With interval 10 and a flush due at 100, a
        // call at 105 schedules 110, while a call at 125 schedules 135.
        if (ikcp_timediff(current, kcp->ts_flush) >= 0) {
            kcp->ts_flush = current + kcp->interval;
        }
        ikcp_flush(kcp);
    }
}

// Returns the time at which ikcp_update should next be called, which is the current time if work
// is already due. It walks snd_buf unlocked, so it must not run alongside a flush.
uint32_t ikcp_check(const ikcpcb *kcp, uint32_t current)
{
    if (!kcp->updated) {
        return current;
    }
    uint32_t ts_flush = kcp->ts_flush;
    if (ikcp_timediff(current, ts_flush) >= 10000 || ikcp_timediff(current, ts_flush) < -10000) {
        ts_flush = current;
    }
    if (ikcp_timediff(current, ts_flush) >= 0) {
        return current;
    }
    int32_t tm_packet = 0x7fffffff;
    for (const kavo_p2p_list *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        const int32_t diff = ikcp_timediff(seg_of(const_cast<kavo_p2p_list *>(p))->resendts, current);
        if (diff <= 0) {
            return current;
        }
        tm_packet = std::min(tm_packet, diff);
    }
    const int32_t tm_flush = ikcp_timediff(ts_flush, current);
    uint32_t minimal = static_cast<uint32_t>(std::min(tm_packet, tm_flush));
    // The earliest resend may lie far ahead, but the answer is never more than one interval away.
    minimal = std::min(minimal, kcp->interval);
    return current + minimal;
}

uint32_t ikcp_getconv(const void *ptr)
{
    uint32_t v = 0;
    decode32u(static_cast<const char *>(ptr), &v);
    return v;
}

uint32_t ikcp_getcmd(const void *ptr) { return static_cast<const unsigned char *>(ptr)[4]; }

// Needs at least 16 readable bytes, as sn occupies offsets 12 to 15.
uint32_t ikcp_getsn(const void *ptr)
{
    uint32_t v = 0;
    decode32u(static_cast<const char *>(ptr) + 12, &v);
    return v;
}
