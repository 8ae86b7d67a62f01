// Fuzz target of the supplicant reply readers: the input is one reply or
// message as it arrives on the control socket (scan results, the network
// id of ADD_NETWORK, an unsolicited event) or a wireless interface list;
// every reader gets the same bytes.
#include <cstring>

#include "app/wpa_parse.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text = fuzz::as_text(data, size);
  wifi_ap_list list;
  int n = wpa_parse_scan_results(text.data(), size, &list);
  if (n < 0 || n > WIFI_AP_MAX || n != list.num) std::abort();
  for (int i = 0; i < n; ++i) {
    const wifi_ap_info& a = list.ap[i];
    if (!std::memchr(a.ssid, 0, sizeof a.ssid) || !std::memchr(a.bssid, 0, sizeof a.bssid))
      std::abort();
    if (a.security < 0 || a.security > 5 || a.alg_type < 0 || a.alg_type > 3) std::abort();
  }
  if (wpa_parse_network_id(text.data(), size) < -1) std::abort();
  int event = wpa_parse_event(text.data());
  if (event != 0 && (event < WIFI_EVENT_CONNECTED || event > WIFI_EVENT_TERMINATING)) std::abort();
  char ifname[16];
  if (wpa_parse_wireless_ifname(text.data(), ifname, sizeof ifname) == 0 &&
      !std::memchr(ifname, 0, sizeof ifname))
    std::abort();
  wpa_check_passphrase(3, text.data());
  return 0;
}
