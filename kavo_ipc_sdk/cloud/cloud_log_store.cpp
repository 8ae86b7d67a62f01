// The IoT core's log store (gw_log_upload.h) over the notification store:
// each upload fetches the store's configuration afresh, makes sure the TLS
// client holds the store host's certificate and PUTs the log under the
// configuration's log path.
#include <stdio.h>

#include "cloud_ca_cache.h"
#include "cloud_storage.h"
#include "gw_log_upload.h"
#include "kavo_error.h"
#include "uni_log.h"

namespace {

constexpr int kLogSelector = 1;
constexpr int kLogCaType = 9;

int PutLog(const char* name, const uint8_t* data, uint32_t len, char host[GW_LOG_HOST_SIZE],
           char path[GW_LOG_PATH_SIZE])
{
    cloud_storage_config_t config{};
    int ret = cloud_get_detect_storage_config(&config);
    if (ret != OPRT_OK) {
        PR_ERR("cloud_get_storage_config error: %d.", ret);
        return ret;
    }
    ret = cloud_storage_host(&config, host, GW_LOG_HOST_SIZE);
    if (ret == OPRT_OK) ret = cloud_require_new_ca(host, kLogCaType);
    if (ret != OPRT_OK) {
        PR_ERR("require ca fail, ret %d", ret);
        return ret;
    }
    ret = cloud_put_data_to_file(&config, "https", kLogSelector, name, "application/txt", data, len);
    if (ret != OPRT_OK) return ret;
    snprintf(path, GW_LOG_PATH_SIZE, "%s", config.log_path);
    return OPRT_OK;
}

}  // namespace

extern "C" void cloud_log_store_install(void)
{
    gw_log_store_t store{};
    store.put_log = PutLog;
    gw_log_upload_set_store(&store);
}
