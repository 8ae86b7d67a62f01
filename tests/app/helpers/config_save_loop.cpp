// Test helper: loads the configuration under BELLCAM_ROOT and saves changed
// settings in an endless loop, so that a test can kill it at any moment.
#include <cstdio>

#include "app/config.h"

int main() {
  if (Config_para_init() != 0) return 2;
  for (int i = 0;; ++i) {
    Config_para_update([i](ConfigPara& c) {
      c.door.ring_vol = i % 11;
      std::snprintf(c.network.alias, sizeof(c.network.alias), "loop-%d", i);
    });
    if (Config_para_save() != 0) return 3;
  }
}
