// The camera's cloud calls against the cloud stand-in (its own crypto):
// each call reaches it with its API name, version and data, signed as the
// activated device; refused arguments send nothing; the skills text counts
// the ring buffer's initialised channels.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud_encryptor.h"
#include "cloudsim_peer.h"
#include "gw_cntl.h"
#include "iot_json.h"
#include "ipc_httpc.h"
#include "kavo_ipc_ring_buffer.h"
#include "kavo_tls.h"
#include "kv_test_util.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_md5.h"
#include "uni_string.h"
#include "ws_db_gw.h"

namespace {

const char kDevId[] = "dev00000000000000000009";
const char kSecKey[] = "Sk0123456789abcd";

class IpcHttpc : public ::testing::Test {
 protected:
    static void SetUpTestSuite()
    {
        system_timer_init();
        sim_ = new CloudSim();
        ASSERT_TRUE(sim_->Start(std::string("{\"devices\":[{\"uuid\":\"u1\",\"auth_key\":\"a\","
                                            "\"devId\":\"") +
                                kDevId + "\",\"secKey\":\"" + kSecKey + "\"}]}"));
        // The length passed on is one more than the text, so that it covers the terminating NUL,
        // which std::string guarantees behind data().
        const std::string pem = ReadFile(sim_->ca_pem());
        kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1);
    }
    static void TearDownTestSuite()
    {
        kavo_tls_set_root_ca(nullptr, 0);
        delete sim_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        // The gateway state is shared by the process, so it is wiped as a whole before the fields
        // are filled. Wiping it later would lose the id, key and URLs set below.
        gw_cntl_t* c = get_gw_cntl();
        *c = gw_cntl_t{};
        c->gw_wsm.stat = 2;
        strcpy(c->gw_if.id, kDevId);
        strcpy(c->gw_ai.key, kSecKey);
        gw_cntl_set_keys(kDevId, kSecKey, nullptr);
        snprintf(c->gw_ai.hs_url, sizeof c->gw_ai.hs_url, "%s/d.json", sim_->https_base().c_str());
        snprintf(c->gw_ai.h_url, sizeof c->gw_ai.h_url, "%s/d.json", sim_->https_base().c_str());
    }
    // Each call fetches and parses the log anew, so the result is a snapshot that does not see
    // later requests. Pointers taken from it are good only while the returned object lives.
    static IotJson Log() { return IotJson(cJSON_Parse(sim_->Requests().c_str())); }

    static CloudSim* sim_;
};
CloudSim* IpcHttpc::sim_ = nullptr;

// A call returns its status and may leave a reply in the slot it is given. The detect report has
// no reply and ignores the slot.
struct Row {
    const char* name;
    std::function<int(cJSON**)> call;
    const char* api;
    const char* ver;
    const char* data;  // the body without "t", or "" for none
};

}  // namespace

