// The object-store operations against the cloud stand-in's store, inside
// the namespaces of store_netns_test.sh: the store's names come from the
// device namespace's hosts file, its certificate is signed by a CA of its
// own that the device trusts only once the certificate request fetched it,
// and every PUT is verified by the stand-in's own code in the provider's
// scheme. After every case the SDK log of the case is scanned for the
// fixture's secrets and for signed query parts.
#include <regex>

#include "cloud_store_fixture.h"

TEST_F(CloudStore, EachProviderStoresAVerifiedObjectAndServesItsPresignedUrlFor60Seconds)
{
    for (const Provider* p : {&kS3, &kOss, &kAzure}) {
        SCOPED_TRACE(p->name);
        ASSERT_TRUE(sim_->Control("clock", "{\"offset\":" + std::to_string(offset_) + "}"));
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        UseStore(*p);
        cloud_storage_config_t c{};
        ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
        char host[256];
        ASSERT_EQ(cloud_storage_host(&c, host, sizeof host), 0);
        EXPECT_STREQ(host, p->host);
        ASSERT_EQ(cloud_require_new_ca(host, 2), 0);
        const std::string pic = Pattern(20000, 3);
        ASSERT_EQ(Put(&c, "1734480000.jpeg", pic), 0);
        EXPECT_STREQ(c.object_key, "/detect/1734480000.jpeg");
        EXPECT_STREQ(c.content_type, "image/jpeg");
        std::vector<IotJson> puts = StorePuts();
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(puts[0].get(), "verified")))
            << cJSON_GetObjectItem(puts[0].get(), "reason")->valuestring;
        const std::string key = std::string(host) + (strcmp(p->name, "azure") == 0 ? "/cont" : "") +
                                "/detect/1734480000.jpeg";
        EXPECT_TRUE(Object(key) == pic);

        char url[4096];
        ASSERT_GT(cloud_presign_get_url(&c, 60, url, sizeof url), 0);
        std::pair<int, std::string> got;
        ASSERT_EQ(http_inf_client_get(url, ReadBody, &got), 0);
        EXPECT_EQ(got.first, 200) << StoreGetReason();
        EXPECT_TRUE(got.second == pic) << got.second.size() << " bytes";
        if (strcmp(p->name, "azure") == 0) continue;  // its token's own expiry holds
        ASSERT_TRUE(sim_->Control("clock", "{\"offset\":" + std::to_string(offset_ + 61) + "}"));
        got = {};
        ASSERT_EQ(http_inf_client_get(url, ReadBody, &got), 0);
        EXPECT_EQ(got.first, 403);
    }
}

TEST_F(CloudStore, HandshakeWithTheStoreTrustsOnlyTheFetchedCertificate)
{
    UseStore(kS3);
    cloud_storage_config_t c{};
    ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
    EXPECT_EQ(Put(&c, "a.jpeg", "x"), CLOUD_STORAGE_PUT_FAILED);
    EXPECT_TRUE(StorePuts().empty());  // no fallback trust: nothing reached the store
    EXPECT_EQ(CertRequests(), 0);      // an uncached host is not fetched by the TLS client

    ASSERT_EQ(cloud_require_new_ca(kS3.host, 2), 0);
    EXPECT_EQ(CertRequests(), 1);
    EXPECT_EQ(Put(&c, "a.jpeg", "x"), 0);
    EXPECT_EQ(cloud_require_new_ca(kS3.host, 2), 0);
    EXPECT_EQ(CertRequests(), 1);  // cached: nothing fetched
}

