// The RTC library as the camera cloud services use it, one instance in this
// process: API results before and after init, the signalling it drops, the
// offers it answers or refuses (session limit, missing session key), repeated
// offers, the listen break, connect-token checks, user strings, and that no
// secret of a token or an offer reaches the log. The peer side is played by
// the test through kavo_p2p_rtc_set_signaling and the signalling callback; a
// silent UDP socket stands for the STUN server so sessions stay connecting.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_rtc.h"

namespace {

// One mutex and one condition variable cover both g_sent and g_logs, which the library's callbacks
// fill and the tests read. They are globals because the callbacks are plain function pointers and
// carry no fixture.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_sent;

void on_signaling(const char *, const char *msg, int len)
{
    // The text is copied by its given length and stored unparsed; parsing happens later, in
    // sent(). Waiters are woken for every message, wanted or not, and have to test their own
    // condition again.
    std::lock_guard<std::mutex> lk(g_mu);
    g_sent.emplace_back(msg, static_cast<size_t>(len));
    g_cv.notify_all();
}

std::vector<std::string> g_logs; // what cb.log received

void on_log(const char *msg, int len)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_logs.emplace_back(msg, static_cast<size_t>(len));
    g_cv.notify_all();
}

// The fields of one outgoing message that the tests look at. The default -100 means the close
// reason was absent, which keeps it apart from 0, a value that is really sent.
struct Msg {
    std::string type, from, to, sessionid, text;
    int close_reason = -100, close_reason_local = -100;
};

// Never fails: cJSON's getters and type checks accept null, so text that is not JSON, or lacks a
// field, gives empty strings and the -100 defaults. All values are copied out before the tree is
// deleted.
Msg parse(const std::string &text)
{
    Msg m;
    m.text = text;
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *h = cJSON_GetObjectItem(root, "header");
    auto str = [](const cJSON *o, const char *k) {
        const cJSON *v = cJSON_GetObjectItem(o, k);
        return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
    };
    m.type = str(h, "type");
    m.from = str(h, "from");
    m.to = str(h, "to");
    m.sessionid = str(h, "sessionid");
    const cJSON *msg = cJSON_GetObjectItem(root, "msg");
    if (cJSON_IsNumber(cJSON_GetObjectItem(msg, "close_reason"))) {
        m.close_reason = cJSON_GetObjectItem(msg, "close_reason")->valueint;
    }
    if (cJSON_IsNumber(cJSON_GetObjectItem(msg, "close_reason_local"))) {
        m.close_reason_local = cJSON_GetObjectItem(msg, "close_reason_local")->valueint;
    }
    cJSON_Delete(root);
    return m;
}

std::vector<Msg> sent()
{
    // Every call parses all messages again under the lock and returns independent copies, so
    // callers can loop over them while the library goes on sending. The caller must not hold g_mu,
    // which is not recursive.
    std::lock_guard<std::mutex> lk(g_mu);
    std::vector<Msg> out;
    for (const auto &t : g_sent) out.push_back(parse(t));
    return out;
}

// Waits (bounded, generously) until `pred` holds for what was sent.
bool wait_sent(const std::function<bool(const std::vector<Msg> &)> &pred, int ms = 10000)
{
    // The deadline is fixed once, so wake-ups for unrelated messages or log lines do not lengthen
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Runs without the lock, because sent() takes g_mu itself.
        if (pred(sent())) return true;
        bool timed_out = false;
        {
            std::unique_lock<std::mutex> lk(g_mu);
            timed_out = g_cv.wait_until(lk, until) == std::cv_status::timeout;
        }
        // One last look after the deadline, so a message that came in during the final wait still
        // counts.
        if (timed_out) return pred(sent());
    }
}

size_t count(const std::vector<Msg> &v, const std::string &type, const std::string &sid)
{
    size_t n = 0;
    for (const auto &m : v) n += m.type == type && m.sessionid == sid;
    return n;
}

