// Protocol core of the MQTT client: the connection state, the receive
// buffer with packet framing and the dispatch of received packets, the
// keep-alive and answer time-outs, the pending QoS 1 acknowledgements and
// the reconnect back-off. It does no I/O of its own: packets go out through
// the codec's send hook, the clock and the timers are given by its owner
// (the client task in mqtt_client.cpp, or a test), and received bytes are
// placed into its buffer by the owner.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "mqtt_client.h"
#include "mqtt_pending.h"
#include "mqtt_recv_buf.h"

namespace mqtt {

enum State : int {
    kResolve = 0,
    kSocket = 1,
    kConnect = 2,
    kWaitConnack = 3,
    kSubscribe = 4,
    kWaitSuback = 6,
    kConnected = 7,
};

constexpr uint32_t kRespondTimeoutMs = 42000;
constexpr uint32_t kAckTickMs = 500;
constexpr uint32_t kMaxBackoffMs = 300000;

// Results of Core::Process.
constexpr int kNeedMore = 1;  // read again, then call Process again
constexpr int kStepDone = 0;  // the state moved on to a step of the owner
constexpr int kErrPacket = -1;
constexpr int kErrNoMemory = -3;
constexpr int kErrUnexpected = -4;
constexpr int kErrRefused = -5;

// What the core needs from its owner. Timers are "once" unless named.
struct CoreEnv {
    std::function<uint64_t()> now_ms;
    std::function<int()> last_error;  // adapter code of the last failed write
    std::function<int(uint32_t ms)> start_keepalive;  // 0 or the timer's code
    std::function<void()> stop_keepalive;
    std::function<void(uint32_t ms)> start_respond;
    std::function<void()> stop_respond;
    std::function<void()> start_ack_timer;  // cyclic, kAckTickMs; no-op when running
    // Callbacks of the client's user; any may be empty.
    std::function<void(uint8_t* payload, uint32_t len)> deliver;
    std::function<void()> connected;
    std::function<void(uint8_t deny_cnt)> denied;
};

class Core {
 public:
    Core(mqtt_codec_t* codec, CoreEnv env) : codec_(codec), env_(std::move(env)) {}

    int state() const { return state_.load(); }
    void set_state(int s) { state_.store(s); }
    bool connected() const { return connected_.load(); }
    void set_connected(bool c) { connected_.store(c); }
    mqtt_codec_t* codec() { return codec_; }
    const CoreEnv& env() const { return env_; }
    RecvBuffer& buffer() { return buf_; }
    // The owner read n bytes into buffer().Space().
    void Received(size_t n);
    PendingAcks& pending() { return pending_; }

    // Topics whose PUBLISHes are delivered (exact match).
    void SetMainTopic(const std::string& t);
    // False when an additional topic is stored already.
    bool SetAdditionalTopic(const std::string& t);
    std::string MainTopic();
    std::string AdditionalTopic();
    bool TopicAccepted(const uint8_t* topic, size_t len);

    // Handles the buffered packets as far as the state allows.
    int Process();
    // The SUBSCRIBE of the main (and additional) topic; 1 written.
    int SendSubscribe();

    // Timer events; true when the owner must close the connection.
    void KeepaliveDue();
    bool RespondExpired();
    bool AckTick() { return pending_.Tick(env_.now_ms()); }

    // QoS 0 or 1 publish (mqtt_publish_async).
    int Publish(const char* topic, int qos, const uint8_t* payload, uint32_t len,
                uint32_t timeout_s, mqtt_pub_ack_cb cb, void* arg);

    // The next back-off after a failure, from a random number.
    uint32_t NextBackoffMs(uint32_t random);
    uint32_t fail_count() const { return fail_cnt_.load(); }
    uint8_t deny_count() const { return deny_cnt_; }
    int respond_timeouts() const { return respond_timeouts_.load(); }

    // Used by the packet handlers.
    void OnConnackAccepted();
    void OnConnackRefused(int code);
    int OnSuback();
    void OnPingresp();

 private:
    int ProcessConnected();
    int ProcessHandshake(uint8_t expected);

    mqtt_codec_t* codec_;
    CoreEnv env_;
    std::atomic<int> state_{kResolve};
    std::atomic<bool> connected_{false};
    RecvBuffer buf_;
    PendingAcks pending_;
    std::mutex topic_mu_;
    std::string main_topic_;
    std::string add_topic_;
    bool has_add_topic_ = false;
    std::atomic<uint32_t> fail_cnt_{0};
    uint8_t deny_cnt_ = 0;
    std::atomic<int> respond_timeouts_{0};
};

}  // namespace mqtt