TEST_F(CloudStore, FailedHandshakeReplacesTheCertificateAndTheOldOneServesUntilThen)
{
    UseStore(kS3);
    SetCas({kS3.host}, api_ca_);  // the cloud first hands out a certificate that does not fit
    cloud_storage_config_t c{};
    ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
    ASSERT_EQ(cloud_require_new_ca(kS3.host, 2), 0);
    SetCas({kS3.host}, store_ca_);
    EXPECT_EQ(Put(&c, "b.jpeg", "y"), CLOUD_STORAGE_PUT_FAILED);
    EXPECT_EQ(CertRequests(), 2);  // the TLS client asked for the host's certificate again
    EXPECT_EQ(Put(&c, "b.jpeg", "y"), 0);

    // A replacement whose fetches all fail keeps the stored certificate.
    ASSERT_TRUE(sim_->Control("faults", R"({"kavo.device.domain.certificate.get":
        {"kind":"error","code":"REMOTE_API_RUN_UNKNOW_FAILED","times":3}})"));
    EXPECT_EQ(cloud_replace_ca(kS3.host), OPRT_CA_GET_FAILED);
    EXPECT_EQ(CertRequests(), 5);
    EXPECT_EQ(Put(&c, "c.jpeg", "z"), 0);
}

TEST_F(CloudStore, CertificateTableKeepsTenHostsAndFreesWhatAFetchCouldNotFill)
{
    std::string cas;
    for (int i = 0; i <= 11; ++i) {
        cas += std::string(i ? "," : "") + "\"h" + std::to_string(i) + ".ca.store.test\":\"" + store_ca_ + "\"";
    }
    cas += ",\"garbage.ca.store.test\":\"!!!not*base64!!!\",\"notcert.ca.store.test\":\"AAAAAAAA\"";
    ASSERT_TRUE(sim_->Control("fixture", "{\"ca_der\":{" + cas + "}}"));
    auto host = [](int i) { return "h" + std::to_string(i) + ".ca.store.test"; };
    // Distinct features, so that the identical certificates stay apart.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(cloud_require_new_ca(host(i).c_str(), 100 + i), 0);

    // Replies that are not a certificate free their entry at once.
    EXPECT_EQ(cloud_require_new_ca("garbage.ca.store.test", 2), OPRT_CA_GET_FAILED);
    EXPECT_EQ(cloud_require_new_ca("notcert.ca.store.test", 2), OPRT_CA_GET_FAILED);
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(cloud_append_ca_for_url(&chain, "garbage.ca.store.test"), OPRT_CA_NOT_FOUND);

    // Three failed fetches clear the reserved entry.
    ASSERT_TRUE(sim_->Control("faults", R"({"kavo.device.domain.certificate.get":
        {"kind":"error","code":"REMOTE_API_RUN_UNKNOW_FAILED","times":3}})"));
    int before = CertRequests();
    EXPECT_EQ(cloud_require_new_ca(host(9).c_str(), 109), OPRT_CA_GET_FAILED);
    EXPECT_EQ(CertRequests() - before, 3);

    ASSERT_EQ(cloud_require_new_ca(host(9).c_str(), 109), 0);  // the tenth entry was free again
    before = CertRequests();
    EXPECT_EQ(cloud_require_new_ca(host(10).c_str(), 110), -1);
    EXPECT_EQ(CertRequests(), before);  // a full table asks for nothing
    EXPECT_NE(LogText().find("can not store more CA"), std::string::npos);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cloud_append_ca_for_url(&chain, host(i).c_str()), 0) << i;
    mbedtls_x509_crt_free(&chain);
}

TEST_F(CloudStore, IdenticalCertificatesOfOneFeatureKeepOneEntry)
{
    SetCas({"one.ca.store.test", "two.ca.store.test", "three.ca.store.test"}, store_ca_);
    ASSERT_EQ(cloud_require_new_ca("one.ca.store.test", 2), 0);
    ASSERT_EQ(cloud_require_new_ca("two.ca.store.test", 2), 0);
    ASSERT_EQ(cloud_require_new_ca("three.ca.store.test", 1), 0);
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(cloud_append_ca_for_url(&chain, "one.ca.store.test"), OPRT_CA_NOT_FOUND);
    EXPECT_EQ(cloud_append_ca_for_url(&chain, "two.ca.store.test"), 0);
    EXPECT_EQ(cloud_append_ca_for_url(&chain, "three.ca.store.test"), 0);  // another feature
    mbedtls_x509_crt_free(&chain);
}

