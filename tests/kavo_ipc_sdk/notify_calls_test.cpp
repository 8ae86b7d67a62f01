// The SDK's notification calls (door-bell press, generic notification,
// notification with an event) and the log upload on the cloud's request
// against the real peers of store_netns_test.sh:
// the cloud stand-in with its object store, and mosquitto in the cloud
// namespace, through which the device (an activated device in a scratch
// database, online over MQTT) sends its door-bell events and data points
// 154 and 185, which the stand-in reads and decodes. The motion rate limit
// is judged by moving the board clock, never by waiting. The notification
// log sequence's error records are caught on their way to the log service.
// The log upload reads the SDK's log file under a board root of its own.
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cloud_store_fixture.h"
#include "command_output.h"
#include "board/path.h"
#include "dev_cntl.h"
#include "gw_log_upload.h"
#include "kavo_iot_api.h"
#include "kavo_ipc_sdk.h"
#include "kv_test_util.h"
#include "log_serv.h"
#include "log_seq.h"
#include "module.h"
#include "mqc_app.h"
#include "peers.h"
#include "smart_frame.h"
#include "ws_db_gw.h"

namespace {

const char kLocalKey[] = "LocKey57ijklmnop";
const char kPk[] = "keyPk00000000057";
const char kCloudPassword[] = "cloud-pw";

// Error sequences of the notification calls, as the log service got them.
std::mutex g_seq_mu;
std::vector<std::string> g_seqs;

void CatchSeq(log_seq_t* ls, TIME_T t, uint8_t repeat)
{
    char* text = nullptr;
    if (make_log_seq_string(ls, &text) == OPRT_OK && text != nullptr) {
        std::lock_guard<std::mutex> lk(g_seq_mu);
        g_seqs.emplace_back(text);
    }
    Free(text);
    log_serv_handle_err_log_seq_cb(ls, t, repeat);
}

// A JPEG-like picture: the markers around a pattern.
std::string Picture(size_t n, unsigned seed)
{
    return "\xff\xd8" + Pattern(n, seed) + "\xff\xd9";
}

class NotifyCalls : public CloudStore {
 protected:
    static void SetUpTestSuite()
    {
        const std::string ns = Env("CLOUDSIM_NETNS"), ip = Env("CLOUDSIM_BIND");
        ASSERT_FALSE(ns.empty() || ip.empty()) << "run through store_netns_test.sh";
        StartBroker(ns, ip);
        // The board clock never goes back: earlier suites of the binary may
        // have moved it ahead (and the store's configuration time with it).
        offset_ = std::max(0, static_cast<int>(uni_get_posix_time() - static_cast<TIME_T>(::time(nullptr))));
        Boot({"--mqtt-host", ip, "--mqtt-port", "1883", "--mqtt-password", kCloudPassword},
             std::string(",\"localKey\":\"") + kLocalKey + "\"");
        cmmod_init();
        db_ = new ScratchDir();
        const uint8_t key[16] = {5, 7, 1, 2, 9, 4, 4, 8, 3, 1, 6, 6, 2, 0, 5, 7};
        ASSERT_EQ(ws_db_init(db_->path().c_str(), key, 16), 0);
        StoreActivatedDevice(ip);
        // The online log service publishes the rendered error sequences.
        ASSERT_EQ(log_serv_init(nullptr, db_->path().c_str()), 0);
        gw_cntl_reset_for_test();
        gw_cbs_t cbs{};
        ASSERT_EQ(kavo_iot_wf_soc_dev_init(0, 1, &cbs, kPk, "1.0.1"), 0);
        ASSERT_EQ(smart_frame_init(), 0);
        gw_dev_list_clear();
        ASSERT_EQ(__gw_single_dev_bind(), 0);
        mqc_app_hooks_t hooks{};
        sf_fill_mqc_hooks(&hooks);
        hooks.upload_log = gw_upload_log_req;
        mqc_app_set_hooks(&hooks);
        cloud_log_store_install();
        UseSimUrls();
        ASSERT_EQ(mqc_app_init(0), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mqc_get_conn_stat() != 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(mqc_get_conn_stat(), 1) << "the device did not get online over " << ip;
        log_seq_t* seq = nullptr;
        ASSERT_EQ(notify_log_seq_init(&seq), 0);
        ASSERT_NE(seq, nullptr);
        seq->err_cb = CatchSeq;
    }
    static void TearDownTestSuite()
    {
        mqc_app_release();
        log_serv_reset_for_test();
        gw_dev_list_clear();
        ws_db_deinit();
        delete db_;
        CloudStore::TearDownTestSuite();
        broker_.Stop();
    }
    void SetUp() override
    {
        ResetSim();
        // The configuration of the store is out of date in every case.
        AdvanceClock(NOTIFY_CONFIG_SECONDS + 1);
        UseStore(kS3, "\"msgType\":7");
        mark_ = MqttReceived().size();
        std::lock_guard<std::mutex> lk(g_seq_mu);
        g_seqs.clear();
    }
    void TearDown() override
    {
        const std::string log = LogText();
        for (const std::string& s : sent_secrets_) {
            EXPECT_EQ(log.find(s), std::string::npos) << "the log carries a key or URL of the case";
        }
        for (const char* s : {kLocalKey, kCloudPassword}) {
            EXPECT_EQ(log.find(s), std::string::npos) << "the log carries \"" << s << "\"";
        }
        CloudStore::TearDown();
    }

    // mosquitto in the cloud namespace: the cloud may use every topic, the
    // device its own.
    static void StartBroker(const std::string& ns, const std::string& ip)
    {
        dir_ = new ScratchDir();
        const std::string dir = dir_->path();
        const std::string pw = command_output("python3 -c 'import hashlib;print(hashlib.md5(b\"" +
                                              std::string(kSecKey) + "\").hexdigest()[8:24],end=\"\")'");
        ASSERT_EQ(pw.size(), 16u) << "python3 is needed (scripts/setup installs it)";
        int st = -1;
        command_output("mosquitto_passwd -c -b " + dir + "passwd cloud " + kCloudPassword +
                           " && mosquitto_passwd -b " + dir + "passwd " + kDevId + " " + pw,
                       &st);
        ASSERT_EQ(st, 0) << "mosquitto_passwd is needed (scripts/setup installs mosquitto)";
        WriteFile(dir + "acl", std::string("user ") + kDevId + "\ntopic read smart/device/in/" + kDevId +
                                   "\ntopic write smart/device/out/" + kDevId + "\ntopic write log/+/" +
                                   kDevId + "\nuser cloud\ntopic readwrite #\n");
        WriteFile(dir + "mosquitto.conf", "user root\nallow_anonymous false\npersistence false\n"
                                          "password_file " + dir + "passwd\nacl_file " + dir +
                                              "acl\nlog_dest file " + dir + "broker.log\n"
                                              "log_type all\nlistener 1883 " + ip + "\n");
        ASSERT_TRUE(broker_.Start({"ip", "netns", "exec", ns, "mosquitto", "-c", dir + "mosquitto.conf"}));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ReadFile(dir + "broker.log").find("Opening ipv4 listen socket") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "mosquitto did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static void StoreActivatedDevice(const std::string& ip)
    {
        gw_base_if_t bi{};
        strcpy(bi.uuid, "u1");
        strcpy(bi.auth_key, "a");
        gw_wsm_if_t w{};
        w.nc_tp = 6;
        w.stat = 2;
        strcpy(w.ssid, "home");
        gw_desc_if_t d{};
        strcpy(d.id, kDevId);
        strcpy(d.pk, kPk);
        strcpy(d.s_id, "sch57");
        gw_actv_if_t ai{};
        strcpy(ai.key, kSecKey);
        strcpy(ai.lckey, kLocalKey);
        snprintf(ai.h_url, sizeof ai.h_url, "%s/d.json", sim_->https_base().c_str());
        snprintf(ai.mq_url, sizeof ai.mq_url, "%s:1883", ip.c_str());
        strcpy(ai.time_z, "+01:00");
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        ASSERT_EQ(wd_gw_wsm_write(&w), 0);
        ASSERT_EQ(wd_gw_desc_if_write(&d), 0);
        ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
        ASSERT_EQ(wd_dev_schema_write("sch57", "[{\"id\":154,\"mode\":\"rw\",\"type\":\"raw\"},"
                                               "{\"id\":185,\"mode\":\"rw\",\"type\":\"raw\"}]"),
                  0);
    }

    // Every message the stand-in read from the broker (the JSON array).
    static std::vector<IotJson> MqttReceived()
    {
        std::pair<int, std::string> out;
        std::vector<IotJson> all;
        if (http_inf_client_get((sim_->http_base() + "/_ctl/mqtt_received").c_str(), ReadBody, &out) != 0) {
            return all;
        }
        IotJson doc(cJSON_Parse(out.second.c_str()));
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, doc.get()) all.emplace_back(cJSON_Duplicate(e, 1));
        return all;
    }
    // The device's messages of this case with this protocol ("data" each).
    std::vector<IotJson> Protocol(int protocol) const
    {
        std::vector<IotJson> all = MqttReceived(), out;
        for (size_t i = mark_; i < all.size(); ++i) {
            const cJSON* text = cJSON_GetObjectItem(all[i].get(), "text");
            if (!cJSON_IsString(text)) continue;
            IotJson doc(cJSON_Parse(text->valuestring));
            const cJSON* p = cJSON_GetObjectItem(doc.get(), "protocol");
            if (cJSON_IsNumber(p) && p->valueint == protocol) {
                out.emplace_back(cJSON_Duplicate(cJSON_GetObjectItem(doc.get(), "data"), 1));
            }
        }
        return out;
    }
    // The decoded texts of raw data point dp the stand-in got in this case.
    std::vector<std::string> RawDp(const char* dp)
    {
        std::vector<IotJson> all = MqttReceived();
        std::vector<std::string> out;
        for (size_t i = mark_; i < all.size(); ++i) {
            const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(all[i].get(), "raw_dps"), dp);
            if (cJSON_IsString(v)) out.emplace_back(v->valuestring);
        }
        for (const std::string& s : out) sent_secrets_.push_back(s);
        return out;
    }
    // Sync reports are acknowledged before the call returns, but the
    // stand-in reads the broker on a thread of its own.
    std::vector<std::string> AwaitRawDp(const char* dp, size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> got = RawDp(dp);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            got = RawDp(dp);
        }
        return got;
    }
    std::vector<IotJson> AwaitProtocol(int protocol, size_t n) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<IotJson> got = Protocol(protocol);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            got = Protocol(protocol);
        }
        return got;
    }
    // What the log service published on the device's log-sequence topic in
    // this case.
    std::vector<std::string> LogSeqTopic() const
    {
        std::vector<IotJson> all = MqttReceived();
        std::vector<std::string> out;
        const std::string topic = std::string("log/log_seq/") + kDevId;
        for (size_t i = mark_; i < all.size(); ++i) {
            const cJSON* t = cJSON_GetObjectItem(all[i].get(), "topic");
            const cJSON* text = cJSON_GetObjectItem(all[i].get(), "text");
            if (cJSON_IsString(t) && topic == t->valuestring && cJSON_IsString(text)) {
                out.emplace_back(text->valuestring);
            }
        }
        return out;
    }
    // The error sequences of this case (rendered texts).
    static std::vector<std::string> Seqs()
    {
        std::lock_guard<std::mutex> lk(g_seq_mu);
        return g_seqs;
    }
    static size_t SeqsWith(const std::string& record)
    {
        size_t n = 0;
        for (const std::string& s : Seqs()) n += s.find(record) != std::string::npos;
        return n;
    }
    // The board clock (and the stand-in's) at t exactly.
    static void SetBoardTime(TIME_T t)
    {
        offset_ = static_cast<int>(t - static_cast<TIME_T>(::time(nullptr)));
        const std::string off = std::to_string(offset_);
        ASSERT_TRUE(sim_->Control("fixture", "{\"t_offset\":" + off + "}"));
        ASSERT_TRUE(sim_->Control("clock", "{\"offset\":" + off + "}"));
        uni_set_posix_time(t, 1);
    }
    // The 185 message's [object, key] pairs.
    static std::vector<std::pair<std::string, std::string>> Files(const std::string& message)
    {
        std::vector<std::pair<std::string, std::string>> out;
        IotJson doc(cJSON_Parse(message.c_str()));
        const cJSON* f = nullptr;
        cJSON_ArrayForEach(f, cJSON_GetObjectItem(doc.get(), "files")) {
            out.emplace_back(cJSON_GetArrayItem(f, 0)->valuestring, cJSON_GetArrayItem(f, 1)->valuestring);
        }
        return out;
    }
    static std::string Member(const std::string& json, const char* name)
    {
        IotJson doc(cJSON_Parse(json.c_str()));
        const cJSON* v = cJSON_GetObjectItem(doc.get(), name);
        return cJSON_IsString(v) ? v->valuestring : "<none>";
    }
    // A generic notification of event name with the given units.
    struct Notification {
        std::vector<uint8_t> mem;
        notification_data_t* get() { return reinterpret_cast<notification_data_t*>(mem.data()); }
    };
    static Notification Make(int name, const std::vector<std::pair<int, const std::string*>>& units)
    {
        Notification n;
        n.mem.assign(sizeof(notification_data_t) + units.size() * sizeof(notification_unit_t), 0);
        notification_data_t* d = n.get();
        d->count = static_cast<int>(units.size());
        d->name = name;
        snprintf(d->type, sizeof d->type, "image");
        snprintf(d->with, sizeof d->with, "resources");
        for (size_t i = 0; i < units.size(); ++i) {
            d->units[i].file_type = units[i].first;
            d->units[i].data = reinterpret_cast<const uint8_t*>(units[i].second->data());
            d->units[i].len = static_cast<int>(units[i].second->size());
        }
        return n;
    }
    // Everything the device published before this call has reached the
    // stand-in once the door-bell event sent now has (one client, one
    // broker, one reader: the order holds).
    void Flush()
    {
        const size_t before = Protocol(43).size();
        ASSERT_EQ(DoorBell(1, nullptr, 0), 0);
        ASSERT_EQ(AwaitProtocol(43, before + 1).size(), before + 1);
    }
    static void FailPuts(int n)
    {
        std::string faults;
        for (int i = 0; i < n; ++i) faults += std::string(i ? "," : "") + "{\"status\":500}";
        ASSERT_TRUE(sim_->Control("put_faults", "{\"faults\":[" + faults + "]}"));
    }
    static int DoorBell(int kind, const std::string* pic, int type)
    {
        return kavo_ipc_door_bell_press(kind, pic ? reinterpret_cast<const uint8_t*>(pic->data()) : nullptr,
                                        pic ? static_cast<uint32_t>(pic->size()) : 0, type);
    }

    // The cloud asks for the log under request id uuid (protocol 22).
    static void AskForLog(const std::string& uuid)
    {
        ASSERT_TRUE(sim_->Control("mqtt_publish", std::string("{\"devId\":\"") + kDevId +
                                                      "\",\"protocol\":22,\"data\":{\"reqType\":"
                                                      "\"logQry\",\"uuid\":\"" + uuid + "\"}}"));
    }

    size_t mark_ = 0;
    std::vector<std::string> sent_secrets_;
    static inline ScratchDir* db_ = nullptr;
    static inline ScratchDir* dir_ = nullptr;
    static inline Process broker_;
};

}  // namespace

