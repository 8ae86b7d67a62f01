// The device control record (one instance per process): its start-up from
// the device database, ext_stat, the key snapshot and the registry of the
// device state machines' messages and timers.
#include "gw_cntl.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "dev_cntl.h"
#include "kavo_error.h"
#include "gw_actv.h"
#include "gw_log_upload.h"
#include "gw_nw_cfg.h"
#include "gw_reset.h"
#include "gw_upgrade.h"
#include "iot_httpc.h"
#include "log_serv.h"
#include "kavo_tls.h"
#include "mem_pool.h"
#include "uni_crc.h"
#include "uni_log.h"
#include "uni_string.h"
#include "uni_system.h"
#include "wf_basic_intf.h"

namespace {

// Holds the single control record of the device and brings it up. The init variants go through
// DevInit to gw_cntl_init, which checks the arguments and credentials, then accepts the stored
// state in LoadStored or replaces it in FactoryReset. gw_cntl_start then registers the messages
// and timers and posts the first step. From there other modules post messages and start timers by
// index, and the two trampolines find the handler. The keys and ext_stat each have their own
// mutex; most other members are read and written without one.
std::mutex& StatMu()
{
    static std::mutex m;
    return m;
}

// Held while the id and keys are replaced or copied out, so a snapshot cannot mix the id of one
// gw_cntl_set_keys call with the key of another. It is not recursive: code holding it must not
// call gw_cntl_get_keys.
std::mutex& KeysMu()
{
    static std::mutex m;
    return m;
}

// The handler tables stand outside the control record, because gw_cntl_init clears the record and
// would lose handlers installed earlier.
MsgCallback g_msg_handlers[GW_MSG_COUNT] = {};
TimerMsgCallback g_tm_handlers[GW_TM_COUNT] = {};
// Kept apart from the record for the same reason; gw_cntl_init copies it to is_fk.
int g_is_fk = 0;
// When set, it takes the place of the normal timer start in gw_cntl_start_tm.
gw_tm_starter_fn g_tm_starter = nullptr;

// Marks a message slot without a registered id, so that posting to it is refused and releasing it
// does nothing.
constexpr uint16_t kNoMsg = 0xFFFF;
// These are compared with the stored description at start-up. Changing one of the first three
// makes an activated device report its versions again; the last two are compared for abi 0 and 1.
const char* const kPv = "2.2";
const char* const kLpv = "3.3";
const char* const kBv = "30.01";
const char* const kCadv = "1.0.1";
const char* const kCdv = "1.0.0";

// Takes N from the array itself, so the size cannot be passed wrongly. Longer text is cut:
// "abcdef" into a char[4] gives "abc". A null source gives an empty text.
template <size_t N>
void Copy(char (&dst)[N], const char* src)
{
    const size_t n = src != nullptr ? strnlen(src, N - 1) : 0;
    // Skipped for length 0, because memcpy must not be given the null source even then.
    if (n > 0) memcpy(dst, src, n);
    dst[n] = '\0';
}

bool SameNoCase(const char* a, const char* b)
{
    size_t n = strlen(a);
    // The lengths must match first, since the comparison covers n characters: without that, "1.0"
    // would equal "1.0.1".
    return n == strlen(b) && uni_strncasecmp(a, b, n) == 0;
}

// Messages are dispatched by id to the installed handler.
void MsgTrampoline(MsgEntry* m)
{
    const gw_cntl_t* c = get_gw_cntl();
    for (int i = 0; i < GW_MSG_COUNT; i++) {
        if (c->msg_ids[i] == m->msgID) {
            if (g_msg_handlers[i] != nullptr) {
                g_msg_handlers[i](m);
            } else {
                PR_WARN("gw msg %d has no handler", i);
            }
            break;
        }
    }
    // The payload is freed here once the handler returns, and also when there was none. A handler
    // must copy what it wants to keep and must not free the data itself.
    Free(m->pMsgData);
    m->pMsgData = nullptr;
}

void TmTrampoline(TimerMsgHandle h)
{
    const gw_cntl_t* c = get_gw_cntl();
    for (int i = 0; i < GW_TM_COUNT; i++) {
        // A timer without an installed handler is passed over silently, unlike a message.
        if (c->tms[i] == h && g_tm_handlers[i] != nullptr) {
            g_tm_handlers[i](h);
            return;
        }
    }
}

// Also undoes a registry that was built only in part: each slot is tested before its release and
// marked empty after it, so a second call does no harm.
void ReleaseRegistry(gw_cntl_t* c)
{
    for (int i = 0; i < GW_MSG_COUNT; i++) {
        if (c->msg_ids[i] != kNoMsg) cmmod_unreg_msgcb(c->msg_ids[i]);
        c->msg_ids[i] = kNoMsg;
    }
    for (int i = 0; i < GW_TM_COUNT; i++) {
        if (c->tms[i] != nullptr) cmmod_release_tm_msg(c->tms[i]);
        c->tms[i] = nullptr;
    }
    if (c->nc_ls != nullptr) delete_log_seq(c->nc_ls);
    c->nc_ls = nullptr;
}

int gw_cntl_start(gw_cntl_t* c)
{
    // The handlers are in place before any message id or timer exists, so nothing can be delivered
    // too early.
    g_msg_handlers[GW_MSG_UNACTIVE] = __gw_unactive_cb;
    g_msg_handlers[GW_MSG_UNREGISTER] = __gw_unregister_cb;
    g_msg_handlers[GW_MSG_WF_RESET] = __wf_reset_cb;
    gw_nw_cfg_install();
    gw_actv_install();
    gw_upgrade_install();
    gw_log_upload_install();
    int ret = OPRT_OK;
    for (int i = 0; i < GW_MSG_COUNT && ret == OPRT_OK; i++) {
        MSG_ID id = 0;
        ret = cmmod_get_free_msgid(&id);
        if (ret == OPRT_OK) ret = cmmod_reg_msgcb(id, MsgTrampoline);
        // Stored after both calls succeeded, so ReleaseRegistry does not unregister an id that was
        // not registered.
        if (ret == OPRT_OK) c->msg_ids[i] = id;
    }
    for (int i = 0; i < GW_TM_COUNT && ret == OPRT_OK; i++) {
        ret = cmmod_cr_tm_msg_hand(TmTrampoline, nullptr, &c->tms[i]);
    }
    if (ret == OPRT_OK && c->nc_ls == nullptr) {
        ret = create_log_seq("def", log_serv_handle_netcfg_err_log_seq_cb, &c->nc_ls);
    }
    // The last step that can fail; after it the registry stays until a reset.
    if (ret == OPRT_OK) ret = http_log_seq_start();
    if (ret != OPRT_OK) {
        PR_ERR("gw cntl registry fails %d", ret);
        ReleaseRegistry(c);
        return ret;
    }
    // First step by the stored state.
    gw_wsm_if_t& w = c->gw_wsm;
    int first = -1;
    // nc_tp is judged before md. For example, nc_tp 0 waits in low power whatever md says, nc_tp 2
    // starts the access point pairing, and nc_tp 3 with md 0 goes to the network connect.
    if (w.nc_tp == 0) {
        first = GW_MSG_LOWPOWER;
    } else if (w.nc_tp == 1 || w.nc_tp == 2) {
        first = w.nc_tp == 1 ? GW_MSG_SMT_CFG_START : GW_MSG_AP_CFG_START;
        // A device that pairs again must also activate again. At 2, the URL step would skip that
        // and treat it as activated. The change is made in memory.
        if (w.stat == 2) w.stat = 1;
    } else if (w.md == 1 || w.md == 2) {
        first = w.md == 1 ? GW_MSG_SMT_CFG_START : GW_MSG_AP_CFG_START;
        // From here on the device counts as pairing by the method md names, and the timer
        // condition below sees the new value.
        w.nc_tp = w.md;
        if (w.stat == 2) w.stat = 1;
    } else if (w.md == 0) {
        first = GW_MSG_NET_CONN;
    }
    c->first_msg = first;
    if (first >= 0) gw_cntl_post_msg(first, nullptr, 0);
    // These two methods also get a short limit of 10 seconds and a long one of 180; the other
    // methods get neither.
    if ((w.md != 0 || w.nc_tp == 1 || w.nc_tp == 2) && (c->mthd == 1 || c->mthd == 2)) {
        gw_cntl_start_tm(GW_TM_SHORT, 10000);
        gw_cntl_start_tm(GW_TM_LONG, 180000);
    }
    return OPRT_OK;
}

// Step 17: a fresh description and pairing state.
int FactoryReset(gw_cntl_t* c, const gw_init_cfg_t* cfg, const char* pk, const char* sw_ver,
                 const char* mcu_ver, uint8_t dtp, const gw_attr_t* attrs, uint8_t attr_num)
{
    PR_NOTICE("enter reset factory\r\n");
    gw_desc_if_t& d = c->gw_if;
    // Clears the stored id as well, so nothing of the earlier registration is carried into the new
    // description.
    d = gw_desc_if_t{};
    Copy(d.pk, pk);
    Copy(d.pv, kPv);
    Copy(d.lpv, kLpv);
    Copy(d.bv, kBv);
    Copy(d.cadv, kCadv);
    Copy(d.cdv, kCdv);
    Copy(d.swv, sw_ver);
    d.abi = cfg->abi;
    if (cfg->abi <= 1) {
        if (mcu_ver != nullptr) Copy(d.dev_swv, mcu_ver);
        d.dtp = dtp;
    }
    if (cfg->abi != 0) {
        // The count was limited to 4 in gw_cntl_init, and attrs was checked there for each index.
        for (uint8_t i = 0; i < attr_num; i++) d.attr[i] = attrs[i];
        d.attr_num = attr_num;
    }
    // A failure here is logged and the reset goes on, while a failed write of the pairing state
    // below ends the start-up.
    if (wd_gw_desc_if_write(&d) != OPRT_OK) PR_ERR("wd_gw_desc_if_write error");
    gw_wsm_if_t& w = c->gw_wsm;
    w = gw_wsm_if_t{};
    // Methods 0 and 3 begin pairing at once, and start_mode picks the way: 1 or 3 gives nc_tp 1, 0
    // or 2 gives nc_tp 2. Other methods keep the fresh value.
    if (c->mthd == 0 || c->mthd == 3) {
        if (c->start_mode == 1 || c->start_mode == 3) w.nc_tp = 1;
        else if (c->start_mode == 0 || c->start_mode == 2) w.nc_tp = 2;
    }
    int ret = wd_gw_wsm_write(&w);
    if (ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write err:%d", ret);
        return ret;
    }
    gw_actv_if_t ai{};
    // Tests whether an activation record can be read. A readable one stays as stored, and an
    // unreadable one is replaced by an empty one.
    if (wd_gw_actv_if_read(&ai) != OPRT_OK) {
        ai = gw_actv_if_t{};
        if ((ret = wd_gw_actv_if_write(&ai)) != OPRT_OK) {
            PR_ERR("wd_gw_actv_if_write err:%d", ret);
            return ret;
        }
    }
    wd_dev_if_delete_all();
    // LoadStored may have bound some devices before it gave up, so the list in memory is emptied
    // along with the stored one.
    gw_dev_list_clear();
    if (c->cbs.gw_status_cb != nullptr) c->cbs.gw_status_cb(2);
    return OPRT_OK;
}

// Case is ignored in the comparison, so a version that differs only in letter case is not reported
// again.
bool NeedsVersions(const gw_desc_if_t& d, const char* sw_ver)
{
    return !SameNoCase(d.pv, kPv) || !SameNoCase(d.bv, kBv) || !SameNoCase(d.swv, sw_ver) ||
           !SameNoCase(d.lpv, kLpv);
}

// Steps 11 to 15; false: the stored state does not fit (factory reset).
// *err: a failure that ends start-up.
bool LoadStored(gw_cntl_t* c, const gw_init_cfg_t* cfg, const char* pk, const char* sw_ver,
                const char* mcu_ver, uint8_t dtp, const gw_attr_t* attrs, uint8_t attr_num,
                int* err)
{
    int ret = wd_gw_wsm_read(&c->gw_wsm);
    if (ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read err:%d", ret);
        return false;
    }
    gw_wsm_if_t& w = c->gw_wsm;
    PR_DEBUG("gw_cntl.gw_wsm.stat:%d", w.stat);
    PR_DEBUG("gw_cntl.gw_wsm.nc_tp:%d", w.nc_tp);
    PR_DEBUG("gw_cntl.gw_wsm.md:%d", w.md);
    // Method 2 takes any stored pairing state. The others refuse a state they could not have been
    // left in, and the device then starts afresh.
    if (c->mthd != 2) {
        // With neither a network name nor a token, there is nothing to connect with.
        if (w.nc_tp > 2 && w.ssid[0] == '\0' && w.token[0] == '\0') {
            PR_ERR("token invalid,go to reset fac");
            return false;
        }
        if ((c->mthd == 0 || c->mthd == 3) && w.nc_tp == 0) {
            PR_ERR("wifi config method do't fit");
            return false;
        }
        if (w.md != 0) {
            PR_ERR("wifi config method do't fit");
            return false;
        }
    }
    gw_desc_if_t& d = c->gw_if;
    if ((ret = wd_gw_desc_if_read(&d)) != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read err:%d", ret);
        return false;
    }
    PR_DEBUG("gw_cntl.gw_if.abi:%d input:%d", d.abi, cfg->abi);
    PR_DEBUG("gw_cntl.gw_if.product_key:%s, input:%s", d.pk, pk);
    PR_DEBUG("gw_cntl.gw_if.tp:%d, input:%d", d.dtp, dtp);
    // The stored state belongs to another product or kind of device if one of these differs, for
    // instance after new firmware with another product key, so it is not reused.
    if (d.abi != cfg->abi || !SameNoCase(d.pk, pk) || d.dtp != dtp) {
        PR_ERR("abi/pid/tp invalid");
        return false;
    }
    if (cfg->abi != 0) {
        if (d.attr_num != attr_num) {
            PR_ERR("attr_num change,gw_if.attr_num:%d attr_num:%d", d.attr_num, attr_num);
            return false;
        }
        // The types must match one by one and in the same order. Versions may differ, because they
        // change with an update.
        for (uint8_t i = 0; i < attr_num; i++) {
            if (d.attr[i].tp != attrs[i].tp) {
                PR_ERR("attribute type check fail. idx:%d tp:%d input:%d", i, d.attr[i].tp,
                       attrs[i].tp);
                return false;
            }
        }
    }
    // Read into a local first, so the record takes over the finished copy in one step under the
    // lock.
    gw_actv_if_t ai{};
    ret = wd_gw_actv_if_read(&ai);
    if (ret != OPRT_OK) {
        gw_actv_if_t empty{};
        // Three outcomes follow a failed read. If the empty record cannot be written, *err carries
        // the read's code and start-up ends. If no record was found, the device is reset. After
        // any other error it goes on with the empty record, which the check below accepts when the
        // device is not activated.
        int wr = wd_gw_actv_if_write(&empty);
        if (wr != OPRT_OK) {
            PR_ERR("wd_gw_actv_if_write err:%d", wr);
            *err = ret;
            return false;
        }
        if (ret == OPRT_WD_NOT_FOUND) {
            PR_ERR("device do't find err:%d", ret);
            return false;
        }
        ai = empty;
    }
    const bool activated = w.stat == 2;
    // An activated device cannot work without its keys, both addresses and a time zone, so one
    // missing entry leads to a reset and a new activation.
    if (activated && (ai.key[0] == '\0' || ai.lckey[0] == '\0' || ai.h_url[0] == '\0' ||
                      ai.mq_url[0] == '\0' || ai.time_z[0] == '\0')) {
        PR_ERR("key/url invalid");
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(KeysMu());
        c->gw_ai = ai;
    }
    // The new versions go into memory and are stored by __tmm_gw_if_sync_cb after the report. A
    // device that is not activated sets no flag, as it has nothing to report to yet.
    if (NeedsVersions(d, sw_ver)) {
        Copy(d.pv, kPv);
        Copy(d.bv, kBv);
        Copy(d.swv, sw_ver);
        Copy(d.lpv, kLpv);
        if (activated) c->ver_sync = 1;
    }
    if (cfg->abi <= 1) {
        // Done after gw_ai was filled, and for activated devices only. A failed bind leads to a
        // factory reset.
        if (activated && __gw_single_dev_bind() != OPRT_OK) return false;
        // A missing version is compared as an empty one, so leaving it out on two starts in a row
        // counts as no change.
        const char* mv = mcu_ver != nullptr ? mcu_ver : "";
        if (!SameNoCase(d.dev_swv, mv) || !SameNoCase(d.cadv, kCadv) || !SameNoCase(d.cdv, kCdv)) {
            Copy(d.dev_swv, mv);
            Copy(d.cadv, kCadv);
            Copy(d.cdv, kCdv);
            if (activated) c->ver_sync = 1;
        }
        return true;
    }
    if (!c->ver_sync) {
        for (uint8_t i = 0; i < attr_num; i++) {
            if (!SameNoCase(d.attr[i].ver, attrs[i].ver)) {
                Copy(d.attr[i].ver, attrs[i].ver);
                if (activated) c->ver_sync = 1;
            }
        }
    }
    // A device that has not registered has no attached devices to load.
    if (w.stat == 0) return true;
    PR_DEBUG("Begin Load Devices");
    uint32_t index = 0;
    int cnt = 0;
    for (;;) {
        // A fresh struct for each read, so members of the previous device cannot remain in the
        // next one.
        dev_desc_if_t dev{};
        ret = wd_dev_if_read(&index, &dev);
        PR_DEBUG("Index:%u ret:%d devId:%s", index, ret, dev.id);
        if (ret != OPRT_OK) break;
        if ((ret = gw_lc_bind_device_pk(&dev, dev.bind)) != OPRT_OK) {
            PR_ERR("gw_lc_bind_device_pk err:%d", ret);
            return false;
        }
        cnt++;
    }
    // "Not found" is the normal end of the list; another code means that it could not be read to
    // the end.
    if (ret != OPRT_WD_NOT_FOUND) {
        PR_ERR("wd_dev_if_read err:%d", ret);
        return false;
    }
    PR_DEBUG("Load Devices Finish. Cnt:%d", cnt);
    return true;
}

}  // namespace