// The log is not cleared between rows: row i must be entry i, and the calls run in table order.
TEST_F(IpcHttpc, EveryCallReachesTheCloudWithItsNameVersionAndData)
{
    // The lambdas capture this string by value, so the pointer from c_str() stays good for as long
    // as the row holds its closure.
    const std::string id = kDevId;
    // Several calls share one API name and differ only in version and data:
    // kavo.device.storage.config.get appears as 1.1, 2.1 and 3.1. The password row checks
    // escaping: the nine-character input pa"ss\w style text must arrive with its quote and its
    // backslash each escaped once. Notify types 0, 1 and 2 choose upload start, upload stop and
    // event report.
    const std::vector<Row> rows = {
        {"oss storage", [](cJSON** r) { return http_ipc_oss_storage_cfg_get("{\"a\":1}", r); },
         "kavo.device.ipc.storage.config.get", "1.0", "{\"a\":1}"},
        {"oss storage, no data",
         [](cJSON** r) { return http_ipc_oss_storage_cfg_get(nullptr, r); },
         "kavo.device.ipc.storage.config.get", "1.0", ""},
        {"p2p config", [](cJSON** r) { return http_ipc_p2p_cfg_get(4, r); },
         "kavo.device.ipc.p2p.config.get", "2.0", "{\"type\":4}"},
        {"password", [](cJSON** r) { return http_ipc_p2p_passwd_update("pa\"ss\\w", r); },
         "kavo.device.ipc.password.update", "1.0", "{\"password\":\"pa\\\"ss\\\\w\"}"},
        {"upload start",
         [](cJSON** r) { return http_ipc_cloud_storage_event_notify(0, "{\"e\":1}", r); },
         "kavo.device.ipc.media.storage.notify.upload.start", "1.0", "{\"e\":1}"},
        {"upload stop",
         [](cJSON** r) { return http_ipc_cloud_storage_event_notify(1, "{\"e\":2}", r); },
         "kavo.device.ipc.media.storage.notify.upload.stop", "1.0", "{\"e\":2}"},
        {"event report",
         [](cJSON** r) { return http_ipc_cloud_storage_event_notify(2, "{\"e\":3}", r); },
         "kavo.device.ipc.media.storage.report.event", "1.0", "{\"e\":3}"},
        {"self oss",
         [id](cJSON** r) { return httpc_ipc_get_self_oss_info_v10(id.c_str(), 1, r); },
         "kavo.device.storage.config.get", "1.1", "{\"withVideoDataStorage\":\"true\"}"},
        {"human detect",
         [id](cJSON** r) { return httpc_ipc_storage_config_get_v2(id.c_str(), 0, r); },
         "kavo.device.storage.config.get", "2.1", "{\"type\":\"HumanDetect\"}"},
        {"preset storage", [](cJSON** r) { return http_ipc_storage_config_get(r); },
         "kavo.device.storage.config.get", "2.1", "{\"type\":\"Preset\"}"},
        {"ai config 1", [id](cJSON** r) { return httpc_ipc_ai_config_get_v1(id.c_str(), r); },
         "kavo.device.ai.config.get", "1.0", ""},
        {"ai config 2", [](cJSON** r) { return http_ipc_ai_config_get(r); },
         "kavo.device.ai.config.get", "2.0", "{\"type\":1}"},
        {"ai storage", [](cJSON** r) { return http_ipc_ai_storage_config_get(r); },
         "kavo.device.storage.config.get", "2.1", "{\"type\":\"Ai\"}"},
        {"ai detect", [](cJSON**) { return http_ipc_ai_detect_msg_report("{\"d\":1}", 1); },
         "kavo.device.ai.detect.result.report", "1.0", "{\"d\":1}"},
        {"face storage", [](cJSON** r) { return http_ipc_ai_face_storage_config_get(r); },
         "kavo.device.storage.config.get", "3.1", "{\"type\":\"FaceDetect\"}"},
        {"face all", [](cJSON** r) { return http_ipc_ai_face_op(0, nullptr, r); },
         "kavo.device.ai.face.aquaintance.sample.get", "2.0",
         "{\"v\":2,\"devId\":\"dev00000000000000000009\"}"},
        {"face signed", [](cJSON** r) { return http_ipc_ai_face_op(1, "{\"f\":1}", r); },
         "kavo.device.ai.face.report", "2.0", "{\"f\":1}"},
        {"new stranger", [](cJSON** r) { return http_ipc_ai_face_op(2, "{\"f\":2}", r); },
         "kavo.device.ai.face.new.stranger.report", "2.0", "{\"f\":2}"},
        {"preset add", [](cJSON** r) { return http_ipc_preset_add("{\"p\":1}", r); },
         "kavo.device.ipc.memory.point.add", "2.0", "{\"p\":1}"},
        {"preset delete", [](cJSON** r) { return http_ipc_preset_delete("{\"p\":2}", r); },
         "kavo.device.ipc.memory.point.delete", "1.0", "{\"p\":2}"},
        {"preset list", [](cJSON** r) { return http_ipc_preset_list("{\"p\":3}", r); },
         "kavo.device.ipc.memory.point.list", "1.0", "{\"p\":3}"},
        {"custom",
         [](cJSON** r) { return http_gw_ipc_custom_msg("kavo.device.own.call", "3.3", "{\"c\":1}", r); },
         "kavo.device.own.call", "3.3", "{\"c\":1}"},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // Starting from null lets the delete below run for calls that leave no reply, since
        // cJSON_Delete accepts null.
        cJSON* result = nullptr;
        EXPECT_EQ(row.call(&result), 0);
        cJSON_Delete(result);
        IotJson log = Log();
        // One call must make exactly one request: after the third row (i = 2) the log holds 3
        // entries. A call that sent nothing or sent twice would shift every later row, so the test
        // stops here.
        ASSERT_EQ(cJSON_GetArraySize(log.get()), static_cast<int>(i + 1));
        const cJSON* e = cJSON_GetArrayItem(log.get(), static_cast<int>(i));
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(e, "verified")))
            << cJSON_GetObjectItem(e, "reason")->valuestring;
        const cJSON* q = cJSON_GetObjectItem(e, "query");
        EXPECT_STREQ(cJSON_GetObjectItem(q, "a")->valuestring, row.api);
        EXPECT_STREQ(cJSON_GetObjectItem(q, "v")->valuestring, row.ver);
        EXPECT_STREQ(cJSON_GetObjectItem(q, "devId")->valuestring, kDevId);
        // The body is copied in depth so that taking "t" out leaves the log's own tree as it was.
        IotJson body(cJSON_Duplicate(cJSON_GetObjectItem(e, "body"), 1));
        cJSON_DeleteItemFromObject(body.get(), "t");
        // A call without data still has a JSON object as its body, which is empty once "t" is
        // gone.
        const std::string want = row.data[0] != '\0' ? row.data : "{}";
        // This compares text, so the order of members counts: "v" has to come before "devId" in
        // the "face all" body.
        EXPECT_EQ(IotJsonText(body.get()), want);
    }
}

