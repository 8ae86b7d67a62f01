// The device MQTT application's fixture: mosquitto as the cloud's broker
// (the device user may use its own topics only), the cloud played by
// mosquitto_pub/mosquitto_sub and the cloud's payload encoder
// (tools/cloudsim/payload.py), an activated device in a scratch database.
// Shared by the application's tests and those of the modules over it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "cloud_publish.h"
#include "cloudsim_peer.h"
#include "command_output.h"
#include "gw_cntl.h"
#include "iot_json.h"
#include "kavo_tls.h"
#include "kv_test_util.h"
#include "module.h"
#include "mosquitto_broker.h"
#include "mqc_app.h"
#include "mqtt_live.h"
#include "uni_time.h"

namespace {

// Sets up a broker, an activated device in a scratch database and recorders in place of the
// application's callbacks, so that a test can compare what the cloud sent with what came out.
// SetUp stores the device before the SDK is initialised and leaves it offline; a test then calls
// Online, sends with Publish and reads the device's own messages with Received. The recorders may
// run while the test is waiting, so they share S() with it under its mutex.
const std::string kId = "dev0001";
const char kSecKey[] = "SecKey0123456789";
const char kLocalKey[] = "LocKey0123456789";
const char kPk[] = "keyPk00000000001";
const std::string kIn = "smart/device/in/" + kId;
const std::string kOut = "smart/device/out/" + kId;

inline std::string Src()
{
    return CloudSrcDir();
}

inline std::string Py(const std::string& code)
{
    // The code is put between single quotes for the shell, so it must not contain one itself; the
    // callers print with end="" to get no newline.
    return command_output("python3 -c '" + code + "'");
}

// What reached the engine and the application's callbacks.
struct Seen {
    std::mutex mu;
    std::vector<std::string> cmds;
    std::vector<int> resets;
    int upgrades = 0;
    int dups = 0;
};
inline Seen& S()
{
    // release leaves the object without an owner, so it is never destroyed and a callback that
    // runs late still finds it.
    static Seen* s = std::make_unique<Seen>().release();
    return *s;
}

inline int EngineCmd(int source, cJSON* data)
{
    // Takes over data, which is freed on return; what is kept is therefore its text and not the
    // object.
    IotJson owner(data);
    const std::string text = IotJsonText(data);
    // Logged before the command is counted: once Cmds has risen, the line is there for tests that
    // compare its place in the log.
    Rec().Add("engine got " + std::to_string(source) + " " + text);
    std::lock_guard<std::mutex> lk(S().mu);
    S().cmds.push_back(text);
    return 0;
}

inline int ResetCb(int code)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().resets.push_back(code);
    return code;
}

inline int DeclineUpgrade(const mqc_upgrade_req_t*)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().upgrades++;
    return -1;
}

inline int Camera(cJSON*)
{
    return 0;
}

inline int Duplicate(cJSON*)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().dups++;
    return 0;
}

inline void RegisterCamera()
{
    // These seven fill part of the handler table, whose test counts on the number: 7 here, 9 built
    // in and 4 of its own make 20.
    for (int p : {301, 300, 307, 304, 308, 302, 312}) mqc_app_register_cb(p, Camera);
}

inline size_t Cmds()
{
    std::lock_guard<std::mutex> lk(S().mu);
    return S().cmds.size();
}

