// The commands of the LAN control protocol: one handler per frame type
// behind one dispatch (see lan_pro_cntl.h). Replies echo the request's
// sequence number and type; a reply's text is encrypted with the current
// LAN key.
#include <string.h>

#include <string>

#include "dev_cntl.h"
#include "gw_cntl.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "lan_internal.h"
#include "mem_pool.h"
#include "pack_data.h"
#include "smart_frame.h"
#include "smart_frame_internal.h"
#include "uni_log.h"

namespace lan {
namespace {

// Turns one reassembled client frame into an action and at most one reply. Dispatch answers
// heartbeats at once, gives types 7 and 13 to the DP path with their payload untouched, and
// decrypts the others into Request::text before it looks at the type. JSON handlers borrow a tree
// that Dispatch owns, while the DP path parses its own and hands it to the engine. Nothing is kept
// between frames: the key, the operations and the callback are fetched anew for each one.
const char kParseError[] = "parse data error";
const char kFormatError[] = "data format error";
const char kInnerError[] = "inner process failed";

// Holds references, so it is valid only inside the Dispatch call that built it and must not be
// stored for later work.
struct Request {
    const ClientRef& c;
    const Frame& f;
    std::string text;  // the decrypted text (types other than 7 and 13)
};

// A failed send is only logged: SendTo has by then marked the client faulty if the socket write
// was at fault.
void Reply(const Request& r, uint32_t ret, const std::string& text)
{
    const int s = SendTo(r.c, r.f.seq, r.f.type, ret, reinterpret_cast<const uint8_t*>(text.data()),
                         text.size(), true);
    if (s != OPRT_OK) PR_ERR("__mlp_gw_tcp_send error:%d", s);
}
void Fail(const Request& r, const char* why)
{
    Reply(r, 1, why);
}
// The empty text gives n = 0, so SendTo skips the encryption and the frame is the bare 28 bytes.
void Ok(const Request& r)
{
    Reply(r, 0, std::string());
}

// Decrypts with the current key and cuts after the last "}".
bool Decrypt(const std::vector<uint8_t>& in, std::string* out)
{
    uint8_t key[16];
    CurrentKey(key);
    const bool ok = DecryptJsonText(in, key, out);
    memset(key, 0, sizeof key);
    return ok;
}

// Null when the member is missing or not a string. The result points into root and dies with it.
const char* StringOf(const cJSON* root, const char* name)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

void HandleDpCmd(const Request& r)
{
    if (get_gw_ext_stat() == GW_EXT_UPGRADING) {
        Fail(r, "device is upgrading...");
        return;
    }
    char* text = nullptr;
    int ret = parse_data_with_cmd(PACK_CMD_LAN, r.f.payload.data(),
                                  static_cast<uint32_t>(r.f.payload.size()), &text);
    if (ret != OPRT_OK) {
        PR_ERR("parse_data_with_cmd error:%d", ret);
        Fail(r, kParseError);
        return;
    }
    // cJSON copies the strings it parses, so the text can be freed before the tree is used.
    IotJson root(cJSON_Parse(text));
    Free(text);
    if (!root || cJSON_GetObjectItemCaseSensitive(root.get(), "dps") == nullptr) {
        Fail(r, kFormatError);
        return;
    }
    // The tree is only lent until the engine accepts it: on an error root frees it on return, on
    // success release() gives it up so that it is not freed twice.
    sf_cmd_msg_t m = {DP_CMD_LAN, root.get()};
    ret = send_gw_dev_cmd(&m);
    if (ret != OPRT_OK) {
        PR_ERR("send_gw_dev_cmd error:%d", ret);
        PR_ERR("recv cmd and process error");
        return;
    }
    root.release();  // the engine's now
    Ok(r);
}

void HandleQuery(const Request& r, const cJSON* root)
{
    const char* cid = StringOf(root, "cid");
    // Without a string "cid" the query is for the gateway's own device; an unknown cid gives an
    // empty reference and a refusal.
    DevRef e = cid != nullptr ? get_dev_cntl(cid) : get_gw_dev_cntl();
    if (!e) {
        Fail(r, "devid not found");
        return;
    }
    const std::string text = sf::PackLocalWrapped(e.get());
    if (text.empty()) {
        Fail(r, "json obj data unvalid");
        return;
    }
    Reply(r, 0, text);
}

void HandleBind(const Request& r, const cJSON* root)
{
    const char* token = StringOf(root, "token");
    if (token == nullptr) {
        Fail(r, kFormatError);
        return;
    }
    // Ops() returns a copy, so the operation runs without the global mutex held.
    const lan_gw_ops_t ops = Ops();
    if (ops.token_bind == nullptr || ops.token_bind(token) != OPRT_OK) {
        Fail(r, kInnerError);
        return;
    }
    Ok(r);
}

void HandlePermitJoin(const Request& r, const cJSON* root)
{
    const cJSON* tp = cJSON_GetObjectItemCaseSensitive(root, "type");
    const cJSON* tm = cJSON_GetObjectItemCaseSensitive(root, "time");
    if (!cJSON_IsNumber(tp) || !cJSON_IsNumber(tm)) {
        Fail(r, kFormatError);
        return;
    }
    auto hook = get_gw_cntl()->dev_cbs.dev_permit_join;
    // With no hook installed the request still succeeds.
    if (hook != nullptr) {
        const uint32_t time = static_cast<uint32_t>(tm->valuedouble);
        // The client's type is shifted by 2 and wrapped to a byte: 1 becomes 3, 254 becomes 0. A
        // time of 0 passes false as the second argument, 60 passes true.
        const uint8_t type = static_cast<uint8_t>((static_cast<int>(tp->valuedouble) + 2) % 256);
        if (hook(type, time != 0, time) != 1) {
            Fail(r, "permit join set error");
            return;
        }
    }
    Ok(r);
}

void HandleWifi(const Request& r, const cJSON* root)
{
    const char* ssid = StringOf(root, "ssid");
    if (ssid == nullptr) {
        Fail(r, kFormatError);
        return;
    }
    // "passwd" is optional: when it is absent, wifi_modify receives a null pointer.
    const lan_gw_ops_t ops = Ops();
    // Only the owner of an activated device may move it to another network.
    if (kavo_iot_get_active_stat() != 2 || ops.wifi_modify == nullptr ||
        ops.wifi_modify(ssid, StringOf(root, "passwd")) != OPRT_OK) {
        Fail(r, kInnerError);
        return;
    }
    Ok(r);
}

// A missing "cid" or "dpId" is passed on as null. The success reply carries no DP values, only the
// acceptance.
void HandleDpQuery(const Request& r, const cJSON* root)
{
    const int ret = sf_respone_obj_dp_query(cJSON_GetObjectItemCaseSensitive(root, "cid"),
                                            cJSON_GetObjectItemCaseSensitive(root, "dpId"));
    if (ret != OPRT_OK) {
        Fail(r, "query dp failed");
        return;
    }
    Ok(r);
}

// Sends no reply. The id and the text live in this call's locals, so the callback must copy what
// it wants to keep.
void HandleSignal(const Request& r)
{
    lan_ipc_frm_cb cb = IpcCallback();
    if (cb == nullptr) return;
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    cb(r.c->fd, k.id, r.text.c_str(), static_cast<uint32_t>(r.text.size()));
}

// Handlers of a JSON request.
using JsonHandler = void (*)(const Request&, const cJSON*);
JsonHandler JsonHandlerOf(uint32_t type)
{
    switch (type) {
    case FRM_QUERY_STAT:
    case FRM_QUERY_STAT_NEW: return HandleQuery;
    case FRM_USER_BIND_REQ: return HandleBind;
    case FRM_ADD_SUB_DEV_CMD: return HandlePermitJoin;
    case FRM_CFG_WIFI_INFO: return HandleWifi;
    case FRM_LAN_QUERY_DP: return HandleDpQuery;
    default: return nullptr;
    }
}

}  // namespace

void Dispatch(const ClientRef& c, const Frame& f)
{
    Request r{c, f, std::string()};
    // The heartbeat answer needs no decryption and carries sequence number 0, not the request's.
    if (f.type == FRM_TP_HB) {
        const int s = SendTo(c, 0, FRM_TP_HB, 0, nullptr, 0, false);
        if (s != OPRT_OK) PR_ERR("__mlp_gw_tcp_send error:%d", s);
        return;
    }
    if (f.type == FRM_TP_CMD || f.type == FRM_TP_NEW_CMD) {
        HandleDpCmd(r);
        return;
    }
    // Decryption comes before the type lookup, so an unknown type gets an error reply if its text
    // does not decrypt and only a log line if it does.
    if (!Decrypt(f.payload, &r.text)) {
        PR_ERR("Cmd Parse Fails %u.Cannot handle", f.type);
        Fail(r, kParseError);
        return;
    }
    // Taken out before the JSON parse because the callback gets the decrypted text as it stands.
    if (f.type == FRM_IPC_SIGNAL) {
        HandleSignal(r);
        return;
    }
    JsonHandler h = JsonHandlerOf(f.type);
    if (h == nullptr) {
        PR_NOTICE("unsupport frame type:%u", f.type);
        return;
    }
    IotJson root(cJSON_Parse(r.text.c_str()));
    if (!root) {
        PR_ERR("Json Parse Fails");
        Fail(r, kFormatError);
        return;
    }
    h(r, root.get());
}

}  // namespace lan
