// The cloud timers against the stand-in (timers, count, timer logs) with
// the device online over mosquitto, the cloud's clock moved to the day and
// time of each case and the SDK's clock moved a tick at a time: paged
// fetch, the weekday mask and the one-shot date, the stored copy after a
// restart, the fetch asked for by protocol 13, the count limit and
// malformed timers, and the timer log left out during an upgrade.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>

#include "dev_cntl.h"
#include "fake_wifi_hal.h"
#include "gw_actv.h"
#include "gw_nw_stat.h"
#include "iot_httpc.h"
#include "mqc_fixture.h"
#include "shifted_clock.h"
#include "smart_frame.h"
#include "timer_task.h"
#include "work_queue.h"
#include "ws_db_gw.h"

namespace {

struct Fired {
    std::mutex mu;
    std::vector<std::string> cmds;  // "src<type> <dp>:<value>"
};
Fired& F()
{
    static Fired* f = std::make_unique<Fired>().release();
    return *f;
}

void ObjCb(const void* p)
{
    const auto* l = static_cast<const DpCmdList*>(p);
    std::string s = "src" + std::to_string(l->cmd_tp);
    for (uint32_t i = 0; i < l->dps_cnt; i++) {
        s += " " + std::to_string(l->dps[i].dpid) + ":" + std::to_string(l->dps[i].value.dp_bool);
    }
    std::lock_guard<std::mutex> lk(F().mu);
    F().cmds.push_back(s);
}

std::vector<std::string> FiredCmds()
{
    std::lock_guard<std::mutex> lk(F().mu);
    return F().cmds;
}

std::string TimerJson(const char* time, int loops, const char* date, const char* dps,
                      const std::string& id)
{
    std::string s = std::string("{\"time\":\"") + time + "\",\"loops\":" + std::to_string(loops);
    if (date != nullptr) s += std::string(",\"date\":\"") + date + "\"";
    return s + ",\"dps\":" + dps + ",\"id\":\"" + id + "\"}";
}

// Wednesday 2026-12-16, local time of the +01:00 zone.
TIME_T LocalTime(int mday, int hour, int minute, int sec)
{
    POSIX_TM_S tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = sec;
    return uni_tm_to_posix(&tm) - 3600;
}

// 13 timers: a weekday timer and a one-shot at 07:30 on Wednesday the 16th
// (the one-shot sets DP 1 false), eleven weekly ones at night.
std::string ThirteenTimers()
{
    std::string s = "[" + TimerJson("07:30", 0x3E, nullptr, "{\"1\":true}", "wk") + "," +
                    TimerJson("07:30", 0, "20261216", "{\"1\":false}", "once");
    for (int i = 0; i < 11; i++) {
        char t[6];
        snprintf(t, sizeof t, "03:%02d", i);
        s += "," + TimerJson(t, 0x7F, nullptr, "{\"1\":true}", "n" + std::to_string(i));
    }
    return s + "]";
}

// Sequence numbers the device has not seen in this process.
int NextSeq()
{
    static int seq = 1300;
    return ++seq;
}

class Timers : public MqcApp {
 protected:
    void SetUp() override
    {
        shifted_clock::Install();
        MqcApp::SetUp();
        if (HasFatalFailure()) return;
        Fake().Reset();
        gw_nw_stat_reset_for_test();
        timer_task_reset_for_test();
        {
            std::lock_guard<std::mutex> lk(F().mu);
            F().cmds.clear();
        }
        ASSERT_TRUE(sim_.Start("{\"devices\":[{\"uuid\":\"uuid0001\",\"auth_key\":\"x\","
                               "\"devId\":\"" + kId + "\",\"secKey\":\"" + kSecKey +
                               "\",\"timers\":" + ThirteenTimers() +
                               ",\"timer_fetch_time\":1000}]}"));
        const std::string pem = ReadFile(sim_.ca_pem());
        kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size() + 1);
        gw_cntl_t* c = get_gw_cntl();
        snprintf(c->gw_ai.hs_url, sizeof c->gw_ai.hs_url, "%s/d.json", sim_.https_base().c_str());
        snprintf(c->gw_ai.h_url, sizeof c->gw_ai.h_url, "%s/d.json", sim_.https_base().c_str());
        ASSERT_EQ(smart_frame_init(), 0);
        gw_dev_list_clear();
        ASSERT_EQ(__gw_single_dev_bind(), 0);
        c->cbs.dev_obj_dp_cb = ObjCb;
        ASSERT_EQ(kx_work_queue_init(), 0);
        mqc_app_hooks_t hooks{};
        // The table the device start installs: protocol 13 reaches the
        // timers through it.
        gw_actv_fill_mqc_hooks(&hooks);
        mqc_app_set_hooks(&hooks);
        Online();
        ASSERT_TRUE(Eventually([] { return gw_get_nw_class() == 2; }, 10000));
    }
    void TearDown() override
    {
        timer_task_reset_for_test();
        kavo_tls_set_root_ca(nullptr, 0);
        MqcApp::TearDown();
        smart_frame_reset_for_test();
        gw_dev_list_clear();
        gw_nw_stat_reset_for_test();
    }
    // Sets the cloud's clock (and so the device's) to t.
    void CloudTime(TIME_T t)
    {
        cloud_off_ = static_cast<long long>(t) - static_cast<long long>(::time(nullptr));
        CloudOffset();
        uni_set_posix_time(t, 1);
        // The zone as the dynamic configuration gives it.
        cJSON* raw = nullptr;
        ASSERT_EQ(http_dynamic_cfg_get(&raw), 0);
        IotJson cfg(raw);
        const cJSON* tz = cJSON_GetObjectItem(cJSON_GetObjectItem(cfg.get(), "config"), "stdTimeZone");
        ASSERT_TRUE(cJSON_IsString(tz));
        ASSERT_EQ(uni_set_time_zone(tz->valuestring), 0);
    }
    // The cloud's answers carry its clock, which moves with the device's.
    void CloudOffset()
    {
        const std::string f = "{\"t_offset\":" + std::to_string(cloud_off_) + "}";
        ASSERT_TRUE(sim_.Control("faults", "{\"kavo.device.timer.count\":" + f +
                                               ",\"kavo.device.timer.get\":" + f +
                                               ",\"kavo.device.dynamic.config.get\":" + f +
                                               ",\"kavo.device.timer.log.upload\":" + f + "}"));
    }
    // Moves the SDK clock one tick on and waits until the tick ran.
    void Tick()
    {
        const int before = Rec().Count("timer task query, update cnt:");
        cloud_off_ += TIMER_TASK_TICK_MS / 1000;
        CloudOffset();
        shifted_clock::Advance(TIMER_TASK_TICK_MS);
        ASSERT_TRUE(Eventually([&] { return Rec().Count("timer task query, update cnt:") > before; },
                               10000));
        Barrier();
    }
    // Returns once the common module ran everything queued before it (the
    // tick's fetch and executions, one callback at a time).
    static void Barrier()
    {
        static MSG_ID id = 0;
        static std::atomic<int> hits{0};
        if (id == 0) {
            ASSERT_EQ(cmmod_get_free_msgid(&id), 0);
            ASSERT_EQ(cmmod_reg_msgcb(id, [](MsgEntry*) { hits++; }), 0);
        }
        const int before = hits.load();
        ASSERT_EQ(cmmod_post_msg(id, nullptr, 0), 0);
        ASSERT_TRUE(Eventually([&] { return hits.load() > before; }, 20000));
    }
    int Calls(const char* api)
    {
        IotJson log(cJSON_Parse(sim_.Requests().c_str()));
        int n = 0;
        const cJSON* e;
        cJSON_ArrayForEach(e, log.get())
        {
            const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
            if (cJSON_IsString(a) && strcmp(a->valuestring, api) == 0) n++;
        }
        return n;
    }
    std::vector<std::string> Bodies(const char* api)
    {
        IotJson log(cJSON_Parse(sim_.Requests().c_str()));
        std::vector<std::string> out;
        const cJSON* e;
        cJSON_ArrayForEach(e, log.get())
        {
            const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
            if (cJSON_IsString(a) && strcmp(a->valuestring, api) == 0) {
                out.push_back(IotJsonText(cJSON_GetObjectItem(e, "body")));
            }
        }
        return out;
    }

