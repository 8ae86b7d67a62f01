// Reset and unbinding of the device (see gw_reset.h).
#include "gw_reset.h"

#include <string.h>

#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "iot_httpc.h"
#include "kavo_error.h"
#include "mqc_app.h"
#include "uni_log.h"
#include "uni_system.h"

namespace {

// Takes the device out of its binding and picks the pairing mode it comes back in. The public
// functions only post a message; the handlers do the work on the shared record from get_gw_cntl.
// Reset and __wf_reset_cb both let WfReset choose the mode in memory, then write the record, and
// SystemReset follows only when that write succeeded. iot_wf_gw_unactive_custom_mode has to set
// start_mode before it posts, because the handler reads it later.
int (*g_ipc_hook)(void) = nullptr;

// start_mode -> pairing selector: 0 smart config, 1 access point, 2 the other.
uint8_t Selector(uint8_t start_mode)
{
    // Start mode 0 gives access point and 1 gives smart config; 2 and 3 alternate between them. A
    // value outside the table falls back to smart config.
    static const uint8_t kSel[4] = {1, 0, 2, 2};
    return start_mode < 4 ? kSel[start_mode] : 0;
}

// Selector 2 alternates: 1 becomes 2 and 2 becomes 1. From 3 upwards there is no last mode to
// switch from, so start_mode decides: 2 begins with 2, 3 begins with 1.
uint8_t NextNcTp(uint8_t sel, uint8_t nc_tp, uint8_t start_mode)
{
    if (sel == 0) return 1;
    if (sel == 1) return 2;
    return (nc_tp == 1 || (nc_tp >= 3 && start_mode == 2)) ? 2 : 1;
}

// Changes only the record in memory; the caller must write it. Unless mthd is 2 the choice starts
// from the nc_tp in memory, otherwise from the stored record. On an error the record is left as it
// was.
int WfReset(uint8_t sel, bool factory)
{
    gw_cntl_t* c = get_gw_cntl();
    gw_wsm_if_t& w = c->gw_wsm;
    if (c->mthd > 3) return OPRT_COM_ERROR;
    if (c->mthd != 2) {
        w.nc_tp = NextNcTp(sel, w.nc_tp, c->start_mode);
        return OPRT_OK;
    }
    gw_wsm_if_t stored{};
    int ret = wd_gw_wsm_read(&stored);
    if (ret != OPRT_OK) return ret;
    if (factory || stored.nc_tp < 3) {
        w.nc_tp = NextNcTp(sel, stored.nc_tp, c->start_mode);
        w.md = 0;
    } else {
        // The stored nc_tp of 3 or more is kept and the choice goes into md instead. With selector
        // 2, start_mode 2 and a stored md of 0, md becomes 2; the next reset finds 2 and makes it
        // 1.
        w.nc_tp = stored.nc_tp;
        if (sel == 0) w.md = 1;
        else if (sel == 1) w.md = 2;
        else w.md = (stored.md == 1 || (stored.md == 0 && c->start_mode == 2)) ? 2 : 1;
    }
    // Keeps the stored activation state; Reset may still replace it with new_stat afterwards.
    w.stat = stored.stat;
    return OPRT_OK;
}

int Reset(uint8_t type, uint8_t new_stat)
{
    gw_cntl_t* c = get_gw_cntl();
    PR_NOTICE("gw reset called. tp:%d stat:%d", type, new_stat);
    if (c->cbs.gw_status_cb != nullptr) c->cbs.gw_status_cb(0);
    // A remote reset skips this request. A failure is only logged, so the local reset goes on
    // without the cloud.
    if (type == GW_RESET_LOCAL && c->mthd != 2 && gw_get_nw_class() == 2) {
        int r = http_gw_reset();
        if (r != OPRT_OK) PR_ERR("gw_reset_by_gwid error:%d", r);
    }
    int ret = WfReset(Selector(c->start_mode), type == GW_RESET_REMOTE);
    if (ret != OPRT_OK) {
        PR_ERR("__wf_reset error:%d", ret);
        return ret;
    }
    gw_wsm_if_t& w = c->gw_wsm;
    // A local reset with mthd 2 keeps the network, the token and the stat that WfReset took from
    // the stored record; new_stat is not applied to it.
    if (!(c->mthd == 2 && type == GW_RESET_LOCAL)) {
        w.ssid[0] = w.passwd[0] = w.token[0] = w.region[0] = w.reg_key[0] = '\0';
        w.random = 0;
        w.stat = new_stat;
    }
    // A failed write ends the reset before the hook and the sub-device records are touched, and
    // ResetMsg then doesn't restart the device.
    if ((ret = wd_gw_wsm_write(&w)) != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", ret);
        return ret;
    }
    PR_NOTICE("ipc db info reset");
    if (g_ipc_hook != nullptr) g_ipc_hook();
    if (new_stat == 0) wd_dev_if_delete_all();
    return OPRT_OK;
}

void ResetMsg(MsgEntry* m, uint8_t new_stat, int local_code, int remote_code)
{
    if (m->pMsgData == nullptr || m->msgDataLen < 1) return;
    const uint8_t type = *static_cast<const uint8_t*>(m->pMsgData);
    int ret = Reset(type, new_stat);
    if (ret != OPRT_OK) {
        PR_ERR("__gw_reset error:%d", ret);
        return;
    }
    int code = type == GW_RESET_REMOTE ? remote_code : local_code;
    const gw_cntl_t* c = get_gw_cntl();
    // The callback's return value replaces the code; without a callback the code itself goes to
    // SystemReset.
    if (c->cbs.gw_reset_cb != nullptr) code = c->cbs.gw_reset_cb(code);
    SystemReset(code);
}

int PostType(int msg, const uint8_t* type)
{
    if (type == nullptr) return OPRT_INVALID_PARM;
    return gw_cntl_post_msg(msg, type, 1);
}

}  // namespace

