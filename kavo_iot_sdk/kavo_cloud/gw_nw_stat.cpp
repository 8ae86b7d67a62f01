// Network status of the device (see gw_nw_stat.h).
#include "gw_nw_stat.h"

#include <atomic>
#include <mutex>

#include "gw_cntl.h"
#include "kavo_error.h"
#include "mqc_app.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "wf_basic_intf.h"

namespace {

// Works out one status code from the extended state, the work mode, nc_tp, the station and the
// MQTT connection, and tells the application when it changes. get_wf_gw_nw_status does the
// computing; Poll and gw_get_nw_class both go through it. Every successful call stores its code in
// g_last_code, which the next call uses to notice that a station was lost. g_last_reported is kept
// apart from it, so a read between two polls can't swallow a change the callback has not heard of
// yet.
std::atomic<uint8_t> g_last_code{0};
// 0xFF is no code that get_wf_gw_nw_status produces, so the first successful poll differs from it
// and reports.
std::atomic<uint8_t> g_last_reported{0xFF};
std::atomic<GET_NW_STAT_CB> g_cb{nullptr};
std::atomic<log_seq_err_cb> g_log_err_cb{nullptr};
std::mutex g_timer_mu;
SysTimerId g_timer = 0;

// The fall from an online code to a lost station, for the online log.
int RecordRouterLoss(uint8_t before, uint8_t after)
{
    log_seq_t* ls = nullptr;
    int ret = create_log_seq("router", g_log_err_cb.load(), &ls);
    if (ret != OPRT_OK) {
        PR_ERR("create_log_seq err %d", ret);
        return OPRT_COM_ERROR;
    }
    ls_data_t rec{};
    rec.id = 10;
    rec.type = LDT_DEC;
    rec.value.val = before;
    insert_log_seq(ls, &rec);
    rec.id = 11;
    rec.value.val = after;
    insert_error_log_seq(ls, &rec);
    delete_log_seq(ls);
    return OPRT_OK;
}

// The station rows of the table; *lost: the station is not connected.
int StationCode(WF_WK_MD_E mode, uint8_t ext, uint8_t* code, bool* lost)
{
    int st = 0;
    int ret = wf_station_stat_get(&st);
    if (ret != OPRT_OK) return ret;
    const bool online = mqc_get_conn_stat() == 1;
    *lost = st != WSS_GOT_IP;
    if (*lost) {
        *code = mode == WWM_STATIONAP ? 3 : 5;
    } else if (mode == WWM_STATIONAP) {
        *code = online ? 8 : 4;
    } else if (online) {
        *code = 7;
    } else {
        *code = ext == GW_EXT_CLOUD_REFUSED ? 10 : 6;
    }
    return OPRT_OK;
}

void Poll(SysTimerId, void*)
{
    uint8_t code = 0;
    int ret = get_wf_gw_nw_status(&code);
    if (ret != OPRT_OK) {
        PR_ERR("get_wf_gw_nw_status error:%d", ret);
        return;
    }
    if (code == g_last_reported.load()) return;
    PR_NOTICE("wifi netstat changed to:%d  -->>", code);
    GET_NW_STAT_CB cb = g_cb.load();
    if (cb != nullptr) cb(code);
    // Stored after the callback returns; until then g_last_reported still holds the code before
    // the change.
    g_last_reported = code;
    PR_NOTICE("wifi netstat changed to:%d  <<--", code);
}

}  // namespace

extern "C" int get_wf_gw_nw_status(uint8_t* code)
{
    if (code == nullptr) return OPRT_INVALID_PARM;
    const uint8_t ext = get_gw_ext_stat();
    // These three states settle the code alone, before the radio is asked, so an adapter error
    // can't hide them.
    if (ext == GW_EXT_NO_CREDENTIALS || ext == GW_EXT_REG_GIVEN_UP || ext == GW_EXT_ACTV_REFUSED) {
        *code = ext == GW_EXT_NO_CREDENTIALS ? 2 : ext == GW_EXT_REG_GIVEN_UP ? 9 : 13;
        g_last_code = *code;
        return OPRT_OK;
    }
    WF_WK_MD_E mode = WWM_STATION;
    int ret = wf_wk_mode_get(&mode);
    if (ret != OPRT_OK) return ret;
    const uint8_t nc_tp = get_gw_cntl()->gw_wsm.nc_tp;
    uint8_t c = 0;
    bool lost = false;
    // The order of the tests matters: nc_tp 0 gives 0 even in sniffer mode, and access-point mode
    // gives 2 only while nc_tp is 2, otherwise 3.
    if (mode == WWM_LOWPOWER || nc_tp == 0) {
        c = 0;
    } else if (nc_tp == 1 || mode == WWM_SNIFFER) {
        c = 1;
    } else if ((mode == WWM_SOFTAP || mode == WWM_STATIONAP) && nc_tp == 2) {
        c = 2;
    } else if (mode == WWM_SOFTAP) {
        c = 3;
    } else if ((ret = StationCode(mode, ext, &c, &lost)) != OPRT_OK) {
        return ret;
    }
    // Only a fall from a code above 6 is logged: 7 then 5 is, 6 then 5 is not. If the log can't be
    // created, the call returns before g_last_code changes, so the next call compares with the old
    // code again.
    if (lost && g_last_code.load() > 6 && RecordRouterLoss(g_last_code.load(), c) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    g_last_code = c;
    *code = c;
    return OPRT_OK;
}

extern "C" int gw_get_nw_class(void)
{
    uint8_t code = 0;
    if (get_wf_gw_nw_status(&code) != OPRT_OK) return 0;
    // Code 5 is a station without an address in plain station mode. The same loss in
    // station-plus-access-point mode gives 3 and counts as local network below.
    if (code == 0 || code == 1 || code == 5) return 0;
    if (code == 2 || code == 3 || code == 4 || code == 6) return 1;
    return 2;
}

extern "C" int kavo_iot_reg_get_wf_nw_stat_cb_params(GET_NW_STAT_CB cb, int interval_s)
{
    if (cb == nullptr) return OPRT_INVALID_PARM;
    PR_NOTICE("register wifi network monitor. interval:%d", interval_s);
    std::lock_guard<std::mutex> lk(g_timer_mu);
    // The timer is created once and reused; a later call replaces the callback and starts the same
    // timer with the new interval.
    if (g_timer == 0) {
        int ret = sys_add_timer(Poll, nullptr, &g_timer);
        if (ret != OPRT_OK) {
            g_timer = 0;
            return ret;
        }
    }
    g_cb = cb;
    return sys_start_timer(g_timer, static_cast<uint32_t>(interval_s) * 1000u, TIMER_CYCLE);
}

extern "C" int gw_mqtt_conn_stat_notify(int online)
{
    // Goes straight to the callback on the caller's thread. Neither stored code is touched, so 11
    // and 12 don't disturb the comparison in Poll.
    GET_NW_STAT_CB cb = g_cb.load();
    if (cb != nullptr) cb(online ? 11 : 12);
    return OPRT_OK;
}

extern "C" void gw_nw_stat_set_log_err_cb(log_seq_err_cb cb)
{
    g_log_err_cb = cb;
}

extern "C" void gw_nw_stat_reset_for_test(void)
{
    std::lock_guard<std::mutex> lk(g_timer_mu);
    if (g_timer != 0) sys_delete_timer(g_timer);
    g_timer = 0;
    g_cb = nullptr;
    g_last_code = 0;
    g_last_reported = 0xFF;
}
