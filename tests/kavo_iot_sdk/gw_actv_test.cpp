// Pairing, activation and the cloud start of an unconfigured device against
// the cloud stand-in and mosquitto: the whole road from the user's network
// and token to the MQTT session and back after a restart, the binding
// token's checks, the cloud's answers to activation, the dynamic
// configuration and the summer-time table.
#include "actv_fixture.h"

using namespace actv;

namespace {

bool Has(const std::vector<std::string>& calls, const std::string& c)
{
    return std::find(calls.begin(), calls.end(), c) != calls.end();
}

size_t CountOf(const std::vector<std::string>& calls, const std::string& c)
{
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), c));
}

}  // namespace

TEST_F(Device, PairsActivatesAndComesBackActivatedAfterRestart)
{
    // A factory-fresh device with start_mode 1 waits in smart-config pairing.
    EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 1);
    EXPECT_EQ(get_gw_cntl()->gw_wsm.stat, 0);
    Activate();
    EXPECT_TRUE(Has(Fake().Calls(), "connect net"));
    gw_actv_if_t ai{};
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    EXPECT_STREQ(ai.key, kSecKey);
    EXPECT_STREQ(ai.lckey, kLocalKey);
    gw_wsm_if_t w{};
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    EXPECT_EQ(w.stat, 2);
    EXPECT_STREQ(w.ssid, "net");
    EXPECT_STREQ(w.region, "AY");
    EXPECT_STREQ(w.token, "12345678");
    EXPECT_STREQ(w.reg_key, "ABCD");
    gw_desc_if_t d{};
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    EXPECT_STREQ(d.id, kDevId);
    // The application heard: activated (1), cloud services start (3), online (11).
    ASSERT_TRUE(Eventually([] {
        auto st = Copy(&Seen::status);
        return std::find(st.begin(), st.end(), 11) != st.end();
    }, 20000));
    const auto st = Copy(&Seen::status);
    const auto one = std::find(st.begin(), st.end(), 1);
    const auto three = std::find(st.begin(), st.end(), 3);
    ASSERT_NE(one, st.end());
    ASSERT_NE(three, st.end());
    EXPECT_LT(one - st.begin(), three - st.begin());
    EXPECT_LT(three - st.begin(), std::find(st.begin(), st.end(), 11) - st.begin());
    EXPECT_EQ(CallCount("kavo.device.config.get"), 1u);
    EXPECT_EQ(CallCount("kavo.device.active"), 1u);
    // The data point of the cloud's schema is bound.
    EXPECT_NE(get_dev_dp_cntl(nullptr, 1), nullptr);

    // The next process comes up activated and online without activating again.
    Restart();
    ASSERT_TRUE(Eventually([] { return mqc_get_conn_stat() == 1; }, 60000));
    EXPECT_EQ(get_gw_cntl()->gw_wsm.stat, 2);
    EXPECT_EQ(CallCount("kavo.device.active"), 1u);
    EXPECT_EQ(CallCount("kavo.device.config.get"), 1u);
    EXPECT_GE(mosq_->LogCount("u'" + std::string(kDevId) + "'"), 2);
}

TEST_F(Device, BindingTokenIsCheckedBeforeAnythingChanges)
{
    struct Case {
        const char* token;
        int rc;
        const char* region;
        const char* token8;
        const char* reg_key;
    };
    const Case cases[] = {
        {"AY12345678ABCD", 0, "AY", "12345678", "ABCD"},
        {"EU87654321WXYZ99", 0, "EU", "87654321", "WXYZ"},  // last two dropped
        {"AY12345678ABCDEF1", -1, nullptr, nullptr, nullptr},
        {"AY1234&678ABCD", -2, nullptr, nullptr, nullptr},
        {"AY1234\"678ABCD", -2, nullptr, nullptr, nullptr},
        {"AY1234\xc3\xa9" "78ABCD", -2, nullptr, nullptr, nullptr},
        {"AY12345", -2, nullptr, nullptr, nullptr},
        {"", -2, nullptr, nullptr, nullptr},
    };
    // No cloud steps here: only the asked timers are recorded.
    {
        std::lock_guard<std::mutex> lk(S().mu);
        S().live.clear();
    }
    gw_wsm_if_t& w = get_gw_cntl()->gw_wsm;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        Drain();
        strcpy(w.ssid, "before");
        w.nc_tp = 6;
        memset(w.region, 0, sizeof w.region);
        memset(w.token, 0, sizeof w.token);
        memset(w.reg_key, 0, sizeof w.reg_key);
        const size_t connects = CountOf(Fake().Calls(), "connect after");
        EXPECT_EQ(gw_wifi_user_cfg("after", "pw", c.token), c.rc);
        Drain();
        if (c.rc == 0) {
            EXPECT_STREQ(w.ssid, "after");
            EXPECT_STREQ(w.region, c.region);
            EXPECT_STREQ(w.token, c.token8);
            EXPECT_STREQ(w.reg_key, c.reg_key);
            EXPECT_EQ(CountOf(Fake().Calls(), "connect after"), connects + 1);
        } else {
            // The network in memory, the token and the radio are untouched.
            EXPECT_STREQ(w.ssid, "before");
            EXPECT_STREQ(w.token, "");
            EXPECT_EQ(CountOf(Fake().Calls(), "connect after"), connects);
        }
    }
    EXPECT_EQ(gw_wifi_user_cfg(nullptr, "pw", kToken), -2);
    EXPECT_EQ(gw_wifi_user_cfg("a-name-of-thirty-three-characters", "pw", kToken), -2);
    EXPECT_STREQ(w.ssid, "before");
}

