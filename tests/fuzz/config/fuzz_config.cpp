// Fuzz target of the device configuration loader: the input is the
// configuration file on the flash, with the matching digest file, so the
// loader takes it as it is; every setting must come out terminated.
#include <cstdlib>
#include <cstring>

#include "app/config.h"
#include "app/utils.h"
#include "fuzz_support.h"

namespace {

template <size_t... N>
void check_text(const char (&... field)[N]) {
  if (((std::memchr(field, '\0', N) == nullptr) || ...)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::board_root({"/mnt/UDISK", "/usr/res/config"});
  fuzz::write_file(root + CONFIG_FILE_PATH, data, size);
  char digest[33];
  md5_buffer(data, size, digest);
  fuzz::write_file(root + CONFIG_MD5_PATH, digest, 32);

  if (Config_para_init() != 0) std::abort();  // a digest-matching file always loads
  ConfigPara c;
  Config_para_copy(&c);
  check_text(c.system.version, c.system.device_name, c.network.alias, c.network.device,
             c.network.net_type, c.network.ip_addr, c.network.netmask, c.network.broadcast,
             c.network.multicast, c.network.gateway, c.network.wifi_ap_ssid, c.event.event_key);
  Config_para_changed(0);
  return 0;
}
