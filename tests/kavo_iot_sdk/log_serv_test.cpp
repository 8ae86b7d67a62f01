// The online log service against mosquitto (the cloud reads the log topics
// with mosquitto_sub) and the cloud stand-in (property): sequences kept in
// files while offline and sent after the reconnection, the 16-file bound,
// statistics that are replaced whole and files found again when the
// statistics are unreadable, the hourly run-state (moved clock), the
// protocol 55 switches and their expiry, the real-time sink that never
// publishes under the log mutex, and the property retries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fake_wifi_hal.h"
#include "log_seq.h"
#include "log_redact.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "mqc_fixture.h"
#include "shifted_clock.h"
#include "uni_log.h"

namespace {

// Returns only lines closed by a newline. Text after the last one is left out, so "a\nb" gives
// just "a"; a test that polls a file another process is still writing does not see half a line.
std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> out;
    const std::string s = ReadFile(path);
    size_t pos = 0;
    for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        out.push_back(s.substr(pos, nl - pos));
    }
    return out;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Posts a rendered sequence as the other modules do.
void PostSeq(const std::string& text)
{
    // The block is not freed here once it is posted. The length counts the terminating NUL, so the
    // receiver can read the text as a C string. A failed assertion returns from this helper only,
    // not from the calling test.
    auto* p = static_cast<char*>(Malloc(text.size() + 1));
    memcpy(p, text.c_str(), text.size() + 1);
    ASSERT_EQ(cmmod_post_msg(log_serv_get_msg_id(), p, static_cast<uint32_t>(text.size() + 1)), 0);
}

// Fixture for the service between a real broker and a scratch directory. The device starts
// offline, and a test calls Online() when it wants a connection. log_serv_init is left to the
// tests, because some need files in the directory first, or another first argument. What the cloud
// sees is read back from the output file of mosquitto_sub.
class LogServ : public MqcApp {
 protected:
    void SetUp() override
    {
        shifted_clock::Install();
        MqcApp::SetUp();
        // A fatal assertion inside MqcApp::SetUp returns only from that function, so without this
        // check the set-up would go on with a half-built base.
        if (HasFatalFailure()) return;
        Fake().Reset();
        log_serv_reset_for_test();
        mqc_app_hooks_t hooks{};
        hooks.dev_cmd = EngineCmd;
        hooks.register_extra = RegisterCamera;
        // The service adds its own entries to the struct that already holds the two set above; the
        // single mqc_app_set_hooks call then installs them together.
        log_serv_fill_mqc_hooks(&hooks);
        mqc_app_set_hooks(&hooks);
        // The format "%t %p" writes topic, space and payload for each message, which is the layout
        // OnTopic() takes apart. The client id "logsub" is what the next wait looks for in the
        // broker's log.
        ASSERT_TRUE(logsub_.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                   std::to_string(mosq_.plain_port()), "-u", Mosquitto::kCloudUser,
                                   "-P", Mosquitto::kCloudPassword, "-i", "logsub", "-t", "log/#",
                                   "-F", "%t %p"},
                                  mosq_.dir() + "/log.txt"));
        // The broker does not deliver ordinary messages sent before a subscription exists, so a
        // test that published earlier could lose its first log and time out.
        ASSERT_TRUE(Eventually([&] { return mosq_.LogCount("Received SUBSCRIBE from logsub") > 0; },
                               10000));
    }
    void TearDown() override
    {
        log_serv_reset_for_test();
        // Tests here change the process-wide log level, and a failing one may leave it changed, so
        // it is put back for the next test.
        LogSetDefaultLevel(LOG_LEVEL_DEBUG);
        logsub_.Stop();
        MqcApp::TearDown();
    }
    // What the cloud read on one log topic kind ("log_seq", "runstat",
    // "realtime"), payloads only.
    std::vector<std::string> OnTopic(const std::string& kind)
    {
        // The space at the end makes the device id match whole, not as the prefix of a longer one.
        // A payload that holds a newline spans several output lines; only the first carries this
        // head, so the rest is dropped from the result.
        const std::string head = "log/" + kind + "/" + kId + " ";
        std::vector<std::string> out;
        for (const std::string& l : Lines(mosq_.dir() + "/log.txt")) {
            if (l.compare(0, head.size(), head) == 0) out.push_back(l.substr(head.size()));
        }
        return out;
    }
    std::string Stats() { return ReadFile(logdir_.file("log_seq_stat")); }
    // The statistics as the JSON text before its zero padding.
    std::string StatsText()
    {
        const std::string s = Stats();
        // Without a zero byte find() gives npos, and substr then returns the whole text.
        return s.substr(0, s.find('\0'));
    }

    Process logsub_;
    // gtest builds a new fixture object for each test, so each starts with its own directory and
    // no stored sequences.
    ScratchDir logdir_;
};