namespace {

struct ConfigCase {
    const char* name;
    std::function<std::string()> storage;  // the fixture's "storage"
    std::function<int(cloud_storage_config_t*)> query;
    int want;
    std::function<void(const cloud_storage_config_t&)> check;
};

std::string Media(const std::string& extra)
{
    return R"({"ak":"AKIDSTORE0001","sk":"Sk-store-secret-s3","token":"tok+en/with=chars","bucket":"b",
               "endpoint":"e.test","region":"r","provider":"s3","expiration":"x","mode":"event")" +
           extra + "}";
}

int Detect(cloud_storage_config_t* c) { return cloud_get_detect_storage_config(c); }
int MediaQuery(cloud_storage_config_t* c) { return cloud_get_storage_config(c, 1); }

}  // namespace

TEST_F(CloudStore, StorageConfigurationQueries)
{
    const std::string long_token(2048, 't');
    const std::vector<ConfigCase> rows = {
        {"media, all members", [] { return Media(R"(,"videoLongestTime":120,"pathConfig":{"mediaStor":"/m","log":"/l","detect":"/d"})"); },
         MediaQuery, 0,
         [](const cloud_storage_config_t& c) {
             EXPECT_STREQ(c.mode, "event");
             EXPECT_STREQ(c.media_path, "/m");
             EXPECT_STREQ(c.detect_path, "/d");
             EXPECT_EQ(c.video_longest_time, 120);
         }},
        {"media, videoLongestTime 0", [] { return Media(R"(,"videoLongestTime":0)"); }, MediaQuery, 0,
         [](const cloud_storage_config_t& c) { EXPECT_EQ(c.video_longest_time, 300); }},
        {"media without mode", [] { return std::string(R"({"token":"t","ak":"a","sk":"s","expiration":"x","bucket":"b","endpoint":"e","region":"r","provider":"s3"})"); },
         MediaQuery, -803, nullptr},
        {"no token", [] { return std::string(R"({"ak":"a","bucket":"b"})"); }, Detect, -803, nullptr},
        {"token of 2048 characters", [&] { return "{\"token\":\"" + long_token + "\"}"; }, Detect, -803, nullptr},
        {"token of 2047 characters", [&] { return "{\"token\":\"" + long_token.substr(1) + "\"}"; }, Detect, 0,
         [](const cloud_storage_config_t& c) { EXPECT_EQ(strlen(c.token), 2047u); }},
        {"secret key of 128 characters", [] { return "{\"token\":\"t\",\"sk\":\"" + std::string(128, 's') + "\"}"; },
         Detect, -803, nullptr},
        {"detect path of 128 characters", [] { return "{\"token\":\"t\",\"pathConfig\":{\"detect\":\"/" + std::string(127, 'p') + "\"}}"; },
         Detect, -803, nullptr},
        {"order expired", [] { return std::string(R"({"errorCode":"ORDER_EXPIRED"})"); }, Detect, -2002, nullptr},
        {"order not existed", [] { return std::string(R"({"errorCode":"CAMERA_STORAGE_ORDER_NOT_EXISTED"})"); },
         MediaQuery, -2002, nullptr},
        {"remote failure", [] { return std::string(R"({"errorCode":"REMOTE_API_RUN_UNKNOW_FAILED"})"); }, Detect, -2006, nullptr},
    };
    for (const ConfigCase& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sim_->Control("fixture", "{\"storage\":" + row.storage() + "}"));
        cloud_storage_config_t c{};
        EXPECT_EQ(row.query(&c), row.want);
        if (row.check) row.check(c);
    }
    EXPECT_EQ(cloud_get_detect_storage_config(nullptr), -2);
}

TEST_F(CloudStore, DetectReplyWithoutMsgTypeLeavesAPreviousTypeAlone)
{
    ASSERT_TRUE(sim_->Control("fixture", R"({"storage":{"token":"t"}})"));
    cloud_storage_config_t c{};
    c.msg_type = 4;
    ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
    EXPECT_EQ(c.msg_type, 4);
    c.msg_type = 0;
    ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
    EXPECT_EQ(c.msg_type, 1);
    ASSERT_TRUE(sim_->Control("fixture", R"({"storage":{"token":"t","msgType":5}})"));
    ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
    EXPECT_EQ(c.msg_type, 5);
}

