// DP commands and queries of the data-point engine (see smart_frame.h):
// each command is checked against the device's schema before anything of
// it reaches the application.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "kavo_error.h"
#include "mem_pool.h"
#include "smart_frame.h"
#include "smart_frame_internal.h"
#include "uni_base64.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Cap on the unchanged ids PrepareCmd collects. Deliver answers a command only when this list is
// as long as the list of typed DPs, so with 65 unchanged DPs the count stops at 64, 64 != 65, and
// no answer goes out.
constexpr size_t kSameMax = 64;

// Pairs Malloc with Free for unique_ptr, so the blocks handed to callbacks are released on every
// exit path.
struct FreeDeleter {
    void operator()(void* p) const { Free(p); }
};

// Decodes into a buffer sized for the worst case, then shrinks it to the count the decoder
// returns. "AQID" has 4 characters, so 4 / 4 * 3 + 3 = 6 bytes are offered and 3 are kept. The
// extra 3 cover an incomplete last group and keep the buffer non-empty for empty text.
bool DecodeRaw(const char* text, std::vector<uint8_t>* out)
{
    const size_t n = strlen(text);
    out->resize(n / 4 * 3 + 3);
    const int got = base64_decode(text, out->data(), out->size());
    if (got < 0) return false;
    out->resize(static_cast<size_t>(got));
    return true;
}

// The id a command names: "devId", else "cid"; null for the device itself.
// False when it is neither text nor JSON null.
bool CommandCid(const cJSON* root, const char** cid)
{
    // "devId" wins whenever it is present, even as JSON null; "cid" is looked up only when "devId"
    // is absent.
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, "devId");
    if (v == nullptr) v = cJSON_GetObjectItemCaseSensitive(root, "cid");
    *cid = nullptr;
    if (v == nullptr || cJSON_IsNull(v)) return true;
    if (!cJSON_IsString(v)) return false;
    // The pointer is borrowed from root and ends with it. The device's own id becomes null, so
    // both ways of naming the device look alike to the callers.
    if (!sf::IsOwnId(v->valuestring)) *cid = v->valuestring;
    return true;
}

void AnswerUnchanged(const sf::PreparedCmd& c)
{
    const int ret = sf_response_query_obj_dp(c.cid.empty() ? nullptr : c.cid.c_str(),
                                             c.same.data(), static_cast<uint32_t>(c.same.size()));
    if (ret != OPRT_OK) {
        PR_ERR("sf_obj_dp_qry_dpid error:%d  %u %u", ret, static_cast<unsigned>(c.same.size()),
               static_cast<unsigned>(c.dps.size()));
    }
}

// Runs after HandleCmd has released the list lock, so the callbacks are not called under it. Raw
// DPs go out first, one call each, then all typed DPs together in one list. Everything passed is
// freed after the callback returns, so an application that needs a value later must copy it.
void Deliver(int source, const sf::PreparedCmd& c)
{
    const gw_cbs_t& cbs = get_gw_cntl()->cbs;
    char* cid = c.cid.empty() ? nullptr : const_cast<char*>(c.cid.c_str());
    for (const sf::PreparedCmd::Raw& r : c.raws) {
        std::unique_ptr<DpRawCmd, FreeDeleter> raw(
            static_cast<DpRawCmd*>(Malloc(sizeof(DpRawCmd) + r.bytes.size() + 1)));
        // Out of memory costs this raw DP only; the others and the typed list are still tried.
        if (!raw) continue;
        raw->cmd_tp = static_cast<uint8_t>(source);
        raw->dtt_tp = static_cast<uint8_t>(c.ctype);
        raw->cid = cid;
        raw->dpid = r.dpid;
        raw->len = static_cast<uint32_t>(r.bytes.size());
        if (!r.bytes.empty()) memcpy(raw->data, r.bytes.data(), r.bytes.size());
        if (cbs.dev_raw_dp_cb != nullptr) cbs.dev_raw_dp_cb(raw.get());
    }
    // When every accepted typed DP already holds the commanded value, the current values are
    // reported back at once. With two DPs of which one is unchanged, 1 != 2 and nothing is sent
    // here. The command reaches the application in both cases.
    if (c.ctype != 3 && !c.same.empty() && c.same.size() == c.dps.size()) AnswerUnchanged(c);
    if (c.dps.empty()) return;
    const size_t n = c.dps.size();
    std::unique_ptr<DpCmdList, FreeDeleter> list(
        static_cast<DpCmdList*>(Malloc(sizeof(DpCmdList) + n * sizeof(obj_dp_t))));
    if (!list) {
        PR_ERR("malloc error obj_dp_cnt:%u", static_cast<unsigned>(n));
        PR_ERR("__smt_frm_cmd_prep error:%d", OPRT_MALLOC_FAILED);
        return;
    }
    list->cmd_tp = static_cast<uint8_t>(source);
    list->dtt_tp = static_cast<uint8_t>(c.ctype);
    list->cid = cid;
    list->dps_cnt = static_cast<uint32_t>(n);
    // A shallow copy: string DPs still point into the command's JSON, which outlives this call.
    memcpy(list->dps, c.dps.data(), n * sizeof(obj_dp_t));
    if (cbs.dev_obj_dp_cb != nullptr) cbs.dev_obj_dp_cb(list.get());
}