// A frozen sequence of the given error value, rendered by the service's
// error callback (repeat 0 each time, so every one is posted).
void FailOnce(log_seq_t* ls, int err)
{
    // Clearing drops the records of the previous failure but not the repeat count: six calls in a
    // row with the same error give counts 0 to 5, while a changed error starts at 0 again.
    clear_log_seq(ls);
    ls_data_t rec{};
    rec.id = 1;
    rec.type = LDT_DEC;
    rec.value.val = 200;
    insert_log_seq(ls, &rec);
    rec.id = 2;
    rec.value.val = err;
    // This insert closes the sequence and runs the callback given to create_log_seq, so the
    // records before it must already be in place.
    insert_error_log_seq(ls, &rec);
}

}  // namespace

TEST_F(LogServ, OfflineSequencesWaitInOneFileAndGoOutAfterReconnect)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    log_seq_t* ls = nullptr;
    ASSERT_EQ(create_log_seq("http", log_serv_handle_err_log_seq_cb, &ls), 0);
    std::vector<std::string> rendered;
    // Three different errors keep the repeat count at 0. With one value used three times, the
    // second and third would be held back by the rule that only every fifth repeat is sent.
    for (int err : {-711, -712, -713}) {
        FailOnce(ls, err);
        char* text = nullptr;
        // The sequence stays as it was at the error until the next clear, so this renders the same
        // text the callback posted. The string is allocated for the caller, who has to release it
        // with Free.
        ASSERT_EQ(make_log_seq_string(ls, &text), 0);
        rendered.emplace_back(text);
        Free(text);
    }
    // In the file a "/" follows each sequence; the published message has them only in between. The
    // same text therefore serves for both checks, with one "/" added for the file.
    const std::string joined = rendered[0] + "/" + rendered[1] + "/" + rendered[2];
    ASSERT_TRUE(Eventually([&] { return ReadFile(logdir_.file("logseq0")) == joined + "/"; }, 10000))
        << ReadFile(logdir_.file("logseq0"));
    EXPECT_FALSE(Exists(logdir_.file("logseq1")));
    // The statistics file has a fixed size: the JSON text is padded with zero bytes up to 64.
    EXPECT_EQ(Stats().size(), 64u);
    EXPECT_EQ(StatsText(), "{\"max\":1,\"last\":0,\"first\":0}");
    // Shows that the three sequences were only stored so far, so the message seen later must come
    // from the file.
    EXPECT_TRUE(OnTopic("log_seq").empty());

    Online();
    ASSERT_TRUE(Eventually([&] { return !OnTopic("log_seq").empty(); }, 20000));
    EXPECT_EQ(OnTopic("log_seq"), std::vector<std::string>{joined});
    // The subscriber may have the message before the device has removed the file and rewritten the
    // statistics, so both are polled and not checked at once.
    ASSERT_TRUE(Eventually([&] { return !Exists(logdir_.file("logseq0")); }, 5000));
    ASSERT_TRUE(Eventually([&] { return StatsText() == "{\"max\":0,\"last\":0,\"first\":0}"; }, 5000))
        << StatsText();

    // Online, a new sequence goes straight out and leaves no file; a
    // secret in one of its records does not.
    clear_log_seq(ls);
    // A single error record holding text. The value "tk99887766" has 10 characters, hence "***10"
    // in the published sequence.
    ls_data_t rec{};
    rec.id = 3;
    rec.type = LDT_STRING;
    strcpy(rec.value.text, "token=tk99887766");
    insert_error_log_seq(ls, &rec);
    ASSERT_TRUE(Eventually([&] { return OnTopic("log_seq").size() == 2; }, 10000));
    EXPECT_NE(OnTopic("log_seq")[1].find("[3:token=***10]"), std::string::npos)
        << OnTopic("log_seq")[1];
    EXPECT_FALSE(Exists(logdir_.file("logseq0")));
    delete_log_seq(ls);
}

