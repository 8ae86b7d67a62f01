// Network configuration and the Wi-Fi connection (see gw_nw_cfg.h).
#include "gw_nw_cfg.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include "gw_actv.h"
#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "kavo_error.h"
#include "lan_ap_cfg.h"
#include "lan_pro_cntl.h"
#include "uni_log.h"
#include "wf_basic_intf.h"

namespace {

// Drives the Wi-Fi side from pairing to a connected station. Message handlers switch the radio
// mode and start or stop the pairing engines; a pairing result is checked, put into the shared
// gw_wsm record and passed to gw_user_token_bind. The connect message joins the network held in
// that record, starts the LAN service and goes on to activation or to fetching the cloud
// addresses. Two timers close the pairing window, working on both the live record and its copy in
// the device database. Installed hooks take the place of the built-in engines and are copied out
// under a mutex before use.
std::mutex& HooksMu()
{
    static std::mutex m;
    return m;
}
gw_nw_cfg_hooks_t g_hooks = {};

// The access point name and password given by the application. The set flag, not a non-empty name,
// decides whether they win over the device record.
struct UserAp {
    std::mutex mu;
    std::string ssid;
    std::string passwd;
    bool set = false;
};
UserAp& TheUserAp()
{
    // Released from its owner on purpose, so no destructor runs at exit and a thread still working
    // then finds a live mutex and strings.
    static UserAp* u = std::make_unique<UserAp>().release();
    return *u;
}

// Returns a copy, so a hook is called without the lock held and may itself install other hooks
// without a deadlock.
gw_nw_cfg_hooks_t Hooks()
{
    std::lock_guard<std::mutex> lk(HooksMu());
    return g_hooks;
}

// A network name of 1 to 32 bytes and a password of up to 64.
bool NetworkOk(const char* ssid, const char* passwd)
{
    if (ssid == nullptr) return false;
    // Looking two bytes past the limit is enough to tell a name that is too long: 33 bytes count
    // as 33 and are refused, and an unterminated text is not read beyond 34. The password test
    // works the same way, and a NULL password passes as an open network.
    const size_t n = strnlen(ssid, 34);
    if (n == 0 || n > 32) return false;
    return passwd == nullptr || strnlen(passwd, 66) <= 64;
}

// The caller has already checked the lengths with NetworkOk. Both fields are cleared first because
// the record is written to the database as a whole: "lan" stored over "homenet" would otherwise
// leave "net" behind its terminator. For the same reason ssid and passwd must not point into w
// itself.
void StoreNetwork(gw_wsm_if_t* w, const char* ssid, const char* passwd)
{
    memset(w->ssid, 0, sizeof w->ssid);
    memset(w->passwd, 0, sizeof w->passwd);
    snprintf(w->ssid, sizeof w->ssid, "%s", ssid);
    if (passwd != nullptr && passwd[0] != '\0') snprintf(w->passwd, sizeof w->passwd, "%s", passwd);
}

void PostOrLog(int msg)
{
    int ret = gw_cntl_post_msg(msg, nullptr, 0);
    if (ret != OPRT_OK) PR_ERR("cmmod_post_msg error:%d", ret);
}

void StopWindowTimers()
{
    const gw_cntl_t* c = get_gw_cntl();
    // Other pairing methods leave the window timers alone. Below, a failure on the short timer
    // does not keep the long one from being stopped.
    if (c->mthd != 1 && c->mthd != 2) return;
    PR_NOTICE("lowpower or special mode stop tmm_short and tmm_long timer");
    int ret = gw_cntl_stop_tm(GW_TM_SHORT);
    if (ret != OPRT_OK) PR_ERR("cmmod_stop_tm_msg tmm_short error:%d", ret);
    if ((ret = gw_cntl_stop_tm(GW_TM_LONG)) != OPRT_OK) {
        PR_ERR("cmmod_stop_tm_msg tmm_long error:%d", ret);
    }
}

// Both callers set a radio mode with an access point before they come here.
int ApConfig()
{
    WF_AP_CFG_IF_S cfg{};
    int ret = __wf_ap_fill(&cfg);
    if (ret != OPRT_OK) return ret;
    return wf_ap_start(&cfg);
}

// ---- messages ----

void LowPowerCb(MsgEntry*)
{
    int ret = wf_wk_mode_set(WWM_LOWPOWER);
    if (ret != OPRT_OK) PR_ERR("wf_wk_mode_set err:%d", ret);
}

void SmtCfgCb(MsgEntry*)
{
    const gw_nw_cfg_hooks_t h = Hooks();
    // A missing engine counts as success with a warning. An engine reports its result later
    // through __nw_cfg_fin_cb.
    int ret = h.smt_cfg_start != nullptr ? h.smt_cfg_start(__nw_cfg_fin_cb) : OPRT_OK;
    if (h.smt_cfg_start == nullptr) PR_WARN("no smart config engine");
    if (ret != OPRT_OK) PR_ERR("wf_nw_cfg_start err:%d", ret);
}

// Also reached when no smart configuration was running, since the connect and pairing paths post
// it regardless; the timers are then still stopped.
void SmtCfgStopCb(MsgEntry*)
{
    const gw_nw_cfg_hooks_t h = Hooks();
    if (h.smt_cfg_stop != nullptr) h.smt_cfg_stop();
    PR_NOTICE("stop smt cfg mthd:%d", get_gw_cntl()->mthd);
    StopWindowTimers();
}

void ApCfgCb(MsgEntry*)
{
    int ret = wf_wk_mode_set(WWM_SOFTAP);
    if (ret != OPRT_OK) {
        PR_ERR("wf_wk_mode_set error:%d", ret);
        return;
    }
    if ((ret = ApConfig()) != OPRT_OK) {
        PR_ERR("__wf_ap_config error:%d", ret);
        return;
    }
    const gw_nw_cfg_hooks_t h = Hooks();
    // The receiver starts last, once the mode is set and the access point is up. Hook and built-in
    // receiver deliver to the same __gw_ap_nw_cfg_proc.
    ret = h.ap_rcv_start != nullptr ? h.ap_rcv_start(__gw_ap_nw_cfg_proc)
                                    : lan_ap_nw_cfg_start(__gw_ap_nw_cfg_proc);
    if (ret != OPRT_OK) PR_ERR("lan_ap_nw_cfg_start error:%d", ret);
}

void ApCfgStopCb(MsgEntry*)
{
    // If the access point cannot be stopped, the handler leaves before touching the timers, so the
    // pairing window stays open.
    int ret = wf_ap_stop();
    if (ret != OPRT_OK) {
        PR_ERR("wf_ap_stop error:%d", ret);
        return;
    }
    PR_NOTICE("stop smt cfg mthd:%d", get_gw_cntl()->mthd);
    StopWindowTimers();
}

void NetConnCb(MsgEntry*)
{
    gw_cntl_t* c = get_gw_cntl();
    int ret;
    // With ap_sta the device keeps its own access point beside the station, so the combined mode
    // must be set before the access point is started.
    if (c->ap_sta) {
        if ((ret = wf_wk_mode_set(WWM_STATIONAP)) != OPRT_OK) {
            PR_ERR("wf_wk_mode_set error:%d", ret);
            return;
        }
        if ((ret = ApConfig()) != OPRT_OK) {
            PR_ERR("__wf_ap_config error:%d", ret);
            return;
        }
    } else if ((ret = wf_wk_mode_set(WWM_STATION)) != OPRT_OK) {
        PR_ERR("wf_wk_mode_set error:%d", ret);
        return;
    }
    if ((ret = gw_cntl_post_msg(GW_MSG_SMT_CFG_STOP, nullptr, 0)) != OPRT_OK) {
        PR_ERR("cmmod_post_msg error:%d", ret);
        return;
    }
    gw_wsm_if_t& w = c->gw_wsm;
    w.nc_tp = 6;
    ret = wf_station_connect(w.ssid, w.passwd);
    // A router that is not found is only logged: the LAN service and the activation step still
    // follow. Other connect errors end the handler here.
    if (ret == -1006) {
        PR_ERR("wf_station_connect has not found router(%s)", w.ssid);
    } else if (ret != OPRT_OK) {
        PR_ERR("wf_station_connect error:%d", ret);
        return;
    }
    const gw_nw_cfg_hooks_t h = Hooks();
    ret = h.lan_start != nullptr ? h.lan_start() : lan_pro_cntl_init(0);
    if (ret != OPRT_OK) {
        PR_ERR("lan_pro_cntl_init error:%d", ret);
        return;
    }
    PR_NOTICE("gw_wsm stat:%d", w.stat);
    // Activation may go ahead only when stat is 2 and hs_psk is filled. With stat 2 and an empty
    // hs_psk the addresses are fetched anew, by the same one-second timer that a device with a
    // lower stat takes.
    if (w.stat == 2 && c->gw_ai.hs_psk[0] != '\0') {
        PostOrLog(GW_MSG_ACTIVED);
        return;
    }
    if (w.stat == 2) PR_NOTICE("http_psk_url is NULL. get new url from cloud...");
    if ((ret = gw_cntl_start_tm(GW_TM_GET_URL_CFG, 1000)) != OPRT_OK) {
        PR_ERR("cmmod_start_tm_msg error:%d", ret);
    }
}

// ---- pairing window ----

void ShortCb(TimerMsgHandle)
{
    const gw_cntl_t* c = get_gw_cntl();
    gw_wsm_if_t stored{};
    int ret = wd_gw_wsm_read(&stored);
    if (ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read error:%d", ret);
        return;
    }
    gw_wsm_if_t copy = c->gw_wsm;
    // The stored stat is kept, because the live one may differ from it while pairing is going on.
    copy.stat = stored.stat;
    if (c->mthd == 1) {
        PR_NOTICE("short timer timeout,set wifi mode as a lowpower mode after the device power on next");
        copy.nc_tp = 0;
    } else {
        PR_NOTICE("short timer timeout,set wifi mode as a normal mode after the device power on next");
        // md must be read before it is cleared below: a set md gives nc_tp 3, a clear one gives 0.
        copy.nc_tp = copy.md != 0 ? 3 : 0;
    }
    copy.md = 0;
    if ((ret = wd_gw_wsm_write(&copy)) != OPRT_OK) PR_ERR("wd_gw_wsm_write error:%d", ret);
}

// Ends the pairing window: stops the engine in use, then goes to low power or back to the stored
// network.
void LongCb(TimerMsgHandle)
{
    gw_cntl_t* c = get_gw_cntl();
    gw_wsm_if_t& w = c->gw_wsm;
    int ret = OPRT_OK;
    // nc_tp tells which engine is running: 1 is the smart configuration, 2 the access point. The
    // stop is posted ahead of the low power or connect message that follows.
    if (w.nc_tp == 1) ret = gw_cntl_post_msg(GW_MSG_SMT_CFG_STOP, nullptr, 0);
    else if (w.nc_tp == 2) ret = gw_cntl_post_msg(GW_MSG_AP_CFG_STOP, nullptr, 0);
    if (ret != OPRT_OK) {
        PR_ERR("cmmod_post_msg error:%d", ret);
        return;
    }
    if (c->mthd == 1) {
        PR_NOTICE("long timer timeout,set wifi mode as a lowpower mode");
        PostOrLog(GW_MSG_LOWPOWER);
        return;
    }
    PR_NOTICE("long timer timeout,set wifi mode as a normal mode");
    gw_wsm_if_t stored{};
    if ((ret = wd_gw_wsm_read(&stored)) != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read error:%d", ret);
        return;
    }
    // A stored stat below 2 sends the device to low power instead of a connection attempt.
    if (stored.stat < 2) {
        PostOrLog(GW_MSG_LOWPOWER);
        return;
    }
    // Moves nc_tp from the running kind to its finished one, 1 to 3 and 2 to 4; other values stay.
    // The connect message is posted only after the record was written.
    if (w.nc_tp == 1) w.nc_tp = 3;
    else if (w.nc_tp == 2) w.nc_tp = 4;
    w.md = 0;
    w.stat = stored.stat;
    if ((ret = wd_gw_wsm_write(&w)) != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", ret);
        return;
    }
    PostOrLog(GW_MSG_NET_CONN);
}

}  // namespace

