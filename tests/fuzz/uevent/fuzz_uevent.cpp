// Fuzz target of the uevent classifier: the input is one netlink uevent
// message (NUL-separated fields, as the event server receives it).
#include "app/mount_event.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text = fuzz::as_text(data, size);
  int kind = Event_check(text.data());
  if (kind < EVENT_NONE || kind > EVENT_TF_REMOVE) std::abort();
  return 0;
}
