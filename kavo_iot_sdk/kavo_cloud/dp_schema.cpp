// The data-point schema parser (see dp_schema.h).
#include "dp_schema.h"

#include <stdlib.h>
#include <string.h>

#include "iot_json.h"
#include "kavo_error.h"
#include "uni_log.h"

namespace {

// Turns the JSON text of a device's data points into a vector of descriptors. dp_schema_parse
// checks the arguments and the text length, parses the array and passes each element to OneDp,
// which reads the common members and hands the "property" object of a typed data point to
// Property. The small helpers accept a null node, so a missing member and one of the wrong kind
// fail the same way. Descriptors are built in a local vector and moved to the caller after the
// last one has passed, so a bad object leaves no partial list.
const cJSON* Member(const cJSON* o, const char* name)
{
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

// An integer member within [lo, hi].
bool IntIn(const cJSON* j, double lo, double hi, int* out)
{
    // A missing member arrives here as null and fails this test, so callers need no check of their
    // own. On failure *out keeps its old value.
    if (!cJSON_IsNumber(j)) return false;
    double v = j->valuedouble;
    // The range is tested before the cast, because converting a double too large for long long is
    // undefined. Written as a negated "inside", it also refuses NaN. A fraction fails the second
    // half: 3.5 becomes 3, which differs.
    if (!(v >= lo && v <= hi) || v != static_cast<double>(static_cast<long long>(v))) return false;
    *out = static_cast<int>(v);
    return true;
}

// "id": a number or a decimal text, 0..255.
bool DpId(const cJSON* j, uint8_t* out)
{
    int v = 0;
    if (cJSON_IsString(j)) {
        const char* s = j->valuestring;
        // At most three digits reach atoi, so it cannot overflow. strspn refuses signs and blanks:
        // "007" gives 7, "-1" is refused here, and "256" passes but fails the limit below.
        if (*s == '\0' || strlen(s) > 3 || strspn(s, "0123456789") != strlen(s)) return false;
        v = atoi(s);
        if (v > 255) return false;
    } else if (!IntIn(j, 0, 255, &v)) {
        return false;
    }
    *out = static_cast<uint8_t>(v);
    return true;
}

// A null or non-string node gives false, so a member of the wrong kind falls into the "other" case
// of the callers' choices.
bool TextIs(const cJSON* j, const char* s)
{
    return cJSON_IsString(j) && strcmp(j->valuestring, s) == 0;
}

// Fills the members that belong to the property type. On an error the descriptor may be half
// filled, and dp_schema_parse then drops it with the rest.
int Property(const cJSON* prop, dp_cntl_t* d)
{
    const cJSON* tp = Member(prop, "type");
    if (!cJSON_IsString(tp)) {
        PR_ERR("get type null");
        return OPRT_DP_SCHEMA_MEMBER;
    }
    // The index in this table is stored as prop_tp and drives the switch below, so the order must
    // match dp_prop_tp_t: "string" is at 2, which is PROP_STR.
    static const char* const kTypes[] = {"bool", "value", "string", "enum", "bitmap"};
    int t = -1;
    for (int i = 0; i < 5; i++) {
        if (strcmp(tp->valuestring, kTypes[i]) == 0) t = i;
    }
    if (t < 0) {
        PR_ERR("unknown property type");
        return OPRT_DP_SCHEMA_PROP_TYPE;
    }
    d->prop_tp = static_cast<uint8_t>(t);
    switch (t) {
    case PROP_VALUE: {
        if (!IntIn(Member(prop, "max"), INT32_MIN, INT32_MAX, &d->max) ||
            !IntIn(Member(prop, "min"), INT32_MIN, INT32_MAX, &d->min)) {
            PR_ERR("get max/min null");
            return OPRT_DP_SCHEMA_MEMBER;
        }
        int scale = 0;
        const cJSON* s = Member(prop, "scale");
        // An absent scale means 0, but one that is present must be a whole number that fits the
        // 16-bit field.
        if (s != nullptr && !IntIn(s, 0, 65535, &scale)) {
            PR_ERR("get scale invalid");
            return OPRT_DP_SCHEMA_MEMBER;
        }
        d->scale = static_cast<uint16_t>(scale);
        break;
    }
    case PROP_STR:
    case PROP_BITMAP:
        // The upper limit is one below INT32_MAX, so maxlen + 1 still fits in an int.
        if (!IntIn(Member(prop, "maxlen"), 0, INT32_MAX - 1, &d->maxlen)) {
            PR_ERR("get maxlen null");
            return OPRT_DP_SCHEMA_MEMBER;
        }
        break;
    case PROP_ENUM: {
        const cJSON* r = Member(prop, "range");
        if (!cJSON_IsArray(r)) {
            PR_ERR("get range null");
            return OPRT_DP_SCHEMA_MEMBER;
        }
        if (cJSON_GetArraySize(r) <= 0) {
            PR_ERR("get array size error");
            return OPRT_DP_SCHEMA_MEMBER;
        }
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, r)
        {
            if (!cJSON_IsString(item)) {
                PR_ERR("get array null");
                return OPRT_DP_SCHEMA_MEMBER;
            }
            // The text is copied, since the JSON tree is freed when dp_schema_parse returns. The
            // order of the array is kept, so a position in range is the enum index.
            d->range.emplace_back(item->valuestring);
        }
        break;
    }
    default:
        break;
    }
    return OPRT_OK;
}

int OneDp(const cJSON* o, dp_cntl_t* d, int* has_passive)
{
    // The length is that of the object written out again, so blanks in the received text do not
    // count. 1023 characters pass and 1024 are refused.
    if (!cJSON_IsObject(o) || IotJsonText(o).size() >= DP_SCHEMA_OBJ_MAX) {
        PR_ERR("dp object refused");
        return OPRT_DP_SCHEMA_BAD_JSON;
    }
    if (!DpId(Member(o, "id"), &d->id)) {
        PR_ERR("get id null");
        return OPRT_DP_SCHEMA_MEMBER;
    }
    const cJSON* mode = Member(o, "mode");
    if (!cJSON_IsString(mode)) {
        PR_ERR("get mode null");
        return OPRT_DP_SCHEMA_MEMBER;
    }
    d->mode = TextIs(mode, "rw") ? 0 : TextIs(mode, "ro") ? 2 : 1;
    // The presence of the member counts, whatever its value, so "passive": false sets the flag
    // too.
    if (Member(o, "passive") != nullptr) *has_passive = 1;
    const cJSON* type = Member(o, "type");
    d->type = (type == nullptr || TextIs(type, "obj")) ? 0 : TextIs(type, "raw") ? 1 : 2;
    const cJSON* trig = Member(o, "trigger");
    d->trig_t = (trig == nullptr || TextIs(trig, "pulse")) ? 0 : 1;
    const cJSON* stat = Member(o, "stat");
    d->stat = stat == nullptr ? 0 : TextIs(stat, "total") ? 2 : 1;
    // Raw and other data points need no "property", and their prop_tp stays at its default.
    if (d->type != 0) return OPRT_OK;
    const cJSON* prop = Member(o, "property");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("get property null");
        return OPRT_DP_SCHEMA_MEMBER;
    }
    return Property(prop, d);
}

}  // namespace

