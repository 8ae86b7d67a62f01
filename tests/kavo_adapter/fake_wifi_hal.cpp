// The Wi-Fi hooks' test double (see fake_wifi_hal.h).
#include "fake_wifi_hal.h"

#include <memory>

#include "kavo_error.h"

// Built on first use and never deleted, so threads or static destructors that still call a hook at
// process exit find a live object.
FakeWifi& Fake()
{
    static FakeWifi* f = std::make_unique<FakeWifi>().release();
    return *f;
}

// The one instance serves the whole process, so state and recorded calls carry over until this is
// called. The values match the member initialisers in the header; keep the two in step.
void FakeWifi::Reset()
{
    std::lock_guard<std::mutex> lk(mu);
    mode = WWM_STATION;
    station = WSS_GOT_IP;
    read_error = 0;
    connect_rc = 0;
    sniffer = nullptr;
    calls.clear();
}

// Returns a copy made under the lock, so the caller can go through it while other threads still
// add calls.
std::vector<std::string> FakeWifi::Calls()
{
    std::lock_guard<std::mutex> lk(mu);
    return calls;
}

namespace {

// The caller must already hold mu. Locking here as well would deadlock, as the mutex is not
// recursive.
void Note(const std::string& s)
{
    Fake().calls.push_back(s);
}

}  // namespace

extern "C" int wifi_hal_all_ap_scan(AP_IF_S** ap_ary, uint32_t* num)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    Note("scan all");
    *ap_ary = nullptr;
    *num = 0;
    return OPRT_OK;
}

extern "C" int wifi_hal_assign_ap_scan(const char* ssid, AP_IF_S** ap)
{
    // Static, so the pointer handed out stays valid after the return and the release hook has
    // nothing to free. Each scan returns this same zeroed entry.
    static AP_IF_S found{};
    std::lock_guard<std::mutex> lk(Fake().mu);
    // The mode at the time of the scan is part of the record, so a test can check that the mode
    // was switched first.
    Note(std::string("scan ") + ssid + " in mode " + std::to_string(Fake().mode));
    *ap = &found;
    return OPRT_OK;
}

extern "C" int wifi_hal_release_ap(AP_IF_S*)
{
    return OPRT_OK;
}

extern "C" int wifi_hal_set_cur_channel(uint8_t)
{
    return OPRT_OK;
}

// Reports channel 6 whatever was set before, since the set hook keeps nothing.
extern "C" int wifi_hal_get_cur_channel(uint8_t* chan)
{
    *chan = 6;
    return OPRT_OK;
}

extern "C" int wifi_hal_sniffer_set(int en, SNIFFER_CALLBACK cb)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    Note("sniffer " + std::to_string(en));
    Fake().sniffer = en ? cb : nullptr;
    // Switching on changes the mode without a "mode" record of its own. Switching off leaves the
    // mode at WWM_SNIFFER until it is set again or Reset() runs.
    if (en) Fake().mode = WWM_SNIFFER;
    return OPRT_OK;
}

extern "C" int wifi_hal_get_ip(WF_IF_E, NW_IP_S* ip)
{
    *ip = NW_IP_S{};
    return OPRT_OK;
}

extern "C" int wifi_hal_get_mac(WF_IF_E, uint8_t mac[6])
{
    // Gives the address 00:01:02:03:04:05.
    for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(i);
    return OPRT_OK;
}

extern "C" int wifi_hal_set_mac(WF_IF_E, const uint8_t*)
{
    return OPRT_OK;
}

extern "C" int wifi_hal_set_work_mode(WF_WK_MD_E mode)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    Note("mode " + std::to_string(mode));
    Fake().mode = mode;
    return OPRT_OK;
}

extern "C" int wifi_hal_get_work_mode(WF_WK_MD_E* mode)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    // On a set error the output is left unwritten, so a caller that ignores the result reads its
    // own old value.
    if (Fake().read_error != 0) return Fake().read_error;
    *mode = static_cast<WF_WK_MD_E>(Fake().mode);
    return OPRT_OK;
}

extern "C" int wifi_hal_station_connect(const char* ssid, const char*)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    Note(std::string("connect ") + ssid);
    // Connecting does not touch the station state; a test that wants it to change sets the field
    // itself.
    return Fake().connect_rc;
}

extern "C" int wifi_hal_station_disconnect(void)
{
    return OPRT_OK;
}

extern "C" int wifi_hal_get_rssi(int8_t* rssi)
{
    *rssi = 100;
    return OPRT_OK;
}

extern "C" int wifi_hal_station_get_status(int* stat)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    if (Fake().read_error != 0) return Fake().read_error;
    *stat = Fake().station;
    return OPRT_OK;
}

extern "C" int wifi_hal_ap_start(const WF_AP_CFG_IF_S* cfg)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    Note(std::string("ap start ") + cfg->ssid + " md " + std::to_string(cfg->md));
    return OPRT_OK;
}

extern "C" int wifi_hal_ap_stop(void)
{
    std::lock_guard<std::mutex> lk(Fake().mu);
    Note("ap stop");
    return OPRT_OK;
}

extern "C" int wifi_hal_set_country_code(const char*)
{
    return OPRT_OK;
}
