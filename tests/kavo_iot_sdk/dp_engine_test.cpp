// The data-point engine end to end: commands published by the cloud
// through mosquitto reach the application's callbacks checked against the
// schema; reports, query answers and resent values reach the cloud as
// protocol 4, judged by the cloud's own payload decoder. Flow control runs
// on the SDK clock, which the tests move.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dev_cntl.h"
#include "fake_wifi_hal.h"
#include "gw_nw_stat.h"
#include "mem_pool.h"
#include "mqc_fixture.h"
#include "shifted_clock.h"
#include "smart_frame.h"
#include "uni_base64.h"

namespace {

// DPs 1 to 7, then the bools 10 to 79.
std::string Schema()
{
    std::string s =
        "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
        "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
        "{\"id\":3,\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":8}},"
        "{\"id\":4,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"low\",\"mid\","
        "\"high\"]}},"
        "{\"id\":5,\"mode\":\"rw\",\"type\":\"raw\"},"
        "{\"id\":6,\"mode\":\"rw\",\"property\":{\"type\":\"bitmap\",\"maxlen\":4}},"
        "{\"id\":7,\"mode\":\"rw\",\"trigger\":\"direct\",\"property\":{\"type\":\"bool\"}}";
    // With ids 10 to 79 here and 1 to 7 above, ids such as 99 stay unknown to the schema, which
    // the tests for unknown DPs rely on.
    for (int id = 10; id < 80; id++) {
        s += ",{\"id\":" + std::to_string(id) + ",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}";
    }
    // The array is left open until here, so each loop step can add its own leading comma.
    return s + "]";
}

// What the application's DP callbacks received.
struct AppSeen {
    // Guards both vectors, because the callbacks append to them while a test is polling.
    std::mutex mu;
    std::vector<std::string> cmds;  // "src1 1:b1 2:v25 3:s'ab'"
    std::vector<std::vector<uint8_t>> raws;
};
AppSeen& App()
{
    // The object is released from its owner and never destroyed, so a callback that still runs
    // while the process exits finds a live mutex.
    static AppSeen* a = std::make_unique<AppSeen>().release();
    return *a;
}

void ObjCb(const void* p)
{
    // One call is one command: all the DPs that passed the checks end up in a single string, in
    // the order of the list.
    const auto* l = static_cast<const DpCmdList*>(p);
    std::string s = "src" + std::to_string(l->cmd_tp) + (l->cid != nullptr ? " cid" : "");
    for (uint32_t i = 0; i < l->dps_cnt; i++) {
        const obj_dp_t& o = l->dps[i];
        // The type is the index into the letters, so the PROP_ values must run from 0 to 4 as
        // bool, value, string, enum, bitmap. A new type needs a letter here.
        s += " " + std::to_string(o.dpid) + ":" + "bvsem"[o.type];
        // Everything but text is printed through dp_value: true reads as 1, and the enum name
        // "high" as 2, its index in the schema's range.
        s += o.type == PROP_STR ? "'" + std::string(o.value.dp_str) + "'"
                                : std::to_string(o.value.dp_value);
    }
    std::lock_guard<std::mutex> lk(App().mu);
    App().cmds.push_back(s);
}

void RawCb(const void* p)
{
    const auto* r = static_cast<const DpRawCmd*>(p);
    std::lock_guard<std::mutex> lk(App().mu);
    // The bytes are copied, so the record does not depend on the buffer once the callback has
    // returned.
    App().raws.emplace_back(r->data, r->data + r->len);
}

std::vector<std::string> AppCmds()
{
    std::lock_guard<std::mutex> lk(App().mu);
    // Returns a copy made under the lock, so a test can search it while further commands arrive.
    return App().cmds;
}

obj_dp_t Bool(uint8_t id, int v)
{
    // Zeroing also leaves the time field at 0, and an element without a time adds nothing to the
    // times text that the composition test checks.
    obj_dp_t o{};
    o.dpid = id;
    o.type = PROP_BOOL;
    o.value.dp_bool = v;
    return o;
}