TEST_F(NotifyCalls, DoorBellWithAPictureSendsTheEventStoresItAndReportsItsUrlOn154)
{
    const std::string pic = Picture(30000, 21);
    const TIME_T before = uni_get_posix_time();
    ASSERT_EQ(DoorBell(0, &pic, 1), 0);
    std::vector<IotJson> events = AwaitProtocol(43, 1);
    ASSERT_EQ(events.size(), 1u);
    const cJSON* ev = events[0].get();
    EXPECT_STREQ(cJSON_GetObjectItem(ev, "etype")->valuestring, "doorbell");
    EXPECT_STREQ(cJSON_GetObjectItem(ev, "devId")->valuestring, kDevId);
    const std::string t = cJSON_GetObjectItem(ev, "time")->valuestring;
    EXPECT_GE(std::stoll(t), static_cast<long long>(before));
    EXPECT_STREQ(cJSON_GetObjectItem(ev, "filename")->valuestring, (t + ".jpeg").c_str());

    // Stored plain at the detect path, the PUT verified in the s3 scheme.
    std::vector<IotJson> puts = StorePuts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(puts[0].get(), "verified")))
        << cJSON_GetObjectItem(puts[0].get(), "reason")->valuestring;
    EXPECT_TRUE(Object(std::string(kS3.host) + "/detect/" + t + ".jpeg") == pic);

    // 154 carries the presigned URL of that object, which serves it.
    std::vector<std::string> urls = AwaitRawDp("154", 1);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].rfind(std::string("https://") + kS3.host + "/detect/" + t + ".jpeg?", 0), 0u);
    EXPECT_NE(urls[0].find("X-Amz-Expires=60"), std::string::npos);
    std::pair<int, std::string> got;
    ASSERT_EQ(http_inf_client_get(urls[0].c_str(), ReadBody, &got), 0);
    EXPECT_EQ(got.first, 200) << StoreGetReason();
    EXPECT_TRUE(got.second == pic);
    EXPECT_TRUE(RawDp("185").empty());
    EXPECT_TRUE(Seqs().empty());
}

