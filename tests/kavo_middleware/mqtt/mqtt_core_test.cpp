// The MQTT client's protocol core on a scripted link: bytes from the broker
// are placed into its buffer read by read, what it sends and the timers it
// asks for are recorded, and the clock is the test's.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "mqtt_core.h"
#include "mqtt_test_util.h"

namespace {

// An array and not a pointer, because the largest-packet case uses sizeof(kMain) - 1 as the
// topic's length, 20.
const char kMain[] = "smart/device/in/dev1";
const char kExtra[] = "/av/d/dev1";
const Bytes kConnackOk = Hex("20 02 00 00");
// Acknowledges id 1, the first one a freshly initialised codec hands out, so it fits the SUBSCRIBE
// that Connect sends.
const Bytes kSuback = Hex("90 03 00 01 00");

// Stands in for the task around the core: the hooks below record what the core asks for, and Feed
// and Connect drive it. Sends, timers and callbacks go into one list, events_, so a test can check
// their order across kinds.
class CoreLink : public ::testing::Test {
 protected:
    void SetUp() override
    {
        mqtt_codec_init(&codec_, "dev1");
        codec_.sock_ctx = this;
        // The hook has no captures and finds the fixture through sock_ctx. It records the packet
        // before it reports success or failure, so a write that fails still appears in sent_ and
        // events_.
        codec_.send = [](void* ctx, const uint8_t* b, uint32_t n) {
            auto* self = static_cast<CoreLink*>(ctx);
            self->sent_.emplace_back(b, b + n);
            self->events_.push_back("send " + ToHex(Bytes(b, b + n)));
            // The task's reset of a new connection, come between a
            // publish's claim of its slot and its write.
            if (self->reset_on_send_) self->core_->pending().Reset();
            return self->send_fails_ ? -1 : static_cast<int>(n);
        };
        mqtt::CoreEnv env;
        env.now_ms = [this] { return now_ms_; };
        env.last_error = [] { return -1; };
        env.start_keepalive = [this](uint32_t ms) {
            events_.push_back("keepalive " + std::to_string(ms));
            return 0;
        };
        env.stop_keepalive = [this] { events_.push_back("stop keepalive"); };
        env.start_respond = [this](uint32_t ms) { events_.push_back("respond " + std::to_string(ms)); };
        // Counted instead of listed, so that the exact event lists in the tests do not have to
        // include each stop.
        env.stop_respond = [this] { ++respond_stops_; };
        env.start_ack_timer = [this] { events_.push_back("ack timer"); };
        env.deliver = [this](uint8_t* p, uint32_t n) {
            // The core has to put a zero behind the payload, so p[n] must be readable. That place
            // can hold the first byte of the next packet in the buffer, which still has to parse
            // correctly afterwards; TwoPublishesInOneRead covers this.
            EXPECT_EQ(0, p[n]) << "payload not NUL-terminated";
            delivered_.emplace_back(reinterpret_cast<char*>(p), n);
            events_.push_back("deliver " + delivered_.back());
        };
        env.connected = [this] { events_.push_back("connected"); };
        env.denied = [this](uint8_t cnt) { denials_.push_back(cnt); };
        core_ = std::make_unique<mqtt::Core>(&codec_, std::move(env));
        core_->SetMainTopic(kMain);
    }

    // Delivers the bytes the way the task reads them: Process, and while it
    // needs more, one read of as much as the buffer takes.
    int Feed(const Bytes& b)
    {
        size_t off = 0;
        int rc = core_->Process();
        while (rc == mqtt::kNeedMore && off < b.size()) {
            size_t room = 0;
            uint8_t* space = core_->buffer().Space(&room);
            const size_t n = std::min(room, b.size() - off);
            memcpy(space, b.data() + off, n);
            core_->Received(n);
            off += n;
            rc = core_->Process();
        }
        return rc;
    }