obj_dp_t Value(uint8_t id, int32_t v)
{
    obj_dp_t o{};
    o.dpid = id;
    o.type = PROP_VALUE;
    o.value.dp_value = v;
    return o;
}

obj_dp_t Text(uint8_t id, const char* v)
{
    obj_dp_t o{};
    o.dpid = id;
    o.type = PROP_STR;
    // Only the pointer is stored: the text must outlive the object, which the literals passed by
    // the tests do.
    o.value.dp_str = const_cast<char*>(v);
    return o;
}

// A copy of a descriptor's engine state, read under the list lock.
dp_cntl_t State(uint8_t id)
{
    DpRef d = get_dev_dp_cntl(nullptr, id);
    gw_dev_list_lock();
    // An unknown id yields a zeroed state, whose pv_stat of 0 can't be mistaken for a confirmed
    // value.
    dp_cntl_t copy = d ? *d : dp_cntl_t{};
    gw_dev_list_unlock();
    return copy;
}

class DpEngine : public MqcApp {
 protected:
    void SetUp() override
    {
        MqcApp::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the set-up would go on with a half-started fixture.
        if (HasFatalFailure()) return;
        Fake().Reset();
        gw_nw_stat_reset_for_test();
        ASSERT_EQ(smart_frame_init(), 0);
        {
            // The record is shared by the whole process, so what an earlier test received has to
            // go before the callbacks are set.
            std::lock_guard<std::mutex> lk(App().mu);
            App().cmds.clear();
            App().raws.clear();
        }
        gw_dev_list_clear();
        // The bind below is given no schema, so the schema has to be in storage before it.
        ASSERT_EQ(wd_dev_schema_write("sch01", Schema().c_str()), 0);
        ASSERT_EQ(__gw_single_dev_bind(), 0);
        get_gw_cntl()->cbs.dev_obj_dp_cb = ObjCb;
        get_gw_cntl()->cbs.dev_raw_dp_cb = RawCb;
        mqc_app_hooks_t hooks{};
        // The table connects the MQTT client to the engine. It is set here, before a test calls
        // Online(), so that the first message already finds it.
        sf_fill_mqc_hooks(&hooks);
        mqc_app_set_hooks(&hooks);
    }
    void TearDown() override
    {
        MqcApp::TearDown();
        smart_frame_reset_for_test();
        gw_dev_list_clear();
        gw_nw_stat_reset_for_test();
    }
    // The "data" of each protocol 4 message the cloud received.
    std::vector<std::string> Reports()
    {
        std::vector<std::string> out;
        for (const std::string& line : Received()) {
            // A received line is the topic, one separator character and the payload, so the JSON
            // starts at kOut.size() + 1. A payload that does not parse gives no "protocol" member
            // and is skipped below.
            IotJson doc(cJSON_Parse(line.substr(kOut.size() + 1).c_str()));
            const cJSON* p = cJSON_GetObjectItem(doc.get(), "protocol");
            if (!cJSON_IsNumber(p) || p->valueint != 4) continue;
            // Reports() runs on every poll, so a message without a numeric "t" is recorded as a
            // failure each time it is read again.
            EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(doc.get(), "t"))) << line;
            // The text is compared literally by the tests, so the order of the DPs within a report
            // matters.
            out.push_back(IotJsonText(cJSON_GetObjectItem(doc.get(), "data")));
        }
        return out;
    }
    bool ReportsReach(size_t n, int ms = 20000)
    {
        // More reports than n also satisfy the wait. A test that must rule out a surplus compares
        // the size or the whole list afterwards.
        return Eventually([&] { return Reports().size() >= n; }, ms);
    }
    bool Confirmed(uint8_t id, int ms = 20000)
    {
        // pv_stat 3 is the state of a value whose report has been acknowledged; a report that
        // failed for lack of a network leaves 1 instead.
        return Eventually([&] { return State(id).pv_stat == 3; }, ms);
    }
    // What the cloud received, once n reports have reached it. The
    // broker's acknowledgement reaches the device on its own, and the
    // cloud's subscriber may write its copy of a report after that.
    std::vector<std::string> CloudReports(size_t n)
    {
        // EXPECT, not ASSERT: a fatal assertion can't be used in a function that returns a value.
        EXPECT_TRUE(ReportsReach(n, 30000)) << Reports().size() << " reports";
        return Reports();
    }
    // Each body as a protocol 5 command, in order; then a last command whose
    // arrival shows that every one before it was handled.
    std::vector<std::string> Commands(const std::vector<std::string>& data, int first_seq)
    {
        std::vector<std::string> bodies;
        for (const std::string& d : data) {
            bodies.push_back("{\"protocol\":5,\"t\":1,\"data\":" + d + "}");
        }
        // The marker sets DP 2 to 55, so no body passed in may produce just "src1 2:v55", or the
        // wait would end early.
        bodies.push_back("{\"protocol\":5,\"t\":1,\"data\":{\"dps\":{\"2\":55}}}");
        // Counted before publishing, so the size check below can't be met by the marker of an
        // earlier call.
        const size_t before = AppCmds().size();
        Publish(bodies, first_seq);
        EXPECT_TRUE(Eventually([&] {
            std::vector<std::string> c = AppCmds();
            return c.size() > before && c.back() == "src1 2:v55";
        }, 30000));
        std::vector<std::string> got = AppCmds();
        // Drops what was there before this call, then the marker, leaving the strings of the given
        // bodies only. Raw DPs go to RawCb and never show up here.
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        got.pop_back();
        return got;
    }
};

