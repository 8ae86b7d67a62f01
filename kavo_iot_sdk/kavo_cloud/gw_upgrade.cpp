// Firmware upgrade of the device (see gw_upgrade.h).
#include "gw_upgrade.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "gw_actv.h"
#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_string.h"
#include "uni_system.h"
#include "uni_thread.h"
#include "uni_time.h"

namespace {

// Learns of new firmware, offers it to the application and, when asked, downloads it on a thread
// of its own and checks its keyed digest. An announcement comes in through __get_upgrd_if_cb or
// the periodic __gw_fw_ug__cb, and both end in HandOver. The application answers with
// kavo_iot_upgrade_gw, which starts a Job; DownloadThread runs it and Finish closes it. Only one
// job exists at a time: upgrade_job in the control record marks it and JobMu guards that pointer.
// Installing the image is left to the application's callbacks.
constexpr uint32_t kSixHours = 21600000u;
constexpr uint32_t kTwoHours = 7200000u;
constexpr uint32_t kProgressMs = 2000u;
constexpr int kStatDownloading = 2;
constexpr int kStatFailed = 4;

// One running download. gw_upgrade_func creates it, and after a successful start the download
// thread owns it until Finish returns. info and sub are copies, so the caller's may go away after
// the call, but priv must stay valid until notify_cb has run.
struct Job {
    int report = 0;
    gw_ug_data_fn data_cb = nullptr;
    gw_ug_notify_fn notify_cb = nullptr;
    void* priv = nullptr;
    ThreadHandle thread = nullptr;
    gw_ug_info_t info{};
    std::string sub;  // sub-device id, empty for the device itself
    uint32_t chunk = GW_UG_CHUNK_DEFAULT;
    SysTimerId timer = 0;
    // Written by the download thread and read by the timer callback, hence atomic.
    std::atomic<uint32_t> percent{0};
};

std::mutex& JobMu()
{
    // Built on first use, so it is ready whatever the order in which static objects are
    // initialised.
    static std::mutex m;
    return m;
}

std::atomic<gw_pre_ug_fn> g_pre_ug{nullptr};
// The last reported percent and its time (monotonic seconds).
std::atomic<uint32_t> g_last_percent{0};
std::atomic<uint32_t> g_last_time{0};

uint32_t NowSecs()
{
    TIME_T s = 0;
    uni_get_system_time(&s, nullptr);
    return static_cast<uint32_t>(s);
}

int HexNibble(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

void Copy(char* dst, size_t size, const char* src)
{
    // Cuts a text that is too long and always terminates it; NULL becomes an empty string.
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

void ReportStatus(const Job& j, int status)
{
    // The job keeps the local type, but the cloud expects its own number. The two calls below take
    // type and status in opposite order. A failure is only logged and doesn't affect the download.
    const int tp = gw_fw_tp_chg(j.info.dev_tp);
    int ret = j.sub.empty() ? http_gw_upgrd_stat_update(tp, status)
                            : http_dev_upgrd_stat_update(j.sub.c_str(), status, tp);
    if (ret != OPRT_OK) PR_ERR("update upgrade-status fails %d %s", ret, j.sub.c_str());
}

void ReportProgress(Job* j)
{
    if (!j->report) return;
    const uint32_t p = j->percent.load();
    PR_DEBUG("mqtt report download percent:%u", p);
    int ret = mqc_upgd_progress_rept_v41(p, j->sub.empty() ? nullptr : j->sub.c_str(),
                                         gw_fw_tp_chg(j->info.dev_tp));
    if (ret != OPRT_OK) PR_ERR("mqc_upgd_progress_rept_v41 err:%d", ret);
}

void ProgressTimerCb(SysTimerId id, void* arg)
{
    auto* j = static_cast<Job*>(arg);
    if (!j->report) return;
    ReportProgress(j);
    // Armed once at a time, so the next two seconds begin only after this report was sent. With
    // reporting off the timer is not started again.
    sys_start_timer(id, kProgressMs, TIMER_ONCE);
}

// Passes each chunk on to the application and limits the progress reports on the way. The
// percentage comes from the chunk's offset, so it describes the data before this chunk.
int FileDataCb(void* user, uint32_t total, uint32_t offset, const uint8_t* buf, uint32_t len,
               uint32_t* remain)
{
    auto* j = static_cast<Job*>(user);
    const uint32_t p = gw_ug_percent(offset, total);
    j->percent = p;
    const uint32_t now = NowSecs();
    const uint32_t last_t = g_last_time.load();
    const uint32_t last_p = g_last_percent.load();
    // After a report of 40% at second 100, 45% at second 103 is held back but goes out at second
    // 105, and 70% goes out at once. At 98%, where the value is capped, one report per second is
    // allowed. The differences are unsigned, so a percentage that falls back wraps to a large
    // number and is reported.
    const bool report = j->report && (now - last_t > 4 || p - last_p >= 30 ||
                                      (now != last_t && p == 98));
    PR_TRACE("percent %u offset:%u total:%u report:%d", p, offset, total, report ? 1 : 0);
    if (report) {
        ReportProgress(j);
        g_last_percent = p;
        g_last_time = now;
    }
    return j->data_cb(&j->info, total, offset, buf, len, remain, j->priv);
}

// The end of a job on its own thread: the timer first, then the job.
void Finish(std::unique_ptr<Job> j, int result, bool report_failure)
{
    // The timer callback holds a bare pointer to the job, so the timer has to go before the job is
    // freed.
    if (j->timer != 0) sys_delete_timer(j->timer);
    j->timer = 0;
    // Runs on the download thread without JobMu, while the job is still registered: starting
    // another upgrade from inside notify_cb is refused, but doesn't deadlock.
    j->notify_cb(&j->info, result, j->priv);
    if (report_failure) ReportStatus(*j, kStatFailed);
    // Must come before upgrade_job is cleared. A new job can start right after that, and its
    // upgrading state would otherwise be overwritten with the normal one.
    set_gw_ext_stat(GW_EXT_NORMAL);
    DeleteThrdHandle(j->thread);
    std::lock_guard<std::mutex> lk(JobMu());
    get_gw_cntl()->upgrade_job = nullptr;
}

void DownloadThread(void* arg)
{
    // Takes over the job that gw_upgrade_func released; both ways out pass it on to Finish.
    std::unique_ptr<Job> j(static_cast<Job*>(arg));
    PR_NOTICE("download begin, set upgrade status %d", kStatDownloading);
    ReportStatus(*j, kStatDownloading);
    PR_DEBUG("set download buf size:%u", j->chunk);
    sys_start_timer(j->timer, kProgressMs, TIMER_ONCE);
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    uint8_t digest[32] = {};
    // The chunks reach the application through FileDataCb while the download runs, before the
    // digest is compared. So data_cb sees bytes that may still turn out wrong, and only a result
    // of 0 in notify_cb says that the image matched.
    int ret = http_get_file(j->info.fw_url, j->chunk, FileDataCb, j.get(), j->info.file_size,
                            reinterpret_cast<const uint8_t*>(k.key),
                            static_cast<uint32_t>(strlen(k.key)), digest);
    memset(&k, 0, sizeof k);
    if (ret != OPRT_OK) {
        PR_ERR("downlaod file fails %d", ret);
        Finish(std::move(j), ret, true);
        return;
    }
    if (gw_ug_digest_equal(j->info.fw_hmac, digest)) {
        PR_NOTICE("file hmac check success.");
        Finish(std::move(j), OPRT_OK, false);
        return;
    }
    PR_ERR("file hmac check fail.");
    Finish(std::move(j), OPRT_COM_ERROR, true);
}

// An optional text member that fits `size` with its terminator; else empty.
void CopyOptional(const cJSON* r, const char* name, char* out, size_t size)
{
    out[0] = '\0';
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(r, name);
    if (cJSON_IsString(v) && strlen(v->valuestring) < size) Copy(out, size, v->valuestring);
}

bool FillInfo(const cJSON* r, gw_ug_info_t* info)
{
    return gw_ug_info_from_json(r, info) == OPRT_OK;
}

// Hands the information to the application (step 4).
void HandOver(const gw_ug_info_t* info)
{
    const gw_cntl_t* c = get_gw_cntl();
    // An announcement with a sub-device id goes to dev_ug_cb alone; the pre-upgrade hook and
    // gw_ug_cb are for the device itself.
    if (info->dev_id[0] != '\0') {
        if (c->cbs.dev_ug_cb != nullptr) c->cbs.dev_ug_cb(info->dev_id, info);
        return;
    }
    gw_pre_ug_fn pre = g_pre_ug.load();
    if (pre != nullptr) {
        int handled = 0;
        pre(&handled, info);
        PR_NOTICE("pre gw ug is set. and pre handled:%d", handled);
        // Only the exact value 1 stops here; with any other value gw_ug_cb is called as well.
        if (handled == 1) return;
    }
    if (c->cbs.gw_ug_cb != nullptr) c->cbs.gw_ug_cb(info);
}

}  // namespace

// Fills info from the cloud's reply. The caller must set info->tp first, because dev_tp is derived
// from it at the end; dev_id is left alone. The size is checked after the texts are copied, so
// after an error info may be partly filled.
extern "C" int gw_ug_info_from_json(const cJSON* r, gw_ug_info_t* info)
{
    if (info == nullptr) return OPRT_INVALID_PARM;
    const cJSON* url = cJSON_GetObjectItemCaseSensitive(r, "url");
    const cJSON* size = cJSON_GetObjectItemCaseSensitive(r, "size");
    const cJSON* hmac = cJSON_GetObjectItemCaseSensitive(r, "hmac");
    const cJSON* ver = cJSON_GetObjectItemCaseSensitive(r, "version");
    if (!cJSON_IsString(url) || !cJSON_IsString(hmac) || !cJSON_IsString(ver) ||
        (!cJSON_IsString(size) && !cJSON_IsNumber(size))) {
        return OPRT_COM_ERROR;
    }
    // 64 hex digits stand for the 32 bytes of the digest. A URL that is too long is refused, since
    // a cut one would point elsewhere.
    if (strlen(hmac->valuestring) != 64 || strlen(url->valuestring) > 255) return OPRT_COM_ERROR;
    Copy(info->fw_hmac, sizeof info->fw_hmac, hmac->valuestring);
    Copy(info->sw_ver, sizeof info->sw_ver, ver->valuestring);
    Copy(info->fw_url, sizeof info->fw_url, url->valuestring);
    const cJSON* https = cJSON_GetObjectItemCaseSensitive(r, "httpsUrl");
    // An httpsUrl replaces url only if it is short enough; otherwise the plain one stays in use.
    if (cJSON_IsString(https) && strlen(https->valuestring) <= 255) {
        Copy(info->fw_url, sizeof info->fw_url, https->valuestring);
        PR_DEBUG("TLS MODE:%d set to https url", 4);
    }
    if (cJSON_IsString(size)) {
        char* end = nullptr;
        unsigned long long v = strtoull(size->valuestring, &end, 10);
        // The whole text has to be a number that fits 32 bits: an empty text leaves end at its
        // start, and "123abc" leaves it at the "a".
        if (end == size->valuestring || *end != '\0' || v > 0xFFFFFFFFull) return OPRT_COM_ERROR;
        info->file_size = static_cast<uint32_t>(v);
    } else {
        // Checked before the cast, since converting a double outside the range of uint32_t is
        // undefined.
        if (size->valuedouble < 0 || size->valuedouble > 4294967295.0) return OPRT_COM_ERROR;
        info->file_size = static_cast<uint32_t>(size->valuedouble);
    }
    CopyOptional(r, "md5", info->fw_md5, sizeof info->fw_md5);
    CopyOptional(r, "sign", info->fw_sign, sizeof info->fw_sign);
    info->dev_tp = gw_fw_tp_rev(info->tp);
    PR_DEBUG("sw_ver: %s", info->sw_ver);
    PR_DEBUG("file_size: %u", info->file_size);
    PR_DEBUG("cloud ug_mag->tp:%d local:%d", info->tp, info->dev_tp);
    return OPRT_OK;
}

// Local to cloud type: 1 becomes 9, 2 becomes 3, 3 becomes 4 and 4 becomes 1. Anything else gives
// 0. gw_fw_tp_rev is the inverse and has to be changed along with this table.
extern "C" uint8_t gw_fw_tp_chg(uint8_t dev_tp)
{
    static const uint8_t kMap[5] = {0, 9, 3, 4, 1};
    return dev_tp < 5 ? kMap[dev_tp] : 0;
}

extern "C" uint8_t gw_fw_tp_rev(uint8_t cloud_tp)
{
    switch (cloud_tp) {
        case 1: return 4;
        case 3: return 2;
        case 4: return 3;
        case 9: return 1;
        default: return 0;
    }
}

// Half of 1000000 bytes gives 50000000 / 1000001 = 49. Above 42949671 bytes both sides are scaled
// down first: half of 100000000 gives 500000 / 10001 = 49. The added 1 avoids a division by zero
// for an empty total. A full offset would come to 99, so the cap makes 98 the highest value and
// 100 is not reported from here.
extern "C" uint32_t gw_ug_percent(uint32_t offset, uint32_t total)
{
    uint64_t p = total > 42949671u ? static_cast<uint64_t>(offset) / 100u / (total / 10000u + 1u)
                                   : static_cast<uint64_t>(offset) * 100u / (static_cast<uint64_t>(total) + 1u);
    return p > 98 ? 98 : static_cast<uint32_t>(p);
}

extern "C" int gw_ug_digest_equal(const char* hex, const uint8_t digest[32])
{
    // strnlen stops after 65 characters, enough to tell a text of 64 from a longer one without
    // reading on.
    if (hex == nullptr || digest == nullptr || strnlen(hex, 65) != 64) return 0;
    // Every byte is looked at, whatever differs first.
    unsigned diff = 0;
    // Kept apart from diff because a bad digit, once masked, reads as 0xF: without this flag "zz"
    // would match a digest byte of 0xFF.
    unsigned bad = 0;
    for (int i = 0; i < 32; i++) {
        const int hi = HexNibble(hex[2 * i]);
        const int lo = HexNibble(hex[2 * i + 1]);
        // The OR of both nibbles is negative as soon as one of them is -1.
        bad |= static_cast<unsigned>((hi | lo) < 0);
        // A bad digit (-1) is counted above; its bits are masked off here, as
        // shifting a negative value is undefined.
        diff |= ((static_cast<unsigned>(hi) & 0xFu) << 4 | (static_cast<unsigned>(lo) & 0xFu)) ^ digest[i];
    }
    return (diff | bad) == 0 ? 1 : 0;
}

// Starts a download and returns at once; the outcome arrives through notify_cb. An empty or NULL
// sub means the device itself. JobMu is held to the end, so even a very short download can't clear
// upgrade_job in Finish before this function is done.
extern "C" int gw_upgrade_func(const char* sub, const gw_ug_info_t* info, gw_ug_data_fn data_cb,
                               void* priv, gw_ug_notify_fn notify_cb, int report, uint32_t chunk)
{
    if (info == nullptr || data_cb == nullptr || notify_cb == nullptr) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(JobMu());
    gw_cntl_t* c = get_gw_cntl();
    // A second request is refused, not queued.
    if (c->upgrade_job != nullptr) return OPRT_COM_ERROR;
    auto j = std::make_unique<Job>();
    j->report = report;
    j->data_cb = data_cb;
    j->notify_cb = notify_cb;
    j->priv = priv;
    j->info = *info;
    j->sub = sub != nullptr ? sub : "";
    j->chunk = chunk != 0 ? chunk : GW_UG_CHUNK_DEFAULT;
    // Only created here; the download thread starts it after reporting the downloading status.
    int ret = sys_add_timer(ProgressTimerCb, j.get(), &j->timer);
    if (ret != OPRT_OK) return ret;
    // Commands are refused only while the download really runs.
    set_gw_ext_stat(j->sub.empty() ? GW_EXT_UPGRADING : GW_EXT_DEV_UPGRADING);
    // With the marks at 0% and now, the first report from the data path waits for more than four
    // seconds or for 30%.
    g_last_percent = 0;
    g_last_time = NowSecs();
    static const ThreadParam kParam = {3072, 2, "gw_upgrade_func"};
    Job* raw = j.get();
    c->upgrade_job = raw;
    ret = CreateAndStart(&raw->thread, nullptr, nullptr, DownloadThread, raw, &kParam);
    if (ret != OPRT_OK) {
        // Undoes the steps above. j still owns the job here and frees it on return.
        sys_delete_timer(raw->timer);
        c->upgrade_job = nullptr;
        set_gw_ext_stat(GW_EXT_NORMAL);
        return ret;
    }
    j.release();  // the thread owns it now
    return OPRT_OK;
}

extern "C" int kavo_iot_upgrade_gw(const gw_ug_info_t* info, gw_ug_data_fn data_cb,
                                   gw_ug_notify_fn notify_cb, void* priv, int report,
                                   uint32_t chunk)
{
    return gw_upgrade_func(nullptr, info, data_cb, priv, notify_cb, report, chunk);
}

extern "C" int kavo_iot_dev_upgd_progress_rept(uint32_t percent, const char* sub, uint8_t dev_tp)
{
    return mqc_upgd_progress_rept_v41(percent, sub, gw_fw_tp_chg(dev_tp));
}

extern "C" int gw_get_upgrd_if(const gw_ug_info_t* info)
{
    if (info == nullptr) return OPRT_INVALID_PARM;
    return gw_cntl_post_msg(GW_MSG_GET_UPGRD_IF, info, sizeof *info);
}

extern "C" int gw_upgrade_mqc_req(const mqc_upgrade_req_t* req)
{
    // Checked before the cast to eight bits, which would turn 256 into 0.
    if (req == nullptr || req->firmware_type < 0 || req->firmware_type > 255) {
        return OPRT_INVALID_PARM;
    }
    gw_ug_info_t info{};
    info.tp = static_cast<uint8_t>(req->firmware_type);
    // A request without a cid leaves dev_id empty, which means the device itself from here on.
    Copy(info.dev_id, sizeof info.dev_id, req->cid);
    return gw_get_upgrd_if(&info);
}

extern "C" void gw_set_pre_ug_cb(gw_pre_ug_fn fn)
{
    g_pre_ug = fn;
}

extern "C" int gw_upgrade_running(void)
{
    std::lock_guard<std::mutex> lk(JobMu());
    return get_gw_cntl()->upgrade_job != nullptr ? 1 : 0;
}

extern "C" int gw_upgrade_wait_idle(uint32_t timeout_ms)
{
    // Looks every 10 ms; a timeout of 0 fails at once if a job is running. Called from notify_cb
    // it can only time out, because the job stays registered until that callback returns.
    for (uint32_t waited = 0; gw_upgrade_running(); waited += 10) {
        if (waited >= timeout_ms) return OPRT_COM_ERROR;
        SleepMs(10);
    }
    return OPRT_OK;
}

extern "C" void __get_upgrd_if_cb(MsgEntry* m)
{
    if (m->pMsgData == nullptr || m->msgDataLen < sizeof(gw_ug_info_t)) return;
    // Works on a copy, since dev_id is terminated and the reply's fields are filled in below.
    gw_ug_info_t info = *static_cast<const gw_ug_info_t*>(m->pMsgData);
    info.dev_id[sizeof info.dev_id - 1] = '\0';
    cJSON* raw = nullptr;
    int ret = info.dev_id[0] != '\0'
                  ? http_device_check_upgrade_info_by_devid(info.dev_id, info.tp, &raw)
                  : http_gw_check_upgrade_info(info.tp, &raw);
    // Takes over the reply before ret is looked at, so it is released on every way out.
    IotJson result(raw);
    if (ret != OPRT_OK) {
        if (info.dev_id[0] != '\0') {
            PR_ERR("http_device_check_upgrade_info_by_devid %s error:%d", info.dev_id, ret);
        } else {
            PR_ERR("http_gw_check_upgrade_info error:%d", ret);
        }
    } else if (!FillInfo(result.get(), &info)) {
        ret = OPRT_COM_ERROR;
        PR_ERR("__kx_httpc_err_proc error:%d", ret);
    } else {
        HandOver(&info);
        return;
    }
    // info.tp is already the cloud's number from the request, so it is sent without gw_fw_tp_chg,
    // unlike in ReportStatus.
    if (info.dev_id[0] != '\0') http_dev_upgrd_stat_update(info.dev_id, kStatFailed, info.tp);
    else http_gw_upgrd_stat_update(info.tp, kStatFailed);
    // A download of an earlier announcement keeps its state.
    if (!gw_upgrade_running()) set_gw_ext_stat(GW_EXT_NORMAL);
}

extern "C" void __gw_fw_ug__cb(TimerMsgHandle)
{
    // Each way out starts the timer again, or the periodic check would stop: 5 seconds without the
    // cloud, six hours after an error or when there is nothing new, two hours after an offer was
    // handed over.
    if (gw_get_nw_class() != 2) {
        gw_cntl_start_tm(GW_TM_FW_CHECK, 5000);
        return;
    }
    cJSON* raw = nullptr;
    int ret = http_get_self_fw_ug_info(nullptr, &raw);
    IotJson result(raw);
    if (ret != OPRT_OK) {
        PR_ERR("post msg error:%d", ret);
        gw_cntl_start_tm(GW_TM_FW_CHECK, kSixHours);
        return;
    }
    if (!result || cJSON_GetArraySize(result.get()) == 0) {
        PR_NOTICE("silent get gw firmware,no firmware available");
        gw_cntl_start_tm(GW_TM_FW_CHECK, kSixHours);
        PR_NOTICE("silent get gw firmware finish");
        return;
    }
    gw_ug_info_t info{};
    const cJSON* tp = cJSON_GetObjectItemCaseSensitive(result.get(), "type");
    // No type was asked for here, so it is taken from the reply. The comma operator stores it in
    // info.tp before FillInfo runs, which needs it for dev_tp.
    if (!cJSON_IsNumber(tp) || tp->valueint < 0 || tp->valueint > 255 ||
        (info.tp = static_cast<uint8_t>(tp->valueint), !FillInfo(result.get(), &info))) {
        PR_ERR("http_get_self_fm_ug_info failed");
        gw_cntl_start_tm(GW_TM_FW_CHECK, kSixHours);
        return;
    }
    PR_NOTICE("silent get gw firmware");
    HandOver(&info);
    gw_cntl_start_tm(GW_TM_FW_CHECK, kTwoHours);
    PR_NOTICE("silent get gw firmware finish");
}

extern "C" int gw_update_version(int kind, const char* version)
{
    PR_NOTICE("gw upgrade module version. type:%d ver:%s", kind, version != nullptr ? version : "");
    gw_cntl_t* c = get_gw_cntl();
    if (!c->inited) return OPRT_COM_ERROR;
    if (version == nullptr || uni_is_valid_version(version) != 1) {
        PR_ERR("invalid version format:%s", version != nullptr ? version : "");
        return OPRT_INVALID_PARM;
    }
    gw_desc_if_t& d = c->gw_if;
    char* field = nullptr;
    // Only these two combinations have a version field to update. For any other kind field stays
    // NULL and nothing is stored.
    if (d.abi == 0 && kind == 0) field = d.swv;
    else if (d.abi == 0 && d.dtp == 1 && kind == 1) field = d.dev_swv;
    // A version that is already stored is not written again and doesn't ask for a sync by itself.
    if (field != nullptr && strcmp(field, version) != 0) {
        PR_NOTICE("upgrade sw_ver:%s %s", field, version);
        Copy(field, sizeof d.swv, version);
        return gw_set_need_if_sync();
    }
    // Nothing changed, but if ver_sync is set the sync timer is still started, to run after one
    // second.
    return c->ver_sync ? gw_cntl_start_tm(GW_TM_IF_SYNC, 1000) : OPRT_OK;
}

extern "C" void gw_upgrade_install(void)
{
    // Connects the two ways in, the posted request and the periodic check; until this has run
    // neither reaches this module.
    gw_cntl_set_msg_handler(GW_MSG_GET_UPGRD_IF, __get_upgrd_if_cb);
    gw_cntl_set_tm_handler(GW_TM_FW_CHECK, __gw_fw_ug__cb);
}