// 32 hex digits, a 16-byte key. The same text is expected in offers and answers and must not turn
// up in any log.
const char *kKeyHex = "8c1f0e2d3b4a59687766554433221100";

// Minimal SDP of a viewer. key_line has to bring its own CRLF, or be empty to leave the key out
// altogether; extra is appended as whole lines at the end. The ICE password in it is one of the
// secrets later searched for in the log.
std::string app_sdp(const std::string &key_line, const std::string &extra = "")
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE kavo0\r\na=msid-semantic: WMS s\r\n"
           "m=application 9 kavo 6001\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:vw01\r\n"
           "a=ice-pwd:viewerpassword0123456789\r\na=ice-options:trickle\r\n" +
           key_line + "a=mid:kavo0\r\na=rtpmap:6001 AES/KCP 4\r\n" + extra;
}

// Gives each test its own library lifetime, log file and silent STUN port. SetUp does not init the
// library: a test calls start() itself, which lets one of them check the calls before init.
class Lib : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // These vectors outlive a test, so what an earlier one left behind would otherwise be
            // counted here.
            std::lock_guard<std::mutex> lk(g_mu);
            g_sent.clear();
            g_logs.clear();
        }
        // Bound with port 0, so the system picks a free port, which getsockname then reads back.
        // Nothing ever reads from this socket, so requests sent to it stay unanswered.
        stun_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(stun_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(stun_fd, reinterpret_cast<sockaddr *>(&a), &n);
        stun_port = ntohs(a.sin_port);
        // The process id keeps test processes running side by side from writing to one file.
        log_path = ::testing::TempDir() + "rtc_api_log_" + std::to_string(getpid()) + ".txt";
        log_fp = std::fopen(log_path.c_str(), "w");
        kavo_p2p_log_set_fp(log_fp);
    }
    void TearDown() override
    {
        // The library is shut down before its log pointer is cleared and the file closed; the
        // other way round it could still write to a closed file. The STUN socket goes last, after
        // the sessions that use it.
        kavo_p2p_rtc_deinit();
        kavo_p2p_log_set_fp(nullptr);
        if (log_fp) std::fclose(log_fp);
        std::remove(log_path.c_str());
        close(stun_fd);
    }
    // The id door-1 is also the default addressee in offer(), and the 4 channels reappear as array
    // sizes in the connection log test. Everything not set here stays zero.
    void start(uint32_t max_sessions = 8)
    {
        kavo_p2p_rtc_options_t o{};
        std::snprintf(o.local_id, sizeof o.local_id, "door-1");
        o.cb.signaling = on_signaling;
        o.cb.log = on_log;
        o.max_channel_number = 4;
        o.max_session_number = max_sessions;
        o.video_bitrate_kbps = 1000;
        ASSERT_EQ(kavo_p2p_rtc_init(&o), 0);
    }
    std::string ices() const
    {
        // A STUN and a TURN entry, both on the silent port. The TURN credential is 15 characters
        // long, a number the connection log test relies on.
        return "[{\"urls\":\"stun:127.0.0.1:" + std::to_string(stun_port) + "\"},{\"urls\":\"turn:127.0.0.1:" +
               std::to_string(stun_port) + "\",\"username\":\"door\",\"credential\":\"TurnSecret-9931\"}]";
    }
    std::string offer(const std::string &from, const std::string &sid, const std::string &sdp, bool token = true,
                      const std::string &to = "door-1")
    {
        // Built with cJSON instead of by joining strings, so ids with quotes or backslashes are
        // escaped properly. The parsed token becomes part of the tree and is freed with root; the
        // printed text is separate and needs its own cJSON_free.
        cJSON *root = cJSON_CreateObject();
        cJSON *h = cJSON_AddObjectToObject(root, "header");
        cJSON_AddStringToObject(h, "from", from.c_str());
        cJSON_AddStringToObject(h, "to", to.c_str());
        cJSON_AddStringToObject(h, "sessionid", sid.c_str());
        cJSON_AddStringToObject(h, "type", "offer");
        cJSON *m = cJSON_AddObjectToObject(root, "msg");
        cJSON_AddStringToObject(m, "sdp", sdp.c_str());
        if (token) cJSON_AddItemToObject(m, "token", cJSON_Parse(ices().c_str()));
        char *t = cJSON_PrintUnformatted(root);
        std::string s(t);
        cJSON_free(t);
        cJSON_Delete(root);
        return s;
    }
    // Expects 0 for malformed messages as well: the return value does not tell that a message was
    // dropped, so tests have to look at what was sent.
    static void feed(const std::string &m) { ASSERT_EQ(kavo_p2p_rtc_set_signaling(nullptr, m.c_str(), static_cast<int>(m.size())), 0); }
    std::string log_text()
    {
        // The file is read through a second stream, which would miss whatever still sits in
        // log_fp's buffer.
        std::fflush(log_fp);
        std::ifstream f(log_path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    int stun_fd = -1;
    uint16_t stun_port = 0;
    std::string log_path;
    FILE *log_fp = nullptr;
};

TEST_F(Lib, EveryCallRefusesBeforeInit)
{
    // The value is above INT_MAX, so it is cast to int to match the negative number the call
    // returns.
    EXPECT_EQ(kavo_p2p_rtc_get_version(), static_cast<int>(0xF4030301u));
    EXPECT_EQ(kavo_p2p_rtc_get_skill(), 3);
    // Deinit is the exception among the calls before init: it succeeds with nothing to do.
    EXPECT_EQ(kavo_p2p_rtc_deinit(), 0);
    char b[8];
    int n = 8;
    kavo_p2p_rtc_session_info_t info;
    EXPECT_EQ(kavo_p2p_rtc_connect("x", "{}", 2, "", 0, 1000), -1);
    EXPECT_EQ(kavo_p2p_rtc_listen(), -1);
    EXPECT_EQ(kavo_p2p_rtc_listen_break(), -1);
    EXPECT_EQ(kavo_p2p_rtc_connect_break(), -1);
    EXPECT_EQ(kavo_p2p_rtc_close(1, 0), -1);
    EXPECT_EQ(kavo_p2p_rtc_get_session_info(1, &info), -1);
    EXPECT_EQ(kavo_p2p_rtc_check_session(1), -1);
    EXPECT_EQ(kavo_p2p_rtc_set_signaling(nullptr, "{}", 2), -1);
    EXPECT_EQ(kavo_p2p_rtc_set_signaling_v2(nullptr, "{}", 2, "u"), -1);
    EXPECT_EQ(kavo_p2p_rtc_get_signaling_user_string(nullptr, "{}", 2, b, 8), -1);
    EXPECT_EQ(kavo_p2p_rtc_set_remote_online("x"), -1);
    EXPECT_EQ(kavo_p2p_rtc_reset_local_id("x"), -1);
    EXPECT_EQ(kavo_p2p_rtc_send(1, 0, b, 8, 0), -1);
    EXPECT_EQ(kavo_p2p_rtc_recv(1, 0, b, &n, 0), -1);
    start();
    start(); // a second init changes nothing
    // The same calls that gave -1 now give -11, so a missing init and an unknown session can be
    // told apart.
    EXPECT_EQ(kavo_p2p_rtc_get_session_info(1, &info), -11);
    EXPECT_EQ(kavo_p2p_rtc_send(1, 0, b, 8, 0), -11);
}

TEST_F(Lib, MalformedSignallingIsDroppedAndOffersWithoutAKeyFail)
{
    start();
    const std::string key = "a=aes-key:" + std::string(kKeyHex) + "\r\n";
    struct Case {
        const char *name;
        std::string text;
    };
    // None of these may cause any message. Where a session id is given it differs from those of
    // the later offers, so an unwanted reply is recognised by its id.
    const std::vector<Case> drop = {
        {"not json", "this is not json"},
        {"no header", R"({"msg":{}})"},
        {"header without from", R"({"header":{"to":"door-1","sessionid":"h1","type":"offer"},"msg":{}})"},
        {"other to", offer("phone-9", "to-1", app_sdp(key), true, "door-2")},
        {"no token", offer("phone-9", "tok-1", app_sdp(key), false)},
        {"msg not an object", R"({"header":{"from":"p","to":"door-1","sessionid":"m1","type":"offer"},"msg":"x"})"},
        {"candidate, unknown session",
         R"({"header":{"from":"p","to":"door-1","sessionid":"u1","type":"candidate"},"msg":{"candidate":""}})"},
        {"disconnect, unknown session",
         R"({"header":{"from":"p","to":"door-1","sessionid":"u2","type":"disconnect"},"msg":{}})"},
    };
    for (const auto &c : drop) feed(c.text);
    // Offers whose session key is missing or not 32 hex digits: the session fails.
    feed(offer("phone-9", "nokey-1", app_sdp("")));
    // The two malformed keys test different things: this one has 31 valid digits, the next has the
    // right length of 32 but ends in a letter that is not hex.
    feed(offer("phone-9", "nokey-2", app_sdp("a=aes-key:" + std::string(kKeyHex).substr(1) + "\r\n")));
    feed(offer("phone-9", "nokey-3", app_sdp("a=aes-key:" + std::string(31, 'a') + "z\r\n")));
    // A good offer after all the bad ones shows that the library still answers, and gives the
    // check for silence a point in time to be made at.
    feed(offer("phone-9", "probe-1", app_sdp(key)));
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) {
        return count(v, "answer", "probe-1") == 1 && count(v, "disconnect", "nokey-1") == 1 &&
               count(v, "disconnect", "nokey-2") == 1 && count(v, "disconnect", "nokey-3") == 1;
    }));
    // Goes through everything sent, so any reply to a dropped message fails here. The sender and
    // addressee must be those of the offer, swapped.
    for (const auto &m : sent()) {
        EXPECT_TRUE(m.sessionid == "probe-1" || m.sessionid.rfind("nokey-", 0) == 0) << m.text;
        if (m.sessionid.rfind("nokey-", 0) == 0) {
            EXPECT_EQ(m.type, "disconnect") << m.text;
        }
        EXPECT_EQ(m.from, "door-1");
        EXPECT_EQ(m.to, "phone-9");
    }
}