TEST_F(DpEngine, CommandReachesTheApplicationAsTypedValues)
{
    Online();
    EXPECT_EQ(Commands({"{\"dps\":{\"1\":true,\"2\":25,\"3\":\"ab\"}}"}, 100),
              std::vector<std::string>{"src1 1:b1 2:v25 3:s'ab'"});
}

TEST_F(DpEngine, InvalidCommandedValuesAreDroppedNeverDefaulted)
{
    Online();
    // An invalid element is dropped alone and its valid neighbours still arrive: with 2 at 101 and
    // 1 true, only "1:b1" is delivered. A command with no valid element left causes no callback.
    const std::vector<std::string> got = Commands(
        {
            "{\"dps\":{\"2\":101,\"1\":true}}",                      // above max
            "{\"dps\":{\"1\":\"yes\",\"2\":\"25\",\"3\":5,\"4\":1}}", // wrong kinds
            "{\"dps\":{\"2\":2.5,\"6\":16}}",                        // not integral, 5 bits
            "{\"dps\":{\"99\":true,\"abc\":1,\"2\":7}}",             // unknown ids
            "{\"dps\":{\"4\":\"nosuch\",\"1\":false}}",              // enum name not in range
            "{\"dps\":{\"3\":\"123456789\"}}",                       // longer than maxlen
            "{\"dps\":{\"3\":\"12345678\",\"4\":\"high\",\"6\":15}}",
            "{\"dps\":[1,2]}",                                       // dps not an object
            "{\"dps\":\"x\"}",
            "{\"devId\":\"sub404\",\"dps\":{\"1\":true}}",           // sub-device not bound
            "{\"ctype\":4,\"dps\":{\"1\":true}}",                    // transfer type
            "{\"dps\":{\"2\":-1,\"2\":0}}",                          // below min, then min
        },
        200);
    // Five of the twelve bodies leave something to deliver. The seventh sits on the limits: eight
    // characters for maxlen 8, and 15, the largest value of four bits. In the last one the key
    // appears twice, and the valid 0 gets through although -1 is refused.
    EXPECT_EQ(got, (std::vector<std::string>{"src1 1:b1", "src1 2:v7", "src1 1:b0",
                                             "src1 3:s'12345678' 4:e2 6:m15", "src1 2:v0"}));
    EXPECT_EQ(Rec().Count("can't find device"), 1);
    EXPECT_GE(Rec().Count("enum check fail"), 2);
}

