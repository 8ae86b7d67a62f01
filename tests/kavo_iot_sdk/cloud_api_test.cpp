// The signed cloud API and the file download against the cloud stand-in
// (its own crypto): request URL and signature, URL configuration and
// activation stored on the device, answer faults and the error table, the
// clock, and range-resumed downloads with their keyed digest.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "cloudsim_peer.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_tls.h"
#include "kv_test_util.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_time.h"
#include "ws_db_gw.h"

namespace {

constexpr const char* kUuid = "kx0123456789abcd";
// Signs the calls made before activation, which carry the uuid. Once activated, the device signs
// with kSecKey and sends kDevId instead.
constexpr const char* kAuthKey = "AuthKey0123456789abcdefABCDEF012";
constexpr const char* kToken = "Tk12";
constexpr const char* kDevId = "dev00000000000000000001";
constexpr const char* kSecKey = "Sk0123456789abcd";
constexpr const char* kLocalKey = "Lk0123456789abcd";
// 5 242 880 bytes, so a range over the whole file ends at 5242879, as the download test expects.
constexpr uint32_t kFileSize = 5u << 20;

using Json = IotJson;

// The same bytes on every call, so the test can rebuild the file to compare against. Unsigned
// arithmetic wraps at 32 bits by definition, and the top byte of each step is taken; the first is
// 0xD3. Varied content makes a shifted or repeated piece visible.
std::string FileBytes()
{
    std::string data(kFileSize, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

class CloudApi : public ::testing::Test {
 protected:
    static void SetUpTestSuite()
    {
        system_timer_init();
        sim_ = new CloudSim();
        dir_ = new ScratchDir();
        WriteFile(dir_->path() + "/fw.bin", FileBytes());
        // The schema is JSON text inside a JSON string, hence its doubly escaped quotes. The
        // ca_der entry and the file are what the certificate and download tests fetch later.
        std::string fixture =
            std::string("{\"devices\":[{\"uuid\":\"") + kUuid + "\",\"auth_key\":\"" + kAuthKey +
            "\",\"token\":\"" + kToken + "\",\"devId\":\"" + kDevId + "\",\"secKey\":\"" +
            kSecKey + "\",\"localKey\":\"" + kLocalKey +
            "\",\"schemaId\":\"s0001\",\"schema\":\"[{\\\"id\\\":1}]\"}],"
            "\"ca_der\":{\"logs.store.test\":\"MIIBcaDER\"},"
            "\"files\":{\"fw.bin\":{\"path\":\"" + dir_->path() + "/fw.bin\",\"type\":0}}}";
        ASSERT_TRUE(sim_->Start(fixture));
        std::string pem = ReadFile(sim_->ca_pem());
        // The length counts the terminating NUL that follows the string's data.
        kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1);
    }
    static void TearDownTestSuite()
    {
        kavo_tls_set_root_ca(nullptr, 0);
        delete sim_;
        delete dir_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(sim_->Control("faults", "{}"));
        ASSERT_TRUE(sim_->Control("file_modes", "{}"));
        // The record is one object shared by the process. It is cleared completely first, so keys,
        // URLs or an activation state from an earlier test cannot leak in; stat, the device id and
        // the stored URLs start out empty.
        gw_cntl_t* c = get_gw_cntl();
        *c = gw_cntl_t{};
        strcpy(c->gw_bi.uuid, kUuid);
        strcpy(c->gw_bi.auth_key, kAuthKey);
        strcpy(c->gw_wsm.token, kToken);
        strcpy(c->gw_wsm.region, "EU");
        strcpy(c->gw_if.swv, "1.2.3");
        strcpy(c->gw_if.pk, "pk0001");
        strcpy(c->gw_if.pv, "2.2");
        strcpy(c->gw_if.bv, "40.00");
        c->gw_if.abi = 2;
        http_set_region_doc_url((sim_->https_base() + "/d.json").c_str());
    }
    void TearDown() override { http_set_region_doc_url(nullptr); }
    // An activated device talking to the stand-in.
    static void Activated()
    {
        // Sets by hand what a real activation would have stored, so a test can make activated
        // calls without going through the activation first.
        gw_cntl_t* c = get_gw_cntl();
        c->gw_wsm.stat = 2;
        strcpy(c->gw_if.id, kDevId);
        strcpy(c->gw_ai.key, kSecKey);
        snprintf(c->gw_ai.hs_url, sizeof c->gw_ai.hs_url, "%s/d.json", sim_->https_base().c_str());
    }
    // The stand-in's log as JSON, and its last entry for an API.
    static Json Log() { return Json(cJSON_Parse(sim_->Requests().c_str())); }
    // Later matches overwrite earlier ones, so the newest call wins. The result points into the
    // log and is valid only as long as the log lives; it is null when the API was not called.
    // Entries without a query are skipped, since cJSON lookups on null return null.
    static const cJSON* Last(const cJSON* log, const char* api)
    {
        const cJSON* found = nullptr;
        const cJSON* e;
        cJSON_ArrayForEach(e, log)
        {
            const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
            if (cJSON_IsString(a) && strcmp(a->valuestring, api) == 0) found = e;
        }
        return found;
    }
    static int Count(const cJSON* log) { return cJSON_GetArraySize(log); }
    // A missing or non-string member reads as an empty string, so a comparison fails with a
    // message and nothing is dereferenced through null.
    static std::string Str(const cJSON* o, const char* k)
    {
        const cJSON* v = cJSON_GetObjectItem(o, k);
        return cJSON_IsString(v) ? v->valuestring : "";
    }

    static CloudSim* sim_;
    static ScratchDir* dir_;
};

CloudSim* CloudApi::sim_ = nullptr;
ScratchDir* CloudApi::dir_ = nullptr;

}  // namespace

TEST(CloudRequest, UrlIsSortedSignedAndEncoded)
{
    // Null fields are left out of the query and the rest are ordered by name. The first row gives
    // a, et, other, t, uuid, v and the second a, devId, et, t, v. The sign parameter comes last,
    // outside that order, and the JSON in other is percent-encoded.
    struct Row {
        const char* api;
        const char* ver;
        const char* uuid;
        const char* devid;
        const char* other;
        const char* key;
        const char* url;
    } rows[] = {
        {"kavo.device.config.get", "4.1", kUuid, nullptr, "{\"token\":\"Tk12\",\"region\":\"EU\"}",
         kAuthKey,
         "https://api.cloud.test:8443/d.json?a=kavo.device.config.get&et=1&other=%7B%22token%22%3A"
         "%22Tk12%22%2C%22region%22%3A%22EU%22%7D&t=1700000000&uuid=kx0123456789abcd&v=4.1"
         "&sign=7a22be9fa841c4d34b095911b0c39141"},
        {"kavo.device.timer.count", "4.0", nullptr, "dev0001", nullptr, "sk0123",
         "https://api.cloud.test:8443/d.json?a=kavo.device.timer.count&devId=dev0001&et=1"
         "&t=1700000000&v=4.0&sign=6018cd75ce821deb30b799398994e919"},
    };
    for (const auto& r : rows) {
        char out[1024];
        // The time is passed in and fixed at 1700000000. It is part of the signed query, so a
        // running clock would change the signature on each run.
        ASSERT_EQ(iot_httpc_make_url("https://api.cloud.test:8443/d.json", r.api, r.ver, r.uuid,
                                     r.key, r.devid, r.other, 1700000000u, out, sizeof out),
                  0);
        EXPECT_STREQ(out, r.url);
    }
}

TEST(CloudRequest, ErrorTables)
{
    // The two lookups differ only for the order names: the storage one gives -2002, while the
    // common one does not know them and falls back to -933. SOMETHING_ELSE shows that same
    // fallback in both.
    struct Row {
        const char* name;
        int common;
        int storage;
    } rows[] = {
        {"REMOTE_API_RUN_UNKNOW_FAILED", -2006, -2006}, {"device_removed", -2007, -2007},
        {"API_OR_API_VERSION_WRONG", -948, -948},       {"GATEWAY_NOT_EXISTS", -927, -927},
        {"DEVICE_ALREADY_BIND", -1, -1},                {"SIGNATURE ERROR", -2008, -2008},
        {"DEVICE_IS_NOT_WRONG", -2009, -2009},          {"WORK_NO_ALREADY_EXIST", -2010, -2010},
        {"order_expired", -933, -2002},                 {"CAMERA_STORAGE_ORDER_UNNORMAL", -933, -2002},
        {"ORDER_NOT_EXISTED", -933, -2002},             {"SOMETHING_ELSE", -933, -933},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(httpc_err_code_get(r.name), r.common) << r.name;
        EXPECT_EQ(httpc_storage_err_code_get(r.name), r.storage) << r.name;
    }
}

TEST_F(CloudApi, UrlConfigurationAndActivationAreStored)
{
    ScratchDir db;
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The database must be open before the calls below, which store their results in it.
    ASSERT_EQ(ws_db_init(db.path().c_str(), key, 16), 0);
    ASSERT_EQ(sim_->Control("clear", "{}"), true);
    ASSERT_EQ(http_gw_get_cloud_url(), 0);
    gw_cntl_t* c = get_gw_cntl();
    std::string api = sim_->https_base() + "/d.json";
    EXPECT_EQ(std::string(c->gw_ai.hs_url), api);
    EXPECT_EQ(std::string(c->gw_ai.h_url), api);
    EXPECT_EQ(std::string(c->gw_ai.mqs_url), "mq.cloud.test:8883");
    EXPECT_EQ(std::string(c->gw_ai.mqm_url), "mq.cloud.test:1883");
    EXPECT_EQ(std::string(c->gw_ai.time_z), "+01:00");

    // The call hands over a newly parsed tree, and the Json object takes ownership so that it is
    // freed at the end of the test.
    cJSON* raw = nullptr;
    ASSERT_EQ(http_gw_active_v41(&raw), 0);
    Json result(raw);
    ASSERT_EQ(http_gw_active_result_store(result.get()), 0);
    EXPECT_STREQ(c->gw_ai.key, kSecKey);
    EXPECT_STREQ(c->gw_ai.lckey, kLocalKey);
    EXPECT_STREQ(c->gw_if.id, kDevId);
    // Reads the record back from the database, which shows that it was really written and not just
    // kept in memory.
    gw_actv_if_t stored{};
    ASSERT_EQ(wd_gw_actv_if_read(&stored), 0);
    EXPECT_STREQ(stored.key, kSecKey);
    EXPECT_STREQ(stored.lckey, kLocalKey);
    EXPECT_EQ(std::string(stored.hs_url), api);

    // Both calls were verified by the stand-in with the auth key; the
    // activation data is what the device sends without serial or modules.
    Json log = Log();
    // The signature was checked on the other side with separate code, so a mistake shared by the
    // builder and a local check could not hide here.
    const cJSON* cfg = Last(log.get(), "kavo.device.config.get");
    ASSERT_NE(cfg, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cfg, "verified")))
        << Str(cfg, "reason");
    const cJSON* q = cJSON_GetObjectItem(cfg, "query");
    EXPECT_EQ(Str(q, "other"), "{\"token\":\"Tk12\",\"region\":\"EU\"}");
    EXPECT_EQ(Str(q, "uuid"), kUuid);
    EXPECT_EQ(Str(q, "v"), "4.1");
    // The URL sent is the one the URL builder makes for the query's time.
    char url[1024];
    // The signature covers the time, so the URL can be rebuilt only with the t that was actually
    // sent. It must then match the raw query byte for byte, encoding and order included.
    ASSERT_EQ(iot_httpc_make_url(api.c_str(), "kavo.device.config.get", "4.1", kUuid, kAuthKey,
                                 nullptr, "{\"token\":\"Tk12\",\"region\":\"EU\"}",
                                 static_cast<uint32_t>(std::stoul(Str(q, "t"))), url, sizeof url),
              0);
    EXPECT_EQ(api + "?" + Str(cfg, "raw_query"), url);
    const cJSON* act = Last(log.get(), "kavo.device.active");
    ASSERT_NE(act, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(act, "verified"))) << Str(act, "reason");
    const cJSON* body = cJSON_GetObjectItem(act, "body");
    EXPECT_EQ(Str(body, "token"), kToken);
    EXPECT_EQ(Str(body, "softVer"), "1.2.3");
    EXPECT_EQ(Str(body, "options"), "{\"isFK\":false}");
    // An absent member is expected here, not an empty one. ActivationNamesSerialModulesAndOptions
    // covers the case where both are sent.
    EXPECT_EQ(cJSON_GetObjectItem(body, "hid"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(body, "modules"), nullptr);

    // After activation the device signs with the secret key and its id.
    c->gw_wsm.stat = 2;
    Json cnt;
    cJSON* r2 = nullptr;
    EXPECT_EQ(http_gw_timer_cnt(0, &r2), 0);
    // Takes ownership only after the call, since r2 is null until then.
    cnt.reset(r2);
    Json log2 = Log();
    const cJSON* tc = Last(log2.get(), "kavo.device.timer.count");
    ASSERT_NE(tc, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(tc, "verified"))) << Str(tc, "reason");
    EXPECT_EQ(Str(cJSON_GetObjectItem(tc, "query"), "devId"), kDevId);
    // Closes the database before the local ScratchDir that holds it is destroyed at the end of the
    // scope.
    ws_db_deinit();
}

