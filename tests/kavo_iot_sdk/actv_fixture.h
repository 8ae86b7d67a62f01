// An unconfigured device brought onto the cloud: the Wi-Fi hooks' double,
// the cloud stand-in (tools/cloudsim) for the HTTPS API and the files, and
// mosquitto as the cloud's broker. The device state machines' timers go
// through a starter of the test: the asked intervals are recorded, and the
// timers of the cloud steps run at once, so retries and back-off are judged
// from what was asked, never by waiting them out. A "restart" forgets the
// whole device record and the MQTT session and starts again from the same
// database, as the next process would. Run by cloud_netns_test.sh, the
// device is in a namespace of its own and the stand-in and the broker are in
// the cloud's.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloud_publish.h"
#include "cloudsim_peer.h"
#include "cmmod_drain.h"
#include "command_output.h"
#include "dev_cntl.h"
#include "fake_wifi_hal.h"
#include "gw_actv.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "gw_nw_stat.h"
#include "gw_reset.h"
#include "gw_upgrade.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_tls.h"
#include "kv_test_util.h"
#include "mosquitto_broker.h"
#include "mqc_app.h"
#include "mqtt_live.h"
#include "sys_timer.h"
#include "uni_system.h"
#include "uni_time.h"

namespace actv {

constexpr const char* kUuid = "uuid0000000000a1";
constexpr const char* kAuthKey = "AuthKey0123456789abcdefABCDEF012";
constexpr const char* kToken = "AY12345678ABCD";  // region AY, token 12345678, key ABCD
constexpr const char* kDevId = "dev0000000000000000000a1";
constexpr const char* kSecKey = "SecKeyA123456789";
constexpr const char* kLocalKey = "LocKeyA123456789";
constexpr const char* kPk = "keyPk00000000001";

// What the application and the starter saw.
struct Seen {
    std::mutex mu;
    std::vector<int> status;
    std::vector<int> resets;
    std::vector<std::pair<int, uint32_t>> timers;  // (timer, asked ms)
    std::set<int> live;                            // timers run at once
    std::vector<gw_ug_info_t> upgrades;
    std::vector<std::string> cmds;
};
inline Seen& S()
{
    static Seen* s = std::make_unique<Seen>().release();
    return *s;
}

inline void StatusCb(int code)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().status.push_back(code);
}
inline void NwStatusCb(uint8_t code)
{
    StatusCb(code);
}
inline int ResetCb(int code)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().resets.push_back(code);
    return code;
}
inline void UpgradeCb(const void* info)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().upgrades.push_back(*static_cast<const gw_ug_info_t*>(info));
}
inline int EngineCmd(int, cJSON* data)
{
    IotJson owner(data);
    std::lock_guard<std::mutex> lk(S().mu);
    S().cmds.push_back(IotJsonText(data));
    return 0;
}
inline void ConnNotify(int up)
{
    gw_mqtt_conn_stat_notify(up);
}
inline int Starter(int tm, uint32_t ms)
{
    bool live = false;
    {
        std::lock_guard<std::mutex> lk(S().mu);
        S().timers.emplace_back(tm, ms);
        live = S().live.count(tm) != 0;
    }
    return live ? cmmod_start_tm_msg(gw_cntl_tm(tm), 1, 0) : 0;
}

// The intervals asked for one timer, in order.
inline std::vector<uint32_t> Asked(int tm)
{
    std::lock_guard<std::mutex> lk(S().mu);
    std::vector<uint32_t> out;
    for (const auto& t : S().timers) {
        if (t.first == tm) out.push_back(t.second);
    }
    return out;
}

template <typename T>
std::vector<T> Copy(std::vector<T> Seen::*member)
{
    std::lock_guard<std::mutex> lk(S().mu);
    return S().*member;
}

