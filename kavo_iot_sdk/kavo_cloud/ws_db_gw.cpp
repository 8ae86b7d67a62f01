// Device database records over the key-value front end.
#include "ws_db_gw.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kavo_error.h"
#include "kv_serv.h"
#include "mem_pool.h"
#include "uni_base64.h"
#include "uni_log.h"

namespace {

// Stores fixed C records as JSON texts under string keys. A write copies the caller's record,
// builds a descriptor table that points into the copy, and SerializeSave turns the table into text
// and stores it. A read builds the same table over the caller's own record and DeserializeRestore
// fills it in place, so one table function fixes the names, types and sizes for both directions.
// The Wi-Fi record lists its fields by hand because two of them pass through base64. Schema texts,
// user parameters and common values skip the descriptors and go to the store as bytes. ws_db_init
// sets up the store that the other calls use.
constexpr const char* kBaseKey = "gw_bi";
constexpr const char* kWsmKey = "gw_wsm";
constexpr const char* kDescKey = "gw_di";
constexpr const char* kActvKey = "gw_ai";
// Prefix for reading or deleting device records without knowing their ids. Keys of other records
// must not begin with it, or wd_dev_if_delete_all would take them too.
constexpr const char* kDevPrefix = "ddi";
constexpr const char* kUserParamKey = "user_param_key";

// The type code must match the width of T, as nothing here checks it. WD_T_BOOL means a 32-bit
// word, which is why the flags in the records are int and not bool.
template <typename T>
WdFieldDesc F(const char* key, uint8_t type, T* value, size_t len = sizeof(T))
{
    return WdFieldDesc{key, type, static_cast<void*>(value), static_cast<uint16_t>(len)};
}

// len is the whole buffer with its NUL, so uuid[26] holds at most 25 characters. Pass an array's
// sizeof, never that of a pointer.
WdFieldDesc S(const char* key, char* buf, size_t len)
{
    return WdFieldDesc{key, WD_T_STRING, buf, static_cast<uint16_t>(len)};
}

// Serializer errors come back unchanged, while any store failure becomes OPRT_WD_WRITE_FAILED, so
// a caller can tell a bad record from a failed write.
int SerializeSave(const char* key, const WdFieldDesc* descs, uint32_t count)
{
    if (key == nullptr || descs == nullptr || count == 0) {
        return OPRT_INVALID_PARM;
    }
    char* text = nullptr;
    uint32_t len = 0;
    int rc = wd_serialize_fields(descs, count, &text, &len);
    if (rc != 0) {
        return rc;
    }
    rc = kvs_write(key, reinterpret_cast<const uint8_t*>(text), len);
    // Freed before rc is looked at, so the text is released on the failure path as well.
    wd_free_serialized(text);
    if (rc != 0) {
        PR_ERR("kvs_write fails %s %d", key, rc);
        return OPRT_WD_WRITE_FAILED;
    }
    return 0;
}

// An absent record gives OPRT_WD_NOT_FOUND and any other store failure OPRT_WD_READ_FAILED.
// Members missing from the text are cleared, so defaults set in the record before the call do not
// survive a successful read.
int DeserializeRestore(const char* key, WdFieldDesc* descs, uint32_t count)
{
    if (key == nullptr || descs == nullptr || count == 0) {
        return OPRT_INVALID_PARM;
    }
    uint8_t* text = nullptr;
    uint32_t len = 0;
    int rc = kvs_read(key, &text, &len);
    if (rc != 0) {
        PR_ERR("kvs_read fails %s %d", key, rc);
        return rc == OPRT_KVS_NOT_FOUND ? OPRT_WD_NOT_FOUND : OPRT_WD_READ_FAILED;
    }
    // The text is parsed as a C string without len. SerializeSave stores it without its NUL, so
    // this relies on the store ending every value with one.
    rc = wd_deserialize_fields(reinterpret_cast<const char*>(text), descs, count);
    kvs_free_data(text);
    return rc;
}

// ---- descriptor tables ----

std::vector<WdFieldDesc> BaseFields(gw_base_if_t* r)
{
    // The descriptors hold pointers into *r, so the record must stay alive and in place for as
    // long as the table is used.
    return {S("uuid", r->uuid, sizeof r->uuid),          S("auth_key", r->auth_key, sizeof r->auth_key),
            S("ap_ssid", r->ap_ssid, sizeof r->ap_ssid), S("ap_passwd", r->ap_passwd, sizeof r->ap_passwd),
            S("country_code", r->country_code, sizeof r->country_code),
            F("prod_test", WD_T_BOOL, &r->prod_test)};
}

// attr must point to four elements. All four slots are listed whatever attr_num says, so attr[2]
// is always stored as "mst_tp_2" and "mst_ver_2". The key arrays are static because the
// descriptors keep the pointers after this returns.
void AttrFields(std::vector<WdFieldDesc>* v, gw_attr_t* attr)
{
    static const char* kTp[4] = {"mst_tp_0", "mst_tp_1", "mst_tp_2", "mst_tp_3"};
    static const char* kVer[4] = {"mst_ver_0", "mst_ver_1", "mst_ver_2", "mst_ver_3"};
    for (int i = 0; i < 4; ++i) {
        v->push_back(F(kTp[i], WD_T_UINT8, &attr[i].tp));
        v->push_back(S(kVer[i], attr[i].ver, sizeof attr[i].ver));
    }
}

std::vector<WdFieldDesc> DescFields(gw_desc_if_t* r)
{
    std::vector<WdFieldDesc> v = {
        F("abi", WD_T_UINT8, &r->abi),        S("id", r->id, sizeof r->id),
        S("swv", r->swv, sizeof r->swv),       S("bv", r->bv, sizeof r->bv),
        S("pv", r->pv, sizeof r->pv),          S("lpv", r->lpv, sizeof r->lpv),
        S("pk", r->pk, sizeof r->pk),          S("cadv", r->cadv, sizeof r->cadv),
        S("cdv", r->cdv, sizeof r->cdv),       S("dev_swv", r->dev_swv, sizeof r->dev_swv),
        S("s_id", r->s_id, sizeof r->s_id),    F("dtp", WD_T_UINT8, &r->dtp),
        F("sync", WD_T_UINT8, &r->sync),       F("attr_num", WD_T_UINT8, &r->attr_num),
    };
    AttrFields(&v, r->attr);
    return v;
}

// Shared by write and read. The read adds one more member, "dls_time", which the write never
// produces.
std::vector<WdFieldDesc> ActvFields(gw_actv_if_t* r)
{
    return {S("key", r->key, sizeof r->key),           S("lckey", r->lckey, sizeof r->lckey),
            S("h_url", r->h_url, sizeof r->h_url),     S("hs_url", r->hs_url, sizeof r->hs_url),
            S("hs_psk", r->hs_psk, sizeof r->hs_psk),  S("mqm_url", r->mqm_url, sizeof r->mqm_url),
            S("mqs_url", r->mqs_url, sizeof r->mqs_url), S("mq_url", r->mq_url, sizeof r->mq_url),
            S("time_z", r->time_z, sizeof r->time_z),  S("s_time_z", r->s_time_z, sizeof r->s_time_z),
            S("wx_app_id", r->wx_app_id, sizeof r->wx_app_id),
            S("wx_uuid", r->wx_uuid, sizeof r->wx_uuid)};
}

// sync is a 32-bit flag here but a single byte in DescFields; the type codes follow the two
// structs and cannot be swapped.
std::vector<WdFieldDesc> DevFields(dev_desc_if_t* r)
{
    std::vector<WdFieldDesc> v = {
        S("id", r->id, sizeof r->id),       S("sw_ver", r->sw_ver, sizeof r->sw_ver),
        S("s_id", r->s_id, sizeof r->s_id), S("pk", r->pk, sizeof r->pk),
        F("tp", WD_T_UINT8, &r->tp),        F("bind", WD_T_BOOL, &r->bind),
        F("sync", WD_T_BOOL, &r->sync),     F("uddd", WD_T_INT32, &r->uddd),
        F("attr_num", WD_T_UINT8, &r->attr_num),
    };
    AttrFields(&v, r->attr);
    return v;
}

int Logged(int rc, const char* fail, const char* ok)
{
    if (rc != 0) {
        PR_ERR("%s %d", fail, rc);
    } else {
        PR_DEBUG("%s", ok);
    }
    return rc;
}

// snprintf returns the length it needed, so 32 or more means the key was cut and is refused;
// otherwise two long ids could end up with the same key. "ddi-" takes 4 of the 31 usable
// characters, leaving 27 for the id. The 25 characters that fit in dev_desc_if_t always pass, but
// wd_dev_if_delete accepts a string of any length.
bool DevKey(const char* id, char out[32])
{
    int n = snprintf(out, 32, "ddi-%s", id);
    return n > 0 && n < 32;
}

}  // namespace

