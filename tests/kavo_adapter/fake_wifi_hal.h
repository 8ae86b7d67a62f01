// A test double of the application's Wi-Fi hooks (wifi_hal.h): the radio's
// work mode and station state are set by the test, and every call that
// changes the radio is recorded in order ("mode 2", "sniffer 1", "scan x").
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "wifi_hal.h"

struct FakeWifi {
    std::mutex mu;
    int mode = WWM_STATION;
    int station = WSS_GOT_IP;
    int read_error = 0;  // returned by the mode and station reads when not 0
    int connect_rc = 0;  // returned by the station connect
    SNIFFER_CALLBACK sniffer = nullptr;
    std::vector<std::string> calls;

    void Reset();
    std::vector<std::string> Calls();
};
FakeWifi& Fake();