TEST_F(CloudStore, RestrictionQueryReadsTheSliceDuration)
{
    const std::vector<std::pair<std::string, int>> rows = {
        {R"({"storage":{"mtu":7}})", 0}, {R"({"storage":{"mtu":0}})", -803},
        {R"({"storage":{}})", -803}, {R"({"limit":0})", -803}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        ASSERT_TRUE(sim_->Control("fixture", "{\"restriction\":" + row.first + "}"));
        cloud_storage_config_t c{};
        EXPECT_EQ(cloud_get_storage_restriction_config(&c), row.second);
        if (row.second == 0) {
            EXPECT_EQ(c.mtu, 7);
        }
    }
}

TEST_F(CloudStore, PutJudgesTheStoresStatusAndSurvivesACutConnection)
{
    UseStore(kOss);
    cloud_storage_config_t c{};
    ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
    ASSERT_EQ(cloud_require_new_ca(kOss.host, 2), 0);
    const std::vector<std::pair<std::string, int>> rows = {
        {R"({"status":204})", CLOUD_STORAGE_PUT_FAILED}, {R"({"status":500})", CLOUD_STORAGE_PUT_FAILED},
        {R"({"status":201})", 0}, {R"({"kind":"close"})", CLOUD_STORAGE_PUT_FAILED}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        ASSERT_TRUE(sim_->Control("put_faults", "{\"faults\":[" + row.first + "]}"));
        EXPECT_EQ(Put(&c, "cut.jpeg", Pattern(200000, 1)), row.second);
        EXPECT_TRUE(Object(std::string(kOss.host) + "/detect/cut.jpeg").empty());  // nothing stored
    }
    const std::string pic = Pattern(1000, 2);
    EXPECT_EQ(Put(&c, "next.jpeg", pic), 0);  // the next PUT works
    EXPECT_TRUE(Object(std::string(kOss.host) + "/detect/next.jpeg") == pic);
}

TEST_F(CloudStore, AzureTokenWithoutVersionIsSentWithContentTypeOnly)
{
    UseStore(kAzure);
    ASSERT_TRUE(sim_->Control("fixture", R"({"storage":{"provider":"azure","ak":"acct","token":"?ss=b&sig=AzSigNoSv",
        "bucket":"cont","endpoint":".blob.store.test","pathConfig":{"detect":"/detect"}}})"));
    cloud_storage_config_t c{};
    ASSERT_EQ(cloud_get_detect_storage_config(&c), 0);
    ASSERT_EQ(cloud_require_new_ca(kAzure.host, 2), 0);
    Put(&c, "nosv.jpeg", "abc");  // the store may refuse it; what was sent counts
    std::vector<IotJson> puts = StorePuts();
    ASSERT_EQ(puts.size(), 1u);
    std::vector<std::string> names;
    const cJSON* h = nullptr;
    cJSON_ArrayForEach(h, cJSON_GetObjectItem(puts[0].get(), "headers")) names.push_back(h->valuestring);
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
    EXPECT_NE(LogText().find("TOKEN has no sv"), std::string::npos);
}

TEST_F(CloudStore, PutRefusesInvalidInput)
{
    cloud_storage_config_t c{};
    const uint8_t b = 1;
    EXPECT_EQ(cloud_put_data_to_file(&c, "https", 5, "n", "t", &b, 1), -2);
    EXPECT_EQ(cloud_put_data_to_file(&c, "https", -1, "n", "t", &b, 1), -2);
    EXPECT_EQ(cloud_put_data_to_file(&c, "https", 2, "n", "t", &b, 0), -2);
    EXPECT_EQ(cloud_put_data_to_file(&c, "https", 2, nullptr, "t", &b, 1), -2);
    EXPECT_EQ(cloud_put_data_to_file(nullptr, "https", 2, "n", "t", &b, 1), -2);
    EXPECT_EQ(cloud_put_data_to_file(&c, "https", 2, "n", "t", nullptr, 1), -2);
    EXPECT_TRUE(StorePuts().empty());
}

