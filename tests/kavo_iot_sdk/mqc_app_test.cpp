// The device MQTT application against mosquitto (the device user may use
// its own topics only) with the cloud played by mosquitto_pub/mosquitto_sub
// and the cloud's payload encoder (tools/cloudsim/payload.py): the session's
// credentials, acknowledgement before the command, the messages that must
// be dropped, the remote reset, the handler table, the wake-up packet and
// the cloud's answer to repeated refusals (tools/cloudsim).
#include <gtest/gtest.h>

#include "mqc_fixture.h"

// Brings the device online, lets the played cloud publish JSON bodies and compares what comes out
// at the other end: the commands, resets and counters that the callbacks record in S(), and the
// log lines kept in Rec(). Delivery is asynchronous, so results are polled with Eventually. Where
// messages must be dropped, an acceptable one is sent last, and its arrival shows that the earlier
// ones have been dealt with. The wake-up packet and the denial callback are called directly,
// without a session.
TEST_F(MqcApp, AcknowledgesBeforeTheCommandReachesTheEngine)
{
    Online();
    // The broker took the device id as client and user and the MD5 password.
    EXPECT_GE(mosq_.LogCount("New client connected from 127.0.0.1:"), 1);
    EXPECT_GE(mosq_.LogCount("as " + kId), 1);
    EXPECT_GE(mosq_.LogCount("u'" + kId + "'"), 1);
    Publish({"{\"protocol\":5,\"t\":1,\"data\":{\"dps\":{\"1\":true}},\"ackId\":\"42\"}"}, 100);
    ASSERT_TRUE(Eventually([] { return Cmds() == 1; }, 20000));
    EXPECT_EQ(S().cmds[0], "{\"dps\":{\"1\":true}}");
    // Index gives -1 for an absent line, so a missing acknowledgement would satisfy the comparison
    // below without the check that follows.
    const int ack = Rec().Index("Send MQTT Msg.P:26");
    ASSERT_GE(ack, 0);
    EXPECT_LT(ack, Rec().Index("engine got 1"));
    std::vector<std::string> got;
    ASSERT_TRUE(Eventually([&] {
        got = Received();
        return !got.empty();
    }, 20000));
    ASSERT_EQ(got.size(), 1u);
    // A decoded line is the topic, one separator and the body; the topic has 24 characters here,
    // so the JSON starts at offset 25.
    IotJson doc(cJSON_Parse(got[0].substr(kOut.size() + 1).c_str()));
    ASSERT_TRUE(doc) << got[0];
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "protocol")->valueint, 26);
    EXPECT_EQ(IotJsonText(cJSON_GetObjectItem(doc.get(), "data")), "{\"ackId\":\"42\"}");
}

TEST_F(MqcApp, SecureUrlConnectsOverTls)
{
    const std::string pem = ReadFile(TestPki().ca_pem);
    ASSERT_EQ(kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()), 0);
    gw_actv_if_t& ai = get_gw_cntl()->gw_ai;
    // mq_url still holds the plain address from StoreActivatedDevice, so the log checks below show
    // that the secure address is taken when both are set.
    snprintf(ai.mqs_url, sizeof ai.mqs_url, "localhost:%d", mosq_.tls_port());
    Online();
    // The device reached the broker on its TLS listener.
    EXPECT_GE(mosq_.LogCount("on port " + std::to_string(mosq_.tls_port())), 1);
    EXPECT_NE(Rec().Index("MQTT Protocol URL:localhost Port:" + std::to_string(mosq_.tls_port())), -1);
    Publish({"{\"protocol\":5,\"t\":1,\"data\":{\"dps\":{\"2\":3}}}"}, 800);
    ASSERT_TRUE(Eventually([] { return Cmds() == 1; }, 20000));
    kavo_tls_set_root_ca(nullptr, 0);
}

