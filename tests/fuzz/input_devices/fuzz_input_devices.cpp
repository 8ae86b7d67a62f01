// Fuzz target of the input device list ("/proc/bus/input/devices") that
// key input reads to find its event node.
#include <cstdlib>

#include "app/key.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);  // exact bounds: no terminator
  int n = KeyEvent_event_number(text.empty() ? "" : text.data(), size);
  if (n < -1 || n > 1024) std::abort();
  return 0;
}