extern "C" void gw_nw_cfg_set_hooks(const gw_nw_cfg_hooks_t* hooks)
{
    std::lock_guard<std::mutex> lk(HooksMu());
    g_hooks = hooks != nullptr ? *hooks : gw_nw_cfg_hooks_t{};
}

extern "C" gw_nw_cfg_hooks_t gw_nw_cfg_hooks(void)
{
    return Hooks();
}

// Picks the name and password in order: the application's, then the device record's, then a
// default name without password. A failure to read the MAC address is returned after cfg was
// already cleared.
extern "C" int __wf_ap_fill(WF_AP_CFG_IF_S* cfg)
{
    if (cfg == nullptr) return OPRT_INVALID_PARM;
    *cfg = WF_AP_CFG_IF_S{};
    const gw_base_if_t& bi = get_gw_cntl()->gw_bi;
    std::string ssid = "Homevista";
    std::string pw;
    {
        UserAp& u = TheUserAp();
        std::lock_guard<std::mutex> lk(u.mu);
        if (u.set) {
            ssid = u.ssid;
            pw = u.passwd;
        } else if (bi.ap_ssid[0] != '\0') {
            ssid = bi.ap_ssid;
            pw = bi.ap_passwd;
        }
    }
    uint8_t mac[6] = {};
    int ret = wf_get_mac(WF_STATION, mac);
    if (ret != OPRT_OK) return ret;
    // The name keeps room for "-XXXX" from the station's MAC address.
    char name[33];
    // 27 bytes of name and 5 of suffix make 32, which with the terminator fill the buffer exactly.
    // A MAC ending in 0A 3F turns the default into "Homevista-0A3F".
    snprintf(name, sizeof name, "%.27s-%02X%02X", ssid.c_str(), mac[4], mac[5]);
    snprintf(cfg->ssid, sizeof cfg->ssid, "%s", name);
    // Both lengths are measured on the copied texts, so they match the fields even when a text was
    // cut to fit.
    cfg->s_len = static_cast<uint8_t>(strlen(cfg->ssid));
    snprintf(cfg->passwd, sizeof cfg->passwd, "%s", pw.c_str());
    cfg->p_len = static_cast<uint8_t>(strlen(cfg->passwd));
    cfg->md = cfg->p_len != 0 ? 3 : 0;
    return OPRT_OK;
}

