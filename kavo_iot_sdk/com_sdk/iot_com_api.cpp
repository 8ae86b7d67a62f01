// The IoT SDK's internal API (see iot_com_api.h).
#include "iot_com_api.h"

#include <mbedtls/x509_crt.h>

#include "gw_actv.h"
#include "iot_httpc.h"
#include "kavo_tls.h"

// Passes calls of the camera services on to the modules that do the work, with arguments and
// return codes handed through. It keeps no state of its own; the two HTTPS posts are the exception
// to plain forwarding, as they first change a setting in the TLS layer.
extern "C" int iot_httpc_common_post_buf(const char* api, const char* ver, const char* uuid,
                                         const char* devid, char* data, uint32_t data_size,
                                         const char* other, cJSON** result)
{
    // Has to come before the request, which may open its connection at once. The call names no
    // connection, so the setting belongs to the TLS layer as a whole, and it is not put back
    // afterwards.
    kavo_tls_set_load_cert(1);
    return httpc_common_post_buf(api, ver, uuid, devid, data, data_size, other, result);
}

extern "C" int iot_httpc_common_post(const char* api, const char* ver, const char* uuid,
                                     const char* devid, const char* data, const char* other,
                                     cJSON** result)
{
    // Same preparation as in the buffer variant. That one takes writable data with its size, this
    // one a read-only string.
    kavo_tls_set_load_cert(1);
    return httpc_common_post(api, ver, uuid, devid, data, other, result);
}

extern "C" int iot_mqc_app_register_cb(int mq_pro, mqc_handler_fn handler)
{
    return mqc_app_register_cb(mq_pro, handler);
}

extern "C" int iot_wd_common_write(const char* key, const uint8_t* value, uint32_t len)
{
    return wd_common_write(key, value, len);
}

extern "C" int iot_wd_common_read(const char* key, uint8_t** value, uint32_t* len)
{
    return wd_common_read(key, value, len);
}

// Records and serialised text have separate release functions underneath, so text from
// iot_wd_serialize goes to iot_wd_free_serialized and not here.
extern "C" int iot_wd_common_free_data(void* value) { return wd_common_free_data(value); }

extern "C" int iot_wd_common_delete(const char* key) { return wd_common_delete(key); }

extern "C" int iot_wd_gw_desc_if_read(gw_desc_if_t* r) { return wd_gw_desc_if_read(r); }

extern "C" int iot_wd_serialize(const WdFieldDesc* descs, uint32_t count, char** out,
                                uint32_t* out_len)
{
    return wd_serialize_fields(descs, count, out, out_len);
}

extern "C" int iot_wd_free_serialized(char* text) { return wd_free_serialized(text); }

extern "C" int iot_wd_deserialize(const char* text, WdFieldDesc* descs, uint32_t count)
{
    return wd_deserialize_fields(text, descs, count);
}

extern "C" int iot_put_cloud_config(const char* json) { return http_put_cloud_config(json); }

extern "C" int iot_gw_user_token_bind(const char* token) { return gw_user_token_bind(token); }

extern "C" int iot_gw_if_sync_request(void) { return gw_set_need_if_sync(); }

extern "C" int iot_tls_set_verify_mode(int mode) { return kavo_tls_set_verify_mode(mode); }

extern "C" int iot_tls_crt_parse(void* chain, const uint8_t* buf, uint32_t len, const char*)
{
    // The header declares the chain as void*, which spares its users the mbedTLS include. The cast
    // checks nothing, so the caller must really pass an mbedtls_x509_crt.
    return kavo_tls_crt_parse(static_cast<mbedtls_x509_crt*>(chain), buf, len);
}