TEST_F(Lib, TwelveKilobyteOfferIsHandledWhole)
{
    start();
    // 12 * 1024 = 12288 filler characters at the end of the SDP. The token follows the SDP in the
    // JSON, so a text cut short would lose it and would not even parse.
    const std::string pad = "a=x-note:" + std::string(12 * 1024, 'n') + "\r\n";
    const std::string o = offer("phone-9", "big-1", app_sdp("a=aes-key:" + std::string(kKeyHex) + "\r\n", pad));
    ASSERT_GT(o.size(), 12u * 1024);
    feed(o);
    // A small offer right after the large one shows that the large one did not block or spoil the
    // intake.
    feed(offer("phone-9", "probe-2", app_sdp("a=aes-key:" + std::string(kKeyHex) + "\r\n")));
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) {
        return count(v, "answer", "big-1") == 1 && count(v, "answer", "probe-2") == 1;
    }));
    // The answer mirrors the offer's session key.
    for (const auto &m : sent()) {
        if (m.type == "answer") {
            EXPECT_NE(m.text.find(std::string("a=aes-key:") + kKeyHex), std::string::npos);
        }
    }
}

TEST_F(Lib, SessionLimitRefusesWithReason12)
{
    start(1);
    const std::string key = "a=aes-key:" + std::string(kKeyHex) + "\r\n";
    feed(offer("phone-1", "lim-1", app_sdp(key)));
    // The first session must exist before the second offer is fed, or either could take the single
    // place. With STUN silent it stays connecting and keeps that place.
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "answer", "lim-1") == 1; }));
    feed(offer("phone-2", "lim-2", app_sdp(key)));
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "disconnect", "lim-2") == 1; }));
    for (const auto &m : sent()) {
        if (m.sessionid != "lim-2") continue;
        EXPECT_EQ(m.type, "disconnect");
        EXPECT_EQ(m.to, "phone-2");
        EXPECT_EQ(m.close_reason, 12);
        // An explicit 0 is required: a missing field would read as -100.
        EXPECT_EQ(m.close_reason_local, 0);
    }
}