extern "C" gw_cntl_t* get_gw_cntl(void)
{
    // Created at the first call and kept until the process ends, so pointers into the record stay
    // valid, though their contents may change.
    static gw_cntl_t cntl{};
    return &cntl;
}

// Copies out under one lock, so the caller can use the keys without holding it and is not affected
// by a later change.
extern "C" void gw_cntl_get_keys(gw_keys_t* out)
{
    if (out == nullptr) return;
    const gw_cntl_t* c = get_gw_cntl();
    std::lock_guard<std::mutex> lk(KeysMu());
    Copy(out->id, c->gw_if.id);
    Copy(out->key, c->gw_ai.key);
    Copy(out->lckey, c->gw_ai.lckey);
    Copy(out->pv, c->gw_if.pv);
    Copy(out->lpv, c->gw_if.lpv);
}

extern "C" void gw_cntl_set_keys(const char* id, const char* key, const char* lckey)
{
    gw_cntl_t* c = get_gw_cntl();
    std::lock_guard<std::mutex> lk(KeysMu());
    // A null argument leaves that field alone. The record in memory is changed, and storing it is
    // up to the caller.
    if (id != nullptr) Copy(c->gw_if.id, id);
    if (key != nullptr) Copy(c->gw_ai.key, key);
    if (lckey != nullptr) Copy(c->gw_ai.lckey, lckey);
}

