// The MQTT codec as byte tables: packets the builders must produce exactly,
// and received packets the parsers must read (or refuse) within their own
// length.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "mqtt_codec.h"
#include "mqtt_fuzz_stream.h"
#include "mqtt_parse_one.h"
#include "mqtt_test_util.h"

namespace {

// Each call of the send hook adds one entry, so the number of entries is the number of writes. The
// tests rely on a builder handing over its packet in a single write.
struct Capture {
    std::vector<Bytes> packets;
    int short_by = 0;  // the hook reports this many bytes fewer than asked
};

// The bytes are stored in full even when a short write is reported, so short_by changes only what
// the codec is told. With short_by 1 a two-byte ping returns 1.
int CaptureSend(void* ctx, const uint8_t* buf, uint32_t len)
{
    auto* c = static_cast<Capture*>(ctx);
    c->packets.emplace_back(buf, buf + len);
    return static_cast<int>(len) - c->short_by;
}

class Codec : public ::testing::Test {
 protected:
    void SetUp() override
    {
        mqtt_codec_init(&ctx_, "c");
        ctx_.sock_ctx = &cap_;
        ctx_.send = CaptureSend;
    }
    // Valid only after a successful send; on an empty list back() would be undefined. The tests
    // assert the builder's result first.
    const Bytes& Last() { return cap_.packets.back(); }