TEST_F(Lib, RepeatedOfferRetransmitsAtMostEvery500ms)
{
    start();
    const std::string o = offer("phone-1", "rep-1", app_sdp("a=aes-key:" + std::string(kKeyHex) + "\r\n"));
    // Taken before the first offer, so the session cannot have started earlier and its own
    // retransmission comes no sooner than t0 + 1500.
    const uint64_t t0 = kavo_p2p_misc_now_ms();
    feed(o);
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "answer", "rep-1") == 1; }));
    const uint64_t t1 = kavo_p2p_misc_now_ms();
    for (int i = 0; i < 5; ++i) feed(o);
    const uint64_t t2 = kavo_p2p_misc_now_ms();
    // At least one of the five repeats must bring the answer again; the upper limit is checked
    // further down.
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "answer", "rep-1") >= 2; }));
    // Stay clear of the session's own retransmission 1500 ms after it started.
    const uint64_t settle = t0 + 1200;
    while (kavo_p2p_misc_now_ms() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto v = sent();
    const size_t answers = count(v, "answer", "rep-1");
    // On a slow machine the session's own retransmission may already be in the count, so the limit
    // is checked only while less than 1450 ms have passed.
    if (kavo_p2p_misc_now_ms() - t0 < 1450) {
        // One answer to the offer, one to the repeats, and one more for each full 500 ms the
        // repeats took: fed within 3 ms they allow 2 answers, within 600 ms 3.
        EXPECT_LE(answers, 2 + (t2 - t1) / 500) << "repeats within " << (t2 - t1) << " ms";
    }
    std::string first;
    for (const auto &m : v) {
        if (m.type != "answer") continue;
        EXPECT_EQ(m.sessionid, "rep-1");
        // The first answer is the reference and all later ones must match it byte for byte, so an
        // answer built anew would be noticed.
        if (first.empty()) first = m.text;
        EXPECT_EQ(m.text, first) << "a second session answered";
    }
}