TEST_F(CloudStore, EncryptedPictureObjectSizesHeaderAndKeys)
{
    struct Row {
        uint32_t len;
        int want;
        uint32_t out_len;
    };
    for (const Row& r : {Row{32, 0, 112}, Row{1, 0, 80}, Row{CLOUD_PIC_MAX_PLAIN, 0, 307184},
                         Row{CLOUD_PIC_MAX_PLAIN + 1, -2, 0}}) {
        SCOPED_TRACE(r.len);
        const std::string plain = Pattern(r.len, 5);
        uint8_t* out = nullptr;
        uint32_t out_len = 0;
        ASSERT_EQ(cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(plain.data()), r.len,
                                                   &out, &out_len, kFileKey),
                  r.want);
        if (r.want != 0) continue;
        ASSERT_EQ(out_len, r.out_len);
        uint32_t version, len;
        memcpy(&version, out, 4);
        memcpy(&len, out + 20, 4);
        EXPECT_EQ(version, 1u);
        EXPECT_EQ(len, r.len);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, 16).find_first_not_of("0123456789abcdef"),
                  std::string::npos);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 24, 40), std::string(40, '\0'));
        std::vector<uint8_t> back(out_len);
        uint32_t back_len = 0;
        ASSERT_EQ(OpensslAES_CBC128_decrypt(out + 64, out_len - 64, back.data(), &back_len,
                                            reinterpret_cast<const uint8_t*>(kFileKey), out + 4),
                  0);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(back.data()), back_len) == plain);
        Free(out);
    }
    uint8_t* out = nullptr;
    uint32_t out_len = 0;
    const uint8_t b = 0;
    EXPECT_EQ(cloud_encrypt_pic_with_random_iv(&b, 0, &out, &out_len, kFileKey), -2);
    EXPECT_EQ(cloud_encrypt_pic_with_random_iv(nullptr, 1, &out, &out_len, kFileKey), -2);
}

TEST_F(CloudStore, PictureWithoutAKeyUsesTheCloudsPictureKeyAndAFreshIv)
{
    const std::string plain = Pattern(5000, 9);
    std::vector<std::string> ivs;
    for (int i = 0; i < 2; ++i) {
        uint8_t* out = nullptr;
        uint32_t out_len = 0;
        ASSERT_EQ(cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(plain.data()),
                                                   static_cast<uint32_t>(plain.size()), &out, &out_len,
                                                   nullptr),
                  0);
        ivs.emplace_back(reinterpret_cast<char*>(out) + 4, 16);
        std::vector<uint8_t> back(out_len);
        uint32_t back_len = 0;
        ASSERT_EQ(OpensslAES_CBC128_decrypt(out + 64, out_len - 64, back.data(), &back_len,
                                            reinterpret_cast<const uint8_t*>(kPicKey), out + 4),
                  0);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(back.data()), back_len) == plain);
        Free(out);
    }
    EXPECT_NE(ivs[0], ivs[1]);
    // The key is fetched once for the life of the process.
    EXPECT_LE(Requests([](const cJSON* e) {
                  const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
                  return cJSON_IsString(a) && strcmp(a->valuestring, "kavo.device.ipc.storage.secret.get") == 0;
              }).size(),
              1u);
}

namespace {

// Notification content in the s3 store; every case starts with the store's
// configuration out of date (the clock moved past its 600 s).
class NotifyContent : public CloudStore {
 protected:
    void SetUp() override
    {
        CloudStore::SetUp();
        AdvanceClock(NOTIFY_CONFIG_SECONDS + 1);
        UseStore(kS3, "\"msgType\":7");
        notify_log_seq_init(nullptr);
    }
    void TearDown() override
    {
        if (msg_ != nullptr) {
            for (int i = 0; i < msg_->count; ++i) {
                if (msg_->files[i].key[0] != '\0') {
                    EXPECT_EQ(LogText().find(msg_->files[i].key), std::string::npos) << "file key logged";
                }
            }
            notification_message_free(msg_);
        }
        CloudStore::TearDown();
    }
    void Make(int files) { ASSERT_GT(notification_message_malloc(files, &msg_), 0); }
    int Generic(int t, const char* suffix, const std::string& data, const char* key = nullptr)
    {
        return notification_content_upload_from_buffer_generic(
            t, suffix, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
            key, msg_);
    }
    static int ConfigQueries()
    {
        return static_cast<int>(Requests([](const cJSON* e) {
            const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
            return cJSON_IsString(a) && strcmp(a->valuestring, "kavo.device.storage.config.get") == 0;
        }).size());
    }

