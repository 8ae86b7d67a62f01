// Notification content and messages: the notification store's
// configuration, content uploads, the message and its two report forms.
#include "kavo_ipc_notification.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include <cjson/cJSON.h>

#include "cloud_ca_cache.h"
#include "cloud_storage.h"
#include "kavo_error.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "notification_text.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_time.h"

namespace {

// Stores pictures and clips as objects and reports them to the cloud. A caller allocates a message
// of fixed capacity; each upload renews the store's configuration when it is stale, puts one
// object and appends its name and key; the message then goes out as JSON. The snapshot report
// sends a presigned URL instead. g_ctl links the steps: the PUT writes object_key into it, and
// MessagePack and the snapshot report read it back, so no other upload may come between. Progress
// and failures are recorded by number in g_seq.
constexpr int kDetectSelector = 2;
constexpr int kNotifyCaType = 2;
constexpr int kSnapshotSeconds = 60;
constexpr size_t kFileKeyLen = 16;
constexpr uint32_t kObjectTagLen = 8;

// valid is set only once both the configuration and the certificate were obtained; time is the
// moment that check began.
struct NotificationCtl {
    bool valid = false;
    TIME_T time = 0;
    cloud_storage_config_t config{};
};

NotificationCtl g_ctl;  // used under the callers' notify mutex only
log_seq_t* g_seq = nullptr;

void RecordInt(uint8_t id, int32_t v) { notify_log_int(id, v); }

void RecordText(uint8_t id, const char* text)
{
    ls_data_t d{};
    d.id = id;
    d.type = LDT_STRING;
    // The "%s" keeps percent signs in text from being read as formats, and a text longer than the
    // record's field is cut.
    snprintf(d.value.text, sizeof d.value.text, "%s", text);
    insert_log_seq(g_seq, &d);
}

// Keeps the store's configuration fresh (600 s) and its certificate cached.
int ContentCheckInit()
{
    // Read once, so that the age test and the new stamp use the same moment. With the limit of 600
    // an age of 599 is kept and one of 600 is fetched again.
    const TIME_T now = uni_get_posix_time();
    RecordInt(212, static_cast<int32_t>(now - g_ctl.time));
    // A configuration from "after" now (the clock was set back) is as stale
    // as an old one.
    if (g_ctl.valid && now >= g_ctl.time && now - g_ctl.time < NOTIFY_CONFIG_SECONDS) return OPRT_OK;
    PR_DEBUG("cloud config Not Inited");
    // Cleared before the fetch writes into config, so a failure halfway leaves it marked unusable
    // and the next call starts over. config itself is not zeroed: optional members that the reply
    // lacks keep their earlier values.
    g_ctl.valid = false;
    int ret = cloud_get_detect_storage_config(&g_ctl.config);
    if (ret != OPRT_OK) {
        PR_ERR("cloud_get_detect_storage_config fail, ret %d", ret);
        RecordText(211, "get_cfg_err");
        return ret;
    }
    char host[256];
    ret = cloud_storage_host(&g_ctl.config, host, sizeof host);
    // The certificate belongs to the refresh: if it cannot be had, the configuration just fetched
    // does not count either, and the next call asks for both again.
    if (ret == OPRT_OK) ret = cloud_require_new_ca(host, kNotifyCaType);
    if (ret != OPRT_OK) {
        PR_ERR("require ca fail, ret %d", ret);
        RecordText(211, "get_ca_err");
        return ret;
    }
    // now was read before the two requests, so the time they took counts towards the age.
    g_ctl.time = now;
    g_ctl.valid = true;
    PR_DEBUG("cloud config Init Success");
    return OPRT_OK;
}

// Adds the object the PUT just stored (the configuration's object_key).
int MessagePack(const char* key, notification_message_t* msg)
{
    if (msg == nullptr) {
        PR_ERR("input is null");
        return OPRT_COM_ERROR;
    }
    // Written again with each file, as a message has one bucket for all its files.
    snprintf(msg->bucket, sizeof msg->bucket, "%.*s", static_cast<int>(sizeof msg->bucket - 1),
             g_ctl.config.bucket);
    PR_DEBUG("Bucket:%s", msg->bucket);
    // The uploads test this before they store anything; here it guards the index into files, so it
    // must stay ahead of that access.
    if (msg->count >= msg->capacity) return OPRT_COM_ERROR;
    notification_file_t& f = msg->files[msg->count];
    // A null key becomes an empty text, and a longer one is cut to 16 characters.
    snprintf(f.key, sizeof f.key, "%.*s", static_cast<int>(kFileKeyLen), key != nullptr ? key : "");
    snprintf(f.object, sizeof f.object, "%s", g_ctl.config.object_key);
    PR_DEBUG("Add Obj %s To Msg[%d]", f.object, msg->count);
    msg->count++;
    return OPRT_OK;
}

// Generic contents share the detect path with the door-bell picture, which
// is named "<time>.<suffix>" and served by its signed URL: each generic
// object carries a random tag after the time as well, so that neither the
// door-bell picture nor another content of the same second is overwritten.
void GenericObjectName(int time, const char* suffix, char* name, size_t size)
{
    // Zeroed and one character longer than the tag, so the text ends after the eight characters.
    // Time 100 and "jpeg" give a name such as "100_1a2b3c4d.jpeg".
    char tag[kObjectTagLen + 1] = {};
    RandomHexString(tag, kObjectTagLen);
    snprintf(name, size, "%d_%s.%s", time, tag, suffix);
}

bool Full(const notification_message_t* msg) { return msg->count >= msg->capacity; }

// Encrypts under key and PUTs the object; the PUT's or the encryption's
// result (encryption failures are told apart by *enc_failed).
int PutPicture(const char* name, const char* type, const uint8_t* data, uint32_t len,
               const char* key, bool* enc_failed)
{
    *enc_failed = false;
    // A null key means that the data is stored as it was given.
    if (key == nullptr) {
        return cloud_put_data_to_file(&g_ctl.config, "https", kDetectSelector, name, type, data, len);
    }
    uint8_t* obj = nullptr;
    uint32_t obj_len = 0;
    int ret = cloud_encrypt_pic_with_random_iv(data, len, &obj, &obj_len, key);
    if (ret != OPRT_OK) {
        *enc_failed = true;
        return ret;
    }
    ret = cloud_put_data_to_file(&g_ctl.config, "https", kDetectSelector, name, type, obj, obj_len);
    // The encrypted copy belongs to this function and is released whatever the PUT returned.
    Free(obj);
    return ret;
}

std::string JsonString(const char* text)
{
    // The result is a complete JSON string with its quotes and escapes, so callers add none. Null
    // text, or a failure inside cJSON, gives an empty JSON string, which keeps the message well
    // formed.
    cJSON* s = cJSON_CreateString(text != nullptr ? text : "");
    char* p = s != nullptr ? cJSON_PrintUnformatted(s) : nullptr;
    std::string out = p != nullptr ? p : "\"\"";
    cJSON_free(p);
    cJSON_Delete(s);
    return out;
}

int Report(uint8_t dp, const std::string& text, uint32_t timeout)
{
    // The length leaves out the terminator, so only the characters of the text are reported.
    return dev_report_dp_raw_sync(nullptr, dp, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<uint32_t>(text.size()), timeout, 1);
}

}  // namespace

