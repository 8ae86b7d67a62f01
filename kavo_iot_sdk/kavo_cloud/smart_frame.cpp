// The data-point engine: values, checks, reports, flow control and the
// resynchronisation (see smart_frame.h). Commands and queries are in
// smart_frame_cmd.cpp.
#include "smart_frame.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <string>

#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "kavo_error.h"
#include "lan_pro_cntl.h"
#include "mem_pool.h"
#include "module.h"
#include "mqc_app.h"
#include "pub_ack_wait.h"
#include "smart_frame_internal.h"
#include "sys_timer.h"
#include "uni_base64.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_time.h"

namespace sf {

namespace {

bool Integral(const cJSON* v, double lo, double hi, double* out)
{
    if (!cJSON_IsNumber(v)) return false;
    const double x = v->valuedouble;
    if (!(x >= lo && x <= hi) || x != floor(x)) return false;
    *out = x;
    return true;
}

}  // namespace

bool ValueFits(const dp_cntl_t& d, const cJSON* v, int32_t* out)
{
    double x = 0;
    switch (d.prop_tp) {
    case PROP_BOOL:
        if (!cJSON_IsBool(v)) {
            PR_ERR("bool check fail %d", d.id);
            return false;
        }
        *out = cJSON_IsTrue(v) ? 1 : 0;
        return true;
    case PROP_VALUE:
        if (!Integral(v, d.min, d.max, &x)) {
            PR_ERR("value check fail %d %d %d %d", d.id, cJSON_IsNumber(v) ? v->valueint : 0, d.min,
                   d.max);
            return false;
        }
        *out = static_cast<int32_t>(x);
        return true;
    case PROP_STR:
        if (!cJSON_IsString(v) || strlen(v->valuestring) > static_cast<size_t>(d.maxlen)) {
            PR_ERR("str check fail %d %s %d", d.id, cJSON_IsString(v) ? "(text)" : "(not text)",
                   d.maxlen);
            return false;
        }
        *out = 0;
        return true;
    case PROP_ENUM:
        if (!cJSON_IsString(v)) {
            PR_ERR("enum check fail %d", d.id);
            return false;
        }
        for (size_t i = 0; i < d.range.size(); i++) {
            if (d.range[i] == v->valuestring) {
                *out = static_cast<int32_t>(i);
                return true;
            }
        }
        PR_ERR("enum check fail %s", "(not in range)");
        return false;
    case PROP_BITMAP: {
        // maxlen is the number of bits the DP has.
        const double hi = d.maxlen > 0 && d.maxlen < 32 ? ldexp(1.0, d.maxlen) - 1 : 4294967295.0;
        if (!Integral(v, 0, hi, &x)) {
            PR_ERR("bitmap check fail %d %d %d", d.id, cJSON_IsNumber(v) ? v->valueint : 0,
                   d.maxlen);
            return false;
        }
        *out = static_cast<int32_t>(static_cast<uint32_t>(x));
        return true;
    }
    default:
        PR_ERR("dp_cntl->dp_desc.prop_tp %d", d.prop_tp);
        return false;
    }
}

bool SameAsCurrent(const dp_cntl_t& d, const cJSON* v, int32_t fitted)
{
    if (d.prop_tp == PROP_STR) return d.str_value == v->valuestring;
    return d.value == fitted;
}

void StoreValue(dp_cntl_t* d, const cJSON* v, int32_t fitted)
{
    if (d->prop_tp == PROP_STR) {
        d->str_value = v->valuestring;
    } else {
        d->value = fitted;
    }
}

void AddCurrent(cJSON* obj, const dp_cntl_t& d)
{
    const std::string name = std::to_string(d.id);
    switch (d.prop_tp) {
    case PROP_BOOL:
        cJSON_AddBoolToObject(obj, name.c_str(), d.value != 0);
        break;
    case PROP_STR:
        cJSON_AddStringToObject(obj, name.c_str(), d.str_value.c_str());
        break;
    case PROP_ENUM:
        if (d.value >= 0 && static_cast<size_t>(d.value) < d.range.size()) {
            cJSON_AddStringToObject(obj, name.c_str(), d.range[static_cast<size_t>(d.value)].c_str());
        }
        break;
    case PROP_BITMAP:
        cJSON_AddNumberToObject(obj, name.c_str(), static_cast<uint32_t>(d.value));
        break;
    default:
        cJSON_AddNumberToObject(obj, name.c_str(), d.value);
        break;
    }
}

dp_cntl_t* FindDp(dev_cntl_t* e, uint8_t id)
{
    for (dp_cntl_t& d : e->dps) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

bool DpIdOf(const char* name, uint8_t* id)
{
    if (name == nullptr || name[0] == '\0' || strlen(name) > 3) return false;
    for (const char* p = name; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    const long v = strtol(name, nullptr, 10);
    if (v > 255) return false;
    *id = static_cast<uint8_t>(v);
    return true;
}

bool IsOwnId(const char* id)
{
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    return id == nullptr || strcasecmp(id, k.id) == 0;
}

DevRef EntryOf(const char* dev_id)
{
    return dev_id == nullptr || IsOwnId(dev_id) ? get_gw_dev_cntl() : get_dev_cntl(dev_id);
}

bool WrapDps(const dev_cntl_t& e, const char* dps, const char* times, std::string* out)
{
    IotJson root(cJSON_CreateObject());
    cJSON* d = cJSON_Parse(dps);
    if (!root || d == nullptr) {
        cJSON_Delete(d);
        return false;
    }
    cJSON_AddItemToObject(root.get(), "dps", d);
    if (!IsOwnId(e.desc.id)) cJSON_AddStringToObject(root.get(), "cid", e.desc.id);
    if (times != nullptr) {
        cJSON* t = cJSON_Parse(times);
        if (t == nullptr) return false;
        cJSON_AddItemToObject(root.get(), "t", t);
    }
    *out = IotJsonText(root.get());
    PR_DEBUG("added buf:%s", out->c_str());
    return !out->empty();
}

SharedMsgData* MakeRecord(const std::string& text)
{
    const uint32_t len = static_cast<uint32_t>(sizeof(sf_rfc_msg_t) + text.size() + 1);
    auto* m = static_cast<sf_rfc_msg_t*>(Malloc(len));
    if (m == nullptr) return nullptr;
    m->sn = sf_get_serial_no();
    m->len = static_cast<uint32_t>(text.size());
    memcpy(m->data, text.c_str(), text.size() + 1);
    SharedMsgData* rec = MsgDataCreate(m, len, 0, 2);
    if (rec == nullptr) Free(m);
    return rec;
}

void LanReport(SharedMsgData* rec)
{
    const int ret = lan_dp_sata_report(rec, sizeof rec);
    if (ret == OPRT_OK) return;
    if (ret != OPRT_DP_NO_LAN_CLIENT) PR_ERR("lan_dp_sata_report error:%d", ret);
    MsgDataUnref(rec);
}

}  // namespace sf

namespace {

using sf::EntryOf;

struct Engine {
    std::mutex mu;  // init and the serial number
    bool inited = false;
    MSG_ID cmd_msg = 0;
    TimerMsgHandle sync_tm = nullptr;
    bool serial_drawn = false;
    uint32_t serial = 0;
};
Engine& E()
{
    static Engine* e = std::make_unique<Engine>().release();
    return *e;
}

struct FreeDeleter {
    void operator()(void* p) const { Free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

char* MallocCopy(const std::string& s)
{
    auto* p = static_cast<char*>(Malloc(s.size() + 1));
    if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

enum Filter { kObj = 0, kRaw = 1, kStat = 2 };

// Algorithms of pv_stat: for each member of dps (names are DP ids).
void SetPvStat(const char* dev_id, const cJSON* dps, uint8_t pv, bool flow)
{
    const TIME_T now = uni_get_posix_time();
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    gw_dev_list_lock();
    DevRef e = get_dev_cntl_unlock(dev_id != nullptr && !sf::IsOwnId(dev_id) ? dev_id : k.id);
    const cJSON* members = e ? dps : nullptr;
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, members)
    {
        uint8_t id = 0;
        dp_cntl_t* d = sf::DpIdOf(m->string, &id) ? sf::FindDp(e.get(), id) : nullptr;
        if (d == nullptr) {
            PR_ERR("dp_cntl is null");
            break;
        }
        if (d->mode == 1) {
            PR_DEBUG("DP ID %d Skip", id);
            continue;
        }
        d->pv_stat = pv;
        PR_DEBUG("DP ID %d Set To %d", id, pv);
        if (!flow) continue;
        if (now - d->fc_start < d->period) {
            d->send_cnt++;
            PR_DEBUG("update flow check send cnt %d dpID:%d", d->send_cnt, id);
        } else {
            d->fc_start = static_cast<uint32_t>(now);
            d->send_cnt = 1;
            PR_DEBUG("new flow check timezone.curr_t:%u dpID:%d", static_cast<unsigned>(now), id);
        }
    }
    gw_dev_list_unlock();
}

int SetPvStatOfReport(const char* text, uint8_t pv, bool flow)
{
    if (text == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    IotJson root(cJSON_Parse(text));
    if (!root) {
        PR_ERR("json parse fail %s", text);
        return OPRT_DP_JSON_PARSE;
    }
    const cJSON* dps = cJSON_GetObjectItemCaseSensitive(root.get(), "dps");
    if (dps == nullptr) {
        PR_ERR("json fail %s", text);
        return OPRT_COM_ERROR;
    }
    const cJSON* cid = cJSON_GetObjectItemCaseSensitive(root.get(), "cid");
    SetPvStat(cJSON_IsString(cid) ? cid->valuestring : nullptr, dps, pv, flow);
    return OPRT_OK;
}

int SetPvStatByDc(const char* dev_id, const char* dps_text, uint8_t pv, bool flow)
{
    IotJson dps(cJSON_Parse(dps_text != nullptr ? dps_text : ""));
    if (!dps) {
        PR_ERR("json parse fail %s", dps_text != nullptr ? dps_text : "");
        return OPRT_DP_JSON_PARSE;
    }
    SetPvStat(dev_id, dps.get(), pv, flow);
    return OPRT_OK;
}

void AsyncReportCb(int result, void* arg)
{
    auto* rec = static_cast<SharedMsgData*>(arg);
    PR_DEBUG("mqtt async dp cb %d", result);
    const char* text = static_cast<const sf_rfc_msg_t*>(rec->data)->data;
    if (result == OPRT_OK) {
        SetPvStatOfReport(text, 3, true);
    } else if (SetPvStatOfReport(text, 1, false) == OPRT_OK) {
        sf_schedule_dp_sync();
    }
    MsgDataUnref(rec);
}

// Checks one member of a report by the filter; the descriptor passes.
bool Verify(const dp_cntl_t& d, int filter, const cJSON* v, int32_t* fitted)
{
    if (d.mode == 1 || (d.type == 0 && filter == kRaw) || (d.type == 1 && filter == kObj) ||
        (d.type == 2 && filter == kRaw)) {
        PR_ERR("DP ID:%d Verify Fails %d %d %d %d", d.id, d.mode, d.type, d.prop_tp, filter);
        return false;
    }
    if (d.type == 1) {
        if (filter == kStat) {
            PR_ERR("raw filter invalid %d", filter);
            return false;
        }
        return true;
    }
    if (d.type == 2) {
        PR_ERR("file not support");
        return false;
    }
    if (filter != kObj && filter != kStat) {
        PR_ERR("obj filter type invalid %d", filter);
        return false;
    }
    return sf::ValueFits(d, v, fitted);
}

bool FlowHeld(const dp_cntl_t& d, TIME_T now)
{
    const bool held = now - d.fc_start < d.period && d.send_cnt >= d.limit;
    if (held) {
        PR_NOTICE("Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ", d.id,
                  1, static_cast<unsigned>(now), d.fc_start, d.send_cnt, d.limit);
    } else {
        PR_DEBUG("Not Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ",
                 d.id, 1, static_cast<unsigned>(now), d.fc_start, d.send_cnt, d.limit);
    }
    return held;
}

// Steps 2 to 7 of a report under the list lock: the members that go out.
int SelectToSend(dev_cntl_t* e, int filter, const char* dp_text, int force, std::string* out)
{
    gw_dev_list_lock();
    IotJson in(cJSON_Parse(dp_text));
    IotJson sel(cJSON_CreateObject());
    if (!cJSON_IsObject(in.get()) || !sel) {
        gw_dev_list_unlock();
        PR_ERR("dp verify fails %d", OPRT_DP_JSON_FAILS);
        PR_ERR("Json Fails");
        return OPRT_DP_JSON_FAILS;
    }
    const TIME_T now = uni_get_posix_time();
    int count = 0;
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, in.get())
    {
        uint8_t id = 0;
        dp_cntl_t* d = sf::DpIdOf(m->string, &id) ? sf::FindDp(e, id) : nullptr;
        int32_t fitted = 0;
        if (d == nullptr) {
            PR_ERR("DP ID:%d Not Find", id);
            continue;
        }
        if (!Verify(*d, filter, m, &fitted) || FlowHeld(*d, now)) continue;
        if (d->type == 1) {
            d->pv_stat = 2;
            cJSON_AddItemToObject(sel.get(), m->string, cJSON_Duplicate(m, 1));
            count++;
            continue;
        }
        const int need = d->pv_stat == 0 || d->pv_stat == 1 || d->trig_t == 1 || force == 1 ||
                         filter == kStat;
        PR_DEBUG("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d filter_type:%d force_send:%d",
                 id, need, d->pv_stat, d->trig_t, filter, force);
        if (!need && sf::SameAsCurrent(*d, m, fitted)) continue;
        sf::StoreValue(d, m, fitted);
        d->pv_stat = 2;
        sf::AddCurrent(sel.get(), *d);
        count++;
    }
    if (count == 0) {
        PR_DEBUG("Need NOT Send");
        gw_dev_list_unlock();
        PR_DEBUG("nothing to send");
        return 1;
    }
    *out = IotJsonText(sel.get());
    if (out->empty()) {
        gw_dev_list_unlock();
        PR_ERR("cJson print fails");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("Need Send %s", out->c_str());
    gw_dev_list_unlock();
    return OPRT_OK;
}

// Step 12: what a report that did not go out leaves behind.
void UpdateLocalStatus(const char* dev_id, int filter, const std::string& sent)
{
    PR_DEBUG("Update Local DP Status");
    if (filter == kObj) {
        SetPvStatByDc(dev_id, sent.c_str(), 1, false);
        sf_schedule_dp_sync();
    } else {
        SetPvStatByDc(dev_id, sent.c_str(), 3, false);
    }
}

// Algorithms 2 (the report).
int ReportAsync(const char* dev_id, bool lan, int filter, const char* dp_text,
                const char* time_text, int force, uint32_t to_s, mqtt_pub_ack_cb cb, void* arg,
                int* sent)
{
    if (dp_text == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    DevRef e = EntryOf(dev_id);
    if (!e) {
        PR_ERR("devID:%s Not Find", dev_id != nullptr ? dev_id : "");
        return OPRT_DP_DEV_NOT_FIND;
    }
    if (!e->desc.bind) {
        PR_ERR("devID:%s Not Bind", e->desc.id);
        return OPRT_DP_NOT_BIND;
    }
    if (sent != nullptr) *sent = 0;
    std::string out;
    int ret = SelectToSend(e.get(), filter, dp_text, force, &out);
    if (ret == 1) return OPRT_OK;
    if (ret != OPRT_OK) return ret;
    if (sent != nullptr) *sent = 1;
    const char* id = sf::IsOwnId(e->desc.id) ? nullptr : e->desc.id;
    std::string wrapped;
    SharedMsgData* rec = nullptr;
    const int nw = gw_get_nw_class();
    if (nw == 0) {
        PR_ERR("Net Invalid  %d", nw);
        ret = OPRT_DP_NET_INVALID;
    } else if (!sf::WrapDps(*e, out.c_str(), time_text, &wrapped)) {
        PR_ERR("add time && devid fails %d", OPRT_COM_ERROR);
        ret = OPRT_COM_ERROR;
    } else if ((rec = sf::MakeRecord(wrapped)) == nullptr) {
        PR_ERR("md rfc fail %d", OPRT_MALLOC_FAILED);
        ret = OPRT_MALLOC_FAILED;
    } else {
        if (lan) {
            PR_DEBUG("Enable Lan Send");
            sf::LanReport(rec);
        } else {
            MsgDataUnref(rec);
        }
        if (arg == nullptr) {
            MsgDataRef(rec);
            arg = rec;
        }
        ret = mqc_dp_report_async(rec, to_s, cb, arg);
        if (ret != OPRT_OK) {
            PR_ERR("mqtt async send fail %d", ret);
            if (arg == rec) MsgDataUnref(rec);
        }
        MsgDataUnref(rec);
        if (ret == OPRT_OK) return OPRT_OK;
    }
    UpdateLocalStatus(id, filter, out);
    return ret;
}

// Algorithms 4 (the synchronous report).
int ReportSync(const char* dev_id, int filter, const char* dp_text, const char* time_text,
               uint32_t to_s, int retrans)
{
    PubAckWait w;
    int sent = 0;
    int ret = ReportAsync(dev_id, true, filter, dp_text, time_text, 1, to_s, PubAckWait::Done, &w,
                          &sent);
    if (ret != OPRT_OK || sent == 0) {
        PR_ERR("sync to report dp fail. %d", ret);
        return ret;
    }
    const int result = w.Wait();
    PR_DEBUG("report finish %d", result);
    if (result == OPRT_OK) {
        SetPvStatByDc(dev_id, dp_text, 3, true);
        return OPRT_OK;
    }
    if (filter == kObj) {
        SetPvStatByDc(dev_id, dp_text, 1, false);
        sf_schedule_dp_sync();
    } else {
        SetPvStatByDc(dev_id, dp_text, retrans == 1 ? 1 : 0, false);
    }
    return result;
}

// Algorithms 6: the DPs of an entry still to be (re)sent.
std::string PackLocal(dev_cntl_t* e, uint32_t budget, bool* all_packed, bool reset_flow)
{
    gw_dev_list_lock();
    IotJson obj(cJSON_CreateObject());
    if (!obj) {
        gw_dev_list_unlock();
        PR_ERR("cr json err");
        return std::string();
    }
    PR_DEBUG("Pack local dp values reset_flow_ctl:%d", reset_flow);
    uint32_t len = 0;
    int added = 0;
    size_t i = 0;
    for (; i < e->dps.size(); i++) {
        dp_cntl_t& d = e->dps[i];
        if (d.mode == 1 || d.type != 0 || d.stat != 0 || d.pv_stat == 0 || d.pv_stat == 3) {
            PR_DEBUG("Skip DP ID %d", d.id);
            continue;
        }
        if (reset_flow) d.send_cnt = 0;
        sf::AddCurrent(obj.get(), d);
        added++;
        len += 10;
        if (d.prop_tp == PROP_STR) len += static_cast<uint32_t>(d.str_value.size());
        if (d.prop_tp == PROP_ENUM && d.value >= 0 &&
            static_cast<size_t>(d.value) < d.range.size()) {
            len += static_cast<uint32_t>(d.range[static_cast<size_t>(d.value)].size());
        }
        if (len >= budget) {
            PR_DEBUG("reach MaxLen %u %u", len, budget);
            i++;
            break;
        }
    }
    if (all_packed != nullptr) *all_packed = i >= e->dps.size();
    gw_dev_list_unlock();
    if (added == 0) {
        PR_DEBUG("Nothing To Pack");
        return std::string();
    }
    std::string text = IotJsonText(obj.get());
    if (text.empty()) PR_ERR("Json Print fail");
    PR_DEBUG("final pack:%s", text.c_str());
    return text;
}

void SyncTimerCb(TimerMsgHandle)
{
    const int nw = gw_get_nw_class();
    if (nw < 2) {
        PR_NOTICE("NetWork Unavailable. schedule again, %d", nw);
        sf_schedule_dp_sync();
        return;
    }
    gw_dev_list_lock();
    const std::vector<DevRef> all = gw_dev_list_unlock_all();
    gw_dev_list_unlock();
    for (const DevRef& e : all) {
        PR_DEBUG("Start To Sync Dev:%s", e->desc.id);
        bool all_packed = true;
        const std::string text = PackLocal(e.get(), 300, &all_packed, true);
        if (!all_packed) {
            PR_NOTICE("DP Msg Too Long, schedule again");
            sf_schedule_dp_sync();
        }
        if (text.empty()) continue;
        int ret = ReportAsync(e->desc.id, false, kObj, text.c_str(), nullptr, 0, 10, AsyncReportCb,
                              nullptr, nullptr);
        if (ret != OPRT_OK && ret != OPRT_MQC_OFFLINE) {
            PR_ERR("__sf_dp_report_aysnc fail %d, schedule again", ret);
            sf_schedule_dp_sync();
        } else {
            PR_DEBUG("sync result:%d", ret);
        }
    }
    PR_DEBUG("Sync Finish");
}

}  // namespace

std::string sf::PackLocalWrapped(dev_cntl_t* e)
{
    const std::string dps = PackLocal(e, UINT32_MAX, nullptr, true);
    std::string out;
    if (dps.empty() || !sf::WrapDps(*e, dps.c_str(), nullptr, &out)) return std::string();
    return out;
}

void __sf_gw_dev_cmd_cb(MsgEntry* msg);  // smart_frame_cmd.cpp

extern "C" int smart_frame_init(void)
{
    Engine& e = E();
    std::lock_guard<std::mutex> lk(e.mu);
    if (e.inited) {
        PR_NOTICE("smart frame has been inited");
        return OPRT_OK;
    }
    int ret = system_timer_init();
    if (ret != OPRT_OK) {
        PR_ERR("system_timer_init fails %d", ret);
        return ret;
    }
    if ((ret = cmmod_init()) != OPRT_OK) {
        PR_ERR("cmmod_init fails %d", ret);
        return ret;
    }
    if ((ret = cmmod_get_free_msgid(&e.cmd_msg)) != OPRT_OK) {
        PR_ERR("cmmod_get_free_msgid fails %d %d", ret, e.cmd_msg);
        return ret;
    }
    if ((ret = cmmod_reg_msgcb(e.cmd_msg, __sf_gw_dev_cmd_cb)) != OPRT_OK) {
        PR_ERR("cmmod_reg_msgcb fails %d %d", ret, e.cmd_msg);
        return ret;
    }
    if ((ret = cmmod_cr_tm_msg_hand(SyncTimerCb, nullptr, &e.sync_tm)) != OPRT_OK) {
        PR_ERR("cmmod_cr_tm_msg_hand fails %d %d", ret, e.cmd_msg);
        cmmod_unreg_msgcb(e.cmd_msg);
        return ret;
    }
    e.inited = true;
    return OPRT_OK;
}

extern "C" int send_gw_dev_cmd(const sf_cmd_msg_t* msg)
{
    if (msg == nullptr) return OPRT_INVALID_PARM;
    MSG_ID id = 0;
    {
        std::lock_guard<std::mutex> lk(E().mu);
        if (!E().inited) return OPRT_INVALID_PARM;
        id = E().cmd_msg;
    }
    return cmmod_post_msg_copy(id, msg, sizeof *msg);
}

extern "C" uint32_t sf_get_serial_no(void)
{
    Engine& e = E();
    std::lock_guard<std::mutex> lk(e.mu);
    if (!e.serial_drawn) {
        e.serial = RandomU32() & 0xFFFFu;
        e.serial_drawn = true;
        PR_DEBUG("first serial number: %u", e.serial);
    }
    return e.serial++;
}

extern "C" int __dp_data_composition(const char* dev_id, const obj_dp_t* dps, uint32_t cnt,
                                     char** out_dps, char** out_times)
{
    if (cnt == 0 || dps == nullptr || out_dps == nullptr) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    IotJson obj(cJSON_CreateObject());
    IotJson times(cJSON_CreateObject());
    if (!obj || !times) {
        PR_ERR("malloc fail %d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    bool any_time = false;
    for (uint32_t i = 0; i < cnt; i++) {
        const obj_dp_t& o = dps[i];
        DpRef d = get_dev_dp_cntl(dev_id, o.dpid);
        if (!d) {
            PR_ERR("devid:%s dparr[%u]:%d not find", dev_id != nullptr ? dev_id : "", i, o.dpid);
            return OPRT_DP_ID_NOT_FIND;
        }
        if (d->type != 0 || o.type != d->prop_tp) {
            PR_ERR("dparr[%u] type not match.%d %d", i, o.type, d->prop_tp);
            return OPRT_DP_TYPE_NOT_MATCH;
        }
        const std::string name = std::to_string(o.dpid);
        switch (o.type) {
        case PROP_BOOL:
            cJSON_AddBoolToObject(obj.get(), name.c_str(), o.value.dp_bool == 1);
            break;
        case PROP_STR:
            cJSON_AddStringToObject(obj.get(), name.c_str(),
                                    o.value.dp_str != nullptr ? o.value.dp_str : "");
            break;
        case PROP_ENUM:
            if (o.value.dp_enum >= d->range.size()) {
                PR_ERR("dparr[%u] enum value not match.%u %u", i, o.value.dp_enum,
                       static_cast<unsigned>(d->range.size()));
                return OPRT_DP_ENUM_INVALID;
            }
            cJSON_AddStringToObject(obj.get(), name.c_str(), d->range[o.value.dp_enum].c_str());
            break;
        case PROP_BITMAP:
            cJSON_AddNumberToObject(obj.get(), name.c_str(), o.value.dp_bitmap);
            break;
        default:
            cJSON_AddNumberToObject(obj.get(), name.c_str(), o.value.dp_value);
            break;
        }
        if (o.time != 0) {
            cJSON_AddNumberToObject(times.get(), name.c_str(), o.time);
            any_time = true;
        }
    }
    const std::string text = IotJsonText(obj.get());
    MallocText dp_text(MallocCopy(text));
    if (text.empty() || !dp_text) {
        PR_ERR("malloc fail %d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("dp compo:%s", text.c_str());
    if (out_times != nullptr) {
        *out_times = nullptr;
        if (any_time) {
            const std::string t = IotJsonText(times.get());
            *out_times = MallocCopy(t);
            if (*out_times == nullptr) {
                PR_ERR("malloc fail %d", OPRT_MALLOC_FAILED);
                return OPRT_MALLOC_FAILED;
            }
            PR_DEBUG("dp time:%s", t.c_str());
        }
    }
    *out_dps = dp_text.release();
    return OPRT_OK;
}

extern "C" int sf_obj_dp_report_async(const char* dev_id, const char* dp_str, int force)
{
    return ReportAsync(dev_id, true, kObj, dp_str, nullptr, force, 6, AsyncReportCb, nullptr,
                       nullptr);
}

extern "C" int dev_report_dp_json_async(const char* dev_id, const obj_dp_t* dps, uint32_t cnt,
                                        int force)
{
    char* text = nullptr;
    int ret = __dp_data_composition(dev_id, dps, cnt, &text, nullptr);
    if (ret != OPRT_OK) {
        PR_ERR("dp composition fail.ret:%d", ret);
        return ret;
    }
    MallocText owner(text);
    ret = sf_obj_dp_report_async(dev_id, text, force);
    if (ret != OPRT_OK) PR_ERR("dp report async fail.ret:%d", ret);
    return ret;
}

namespace {

// {"<dpid>":"<base64 of the bytes>"}
std::string RawText(uint8_t dpid, const uint8_t* data, uint32_t len)
{
    std::string b64(static_cast<size_t>(len + 2) / 3 * 4 + 1, '\0');
    base64_encode(data, &b64[0], len);
    b64.resize(strlen(b64.c_str()));
    IotJson obj(cJSON_CreateObject());
    cJSON_AddStringToObject(obj.get(), std::to_string(dpid).c_str(), b64.c_str());
    return IotJsonText(obj.get());
}

}  // namespace

extern "C" int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid,
                                                const uint8_t* data, uint32_t len, uint32_t to_s,
                                                int retrans, const char* time_str)
{
    if (data == nullptr || len == 0) return OPRT_INVALID_PARM;
    const std::string text = RawText(dpid, data, len);
    if (time_str == nullptr) {
        PR_DEBUG("Send DP: %d", dpid);
    } else {
        PR_DEBUG("Send Raw: %s retrans:%d", text.size() > 64 ? "(long)" : text.c_str(), retrans);
    }
    return ReportSync(dev_id, kRaw, text.c_str(), time_str, to_s, retrans);
}

extern "C" int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data,
                                      uint32_t len, uint32_t to_s, int retrans)
{
    return dev_report_dp_raw_sync_with_time(dev_id, dpid, data, len, to_s, retrans, nullptr);
}

extern "C" int sf_stat_dp_report_sync(const char* dev_id, const char* dp_str, const char* time_str,
                                      uint32_t to_s, int retrans)
{
    PR_DEBUG("Send Stat:%s Time:%s retrans:%d", dp_str != nullptr ? dp_str : "",
             time_str != nullptr ? time_str : "", retrans);
    return ReportSync(dev_id, kStat, dp_str, time_str, to_s, retrans);
}

extern "C" int dev_report_dp_stat_sync(const char* dev_id, const obj_dp_t* dps, uint32_t cnt,
                                       uint32_t to_s, int retrans)
{
    char* text = nullptr;
    char* times = nullptr;
    int ret = __dp_data_composition(dev_id, dps, cnt, &text, &times);
    if (ret != OPRT_OK) return ret;
    MallocText t1(text);
    MallocText t2(times);
    return sf_stat_dp_report_sync(dev_id, text, times, to_s, retrans);
}

extern "C" int sf_schedule_dp_sync(void)
{
    const int st = mqc_get_conn_stat();
    if (st != 1) return st;
    TimerMsgHandle tm = nullptr;
    {
        std::lock_guard<std::mutex> lk(E().mu);
        tm = E().sync_tm;
    }
    if (tm == nullptr) return OPRT_INVALID_PARM;
    return cmmod_start_tm_msg(tm, 2000, TIMER_ONCE);
}

extern "C" void smart_frame_reset_for_test(void)
{
    TimerMsgHandle tm = nullptr;
    {
        std::lock_guard<std::mutex> lk(E().mu);
        tm = E().sync_tm;
        E().serial_drawn = false;
    }
    if (tm != nullptr) cmmod_stop_tm_msg(tm);
}