    notification_message_t* msg_ = nullptr;
};

}  // namespace

TEST_F(NotifyContent, TwoPicturesGiveTwoObjectsEachWithItsOwnKey)
{
    Make(2);
    const std::string a = Pattern(3000, 11), b = Pattern(4000, 12);
    ASSERT_EQ(Generic(1000, "jpeg", a), 0);
    ASSERT_EQ(Generic(1001, "png", b), 0);
    ASSERT_EQ(msg_->count, 2);
    EXPECT_STREQ(msg_->bucket, "bkt-s3");
    // The time, a tag of its own, the suffix: never the door-bell picture's
    // "<time>.<suffix>".
    EXPECT_TRUE(std::regex_match(msg_->files[0].object, std::regex("/detect/1000_[0-9a-f]{8}\\.jpeg")))
        << msg_->files[0].object;
    EXPECT_TRUE(std::regex_match(msg_->files[1].object, std::regex("/detect/1001_[0-9a-f]{8}\\.png")))
        << msg_->files[1].object;
    EXPECT_EQ(strlen(msg_->files[0].key), 16u);
    EXPECT_STRNE(msg_->files[0].key, msg_->files[1].key);
    EXPECT_TRUE(Decrypted(msg_->files[0].object, msg_->files[0].key) == a);
    EXPECT_TRUE(Decrypted(msg_->files[1].object, msg_->files[1].key) == b);

    IotJson doc(cJSON_Parse(NotificationMessageJson(*msg_, "ipc_doorbell", "resources", "image", nullptr).c_str()));
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "v")->valuestring, "3.0");
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "bucket")->valuestring, "bkt-s3");
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "cmd")->valuestring, "ipc_doorbell");
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "type")->valuestring, "image");
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "with")->valuestring, "resources");
    const cJSON* files = cJSON_GetObjectItem(doc.get(), "files");
    ASSERT_EQ(cJSON_GetArraySize(files), 2);
    for (int i = 0; i < 2; ++i) {
        const cJSON* pair = cJSON_GetArrayItem(files, i);
        EXPECT_STREQ(cJSON_GetArrayItem(pair, 0)->valuestring, msg_->files[i].object);
        EXPECT_STREQ(cJSON_GetArrayItem(pair, 1)->valuestring, msg_->files[i].key);
    }
}

TEST_F(NotifyContent, AFailedUploadIsNotNamedInTheMessage)
{
    Make(2);
    ASSERT_TRUE(sim_->Control("put_faults", R"({"faults":[{"status":500}]})"));
    EXPECT_EQ(Generic(2000, "jpeg", Pattern(100, 1)), NOTIFY_PUT_FAILED);
    EXPECT_EQ(Generic(2001, "jpeg", Pattern(100, 2)), 0);
    ASSERT_EQ(msg_->count, 1);
    EXPECT_TRUE(std::regex_match(msg_->files[0].object, std::regex("/detect/2001_[0-9a-f]{8}\\.jpeg")))
        << msg_->files[0].object;
}