std::string NotificationMessageJson(const notification_message_t& msg, const char* cmd,
                                    const char* with, const char* type, const char* extra)
{
    std::string t = "{\"v\":\"3.0\",\"bucket\":" + JsonString(msg.bucket) + ",";
    // extra is pasted in as it is, not escaped: it must be one or more complete JSON members such
    // as "a":1, without outer braces or a trailing comma.
    if (extra != nullptr && extra[0] != '\0') t += std::string(extra) + ",";
    t += "\"cmd\":" + JsonString(cmd) + ",\"type\":" + JsonString(type) +
         ",\"with\":" + JsonString(with) + ",\"files\":[";
    // capacity is the number of entries allocated, so it bounds the loop beside count. Each file
    // becomes a pair of object and key, with a comma before all but the first: two files give
    // [["/p/a","k"],["/p/b",""]].
    for (int i = 0; i < msg.count && i < msg.capacity; ++i) {
        t += std::string(i ? "," : "") + "[" + JsonString(msg.files[i].object) + "," +
             JsonString(msg.files[i].key) + "]";
    }
    return t + "]}";
}

extern "C" int notify_log_seq_init(log_seq_t** out)
{
    // Created once; later calls hand out the same sequence. After a failure g_seq is null again,
    // so the next call makes another attempt.
    if (g_seq == nullptr) {
        int ret = create_log_seq("notify", log_serv_handle_err_log_seq_cb, &g_seq);
        if (ret != OPRT_OK) {
            PR_ERR("create log seq <notify> fail..%d", ret);
            g_seq = nullptr;
            return ret;
        }
    }
    if (out != nullptr) *out = g_seq;
    return OPRT_OK;
}