int dp_schema_parse(const char* schema, std::vector<dp_cntl_t>* out, int* has_passive)
{
    if (schema == nullptr || out == nullptr || has_passive == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    out->clear();
    *has_passive = 0;
    // Longer than the largest schema the device takes: refused unread.
    if (strlen(schema) > static_cast<size_t>(DP_SCHEMA_MAX_DPS + 1) * DP_SCHEMA_OBJ_MAX) {
        PR_ERR("dp num parse invalid");
        return OPRT_DP_SCHEMA_DP_NUM;
    }
    IotJson root(cJSON_Parse(schema));
    // A failed parse gives null, which is not an array either, so both cases return the same code.
    if (!cJSON_IsArray(root.get())) {
        PR_ERR("cjson is NULL");
        return OPRT_DP_SCHEMA_BAD_JSON;
    }
    int n = cJSON_GetArraySize(root.get());
    if (n <= 0 || n > DP_SCHEMA_MAX_DPS) {
        PR_ERR("dp num parse invalid %d", n);
        return OPRT_DP_SCHEMA_DP_NUM;
    }
    // Sized once to the element count, so the index in the loop below stays in range.
    std::vector<dp_cntl_t> dps(static_cast<size_t>(n));
    int passive = 0;
    int i = 0;
    const cJSON* o = nullptr;
    cJSON_ArrayForEach(o, root.get())
    {
        int ret = OneDp(o, &dps[static_cast<size_t>(i++)], &passive);
        // The first bad object ends the parse, and the caller's list stays empty as cleared above.
        if (ret != OPRT_OK) return ret;
    }
    *out = std::move(dps);
    *has_passive = passive;
    return OPRT_OK;
}
