// KCP channel behaviour on captured datagrams with an injected clock: RTT
// estimator, early retransmission, delayed cumulative ACKs, window probes,
// the receive budget as flow control, and refusal of malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kcp_fixture.h"

namespace {

// Reduces decoded segments to their sequence numbers and keeps their order, so a comparison checks
// the order of sending as well as the set.
std::vector<uint32_t> sns(const std::vector<Decoded> &segs)
{
    std::vector<uint32_t> r;
    for (const Decoded &s : segs) r.push_back(s.sn);
    return r;
}

// Sends n one-byte messages and flushes them out at `now`.
void send_and_flush(KcpEnd &e, int n, uint32_t now)
{
    // ASSERT_TRUE in a void helper returns from the helper alone; the calling test goes on, so
    // callers check what was really sent.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(e.send(std::string(1, static_cast<char>('a' + i % 26))));
    ikcp_update(e.kcp(), now);
}

// The expected rows follow srtt = (7 * old + rtt) / 8, rttval = 3/4 * old + |rtt - old srtt| and
// rto = srtt + rttval. Sample 20 gives (280 + 20) / 8 = 37, 60 + 20 = 80 and 117. The last sample
// counts as 60000: (259 + 60000) / 8 = 7532, 60 + 59963 = 60023, and the sum is capped at 60000.
TEST(KcpRtt, EstimatorFollowsTheVectors)
{
    struct Step {
        int32_t rtt, srtt, rttval, rto;
    };
    // The last sample, from a time stamp far in the past, counts as the
    // largest timeout.
    const Step steps[] = {{40, 40, 80, 120}, {20, 37, 80, 117}, {268697621, 7532, 60023, 60000}};
    KcpEnd e;
    // The steps share one end because each row starts from the srtt and rttval that the row before
    // left behind; their order matters.
    for (const Step &s : steps) {
        ikcp_update_ack(e.kcp(), s.rtt);
        EXPECT_EQ(e.kcp()->rx_srtt, s.srtt) << "rtt " << s.rtt;
        EXPECT_EQ(e.kcp()->rx_rttval, s.rttval) << "rtt " << s.rtt;
        EXPECT_EQ(e.kcp()->rx_rto, s.rto) << "rtt " << s.rtt;
    }
}

// The gate looks at snd_una as it stood before the datagram, not at the value the datagram brings.
// An unchanged rx_rto of 200 is the sign that no sample was taken, since a 40 ms sample would move
// it to 120.
TEST(KcpRtt, NoSampleUntilMoreThanTenSegmentsAcknowledged)
{
    KcpEnd e;
    // Fourteen segments leave sn 12 and 13 in flight even after the last una of 12, so the send
    // buffer never runs empty here.
    send_and_flush(e, 14, 1000);
    ASSERT_EQ(e.sent(IKCP_CMD_PUSH).size(), 14u);
    // una 10 acknowledges sn 0..9 sent at 1000: snd_una was 0 -> no sample.
    EXPECT_EQ(e.input(datagram({WireSeg().cmd(IKCP_CMD_ACK).ts(1000).sn(9).una(10)}), 1040), 0);
    EXPECT_EQ(e.kcp()->rx_rto, 200);
    EXPECT_EQ(e.kcp()->snd_una, 10u);
    // una 11 with snd_una 10: still not above 10.
    e.input(datagram({WireSeg().cmd(IKCP_CMD_ACK).ts(1000).sn(10).una(11)}), 1040);
    EXPECT_EQ(e.kcp()->rx_rto, 200);
    // snd_una 11 > 10: the una sample 1040 - 1000 = 40 is taken.
    e.input(datagram({WireSeg().cmd(IKCP_CMD_ACK).ts(1000).sn(11).una(12)}), 1040);
    EXPECT_EQ(e.kcp()->rx_srtt, 40);
    EXPECT_EQ(e.kcp()->rx_rto, 120);
}

// No ikcp_update runs after the first flush, so whatever is sent below comes straight from
// processing the ACK. Sn 6 is newer than the acknowledged 5 and is not resent.
TEST(KcpRetransmit, AckRetransmitsOlderSegmentsSentOnceOnlyOnce)
{
    KcpEnd e;
    send_and_flush(e, 7, 1000);
    e.out.clear();
    // una 2 removes 0 and 1; the ACK of 5 sends 2, 3 and 4 again at once.
    e.input(datagram({WireSeg().cmd(IKCP_CMD_ACK).ts(1000).sn(5).una(2)}), 1020);
    EXPECT_EQ(sns(e.sent(IKCP_CMD_PUSH)), (std::vector<uint32_t>{2, 3, 4}));
    // The resent copies carry the time of the input, 1020, and not the 1000 of their first
    // sending.
    for (const Decoded &s : e.sent(IKCP_CMD_PUSH)) EXPECT_EQ(s.ts, 1020u);
    e.out.clear();
    // The ACK of 6 again passes over 2, 3 and 4, but these have now been sent twice, so the early
    // resend leaves them alone.
    e.input(datagram({WireSeg().cmd(IKCP_CMD_ACK).ts(1000).sn(6).una(2)}), 1025);
    EXPECT_TRUE(e.sent(IKCP_CMD_PUSH).empty());
    // Seven were sent: una 2 removed 0 and 1, and the two ACKs removed 5 and 6, which leaves 2, 3
    // and 4.
    EXPECT_EQ(e.kcp()->nsnd_buf, 3u);
}

TEST(KcpRetransmit, DuplicateAckFloodStaysBounded)
{
    KcpEnd e;
    send_and_flush(e, 10, 1000);
    e.out.clear();
    // With una 0 nothing is acknowledged cumulatively, so segments 0 to 4 stay older than the
    // acknowledged 5 for the whole flood.
    const std::vector<char> dup = datagram({WireSeg().cmd(IKCP_CMD_ACK).ts(1000).sn(5).una(0)});
    uint32_t now = 1001;
    for (int i = 0; i < 10000; ++i) {
        e.input(dup, now);
        // The clock moves 1 ms per ten ACKs, from 1001 to 2001; on the 10 ms interval that makes
        // about 100 flushes.
        if (i % 10 == 9) ikcp_update(e.kcp(), ++now);  // 10 000 ACKs over one simulated second
    }
    // Segments 0..4 go out again by fast resend at most once per flush (100
    // flushes) and early at most once per four sends: the flood costs a few
    // datagrams per flush, not five per ACK.
    const size_t pushes = e.sent(IKCP_CMD_PUSH).size();
    EXPECT_GE(pushes, 5u);
    // The ceiling is 5 + 2 * 5 * 100 = 1005 pushes, against 50 000 if each of the 10 000 ACKs
    // resent five segments.
    EXPECT_LE(pushes, 5u + 2u * 5u * 100u);
    // The first copy removes sn 5 from the ten segments; the other copies find nothing more to
    // remove.
    EXPECT_EQ(e.kcp()->nsnd_buf, 9u);
}

TEST(KcpAck, InOrderPushIsAcknowledgedCumulativelyAfter100ms)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    EXPECT_EQ(e.input(datagram({WireSeg().ts(7).sn(0).payload("x"), WireSeg().ts(8).sn(1).payload("y")}), 1000), 1);
    // At 1100 exactly 100 ms have passed since the input and the ACK is still held; the next 10 ms
    // tick sends it.
    ikcp_update(e.kcp(), 1100);
    EXPECT_TRUE(e.sent(IKCP_CMD_ACK).empty()) << "no ACK before 100 ms have passed";
    ikcp_update(e.kcp(), 1110);
    const auto acks = e.sent(IKCP_CMD_ACK);
    // One ACK covers both pushes: sn 1 is the newest, una 2 the next one expected. Its ts is the 7
    // of the first push, not the 8 of the second, so a round trip measured from it includes the
    // wait.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].sn, 1u);
    EXPECT_EQ(acks[0].una, 2u);
    EXPECT_EQ(acks[0].ts, 7u);
}

