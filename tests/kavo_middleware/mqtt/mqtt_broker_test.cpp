// The MQTT client against mosquitto with a password file and an ACL, on
// its plain and its TLS listener (test CA). The cloud's side is played by
// mosquitto_pub and mosquitto_sub; the broker's own log shows what reached
// it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "kavo_tls.h"
#include "mosquitto_broker.h"
#include "mqtt_core.h"
#include "mqtt_live.h"
#include "peers.h"
#include "shifted_clock.h"

namespace {

const std::string kId = "dev1";
const std::string kSecKey = "k3y-of-dev1";
const std::string kMain = "smart/device/in/dev1";
const std::string kExtra = "/av/d/dev1";
const std::string kOut = "smart/device/out/dev1";

// Without the variable the path falls back to ".", so the proxy script is then found only when the
// test runs from the top of the source tree.
std::string SourceDir()
{
    return getenv("BELLCAM_SOURCE_DIR") ? getenv("BELLCAM_SOURCE_DIR") : ".";
}

// The device's broker password: hex of bytes 4..11 of MD5(secKey), as
// Python's hashlib computes it.
std::string DevicePassword()
{
    // The slice [8:24] takes 16 hex digits, two for each of bytes 4 to 11. The end='' keeps
    // print's newline out of the captured password. kSecKey is put into the shell command
    // unquoted, so it has to stay free of spaces and shell characters.
    return command_output("python3 -c \"import hashlib,sys;"
                          "print(hashlib.md5(sys.argv[1].encode()).hexdigest()[8:24],end='')\" " +
                          kSecKey);
}

// The n-th denial count the client reported.
int Denial(size_t n)
{
    // The recorder is filled from the client's side while the test reads it, hence the lock. A
    // missing entry gives -1, which matches no real count, so a test fails on the comparison
    // instead of reading past the vector.
    std::lock_guard<std::mutex> lk(Rec().mu);
    return n < Rec().denials.size() ? Rec().denials[n] : -1;
}

// Each test gets its own broker with one device account. The client lives in the test body, so it
// is destroyed before TearDown runs and before the broker member goes away.
class Broker : public ::testing::Test {
 protected:
    void SetUp() override
    {
        StartSdkServices();
        // The recorder is shared by the tests in this process. Without the reset, counts such as
        // connected or "cb ack" would carry over and satisfy a wait too early.
        Rec().Reset();
        ASSERT_TRUE(mosq_.Start({{kId, DevicePassword(), DeviceAcl(kId)}})) << "mosquitto, mosquitto_passwd and openssl are needed "
                                      "(scripts/setup installs them)";
        const std::string pem = ReadFile(TestPki().ca_pem);
        // The root CA is set without a client handle, so it is not tied to one connection. It has
        // to be in place before a TLS client connects, and TearDown clears it again.
        ASSERT_EQ(0, kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
    }
    void TearDown() override { kavo_tls_set_root_ca(nullptr, 0); }

    ClientSpec Spec(bool tls)
    {
        ClientSpec s;
        s.host = tls ? "localhost" : "127.0.0.1";
        s.port = tls ? mosq_.tls_port() : mosq_.plain_port();
        s.tls = tls ? 1 : 0;
        s.topic = kMain;
        s.client_id = s.user = kId;
        s.password = DevicePassword();
        return s;
    }
    // Waits for at least n accepted connects since the reset, so Connected(2) means one reconnect.
    // The lock is taken anew for each poll; holding it across the wait would block the callbacks
    // that raise the count.
    static bool Connected(int n, int timeout_ms = 30000)
    {
        return Eventually([n] {
            std::lock_guard<std::mutex> lk(Rec().mu);
            return Rec().connected >= n;
        }, timeout_ms);
    }

    Mosquitto mosq_;
};

class BrokerListeners : public Broker, public ::testing::WithParamInterface<bool> {};

TEST_P(BrokerListeners, ConnectsSubscribesAndExchangesMessages)
{
    // Both messages are stored on the broker before the client exists, so they can reach it only
    // as a result of its subscriptions. One per topic shows that both subscriptions took effect.
    ASSERT_TRUE(mosq_.Pub(kMain, "-r -m retained-main"));
    ASSERT_TRUE(mosq_.Pub(kExtra, "-r -m retained-extra"));
    ClientSpec spec = Spec(GetParam());
    spec.extra_topic = kExtra;
    LiveClient client(spec);
    ASSERT_EQ(0, client.create_result());
    ASSERT_TRUE(Connected(1)) << mosq_.LogCount("CONNACK");
    EXPECT_EQ(1, mqtt_client_get_status(client.h()));

    std::string big(3000, '\0');
    // The repeating alphabet makes a lost, doubled or shifted piece of the 3000 bytes show up in
    // the comparison, which a single repeated character would hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
    WriteFile(mosq_.dir() + "/big", big);
    ASSERT_TRUE(mosq_.Pub(kMain, "-q 0 -m qos0"));
    ASSERT_TRUE(mosq_.Pub(kExtra, "-q 1 -m qos1"));
    ASSERT_TRUE(mosq_.Pub(kMain, "-q 1 -f " + mosq_.dir() + "/big"));
    // This goes to a topic the client has not subscribed to and is sent before "last". If it were
    // delivered, it would take place 5 in the list and push "last" out of it.
    ASSERT_TRUE(mosq_.Pub("d/w/" + kId, "-q 0 -m not-subscribed"));
    ASSERT_TRUE(mosq_.Pub(kMain, "-q 0 -m last"));
    // Six is two retained plus four live messages. The wait accepts more than six, and the exact
    // size is checked on the copy taken afterwards.
    ASSERT_TRUE(Eventually([] { return Rec().Delivered().size() >= 6; }, 20000));
    const std::vector<std::string> got = Rec().Delivered();
    ASSERT_EQ(6u, got.size());
    // Retained messages come right after the subscription, in either order.
    EXPECT_EQ((std::vector<std::string>{"retained-extra", "retained-main"}),
              (std::vector<std::string>{std::min(got[0], got[1]), std::max(got[0], got[1])}));
    EXPECT_EQ("qos0", got[2]);
    EXPECT_EQ("qos1", got[3]);
    EXPECT_EQ(big, got[4]);
    EXPECT_EQ("last", got[5]);
    // The subscription asks for QoS 0, so mosquitto delivers at QoS 0.
    EXPECT_EQ(0, mosq_.LogCount("Received PUBACK from " + kId));

    Process sub;
    const std::string sub_out = mosq_.dir() + "/sub.out";
    ASSERT_TRUE(sub.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(mosq_.plain_port()),
                           "-u", Mosquitto::kCloudUser, "-P", Mosquitto::kCloudPassword, "-i",
                           "cloudsub", "-t", kOut, "-C", "1",
                           "-F", "%x", "-W", "20"},
                          sub_out));
    // The broker passes a message that is not retained only to clients subscribed at that moment.
    // Publishing before the SUBSCRIBE has arrived could leave mosquitto_sub waiting until its 20
    // second limit.
    ASSERT_TRUE(Eventually([&] { return mosq_.LogCount("Received SUBSCRIBE from cloudsub") > 0; }, 10000));
    // The leading zero byte would end a C string at once, so the payload arrives whole only if it
    // is handled by its length. The %x format prints it as 0001ff7e.
    const uint8_t payload[] = {0x00, 0x01, 0xFF, 0x7E};
    ASSERT_EQ(0, mqtt_publish_async(client.h(), kOut.c_str(), 1, payload, sizeof(payload), 0,
                                    RecordAck, nullptr));
    ASSERT_TRUE(Eventually([] { return Rec().Count("cb ack") > 0; }, 10000));
    EXPECT_EQ((std::vector<int>{0}), Rec().acks);
    ASSERT_TRUE(Eventually([&] { return ReadFile(sub_out).find("0001ff7e") != std::string::npos; }, 10000))
        << ReadFile(sub_out);
    EXPECT_EQ(0, Rec().disconnected);
}