TEST_F(IpcHttpc, RefusedArgumentsSendNothing)
{
    // Each row breaks one argument rule, for example type 3 where the notify call takes 0 to 2.
    // The 120-character password is a temporary, which lives until the call that uses it has
    // returned.
    const std::vector<std::pair<const char*, std::function<int()>>> rows = {
        {"notify type 3", [] { cJSON* r = nullptr; return http_ipc_cloud_storage_event_notify(3, "{}", &r); }},
        {"notify no message", [] { cJSON* r = nullptr; return http_ipc_cloud_storage_event_notify(0, nullptr, &r); }},
        {"storage type 2", [] { cJSON* r = nullptr; return httpc_ipc_storage_config_get_v2(kDevId, 2, &r); }},
        {"preset type 3", [] { cJSON* r = nullptr; return httpc_ipc_preset_set(kDevId, 3, "{}", &r); }},
        {"no device id", [] { cJSON* r = nullptr; return httpc_ipc_p2p_cfg_get_v20(nullptr, 1, &r); }},
        {"no result", [] { return http_ipc_p2p_cfg_get(1, nullptr); }},
        {"no password", [] { cJSON* r = nullptr; return http_ipc_p2p_passwd_update(nullptr, &r); }},
        {"password too long", [] { cJSON* r = nullptr; return http_ipc_p2p_passwd_update(std::string(120, 'p').c_str(), &r); }},
        {"detect without flag", [] { return http_ipc_ai_detect_msg_report("{}", 0); }},
        {"custom without version", [] { cJSON* r = nullptr; return http_gw_ipc_custom_msg("a.b", nullptr, "{}", &r); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(row.second(), -2);
    }
    cJSON* r = nullptr;
    // An unknown face operation is the exception: it returns 0 like a success, so only the log
    // shows that nothing was sent.
    EXPECT_EQ(http_ipc_ai_face_op(7, "{}", &r), 0);
    // One look at the end covers all the calls above, because the log has been collecting since
    // SetUp.
    EXPECT_EQ(cJSON_GetArraySize(Log().get()), 0);
}

TEST_F(IpcHttpc, SkillsTextCountsTheInitialisedVideoChannels)
{
    // The initialised channels are process-wide state. The count is asserted first, so a channel
    // set up earlier in the same process stops the test here and not at a puzzling text mismatch.
    ASSERT_EQ(kavo_ipc_ring_buffer_init(0, 64, 5, 1, nullptr), 0);
    ASSERT_EQ(kavo_ipc_ring_buffer_init(1, 64, 5, 1, nullptr), 0);
    ASSERT_EQ(kavo_ipc_ring_buffer_count_inited(), 2);
    // The text already in the buffer shows that the call appends at the terminator. The returned
    // length covers the whole string, these four characters included.
    char buf[256] = "pre:";
    const int n = ipc_skill_append(buf, sizeof buf);
    const std::string want =
        "pre:{\\\"localStorage\\\":1,\\\"cloudStorage\\\":1,\\\"cloudStorage\\\":1,"
        "\\\"webrtc\\\":3,\\\"video_num\\\":2,\\\"sdk_version\\\":\\\"4.8.9\\\"}";
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(n, static_cast<int>(want.size()));
    // Forty bytes cannot hold the text. The call must then refuse and leave the buffer untouched,
    // not cut the text short.
    char small[40] = "x";
    EXPECT_EQ(ipc_skill_append(small, sizeof small), -2);
    EXPECT_STREQ(small, "x");

    // The call allocates the text and hands it to the caller, who gives it back with Free.
    char* param = nullptr;
    const int len = ipc_skill_param_make(&param);
    ASSERT_NE(param, nullptr);
    // The same skills text is embedded here, so substr(4) drops the "pre:" prefix first.
    EXPECT_EQ(std::string(param), "{\\\"type\\\":4,\\\"skill\\\":" + want.substr(4) + "}");
    EXPECT_EQ(len, static_cast<int>(strlen(param)));
    Free(param);
    // Unescaped once, as the cloud reads it, the text is JSON.
    std::string once = want.substr(4);
    // Each pass erases one backslash and keeps the quote behind it, so \"webrtc\" becomes
    // "webrtc". The loop ends when no escaped quote is left.
    for (size_t p; (p = once.find("\\\"")) != std::string::npos;) once.erase(p, 1);
    IotJson doc(cJSON_Parse(once.c_str()));
    // The lookups below dereference their result, so a text that does not parse has to stop the
    // test here.
    ASSERT_TRUE(doc) << once;
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "video_num")->valueint, 2);
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "sdk_version")->valuestring, "4.8.9");
}