// Works on plain strings, so it uses no fixture and needs no broker.
TEST(LogRedact, SecretValuesAreReplacedByTheirLength)
{
    struct Row {
        const char* in;
        const char* out;
    };
    // Each pair is input and expected output. A value ends at its closing quote, plain or escaped,
    // or at "&", a space, "|" or a comma: "abcdef" before "&b=2" becomes "***6". The last three
    // rows must pass unchanged: "monkey", "keyboard" and "passage" only contain a secret-looking
    // word, the brackets and bars belong to the sequence format, and an empty value has nothing to
    // hide.
    const Row rows[] = {
        {"{\"password\":\"pa55\",\"ssid\":\"home\"}", "{\"password\":\"***4\",\"ssid\":\"home\"}"},
        {"{\\\"localKey\\\":\\\"Lk0123\\\"}", "{\\\"localKey\\\":\\\"***6\\\"}"},
        {"a=1&token=abcdef&b=2", "a=1&token=***6&b=2"},
        {"a=ice-pwd:Xy12Zw34 x", "a=ice-pwd:***8 x"},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0g=|2^20",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***12|2^20"},
        {"turn credential: s3cr3t, user: bob", "turn credential: ***6, user: bob"},
        {"\"secKey\": \"0123456789abcdef\"", "\"secKey\": \"***16\""},
        {"monkey=banana keyboard=1 passage:x", "monkey=banana keyboard=1 passage:x"},
        {"no secrets | here [1 | 2:200]", "no secrets | here [1 | 2:200]"},
        {"key=", "key="},
    };
    for (const Row& r : rows) EXPECT_EQ(log_redact(r.in), r.out) << r.in;
}

TEST_F(LogServ, OnlyEveryFifthRepeatIsSent)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    log_seq_t* ls = nullptr;
    ASSERT_EQ(create_log_seq("notify", log_serv_handle_err_log_seq_cb, &ls), 0);
    // Counts 0 and 5 are sent, 1 to 4 are not. The count is rendered as "erc:", which tells the
    // two messages apart.
    for (int i = 0; i <= 5; i++) FailOnce(ls, -5);  // repeat counts 0..5
    // Count 5 is the last one posted, so a sequence wrongly sent for 1 to 4 would arrive before it
    // and break the checks below.
    ASSERT_TRUE(Eventually([&] { return OnTopic("log_seq").size() >= 2; }, 10000));
    const auto got = OnTopic("log_seq");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("erc:0"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("erc:5"), std::string::npos) << got[1];
    delete_log_seq(ls);
}

// The MQTT application's own sequence is made when the wake-up topic is
// booked and goes out at every error, not only every fifth repeat.
TEST_F(LogServ, LowPowerSequenceIsMadeByTheWakeupBookingAndSentAtEachError)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    ASSERT_EQ(mqc_book_wakeup_topic(), 0);
    // The sequence belongs to the MQTT application, so this test does not delete it as the others
    // delete theirs.
    log_seq_t* ls = mqc_get_lowpower_log_seq();
    ASSERT_NE(ls, nullptr);
    EXPECT_STREQ(ls->name, "lowpower");
    ASSERT_EQ(mqc_book_wakeup_topic(), 0);
    EXPECT_EQ(mqc_get_lowpower_log_seq(), ls) << "a second booking made a second sequence";
    // Count 1 is the telling one: the callback used for the other sequences would hold it back.
    for (int i = 0; i < 2; i++) FailOnce(ls, -7);  // repeat counts 0 and 1
    ASSERT_TRUE(Eventually([&] { return OnTopic("log_seq").size() >= 2; }, 10000));
    const auto got = OnTopic("log_seq");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("erc:1"), std::string::npos) << got[1];
}