TEST_F(CloudApi, UrlConfigurationMissingAMemberChangesNothing)
{
    // A fixture knob of the stand-in drops one member from the answer.
    CloudSim sim;
    ASSERT_TRUE(sim.Start(std::string("{\"devices\":[{\"uuid\":\"") + kUuid +
                          "\",\"auth_key\":\"" + kAuthKey +
                          "\"}],\"url_config_drop\":[\"mediaMqttUrl\"]}"));
    http_set_region_doc_url((sim.https_base() + "/d.json").c_str());
    EXPECT_EQ(http_gw_get_cloud_url(), -2);
    // SetUp left hs_url empty. The dropped member is the only thing wrong with the answer, so an
    // empty value shows that the members which did arrive were not stored one by one.
    EXPECT_STREQ(get_gw_cntl()->gw_ai.hs_url, "");
}

TEST_F(CloudApi, AnswerFaultsAreRefusedWithTheirCodes)
{
    // Each row damages the answer in one way and names the code the caller gets. For EXPIRE the
    // message decides: with "token expired" it is -947, without a message -803. A missing t, sign
    // or result gives -803 too, and both forms of oversized answer give -918, whether the length
    // is announced or the body comes in chunks.
    struct Row {
        const char* fault;
        int code;
    } rows[] = {
        {"{\"kind\":\"wrong_sign\"}", -1},
        {"{\"kind\":\"error\",\"code\":\"device_already_bind\"}", -949},
        {"{\"kind\":\"error\",\"code\":\"DEV_ID_ILLEGAL\"}", -946},
        {"{\"kind\":\"error\",\"code\":\"DEVICE_HAS_RESET_FACTORY\"}", -947},
        {"{\"kind\":\"error\",\"code\":\"EXPIRE\",\"msg\":\"token expired\"}", -947},
        {"{\"kind\":\"error\",\"code\":\"EXPIRE\"}", -803},
        {"{\"kind\":\"error\",\"code\":\"GATEWAY_NOT_EXISTS\"}", -927},
        {"{\"kind\":\"error\",\"code\":\"API_OR_API_VERSION_WRONG\"}", -948},
        {"{\"kind\":\"error\",\"code\":\"NOT_IN_ANY_TABLE\"}", -933},
        {"{\"kind\":\"no_code\"}", -803},
        {"{\"kind\":\"not_json\"}", -802},
        {"{\"drop\":[\"t\"]}", -803},
        {"{\"drop\":[\"sign\"]}", -803},
        {"{\"drop\":[\"result\"]}", -803},
        {"{\"kind\":\"bad_base64\"}", -1},
        {"{\"kind\":\"bad_cipher_len\"}", -1},
        {"{\"kind\":\"plain\"}", -1},
        {"{\"kind\":\"truncated\"}", -932},
        {"{\"kind\":\"close\"}", -711},
        {"{\"kind\":\"oversize\",\"size\":10485760}", -918},
        {"{\"kind\":\"oversize_chunked\",\"size\":10485760}", -918},
    };
    Activated();
    for (const auto& r : rows) {
        ASSERT_TRUE(sim_->Control("faults", std::string("{\"kavo.device.timer.count\":") + r.fault + "}"));
        // A deliberately invalid, non-null pointer that is never followed. It shows that the call
        // itself sets the result to null on failure, so a caller may free it without looking at
        // the code.
        cJSON* result = reinterpret_cast<cJSON*>(0x1);
        EXPECT_EQ(http_gw_timer_cnt(0, &result), r.code) << r.fault;
        EXPECT_EQ(result, nullptr) << r.fault;
    }
}

