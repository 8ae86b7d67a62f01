// Field-descriptor serializer and parser of the device database records.
#include <cjson/cJSON.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kavo_error.h"
#include "mem_pool.h"
#include "uni_base64.h"
#include "uni_log.h"
#include "ws_db_gw.h"

namespace {

// A JSON string literal with escaping, as cJSON prints it.
bool AppendQuoted(std::string* out, const char* text)
{
    // The unique_ptr frees the cJSON node on each return path, and a failed creation or print
    // yields false with out left untouched.
    std::unique_ptr<cJSON, void (*)(cJSON*)> s(cJSON_CreateString(text), cJSON_Delete);
    if (s == nullptr) {
        return false;
    }
    char* printed = cJSON_PrintUnformatted(s.get());
    if (printed == nullptr) {
        return false;
    }
    out->append(printed);
    // The printed text is a separate heap block from cJSON, so it must go back through cJSON_free
    // once its bytes have been copied into out.
    cJSON_free(printed);
    return true;
}

int AppendValue(std::string* out, const WdFieldDesc& d)
{
    // Integer cases only fill this buffer and break to the shared append at the end; 24 bytes hold
    // any 32-bit number with its sign and NUL. The other cases append for themselves and return.
    char num[24];
    switch (d.type) {
    case WD_T_INT8:
        snprintf(num, sizeof num, "%d", *static_cast<const int8_t*>(d.value));
        break;
    case WD_T_UINT8:
        snprintf(num, sizeof num, "%d", *static_cast<const uint8_t*>(d.value));
        break;
    case WD_T_INT16:
        snprintf(num, sizeof num, "%d", *static_cast<const int16_t*>(d.value));
        break;
    case WD_T_UINT16:
        snprintf(num, sizeof num, "%d", *static_cast<const uint16_t*>(d.value));
        break;
    case WD_T_INT32:
        snprintf(num, sizeof num, "%d", *static_cast<const int32_t*>(d.value));
        break;
    // A boolean is stored as an int32_t, not as a C++ bool, so the field behind it must be four
    // bytes wide.
    case WD_T_BOOL:
        out->append(*static_cast<const int32_t*>(d.value) != 0 ? "true" : "false");
        return 0;
    case WD_T_STRING: {
        const char* s = static_cast<const char*>(d.value);
        // For strings d.len is the size of the buffer, so the text ends at the first NUL or at
        // d.len, whichever comes first. An empty string is written as null, which ParseMember
        // turns back into an empty string.
        size_t n = strnlen(s, d.len);
        if (n == 0) {
            out->append("null");
            return 0;
        }
        std::string text(s, n);  // never past the buffer, even without a NUL
        return AppendQuoted(out, text.c_str()) ? 0 : OPRT_MALLOC_FAILED;
    }
    case WD_T_RAW: {
        if (d.len == 0) {
            out->append("null");
            return 0;
        }
        // Base64 makes four characters from every started group of three bytes, plus the NUL: a
        // len of 4 gives 4 * (6 / 3) + 1 = 9.
        std::vector<char> b64(4 * ((d.len + 2u) / 3u) + 1);
        base64_encode(static_cast<const uint8_t*>(d.value), b64.data(), d.len);
        // The base64 alphabet holds no character that JSON must escape, so plain quotes are enough
        // here.
        out->push_back('"');
        out->append(b64.data());
        out->push_back('"');
        return 0;
    }
    default:
        PR_ERR("type invalid %d", d.type);
        return OPRT_COM_ERROR;
    }
    out->append(num);
    return 0;
}

// Accepts lo and hi themselves, and leaves *v alone on failure. The isfinite test is needed
// because NaN would pass both comparisons.
bool NumberIn(const cJSON* item, double lo, double hi, double* v)
{
    double d = item->valuedouble;
    if (!isfinite(d) || d < lo || d > hi) {
        return false;
    }
    *v = d;
    return true;
}

// Stores one JSON member in the field of its descriptor. A JSON type that does not match gives
// OPRT_WD_WRONG_KIND; a value that is out of range, too long or undecodable gives OPRT_COM_ERROR.
int ParseMember(const cJSON* item, WdFieldDesc* d)
{
    double v = 0;
    switch (d->type) {
    case WD_T_INT8:
    case WD_T_UINT8:
    case WD_T_INT16:
    case WD_T_UINT16:
    case WD_T_INT32: {
        if (!cJSON_IsNumber(item)) {
            return OPRT_WD_WRONG_KIND;
        }
        // Both tables are indexed by d->type, so they rely on the five integer types having the
        // values 0 to 4 in the order of these case labels.
        static const double kLo[] = {-128, 0, -32768, 0, -9.2e18};
        static const double kHi[] = {127, 255, 32767, 65535, 9.2e18};
        if (!NumberIn(item, kLo[d->type], kHi[d->type], &v)) {
            return OPRT_COM_ERROR;
        }
        // The range check comes first because converting an out-of-range double to an integer is
        // undefined. Fractions are cut off, so 12.7 is stored as 12. The 32-bit case goes through
        // int64_t and keeps the low 32 bits: 4294967295 becomes -1.
        if (d->type == WD_T_INT8) {
            *static_cast<int8_t*>(d->value) = static_cast<int8_t>(v);
        } else if (d->type == WD_T_UINT8) {
            *static_cast<uint8_t*>(d->value) = static_cast<uint8_t>(v);
        } else if (d->type == WD_T_INT16) {
            *static_cast<int16_t*>(d->value) = static_cast<int16_t>(v);
        } else if (d->type == WD_T_UINT16) {
            *static_cast<uint16_t*>(d->value) = static_cast<uint16_t>(v);
        } else {
            *static_cast<int32_t*>(d->value) =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(v)));
        }
        return 0;
    }
    case WD_T_BOOL:
        if (!cJSON_IsBool(item)) {
            return OPRT_WD_WRONG_KIND;
        }
        *static_cast<int32_t*>(d->value) = cJSON_IsTrue(item) ? 1 : 0;
        return 0;
    case WD_T_STRING: {
        if (cJSON_IsNull(item)) {
            if (d->len > 0) {
                static_cast<char*>(d->value)[0] = '\0';
            }
            return 0;
        }
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            return OPRT_WD_WRONG_KIND;
        }
        size_t n = strlen(item->valuestring);
        // The NUL must fit too: with a len of 8, seven characters are accepted and eight are
        // refused, never truncated.
        if (n + 1 > d->len) {
            return OPRT_COM_ERROR;
        }
        memcpy(d->value, item->valuestring, n + 1);
        return 0;
    }
    case WD_T_RAW: {
        if (cJSON_IsNull(item)) {
            d->len = 0;
            return 0;
        }
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            return OPRT_WD_WRONG_KIND;
        }
        // For raw data d->len is the room in the buffer on entry and the number of decoded bytes
        // on return, so a caller that reuses a descriptor must set it again first.
        int n = base64_decode(item->valuestring, static_cast<uint8_t*>(d->value), d->len);
        if (n < 0) {
            return OPRT_COM_ERROR;
        }
        d->len = static_cast<uint16_t>(n);
        return 0;
    }
    default:
        PR_ERR("type invalid %d", d->type);
        return OPRT_COM_ERROR;
    }
}

}  // namespace

