// The LAN control protocol, the discovery broadcast and the AP-mode
// receiver against the Python LAN client (lan_peer.py) in a network
// namespace of its own: what the client receives is judged with its own
// crypto and the cloud stand-in's payload codec. The clients' idle times
// run on an injected clock.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_cntl.h"
#include "fake_wifi_hal.h"
#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "iot_json.h"
#include "lan_ap_cfg.h"
#include "lan_live_peer.h"
#include "lan_pro_cntl.h"
#include "lan_seeds.h"
#include "lan_test_keys.h"
#include "mqtt_live.h"
#include "smart_frame.h"

namespace {

using lan_test::Bytes;

const char kId[] = "lan0001devid";
const char kUuid[] = "uuid-lan-0001";
const char kPk[] = "keyPkLan0000001";
// Data point 1 is a switch and 2 a number from 0 to 100, both writable. The tests below use these
// two ids.
const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}]";

// Gives an empty string when the variable is unset; SetUp then stops with a message.
std::string DevIp()
{
    const char* ip = getenv("LAN_DEV_IP");
    return ip != nullptr ? ip : "";
}

// The time that the code under test reads through Clock. It moves only when a test sets it, so 30
// s of idleness take no real time. It is atomic because it can be read while a test changes it.
std::atomic<TIME_T> g_now{1000};
TIME_T Clock()
{
    return g_now.load();
}

// Records what the callbacks below were given, one list for each kind. The mutex guards the lists
// and ap_result, since callbacks can run while the test thread is reading.
struct Seen {
    std::mutex mu;
    std::vector<std::string> tokens, wifi, signals, cmds, ap;
    int ap_result = 0;
    void Clear()
    {
        std::lock_guard<std::mutex> lk(mu);
        tokens.clear();
        wifi.clear();
        signals.clear();
        cmds.clear();
        ap.clear();
        ap_result = 0;
    }
    // The argument selects the list, as in Of(&Seen::cmds). Returns a copy made under the lock, so
    // the caller can compare it while callbacks go on adding.
    std::vector<std::string> Of(std::vector<std::string> Seen::*v)
    {
        std::lock_guard<std::mutex> lk(mu);
        return this->*v;
    }
};
Seen& S()
{
    // Released from its owner and never destroyed, so a callback that comes late, while the
    // process is ending, still finds the object.
    static Seen* s = std::make_unique<Seen>().release();
    return *s;
}

// Records the token before judging it, so a refused token is in the list too. The text "refused"
// selects the failure path.
int TokenBind(const char* t)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().tokens.push_back(t);
    return strcmp(t, "refused") == 0 ? -1 : 0;
}
// Writes a null password as "(null)", which keeps it apart from an empty one in the comparisons.
int WifiModify(const char* ssid, const char* pw)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().wifi.push_back(std::string(ssid) + "/" + (pw != nullptr ? pw : "(null)"));
    return 0;
}
int GetIp(NW_IP_S* ip)
{
    snprintf(ip->ip, sizeof ip->ip, "%s", DevIp().c_str());
    return 0;
}
// The text comes with a length, which is used here so that nothing depends on a terminating zero.
int Signal(int, const char* id, const char* text, uint32_t len)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().signals.push_back(std::string(id) + " " + std::string(text, len));
    return 0;
}
// Turns a command list into one line: source 0 with data point 1 true and 2 at 42 becomes "src0
// 1:1 2:42". It reads dp_value for both types; a true switch shows as 1.
void ObjCb(const void* p)
{
    const auto* l = static_cast<const DpCmdList*>(p);
    std::string s = "src" + std::to_string(l->cmd_tp);
    for (uint32_t i = 0; i < l->dps_cnt; i++) {
        s += " " + std::to_string(l->dps[i].dpid) + ":" + std::to_string(l->dps[i].value.dp_value);
    }
    std::lock_guard<std::mutex> lk(S().mu);
    S().cmds.push_back(s);
}
// Returns 1 for type 3 and 0 otherwise. PermitJoinAndDpQueryAreAnswered expects the first to be
// answered as success and the second as "permit join set error".
int PermitJoin(uint8_t type, int enable, uint32_t time)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().cmds.push_back("join " + std::to_string(type) + " " + std::to_string(enable) + " " +
                       std::to_string(time));
    return type == 3 ? 1 : 0;
}

// The result is read under the same lock as the list is written, so a test can switch between
// refusal (-1) and acceptance (0) from one datagram to the next.
int ApFinish(const char* ssid, const char* pw, const char* token)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().ap.push_back(std::string(ssid) + "/" + (pw != nullptr ? pw : "(null)") + "/" + token);
    return S().ap_result;
}