TEST_F(MqcApp, DropsWhatMustNotReachTheEngine)
{
    Online();
    const std::string good = "{\"protocol\":5,\"t\":1,\"data\":{\"dps\":{\"1\":false}}}";
    Publish({
                "{\"t\":1,\"data\":{\"dps\":{\"1\":true}}}",               // no protocol
                "{\"protocol\":5,\"data\":{\"dps\":{\"1\":true}}}",        // no t
                "{\"protocol\":5,\"t\":1}",                                // no data
                "{\"protocol\":5,\"t\":1,\"data\":{\"x\":1}}",             // no dps
                "{\"protocol\":77,\"t\":1,\"data\":{}}",                   // no handler
                "{\"protocol\":5,\"t\":1,\"data\":{\"dps\":{\"1\":true}}}",  // broken CRC
                "not json",
                good,
            },
            200, {5});
    ASSERT_TRUE(Eventually([] { return Cmds() >= 1; }, 20000));
    // Of the eight bodies only the last sets dps 1 to false, so comparing the whole list shows
    // both that it came and that nothing else did.
    EXPECT_EQ(S().cmds, std::vector<std::string>{"{\"dps\":{\"1\":false}}"});
    EXPECT_EQ(Rec().Count("param is no correct"), 3);
    EXPECT_EQ(Rec().Count("crc check fails"), 1);
    // The same payload again (a replay) is dropped; while the device
    // upgrades everything is.
    const std::string file = mosq_.dir() + "/msg207";
    // Publish numbered its bodies from 200, so the eighth has sequence 207 and its payload lies in
    // msg207. Sending that file again repeats sequence and CRC exactly.
    ASSERT_TRUE(mosq_.Pub(kIn, "-q 1 -f " + file));
    ASSERT_TRUE(Eventually([] { return Rec().Count("pcmcd check fails") == 1; }, 20000));
    set_gw_ext_stat(GW_EXT_UPGRADING);
    Publish({good}, 300);
    ASSERT_TRUE(Eventually([] { return Rec().Count("gateway at upgrade status") == 1; }, 20000));
    set_gw_ext_stat(GW_EXT_NORMAL);
    // Sequence 300 was dropped for the upgrade status, so a fresh number is used here; the
    // unchanged counts below show that neither was taken for a replay.
    Publish({good}, 301);
    ASSERT_TRUE(Eventually([] { return Cmds() >= 2; }, 20000));
    EXPECT_EQ(Cmds(), 2u);
    EXPECT_EQ(Rec().Count("pcmcd check fails"), 1);
    EXPECT_EQ(Rec().Count("gateway at upgrade status"), 1);
}

TEST_F(MqcApp, DeclinedUpgradeLeavesTheDeviceTakingCommands)
{
    Online();
    // DeclineUpgrade returns -1, and the command sent right behind the offer gets through only if
    // the status is normal when it is handled.
    Publish({"{\"protocol\":15,\"t\":1,\"data\":{\"firmwareType\":0}}",
             "{\"protocol\":5,\"t\":1,\"data\":{\"dps\":{\"1\":true}}}"},
            400);
    ASSERT_TRUE(Eventually([] { return Cmds() == 1; }, 20000));
    EXPECT_EQ(S().upgrades, 1);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
}

TEST_F(MqcApp, RemoteFactoryResetUnregisters)
{
    Online();
    Publish({"{\"protocol\":11,\"t\":1,\"data\":{},\"type\":\"Reset_Factory\"}"}, 500);
    ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> lk(S().mu);
        return !S().resets.empty();
    }, 20000));
    EXPECT_EQ(S().resets, std::vector<int>{3});
    // StoreActivatedDevice wrote stat 2, nc_tp 6 and the ssid "home", so each value below is a
    // change. The record is read as soon as the callback has been seen, so it must be written
    // before the callback runs.
    gw_wsm_if_t w{};
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    EXPECT_EQ(w.stat, 0);
    EXPECT_EQ(w.nc_tp, 1);  // start_mode 1: smart config first
    EXPECT_EQ(w.ssid[0], '\0');
}

TEST_F(MqcApp, SummerTimeTableIsStoredAndTakesEffect)
{
    Online();
    uni_set_summer_time_table(nullptr, 0);
    EXPECT_EQ(uni_is_in_summer_time(1750000000), 0);
    // 1750000000 lies inside the interval and 1770000000 ten million seconds past its end, so the
    // two queries tell a working table from one that answers 1 for any time.
    Publish({"{\"protocol\":41,\"t\":1,\"data\":{\"dstIntervals\":[[1740000000,1760000000]]}}"},
            900);
    ASSERT_TRUE(Eventually([] { return uni_is_in_summer_time(1750000000) == 1; }, 20000));
    EXPECT_EQ(uni_is_in_summer_time(1770000000), 0);
    gw_actv_if_t ai{};
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    EXPECT_STREQ(ai.s_time_z, "[[1740000000,1760000000]]");
    uni_set_summer_time_table(nullptr, 0);
}