TEST_F(CloudApi, LargeChunkedAnswerAssembles)
{
    Activated();
    // The pad makes the answer far larger than a usual one and it arrives in chunks, so it has to
    // be joined before it can be verified and parsed.
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.timer.count\":{\"kind\":\"chunked\",\"pad\":100000}}"));
    cJSON* raw = nullptr;
    ASSERT_EQ(http_gw_timer_cnt(0, &raw), 0);
    Json result(raw);
    const cJSON* pad = cJSON_GetObjectItem(result.get(), "pad");
    ASSERT_TRUE(cJSON_IsString(pad));
    // The exact length shows that no chunk was lost or cut at a boundary.
    EXPECT_EQ(strlen(pad->valuestring), 100000u);
}

TEST_F(CloudApi, ClockFollowsOnlyVerifiedAnswers)
{
    Activated();
    // The base for all comparisons. An hour of slack tells normal running time apart from the jump
    // of 86400 seconds that the answers offer.
    TIME_T before = uni_get_posix_time();
    // A day ahead, but with a broken signature: the clock stays.
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.timer.count\":{\"kind\":\"wrong_sign\",\"t_offset\":86400}}"));
    cJSON* r = nullptr;
    EXPECT_EQ(http_gw_timer_cnt(0, &r), -1);
    EXPECT_LT(uni_get_posix_time(), before + 3600);
    // An answer that is not encrypted is refused in the same way, and its time must be ignored as
    // well.
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.timer.count\":{\"kind\":\"plain\",\"t_offset\":86400}}"));
    EXPECT_EQ(http_gw_timer_cnt(0, &r), -1);
    EXPECT_LT(uni_get_posix_time(), before + 3600);
    // The same offset in a sound answer. Now the clock must move by at least the full day.
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.timer.count\":{\"t_offset\":86400}}"));
    ASSERT_EQ(http_gw_timer_cnt(0, &r), 0);
    cJSON_Delete(r);
    EXPECT_GE(uni_get_posix_time(), before + 86400);
    // Taking the time from an answer moves the clock but does not mark it as synced.
    EXPECT_EQ(uni_time_is_synced(), 0);
}

