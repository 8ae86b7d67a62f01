// Remote logging switches of MQTT protocol 55 (see log_serv.h): a higher
// local level, log text broadcast over UDP ("lanLog") and log text
// published on the real-time topic ("mqttRLog"), each ended by its timer.
//
// Sinks run under the log mutex, so they may call nothing that logs. The
// "mqttRLog" sink therefore only hands its text to a bounded queue; a
// thread of its own ("log_rlog") publishes from there, where the MQTT
// client may log its failures. A full queue drops the newest text.
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "iot_httpc.h"
#include "iot_json.h"
#include "log_redact.h"
#include "log_serv.h"
#include "log_serv_internal.h"
#include "module.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_system.h"
#include "uni_thread.h"
#include "uni_time.h"

namespace {

// Bounds the memory used when lines arrive faster than they can be published.
constexpr size_t kRlogQueueMax = 64;
constexpr uint32_t kPubTimeoutS = 5;
// Each name identifies its sink both when it is added and when it is removed.
const char kLanSink[] = "lanLog";
const char kRlogSink[] = "mqttRLog";

// The sinks take mu or qmu while the log mutex is already held. Logging with either lock held
// would take them in the opposite order and could deadlock, so the code below copies what it
// needs, unlocks, and then logs.
struct Remote {
    std::mutex mu;        // the fields below but the queue; nothing logs under it
    int saved_level = -1; // level before the first remote change
    // A negative value means no socket is open; LanSink drops its text then.
    int udp_fd = -1;
    uint16_t udp_port = 0;

    std::mutex qmu;  // the real-time queue and its thread
    std::condition_variable qcv;
    std::deque<std::string> queue;
    uint32_t dropped = 0;
    // running is the request to keep going, and exited is the thread's answer that it has left its
    // loop. Stopping clears the first and waits for the second.
    bool running = false;
    bool exited = true;
    ThreadHandle thread = nullptr;
};

Remote& R()
{
    // Allocated once and not deleted, so a sink or timer that runs during process exit still finds
    // valid locks.
    static Remote* r = new Remote();  // lives as long as the process
    return *r;
}

void LanSink(const char* text)
{
    Remote& r = R();
    // Held across the send, so CloseUdp cannot take the descriptor away and close it in the
    // middle.
    std::lock_guard<std::mutex> lk(r.mu);
    if (r.udp_fd < 0) return;  // nothing may log here
    const std::string clean = log_redact(text);
    unw_sendto(r.udp_fd, clean.c_str(), clean.size() + 1, 0xFFFFFFFFu, r.udp_port);
}

void RlogSink(const char* text)
{
    Remote& r = R();
    std::lock_guard<std::mutex> lk(r.qmu);
    // Text that arrives before the thread is started or after a stop was requested is discarded,
    // so the queue does not grow with nobody to drain it.
    if (!r.running) return;
    if (r.queue.size() >= kRlogQueueMax) {
        r.dropped++;
        return;
    }
    // Stored as it came; RlogThread redacts it later, which keeps the time spent under the log
    // mutex short.
    r.queue.emplace_back(text);
    r.qcv.notify_one();
}

void RlogThread(void*)
{
    Remote& r = R();
    std::unique_lock<std::mutex> lk(r.qmu);
    while (r.running) {
        // The predicate covers spurious wakeups and a stop or a line that was signalled before the
        // wait began.
        r.qcv.wait(lk, [&] { return !r.running || !r.queue.empty(); });
        // The queue is emptied even when running has turned false, so lines accepted before a stop
        // are still handed to the MQTT client.
        while (!r.queue.empty()) {
            std::string line = std::move(r.queue.front());
            r.queue.pop_front();
            // Publishing may log, and that log line comes back through RlogSink, which needs qmu;
            // holding it here would deadlock.
            lk.unlock();
            std::string topic;
            {
                LogServTopics& t = log_serv_topics();
                std::lock_guard<std::mutex> tl(t.mu);
                // Copied under the topics' own lock, so that lock is free again before publishing.
                // While the topic is empty, lines are taken from the queue and dropped.
                topic = t.realtime;
            }
            if (!line.empty()) line.pop_back();  // the line end
            line = log_redact(line);
            if (!topic.empty() && !line.empty()) {
                mqc_custom_pub_async(reinterpret_cast<const uint8_t*>(line.data()),
                                     static_cast<uint32_t>(line.size()), topic.c_str(), 0,
                                     kPubTimeoutS, nullptr, nullptr);
            }
            lk.lock();
        }
    }
    // Set with qmu held, as the last use of the shared state besides the notify; StopRlogThread
    // waits for it before it clears the queue.
    r.exited = true;
    r.qcv.notify_all();
}

// Returns 0 at once when the thread already runs, so a repeated request merely extends the time.
// Otherwise returns the result of the thread creation.
int StartRlogThread()
{
    Remote& r = R();
    {
        std::lock_guard<std::mutex> lk(r.qmu);
        if (r.running) return 0;
        // Must be set before the thread is created, since RlogThread tests it first and would
        // leave at once if it were still false.
        r.running = true;
        r.exited = false;
    }
    ThreadParam p{4096, 3, "log_rlog"};
    int ret = CreateAndStart(&r.thread, nullptr, nullptr, RlogThread, nullptr, &p);
    if (ret != 0) {
        // Undoes the flags after a failed creation; otherwise a later stop would wait forever for
        // a thread that does not exist.
        std::lock_guard<std::mutex> lk(r.qmu);
        r.running = false;
        r.exited = true;
        r.thread = nullptr;
    }
    return ret;
}

// Callers remove the sink first, so no new text comes in while the thread drains. Does nothing if
// no thread was started. Blocks until the loop has ended, then retries the deletion of the handle
// every 10 ms as long as it reports OPRT_COM_ERROR.
void StopRlogThread()
{
    Remote& r = R();
    ThreadHandle th;
    {
        std::unique_lock<std::mutex> lk(r.qmu);
        if (!r.running && r.thread == nullptr) return;
        r.running = false;
        r.qcv.notify_all();
        r.qcv.wait(lk, [&] { return r.exited; });
        r.queue.clear();
        th = r.thread;
        r.thread = nullptr;
    }
    // Logged only after qmu is released, because a log line may need that lock in RlogSink.
    if (r.dropped != 0) PR_NOTICE("mqtt log dropped %u lines", r.dropped);
    r.dropped = 0;
    while (th != nullptr && DeleteThrdHandle(th) == OPRT_COM_ERROR) SleepMs(10);
}

void CloseUdp()
{
    Remote& r = R();
    int fd;
    {
        // The descriptor is taken out under the lock, so a running LanSink finishes its send first
        // and later ones see -1. Closing and logging follow without the lock.
        std::lock_guard<std::mutex> lk(r.mu);
        fd = r.udp_fd;
        r.udp_fd = -1;
    }
    if (fd >= 0) {
        unw_close(fd);
        PR_DEBUG("close udp log fd");
    } else {
        PR_DEBUG("udp log fd is closed. %d", fd);
    }
}

// Publishes the outcome under protocol 55, for example {"reqType":"lanLog","data":{"ret":true}}.
void Reply(const char* type, bool ok)
{
    IotJson o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "reqType", type);
    cJSON* d = cJSON_AddObjectToObject(o.get(), "data");
    cJSON_AddBoolToObject(d, "ret", ok);
    const std::string text = IotJsonText(o.get());
    mqc_prot_data_rept(55, text.c_str(), 0, kPubTimeoutS, nullptr, nullptr);
}

