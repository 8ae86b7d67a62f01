// The two calls made before activation (uuid and auth key): the cloud URL
// configuration and activation itself, the deployment table, the versions
// report and the storage of what activation returns.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_tls.h"
#include "uni_log.h"

namespace {

using Json = IotJson;

// One deployment of the cloud: its document URL, default API URL and
// default MQTT-over-TLS host.
struct Deployment {
    const char* region;
    const char* doc_url;
    const char* mqtts_host;
};

const Deployment kDeployments[] = {
    {"AY", "https://api.cn.kavo-cloud.example/d.json", "m1.cn.kavo-cloud.example"},
    {"AZ", "https://api.us.kavo-cloud.example/d.json", "m1.us.kavo-cloud.example"},
    {"EU", "https://api.eu.kavo-cloud.example/d.json", "m1.eu.kavo-cloud.example"},
    {"UE", "https://api.ue.kavo-cloud.example/d.json", "m1.ue.kavo-cloud.example"},
    {"WE", "https://api.we.kavo-cloud.example/d.json", "m1.we.kavo-cloud.example"},
};
const Deployment& kUs = kDeployments[1];

struct UrlOverride {
    std::mutex mu;
    std::string url;
};

UrlOverride& Override()
{
    static UrlOverride o;
    return o;
}

const Deployment& ByRegion(const char* region)
{
    for (const auto& d : kDeployments) {
        if (region != nullptr && strcasecmp(region, d.region) == 0) return d;
    }
    return kUs;
}

// Defaults when the region API is not online: China, Europe, else the US.
const Deployment& DefaultFor(const char* region)
{
    if (region != nullptr && strcasecmp(region, "AY") == 0) return kDeployments[0];
    if (region != nullptr && strcasecmp(region, "EU") == 0) return kDeployments[2];
    return kUs;
}

void Copy(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

const char* const kUrlKeys[] = {"httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl",
                                "mediaMqttUrl"};

int StoreUrls(const cJSON* result, bool activated)
{
    for (const char* k : kUrlKeys) {
        if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(result, k))) {
            PR_ERR("get url config fail. elements not enough");
            return OPRT_INVALID_PARM;
        }
    }
    gw_actv_if_t& ai = get_gw_cntl()->gw_ai;
    char* const dst[] = {ai.h_url, ai.hs_url, ai.hs_psk, ai.mqs_url, ai.mq_url, ai.mqm_url};
    for (size_t i = 0; i < 6; i++) {
        const char* v = cJSON_GetObjectItemCaseSensitive(result, kUrlKeys[i])->valuestring;
        snprintf(dst[i], 129, "%.128s", v);
        PR_NOTICE("%s:%s", kUrlKeys[i], dst[i]);
    }
    const cJSON* tz = cJSON_GetObjectItemCaseSensitive(result, "stdTimeZone");
    if (cJSON_IsString(tz)) snprintf(ai.time_z, sizeof ai.time_z, "%.10s", tz->valuestring);
    if (!activated) {
        ai.s_time_z[0] = '\0';
        const cJSON* dst_iv = cJSON_GetObjectItemCaseSensitive(result, "dstIntervals");
        if (dst_iv != nullptr) {
            std::string text = IotJsonText(dst_iv);
            if (text.size() <= 256) Copy(ai.s_time_z, sizeof ai.s_time_z, text.c_str());
        }
    }
    return OPRT_OK;
}

// Ids and keys from the cloud go into records, URLs and topics.
bool SafeId(const cJSON* j, size_t max)
{
    if (!cJSON_IsString(j)) return false;
    size_t n = strlen(j->valuestring);
    if (n == 0 || n > max) return false;
    return strspn(j->valuestring, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == n;
}

// Array text of the modules / versions records.
void AddAttrs(cJSON* arr, const gw_desc_if_t& di, bool online)
{
    for (uint8_t i = 0; i < di.attr_num && i < 4; i++) {
        cJSON* m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "type", di.attr[i].tp);
        cJSON_AddStringToObject(m, "softVer", di.attr[i].ver);
        if (online) cJSON_AddTrueToObject(m, "online");
        cJSON_AddItemToArray(arr, m);
    }
}

}  // namespace

extern "C" const char* http_region_doc_url(const char* region)
{
    {
        std::lock_guard<std::mutex> lk(Override().mu);
        if (!Override().url.empty()) {
            static thread_local std::string copy;
            copy = Override().url;
            return copy.c_str();
        }
    }
    return ByRegion(region).doc_url;
}

extern "C" void http_set_region_doc_url(const char* url)
{
    std::lock_guard<std::mutex> lk(Override().mu);
    Override().url = url != nullptr ? url : "";
}