TEST_F(CloudApi, DataBufferNeedsRoomForTheTimeField)
{
    Activated();
    // The calls are counted before and after rather than clearing the log, so the difference shows
    // how many requests really left the device.
    Json before = Log();
    const char text[] = "{\"k\":1}";
    // The text is 7 bytes long, giving buffers of 26 and 27 bytes. The time field is added inside
    // the caller's buffer and needs 20 spare bytes, so 19 must be refused and 20 is just enough.
    for (uint32_t free_room : {19u, 20u}) {
        std::vector<char> buf(sizeof text - 1 + free_room, '\0');
        memcpy(buf.data(), text, sizeof text - 1);
        // The size passed is the whole buffer, not the length of the text; the zero bytes behind
        // the text mark where it ends.
        int ret = httpc_common_post_buf("kavo.device.property.save", "1.0", nullptr, kDevId,
                                        buf.data(), static_cast<uint32_t>(buf.size()), nullptr,
                                        nullptr);
        EXPECT_EQ(ret, free_room == 19 ? -2 : 0) << free_room;
    }
    Json after = Log();
    // One more request, not two: the short buffer was refused before anything was sent.
    EXPECT_EQ(Count(after.get()), Count(before.get()) + 1);
    const cJSON* saved = Last(after.get(), "kavo.device.property.save");
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(saved, "verified"))) << Str(saved, "reason");
    // The caller's own member must survive the insertion of the time field.
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(saved, "body"), "k")->valueint, 1);
}