TEST(KcpAck, DataGoingBackCarriesTheUnaInstead)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    e.input(datagram({WireSeg().ts(7).sn(0).payload("x")}), 1000);
    ASSERT_TRUE(e.send("reply"));
    ikcp_update(e.kcp(), 1010);
    const auto pushes = e.sent(IKCP_CMD_PUSH);
    ASSERT_EQ(pushes.size(), 1u);
    // The reply leaves at 1010, well before the 100 ms are over, and its una 1 already confirms sn
    // 0. The pending ACK is thereby settled, and the update at 1200 must not send it.
    EXPECT_EQ(pushes[0].una, 1u);
    ikcp_update(e.kcp(), 1200);
    EXPECT_TRUE(e.sent(IKCP_CMD_ACK).empty());
}

TEST(KcpAck, ResendHeldBackByThePathLeavesTheCumulativeAckPending)
{
    // This side resends its own unacknowledged push every 100 ms; the path
    // (the TCP relay) holds each resend back. The peer's in-order push must
    // still be acknowledged 100 ms after it came, not only when a resend
    // finally leaves.
    KcpEnd e;
    // Holding applies to resends and not to first sendings: the push at 1010 still gets through,
    // as the check on one push below shows.
    e.hold_resends = true;
    ikcp_update(e.kcp(), 1000);
    ASSERT_TRUE(e.send("mine"));
    ikcp_update(e.kcp(), 1010);
    ASSERT_EQ(e.sent(IKCP_CMD_PUSH).size(), 1u);
    e.input(datagram({WireSeg().ts(9).sn(0).payload("theirs")}), 1290);
    // The loop ends at 1400, 110 ms after the input at 1290, so the ACK gets one tick beyond its
    // 100 ms. A held resend carries its una nowhere, so it must not clear the pending ACK.
    for (uint32_t t = 1300; t <= 1400; t += 10) ikcp_update(e.kcp(), t);
    EXPECT_GE(e.held, 1) << "a resend came due and was held back";
    const auto acks = e.sent(IKCP_CMD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].una, 1u);
    EXPECT_EQ(acks[0].ts, 9u);
}