// Translates the engine's result type: 2 becomes nc_tp 5, which skips the token check, and
// anything else becomes 3. If the stop cannot be posted, the result is dropped.
extern "C" void __nw_cfg_fin_cb(int type, const gw_nw_cfg_result_t* res)
{
    int ret = gw_cntl_post_msg(GW_MSG_SMT_CFG_STOP, nullptr, 0);
    if (ret != OPRT_OK) {
        PR_ERR("cmmod_post_msg error:%d", ret);
        return;
    }
    if ((ret = __gw_nw_cfg_fin_proc(type == 2 ? 5 : 3, res)) != OPRT_OK) {
        PR_ERR("__gw_nw_cfg_fin_proc error:%d", ret);
    }
}

extern "C" int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token)
{
    if (ssid == nullptr || token == nullptr) return OPRT_INVALID_PARM;
    // Checked before the access point goes down, so wrong input leaves it up and the user can try
    // again.
    if (!NetworkOk(ssid, passwd) || gw_token_check(token) != OPRT_OK) return OPRT_INVALID_PARM;
    gw_nw_cfg_result_t res{};
    snprintf(res.ssid, sizeof res.ssid, "%s", ssid);
    res.s_len = static_cast<uint8_t>(strlen(res.ssid));
    snprintf(res.passwd, sizeof res.passwd, "%s", passwd != nullptr ? passwd : "");
    res.p_len = static_cast<uint8_t>(strlen(res.passwd));
    snprintf(res.token, sizeof res.token, "%s", token);
    res.t_len = static_cast<uint8_t>(strlen(res.token));
    int ret = wf_ap_stop();
    if (ret != OPRT_OK) {
        PR_ERR("wf_ap_stop err:%d", ret);
        return ret;
    }
    // The access point was stopped directly and not through its stop message, so the timers that
    // ApCfgStopCb would stop are stopped here.
    StopWindowTimers();
    ret = __gw_nw_cfg_fin_proc(4, &res);
    if (ret == OPRT_OK) {
        const gw_nw_cfg_hooks_t h = Hooks();
        if (h.ap_rcv_stop != nullptr) h.ap_rcv_stop();
        else lan_ap_nw_cfg_stop();
    } else {
        PR_ERR("__gw_nw_cfg_fin_proc err:%d", ret);
    }
    return ret;
}