TEST_F(DpEngine, RawCommandArrivesAsItsBytes)
{
    Online();
    // The return value is not needed, but the wait inside is: once the marker has arrived, all
    // three raw commands were handled. "AAE=" decodes to 00 01; "A*==" is not base64 and 7 is not
    // a string, so neither reaches RawCb.
    Commands({"{\"dps\":{\"5\":\"AAE=\"}}", "{\"dps\":{\"5\":\"A*==\"}}", "{\"dps\":{\"5\":7}}"},
             300);
    {
        // The block ends the lock before the wait further down, whose predicate takes the same
        // mutex; holding it there would deadlock.
        std::lock_guard<std::mutex> lk(App().mu);
        ASSERT_EQ(App().raws.size(), 1u);
        EXPECT_EQ(App().raws[0], (std::vector<uint8_t>{0x00, 0x01}));
    }
    // 1 MB of base64 from a local source (MQTT refuses packets that large).
    std::vector<uint8_t> big(768 * 1024);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and lost or
    // swapped bytes show up in the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
    // 786432 bytes are a multiple of 3, so the text is exactly 1048576 characters without padding.
    // The extra one makes room for the terminator and is removed after encoding.
    std::string b64(big.size() / 3 * 4 + 1, '\0');
    base64_encode(big.data(), &b64[0], big.size());
    b64.pop_back();
    ASSERT_EQ(b64.size(), 1024u * 1024u);
    IotJson cmd(cJSON_CreateObject());
    cJSON_AddStringToObject(cJSON_AddObjectToObject(cmd.get(), "dps"), "5", b64.c_str());
    // release() gives up the tree along with the message, so cmd no longer frees it.
    const sf_cmd_msg_t m{DP_CMD_LAN, cmd.release()};
    ASSERT_EQ(send_gw_dev_cmd(&m), 0);
    ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> lk(App().mu);
        return App().raws.size() == 2;
    }, 20000));
    std::lock_guard<std::mutex> lk(App().mu);
    EXPECT_TRUE(App().raws[1] == big);
}

TEST_F(DpEngine, ReportReachesTheCloudAsProtocol4)
{
    Online();
    const obj_dp_t dps[] = {Bool(1, 1), Value(2, 25), Text(3, "ab")};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, dps, 3, 0), 0);
    ASSERT_TRUE(ReportsReach(1));
    EXPECT_EQ(Reports()[0], "{\"dps\":{\"1\":true,\"2\":25,\"3\":\"ab\"}}");
    // The three DPs went out in one message, so its single acknowledgement confirms each of them.
    for (uint8_t id : {1, 2, 3}) EXPECT_TRUE(Confirmed(id)) << int(id);
    // Quotes and backslashes in a text stay one JSON string.
    const obj_dp_t q[] = {Text(3, "q\"x\\")};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, q, 1, 0), 0);
    ASSERT_TRUE(ReportsReach(2));
    // The report is parsed back instead of compared as text, which checks that the escaping
    // survives a round trip.
    IotJson doc(cJSON_Parse(Reports()[1].c_str()));
    const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "dps"), "3");
    ASSERT_TRUE(cJSON_IsString(v)) << Reports()[1];
    EXPECT_STREQ(v->valuestring, "q\"x\\");
}

TEST_F(DpEngine, RawReportGoesOutAsBase64AndWaitsForItsAcknowledgement)
{
    Online();
    const uint8_t bytes[] = {0x00, 0x01};
    EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 5, bytes, 2, 5, 0), 0);
    // No polling here: when the synchronous call returns 0 for an accepted value, the
    // acknowledgement has already been recorded.
    EXPECT_EQ(State(5).pv_stat, 3);
    // A raw DP in a typed report, and a typed DP sent as raw, are refused.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"5\":\"AAE=\"}", 0), 0);
    EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 1, bytes, 2, 5, 0), 0);
    EXPECT_EQ(Rec().Count("Verify Fails"), 2);
    ASSERT_TRUE(ReportsReach(1));
    EXPECT_EQ(Reports(), std::vector<std::string>{"{\"dps\":{\"5\":\"AAE=\"}}"});
}

