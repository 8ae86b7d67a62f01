// Network bring-up of start-up.
#include "app/net_init.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "app/config.h"
#include "app/log.h"
#include "app/net_common.h"
#include "app/net_dhcp.h"
#include "app/wifi_proc.h"

namespace {

// Starts the Wi-Fi thread and the eth0 DHCP client, then asks for access-point or station mode
// according to a copy of the configuration. Mode commands are only queued, so wait_mode polls for
// their effect; failures are logged and start-up still returns 0.
constexpr const char* kTag = "chimex";

// Polls the module's mode every 10 ms until it is `mode`; false after the
// bound.
bool wait_mode(int mode) {
  for (int waited = 0; waited < NET_INIT_MODE_WAIT_MS; waited += 10) {
    if (Wifi_mode_get() == mode) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int Chimex_network_init() {
  if (Wifi_thread_create() != 0) APP_LOGE(kTag, "Wifi_thread_create fail\n");
  net_udhcpc("eth0");
  ConfigPara c{};
  Config_para_copy(&c);
  if (c.network.pairing_mode == 1) {
    if (std::strncmp(c.network.wifi_ap_ssid, "Homevista-123456", 16) == 0) {
      char ssid[33] = {0};
      // Called for its side effect of storing the derived name in the configuration; the local
      // copy is not used.
      if (Wifi_get_ap_ssid(ssid) != 0) APP_LOGE(kTag, "get ap ssid failed!\n");
    }
    if (Wifi_cmd_send(CMD_AP_ENABLE) == 0 && !wait_mode(WIFI_MODE_AP))
      APP_LOGW(kTag, "access-point mode not available\n");
    return 0;
  }
  uint32_t addr = 0;
  int ret = 0;
  // Gives DHCP up to 20 tries 100 ms apart, about 2 s.
  for (int i = 0; i < 20; ++i) {
    ret = GetIpAddress("eth0", &addr);
    if (ret == 1 && addr != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int carrier = eth0_carrier_get();
  APP_LOGI(kTag, "Ethernet=%d ret=%d,ip_addr=%08x\n", carrier, ret, addr);
  bool cable_or_address = carrier == 1 || (ret == 1 && addr != 0);
  // Setting 0 enables the station regardless of Ethernet, 1 only without cable and address.
  if (c.network.cloud_cfg == 0 || (c.network.cloud_cfg == 1 && !cable_or_address)) {
    if (Wifi_cmd_send(CMD_STA_ENABLE) == 0 && !wait_mode(WIFI_MODE_STA))
      APP_LOGW(kTag, "station mode not enabled\n");
  }
  return 0;
}
