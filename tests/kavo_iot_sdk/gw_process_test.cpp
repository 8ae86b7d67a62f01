// The device as the next process sees it: one process pairs and activates
// the device and ends, a second one starts from the same database and must
// come up activated and online without asking the cloud to activate again.
// Both are this test binary in a process of its own, run against the cloud
// stand-in and the broker of the test that starts them.
#include <limits.h>
#include <unistd.h>

#include "actv_fixture.h"

using namespace actv;

namespace {

const uint8_t kChildDbKey[16] = {1, 6, 1, 8, 0, 3, 3, 9, 8, 8, 7, 4, 9, 8, 9, 4};

std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

// The phase runs in a child process: the peers are the parent's.
class DeviceProcess : public Device {
 protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override {}
    void TearDown() override {}
};

}  // namespace

// One phase of the device process ("pair" or "resume"), run by the test below.
TEST_F(DeviceProcess, DISABLED_Phase)
{
    const std::string phase = Env("ACTV_PHASE");
    ASSERT_TRUE(phase == "pair" || phase == "resume") << phase;
    StartSdkServices();
    CloudSim sim;
    ASSERT_TRUE(sim.Attach(Env("ACTV_SIM_DIR"), Env("ACTV_SIM_HOST"), Env("ACTV_SIM_CA")));
    const std::string pem = ReadFile(sim.ca_pem());
    kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1);
    http_set_region_doc_url((sim.https_base() + "/d.json").c_str());
    ASSERT_EQ(ws_db_init(Env("ACTV_DB_DIR").c_str(), kChildDbKey, 16), 0);
    {
        std::lock_guard<std::mutex> lk(S().mu);
        S().live = {GW_TM_GET_URL_CFG, GW_TM_REGISTER, GW_TM_ACTIVATE};
    }
    gw_cntl_set_tm_starter(Starter);
    if (phase == "pair") {
        gw_base_if_t bi{};
        strcpy(bi.uuid, kUuid);
        strcpy(bi.auth_key, kAuthKey);
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        Boot();
        ASSERT_EQ(get_gw_cntl()->gw_wsm.stat, 0);
        Activate();
    } else {
        Boot();
        ASSERT_TRUE(Eventually([] { return mqc_get_conn_stat() == 1; }, 60000));
        EXPECT_EQ(get_gw_cntl()->gw_wsm.stat, 2);
        EXPECT_STREQ(get_gw_cntl()->gw_ai.key, kSecKey);
        const auto st = Copy(&Seen::status);
        EXPECT_NE(std::find(st.begin(), st.end(), 3), st.end());
        EXPECT_EQ(std::find(st.begin(), st.end(), 1), st.end()) << "activated again";
    }
    Halt();
    gw_cntl_set_tm_starter(nullptr);
    http_set_region_doc_url(nullptr);
    kavo_tls_set_root_ca(nullptr, 0);
    ws_db_deinit();
}

TEST_F(Device, ActivationSurvivesAProcessRestart)
{
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ScratchDir child_db;
    for (const char* phase : {"pair", "resume"}) {
        SCOPED_TRACE(phase);
        const std::string cmd = std::string("ACTV_PHASE=") + phase +
                                " ACTV_DB_DIR=" + child_db.path() + " ACTV_SIM_DIR=" +
                                sim_->dir() + " ACTV_SIM_HOST=" + sim_->host() +
                                " ACTV_SIM_CA=" + sim_->ca_pem() + " " + self +
                                " --gtest_also_run_disabled_tests"
                                " --gtest_filter=DeviceProcess.DISABLED_Phase";
        int st = -1;
        const std::string out = RunPeer(cmd, {}, &st);
        ASSERT_EQ(st, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    }
    EXPECT_EQ(CallCount("kavo.device.config.get"), 1u);
    EXPECT_EQ(CallCount("kavo.device.active"), 1u);
    EXPECT_GE(mosq_->LogCount("u'" + std::string(kDevId) + "'"), 2);
}
