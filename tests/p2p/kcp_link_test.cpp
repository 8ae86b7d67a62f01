// Two KCP channels over a simulated link driven by an injected clock: the
// link drops, duplicates, reorders and corrupts datagrams; a checksum trailer
// stands in for the session's datagram authentication. Data must arrive
// intact and in order both ways, also behind a reader that stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kcp_fixture.h"

namespace {

// Moves generated data between two channel ends through a link that spoils datagrams at random,
// and compares what arrives with what was sent. Each end's output goes into the link, which
// decides loss, copies, delay and damage at sending time and hands over what is due at delivery
// time. The test loop owns the clock: each 1 ms step delivers, updates the channels every 5 ms,
// queues more data and reads. All random sources have fixed seeds, so a failing run repeats
// exactly.
uint64_t fnv1a(const char *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

// The four doubles are probabilities from 0 to 1. A read_every_ms of 0 lets the reader run on each
// step.
struct Impair {
    const char *name;
    double drop, dup, reorder, corrupt;
    uint32_t delay_ms;
    bool checked;       // receiver drops datagrams whose checksum fails
    uint32_t read_every_ms;
};

struct Pkt {
    uint32_t at;
    uint64_t order;
    std::vector<char> bytes;
};

class Link {
public:
    Link(const Impair &imp, uint32_t seed) : imp_(imp), rng_(seed) {}

    void send(int dir, const char *buf, int len, uint32_t now)
    {
        std::vector<char> d(buf, buf + len);
        if (imp_.checked) {
            // The checksum is added before any damage is done, so a changed byte may fall in the
            // data or in the trailer itself; both cases fail the comparison.
            const uint64_t h = fnv1a(buf, static_cast<size_t>(len));
            d.insert(d.end(), reinterpret_cast<const char *>(&h), reinterpret_cast<const char *>(&h) + 8);
        }
        // Loss is drawn once, before copies are made, so a dropped datagram leaves no duplicate
        // behind.
        if (chance(imp_.drop)) return;
        const int copies = chance(imp_.dup) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            Pkt p{now + imp_.delay_ms, order_++, d};
            // Adds 1 to 40 ms for this copy alone. With a delay of 20 it arrives 21 to 60 ms after
            // sending, and datagrams sent later can overtake it.
            if (chance(imp_.reorder)) p.at += 1 + rng_() % 40;
            // The mask is 1 to 255 and never 0, so the chosen byte really changes.
            if (chance(imp_.corrupt)) p.bytes[rng_() % p.bytes.size()] ^= static_cast<char>(1 + rng_() % 255);
            queue_[dir].push_back(std::move(p));
        }
    }

    template <typename Fn> void deliver(int dir, uint32_t now, Fn fn)
    {
        auto &q = queue_[dir];
        // A stable sort keeps sending order among equal arrival times, so a link without
        // reordering delivers first in, first out.
        std::stable_sort(q.begin(), q.end(), [](const Pkt &a, const Pkt &b) { return a.at < b.at; });
        size_t n = 0;
        while (n < q.size() && q[n].at <= now) ++n;
        // Due packets leave the queue before fn runs, so a send made from inside fn cannot disturb
        // this loop.
        std::vector<Pkt> due(std::make_move_iterator(q.begin()), std::make_move_iterator(q.begin() + n));
        q.erase(q.begin(), q.begin() + n);
        for (Pkt &p : due) {
            if (imp_.checked) {
                if (p.bytes.size() < 8) continue;
                uint64_t h = 0;
                std::memcpy(&h, p.bytes.data() + p.bytes.size() - 8, 8);
                p.bytes.resize(p.bytes.size() - 8);
                // A damaged datagram disappears like a lost one, and the channel has to recover it
                // by retransmission.
                if (h != fnv1a(p.bytes.data(), p.bytes.size())) continue;
            }
            fn(p.bytes);
        }
    }

private:
    // A zero probability returns before drawing, so switched-off impairments use up no random
    // numbers.
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    Impair imp_;
    std::mt19937 rng_;
    uint64_t order_ = 0;
    std::vector<Pkt> queue_[2];
};

struct Endpoint {
    KcpEnd end;
    Link *link = nullptr;
    int dir = 0;
    uint32_t *now = nullptr;
    std::string to_send;
    size_t sent = 0;
    std::string received;
    int max_rc = 0;