extern "C" void set_gw_ext_stat(uint8_t v)
{
    std::lock_guard<std::mutex> lk(StatMu());
    get_gw_cntl()->ext_stat = v;
    PR_NOTICE("set gw ext_stat:%d", v);
}

extern "C" uint8_t get_gw_ext_stat(void)
{
    std::lock_guard<std::mutex> lk(StatMu());
    uint8_t v = get_gw_cntl()->ext_stat;
    PR_TRACE("get gw ext_stat:%d", v);
    return v;
}

extern "C" uint8_t gw_get_abi(void)
{
    return get_gw_cntl()->gw_if.abi;
}

// Must be called before gw_cntl_init, which copies the value once; later calls do not reach is_fk.
extern "C" void kavo_iot_set_fk_flag(int value) { g_is_fk = value; }

extern "C" const char* kavo_iot_get_gw_id(void)
{
    // Points into the live record and takes no lock. Use gw_cntl_get_keys where the id must belong
    // to the keys read with it.
    return get_gw_cntl()->gw_if.id;
}

extern "C" uint8_t kavo_iot_get_active_stat(void)
{
    return get_gw_cntl()->gw_wsm.stat;
}

extern "C" int gw_get_lckey_crc32(uint32_t* out)
{
    if (out == nullptr) return OPRT_INVALID_PARM;
    gw_keys_t k;
    // Works on a copy, so the lock is not held while the checksum is computed.
    gw_cntl_get_keys(&k);
    *out = crc32_calc(k.lckey, strlen(k.lckey));
    return OPRT_OK;
}

