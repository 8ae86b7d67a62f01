// The SDK facade's start-up in a process of its own (the platform start-up
// runs once per process): the order and the stop at a missing storage
// path, the database key kept in the board's key store, the services it
// starts, the banner, the sub-device stubs and the TLS mode setter.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "iot_com_api.h"
#include "kavo_iot_api.h"
#include "kavo_tls.h"
#include "kv_test_util.h"
#include "log_serv.h"
#include "sim_root.h"
#include "uni_log.h"
#include "work_queue.h"
#include "ws_db_gw.h"

namespace {

// The SDK's log thread outlives main() and may still hand a line to the
// sink while the process exits, so the sink's store is never destroyed.
std::mutex& g_mu = *new std::mutex;
std::vector<std::string>& g_lines = *new std::vector<std::string>;

void Capture(const char* line, FILE*)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.emplace_back(line);
}

int Count(const std::string& text)
{
    std::lock_guard<std::mutex> lk(g_mu);
    int n = 0;
    for (const auto& l : g_lines) n += l.find(text) != std::string::npos;
    return n;
}

std::atomic<int> g_work{0};

// The capture sink, added once per process.
void Listen()
{
    static const bool added = (LogAddUserSink(Capture), true);
    (void)added;
}

}  // namespace

TEST(Facade, StartsTheServicesInOrderAndStopsWithoutAStoragePath)
{
    SimRoot root;
    ScratchDir store;
    kavo_iot_init_param_t rec{};
    strcpy(rec.platform, "arm-linux-gnueabihf");
    strcpy(rec.storage, store.path().c_str());

    // No path: the platform (the logger among it) is up, no database.
    EXPECT_EQ(kavo_iot_init_params(nullptr, &rec), -2);
    Listen();
    uint8_t* v = nullptr;
    uint32_t len = 0;
    EXPECT_NE(wd_common_read("anything", &v, &len), 0);
    EXPECT_FALSE(std::filesystem::exists(store.path() + "kavo_user.db"));
    EXPECT_EQ(kx_work_queue_add([](void*) { g_work++; }, nullptr), -1);  // not started

    // With the path the same call goes on where it stopped.
    ASSERT_EQ(kavo_iot_init_params(store.path().c_str(), &rec), 0);
    EXPECT_EQ(Count("init fs. Path: " + store.path()), 1);
    const uint8_t val[] = "v1";
    EXPECT_EQ(wd_common_write("probe", val, sizeof val), 0);
    EXPECT_NE(log_serv_get_msg_id(), 0);
    EXPECT_EQ(kx_work_queue_add([](void*) { g_work++; }, nullptr), 0);

    // The key: 16 random bytes kept in the board's key store; the same
    // database opens with it again.
    const std::string key = root.read("/keystore/" KAVO_IOT_DB_KEY_ENTRY);
    ASSERT_EQ(key.size(), 16u);
    ws_db_deinit();
    ASSERT_EQ(ws_db_init(store.path().c_str(), reinterpret_cast<const uint8_t*>(key.data()), 16),
              0);
    ASSERT_EQ(wd_common_read("probe", &v, &len), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(v), "v1");
    wd_common_free_data(v);

    EXPECT_STREQ(kavo_iot_get_sdk_info(),
                 "< IPC SDK Version:4.8.9 >\r\n"
                 "< IOT SDK Version:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0 >\r\n"
                 "< ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >\r\n"
                 "< BUILD AT:2021_05_26_17_58_12 BY linux_wifi_wired FOR arm-linux-gnueabihf >\r\n");

    // Sub-device functions are stubs that say so.
    EXPECT_EQ(kavo_iot_gw_unbind_dev("sub1"), -1);
    EXPECT_EQ(kavo_iot_fresh_dev_hb("sub1"), -1);
    EXPECT_EQ(kavo_iot_get_dev_if("sub1"), nullptr);
    EXPECT_EQ(Count("ENABLE_SUBDEVICE is not enabled when build"), 3);
    // A DP the device does not have.
    EXPECT_EQ(kavo_iot_get_dp_prop_value(nullptr, 200), nullptr);
    // Verification cannot be lowered through the internal API.
    EXPECT_EQ(iot_tls_set_verify_mode(0), KAVO_TLS_VERIFY_REQUIRED);
    EXPECT_EQ(iot_tls_set_verify_mode(1), KAVO_TLS_VERIFY_REQUIRED);
    log_serv_reset_for_test();
    ws_db_deinit();
}

TEST(Facade, ForwardsToTheActivationAndTheUpgrade)
{
    Listen();
    // The token binding's own checks answer (nothing is posted).
    EXPECT_EQ(iot_gw_user_token_bind(nullptr), -2);
    EXPECT_EQ(iot_gw_user_token_bind("AY12345678abcdXYZ"), -1);
    EXPECT_EQ(get_gw_cntl()->gw_wsm.token[0], '\0');
    // The versions sync request raises the flag the sync clears.
    get_gw_cntl()->ver_sync = 0;
    iot_gw_if_sync_request();
    EXPECT_EQ(get_gw_cntl()->ver_sync, 1);
    // The version update is the upgrade's: it refuses before the device
    // start.
    EXPECT_EQ(kavo_iot_gw_version_update(0, "1.0.2"), -1);
    get_gw_cntl()->ver_sync = 0;
}