extern "C" int httpc_gw_get_urlcfg_v41(const char* url, const char* uuid, const char* auth_key,
                                       const char* token, const char* region, cJSON** result)
{
    if (url == nullptr || uuid == nullptr || auth_key == nullptr || result == nullptr) {
        PR_ERR("%s is null", url == nullptr ? "url" : uuid == nullptr ? "uuid"
                             : auth_key == nullptr ? "auth_key" : "result");
        return OPRT_INVALID_PARM;
    }
    Json other(cJSON_CreateObject());
    if (!other) return OPRT_MALLOC_FAILED;
    cJSON_AddStringToObject(other.get(), "token", token != nullptr ? token : "");
    cJSON_AddStringToObject(other.get(), "region", region != nullptr ? region : "");
    std::string text = IotJsonText(other.get());
    return __iot_common_post(url, "kavo.device.config.get", "4.1", uuid, auth_key, nullptr, nullptr,
                             0, text.c_str(), result);
}

extern "C" int http_gw_get_cloud_url(void)
{
    gw_cntl_t* c = get_gw_cntl();
    const char* region = c->gw_wsm.region;
    std::string doc = http_region_doc_url(region);
    kavo_tls_set_load_cert(1);
    cJSON* raw = nullptr;
    int ret;
    bool activated = c->gw_wsm.stat >= 2;
    if (!activated) {
        ret = httpc_gw_get_urlcfg_v41(doc.c_str(), c->gw_bi.uuid, c->gw_bi.auth_key,
                                      c->gw_wsm.token, region, &raw);
    } else {
        ret = httpc_gw_region_cfg_get_v10(doc.c_str(), c->gw_if.id, c->gw_ai.key, region, &raw);
        if (ret == OPRT_HTTPC_API_VER_WRONG) {
            PR_WARN("API NOT ONLINE. USE Default.. Region:%s", region);
            const Deployment& d = DefaultFor(region);
            Copy(c->gw_ai.hs_url, sizeof c->gw_ai.hs_url, d.doc_url);
            Copy(c->gw_ai.mqs_url, sizeof c->gw_ai.mqs_url, d.mqtts_host);
            return OPRT_OK;
        }
    }
    Json result(raw);
    if (ret != 0) {
        PR_ERR("httpc_gw_get_urlcfg_v41/httpc_gw_region_cfg_get_v10 error:%d", ret);
        return ret;
    }
    if (!cJSON_IsObject(result.get())) {
        PR_ERR("get url config fail. elements not enough");
        return OPRT_INVALID_PARM;
    }
    return StoreUrls(result.get(), activated);
}

extern "C" void http_gw_set_default_url(void)
{
    gw_actv_if_t& ai = get_gw_cntl()->gw_ai;
    Copy(ai.h_url, sizeof ai.h_url, kDeployments[0].doc_url);
    Copy(ai.mq_url, sizeof ai.mq_url, kDeployments[0].mqtts_host);
    Copy(ai.time_z, sizeof ai.time_z, "+08:00");
}

extern "C" int httpc_gw_active_v41(const char* url, const char* uuid, const char* auth_key,
                                   cJSON** result)
{
    if (url == nullptr || uuid == nullptr || auth_key == nullptr || result == nullptr) {
        PR_ERR("%s is null", url == nullptr ? "url" : uuid == nullptr ? "uuid"
                             : auth_key == nullptr ? "active_key" : "result");
        return OPRT_INVALID_PARM;
    }
    gw_cntl_t* c = get_gw_cntl();
    const gw_desc_if_t& di = c->gw_if;
    Json data(cJSON_CreateObject());
    if (!data) return OPRT_MALLOC_FAILED;
    cJSON* d = data.get();
    cJSON_AddStringToObject(d, "token", c->gw_wsm.token);
    cJSON_AddStringToObject(d, "softVer", di.swv);
    cJSON_AddStringToObject(d, "productKey", di.pk);
    cJSON_AddStringToObject(d, "protocolVer", di.pv);
    cJSON_AddStringToObject(d, "baselineVer", di.bv);
    if (di.id[0] != '\0') cJSON_AddStringToObject(d, "devId", di.id);
    if (c->serial_no != nullptr && c->serial_no[0] != '\0') {
        cJSON_AddStringToObject(d, "hid", c->serial_no);
    }
    Json modules(cJSON_CreateArray());
    if (di.abi <= 1) {
        cJSON* m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "type", 9);
        cJSON_AddStringToObject(m, "softVer", di.dev_swv);
        cJSON_AddTrueToObject(m, "online");
        cJSON_AddItemToArray(modules.get(), m);
    }
    AddAttrs(modules.get(), di, true);
    // Nested records travel as JSON text inside a string member.
    if (cJSON_GetArraySize(modules.get()) > 0) {
        cJSON_AddStringToObject(d, "modules", IotJsonText(modules.get()).c_str());
    }
    cJSON_AddStringToObject(d, "cadVer", "1.0.1");
    cJSON_AddStringToObject(d, "cdVer", "1.0.0");
    cJSON_AddStringToObject(d, "options", c->is_fk ? "{\"isFK\":true}" : "{\"isFK\":false}");
    std::string text = IotJsonText(d);
    std::vector<char> buf(text.size() + 32, '\0');
    memcpy(buf.data(), text.data(), text.size());
    return __iot_common_post(url, "kavo.device.active", "4.1", uuid, auth_key, nullptr, buf.data(),
                             static_cast<uint32_t>(buf.size()), nullptr, result);
}

