// System utility library of the simulated board: LEDs and sysfs values.
// Like the kernel's attribute files, a node is rewritten only when its value
// changes and never synced: a device that polls writes nothing.
#include "board/sysutil.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/path.h"
#include "door_ctrl.h"
#include "sim_files.h"

namespace {

// Absolute sysfs path without "." or ".." components.
bool sysfs_path_ok(const char* path) {
  if (path == nullptr) return false;
  std::string p(path);
  if (p.compare(0, 5, "/sys/") != 0) return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

int read_node(const char* path) {
  if (!sysfs_path_ok(path)) return -1;
  int value = 0;
  if (board::door::is_node(path) && board::door::on_read(path, &value)) return value;
  std::string text;
  if (!board::sim::read_file(board_path(path), &text, 4096) || text.empty()) return -1;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return -1;
  return static_cast<int>(v);
}

}  // namespace

extern "C" int system_set_led(const char* name, int a, int b, int c) {
  if (!board::sim::plain_name(name)) return -1;
  std::string text;
  if (c == 1) {
    if (a <= 0 || b <= 0) return -1;
    text = "blink " + std::to_string(a) + " " + std::to_string(b);
  } else if (c == 0 && b == 0 && (a == 0 || a == 1)) {
    text = a ? "on" : "off";
  } else {
    return -1;
  }
  std::string path = board_path(std::string("/run/led/") + name);
  return board::sim::write_file_if_changed(path, text) ? 0 : -1;
}

extern "C" int note_value_set(const char* path, int value) {
  if (!sysfs_path_ok(path)) return -1;
  std::string text = std::to_string(value) + "\n";
  bool ok = board::sim::write_file_if_changed(board_path(path), text);
  if (board::door::is_node(path)) board::door::on_write(path, value);
  return ok ? 0 : -1;
}

extern "C" int note_value_get(const char* path, int /*flag*/) { return read_node(path); }

extern "C" int note_value_get2(const char* path) { return read_node(path); }