extern "C" int __gw_nw_cfg_fin_proc(uint8_t nc_tp, const gw_nw_cfg_result_t* res)
{
    if ((nc_tp != 3 && nc_tp != 4 && nc_tp != 5) || res == nullptr) return OPRT_INVALID_PARM;
    // The AirKiss pairing brings no token of the cloud's form.
    const bool airkiss = nc_tp == 5;
    // The fields are bounded by their own size and may lack a terminator; the length members of
    // the result are not used.
    const std::string ssid(res->ssid, strnlen(res->ssid, sizeof res->ssid));
    const std::string pw(res->passwd, strnlen(res->passwd, sizeof res->passwd));
    const std::string token(res->token, strnlen(res->token, sizeof res->token));
    if (!NetworkOk(ssid.c_str(), pw.c_str())) return OPRT_INVALID_PARM;
    if (!airkiss) {
        int ret = gw_token_check(token.c_str());
        if (ret != OPRT_OK) return ret;
    }
    // The live record changes only after network and token have passed, and it is not written to
    // the database here.
    gw_wsm_if_t& w = get_gw_cntl()->gw_wsm;
    StoreNetwork(&w, ssid.c_str(), pw.c_str());
    w.nc_tp = nc_tp;
    return gw_user_token_bind(token.c_str());
}

