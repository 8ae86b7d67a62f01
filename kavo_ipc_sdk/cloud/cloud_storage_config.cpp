// The object-store configurations the cloud hands out: the media store of
// the cloud recorder, the notification (detect) store, and the slice
// duration of the restriction query. The credentials never reach a log.
#include "cloud_storage.h"

#include <string.h>

#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "uni_log.h"

namespace {

// Asks the cloud for a JSON reply, checks its members and copies them into the caller's
// cloud_storage_config_t. The two store queries share TakeReply, which looks for an error code
// first, then takes the token, the credentials through Members and Text, and last the optional
// paths; the restriction query reads a single number. Fields are written one by one as they pass
// their checks, so a failed call can leave the configuration partly updated, and a caller has to
// go by the return value.
constexpr size_t kFieldMax = 128;
constexpr size_t kTokenMax = 2048;
constexpr int kDefaultVideoLimit = 300;

enum class Missing { kFails, kSkipped };

// A text member into out (width bytes, at most width - 1 characters). 0; a
// missing member: -803 when it is required, else 0 and out unchanged; one
// of width characters or more: -803.
int Text(const cJSON* obj, const char* name, char* out, size_t width, Missing missing)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
    // An absent key gives a null item, which cJSON_IsString reports as false, so a missing member
    // and one of another type take the same path.
    if (!cJSON_IsString(v) || v->valuestring == nullptr) {
        PR_ERR("fail to get value for key %s", name);
        return missing == Missing::kFails ? CLOUD_STORAGE_BAD_REPLY : OPRT_OK;
    }
    size_t n = strlen(v->valuestring);
    if (n >= width) {
        PR_ERR("invalid key value for key %s (%u characters)", name, static_cast<unsigned>(n));
        return CLOUD_STORAGE_BAD_REPLY;
    }
    // The extra byte is the terminator. With a width of 128 the longest text that gets here has
    // 127 characters.
    memcpy(out, v->valuestring, n + 1);
    return OPRT_OK;
}

struct Member {
    const char* name;
    char* out;
};

int Members(const cJSON* obj, const Member* list, size_t count, Missing missing)
{
    // Stops at the first failure: the entries before it are already written, those after it keep
    // their old text.
    for (size_t i = 0; i < count; ++i) {
        int ret = Text(obj, list[i].name, list[i].out, kFieldMax, missing);
        if (ret != OPRT_OK) return ret;
    }
    return OPRT_OK;
}

// The reply's "errorCode" mapped, then the token, the credentials of the
// store and its paths.
int TakeReply(const cJSON* r, cloud_storage_config_t* c, bool media)
{
    // Looked at before a field is touched, so a reply that carries an error string leaves the
    // configuration as it was here.
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(r, "errorCode");
    if (cJSON_IsString(code) && code->valuestring != nullptr) {
        PR_ERR("errorCode:%s", code->valuestring);
        return httpc_storage_err_code_get(code->valuestring);
    }
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(r, "token");
    if (!cJSON_IsString(token) || token->valuestring == nullptr) {
        PR_ERR("fail to get value for key token");
        return CLOUD_STORAGE_BAD_REPLY;
    }
    // The strcpy below has no bound of its own, so this test must stay ahead of it. 2047
    // characters pass, 2048 do not.
    if (strlen(token->valuestring) >= kTokenMax) {
        PR_ERR("invalid key value for key token");
        return CLOUD_STORAGE_BAD_REPLY;
    }
    strcpy(c->token, token->valuestring);
    // "mode" stands last because the detect store passes a count of 7 to leave it out, while the
    // media store passes 8. A member meant for both stores has to go before it, with both counts
    // raised.
    const Member store[] = {{"ak", c->ak},         {"sk", c->sk},
                            {"expiration", c->expiration}, {"bucket", c->bucket},
                            {"endpoint", c->endpoint}, {"region", c->region},
                            {"provider", c->provider}, {"mode", c->mode}};
    // The detect store has no recording mode; its members may be missing.
    int ret = media ? Members(r, store, 8, Missing::kFails) : Members(r, store, 7, Missing::kSkipped);
    if (ret != OPRT_OK) return ret;
    const cJSON* paths = cJSON_GetObjectItemCaseSensitive(r, "pathConfig");
    // Without a "pathConfig" object the path fields keep what they held before the call.
    if (cJSON_IsObject(paths)) {
        const Member media_paths[] = {{"mediaStor", c->media_path}, {"log", c->log_path},
                                      {"detect", c->detect_path}};
        // The detect store starts one entry later, at "log", and so leaves media_path alone.
        ret = media ? Members(paths, media_paths, 3, Missing::kSkipped)
                    : Members(paths, media_paths + 1, 2, Missing::kSkipped);
        if (ret != OPRT_OK) return ret;
    }
    PR_TRACE("storage config: provider %s bucket %s endpoint %s expiration %s paths %s %s %s",
             c->provider, c->bucket, c->endpoint, c->expiration, c->media_path, c->log_path,
             c->detect_path);
    return OPRT_OK;
}

}  // namespace