TEST_F(CloudApi, CatalogueCallsReachTheCloudSigned)
{
    Activated();
    ASSERT_TRUE(sim_->Control("clear", "{}"));
    // Each row calls one API through a lambda without captures, which converts to a plain function
    // pointer. A null member means that only arrival and signature are checked. The quote in ack"1
    // and the JSON text given as skill show that values are escaped on the way out and arrive
    // unchanged.
    struct Row {
        const char* api;
        int (*call)();
        const char* member;  // a member of the data the cloud must see
        const char* value;
    } rows[] = {
        {"kavo.device.reset", [] { return http_gw_reset(); }, nullptr, nullptr},
        {"kavo.device.upgrade.status.update", [] { return http_gw_upgrd_stat_update(9, 3); },
         "upgradeStatus", "3"},
        {"kavo.device.dynamic.config.ack", [] { return http_dynamic_cfg_ack("ack\"1"); },
         "ackId", "ack\"1"},
        {"kavo.device.skill.update", [] { return http_dev_update_skill(nullptr, "{\"a\":1}"); },
         "skill", "{\"a\":1}"},
        {"kavo.device.versions.update", [] { return http_gw_update_version_v41(); }, nullptr,
         nullptr},
        {"kavo.device.upgrade.silent.get",
         [] {
             // Stays null when the call fails, and cJSON_Delete accepts null, so the lambda needs
             // no branch of its own.
             cJSON* r = nullptr;
             int ret = http_get_self_fw_ug_info(nullptr, &r);
             cJSON_Delete(r);
             return ret;
         },
         nullptr, nullptr},
        {"kavo.device.timer.get",
         [] {
             cJSON* r = nullptr;
             int ret = http_gw_timer(0, 10, &r);
             cJSON_Delete(r);
             return ret;
         },
         "limit", "10"},
        {"kavo.device.storage.config.get",
         [] {
             cJSON* r = nullptr;
             int ret = http_get_self_oss_info(1, &r);
             cJSON_Delete(r);
             return ret;
         },
         "type", "MediaStor"},
        {"kavo.device.token.create",
         [] {
             cJSON* r = nullptr;
             int ret = http_get_dev_token_create(&r);
             cJSON_Delete(r);
             return ret;
         },
         nullptr, nullptr},
        {"kavo.device.domain.certificate.get",
         [] {
             char* der = nullptr;
             int ret = http_iot_ca_fetch("logs.store.test", &der);
             // Compared before the buffer is freed. The -100 below tells a certificate that
             // arrived wrong apart from an error code of the call.
             bool same = der != nullptr && strcmp(der, "MIIBcaDER") == 0;
             Free(der);
             return ret != 0 ? ret : same ? 0 : -100;
         },
         "domain", "logs.store.test"},
        {"kavo.device.delete.status.get",
         [] {
             // The status is returned when the call succeeds, so the row passes only if the cloud
             // reports 0, not deleted.
             int status = -1;
             int ret = http_gw_get_delete_status(&status);
             return ret != 0 ? ret : status;
         },
         nullptr, nullptr},
    };
    // All calls run first and the log is fetched once afterwards. The log was cleared at the
    // start, so each entry found below comes from this loop.
    for (const auto& r : rows) EXPECT_EQ(r.call(), 0) << r.api;
    Json log = Log();
    for (const auto& r : rows) {
        const cJSON* e = Last(log.get(), r.api);
        ASSERT_NE(e, nullptr) << r.api;
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(e, "verified"))) << r.api << Str(e, "reason");
        if (r.member == nullptr) continue;
        const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "body"), r.member);
        ASSERT_NE(v, nullptr) << r.api;
        // Numbers are turned into decimal text, so a limit of 10 can be compared with the "10" in
        // its row.
        std::string got = cJSON_IsString(v) ? v->valuestring : std::to_string(v->valueint);
        EXPECT_EQ(got, r.value) << r.api;
    }
}

