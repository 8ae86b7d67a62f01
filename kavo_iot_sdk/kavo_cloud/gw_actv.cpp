// Activation and the cloud start of the device (see gw_actv.h).
#include "gw_actv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "dev_cntl.h"
#include "gw_cntl.h"
#include "gw_log_upload.h"
#include "gw_nw_cfg.h"
#include "gw_nw_stat.h"
#include "gw_reset.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "gw_upgrade.h"
#include "kavo_error.h"
#include "lan_pro_cntl.h"
#include "log_serv.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "timer_task.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_time.h"

namespace {

// Takes the device from a binding token to running cloud services, as a chain of timers and
// messages. gw_user_token_bind stores the token and posts the network connect; the URL step then
// starts registration, activation or the activated message, depending on the stored stat. A good
// activation answer is stored by TakeActivation, which posts the message that makes
// __gw_actived_cb start MQTT and the delayed follow-up timers. Each handler restarts its own timer
// to retry. gw_actv_install must have set the handlers before the first timer or message is
// delivered.
std::mutex& HooksMu()
{
    static std::mutex m;
    return m;
}
// Guarded by HooksMu; read it through Hooks().
gw_actv_hooks_t g_hooks = {};

// Failure counters of the cloud steps (common module thread only).
struct Counters {
    int no_net = 0;
    int url = 0;
    int actv = 0;
    int dyn = 0;
};
// Each member counts failures in a row and returns to 0 on success. no_net, url and actv are also
// cleared when the device gives up, while dyn is left at its limit.
Counters g_cnt;

// Returns a copy, so a hook is called without the lock held and may itself call gw_actv_set_hooks.
gw_actv_hooks_t Hooks()
{
    std::lock_guard<std::mutex> lk(HooksMu());
    return g_hooks;
}

// A start that fails is only logged, so that step then rests until something else starts its
// timer.
void StartOrLog(int tm, uint32_t ms)
{
    int ret = gw_cntl_start_tm(tm, ms);
    if (ret != OPRT_OK) PR_ERR("cmmod_start_tm_msg error:%d", ret);
}

// The wait after the n-th failure in a row: doubling from the retry
// interval up to the limit.
uint32_t Backoff(int n)
{
    uint32_t ms = GW_ACTV_RETRY_MS;
    // With 1000 ms to begin with, n = 1 gives 1000, n = 4 gives 8000 and n = 7 gives 64000. The
    // loop ends at the limit, so a large n cannot overflow the 32-bit value.
    for (int i = 1; i < n && ms < GW_ACTV_BACKOFF_MAX; i++) ms *= 2;
    return ms < GW_ACTV_BACKOFF_MAX ? ms : GW_ACTV_BACKOFF_MAX;
}

// Steps 5 to 9 of the activation on a checked answer.
int TakeActivation(const cJSON* result)
{
    // Every member is checked before anything is stored.
    int ret = http_gw_active_result_store(result);
    if (ret != OPRT_OK) {
        PR_ERR("__kx_httpc_err_proc error:%d", ret);
        return ret;
    }
    gw_cntl_t* c = get_gw_cntl();
    if (c->gw_if.abi <= 1) {
        c->gw_wsm.stat = 2;  // the device's own entry carries its data points
        if ((ret = __gw_single_dev_bind()) != OPRT_OK) {
            // Back to the state that __tmm_get_url_cfg_cb answers with an activation. With 2 left
            // in place, it would post the activated message for a device without its own entry.
            c->gw_wsm.stat = 1;
            PR_ERR("__gw_single_dev_bind error:%d", ret);
            return ret;
        }
    }
    const cJSON* skill = cJSON_GetObjectItemCaseSensitive(result, "skillResult");
    // A missing "skillResult" gives null, and looking up a member of null gives null again, so
    // this needs no check in between. The value is only logged.
    const cJSON* p2p = cJSON_GetObjectItemCaseSensitive(skill, "p2pId");
    if (cJSON_IsString(p2p)) PR_NOTICE("skillResult p2pId:[%s]", p2p->valuestring);
    else PR_NOTICE("no skill_result return");
    // The state is written before the message is posted, so __gw_actived_cb does not run for an
    // activation that could not be stored.
    if ((ret = set_gw_active(2)) != OPRT_OK) return ret;
    if ((ret = gw_cntl_post_msg(GW_MSG_ACTIVED, nullptr, 0)) != OPRT_OK) {
        PR_ERR("cmmod_post_msg error:%d", ret);
    }
    return ret;
}

void UgCfgRestart(uint32_t ms)
{
    gw_cntl_start_tm(GW_TM_DYN_CFG, ms);
}

}  // namespace