TEST_F(NotifyContent, AMessageForOneFileRefusesASecondAndStoresNothingForIt)
{
    Make(1);
    const std::string pic = Pattern(100, 3);
    ASSERT_EQ(notification_content_upload_from_buffer(3000, "jpeg", reinterpret_cast<const uint8_t*>(pic.data()),
                                                      static_cast<uint32_t>(pic.size()), 0, msg_),
              0);
    EXPECT_STREQ(msg_->files[0].key, "");  // plain
    EXPECT_TRUE(Object(std::string(kS3.host) + "/detect/3000.jpeg") == pic);
    EXPECT_EQ(Generic(3001, "jpeg", pic), NOTIFY_PACK_FAILED);
    EXPECT_EQ(StorePuts().size(), 1u);
}

TEST_F(NotifyContent, TheStoresMessageTypeDecidesWhichKindsAreTaken)
{
    UseStore(kS3, "\"msgType\":1");
    AdvanceClock(NOTIFY_CONFIG_SECONDS);
    Make(3);
    const std::string clip = Pattern(500, 4);
    EXPECT_EQ(Generic(4000, "media", clip, kFileKey), NOTIFY_NOT_PERMITTED);
    EXPECT_EQ(Generic(4001, "pcm", clip, kFileKey), NOTIFY_NOT_PERMITTED);
    EXPECT_EQ(Generic(4002, "gif", clip), NOTIFY_NOT_PERMITTED);
    EXPECT_EQ(Generic(4003, "jpeg", clip), 0);
    EXPECT_EQ(Generic(4004, "jpeg", ""), OPRT_INVALID_PARM);

    UseStore(kS3, "\"msgType\":7");
    AdvanceClock(NOTIFY_CONFIG_SECONDS);
    ASSERT_EQ(Generic(4005, "media", clip, kFileKey), 0);  // stored as given, with the caller's key
    EXPECT_TRUE(Object(std::string(kS3.host) + msg_->files[1].object) == clip);
    EXPECT_STREQ(msg_->files[1].key, kFileKey);
}

TEST_F(NotifyContent, TheConfigurationIsAskedOnceIn600Seconds)
{
    Make(4);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Generic(5000 + i, "jpeg", Pattern(50, i)), 0);
    EXPECT_EQ(ConfigQueries(), 1);
    // The clock also runs on its own while the case runs: 30 s of margin.
    AdvanceClock(NOTIFY_CONFIG_SECONDS - 30);
    ASSERT_EQ(Generic(5003, "jpeg", Pattern(50, 3)), 0);
    EXPECT_EQ(ConfigQueries(), 1);
    EXPECT_EQ(CertRequests(), 1);
    AdvanceClock(30);
    msg_->count = 0;
    ASSERT_EQ(Generic(5004, "jpeg", Pattern(50, 4)), 0);
    EXPECT_EQ(ConfigQueries(), 2);
    // A clock set back (a time sync) leaves the kept configuration's age
    // unknown: it is asked for again, not kept until the clock catches up.
    AdvanceClock(-2 * NOTIFY_CONFIG_SECONDS);
    msg_->count = 0;
    ASSERT_EQ(Generic(5005, "jpeg", Pattern(50, 5)), 0);
    EXPECT_EQ(ConfigQueries(), 3);
    AdvanceClock(2 * NOTIFY_CONFIG_SECONDS);
}

TEST_F(NotifyContent, AMessageTooLongForAFixedBufferIsStillWholeJson)
{
    Make(1);
    ASSERT_EQ(Generic(6000, "jpeg", Pattern(50, 6)), 0);
    const std::string extra = "\"ext\":\"" + std::string(5000, 'e') + "\"";
    const std::string text = NotificationMessageJson(*msg_, "ipc_motion", "resources", "image", extra.c_str());
    IotJson doc(cJSON_Parse(text.c_str()));
    ASSERT_NE(doc, nullptr) << text.size() << " characters do not parse";
    EXPECT_EQ(strlen(cJSON_GetObjectItem(doc.get(), "ext")->valuestring), 5000u);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "files")), 1);
    // Without a connection to the cloud the report fails, and says so.
    EXPECT_NE(notification_message_upload_generic(185, msg_, 1, "ipc_motion", "resources", "image",
                                                  extra.c_str()),
              0);
    EXPECT_EQ(notification_message_upload_generic(185, nullptr, 1, "c", "w", "t", nullptr), -1);
}