TEST_F(DpEngine, UnchangedValueIsSentOnlyWhenForcedOrTriggered)
{
    Online();
    const obj_dp_t b[] = {Bool(1, 1)};
    const obj_dp_t t[] = {Bool(7, 1)};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, b, 1, 0), 0);
    ASSERT_EQ(dev_report_dp_json_async(nullptr, t, 1, 0), 0);
    // Both values have to be confirmed before they are repeated, so that the repeats concern
    // values the cloud already has.
    ASSERT_TRUE(Confirmed(1));
    ASSERT_TRUE(Confirmed(7));
    ASSERT_EQ(dev_report_dp_json_async(nullptr, b, 1, 0), 0);
    EXPECT_EQ(Rec().Count("nothing to send"), 1);
    ASSERT_EQ(dev_report_dp_json_async(nullptr, b, 1, 1), 0);  // forced
    ASSERT_EQ(dev_report_dp_json_async(nullptr, t, 1, 0), 0);  // triggered DP
    // Two first reports, the forced one and the triggered one make four; the plain repeat of DP 1
    // adds none. The counts below leave the order open.
    ASSERT_TRUE(ReportsReach(4));
    const std::vector<std::string> got = Reports();
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(std::count(got.begin(), got.end(), "{\"dps\":{\"1\":true}}"), 2);
    EXPECT_EQ(std::count(got.begin(), got.end(), "{\"dps\":{\"7\":true}}"), 2);
}

TEST_F(DpEngine, FlowControlHoldsThe201stReportOfAWindow)
{
    Online();
    // The connection's own sync of the local values (2 s after it) starts
    // a new count for a value still on its way: the window is counted
    // after it.
    ASSERT_TRUE(Eventually([] { return Rec().Count("Sync Finish") >= 1; }, 20000));
    // A jump of 1000 s leaves behind any window opened by earlier traffic, so the first report
    // below starts its own.
    const TIME_T start = uni_get_posix_time() + 1000;
    uni_set_posix_time(start, 0);
    for (int i = 0; i < 200; i++) {
        // Alternating 10 and 11 makes every report a change, otherwise it would be dropped as
        // unchanged. The last step, i = 199, leaves 11.
        const obj_dp_t v[] = {Value(2, 10 + i % 2)};
        ASSERT_EQ(dev_report_dp_json_async(nullptr, v, 1, 0), 0);
        // Waits until this report is counted before making the next, so that 200 calls are 200
        // counted sends.
        ASSERT_TRUE(Eventually([&] { return State(2).send_cnt == i + 1; }, 20000)) << i;
    }
    const obj_dp_t held[] = {Value(2, 77)};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, held, 1, 0), 0);
    // The "Not Flow Ctrl." line contains the shorter text as well, so its count is subtracted to
    // leave the reports that were held.
    EXPECT_EQ(Rec().Count("Flow Ctrl. DP ID:2") - Rec().Count("Not Flow Ctrl. DP ID:2"), 1);
    // The held 77 has not replaced the stored value, although the call returned 0. The test has to
    // report it again once the window is over.
    EXPECT_EQ(State(2).value, 11);
    // The window ends: the DP passes again and a new window starts.
    uni_set_posix_time(start + 61, 0);
    ASSERT_EQ(dev_report_dp_json_async(nullptr, held, 1, 0), 0);
    ASSERT_TRUE(Eventually([] { return State(2).value == 77 && State(2).pv_stat == 3; }, 20000));
    EXPECT_EQ(State(2).send_cnt, 1);
    // The clock keeps running after it was set, so the new window may start a little later than
    // start + 61.
    EXPECT_GE(State(2).fc_start, static_cast<uint32_t>(start + 61));
    ASSERT_TRUE(ReportsReach(201));
    const std::vector<std::string> got = Reports();
    // Exactly 200 plus the one after the window: a 202nd report would mean that the held one had
    // gone out too.
    EXPECT_EQ(got.size(), 201u);
    EXPECT_EQ(got.back(), "{\"dps\":{\"2\":77}}");
}

