// Data channels of app-type sessions: per channel a KCP stream whose
// messages are AES-128-CBC encrypted (random IV, PKCS#7) and whose datagrams
// carry an HMAC-SHA1 trailer keyed with the session key; the datagrams are
// spread over the session's transports by the transport weights. Also the
// channel API functions, which run on the callers' threads.
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_tcp_relay.h"
#include "kavo_p2p_udp_relay.h"
#include "kavo_rtc_core.h"

namespace kavo_rtc {

namespace {

#define LOGI(...) KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLogFile, __VA_ARGS__)
#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLogFile, __VA_ARGS__)

uint64_t now_ms() { return kavo_p2p_misc_now_ms(); }

// Least time between two copies of one push on the TCP relay, counted from the copy that was last
// sent there, not from the last one KCP asked for.
constexpr uint32_t kTcpResendMs = 1000;

// Starts the HMAC afresh from the session key on each call, so a failed call leaves nothing behind
// for the next. The context belongs to the session and serves both sending and receiving on all
// its channels, so calls for one session must not overlap.
bool mac(Session *s, const uint8_t *data, size_t len, uint8_t out[kMacLen])
{
    return mbedtls_md_hmac_starts(&s->hmac, s->key, sizeof s->key) == 0 &&
           mbedtls_md_hmac_update(&s->hmac, data, len) == 0 && mbedtls_md_hmac_finish(&s->hmac, out) == 0;
}

// Gathers the differences of all bytes before deciding, so the time taken does not tell how many
// leading bytes matched.
bool same_mac(const uint8_t *a, const uint8_t *b)
{
    uint8_t diff = 0;
    for (int i = 0; i < kMacLen; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// The draw that picks transports by weight; not a security value.
int draw_percent()
{
    // One generator per thread, seeded on that thread's first draw, so drawing needs no lock.
    thread_local std::minstd_rand rng([] {
        uint32_t seed;
        kavo_p2p_misc_random_bytes(&seed, sizeof seed);
        return seed;
    }());
    // The result runs from 1 to 99, so a weight of 0 never matches and a weight of 99 or more
    // always does.
    return static_cast<int>(rng() % 99) + 1;
}

// KCP calls this for each datagram it wants on the wire. One draw is compared with every
// transport's weight, so the choices overlap rather than exclude each other: with weights ICE 70
// and UDP 30, a draw of 20 sends on both, 50 on ICE only, and 90 on neither. What is not sent here
// is left to KCP's resending.
int kcp_output(const char *buf, int len, ikcpcb *, void *user)
{
    auto *c = static_cast<Channel *>(user);
    Session *s = c->session;
    // Leaves room in the 2048-byte buffer for the trailer that is written straight after the KCP
    // data.
    if (len <= 0 || len > 2048 - kMacLen) return -1;
    uint8_t dgram[2048];
    std::memcpy(dgram, buf, static_cast<size_t>(len));
    if (!mac(s, dgram, static_cast<size_t>(len), dgram + len)) return -1;
    const size_t n = static_cast<size_t>(len) + kMacLen;
    if (c->first_send == 0) {
        LOGI("channel %d first send\n", c->index);
        c->first_send = now_ms();
    }
    // The signal channel sits one past the numbered channels. It ignores the UDP and TCP weights
    // and uses those transports whenever they exist, while its pushes stay off ICE; its other
    // segments may still go there by weight.
    const bool sig = c->index == static_cast<int>(s->p.channel_count);
    const uint32_t cmd = ikcp_getcmd(buf);
    const int f = draw_percent();
    bool left = false;
    if (s->ice && f <= s->weight[T_ICE] && !(sig && cmd == IKCP_CMD_PUSH)) {
        kavo_p2p_ice_send(s->ice, dgram, n);
        left = true;
    }
    if (s->udp && (sig || f <= s->weight[T_UDP])) {
        kavo_udp_session_send(s->udp, dgram, n);
        left = true;
    }
    if (s->tcp && (sig || f <= s->weight[T_TCP])) {
        // The stream carries what it takes: a push goes over it once, and
        // again only when KCP still resends it a while later (the relay
        // drops what comes before the peer has joined).
        bool send = true;
        if (cmd == IKCP_CMD_PUSH) {
            const uint32_t sn = ikcp_getsn(buf);
            const uint32_t now = static_cast<uint32_t>(now_ms());
            // Slots are reused by sequence number modulo the table size. A slot holding another
            // number counts as not sent, so a collision costs at most an extra copy and never
            // holds back a new push.
            Channel::TcpSent &e = c->tcp_sent[sn % Channel::kTcpSentSlots];
            // For example, a push sent at 5000 ms and resent by KCP at 5400 is held back, since
            // 400 is below 1000; at 6100 it goes out again and the slot's time moves to 6100. The
            // unsigned subtraction stays right when the 32-bit clock wraps.
            send = !e.used || e.sn != sn || now - e.ms >= kTcpResendMs;
            if (send) e = {true, sn, now};
        }
        if (send) {
            kavo_tcp_session_send(s->tcp, dgram, n);
            left = true;
        }
    }
    c->sock_send_bytes += n;
    // A push held back everywhere must not count as carrying this side's
    // acknowledgement: KCP then still sends its pending cumulative ACK.
    return left ? 0 : 1;
}

// Runs AES-CBC through the application's callbacks if it supplied them, otherwise through mbedTLS;
// 0 means success. len must be a multiple of 16. The iv array is working storage that CBC
// overwrites, so callers pass a copy and not the IV inside the message.
int crypt(Session *s, Channel *c, bool encrypt, int len, uint8_t iv[16], const uint8_t *in, uint8_t *out)
{
    const auto &aes = s->ctx->opt.cb.aes;
    if (aes.create) {
        return encrypt ? aes.on_encrypt(c->ext_enc, len, iv, in, out) : aes.on_decrypt(c->ext_dec, len, iv, in, out);
    }
    return mbedtls_aes_crypt_cbc(encrypt ? &c->enc : &c->dec, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                                 static_cast<size_t>(len), iv, in, out);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Gives the session back through put_session when the API call leaves its scope, on every return
// path. Copying is disabled because a copy would give the same session back twice.
struct Held {
    Session *s = nullptr;
    explicit Held(Session *x) : s(x) {}
    ~Held()
    {
        if (s) put_session(s);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// Looks the session and channel up for a data call; rc is the call's error.
Channel *lookup(int handle, int channel, bool sig, const char *what, Held &held, int &rc)
{
    Context *ctx = current_context();
    if (!ctx) {
        rc = KAVO_P2P_RTC_ENOTINIT;
        return nullptr;
    }
    held.s = get_session(ctx, handle);
    if (!held.s || held.s->p.webrtc || held.s->channels.empty()) {
        rc = KAVO_P2P_RTC_ENOSESSION;
        return nullptr;
    }
    const int count = static_cast<int>(held.s->p.channel_count);
    // The signal channel is the last one created; the channel argument is ignored for it.
    if (sig) return held.s->channels.back().get();
    if (channel < 0 || channel >= count) {
        LOGE("%s: invalid channel number: %d/%d\n", what, channel, count);
        rc = KAVO_P2P_RTC_EINVAL;
        return nullptr;
    }
    return held.s->channels[static_cast<size_t>(channel)].get();
}

} // namespace

// Turns one received message, IV first, into plain text in dest and returns its length without the
// padding. dest needs room for len - 16 bytes, because the padding is written there too before it
// is cut off.
int channel_decrypt_hook(void *user, int len, const char *payload, char *dest)
{
    auto *c = static_cast<Channel *>(user);
    // A message that does not decrypt to a well-padded chunk yields no data.
    if (len <= 16 || len % 16 != 0 || (!c->aes_ready && !c->ext_dec)) return 0;
    uint8_t iv[16];
    std::memcpy(iv, payload, 16);
    if (crypt(c->session, c, false, len - 16, iv, reinterpret_cast<const uint8_t *>(payload) + 16,
              reinterpret_cast<uint8_t *>(dest)) != 0) {
        return 0;
    }
    // The last plain byte gives the padding length. A 48-byte message holds 16 bytes of IV and 32
    // of cipher text, so that byte is dest[31]; if it is 12, 20 bytes of data remain.
    const int pad = static_cast<uint8_t>(dest[len - 17]);
    if (pad < 1 || pad > 16 || pad > len - 16) return 0;
    return len - 16 - pad;
}

// Builds the numbered channels and then the signal channel, whose place at the end lookup and
// channel_input rely on. On failure it returns -1 and leaves what was built in the session for
// channels_destroy.
int channels_create(Session *s)
{
    const uint32_t count = s->p.channel_count;
    const auto &o = s->ctx->opt;
    for (uint32_t i = 0; i <= count; ++i) {
        auto c = std::make_unique<Channel>();
        c->index = static_cast<int>(i);
        c->session = s;
        const bool sig = i == count;
        const int snd = sig ? 102400 : static_cast<int>(o.max_send_buffer_size[i]);
        const int rcv = sig ? 102400 : static_cast<int>(o.max_recv_buffer_size[i]);
        c->sndq = kavo_p2p_mbuf_queue_create(snd, s->slab);
        c->rcvq = kavo_p2p_mbuf_queue_create(rcv, s->slab);
        if (!c->sndq || !c->rcvq) {
            // The half-built channel is stored as well, so that channels_destroy finds and frees
            // the queue that did get created.
            s->channels.push_back(std::move(c));
            return -1;
        }
        c->kcp = ikcp_create(sig ? kSignalConv : i, c.get(), c->sndq, c->rcvq);
        if (!c->kcp) {
            s->channels.push_back(std::move(c));
            return -1;
        }
        ikcp_setoutput(c->kcp, kcp_output);
        // The windows are counted in segments, so the byte limits are divided by the buffer size
        // to make window and queue agree.
        ikcp_wndsize(c->kcp, snd / KAVO_P2P_MBUF_SIZE, rcv / KAVO_P2P_MBUF_SIZE);
        // Normal retransmission timing with a 10 ms internal interval, fast resend after 20
        // skipping acknowledgements, and KCP's congestion window turned off, which leaves the send
        // and receive windows as the limits.
        ikcp_nodelay(c->kcp, 0, 10, 20, 1);
        // The MAC trailer comes on top of this size, and kcp_output must still fit both into its
        // buffer.
        ikcp_setmtu(c->kcp, 1400);
        ikcp_set_filter(c->kcp, channel_decrypt_hook);
        s->channels.push_back(std::move(c));
    }
    return 0;
}

// Needs the channels created and the session key in place. Encryption and decryption get separate
// contexts, since AES uses a different key schedule for each direction.
int channels_init_aes(Session *s)
{
    const auto &aes = s->ctx->opt.cb.aes;
    for (auto &c : s->channels) {
        if (aes.create) {
            aes.create(&c->ext_enc, "cbc", "encrypt", s->key, 128);
            aes.create(&c->ext_dec, "cbc", "decrypt", s->key, 128);
            if (!c->ext_enc || !c->ext_dec) return -1;
        } else {
            mbedtls_aes_init(&c->enc);
            mbedtls_aes_init(&c->dec);
            // Set before the keys are loaded so that channels_destroy frees both contexts even if
            // loading a key fails.
            c->aes_ready = true;
            if (mbedtls_aes_setkey_enc(&c->enc, s->key, 128) != 0 || mbedtls_aes_setkey_dec(&c->dec, s->key, 128) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

// Closing frees nothing: it makes the loops in channel_send and channel_recv end, so waiting
// callers leave before the channels are destroyed.
void channels_close(Session *s)
{
    for (auto &c : s->channels) {
        kavo_p2p_mbuf_queue_close(c->sndq);
        kavo_p2p_mbuf_queue_close(c->rcvq);
    }
}

// Also cleans up after a failed channels_create or channels_init_aes, hence the test on each
// member. KCP is released before the queues it was created on.
void channels_destroy(Session *s)
{
    const auto &aes = s->ctx->opt.cb.aes;
    for (auto &c : s->channels) {
        if (c->kcp) ikcp_release(c->kcp);
        if (c->sndq) kavo_p2p_mbuf_queue_destroy(c->sndq);
        if (c->rcvq) kavo_p2p_mbuf_queue_destroy(c->rcvq);
        if (c->ext_enc && aes.on_destroy) aes.on_destroy(c->ext_enc);
        if (c->ext_dec && aes.on_destroy) aes.on_destroy(c->ext_dec);
        if (c->aes_ready) {
            mbedtls_aes_free(&c->enc);
            mbedtls_aes_free(&c->dec);
        }
    }
    s->channels.clear();
}

// Drives KCP's timers, and through them the sends and resends that reach kcp_output. It must be
// called regularly and use the same millisecond clock as channel_input, since KCP compares the
// two.
void channels_update(Session *s)
{
    const uint32_t now = static_cast<uint32_t>(now_ms());
    for (auto &c : s->channels) {
        if (c->kcp) ikcp_update(c->kcp, now);
    }
}

// Takes one datagram from a transport, finds its channel by the KCP conversation number, checks
// the MAC and only then lets KCP see it, so a damaged or foreign datagram cannot change the
// stream's state.
void channel_input(Session *s, const uint8_t *data, size_t len)
{
    // Guarantees a complete KCP header before the trailer, so reading the conversation number
    // stays in bounds and len - kMacLen cannot wrap.
    if (len < kMacLen + IKCP_OVERHEAD || s->channels.empty()) {
        LOGE("recv invalid packet, len = %d\n", static_cast<int>(len));
        return;
    }
    const uint32_t conv = ikcp_getconv(data);
    const uint32_t count = s->p.channel_count;
    Channel *c = nullptr;
    if (conv == kSignalConv) {
        c = s->channels.back().get();
    } else if (conv < count) {
        c = s->channels[conv].get();
    } else {
        LOGE("recv invalid kcp packet, channel id = %u(%u)\n", conv, count);
        return;
    }
    // Counted before the MAC check, so the total includes datagrams that are then dropped.
    c->sock_recv_bytes += len;
    uint8_t digest[kMacLen];
    if (!s->key_set || !mac(s, data, len - kMacLen, digest)) return;
    if (!same_mac(digest, data + len - kMacLen)) {
        LOGE("invalid md code\n");
        return;
    }
    if (c->first_data == 0) {
        LOGI("channel %d get first data\n", c->index);
        c->first_data = now_ms();
    }
    ikcp_input(c->kcp, reinterpret_cast<const char *>(data), static_cast<long>(len - kMacLen),
               static_cast<uint32_t>(now_ms()));
    // Data channels keep their messages in the receive queue until a caller reads them; the signal
    // channel is drained here at once.
    if (conv != kSignalConv) return;
    char buf[SIGREC_BUFFER];
    int n;
    while ((n = ikcp_recv_mbufwithdata(c->kcp, buf, sizeof buf)) > 0) {
        s->sig_reader.feed(reinterpret_cast<const uint8_t *>(buf), static_cast<size_t>(n),
                           [s](uint16_t, const char *text, size_t tlen) {
                               if (tlen < 16384) incoming_filter(s->ctx, text, static_cast<int>(tlen), nullptr);
                           });
    }
}

// Cuts the data into chunks, encrypts each as a message of its own and queues it on KCP. Returns
// the number of bytes accepted, which may be less than len, or an error if there were none;
// accepted means queued, not delivered. A timeout of 0 never waits, and a negative one waits until
// there is room or the channel closes.
int channel_send(Session *s, Channel *c, const uint8_t *data, int len, int timeout_ms)
{
    if (c->first_write == 0) {
        LOGI("channel %d first write\n", c->index);
        c->first_write = now_ms();
    }
    if (len < 1 || !data) return KAVO_P2P_RTC_ETIMEOUT;
    // Nothing leaves before the session key is in place.
    if (!c->aes_ready && !c->ext_enc) return KAVO_P2P_RTC_ETIMEOUT;
    int accepted = 0;
    uint64_t wait_start = 0;
    while (accepted < len) {
        if (kavo_p2p_mbuf_queue_is_closed(c->sndq)) {
            LOGI("rtc %d channel %d over\n", s->handle, c->index);
            // Bytes already queued are reported first; the caller learns of the closing on its
            // next call.
            if (accepted > 0) break;
            LOGE("rtc %d channel %d send rc = %d\n", s->handle, c->index, KAVO_P2P_RTC_ECLOSED);
            return KAVO_P2P_RTC_ECLOSED;
        }
        const int chunk = std::min(len - accepted, kChunk);
        // There is always at least one byte of padding. A chunk of 100 gets 12, making a message
        // of 16 + 100 + 12 = 128 bytes; a chunk of 32 gets a full 16, making 64.
        const int pad = 16 - chunk % 16;
        const int msglen = 16 + chunk + pad;
        // The headroom leaves space in front of the message for KCP's segment header.
        kavo_p2p_mbuf *m = kavo_p2p_mbuf_queue_room(c->sndq) > 0
                               ? kavo_p2p_mbuf_alloc(c->sndq, IKCP_SEG_HEADROOM + msglen, IKCP_SEG_HEADROOM)
                               : nullptr;
        if (!m) {
            if (timeout_ms == 0) break;
            const uint64_t now = now_ms();
            // Set at the first wait and not restarted when a later chunk gets through, so the
            // timeout covers the whole call and not each chunk.
            if (wait_start == 0) wait_start = now;
            if (timeout_ms > 0 && now - wait_start >= static_cast<uint64_t>(timeout_ms)) break;
            sleep_ms(20);
            continue;
        }
        uint8_t plain[kChunk + 16];
        std::memcpy(plain, data + accepted, static_cast<size_t>(chunk));
        std::memset(plain + chunk, pad, static_cast<size_t>(pad));
        auto *out = reinterpret_cast<uint8_t *>(m->data);
        kavo_p2p_misc_random_bytes(out, 16);
        uint8_t iv[16];
        // The cipher changes its IV argument, while the one in the message must reach the peer as
        // it was drawn.
        std::memcpy(iv, out, 16);
        const int rc = crypt(s, c, true, chunk + pad, iv, plain, out + 16);
        if (rc != 0) {
            LOGE("aes encrypt failed, ret = %d\n", rc);
            // KCP has not been given this buffer yet, so it is freed here.
            kavo_p2p_mbuf_free(m);
            break;
        }
        if (ikcp_send_mbuf(c->kcp, m, msglen) != 0) break;
        accepted += chunk;
    }
    if (accepted == 0) return KAVO_P2P_RTC_ETIMEOUT;
    c->write_bytes += static_cast<uint64_t>(accepted);
    LOGI("channel id %d, send rc = %d\n", c->index, accepted);
    return accepted;
}

// Polls KCP every 10 ms for a message. On entry *len is the capacity of buf, on return the bytes
// read, 0 on any error. A timeout of 0 tries once, and a negative one waits until data comes or
// the queue is closed.
int channel_recv(Session *, Channel *c, uint8_t *buf, int *len, int timeout_ms)
{
    const int cap = *len;
    *len = 0;
    if (c->first_read_try == 0) c->first_read_try = now_ms();
    if (!buf || cap <= 0) return KAVO_P2P_RTC_ETIMEOUT;
    uint64_t empty_since = 0;
    // Tested before each read, so once the queue is closed the call reports that without trying
    // for further data.
    while (!kavo_p2p_mbuf_queue_is_closed(c->rcvq)) {
        const int n = ikcp_recv_mbufwithdata(c->kcp, reinterpret_cast<char *>(buf), cap);
        if (n > 0) {
            if (c->first_read == 0) c->first_read = now_ms();
            c->read_bytes += static_cast<uint64_t>(n);
            *len = n;
            return 0;
        }
        if (n < 0) return KAVO_P2P_RTC_ECLOSED;
        const uint64_t now = now_ms();
        if (empty_since == 0) empty_since = now;
        if (timeout_ms >= 0 && now - empty_since >= static_cast<uint64_t>(timeout_ms)) return KAVO_P2P_RTC_ETIMEOUT;
        sleep_ms(10);
    }
    return KAVO_P2P_RTC_ECLOSED;
}

} // namespace kavo_rtc

using namespace kavo_rtc;

int kavo_p2p_rtc_send(int handle, int channel, const void *data, int len, int timeout_ms)
{
    Held held(nullptr);
    int rc = 0;
    // The temporary string lives until the end of this statement, long enough for lookup to log
    // it.
    Channel *c = lookup(handle, channel, false, (std::string("rtc ") + std::to_string(handle) + " send").c_str(), held, rc);
    if (!c) return rc;
    return channel_send(held.s, c, static_cast<const uint8_t *>(data), len, timeout_ms);
}

int kavo_p2p_rtc_recv(int handle, int channel, void *buf, int *len, int timeout_ms)
{
    Held held(nullptr);
    int rc = 0;
    // Checked before the lookup because the failure path below writes through len.
    if (!len) return KAVO_P2P_RTC_EINVAL;
    Channel *c = lookup(handle, channel, false, "recv", held, rc);
    if (!c) {
        *len = 0;
        return rc;
    }
    return channel_recv(held.s, c, static_cast<uint8_t *>(buf), len, timeout_ms);
}

// Either output may be null if the caller does not want it; on error both are left untouched.
int kavo_p2p_rtc_check_buffer(int handle, int channel, int *send_over, int *recv_over)
{
    Held held(nullptr);
    int rc = 0;
    Channel *c = lookup(handle, channel, false, "check buffer", held, rc);
    if (!c) return rc;
    if (send_over) *send_over = kavo_p2p_mbuf_queue_over(c->sndq);
    if (recv_over) *recv_over = kavo_p2p_mbuf_queue_over(c->rcvq);
    return 0;
}

int kavo_p2p_rtc_send_sig_channel(int handle, const void *data, int len, int timeout_ms)
{
    Held held(nullptr);
    int rc = 0;
    // The 0 is only a filler, as lookup does not read the channel number for the signal channel.
    Channel *c = lookup(handle, 0, true, "send", held, rc);
    if (!c) return rc;
    return channel_send(held.s, c, static_cast<const uint8_t *>(data), len, timeout_ms);
}

int kavo_p2p_rtc_recv_sig_channel(int handle, void *buf, int *len, int timeout_ms)
{
    Held held(nullptr);
    int rc = 0;
    if (!len) return KAVO_P2P_RTC_EINVAL;
    Channel *c = lookup(handle, 0, true, "recv", held, rc);
    if (!c) {
        *len = 0;
        return rc;
    }
    return channel_recv(held.s, c, static_cast<uint8_t *>(buf), len, timeout_ms);
}

int kavo_p2p_rtc_check_send_queue(int handle, int channel)
{
    Held held(nullptr);
    int rc = 0;
    Channel *c = lookup(handle, channel, false, "check buffer", held, rc);
    if (!c) return rc;
    // KCP's count of segments queued or not yet acknowledged, so it falls as the peer confirms
    // data and not merely as datagrams leave.
    return ikcp_waitsnd(c->kcp);
}