// With sn 0 to 2 absent, una has to stay 0 and cannot speak for sn 3. The ACK must therefore name
// sn 3 itself, or the peer would go on resending it.
TEST(KcpAck, OutOfOrderPushIsListedAndAckedAfter100ms)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    EXPECT_EQ(e.input(datagram({WireSeg().ts(5).sn(3).payload("late")}), 1000), 1);
    EXPECT_EQ(e.kcp()->rcv_nxt, 0u);
    ikcp_update(e.kcp(), 1110);
    const auto acks = e.sent(IKCP_CMD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].sn, 3u);
    EXPECT_EQ(acks[0].una, 0u);
}

TEST(KcpProbe, WindowProbesBackOffTo2000ms)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    // A window report of 0 tells this side that the peer can take nothing, which is what starts
    // the probing.
    e.input(datagram({WireSeg().cmd(IKCP_CMD_WINS).wnd(0)}), 1005);
    std::vector<uint32_t> wask_times;
    for (uint32_t t = 1010; t <= 1010 + 10000; t += 10) {
        // Remembering the size before the update ties each new datagram to the tick t that
        // produced it.
        const size_t before = e.out.size();
        ikcp_update(e.kcp(), t);
        for (size_t i = before; i < e.out.size(); ++i)
            for (const Decoded &s : decode_all(e.out[i]))
                if (s.cmd == IKCP_CMD_WASK) wask_times.push_back(t);
    }
    // Six gaps need seven probes. The gaps add up to 8062 ms, which fits the 10 000 ms simulated.
    ASSERT_GE(wask_times.size(), 7u);
    EXPECT_EQ(wask_times[0], 1010u);
    // Each wait is one and a half times the last in whole numbers: 1125 + 562 = 1687. The next
    // would be 2530 and is capped at 2000.
    const std::vector<uint32_t> gaps_expected = {500, 750, 1125, 1687, 2000, 2000};
    for (size_t i = 0; i < gaps_expected.size(); ++i) {
        const uint32_t gap = wask_times[i + 1] - wask_times[i];
        // Flushes fall on the 10 ms interval grid.
        EXPECT_GE(gap, gaps_expected[i]) << "gap " << i;
        // A wait can end between two ticks and then shows up at the next one: 1125 is seen as
        // 1130, still below 1135.
        EXPECT_LT(gap, gaps_expected[i] + 10) << "gap " << i;
    }
}

TEST(KcpProbe, WaskIsAnsweredWithWins)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    e.input(datagram({WireSeg().cmd(IKCP_CMD_WASK)}), 1001);
    // The answer goes out with the next flush. Nothing has been received, so it offers the whole
    // receive window.
    ikcp_update(e.kcp(), 1010);
    const auto wins = e.sent(IKCP_CMD_WINS);
    ASSERT_EQ(wins.size(), 1u);
    EXPECT_EQ(wins[0].wnd, e.kcp()->rcv_wnd);
}