TEST_F(DpEngine, UnacknowledgedReportIsResentAfterTheNextConnect)
{
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/bellcam-dphole-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    shifted_clock::Install();
    Process proxy;
    ASSERT_TRUE(proxy.Start({"python3", "-B", Src() + "/tests/kavo_middleware/mqtt/blackhole_proxy.py",
                             dir + "/port", std::to_string(mosq_.plain_port()), "3"},
                            dir + "/log"));
    // The proxy's port is known only from this file, so the broker address can't be built before
    // it exists.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir + "/port"); }, 30000));
    // Replaces the broker address before Online(), so the connection goes through the proxy.
    snprintf(get_gw_cntl()->gw_ai.mq_url, sizeof get_gw_cntl()->gw_ai.mq_url, "127.0.0.1:%s",
             ReadFile(dir + "/port").c_str());
    Online();
    // The report must not leave before the proxy has begun to swallow traffic, or it would be
    // acknowledged normally.
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir + "/log").find("blackhole 0") !=
                                        std::string::npos; }, 30000));
    const obj_dp_t v[] = {Value(2, 42)};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, v, 1, 0), 0);
    // No PUBACK comes back: the acknowledgement time-outs of the report and
    // of its resends run on the SDK's monotonic clock, which the test moves
    // a second at a time until the client gives the link up; the value
    // waits for the next connection.
    for (int s = 0; s < 300 && Rec().Count("mqtt is disconnected") == 0; ++s) {
        shifted_clock::Advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(Eventually([] { return Rec().Count("mqtt connected success") >= 2; }, 150000))
        << ReadFile(dir + "/log");
    ASSERT_TRUE(Confirmed(2, 30000));
    // However often the device sent the value, the cloud must have received it exactly once.
    EXPECT_EQ(CloudReports(1), std::vector<std::string>{"{\"dps\":{\"2\":42}}"});
    // Occurrences are counted from 0, so 1 is the second connect. The last send has to be logged
    // after it, which shows that the value went out on the new connection.
    const int reconnect = Rec().Index("mqtt connected success", 1);
    const std::vector<std::string> sends = Rec().Matching("Send MQTT Msg.P:4");
    ASSERT_FALSE(sends.empty());
    EXPECT_GT(Rec().Index("Send MQTT Msg.P:4", static_cast<int>(sends.size()) - 1), reconnect);
    // The proxy is stopped before its directory goes. With the error code, a failed removal does
    // not throw and so can't fail the test.
    proxy.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(DpEngine, QueryIsAnsweredWithTheCurrentValues)
{
    Online();
    const obj_dp_t dps[] = {Bool(1, 1), Value(2, 25)};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, dps, 2, 0), 0);
    ASSERT_TRUE(Confirmed(1));
    ASSERT_TRUE(Confirmed(2));
    // DP 4 has no value yet, 99 does not exist.
    Publish({"{\"protocol\":31,\"t\":1,\"data\":{\"dpId\":[1,2,4,99]}}"}, 400);
    ASSERT_TRUE(ReportsReach(2));
    EXPECT_EQ(Reports()[1], "{\"dps\":{\"1\":true,\"2\":25}}");
}

TEST_F(DpEngine, UnchangedCommandIsAnsweredAtOnceAndStillReachesTheApp)
{
    Online();
    const obj_dp_t b[] = {Bool(1, 1)};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, b, 1, 0), 0);
    ASSERT_TRUE(Confirmed(1));
    const DevRef dev = get_gw_dev_cntl();
    ASSERT_TRUE(dev);
    gw_dev_list_lock();
    for (dp_cntl_t& d : dev->dps) {
        // DPs 10 to 79 were never reported. Marking them confirmed by hand makes their stored
        // false count as known, so commanding false is no change.
        if (d.id >= 10) d.pv_stat = 3;
    }
    gw_dev_list_unlock();
    // 70 unchanged DPs: more than are answered at once, all reach the app.
    std::string all = "{\"dps\":{";
    for (int id = 10; id < 80; id++) all += (id > 10 ? ",\"" : "\"") + std::to_string(id) + "\":false";
    all += "}}";
    const std::vector<std::string> got = Commands({all, "{\"dps\":{\"1\":true}}"}, 500);
    ASSERT_EQ(got.size(), 2u);
    // Each DP prints one colon and none of them is text, so 70 colons mean 70 DPs in a single
    // callback.
    EXPECT_EQ(std::count(got[0].begin(), got[0].end(), ':'), 70);
    EXPECT_EQ(got[1], "src1 1:b1");
    ASSERT_TRUE(ReportsReach(2));
    // The first is the device's own report, the second the answer to the repeated command for DP
    // 1. The command with 70 DPs adds no report.
    EXPECT_EQ(Reports(), (std::vector<std::string>{"{\"dps\":{\"1\":true}}",
                                                   "{\"dps\":{\"1\":true}}"}));
}