extern "C" int gw_get_is_fk(void)
{
    return get_gw_cntl()->is_fk;
}

extern "C" void gw_cntl_set_msg_handler(int msg, MsgCallback cb)
{
    if (msg >= 0 && msg < GW_MSG_COUNT) g_msg_handlers[msg] = cb;
}

extern "C" int gw_cntl_post_msg(int msg, const void* data, uint32_t len)
{
    // The range is tested first, because the index is used in the same condition. Posting before
    // gw_cntl_start has registered the id is refused.
    if (msg < 0 || msg >= GW_MSG_COUNT || get_gw_cntl()->msg_ids[msg] == kNoMsg) {
        return OPRT_INVALID_PARM;
    }
    MSG_ID id = get_gw_cntl()->msg_ids[msg];
    // A null pointer and a length of 0 both mean a message without data, so a handler must expect
    // an empty payload.
    if (data == nullptr || len == 0) return cmmod_post_msg(id, nullptr, 0);
    return cmmod_post_msg_copy(id, data, len);
}

extern "C" void gw_cntl_set_tm_handler(int tm, TimerMsgCallback cb)
{
    if (tm >= 0 && tm < GW_TM_COUNT) g_tm_handlers[tm] = cb;
}

extern "C" TimerMsgHandle gw_cntl_tm(int tm)
{
    // Gives null both for an index out of range and for a timer not created yet, and the start and
    // stop calls refuse either.
    return tm >= 0 && tm < GW_TM_COUNT ? get_gw_cntl()->tms[tm] : nullptr;
}