extern "C" int ws_db_init(const char* path, const uint8_t* key, uint32_t keyLen)
{
    int rc = kvs_init(path, key, keyLen);
    if (rc != 0) {
        PR_ERR("kvs init fails %d", rc);
    }
    return rc;
}

extern "C" int ws_db_deinit(void)
{
    return kvs_deinit();
}

extern "C" int wd_common_write(const char* key, const uint8_t* value, uint32_t len)
{
    return kvs_write(key, value, len);
}

// On success the caller owns the buffer and releases it with wd_common_free_data.
extern "C" int wd_common_read(const char* key, uint8_t** value, uint32_t* len)
{
    return kvs_read(key, value, len);
}

extern "C" int wd_common_free_data(void* value)
{
    return kvs_free_data(value);
}

extern "C" int wd_common_delete(const char* key)
{
    return kvs_delete(key);
}

extern "C" int wd_common_fuzzy_delete(const char* prefix)
{
    return kvs_fuzz_delete(prefix);
}

extern "C" int wd_gw_base_if_write(const gw_base_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // Descriptors carry a non-const pointer because reads write through them; the copy avoids
    // casting away const on the caller's record.
    gw_base_if_t copy = *r;
    auto f = BaseFields(&copy);
    return Logged(SerializeSave(kBaseKey, f.data(), f.size()), "gw base write fails", "gw base write success");
}