TEST_F(LogServ, SixteenWaitingFilesThenFurtherSequencesAreDropped)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    // 700 bytes each: one per file.
    for (int i = 0; i < 17; i++) PostSeq("seq" + std::to_string(i) + std::string(700, 'x'));
    // The message belongs to the last post, so once it is logged the sixteen before it have been
    // handled and the files can be read without polling.
    ASSERT_TRUE(Eventually([] { return Rec().Count("local max log_seq reach max.16") == 1; }, 20000));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(ReadFile(logdir_.file("logseq" + std::to_string(i))),
                  "seq" + std::to_string(i) + std::string(700, 'x') + "/");
    }
    EXPECT_FALSE(Exists(logdir_.file("logseq16")));
    // "max" is the number of waiting files, "first" and "last" are the indexes of the oldest and
    // the newest.
    EXPECT_EQ(StatsText(), "{\"max\":16,\"last\":15,\"first\":0}");

    Online();
    ASSERT_TRUE(Eventually([&] { return OnTopic("log_seq").size() == 16; }, 30000))
        << OnTopic("log_seq").size();
    // The newest message sent is the sixteenth; the dropped "seq16" does not turn up after the
    // reconnection.
    EXPECT_EQ(OnTopic("log_seq")[15].substr(0, 5), "seq15");
    ASSERT_TRUE(Eventually([&] { return StatsText() == "{\"max\":0,\"last\":0,\"first\":0}"; }, 5000));
}

TEST_F(LogServ, StatisticsAreReplacedWholeNotRewrittenInPlace)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    // Takes 11 bytes of logseq0 with its "/". The 1021 bytes of the next post would bring it to
    // 1032, so that one opens logseq1.
    PostSeq("first text");
    ASSERT_TRUE(Eventually([&] { return StatsText() == "{\"max\":1,\"last\":0,\"first\":0}"; }, 10000));
    struct stat before {};
    ASSERT_EQ(stat(logdir_.file("log_seq_stat").c_str(), &before), 0);
    PostSeq(std::string(1020, 'y'));  // does not fit: a second file
    ASSERT_TRUE(Eventually([&] { return StatsText() == "{\"max\":2,\"last\":1,\"first\":0}"; }, 10000));
    // The old file and its replacement exist side by side until the rename, so they cannot share
    // an inode number. Writing in place would keep the number.
    struct stat after {};
    ASSERT_EQ(stat(logdir_.file("log_seq_stat").c_str(), &after), 0);
    // A new file took the old one's name: a crash leaves one or the other.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_size, 64);
    EXPECT_FALSE(Exists(logdir_.file("log_seq_stat.tmp")));
}

TEST_F(LogServ, UnreadableStatisticsFindTheStoredFilesAgain)
{
    struct Case {
        const char* name;
        std::string stats;
    };
    const std::vector<Case> cases = {
        {"garbage", "{\"max\":2,\"la"},
        {"member missing", "{\"max\":2,\"first\":0}"},
        {"absent", ""},
        {"names fewer files", "{\"max\":1,\"last\":0,\"first\":0}"},
    };
    // The directories outlive the loop because the service still sends the files of the last one
    // afterwards. The pointers keep the reference "dir" valid while the vector grows.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the service holds from the case before, so that each log_serv_init starts
        // from the directory alone.
        log_serv_reset_for_test();
        dirs.push_back(std::make_unique<ScratchDir>());
        const ScratchDir& dir = *dirs.back();
        // Numbers 3 and 4 instead of 0 and 1 show that the range comes from the file names found:
        // two files, first 3, last 4.
        WriteFile(dir.file("logseq3"), "older a/older b/");
        WriteFile(dir.file("logseq4"), "newer/");
        // The file is written only when the case has text, so "absent" starts with the two
        // sequence files alone.
        if (!c.stats.empty()) WriteFile(dir.file("log_seq_stat"), c.stats);
        // This case needs statistics that parse and point at a real file but miss one: they name
        // logseq3 only, while logseq4 lies next to it. They replace the text from the table.
        if (std::string(c.name) == "names fewer files") {
            WriteFile(dir.file("log_seq_stat"), "{\"max\":1,\"last\":3,\"first\":3}");
        }
        ASSERT_EQ(log_serv_init(nullptr, dir.path().c_str()), 0);
        // Read without polling: the corrected statistics must be on disk by the time log_serv_init
        // returns.
        const std::string s = ReadFile(dir.file("log_seq_stat"));
        EXPECT_EQ(s.substr(0, s.find('\0')), "{\"max\":2,\"last\":4,\"first\":3}");
    }
    // The last one goes out once connected: both files, oldest first.
    Online();
    ASSERT_TRUE(Eventually([&] { return OnTopic("log_seq").size() == 2; }, 20000))
        << ::testing::PrintToString(Rec().Matching("log"));
    EXPECT_EQ(OnTopic("log_seq"), (std::vector<std::string>{"older a/older b", "newer"}));
}