// A member that is absent or no string gives "", so a test that expects "" cannot tell an absent
// member from an empty one.
std::string Str(const cJSON* o, const char* k)
{
    const cJSON* v = cJSON_GetObjectItem(o, k);
    return cJSON_IsString(v) ? v->valuestring : "";
}
// Gives -1 for an absent member, a value that no test here expects, so a lost answer fails the
// comparison.
long Num(const cJSON* o, const char* k)
{
    const cJSON* v = cJSON_GetObjectItem(o, k);
    return cJSON_IsNumber(v) ? static_cast<long>(v->valuedouble) : -1;
}
bool Flag(const cJSON* o, const char* k)
{
    return cJSON_IsTrue(cJSON_GetObjectItem(o, k));
}

// Runs the LAN service in this process and the Python client in another. A test asks the client to
// build, send and receive frames through peer_, then compares the answers with what the callbacks
// left in Seen. SetUp and TearDown reset the shared SDK state, so the tests do not depend on their
// order.
class Lan : public ::testing::Test {
 protected:
    void SetUp() override
    {
        StartSdkServices();
        S().Clear();
        Fake().Reset();
        gw_nw_stat_reset_for_test();
        g_now = 1000;
        lan_pro_cntl_set_clock(Clock);
        // The same three seeds go to the client in Start below. They have to agree, or neither
        // side could read what the other encrypted.
        ASSERT_EQ(lan_seed_set(LAN_SEED_PRE_ACTIVE, Bytes(lan_test::kPreSeed)), 0);
        ASSERT_EQ(lan_seed_set(LAN_SEED_DISCOVERY, Bytes(lan_test::kDiscSeed)), 0);
        ASSERT_EQ(lan_seed_set(LAN_SEED_AP_CFG, Bytes(lan_test::kApSeed)), 0);
        gw_cntl_reset_for_test();
        Device(true);
        ASSERT_EQ(smart_frame_init(), 0);
        gw_dev_list_clear();
        // Binds the one device entry under kId. Status queries and data point commands are
        // resolved against it.
        dev_desc_if_t d{};
        snprintf(d.id, sizeof d.id, "%s", kId);
        d.bind = 1;
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema), 0);
        get_gw_cntl()->cbs.dev_obj_dp_cb = ObjCb;
        const lan_gw_ops_t ops = {TokenBind, WifiModify, GetIp};
        lan_pro_cntl_set_gw_ops(&ops);
        ASSERT_EQ(lan_ipc_frm_register_cb(Signal), 0);
        // A fatal failure here ends SetUp and skips the test body, but gtest still calls TearDown.
        ASSERT_FALSE(DevIp().empty()) << "LAN_DEV_IP is not set: run through lan_netns_test.sh";
        const std::string err = peer_.Start(DevIp(), lan_test::kLocalKey, lan_test::kPreSeed,
                                            lan_test::kDiscSeed, lan_test::kApSeed);
        ASSERT_EQ(err, "");
        // Comes last, when the seeds, clock, callbacks and device entry are in place and the
        // client has reported ready.
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
    }
    void TearDown() override
    {
        // The client goes first and the LAN service next; the callbacks, clock and seeds are taken
        // away only after that. This also runs after a SetUp that stopped early, where peer_ may
        // never have been started.
        peer_.Stop();
        lan_pro_cntl_exit();
        lan_ap_nw_cfg_stop();
        lan_ipc_frm_unregister_cb();
        lan_pro_cntl_set_gw_ops(nullptr);
        lan_pro_cntl_set_clock(nullptr);
        smart_frame_reset_for_test();
        gw_dev_list_clear();
        set_gw_ext_stat(GW_EXT_NORMAL);
        gw_cntl_reset_for_test();
        gw_nw_stat_reset_for_test();
        lan_seed_reset();
    }
    // Switches between the two states: activated means stat 2 with id and local key, otherwise
    // stat 0 with both empty. uuid and product key stay the same. Tests also call it while clients
    // are connected.
    void Device(bool activated)
    {
        gw_cntl_t* c = get_gw_cntl();
        c->gw_wsm.stat = activated ? 2 : 0;
        snprintf(c->gw_bi.uuid, sizeof c->gw_bi.uuid, "%s", kUuid);
        snprintf(c->gw_if.pk, sizeof c->gw_if.pk, "%s", kPk);
        snprintf(c->gw_if.pv, sizeof c->gw_if.pv, "2.2");
        snprintf(c->gw_if.lpv, sizeof c->gw_if.lpv, "3.3");
        gw_cntl_set_keys(activated ? kId : "", "SecKey0123456789", activated ? lan_test::kLocalKey : "");
    }

    // Takes over req and frees it on return, so callers must not delete it. If the client gives no
    // answer, the test is marked failed and an empty object comes back: the helpers above then
    // yield "", -1 or false, and no caller has to handle null.
    IotJson Call(cJSON* req)
    {
        IotJson owner(req);
        IotJson r = peer_.Call(IotJsonText(req));
        EXPECT_TRUE(r) << "the LAN client did not answer " << IotJsonText(req);
        return r ? std::move(r) : IotJson(cJSON_CreateObject());
    }
    static cJSON* Req(const char* op, const char* id = nullptr)
    {
        cJSON* r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", op);
        if (id != nullptr) cJSON_AddStringToObject(r, "id", id);
        return r;
    }
    // A client frame as hex; extra: members added to the request
    // ("len", "crc_xor").
    std::string Frame(int seq, int type, const std::string& text, const char* enc,
                      const char* extra_key = nullptr, long extra = 0)
    {
        // The client builds and encrypts the frame, and its hex text comes back; nothing is sent
        // to the device yet. That lets a test cut, alter or join frames before Send. enc names the
        // encryption, with "none" for plain text.
        cJSON* r = Req("frame");
        cJSON_AddNumberToObject(r, "seq", seq);
        cJSON_AddNumberToObject(r, "type", type);
        cJSON_AddStringToObject(r, "text", text.c_str());
        cJSON_AddStringToObject(r, "enc", enc);
        if (extra_key != nullptr) cJSON_AddNumberToObject(r, extra_key, static_cast<double>(extra));
        return Str(Call(r).get(), "hex");
    }
    // id is the name the client keeps the connection under; the later requests refer to it.
    bool Connect(const char* id)
    {
        IotJson r = Call(Req("connect", id));
        return Flag(r.get(), "ok");
    }
    void Send(const char* id, const std::string& hex)
    {
        cJSON* r = Req("send", id);
        cJSON_AddStringToObject(r, "hex", hex.c_str());
        EXPECT_TRUE(Flag(Call(r).get(), "ok")) << id;
    }
    // key names what the payload is to be decrypted with, and the plain text is then read from
    // "text". Without a key the tests look only at the raw "hex". The time-out is in real seconds,
    // not on the injected clock.
    IotJson Recv(const char* id, const char* key = nullptr, double timeout = 5)
    {
        cJSON* r = Req("recv", id);
        cJSON_AddNumberToObject(r, "timeout", timeout);
        if (key != nullptr) cJSON_AddStringToObject(r, "key", key);
        return Call(r);
    }
    // End of stream seen within the time-out.
    bool Closed(const char* id, double timeout)
    {
        cJSON* r = Req("eof", id);
        cJSON_AddNumberToObject(r, "timeout", timeout);
        return Flag(Call(r).get(), "eof");
    }
    void Close(const char* id)
    {
        Call(Req("close", id));
    }
    // A heartbeat answered with a heartbeat.
    bool Heartbeat(const char* id)
    {
        // Besides checking the answer, a completed exchange shows that the device has accepted the
        // connection and is serving it. Tests use this before they count clients or send something
        // to all of them.
        Send(id, Frame(5, FRM_TP_HB, "", "none"));
        IotJson r = Recv(id);
        return Num(r.get(), "type") == FRM_TP_HB && Num(r.get(), "ret") == 0 &&
               Flag(r.get(), "crc_ok") && Str(r.get(), "hex").empty();
    }
    // An answer with "timeout" true means that no broadcast came within the given seconds.
    IotJson Discovery(double timeout)
    {
        cJSON* r = Req("disc");
        cJSON_AddNumberToObject(r, "timeout", timeout);
        return Call(r);
    }
    // Returns nothing, because the device does not answer such datagrams; their effect shows in
    // Seen::ap.
    void SendDatagram(const std::string& hex)
    {
        cJSON* r = Req("udp");
        cJSON_AddStringToObject(r, "hex", hex.c_str());
        Call(r);
    }

    LanPeer peer_;
};

