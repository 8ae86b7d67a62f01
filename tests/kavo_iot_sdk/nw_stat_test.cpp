// Network status over a double of the application's Wi-Fi hooks, with the
// device's own MQTT session against mosquitto for the online rows: every
// row of the status table and its class, the change-only poll (whose first
// report comes even for code 0), the connection codes, and the "router"
// log sequence left when the station is lost while online.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_wifi_hal.h"
#include "gw_nw_stat.h"
#include "mqc_fixture.h"
#include "smart_frame.h"

namespace {

// Sets the inputs of the status calculation, namely the ext status, nc_tp and the Wi-Fi mode and
// station state of the double, and compares the code and class that come out. The online cases use
// a real session on the fixture's broker. OnCode and OnSeqError are handed to the status module as
// callbacks and record in Nw(), whose mutex the tests share with them.
struct NwSeen {
    std::mutex mu;
    std::vector<int> codes;
    std::vector<std::string> seqs;  // "name prev->new"
};
NwSeen& Nw()
{
    static NwSeen* n = std::make_unique<NwSeen>().release();
    return *n;
}

void OnCode(uint8_t code)
{
    std::lock_guard<std::mutex> lk(Nw().mu);
    Nw().codes.push_back(code);
}

std::vector<int> Codes()
{
    std::lock_guard<std::mutex> lk(Nw().mu);
    return Nw().codes;
}

void OnSeqError(log_seq_t* ls, TIME_T, uint8_t)
{
    int before = -1;
    // The record with id 10 holds the code before the change and last_err with id 11 the new one;
    // -1 stands for a missing one, so "router 7->5" needs both.
    for (const ls_data_t& r : ls->records) {
        if (r.id == 10) before = r.value.val;
    }
    std::lock_guard<std::mutex> lk(Nw().mu);
    Nw().seqs.push_back(std::string(ls->name) + " " + std::to_string(before) + "->" +
                        std::to_string(ls->last_err.id == 11 ? ls->last_err.value.val : -1));
}

class NwStat : public MqcApp {
 protected:
    void SetUp() override
    {
        MqcApp::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so it has to be
        // looked for here.
        if (HasFatalFailure()) return;
        Fake().Reset();
        gw_nw_stat_reset_for_test();
        gw_nw_stat_set_log_err_cb(OnSeqError);
        {
            std::lock_guard<std::mutex> lk(Nw().mu);
            Nw().codes.clear();
            Nw().seqs.clear();
        }
        mqc_app_hooks_t hooks{};
        sf_fill_mqc_hooks(&hooks);
        hooks.dev_cmd = EngineCmd;
        mqc_app_set_hooks(&hooks);
    }
    void TearDown() override
    {
        MqcApp::TearDown();
        gw_nw_stat_reset_for_test();
        gw_nw_stat_set_log_err_cb(nullptr);
    }
};

struct Row {
    uint8_t ext;
    int mode;
    uint8_t nc_tp;
    int station;
    int code;
    int cls;
};

void Check(const std::vector<Row>& rows)
{
    for (const Row& r : rows) {
        SCOPED_TRACE("ext " + std::to_string(r.ext) + " mode " + std::to_string(r.mode) +
                     " nc_tp " + std::to_string(r.nc_tp) + " station " +
                     std::to_string(r.station));
        set_gw_ext_stat(r.ext);
        get_gw_cntl()->gw_wsm.nc_tp = r.nc_tp;
        {
            std::lock_guard<std::mutex> lk(Fake().mu);
            Fake().mode = r.mode;
            Fake().station = r.station;
        }
        // No row expects 0xEE (238), so a call that returned 0 without writing a code would be
        // noticed.
        uint8_t code = 0xEE;
        ASSERT_EQ(get_wf_gw_nw_status(&code), 0);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(gw_get_nw_class(), r.cls);
    }
}

TEST_F(NwStat, EveryRowOfTheStatusTable)
{
    // Rows that differ in one input show what it decides: with ext 2 and nc_tp 6, mode 2 gives
    // code 6 with an address and 5 without one, and ext 7 gives 10 while offline but 7 once the
    // session is up.
    const int up = WSS_GOT_IP;
    // MQTT offline.
    Check({
        {0, 2, 6, up, 2, 1},  {6, 2, 6, up, 9, 2},  {8, 2, 6, up, 13, 2},
        {2, 0, 6, up, 0, 0},  {2, 2, 0, up, 0, 0},  {2, 2, 1, up, 1, 0},
        {2, 1, 6, up, 1, 0},  {2, 3, 2, up, 2, 1},  {2, 4, 2, 0, 2, 1},
        {2, 3, 6, up, 3, 1},  {2, 4, 6, up, 4, 1},  {2, 2, 6, up, 6, 1},
        {7, 2, 6, up, 10, 2}, {2, 4, 6, 0, 3, 1},   {2, 2, 6, 0, 5, 0},
    });
    set_gw_ext_stat(GW_EXT_NORMAL);
    Fake().mode = WWM_STATION;
    Fake().station = up;
    Online();
    Check({{2, 4, 6, up, 8, 2}, {2, 2, 6, up, 7, 2}, {7, 2, 6, up, 7, 2}});
    set_gw_ext_stat(GW_EXT_NORMAL);
    // The hooks' errors come back; the class is then 0.
    Fake().read_error = -7;
    uint8_t code = 0;
    EXPECT_EQ(get_wf_gw_nw_status(&code), -7);
    EXPECT_EQ(gw_get_nw_class(), 0);
    // The hook error is still set, so -2 shows that the null pointer is refused ahead of it.
    EXPECT_EQ(get_wf_gw_nw_status(nullptr), -2);
}

TEST_F(NwStat, LosingTheStationWhileOnlineLeavesOneRouterSequence)
{
    Online();
    uint8_t code = 0;
    ASSERT_EQ(get_wf_gw_nw_status(&code), 0);
    ASSERT_EQ(code, 7);
    Fake().station = 0;
    ASSERT_EQ(get_wf_gw_nw_status(&code), 0);
    EXPECT_EQ(code, 5);
    // Read again without a change: a second sequence would show up in the list below.
    ASSERT_EQ(get_wf_gw_nw_status(&code), 0);
    EXPECT_EQ(code, 5);
    std::lock_guard<std::mutex> lk(Nw().mu);
    EXPECT_EQ(Nw().seqs, std::vector<std::string>{"router 7->5"});
}

TEST_F(NwStat, PollReportsChangesFromTheFirstCodeOn)
{
    EXPECT_EQ(kavo_iot_reg_get_wf_nw_stat_cb_params(nullptr, 1), -2);
    Fake().mode = WWM_LOWPOWER;
    ASSERT_EQ(kavo_iot_reg_get_wf_nw_stat_cb_params(OnCode, 1), 0);
    ASSERT_TRUE(Eventually([] { return !Codes().empty(); }, 20000));
    // A poll that took 0 as its starting value would see no change and report nothing here.
    EXPECT_EQ(Codes()[0], 0);
    Fake().mode = WWM_STATION;
    Online();
    ASSERT_TRUE(Eventually([] {
        const std::vector<int> c = Codes();
        return std::find(c.begin(), c.end(), 7) != c.end();
    }, 20000));
    // One copy serves the three counts. Other codes may come in between, such as 6 for a station
    // with an address but no session yet, so they are not counted.
    const std::vector<int> c = Codes();
    EXPECT_EQ(std::count(c.begin(), c.end(), 0), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), 11), 1);  // the connection itself
    EXPECT_EQ(std::count(c.begin(), c.end(), 7), 1);
}

}  // namespace