    // CONNACK, SUBSCRIBE and SUBACK: the core ends up connected.
    void Connect(const Bytes& after_suback = {})
    {
        core_->set_state(mqtt::kWaitConnack);
        ASSERT_EQ(mqtt::kStepDone, Feed(kConnackOk));
        ASSERT_EQ(mqtt::kSubscribe, core_->state());
        ASSERT_EQ(1, core_->SendSubscribe());
        core_->set_state(mqtt::kWaitSuback);
        ASSERT_EQ(mqtt::kNeedMore, Feed(Cat({kSuback, after_suback})));
        ASSERT_EQ(mqtt::kConnected, core_->state());
        // Drops the handshake's traffic so that tests see only their own. delivered_ is kept,
        // because a message that came along with the SUBACK has to remain visible.
        sent_.clear();
        events_.clear();
    }

    mqtt_codec_t codec_{};
    std::unique_ptr<mqtt::Core> core_;
    std::vector<Bytes> sent_;
    std::vector<std::string> events_;
    std::vector<std::string> delivered_;
    std::vector<int> denials_;
    int respond_stops_ = 0;
    uint64_t now_ms_ = 1000;
    bool send_fails_ = false;
    // Makes the send hook clear the pending publishes in the middle of a write, which on a real
    // link would take a second thread at the right moment.
    bool reset_on_send_ = false;
};

TEST_F(CoreLink, ConnackSplitOverTwoReadsIsJudgedWhole)
{
    core_->set_state(mqtt::kWaitConnack);
    // One byte is not enough to judge: the core must ask for more and neither fail nor count a
    // denial. The rest of the packet then completes the step.
    EXPECT_EQ(mqtt::kNeedMore, Feed(Hex("20")));
    EXPECT_EQ(mqtt::kWaitConnack, core_->state());
    EXPECT_TRUE(denials_.empty());
    EXPECT_EQ(mqtt::kStepDone, Feed(Hex("02 00 00")));
    EXPECT_EQ(mqtt::kSubscribe, core_->state());
}

TEST_F(CoreLink, RefusedConnectCountsDenialsUntilAnAcceptedOne)
{
    core_->set_state(mqtt::kWaitConnack);
    EXPECT_EQ(mqtt::kErrRefused, Feed(Hex("20 02 00 05")));
    // Clearing the buffer and setting the state again is how these tests begin a new connection.
    // The deny count is not part of that, so it goes on to 2 and falls back to 0 only with the
    // accepted CONNACK; the refusal after that reports 1.
    core_->buffer().Clear();
    core_->set_state(mqtt::kWaitConnack);
    EXPECT_EQ(mqtt::kErrRefused, Feed(Hex("20 02 00 05")));
    EXPECT_EQ((std::vector<int>{1, 2}), denials_);
    core_->buffer().Clear();
    core_->set_state(mqtt::kWaitConnack);
    EXPECT_EQ(mqtt::kStepDone, Feed(kConnackOk));
    EXPECT_EQ(0, core_->deny_count());
    core_->buffer().Clear();
    core_->set_state(mqtt::kWaitConnack);
    Feed(Hex("20 02 00 05"));
    EXPECT_EQ(1, denials_.back());
}

// While an acknowledgement is awaited, any other packet ends the attempt. This is stricter than
// the connected state, where the UnknownTypeThenPublish case shows an unknown packet being
// skipped.
TEST_F(CoreLink, WrongPacketInsteadOfAcknowledgementFails)
{
    core_->set_state(mqtt::kWaitConnack);
    EXPECT_EQ(mqtt::kErrUnexpected, Feed(kSuback));
    core_->buffer().Clear();
    core_->set_state(mqtt::kWaitSuback);
    EXPECT_EQ(mqtt::kErrUnexpected, Feed(kConnackOk));
}

// The keepalive comes in seconds and the timer is asked for in milliseconds, 60 to 60000. The list
// also fixes the order: the ping timer runs before the connected callback is called, and the
// acknowledgement timer comes last.
TEST_F(CoreLink, SubackStartsKeepaliveAndReportsConnected)
{
    codec_.keepalive = 60;
    core_->set_state(mqtt::kWaitSuback);
    EXPECT_EQ(mqtt::kNeedMore, Feed(kSuback));
    EXPECT_TRUE(core_->connected());
    EXPECT_EQ((std::vector<std::string>{"keepalive 60000", "connected", "ack timer"}), events_);
}

TEST_F(CoreLink, RetainedPublishInTheSameReadAsSubackIsDelivered)
{
    Connect(Publish(kMain, "retained", 0, 0, true));
    EXPECT_EQ((std::vector<std::string>{"retained"}), delivered_);
}

TEST_F(CoreLink, PublishInTheSameReadAsConnackIsKeptForLater)
{
    core_->set_state(mqtt::kWaitConnack);
    // Process stops with kStepDone right after the CONNACK and leaves the SUBACK and the message
    // in the buffer. They are handled once the state is kWaitSuback, without another read;
    // clearing the buffer between the two steps would lose them.
    ASSERT_EQ(mqtt::kStepDone, Feed(Cat({kConnackOk, kSuback, Publish(kMain, "early")})));
    core_->set_state(mqtt::kWaitSuback);
    EXPECT_EQ(mqtt::kNeedMore, Feed({}));
    EXPECT_EQ((std::vector<std::string>{"early"}), delivered_);
}

struct StreamCase {
    const char* name;
    Bytes stream;
    int result;                          // of the last Process
    std::vector<std::string> delivered;  // in order
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreStream : public CoreLink, public ::testing::WithParamInterface<StreamCase> {};

// Checks the last result together with the deliveries, so a case shows both what was passed on and
// whether the connection survives: kNeedMore means that the core goes on reading.
TEST_P(CoreStream, Delivers)
{
    Connect();
    EXPECT_EQ(GetParam().result, Feed(GetParam().stream));
    EXPECT_EQ(GetParam().delivered, delivered_);
}

const std::string k3000(3000, 'x');

// After a broken packet nothing more is delivered, since the start of the next one is no longer
// known. Topics must match in full and in case, and an empty payload is skipped. The size limit is
// 16384 with the header: 3 + 2 + 20 + 16359 just fits, while 3 + 16382 is 16385 and is refused
// from its header, with only 100 bytes of body received.
INSTANTIATE_TEST_SUITE_P(
    Packets, CoreStream,
    ::testing::Values(
        StreamCase{"TwoPublishesInOneRead",
                   Cat({Publish(kMain, "one"), Publish(kMain, "two")}), mqtt::kNeedMore,
                   {"one", "two"}},
        StreamCase{"UnknownTypeThenPublish", Cat({Hex("F0 03 01 02 03"), Publish(kMain, "after")}),
                   mqtt::kNeedMore, {"after"}},
        StreamCase{"UnsubackThenPublish", Cat({Hex("B0 02 00 07"), Publish(kMain, "next")}),
                   mqtt::kNeedMore, {"next"}},
        StreamCase{"LargePublishAssembled", Cat({Publish(kMain, k3000), Publish(kMain, "tail")}),
                   mqtt::kNeedMore, {k3000, "tail"}},
        StreamCase{"Qos2SkippedSessionStays",
                   Cat({Publish(kMain, "q2", 2, 9), Publish(kMain, "plain")}), mqtt::kNeedMore,
                   {"plain"}},
        StreamCase{"OtherTopicsSkipped",
                   Cat({Publish("smart/device/in/dev", "prefix"),
                        Publish("smart/device/in/dev12", "longer"),
                        Publish("SMART/DEVICE/IN/DEV1", "case"), Publish(kExtra, "extra unset"),
                        Publish(kMain, ""), Publish(kMain, "ok")}),
                   mqtt::kNeedMore, {"ok"}},
        StreamCase{"FiveLengthBytesClose", Cat({Hex("30 FF FF FF FF 01"), Publish(kMain, "x")}),
                   mqtt::kErrPacket, {}},
        StreamCase{"TopicLongerThanPacketCloses",
                   Cat({Hex("30 05 00 09 61 62 63"), Publish(kMain, "x")}), mqtt::kErrPacket, {}},
        StreamCase{"Qos1WithoutIdCloses", Cat({Hex("32 02 00 00")}), mqtt::kErrPacket, {}},
        StreamCase{"OversizedPacketCloses", Cat({Hex("30"), RemLen(16382), Bytes(100, 0)}),
                   mqtt::kErrPacket, {}},
        StreamCase{"LargestPacketAccepted",
                   Cat({Publish(kMain, std::string(16384 - 3 - 2 - (sizeof(kMain) - 1), 'y'))}),
                   mqtt::kNeedMore, {std::string(16384 - 3 - 2 - (sizeof(kMain) - 1), 'y')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreLink, AdditionalTopicIsDeliveredToo)
{
    ASSERT_TRUE(core_->SetAdditionalTopic(kExtra));
    // There is one additional topic. A second one is refused and leaves the first in place, as the
    // delivery of "e" shows.
    EXPECT_FALSE(core_->SetAdditionalTopic("/other"));
    Connect();
    Feed(Cat({Publish(kExtra, "e"), Publish(kMain, "m")}));
    EXPECT_EQ((std::vector<std::string>{"e", "m"}), delivered_);
}

// The PUBACK goes out before the callback gets the payload, so a slow callback does not hold it
// back. Its bytes 12 34 repeat the id of the PUBLISH.
TEST_F(CoreLink, Qos1PublishIsAcknowledgedBeforeDelivery)
{
    Connect();
    Feed(Publish(kMain, "hello", 1, 0x1234));
    EXPECT_EQ((std::vector<std::string>{"send 40 02 12 34", "deliver hello"}), events_);
}

// If the PUBACK cannot be written, the message is not handed over, so the application does not act
// on something the broker still counts as unacknowledged. Process itself reports no error here.
TEST_F(CoreLink, FailedAcknowledgementSkipsTheMessage)
{
    Connect();
    send_fails_ = true;
    EXPECT_EQ(mqtt::kNeedMore, Feed(Publish(kMain, "hello", 1, 7)));
    EXPECT_TRUE(delivered_.empty());
}

TEST_F(CoreLink, KeepalivePingAndItsAnswer)
{
    codec_.keepalive = 30;
    Connect();
    core_->KeepaliveDue();
    // The time-out for the answer starts before the ping is written, so an answer that comes at
    // once finds the timer already running.
    EXPECT_EQ((std::vector<std::string>{"respond 42000", "send C0 00"}), events_);
    // Four failures bring the count to 4. The answer sets it to 1 and not to 0, so a link that
    // answers pings loses its long back-off. The answer is also what starts the next keepalive
    // period.
    core_->NextBackoffMs(0);
    core_->NextBackoffMs(0);
    core_->NextBackoffMs(0);
    core_->NextBackoffMs(0);
    ASSERT_EQ(4u, core_->fail_count());
    events_.clear();
    const int stops = respond_stops_;
    Feed(Hex("D0 00"));
    EXPECT_EQ(1u, core_->fail_count());
    EXPECT_GT(respond_stops_, stops);
    EXPECT_EQ((std::vector<std::string>{"keepalive 30000"}), events_);
}

TEST_F(CoreLink, RespondTimeoutClosesOnItsFirstExpiry)
{
    // This core has no hooks at all and is never driven. It exists to show that the count belongs
    // to each core and is not shared between them.
    mqtt_codec_t other_codec{};
    mqtt::Core other(&other_codec, mqtt::CoreEnv{});
    Connect();
    EXPECT_TRUE(core_->RespondExpired());
    EXPECT_TRUE(core_->RespondExpired());
    EXPECT_EQ(2, core_->respond_timeouts());
    EXPECT_EQ(0, other.respond_timeouts());  // each client counts its own
}

// The argument is the test's own vector, so publishes given different vectors can be told apart
// and a callback that runs twice shows as two entries.
void RecordAck(int result, void* arg)
{
    static_cast<std::vector<int>*>(arg)->push_back(result);
}

TEST_F(CoreLink, PubackCompletesTheMatchingPublish)
{
    Connect();
    std::vector<int> a, b;
    ASSERT_EQ(0, core_->Publish("smart/device/out/dev1", 1, Hex("01 02").data(), 2, 0, RecordAck, &a));
    ASSERT_EQ(0, core_->Publish("smart/device/out/dev1", 1, Hex("03").data(), 1, 0, RecordAck, &b));
    ASSERT_EQ(2u, sent_.size());
    // The topic has 21 characters, 0x15. The length 0x1B is 27: 2 + 21 for the topic, 2 for the id
    // and 2 for the payload.
    EXPECT_EQ(Hex("32 1B 00 15") , Bytes(sent_[0].begin(), sent_[0].begin() + 4));
    const uint16_t id_b = mqtt_packet_msg_id(sent_[1].data());
    // Acknowledges the second publish while the first is still open. Only b may complete, so the
    // match goes by id and not by the order of sending.
    Feed(Cat({Hex("40 02"), Bytes{static_cast<uint8_t>(id_b >> 8), static_cast<uint8_t>(id_b)}}));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ((std::vector<int>{0}), b);
}

// A QoS 0 message gets no PUBACK, so a slot for it could end only in a time-out. The callback is
// accepted as an argument, but no slot is taken for it.
TEST_F(CoreLink, Qos0PublishIsNotTracked)
{
    Connect();
    std::vector<int> a;
    ASSERT_EQ(0, core_->Publish("t", 0, Hex("01").data(), 1, 0, RecordAck, &a));
    EXPECT_EQ((std::vector<Bytes>{Hex("30 04 00 01 74 01")}), sent_);
    EXPECT_EQ(0, core_->pending().InUse());
}

// Covers a null topic, a null payload, a zero length and QoS 2. The checks come before any write,
// so nothing is sent.
TEST_F(CoreLink, PublishArgumentsAreChecked)
{
    const uint8_t p = 1;
    EXPECT_EQ(-2, core_->Publish(nullptr, 0, &p, 1, 0, nullptr, nullptr));
    EXPECT_EQ(-2, core_->Publish("t", 0, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(-2, core_->Publish("t", 0, &p, 0, 0, nullptr, nullptr));
    EXPECT_EQ(-2, core_->Publish("t", 2, &p, 1, 0, nullptr, nullptr));
    EXPECT_TRUE(sent_.empty());
}

// Eight tracked publishes fill the table. The ninth is refused before it is written, because its
// PUBACK could not be matched to a callback. Without a callback no slot is needed, so that publish
// still goes out.
TEST_F(CoreLink, AllSlotsInUseRefusesWithoutSending)
{
    Connect();
    std::vector<int> acks;
    const uint8_t p = 1;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(0, core_->Publish("t", 1, &p, 1, 0, RecordAck, &acks));
    sent_.clear();
    EXPECT_EQ(-1, core_->Publish("t", 1, &p, 1, 0, RecordAck, &acks));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(0, core_->Publish("t", 1, &p, 1, 0, nullptr, nullptr));  // untracked still goes
}

// The caller learns of the failure from the -4 alone. Calling the callback as well would end the
// same message twice, and a slot left in use would report it later through its time-out.
TEST_F(CoreLink, FailedWriteFreesTheClaimedSlot)
{
    Connect();
    std::vector<int> acks;
    const uint8_t p = 1;
    send_fails_ = true;
    EXPECT_EQ(-4, core_->Publish("t", 1, &p, 1, 0, RecordAck, &acks));
    EXPECT_EQ(0, core_->pending().InUse());
    EXPECT_TRUE(acks.empty());
}

// The reset already gave the publish's callback the failure: the publish
// reports nothing more, so the caller does not end the message twice.
TEST_F(CoreLink, WriteFailingAfterAResetEndedItsSlotIsReportedOnce)
{
    Connect();
    std::vector<int> acks;
    const uint8_t p = 1;
    send_fails_ = true;
    reset_on_send_ = true;
    // The publish claims its slot, then the send hook resets the table, which calls the callback
    // with the failure, and only then does the write return -1. Publish finds its slot already
    // ended and returns 0 instead of -4.
    EXPECT_EQ(0, core_->Publish("t", 1, &p, 1, 0, RecordAck, &acks));
    EXPECT_EQ((std::vector<int>{MQTT_ERR_NOT_ACKED}), acks);
    EXPECT_EQ(0, core_->pending().InUse());
}

TEST_F(CoreLink, UnansweredPublishTimesOutAfterFifteenSeconds)
{
    Connect();
    std::vector<int> acks;
    const uint8_t p = 1;
    ASSERT_EQ(0, core_->Publish("t", 1, &p, 1, 0, RecordAck, &acks));
    // A time-out of 0 selects the default of 15 seconds. Sent at 1000, the publish is still open
    // at 15999 and ends at exactly 16000, so the limit itself counts as expired. A single time-out
    // does not ask for the connection to be closed.
    now_ms_ += 14999;
    EXPECT_FALSE(core_->AckTick());
    EXPECT_TRUE(acks.empty());
    now_ms_ += 1;
    EXPECT_FALSE(core_->AckTick());
    EXPECT_EQ((std::vector<int>{MQTT_ERR_NOT_ACKED}), acks);
}

// All three expire at the same moment, but each tick ends only one, so the result is checked tick
// by tick. true tells the caller to close the connection, and that comes with the third time-out
// in a row.
TEST_F(CoreLink, ThirdTimeoutInARowCloses)
{
    Connect();
    std::vector<int> acks;
    const uint8_t p = 1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, core_->Publish("t", 1, &p, 1, 2, RecordAck, &acks));
    now_ms_ += 2000;
    EXPECT_FALSE(core_->AckTick());  // one slot per tick
    EXPECT_FALSE(core_->AckTick());
    EXPECT_TRUE(core_->AckTick());
    EXPECT_EQ(3u, acks.size());
}

// Two time-outs, an acknowledged publish, then two more. Without the reset the third time-out
// overall would return true and close a link that has just proved to work.
TEST_F(CoreLink, PubackBetweenTimeoutsResetsTheCount)
{
    Connect();
    std::vector<int> acks;
    const uint8_t p = 1;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, core_->Publish("t", 1, &p, 1, 1, RecordAck, &acks));
    now_ms_ += 1000;
    EXPECT_FALSE(core_->AckTick());
    EXPECT_FALSE(core_->AckTick());
    ASSERT_EQ(0, core_->Publish("t", 1, &p, 1, 1, RecordAck, &acks));
    // The id just used is one below the codec's next one. The high byte can be written as 0
    // because only a few ids have been handed out.
    Feed(Cat({Hex("40 02"), Bytes{0, static_cast<uint8_t>(codec_.next_msg_id - 1)}}));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, core_->Publish("t", 1, &p, 1, 1, RecordAck, &acks));
    now_ms_ += 1000;
    EXPECT_FALSE(core_->AckTick());
    EXPECT_FALSE(core_->AckTick());
    EXPECT_EQ((std::vector<int>{-926, -926, 0, -926, -926}), acks);
}

// A reset reports the failure once for each open publish and frees the slots. The broker test
// relies on this when the connection is lost, so that no publish is carried over to the next
// socket.
TEST_F(CoreLink, ResetEndsEveryPendingPublish)
{
    Connect();
    std::vector<int> acks;
    const uint8_t p = 1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, core_->Publish("t", 1, &p, 1, 0, RecordAck, &acks));
    core_->pending().Reset();
    EXPECT_EQ((std::vector<int>{-926, -926, -926}), acks);
    EXPECT_EQ(0, core_->pending().InUse());
}

// failures_before is the number of back-offs already taken, so the case measures the one after
// them. random is the raw value, before it is reduced to the allowed range.
struct BackoffCase {
    int failures_before;
    uint32_t random;
    uint32_t expected_ms;
};

void PrintTo(const BackoffCase& c, std::ostream* os)
{
    *os << c.failures_before << " failures, random " << c.random;
}

class CoreBackoff : public CoreLink, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(CoreBackoff, Sleep)
{
    // Only the number of earlier calls matters here; their random value of 0 has no effect on the
    // later result.
    for (int i = 0; i < GetParam().failures_before; ++i) core_->NextBackoffMs(0);
    EXPECT_EQ(GetParam().expected_ms, core_->NextBackoffMs(GetParam().random));
}

// The sleep is 1000 ms plus a random part whose range grows with the failures. The first time the
// range is 6000, so 5999 gives 6999 and 6000 wraps to 1000. After one failure 6999 still fits and
// gives 7999. In the last case 1000 + 299999 would be 300999, and the result is held at 300000.
INSTANTIATE_TEST_SUITE_P(Failures, CoreBackoff,
                         ::testing::Values(BackoffCase{0, 0, 1000}, BackoffCase{0, 5999, 6999},
                                           BackoffCase{0, 6000, 1000},
                                           BackoffCase{1, 6999, 7999},
                                           BackoffCase{299, 299999, 300000}));

}  // namespace
