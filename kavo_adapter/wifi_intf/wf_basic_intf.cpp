// The Wi-Fi adapter (see wf_basic_intf.h).
#include "wf_basic_intf.h"

#include <atomic>
#include <mutex>

#include "kavo_error.h"
#include "uni_log.h"
#include "uni_mutex.h"

namespace {

std::atomic<SNIFFER_CALLBACK> g_sniffer_cb{nullptr};

// The adapter mutex, made on first use; null when that failed.
MutexHandle AdapterMutex(int* err)
{
    static std::mutex guard;
    static MutexHandle handle = nullptr;
    std::lock_guard<std::mutex> lk(guard);
    if (handle == nullptr) {
        int ret = CreateMutexAndInit(&handle);
        if (ret != OPRT_OK) {
            PR_ERR("create mutex fail");
            handle = nullptr;
            *err = ret;
        }
    }
    return handle;
}

class AdapterLock {
 public:
    AdapterLock() : m_(AdapterMutex(&err_))
    {
        if (m_ != nullptr) MutexLock(m_);
    }
    ~AdapterLock()
    {
        if (m_ != nullptr) MutexUnlock(m_);
    }
    AdapterLock(const AdapterLock&) = delete;
    AdapterLock& operator=(const AdapterLock&) = delete;
    // 0, or the error of making the mutex.
    int error() const { return m_ != nullptr ? OPRT_OK : err_; }

 private:
    int err_ = OPRT_COM_ERROR;
    MutexHandle m_;
};

}  // namespace

extern "C" int wf_all_ap_scan(AP_IF_S** ap_ary, uint32_t* num)
{
    if (ap_ary == nullptr || num == nullptr) return OPRT_INVALID_PARM;
    AdapterLock lk;
    if (lk.error() != OPRT_OK) return lk.error();
    return wifi_hal_all_ap_scan(ap_ary, num);
}

extern "C" int wf_assign_ap_scan(const char* ssid, AP_IF_S** ap)
{
    if (ssid == nullptr || ap == nullptr) return OPRT_INVALID_PARM;
    AdapterLock lk;
    if (lk.error() != OPRT_OK) return lk.error();
    WF_WK_MD_E mode = WWM_STATION;
    int ret = wifi_hal_get_work_mode(&mode);
    if (ret != OPRT_OK) return ret;
    if (mode == WWM_LOWPOWER) {
        wifi_hal_set_work_mode(WWM_STATION);
    } else if (mode == WWM_SNIFFER) {
        wifi_hal_sniffer_set(0, nullptr);
        wifi_hal_set_work_mode(WWM_STATION);
    }
    ret = wifi_hal_assign_ap_scan(ssid, ap);
    if (mode == WWM_LOWPOWER) {
        wifi_hal_set_work_mode(WWM_LOWPOWER);
    } else if (mode == WWM_SNIFFER) {
        wifi_hal_set_work_mode(WWM_SNIFFER);
        wifi_hal_sniffer_set(1, g_sniffer_cb.load());
    }
    return ret;
}

extern "C" int wf_release_ap(AP_IF_S* ap)
{
    if (ap == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_release_ap(ap);
}

extern "C" int wf_set_cur_channel(uint8_t chan)
{
    return wifi_hal_set_cur_channel(chan);
}

extern "C" int wf_get_cur_channel(uint8_t* chan)
{
    if (chan == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_get_cur_channel(chan);
}

extern "C" int wf_sniffer_set(int en, SNIFFER_CALLBACK cb)
{
    int ret = wifi_hal_sniffer_set(en, cb);
    if (ret == OPRT_OK) g_sniffer_cb.store(cb);
    return ret;
}

extern "C" int wf_get_ip(WF_IF_E wf, NW_IP_S* ip)
{
    if (ip == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_get_ip(wf, ip);
}

extern "C" int wf_get_mac(WF_IF_E wf, uint8_t mac[6])
{
    if (mac == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_get_mac(wf, mac);
}

extern "C" int wf_set_mac(WF_IF_E wf, const uint8_t mac[6])
{
    if (mac == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_set_mac(wf, mac);
}

extern "C" int wf_wk_mode_set(WF_WK_MD_E mode)
{
    AdapterLock lk;
    if (lk.error() != OPRT_OK) return lk.error();
    return wifi_hal_set_work_mode(mode);
}

extern "C" int wf_wk_mode_get(WF_WK_MD_E* mode)
{
    if (mode == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_get_work_mode(mode);
}

extern "C" int wf_station_connect(const char* ssid, const char* passwd)
{
    return wifi_hal_station_connect(ssid, passwd);
}

extern "C" int wf_station_disconnect(void)
{
    return wifi_hal_station_disconnect();
}

extern "C" int wf_station_get_conn_ap_rssi(int8_t* rssi)
{
    if (rssi == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_get_rssi(rssi);
}

extern "C" int wf_station_stat_get(int* stat)
{
    if (stat == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_station_get_status(stat);
}

extern "C" int wf_ap_start(const WF_AP_CFG_IF_S* cfg)
{
    if (cfg == nullptr) return OPRT_INVALID_PARM;
    return wifi_hal_ap_start(cfg);
}

extern "C" int wf_ap_stop(void)
{
    return wifi_hal_ap_stop();
}

extern "C" int wf_set_country_code(const char* code)
{
    return wifi_hal_set_country_code(code);
}