extern "C" int wd_gw_base_if_read(gw_base_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    auto f = BaseFields(r);
    return Logged(DeserializeRestore(kBaseKey, f.data(), f.size()), "gw base read fails", "gw base read success");
}

extern "C" int wd_gw_wsm_write(const gw_wsm_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    gw_wsm_if_t c = *r;
    char ssid[60];
    char passwd[100];
    // Base64 keeps names and passwords with arbitrary bytes valid as JSON text. Every 3 bytes
    // become 4 characters: 32 bytes give 44 and 64 bytes give 88, which with a NUL fit the 60 and
    // 100 byte buffers. The strnlen limits keep those bounds true even if a field has no NUL.
    base64_encode(reinterpret_cast<const uint8_t*>(c.ssid), ssid, strnlen(c.ssid, 32));
    base64_encode(reinterpret_cast<const uint8_t*>(c.passwd), passwd, strnlen(c.passwd, 64));
    // Marks ssid and passwd as base64 for wd_gw_wsm_read.
    uint8_t wfb64 = 1;
    WdFieldDesc f[] = {
        F("nc_tp", WD_T_UINT8, &c.nc_tp), S("ssid", ssid, sizeof ssid),
        S("passwd", passwd, sizeof passwd), F("md", WD_T_UINT8, &c.md),
        F("random", WD_T_UINT8, &c.random), F("wfb64", WD_T_UINT8, &wfb64),
        F("stat", WD_T_UINT8, &c.stat),   S("token", c.token, sizeof c.token),
        S("region", c.region, sizeof c.region), S("reg_key", c.reg_key, sizeof c.reg_key),
    };
    int rc = SerializeSave(kWsmKey, f, sizeof f / sizeof f[0]);
    memset(passwd, 0, sizeof passwd);
    return Logged(rc, "gw_wsm write fails", "gw_wsm write success");
}

