// The pairing modes and the connection to the stored network, and the
// reset and unbinding of the device, on the same device as the activation
// tests (Wi-Fi double, cloud stand-in, mosquitto).
#include "actv_fixture.h"

using namespace actv;

namespace {

bool Has(const std::vector<std::string>& calls, const std::string& c)
{
    return std::find(calls.begin(), calls.end(), c) != calls.end();
}

gw_wsm_if_t StoredWsm()
{
    gw_wsm_if_t w{};
    EXPECT_EQ(wd_gw_wsm_read(&w), 0);
    return w;
}

}  // namespace

TEST_F(Device, PairingAccessPointIsNamedFromTheMac)
{
    struct Case {
        const char* user_ssid;
        const char* user_pw;
        const char* expect;
    };
    // The double's MAC ends in 04 05.
    const Case cases[] = {
        {nullptr, nullptr, "ap start Homevista-0405 md 0"},
        {"Door", "secret12", "ap start Door-0405 md 3"},
    };
    for (const auto& c : cases) {
        if (c.user_ssid != nullptr) {
            ASSERT_EQ(gw_set_user_def_ap_if(c.user_ssid, c.user_pw), 0);
        }
        Fake().Reset();
        ASSERT_EQ(gw_cntl_post_msg(GW_MSG_AP_CFG_START, nullptr, 0), 0);
        Drain();
        const auto calls = Fake().Calls();
        EXPECT_TRUE(Has(calls, "mode 3")) << c.expect;
        EXPECT_TRUE(Has(calls, c.expect)) << c.expect;
    }
    EXPECT_EQ(gw_set_user_def_ap_if(nullptr, "x"), -2);
}

TEST_F(Device, MissingRouterStillStartsLanAndActivation)
{
    Fake().connect_rc = -1006;
    {
        std::lock_guard<std::mutex> lk(S().mu);
        S().live.clear();
    }
    ASSERT_EQ(gw_wifi_user_cfg("gone", nullptr, kToken), 0);
    Drain();
    const auto calls = Fake().Calls();
    EXPECT_TRUE(Has(calls, "connect gone"));
    EXPECT_TRUE(Has(calls, "lan start"));
    EXPECT_EQ(Asked(GW_TM_GET_URL_CFG), std::vector<uint32_t>{1000});
    EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 6);
}

TEST_F(Device, ModifyNeedsAnActivatedDevice)
{
    gw_wsm_if_t& w = get_gw_cntl()->gw_wsm;
    const std::string before = w.ssid;
    EXPECT_EQ(gw_wifi_modify("other", "pw"), -1);
    EXPECT_EQ(gw_wifi_modify(nullptr, "pw"), -2);
    EXPECT_EQ(std::string(w.ssid), before);
    Activate();
    ASSERT_EQ(gw_wifi_modify("other", "pw2"), 0);
    Drain();
    EXPECT_STREQ(StoredWsm().ssid, "other");
    EXPECT_TRUE(Has(Fake().Calls(), "connect other"));
}

TEST_F(Device, LowPowerMethodClosesThePairingWindow)
{
    // A low-power device after an unactive waits in smart-config pairing.
    Halt();
    gw_wsm_if_t w{};
    w.nc_tp = 1;
    w.stat = 1;
    ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    gw_desc_if_t d{};
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    Boot(1, 1);
    ASSERT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 1);
    Drain();
    EXPECT_TRUE(Has(Fake().Calls(), "sniffer start"));
    EXPECT_EQ(Asked(GW_TM_SHORT), std::vector<uint32_t>{10000});
    EXPECT_EQ(Asked(GW_TM_LONG), std::vector<uint32_t>{180000});
    // After 10 s the next power-on is already a low-power one...
    Fire(GW_TM_SHORT);
    EXPECT_EQ(StoredWsm().nc_tp, 0);
    EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 1);
    // ...and after 180 s the sniffer stops and the radio sleeps.
    Fake().Reset();
    Fire(GW_TM_LONG);
    Drain();
    const auto calls = Fake().Calls();
    EXPECT_TRUE(Has(calls, "sniffer stop"));
    EXPECT_TRUE(Has(calls, "mode 0"));
}

TEST_F(Device, RemoteFactoryResetForgetsEverything)
{
    Activate();
    ASSERT_NE(get_gw_dev_cntl(), nullptr);
    // The cloud's command over the broker, as the cloud packs it.
    CloudPublish(*mosq_, std::string("smart/device/in/") + kDevId, kLocalKey,
                 {"{\"protocol\":11,\"t\":" + std::to_string(uni_get_posix_time()) +
                  ",\"type\":\"Reset_Factory\",\"data\":{}}"},
                 1100);
    ASSERT_TRUE(Eventually([] { return !Copy(&Seen::resets).empty(); }, 20000));
    EXPECT_EQ(Copy(&Seen::resets), std::vector<int>{3});
    const gw_wsm_if_t w = StoredWsm();
    EXPECT_EQ(w.stat, 0);
    EXPECT_EQ(w.nc_tp, 1);  // start_mode 1
    EXPECT_STREQ(w.ssid, "");
    EXPECT_STREQ(w.token, "");
    uint32_t index = 0;
    dev_desc_if_t dev{};
    EXPECT_EQ(wd_dev_if_read(&index, &dev), OPRT_WD_NOT_FOUND);
    // A remote reset does not call the cloud back.
    EXPECT_EQ(CallCount("kavo.device.reset"), 0u);
    // The status callback heard the reset begin.
    const auto st = Copy(&Seen::status);
    EXPECT_NE(std::find(st.begin(), st.end(), 0), st.end());
}

TEST_F(Device, LocalUnactiveTellsTheCloudOnlyWhenOnline)
{
    struct Case {
        const char* name;
        bool online;
        size_t cloud_resets;
    };
    const Case cases[] = {{"online", true, 1}, {"offline", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Activate();
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        {
            std::lock_guard<std::mutex> lk(S().mu);
            S().resets.clear();
        }
        if (!c.online) {
            std::lock_guard<std::mutex> lk(Fake().mu);
            Fake().station = 0;  // the station lost its network
        }
        ASSERT_EQ(kavo_iot_wf_gw_unactive(), 0);
        ASSERT_TRUE(Eventually([] { return !Copy(&Seen::resets).empty(); }, 20000));
        EXPECT_EQ(Copy(&Seen::resets), std::vector<int>{2});
        EXPECT_EQ(CallCount("kavo.device.reset"), c.cloud_resets);
        const gw_wsm_if_t w = StoredWsm();
        EXPECT_EQ(w.stat, 1);
        EXPECT_EQ(w.nc_tp, 1);
        Restart();
        Fake().Reset();
    }
}

TEST_F(Device, AlternatingStartModeSwitchesPairingOnEachReset)
{
    // The stored smart-config pairing fits the new start mode as it is.
    Restart(2);
    EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 1);
    std::vector<int> seen;
    for (int i = 0; i < 3; i++) {
        {
            std::lock_guard<std::mutex> lk(S().mu);
            S().resets.clear();
        }
        ASSERT_EQ(kavo_iot_wf_gw_unactive(), 0);
        ASSERT_TRUE(Eventually([] { return !Copy(&Seen::resets).empty(); }, 20000));
        seen.push_back(StoredWsm().nc_tp);
        Restart(2);
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 1, 2}));
    EXPECT_EQ(iot_wf_gw_unactive_custom_mode(1), -1);
}