extern "C" int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token)
{
    // Everything is checked before the stored network changes.
    if (token == nullptr) return OPRT_INVALID_PARM;
    int ret = gw_token_check(token);
    if (ret != OPRT_OK) {
        PR_ERR("binding token refused:%d", ret);
        return ret;
    }
    WF_WK_MD_E mode = WWM_STATION;
    if ((ret = wf_wk_mode_get(&mode)) != OPRT_OK) return ret;
    if (!NetworkOk(ssid, passwd)) return OPRT_INVALID_PARM;
    gw_wsm_if_t& w = get_gw_cntl()->gw_wsm;
    // These tests need the old nc_tp, so they stand before it is set to 6. An nc_tp of 4 with md 1
    // posts the smart configuration stop; an nc_tp of 2 in low power mode posts both stops.
    if (w.nc_tp == 1 || (w.nc_tp > 2 && w.md == 1) || mode == WWM_LOWPOWER) {
        PR_NOTICE("smart cfg stop");
        if ((ret = gw_cntl_post_msg(GW_MSG_SMT_CFG_STOP, nullptr, 0)) != OPRT_OK) return ret;
    }
    if (w.nc_tp == 2) {
        PR_NOTICE("ap cfg stop");
        if ((ret = gw_cntl_post_msg(GW_MSG_AP_CFG_STOP, nullptr, 0)) != OPRT_OK) return ret;
    }
    StoreNetwork(&w, ssid, passwd);
    w.nc_tp = 6;
    return gw_user_token_bind(token);
}