extern "C" int gw_cntl_start_tm(int tm, uint32_t ms)
{
    TimerMsgHandle h = gw_cntl_tm(tm);
    if (h == nullptr) return OPRT_INVALID_PARM;
    // Read once, so the test and the call below use the same pointer. The replacement is not
    // called for a timer that does not exist.
    gw_tm_starter_fn fn = g_tm_starter;
    return fn != nullptr ? fn(tm, ms) : cmmod_start_tm_msg(h, ms, 0);
}

extern "C" int gw_cntl_stop_tm(int tm)
{
    TimerMsgHandle h = gw_cntl_tm(tm);
    return h != nullptr ? cmmod_stop_tm_msg(h) : OPRT_INVALID_PARM;
}

extern "C" void gw_cntl_set_tm_starter(gw_tm_starter_fn fn)
{
    g_tm_starter = fn;
}

extern "C" int gw_cntl_init(const gw_init_cfg_t* cfg, const char* product_key, const char* sw_ver,
                            const char* mcu_ver, uint8_t dtp, const gw_attr_t* attrs,
                            uint8_t attr_num)
{
    if (cfg == nullptr || product_key == nullptr || sw_ver == nullptr) {
        PR_ERR("Invalid Param. gw init fails");
        return OPRT_INVALID_PARM;
    }
    if (cfg->abi <= 1 && dtp >= 2) return OPRT_INVALID_PARM;
    if (uni_is_valid_version(sw_ver) != 1) {
        PR_ERR("sw_ver:%s", sw_ver);
        return OPRT_INVALID_PARM;
    }
    if (mcu_ver != nullptr && uni_is_valid_version(mcu_ver) != 1) {
        PR_ERR("dev_sw_ver:%s", mcu_ver);
        return OPRT_INVALID_PARM;
    }
    gw_cntl_t* c = get_gw_cntl();
    // The arguments of a repeated call are checked, but have no effect once the device is up.
    if (c->inited) return OPRT_OK;
    // DevInit has already put the callbacks into the record, so they are carried over the clearing
    // below.
    const gw_cbs_t cbs = c->cbs;
    const gw_dev_cbs_t dev_cbs = c->dev_cbs;
    *c = gw_cntl_t{};
    c->cbs = cbs;
    c->dev_cbs = dev_cbs;
    // Must come before the registration, so that slots not yet reached are known as empty if it
    // fails half way.
    for (auto& id : c->msg_ids) id = kNoMsg;
    c->first_msg = -1;
    c->mthd = cfg->mthd;
    c->ap_sta = cfg->ap_sta;
    c->start_mode = cfg->start_mode;
    if (cfg->abi != 0) {
        if (attr_num > 4) {
            PR_ERR("attr_num[%d] out of limit,limit is %d", attr_num, 4);
            return OPRT_INVALID_PARM;
        }
        for (uint8_t i = 0; i < attr_num; i++) {
            // A null list is refused when the count is above 0; without attributes it is not
            // looked at.
            if (attrs == nullptr || uni_is_valid_version(attrs[i].ver) != 1) {
                PR_ERR("invalid version format[%d]:%s", i, attrs != nullptr ? attrs[i].ver : "");
                return OPRT_INVALID_PARM;
            }
        }
    } else {
        attr_num = 0;
    }
    c->is_fk = g_is_fk;
    int ret = wd_gw_base_if_read(&c->gw_bi);
    if (ret != OPRT_OK) {
        c->ext_stat = GW_EXT_NO_CREDENTIALS;
        PR_ERR("wd_gw_base_if_read fail %d", ret);
        PR_ERR("ERR_EXIT is Jumped!!!!");
        return OPRT_GW_CREDENTIALS_MISSING;
    }
    if (c->gw_bi.uuid[0] == '\0' || c->gw_bi.auth_key[0] == '\0') {
        PR_ERR("uuid authkey invalid");
        set_gw_ext_stat(GW_EXT_NO_CREDENTIALS);
        PR_ERR("ERR_EXIT is Jumped!!!!");
        return OPRT_GW_CREDENTIALS_MISSING;
    }
    // Set before gw_cntl_start posts the first step, which can lead to connections that need it.
    kavo_tls_set_psk_info(c->gw_bi.uuid, c->gw_bi.auth_key);
    c->serial_no = GetSerialNo();
    PR_NOTICE("serial_no:%s", c->serial_no != nullptr ? c->serial_no : "");
    const char* cc = c->gw_bi.country_code;
    // The match is exact, so an empty, unknown or lower-case code such as "us" becomes "CN".
    const bool known = strcmp(cc, "CN") == 0 || strcmp(cc, "US") == 0 || strcmp(cc, "JP") == 0 ||
                       strcmp(cc, "EU") == 0;
    Copy(c->country_code, known ? cc : "CN");
    wf_set_country_code(c->country_code);

    bool fresh = false;
    // In production test the stored pairing state is neither loaded nor reset.
    if (c->gw_bi.prod_test) {
        set_gw_ext_stat(GW_EXT_PROD_TEST);
    } else {
        set_gw_ext_stat(GW_EXT_NORMAL);
        int err = OPRT_OK;
        // LoadStored binds the devices again, so entries of an earlier failed start must go first.
        gw_dev_list_clear();
        if (!LoadStored(c, cfg, product_key, sw_ver, mcu_ver, dtp, attrs, attr_num, &err)) {
            // Tells a failure that ends start-up from a stored state that merely does not fit,
            // which a factory reset can replace.
            if (err != OPRT_OK) {
                PR_ERR("ERR_EXIT is Jumped!!!!");
                return err;
            }
            fresh = true;
        }
    }
    if (fresh) {
        ret = FactoryReset(c, cfg, product_key, sw_ver, mcu_ver, dtp, attrs, attr_num);
    } else {
        PR_DEBUG("enter success_proc");
    }
    if (ret == OPRT_OK) ret = gw_cntl_start(c);
    if (ret != OPRT_OK) {
        PR_ERR("ERR_EXIT is Jumped!!!!");
        return ret;
    }
    // Set at the very end, so a start that failed can be tried again from the beginning.
    c->inited = 1;
    return OPRT_OK;
}

