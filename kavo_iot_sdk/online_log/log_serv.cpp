// The online log service: sequence uploads and their file store, the
// run-state report and the environment property (see log_serv.h).
#include "log_serv.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "log_redact.h"
#include "log_seq_store.h"
#include "log_serv_internal.h"
#include "mem_pool.h"
#include "module.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_time.h"
#include "wf_basic_intf.h"
#include "ws_db_gw.h"

namespace {

// Publishes diagnostic text over MQTT and keeps on file the sequences that could not be sent. A
// rendered sequence is posted as a message; MidHandleLogSeq publishes it or appends it to a
// numbered file, and TmmSyncLogSeq later drains those files from the lowest number up, after the
// network-configuration file. The state sits in one LogServ object, whose timers, message id and
// store must be set up by log_serv_init before a sequence can be posted. Topics are built on the
// first call that finds a device id.
constexpr uint32_t kSyncMs = 5000;
constexpr uint32_t kRunstatMs = 3600u * 1000u;
constexpr uint32_t kPropertyMs = 1000;
constexpr uint32_t kPubTimeoutS = 10;
constexpr int kPropertyRetryLimit = 49;
const char kEnvKey[] = "em_sys_env";

// State of the upload side, reached through G(). A null entry in tms is a timer that does not
// exist; prop_retry both counts failed property saves and sets the range of the random retry
// delay.
struct LogServ {
    bool inited = false;
    TimerMsgHandle tms[LS_TM_COUNT] = {};
    MSG_ID msg_id = 0;
    char env[LOG_SERV_ENV_MAX + 1] = {};
    std::string dir;
    std::mutex upload_mu;
    LogSeqStore store;  // used on the common module only
    int prop_retry = 1;
};

LogServ& G()
{
    static LogServ* s = new LogServ();  // lives as long as the process
    return *s;
}

// Works on a partly filled table too, so a failed log_serv_init can call it at any step; nulling
// the handles keeps a second call from releasing a timer twice.
void ReleaseTimers()
{
    for (auto& h : G().tms) {
        if (h != nullptr) cmmod_release_tm_msg(h);
        h = nullptr;
    }
}

// Arms a single run: the sync callback must start the timer again itself whenever it leaves work
// behind.
void StartSync() { cmmod_start_tm_msg(G().tms[LS_TM_SYNC], kSyncMs, 0); }

void RewriteStats()
{
    int ret = G().store.Save();
    if (ret != 0) PR_ERR("__write_log_file rewrite failed %d", ret);
}

enum class Topic { kLogSeq, kRunstat };

// Publishes text (redacted) on one of the service's topics: QoS 1 waiting
// for the outcome, or QoS 0. -2 empty; -1 no topic yet; -916 offline.
int PublishLog(const char* text, Topic which)
{
    if (text == nullptr || text[0] == '\0') {
        PR_ERR("runstat log invalid");
        return OPRT_INVALID_PARM;
    }
    // Tried on each publish, because the device id may become known only after start. It takes and
    // drops the topics' lock itself, so it has to be called before that lock is taken below.
    log_serv_build_topics();
    std::string topic;
    {
        LogServTopics& t = log_serv_topics();
        std::lock_guard<std::mutex> tl(t.mu);
        // The topic is copied out so that the lock is not held during the publish, which may wait
        // for seconds.
        topic = which == Topic::kLogSeq ? t.log_seq : t.runstat;
    }
    if (topic.empty()) {
        PR_ERR("%s", which == Topic::kLogSeq ? "logseq_topic topic is NULL"
                                             : "runstat_topic topic is NULL");
        return OPRT_COM_ERROR;
    }
    if (mqc_get_conn_stat() != 1) return OPRT_MQC_OFFLINE;
    const std::string clean = log_redact(text);
    const auto* data = reinterpret_cast<const uint8_t*>(clean.data());
    const auto len = static_cast<uint32_t>(clean.size());
    if (which == Topic::kLogSeq) return mqc_custom_pub_sync(data, len, topic.c_str(), 1, kPubTimeoutS);
    return mqc_custom_pub_async(data, len, topic.c_str(), 0, kPubTimeoutS, nullptr, nullptr);
}

int UploadLogSeq(const char* text)
{
    // One sequence publish runs at a time; the lock stays held until the outcome is known.
    std::lock_guard<std::mutex> lk(G().upload_mu);
    return PublishLog(text, Topic::kLogSeq);
}

// Keeps a sequence whose upload failed in the file store.
void StoreLogSeq(const char* text)
{
    LogSeqStats& st = G().store.stats();
    // New text goes to the file numbered last. The counters mean: first is the next file to send,
    // last the one being filled, max how many files are waiting.
    std::string path = G().store.SeqPath(st.last);
    int ret = LogSeqStore::Append(path, text);
    if (ret == OPRT_LOG_FILE_FULL) {
        // The limit is tested only once the current file is full, so the last permitted file can
        // still be filled. Beyond that the new sequence is dropped and the older ones stay.
        if (st.max >= LOG_SEQ_FILES_MAX) {
            PR_ERR("local max log_seq reach max.%u", LOG_SEQ_FILES_MAX);
            return;
        }
        PR_DEBUG("file %s is full,open another one", path.c_str());
        path = G().store.SeqPath(st.last + 1);
        ret = LogSeqStore::Append(path, text);
        if (ret != 0) {
            PR_ERR("write file %s failed %d", path.c_str(), ret);
            return;
        }
        // Counted only after the write succeeded, so a failure leaves last on the old file. With
        // first 2, last 4 and max 3, a full file 4 leads to file 5, last 5 and max 4.
        st.max++;
        st.last++;
        PR_DEBUG("write log_seq. name:%s max:%u last:%u", path.c_str(), st.max, st.last);
        RewriteStats();
        return;
    }
    if (ret != 0) {
        PR_ERR("write file %s failed %d", path.c_str(), ret);
        return;
    }
    // The first sequence in an empty store makes its file the start of the queue. Later appends to
    // the same file change no counter and need no rewrite of the statistics.
    if (st.max == 0) {
        st.max = 1;
        st.first = st.last;
        RewriteStats();
    }
}

void MidHandleLogSeq(MsgEntry* msg)
{
    auto* text = static_cast<char*>(msg->pMsgData);
    // Takes the text over from the message; from here on this function must free it on every path.
    msg->pMsgData = nullptr;
    if (text == nullptr) return;
    int ret = UploadLogSeq(text);
    if (ret == 0) {
        PR_DEBUG("upload log_seq success.%s", text);
    } else {
        PR_DEBUG("upload log seq fail. %d save to uf", ret);
        StoreLogSeq(text);
    }
    Free(text);
    // Done after a success as well, since files from earlier failures may still be waiting.
    StartSync();
}

// Sends the waiting files while the connection holds. A failed upload ends the run and arms the
// timer for another try in 5 seconds; once everything is sent the timer stays off until the next
// sequence message starts it.
void TmmSyncLogSeq(TimerMsgHandle)
{
    if (mqc_get_conn_stat() != 1) {
        StartSync();
        return;
    }
    LogSeqStore& store = G().store;
    std::string text;
    const std::string netcfg = store.NetCfgPath();
    if (LogSeqStore::Read(netcfg, &text) == 0) {
        int ret = UploadLogSeq(text.c_str());
        if (ret != 0) {
            PR_ERR("upload loq seq %s fail %d. try next time", netcfg.c_str(), ret);
            StartSync();
            return;
        }
        remove(netcfg.c_str());
        PR_DEBUG("upolad net_cfg log: %s", netcfg.c_str());
    }
    LogSeqStats& st = store.stats();
    while (st.max > 0) {
        const std::string path = store.SeqPath(st.first);
        int ret = LogSeqStore::Read(path, &text);
        // An unreadable file is logged and then removed like a sent one, so that it cannot block
        // the files behind it.
        if (ret != 0) {
            PR_ERR("read log file failed. %s %d fir:%u max:%u", path.c_str(), ret, st.first,
                   st.max);
        } else {
            ret = UploadLogSeq(text.c_str());
            if (ret != 0) {
                PR_ERR("upload loq seq %s fail %d. try next time", path.c_str(), ret);
                StartSync();
                RewriteStats();
                return;
            }
            LogDirectOutput("%d upolad net_cfg log: %s  %u  %u\r\n", ret, path.c_str(), st.first,
                            st.max);
        }
        remove(path.c_str());
        // Saved after each file, so a restart goes on with the next one. With first 3 and max 2,
        // files 3 and 4 are sent, leaving first 5 and max 0.
        st.first++;
        st.max--;
        RewriteStats();
    }
    PR_DEBUG("all log seq uploaded");
    // st refers to the store's own statistics, so this assignment resets the numbering there
    // before it is saved.
    st = LogSeqStats{};
    RewriteStats();
}

void TmmRunstat(TimerMsgHandle)
{
    int8_t rssi = 0;
    wf_station_get_conn_ap_rssi(&rssi);
    const TIME_T now = uni_get_posix_time();
    IotJson o(cJSON_CreateObject());
    cJSON_AddNumberToObject(o.get(), "time", static_cast<double>(now));
    // The same time with one hour added while summer time is in force.
    cJSON_AddNumberToObject(o.get(), "sum-t",
                            static_cast<double>(now + (uni_is_in_summer_time(now) ? 3600 : 0)));
    cJSON_AddNumberToObject(o.get(), "mem", -1);
    cJSON_AddNumberToObject(o.get(), "rssi", rssi);
    const std::string text = IotJsonText(o.get());
    PR_DEBUG("runstat:%s", text.c_str());
    log_serv_upload_custom_runstat_log(text.c_str());
}

// Saves the environment text in the cloud unless the local record shows that this same text was
// accepted before. Until the network class reaches 2 it only looks again each second, without
// using up a retry.
void TmmUploadProperty(TimerMsgHandle h)
{
    if (gw_get_nw_class() < 2) {
        cmmod_start_tm_msg(h, kPropertyMs, 0);
        return;
    }
    uint8_t* val = nullptr;
    uint32_t len = 0;
    if (wd_common_read(kEnvKey, &val, &len) == 0 && val != nullptr) {
        // The record is a zero-padded block, so the lengths are compared up to the first NUL;
        // strnlen keeps within len if there is none.
        const bool same = strnlen(reinterpret_cast<char*>(val), len) == strlen(G().env) &&
                          strncmp(reinterpret_cast<char*>(val), G().env, len) == 0;
        PR_DEBUG("load env success %.*s", static_cast<int>(strnlen(reinterpret_cast<char*>(val), len)),
                 reinterpret_cast<char*>(val));
        wd_common_free_data(val);
        if (same) {
            PR_DEBUG("env %s same. need not to update", G().env);
            return;
        }
    } else {
        PR_DEBUG("load env fail. maybe not exist.");
    }
    IotJson inner(cJSON_CreateObject());
    cJSON_AddStringToObject(inner.get(), "embed_sys_env", G().env);
    IotJson body(cJSON_CreateObject());
    // The inner object travels as a string, not as nested JSON: for prod the body is
    // {"value":"{\"embed_sys_env\":\"prod\"}"}.
    cJSON_AddStringToObject(body.get(), "value", IotJsonText(inner.get()).c_str());
    const std::string text = IotJsonText(body.get());
    PR_DEBUG("update property:%s", text.c_str());
    int ret = http_gw_property_save(text.c_str());
    if (ret == 0) {
        // Recorded only after the cloud took the value; otherwise the next start would find it
        // equal and skip the upload.
        uint8_t rec[LOG_SERV_ENV_MAX + 1] = {};
        memcpy(rec, G().env, strlen(G().env));
        wd_common_write(kEnvKey, rec, sizeof rec);
        return;
    }
    // The counter runs 3, 5 and so on to 49, and 51 ends the attempts: at most 25 requests, the
    // first included.
    G().prop_retry += 2;
    if (G().prop_retry > kPropertyRetryLimit) return;
    // Between 1 second and prop_retry seconds: 1 to 3 after the first failure, 1 to 49 at the last
    // retry.
    const uint32_t next =
        (RandomU32() % static_cast<uint32_t>(G().prop_retry)) * 1000u + 1000u;
    PR_ERR("http_gw_property_save error:%d next:%u %d", ret, next, G().prop_retry);
    cmmod_start_tm_msg(h, next, 0);
}

void PostRendered(log_seq_t* ls)
{
    char* text = nullptr;
    if (make_log_seq_string(ls, &text) != 0 || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    // A successful post hands the text to MidHandleLogSeq, which frees it; otherwise it is still
    // owned here. The length counts the NUL because the receiver reads a C string.
    if (!G().inited ||
        cmmod_post_msg(G().msg_id, text, static_cast<uint32_t>(strlen(text) + 1)) != 0) {
        Free(text);
    }
}

}  // namespace

LogServTopics& log_serv_topics()
{
    static LogServTopics* t = new LogServTopics();
    return *t;
}

bool log_serv_build_topics()
{
    LogServTopics& t = log_serv_topics();
    std::lock_guard<std::mutex> lk(t.mu);
    // The three topics are filled together under the lock, so one of them tells whether they
    // exist.
    if (!t.log_seq.empty()) return true;
    gw_keys_t k{};
    gw_cntl_get_keys(&k);
    if (k.id[0] == '\0') return false;
    t.realtime = std::string("log/realtime/") + k.id;
    t.log_seq = std::string("log/log_seq/") + k.id;
    t.runstat = std::string("log/runstat/") + k.id;
    return true;
}

TimerMsgHandle log_serv_tm(LogServTimer which) { return G().tms[which]; }

// Checks dir even when already initialised; a repeated call with a valid dir succeeds but ignores
// its arguments. A failed step releases the timers, so the call can be repeated.
extern "C" int log_serv_init(const char* env, const char* dir)
{
    LogServ& g = G();
    if (dir == nullptr || dir[0] == '\0' || strlen(dir) >= LOG_SERV_DIR_MAX) {
        PR_ERR("log dir invalid");
        return OPRT_INVALID_PARM;
    }
    if (g.inited) return OPRT_OK;
    // Indexed by LogServTimer, so the order must match that enum.
    static const TimerMsgCallback cbs[LS_TM_COUNT] = {
        TmmSyncLogSeq, TmmRunstat, TmmUploadProperty, log_remote_local_timeout_cb,
        log_remote_lan_timeout_cb, log_remote_rlog_timeout_cb};
    for (int i = 0; i < LS_TM_COUNT; i++) {
        int ret = cmmod_cr_tm_msg_hand(cbs[i], nullptr, &g.tms[i]);
        if (ret != 0) {
            PR_ERR("create tm msg fail. %d", ret);
            ReleaseTimers();
            return ret;
        }
    }
    int ret = cmmod_get_free_msgid(&g.msg_id);
    if (ret != 0) {
        PR_ERR("cmmod_get_free_msgid fail. %d", ret);
        ReleaseTimers();
        return ret;
    }
    ret = cmmod_reg_msgcb(g.msg_id, MidHandleLogSeq);
    if (ret != 0) {
        PR_ERR("cmmod_reg_msgcb fail. %d", ret);
        cmmod_unreg_msgcb(g.msg_id);
        ReleaseTimers();
        return ret;
    }
    g.dir = dir;
    if (g.dir.back() != '/') g.dir += '/';
    if (!g.store.IsOpen()) g.store.Open(g.dir);
    // Set after the directory and store are ready, because posting and the network-configuration
    // callback go ahead on this flag.
    g.inited = true;
    cmmod_start_tm_msg(g.tms[LS_TM_SYNC], kSyncMs, 0);
    cmmod_start_tm_msg(g.tms[LS_TM_RUNSTAT], kRunstatMs, 1);
    if (env != nullptr) {
        // Longer text is cut to 47 characters. It is copied before the timer starts, as the
        // callback reads it.
        snprintf(g.env, sizeof g.env, "%s", env);
        cmmod_start_tm_msg(g.tms[LS_TM_PROPERTY], kPropertyMs, 0);
    }
    PR_DEBUG("log serv init success");
    return OPRT_OK;
}

extern "C" MSG_ID log_serv_get_msg_id(void) { return G().msg_id; }

extern "C" void log_serv_post_log_seq(log_seq_t* ls)
{
    if (ls != nullptr) PostRendered(ls);
}

extern "C" void log_serv_handle_err_log_seq_cb(log_seq_t* ls, TIME_T, uint8_t repeat)
{
    // Of a repeating error only the repeats 0, 5, 10 and so on are posted.
    if (ls == nullptr || repeat % 5 != 0) return;
    PostRendered(ls);
}

extern "C" void log_serv_handle_netcfg_err_log_seq_cb(log_seq_t* ls, TIME_T, uint8_t)
{
    if (ls == nullptr) return;
    PR_DEBUG("write %s log ", ls->name);
    if (strcmp(ls->name, "ap_cfg") != 0 && strcmp(ls->name, "smt_cfg") != 0) return;
    if (!G().inited) return;
    char* text = nullptr;
    if (make_log_seq_string(ls, &text) != 0 || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    // Written straight to its own file instead of being posted; TmmSyncLogSeq uploads it ahead of
    // the numbered files.
    int ret = LogSeqStore::Append(G().store.NetCfgPath(), text);
    if (ret == 0) PR_NOTICE("%s write succ", ls->name);
    else PR_ERR("%s write failed %d", ls->name, ret);
    Free(text);
}

extern "C" int log_serv_upload_custom_runstat_log(const char* text)
{
    return PublishLog(text, Topic::kRunstat);
}

extern "C" void log_serv_fill_mqc_hooks(mqc_app_hooks_t* hooks)
{
    if (hooks != nullptr) hooks->log_req = log_serv_handle_mqtt_req;
}

extern "C" void log_serv_reset_for_test(void)
{
    LogServ& g = G();
    log_serv_remote_release();
    if (!g.inited) return;
    ReleaseTimers();
    cmmod_unreg_msgcb(g.msg_id);
    g.store = LogSeqStore{};
    g.env[0] = '\0';
    g.prop_retry = 1;
    g.inited = false;
    LogServTopics& t = log_serv_topics();
    std::lock_guard<std::mutex> lk(t.mu);
    // Emptied so that the next publish builds them again from the current device id.
    t.realtime.clear();
    t.log_seq.clear();
    t.runstat.clear();
}
