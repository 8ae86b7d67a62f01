// The device MQTT application's record, shared by its start and reception
// (mqc_app.cpp) and its publishing calls (mqc_app_pub.cpp).
#pragma once

#include <stddef.h>

#include <mutex>
#include <string>

#include "log_seq.h"
#include "mqc_app.h"

namespace mqc {

struct App {
    std::mutex mu;  // guards client and the texts while publishing
    mqtt_hand_t* client = nullptr;
    bool started = false;
    std::string main_topic;
    std::string out_topic;
    std::string user;
    std::string password;
    std::mutex hmu;  // the handler table
    mqc_handler_t handlers[MQC_HANDLER_MAX] = {};
    int cnt = 0;
    mqc_app_hooks_t hooks = {};
    log_seq_t* lowpower_ls = nullptr;  // made by the first wake-up topic booking
};

App& TheApp();
// [A-Za-z0-9_-], 1 to max characters.
bool SafeId(const char* s, size_t max);

}  // namespace mqc