TEST_F(Lan, SilentClientIsClosedAfter30sWhileHeartbeatsKeepAnother)
{
    ASSERT_TRUE(Connect("silent"));
    ASSERT_TRUE(Connect("alive"));
    ASSERT_TRUE(Heartbeat("alive"));
    ASSERT_TRUE(Heartbeat("silent"));  // both are in the table from 1000
    // Only "alive" sends here. "silent" was last heard at 1000, so its idle time grows to 20 s
    // while that of "alive" starts again at each step.
    for (TIME_T t : {1010, 1020}) {
        g_now = t;
        ASSERT_TRUE(Heartbeat("alive")) << t;
    }
    // Waits 0.3 s of real time while the injected clock stands at 1020, so that a close coming too
    // early would be noticed.
    EXPECT_FALSE(Closed("silent", 0.3)) << "idle for 20 s only";
    g_now = 1031;
    ASSERT_TRUE(Heartbeat("alive"));
    // The pass after this heartbeat finds the silent client idle for 31 s.
    EXPECT_TRUE(Closed("silent", 5));
    // At 1051 this client has been connected for 51 s but idle for no more than 11 s at a time, so
    // it is the idle time that counts, not the age of the connection.
    g_now = 1041;
    EXPECT_TRUE(Heartbeat("alive"));
    g_now = 1051;
    EXPECT_TRUE(Heartbeat("alive"));
}