namespace {

// The upgrade's data callback: keeps `leave` bytes unconsumed until the
// last piece, records what it consumed and checks the kept bytes return.
struct Sink {
    // How many bytes at the end of a piece the sink hands back unused.
    uint32_t leave = 0;
    std::string consumed;
    std::string kept;
    uint32_t calls = 0;
    // The furthest file position reached, which shows whether bytes beyond the announced size were
    // passed on.
    uint32_t max_pos_seen = 0;
    bool kept_seen_again = true;
    // Counts new bytes only. Bytes that were handed back and delivered again are not counted
    // twice.
    uint32_t received = 0;
};

// The buffer starts with the bytes left over last time, followed by new ones, and pos counts what
// had arrived before this piece. If the first piece has 1000 bytes and leave is 10, the sink
// consumes 990 and keeps 10; the next call comes with pos 1000 and those 10 bytes at the front.
int SinkCb(void* user, uint32_t total, uint32_t pos, const uint8_t* buf, uint32_t len,
           uint32_t* remain)
{
    auto* s = static_cast<Sink*>(user);
    s->calls++;
    // When len is shorter than the kept text, the lengths differ and the comparison fails too, so
    // a piece that brings back only part of the kept bytes is noticed.
    if (s->kept.compare(0, std::string::npos, reinterpret_cast<const char*>(buf),
                        std::min<size_t>(len, s->kept.size())) != 0) {
        s->kept_seen_again = false;
    }
    // Needs len to be at least the number of kept bytes, since the subtraction is unsigned.
    uint32_t fresh = len - static_cast<uint32_t>(s->kept.size());
    s->received += fresh;
    s->max_pos_seen = std::max(s->max_pos_seen, pos + fresh);
    // The piece that reaches the total is consumed completely, or the last bytes would never be
    // taken. A piece shorter than leave is taken whole as well, which keeps len - left from
    // wrapping.
    uint32_t left = (pos + fresh >= total || len < s->leave) ? 0 : s->leave;
    s->consumed.append(reinterpret_cast<const char*>(buf), len - left);
    s->kept.assign(reinterpret_cast<const char*>(buf) + len - left, left);
    *remain = left;
    return 0;
}

std::vector<uint32_t>* g_sleeps = nullptr;
// Stands in for the real sleep, so the pauses between attempts are recorded and the test does not
// have to wait them out.
void RecordSleep(uint32_t ms) { g_sleeps->push_back(ms); }

// Lowercase with the high half of each byte first, the form in which the upgrade info gives its
// hmac; the byte 0x3f becomes "3f".
std::string Hex(const uint8_t* d, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s;
}

}  // namespace