class MqcApp : public ::testing::Test {
 protected:
    void SetUp() override
    {
        StartSdkServices();
        Rec().Reset();
        {
            std::lock_guard<std::mutex> lk(S().mu);
            S().cmds.clear();
            S().resets.clear();
            S().upgrades = S().dups = 0;
        }
        // Worked out by Python from characters 8 to 23 of the MD5 text, so the device's own
        // password code is checked against an independent result when it connects.
        const std::string pw = Py("import hashlib;print(hashlib.md5(b\"" + std::string(kSecKey) +
                                  "\").hexdigest()[8:24],end=\"\")");
        ASSERT_EQ(pw.size(), 16u);
        ASSERT_TRUE(mosq_.Start({{kId, pw, DeviceAcl(kId)}}))
            << "mosquitto, mosquitto_passwd and openssl are needed (scripts/setup installs them)";
        ASSERT_EQ(ws_db_init(dir_.path().c_str(), key_, 16), 0);
        // The broker has to run by now, because the stored address holds its port, and the record
        // must be there before the device is initialised below.
        StoreActivatedDevice();
        gw_cntl_reset_for_test();
        gw_cbs_t cbs{};
        cbs.gw_reset_cb = ResetCb;
        ASSERT_EQ(kavo_iot_wf_soc_dev_init(0, 1, &cbs, kPk, "1.0.1"), 0);
        mqc_app_hooks_t hooks{};
        hooks.dev_cmd = EngineCmd;
        hooks.upgrade_info = DeclineUpgrade;
        hooks.register_extra = RegisterCamera;
        mqc_app_set_hooks(&hooks);
        // The out topic, hex payloads, as the cloud receives them.
        ASSERT_TRUE(sub_.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                std::to_string(mosq_.plain_port()), "-u", Mosquitto::kCloudUser,
                                "-P", Mosquitto::kCloudPassword, "-i", "cloudsub", "-t", kOut,
                                "-F", "%t %x"},
                               mosq_.dir() + "/out.hex"));
        // An unretained message reaches just the clients subscribed at that moment, so the device
        // must not publish before this line is logged.
        ASSERT_TRUE(Eventually([&] { return mosq_.LogCount("Received SUBSCRIBE from cloudsub") > 0; },
                               10000));
    }
    void TearDown() override
    {
        // The application goes first, while its database is still open.
        mqc_app_release();
        sub_.Stop();
        gw_cntl_reset_for_test();
        ws_db_deinit();
    }
    void StoreActivatedDevice()
    {
        gw_base_if_t bi{};
        strcpy(bi.uuid, "uuid0001");
        strcpy(bi.auth_key, "AuthKey0123456789abcdefABCDEF012");
        gw_wsm_if_t w{};
        w.nc_tp = 6;
        w.stat = 2;
        strcpy(w.ssid, "home");
        gw_desc_if_t d{};
        strcpy(d.id, kId.c_str());
        strcpy(d.pk, kPk);
        // Has to match the name the schema is written under below.
        strcpy(d.s_id, "sch01");
        gw_actv_if_t ai{};
        strcpy(ai.key, kSecKey);
        strcpy(ai.lckey, kLocalKey);
        strcpy(ai.h_url, "https://localhost:1/d.json");
        snprintf(ai.mq_url, sizeof ai.mq_url, "127.0.0.1:%d", mosq_.plain_port());
        strcpy(ai.time_z, "+01:00");
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        ASSERT_EQ(wd_gw_wsm_write(&w), 0);
        ASSERT_EQ(wd_gw_desc_if_write(&d), 0);
        ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
        ASSERT_EQ(wd_dev_schema_write("sch01", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":"
                                               "\"bool\"}}]"),
                  0);
    }
    void Online()
    {
        ASSERT_EQ(mqc_app_init(0), 0);
        ASSERT_TRUE(Eventually([] { return mqc_get_conn_stat() == 1; }, 30000))
            << mosq_.LogCount("CONNACK");
    }
    // The cloud publishes bodies (whole JSON texts) as 2.2 payloads, one
    // sequence each, in this order; corrupt: the indexes whose CRC is broken.
    void Publish(const std::vector<std::string>& bodies, int first_seq,
                 const std::vector<size_t>& corrupt = {})
    {
        // Body i gets sequence first_seq + i. The device refuses a repeated payload, so later
        // calls in a test continue with fresh numbers.
        CloudPublish(mosq_, kIn, kLocalKey, bodies, first_seq, corrupt);
    }
    // The device's publishes on its out topic as the cloud decodes them.
    std::vector<std::string> Received() { return CloudDecode(mosq_.dir() + "/out.hex", kLocalKey); }

    Mosquitto mosq_;
    Process sub_;
    ScratchDir dir_;
    uint8_t key_[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
};

}  // namespace
