// The Wi-Fi adapter over a test double of the application's hooks: null
// arguments never reach a hook, and a directed scan from low-power or
// sniffer mode returns the radio to where it was (the sniffer on the
// callback it had).
#include <gtest/gtest.h>

#include "fake_wifi_hal.h"
#include "wf_basic_intf.h"

namespace {

void Frames(const uint8_t*, uint16_t) {}
void OtherFrames(const uint8_t*, uint16_t) {}

TEST(WifiAdapter, DirectedScanReturnsTheRadioToItsMode)
{
    struct Case {
        const char* name;
        int start_mode;
        std::vector<std::string> calls;
        int end_mode;
    };
    const Case cases[] = {
        {"station", WWM_STATION, {"scan home in mode 2"}, WWM_STATION},
        {"low power", WWM_LOWPOWER, {"mode 2", "scan home in mode 2", "mode 0"}, WWM_LOWPOWER},
        {"sniffer",
         WWM_SNIFFER,
         {"sniffer 0", "mode 2", "scan home in mode 2", "mode 1", "sniffer 1"},
         WWM_SNIFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().Reset();
        ASSERT_EQ(0, wf_sniffer_set(1, OtherFrames));
        ASSERT_EQ(0, wf_sniffer_set(1, Frames));  // the last one given counts
        Fake().Reset();
        Fake().mode = c.start_mode;
        AP_IF_S* ap = nullptr;
        ASSERT_EQ(0, wf_assign_ap_scan("home", &ap));
        EXPECT_NE(nullptr, ap);
        EXPECT_EQ(c.calls, Fake().Calls());
        EXPECT_EQ(c.end_mode, Fake().mode);
        if (c.start_mode == WWM_SNIFFER) {
            EXPECT_EQ(&Frames, Fake().sniffer);
        }
    }
}

TEST(WifiAdapter, NullArgumentsNeverReachTheHooks)
{
    Fake().Reset();
    AP_IF_S* ap = nullptr;
    uint32_t n = 0;
    uint8_t b = 0;
    int st = 0;
    int8_t rssi = 0;
    WF_WK_MD_E mode;
    EXPECT_EQ(-2, wf_assign_ap_scan(nullptr, &ap));
    EXPECT_EQ(-2, wf_assign_ap_scan("home", nullptr));
    EXPECT_EQ(-2, wf_all_ap_scan(nullptr, &n));
    EXPECT_EQ(-2, wf_all_ap_scan(&ap, nullptr));
    EXPECT_EQ(-2, wf_release_ap(nullptr));
    EXPECT_EQ(-2, wf_get_cur_channel(nullptr));
    EXPECT_EQ(-2, wf_get_ip(WF_STATION, nullptr));
    EXPECT_EQ(-2, wf_get_mac(WF_STATION, nullptr));
    EXPECT_EQ(-2, wf_set_mac(WF_STATION, nullptr));
    EXPECT_EQ(-2, wf_wk_mode_get(nullptr));
    EXPECT_EQ(-2, wf_station_get_conn_ap_rssi(nullptr));
    EXPECT_EQ(-2, wf_station_stat_get(nullptr));
    EXPECT_EQ(-2, wf_ap_start(nullptr));
    EXPECT_TRUE(Fake().Calls().empty());
    // The reads reach the hooks and give their results.
    EXPECT_EQ(0, wf_get_cur_channel(&b));
    EXPECT_EQ(6, b);
    EXPECT_EQ(0, wf_station_stat_get(&st));
    EXPECT_EQ(WSS_GOT_IP, st);
    EXPECT_EQ(0, wf_station_get_conn_ap_rssi(&rssi));
    EXPECT_EQ(100, rssi);
    Fake().read_error = -7;
    EXPECT_EQ(-7, wf_wk_mode_get(&mode));
    EXPECT_EQ(-7, wf_assign_ap_scan("home", &ap));
}

}  // namespace