TEST_F(Lan, FourthClientIsClosedAtOnceAndTheOthersStayServed)
{
    // The heartbeat after each connect makes sure the device has taken the client in before the
    // next one arrives; otherwise "d" might not be the fourth.
    for (const char* c : {"a", "b", "c"}) {
        ASSERT_TRUE(Connect(c));
        ASSERT_TRUE(Heartbeat(c)) << c;
    }
    EXPECT_EQ(lan_get_valid_socket_num(), 3);
    ASSERT_TRUE(Connect("d"));
    // The clock has stayed at 1000, so the idle limit cannot be the reason for this close.
    EXPECT_TRUE(Closed("d", 5));
    for (const char* c : {"a", "b", "c"}) EXPECT_TRUE(Heartbeat(c)) << c;
}

TEST_F(Lan, DiscoveryAnnouncesTheDeviceAndPausesWithThreeClients)
{
    struct Case {
        bool activated;
        const char* gw_id;
        int active;
    };
    // Before activation the uuid is announced with active 0, afterwards the device id with active
    // 2.
    for (const Case& c : {Case{false, kUuid, 0}, Case{true, kId, 2}}) {
        Device(c.activated);
        // Discards what the client received earlier; otherwise an announcement from before the
        // switch in Device could be taken for the new one.
        Call(Req("drain"));
        IotJson d = Discovery(12);
        ASSERT_FALSE(Flag(d.get(), "timeout")) << "no discovery frame within 12 s";
        EXPECT_EQ(Num(d.get(), "type"), FRM_TP_DISCOVERY);
        EXPECT_EQ(Num(d.get(), "ret"), 0);
        EXPECT_TRUE(Flag(d.get(), "crc_ok"));
        EXPECT_EQ(Str(d.get(), "src"), DevIp());
        // Compared as exact text, so the order and the spelling of the members, "ablilty"
        // included, are part of the check. The version is lpv (3.3), not pv (2.2).
        EXPECT_EQ(Str(d.get(), "text"),
                  "{\"ip\":\"" + DevIp() + "\",\"gwId\":\"" + c.gw_id + "\",\"active\":" +
                      std::to_string(c.active) + ",\"ablilty\":0,\"encrypt\":true,\"productKey\":\"" +
                      kPk + "\",\"version\":\"3.3\",\"token\":true}");
    }
    // The token flag never holds a broadcast back.
    lan_pro_cntl_set_token_flag(1);
    Call(Req("drain"));
    EXPECT_FALSE(Flag(Discovery(12).get(), "timeout"));

    // Three clients fill the table. They need no further heartbeats during the long waits below,
    // because the injected clock stands still and their idle time does not grow.
    for (const char* c : {"a", "b", "c"}) {
        ASSERT_TRUE(Connect(c));
        ASSERT_TRUE(Heartbeat(c));
    }
    Call(Req("drain"));
    // Here the time-out is the expected result: 11 s must pass without a broadcast.
    EXPECT_TRUE(Flag(Discovery(11).get(), "timeout")) << "broadcast with three clients";
    Close("b");
    // With "b" gone two clients are left, and announcements have to start again within 12 s.
    EXPECT_FALSE(Flag(Discovery(12).get(), "timeout")) << "no broadcast after a client left";
}

TEST_F(Lan, DpCommandReachesTheApplicationAndIsAcknowledged)
{
    ASSERT_TRUE(Connect("a"));
    Send("a", Frame(41, FRM_TP_CMD, "{\"devId\":\"lan0001devid\",\"dps\":{\"1\":true,\"2\":42}}", "codec"));
    // No key is needed, because the acknowledgement has an empty payload. It repeats the sequence
    // number and type of the command.
    IotJson r = Recv("a");
    EXPECT_EQ(Num(r.get(), "seq"), 41);
    EXPECT_EQ(Num(r.get(), "type"), FRM_TP_CMD);
    EXPECT_EQ(Num(r.get(), "ret"), 0);
    EXPECT_EQ(Str(r.get(), "hex"), "");
    // The callback may run after the acknowledgement has been sent, so the list is polled for up
    // to 5 s instead of being read once.
    ASSERT_TRUE(Eventually([] { return !S().Of(&Seen::cmds).empty(); }, 5000));
    EXPECT_EQ(S().Of(&Seen::cmds), std::vector<std::string>{"src0 1:1 2:42"});
}