// Null until notify_log_seq_init has succeeded.
extern "C" log_seq_t* notify_log_seq(void) { return g_seq; }

extern "C" void notify_log_int(uint8_t id, int32_t v)
{
    ls_data_t d{};
    d.id = id;
    d.type = LDT_DEC;
    d.value.val = v;
    insert_log_seq(g_seq, &d);
}

// One block holds the message and its file entries, so a single Free releases both. The result is
// the block's size in bytes, and 0 means failure, unlike the functions here for which 0 is
// success. A count of 0 gives a message that each upload refuses as full.
extern "C" int notification_message_malloc(int count, notification_message_t** msg)
{
    const long size = static_cast<long>(sizeof(notification_message_t)) +
                      static_cast<long>(count) * static_cast<long>(sizeof(notification_file_t));
    RecordInt(200, count);
    // A negative count has to be refused before the cast, which would turn a negative size into a
    // huge one.
    void* p = count >= 0 && msg != nullptr ? Malloc(static_cast<size_t>(size)) : nullptr;
    if (p == nullptr) {
        PR_ERR("notification_message_malloc error. size:%ld", size);
        RecordInt(201, static_cast<int32_t>(size));
        return 0;
    }
    // Zeroing makes count 0 and the texts empty. It has to come before capacity is set, or it
    // would erase it.
    memset(p, 0, static_cast<size_t>(size));
    *msg = static_cast<notification_message_t*>(p);
    (*msg)->capacity = count;
    PR_DEBUG("notification malloc size:%ld", size);
    RecordInt(202, static_cast<int32_t>(size));
    return static_cast<int>(size);
}

extern "C" int notification_message_free(notification_message_t* msg)
{
    if (msg == nullptr) {
        PR_ERR("input is null");
        return OPRT_COM_ERROR;
    }
    Free(msg);
    return OPRT_OK;
}

