// The MQTT client against the scripted fake broker: byte sequences that a
// real broker never sends, judged by what the client delivers and by what
// the broker saw (its packets, and whether it closed the connection).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mqtt_live.h"
#include "mqtt_test_util.h"
#include "peers.h"

namespace {

const char kMain[] = "smart/device/in/dev1";

// Joins the steps of each connection into the JSON text the broker process reads: an outer array
// of connections, each an array of steps. One connection with steps a and b gives [[a,b]]; the
// steps are pasted in unquoted, so each must already be valid JSON.
std::string Script(const std::vector<std::vector<std::string>>& conns)
{
    std::string s = "[";
    for (size_t c = 0; c < conns.size(); ++c) {
        s += c ? ",[" : "[";
        for (size_t i = 0; i < conns[c].size(); ++i) s += (i ? "," : "") + conns[c][i];
        s += "]";
    }
    return s + "]";
}

std::string Send(const Bytes& b)
{
    return "{\"send\":\"" + ToHex(b) + "\"}";
}
const std::string kExpectConnect = "{\"expect\":\"10\"}";
// Steps name only the first byte of the packet to wait for: 82 is SUBSCRIBE, C0 is PINGREQ, and 40
// further down is PUBACK.
const std::string kExpectSubscribe = "{\"expect\":\"82\"}";
const std::string kExpectPing = "{\"expect\":\"C0\"}";
const std::string kExpectClose = "{\"expect_close\":10}";
const Bytes kConnackOk = Hex("20 02 00 00");
// Acknowledges packet id 1 and grants QoS 0.
const Bytes kSuback = Hex("90 03 00 01 00");

// Runs the Python broker as a child process and talks to it through files in a private directory:
// the script goes in, the port and the log come out.
class FakeBroker {
 public:
    explicit FakeBroker(const std::string& script)
    {
        // mkdtemp fills in the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/bellcam-mqttfake-XXXXXX";
        dir_ = mkdtemp(tmpl);
        WriteFile(dir_ + "/script.json", script);
        const std::string py = std::string(getenv("BELLCAM_SOURCE_DIR") ? getenv("BELLCAM_SOURCE_DIR") : ".") +
                               "/tests/kavo_middleware/mqtt/fake_broker.py";
        // The script file must be complete before this start. The -B flag keeps Python from
        // leaving bytecode files in the source tree.
        proc_.Start({"python3", "-B", py, dir_ + "/port", dir_ + "/log", dir_ + "/script.json"},
                    dir_ + "/stderr");
        // A loaded machine can take seconds to start an interpreter.
        if (!Eventually([this] { return std::filesystem::exists(dir_ + "/port"); }, 30000)) {
            ADD_FAILURE() << "fake broker gave no port; its stderr:\n" << ReadFile(dir_ + "/stderr");
        }
        // With no port file the text is empty and atoi yields 0, which the test checks before it
        // creates a client.
        port_ = atoi(ReadFile(dir_ + "/port").c_str());
    }
    ~FakeBroker()
    {
        // The process must be gone before its directory is removed, or it could still write there.
        proc_.Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    std::string Log() const { return ReadFile(dir_ + "/log"); }
    // Reads the log file again on every call, so it can be polled while the broker is running.
    bool Saw(const std::string& line) const { return Log().find(line) != std::string::npos; }

 private:
    Process proc_;
    std::string dir_;
    int port_ = 0;
};

struct FakeCase {
    const char* name;
    std::vector<std::string> steps;        // of the first connection, after CONNECT
    std::vector<std::string> delivered;
    // Searched for as a substring of the whole log; the test waits for it before it compares the
    // deliveries.
    const char* broker_end;                // the broker's last line for connection 0
};

void PrintTo(const FakeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FakeBrokerFaults : public ::testing::TestWithParam<FakeCase> {
 protected:
    // The recorder is shared by the whole process, so deliveries of an earlier case must be
    // cleared.
    void SetUp() override
    {
        StartSdkServices();
        Rec().Reset();
    }
};

// Each case ends with the client either still talking (its next ping
// arrives: "conn 0 done") or having closed the connection ("conn 0 closed").
TEST_P(FakeBrokerFaults, Outcome)
{
    std::vector<std::string> first = {kExpectConnect};
    first.insert(first.end(), GetParam().steps.begin(), GetParam().steps.end());
    FakeBroker broker(Script({first}));
    ASSERT_GT(broker.port(), 0);
    ClientSpec spec;
    spec.port = broker.port();
    spec.topic = kMain;
    spec.client_id = spec.user = "dev1";
    spec.password = "0123456789abcdef";
    // One second makes the client's ping come soon, which the scripts that end in a PINGREQ step
    // wait for.
    spec.keepalive_s = 1;
    // Declared after the broker, so it is destroyed first and the client is released while the
    // broker process can still be there.
    LiveClient client(spec);
    ASSERT_EQ(0, client.create_result());
    const std::string end = GetParam().broker_end;
    ASSERT_TRUE(Eventually([&] { return broker.Saw(end); }, 30000)) << broker.Log();
    // The CONNECT as the broker received it: "MQIsdp" level 3, user name,
    // password and clean session, keep-alive 1 s.
    EXPECT_EQ(GetParam().delivered, Rec().Delivered()) << broker.Log();
    // The newline makes the match cover the whole logged packet: extra bytes after the password
    // would fail.
    EXPECT_TRUE(broker.Saw("conn 0 recv 102A00064D514973647003C20001000464657631000464657631001030313233343536373839616263646566\n")) << broker.Log();
}

// Only a fixed header: 16382 encodes as FE 7F, and 3 header bytes plus 16382 make 16385. No body
// is ever sent, so the client has to close on the announced length alone.
const std::string k16385Head = ToHex(Cat({Hex("30"), RemLen(16385 - 3)}));

// The surviving cases put a good PUBLISH after the odd input, to show that the stream is still in
// step: F0 03 is skipped with its 3 bytes, and a QoS 2 message is dropped without ending the
// session. In the closing cases "lost" must not be delivered. 30 FF FF FF FF 01 needs a fifth
// length byte where MQTT allows four, and 00 40 claims a 64-byte topic with 3 bytes left in the
// packet.
INSTANTIATE_TEST_SUITE_P(
    Bytes, FakeBrokerFaults,
    ::testing::Values(
        FakeCase{"ConnackSplitOneAndThree",
                 {Send(Hex("20")), "{\"sleep\":0.3}", Send(Hex("02 00 00")), kExpectSubscribe,
                  Send(kSuback), Send(Publish(kMain, "ok")), kExpectPing},
                 {"ok"}, "conn 0 done"},
        FakeCase{"UnknownTypeThenPublishInOneSegment",
                 {Send(kConnackOk), kExpectSubscribe, Send(kSuback),
                  Send(Cat({Hex("F0 03 01 02 03"), Publish(kMain, "after")})), kExpectPing},
                 {"after"}, "conn 0 done"},
        FakeCase{"RetainedPublishRightAfterSuback",
                 {Send(kConnackOk), kExpectSubscribe,
                  Send(Cat({kSuback, Publish(kMain, "retained", 0, 0, true)})), kExpectPing},
                 {"retained"}, "conn 0 done"},
        FakeCase{"Qos1AcknowledgedAndDelivered",
                 {Send(kConnackOk), kExpectSubscribe, Send(kSuback),
                  Send(Publish(kMain, "one", 1, 0x0102)), "{\"expect\":\"40\"}", kExpectPing},
                 {"one"}, "conn 0 recv 40020102\n"},
        FakeCase{"Qos2SkippedSessionStays",
                 {Send(kConnackOk), kExpectSubscribe, Send(kSuback),
                  Send(Publish(kMain, "two", 2, 5)), Send(Publish(kMain, "zero")), kExpectPing},
                 {"zero"}, "conn 0 done"},
        FakeCase{"FiveContinuationBytesClose",
                 {Send(kConnackOk), kExpectSubscribe, Send(kSuback),
                  Send(Cat({Hex("30 FF FF FF FF 01"), Publish(kMain, "lost")})), kExpectClose},
                 {}, "conn 0 closed"},
        FakeCase{"TopicLengthPastThePacketCloses",
                 {Send(kConnackOk), kExpectSubscribe, Send(kSuback),
                  Send(Cat({Hex("30 05 00 40 61 62 63"), Publish(kMain, "lost")})), kExpectClose},
                 {}, "conn 0 closed"},
        FakeCase{"PacketOf16385BytesCloses",
                 {Send(kConnackOk), kExpectSubscribe, Send(kSuback),
                  "{\"send\":\"" + k16385Head + "\"}", kExpectClose},
                 {}, "conn 0 closed"},
        FakeCase{"RefusedConnectCloses", {Send(Hex("20 02 00 05")), kExpectClose}, {},
                 "conn 0 closed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