    CloudSim sim_;
    long long cloud_off_ = 0;
};

}  // namespace

TEST_F(Timers, WednesdayMorningFetchesThreePagesAndFiresEachTimerOnce)
{
    CloudTime(LocalTime(16, 7, 29, 50));
    ASSERT_EQ(timer_task_init(10), 0);
    EXPECT_EQ(timer_task_capacity(), 10);
    Tick();
    ASSERT_TRUE(Eventually([&] { return FiredCmds().size() == 2; }, 10000))
        << ::testing::PrintToString(Rec().Matching("timer"));
    std::vector<std::string> offsets;
    for (const std::string& b : Bodies("kavo.device.timer.get")) {
        IotJson o(cJSON_Parse(b.c_str()));
        const cJSON* off = cJSON_GetObjectItem(o.get(), "offset");
        const cJSON* lim = cJSON_GetObjectItem(o.get(), "limit");
        ASSERT_TRUE(cJSON_IsString(off) && cJSON_IsString(lim)) << b;
        offsets.push_back(std::string(off->valuestring) + "/" + lim->valuestring);
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"0/6", "6/6", "12/6"}));
    EXPECT_EQ(timer_task_capacity(), 20);  // the 11th grew it
    EXPECT_EQ(timer_task_count(), 12);     // the one-shot is gone
    const auto cmds = FiredCmds();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "src2 1:1"), cmds.end()) << cmds[0];
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "src2 1:0"), cmds.end()) << cmds[1];
    ASSERT_TRUE(Eventually([&] { return Calls("kavo.device.timer.log.upload") == 2; }, 10000));
    for (const std::string& b : Bodies("kavo.device.timer.log.upload")) {
        IotJson o(cJSON_Parse(b.c_str()));
        const cJSON* id = cJSON_GetObjectItem(o.get(), "id");
        ASSERT_TRUE(cJSON_IsString(id)) << b;
        EXPECT_TRUE(strcmp(id->valuestring, "wk") == 0 || strcmp(id->valuestring, "once") == 0);
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(o.get(), "dps"))) << b;
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(o.get(), "time"))) << b;
    }
    // Further ticks in the same minute fire nothing.
    Tick();
    Tick();
    EXPECT_EQ(FiredCmds().size(), 2u);
    EXPECT_EQ(Calls("kavo.device.timer.count"), 1);

    // The stored copy comes back after a restart, one-shot included.
    timer_task_reset_for_test();
    ASSERT_EQ(timer_task_init(10), 0);
    EXPECT_EQ(timer_task_count(), 13);
}

