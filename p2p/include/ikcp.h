// KCP reliable channel of the P2P data channels: the published ARQ protocol
// with its 24-byte segment header, without I/O. The caller injects the clock
// (the `current` arguments, in ms) and the output function; segments live in
// counted packet buffers of the channel's send and receive queues, so their
// budgets bound the channel's memory. ikcp_input, ikcp_update and the output
// callback run on one worker thread; ikcp_send_mbuf and the readers may run
// on other threads (the send and receive mutexes guard their queues).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kavo_p2p_list.h"
#include "kavo_p2p_mbuf.h"

enum {
    IKCP_CMD_PUSH = 81,
    IKCP_CMD_ACK = 82,
    IKCP_CMD_WASK = 83,
    IKCP_CMD_WINS = 84,
    IKCP_OVERHEAD = 24,
    IKCP_SIGNAL_CONV = 0x010000F3,
    IKCP_ACK_MAX = 65536,  // entries the ack list may hold between two flushes
};

// Result codes of ikcp_input.
enum {
    IKCP_ERR_HEADER = -1,   // short datagram or another conversation
    IKCP_ERR_LENGTH = -2,   // payload length beyond the datagram
    IKCP_ERR_CMD = -3,      // unknown command
    IKCP_ERR_OVERSIZE = -4, // PUSH payload larger than mss
};

struct IKCPSEG {
    kavo_p2p_list node;
    uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
    uint32_t resendts, rto, fastack, xmit;
    int in_mbuf;
    kavo_p2p_mbuf *mbuf;
    uint32_t roff;  // payload bytes already read
    char *data;     // payload
};

// Head room a send buffer needs in front of its payload for the segment
// record and the wire header (the record sits at the buffer's start).
constexpr int IKCP_SEG_HEADROOM = static_cast<int>((sizeof(IKCPSEG) + IKCP_OVERHEAD + 7) / 8 * 8);

struct ikcpcb;
// Sends one datagram: 0 when it left, non-zero when it did not (an error, or
// a path that held it back); only a datagram that left acknowledges for the
// pending cumulative ACK.
typedef int (*ikcp_output_fn)(const char *buf, int len, ikcpcb *kcp, void *user);
// Writes the processed payload to dest (room for len bytes); returns its length or -1.
typedef int (*ikcp_filter_fn)(void *user, int len, const char *payload, char *dest);
typedef void (*ikcp_writelog_fn)(const char *log, ikcpcb *kcp, void *user);

struct ikcpcb {
    uint32_t conv = 0, mtu = 1400, mss = 1376, state = 0;
    uint32_t snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
    uint32_t ssthresh = 2;
    int32_t rx_rttval = 0, rx_srtt = 0, rx_rto = 200, rx_minrto = 100;
    uint32_t recover = 0;
    uint32_t snd_wnd = 200, rcv_wnd = 200, rmt_wnd = 200, cwnd = 200, probe = 0;
    uint32_t current = 0, interval = 100, ts_flush = 100, xmit = 0;
    uint32_t nrcv_buf = 0, nsnd_buf = 0;
    uint32_t nrcv_que = 0, nsnd_que = 0;   // under rcv_mu / snd_mu
    uint64_t wait_snd_bytes = 0;           // sent, not yet acknowledged
    uint64_t wait_rcv_bytes = 0;           // in rcv_queue, not yet read (under rcv_mu)
    uint32_t nodelay = 0, updated = 0;
    uint32_t ts_probe = 0, probe_wait = 0;
    uint32_t dead_link = 20, incr = 0;
    int ack_pending = 0;                   // cumulative ACK waiting to go
    uint32_t ack_pending_ts = 0, ack_pending_time = 0;
    std::mutex snd_mu, rcv_mu;
    std::atomic<int> tell_wins{0};         // a reader freed the window: send WINS
    kavo_p2p_list snd_queue, rcv_queue, snd_buf, rcv_buf;
    std::unique_ptr<uint32_t[]> acklist;   // pairs (sn, ts)
    uint32_t ackcount = 0, ackblock = 0, ack_first_time = 0;
    kavo_p2p_mbuf_queue *sndq = nullptr, *rcvq = nullptr;
    std::unique_ptr<char[]> buffer;        // flush buffer, (mtu + 24) * 3
    int fastresend = 0, nocwnd = 0, stream = 0;
    int logmask = 0;
    void *user = nullptr;
    ikcp_output_fn output = nullptr;
    ikcp_filter_fn filter = nullptr;
    ikcp_writelog_fn writelog = nullptr;
};

ikcpcb *ikcp_create(uint32_t conv, void *user, kavo_p2p_mbuf_queue *sndq, kavo_p2p_mbuf_queue *rcvq);
void ikcp_release(ikcpcb *kcp);
void ikcp_setoutput(ikcpcb *kcp, ikcp_output_fn output);
void ikcp_set_filter(ikcpcb *kcp, ikcp_filter_fn filter);
int ikcp_setmtu(ikcpcb *kcp, int mtu);
int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd);
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc);
int ikcp_interval(ikcpcb *kcp, int interval);

// Queues one buffer (payload of `length` <= mss bytes behind at least
// IKCP_SEG_HEADROOM bytes of head room) as one segment; on -1 the buffer
// has been freed, except in stream mode where the caller keeps it.
int ikcp_send_mbuf(ikcpcb *kcp, kavo_p2p_mbuf *m, int length);
int ikcp_recv_mbufwithdata(ikcpcb *kcp, char *dst, int size);
int ikcp_input(ikcpcb *kcp, const char *data, long size, uint32_t current);
void ikcp_update(ikcpcb *kcp, uint32_t current);
void ikcp_flush(ikcpcb *kcp);
uint32_t ikcp_check(const ikcpcb *kcp, uint32_t current);
int ikcp_waitsnd(ikcpcb *kcp);
void ikcp_update_ack(ikcpcb *kcp, int32_t rtt);

// Message interface of the published protocol (fragments of at most mss).
int ikcp_send(ikcpcb *kcp, const char *buffer, int len);
int ikcp_recv(ikcpcb *kcp, char *buffer, int len);
int ikcp_peeksize(ikcpcb *kcp);

uint32_t ikcp_getconv(const void *ptr);
uint32_t ikcp_getcmd(const void *ptr);
uint32_t ikcp_getsn(const void *ptr);
int32_t ikcp_timediff(uint32_t later, uint32_t earlier);