TEST(KcpReceive, ExhaustedBudgetDropsPushUnacknowledgedAndRecovers)
{
    // The budget is charged by buffer and not by payload: three payloads of two bytes, six bytes
    // in all, are already too much for 3200.
    KcpEnd e(1, 102400, 3200);  // room for two received segments
    ikcp_update(e.kcp(), 1000);
    // The call returns 0 although two of the three pushes were stored, as rcv_nxt 2 shows.
    EXPECT_EQ(e.input(datagram({WireSeg().ts(1).sn(0).payload("aa"), WireSeg().ts(1).sn(1).payload("bb"),
                                WireSeg().ts(1).sn(2).payload("cc")}),
                      1000),
              0);
    EXPECT_EQ(e.kcp()->rcv_nxt, 2u);
    ikcp_update(e.kcp(), 1200);
    // However many ACKs went out, none may cover sn 2. The sender would drop a segment it believes
    // delivered, and the data would be lost for good.
    for (const Decoded &a : e.sent(IKCP_CMD_ACK)) {
        EXPECT_NE(a.sn, 2u);
        EXPECT_LE(a.una, 2u);
    }
    char buf[16];
    // Reading "aa" frees its buffer, and that makes the room for the resent sn 2.
    ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp(), buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "aa");
    // The resent segment now fits.
    EXPECT_EQ(e.input(datagram({WireSeg().ts(2).sn(2).payload("cc")}), 1300), 1);
    EXPECT_EQ(e.kcp()->rcv_nxt, 3u);
    // This read takes "bb"; the next one overwrites buf with "cc".
    ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp(), buf, sizeof buf), 2);
    ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp(), buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "cc");
    // Once everything is read, the full 3200 is free again, so neither the dropped push nor the
    // stored ones still hold budget.
    EXPECT_EQ(kavo_p2p_mbuf_queue_room(e.rcvq()), 3200);
}

TEST(KcpReceive, PartialReadsLeaveTheRestAtTheHead)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    std::string data(300, '\0');
    // 300 bytes run through each byte value, zero included, so the comparisons build strings by
    // length and not by terminator.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    e.input(datagram({WireSeg().sn(0).payload(data)}), 1000);
    EXPECT_EQ(e.kcp()->wait_rcv_bytes, 300u);
    char buf[500];
    ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp(), buf, 100), 100);
    EXPECT_EQ(std::string(buf, 100), data.substr(0, 100));
    EXPECT_EQ(e.kcp()->wait_rcv_bytes, 200u);
    // Asking for 500 returns the 200 that are left. The read on the then empty queue gives 0, not
    // an error code.
    ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp(), buf, 500), 200);
    EXPECT_EQ(std::string(buf, 200), data.substr(100));
    EXPECT_EQ(e.kcp()->wait_rcv_bytes, 0u);
    EXPECT_EQ(e.kcp()->nrcv_que, 0u);
    EXPECT_EQ(ikcp_recv_mbufwithdata(e.kcp(), buf, 500), 0);
}

TEST(KcpReceive, PushAtWindowEdgeIsDroppedButAcknowledged)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    // Accepted numbers run from rcv_nxt up to but not including this sum, so it is the first one
    // outside the window.
    const uint32_t edge = e.kcp()->rcv_nxt + e.kcp()->rcv_wnd;
    e.input(datagram({WireSeg().ts(3).sn(edge).payload("zz")}), 1000);
    EXPECT_EQ(e.kcp()->nrcv_buf, 0u);
    EXPECT_EQ(kavo_p2p_mbuf_queue_room(e.rcvq()), 102400);
    ikcp_update(e.kcp(), 1110);
    const auto acks = e.sent(IKCP_CMD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].sn, edge);
}

struct BadInput {
    const char *name;
    std::vector<char> bytes;
    int expected;
};

