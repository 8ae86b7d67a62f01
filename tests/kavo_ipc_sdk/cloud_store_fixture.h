// The fixture of the object-store checks (cloud_store_test.cpp) and of the
// notification calls built on them (notify_calls_test.cpp), inside the
// namespaces of store_netns_test.sh: the cloud stand-in with its object
// store, the store's certificate, the helpers that read what the stand-in
// got, and the scan of the SDK's log for the fixture's secrets after every
// case.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_ca_cache.h"
#include "cloud_encryptor.h"
#include "cloud_storage.h"
#include "cloudsim_peer.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_ipc_notification.h"
#include "kavo_tls.h"
#include "mem_pool.h"
#include "notification_text.h"
#include "sys_timer.h"
#include "uni_base64.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

const char kDevId[] = "dev00000000000000000057";
const char kSecKey[] = "Sk0123456789abcd";
const char kPicKey[] = "PicKey0123456789";
const char kFileKey[] = "FileKey012345678";

struct Provider {
    const char* name;
    const char* host;
    const char* storage;  // the fixture's "storage" member
};

const Provider kS3 = {
    "s3", "bkt-s3.s3.store.test",
    R"({"provider":"s3","ak":"AKIDSTORE0001","sk":"Sk-store-secret-s3",
        "token":"tok+en/with=chars&more~","bucket":"bkt-s3","endpoint":"s3.store.test",
        "region":"eu-test-1","expiration":"2099-01-01T00:00:00Z","msgType":1,
        "pathConfig":{"log":"/log","detect":"/detect"}})"};
const Provider kOss = {
    "oss", "bkt-oss.oss.store.test",
    R"({"provider":"oss","ak":"LTAIstore0002","sk":"oss-secret-02+/=",
        "token":"oss/tok+en=&x","bucket":"bkt-oss","endpoint":"oss.store.test",
        "region":"cn-test","expiration":"2099-01-01T00:00:00Z","msgType":1,
        "pathConfig":{"log":"/log","detect":"/detect"}})"};
const Provider kAzure = {
    "azure", "acct.blob.store.test",
    R"({"provider":"azure","ak":"acct","sk":"azure-unused-secret",
        "token":"?sv=2020-08-04&ss=b&srt=o&sp=rwc&se=2099-01-01T00:00:00Z&sig=AzSig%2Bsecret%3D",
        "bucket":"cont","endpoint":".blob.store.test","region":"",
        "expiration":"2099-01-01T00:00:00Z","msgType":1,
        "pathConfig":{"log":"/log","detect":"/detect"}})"};

// Texts that must never reach a log.
const std::vector<std::string> kSecrets = {
    "AKIDSTORE0001", "Sk-store-secret-s3", "tok+en/with", "tok%2Ben", "LTAIstore0002",
    "oss-secret-02", "oss/tok+en", "oss%2Ftok", "AzSig", "azure-unused-secret", "sig=",
    "Signature", "security-token=", "X-Amz-Security-Token", kPicKey, kFileKey, kSecKey};

std::mutex g_log_mu;
std::string g_log;

void Capture(const char* line)
{
    std::lock_guard<std::mutex> lk(g_log_mu);
    g_log += line;
}

std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