TEST_F(CloudApi, DownloadResumesAndKeepsItsDigest)
{
    // After a cut at 1000 bytes, the second request asks for the rest from offset 1000 following
    // one pause. A server without ranges is asked once more with no Range header, recorded as an
    // empty string, and without a pause. If the server ignores the range on a resume, the download
    // ends with -719, because the bytes would start at the wrong place.
    struct Row {
        const char* name;
        const char* mode;  // the stand-in's file mode
        int code;
        std::vector<std::string> ranges;  // Range headers the stand-in saw
        size_t sleeps;
    } rows[] = {
        {"cut after 1000 bytes", "{\"cut_after\":1000}", 0,
         {"bytes=0-5242879", "bytes=1000-5242879"}, 1},
        {"no ranges: full mode once", "{\"no_ranges\":true}", 0, {"bytes=0-5242879", ""}, 0},
        {"bytes past the file", "{\"extra\":100}", 0, {"bytes=0-5242879"}, 0},
        {"Range ignored on resume", "{\"cut_after\":1000,\"ignore_range_on_resume\":true}", -719,
         {"bytes=0-5242879", "bytes=1000-5242879"}, 1},
    };
    Activated();
    cJSON* raw = nullptr;
    ASSERT_EQ(http_gw_check_upgrade_info(0, &raw), 0);
    Json info(raw);
    std::string url = Str(info.get(), "url");
    std::string hmac = Str(info.get(), "hmac");
    // The size arrives as text, not as a number.
    ASSERT_EQ(Str(info.get(), "size"), std::to_string(kFileSize));
    const std::string file = FileBytes();
    std::vector<uint32_t> sleeps;
    g_sleeps = &sleeps;
    http_file_set_sleep(RecordSleep);
    for (const auto& r : rows) {
        sleeps.clear();
        ASSERT_TRUE(sim_->Control("file_modes", std::string("{\"fw.bin\":") + r.mode + "}"));
        // Cleared for each row, so the ranges collected below belong to this download alone.
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        Sink sink;
        // Keeping 10 bytes back makes each download also exercise the return of unconsumed data.
        sink.leave = 10;
        uint8_t digest[32] = {};
        // The digest is keyed with the device's secret key and computed while the data passes
        // through, so it can be compared with the hmac from the upgrade info.
        int ret = httpc_get_file_v10(url.c_str(), 4096, SinkCb, &sink, kFileSize,
                                     reinterpret_cast<const uint8_t*>(kSecKey), strlen(kSecKey),
                                     digest);
        EXPECT_EQ(ret, r.code) << r.name;
        EXPECT_TRUE(sink.kept_seen_again) << r.name;
        EXPECT_LE(sink.max_pos_seen, kFileSize) << r.name;
        // Nothing is ever handed over twice or out of place.
        EXPECT_EQ(sink.consumed, file.substr(0, sink.consumed.size())) << r.name;
        // A failed download promises no complete data and no digest. For it, just the prefix check
        // above applies.
        if (r.code == 0) {
            EXPECT_EQ(sink.received, kFileSize) << r.name;
            EXPECT_EQ(sink.consumed.size(), kFileSize) << r.name;
            // The digest must cover each byte once, even when the data came in two requests;
            // starting it afresh on a resume or counting the 100 extra bytes would change it.
            EXPECT_EQ(Hex(digest, 32), hmac) << r.name;
        }
        EXPECT_EQ(sleeps.size(), r.sleeps) << r.name;
        // The pause before a retry is 5 seconds.
        for (uint32_t ms : sleeps) EXPECT_EQ(ms, 5000u);
        Json log = Log();
        std::vector<std::string> ranges;
        const cJSON* e;
        cJSON_ArrayForEach(e, log.get())
        {
            const cJSON* rg = cJSON_GetObjectItem(e, "range");
            // Only GET entries are downloads. A request without a Range header is kept as an empty
            // string, because the fallback to full mode is visible just by that.
            if (cJSON_GetObjectItem(e, "method") && Str(e, "method") == "GET") {
                ranges.push_back(cJSON_IsString(rg) ? rg->valuestring : "");
            }
        }
        EXPECT_EQ(ranges, r.ranges) << r.name;
    }
    // Put back before the local vector behind g_sleeps goes out of scope, or a later download
    // would record into freed memory.
    http_file_set_sleep(nullptr);
    g_sleeps = nullptr;
}

namespace {

// Turns the HTTP status into the 0 or -1 convention of the other calls; other success statuses
// such as 204 count as failure too.
int Ok200(HttpInfResponse* resp) { return resp->status_code == 200 ? 0 : -1; }

}  // namespace

TEST_F(CloudApi, ObjectStoreKeepsUploadedBodies)
{
    // The stand-in's object store, as the camera services' uploads use it.
    std::string body = "line one\nline two\n";
    std::string url = sim_->https_base() + "/log/dev01/a.txt";
    // Goes straight to the given URL and not through the signed API, so it needs neither a device
    // id nor a key.
    ASSERT_EQ(http_inf_client_put_custom(url.c_str(), Ok200,
                                         reinterpret_cast<const uint8_t*>(body.data()),
                                         static_cast<uint32_t>(body.size()), nullptr, nullptr,
                                         nullptr),
              0);
    Json log = Log();
    const cJSON* put = nullptr;
    const cJSON* e;
    // The log is not cleared in this test, so the last PUT is taken as the one just sent.
    cJSON_ArrayForEach(e, log.get())
    {
        if (Str(e, "method") == "PUT") put = e;
    }
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(Str(put, "path"), "/log/dev01/a.txt");
    EXPECT_EQ(cJSON_GetObjectItem(put, "length")->valueint, static_cast<int>(body.size()));
}