TEST_F(Lan, RefusedCommandsAreAnsweredWithTheirReason)
{
    // One request that must fail, with the reason text expected back. enc is the encryption of the
    // request; a wrong one is how the decryption failures are produced.
    struct Case {
        const char* name;
        int type;
        std::string text;
        const char* enc;
        bool upgrading;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {"while upgrading", FRM_TP_CMD, "{\"dps\":{\"1\":true}}", "codec", true, "device is upgrading..."},
        {"not the codec", FRM_TP_CMD, "{\"dps\":{\"1\":true}}", "local", false, "parse data error"},
        {"no dps", FRM_TP_NEW_CMD, "{\"dpx\":{\"1\":true}}", "codec", false, "data format error"},
        {"not JSON", FRM_TP_CMD, "{not json}", "codec", false, "data format error"},
        {"undecryptable query", FRM_QUERY_STAT, "{\"cid\":\"x\"}", "pre", false, "parse data error"},
        {"query not JSON", FRM_QUERY_STAT, "{\"cid\":}", "local", false, "data format error"},
        {"query of an unknown device", FRM_QUERY_STAT_NEW, "{\"cid\":\"nobody\"}", "local", false,
         "devid not found"},
        {"bind without token", FRM_USER_BIND_REQ, "{\"tokens\":\"x\"}", "local", false, "data format error"},
        {"bind refused", FRM_USER_BIND_REQ, "{\"token\":\"refused\"}", "local", false,
         "inner process failed"},
        {"wifi without ssid", FRM_CFG_WIFI_INFO, "{\"passwd\":\"x\"}", "local", false, "data format error"},
        {"permit join without time", FRM_ADD_SUB_DEV_CMD, "{\"type\":1}", "local", false,
         "data format error"},
    };
    ASSERT_TRUE(Connect("a"));
    int seq = 100;
    for (const Case& c : cases) {
        // Set anew for each case, so the upgrading state of the first case does not decide the
        // ones after it.
        set_gw_ext_stat(c.upgrading ? GW_EXT_UPGRADING : GW_EXT_NORMAL);
        Send("a", Frame(++seq, c.type, c.text, c.enc));
        // The answer is read with the local key whatever the request was encrypted with: the
        // refusals of "codec" and "pre" requests arrive under it too.
        IotJson r = Recv("a", "local");
        EXPECT_EQ(Num(r.get(), "seq"), seq) << c.name;
        EXPECT_EQ(Num(r.get(), "type"), c.type) << c.name;
        EXPECT_EQ(Num(r.get(), "ret"), 1) << c.name;
        EXPECT_EQ(Str(r.get(), "text"), c.reply) << c.name;
    }
    set_gw_ext_stat(GW_EXT_NORMAL);
    // The token list is left out here, since the "bind refused" case does reach TokenBind and is
    // recorded there.
    EXPECT_TRUE(S().Of(&Seen::cmds).empty()) << "a refused command reached the application";
    EXPECT_TRUE(S().Of(&Seen::wifi).empty());
}

TEST_F(Lan, ReportReachesEveryClientAndTheStatusQueryReturnsIt)
{
    ASSERT_TRUE(Connect("a"));
    ASSERT_TRUE(Connect("b"));
    // Both clients must be known to the device before the report goes out, or one of them would
    // not be sent it.
    ASSERT_TRUE(Heartbeat("a"));
    ASSERT_TRUE(Heartbeat("b"));
    obj_dp_t dp{};
    dp.dpid = 2;
    dp.type = PROP_VALUE;
    dp.value.dp_value = 77;
    // No broker in this test: the cloud share fails as offline, the LAN's goes out.
    const int ret = dev_report_dp_json_async(nullptr, &dp, 1, 1);
    EXPECT_TRUE(ret == 0 || ret == OPRT_MQC_OFFLINE) << ret;
    for (const char* c : {"a", "b"}) {
        IotJson r = Recv(c, "codec");
        EXPECT_EQ(Num(r.get(), "type"), FRM_TP_STAT_REPORT) << c;
        // A report answers no request, so its sequence number is 0.
        EXPECT_EQ(Num(r.get(), "seq"), 0) << c;
        EXPECT_TRUE(Flag(r.get(), "crc_ok")) << c;
        // The report also carries a time "t" that changes from run to run. It is therefore parsed:
        // the dps part is compared exactly, and "t" only has to be a number.
        IotJson text(cJSON_Parse(Str(r.get(), "text").c_str()));
        EXPECT_EQ(IotJsonText(cJSON_GetObjectItem(text.get(), "dps")), "{\"2\":77}")
            << c << " " << IotJsonText(r.get());
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(text.get(), "t"))) << c;
    }
    Send("a", Frame(7, FRM_QUERY_STAT, "{}", "local"));
    IotJson q = Recv("a", "local");
    EXPECT_EQ(Num(q.get(), "seq"), 7);
    EXPECT_EQ(Num(q.get(), "type"), FRM_QUERY_STAT);
    EXPECT_EQ(Num(q.get(), "ret"), 0);
    // The query returns the value 77 stored by the report above, and without the time, so the
    // whole text can be compared.
    EXPECT_EQ(Str(q.get(), "text"), "{\"dps\":{\"2\":77}}");
}