// A member that must be a number; false when it is not.
bool Num(const cJSON* o, const char* name, double* out)
{
    const cJSON* v = cJSON_GetObjectItem(o, name);
    // cJSON_IsNumber is false for a null pointer, so a missing member is handled like one of the
    // wrong type.
    if (!cJSON_IsNumber(v)) return false;
    *out = v->valuedouble;
    return true;
}

void StartFor(LogServTimer which, TIME_T now, double ts)
{
    // Callers have checked that ts lies after now, so the difference is positive. An end 600
    // seconds ahead gives 600000 ms; beyond 4e9 ms, about 46 days, the period is capped so that it
    // fits in 32 bits.
    const double ms = (ts - static_cast<double>(now)) * 1000.0;
    cmmod_start_tm_msg(log_serv_tm(which), ms > 4e9 ? 4000000000u : static_cast<uint32_t>(ms), 0);
}

int LocalLog(const cJSON* data, TIME_T now)
{
    double level = 0, ts = 0;
    if (!Num(data, "level", &level) || !Num(data, "ts", &ts)) {
        PR_ERR("level ts not in json");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    // Written as a negated "less than" so that a NaN ts is refused as well.
    if (!(static_cast<double>(now) < ts) || level < 0 || level > LOG_LEVEL_TRACE) {
        PR_ERR("eff:%.0f <= curr:%lld . time invalid", ts, static_cast<long long>(now));
        Reply("localLog", false);
        return OPRT_COM_ERROR;
    }
    int saved = -1;
    {
        Remote& r = R();
        std::lock_guard<std::mutex> lk(r.mu);  // nothing logs under it
        // Only the first request saves the level. A second one would otherwise record the level
        // set remotely, and the timeout would restore that instead of the local one.
        if (r.saved_level < 0) {
            int cur = 0;
            LogGetDefaultLevel(&cur);
            r.saved_level = saved = cur;
        }
    }
    if (saved >= 0) PR_DEBUG("get default log level:%d", saved);
    LogSetDefaultLevel(static_cast<int>(level));
    PR_DEBUG("set log level:%d eff:%.0f curr:%lld", static_cast<int>(level), ts,
             static_cast<long long>(now));
    StartFor(LS_TM_LOCAL_LOG, now, ts);
    Reply("localLog", true);
    return OPRT_OK;
}

int LanLog(const cJSON* data, TIME_T now)
{
    double port = 0, ts = 0;
    if (!Num(data, "port", &port) || !Num(data, "ts", &ts)) {
        PR_ERR("port ts not in json");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    if (!(static_cast<double>(now) < ts) || port < 1 || port > 65535) {
        Reply("lanLog", false);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("udp log port:%d eff:%.0f curr:%lld", static_cast<int>(port), ts,
             static_cast<long long>(now));
    Remote& r = R();
    int fd;
    bool opened = false;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        // Updated even if the socket is already open, so a new request moves the broadcast to
        // another port without reopening it.
        r.udp_port = static_cast<uint16_t>(port);
        if (r.udp_fd < 0) {
            r.udp_fd = unw_socket_create(1);
            if (r.udp_fd >= 0) unw_enable_broadcast(r.udp_fd);
            opened = true;
        }
        fd = r.udp_fd;
    }
    if (opened) PR_DEBUG("open udp log fd:%d", fd);
    else PR_DEBUG("udp log fd is opened. %d", fd);
    if (fd < 0) {
        Reply("lanLog", false);
        return OPRT_COM_ERROR;
    }
    // Added after the socket exists, and the timer starts after that, so the timeout has something
    // to undo.
    LogAddSink(kLanSink, LanSink);
    StartFor(LS_TM_LAN_LOG, now, ts);
    Reply("lanLog", true);
    return OPRT_OK;
}

int MqttRLog(const cJSON* data, TIME_T now)
{
    double ts = 0;
    if (!Num(data, "ts", &ts)) {
        PR_ERR("ts not in json");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    if (!(static_cast<double>(now) < ts)) {
        Reply("mqttRLog", false);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("mqtt log open eff:%.0f curr:%lld", ts, static_cast<long long>(now));
    log_serv_build_topics();
    // The thread must run before the sink is added, because RlogSink discards text until then.
    if (StartRlogThread() != 0) {
        Reply("mqttRLog", false);
        return OPRT_COM_ERROR;
    }
    LogAddSink(kRlogSink, RlogSink);
    StartFor(LS_TM_MQTT_RLOG, now, ts);
    Reply("mqttRLog", true);
    return OPRT_OK;
}

}  // namespace

void log_remote_local_timeout_cb(TimerMsgHandle)
{
    int level;
    {
        Remote& r = R();
        std::lock_guard<std::mutex> lk(r.mu);
        level = r.saved_level;
    }
    // Still -1 when no request has changed the level, so there is nothing to restore.
    if (level < 0) return;
    LogSetDefaultLevel(level);
    PR_DEBUG("timeout. restore log level:%d", level);
}

void log_remote_lan_timeout_cb(TimerMsgHandle)
{
    // Removing the sink first stops new sends before the socket goes away.
    LogRemoveSink(kLanSink);
    PR_DEBUG("timeout. close udp log");
    CloseUdp();
}

void log_remote_rlog_timeout_cb(TimerMsgHandle)
{
    LogRemoveSink(kRlogSink);
    PR_DEBUG("timeout. close mqtt log");
    StopRlogThread();
}

// Ends both remote outputs without waiting for their timers, and can be called when neither is
// active.
extern "C" void log_serv_remote_release(void)
{
    LogRemoveSink(kRlogSink);
    StopRlogThread();
    LogRemoveSink(kLanSink);
    Remote& r = R();
    std::lock_guard<std::mutex> lk(r.mu);
    if (r.udp_fd >= 0) unw_close(r.udp_fd);
    r.udp_fd = -1;
}

// Expects the request type and its arguments nested in the message:
// {"data":{"reqType":"lanLog","data":{"port":5000,"ts":1700000000}}}. Returns the handler's code;
// an unsupported type counts as handled.
extern "C" int log_serv_handle_mqtt_req(cJSON* root)
{
    if (root == nullptr) {
        PR_ERR("input invalid");
        return OPRT_INVALID_PARM;
    }
    const cJSON* msg = cJSON_GetObjectItem(root, "data");
    // cJSON accepts a null object here and returns null, so a message without "data" is caught by
    // the string check below.
    const cJSON* type = cJSON_GetObjectItem(msg, "reqType");
    if (!cJSON_IsString(type)) {
        PR_ERR("reqType not in json");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    const TIME_T now = uni_get_posix_time();
    const char* t = type->valuestring;
    // Tested before the arguments are looked at, so an unknown type gets its "not support" answer
    // even if it carries no data object.
    const bool known =
        strcmp(t, "localLog") == 0 || strcmp(t, "lanLog") == 0 || strcmp(t, "mqttRLog") == 0;
    if (!known) {
        mqc_prot_data_rept(55, "\"not support\"", 0, kPubTimeoutS, nullptr, nullptr);
        return OPRT_OK;
    }
    const cJSON* data = cJSON_GetObjectItem(msg, "data");
    if (!cJSON_IsObject(data)) {
        PR_ERR("data not in json");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    if (strcmp(t, "localLog") == 0) return LocalLog(data, now);
    if (strcmp(t, "lanLog") == 0) return LanLog(data, now);
    return MqttRLog(data, now);
}
