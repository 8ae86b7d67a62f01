// Fuzz target of the card's licence files: the input becomes the
// single-record file, the queue file or both; after a successful take the
// store must hold credentials that read back.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "board/kxuuid.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::board_root({"/mnt/sdcard", "/keystore"});
  const std::string single = root + "/mnt/sdcard/kavo_license.lic";
  const std::string queue = root + "/mnt/sdcard/kavo_license_queue.lic";
  const std::string store = root + "/keystore/kxuuid";
  ::unlink(single.c_str());
  ::unlink(queue.c_str());
  ::unlink(store.c_str());

  fuzz::Cursor in(data, size);
  uint8_t which = in.byte() % 3;  // 0 single, 1 queue, 2 both
  if (which == 2) {
    std::string first = in.bytes(in.u32() % (in.left() + 1));
    fuzz::write_file(single, first.data(), first.size());
  }
  std::string text = in.rest();
  fuzz::write_file(which == 1 || which == 2 ? queue : single, text.data(), text.size());

  int rc = uuid_queue_write(0);
  if (rc != 0 && rc != -1 && rc != -2) std::abort();
  char uuid[KXUUID_LEN], key[KXUUID_LEN], pid[KXUUID_LEN];
  int got = uuid_read(uuid, key, pid);
  if (rc == 0 && got != 0) std::abort();  // taken credentials are stored
  if (got == 0 && (std::strlen(uuid) == 0 || std::strlen(uuid) >= KXUUID_LEN ||
                   std::strchr(uuid, ',') != nullptr || std::strlen(key) == 0))
    std::abort();
  return 0;
}