TEST_F(Lan, PermitJoinAndDpQueryAreAnswered)
{
    // The first two cases need this callback; it is removed again after the loop.
    get_gw_cntl()->dev_cbs.dev_permit_join = PermitJoin;
    struct Case {
        int type;
        std::string text;
        uint32_t ret;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {FRM_ADD_SUB_DEV_CMD, "{\"type\":1,\"time\":60}", 0, ""},
        {FRM_ADD_SUB_DEV_CMD, "{\"type\":2,\"time\":0}", 1, "permit join set error"},
        {FRM_LAN_QUERY_DP, "{\"cid\":[\"lan0001devid\"]}", 1, "query dp failed"},
        {FRM_LAN_QUERY_DP, "{\"cid\"}", 1, "data format error"},
    };
    ASSERT_TRUE(Connect("a"));
    int seq = 200;
    for (const Case& c : cases) {
        Send("a", Frame(++seq, c.type, c.text, "local"));
        IotJson r = Recv("a", "local");
        EXPECT_EQ(Num(r.get(), "seq"), seq) << c.text;
        EXPECT_EQ(Num(r.get(), "type"), c.type) << c.text;
        EXPECT_EQ(Num(r.get(), "ret"), static_cast<long>(c.ret)) << c.text;
        EXPECT_EQ(Str(r.get(), "text"), c.reply) << c.text;
    }
    // Types 1 and 2 of the request reach the callback as 3 and 4. The enable flag follows from the
    // time: 60 gives 1, and 0 gives 0. The other two cases leave no entry.
    EXPECT_EQ(S().Of(&Seen::cmds), (std::vector<std::string>{"join 3 1 60", "join 4 0 0"}));
    get_gw_cntl()->dev_cbs.dev_permit_join = nullptr;
    // A DP query is acknowledged, and the values come as a report. The report goes out
    // through the report queue, so it may reach the client before or after the answer.
    Send("a", Frame(++seq, FRM_LAN_QUERY_DP, "{\"cid\":[\"lan0001devid\"],\"dpId\":[2]}", "local"));
    // Keyed by frame type, so the two frames may come in either order. Two frames of the same type
    // would leave the other one without an entry, and the checks below would fail.
    std::map<long, IotJson> got;
    for (int i = 0; i < 2; ++i) {
        cJSON* q = Req("recv", "a");
        cJSON_AddNumberToObject(q, "timeout", 5);
        // Which frame comes first is not known when the request is made, so the client gets a key
        // for each type: "local" for the answer and "codec" for the report.
        cJSON* keys = cJSON_AddObjectToObject(q, "keys");
        cJSON_AddStringToObject(keys, std::to_string(FRM_LAN_QUERY_DP).c_str(), "local");
        cJSON_AddStringToObject(keys, std::to_string(FRM_TP_STAT_REPORT).c_str(), "codec");
        IotJson r = Call(q);
        // Read before r is moved into the map, because r no longer holds the answer afterwards.
        const long type = Num(r.get(), "type");
        got[type] = std::move(r);
    }
    ASSERT_EQ(got.count(FRM_LAN_QUERY_DP), 1u);
    ASSERT_EQ(got.count(FRM_TP_STAT_REPORT), 1u);
    EXPECT_EQ(Num(got[FRM_LAN_QUERY_DP].get(), "seq"), seq);
    EXPECT_EQ(Num(got[FRM_LAN_QUERY_DP].get(), "ret"), 0);
    const cJSON* report = got[FRM_TP_STAT_REPORT].get();
    EXPECT_NE(Str(report, "text").find("\"dps\":{"), std::string::npos) << IotJsonText(report);
}

TEST_F(Lan, TokenIsBoundBeforeActivationUnderThePreActivationKey)
{
    // Without activation there is no local key, so request and answer both use the pre-activation
    // key.
    Device(false);
    ASSERT_TRUE(Connect("a"));
    Send("a", Frame(3, FRM_USER_BIND_REQ, "{\"token\":\"Tk0001\"}", "pre"));
    IotJson r = Recv("a", "pre");
    EXPECT_EQ(Num(r.get(), "seq"), 3);
    EXPECT_EQ(Num(r.get(), "ret"), 0);
    EXPECT_EQ(S().Of(&Seen::tokens), std::vector<std::string>{"Tk0001"});
    // Before activation there is no device entry to query.
    Send("a", Frame(4, FRM_QUERY_STAT, "{}", "pre"));
    r = Recv("a", "pre");
    EXPECT_EQ(Num(r.get(), "ret"), 1);
    EXPECT_EQ(Str(r.get(), "text"), "devid not found");
}

TEST_F(Lan, WifiChangeIsAcceptedOnlyOnAnActivatedDevice)
{
    // The request must be refused before it reaches WifiModify, hence the empty list below.
    Device(false);
    ASSERT_TRUE(Connect("a"));
    Send("a", Frame(8, FRM_CFG_WIFI_INFO, "{\"ssid\":\"other\",\"passwd\":\"pw1\"}", "pre"));
    IotJson r = Recv("a", "pre");
    EXPECT_EQ(Num(r.get(), "ret"), 1);
    EXPECT_EQ(Str(r.get(), "text"), "inner process failed");
    EXPECT_TRUE(S().Of(&Seen::wifi).empty());
    // The state changes while "a" stays connected. From here on the same connection has to use the
    // local key instead of the pre-activation one.
    Device(true);
    Send("a", Frame(9, FRM_CFG_WIFI_INFO, "{\"ssid\":\"other\",\"passwd\":\"pw1\"}", "local"));
    r = Recv("a", "local");
    EXPECT_EQ(Num(r.get(), "seq"), 9);
    EXPECT_EQ(Num(r.get(), "ret"), 0);
    EXPECT_EQ(S().Of(&Seen::wifi), std::vector<std::string>{"other/pw1"});
}