extern "C" int cloud_get_storage_config(cloud_storage_config_t* config, int want_video_limit)
{
    if (config == nullptr) return OPRT_INVALID_PARM;
    cJSON* raw = nullptr;
    // The argument goes together with the last one of TakeReply: 1 and true for the media store
    // here, 0 and false for the detect store.
    int ret = http_get_self_oss_info(1, &raw);
    // Built before the result is tested, so that each return below runs its destructor; raw is
    // still used for the reads.
    IotJson reply(raw);
    if (ret != OPRT_OK) return ret;
    if (!cJSON_IsObject(raw)) return CLOUD_STORAGE_BAD_REPLY;
    if (want_video_limit) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(raw, "videoLongestTime");
        if (!cJSON_IsNumber(v)) PR_ERR("fail to get value for key videoLongestTime");
        // A missing, non-numeric, zero or negative limit becomes 300: a reply of 0 gives 300, one
        // of 120 gives 120. It is stored before TakeReply runs and so changes even if the rest of
        // the reply is refused.
        config->video_longest_time =
            cJSON_IsNumber(v) && v->valueint >= 1 ? v->valueint : kDefaultVideoLimit;
    }
    return TakeReply(raw, config, true);
}

extern "C" int cloud_get_detect_storage_config(cloud_storage_config_t* config)
{
    if (config == nullptr) return OPRT_INVALID_PARM;
    cJSON* raw = nullptr;
    int ret = http_get_self_oss_info(0, &raw);
    IotJson reply(raw);
    if (ret != OPRT_OK) return ret;
    if (!cJSON_IsObject(raw)) return CLOUD_STORAGE_BAD_REPLY;
    ret = TakeReply(raw, config, false);
    if (ret != OPRT_OK) return ret;
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(raw, "msgType");
    // A number replaces the stored value. Without one, the value of an earlier query stays, and
    // only a zero becomes 1, the bit that the notification uploads test for pictures.
    if (cJSON_IsNumber(t)) {
        config->msg_type = t->valueint;
    } else if (config->msg_type == 0) {
        config->msg_type = 1;
    }
    return OPRT_OK;
}

extern "C" int cloud_get_storage_restriction_config(cloud_storage_config_t* config)
{
    if (config == nullptr) return OPRT_INVALID_PARM;
    cJSON* raw = nullptr;
    int ret = http_get_restriction_config(&raw);
    IotJson reply(raw);
    if (ret != OPRT_OK) return ret;
    // A null reply ends in the error below as well, since cJSON finds no member in it.
    const cJSON* storage = cJSON_GetObjectItemCaseSensitive(raw, "storage");
    if (!cJSON_IsObject(storage)) {
        PR_ERR("fail to get storage restriction config");
        return CLOUD_STORAGE_BAD_REPLY;
    }
    const cJSON* mtu = cJSON_GetObjectItemCaseSensitive(storage, "mtu");
    if (!cJSON_IsNumber(mtu)) {
        PR_ERR("fail to get value for key mtu");
        return CLOUD_STORAGE_BAD_REPLY;
    }
    // Only a value of 1 or more is stored; on each failure the old mtu stays.
    if (mtu->valueint <= 0) {
        PR_ERR("invalid key value %d for key mtu", mtu->valueint);
        return CLOUD_STORAGE_BAD_REPLY;
    }
    config->mtu = mtu->valueint;
    return OPRT_OK;
}