// Builds the object in a std::string and copies it to a Malloc block at the end, so *out and
// *outLen are set only on success. The caller owns the block and releases it with
// wd_free_serialized; *outLen does not count the NUL.
extern "C" int wd_serialize_fields(const WdFieldDesc* descs, uint32_t count, char** out, uint32_t* outLen)
{
    if (out == nullptr || outLen == nullptr || (descs == nullptr && count != 0)) {
        return OPRT_INVALID_PARM;
    }
    std::string text = "{";
    for (uint32_t i = 0; i < count; ++i) {
        if (descs[i].key == nullptr || descs[i].value == nullptr) {
            return OPRT_INVALID_PARM;
        }
        text += '"';
        text += descs[i].key;
        text += "\":";
        int rc = AppendValue(&text, descs[i]);
        if (rc != 0) {
            return rc;
        }
        text += ',';
    }
    // Each field leaves a comma behind it, and the last one becomes a space, which JSON allows:
    // one field gives {"a":1 }. With a count of 0 there is no comma to replace and the result is
    // {}.
    if (count != 0) {
        text.back() = ' ';
    }
    text += '}';
    char* buf = static_cast<char*>(Malloc(text.size() + 1));
    if (buf == nullptr) {
        PR_ERR("maloc fails %d", static_cast<int>(text.size() + 1));
        return OPRT_MALLOC_FAILED;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    *out = buf;
    *outLen = static_cast<uint32_t>(text.size());
    return 0;
}

extern "C" int wd_free_serialized(char* text)
{
    if (text != nullptr) {
        Free(text);
    }
    return 0;
}

// Fields are filled in descriptor order and the first failure ends the loop, so after an error the
// earlier fields already hold new values. Members of the JSON without a descriptor are ignored.
extern "C" int wd_deserialize_fields(const char* text, WdFieldDesc* descs, uint32_t count)
{
    if (text == nullptr || (descs == nullptr && count != 0)) {
        return OPRT_INVALID_PARM;
    }
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text), cJSON_Delete);
    if (root == nullptr || !cJSON_IsObject(root.get())) {
        PR_ERR("json parse fails");
        return OPRT_WD_PARSE_FAILED;
    }
    for (uint32_t i = 0; i < count; ++i) {
        WdFieldDesc* d = &descs[i];
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), d->key);
        // A missing member is no error: its field is zeroed over d->len bytes, so len must be the
        // field's size for numbers and booleans too. A number that is present but null fails in
        // ParseMember instead.
        if (item == nullptr) {
            memset(d->value, 0, d->len);
            if (d->type == WD_T_RAW) {
                d->len = 0;
            }
            continue;
        }
        int rc = ParseMember(item, d);
        if (rc != 0) {
            PR_ERR("deserial fails %d", rc);
            return rc;
        }
    }
    return 0;
}