extern "C" void __gw_unactive_cb(MsgEntry* m)
{
    // With new stat 1, Reset leaves the sub-device records in place; the 0 of __gw_unregister_cb
    // deletes them.
    ResetMsg(m, 1, 2, 1);
}

extern "C" void __gw_unregister_cb(MsgEntry* m)
{
    ResetMsg(m, 0, 0, 3);
}

extern "C" void __wf_reset_cb(MsgEntry* m)
{
    if (m->pMsgData == nullptr || m->msgDataLen < 1) return;
    // Here the payload byte is the selector itself, not a reset type. The network name, password
    // and token stay in the record.
    int ret = WfReset(*static_cast<const uint8_t*>(m->pMsgData), false);
    if (ret != OPRT_OK) {
        PR_ERR("__wf_reset error:%d", ret);
        return;
    }
    if ((ret = wd_gw_wsm_write(&get_gw_cntl()->gw_wsm)) != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", ret);
        return;
    }
    SystemReset(0);
}

extern "C" int gw_unactive(const uint8_t* type)
{
    return PostType(GW_MSG_UNACTIVE, type);
}

extern "C" int gw_unregister(const uint8_t* type)
{
    return PostType(GW_MSG_UNREGISTER, type);
}

extern "C" int gw_wf_reset(uint8_t selector)
{
    // The selector is not range-checked: 0 and 1 are fixed modes and every other value alternates
    // like 2.
    if (!get_gw_cntl()->inited) return OPRT_COM_ERROR;
    return gw_cntl_post_msg(GW_MSG_WF_RESET, &selector, 1);
}

extern "C" int kavo_iot_wf_gw_unactive(void)
{
    const uint8_t type = GW_RESET_LOCAL;
    int ret = gw_unactive(&type);
    if (ret != OPRT_OK) PR_ERR("gw_unactive error");
    return ret;
}

extern "C" int iot_wf_gw_unactive_custom_mode(int mode)
{
    PR_NOTICE("gw unactive with specific mode:%d", mode);
    // Mode 2 sets start_mode 0, which Selector turns into 1 and NextNcTp into nc_tp 2, the access
    // point; mode 3 ends at nc_tp 1 in the same way.
    if (mode == 2) {
        get_gw_cntl()->start_mode = 0;
    } else if (mode == 3) {
        get_gw_cntl()->start_mode = 1;
    } else {
        PR_ERR("wifi mode invalid:%d only support ap first/smart first", mode);
        return OPRT_COM_ERROR;
    }
    return kavo_iot_wf_gw_unactive();
}

extern "C" void gw_reset_set_ipc_hook(int (*fn)(void))
{
    g_ipc_hook = fn;
}