TEST_F(Timers, WeekdayMaskAndDateDecideWhatFires)
{
    struct Case {
        const char* name;
        TIME_T when;
        uint8_t ext;
        std::vector<std::string> fired;
        int logs;
    };
    const std::vector<Case> cases = {
        {"wednesday 07:30", LocalTime(16, 7, 30, 5), GW_EXT_NORMAL, {"src2 1:1", "src2 1:0"}, 2},
        {"sunday 07:30", LocalTime(20, 7, 30, 5), GW_EXT_NORMAL, {}, 0},
        {"wednesday 07:31", LocalTime(16, 7, 31, 40), GW_EXT_NORMAL, {}, 0},
        {"thursday 07:30", LocalTime(17, 7, 30, 5), GW_EXT_NORMAL, {"src2 1:1"}, 1},
        {"upgrading", LocalTime(16, 7, 30, 5), GW_EXT_UPGRADING, {"src2 1:1", "src2 1:0"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timer_task_reset_for_test();
        wd_common_delete("timer_arr");
        ASSERT_TRUE(sim_.Control("clear", "{}"));
        {
            std::lock_guard<std::mutex> lk(F().mu);
            F().cmds.clear();
        }
        CloudTime(c.when - 30);
        ASSERT_EQ(timer_task_init(10), 0);
        Tick();  // the fetch, 15 s before
        ASSERT_EQ(timer_task_count(), 13) << ::testing::PrintToString(Rec().Matching("trigger"))
                                          << ::testing::PrintToString(Rec().Matching("query"));
        EXPECT_TRUE(FiredCmds().empty());
        set_gw_ext_stat(c.ext);
        Tick();  // the time of the case
        Tick();  // 15 s later, the same minute
        set_gw_ext_stat(GW_EXT_NORMAL);
        std::vector<std::string> got = FiredCmds();
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.fired;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        Barrier();
        SleepMs(300);  // the work queue's uploads
        EXPECT_EQ(Calls("kavo.device.timer.log.upload"), c.logs);
    }
}

TEST_F(Timers, UpdateRequestFetchesAtTheSecondTickAndTooManyAreRefused)
{
    CloudTime(LocalTime(16, 12, 0, 0));
    ASSERT_EQ(timer_task_init(10), 0);
    Tick();
    ASSERT_EQ(timer_task_count(), 13);
    ASSERT_EQ(Calls("kavo.device.timer.count"), 1);
    // The cloud's set changes to 31 timers; protocol 13 says so.
    ASSERT_TRUE(sim_.Control("timers", "{\"devId\":\"" + kId +
                                           "\",\"timer_count\":31,\"timer_fetch_time\":2000}"));
    Publish({"{\"protocol\":13,\"t\":" + std::to_string(uni_get_posix_time()) +
             ",\"data\":{}}"},
            NextSeq());
    ASSERT_TRUE(Eventually([] { return Rec().Count("Rev Timer Update Cmd") == 1; }, 10000));
    Tick();
    EXPECT_EQ(Calls("kavo.device.timer.count"), 1);  // not yet
    Tick();
    EXPECT_EQ(Calls("kavo.device.timer.count"), 2);  // 30 s after the request
    EXPECT_EQ(Rec().Count("timer cnt 31 > MAX 30"), 1);
    EXPECT_EQ(timer_task_count(), 13);  // the old set stays
    EXPECT_EQ(Calls("kavo.device.timer.get"), 3);
}

TEST_F(Timers, MalformedTimersAreSkipped)
{
    const std::string bad =
        "[" + TimerJson("7:3", 0x7F, nullptr, "{\"1\":true}", "short time") + "," +
        TimerJson("25:00", 0x7F, nullptr, "{\"1\":true}", "bad hour") + "," +
        TimerJson("08:05", 0, "2024013", "{\"1\":true}", "short date") + "," +
        TimerJson("08:05", 0, "20241302", "{\"1\":true}", "bad month") + "," +
        TimerJson("08:05", 0x7F, nullptr, "[1,2]", "dps array") + "," +
        TimerJson("08:05", 0x7F, nullptr, "\"{}\"", "dps text") + "," +
        TimerJson("08:05", 0, "20240102", "{\"1\":true}", "good") + "]";
    ASSERT_TRUE(sim_.Control("timers", "{\"devId\":\"" + kId + "\",\"timers\":" + bad + "}"));
    CloudTime(LocalTime(16, 12, 0, 0));
    ASSERT_EQ(timer_task_init(10), 0);
    Tick();
    EXPECT_EQ(timer_task_count(), 1);
    EXPECT_EQ(Rec().Count("malformed, skipped"), 6);
    // The one good timer is what was stored.
    uint8_t* v = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(wd_common_read("timer_arr", &v, &len), 0);
    const std::string stored(reinterpret_cast<char*>(v));
    wd_common_free_data(v);
    EXPECT_NE(stored.find("\"cnt\":1"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"y\":2024,\"m\":1,\"d\":2"), std::string::npos) << stored;
}