TEST_F(Lan, SignallingFramesGoBothWays)
{
    ASSERT_TRUE(Connect("a"));
    ASSERT_TRUE(Connect("b"));
    ASSERT_TRUE(Heartbeat("a"));
    ASSERT_TRUE(Heartbeat("b"));
    Send("a", Frame(11, FRM_IPC_SIGNAL, "{\"type\":\"offer\",\"sdp\":\"v=0\"}", "local"));
    ASSERT_TRUE(Eventually([] { return !S().Of(&Seen::signals).empty(); }, 5000));
    // The callback gets the device id and the decrypted text unchanged.
    EXPECT_EQ(S().Of(&Seen::signals),
              std::vector<std::string>{std::string(kId) + " {\"type\":\"offer\",\"sdp\":\"v=0\"}"});
    const std::string answer = "{\"type\":\"answer\",\"sdp\":\"v=0 a\"}";
    // The call names no client: the one message has to reach both "a" and "b", encrypted with the
    // local key.
    ASSERT_EQ(lan_ipc_tcp_send(reinterpret_cast<const uint8_t*>(answer.data()),
                               static_cast<uint32_t>(answer.size())),
              0);
    for (const char* c : {"a", "b"}) {
        IotJson r = Recv(c, "local");
        EXPECT_EQ(Num(r.get(), "type"), FRM_IPC_SIGNAL) << c;
        EXPECT_EQ(Str(r.get(), "text"), answer) << c;
    }
}

TEST_F(Lan, BrokenFramesAreDroppedAndTheStreamGoesOn)
{
    ASSERT_TRUE(Connect("a"));
    const std::string bind = "{\"token\":\"T\"}";
    struct Case {
        const char* name;
        std::string hex;
    };
    // Source of the wrong-suffix case: its last two hex digits, the 55 of the suffix, are replaced
    // by 56. The CRC does not cover the suffix and stays right.
    const std::string good = Frame(1, FRM_USER_BIND_REQ, bind, "local");
    const std::vector<Case> cases = {
        {"length below 8", Frame(2, FRM_USER_BIND_REQ, bind, "local", "len", 4)},
        {"length of 4096", Frame(3, FRM_USER_BIND_REQ, bind, "local", "len", 4096)},
        {"wrong CRC", Frame(4, FRM_USER_BIND_REQ, bind, "local", "crc_xor", 0x10)},
        {"wrong suffix", good.substr(0, good.size() - 2) + "56"},
    };
    int seq = 50;
    for (const Case& c : cases) {
        // Has its own sequence number, so the answer shows which frame was handled. The garbage
        // sent ahead ends in 00 00, directly before a prefix that starts with 00 00 as well; the
        // search must not lose the real start there.
        const std::string next = Frame(++seq, FRM_USER_BIND_REQ, bind, "local");
        // Garbage, the broken frame and a sound one, in one segment.
        Send("a", "0102030000550000" + c.hex + next);
        IotJson r = Recv("a", "local");
        EXPECT_EQ(Num(r.get(), "seq"), seq) << c.name << ": " << IotJsonText(r.get());
        EXPECT_EQ(Num(r.get(), "ret"), 0) << c.name;
    }
    // One token for each sound frame. A broken frame that was handled would add another.
    EXPECT_EQ(S().Of(&Seen::tokens).size(), cases.size()) << "a broken frame was handled";
}