int ReadBody(HttpInfResponse* resp)
{
    auto* out = static_cast<std::pair<int, std::string>*>(resp->user_data);
    out->first = resp->status_code;
    uint8_t buf[4096];
    int n;
    while ((n = http_inf_read_content(resp, buf, sizeof buf)) > 0) {
        out->second.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return 0;
}

std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

class CloudStore : public ::testing::Test {
 protected:
    static void SetUpTestSuite() { Boot(); }
    // The stand-in with its object store (and extra arguments); the SDK's
    // log captured for the scan.
    static void Boot(const std::vector<std::string>& extra = {}, const std::string& devices = "")
    {
        LogInit(LOG_LEVEL_TRACE, 4096, Capture);
        // Each file of the binary has its own capture (this header's
        // anonymous namespace): the suite's own replaces the first suite's,
        // or its scan would read a log nobody writes.
        LogAddSink(LOG_DEF_SINK_NAME, Capture);
        system_timer_init();
        cloud_ca_set_fetcher(http_iot_ca_fetch);  // as the SDK's init installs it
        store_ca_ = ReadFile(Env("STORE_CA_B64"));
        api_ca_ = ReadFile(Env("API_CA_B64"));
        ASSERT_FALSE(store_ca_.empty()) << "run through store_netns_test.sh (STORE_CA_B64)";
        sim_ = new CloudSim();
        std::string fixture = std::string("{\"devices\":[{\"uuid\":\"u1\",\"auth_key\":\"a\",\"devId\":\"") +
                              kDevId + "\",\"secKey\":\"" + kSecKey + "\"" + devices + "}],\"storage_key\":\"" +
                              kPicKey + "\"}";
        std::vector<std::string> args = {"--store-port", "443", "--store-cert", Env("STORE_CERT"),
                                         "--store-key", Env("STORE_KEY")};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim_->Start(fixture, args));
        const std::string pem = ReadFile(sim_->ca_pem());
        kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1);
        // Each suite starts a stand-in of its own; the board clock may be
        // ahead from an earlier suite, and the cloud keeps the same time.
        AdvanceClock(0);
    }
    static void TearDownTestSuite()
    {
        kavo_tls_set_root_ca(nullptr, 0);
        delete sim_;
    }
    void SetUp() override
    {
        ResetSim();
        gw_cntl_t* c = get_gw_cntl();
        *c = gw_cntl_t{};
        c->gw_wsm.stat = 2;
        strcpy(c->gw_if.id, kDevId);
        strcpy(c->gw_ai.key, kSecKey);
        gw_cntl_set_keys(kDevId, kSecKey, nullptr);
        UseSimUrls();
    }
    // The API at the stand-in's address.
    static void UseSimUrls()
    {
        gw_cntl_t* c = get_gw_cntl();
        snprintf(c->gw_ai.hs_url, sizeof c->gw_ai.hs_url, "%s/d.json", sim_->https_base().c_str());
        snprintf(c->gw_ai.h_url, sizeof c->gw_ai.h_url, "%s/d.json", sim_->https_base().c_str());
    }
    // Faults, logs, the store and the certificate cache of the last case
    // gone; the stand-in's clock with the board's.
    void ResetSim()
    {
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        ASSERT_TRUE(sim_->Control("faults", "{}"));
        ASSERT_TRUE(sim_->Control("put_faults", "{}"));
        ASSERT_TRUE(sim_->Control("clock", "{\"offset\":" + std::to_string(offset_) + "}"));
        ASSERT_TRUE(sim_->Control("objects_clear", "{}"));
        cloud_ca_cache_clear();
        std::lock_guard<std::mutex> lk(g_log_mu);
        g_log.clear();
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> lk(g_log_mu);
        for (const std::string& s : kSecrets) {
            EXPECT_EQ(g_log.find(s), std::string::npos) << "the log carries \"" << s << "\"";
        }
    }

    // The store of provider p with its certificate for ca_hosts (the store
    // CA's by default), merged into the fixture.
    static void UseStore(const Provider& p, const std::string& storage_extra = "")
    {
        std::string storage = p.storage;
        if (!storage_extra.empty()) storage = storage.substr(0, storage.rfind('}')) + "," + storage_extra + "}";
        ASSERT_TRUE(sim_->Control("fixture", "{\"storage\":" + storage + ",\"ca_der\":{\"" + p.host +
                                                 "\":\"" + store_ca_ + "\"}}"));
    }
    // The certificate replies (they replace every earlier one).
    static void SetCas(const std::vector<std::string>& hosts, const std::string& b64)
    {
        std::string doc;
        for (const std::string& h : hosts) doc += (doc.empty() ? "\"" : ",\"") + h + "\":\"" + b64 + "\"";
        ASSERT_TRUE(sim_->Control("fixture", "{\"ca_der\":{" + doc + "}}"));
    }
    static std::vector<IotJson> Requests(const std::function<bool(const cJSON*)>& keep)
    {
        IotJson all(cJSON_Parse(sim_->Requests().c_str()));
        std::vector<IotJson> out;
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, all.get()) {
            if (keep(e)) out.emplace_back(cJSON_Duplicate(e, 1));
        }
        return out;
    }
    static int CertRequests()
    {
        return static_cast<int>(Requests([](const cJSON* e) {
            const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
            return cJSON_IsString(a) && strcmp(a->valuestring, "kavo.device.domain.certificate.get") == 0;
        }).size());
    }
    static std::vector<IotJson> StorePuts()
    {
        return Requests([](const cJSON* e) {
            return cJSON_IsTrue(cJSON_GetObjectItem(e, "store")) &&
                   strcmp(cJSON_GetObjectItem(e, "method")->valuestring, "PUT") == 0;
        });
    }
    // The stored object's bytes ("" when there is none).
    static std::string Object(const std::string& key)
    {
        std::pair<int, std::string> out;
        std::string url = sim_->http_base() + "/_ctl/objects";
        if (http_inf_client_get(url.c_str(), ReadBody, &out) != 0) return "";
        IotJson doc(cJSON_Parse(out.second.c_str()));
        const cJSON* v = cJSON_GetObjectItem(doc.get(), key.c_str());
        if (!cJSON_IsString(v)) return "";
        std::string bin(strlen(v->valuestring), '\0');
        int n = base64_decode(v->valuestring, reinterpret_cast<uint8_t*>(&bin[0]), bin.size());
        return n < 0 ? "" : bin.substr(0, static_cast<size_t>(n));
    }
    // A stored encrypted picture's plain bytes ("" when they do not decrypt).
    static std::string Decrypted(const std::string& object, const std::string& key)
    {
        const std::string obj = Object(std::string(kS3.host) + object);
        if (obj.size() < 80 || key.size() != 16) return "";
        uint32_t plain_len;
        memcpy(&plain_len, obj.data() + 20, 4);
        std::vector<uint8_t> out(obj.size());
        uint32_t n = 0;
        if (OpensslAES_CBC128_decrypt(reinterpret_cast<const uint8_t*>(obj.data()) + 64,
                                      static_cast<uint32_t>(obj.size() - 64), out.data(), &n,
                                      reinterpret_cast<const uint8_t*>(key.data()),
                                      reinterpret_cast<const uint8_t*>(obj.data()) + 4) != 0 ||
            n != plain_len) {
            return "";
        }
        return std::string(reinterpret_cast<char*>(out.data()), n);
    }
    static int Put(cloud_storage_config_t* c, const std::string& name, const std::string& data,
                   int selector = 2, const char* type = "image/jpeg")
    {
        return cloud_put_data_to_file(c, "https", selector, name.c_str(), type,
                                      reinterpret_cast<const uint8_t*>(data.data()),
                                      static_cast<uint32_t>(data.size()));
    }
    // Why the store answered the last presigned GET as it did.
    static std::string StoreGetReason()
    {
        std::vector<IotJson> gets = Requests([](const cJSON* e) {
            return cJSON_IsTrue(cJSON_GetObjectItem(e, "store")) &&
                   strcmp(cJSON_GetObjectItem(e, "method")->valuestring, "GET") == 0;
        });
        return gets.empty() ? "no GET reached the store"
                            : cJSON_GetObjectItem(gets.back().get(), "reason")->valuestring;
    }
    static std::string LogText()
    {
        std::lock_guard<std::mutex> lk(g_log_mu);
        return g_log;
    }

    // Moves the board clock, the cloud's and the store's forward together.
    static void AdvanceClock(int seconds)
    {
        offset_ += seconds;
        const std::string off = std::to_string(offset_);
        ASSERT_TRUE(sim_->Control("fixture", "{\"t_offset\":" + off + "}"));
        ASSERT_TRUE(sim_->Control("clock", "{\"offset\":" + off + "}"));
        uni_set_posix_time(static_cast<TIME_T>(::time(nullptr)) + offset_, 1);
    }

    static inline CloudSim* sim_ = nullptr;
    static inline int offset_ = 0;
    static inline std::string store_ca_;
    static inline std::string api_ca_;
};

}  // namespace