namespace {

// The caller chooses how many bytes are hashed, which lets the test digest a key with or without
// its zero padding. The 16-byte sum gives 32 digits, and the 33rd place is for the NUL.
std::string Md5Hex(const uint8_t* p, size_t n)
{
    Md5Context ctx;
    uint8_t sum[16];
    md5_init(&ctx);
    md5_update(&ctx, p, n);
    md5_final(&ctx, sum);
    char hex[33];
    uni_bytes_to_hex(hex, sum, sizeof sum);
    return hex;
}

// Counting only the key requests keeps other traffic out of the result. An entry without a query
// or an API name is passed over, since the cJSON lookups accept null.
int SecretRequests(const IotJson& log)
{
    int n = 0;
    const cJSON* r = nullptr;
    cJSON_ArrayForEach(r, log.get())
    {
        const cJSON* api = cJSON_GetObjectItem(cJSON_GetObjectItem(r, "query"), "a");
        if (cJSON_IsString(api) && strcmp(api->valuestring, "kavo.device.ipc.storage.secret.get") == 0) n++;
    }
    return n;
}

}  // namespace

// One scenario, since the encryptor lives as long as the process: the key
// the store holds is used without asking the cloud; a digest that does not
// match fetches the cloud's key (12 characters, zero-padded, checked over
// all 16 bytes); an over-long key is refused and the old one stays.
TEST_F(IpcHttpc, EncryptorKeepsTheCloudKeyAndChecksItsDigest)
{
    // Declared first, the directory is destroyed last, after the store in it has been closed at
    // the end of the test.
    ScratchDir db;
    const uint8_t dbkey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    ASSERT_EQ(ws_db_init(db.path().c_str(), dbkey, 16), 0);
    const char stored[17] = "StoredKey0123456";
    // The record is 16 key characters plus a NUL, 17 bytes. It must be written before the first
    // GetEncryptorInstance call, which is expected to come up with this key already valid.
    ASSERT_EQ(wd_common_write("cloud_enc_key", reinterpret_cast<const uint8_t*>(stored), 17), 0);

    cloud_encryptor_t* e = GetEncryptorInstance();
    ASSERT_EQ(e->inited, 1u);
    EXPECT_EQ(e->key_valid, 1u);
    EXPECT_EQ(memcmp(e->key, stored, 16), 0);
    EXPECT_EQ(SecretRequests(Log()), 0);
    EXPECT_EQ(GetEncryptorInstance(), e);

    // A fresh IV of 16 hexadecimal characters per call; the text decrypts.
    const std::string plain = "a snapshot's bytes";
    // The 18 bytes of plain text are padded to the next multiple of 16, giving 32. So out has room
    // for two results side by side.
    uint8_t out[64], back[64], iv[16], iv2[16];
    uint32_t out_len = 0, back_len = 0;
    ASSERT_EQ(e->Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out, &out_len, iv), 0);
    EXPECT_EQ(out_len, 32u);
    for (uint8_t c : iv) EXPECT_NE(strchr("0123456789abcdef", c), nullptr) << int(c);
    // The second result goes into the upper half, which leaves the first one intact for the
    // decryption below with its own IV.
    ASSERT_EQ(e->Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out + 32, &out_len, iv2), 0);
    EXPECT_NE(memcmp(iv, iv2, 16), 0) << "the IV repeated";
    ASSERT_EQ(e->Decrypt(out, 32, back, &back_len, iv), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), back_len), plain);
    // The cipher's own failures are handed on.
    EXPECT_EQ(e->Encrypt(nullptr, 4, out, &out_len, iv), -2);
    // 31 bytes are not a whole number of 16-byte blocks, and this failure has a different code
    // from the null input above.
    EXPECT_EQ(e->Decrypt(out, 31, back, &back_len, iv), -1);

    EXPECT_EQ(e->CheckAndUpdateEncKey(Md5Hex(reinterpret_cast<const uint8_t*>(stored), 16).c_str()), 0);
    EXPECT_EQ(SecretRequests(Log()), 0);

    ASSERT_TRUE(sim_->Control("fixture", "{\"storage_key\":\"twelve_chars\"}"));
    const uint8_t twelve[16] = {'t', 'w', 'e', 'l', 'v', 'e', '_', 'c', 'h', 'a', 'r', 's', 0, 0, 0, 0};
    // The 12-byte digest matches neither the old key nor the padded new one, yet the call returns
    // 0. Success here means that a key was fetched and taken over, not that it fits the digest.
    EXPECT_EQ(e->CheckAndUpdateEncKey(Md5Hex(twelve, 12).c_str()), 0);  // digest of 12 bytes: fetched
    EXPECT_EQ(SecretRequests(Log()), 1);
    EXPECT_EQ(memcmp(e->key, twelve, 16), 0);
    // With the four padding zeros hashed as well, the digest fits the key now held, so the request
    // count stays at 1.
    EXPECT_EQ(e->CheckAndUpdateEncKey(Md5Hex(twelve, 16).c_str()), 0);
    EXPECT_EQ(SecretRequests(Log()), 1) << "a matching digest asked the cloud";
    uint8_t* rec = nullptr;
    uint32_t rec_len = 0;
    // The fetched key must also have reached the store, in the same 17-byte form as the record
    // written at the start. The read hands out a buffer that is released with wd_common_free_data.
    ASSERT_EQ(wd_common_read("cloud_enc_key", &rec, &rec_len), 0);
    EXPECT_EQ(rec_len, 17u);
    EXPECT_EQ(memcmp(rec, twelve, 16), 0);
    wd_common_free_data(rec);

    // Seventeen characters are one more than the key can hold. The digest below does not match the
    // key in use, which forces the fetch that brings the over-long one in.
    ASSERT_TRUE(sim_->Control("fixture", "{\"storage_key\":\"seventeen_chars__\"}"));
    EXPECT_EQ(e->CheckAndUpdateEncKey("00000000000000000000000000000000"), -803);
    EXPECT_EQ(memcmp(e->key, twelve, 16), 0) << "the refused key replaced the old one";
    EXPECT_EQ(e->key_valid, 1u);
    ws_db_deinit();
}