TEST_F(Device, CloudAnswersToActivation)
{
    struct Case {
        const char* name;
        const char* fault;     // for kavo.device.active
        int ext;               // ext_stat at the end
        uint8_t stat;          // gw_wsm stat at the end
        size_t registers;      // register steps asked
        std::vector<uint32_t> retries;  // activation waits asked after the first try
    };
    const Case cases[] = {
        {"unknown device registers again",
         "{\"kind\":\"error\",\"code\":\"DEV_ID_ILLEGAL\",\"times\":1}", 2, 2, 2, {0}},
        {"already bound stops", "{\"kind\":\"error\",\"code\":\"DEVICE_ALREADY_BIND\"}", 8, 1, 1,
         {}},
        // An answer of an unknown kind or one that fails verification says
        // nothing reliable: retried with growing waits, never unbound.
        {"unknown answer backs off",
         "{\"kind\":\"error\",\"code\":\"SOMETHING_ODD\",\"times\":3}", 2, 2, 1,
         {1000, 2000, 4000}},
        {"forged answer backs off", "{\"kind\":\"wrong_sign\",\"times\":2}", 2, 2, 1,
         {1000, 2000}},
        {"unsigned answer is retried", "{\"kind\":\"plain\",\"times\":1}", 2, 2, 1, {1000}},
        {"other failures retry every second",
         "{\"kind\":\"error\",\"code\":\"REMOTE_API_RUN_UNKNOW_FAILED\",\"times\":2}", 2, 2, 1,
         {1000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->Control("faults", std::string("{\"kavo.device.active\":") + c.fault + "}"));
        {
            std::lock_guard<std::mutex> lk(S().mu);
            S().timers.clear();
        }
        const size_t before = CallCount("kavo.device.active");
        ASSERT_EQ(gw_wifi_user_cfg("net", "pw", kToken), 0);
        if (c.stat == 2) {
            ASSERT_TRUE(Eventually([] { return mqc_get_conn_stat() == 1; }, 60000));
        } else {
            ASSERT_TRUE(Eventually([&] { return get_gw_ext_stat() == c.ext; }, 30000));
        }
        Drain();
        EXPECT_EQ(get_gw_ext_stat(), c.ext);
        EXPECT_EQ(get_gw_cntl()->gw_wsm.stat, c.stat);
        EXPECT_EQ(Asked(GW_TM_REGISTER).size(), c.registers);
        auto actv = Asked(GW_TM_ACTIVATE);
        // The first entry is the start after the register step (0 ms).
        ASSERT_FALSE(actv.empty());
        actv.erase(actv.begin());
        EXPECT_EQ(actv, c.retries);
        EXPECT_EQ(CallCount("kavo.device.active") - before, c.retries.size() + 1);
        EXPECT_TRUE(Copy(&Seen::resets).empty()) << "the device was unbound";
        // Back to a fresh device for the next case.
        Halt();
        ASSERT_EQ(kavo_iot_set_gw_prod_info(kUuid, "AuthKey0123456789abcdefABCDEF0xx", nullptr,
                                            nullptr), 0);
        gw_base_if_t bi{};
        strcpy(bi.uuid, kUuid);
        strcpy(bi.auth_key, kAuthKey);
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        gw_actv_reset_for_test();
        Boot();
        ASSERT_EQ(get_gw_cntl()->gw_wsm.stat, 0);
    }
}

TEST_F(Device, TwentiethFailureGivesUp)
{
    // Refusals of another kind first, then of "already bound": whichever
    // kind the twentieth failure is (the switch may come after it: the
    // retries run at once), it gives up with 6.
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.active\":{\"kind\":\"error\",\"code\":"
                                        "\"TOKEN_INVALID\"}}"));
    ASSERT_EQ(gw_wifi_user_cfg("net", "pw", kToken), 0);
    ASSERT_TRUE(Eventually([] { return CallCount("kavo.device.active") >= 19; }, 60000));
    ASSERT_TRUE(sim_->Control("faults", "{\"kavo.device.active\":{\"kind\":\"error\",\"code\":"
                                        "\"DEVICE_ALREADY_BIND\"}}"));
    ASSERT_TRUE(Eventually([] { return get_gw_ext_stat() == GW_EXT_REG_GIVEN_UP; }, 60000));
    Drain();
    EXPECT_EQ(CallCount("kavo.device.active"), 20u);
    EXPECT_EQ(get_gw_cntl()->gw_wsm.stat, 1);
}

