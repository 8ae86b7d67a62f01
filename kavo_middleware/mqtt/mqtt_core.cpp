// Protocol core of the MQTT client: state, dispatch, time-outs, back-off.
#include "mqtt_core.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "mqtt_handlers.h"
#include "uni_log.h"

namespace mqtt {

namespace {

// Advances the connection state from buffered packets and decides when a link counts as dead. The
// owner commits received bytes and calls Process, which frames packets, passes them to the
// handlers and moves from CONNACK through SUBACK to connected. Between those two the owner has to
// send the subscribe. Timer events and publishes may come from other threads, so the topics have
// their own mutex, while message ids and acknowledgement slots share the pending list's mutex.
constexpr int kErrNoMemoryAdapter = -28;  // ENOMEM: the ping is worth retrying
constexpr int kPingAttempts = 3;

int BufferError(int rc)
{
    return rc == RecvBuffer::kNoMemory ? kErrNoMemory : kErrPacket;
}

}  // namespace

void Core::SetMainTopic(const std::string& t)
{
    std::lock_guard<std::mutex> lk(topic_mu_);
    main_topic_ = t;
}

// Returns true for a repeat of the stored topic, so a caller may store it first and subscribe to
// it later.
bool Core::SetAdditionalTopic(const std::string& t)
{
    std::lock_guard<std::mutex> lk(topic_mu_);
    // The one additional topic may be named again (and so subscribed now);
    // another topic is refused.
    if (has_add_topic_) return add_topic_ == t;
    add_topic_ = t;
    has_add_topic_ = true;
    return true;
}

std::string Core::MainTopic()
{
    std::lock_guard<std::mutex> lk(topic_mu_);
    return main_topic_;
}

std::string Core::AdditionalTopic()
{
    std::lock_guard<std::mutex> lk(topic_mu_);
    return add_topic_;
}

// The topic comes straight from the packet and has no terminating NUL, so lengths are compared
// before bytes. The match is exact: with "a/b" stored, "a/b/c" is refused, and wildcards have no
// effect.
bool Core::TopicAccepted(const uint8_t* topic, size_t len)
{
    auto same = [&](const std::string& t) {
        return t.size() == len && memcmp(t.data(), topic, len) == 0;
    };
    std::lock_guard<std::mutex> lk(topic_mu_);
    return same(main_topic_) || (has_add_topic_ && same(add_topic_));
}

void Core::Received(size_t n)
{
    buf_.Commit(n);
    // Once connected, any received bytes show that the peer is alive and cancel the answer
    // time-out. During the handshake only the expected acknowledgement may do so, or a slow
    // trickle of bytes could hold the connection half open.
    if (state() == kConnected) env_.stop_respond();
}

int Core::Process()
{
    switch (state()) {
    case kWaitConnack:
        return ProcessHandshake(MQTT_CONNACK);
    case kWaitSuback: {
        const int rc = ProcessHandshake(MQTT_SUBACK);
        // Packets that came in the same read as the SUBACK (retained
        // messages) are handled at once.
        return rc == kStepDone ? ProcessConnected() : rc;
    }
    case kConnected:
        return ProcessConnected();
    default:
        return kStepDone;
    }
}

// Handles one packet, which must be of the expected type. The handler sets the next state, so the
// caller sees the step done with the state already moved on.
int Core::ProcessHandshake(uint8_t expected)
{
    uint8_t* pkt = nullptr;
    size_t len = 0;
    int rc = buf_.Next(&pkt, &len);
    if (rc == 0) return kNeedMore;
    if (rc < 0) return BufferError(rc);
    if ((pkt[0] & 0xF0) != expected) {
        PR_ERR("msg_ack_type:%d.recv:%d", expected, pkt[0] & 0xF0);
        return kErrUnexpected;
    }
    rc = expected == MQTT_CONNACK ? HandleConnack(*this, pkt, len) : HandleSuback(*this, pkt, len);
    buf_.Consume();  // only the acknowledgement: what follows it stays
    if (rc < 0) return rc;
    env_.stop_respond();
    return kStepDone;
}

// Works through all complete packets in the buffer, since one read may hold several. It leaves the
// loop when more bytes are needed or on an error, never with a plain success.
int Core::ProcessConnected()
{
    for (;;) {
        uint8_t* pkt = nullptr;
        size_t len = 0;
        int rc = buf_.Next(&pkt, &len);
        if (rc == 0) return kNeedMore;
        if (rc < 0) {
            PR_ERR("__mq_conn_recv err:%d", rc);
            return BufferError(rc);
        }
        switch (pkt[0] & 0xF0) {
        case MQTT_PUBACK:
            rc = HandlePuback(*this, pkt, len);
            break;
        case MQTT_PINGRESP:
            rc = HandlePingresp(*this, pkt, len);
            break;
        case MQTT_PUBLISH:
            rc = HandlePublish(*this, pkt, len);
            break;
        default:
            // Exactly this packet is skipped; framing stays in step.
            PR_DEBUG("skip packet type:0x%02x len:%zu", pkt[0] & 0xF0, len);
            rc = 0;
            break;
        }
        // Consumed after the handler returns, because the handler's views point into the buffer;
        // it also happens on an error.
        buf_.Consume();
        if (rc < 0) {
            PR_ERR("__mq_conn_recv err:%d", rc);
            return rc;
        }
    }
}

// Moves to the state in which the owner sends the subscribe. An accepted login also ends the run
// of refusals, so the next refusal is reported as number 1.
void Core::OnConnackAccepted()
{
    deny_cnt_ = 0;
    set_state(kSubscribe);
}

void Core::OnConnackRefused(int code)
{
    PR_ERR("mqtt connect respond err data:%d", code);
    if (env_.denied) {
        ++deny_cnt_;
        env_.denied(deny_cnt_);
    }
}

int Core::OnSuback()
{
    set_state(kConnected);
    const int rc = env_.start_keepalive(codec_->keepalive * 1000u);
    if (rc != 0) {
        PR_ERR("module_start_tm_msg err op_ret:%d", rc);
        // Callers treat only negative values as failure, so a positive timer code is turned into a
        // negative one. The connected flag is still false at this point, and the user is not told
        // of a connection.
        return rc < 0 ? rc : kErrPacket;
    }
    PR_NOTICE("mqtt subscribe success");
    set_connected(true);
    if (env_.connected) env_.connected();
    env_.start_ack_timer();
    return 0;
}

void Core::OnPingresp()
{
    // Each answered ping divides the failure count by four instead of clearing it: 9 becomes 2,
    // then 0. A link that drops often thus keeps part of its longer back-off.
    const uint32_t fails = fail_cnt_.load() >> 2;
    fail_cnt_.store(fails);
    PR_DEBUG("ping respond. update fail_cnt:%u time %llu", fails,
             static_cast<unsigned long long>(env_.now_ms() / 1000u));
    env_.stop_respond();
    // The keep-alive runs once per start, so it is armed again here for the next ping.
    env_.start_keepalive(codec_->keepalive * 1000u);
}

// Works on copies of the topics, so the pointers handed to the codec stay valid if another thread
// stores a topic meanwhile. The topic lock is released before the pending lock is taken.
int Core::SendSubscribe()
{
    const std::string main = MainTopic();
    std::string add;
    bool with_add = false;
    {
        std::lock_guard<std::mutex> lk(topic_mu_);
        with_add = has_add_topic_;
        add = add_topic_;
    }
    const char* topics[2] = {main.c_str(), add.c_str()};
    std::lock_guard<std::mutex> lk(pending_.mu());
    return mqtt_multi_topics_subscribe(codec_, with_add ? 2 : 1, topics, nullptr);
}

void Core::KeepaliveDue()
{
    PR_DEBUG("mqtt_ping -->>");
    // Started before the ping is written. If it were started afterwards, a fast answer could
    // arrive first, find no timer to stop, and a healthy link would be shut down when the time-out
    // ran off.
    env_.start_respond(kRespondTimeoutMs);
    for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
        if (mqtt_ping(codec_) == 1) break;
        const int err = env_.last_error();
        PR_ERR("mqtt_ping error,errno:%d", err);
        // Only the out-of-memory code is tried again, up to three attempts in all. Other failures
        // are left to the time-out already running, which closes the link.
        if (err != kErrNoMemoryAdapter) break;
    }
    PR_DEBUG("mqtt_ping <<--");
}