INSTANTIATE_TEST_SUITE_P(Listener, BrokerListeners, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(Broker, WrongPasswordIsDeniedAndAcceptedOnceFixed)
{
    ClientSpec spec = Spec(false);
    // The wrong password has 16 characters like the real one, so it differs in content and not in
    // length.
    spec.password = "0000000000000000";
    LiveClient client(spec);
    ASSERT_TRUE(Eventually([] { return Rec().Count("cb denied") >= 1; }, 20000));
    EXPECT_EQ(0, Rec().connected);
    EXPECT_EQ(1, Denial(0));
    // Only the password is replaced; the connect that follows still needs the user name given in
    // the spec. Nothing asks for a reconnect here, the client picks up the new password on its own
    // next attempt.
    ASSERT_EQ(0, mqtt_client_set_auth(client.h(), nullptr, DevicePassword().c_str()));
    ASSERT_TRUE(Connected(1));
    // A later refusal counts from 1 again: the accepted connect reset it.
    const int before = Rec().Count("cb denied");
    ASSERT_EQ(0, mqtt_client_set_auth(client.h(), nullptr, "1111111111111111"));
    // New credentials count only at the next connect. Ending the running session forces one, and
    // it then fails with the wrong password.
    ASSERT_EQ(0, mq_disconnect(client.h()));
    ASSERT_TRUE(Eventually([before] { return Rec().Count("cb denied") > before; }, 30000));
    EXPECT_EQ(1, Denial(before));
    // Refused connects are not reported as disconnects; only the one established session that
    // ended counts.
    EXPECT_EQ(1, Rec().disconnected);
}

TEST_F(Broker, KilledBrokerEndsPendingPublishesBeforeTheNextSocket)
{
    LiveClient client(Spec(false));
    ASSERT_TRUE(Connected(1));
    mosq_.Pause();  // what we publish now is never acknowledged
    const uint8_t p[] = {1, 2, 3};
    // The 60 second time-out is longer than the test waits, so the failure reported for both
    // publishes comes from the lost connection and not from an expired acknowledgement.
    ASSERT_EQ(0, mqtt_publish_async(client.h(), kOut.c_str(), 1, p, 3, 60, RecordAck, nullptr));
    ASSERT_EQ(0, mqtt_publish_async(client.h(), kOut.c_str(), 1, p, 3, 60, RecordAck, nullptr));
    mosq_.Kill();
    ASSERT_TRUE(Eventually([] { return Rec().Count("serverIP") >= 2; }, 20000));
    EXPECT_EQ((std::vector<int>{MQTT_ERR_NOT_ACKED, MQTT_ERR_NOT_ACKED}), Rec().acks);
    // Indexes count from 0, so this compares the second acknowledgement callback with the second
    // connection attempt. Both publishes must have ended before the client opens its next socket.
    EXPECT_LT(Rec().Index("cb ack", 1), Rec().Index("serverIP", 1));
    EXPECT_EQ(1, Rec().disconnected);
    const std::vector<std::string> backoff = Rec().Matching("mqtt fail_cnt:");
    ASSERT_FALSE(backoff.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(backoff[0], m, std::regex("fail_cnt:1 and sleeptime:(\\d+) ms")))
        << backoff[0];
    const int ms = std::stoi(m[1]);
    // The first back-off is 1000 ms plus a random part below 6000 ms, which gives 1000 to 6999.
    // CoreBackoff checks the same limits with fixed random values.
    EXPECT_GE(ms, 1000);
    EXPECT_LE(ms, 6999);
}

TEST_F(Broker, PingsEveryKeepalive)
{
    ClientSpec spec = Spec(false);
    spec.keepalive_s = 1;
    LiveClient client(spec);
    ASSERT_TRUE(Connected(1));
    // The broker's log proves that the pings arrived, and the client's record below proves that
    // their answers were read. Three of each show that the timer is started again after an answer.
    ASSERT_TRUE(Eventually([&] { return mosq_.LogCount("Received PINGREQ from " + kId) >= 3; }, 20000));
    ASSERT_TRUE(Eventually([] { return Rec().Count("ping respond") >= 3; }, 10000));
    EXPECT_EQ(0, Rec().disconnected);
    EXPECT_EQ(1, mqtt_client_get_status(client.h()));
}

TEST_F(Broker, UnansweredPingClosesAndReconnects)
{
    char tmpl[] = "/tmp/bellcam-hole-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    Process proxy;
    ASSERT_TRUE(proxy.Start({"python3", "-B", SourceDir() + "/tests/kavo_middleware/mqtt/blackhole_proxy.py",
                             dir + "/port", std::to_string(mosq_.plain_port()), "1"},
                            dir + "/log"));
    // The proxy passes its port number through this file, so the client cannot be configured
    // before it exists.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir + "/port"); }, 30000));
    ClientSpec spec = Spec(false);
    spec.port = atoi(ReadFile(dir + "/port").c_str());
    spec.keepalive_s = 2;
    // The respond time-out runs on the SDK's monotonic clock, which the
    // test moves past it once the unanswered ping is out.
    shifted_clock::Install();
    LiveClient client(spec);
    ASSERT_TRUE(Connected(1));
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir + "/log").find("blackhole 0") != std::string::npos; },
                           30000));
    // A ping is out without its answer (an answer already on its way when
    // the hole opened has had time to arrive).
    const auto unanswered = [] { return Rec().Count("mqtt_ping <<--") > Rec().Count("ping respond"); };
    ASSERT_TRUE(Eventually(unanswered, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(Eventually(unanswered, 30000)) << ReadFile(dir + "/log");
    // The ping after the black hole gets no answer: the client keeps the
    // link until the 42 s respond time-out, closes on its first expiry and
    // connects again.
    shifted_clock::Advance(mqtt::kRespondTimeoutMs - 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, Rec().Count("respond timeout"));
    EXPECT_EQ(0, Rec().disconnected);
    shifted_clock::Advance(5000);
    // The second connect goes through the same proxy, so the black hole covers the first
    // connection and not the later one.
    ASSERT_TRUE(Connected(2)) << ReadFile(dir + "/log");
    EXPECT_EQ(1, Rec().Count("respond timeout [cnt:1]-->>"));
    EXPECT_EQ(0, Rec().Count("respond timeout [cnt:2]"));
    EXPECT_EQ(1, Rec().disconnected);
    EXPECT_NE(std::string::npos, ReadFile(dir + "/log").find("blackhole 0"));
    EXPECT_LT(Rec().Index("respond timeout"), Rec().Index("cb disconnected"));
    // The proxy writes its log into the directory, so it is stopped before the directory is
    // removed. The error_code form keeps a failed removal from throwing.
    proxy.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
