// The least of the application's Wi-Fi hooks (wifi_hal.h): a door station
// on its wired network. The station counts as connected while the board's
// wired interface has an IPv4 address; scans find nothing; the work mode
// and the channel are remembered, and so is the regulatory country (the
// door station's wired port has none to set); monitor mode delivers no
// frames.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "kavo_error.h"
#include "wifi_hal.h"
#include "wifi_hal_wired.h"

namespace {

std::atomic<int> g_mode{WWM_STATION};
std::atomic<uint8_t> g_channel{1};
std::mutex g_country_mu;
char g_country[8];

// The first non-loopback interface that is up with an IPv4 address.
bool WiredAddress(NW_IP_S* out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (out != nullptr) {
            *out = NW_IP_S{};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, out->ip,
                      sizeof out->ip);
            if (i->ifa_netmask != nullptr) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr,
                          out->mask, sizeof out->mask);
            }
        }
        return true;
    }
    return false;
}

}  // namespace

extern "C" int wifi_hal_all_ap_scan(AP_IF_S** ap_ary, uint32_t* num)
{
    if (ap_ary == nullptr || num == nullptr) return OPRT_INVALID_PARM;
    *ap_ary = nullptr;
    *num = 0;
    return OPRT_OK;
}

extern "C" int wifi_hal_assign_ap_scan(const char* ssid, AP_IF_S** ap)
{
    if (ssid == nullptr || ap == nullptr) return OPRT_INVALID_PARM;
    *ap = nullptr;
    return OPRT_OK;
}

extern "C" int wifi_hal_release_ap(AP_IF_S*)
{
    return OPRT_OK;
}

extern "C" int wifi_hal_set_cur_channel(uint8_t chan)
{
    g_channel = chan;
    return OPRT_OK;
}

extern "C" int wifi_hal_get_cur_channel(uint8_t* chan)
{
    if (chan == nullptr) return OPRT_INVALID_PARM;
    *chan = g_channel;
    return OPRT_OK;
}

extern "C" int wifi_hal_sniffer_set(int en, SNIFFER_CALLBACK)
{
    g_mode = en ? WWM_SNIFFER : WWM_STATION;
    return OPRT_OK;
}

extern "C" int wifi_hal_get_ip(WF_IF_E, NW_IP_S* ip)
{
    if (ip == nullptr) return OPRT_INVALID_PARM;
    if (!WiredAddress(ip)) *ip = NW_IP_S{};
    return OPRT_OK;
}

extern "C" int wifi_hal_get_mac(WF_IF_E, uint8_t mac[6])
{
    if (mac == nullptr) return OPRT_INVALID_PARM;
    return OPRT_COM_ERROR;
}

extern "C" int wifi_hal_set_mac(WF_IF_E, const uint8_t mac[6])
{
    return mac == nullptr ? OPRT_INVALID_PARM : OPRT_OK;
}

extern "C" int wifi_hal_set_work_mode(WF_WK_MD_E mode)
{
    if (mode != WWM_LOWPOWER && mode != WWM_STATIONAP) g_mode = mode;
    return OPRT_OK;
}

extern "C" int wifi_hal_get_work_mode(WF_WK_MD_E* mode)
{
    if (mode == nullptr) return OPRT_INVALID_PARM;
    *mode = static_cast<WF_WK_MD_E>(g_mode.load());
    return OPRT_OK;
}

extern "C" int wifi_hal_station_connect(const char*, const char*)
{
    return OPRT_OK;  // the wired network is kept
}

extern "C" int wifi_hal_station_disconnect(void)
{
    return OPRT_OK;
}

extern "C" int wifi_hal_get_rssi(int8_t* rssi)
{
    if (rssi == nullptr) return OPRT_INVALID_PARM;
    *rssi = 100;
    return OPRT_OK;
}

extern "C" int wifi_hal_station_get_status(int* stat)
{
    if (stat == nullptr) return OPRT_INVALID_PARM;
    *stat = WiredAddress(nullptr) ? WSS_GOT_IP : 0;
    return OPRT_OK;
}

extern "C" int wifi_hal_ap_start(const WF_AP_CFG_IF_S* cfg)
{
    if (cfg == nullptr) return OPRT_INVALID_PARM;
    g_mode = WWM_SOFTAP;
    return OPRT_OK;
}

extern "C" int wifi_hal_ap_stop(void)
{
    g_mode = WWM_STATION;
    return OPRT_OK;
}

extern "C" int wifi_hal_set_country_code(const char* code)
{
    if (code == nullptr) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(g_country_mu);
    snprintf(g_country, sizeof g_country, "%s", code);
    return OPRT_OK;
}

extern "C" void wifi_hal_wired_country(char* out, size_t size)
{
    if (out == nullptr || size == 0) return;
    std::lock_guard<std::mutex> lk(g_country_mu);
    snprintf(out, size, "%s", g_country);
}
