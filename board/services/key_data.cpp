// Key storage of the simulated board: one file per entry under
// "<root>/keystore".
#include "board/key_data.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "board/path.h"
#include "sim_files.h"

namespace {
// Stores and fetches small named byte strings, one file each. Both calls check the name and
// arguments before building a path here, then leave the file work to the sim helpers and turn
// their failures into KEY_DATA codes.
std::string entry_path(const char* name) { return board_path(std::string("/keystore/") + name); }
}  // namespace

extern "C" int key_data_read(const char* name, char* buf, int capacity, int* len) {
  if (!board::sim::plain_name(name) || buf == nullptr || len == nullptr || capacity < 0)
    return KEY_DATA_EINVAL;
  std::string bytes;
  bool too_big = false;
  std::string path = entry_path(name);
  if (!board::sim::read_file(path, &bytes, KEY_DATA_MAX, &too_big)) {
    if (too_big) return KEY_DATA_E2BIG;
    return access(path.c_str(), F_OK) == 0 ? KEY_DATA_EIO : KEY_DATA_ENOENT;
  }
  // The entry is within KEY_DATA_MAX but may still exceed the caller's buffer; nothing is copied
  // then and *len stays untouched. No terminator is added on success.
  if (bytes.size() > static_cast<size_t>(capacity)) return KEY_DATA_E2BIG;
  std::memcpy(buf, bytes.data(), bytes.size());
  *len = static_cast<int>(bytes.size());
  return KEY_DATA_OK;
}

extern "C" int key_data_write(const char* name, const char* data, int len) {
  if (!board::sim::plain_name(name) || len < 0 || (data == nullptr && len > 0))
    return KEY_DATA_EINVAL;
  if (len > KEY_DATA_MAX) return KEY_DATA_E2BIG;
  // A null `data` with length 0 gets here and stands for an empty entry.
  if (!board::sim::write_file_atomic(entry_path(name), data, static_cast<size_t>(len), 0600))
    return KEY_DATA_EIO;
  return KEY_DATA_OK;
}