TEST_F(Lib, ListenBreakGivesMinus16OncePerBreak)
{
    start();
    // The break comes before anyone listens and must be remembered: the next listen returns at
    // once with -16.
    ASSERT_EQ(kavo_p2p_rtc_listen_break(), 0);
    EXPECT_EQ(kavo_p2p_rtc_listen(), -16);
    // Starts at 0 to mean "not returned yet". The earlier break has been used up, so this listen
    // has to block, and the 300 ms give a wrong early return time to show.
    std::atomic<int> second{0};
    std::thread t([&] { second = kavo_p2p_rtc_listen(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(second.load(), 0) << "listen returned without a second break";
    ASSERT_EQ(kavo_p2p_rtc_listen_break(), 0);
    t.join();
    EXPECT_EQ(second.load(), -16);
}

TEST_F(Lib, ConnectChecksTheTokenAndKeepsSecretsOutOfTheLog)
{
    start();
    // Wraps the given session fields into a full connect token with valid ICE servers, so a
    // refusal comes from the session part.
    auto token = [&](const std::string &session) { return "{\"session\":{" + session + "},\"ices\":" + ices() + "}"; };
    const std::string good = "\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"conn-1\",\"iceUfrag\":\"vw77\","
                             "\"icePassword\":\"IcePassSecret77\",\"aesKey\":\"" + std::string(kKeyHex) + "\"";
    // In order: no JSON at all, no aesKey, a number as sessionId, a key of 31 digits, and a
    // session that is not an object. All must give -5.
    const std::vector<std::string> bad = {
        "not json",
        token("\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"c\",\"iceUfrag\":\"v\",\"icePassword\":\"p\""),
        token("\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":5,\"iceUfrag\":\"v\",\"icePassword\":\"p\",\"aesKey\":\"" +
              std::string(kKeyHex) + "\""),
        token("\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"c\",\"iceUfrag\":\"v\",\"icePassword\":\"p\",\"aesKey\":\"" +
              std::string(kKeyHex).substr(1) + "\""),
        "{\"session\":\"x\",\"ices\":[]}",
    };
    for (const auto &t : bad) {
        EXPECT_EQ(kavo_p2p_rtc_connect("phone-1", t.c_str(), static_cast<int>(t.size()), "tr", 0, 5000), -5) << t;
    }
    const std::string t = token(good);
    // No peer answers: the session times out after the smallest connect time-out.
    const uint64_t t0 = kavo_p2p_misc_now_ms();
    // A time-out of 10 ms is asked for, yet the call has to last at least 1000 ms: smaller values
    // are raised to that minimum.
    EXPECT_EQ(kavo_p2p_rtc_connect("phone-1", t.c_str(), static_cast<int>(t.size()), "tr", 0, 10), -3);
    EXPECT_GE(kavo_p2p_misc_now_ms() - t0, 1000u);
    const auto v = sent();
    // At least one, since an unanswered offer may be sent again. Its text must contain the key,
    // which the peer needs, even though the log must not.
    ASSERT_GE(count(v, "offer", "conn-1"), 1u);
    for (const auto &m : v) {
        if (m.type == "offer") {
            EXPECT_NE(m.text.find(std::string("a=aes-key:") + kKeyHex), std::string::npos);
        }
    }
    // An offer with its key, ICE password and TURN credential went through the library: none is in the log.
    feed(offer("phone-9", "sec-1", app_sdp("a=aes-key:" + std::string(kKeyHex) + "\r\n")));
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &x) { return count(x, "answer", "sec-1") == 1; }));
    const std::string log = log_text();
    // Makes sure the log was written at all; in an empty file the search for secrets would succeed
    // without proving anything.
    EXPECT_NE(log.find("process signaling offer"), std::string::npos);
    for (const char *secret : {kKeyHex, "IcePassSecret77", "TurnSecret-9931", "viewerpassword0123456789"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
    }
}

TEST_F(Lib, ResetLocalIdClosesSessionsThenAnswersAsTheNewId)
{
    start();
    const std::string key = "a=aes-key:" + std::string(kKeyHex) + "\r\n";
    feed(offer("phone-1", "rs-1", app_sdp(key)));
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "answer", "rs-1") == 1; }));
    ASSERT_EQ(kavo_p2p_rtc_reset_local_id("door-2"), 0);
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "disconnect", "rs-1") == 1; }));
    for (const auto &m : sent()) {
        if (m.type == "disconnect") {
            EXPECT_EQ(m.close_reason, 11);
        }
    }
    // Once the old session is gone the new id takes over; until then offers to it are dropped.
    bool answered = false;
    // Up to 40 tries of 250 ms each, about 10 s in all. Every try uses a new session id, so an
    // answer belongs to exactly one offer.
    for (int i = 0; i < 40 && !answered; ++i) {
        const std::string sid = "rs-new-" + std::to_string(i);
        feed(offer("phone-1", sid, app_sdp(key), true, "door-2"));
        answered = wait_sent([&](const std::vector<Msg> &v) { return count(v, "answer", sid) == 1; }, 250);
    }
    ASSERT_TRUE(answered);
    for (const auto &m : sent()) {
        if (m.sessionid.rfind("rs-new-", 0) == 0) {
            EXPECT_EQ(m.from, "door-2");
        }
    }
    // The offer to the old id goes in before the probe, so once the probe is answered the old one
    // has had its turn and must have stayed without an answer.
    feed(offer("phone-1", "rs-old", app_sdp(key)));
    feed(offer("phone-1", "rs-probe", app_sdp(key), true, "door-2"));
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "answer", "rs-probe") == 1; }));
    EXPECT_EQ(count(sent(), "answer", "rs-old"), 0u);
}