TEST_F(Lan, FrameSplitOverSegmentsIsReassembled)
{
    ASSERT_TRUE(Connect("a"));
    const std::string f = Frame(61, FRM_USER_BIND_REQ, "{\"token\":\"Split\"}", "local");
    // 1, 9 and 23 bytes, then the rest: each its own segment.
    size_t at = 0;
    // Counted in hex digits, two to a byte. The first cut falls inside the prefix and the second,
    // after 10 bytes, inside the type field.
    for (size_t n : {2, 18, 46}) {
        Send("a", f.substr(at, n));
        at += n;
        // The pause makes it likely that the parts arrive one by one; sent back to back, TCP could
        // join them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Send("a", f.substr(at));
    IotJson r = Recv("a", "local");
    EXPECT_EQ(Num(r.get(), "seq"), 61);
    EXPECT_EQ(Num(r.get(), "ret"), 0);
    EXPECT_EQ(S().Of(&Seen::tokens), std::vector<std::string>{"Split"});
}

TEST_F(Lan, StalledHalfFrameHoldsUpNoOtherClient)
{
    ASSERT_TRUE(Connect("slow"));
    ASSERT_TRUE(Connect("fast"));
    const std::string f = Frame(71, FRM_USER_BIND_REQ, "{\"token\":\"Slow\"}", "local");
    // The device now holds half a frame of "slow". If it waited for the rest in a blocking read,
    // the heartbeats of "fast" would go unanswered.
    Send("slow", f.substr(0, f.size() / 2));
    ASSERT_TRUE(Heartbeat("fast"));
    ASSERT_TRUE(Heartbeat("fast"));
    Send("slow", f.substr(f.size() / 2));
    IotJson r = Recv("slow", "local");
    EXPECT_EQ(Num(r.get(), "seq"), 71);
    EXPECT_EQ(Num(r.get(), "ret"), 0);
}

TEST_F(Lan, ConcurrentSendersNeverInterleaveFrames)
{
    ASSERT_TRUE(Connect("a"));
    ASSERT_TRUE(Heartbeat("a"));
    // 3510 bytes of text, long enough that a frame may not go out in a single write. That is where
    // two senders could get mixed up.
    const std::string text = "{\"sdp\":\"" + std::string(3500, 's') + "\"}";
    constexpr int kThreads = 4, kEach = 60;
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; i++) {
        th.emplace_back([&text] {
            for (int k = 0; k < kEach; k++) {
                lan_ipc_tcp_send(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<uint32_t>(text.size()));
            }
        });
    }
    int sound = 0;
    // The frames are read while the threads are still sending. Together they carry about 840 KB,
    // which the socket buffers need not hold, so joining the threads first could leave them stuck.
    for (int k = 0; k < kThreads * kEach; k++) {
        IotJson r = Recv("a", "local");
        if (Num(r.get(), "type") == FRM_IPC_SIGNAL && Flag(r.get(), "crc_ok") &&
            Str(r.get(), "text") == text) {
            sound++;
        }
    }
    // The threads hold a reference to text, so they have to end before this function does.
    for (std::thread& t : th) t.join();
    // All 240 frames (4 x 60) must be sound. Interleaved bytes would show as a wrong CRC, type or
    // text, or as a frame that never arrives.
    EXPECT_EQ(sound, kThreads * kEach);
}

TEST_F(Lan, ApModeDatagramsCallTheFinishCallbackOnce)
{
    ASSERT_EQ(lan_ap_nw_cfg_start(ApFinish), 0);
    // Gives the receiver time to start listening: a datagram sent earlier would be lost, and
    // nothing repeats it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string ok = "{\"ssid\":\"net\",\"passwd\":\"pw\",\"token\":\"abc\"}";
    // Cut short in the first bad case below. The "too big" case there has 245 bytes of JSON, which
    // makes 269 bytes with the 24 of the frame, above the limit of 256.
    const std::string full = Frame(1, 1, ok, "none");
    // Refused first: every one of these is dropped and the receiver stays.
    const std::vector<std::string> bad = {
        full.substr(0, full.size() - 10),                            // shorter than L + 16
        Frame(1, 1, ok, "none", "crc_xor", 1),                      // wrong CRC
        Frame(1, 1, ok, "none", "len", 2),                          // L below 8
        Frame(1, 1, "{\"ssid\":\"net\",\"token\":\"" + std::string(220, 't') + "\"}", "none"),  // too big
        Frame(1, 20, ok, "pre"),                                    // wrong key
        Frame(1, 1, "{\"ssid\":\"net\"", "none"),                   // not JSON
        Frame(1, 1, "{\"ssid\":\"net\",\"passwd\":\"pw\"}", "none"),  // no token
        Frame(1, 5, ok, "none"),                                    // other type
    };
    // A refusal gives no answer. A bad datagram that got through would show as an extra entry in
    // Seen::ap, ahead of "first".
    for (const std::string& b : bad) SendDatagram(b);
    // A refusal by the callback keeps the receiver listening too.
    {
        std::lock_guard<std::mutex> lk(S().mu);
        S().ap_result = -1;
    }
    SendDatagram(Frame(1, 1, "{\"ssid\":\"first\",\"passwd\":\"\",\"token\":\"t1\"}", "none"));
    // Waits until the callback has been called with -1 in force; setting the result to 0 earlier
    // could turn this refusal into an acceptance.
    ASSERT_TRUE(Eventually([] { return S().Of(&Seen::ap).size() == 1; }, 5000));
    {
        std::lock_guard<std::mutex> lk(S().mu);
        S().ap_result = 0;
    }
    // Type 20 carries the same JSON encrypted with the AP key, while type 1 is plain. The callback
    // accepts this one, which ends the reception.
    SendDatagram(Frame(2, 20, ok, "ap"));
    ASSERT_TRUE(Eventually([] { return S().Of(&Seen::ap).size() == 2; }, 5000));
    SendDatagram(Frame(3, 1, "{\"ssid\":\"late\",\"token\":\"t3\"}", "none"));
    // "late" must have no effect, and an absence cannot be waited for, so a fixed time is allowed
    // for a wrong call to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The empty password of "first" reaches the callback as null, and nothing was recorded for
    // "late".
    EXPECT_EQ(S().Of(&Seen::ap), (std::vector<std::string>{"first/(null)/t1", "net/pw/abc"}));
}

}  // namespace