// ssid and passwd are read into local buffers first, so if the record cannot be read or parsed,
// those two fields of r keep their old contents.
extern "C" int wd_gw_wsm_read(gw_wsm_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    char ssid[60];
    char passwd[100];
    // A record without this member leaves it 0, and its ssid and passwd are then taken as plain
    // text.
    uint8_t wfb64 = 0;
    WdFieldDesc f[] = {
        F("nc_tp", WD_T_UINT8, &r->nc_tp), S("ssid", ssid, sizeof ssid),
        S("passwd", passwd, sizeof passwd), F("md", WD_T_UINT8, &r->md),
        F("random", WD_T_UINT8, &r->random), F("wfb64", WD_T_UINT8, &wfb64),
        F("stat", WD_T_UINT8, &r->stat),   S("token", r->token, sizeof r->token),
        S("region", r->region, sizeof r->region), S("reg_key", r->reg_key, sizeof r->reg_key),
    };
    int rc = DeserializeRestore(kWsmKey, f, sizeof f / sizeof f[0]);
    if (rc == 0) {
        // Both fields are one byte longer than the 32 and 64 bytes filled below, so clearing them
        // first leaves the result NUL-terminated at full length.
        memset(r->ssid, 0, sizeof r->ssid);
        memset(r->passwd, 0, sizeof r->passwd);
        if (wfb64 == 1) {
            int a = base64_decode(ssid, reinterpret_cast<uint8_t*>(r->ssid), 32);
            int b = base64_decode(passwd, reinterpret_cast<uint8_t*>(r->passwd), 64);
            // If either value fails to decode, both are cleared so that no name is left paired
            // with a missing password. The other fields of r stay filled.
            if (a < 0 || b < 0) {
                memset(r->ssid, 0, sizeof r->ssid);
                memset(r->passwd, 0, sizeof r->passwd);
                rc = OPRT_COM_ERROR;
            }
        } else {
            memcpy(r->ssid, ssid, strnlen(ssid, 32));
            memcpy(r->passwd, passwd, strnlen(passwd, 64));
        }
    }
    memset(passwd, 0, sizeof passwd);
    return Logged(rc, "gw_wsm read fails", "gw_wsm read success");
}

extern "C" int wd_gw_desc_if_write(const gw_desc_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    gw_desc_if_t copy = *r;
    auto f = DescFields(&copy);
    return Logged(SerializeSave(kDescKey, f.data(), f.size()), "gw_di write fails", "gw_di write success");
}

extern "C" int wd_gw_desc_if_read(gw_desc_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    auto f = DescFields(r);
    return Logged(DeserializeRestore(kDescKey, f.data(), f.size()), "gw_di read fails", "gw_di read success");
}

extern "C" int wd_gw_actv_if_write(const gw_actv_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    gw_actv_if_t copy = *r;
    auto f = ActvFields(&copy);
    return Logged(SerializeSave(kActvKey, f.data(), f.size()), "gw_ai write fails", "gw_ai write success");
}

extern "C" int wd_gw_actv_if_read(gw_actv_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    auto f = ActvFields(r);
    uint8_t scratch[257];
    // The value is decoded into scratch and dropped. It still takes part in the checks: a
    // "dls_time" of the wrong kind or longer than 257 bytes fails the whole read.
    f.push_back(WdFieldDesc{"dls_time", WD_T_RAW, scratch, sizeof scratch});
    return Logged(DeserializeRestore(kActvKey, f.data(), f.size()), "gw_ai read fails", "gw_ai read success");
}