TEST_F(DpEngine, ReportWithoutNetworkIsMarkedAndSentOnceTheNetworkIsBack)
{
    Online();
    Fake().station = 0;
    const obj_dp_t v[] = {Value(2, 30)};
    // The call fails, yet the value is kept with pv_stat 1. Nothing reports it again below: the
    // engine sends it by itself when the station has an address.
    EXPECT_EQ(dev_report_dp_json_async(nullptr, v, 1, 0), -906);
    EXPECT_EQ(State(2).pv_stat, 1);
    EXPECT_EQ(Rec().Count("Net Invalid"), 1);
    Fake().station = WSS_GOT_IP;
    ASSERT_TRUE(Confirmed(2, 30000));
    EXPECT_EQ(CloudReports(1), std::vector<std::string>{"{\"dps\":{\"2\":30}}"});
}

TEST(DpComposition, ChecksEachElementAgainstTheSchema)
{
    // There is no fixture here, so the test prepares the process-wide state itself and has to
    // clear it again at the end.
    StartSdkServices();
    gw_cntl_reset_for_test();
    gw_cntl_set_keys(kId.c_str(), kSecKey, kLocalKey);
    gw_dev_list_clear();
    dev_desc_if_t d{};
    snprintf(d.id, sizeof d.id, "%s", kId.c_str());
    d.bind = 1;
    ASSERT_EQ(__gw_lc_bind_device(&d, Schema().c_str()), 0);
    obj_dp_t timed = Value(2, 25);
    // Only DP 2 carries a time, so it alone appears in the times text of the first case.
    timed.time = 1700000000;
    obj_dp_t e_ok{};
    e_ok.dpid = 4;
    e_ok.type = PROP_ENUM;
    e_ok.value.dp_enum = 2;
    obj_dp_t e_bad = e_ok;
    // The range has three names, with indexes 0 to 2, so 3 is the first index outside it.
    e_bad.value.dp_enum = 3;
    struct Case {
        std::vector<obj_dp_t> dps;
        int ret;
        const char* text;
        const char* times;
    };
    // One bad element fails the whole composition: a valid DP 1 next to enum index 3 gives -903
    // and no partial text. A wrong type, an unknown id and an empty list each have their own code.
    const Case cases[] = {
        {{Bool(1, 1), timed, Text(3, "ab")}, 0, "{\"1\":true,\"2\":25,\"3\":\"ab\"}",
         "{\"2\":1700000000}"},
        {{e_ok, Bool(7, 0)}, 0, "{\"4\":\"high\",\"7\":false}", nullptr},
        {{Bool(1, 1), e_bad}, -903, nullptr, nullptr},
        {{Value(1, 1)}, -945, nullptr, nullptr},
        {{Bool(99, 1)}, -944, nullptr, nullptr},
        {{}, -2, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        char* text = nullptr;
        char* times = nullptr;
        ASSERT_EQ(__dp_data_composition(nullptr, c.dps.data(), static_cast<uint32_t>(c.dps.size()),
                                        &text, &times),
                  c.ret);
        if (c.ret != 0) continue;
        EXPECT_STREQ(text, c.text);
        if (c.times == nullptr) {
            EXPECT_EQ(times, nullptr);
        } else {
            EXPECT_STREQ(times, c.times);
        }
        // On success both texts belong to the caller, who gives them back through Free.
        Free(text);
        Free(times);
    }
    gw_dev_list_clear();
    gw_cntl_reset_for_test();
}

}  // namespace