namespace {

int DevInit(uint8_t abi, uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
            const gw_dev_cbs_t* dev_cbs, const char* pk, const char* sw_ver, const char* mcu_ver,
            uint8_t dtp, const gw_attr_t* attrs, uint8_t attr_num)
{
    if (cbs == nullptr || pk == nullptr || sw_ver == nullptr) return OPRT_INVALID_PARM;
    gw_cntl_t* c = get_gw_cntl();
    // The callbacks are in place before the start-up calls gw_status_cb.
    if (!c->inited) {
        c->cbs = *cbs;
        if (dev_cbs != nullptr) c->dev_cbs = *dev_cbs;
    }
    const gw_init_cfg_t cfg = {abi, mthd, 0, start_mode};
    int ret = gw_cntl_init(&cfg, pk, sw_ver, mcu_ver, dtp, attrs, attr_num);
    if (ret != OPRT_OK) return ret;
    // Needed for a device that was already up: gw_cntl_init then returns success at once, and the
    // new callbacks replace the old ones here. A null dev_cbs keeps those already set.
    c->cbs = *cbs;
    if (dev_cbs != nullptr) c->dev_cbs = *dev_cbs;
    return OPRT_OK;
}

}  // namespace

extern "C" int kavo_iot_wf_soc_dev_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                                        const char* product_key, const char* sw_ver)
{
    // The single-chip variant: abi 0 without attributes, with the firmware version used for the
    // device's own part as well.
    return DevInit(0, mthd, start_mode, cbs, nullptr, product_key, sw_ver, sw_ver, 0, nullptr, 0);
}