    mqtt_codec_t ctx_{};
    Capture cap_;
};

TEST(CodecInit, Defaults)
{
    mqtt_codec_t ctx;
    // The struct is filled with 0x55 so that a field the init function forgets shows up as garbage
    // instead of passing as zero.
    memset(&ctx, 0x55, sizeof(ctx));
    mqtt_codec_init(&ctx, nullptr);
    EXPECT_STREQ("emqtt", ctx.client_id);
    EXPECT_STREQ("", ctx.user_name);
    EXPECT_STREQ("", ctx.password);
    EXPECT_EQ(300, ctx.keepalive);
    EXPECT_EQ(1, ctx.next_msg_id);
    EXPECT_EQ(1, ctx.clean_session);
}

TEST(CodecInit, AuthKeepsStoredValuesForEmptyOnesAndCutsLongOnes)
{
    mqtt_codec_t ctx;
    // Sixty characters go in and 49 are kept, so an overlong id is cut and still terminated. The
    // password is cut in the same way, from 19 characters to 16.
    mqtt_codec_init(&ctx, std::string(60, 'i').c_str());
    EXPECT_EQ(std::string(49, 'i'), ctx.client_id);
    mqtt_codec_set_auth(&ctx, "user", "0123456789abcdefXYZ");
    EXPECT_STREQ("0123456789abcdef", ctx.password);
    // An empty string and a null pointer both mean "leave as it is". A stored name or password
    // therefore cannot be erased through this call.
    mqtt_codec_set_auth(&ctx, "", nullptr);
    EXPECT_STREQ("user", ctx.user_name);
    EXPECT_STREQ("0123456789abcdef", ctx.password);
}

TEST(CodecInit, MessageIdsAdvanceOnlyForQos1And2AndWrap)
{
    mqtt_codec_t ctx;
    mqtt_codec_init(&ctx, "c");
    // The id starts at 99 so that the 0 for QoS 0 is seen to be written. The next call returns 1,
    // which shows that QoS 0 did not use up an id.
    uint16_t id = 99;
    mqtt_next_msg_id(&ctx, 0, &id);
    EXPECT_EQ(0, id);
    mqtt_next_msg_id(&ctx, 1, &id);
    EXPECT_EQ(1, id);
    mqtt_next_msg_id(&ctx, 2, &id);
    EXPECT_EQ(2, id);
    ctx.next_msg_id = 0xFFFF;
    mqtt_next_msg_id(&ctx, 1, &id);
    EXPECT_EQ(0xFFFF, id);
    EXPECT_EQ(0, ctx.next_msg_id);
}

// The length 0x15 is 21: 12 bytes of fixed fields (a 2-byte length, the 6-letter protocol name,
// version, flags and 2 bytes of keepalive), then 3 bytes each for client id, user and password.
// The flags C2 are user 80, password 40 and clean session 02; 00 3C is the keepalive of 60.
TEST_F(Codec, ConnectGoldenBytes)
{
    mqtt_codec_set_auth(&ctx_, "u", "p");
    mqtt_codec_set_keepalive(&ctx_, 60);
    ASSERT_EQ(1, mqtt_send_connect(&ctx_));
    EXPECT_EQ(ToHex(Hex("10 15 00 06 4D 51 49 73 64 70 03 C2 00 3C 00 01 63 00 01 75 00 01 70")),
              ToHex(Last()));
}

// The empty password leaves the stored one as init set it, which is also empty. The packet then
// drops the password field altogether: the length is 12 + 3 + 3 = 18 = 0x12, and the flags lose
// the 40 bit to become 82.
TEST_F(Codec, ConnectWithoutPasswordSetsOnlyTheUserFlag)
{
    mqtt_codec_set_auth(&ctx_, "u", "");
    mqtt_codec_set_keepalive(&ctx_, 60);
    ASSERT_EQ(1, mqtt_send_connect(&ctx_));
    EXPECT_EQ(ToHex(Hex("10 12 00 06 4D 51 49 73 64 70 03 82 00 3C 00 01 63 00 01 75")),
              ToHex(Last()));
}

// A write that takes fewer bytes than asked counts as a failure, even if only one is missing. The
// codes differ by builder: -6 for CONNECT, -4 for PUBLISH and -1 for the others here.
// Core::Publish returns the same -4 when its write fails.
TEST_F(Codec, ShortWritesAreReported)
{
    cap_.short_by = 1;
    EXPECT_EQ(-6, mqtt_send_connect(&ctx_));
    EXPECT_EQ(-1, mqtt_ping(&ctx_));
    EXPECT_EQ(-1, mqtt_disconnect(&ctx_));
    EXPECT_EQ(-1, mqtt_send_puback(&ctx_, 1));
    EXPECT_EQ(-4, mqtt_pub_msg_with_qos(&ctx_, "t", Hex("01").data(), 1, 0, 0, 0));
    EXPECT_EQ(-1, mqtt_single_topic_subscribe(&ctx_, "t", nullptr));
}

TEST_F(Codec, FixedPackets)
{
    ASSERT_EQ(1, mqtt_ping(&ctx_));
    ASSERT_EQ(1, mqtt_disconnect(&ctx_));
    // The two id bytes differ so that a swapped order would show; ids go out high byte first.
    ASSERT_EQ(1, mqtt_send_puback(&ctx_, 0xBEEF));
    EXPECT_EQ((std::vector<Bytes>{Hex("C0 00"), Hex("E0 00"), Hex("40 02 BE EF")}), cap_.packets);
}

// Subscribe and unsubscribe draw ids from one counter, hence 0102, 0103 and 0104. The first length
// is 11: 2 for the id, 4 for "a" and 5 for "bc", where each topic has 2 length bytes, its text and
// a QoS byte. UNSUBSCRIBE carries no QoS byte, so the same topic "bc" gives 6 instead of 7.
TEST_F(Codec, SubscribeAndUnsubscribeGoldenBytes)
{
    ctx_.next_msg_id = 0x0102;
    const char* topics[] = {"a", "bc"};
    uint16_t id = 0;
    ASSERT_EQ(1, mqtt_multi_topics_subscribe(&ctx_, 2, topics, &id));
    EXPECT_EQ(0x0102, id);
    EXPECT_EQ(ToHex(Hex("82 0B 01 02 00 01 61 00 00 02 62 63 00")), ToHex(Last()));
    ASSERT_EQ(1, mqtt_single_topic_subscribe(&ctx_, "bc", &id));
    EXPECT_EQ(ToHex(Hex("82 07 01 03 00 02 62 63 00")), ToHex(Last()));
    ASSERT_EQ(1, mqtt_single_topic_unsubscribe(&ctx_, "bc", &id));
    EXPECT_EQ(0x0104, id);
    EXPECT_EQ(ToHex(Hex("A2 06 01 04 00 02 62 63")), ToHex(Last()));
}

TEST_F(Codec, SubscribeArgumentsAreChecked)
{
    // The null stands in second place, so the list has to be checked before a packet is written.
    // The empty capture at the end confirms that no partial packet went out.
    const char* with_null[] = {"a", nullptr};
    EXPECT_EQ(-1, mqtt_multi_topics_subscribe(&ctx_, 2, with_null, nullptr));
    EXPECT_EQ(-1, mqtt_multi_topics_subscribe(&ctx_, 0, with_null, nullptr));
    EXPECT_EQ(-1, mqtt_multi_topics_subscribe(&ctx_, 1, nullptr, nullptr));
    EXPECT_TRUE(cap_.packets.empty());
}

TEST_F(Codec, LongSubscribeCarriesTwoLengthBytes)
{
    // The 200 characters push the remaining length past 127, the most that one length byte can
    // hold. 205 is 1 * 128 + 77; the low seven bits go first with the continuation bit set, 77 +
    // 128 = 0xCD, followed by 01.
    const std::string topic(200, 't');
    const char* topics[] = {topic.c_str()};
    ASSERT_EQ(1, mqtt_multi_topics_subscribe(&ctx_, 1, topics, nullptr));
    // 2 id + 2 length + 200 topic + 1 QoS = 205 = CD 01
    ASSERT_EQ(1u + 2 + 205, Last().size());
    EXPECT_EQ(ToHex(Hex("82 CD 01 00 01 00 C8")), ToHex(Bytes(Last().begin(), Last().begin() + 7)));
    size_t len = 0;
    EXPECT_EQ(1, mqtt_packet_frame(Last().data(), Last().size(), &len));
    EXPECT_EQ(Last().size(), len);
}

struct PubCase {
    const char* name;
    uint32_t payload_len;
    int qos;
    int retain;
    const char* head;  // the packet's first bytes
};

// gtest finds this overload by its name and argument type and prints the case's name in messages,
// in place of a dump of the struct's bytes.
void PrintTo(const PubCase& c, std::ostream* os)
{
    *os << c.name;
}

class CodecPublish : public Codec, public ::testing::WithParamInterface<PubCase> {};

// Builds a packet, compares its first bytes with the table, then reads it back with the parsers.
// The second half catches a builder and a parser that disagree on where the payload starts, which
// the head alone does not show for the longer cases.
TEST_P(CodecPublish, Bytes)
{
    const PubCase& c = GetParam();
    const Bytes payload(c.payload_len, 0xA5);
    // The id 0x0A0B is passed in every case, also for QoS 0, so an id written where none belongs
    // would shift the payload in the expected bytes.
    ASSERT_EQ(1, mqtt_pub_msg_with_qos(&ctx_, "tp", payload.data(), c.payload_len, c.retain, c.qos,
                                       0x0A0B));
    const Bytes head = Hex(c.head);
    ASSERT_GE(Last().size(), head.size());
    EXPECT_EQ(ToHex(head), ToHex(Bytes(Last().begin(), Last().begin() + head.size())));
    size_t len = 0;
    ASSERT_EQ(1, mqtt_packet_frame(Last().data(), Last().size(), &len));
    EXPECT_EQ(Last().size(), len);
    const uint8_t* p = nullptr;
    EXPECT_EQ(c.payload_len, mqtt_pub_payload_ref(Last().data(), &p));
    EXPECT_EQ(payload, Bytes(p, p + c.payload_len));
}

// Topic part "tp" is 4 bytes, 6 with an id.
INSTANTIATE_TEST_SUITE_P(
    Lengths, CodecPublish,
    ::testing::Values(PubCase{"Qos0", 3, 0, 0, "30 07 00 02 74 70 A5"},
                      PubCase{"Qos0IgnoresTheId", 1, 0, 0, "30 05 00 02 74 70 A5"},
                      PubCase{"Qos1CarriesTheId", 1, 1, 0, "32 07 00 02 74 70 0A 0B A5"},
                      PubCase{"Qos2CarriesTheId", 1, 2, 0, "34 07 00 02 74 70 0A 0B A5"},
                      PubCase{"OtherQosIsSentAsQos0", 1, 3, 0, "30 05 00 02 74 70 A5"},
                      PubCase{"Retain", 1, 0, 1, "31 05"},
                      PubCase{"Body127", 123, 0, 0, "30 7F 00 02"},
                      PubCase{"Body128", 124, 0, 0, "30 80 01 00 02"},
                      PubCase{"Body16383", 16379, 0, 0, "30 FF 7F 00 02"}),
    [](const auto& info) { return std::string(info.param.name); });

// The topic part takes 4 bytes, so a payload of 16379 gives a body of 16383, the most that two
// length bytes can express and the last case of the table above. 16380 is the first size beyond
// it. It is refused outright and not cut.
TEST_F(Codec, PublishAboveTheLimitIsRefusedAndNothingWritten)
{
    for (uint32_t n : {16380u, 20000u}) {
        const Bytes payload(n, 1);
        EXPECT_EQ(MQTT_ERR_TOO_LONG,
                  mqtt_pub_msg_with_qos(&ctx_, "tp", payload.data(), n, 0, 0, 0)) << n;
    }
    EXPECT_TRUE(cap_.packets.empty());
}

// A result of 1 means a whole packet is there, 0 that more bytes are needed and -1 that the length
// field is broken. len is the size of the whole packet with its header, or 0 while the length
// bytes do not yet give it.
struct FrameCase {
    const char* name;
    const char* bytes;
    int result;
    size_t len;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class CodecFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CodecFrame, Result)
{
    const Bytes b = Hex(GetParam().bytes);
    // Starting from 99 shows that len is written in each case, also when the answer is 0.
    size_t len = 99;
    EXPECT_EQ(GetParam().result, mqtt_packet_frame(b.data(), b.size(), &len));
    EXPECT_EQ(GetParam().len, len);
}

// ConnackPart already reports 4 with three bytes present, because the length field is complete.
// TwoLengthBytes is 128 for the body plus 3 for the header, 131. ConnackAndMore must report 4 and
// not 5, since the last byte starts the next packet. FourLengthBytes is the largest legal length,
// 268435455 plus 5 header bytes; a fifth length byte is an error.
INSTANTIATE_TEST_SUITE_P(
    Streams, CodecFrame,
    ::testing::Values(FrameCase{"Empty", "", 0, 0}, FrameCase{"TypeOnly", "20", 0, 0},
                      FrameCase{"ConnackPart", "20 02 00", 0, 4},
                      FrameCase{"Connack", "20 02 00 00", 1, 4},
                      FrameCase{"ConnackAndMore", "20 02 00 00 90", 1, 4},
                      FrameCase{"LengthContinues", "30 80", 0, 0},
                      FrameCase{"TwoLengthBytes", "30 80 01", 0, 131},
                      FrameCase{"FourLengthBytes", "30 FF FF FF 7F", 0, 268435460},
                      FrameCase{"FiveLengthBytes", "30 FF FF FF FF 01", -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The functions take the packet from its type byte. C1 02 is 65 + 2 * 128 = 321, and 80 80 04 is 4
// * 16384 = 65536, as each further byte weighs 128 times the one before.
TEST(CodecParse, RemainingLength)
{
    EXPECT_EQ(321u, mqtt_rem_len_value(Hex("30 C1 02").data()));
    EXPECT_EQ(2, mqtt_rem_len_size(Hex("30 C1 02").data()));
    EXPECT_EQ(1, mqtt_rem_len_size(Hex("30 7F").data()));
    EXPECT_EQ(65536u, mqtt_rem_len_value(Hex("30 80 80 04").data()));
    EXPECT_EQ(3, mqtt_rem_len_size(Hex("30 80 80 04").data()));
    EXPECT_EQ(4, mqtt_rem_len_size(Hex("30 80 80 80 01").data()));
}

struct IdCase {
    const char* name;
    Bytes pkt;
    uint16_t id;
};

void PrintTo(const IdCase& c, std::ostream* os)
{
    *os << c.name;
}

class CodecMsgId : public ::testing::TestWithParam<IdCase> {};

TEST_P(CodecMsgId, Value)
{
    EXPECT_EQ(GetParam().id, mqtt_packet_msg_id(GetParam().pkt.data()));
}

// 0 stands for "no id". An acknowledgement has its id right after the header, but in a PUBLISH it
// follows the topic: for "top" it starts at byte 7. In the last case the topic claims 5 bytes of a
// 4-byte body, so there is no place to read an id from and the result must be 0.
INSTANTIATE_TEST_SUITE_P(
    Packets, CodecMsgId,
    ::testing::Values(IdCase{"Suback", Hex("90 03 12 34 00"), 0x1234},
                      IdCase{"Puback", Hex("40 02 00 07"), 7},
                      IdCase{"Unsuback", Hex("B0 02 AB CD"), 0xABCD},
                      IdCase{"Qos0Publish", Publish("t", "x"), 0},
                      IdCase{"Qos1Publish", Publish("top", "x", 1, 0x4242), 0x4242},
                      IdCase{"Connack", Hex("20 02 00 00"), 0},
                      IdCase{"Pingresp", Hex("D0 00"), 0},
                      IdCase{"PubackWithoutId", Hex("40 00"), 0},
                      IdCase{"Qos1TopicPastThePacket", Hex("32 04 00 05 61 62"), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodecParse, PublishFields)
{
    // QoS 1 puts two id bytes between topic and payload, and the payload reference has to skip
    // them. Both references point into the packet without a terminator, so the strings are built
    // with their lengths.
    const Bytes pkt = Publish("a/b", "hello", 1, 3);
    const uint8_t* topic = nullptr;
    const uint8_t* payload = nullptr;
    ASSERT_EQ(3, mqtt_pub_topic_ref(pkt.data(), &topic));
    EXPECT_EQ("a/b", std::string(reinterpret_cast<const char*>(topic), 3));
    ASSERT_EQ(5u, mqtt_pub_payload_ref(pkt.data(), &payload));
    EXPECT_EQ("hello", std::string(reinterpret_cast<const char*>(payload), 5));
}

TEST(CodecParse, FieldsPastThePacketAreRefused)
{
    // Each packet is complete by its own length; what follows it is the
    // next packet's data and must never be taken as this one's.
    const std::vector<Bytes> bad = {
        Hex("30 05 00 09 61 62 63  61 62 63 64 65 66 67 68"),  // topic longer than the packet
        Hex("30 01 00  00 00"),                                // length field cut
        Hex("32 03 00 01 61  00 07"),                          // QoS 1 id cut
        Hex("40 02 00 07"),                                    // not a PUBLISH
    };
    for (const Bytes& b : bad) {
        // The pointer starts as a value that is neither null nor usable, so the test can tell that
        // a refusal sets it to null and does not just leave it alone.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(1);
        EXPECT_EQ(0, mqtt_pub_topic_ref(b.data(), &p)) << ToHex(b);
        EXPECT_EQ(nullptr, p);
        p = reinterpret_cast<const uint8_t*>(1);
        EXPECT_EQ(0u, mqtt_pub_payload_ref(b.data(), &p)) << ToHex(b);
        EXPECT_EQ(nullptr, p);
    }
}

TEST(CodecSeeds, EverySeedParsesWithinItsBytes)
{
    const std::string dir = std::string(getenv("BELLCAM_SOURCE_DIR") ? getenv("BELLCAM_SOURCE_DIR")
                                                                      : ".") +
                            "/tests/fuzz/mqtt_packet/seeds";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d) << dir;
    int seeds = 0;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..", which cannot be read as files, and hidden files along with them.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        const Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // An exact-size copy, so reading past it shows under ASan.
        auto exact = std::make_unique<uint8_t[]>(std::max<size_t>(b.size(), 1));
        std::copy(b.begin(), b.end(), exact.get());
        // A seed may be malformed, so a refusal with -1 passes. The stream call below has no
        // result to compare and is there to run the same bytes through the other reading path.
        const int rc = MqttParseOne(exact.get(), b.size());
        EXPECT_GE(rc, -1) << e->d_name;
        MqttFeedStream(exact.get(), b.size());
        ++seeds;
    }
    closedir(d);
    // An empty or wrong directory would let the loop pass without testing anything, so at least 11
    // seeds are required.
    EXPECT_GT(seeds, 10);
}

}  // namespace