// The key comes from the id inside the record, so saving under a changed id creates a second
// record and the old one stays until it is deleted.
extern "C" int wd_dev_if_write(const dev_desc_if_t* r)
{
    if (r == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    char key[32];
    if (!DevKey(r->id, key)) {
        return OPRT_INVALID_PARM;
    }
    dev_desc_if_t copy = *r;
    auto f = DevFields(&copy);
    return Logged(SerializeSave(key, f.data(), f.size()), "ddi write fails", "ddi write success");
}

// The record is found by prefix and the caller's index, not by id. Store errors are returned as
// they are, without the mapping to OPRT_WD_NOT_FOUND that DeserializeRestore does.
extern "C" int wd_dev_if_read(uint32_t* index, dev_desc_if_t* r)
{
    if (r == nullptr || index == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    uint8_t* text = nullptr;
    uint32_t len = 0;
    int rc = kvs_fuzz_read(kDevPrefix, index, &text, &len);
    if (rc != 0) {
        PR_ERR("ddi fuzzy read fails %d", rc);
        return rc;
    }
    auto f = DevFields(r);
    rc = wd_deserialize_fields(reinterpret_cast<const char*>(text), f.data(), f.size());
    kvs_free_data(text);
    return Logged(rc, "ddi read fails", "ddi read success");
}

extern "C" int wd_dev_if_delete(const char* id)
{
    char key[32];
    if (id == nullptr || !DevKey(id, key)) {
        return OPRT_INVALID_PARM;
    }
    int rc = kvs_delete(key);
    if (rc != 0) {
        PR_ERR("kvs_delete fails %s %d", key, rc);
        return OPRT_WD_WRITE_FAILED;
    }
    PR_DEBUG("ddi delete success");
    return 0;
}

extern "C" int wd_dev_if_delete_all(void)
{
    return Logged(kvs_fuzz_delete(kDevPrefix), "ddi fuzzy delete fails", "ddi fuzzy delete success");
}

// The schema id is itself the key, with no prefix, so it must differ from the record keys above
// and must not start with "ddi".
extern "C" int wd_dev_schema_write(const char* schemaId, const char* text)
{
    if (schemaId == nullptr || text == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The NUL is stored with the text, unlike in SerializeSave: "abc" takes 4 bytes.
    int rc = kvs_write(schemaId, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text) + 1));
    if (rc != 0) {
        PR_ERR("schema write fails %s %d", schemaId, rc);
        return OPRT_WD_WRITE_FAILED;
    }
    PR_DEBUG("schema write success");
    return 0;
}

// On success *text is the store's own buffer, to be released with wd_common_free_data; on failure
// it is left untouched.
extern "C" int wd_dev_schema_read(const char* schemaId, char** text)
{
    if (schemaId == nullptr || text == nullptr) {
        return OPRT_INVALID_PARM;
    }
    uint8_t* v = nullptr;
    uint32_t len = 0;
    int rc = kvs_read(schemaId, &v, &len);
    if (rc != 0) {
        PR_ERR("schema read fails %s %d", schemaId, rc);
        return OPRT_WD_WRITE_FAILED;
    }
    *text = reinterpret_cast<char*>(v);  // the store ends every value with a NUL
    PR_DEBUG("schema %s read success", schemaId);
    return 0;
}

extern "C" int wd_dev_schema_delete(const char* schemaId)
{
    if (schemaId == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int rc = kvs_delete(schemaId);
    if (rc != 0) {
        PR_ERR("kvs_delete fails %s %d", schemaId, rc);
        return OPRT_WD_WRITE_FAILED;
    }
    PR_DEBUG("schema %s delete success", schemaId);
    return 0;
}

// The bytes are stored as given, and empty data is refused. Store errors come back unchanged here
// and in the read.
extern "C" int ws_db_user_param_write(const uint8_t* data, uint32_t len)
{
    if (data == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    int rc = kvs_write(kUserParamKey, data, len);
    if (rc != 0) {
        PR_ERR("kvs_write err:%d", rc);
    }
    return rc;
}

// The caller releases *data with wd_common_free_data.
extern "C" int ws_db_user_param_read(uint8_t** data, uint32_t* len)
{
    if (data == nullptr || len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int rc = kvs_read(kUserParamKey, data, len);
    if (rc != 0) {
        PR_ERR("kvs_read err:%d", rc);
    }
    return rc;
}