TEST_F(Lib, ConnectBreakEndsAWaitingConnect)
{
    start();
    const std::string t = "{\"session\":{\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"brk-1\",\"iceUfrag\":\"vw\","
                          "\"icePassword\":\"p\",\"aesKey\":\"" + std::string(kKeyHex) + "\"},\"ices\":" + ices() + "}";
    // Starts at 1, which differs from the expected -3, so a result that was never stored cannot
    // pass. Connect blocks, hence the thread of its own.
    std::atomic<int> rc{1};
    std::thread th([&] { rc = kavo_p2p_rtc_connect("phone-1", t.c_str(), static_cast<int>(t.size()), "", 0, 30000); });
    // The offer shows that connect has got as far as waiting for the peer, which is the state the
    // break is meant to end.
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "offer", "brk-1") >= 1; }));
    const uint64_t t0 = kavo_p2p_misc_now_ms();
    ASSERT_EQ(kavo_p2p_rtc_connect_break(), 0);
    th.join();
    EXPECT_EQ(rc.load(), -3);
    // The result -3 is also what a time-out gives, so the duration has to tell them apart: less
    // than 15 s against the 30 s asked for.
    EXPECT_LT(kavo_p2p_misc_now_ms() - t0, 15000u) << "connect waited for its own time-out";
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "disconnect", "brk-1") >= 1; }));
    for (const auto &m : sent()) {
        if (m.type == "disconnect") {
            EXPECT_EQ(m.close_reason, 3);
        }
    }
}