extern "C" int kavo_iot_wf_mcu_dev_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                                        const char* product_key, const char* sw_ver,
                                        const char* mcu_ver)
{
    // Differs from the variant above in dtp 1 and a separate version. The stored dtp is compared
    // at start-up, so changing between the two causes a factory reset.
    return DevInit(0, mthd, start_mode, cbs, nullptr, product_key, sw_ver, mcu_ver, 1, nullptr, 0);
}

extern "C" int kavo_iot_wf_dev_gw_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                                       const gw_dev_cbs_t* dev_cbs, const char* product_key,
                                       const char* sw_ver, const gw_attr_t* attrs,
                                       uint8_t attr_num)
{
    // abi 1 still has the device's own entry, and adds attributes and the callbacks for attached
    // devices.
    return DevInit(1, mthd, start_mode, cbs, dev_cbs, product_key, sw_ver, sw_ver, 0, attrs,
                   attr_num);
}

extern "C" int kavo_iot_wf_gw_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                                   const gw_dev_cbs_t* dev_cbs, const char* product_key,
                                   const char* sw_ver, const gw_attr_t* attrs, uint8_t attr_num)
{
    // abi 2 has no entry of its own, so no separate version is passed and LoadStored goes on to
    // the stored devices.
    return DevInit(2, mthd, start_mode, cbs, dev_cbs, product_key, sw_ver, nullptr, 0, attrs,
                   attr_num);
}

