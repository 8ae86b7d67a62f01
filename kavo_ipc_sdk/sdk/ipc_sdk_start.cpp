// The camera SDK's init and start over the IoT core: the init record's
// copy, the platform and database start, the identity and callbacks, the
// IoT core's start mode, the status poll and the LAN protocol.
#include <string.h>

#include <mutex>

#include "cloud_ca_cache.h"
#include "cloud_storage.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "gw_nw_stat.h"
#include "gw_reset.h"
#include "iot_com_api.h"
#include "iot_httpc.h"
#include "kavo_iot_api.h"
#include "kavo_ipc_mqt.h"
#include "kavo_ipc_notification.h"
#include "kavo_ipc_p2p_auth.h"
#include "kavo_ipc_sdk.h"
#include "lan_pro_cntl.h"
#include "uni_log.h"

namespace {

ipc_env_var_t g_env{};

// The status poll gives a byte code; the application's slot takes an int.
void NwStatus(uint8_t code)
{
    if (g_env.net_status_cb != nullptr) g_env.net_status_cb(code);
}

}  // namespace

extern "C" const ipc_env_var_t* kavo_ipc_env(void)
{
    return &g_env;
}

extern "C" int kavo_ipc_init_sdk(const ipc_env_var_t* env)
{
    if (env == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    memset(&g_env, 0, sizeof g_env);
    memcpy(&g_env, env, sizeof g_env);
    kavo_iot_init_param_t rec{};
    snprintf(rec.platform, sizeof rec.platform, "%s", IPC_TOOLCHAIN_NAME);
    memcpy(rec.storage, g_env.storage_path,
           strnlen(g_env.storage_path, sizeof rec.storage - 1));
    int ret = kavo_iot_init_params(g_env.storage_path, &rec);
    if (ret != OPRT_OK) {
        PR_ERR("kavo_iot_init err %d", ret);
        return ret;
    }
    httpc_ipc_log_up_init();
    // The notification calls record their steps in the "notify" sequence.
    ret = notify_log_seq_init(nullptr);
    if (ret != OPRT_OK) return ret;
    // The certificate cache asks the cloud for the hosts of the stores.
    cloud_ca_set_fetcher(http_iot_ca_fetch);
    return OPRT_OK;
}

extern "C" int kavo_ipc_start_sdk(uint32_t mode, const char* token)
{
    kavo_iot_set_gw_prod_info(g_env.uuid, g_env.auth_key, nullptr, nullptr);
    gw_cbs_t cbs{};
    cbs.gw_status_cb = g_env.net_status_cb;
    cbs.gw_ug_cb = g_env.upgrade_inform_cb;
    cbs.gw_reset_cb = g_env.reset_system_cb;
    cbs.dev_obj_dp_cb = g_env.dp_cmd_cb;
    cbs.dev_raw_dp_cb = g_env.raw_dp_cmd_cb;
    cbs.dev_dp_query_cb = g_env.dp_query_cb;
    uint8_t start_mode = 0;
    if (mode == 0) {
        start_mode = 1;
    } else if (mode != 1 && mode != 2) {
        PR_ERR("kavo sdk wifi mode is err %d", static_cast<int>(mode));
        return OPRT_INVALID_PARM;
    }
    // The IoT core asks these by name: the camera handlers when its MQTT
    // layer starts, the password before each connection, the reset, the
    // store of the log upload.
    mqc_app_hooks_t hooks{};
    hooks.register_extra = iot_register_extra_mqt_cb;
    hooks.permit_connect = iot_permit_mqtt_connect_cb;
    mqc_app_add_hooks(&hooks);
    gw_reset_set_ipc_hook(iot_gw_reset_cb);
    cloud_log_store_install();
    int ret = kavo_iot_wf_soc_dev_init(0, start_mode, &cbs, g_env.product_key,
                                       g_env.dev_sw_version);
    if (ret != OPRT_OK) {
        PR_ERR("kavo_iot_wf_soc_dev_init err %d", ret);
        return ret;
    }
    kavo_iot_reg_get_wf_nw_stat_cb_params(NwStatus, 5);
    ret = lan_pro_cntl_init(0);
    if (ret != OPRT_OK) {
        PR_ERR("lan_pro_cntl_init error:%d", ret);
        return ret;
    }
    if (mode == 2) {
        // Only the token goes to the pairing layer: the device is already
        // on its network, and a placeholder network must never become the
        // stored Wi-Fi configuration.
        ret = iot_gw_user_token_bind(token);
        if (ret != OPRT_OK) PR_ERR("token bind err %d", ret);
    }
    return OPRT_OK;
}