TEST_F(Lib, IdsWithJsonInThemStayPlainText)
{
    start();
    // A session id and a peer id that would end the text of a command made by
    // pasting: the repeat must still reach this session and only it.
    const std::string sid = "q1\",\"session_id\":\"other", from = "ph\"one\\";
    const std::string o = offer(from, sid, app_sdp("a=aes-key:" + std::string(kKeyHex) + "\r\n"));
    feed(o);
    ASSERT_TRUE(wait_sent([&](const std::vector<Msg> &v) { return count(v, "answer", sid) == 1; }));
    feed(o);
    ASSERT_TRUE(wait_sent([&](const std::vector<Msg> &v) { return count(v, "answer", sid) == 2; }));
    // parse() undoes the JSON escaping, so both ids must come back character for character.
    for (const auto &m : sent()) {
        EXPECT_EQ(m.sessionid, sid);
        EXPECT_EQ(m.to, from);
    }
}

TEST_F(Lib, UserStringFollowsTheSessionId)
{
    start();
    const std::string o = offer("phone-1", "us-1", app_sdp("a=aes-key:" + std::string(kKeyHex) + "\r\n"));
    // The user string is stored under the session id found in the offer, and the lookups below
    // find it by that id.
    ASSERT_EQ(kavo_p2p_rtc_set_signaling_v2(nullptr, o.c_str(), static_cast<int>(o.size()), "user-77"), 0);
    // Filled beforehand, so a lookup that wrote nothing would be noticed.
    char buf[64] = "junk";
    // With a length of 0 the text is still read, up to its terminating zero.
    EXPECT_EQ(kavo_p2p_rtc_get_signaling_user_string(nullptr, o.c_str(), 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "user-77");
    const std::string other = R"({"header":{"sessionid":"nobody"}})";
    // An unknown session is not an error: the call returns 0 and empties the buffer, which still
    // held "user-77". Text that is not JSON is treated the same way below.
    EXPECT_EQ(kavo_p2p_rtc_get_signaling_user_string(nullptr, other.c_str(), 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(kavo_p2p_rtc_get_signaling_user_string(nullptr, "nope", 4, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

} // namespace

namespace {

// The connection log cb.log received for `sid`, parsed; null until it came.
cJSON *connection_log(const std::string &sid)
{
    // A returned tree belongs to the caller, who must free it with cJSON_Delete. Takes g_mu, so it
    // must not be called with the lock held.
    std::lock_guard<std::mutex> lk(g_mu);
    for (const auto &t : g_logs) {
        // Log texts that are not JSON give null here, which the getters and cJSON_Delete accept,
        // so they are simply passed over.
        cJSON *root = cJSON_Parse(t.c_str());
        const cJSON *type = cJSON_GetObjectItem(root, "type"), *id = cJSON_GetObjectItem(root, "session_id");
        if (cJSON_IsString(type) && std::string(type->valuestring) == "connection" && cJSON_IsString(id) &&
            sid == id->valuestring) {
            return root;
        }
        cJSON_Delete(root);
    }
    return nullptr;
}

double number_at(const cJSON *o, std::initializer_list<const char *> path)
{
    // A missing key turns o into null and the remaining steps keep it null, so a wrong path ends
    // in -1000. That differs from -1, which the connection log uses as a value of its own.
    for (const char *k : path) o = cJSON_GetObjectItem(o, k);
    return cJSON_IsNumber(o) ? o->valuedouble : -1000;
}

} // namespace

TEST_F(Lib, ClosedAppSessionLeavesAConnectionLogWithoutSecrets)
{
    start();
    const std::string key = "a=aes-key:" + std::string(kKeyHex) + "\r\n";
    feed(offer("phone-1", "cl-1", app_sdp(key)));
    ASSERT_TRUE(wait_sent([](const std::vector<Msg> &v) { return count(v, "answer", "cl-1") == 1; }));
    // The peer ends the session with reason 0, while the log is expected to record 5 as the close
    // reason.
    feed(R"({"header":{"from":"phone-1","to":"door-1","sessionid":"cl-1","type":"disconnect"},)"
         R"("msg":{"close_reason":0,"close_reason_local":0}})");
    cJSON *log = nullptr;
    // At most 100 rounds of up to 100 ms, about 10 s. The search comes before the lock because it
    // takes g_mu itself, and the tree it finds is kept in log for the checks.
    for (int i = 0; i < 100 && !(log = connection_log("cl-1")); ++i) {
        std::unique_lock<std::mutex> lk(g_mu);
        g_cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(log, "connection_type")->valuestring, "kcp");
    EXPECT_STREQ(cJSON_GetObjectItem(log, "role")->valuestring, "callee");
    EXPECT_STREQ(cJSON_GetObjectItem(log, "remote_id")->valuestring, "phone-1");
    EXPECT_EQ(number_at(log, {"close", "close_reason"}), 5);
    // The offer came in through kavo_p2p_rtc_set_signaling, which is timed under mqtt; lan was not
    // used and stays at -1.
    EXPECT_EQ(number_at(log, {"handshake", "time", "signaling", "lan"}), -1);
    EXPECT_GE(number_at(log, {"handshake", "time", "signaling", "mqtt"}), 0);
    EXPECT_EQ(number_at(log, {"handshake", "time", "dtls_handshake"}), -1); // never streamed
    // One entry per data channel, matching max_channel_number = 4 in start().
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(log, "open"), "max_send_buffer_size")), 4);
    // Four data channels and the signalling channel.
    const cJSON *info = cJSON_GetObjectItem(cJSON_GetObjectItem(log, "close"), "channel_info");
    int arrays = 0;
    // Walks the child list directly, since the arrays are members of an object. If channel_info is
    // missing the loop does not run, and the count of 0 fails below.
    for (const cJSON *a = info ? info->child : nullptr; a; a = a->next, ++arrays) {
        EXPECT_EQ(cJSON_GetArraySize(a), 5) << a->string;
    }
    EXPECT_EQ(arrays, 11);
    char *text = cJSON_PrintUnformatted(log);
    const std::string printed(text);
    cJSON_free(text);
    cJSON_Delete(log);
    EXPECT_EQ(printed.find("TurnSecret-9931"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(kKeyHex), std::string::npos);
    // The credential must be present but replaced by its length, 15 for "TurnSecret-9931". Without
    // this check, a log that left out the ICE servers entirely would pass too.
    EXPECT_NE(printed.find("\"credential\":\"<15 bytes>\""), std::string::npos) << printed;
}
