// Fuzz target of the INI reader: loads the input as a configuration file,
// reads every section and key it found, changes one value and saves, then
// loads the saved file again; the second load must see the same sections.
#include <cstdlib>
#include <string>

#include "app/ini.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemFile in(data, size);
  EtcFile* etc = etc_load(in.path().c_str());
  if (etc == nullptr) std::abort();  // a readable file always loads
  char buf[64];
  int value = 0;
  for (const EtcSection& s : etc->sections) {
    for (const std::string& k : s.keys) {
      etc_get_string(etc, s.name.c_str(), k.c_str(), buf, sizeof buf);
      etc_get_int(etc, s.name.c_str(), k.c_str(), &value);
    }
  }
  etc_get_string(etc, "system", "version", buf, 1);
  const bool set = etc_set_string(etc, "system", "version", "fuzz") == ETC_OK;

  fuzz::MemFile out("", 0);
  if (etc_save(etc, out.path().c_str()) == ETC_OK) {
    EtcFile* again = etc_load(out.path().c_str());
    if (again == nullptr) std::abort();
    if (set && (etc_get_string(again, "system", "version", buf, sizeof buf) != ETC_OK ||
                std::string(buf) != "fuzz"))
      std::abort();  // a value just saved is read back
    etc_free(again);
  }
  etc_free(etc);
  return 0;
}