TEST_F(LogServ, RunStateIsPublishedEveryHour)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    // Gives a report wrongly sent at connection time a chance to arrive before the check that
    // there is none.
    SleepMs(300);
    EXPECT_TRUE(OnTopic("runstat").empty());
    for (int hour = 1; hour <= 2; hour++) {
        // One hour at a time, with a wait for the report in between, so two due reports cannot run
        // into one.
        shifted_clock::Advance(3600u * 1000u);
        ASSERT_TRUE(Eventually([&] { return OnTopic("runstat").size() == static_cast<size_t>(hour); },
                               10000));
    }
    const std::string text = OnTopic("runstat")[1];
    IotJson doc(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(doc) << text;
    const char* order[] = {"time", "sum-t", "mem", "rssi"};
    int i = 0;
    // Walks the members in the order they were written, since a lookup by name would not notice a
    // changed order. The bound on i keeps the index inside order[], and the check after the loop
    // catches a missing member.
    for (const cJSON* m = doc->child; m != nullptr; m = m->next, i++) {
        ASSERT_LT(i, 4);
        EXPECT_STREQ(m->string, order[i]);
        EXPECT_TRUE(cJSON_IsNumber(m));
    }
    EXPECT_EQ(i, 4);
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "mem")->valueint, -1);
    const double t = cJSON_GetObjectItem(doc.get(), "time")->valuedouble;
    // The tolerance of 30 seconds leaves room for the time spent polling between the report and
    // this comparison.
    EXPECT_LE(std::abs(t - static_cast<double>(uni_get_posix_time())), 30) << text;
    // An empty custom text is refused.
    EXPECT_EQ(log_serv_upload_custom_runstat_log(""), -2);
}

TEST_F(LogServ, RemoteLogRequestsAreCheckedAndAnswered)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    const long long now = uni_get_posix_time();
    struct Case {
        const char* name;
        std::string msg;  // the "data" of the protocol 55 message, or "null"
        int ret;
        const char* reply;  // body text of the reply's data, or ""
    };
    // Five seconds ago, so a complete request with this end time has already expired.
    const std::string past = std::to_string(now - 5);
    // Three outcomes: a request with a missing member gives -803 and no reply; a complete one
    // whose time is not in the future gives -1 and a reply with "ret" false; an unknown type gives
    // 0 and is answered "not support". The row "mqttRLog now" pins the boundary: an end time equal
    // to the present is already too late.
    const std::vector<Case> cases = {
        {"no reqType", "{\"data\":{\"ts\":1}}", -803, ""},
        {"no data", "{\"reqType\":\"localLog\"}", -803, ""},
        {"no level", "{\"reqType\":\"localLog\",\"data\":{\"ts\":" + past + "}}", -803, ""},
        {"no port", "{\"reqType\":\"lanLog\",\"data\":{\"ts\":" + past + "}}", -803, ""},
        {"no ts", "{\"reqType\":\"mqttRLog\",\"data\":{}}", -803, ""},
        {"localLog in the past",
         "{\"reqType\":\"localLog\",\"data\":{\"level\":5,\"ts\":" + past + "}}", -1,
         "{\"reqType\":\"localLog\",\"data\":{\"ret\":false}}"},
        {"lanLog in the past",
         "{\"reqType\":\"lanLog\",\"data\":{\"port\":6000,\"ts\":" + past + "}}", -1,
         "{\"reqType\":\"lanLog\",\"data\":{\"ret\":false}}"},
        {"mqttRLog now", "{\"reqType\":\"mqttRLog\",\"data\":{\"ts\":" + std::to_string(now) + "}}",
         -1, "{\"reqType\":\"mqttRLog\",\"data\":{\"ret\":false}}"},
        {"unknown", "{\"reqType\":\"coreDump\",\"data\":{}}", 0, "\"not support\""},
    };
    int level_before = -1;
    LogGetDefaultLevel(&level_before);
    size_t replies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IotJson root(cJSON_Parse(("{\"protocol\":55,\"data\":" + c.msg + "}").c_str()));
        ASSERT_TRUE(root);
        EXPECT_EQ(log_serv_handle_mqtt_req(root.get()), c.ret);
        if (c.reply[0] != '\0') {
            replies++;
            // Replies pile up over the cases, so the total is compared. An answer to a request
            // that should get none would upset the next count, or the last check of the test.
            ASSERT_TRUE(Eventually([&] { return Received().size() == replies; }, 10000));
            EXPECT_NE(Received().back().find(c.reply), std::string::npos) << Received().back();
        }
    }
    EXPECT_EQ(log_serv_handle_mqtt_req(nullptr), -2);
    int level_after = -1;
    LogGetDefaultLevel(&level_after);
    EXPECT_EQ(level_after, level_before);  // refused requests change nothing
    EXPECT_EQ(Received().size(), replies);
}