std::vector<BadInput> bad_inputs()
{
    std::vector<char> short_dgram = datagram({WireSeg().sn(0).payload("")});
    // A header is 24 bytes and the payload is empty, so 23 bytes are one short of a header.
    short_dgram.resize(23);
    // The len field claims four bytes where three follow.
    std::vector<char> too_long = datagram({WireSeg().sn(0).payload("abc").len(4)});
    // Commands run from 81 to 84, so 80 and 85 lie just outside on either side. A payload of 1377
    // is one byte over the mss of 1376.
    return {
        {"shorter than a header", short_dgram, IKCP_ERR_HEADER},
        {"other conversation", datagram({WireSeg().conv(2).sn(0).payload("a")}), IKCP_ERR_HEADER},
        {"len beyond datagram", too_long, IKCP_ERR_LENGTH},
        {"cmd 80", datagram({WireSeg().cmd(80)}), IKCP_ERR_CMD},
        {"cmd 85", datagram({WireSeg().cmd(85)}), IKCP_ERR_CMD},
        {"push larger than mss", datagram({WireSeg().sn(0).payload(std::string(1377, 'm'))}), IKCP_ERR_OVERSIZE},
    };
}

TEST(KcpInput, MalformedDatagramsAreRefusedAndStoreNothing)
{
    for (const BadInput &c : bad_inputs()) {
        // Each case gets a fresh end, so state left by one datagram cannot hide or cause a failure
        // in the next.
        KcpEnd e;
        ikcp_update(e.kcp(), 1000);
        EXPECT_EQ(e.input(c.bytes, 1000), c.expected) << c.name;
        EXPECT_EQ(e.kcp()->rcv_nxt, 0u) << c.name;
        EXPECT_EQ(e.kcp()->nrcv_buf + e.kcp()->nrcv_que, 0u) << c.name;
        EXPECT_EQ(kavo_p2p_mbuf_queue_room(e.rcvq()), 102400) << c.name;
    }
    KcpEnd e;
    // Length 24 would be enough for a header, so it is the null pointer that has to be refused
    // here.
    EXPECT_EQ(ikcp_input(e.kcp(), nullptr, 24, 0), IKCP_ERR_HEADER);
}

TEST(KcpInput, UnaBeyondSndNxtAcknowledgesNothing)
{
    KcpEnd e;
    send_and_flush(e, 3, 1000);
    // Just sn 0 to 2 were sent, so snd_nxt is 3. Acting on una 1000000 would empty the send buffer
    // of data the peer never confirmed.
    e.input(datagram({WireSeg().cmd(IKCP_CMD_ACK).sn(900000).una(1000000)}), 1010);
    EXPECT_EQ(e.kcp()->nsnd_buf, 3u);
    EXPECT_EQ(e.kcp()->snd_una, 0u);
    EXPECT_EQ(e.kcp()->wait_snd_bytes, 3u);
}

TEST(KcpInput, SnFarOutsideTheWindowChangesNoState)
{
    KcpEnd e;
    send_and_flush(e, 3, 1000);
    // KCP compares numbers by signed 32-bit difference. Seen from 0, 0x7fffffff is the furthest
    // ahead and 0x80000000 turns negative, so the pair probes both ends of that comparison.
    e.input(datagram({WireSeg().cmd(IKCP_CMD_PUSH).sn(0x7fffffff).payload("far"),
                      WireSeg().cmd(IKCP_CMD_ACK).sn(0x80000000u).una(0)}),
            1010);
    EXPECT_EQ(e.kcp()->nsnd_buf, 3u);
    EXPECT_EQ(e.kcp()->rcv_nxt, 0u);
    EXPECT_EQ(e.kcp()->nrcv_buf, 0u);
}

TEST(KcpInput, AckListStopsGrowingAtItsCapacity)
{
    KcpEnd e;
    ikcp_update(e.kcp(), 1000);
    std::vector<char> d;
    for (uint32_t i = 0; i < IKCP_ACK_MAX + 5000; ++i) {
        d.clear();
        WireSeg().sn(1000 + i).payload("q").append_to(d);  // beyond the window
        // The time stays at 1000 and no update runs inside the loop, so no flush drains the list
        // while it fills.
        e.input(d, 1000);
    }
    EXPECT_EQ(e.kcp()->ackcount, static_cast<uint32_t>(IKCP_ACK_MAX));
    EXPECT_EQ(e.kcp()->ackblock, static_cast<uint32_t>(IKCP_ACK_MAX));
    ikcp_update(e.kcp(), 1110);
    // Each listed entry leaves as an ACK of its own in one flush, and the list is empty
    // afterwards. The 5000 surplus pushes get no ACK.
    EXPECT_EQ(e.sent(IKCP_CMD_ACK).size(), static_cast<size_t>(IKCP_ACK_MAX));
    EXPECT_EQ(e.kcp()->ackcount, 0u);
}