bool Core::RespondExpired()
{
    // No answer within the time-out: the link is taken as dead at once, so
    // the keep-alive can never stop while the connection looks up.
    const int cnt = ++respond_timeouts_;
    PR_ERR("respond timeout [cnt:%d]-->>", cnt);
    PR_ERR("respond timeout [cnt:%d]<<--", cnt);
    return true;
}

// QoS 0 ends with the write. QoS 1 takes a message id and, when a callback is given, a slot that
// waits for the PUBACK; without a callback the message is sent but its acknowledgement is not
// tracked.
int Core::Publish(const char* topic, int qos, const uint8_t* payload, uint32_t len,
                  uint32_t timeout_s, mqtt_pub_ack_cb cb, void* arg)
{
    if (topic == nullptr || payload == nullptr || len == 0 || qos < 0 || qos > 1) {
        return OPRT_INVALID_PARM;
    }
    if (qos == 0) {
        const int rc = mqtt_pub_msg_with_qos(codec_, topic, payload, len, 0, 0, 0);
        if (rc < 0) {
            PR_ERR("mqtt_pub_msg_with_qos ret:%d", rc);
            return OPRT_COM_ERROR;
        }
        return OPRT_OK;
    }
    uint16_t id = 0;
    int slot = -1;
    {
        // The id and its slot are taken in one locked step and before the write, so a PUBACK that
        // arrives at once already finds its slot.
        std::lock_guard<std::mutex> lk(pending_.mu());
        mqtt_next_msg_id(codec_, 1, &id);
        if (cb != nullptr) {
            slot = pending_.Claim(id, cb, arg, env_.now_ms(), timeout_s);
            if (slot < 0) {
                PR_ERR("can't find  free mqmde");
                return OPRT_COM_ERROR;
            }
        }
    }
    const int rc = mqtt_pub_msg_with_qos(codec_, topic, payload, len, 0, 1, id);
    if (rc < 0) {
        PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", rc, env_.last_error());
        // The link's reset (or a time-out) may have ended the slot while the
        // write was on its way: the callback has given the failure then, and
        // the caller must not end the message a second time.
        if (slot >= 0 && !pending_.Drop(slot, id)) return OPRT_OK;
        return rc;
    }
    return OPRT_OK;
}

// Adds 1 to the failure count and draws a wait from a range that grows with it. For the first
// failure the span is 6000, so a random 12345 gives 345 + 1000 = 1345 ms. The cap of 300000 ms can
// first take effect at 295 failures. The 64-bit sums keep a large count from overflowing.
uint32_t Core::NextBackoffMs(uint32_t random)
{
    const uint32_t fails = ++fail_cnt_;
    const uint64_t span = static_cast<uint64_t>(fails) * 1000u + 5000u;
    const uint64_t ms = std::min<uint64_t>(random % span + 1000u, kMaxBackoffMs);
    PR_NOTICE("mqtt fail_cnt:%u and sleeptime:%d ms", fails, static_cast<int>(ms));
    return static_cast<uint32_t>(ms);
}

}  // namespace mqtt