TEST_F(LogServ, LocalLevelRestoresTheFirstSavedLevelOnExpiry)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    // A level that neither request asks for, so its return can only come from the saved value.
    LogSetDefaultLevel(LOG_LEVEL_NOTICE);
    const long long now = uni_get_posix_time();
    // The second request arrives while the first still runs. If it saved the current level again,
    // the expiry would bring back DEBUG instead of NOTICE.
    for (int level : {LOG_LEVEL_DEBUG, LOG_LEVEL_TRACE}) {
        const std::string msg = "{\"protocol\":55,\"data\":{\"reqType\":\"localLog\",\"data\":{"
                                "\"level\":" + std::to_string(level) + ",\"ts\":" +
                                std::to_string(now + 60) + "}}}";
        IotJson root(cJSON_Parse(msg.c_str()));
        EXPECT_EQ(log_serv_handle_mqtt_req(root.get()), 0);
        int cur = -1;
        LogGetDefaultLevel(&cur);
        EXPECT_EQ(cur, level);
    }
    ASSERT_TRUE(Eventually([&] { return Received().size() == 2; }, 10000));
    EXPECT_NE(Received()[1].find("{\"reqType\":\"localLog\",\"data\":{\"ret\":true}}"),
              std::string::npos);
    // One second past the 60 the requests asked for.
    shifted_clock::Advance(61u * 1000u);
    ASSERT_TRUE(Eventually([] {
        int cur = -1;
        LogGetDefaultLevel(&cur);
        return cur == LOG_LEVEL_NOTICE;
    }, 10000));
}

TEST_F(LogServ, RealtimeLinesGoToTheCloudUntilTheSwitchExpires)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    // Sent by the cloud over MQTT.
    Publish({"{\"protocol\":55,\"t\":" + std::to_string(uni_get_posix_time()) +
             ",\"data\":{\"reqType\":\"mqttRLog\",\"data\":{\"ts\":" +
             std::to_string(uni_get_posix_time() + 120) + "}}}"},
            5500 + static_cast<int>(uni_get_posix_time() % 1000));
    // The reply shows that the switch is on. Lines logged before that would not reach the cloud
    // and the count of three would not be met.
    ASSERT_TRUE(Eventually([&] { return Received().size() == 1; }, 10000));
    EXPECT_NE(Received()[0].find("{\"reqType\":\"mqttRLog\",\"data\":{\"ret\":true}}"),
              std::string::npos);
    for (int i = 0; i < 2; i++) LogDirectOutput("remote line %d\n", i);
    // Real-time lines pass the same redaction as sequences: "hunter2" has 7 characters.
    LogDirectOutput("login password=hunter2 ok\n");
    ASSERT_TRUE(Eventually([&] { return OnTopic("realtime").size() == 3; }, 10000));
    EXPECT_EQ(OnTopic("realtime"), (std::vector<std::string>{"remote line 0", "remote line 1",
                                                            "login password=***7 ok"}));
    shifted_clock::Advance(121u * 1000u);
    // Waits until the sink is closed, so the next line is surely logged after the expiry.
    ASSERT_TRUE(Eventually([] { return Rec().Count("timeout. close mqtt log") == 1; }, 10000));
    LogDirectOutput("after expiry\n");
    // Nothing marks the absence of a message, so the test allows half a second for a stray one to
    // arrive.
    SleepMs(500);
    EXPECT_EQ(OnTopic("realtime").size(), 3u) << ::testing::PrintToString(OnTopic("realtime"));
}