extern "C" int kavo_iot_gw_wf_user_cfg(const char* ssid, const char* passwd, const char* token)
{
    return gw_wifi_user_cfg(ssid, passwd, token);
}

// Moves an already activated device to another network, without a token. NetConnCb reads the live
// record, so the new values are in place before it is posted; a failed database write posts
// nothing.
extern "C" int gw_wifi_modify(const char* ssid, const char* passwd)
{
    if (ssid == nullptr) return OPRT_INVALID_PARM;
    gw_wsm_if_t& w = get_gw_cntl()->gw_wsm;
    if (w.stat != 2) return OPRT_COM_ERROR;
    if (!NetworkOk(ssid, passwd)) return OPRT_INVALID_PARM;
    StoreNetwork(&w, ssid, passwd);
    int ret = wd_gw_wsm_write(&w);
    if (ret != OPRT_OK) return ret;
    return gw_cntl_post_msg(GW_MSG_NET_CONN, nullptr, 0);
}

// Only keeps copies: the next __wf_ap_fill uses them, and an access point already running is not
// changed. A NULL password means an open one.
extern "C" int gw_set_user_def_ap_if(const char* ssid, const char* passwd)
{
    if (ssid == nullptr) return OPRT_INVALID_PARM;
    UserAp& u = TheUserAp();
    std::lock_guard<std::mutex> lk(u.mu);
    u.ssid = ssid;
    u.passwd = passwd != nullptr ? passwd : "";
    u.set = true;
    return OPRT_OK;
}

extern "C" int kavo_iot_set_user_def_ap_if(const char* ssid, const char* passwd)
{
    return gw_set_user_def_ap_if(ssid, passwd);
}

extern "C" int gw_get_ip(NW_IP_S* ip)
{
    if (ip == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    uint8_t code = 0;
    // Serves as a gate only: the address is read if the status can be had, whatever the status
    // code says.
    int ret = get_wf_gw_nw_status(&code);
    if (ret != OPRT_OK) {
        PR_ERR("get_wf_gw_nw_status error:%d", ret);
        return ret;
    }
    ret = wf_get_ip(WF_STATION, ip);
    if (ret != OPRT_OK) PR_ERR("get ip fails:%d wf:%d", ret, WF_STATION);
    return ret;
}

extern "C" int gw_get_rssi(int8_t* rssi)
{
    if (rssi == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    *rssi = 0;
    int ret = wf_station_get_conn_ap_rssi(rssi);
    if (ret != OPRT_OK) PR_ERR("wf_station_get_conn_ap_rssi error:%d", ret);
    else PR_DEBUG("Get Rssi:%d", *rssi);
    return ret;
}

// Run this before pairing or connecting begins. GW_MSG_ACTIVED and GW_TM_GET_URL_CFG, with which
// NetConnCb ends, are not installed here and need handlers of their own.
extern "C" void gw_nw_cfg_install(void)
{
    // The LAN commands bind the token, change the network and read the
    // station address through the activation and this module.
    const lan_gw_ops_t ops = {gw_user_token_bind, gw_wifi_modify, gw_get_ip};
    lan_pro_cntl_set_gw_ops(&ops);
    gw_cntl_set_msg_handler(GW_MSG_LOWPOWER, LowPowerCb);
    gw_cntl_set_msg_handler(GW_MSG_SMT_CFG_START, SmtCfgCb);
    gw_cntl_set_msg_handler(GW_MSG_SMT_CFG_STOP, SmtCfgStopCb);
    gw_cntl_set_msg_handler(GW_MSG_AP_CFG_START, ApCfgCb);
    gw_cntl_set_msg_handler(GW_MSG_AP_CFG_STOP, ApCfgStopCb);
    gw_cntl_set_msg_handler(GW_MSG_NET_CONN, NetConnCb);
    gw_cntl_set_tm_handler(GW_TM_SHORT, ShortCb);
    gw_cntl_set_tm_handler(GW_TM_LONG, LongCb);
}