void HandleCmd(int source, cJSON* root)
{
    PR_DEBUG("Rev Cmd %d", source);
    const char* cid = nullptr;
    // A null root fails cJSON_IsObject, so a command message without JSON ends here too.
    if (!cJSON_IsObject(root) || !CommandCid(root, &cid)) {
        PR_ERR("can't find device");
        PR_ERR("__smt_frm_cmd_prep error:%d", OPRT_INVALID_PARM);
        return;
    }
    DevRef e = cid == nullptr ? get_gw_dev_cntl() : get_dev_cntl(cid);
    if (!e) {
        PR_ERR("can't find device");
        PR_ERR("__smt_frm_cmd_prep error:%d", OPRT_DP_DEV_NOT_FIND);
        return;
    }
    sf::PreparedCmd c;
    // PrepareCmd reads descriptors and their current values, which need the list lock; its result
    // is delivered after the unlock.
    gw_dev_list_lock();
    int ret = sf::PrepareCmd(e.get(), root, &c);
    gw_dev_list_unlock();
    if (ret != OPRT_OK) {
        PR_ERR("__smt_frm_cmd_prep error:%d", ret);
        return;
    }
    if (cid != nullptr) c.cid = e->desc.id;
    Deliver(source, c);
}

}  // namespace

namespace sf {

// Works in two passes: the first removes members of "dps" without a descriptor, the second sorts
// the rest into raw and typed DPs. The caller holds the list lock and keeps root alive as long as
// out, whose strings point into it. A refused DP does not fail the command, so OPRT_OK can come
// with both lists empty.
int PrepareCmd(dev_cntl_t* e, cJSON* root, PreparedCmd* out)
{
    const cJSON* ct = cJSON_GetObjectItemCaseSensitive(root, "ctype");
    out->ctype = 0;
    if (ct != nullptr) {
        // A missing "ctype" counts as 0. The range is tested on the double, so 3.5 is refused
        // before it could be cut to 3.
        if (!cJSON_IsNumber(ct) || ct->valuedouble < 0 || ct->valuedouble > 3) {
            PR_ERR("dp transfer type error type is :%d", cJSON_IsNumber(ct) ? ct->valueint : -1);
            return OPRT_INVALID_PARM;
        }
        out->ctype = ct->valueint;
    }
    cJSON* dps = cJSON_GetObjectItemCaseSensitive(root, "dps");
    if (!cJSON_IsObject(dps)) {
        PR_ERR("dps is not an object");
        return OPRT_INVALID_PARM;
    }
    // Members without a descriptor leave "dps".
    for (cJSON* m = dps->child; m != nullptr;) {
        // The successor is fetched first because the member may be deleted below.
        cJSON* next = m->next;
        uint8_t id = 0;
        if (!DpIdOf(m->string, &id) || FindDp(e, id) == nullptr) {
            PR_ERR("DP ID %d Invalid", DpIdOf(m->string, &id) ? id : -1);
            cJSON_Delete(cJSON_DetachItemViaPointer(dps, m));
        }
        m = next;
    }
    // One time stamp is shared by all DPs of the command.
    const uint32_t now = static_cast<uint32_t>(uni_get_posix_time());
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, dps)
    {
        uint8_t id = 0;
        DpIdOf(m->string, &id);
        // The dereference relies on the first pass, which left only members whose id has a
        // descriptor.
        const dp_cntl_t& d = *FindDp(e, id);
        if (d.type == 1) {
            PreparedCmd::Raw r{id, {}};
            if (!cJSON_IsString(m) || !DecodeRaw(m->valuestring, &r.bytes)) {
                PR_ERR("raw dp %d value invalid", id);
                continue;
            }
            out->raws.push_back(std::move(r));
            continue;
        }
        if (d.type != 0) continue;
        int32_t fitted = 0;
        if (!ValueFits(d, m, &fitted)) {
            PR_ERR("dp %d command value refused", id);
            continue;
        }
        obj_dp_t o{};
        o.dpid = id;
        o.type = d.prop_tp;
        o.time = now;
        if (d.prop_tp == PROP_STR) {
            o.value.dp_str = m->valuestring;
        } else {
            // One 32-bit store serves bool, integer, enum index and bitmap, which share the union.
            // Strings need the pointer member instead.
            o.value.dp_value = fitted;
        }
        out->dps.push_back(o);
        // A DP with pv_stat 0 is not compared, just as sf_response_query_obj_dp leaves it out of
        // its answer.
        if (d.pv_stat != 0 && SameAsCurrent(d, m, fitted) && out->same.size() < kSameMax) {
            out->same.push_back(id);
        }
    }
    return OPRT_OK;
}

}  // namespace sf

