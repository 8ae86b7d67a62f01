// The MQTT client on real sockets for the tests: one recorder of
// everything the client reports (its callbacks carry no context, so the
// recorder is the test process's one), the SDK log captured in order with
// it, and a client owned by the test.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt_client.h"

struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;  // log lines and callbacks, in order
    std::vector<std::string> delivered;
    std::vector<int> denials;
    std::vector<int> acks;
    int connected = 0;
    int disconnected = 0;

    void Reset();
    void Add(const std::string& e);
    // Events containing text.
    int Count(const std::string& text);
    // Index of the n-th (0-based) event containing text, or -1.
    int Index(const std::string& text, int n = 0);
    std::vector<std::string> Matching(const std::string& text);
    std::vector<std::string> Delivered();
};
Recorder& Rec();

// Starts the SDK logger (once) into the recorder, and the system timer.
void StartSdkServices();

struct ClientSpec {
    std::string host = "127.0.0.1";
    int port = 0;
    int tls = 0;
    std::string topic;
    std::string client_id;
    std::string user;
    std::string password;
    uint16_t keepalive_s = 60;
    std::string extra_topic;  // stored before start, so subscribed with the main one
};

class LiveClient {
 public:
    explicit LiveClient(const ClientSpec& spec);
    ~LiveClient();
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;
    mqtt_hand_t* h() const { return h_; }
    int create_result() const { return rc_; }

 private:
    mqtt_hand_t* h_ = nullptr;
    int rc_ = -1;
};

void RecordAck(int result, void* arg);
// Polls until cond holds (bounded).
bool Eventually(const std::function<bool()>& cond, int timeout_ms);