TEST_F(Device, BadConfigAndActivationAnswersStoreNothing)
{
    struct Case {
        const char* name;
        const char* faults;
        const char* api;  // the step that stops
    };
    const Case cases[] = {
        {"config without mediaMqttUrl",
         "{\"kavo.device.config.get\":{\"result_drop\":[\"mediaMqttUrl\"]}}",
         "kavo.device.config.get"},
        {"activation without secKey", "{\"kavo.device.active\":{\"result_drop\":[\"secKey\"]}}",
         "kavo.device.active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->Control("faults", c.faults));
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        ASSERT_EQ(gw_wifi_user_cfg("net", "pw", kToken), 0);
        ASSERT_TRUE(Eventually([&] { return CallCount(c.api) >= 1; }, 30000));
        SleepMs(300);
        Drain();
        gw_actv_if_t ai{};
        ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
        EXPECT_STREQ(ai.key, "");
        EXPECT_STREQ(ai.mqm_url, "");
        gw_desc_if_t d{};
        ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
        EXPECT_STREQ(d.id, "");
        EXPECT_NE(get_gw_cntl()->gw_wsm.stat, 2);
    }
    // A missing member of the URL configuration is retried; a missing key
    // of the activation stops it.
    EXPECT_EQ(CallCount("kavo.device.active"), 1u);
}

TEST_F(Device, DynamicConfigurationStoresTheTimeZone)
{
    Activate();
    ASSERT_TRUE(sim_->Control("fixture", "{\"dynamic_config\":{\"config\":{\"stdTimeZone\":"
                                         "\"+08:00\"},\"ackId\":\"ack7\"}}"));
    gw_actv_if_t& ai = get_gw_cntl()->gw_ai;
    strcpy(ai.s_time_z, "[[1,2]]");
    __gw_ug_cfg_cb(nullptr);
    gw_actv_if_t stored{};
    ASSERT_EQ(wd_gw_actv_if_read(&stored), 0);
    EXPECT_STREQ(stored.time_z, "+08:00");
    EXPECT_STREQ(stored.s_time_z, "[[1,2]]");
    IotJson log = Log();
    auto acks = Calls(log.get(), "kavo.device.dynamic.config.ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(IotJsonText(cJSON_GetObjectItem(acks[0], "body")).find("ack7"), std::string::npos);
    // Not restarted after a success.
    EXPECT_TRUE(Asked(GW_TM_DYN_CFG).size() == 1u);  // the start of the cloud services
}

TEST(SummerTime, TableOfAtMostSixIntervals)
{
    struct Case {
        const char* text;
        int rc;
    };
    const Case cases[] = {
        {"[[100,200],[300,400]]", 0},
        {"[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12]]", 0},
        {"[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]", -2},
        {"[[1,2],", -802},
        {"", -2},
    };
    ASSERT_EQ(gw_load_sum_time_zone_tbl("[[1000,2000]]"), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(gw_load_sum_time_zone_tbl(c.text), c.rc) << c.text;
    }
    EXPECT_EQ(gw_load_sum_time_zone_tbl(nullptr), -2);
    // The refused seven-interval table left the last good one in place.
    ASSERT_EQ(gw_load_sum_time_zone_tbl("[[1000,2000]]"), 0);
    EXPECT_EQ(gw_load_sum_time_zone_tbl("[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]"), -2);
    EXPECT_EQ(uni_is_in_summer_time(1500), 1);
    uni_set_summer_time_table(nullptr, 0);
}
