// Test fixture for the KCP channel: one control block over its own slab and
// send/receive queues, with every output datagram captured and helpers to
// build wire segments.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ikcp.h"
#include "kavo_p2p_mbuf.h"
#include "kavo_p2p_slab.h"

// One wire segment, built with chained setters: WireSeg().cmd(82).sn(5).
struct WireSeg {
    // The defaults describe an empty push for conversation 1, the same conversation number that
    // KcpEnd uses by default, so a test sets only the fields it is about.
    uint32_t conv_ = 1;
    uint8_t cmd_ = IKCP_CMD_PUSH;
    uint8_t frg_ = 0;
    uint16_t wnd_ = 200;
    uint32_t ts_ = 0, sn_ = 0, una_ = 0;
    std::string payload_;
    long len_ = -1;  // written as len instead of the payload's size

    WireSeg &conv(uint32_t v) { conv_ = v; return *this; }
    WireSeg &cmd(uint8_t v) { cmd_ = v; return *this; }
    WireSeg &wnd(uint16_t v) { wnd_ = v; return *this; }
    WireSeg &ts(uint32_t v) { ts_ = v; return *this; }
    WireSeg &sn(uint32_t v) { sn_ = v; return *this; }
    WireSeg &una(uint32_t v) { una_ = v; return *this; }
    WireSeg &payload(const std::string &v) { payload_ = v; return *this; }
    WireSeg &len(long v) { len_ = v; return *this; }

    void append_to(std::vector<char> &out) const
    {
        // A length set by hand wins over the real size: payload("abc").len(1000) announces 1000
        // bytes but appends three, which gives a truncated segment for parser tests.
        const uint32_t len = len_ >= 0 ? static_cast<uint32_t>(len_) : static_cast<uint32_t>(payload_.size());
        auto put32 = [&out](uint32_t v) {
            // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        // The order of these writes is the wire layout. The header takes 4+1+1+2+4+4+4+4 = 24
        // bytes, and decode_all reads the same offsets, so the two must change together.
        put32(conv_);
        out.push_back(static_cast<char>(cmd_));
        out.push_back(static_cast<char>(frg_));
        out.push_back(static_cast<char>(wnd_ & 0xff));
        out.push_back(static_cast<char>(wnd_ >> 8));
        put32(ts_);
        put32(sn_);
        put32(una_);
        put32(len);
        out.insert(out.end(), payload_.begin(), payload_.end());
    }
};

inline std::vector<char> datagram(std::initializer_list<WireSeg> segs)
{
    std::vector<char> out;
    for (const WireSeg &s : segs) s.append_to(out);
    return out;
}

struct Decoded {
    uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
};

inline std::vector<Decoded> decode_all(const std::vector<char> &d)
{
    std::vector<Decoded> out;
    auto get32 = [&d](size_t at) {
        uint32_t v = 0;
        // The cast to unsigned char comes first because a plain char of 0xff may be negative and
        // would set all the higher bits of v.
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
        return v;
    };
    size_t at = 0;
    // Stops when fewer than 24 bytes remain, so an empty datagram gives an empty list and a
    // partial header is ignored.
    while (at + 24 <= d.size()) {
        Decoded s{};
        s.conv = get32(at);
        s.cmd = static_cast<unsigned char>(d[at + 4]);
        s.frg = static_cast<unsigned char>(d[at + 5]);
        s.wnd = static_cast<unsigned char>(d[at + 6]) | (static_cast<unsigned char>(d[at + 7]) << 8);
        s.ts = get32(at + 8);
        s.sn = get32(at + 12);
        s.una = get32(at + 16);
        s.len = get32(at + 20);
        out.push_back(s);
        // Steps over header and payload: a segment at 0 with len 100 puts the next header at 124.
        at += 24 + s.len;
    }
    return out;
}

// Owns the slab, both queues and the control block for one channel end. Whatever the channel
// outputs comes back through the static output callback and collects in out, where sent() can
// decode it.
class KcpEnd {
public:
    explicit KcpEnd(uint32_t conv = 1, int snd_budget = 102400, int rcv_budget = 102400)
    {
        slab_ = kavo_p2p_slab_create(KAVO_P2P_MBUF_SIZE, 100);
        sndq_ = kavo_p2p_mbuf_queue_create(snd_budget, slab_);
        rcvq_ = kavo_p2p_mbuf_queue_create(rcv_budget, slab_);
        // The object registers itself as the user pointer, which output casts back to KcpEnd.
        // Replacing that pointer requires replacing the callback as well.
        kcp_ = ikcp_create(conv, this, sndq_, rcvq_);
        ikcp_setoutput(kcp_, &KcpEnd::output);
        // The windows are counted in segments and derived from the byte budgets, one buffer for
        // each segment.
        ikcp_wndsize(kcp_, snd_budget / KAVO_P2P_MBUF_SIZE, rcv_budget / KAVO_P2P_MBUF_SIZE);
        ikcp_nodelay(kcp_, 0, 10, 20, 1);
        ikcp_setmtu(kcp_, 1400);
    }
    ~KcpEnd()
    {
        // The control block goes before the queues it was given, and the slab goes last because
        // both queues were created on it.
        ikcp_release(kcp_);
        kavo_p2p_mbuf_queue_destroy(sndq_);
        kavo_p2p_mbuf_queue_destroy(rcvq_);
        kavo_p2p_slab_destroy(slab_);
    }
    // A copy would release the same objects twice, and the control block would still point at the
    // original.
    KcpEnd(const KcpEnd &) = delete;
    KcpEnd &operator=(const KcpEnd &) = delete;

