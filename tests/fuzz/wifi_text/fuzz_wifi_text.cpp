// Fuzz target of the Wi-Fi module's text readers: the input is the Wi-Fi
// MAC address file (its first line) and the output of "iwconfig wlan0".
// The SSID must come out terminated, "Homevista-" and six hex digits.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/wifi_proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string line = text.substr(0, text.find('\n'));
  char ssid[32];
  std::memset(ssid, 'x', sizeof ssid);
  if (Wifi_ap_ssid_from_mac(line.c_str(), ssid, sizeof ssid) == 0) {
    if (std::memchr(ssid, '\0', sizeof ssid) == nullptr) std::abort();
    if (std::strlen(ssid) != 16 || std::strncmp(ssid, "Homevista-", 10) != 0) std::abort();
    for (int i = 10; i < 16; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(ssid[i]))) std::abort();
  }
  int level = Wifi_signal_parse(text.c_str());
  if (level < -1000 || level > 1000) std::abort();
  return 0;
}