void __sf_gw_dev_cmd_cb(MsgEntry* msg)
{
    sf_cmd_msg_t m{};
    // A message of the wrong size leaves m zeroed, so pJson is null and HandleCmd refuses it.
    if (msg->pMsgData != nullptr && msg->msgDataLen == sizeof m) {
        memcpy(&m, msg->pMsgData, sizeof m);
    }
    Free(msg->pMsgData);
    // Takes over the JSON and deletes it when this function ends, after the callbacks have used
    // strings inside it.
    IotJson root(m.pJson);
    HandleCmd(m.cmd_from, root.get());
}

extern "C" int sf_respone_obj_dp_query(const cJSON* cids, const cJSON* dp_ids)
{
    if (!cJSON_IsArray(dp_ids)) {
        PR_ERR("pDpIdArr is NULL");
        return OPRT_INVALID_PARM;
    }
    std::vector<uint8_t> ids;
    const cJSON* v = nullptr;
    cJSON_ArrayForEach(v, dp_ids)
    {
        // Ids outside 0 to 255 are left out, since the cast would turn 256 into 0 and query
        // another DP.
        if (cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble <= 255) {
            ids.push_back(static_cast<uint8_t>(v->valueint));
        }
    }
    // One list serves all devices; just its cid changes from call to call.
    std::unique_ptr<DpQueryList, FreeDeleter> list(
        static_cast<DpQueryList*>(Malloc(sizeof(DpQueryList) + ids.size() + 1)));
    if (!list) {
        PR_ERR("Malloc err");
        return OPRT_COM_ERROR;
    }
    list->cnt = static_cast<uint32_t>(ids.size());
    if (!ids.empty()) memcpy(list->dpid, ids.data(), ids.size());
    PR_DEBUG("dpid cnt< %u >:", list->cnt);
    std::vector<std::string> names;
    // Without an array the query goes to the device itself, named by its own id rather than by
    // null as in commands. An empty array names no device, and nothing is called.
    if (cJSON_IsArray(cids)) {
        const cJSON* c = nullptr;
        cJSON_ArrayForEach(c, cids)
        {
            if (!cJSON_IsString(c)) continue;
            PR_DEBUG("query cid:%s", c->valuestring);
            names.emplace_back(c->valuestring);
        }
    } else {
        DevRef e = get_gw_dev_cntl();
        if (!e) {
            PR_ERR("get_gw_dev_cntl err");
            return OPRT_COM_ERROR;
        }
        names.emplace_back(e->desc.id);
    }
    const gw_cbs_t& cbs = get_gw_cntl()->cbs;
    for (std::string& n : names) {
        list->cid = &n[0];
        if (cbs.dev_dp_query_cb != nullptr) {
            cbs.dev_dp_query_cb(list.get());
        } else {
            // No application answer: the engine's current values are.
            sf_response_query_obj_dp(n.c_str(), ids.data(), list->cnt);
        }
    }
    return OPRT_OK;
}