extern "C" int notification_content_upload_from_buffer(int time, const char* suffix,
                                                       const uint8_t* data, uint32_t len,
                                                       int encrypt_flag,
                                                       notification_message_t* msg)
{
    if (data == nullptr || suffix == nullptr || msg == nullptr || len == 0) {
        PR_ERR("notification_content_upload_from_buffer illegal input\n");
        RecordText(210, "param_err");
        return OPRT_INVALID_PARM;
    }
    // A full message stores nothing that it could not name.
    if (Full(msg)) {
        PR_ERR("__message_pack error:%d", OPRT_COM_ERROR);
        RecordText(210, "pack_err");
        return NOTIFY_PACK_FAILED;
    }
    char name[64];
    char type[64];
    // Time 100 and "jpeg" give the object "100.jpeg" of type "image/jpeg". The name carries no
    // tag, so it follows from the time alone.
    snprintf(name, sizeof name, "%d.%s", time, suffix);
    snprintf(type, sizeof type, "image/%s", suffix);
    int ret = ContentCheckInit();
    if (ret != OPRT_OK) {
        PR_ERR("notification_content_upload_from_buffer init failed:%d\n", ret);
        RecordText(210, "content_err");
        return NOTIFY_NO_CONFIG;
    }
    char key[kFileKeyLen + 1] = {};
    // Each picture gets its own key, which encrypts it and then travels in the message's file
    // entry, where a receiver finds it for decryption.
    if (encrypt_flag) RandomHexString(key, kFileKeyLen);
    bool enc_failed = false;
    ret = PutPicture(name, type, data, len, encrypt_flag ? key : nullptr, &enc_failed);
    // Both kinds of failure arrive in ret, so the flag is tested first: an encryption error is
    // passed on as it is, a PUT error becomes NOTIFY_PUT_FAILED.
    if (enc_failed) {
        RecordText(210, "enpic_err");
        return ret;
    }
    if (ret != OPRT_OK) {
        PR_ERR("notification_content_upload_from_buffer put failed:%d\n", ret);
        RecordText(210, "put_fail");
        return NOTIFY_PUT_FAILED;
    }
    // Comes after the PUT has succeeded, so that the message names stored objects only, and while
    // object_key still belongs to that PUT.
    ret = MessagePack(encrypt_flag ? key : nullptr, msg);
    memset(key, 0, sizeof key);
    if (ret != OPRT_OK) {
        PR_ERR("__message_pack error:%d", ret);
        RecordText(210, "pack_err");
        return NOTIFY_PACK_FAILED;
    }
    PR_DEBUG("notification_content_upload_from_buffer success\n");
    return OPRT_OK;
}

extern "C" int notification_content_upload_from_buffer_generic(int time, const char* suffix,
                                                               const uint8_t* data, uint32_t len,
                                                               const char* key,
                                                               notification_message_t* msg)
{
    if (data == nullptr || suffix == nullptr || msg == nullptr || len == 0) {
        PR_ERR("%s illegal input\n", __func__);
        RecordText(215, "param_err");
        return OPRT_INVALID_PARM;
    }
    if (Full(msg)) {
        PR_ERR("__message_pack error:%d", OPRT_COM_ERROR);
        RecordText(215, "pack_err");
        return NOTIFY_PACK_FAILED;
    }
    int ret = ContentCheckInit();
    if (ret != OPRT_OK) {
        RecordText(215, "content_err");
        return NOTIFY_NO_CONFIG;
    }
    char name[64];
    char type[64];
    GenericObjectName(time, suffix, name, sizeof name);
    const bool picture = strcmp(suffix, "jpeg") == 0 || strcmp(suffix, "png") == 0;
    const bool media = strcmp(suffix, "media") == 0;
    const bool pcm = strcmp(suffix, "pcm") == 0;
    // A set of bits: 1 permits pictures, 2 "pcm" audio, 4 "media" video. A value of 5 lets
    // pictures and video pass and refuses audio. It is read after ContentCheckInit, which may just
    // have renewed it.
    const int32_t permits = g_ctl.config.msg_type;
    if (picture && !(permits & 1)) {
        PR_ERR("picture not support");
        return NOTIFY_NOT_PERMITTED;
    }
    if ((media && !(permits & 4)) || (pcm && !(permits & 2))) {
        PR_ERR(media ? "video not support" : "audio not support");
        return NOTIFY_NOT_PERMITTED;
    }
    // An unknown suffix passes both permission tests, because its three flags are false, and is
    // stopped here.
    if (!picture && !media && !pcm) {
        PR_ERR("unsupported type %s", suffix);
        return NOTIFY_NOT_PERMITTED;
    }
    char file_key[kFileKeyLen + 1] = {};
    bool enc_failed = false;
    if (picture) {
        snprintf(type, sizeof type, "image/%s", suffix);
        RecordInt(216, 1);
        // For pictures the caller's key is not used; a new one is drawn, which encrypts the
        // picture and goes into the message.
        RandomHexString(file_key, kFileKeyLen);
        ret = PutPicture(name, type, data, len, file_key, &enc_failed);
    } else {
        // Audio and video are stored as given and the caller's key is only passed on in the
        // message, which is why it is required here but not for pictures.
        if (key == nullptr) {
            RecordText(215, "param_err");
            return OPRT_INVALID_PARM;
        }
        snprintf(type, sizeof type, "media/av");
        RecordInt(216, 0);
        // At most 16 characters are taken. A shorter key is followed by the zeros of file_key, and
        // the last byte stays the terminator.
        memcpy(file_key, key, strnlen(key, kFileKeyLen));
        ret = PutPicture(name, type, data, len, nullptr, &enc_failed);
    }
    if (enc_failed) {
        RecordText(215, "enpic_err");
        return ret;
    }
    if (ret != OPRT_OK) {
        RecordText(215, "put_fail");
        return NOTIFY_PUT_FAILED;
    }
    ret = MessagePack(file_key, msg);
    memset(file_key, 0, sizeof file_key);
    if (ret != OPRT_OK) {
        RecordText(215, "pack_err");
        return NOTIFY_PACK_FAILED;
    }
    PR_DEBUG("notification_content_upload_from_buffer_generic success\n");
    return OPRT_OK;
}