    static int out(const char *buf, int len, ikcpcb *, void *user)
    {
        auto *e = static_cast<Endpoint *>(user);
        e->link->send(e->dir, buf, len, *e->now);
        return 0;
    }
    void wire(Link *l, int d, uint32_t *clock)
    {
        link = l;
        dir = d;
        now = clock;
        // Takes over both the user pointer and the callback from KcpEnd. They belong together,
        // since out casts the pointer to Endpoint; the capture in KcpEnd no longer sees this
        // traffic.
        end.kcp()->user = this;
        ikcp_setoutput(end.kcp(), &Endpoint::out);
    }
    void feed(std::mt19937 &rng)
    {
        while (sent < to_send.size()) {
            // Messages are 1 to 1376 bytes. The upper limit is the MTU of 1400 less the 24-byte
            // header, so the largest still fits one segment.
            const size_t n = std::min<size_t>(to_send.size() - sent, 1 + rng() % 1376);
            // With the send budget spent, sent stays where it is and the same bytes are offered
            // again on the next step.
            if (!end.send(to_send.substr(sent, n))) break;
            sent += n;
        }
    }
    void drain(std::mt19937 &rng)
    {
        char buf[3000];
        for (;;) {
            // Read sizes vary from 1 to 3000 bytes, so reads do not line up with message
            // boundaries and the result must hold as a byte stream.
            const int n = ikcp_recv_mbufwithdata(end.kcp(), buf, 1 + static_cast<int>(rng() % sizeof buf));
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    }
};

std::string pattern(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

void run_transfer(const Impair &imp, size_t bytes, uint32_t limit_ms)
{
    uint32_t now = 1000;
    Link link(imp, 7);
    Endpoint a, b;
    a.wire(&link, 0, &now);
    b.wire(&link, 1, &now);
    // Different seeds give the two directions different content, so data delivered to the wrong
    // side would show up in the comparison.
    a.to_send = pattern(bytes, 1);
    b.to_send = pattern(bytes, 2);
    std::mt19937 rng(3);
    const uint32_t end_ms = now + limit_ms;
    for (; now < end_ms; ++now) {
        link.deliver(0, now, [&](const std::vector<char> &d) { b.max_rc = std::max(b.max_rc, b.end.input(d, now)); });
        link.deliver(1, now, [&](const std::vector<char> &d) { a.max_rc = std::max(a.max_rc, a.end.input(d, now)); });
        if (now % 5 == 0) {
            ikcp_update(a.end.kcp(), now);
            ikcp_update(b.end.kcp(), now);
        }
        a.feed(rng);
        b.feed(rng);
        // With 700, reading happens only when the clock is a multiple of 700, and the receive
        // queue has to hold back the sender in between.
        if (imp.read_every_ms == 0 || now % imp.read_every_ms == 0) {
            a.drain(rng);
            b.drain(rng);
        }
        // Negative room would mean the queue took more than its budget.
        ASSERT_GE(kavo_p2p_mbuf_queue_room(a.end.rcvq()), 0);
        ASSERT_GE(kavo_p2p_mbuf_queue_room(b.end.rcvq()), 0);
        // Having all the bytes is not enough: both senders must also have nothing unacknowledged,
        // or the budget checks below would come too early.
        if (a.received.size() == bytes && b.received.size() == bytes && ikcp_waitsnd(a.end.kcp()) == 0 &&
            ikcp_waitsnd(b.end.kcp()) == 0)
            break;
    }
    EXPECT_LT(now, end_ms) << imp.name << ": a got " << a.received.size() << ", b got " << b.received.size();
    EXPECT_TRUE(b.received == a.to_send) << imp.name << ": a->b differs";
    EXPECT_TRUE(a.received == b.to_send) << imp.name << ": b->a differs";
    EXPECT_EQ(a.end.kcp()->wait_snd_bytes, 0u) << imp.name;
    // 102400 is the default receive budget of KcpEnd; full room again means every buffer was given
    // back.
    EXPECT_EQ(kavo_p2p_mbuf_queue_room(a.end.rcvq()), 102400) << imp.name;
}

TEST(KcpLink, DataArrivesIntactThroughAnImpairedLink)
{
    const Impair cases[] = {
        {"clean", 0, 0, 0, 0, 20, true, 0},
        {"10% loss", 0.10, 0, 0, 0, 20, true, 0},
        {"30% loss", 0.30, 0, 0, 0, 5, true, 0},
        {"duplicates and reordering", 0, 0.2, 0.3, 0, 20, true, 0},
        {"corruption caught by the checksum", 0, 0, 0, 0.1, 20, true, 0},
        {"everything at once", 0.05, 0.05, 0.2, 0.05, 20, true, 0},
        {"reader stalls 700 ms at a time", 0.02, 0, 0.1, 0, 20, true, 700},
    };
    for (const Impair &imp : cases) {
        SCOPED_TRACE(imp.name);
        // 600 KiB each way is 614400 bytes, six times the queue budget, so buffers must be reused
        // many times. The limit is 600 seconds of simulated time.
        run_transfer(imp, 600 * 1024, 600 * 1000);
    }
}

TEST(KcpLink, UncheckedCorruptionNeverBreaksTheChannel)
{
    // Without authentication corrupted headers reach the parser: it must
    // refuse or absorb them without writing out of bounds or leaking budget.
    uint32_t now = 1000;
    Impair imp{"raw corruption", 0.02, 0.02, 0.1, 0.3, 10, false, 0};
    Link link(imp, 11);
    Endpoint a, b;
    a.wire(&link, 0, &now);
    b.wire(&link, 1, &now);
    // Only this side sends data; the other direction carries just the channel's own replies, which
    // get damaged as well.
    a.to_send = pattern(200 * 1024, 5);
    std::mt19937 rng(9);
    for (; now < 1000 + 60 * 1000; ++now) {
        link.deliver(0, now, [&](const std::vector<char> &d) { b.end.input(d, now); });
        link.deliver(1, now, [&](const std::vector<char> &d) { a.end.input(d, now); });
        if (now % 5 == 0) {
            ikcp_update(a.end.kcp(), now);
            ikcp_update(b.end.kcp(), now);
        }
        a.feed(rng);
        b.drain(rng);
        ASSERT_GE(kavo_p2p_mbuf_queue_room(b.end.rcvq()), 0);
        ASSERT_LE(b.end.kcp()->ackcount, static_cast<uint32_t>(IKCP_ACK_MAX));
    }
    // Content is not compared, because damaged payload bytes are passed on when there is no
    // checksum. Some progress is all that is required.
    EXPECT_GT(b.received.size(), 0u);
}

} // namespace