TEST_F(LogServ, RealtimeSinkNeverPublishesUnderTheLogMutex)
{
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    IotJson root(cJSON_Parse(("{\"data\":{\"reqType\":\"mqttRLog\",\"data\":{\"ts\":" +
                              std::to_string(uni_get_posix_time() + 120) + "}}}")
                                 .c_str()));
    // The handler is called directly, without the cloud, so the sink is on before the connection
    // is taken away.
    ASSERT_EQ(log_serv_handle_mqtt_req(root.get()), 0);
    // Offline, every publish of a line logs its failure.
    mqc_app_release();
    std::atomic<int> done{0};
    // Logging runs in its own thread, so that a deadlock blocks this thread and the test can still
    // report it.
    std::thread writer([&] {
        for (int i = 0; i < 20; i++) LogDirectOutput("line while offline %d\n", i);
        done = 1;
    });
    // Both halves are needed: the writer must get through, and the publish must really have failed
    // and logged that. Such a log call from inside a publish would wait for the log mutex forever
    // if the sink held it.
    const bool finished = Eventually([&] { return done.load() == 1; }, 10000) &&
                          Eventually([] { return Rec().Count("mqc is offline") > 0; }, 10000);
    if (!finished) {
        // Joining a stuck thread would hang the test, and destroying a std::thread that is still
        // joinable ends the process.
        writer.detach();
        FAIL() << "logging stuck while the real-time sink was on";
    }
    writer.join();
    log_serv_remote_release();
}

TEST_F(LogServ, PropertyIsSavedOnceAndRetriedWithGrowingDelays)
{
    CloudSim sim;
    // The simulated cloud knows the device but answers the property call with an error until the
    // fault is lifted, which drives the retries.
    ASSERT_TRUE(sim.Start("{\"devices\":[{\"uuid\":\"uuid0001\",\"devId\":\"" + kId +
                          "\",\"secKey\":\"" + kSecKey + "\",\"auth_key\":\"x\"}],"
                          "\"faults\":{\"kavo.device.property.save\":{\"kind\":\"error\","
                          "\"code\":\"SYSTEM_ERROR\"}}}"));
    const std::string pem = ReadFile(sim.ca_pem());
    // The length includes the terminating NUL of the PEM text.
    kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1);
    snprintf(get_gw_cntl()->gw_ai.hs_url, sizeof get_gw_cntl()->gw_ai.hs_url, "%s/d.json",
             sim.https_base().c_str());
    snprintf(get_gw_cntl()->gw_ai.h_url, sizeof get_gw_cntl()->gw_ai.h_url, "%s/d.json",
             sim.https_base().c_str());
    Online();
    ASSERT_EQ(log_serv_init("linux-gnu-x86", logdir_.path().c_str()), 0);
    // Each failure waits 1 to 2n+1 seconds: move the clock past each wait.
    for (int n = 1; n <= 3; n++) {
        // Each poll moves the clock one second, so a wait of up to 3, 5 or 7 seconds passes after
        // a few polls instead of in real time.
        ASSERT_TRUE(Eventually([&] {
            shifted_clock::Advance(1000);
            return Rec().Count("http_gw_property_save error:") >= n;
        }, 30000));
    }
    const auto errs = Rec().Matching("http_gw_property_save error:");
    for (size_t i = 0; i < 3; i++) {
        // The bound grows by two with each failure: 3, 5, 7. For the second, "next" must lie
        // between 1000 and 5000 milliseconds.
        const int counter = 3 + 2 * static_cast<int>(i);
        unsigned next = 0;
        int got = 0;
        const std::string& l = errs[i];
        ASSERT_EQ(sscanf(l.c_str() + l.find("next:"), "next:%u %d", &next, &got), 2) << l;
        EXPECT_EQ(got, counter);
        EXPECT_GE(next, 1000u);
        EXPECT_LE(next, static_cast<unsigned>(counter) * 1000u);
    }
    // The cloud takes it now: saved once, with the text as the value.
    ASSERT_TRUE(sim.Control("faults", "{}"));
    // The clock has to keep moving, because the attempt that succeeds is still waiting out the
    // delay of the last failure.
    ASSERT_TRUE(Eventually([&] {
        shifted_clock::Advance(1000);
        uint8_t* v = nullptr;
        uint32_t len = 0;
        if (wd_common_read("em_sys_env", &v, &len) != 0) return false;
        // Compared as a C string, so the stored value has to include its NUL. Until the save has
        // succeeded the read fails and the poll goes on.
        const bool ok = std::string(reinterpret_cast<char*>(v)) == "linux-gnu-x86";
        wd_common_free_data(v);
        return ok;
    }, 30000));
    IotJson log(cJSON_Parse(sim.Requests().c_str()));
    const cJSON* e;
    std::string value;
    // Failed attempts are in the request log too, and the last match is kept. A request without
    // "query" or "body" is passed over, as cJSON returns null for a lookup in null.
    cJSON_ArrayForEach(e, log.get())
    {
        const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
        const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "body"), "value");
        if (cJSON_IsString(a) && strcmp(a->valuestring, "kavo.device.property.save") == 0 &&
            cJSON_IsString(v)) {
            value = v->valuestring;
        }
    }
    EXPECT_EQ(value, "{\"embed_sys_env\":\"linux-gnu-x86\"}");
    // A second start with the same text does not send it again.
    log_serv_reset_for_test();
    const size_t before = Rec().Count("update property:");
    ASSERT_EQ(log_serv_init("linux-gnu-x86", logdir_.path().c_str()), 0);
    // Waiting for the "same" message makes sure the comparison has taken place before the count of
    // updates is checked.
    ASSERT_TRUE(Eventually([] {
        shifted_clock::Advance(1000);
        return Rec().Count("env linux-gnu-x86 same. need not to update") == 1;
    }, 20000));
    EXPECT_EQ(static_cast<size_t>(Rec().Count("update property:")), before);
    // The root certificate is a process-wide setting, so the simulator's is taken out again for
    // the tests that follow.
    kavo_tls_set_root_ca(nullptr, 0);
}