extern "C" int notification_message_upload_generic(uint8_t dp, const notification_message_t* msg,
                                                   uint32_t timeout, const char* cmd,
                                                   const char* with, const char* type,
                                                   const char* extra)
{
    if (msg == nullptr) {
        PR_ERR("notification_message_upload hava nothing to report\n");
        RecordText(221, "msg_null");
        return OPRT_COM_ERROR;
    }
    std::string text;
    // Building the strings can throw, and an exception must not leave a function that C code
    // calls, so a lack of memory becomes a return code.
    try {
        text = NotificationMessageJson(*msg, cmd, with, type, extra);
    } catch (const std::bad_alloc&) {
        PR_ERR("notification_message_upload malloc failed\n");
        RecordText(221, "malloc_err");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("count:%d and len:%u", msg->count, static_cast<unsigned>(text.size()));
    // The message is only read; it stays the caller's to send again or to free.
    int ret = Report(dp, text, timeout);
    if (ret != OPRT_OK) {
        PR_ERR("notification_message_upload failed:%d\n", ret);
        // A failed report is recorded as its number, while the other failures record a short text
        // under the same id.
        RecordInt(221, ret);
        return ret;
    }
    PR_DEBUG("notification_message_upload success");
    return OPRT_OK;
}

// The message argument is not looked at. The URL is made from the shared configuration and so
// names the object of the last PUT, whichever upload made it: call this right after the snapshot's
// upload, before another one replaces object_key.
extern "C" int notification_snapshot_message_upload(uint8_t dp, const notification_message_t*,
                                                    uint32_t timeout)
{
    char url[4096];
    // The URL's 60 seconds start here, for a provider whose URL is given an expiry, so it is made
    // just before it is reported. A length of 0 counts as a failure like the negative codes.
    if (cloud_presign_get_url(&g_ctl.config, kSnapshotSeconds, url, sizeof url) <= 0) {
        PR_ERR("Malloc Fail");
        RecordText(13, "malloc_url");
        return OPRT_MALLOC_FAILED;
    }
    int ret = Report(dp, url, timeout);
    // The URL gives access to the object while it is valid. The buffer is cleared ahead of the
    // result test, so that both outcomes pass here.
    memset(url, 0, sizeof url);
    if (ret != OPRT_OK) {
        PR_ERR("snapshot_message_upload failed:%d\n", ret);
        RecordText(13, "upload_err");
        return ret;
    }
    PR_DEBUG("snapshot_message_upload success");
    return OPRT_OK;
}