TEST_F(CloudApi, ActivationNamesSerialModulesAndOptions)
{
    gw_cntl_t* c = get_gw_cntl();
    // SetUp uses 2 here. Together with the attribute entry below, this test covers an activation
    // that does send its modules.
    c->gw_if.abi = 0;
    strcpy(c->gw_if.dev_swv, "9.9.9");
    c->gw_if.attr_num = 1;
    c->gw_if.attr[0].tp = 3;
    // The quote has to be escaped twice: once in the module list and again when that list becomes
    // a string in the body.
    strcpy(c->gw_if.attr[0].ver, "1.0\"x");
    c->serial_no = "SN\"01";
    c->is_fk = 1;
    // Comes first because SetUp leaves the stored URLs empty and this call fills them in.
    ASSERT_EQ(http_gw_get_cloud_url(), 0);
    cJSON* raw = nullptr;
    ASSERT_EQ(http_gw_active_v41(&raw), 0);
    cJSON_Delete(raw);
    Json log = Log();
    const cJSON* act = Last(log.get(), "kavo.device.active");
    ASSERT_NE(act, nullptr);
    const cJSON* body = cJSON_GetObjectItem(act, "body");
    EXPECT_EQ(Str(body, "hid"), "SN\"01");
    EXPECT_EQ(Str(body, "options"), "{\"isFK\":true}");
    // The modules travel as JSON text inside a string member.
    Json modules(cJSON_Parse(Str(body, "modules").c_str()));
    ASSERT_TRUE(cJSON_IsArray(modules.get())) << Str(body, "modules");
    // The main module plus the single attribute entry set above.
    ASSERT_EQ(cJSON_GetArraySize(modules.get()), 2);
    const cJSON* main_mod = cJSON_GetArrayItem(modules.get(), 0);
    EXPECT_EQ(cJSON_GetObjectItem(main_mod, "type")->valueint, 9);
    EXPECT_EQ(Str(main_mod, "softVer"), "9.9.9");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(main_mod, "online")));
    // Only if both levels of escaping were right does the quote come back after parsing twice.
    EXPECT_EQ(Str(cJSON_GetArrayItem(modules.get(), 1), "softVer"), "1.0\"x");
}

TEST_F(CloudApi, DeleteStatusFollowsTheCloudsAnswer)
{
    // Two of the error codes are answers in themselves: the call succeeds and reports them as
    // status 1 or 2. DEVICE_REMOVED remains an error, and the caller's status is left as it was.
    struct Row {
        const char* code;  // errorCode of the answer, or none
        int ret;
        int status;
    } rows[] = {
        {nullptr, 0, 0},
        {"GATEWAY_NOT_EXISTS", 0, 1},
        {"DEVICE_HAS_RESET_FACTORY", 0, 2},
        {"DEVICE_REMOVED", -2007, -1},
    };
    Activated();
    for (const auto& r : rows) {
        std::string fault = r.code == nullptr ? "{}"
                                              : std::string("{\"kavo.device.delete.status.get\":"
                                                            "{\"kind\":\"error\",\"code\":\"") +
                                                    r.code + "\"}}";
        ASSERT_TRUE(sim_->Control("faults", fault));
        // A value that none of the successful answers gives, so an untouched status can be
        // recognised.
        int status = -1;
        EXPECT_EQ(http_gw_get_delete_status(&status), r.ret) << (r.code ? r.code : "success");
        EXPECT_EQ(status, r.status) << (r.code ? r.code : "success");
    }
}

TEST_F(CloudApi, RegionApiOfflineFallsBackToTheRegionsDefaults)
{
    // The lowercase "ay" must be found as well, so the region is matched without regard to case.
    // WE leads to the us hosts; a region need not have a host name of its own.
    struct Row {
        const char* region;
        const char* api;
        const char* mqtts;
    } rows[] = {
        {"WE", "https://api.us.kavo-cloud.example/d.json", "m1.us.kavo-cloud.example"},
        {"ay", "https://api.cn.kavo-cloud.example/d.json", "m1.cn.kavo-cloud.example"},
        {"EU", "https://api.eu.kavo-cloud.example/d.json", "m1.eu.kavo-cloud.example"},
    };
    // An activated device asks kavo.device.region.config.get, whereas the calls before activation
    // go to kavo.device.config.get. The fault below has to name the former to have an effect.
    Activated();
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.region.config.get\":{\"kind\":\"error\","
                                        "\"code\":\"API_OR_API_VERSION_WRONG\"}}"));
    for (const auto& r : rows) {
        strcpy(get_gw_cntl()->gw_wsm.region, r.region);
        // The refusal counts as success here, because the built-in addresses of the region take
        // the place of the answer.
        EXPECT_EQ(http_gw_get_cloud_url(), 0) << r.region;
        EXPECT_STREQ(get_gw_cntl()->gw_ai.hs_url, r.api) << r.region;
        EXPECT_STREQ(get_gw_cntl()->gw_ai.mqs_url, r.mqtts) << r.region;
    }
    // Any other failure is returned and changes nothing.
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.region.config.get\":{\"kind\":\"wrong_sign\"}}"));
    EXPECT_EQ(http_gw_get_cloud_url(), -1);
    // Still the value from the loop's last row, EU, so a failed lookup does not wipe addresses
    // that were already in use.
    EXPECT_STREQ(get_gw_cntl()->gw_ai.mqs_url, "m1.eu.kavo-cloud.example");
}
