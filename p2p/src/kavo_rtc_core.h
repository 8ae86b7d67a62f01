// Internals of the RTC core shared by its modules: the process-wide context
// (queues, threads, session and accept lists, session-id history), the
// session record with its state machine fields, the app-type channels, and
// the entry points the API, signalling, session and channel modules call on
// each other. Everything here runs on the worker thread unless it says so.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ikcp.h"
#include "kavo_p2p_mbuf.h"
#include "kavo_p2p_msg_queue.h"
#include "kavo_p2p_rtc.h"
#include "kavo_p2p_sdp.h"
#include "kavo_p2p_slab.h"
#include "kavo_rtc_media.h"
#include "kavo_rtc_sigrec.h"

struct cJSON;
struct kavo_p2p_ice;
struct kavo_udp_session;
struct kavo_tcp_session;

namespace kavo_rtc {

constexpr const char *kLogFile = "src/kavo_rtc";

enum MsgType { MSG_SIGNALING = 0, MSG_CONTROL = 1, MSG_LOG = 2, MSG_CERT = 4 };
enum Path { PATH_MQTT = 1, PATH_LAN = 2, PATH_HTTP = 3, PATH_RELAY = 4 };
enum State { P2P_CONNECT = 0, DTLS_SRTP_KEY_NEGO = 1, STREAM = 2, FAILED = 3, STATE_INVALID = 1000 };
enum Result { RES_DONE = 0, RES_FAIL = 1, RES_STAY = 2 };
enum Transport { T_ICE = 0, T_UDP = 1, T_TCP = 2 };

constexpr uint32_t kSignalConv = IKCP_SIGNAL_CONV;
constexpr int kChunk = 1300;
constexpr int kMacLen = 20;
constexpr size_t kOutboxLimit = 102400;
constexpr uint64_t kHistoryAgeMs = 600000;
constexpr size_t kHistoryMax = 19;

// Control-command and outbox texts never exceed what the queue takes; a
// consumer pops into a buffer of that size so every message comes out whole.
struct WholeMessage {
    int type = 0;
    int length = 0;
    std::vector<char> buf = std::vector<char>(KAVO_P2P_MSG_MAX + 2);
};
// 1 when a message was taken, 0 when none was waiting, -1 when closed.
int pop_whole(kavo_p2p_msg_queue *q, WholeMessage &m, bool block);

struct AcceptRecord {
    int handle;
    int result;   // 1 reached STREAM, -1 failed
    int incoming; // 1 from a remote offer
    std::string session_id;
};

struct HistoryEntry {
    std::string session_id;
    std::string user_string;
    uint64_t added_ms;
};

struct Record {
    std::string type;
    uint64_t time_ms;
    std::string content;
};

struct Session;

struct Channel {
    int index = 0;
    Session *session = nullptr;
    kavo_p2p_mbuf_queue *sndq = nullptr;
    kavo_p2p_mbuf_queue *rcvq = nullptr;
    ikcpcb *kcp = nullptr;
    void *ext_enc = nullptr;
    void *ext_dec = nullptr;
    mbedtls_aes_context enc{};
    mbedtls_aes_context dec{};
    bool aes_ready = false;
    std::atomic<uint64_t> write_bytes{0}, read_bytes{0}, sock_send_bytes{0}, sock_recv_bytes{0};
    std::atomic<uint64_t> first_send{0}, first_write{0}, first_read{0}, first_read_try{0}, first_data{0};
    // Push segments sent over the TCP relay, by sequence number.
    struct TcpSent {
        bool used;
        uint32_t sn;
        uint32_t ms;
    };
    static constexpr size_t kTcpSentSlots = 1024;
    TcpSent tcp_sent[kTcpSentSlots] = {};
};

struct SessionParams {
    int connect_timeout_ms = 15000;
    int lan_mode = 0;
    int webrtc = 0;
    int incoming = 0;
    std::string remote_id, session_id, sub_dev_id, moto_id, trace_id, auth;
    std::string local_ufrag, local_pwd, aes_key_hex;
    uint32_t channel_count = 0;
    int stream_type = 0;
    std::string ice_token, udp_token, tcp_token;
};

struct Context;

struct Session {
    int handle = 0;
    int refs = 0;
    std::mutex mu;
    SessionParams p;
    Context *ctx = nullptr;
    kavo_p2p_sdp local_sdp{}, remote_sdp{};
    int state = P2P_CONNECT;
    std::atomic<int> state_seen{P2P_CONNECT}; // the state, for readers off the worker
    bool entered = false;
    uint64_t state_start = 0;
    uint64_t state_timeout = 0;
    uv_timer_t *timer = nullptr;
    kavo_p2p_ice *ice = nullptr;
    kavo_udp_session *udp = nullptr;
    kavo_tcp_session *tcp = nullptr;
    int status[3] = {-1, -1, -1};
    int weight[3] = {0, 0, 0};
    int updates = 0;
    int local_close = 0; // 1 requested, 2 removed from the list
    bool remote_close = false;
    std::atomic<bool> connect_break{false};
    bool accepted = false;
    int close_reason = 0;
    int user_close_reason = 0;
    int nat_v4 = 0, nat_v6 = 0;
    uint64_t t_create = 0, t_answer = 0, t_remote_online = 0, t_dtls = 0, t_closed = 0, t_retransmit = 0,
             t_connected = 0;
    uint64_t t_arrival[5] = {0, 0, 0, 0, 0};
    uint64_t retransmit_interval = 1500;
    std::vector<Record> outgoing, incoming;
    // app part
    std::vector<std::unique_ptr<Channel>> channels; // channel count + 1, the last is the signalling channel
    kavo_p2p_slab *slab = nullptr;
    uint8_t key[16] = {};
    bool key_set = false;
    mbedtls_md_context_t hmac{};
    bool hmac_ready = false;
    SigReassembly sig_reader;
    // WebRTC part
    std::unique_ptr<Media> media;