TEST(KcpSend, OneSegmentPerDatagramAtMost31PerFlush)
{
    KcpEnd e;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(e.send(std::string(1376, static_cast<char>(i))));
    ikcp_update(e.kcp(), 1000);
    // The first flush stops at 31 of the 40 segments; the one 10 ms later sends the other 9, with
    // no resends among them.
    ASSERT_EQ(e.out.size(), 31u);
    for (const auto &d : e.out) {
        EXPECT_EQ(d.size(), 24u + 1376u);
        EXPECT_EQ(decode_all(d).size(), 1u);
    }
    ikcp_update(e.kcp(), 1010);
    EXPECT_EQ(e.out.size(), 40u);
    // Sending does not lower wait_snd_bytes; with no ACK received, all 40 payloads still count.
    EXPECT_EQ(e.kcp()->wait_snd_bytes, 40u * 1376u);
}

TEST(KcpSend, OversizeOrHeadroomlessBuffersAreRefused)
{
    KcpEnd e;
    auto *q = kavo_p2p_mbuf_queue_create(102400, e.slab());
    // One byte over the mss of 1376, with correct headroom, so size is the sole ground for
    // refusal.
    kavo_p2p_mbuf *big = kavo_p2p_mbuf_alloc(q, IKCP_SEG_HEADROOM + 1377, IKCP_SEG_HEADROOM);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(ikcp_send_mbuf(e.kcp(), big, 1377), -1);
    // The 92 bytes would fit easily; here the headroom of 8 is what fails.
    kavo_p2p_mbuf *bare = kavo_p2p_mbuf_alloc(q, 100, 8);
    EXPECT_EQ(ikcp_send_mbuf(e.kcp(), bare, 92), -1);
    // ikcp_send_mbuf takes ownership even when it refuses, so a caller must not free or reuse the
    // buffer after -1.
    EXPECT_EQ(kavo_p2p_mbuf_queue_room(q), 102400) << "refused buffers are freed";
    EXPECT_EQ(ikcp_waitsnd(e.kcp()), 0);
    kavo_p2p_mbuf_queue_destroy(q);
}

TEST(KcpMessages, SendFragmentsAndRecvReassembles)
{
    KcpEnd tx, rx;
    std::string msg(3000, '\0');
    // The pattern repeats after 256 bytes, but the three fragments start with 0, 160 and 64, so
    // fragments joined in the wrong order would not compare equal.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
    ASSERT_EQ(ikcp_send(tx.kcp(), msg.data(), static_cast<int>(msg.size())), 0);
    // msg holds 3000 bytes, far fewer than the length given, so this call depends on the length
    // being refused before any data is read.
    EXPECT_EQ(ikcp_send(tx.kcp(), msg.data(), 200 * 1376), -2) << "more than 199 fragments";
    ikcp_update(tx.kcp(), 1000);
    const auto pushes = tx.sent(IKCP_CMD_PUSH);
    ASSERT_EQ(pushes.size(), 3u);
    // 3000 splits into 1376 + 1376 + 248, and frg counts down 2, 1, 0; 0 marks the last fragment.
    EXPECT_EQ(pushes[0].frg, 2u);
    EXPECT_EQ(pushes[2].frg, 0u);
    EXPECT_EQ(pushes[2].len, 3000u - 2 * 1376u);
    char buf[4000];
    ikcp_update(rx.kcp(), 1000);
    for (size_t i = 0; i + 1 < tx.out.size(); ++i) rx.input(tx.out[i], 1001);
    EXPECT_EQ(ikcp_peeksize(rx.kcp()), -1) << "incomplete message";
    rx.input(tx.out.back(), 1001);
    EXPECT_EQ(ikcp_peeksize(rx.kcp()), 3000);
    // A buffer one byte too small gives -3 and leaves the message queued, as the full read that
    // follows proves.
    EXPECT_EQ(ikcp_recv(rx.kcp(), buf, 2999), -3);
    ASSERT_EQ(ikcp_recv(rx.kcp(), buf, sizeof buf), 3000);
    EXPECT_EQ(std::string(buf, 3000), msg);
    EXPECT_EQ(kavo_p2p_mbuf_queue_room(rx.rcvq()), 102400);
}

} // namespace