TEST_F(NotifyCalls, DoorBellWithoutAPictureSendsOnlyTheEvent)
{
    ASSERT_EQ(DoorBell(1, nullptr, 0), 0);
    std::vector<IotJson> events = AwaitProtocol(43, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_STREQ(cJSON_GetObjectItem(events[0].get(), "etype")->valuestring, "ac_doorbell");
    EXPECT_STREQ(cJSON_GetObjectItem(events[0].get(), "filename")->valuestring,
                 (std::string(cJSON_GetObjectItem(events[0].get(), "time")->valuestring) + ".").c_str());
    Flush();
    EXPECT_TRUE(StorePuts().empty());
    EXPECT_TRUE(RawDp("154").empty());
}

TEST_F(NotifyCalls, DoorBellRefusesBadInputWithItsErrorRecord)
{
    const std::string pic = Picture(100, 22);
    struct Row {
        const char* name;
        int kind;
        const std::string* pic;
        int type;
        const char* record;
    };
    for (const Row& r : {Row{"kind 0 without a picture", 0, nullptr, 1, "10:snap_err"},
                         Row{"kind 0 with PCM", 0, &pic, 3, "10:type_err"},
                         Row{"kind 2", 2, &pic, 1, "10:doorbell_err"}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(DoorBell(r.kind, r.pic, r.type), OPRT_INVALID_PARM);
        EXPECT_EQ(SeqsWith(r.record), 1u);
    }
    Flush();
    EXPECT_EQ(Protocol(43).size(), 1u);  // the flush's own event only
    EXPECT_TRUE(StorePuts().empty());
}

TEST_F(NotifyCalls, GenericWithTwoPicturesNamesTwoObjectsEachWithItsOwnKey)
{
    const std::string a = Picture(3000, 31), b = Picture(4000, 32);
    Notification n = Make(1, {{1, &a}, {2, &b}});
    ASSERT_EQ(kavo_ipc_notify_generic(n.get()), 0);
    std::vector<std::string> msgs = AwaitRawDp("185", 1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(Member(msgs[0], "cmd"), "ipc_doorbell");
    EXPECT_EQ(Member(msgs[0], "type"), "image");
    EXPECT_EQ(Member(msgs[0], "with"), "resources");
    EXPECT_EQ(Member(msgs[0], "bucket"), "bkt-s3");
    auto files = Files(msgs[0]);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].first.substr(files[0].first.size() - 5), ".jpeg");
    EXPECT_EQ(files[1].first.substr(files[1].first.size() - 4), ".png");
    EXPECT_NE(files[0].second, files[1].second);
    EXPECT_TRUE(Decrypted(files[0].first, files[0].second) == a);
    EXPECT_TRUE(Decrypted(files[1].first, files[1].second) == b);
    for (const auto& f : files) sent_secrets_.push_back(f.second);
}

// The door-bell press and the event notification that follows it in the
// same second (the backend's door-bell request): the picture that 154's URL
// serves stays the plain snapshot, and the notification's encrypted copy is
// an object of its own.
TEST_F(NotifyCalls, DoorBellPictureAndItsEncryptedCopyAreTwoObjects)
{
    const std::string pic = Picture(20000, 61);
    SetBoardTime(uni_get_posix_time() + 1);  // a fresh second: both calls fall in it
    ASSERT_EQ(DoorBell(0, &pic, 1), 0);
    ASSERT_EQ(kavo_ipc_notify_with_event(reinterpret_cast<const uint8_t*>(pic.data()),
                                         static_cast<uint32_t>(pic.size()), 1, 1),
              0);
    std::vector<IotJson> events = AwaitProtocol(43, 1);
    ASSERT_EQ(events.size(), 1u);
    const std::string t = cJSON_GetObjectItem(events[0].get(), "time")->valuestring;
    std::vector<std::string> msgs = AwaitRawDp("185", 1);
    ASSERT_EQ(msgs.size(), 1u);
    auto files = Files(msgs[0]);
    ASSERT_EQ(files.size(), 1u);
    sent_secrets_.push_back(files[0].second);
    EXPECT_NE(files[0].first, "/detect/" + t + ".jpeg");
    EXPECT_TRUE(Decrypted(files[0].first, files[0].second) == pic);
    EXPECT_TRUE(Object(std::string(kS3.host) + "/detect/" + t + ".jpeg") == pic);
    std::vector<std::string> urls = AwaitRawDp("154", 1);
    ASSERT_EQ(urls.size(), 1u);
    std::pair<int, std::string> got;
    ASSERT_EQ(http_inf_client_get(urls[0].c_str(), ReadBody, &got), 0);
    EXPECT_EQ(got.first, 200) << StoreGetReason();
    EXPECT_TRUE(got.second == pic) << "154's URL serves " << got.second.size() << " bytes";
}

// Two pictures of one kind in one notification share its time: each is
// stored and decrypts to its own bytes.
TEST_F(NotifyCalls, GenericWithTwoJpegsKeepsBoth)
{
    const std::string a = Picture(2000, 71), b = Picture(2500, 72);
    Notification n = Make(3, {{1, &a}, {1, &b}});
    ASSERT_EQ(kavo_ipc_notify_generic(n.get()), 0);
    std::vector<std::string> msgs = AwaitRawDp("185", 1);
    ASSERT_EQ(msgs.size(), 1u);
    auto files = Files(msgs[0]);
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) sent_secrets_.push_back(f.second);
    EXPECT_NE(files[0].first, files[1].first);
    EXPECT_TRUE(Decrypted(files[0].first, files[0].second) == a);
    EXPECT_TRUE(Decrypted(files[1].first, files[1].second) == b);
}