    void set_close_reason(int r)
    {
        if (close_reason == 0) close_reason = r;
    }
};

struct Context {
    uv_loop_t loop{};
    uv_async_t wake{};
    uv_timer_t tick{};
    kavo_p2p_rtc_options_t opt{};
    kavo_p2p_msg_queue *inbox = nullptr, *async_out = nullptr, *certs = nullptr, *mqtt_out = nullptr,
                       *lan_out = nullptr;
    std::atomic<bool> quit{false};
    std::thread worker, async_task, mqtt_task, lan_task;

    std::mutex list_mu;
    std::vector<Session *> sessions;
    std::vector<Session *> closing; // out of the list, not yet destroyed
    int last_handle = 0;
    int session_count = 0;

    std::mutex accept_mu;
    std::condition_variable accept_cv;
    std::deque<AcceptRecord> accepts;
    std::atomic<int> waiters{0};

    std::mutex history_mu;
    std::deque<HistoryEntry> history;

    std::string pending_local_id; // worker only
    bool pending_set = false;

    // DTLS of WebRTC sessions: one random generator for all of them and the
    // certificate a session uses when the queue has no fresh one.
    mbedtls_entropy_context entropy{};
    mbedtls_ctr_drbg_context drbg{};
    bool crypto_ready = false;
    std::unique_ptr<CertRecord> current_cert;
    // Added to the clock the DTLS state reads; only tests move it.
    std::atomic<int64_t> dtls_clock_skew_ms{0};
};

// Options: the clamps applied to the caller's copy.
void init_options(kavo_p2p_rtc_options_t *opt);

// Weights of (ICE, UDP, TCP) from their statuses.
void compute_weights(const int status[3], int weight[3]);

// api
Context *current_context(); // null when not initialised
void post_command(Context *ctx, const std::string &text);
void push_accept(Context *ctx, const AcceptRecord &rec);
Session *get_session(Context *ctx, int handle); // takes a reference
void put_session(Session *s);

// signalling
int history_add(Context *ctx, const std::string &session_id);
void history_set_user(Context *ctx, const std::string &session_id, const std::string &user);
bool history_get_user(Context *ctx, const std::string &session_id, std::string &out);
void incoming_filter(Context *ctx, const char *msg, int len, const char *user_string);
void process_signaling(Context *ctx, cJSON *root);
void process_control(Context *ctx, cJSON *root);
int post_out_signaling(Context *ctx, const std::string &text, int path);
void session_send_message(Session *s, const std::string &text, bool retransmission);
void session_record(Session *s, bool outgoing, const char *type, const std::string &text);
void session_retransmit(Session *s);
std::string session_message(Session *s, const char *type, cJSON *msg); // takes msg
void on_local_candidate(kavo_p2p_ice *agent, int status, const char *text);
void outbox_task(Context *ctx, bool lan);
int path_number(const char *path);

// sessions
Session *session_create(Context *ctx, const SessionParams &p, int *reason);
void session_insert(Context *ctx, Session *s);
Session *find_session(Context *ctx, const std::string &remote_id, const std::string &session_id);
void session_run_soon(Session *s);
void session_run(Session *s);
void session_destroy(Session *s);
void session_transport_status(Session *s, int transport, int status);
void session_transport_data(Session *s, int transport, const uint8_t *data, size_t len);
const char *state_name(int state);

// WebRTC media of a session (worker): creation, the auth and DTLS set-up of
// P2P_CONNECT, the DTLS_SRTP_KEY_NEGO handler, the media step and the
// statistics report, the connection log of every session.
bool webrtc_create(Session *s);
bool webrtc_connect_entry(Session *s);
int webrtc_key_nego(Session *s);
void webrtc_stream_step(Session *s);
std::string webrtc_report(Session *s);
std::string connection_log(Session *s);
void queue_connection_log(Session *s);
// Sessions in `state` (for tests that move the DTLS clock).
int count_sessions_in_state(Context *ctx, int state);

// channels
int channels_create(Session *s);
int channels_init_aes(Session *s);
void channels_close(Session *s);
void channels_destroy(Session *s);
void channels_update(Session *s);
void channel_input(Session *s, const uint8_t *data, size_t len);
int channel_send(Session *s, Channel *c, const uint8_t *data, int len, int timeout_ms);
int channel_recv(Session *s, Channel *c, uint8_t *buf, int *len, int timeout_ms);
// PKCS#7 padded AES-CBC with a leading IV; exposed for the tests.
int channel_decrypt_hook(void *user, int len, const char *payload, char *dest);

} // namespace kavo_rtc