extern "C" int http_gw_active_v41(cJSON** result)
{
    gw_cntl_t* c = get_gw_cntl();
    return httpc_gw_active_v41(http_active_url(), c->gw_bi.uuid, c->gw_bi.auth_key, result);
}

extern "C" int http_gw_update_version_v41(void)
{
    gw_cntl_t* c = get_gw_cntl();
    const gw_desc_if_t& di = c->gw_if;
    Json arr(cJSON_CreateArray());
    if (!arr) return OPRT_MALLOC_FAILED;
    cJSON* m = cJSON_CreateObject();
    cJSON_AddNumberToObject(m, "type", 0);
    cJSON_AddStringToObject(m, "protocolVer", di.pv);
    cJSON_AddStringToObject(m, "baselineVer", di.bv);
    cJSON_AddStringToObject(m, "softVer", di.swv);
    cJSON_AddStringToObject(m, "cadVer", "1.0.1");
    cJSON_AddStringToObject(m, "cdVer", "1.0.0");
    cJSON_AddItemToArray(arr.get(), m);
    if (di.abi < 2) {
        cJSON* n = cJSON_CreateObject();
        cJSON_AddNumberToObject(n, "type", 9);
        cJSON_AddStringToObject(n, "softVer", di.dev_swv);
        cJSON_AddItemToArray(arr.get(), n);
    }
    AddAttrs(arr.get(), di, false);
    int ret = httpc_gw_update_if_v41(http_url(), di.id, c->gw_ai.key, IotJsonText(arr.get()).c_str());
    if (ret != 0) PR_ERR("httpc_gw_update_if_v41 err:%d", ret);
    return ret;
}

extern "C" int http_gw_active_result_store(const cJSON* result)
{
    const cJSON* dev_id = cJSON_GetObjectItemCaseSensitive(result, "devId");
    const cJSON* sec_key = cJSON_GetObjectItemCaseSensitive(result, "secKey");
    const cJSON* local_key = cJSON_GetObjectItemCaseSensitive(result, "localKey");
    const cJSON* schema_id = cJSON_GetObjectItemCaseSensitive(result, "schemaId");
    const cJSON* schema = cJSON_GetObjectItemCaseSensitive(result, "schema");
    if (!SafeId(dev_id, 25) || !SafeId(sec_key, 16) || !SafeId(local_key, 16) ||
        !SafeId(schema_id, 16) || schema == nullptr) {
        PR_ERR("activation result incomplete or malformed");
        return OPRT_COM_ERROR;
    }
    gw_cntl_t* c = get_gw_cntl();
    Copy(c->gw_if.s_id, sizeof c->gw_if.s_id, schema_id->valuestring);
    gw_cntl_set_keys(dev_id->valuestring, nullptr, nullptr);
    int ret = wd_gw_desc_if_write(&c->gw_if);
    if (ret != 0) {
        PR_ERR("wd_gw_desc_if_write error:%d", ret);
        return ret;
    }
    std::string schema_text = cJSON_IsString(schema) ? schema->valuestring : IotJsonText(schema);
    if ((ret = wd_dev_schema_write(schema_id->valuestring, schema_text.c_str())) != 0) {
        PR_ERR("wd_dev_schema_write error:%d", ret);
        return ret;
    }
    // Readers on other threads take the keys as one snapshot.
    gw_cntl_set_keys(nullptr, sec_key->valuestring, local_key->valuestring);
    if ((ret = wd_gw_actv_if_write(&c->gw_ai)) != 0) PR_ERR("wd_gw_actv_if_write error:%d", ret);
    return ret;
}