extern "C" int kavo_iot_set_gw_prod_info(const char* uuid, const char* auth_key,
                                         const char* ap_ssid, const char* ap_passwd)
{
    if (uuid == nullptr || auth_key == nullptr || uuid[0] == '\0' || auth_key[0] == '\0') {
        return OPRT_INVALID_PARM;
    }
    gw_base_if_t bi{};
    // The sizes include the terminating zero, so 25 characters of the uuid are kept and 32 of the
    // key; longer text is cut.
    snprintf(bi.uuid, 26, "%s", uuid);
    snprintf(bi.auth_key, 33, "%s", auth_key);
    snprintf(bi.ap_ssid, 33, "%s", ap_ssid != nullptr ? ap_ssid : "");
    snprintf(bi.ap_passwd, 65, "%s", ap_passwd != nullptr ? ap_passwd : "");
    gw_base_if_t stored{};
    // Compared after cutting, so the same long input matches its stored form. An unchanged record
    // returns without a write, which keeps the pairing when this is called at every start. A
    // stored country code or test flag counts as a change, and the write clears it.
    if (wd_gw_base_if_read(&stored) == OPRT_OK && strcmp(stored.uuid, bi.uuid) == 0 &&
        strcmp(stored.auth_key, bi.auth_key) == 0 && strcmp(stored.ap_ssid, bi.ap_ssid) == 0 &&
        strcmp(stored.ap_passwd, bi.ap_passwd) == 0 && stored.country_code[0] == '\0' &&
        !stored.prod_test) {
        return OPRT_OK;
    }
    int ret = wd_gw_base_if_write(&bi);
    if (ret != OPRT_OK) return ret;
    // New credentials make it a new device to the cloud, so the old pairing state and the attached
    // devices are dropped too.
    gw_wsm_if_t w{};
    if ((ret = wd_gw_wsm_write(&w)) != OPRT_OK) return ret;
    ret = wd_dev_if_delete_all();
    // Having no devices to delete is no error.
    return ret == OPRT_WD_NOT_FOUND ? OPRT_OK : ret;
}

extern "C" void gw_cntl_reset_for_test(void)
{
    gw_cntl_t* c = get_gw_cntl();
    // A start that failed in the registry has already released it, so this is needed for a
    // completed one. The handler tables, the fk flag and the timer starter are kept.
    if (c->inited) ReleaseRegistry(c);
    *c = gw_cntl_t{};
    gw_dev_list_clear();
}