    ikcpcb *kcp() { return kcp_; }
    kavo_p2p_mbuf_queue *rcvq() { return rcvq_; }
    kavo_p2p_slab *slab() { return slab_; }

    // Queues one message as one segment; false when the send budget is spent.
    bool send(const std::string &bytes)
    {
        // The buffer has room for the segment header ahead of the message, so the payload is
        // written once and the channel can fill in the header in place.
        kavo_p2p_mbuf *m = kavo_p2p_mbuf_alloc(sndq_, IKCP_SEG_HEADROOM + static_cast<int>(bytes.size()),
                                               IKCP_SEG_HEADROOM);
        if (!m) return false;
        std::memcpy(m->data, bytes.data(), bytes.size());
        return ikcp_send_mbuf(kcp_, m, static_cast<int>(bytes.size())) == 0;
    }
    int input(const std::vector<char> &d, uint32_t now) { return ikcp_input(kcp_, d.data(), static_cast<long>(d.size()), now); }

    std::vector<std::vector<char>> out;  // every datagram output, in order
    // Path that holds back resent pushes (the TCP relay's de-duplication):
    // a push whose sn already left once is refused and not captured.
    bool hold_resends = false;
    // Number of pushes refused while hold_resends was on.
    int held = 0;

    // Segments of all captured datagrams with the given command.
    std::vector<Decoded> sent(uint32_t cmd) const
    {
        // Decodes all captured datagrams again on each call, so the result follows out even after
        // a test clears it.
        std::vector<Decoded> r;
        for (const auto &d : out)
            for (const Decoded &s : decode_all(d))
                if (s.cmd == cmd) r.push_back(s);
        return r;
    }

private:
    static int output(const char *buf, int len, ikcpcb *, void *user)
    {
        auto *e = static_cast<KcpEnd *>(user);
        // Looks only at the first segment of the datagram. If that is a push whose sn is already
        // among the captured ones, the datagram is counted in held and refused with a nonzero
        // result.
        if (e->hold_resends && ikcp_getcmd(buf) == IKCP_CMD_PUSH) {
            for (const Decoded &s : e->sent(IKCP_CMD_PUSH)) {
                if (s.sn == ikcp_getsn(buf)) {
                    ++e->held;
                    return 1;
                }
            }
        }
        e->out.emplace_back(buf, buf + len);
        return 0;
    }
    kavo_p2p_slab *slab_ = nullptr;
    kavo_p2p_mbuf_queue *sndq_ = nullptr;
    kavo_p2p_mbuf_queue *rcvq_ = nullptr;
    ikcpcb *kcp_ = nullptr;
};