TEST_F(MqcApp, HandlerTableHoldsTwentyAndTheFirstRegisteredWins)
{
    Online();
    // 7 camera handlers and 9 built-in ones are in.
    EXPECT_EQ(mqc_app_register_cb(5, Duplicate), 0);
    // Sixteen handlers were in, so the second one for protocol 5 took slot 17 and 900 to 902 take
    // 18 to 20; 903 would be the 21st and gets -2.
    EXPECT_EQ(mqc_app_register_cb(900, Camera), 0);
    EXPECT_EQ(mqc_app_register_cb(901, Camera), 0);
    EXPECT_EQ(mqc_app_register_cb(902, Camera), 0);
    EXPECT_EQ(mqc_app_register_cb(903, Camera), -2);
    Publish({"{\"protocol\":5,\"t\":1,\"data\":{\"dps\":{\"1\":true}}}"}, 600);
    ASSERT_TRUE(Eventually([] { return Cmds() == 1; }, 20000));
    EXPECT_EQ(S().dups, 0);
}

TEST(MqcAppPacket, WakeupPacketCarriesTheLocalKeyCrc)
{
    gw_cntl_reset_for_test();
    gw_cntl_set_keys(kId.c_str(), kSecKey, kLocalKey);
    uint8_t buf[16] = {};
    // The packet takes 9 bytes, so 8 is the largest capacity that must be refused. len is the
    // capacity on entry and the length written on return.
    uint32_t len = 8;
    EXPECT_EQ(mqc_get_wakeup_data(buf, &len), -2);
    len = sizeof buf;
    ASSERT_EQ(mqc_get_wakeup_data(buf, &len), 0);
    ASSERT_EQ(len, 9u);
    const std::string want =
        "3007000177" + Py("import zlib;print(\"%08x\" % zlib.crc32(b\"" + std::string(kLocalKey) +
                          "\"),end=\"\")");
    EXPECT_EQ(ToHex(buf, len), want);
    char pw[17];
    mqc_make_password(kSecKey, pw);
    EXPECT_EQ(std::string(pw), Py("import hashlib;print(hashlib.md5(b\"" + std::string(kSecKey) +
                                  "\").hexdigest()[8:24],end=\"\")"));
}

TEST_F(MqcApp, ThirdDenialAsksTheCloudAndUnregistersARemovedDevice)
{
    CloudSim sim;
    ASSERT_TRUE(sim.Start(std::string("{\"devices\":[{\"uuid\":\"uuid0001\",\"auth_key\":\"x\","
                                      "\"devId\":\"") + kId + "\",\"secKey\":\"" + kSecKey +
                          "\",\"localKey\":\"" + kLocalKey + "\"}],"
                          "\"faults\":{\"kavo.device.delete.status.get\":{\"kind\":\"error\","
                          "\"code\":\"DEVICE_HAS_RESET_FACTORY\"}}}"));
    const std::string pem = ReadFile(sim.ca_pem());
    ASSERT_EQ(kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1), 0);
    snprintf(get_gw_cntl()->gw_ai.h_url, sizeof get_gw_cntl()->gw_ai.h_url, "%s/d.json",
             sim.https_base().c_str());
    __mqc_conn_deny_cb(1);
    __mqc_conn_deny_cb(2);
    EXPECT_EQ(sim.Requests().find("delete.status"), std::string::npos);
    __mqc_conn_deny_cb(3);
    // The request is looked for right after the call returns, so the query has to run inside the
    // callback; the reset is waited for instead.
    EXPECT_NE(sim.Requests().find("kavo.device.delete.status.get"), std::string::npos);
    ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> lk(S().mu);
        return !S().resets.empty();
    }, 20000));
    EXPECT_EQ(S().resets, std::vector<int>{3});
    kavo_tls_set_root_ca(nullptr, 0);
}

TEST_F(MqcApp, StaleMessageIsDroppedOnceTheClockIsSynced)
{
    Online();
    uni_set_posix_time(1800000000, 1);
    // Read back after the change rather than reusing the constant, since the clock goes on; the
    // stale body is 100 million seconds behind it.
    const std::string now = std::to_string(uni_get_posix_time());
    Publish({"{\"protocol\":5,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}}}",
             "{\"protocol\":5,\"t\":" + now + ",\"data\":{\"dps\":{\"1\":false}}}"},
            700);
    ASSERT_TRUE(Eventually([] { return Cmds() >= 1; }, 20000));
    EXPECT_EQ(S().cmds, std::vector<std::string>{"{\"dps\":{\"1\":false}}"});
    EXPECT_EQ(Rec().Count("stale message"), 1);
}
