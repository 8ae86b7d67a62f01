/*
 * Collects what the MQTT client reports into one process-wide recorder and runs a client for the
 * length of a test. Log lines arrive through the sink and events through the callbacks; both
 * append to the same list under one mutex, so their relative order can be checked. A client is
 * created, given its callbacks and extra topic, and only then started. Tests poll for the result,
 * since it arrives asynchronously.
 */
#include "mqtt_live.h"

#include <chrono>
#include <memory>
#include <thread>

#include "module.h"
#include "sys_timer.h"
#include "uni_log.h"

namespace {

void Sink(const char* line)
{
    // Line ends are stripped so that an event is the bare text of its log line.
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    Rec().Add(s);
}

void OnReceive(uint8_t* payload, uint32_t len)
{
    // Takes the mutex itself so that both lists change together; calling Add here would lock the
    // same non-recursive mutex twice. The explicit length keeps zero bytes in the payload.
    std::lock_guard<std::mutex> lk(Rec().mu);
    Rec().delivered.emplace_back(reinterpret_cast<char*>(payload), len);
    Rec().events.push_back("cb deliver " + std::to_string(len));
}

void OnConnected()
{
    std::lock_guard<std::mutex> lk(Rec().mu);
    ++Rec().connected;
    Rec().events.push_back("cb connected");
}

void OnDisconnected()
{
    std::lock_guard<std::mutex> lk(Rec().mu);
    ++Rec().disconnected;
    Rec().events.push_back("cb disconnected");
}

void OnDenied(uint8_t cnt)
{
    std::lock_guard<std::mutex> lk(Rec().mu);
    Rec().denials.push_back(cnt);
    Rec().events.push_back("cb denied " + std::to_string(cnt));
}

}  // namespace

Recorder& Rec()
{
    // Never destroyed: SDK threads that are winding down may still log
    // while the process exits.
    static Recorder* r = std::make_unique<Recorder>().release();
    return *r;
}

void Recorder::Reset()
{
    std::lock_guard<std::mutex> lk(mu);
    events.clear();
    delivered.clear();
    denials.clear();
    acks.clear();
    connected = disconnected = 0;
}

void Recorder::Add(const std::string& e)
{
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(e);
}

int Recorder::Count(const std::string& text)
{
    // Matching takes the lock, so the caller must not hold it.
    return static_cast<int>(Matching(text).size());
}

int Recorder::Index(const std::string& text, int n)
{
    std::lock_guard<std::mutex> lk(mu);
    for (size_t i = 0; i < events.size(); ++i) {
        // n drops only on a match, because && skips the rest otherwise. With n = 1 and matches at
        // 2 and 5, index 2 lowers n to 0 and 5 is returned.
        if (events[i].find(text) != std::string::npos && n-- == 0) return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> Recorder::Matching(const std::string& text)
{
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.find(text) != std::string::npos) out.push_back(e);
    }
    return out;
}

std::vector<std::string> Recorder::Delivered()
{
    std::lock_guard<std::mutex> lk(mu);
    return delivered;
}

void StartSdkServices()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The logger comes first so that whatever the next two calls log can reach the recorder.
        LogInit(LOG_LEVEL_DEBUG, 2048, Sink);
        system_timer_init();
        cmmod_init();
    });
}

void RecordAck(int result, void* /*arg*/)
{
    std::lock_guard<std::mutex> lk(Rec().mu);
    Rec().acks.push_back(result);
    Rec().events.push_back("cb ack " + std::to_string(result));
}

bool Eventually(const std::function<bool()>& cond, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so cond runs at least once even with a timeout of 0.
    return cond();
}

LiveClient::LiveClient(const ClientSpec& spec)
{
    StartSdkServices();
    const char* hosts[] = {spec.host.c_str()};
    const mqtt_connect_param_t param = {spec.topic.c_str(), spec.client_id.c_str(),
                                        spec.user.c_str(), spec.password.c_str()};
    // A failed create ends the constructor with its code in rc_; otherwise rc_ is replaced by the
    // result of the start, so 0 means both worked.
    rc_ = create_mqtt_hand(hosts, 1, static_cast<uint16_t>(spec.port), spec.tls, &param,
                           spec.keepalive_s, OnReceive, &h_);
    if (rc_ != 0) return;
    // Callbacks and the extra topic are set before the start so that no early event or
    // subscription misses them.
    mqtt_client_register_cb(h_, OnConnected, OnDisconnected, OnDenied, nullptr, nullptr);
    if (!spec.extra_topic.empty()) mqtt_add_topic_without_subcribe(h_, spec.extra_topic.c_str());
    rc_ = mqtt_client_start(h_, "mqtt_task");
}

LiveClient::~LiveClient()
{
    mqtt_client_release(h_);
}