extern "C" int sf_response_query_obj_dp(const char* dev_id, const uint8_t* ids, uint32_t cnt)
{
    DevRef e = sf::EntryOf(dev_id);
    if (!e || ids == nullptr || cnt == 0) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    IotJson obj(cJSON_CreateObject());
    if (!obj) {
        PR_ERR("create json fails");
        return OPRT_DP_JSON_FAILS;
    }
    // Held just while the current values are read, not while the text is built or sent.
    gw_dev_list_lock();
    for (uint32_t i = 0; i < cnt; i++) {
        const dp_cntl_t* d = sf::FindDp(e.get(), ids[i]);
        if (d == nullptr) {
            PR_ERR("dp id Invalid %d", ids[i]);
        } else if (d->mode == 1 || d->type != 0 || d->pv_stat == 0) {
            PR_DEBUG("dp id %d Skip", ids[i]);
        } else if (!cJSON_HasObjectItem(obj.get(), std::to_string(d->id).c_str())) {
            // An id listed twice is added once, so the object has no duplicate member. If all ids
            // are skipped, an empty "dps" object is still sent.
            sf::AddCurrent(obj.get(), *d);
        }
    }
    gw_dev_list_unlock();
    const std::string text = IotJsonText(obj.get());
    if (text.empty()) {
        PR_ERR("json print fails");
        return OPRT_MALLOC_FAILED;
    }
    std::string wrapped;
    if (!sf::WrapDps(*e, text.c_str(), nullptr, &wrapped)) {
        PR_ERR("__sf_add_devid_time_to_dpstr fails %d", OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    SharedMsgData* rec = sf::MakeRecord(wrapped);
    if (rec == nullptr) {
        PR_ERR("__sf_mk_rfc_msg_data fails %d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    // The record starts with two references. LanReport uses up one; the MsgDataUnref below gives
    // back the other whether or not the MQTT call succeeds.
    sf::LanReport(rec);
    const int ret = mqc_obj_dp_query(rec);
    if (ret != OPRT_OK) PR_ERR("mqc_obj_dp_query error:%d", ret);
    MsgDataUnref(rec);
    return ret;
}

namespace {

int HookCmd(int source, cJSON* data)
{
    const sf_cmd_msg_t m{source, data};
    const int ret = send_gw_dev_cmd(&m);
    // A posted command belongs to the engine; a refused one is still ours to delete.
    if (ret != OPRT_OK) cJSON_Delete(data);
    return ret;
}

void HookQuery(const char* cid, const cJSON* dp_ids)
{
    // A null cid leaves cids null, which sf_respone_obj_dp_query takes as the device itself.
    IotJson cids(cid != nullptr ? cJSON_CreateArray() : nullptr);
    if (cids) cJSON_AddItemToArray(cids.get(), cJSON_CreateString(cid));
    sf_respone_obj_dp_query(cids.get(), dp_ids);
}

void HookSync()
{
    sf_schedule_dp_sync();
}

void HookConn(int up)
{
    gw_mqtt_conn_stat_notify(up);
}

}  // namespace

// Sets five members and leaves the rest alone, so timer_task_fill_mqc_hooks can fill timer_update
// in the same struct before or after.
extern "C" void sf_fill_mqc_hooks(mqc_app_hooks_t* hooks)
{
    if (hooks == nullptr) return;
    hooks->dev_cmd = HookCmd;
    hooks->dp_query = HookQuery;
    hooks->dp_sync = HookSync;
    hooks->conn_notify = HookConn;
    hooks->nw_class = gw_get_nw_class;
}