class Device : public ::testing::Test {
 protected:
    static void SetUpTestSuite()
    {
        StartSdkServices();
        const std::string pw = command_output(
            std::string("python3 -c 'import hashlib;print(hashlib.md5(b\"") + kSecKey +
            "\").hexdigest()[8:24],end=\"\")'");
        ASSERT_EQ(pw.size(), 16u) << "python3 is needed (scripts/setup installs it)";
        mosq_ = new Mosquitto();
        ASSERT_TRUE(mosq_->Start({{kDevId, pw, DeviceAcl(kDevId)}}))
            << "mosquitto, mosquitto_passwd and openssl are needed (scripts/setup installs them)";
        files_ = new ScratchDir();
        sim_ = new CloudSim();
        ASSERT_TRUE(sim_->Start(Fixture())) << "python3-cryptography is needed (scripts/setup)";
        const std::string pem = ReadFile(sim_->ca_pem());
        kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1);
    }
    static void TearDownTestSuite()
    {
        kavo_tls_set_root_ca(nullptr, 0);
        delete sim_;
        delete mosq_;
        delete files_;
    }
    static std::string Fixture()
    {
        WriteFile(files_->path() + "fw.bin", FirmwareBytes());
        const std::string mq = mosq_->host() + ":" + std::to_string(mosq_->plain_port());
        return std::string("{\"devices\":[{\"uuid\":\"") + kUuid + "\",\"auth_key\":\"" +
               kAuthKey + "\",\"token\":\"12345678\",\"devId\":\"" + kDevId +
               "\",\"secKey\":\"" + kSecKey + "\",\"localKey\":\"" + kLocalKey +
               "\",\"schemaId\":\"schA1\",\"schema\":\"[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\","
               "\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]\"}],"
               "\"urls\":{\"mqttsUrl\":\"\",\"mqttUrl\":\"" + mq + "\",\"mediaMqttUrl\":\"" + mq +
               "\"},\"files\":{\"fw.bin\":{\"path\":\"" + files_->path() +
               "fw.bin\",\"type\":0,\"version\":\"1.0.2\"}}}";
    }
    // 5 MB of a fixed pseudo-random sequence.
    static std::string FirmwareBytes()
    {
        std::string data(5u << 20, '\0');
        uint32_t x = 424242;
        for (auto& c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return data;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sim_->Control("faults", "{}"));
        ASSERT_TRUE(sim_->Control("file_modes", "{}"));
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        {
            std::lock_guard<std::mutex> lk(S().mu);
            S().status.clear();
            S().resets.clear();
            S().timers.clear();
            S().upgrades.clear();
            S().cmds.clear();
            S().live = {GW_TM_GET_URL_CFG, GW_TM_REGISTER, GW_TM_ACTIVATE};
        }
        Fake().Reset();
        gw_actv_reset_for_test();
        gw_cntl_set_tm_starter(Starter);
        http_set_region_doc_url((sim_->https_base() + "/d.json").c_str());
        ASSERT_EQ(ws_db_init(db_.path().c_str(), key_, 16), 0);
        gw_base_if_t bi{};
        strcpy(bi.uuid, kUuid);
        strcpy(bi.auth_key, kAuthKey);
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        Boot();
    }
    void TearDown() override
    {
        Halt();
        gw_cntl_set_tm_starter(nullptr);
        http_set_region_doc_url(nullptr);
        ws_db_deinit();
    }
    // A start of the device from the database, as at power-on.
    static void Boot(uint8_t start_mode = 1, uint8_t mthd = 0)
    {
        gw_cbs_t cbs{};
        cbs.gw_status_cb = StatusCb;
        cbs.gw_reset_cb = ResetCb;
        cbs.gw_ug_cb = UpgradeCb;
        mqc_app_hooks_t hooks{};
        hooks.conn_notify = ConnNotify;
        hooks.dev_cmd = EngineCmd;
        hooks.upgrade_info = gw_upgrade_mqc_req;
        mqc_app_set_hooks(&hooks);
        gw_nw_cfg_hooks_t nh{};
        nh.smt_cfg_start = [](gw_nw_cfg_fin_fn) { return Note("sniffer start"); };
        nh.smt_cfg_stop = [] { return Note("sniffer stop"); };
        nh.lan_start = [] { return Note("lan start"); };
        nh.ap_rcv_start = [](gw_ap_nw_cfg_fn) { return Note("ap receiver start"); };
        nh.ap_rcv_stop = [] { return Note("ap receiver stop"); };
        gw_nw_cfg_set_hooks(&nh);
        ASSERT_EQ(kavo_iot_wf_soc_dev_init(mthd, start_mode, &cbs, kPk, "1.0.1"), 0);
        ASSERT_EQ(kavo_iot_reg_get_wf_nw_stat_cb_params(NwStatusCb, 3600), 0);
    }
    // Everything of the running device forgotten (the database stays).
    static void Halt()
    {
        gw_upgrade_wait_idle(60000);
        mqc_app_release();
        gw_nw_stat_reset_for_test();
        Drain();
        gw_cntl_reset_for_test();
        gw_nw_cfg_set_hooks(nullptr);
    }
    static void Restart(uint8_t start_mode = 1, uint8_t mthd = 0)
    {
        Halt();
        Boot(start_mode, mthd);
    }
    // The hooks' calls go into the Wi-Fi double's record.
    static int Note(const char* what)
    {
        std::lock_guard<std::mutex> lk(Fake().mu);
        Fake().calls.push_back(what);
        return 0;
    }
    // Runs a timer of the registry now, as if its time had come.
    static void Fire(int tm)
    {
        TimerMsgHandle h = gw_cntl_tm(tm);
        ASSERT_EQ(cmmod_start_tm_msg(h, 1, 0), 0);
        // Once due, the timer is stopped and its message is queued.
        ASSERT_TRUE(Eventually([h] { return IsThisSysTimerRun(h->timerID) == 0; }, 30000));
        Drain();
    }
    // Waits until the common module ran what was posted before.
    static void Drain() { ASSERT_TRUE(CmmodDrain()); }
    // Pairs with the token and waits for the MQTT session.
    static void Activate()
    {
        ASSERT_EQ(gw_wifi_user_cfg("net", "pw", kToken), 0);
        ASSERT_TRUE(Eventually([] { return mqc_get_conn_stat() == 1; }, 60000))
            << "stat " << static_cast<int>(get_gw_cntl()->gw_wsm.stat);
    }
    // The stand-in's request log, and the calls of one API in it.
    static IotJson Log() { return IotJson(cJSON_Parse(sim_->Requests().c_str())); }
    static std::vector<const cJSON*> Calls(const cJSON* log, const char* api)
    {
        std::vector<const cJSON*> out;
        const cJSON* e;
        cJSON_ArrayForEach(e, log)
        {
            const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
            if (cJSON_IsString(a) && strcmp(a->valuestring, api) == 0) out.push_back(e);
        }
        return out;
    }
    static size_t CallCount(const char* api)
    {
        IotJson log = Log();
        return Calls(log.get(), api).size();
    }

    static Mosquitto* mosq_;
    static CloudSim* sim_;
    static ScratchDir* files_;
    ScratchDir db_;
    uint8_t key_[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
};

inline Mosquitto* Device::mosq_ = nullptr;
inline CloudSim* Device::sim_ = nullptr;
inline ScratchDir* Device::files_ = nullptr;

}  // namespace actv