TEST_F(NotifyCalls, GenericWhoseFirstUploadFailsNamesOnlyTheStoredPicture)
{
    const std::string a = Picture(1000, 41), b = Picture(1200, 42);
    Notification n = Make(3, {{1, &a}, {1, &b}});
    FailPuts(3);  // every try of the first unit
    ASSERT_EQ(kavo_ipc_notify_generic(n.get()), 0);
    EXPECT_EQ(StorePuts().size(), 4u);
    std::vector<std::string> msgs = AwaitRawDp("185", 1);
    ASSERT_EQ(msgs.size(), 1u);
    auto files = Files(msgs[0]);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(Decrypted(files[0].first, files[0].second) == b);
    EXPECT_EQ(SeqsWith("20:upload_err"), 1u);
    sent_secrets_.push_back(files[0].second);
}

TEST_F(NotifyCalls, GenericWhoseLastUploadFailsSendsNothingAndReturnsItsCode)
{
    const std::string a = Picture(1000, 51), b = Picture(1200, 52);
    Notification n = Make(3, {{1, &a}, {1, &b}});
    // The first unit's PUT passes, then every try of the second fails.
    ASSERT_TRUE(sim_->Control("put_faults", R"({"faults":[{},{"status":500},{"status":500},{"status":500}]})"));
    EXPECT_EQ(kavo_ipc_notify_generic(n.get()), NOTIFY_PUT_FAILED);
    EXPECT_EQ(StorePuts().size(), 4u);
    Flush();
    EXPECT_TRUE(RawDp("185").empty());
}