extern "C" void gw_actv_set_hooks(const gw_actv_hooks_t* hooks)
{
    std::lock_guard<std::mutex> lk(HooksMu());
    // The struct is copied whole, so the caller's may go out of scope, and null empties the slots.
    g_hooks = hooks != nullptr ? *hooks : gw_actv_hooks_t{};
}

extern "C" int gw_token_check(const char* token)
{
    if (token == nullptr) return OPRT_INVALID_PARM;
    // Reads at most 18 bytes, however long the text is. The length is judged before the
    // characters, so a long token with a bad character returns the code for too long.
    const size_t n = strnlen(token, 18);
    if (n > 16) return OPRT_COM_ERROR;
    if (n < 14) return OPRT_INVALID_PARM;
    for (size_t i = 0; i < n; i++) {
        const char ch = token[i];
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!ok) return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

extern "C" int gw_user_token_bind(const char* token)
{
    gw_wsm_if_t& w = get_gw_cntl()->gw_wsm;
    const gw_nw_cfg_hooks_t nh = gw_nw_cfg_hooks();
    // In this mode the token argument is not looked at and may be null; a fixed text takes its
    // place, which also satisfies the token test of the URL step.
    if (w.nc_tp == 5) {
        w.random = nh.airkiss_random != nullptr ? nh.airkiss_random() : 0xFF;
        memset(w.token, 0, sizeof w.token);
        snprintf(w.token, sizeof w.token, "wx");
    } else {
        // Checked before the first field is written, so a refused token leaves the earlier one in
        // place.
        int ret = gw_token_check(token);
        if (ret != OPRT_OK) return ret;
        // The 14 required characters are 2 + 8 + 4: "EUabcdefgh1234" splits into "EU", "abcdefgh"
        // and "1234". A 15th or 16th character is accepted but not kept.
        snprintf(w.region, sizeof w.region, "%.2s", token);
        snprintf(w.token, sizeof w.token, "%.8s", token + 2);
        snprintf(w.reg_key, sizeof w.reg_key, "%.4s", token + 10);
    }
    lan_pro_cntl_set_token_flag(1);
    int ret = gw_cntl_post_msg(GW_MSG_NET_CONN, nullptr, 0);
    if (ret != OPRT_OK) PR_ERR("cmmod_post_msg error:%d", ret);
    return ret;
}

extern "C" int set_gw_active(uint8_t stat)
{
    // Any other value is returned as it came, with nothing changed or stored.
    if (stat != 2) return stat;
    gw_cntl_t* c = get_gw_cntl();
    c->gw_wsm.stat = 2;
    // A non-zero md would make gw_cntl_start enter pairing at the next start; 0 lets it go on to
    // the network connect.
    if (c->mthd == 2) c->gw_wsm.md = 0;
    int ret = wd_gw_wsm_write(&c->gw_wsm);
    if (ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", ret);
        return ret;
    }
    // Called after the write succeeded, so the application hears of an activation that is already
    // stored.
    if (c->cbs.gw_status_cb != nullptr) c->cbs.gw_status_cb(1);
    return OPRT_OK;
}

extern "C" int gw_load_sum_time_zone_tbl(const char* text)
{
    if (text == nullptr || text[0] == '\0') return OPRT_INVALID_PARM;
    IotJson root(cJSON_Parse(text));
    if (!root) {
        PR_ERR("cJSON_Parse err:%s", text);
        return -802;
    }
    if (!cJSON_IsArray(root.get())) return OPRT_INVALID_PARM;
    const int n = cJSON_GetArraySize(root.get());
    if (n > SUM_ZONE_TAB_LMT) {
        PR_ERR("count:%d", n);
        return OPRT_INVALID_PARM;
    }
    SUM_ZONE_S zones[SUM_ZONE_TAB_LMT] = {};
    for (int i = 0; i < n; i++) {
        const cJSON* e = cJSON_GetArrayItem(root.get(), i);
        // A malformed entry is skipped but keeps its place: for [[10,20],[5],[30,40]] entry 1
        // stays 0,0 and the count passed on is still 3.
        if (!cJSON_IsArray(e) || cJSON_GetArraySize(e) != 2) continue;
        const cJSON* s = cJSON_GetArrayItem(e, 0);
        const cJSON* t = cJSON_GetArrayItem(e, 1);
        // The limits are tested before the casts, since a double outside the target type cannot be
        // converted reliably. Fractions are cut off.
        if (!cJSON_IsNumber(s) || !cJSON_IsNumber(t) || s->valuedouble < 0 ||
            t->valuedouble < 0 || s->valuedouble > 4294967295.0 || t->valuedouble > 4294967295.0) {
            continue;
        }
        zones[i].start = static_cast<TIME_T>(s->valuedouble);
        zones[i].end = static_cast<TIME_T>(t->valuedouble);
    }
    return uni_set_summer_time_table(zones, n);
}

extern "C" int gw_set_need_if_sync(void)
{
    // The flag stays set until the versions have been reported, so __gw_actived_cb can start the
    // timer again if this start came too early.
    get_gw_cntl()->ver_sync = 1;
    return gw_cntl_start_tm(GW_TM_IF_SYNC, 1000);
}

extern "C" void __tmm_get_url_cfg_cb(TimerMsgHandle)
{
    gw_cntl_t* c = get_gw_cntl();
    if (gw_get_nw_class() == 0) {
        PR_DEBUG("net work unavailable cnt %d\n", g_cnt.no_net);
        // Allows 81 waits of one second; the 82nd check in a row without a network gives up and
        // clears the count for a later attempt.
        if (g_cnt.no_net < 81) {
            g_cnt.no_net++;
            StartOrLog(GW_TM_GET_URL_CFG, 1000);
        } else {
            g_cnt.no_net = 0;
            set_gw_ext_stat(GW_EXT_REG_GIVEN_UP);
        }
        return;
    }
    g_cnt.no_net = 0;
    // Without a token there is nothing to ask the cloud with, so the chain stops here without a
    // retry.
    if (c->gw_wsm.token[0] == '\0') return;
    PR_NOTICE("get url cfg cb called");
    int ret = http_gw_get_cloud_url();
    if (ret != OPRT_OK) {
        // The first nine failures in a row are retried after a second, and the tenth gives up.
        if (++g_cnt.url > 9) {
            g_cnt.url = 0;
            set_gw_ext_stat(GW_EXT_REG_GIVEN_UP);
        } else {
            StartOrLog(GW_TM_GET_URL_CFG, 1000);
        }
        return;
    }
    g_cnt.url = 0;
    // The stored state picks the next step: 0 registers, 1 activates, and anything else counts as
    // activated and goes straight to the services.
    if (c->gw_wsm.stat == 0) {
        StartOrLog(GW_TM_REGISTER, 0);
    } else if (c->gw_wsm.stat == 1) {
        StartOrLog(GW_TM_ACTIVATE, 0);
    } else if ((ret = gw_cntl_post_msg(GW_MSG_ACTIVED, nullptr, 0)) != OPRT_OK) {
        PR_ERR("cmmod_post_msg error:%d", ret);
    }
}

extern "C" void __tmm_gw_register_cb(TimerMsgHandle)
{
    if (gw_get_nw_class() == 0) {
        StartOrLog(GW_TM_REGISTER, 1000);
        return;
    }
    // No request is sent for this step: it moves the state on in memory and lets the activation do
    // the talking.
    get_gw_cntl()->gw_wsm.stat = 1;
    StartOrLog(GW_TM_ACTIVATE, 0);
}

extern "C" void __tmm_gw_actv_cb(TimerMsgHandle)
{
    if (gw_get_nw_class() == 0) {
        StartOrLog(GW_TM_ACTIVATE, 1000);
        return;
    }
    cJSON* raw = nullptr;
    int ret = http_gw_active_v41(&raw);
    // Takes ownership of the answer at once, so every return below frees it.
    IotJson result(raw);
    if (ret != OPRT_OK) {
        PR_ERR("gw_active error:%d", ret);
        // The registration step leads back to this handler, and this path does not add to the
        // failure count.
        if (ret == OPRT_HTTPC_DEV_ID_ILLEGAL) {
            PR_NOTICE("actived failed,wifi module start to register");
            StartOrLog(GW_TM_REGISTER, 0);
            return;
        }
        // A failed answer (unverifiable, unknown code, network) says nothing
        // reliable about the binding: count it and ask again later.
        if (++g_cnt.actv >= GW_ACTV_FAIL_LIMIT) {
            g_cnt.actv = 0;
            set_gw_ext_stat(GW_EXT_REG_GIVEN_UP);
        } else if (ret == OPRT_HTTPC_DEV_ALREADY_BIND) {
            // No timer is started here, so a refused binding is not asked for again until
            // something else starts the step.
            set_gw_ext_stat(GW_EXT_ACTV_REFUSED);
        } else {
            // Unknown and general errors wait 1, 2, 4 and so on up to 64 seconds; other errors
            // wait a flat second. The 19 retries before the limit add up to 895 seconds at most.
            StartOrLog(GW_TM_ACTIVATE, ret == OPRT_HTTPC_ERR_UNKNOWN || ret == OPRT_COM_ERROR
                                           ? Backoff(g_cnt.actv)
                                           : GW_ACTV_RETRY_MS);
        }
        return;
    }
    g_cnt.actv = 0;
    TakeActivation(result.get());
}

extern "C" void __gw_actived_cb(MsgEntry*)
{
    gw_cntl_t* c = get_gw_cntl();
    if (c->cbs.gw_status_cb != nullptr) c->cbs.gw_status_cb(3);
    int ret;
    // Comes before MQTT, whose hooks include those of the timer task, so a cloud message finds it
    // initialised. A failure here or in MQTT ends the start, and none of the later steps run.
    if ((ret = timer_task_init(10)) != OPRT_OK) {
        PR_ERR("timer_task_init fails %d", ret);
        return;
    }
    if ((ret = mqc_app_init(0)) != OPRT_OK) {
        PR_ERR("mqc_app_init error:%d %d", ret, c->gw_wsm.stat);
        return;
    }
    // Set by LoadStored when the versions differ from the stored ones, or by gw_set_need_if_sync.
    if (c->ver_sync && (ret = gw_cntl_start_tm(GW_TM_IF_SYNC, 1000)) != OPRT_OK) {
        PR_ERR("cmmod_start_tm_msg error:%d", ret);
        return;
    }
    if ((ret = uni_set_time_zone(c->gw_ai.time_z)) != OPRT_OK) {
        PR_ERR("uni_set_time_zone error:%d zone:%s", ret, c->gw_ai.time_z);
    }
    if (c->gw_ai.s_time_z[0] != '\0') gw_load_sum_time_zone_tbl(c->gw_ai.s_time_z);
    const struct {
        int tm;
        uint32_t ms;
    } kStarts[] = {{GW_TM_RST_LOG, 10000}, {GW_TM_FW_CHECK, 15000}, {GW_TM_DYN_CFG, 10000}};
    // The first timer that fails to start ends the loop, so those after it are not started either.
    for (const auto& s : kStarts) {
        if (gw_cntl_start_tm(s.tm, s.ms) != OPRT_OK) {
            PR_ERR("tm_msg start TIMEID[%d] err", s.tm);
            return;
        }
    }
}

extern "C" void __tmm_gw_if_sync_cb(TimerMsgHandle)
{
    gw_cntl_t* c = get_gw_cntl();
    // Reporting needs network class 2, while the activation steps accept any class but 0.
    if (gw_get_nw_class() != 2) {
        StartOrLog(GW_TM_IF_SYNC, 1000);
        return;
    }
    PR_NOTICE("gateway versions update -->>");
    int ret = http_gw_update_version_v41();
    if (ret != OPRT_OK) {
        PR_ERR("http_gw_update_version_v41 error:%d", ret);
        StartOrLog(GW_TM_IF_SYNC, 1000);
        return;
    }
    const gw_actv_hooks_t h = Hooks();
    if (h.skills != nullptr) {
        char skills[256] = {};
        // The skills are an extra: a hook that fails, or an update the cloud refuses, does not
        // hold back the version report.
        if (h.skills(skills, sizeof skills) == OPRT_OK) http_dev_update_skill(nullptr, skills);
    }
    c->ver_sync = 0;
    // LoadStored changes the versions in memory only, and this write makes them permanent once
    // reported. If the device restarts earlier, the stored ones still differ and the report is
    // made again.
    if ((ret = wd_gw_desc_if_write(&c->gw_if)) != OPRT_OK) {
        PR_ERR("wd_gw_desc_if_write error:%d", ret);
    }
    PR_NOTICE("gateway versions update <<--");
}

extern "C" void __gw_rst_log__cb(TimerMsgHandle)
{
    if (gw_get_nw_class() == 2) {
        int ret = http_put_rst_log();
        if (ret == OPRT_OK) {
            PR_NOTICE("http_put_rst_log finish");
            return;
        }
        PR_ERR("http_put_rst_log err:%d", ret);
    }
    // Reached without a suitable network and after a failed upload alike; retries go on every five
    // seconds without a limit.
    if (gw_cntl_start_tm(GW_TM_RST_LOG, 5000) != OPRT_OK) {
        PR_ERR("tm_msg start timerID[%d] err", GW_TM_RST_LOG);
    }
}

extern "C" void __gw_ug_cfg_cb(TimerMsgHandle)
{
    if (gw_get_nw_class() != 2) {
        UgCfgRestart(5000);
        return;
    }
    cJSON* raw = nullptr;
    int ret = http_dynamic_cfg_get(&raw);
    IotJson result(raw);
    if (ret != OPRT_OK) {
        PR_ERR("op_ret:%d", ret);
        if (++g_cnt.dyn >= GW_ACTV_FAIL_LIMIT) return;
        // The random part is 0 to 5, so the wait is 5 to 10 minutes, which spreads the requests of
        // many devices. A result of 7 gives 420000 ms.
        const int next_min = static_cast<int>(RandomU32() % 6) + 5;
        PR_NOTICE("next_min:%d", next_min);
        UgCfgRestart(static_cast<uint32_t>(next_min) * 60000u);
        return;
    }
    g_cnt.dyn = 0;
    if (!result) {
        PR_NOTICE("__gw_ug_cfg_cb get nothing");
        return;
    }
    gw_actv_if_t& ai = get_gw_cntl()->gw_ai;
    const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(result.get(), "config");
    const cJSON* tz = cJSON_GetObjectItemCaseSensitive(cfg, "stdTimeZone");
    if (cJSON_IsString(tz) && strlen(tz->valuestring) <= 10) {
        // The clock is tried first and the text stored after it was accepted. A refusal returns
        // before the acknowledgement is sent.
        if ((ret = uni_set_time_zone(tz->valuestring)) != OPRT_OK) {
            PR_ERR("uni_set_time_zone error:%d zone:%s", ret, tz->valuestring);
            return;
        }
        snprintf(ai.time_z, sizeof ai.time_z, "%s", tz->valuestring);
        PR_NOTICE("timezone:%s", ai.time_z);
    } else {
        PR_NOTICE("has no stdTimeZone");
    }
    const cJSON* dst = cJSON_GetObjectItemCaseSensitive(cfg, "dstIntervals");
    if (dst != nullptr) {
        // Turned back into text because the loader and the stored record both take text;
        // __gw_actived_cb loads the same text at the next start.
        const std::string text = IotJsonText(dst);
        // A table the clock refuses is not stored either.
        if (text.size() < 257 && gw_load_sum_time_zone_tbl(text.c_str()) == OPRT_OK) {
            snprintf(ai.s_time_z, sizeof ai.s_time_z, "%s", text.c_str());
            PR_NOTICE("timezone:%s", ai.s_time_z);
        }
    } else {
        PR_NOTICE("has no dstIntervals");
    }
    if ((ret = wd_gw_actv_if_write(&ai)) != OPRT_OK) PR_ERR("wd_gw_actv_if_write error:%d", ret);
    const cJSON* ack = cJSON_GetObjectItemCaseSensitive(result.get(), "ackId");
    if (cJSON_IsString(ack)) {
        PR_NOTICE("ackid:%s\n", ack->valuestring);
        // Sent last, after the settings were applied and the write was tried.
        ret = http_dynamic_cfg_ack(ack->valuestring);
        PR_NOTICE("httpc_dynamic_cfg_ack op_ret:%d", ret);
    } else {
        PR_NOTICE("has no ackId");
    }
}

extern "C" void gw_actv_fill_mqc_hooks(mqc_app_hooks_t* hooks)
{
    if (hooks == nullptr) return;
    // The modules fill their own slots first, then the two below are set directly. Slots that none
    // of them sets keep what the caller had in them.
    sf_fill_mqc_hooks(hooks);
    timer_task_fill_mqc_hooks(hooks);
    log_serv_fill_mqc_hooks(hooks);
    hooks->upgrade_info = gw_upgrade_mqc_req;
    hooks->upload_log = gw_upload_log_req;
}

extern "C" void gw_actv_install(void)
{
    // The MQTT application reaches the SDK's modules through these; what
    // the camera services installed before the start stays theirs.
    mqc_app_hooks_t mh{};
    gw_actv_fill_mqc_hooks(&mh);
    mqc_app_add_hooks(&mh);
    // Handlers are looked up by index at delivery, so they can be set before gw_cntl_start has
    // created the message ids and timers.
    gw_cntl_set_msg_handler(GW_MSG_ACTIVED, __gw_actived_cb);
    gw_cntl_set_tm_handler(GW_TM_GET_URL_CFG, __tmm_get_url_cfg_cb);
    gw_cntl_set_tm_handler(GW_TM_REGISTER, __tmm_gw_register_cb);
    gw_cntl_set_tm_handler(GW_TM_ACTIVATE, __tmm_gw_actv_cb);
    gw_cntl_set_tm_handler(GW_TM_IF_SYNC, __tmm_gw_if_sync_cb);
    gw_cntl_set_tm_handler(GW_TM_RST_LOG, __gw_rst_log__cb);
    gw_cntl_set_tm_handler(GW_TM_DYN_CFG, __gw_ug_cfg_cb);
}

extern "C" void gw_actv_reset_for_test(void)
{
    // Hooks and installed handlers are left as they are.
    g_cnt = Counters{};
}