// Run by log_lan_netns_test.sh inside the device's namespace, with a UDP
// listener of the peer namespace writing each datagram as a hex line.
TEST_F(LogServ, DISABLED_LanLogBroadcastsInTheNamespace)
{
    // The DISABLED_ prefix keeps this test out of ordinary runs. The script gives the UDP port to
    // send to and the file in which the listener writes.
    const char* port = getenv("LOG_LAN_PORT");
    const char* rx = getenv("LOG_LAN_RX");
    ASSERT_TRUE(port != nullptr && rx != nullptr) << "run by log_lan_netns_test.sh";
    ASSERT_EQ(log_serv_init(nullptr, logdir_.path().c_str()), 0);
    Online();
    IotJson root(cJSON_Parse(("{\"data\":{\"reqType\":\"lanLog\",\"data\":{\"port\":" +
                              std::string(port) + ",\"ts\":" +
                              std::to_string(uni_get_posix_time() + 60) + "}}}")
                                 .c_str()));
    ASSERT_EQ(log_serv_handle_mqtt_req(root.get()), 0);
    LogDirectOutput("lan line one\n");
    LogDirectOutput("lan token=abc123\n");
    // Reads the file afresh at each call. One hex line per datagram keeps the newline and the NUL
    // inside a text from being taken for the end of a line.
    const auto got = [&] {
        std::vector<std::string> out;
        for (const std::string& l : Lines(rx)) {
            const std::vector<uint8_t> b = FromHex(l);
            out.emplace_back(b.begin(), b.end());
        }
        return out;
    };
    ASSERT_TRUE(Eventually([&] { return got().size() >= 2; }, 10000));
    // Each text goes with its NUL; secrets redacted.
    EXPECT_EQ(got()[0], std::string("lan line one\n") + '\0');
    EXPECT_EQ(got()[1], std::string("lan token=***6\n") + '\0');
    // One second past the requested 60; the log message then shows that the socket is closed
    // before the last line is written.
    shifted_clock::Advance(61u * 1000u);
    ASSERT_TRUE(Eventually([] { return Rec().Count("close udp log fd") == 1; }, 10000));
    LogDirectOutput("after expiry\n");
    SleepMs(500);
    EXPECT_EQ(got().size(), 2u);
}