TEST_F(NotifyCalls, GenericRefusesANullRecordAndAnUnknownContentType)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(kavo_ipc_notify_generic(nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("param is null"), std::string::npos);
    EXPECT_EQ(SeqsWith("20:notify_null"), 1u);

    const std::string a = Picture(100, 61);
    Notification n = Make(3, {{4, &a}});
    EXPECT_EQ(kavo_ipc_notify_generic(n.get()), OPRT_INVALID_PARM);
    EXPECT_EQ(SeqsWith("20:type_err"), 1u);
    EXPECT_TRUE(StorePuts().empty());
}

TEST_F(NotifyCalls, GenericWithoutUnitsSendsTheMessageWithoutFiles)
{
    Notification n = Make(17, {});
    ASSERT_EQ(kavo_ipc_notify_generic(n.get()), 0);
    std::vector<std::string> msgs = AwaitRawDp("185", 1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(Member(msgs[0], "cmd"), "ipc_io_alarm");
    EXPECT_TRUE(Files(msgs[0]).empty());
    EXPECT_TRUE(StorePuts().empty());
}

TEST_F(NotifyCalls, MotionNotificationsCloserThan60SecondsAreRefused)
{
    const std::string pic = Picture(500, 71);
    Notification motion = Make(0, {{1, &pic}});
    ASSERT_EQ(kavo_ipc_notify_generic(motion.get()), 0);
    std::vector<std::string> msgs = AwaitRawDp("185", 1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(Member(msgs[0], "cmd"), "ipc_motion");
    // The event time is the name of the stored object.
    const std::string object = Files(msgs[0]).at(0).first;
    const TIME_T t = std::stoll(object.substr(object.rfind('/') + 1));

    SetBoardTime(t + 59);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kavo_ipc_notify_generic(motion.get()), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("EVENT_ADD_SPACE_TIME hasn't reaching"),
              std::string::npos);
    // Other events are never limited.
    Notification bell = Make(1, {{1, &pic}});
    EXPECT_EQ(kavo_ipc_notify_generic(bell.get()), 0);
    EXPECT_EQ(kavo_ipc_notify_generic(bell.get()), 0);

    SetBoardTime(t + 60);
    EXPECT_EQ(kavo_ipc_notify_generic(motion.get()), 0);
    msgs = AwaitRawDp("185", 4);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(Member(msgs[3], "cmd"), "ipc_motion");

    // Refusals 2 to 4 (the one above was the first) add nothing; the fifth
    // adds "too_fast" and clears the sequence, which goes to the log service.
    for (int i = 2; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SeqsWith("20:too_fast"), 0u);
        testing::internal::CaptureStdout();
        EXPECT_EQ(kavo_ipc_notify_generic(motion.get()), -1);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(SeqsWith("20:too_fast"), 1u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto published = [&] {
        size_t n = 0;
        for (const std::string& t : LogSeqTopic()) n += t.find("20:too_fast") != std::string::npos;
        return n;
    };
    while (published() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(published(), 1u) << "the log service did not publish the \"too_fast\" sequence";
    EXPECT_EQ(RawDp("185").size(), 4u);
    for (const std::string& m : RawDp("185")) {
        for (const auto& f : Files(m)) sent_secrets_.push_back(f.second);
    }
}

TEST_F(NotifyCalls, EventNotificationRefusesBadArgumentsAndReturnsTheUploadsResult)
{
    const std::string pic = Picture(800, 81);
    const auto* data = reinterpret_cast<const uint8_t*>(pic.data());
    const uint32_t size = static_cast<uint32_t>(pic.size());
    EXPECT_EQ(kavo_ipc_notify_with_event(data, size, 1, 23), OPRT_INVALID_PARM);
    EXPECT_EQ(SeqsWith("21:name_err"), 1u);
    EXPECT_EQ(kavo_ipc_notify_with_event(data, size, 4, 1), OPRT_INVALID_PARM);
    EXPECT_EQ(SeqsWith("21:type_err"), 1u);
    EXPECT_EQ(kavo_ipc_notify_with_event(nullptr, size, 1, 1), OPRT_INVALID_PARM);
    EXPECT_EQ(kavo_ipc_notify_with_event(data, 0, 1, 1), OPRT_INVALID_PARM);
    EXPECT_EQ(SeqsWith("21:snap_err"), 2u);
    EXPECT_TRUE(StorePuts().empty());

    // A failing upload surfaces (the notification's own code).
    FailPuts(3);
    EXPECT_EQ(kavo_ipc_notify_with_event(data, size, 1, 9), NOTIFY_PUT_FAILED);
    EXPECT_EQ(StorePuts().size(), 3u);

    // A working one sends the event's message with the picture.
    EXPECT_EQ(kavo_ipc_notify_with_event(data, size, 1, 9), 0);
    std::vector<std::string> msgs = AwaitRawDp("185", 1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(Member(msgs[0], "cmd"), "ipc_human");
    auto files = Files(msgs[0]);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(Decrypted(files[0].first, files[0].second) == pic);
    sent_secrets_.push_back(files[0].second);
}

// The SDK's log file under a board root of its own for one case.
class LogFile {
 public:
    LogFile()
    {
        setenv("BELLCAM_ROOT", root_.path().c_str(), 1);
        board::reload_root();
        mkdir(board_path("/tmp").c_str(), 0700);
    }
    ~LogFile()
    {
        LogSetUserFile(nullptr);
        unsetenv("BELLCAM_ROOT");
        board::reload_root();
    }
    // The SDK writes its log to the file from now on, as the application
    // asks it to.
    void Open() { ASSERT_EQ(kavo_iot_set_log_file(path().c_str()), 0); }
    std::string path() const { return board_path(GW_LOG_FILE); }
    std::string text() const { return ReadFile(path()); }

 private:
    ScratchDir root_;
};

// "<devId>_YYYYMMDDhhmmss.log" as the posix time it names in zone_s.
TIME_T NameTime(const std::string& name, int zone_s)
{
    const std::string prefix = std::string(kDevId) + "_";
    if (name.size() != prefix.size() + 18 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0) {
        return -1;
    }
    const std::string d = name.substr(prefix.size(), 14);
    if (d.find_first_not_of("0123456789") != std::string::npos) return -1;
    struct tm tm {};
    tm.tm_year = std::stoi(d.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(d.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(d.substr(6, 2));
    tm.tm_hour = std::stoi(d.substr(8, 2));
    tm.tm_min = std::stoi(d.substr(10, 2));
    tm.tm_sec = std::stoi(d.substr(12, 2));
    return static_cast<TIME_T>(timegm(&tm)) - zone_s;
}

TEST_F(NotifyCalls, LogUploadStoresTheLogFileAndReportsWhereUnderTheRequestId)
{
    LogFile log;
    log.Open();
    int zone = 0;
    ASSERT_EQ(uni_get_time_zone_secs(&zone), 0);
    ASSERT_EQ(uni_set_time_zone("+02:00"), 0);
    struct Row {
        const Provider* p;
        const char* uuid;
    };
    int n = 0;
    for (const Row& r : {Row{&kS3, "req-s3-1"}, Row{&kOss, "req-oss-2"}, Row{&kAzure, "req-azure-3"}}) {
        SCOPED_TRACE(r.p->name);
        UseStore(*r.p);
        ASSERT_TRUE(sim_->Control("objects_clear", "{}"));
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        const TIME_T before = uni_get_posix_time();
        AskForLog(r.uuid);
        std::vector<IotJson> notes = AwaitProtocol(45, ++n);
        ASSERT_EQ(notes.size(), static_cast<size_t>(n));
        const TIME_T after = uni_get_posix_time();
        const cJSON* note = notes.back().get();
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(note, "success")));
        EXPECT_STREQ(cJSON_GetObjectItem(note, "devId")->valuestring, kDevId);
        EXPECT_STREQ(cJSON_GetObjectItem(note, "uuid")->valuestring, r.uuid);
        // The store's host: bucket "." endpoint, or ak and endpoint for azure.
        EXPECT_STREQ(cJSON_GetObjectItem(note, "bucket")->valuestring, r.p->host);
        const std::string url = cJSON_GetObjectItem(note, "logUrl")->valuestring;
        ASSERT_EQ(url.rfind("/log/", 0), 0u) << url;
        const std::string name = url.substr(5);
        // Named by the local time of the request.
        const TIME_T t = NameTime(name, 7200);
        EXPECT_GE(t, before) << name;
        EXPECT_LE(t, after) << name;

        // One PUT, verified in the provider's scheme, holding the file as
        // it was when the request came (the file only grows).
        std::vector<IotJson> puts = StorePuts();
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(puts[0].get(), "verified")))
            << cJSON_GetObjectItem(puts[0].get(), "reason")->valuestring;
        const std::string path = cJSON_GetObjectItem(puts[0].get(), "path")->valuestring;
        EXPECT_EQ(path.substr(path.size() - std::min(path.size(), url.size())), url);
        const std::string obj = Object(std::string(r.p->host) + path);
        const std::string file = log.text();
        ASSERT_FALSE(obj.empty());
        EXPECT_EQ(file.compare(0, obj.size(), obj), 0) << "the object is not the log file";
        EXPECT_NE(obj.find(std::string("rev log query.uuid = ") + r.uuid), std::string::npos)
            << "the request's own line is missing: the log was not read whole";
        // The earlier uploads' lines (certificate, configuration, signed
        // PUT) are in it, and no key, token or signature.
        for (const std::string& s : kSecrets) {
            EXPECT_EQ(obj.find(s), std::string::npos) << "the uploaded log carries \"" << s << "\"";
        }
        for (const char* s : {kLocalKey, kCloudPassword, kSecKey}) {
            EXPECT_EQ(obj.find(s), std::string::npos) << "the uploaded log carries \"" << s << "\"";
        }
    }
    char z[16];
    snprintf(z, sizeof z, "%c%02d:%02d", zone < 0 ? '-' : '+', abs(zone) / 3600, abs(zone) % 3600 / 60);
    ASSERT_EQ(uni_set_time_zone(z), 0);
}

TEST_F(NotifyCalls, LogUploadThatFailsReportsNothing)
{
    struct Row {
        const char* name;
        bool file;
        const char* faults;
        int put_failures;
        size_t puts;
        const char* line;  // the SDK's log line of the failure
    };
    const char* refuse = R"({"kind":"error","code":"REMOTE_API_RUN_UNKNOW_FAILED","times":3})";
    for (const Row& r :
         {Row{"no log file", false, "", 0, 0, "no log file exist"},
          Row{"the store's configuration refused", true, "kavo.device.storage.config.get", 0, 0,
              "cloud_get_storage_config error"},
          Row{"the store's certificate refused", true, "kavo.device.domain.certificate.get", 0, 0,
              "require ca fail"},
          Row{"the PUT refused", true, "", 1, 1, "fail to upload log file ret"}}) {
        SCOPED_TRACE(r.name);
        LogFile log;
        if (r.file) log.Open();
        ResetSim();
        UseStore(kS3);
        ASSERT_TRUE(sim_->Control("faults", *r.faults ? std::string("{\"") + r.faults + "\":" + refuse + "}"
                                                      : std::string("{}")));
        FailPuts(r.put_failures);
        mark_ = MqttReceived().size();
        AskForLog("req-fail");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (LogText().find(r.line) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(LogText().find(r.line), std::string::npos);
        Flush();  // a notice sent before the door-bell event would be here now
        EXPECT_TRUE(Protocol(45).empty());
        EXPECT_EQ(StorePuts().size(), r.puts);
    }
}
