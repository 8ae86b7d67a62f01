// The device MQTT application: start, reception and dispatch, the built-in
// protocol handlers and the client callbacks (see mqc_app.h). The
// publishing calls are in mqc_app_pub.cpp.
#include "mqc_app.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "gw_actv.h"
#include "gw_cntl.h"
#include "gw_reset.h"
#include "iot_digest.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "mem_pool.h"
#include "mqc_app_internal.h"
#include "mqc_pcmcd.h"
#include "pack_data.h"
#include "uni_log.h"
#include "uni_time.h"

namespace mqc {

// Runs one broker session around a single App record. mqc_app_init fills the record from the
// activation data, creates the client, registers callbacks and handlers, then starts the client.
// From then on the client calls back: OnPermit and BeforeConnect around a connect, __mqc_app_recv
// for each payload, which passes the parsed message through Dispatch to a handler or hook. Two
// mutexes split the record: mu guards the session, hmu the handler table, and where both are
// needed mu is taken first. Hooks are read without a lock, so they must be set before the start.
App& TheApp()
{
    // Never destroyed: the client thread may still call in at exit.
    static App* a = std::make_unique<App>().release();
    return *a;
}

// Needs a non-null string. The character set leaves out slash, plus and hash, so an accepted id
// can be put into a topic without adding a level or a wildcard. The callers choose max to fit
// their buffers: 25 characters plus the terminator fill the 26 bytes of mqc_upgrade_req_t.cid.
bool SafeId(const char* s, size_t max)
{
    size_t n = strlen(s);
    if (n == 0 || n > max) return false;
    for (size_t i = 0; i < n; i++) {
        const char c = s[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace mqc

using mqc::App;
using mqc::TheApp;

namespace {

// "host" or "host:port"; the port of the scheme when none is given.
void HostPort(const char* url, uint16_t def, std::string* host, uint16_t* port)
{
    std::string u(url);
    size_t colon = u.rfind(':');
    *port = def;
    // Only a non-empty, all-digit tail counts as a port, so "host:" stays whole as the host name.
    if (colon != std::string::npos && colon + 1 < u.size() &&
        u.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        long p = strtol(u.c_str() + colon + 1, nullptr, 10);
        // An out-of-range number leaves the default in place but is still cut off: "broker:70000"
        // with default 8883 gives "broker" and 8883, "broker:1884" gives "broker" and 1884.
        if (p > 0 && p < 65536) *port = static_cast<uint16_t>(p);
        u.resize(colon);
    }
    *host = u;
}


// ---- built-in handlers ----

const cJSON* Data(const cJSON* root)
{
    // May be null. The cJSON lookups accept a null object and answer null, so handlers can chain a
    // lookup on the result.
    return cJSON_GetObjectItemCaseSensitive(root, "data");
}

int OnDpCmd(cJSON* root)
{
    PR_DEBUG("Rev DP Cmd");
    if (!cJSON_HasObjectItem(Data(root), "dps")) {
        PR_ERR("dps value not in json");
        return OPRT_COM_ERROR;
    }
    // Detached because the hook takes ownership of data while the receive function still frees
    // root; left attached, the subtree would be freed twice.
    cJSON* data = cJSON_DetachItemFromObjectCaseSensitive(root, "data");
    App& a = TheApp();
    if (a.hooks.dev_cmd == nullptr) {
        // With no hook to take it, the detached subtree belongs to nobody else and must be freed
        // here.
        cJSON_Delete(data);
        PR_ERR("send_gw_dev_cmd error:%d", OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    // After this call data must not be touched, not even on an error, since the hook owns it
    // either way. Whatever error the hook gives, the caller sees OPRT_COM_ERROR.
    int ret = a.hooks.dev_cmd(1, data);
    if (ret != OPRT_OK) {
        PR_ERR("send_gw_dev_cmd error:%d", ret);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

int OnReset(cJSON* root)
{
    PR_NOTICE("Rev Remote Reset Cmd");
    // The session is dropped before the activation state is changed, whichever of the two resets
    // follows.
    mq_disconnect(TheApp().client);
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(root, "type");
    const uint8_t remote = GW_RESET_REMOTE;
    int ret;
    // Only the text "reset_factory", in any letter case, unregisters the device. A missing,
    // non-string or different type falls through to the milder gw_unactive.
    if (cJSON_IsString(type) && strcasecmp(type->valuestring, "reset_factory") == 0) {
        PR_NOTICE("cmd is reset factory, ungister");
        ret = gw_unregister(&remote);
    } else {
        PR_NOTICE("unactive");
        ret = gw_unactive(&remote);
    }
    if (ret != OPRT_OK) {
        PR_ERR("gw reset error:%d", ret);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

int OnTimerUpdate(cJSON*)
{
    PR_NOTICE("Rev Timer Update Cmd. Update Timer");
    if (TheApp().hooks.timer_update != nullptr) TheApp().hooks.timer_update();
    return OPRT_OK;
}

int OnUpgrade(cJSON* root)
{
    PR_NOTICE("Rev Upgrade Cmd. Begin To Upgrade");
    const cJSON* data = Data(root);
    if (data == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // Zeroed so that cid stays an empty string, meaning the device itself, when the message names
    // no sub-device.
    mqc_upgrade_req_t req{};
    const cJSON* ft = cJSON_GetObjectItemCaseSensitive(data, "firmwareType");
    // firmwareType is required, while cid below is optional; a cid that is not a string is treated
    // as absent.
    if (!cJSON_IsNumber(ft)) {
        PR_ERR("get firmwareType fail");
        return -803;
    }
    req.firmware_type = ft->valueint;
    const cJSON* cid = cJSON_GetObjectItemCaseSensitive(data, "cid");
    if (cJSON_IsString(cid)) {
        if (!mqc::SafeId(cid->valuestring, 25)) {
            PR_ERR("cid invalid");
            return OPRT_INVALID_PARM;
        }
        snprintf(req.cid, sizeof req.cid, "%s", cid->valuestring);
    }
    // ext_stat moves to 3 (or 4) only when the download really starts, so
    // an upgrade that is declined or never starts leaves the device usable.
    App& a = TheApp();
    int ret = a.hooks.upgrade_info != nullptr ? a.hooks.upgrade_info(&req) : OPRT_COM_ERROR;
    if (ret != OPRT_OK) {
        PR_ERR("gw_get_upgrd_if error:%d", ret);
        return ret;
    }
    return OPRT_OK;
}

// Answers two kinds of request, told apart by reqType. It returns OPRT_OK on every path, so
// Dispatch does not report its failures; each one is logged here instead.
int OnDataReq(cJSON* root)
{
    PR_DEBUG("Rev DP Req");
    const cJSON* data = Data(root);
    const cJSON* rt = cJSON_GetObjectItemCaseSensitive(data, "reqType");
    App& a = TheApp();
    if (rt == nullptr) {
        PR_ERR("can not get reqType");
    } else if (cJSON_IsString(rt) && strcmp(rt->valuestring, "sigQry") == 0) {
        // Stays 0 in the answer when there is no rssi hook or the hook leaves it unset.
        int8_t rssi = 0;
        if (a.hooks.rssi != nullptr) a.hooks.rssi(&rssi);
        IotJson ans(cJSON_CreateObject());
        cJSON_AddStringToObject(ans.get(), "reqType", "sigQry");
        cJSON* d = cJSON_AddObjectToObject(ans.get(), "data");
        cJSON_AddNumberToObject(d, "signal", rssi);
        // The answer goes out as protocol 23 at QoS 0 without a callback, so a lost answer is not
        // noticed here.
        mqc_prot_data_rept(23, IotJsonText(ans.get()).c_str(), 0, 0, nullptr, nullptr);
    } else if (cJSON_IsString(rt) && strcmp(rt->valuestring, "logQry") == 0) {
        const cJSON* uuid = cJSON_GetObjectItemCaseSensitive(data, "uuid");
        if (!cJSON_IsString(uuid) || !mqc::SafeId(uuid->valuestring, 63)) {
            PR_ERR("Param is null.");
        } else {
            PR_NOTICE("rev log query.uuid = %s", uuid->valuestring);
            int ret = a.hooks.upload_log != nullptr ? a.hooks.upload_log(uuid->valuestring)
                                                    : OPRT_COM_ERROR;
            if (ret != OPRT_OK) PR_ERR("gw_upload_log error:%d.", ret);
        }
    } else {
        PR_ERR("tmpjson->valuestring invalid");
    }
    return OPRT_OK;
}

int OnQuery(cJSON* root)
{
    PR_DEBUG("Rev DP Query");
    const cJSON* data = Data(root);
    const cJSON* cid = cJSON_GetObjectItemCaseSensitive(data, "cid");
    if (TheApp().hooks.dp_query != nullptr) {
        // Both pointers point into the message tree, which lives only as long as the receive call.
        // A hook that works later must copy them. The second one is null when the message has no
        // dpId.
        TheApp().hooks.dp_query(cJSON_IsString(cid) ? cid->valuestring : nullptr,
                                cJSON_GetObjectItemCaseSensitive(data, "dpId"));
    }
    return OPRT_OK;
}

int OnSummerTable(cJSON* root)
{
    PR_NOTICE("Rev Set Summer Table Cmd");
    const cJSON* dst = cJSON_GetObjectItemCaseSensitive(Data(root), "dstIntervals");
    if (dst == nullptr) {
        PR_ERR("not found dstIntervals");
        return OPRT_COM_ERROR;
    }
    std::string text = IotJsonText(dst);
    // An empty or oversized table is ignored and still reported as success, leaving the stored and
    // the running table as they were. A text of exactly 256 characters is accepted.
    if (text.empty() || text.size() > 256) return OPRT_OK;
    gw_cntl_t* c = get_gw_cntl();
    snprintf(c->gw_ai.s_time_z, sizeof c->gw_ai.s_time_z, "%s", text.c_str());
    // Stored before it is loaded: if the write fails, the function returns early and the running
    // time zone table is not replaced.
    int ret = wd_gw_actv_if_write(&c->gw_ai);
    if (ret != OPRT_OK) {
        PR_ERR("wd_gw_actv_if_write error:%d", ret);
        return ret;
    }
    return gw_load_sum_time_zone_tbl(text.c_str());
}

int OnLogReq(cJSON* root)
{
    return TheApp().hooks.log_req != nullptr ? TheApp().hooks.log_req(root) : OPRT_COM_ERROR;
}

int OnThingConfig(cJSON* root)
{
    return TheApp().hooks.thing_config != nullptr ? TheApp().hooks.thing_config(root)
                                                  : OPRT_COM_ERROR;
}

// ---- client callbacks ----

void OnConnected()
{
    PR_NOTICE("mqtt connected success");
    App& a = TheApp();
    // The resynchronisation is asked for before the other modules learn that the connection is up.
    if (a.hooks.dp_sync != nullptr) a.hooks.dp_sync();
    if (a.hooks.conn_notify != nullptr) a.hooks.conn_notify(1);
}

void OnDisconnected()
{
    PR_NOTICE("mqtt is disconnected");
    if (TheApp().hooks.conn_notify != nullptr) TheApp().hooks.conn_notify(0);
}

// Returns 1 to let the client connect and -1 to hold it back. The hooks read zero in opposite
// ways: permit_connect gives 0 for yes, nw_class gives 0 for no network. A missing hook counts as
// consent.
int OnPermit()
{
    App& a = TheApp();
    if (a.hooks.permit_connect != nullptr) {
        int r = a.hooks.permit_connect();
        if (r != 0) {
            PR_DEBUG("iot_permit_mqtt_connect_cb called ret:%d", r);
            return -1;
        }
    }
    if (a.hooks.nw_class != nullptr) {
        int nw = a.hooks.nw_class();
        if (nw == 0) {
            PR_DEBUG("get_gw_nw_status:%d", nw);
            return -1;
        }
    }
    return 1;
}

// Hands the client the user name and password held in the record, which stay there until Clear
// empties them.
void BeforeConnect()
{
    App& a = TheApp();
    mqtt_client_set_auth(a.client, a.user.c_str(), a.password.c_str());
}

// ---- reception ----

void Dispatch(cJSON* root, size_t text_len)
{
    App& a = TheApp();
    // Dereferenced without a check: the caller must already have made sure that "protocol" exists
    // and is a number.
    const int proto = cJSON_GetObjectItemCaseSensitive(root, "protocol")->valueint;
    mqc_handler_fn fn = nullptr;
    int cnt = 0;
    {
        std::lock_guard<std::mutex> lk(a.hmu);
        cnt = a.cnt;
        // The first entry with the number wins, so a handler registered earlier hides a later one
        // for the same protocol.
        for (int i = 0; i < a.cnt && fn == nullptr; i++) {
            if (a.handlers[i].mq_pro == proto) fn = a.handlers[i].handler;
        }
    }
    // Called after hmu is released, so a handler may itself call mqc_app_register_cb without
    // locking up.
    const int ret = fn != nullptr ? fn(root) : OPRT_COM_ERROR;
    if (fn == nullptr || ret != OPRT_OK) {
        PR_ERR("MQ Not Find %d Or Handler Err cnt:%d op_ret:%d", proto, cnt, ret);
        // The text may carry credentials (signalling): its size only.
        PR_DEBUG("error: %u bytes", static_cast<unsigned>(text_len));
    }
}

// Resets the session fields only. The caller must hold mu, and must release the client itself,
// because this merely forgets the pointer. Hooks and lowpower_ls are kept, so a restart finds the
// same hooks.
void Clear(App& a)
{
    a.client = nullptr;
    a.out_topic.clear();
    a.main_topic.clear();
    a.user.clear();
    a.password.clear();
    {
        std::lock_guard<std::mutex> lk(a.hmu);
        a.cnt = 0;
    }
    a.started = false;
}

}  // namespace

extern "C" void __mqc_conn_deny_cb(uint8_t cnt)
{
    PR_ERR("mqtt connect deny times:%d", cnt);
    // One or two denials are not acted on; the cloud is asked from the third.
    if (cnt < 3) return;
    int status = -1;
    int ret = http_gw_get_delete_status(&status);
    const uint8_t remote = GW_RESET_REMOTE;
    // Only a successful query with status 2 or 1 changes the activation. A failed query, or
    // another status, is just logged, so a device is not unbound because the cloud could not be
    // reached.
    if (ret == OPRT_OK && status == 2) {
        PR_NOTICE("gateway is unregistered");
        if ((ret = gw_unregister(&remote)) != OPRT_OK) PR_ERR("gw_unregister error:%d", ret);
    } else if (ret == OPRT_OK && status == 1) {
        PR_NOTICE("gateway is unactived");
        if ((ret = gw_unactive(&remote)) != OPRT_OK) PR_ERR("gw_unactive error:%d", ret);
    } else {
        PR_NOTICE("gateway get delete status ret:%d status:%d", ret, status);
    }
}

extern "C" void __mqc_app_recv(uint8_t* payload, uint32_t len)
{
    // Tested before unpacking, so a message arriving during an upgrade is dropped without an
    // acknowledgement.
    if (get_gw_ext_stat() == GW_EXT_UPGRADING) {
        PR_NOTICE("gateway at upgrade status");
        return;
    }
    char* plain = nullptr;
    int ret = parse_data_with_cmd(PACK_CMD_MQTT, payload, len, &plain);
    if (ret != OPRT_OK) {
        PR_ERR("parse_data_with_cmd error:%d", ret);
        return;
    }
    // Copied so that the pool buffer can be returned at once, and the early returns below need no
    // clean-up.
    std::string text(plain);
    Free(plain);
    IotJson root(cJSON_Parse(text.c_str()));
    if (!root) {
        PR_ERR("parse error data");
        return;
    }
    const cJSON* proto = cJSON_GetObjectItemCaseSensitive(root.get(), "protocol");
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(root.get(), "t");
    // Later code relies on this check: Dispatch reads "protocol" and the age test reads "t"
    // without testing them again.
    if (!cJSON_IsNumber(proto) || !cJSON_IsNumber(t) || !cJSON_HasObjectItem(root.get(), "data")) {
        PR_ERR("param is no correct");
        return;
    }
    // Past the replay window a copy could no longer be told from a replay.
    if (uni_time_is_synced() == 0 &&
        t->valuedouble + MQC_PCMCD_WINDOW_S < static_cast<double>(uni_get_posix_time())) {
        PR_ERR("stale message t:%.0f dropped", t->valuedouble);
        return;
    }
    const cJSON* ack = cJSON_GetObjectItemCaseSensitive(root.get(), "ackId");
    // The acknowledgement, protocol 26, is sent before the handler runs, so it confirms receipt
    // and not success. A missing or refused ackId does not stop the dispatch.
    if (cJSON_IsString(ack)) {
        if (mqc::SafeId(ack->valuestring, 63)) {
            IotJson a(cJSON_CreateObject());
            cJSON_AddStringToObject(a.get(), "ackId", ack->valuestring);
            mqc_prot_data_rept(26, IotJsonText(a.get()).c_str(), 0, 0, nullptr, nullptr);
        } else {
            PR_ERR("ackId refused");
        }
    }
    Dispatch(root.get(), text.size());
}

extern "C" void mqc_make_password(const char* key, char out[17])
{
    // The middle 8 digest bytes give 16 hex characters, and the terminator makes the 17 bytes of
    // out. A null key is hashed as an empty string.
    const std::string hex = IotMd5HexMid(key != nullptr ? key : "");
    memcpy(out, hex.data(), 16);
    out[16] = '\0';
}

extern "C" void mqc_app_set_hooks(const mqc_app_hooks_t* hooks)
{
    // Replaces the whole table, so slots missing from the new one become empty; null empties them
    // all. To fill gaps without losing earlier hooks, use mqc_app_add_hooks.
    TheApp().hooks = hooks != nullptr ? *hooks : mqc_app_hooks_t{};
}

extern "C" void mqc_app_add_hooks(const mqc_app_hooks_t* hooks)
{
    if (hooks == nullptr) return;
    mqc_app_hooks_t& h = TheApp().hooks;
#define MQC_TAKE(slot) \
    if (h.slot == nullptr) h.slot = hooks->slot
    // Each slot of mqc_app_hooks_t needs its own line here. A new slot without one would stay
    // empty when a module offers it through this call.
    MQC_TAKE(register_extra);
    MQC_TAKE(permit_connect);
    MQC_TAKE(nw_class);
    MQC_TAKE(dev_cmd);
    MQC_TAKE(dp_query);
    MQC_TAKE(dp_sync);
    MQC_TAKE(conn_notify);
    MQC_TAKE(timer_update);
    MQC_TAKE(upgrade_info);
    MQC_TAKE(upload_log);
    MQC_TAKE(rssi);
    MQC_TAKE(log_req);
    MQC_TAKE(thing_config);
#undef MQC_TAKE
}

// Appends without looking for duplicates. Entries made before mqc_app_init are wiped by its Clear,
// so early handlers belong in the register_extra hook. The table holds 20 and the built-in ones
// take 9, which leaves 11 for others.
extern "C" int mqc_app_register_cb(int mq_pro, mqc_handler_fn handler)
{
    App& a = TheApp();
    if (handler == nullptr) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(a.hmu);
    if (a.cnt >= MQC_HANDLER_MAX) {
        PR_ERR("cannot register cbs. reach max %d", MQC_HANDLER_MAX);
        return OPRT_INVALID_PARM;
    }
    a.handlers[a.cnt++] = {mq_pro, handler};
    PR_DEBUG("mq_pro:%d mqc_handler_cnt:%d", mq_pro, a.cnt);
    return OPRT_OK;
}

extern "C" void __mqc_app_reg_builtin(void)
{
    static const mqc_handler_t kBuiltIn[] = {
        {5, OnDpCmd},       {11, OnReset}, {13, OnTimerUpdate}, {15, OnUpgrade},
        {22, OnDataReq},    {31, OnQuery}, {41, OnSummerTable}, {55, OnLogReq},
        {51, OnThingConfig},
    };
    // Results are not checked: if the table is already full, the remaining built-in protocols have
    // no handler. A second call would append the same entries again.
    for (const auto& h : kBuiltIn) mqc_app_register_cb(h.mq_pro, h.handler);
}

extern "C" int mqc_app_init(int /*flag*/)
{
    gw_cntl_t* c = get_gw_cntl();
    if (c->gw_wsm.stat < 2) {
        PR_ERR("mqtt start fail, dev not actived. %d", c->gw_wsm.stat);
        return OPRT_COM_ERROR;
    }
    App& a = TheApp();
    // Held to the end of the start, so two concurrent calls cannot create two clients.
    std::lock_guard<std::mutex> lk(a.mu);
    if (a.started) {
        PR_NOTICE("mqc app is already inited");
        return OPRT_OK;
    }
    // Removes what an earlier failed attempt left behind, such as topics and credentials.
    Clear(a);
    std::string host;
    uint16_t port = 0;
    int tls = 0;
    // The TLS address is preferred whenever it is set; the plain one is used only if it is empty.
    // The default ports are the usual MQTT ones, 8883 with TLS and 1883 without.
    if (c->gw_ai.mqs_url[0] != '\0') {
        HostPort(c->gw_ai.mqs_url, 8883, &host, &port);
        tls = 1;
    } else if (c->gw_ai.mq_url[0] != '\0') {
        HostPort(c->gw_ai.mq_url, 1883, &host, &port);
    } else {
        PR_ERR("mqtt url is null");
        return OPRT_COM_ERROR;
    }
    PR_NOTICE("MQTT Protocol URL:%s Port:%d", host.c_str(), port);
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    if (!mqc::SafeId(k.id, 25)) {
        PR_ERR("device id invalid");
        return OPRT_COM_ERROR;
    }
    a.main_topic = std::string("smart/device/in/") + k.id;
    a.user = k.id;
    char pw[17];
    mqc_make_password(k.key, pw);
    a.password = pw;
    const char* hosts[] = {host.c_str()};
    const mqtt_connect_param_t param = {a.main_topic.c_str(), k.id, a.user.c_str(),
                                        a.password.c_str()};
    int ret = create_mqtt_hand(hosts, 1, port, tls, &param, 0, __mqc_app_recv, &a.client);
    if (ret != OPRT_OK) {
        PR_ERR("create_mqtt_hand error:%d", ret);
        a.client = nullptr;
        return ret;
    }
    // Registered before the start, so that the first connect already passes through OnPermit and
    // BeforeConnect.
    mqtt_client_register_cb(a.client, OnConnected, OnDisconnected, __mqc_conn_deny_cb, OnPermit,
                            BeforeConnect);
    mqtt_add_topic_without_subcribe(a.client, (std::string("/av/d/") + k.id).c_str());
    a.out_topic = std::string("smart/device/out/") + k.id;
    PR_NOTICE("mqtt send topic:%s", a.out_topic.c_str());
    // Runs before the built-in registration, so the hook can override a built-in protocol, as the
    // first match wins. It runs with mu held: it may register handlers, which needs only hmu, but
    // must not call anything that locks mu.
    if (a.hooks.register_extra != nullptr) a.hooks.register_extra();
    __mqc_app_reg_builtin();
    ret = mqtt_client_start(a.client, "mq_cntl_task");
    if (ret != OPRT_OK) {
        mqtt_client_release(a.client);
        Clear(a);
        return ret;
    }
    // Set last. A publish from another thread waits on mu until the start is over, then sees
    // either a running session or none.
    a.started = true;
    return OPRT_OK;
}

extern "C" int mqc_get_conn_stat(void)
{
    return TheApp().client != nullptr ? mqtt_client_get_status(TheApp().client) : 0;
}

extern "C" void mqc_app_release(void)
{
    App& a = TheApp();
    mqtt_hand_t* h = nullptr;
    {
        std::lock_guard<std::mutex> lk(a.mu);
        h = a.client;
        // Publishing calls made from now on get the offline code, although the client pointer is
        // still set.
        a.started = false;
    }
    // Done without mu, so a callback that tries to publish during the shutdown can take the lock
    // and return instead of blocking against this thread.
    mqtt_client_release(h);
    std::lock_guard<std::mutex> lk(a.mu);
    Clear(a);
    // The log sequence outlives Clear and a failed start, so it is deleted only here. Pointers
    // obtained from mqc_get_lowpower_log_seq are invalid afterwards.
    if (a.lowpower_ls != nullptr) delete_log_seq(a.lowpower_ls);
    a.lowpower_ls = nullptr;
}
