// File helpers of the simulated board services (key store, LEDs, door
// controller, credentials, watchdog): atomic replacement, whole-file reads,
// one-line appends and the monotonic time stamp of the sim logs. Internal to
// board/services.
#pragma once

#include <sys/types.h>

#include <string>

namespace board::sim {

// Creates `dir` and its parents (mode 0755); true when it exists afterwards.
bool make_dirs(const std::string& dir);
// Replaces `host_path` with the bytes through a temporary file and rename();
// the file gets exactly `mode`. Creates the parent directory.
bool write_file_atomic(const std::string& host_path, const void* data, size_t len, mode_t mode);
// Puts `text` into `host_path` (mode 0644, created with its directory) only
// when the file does not already hold exactly that; no fsync (these files
// stand for sysfs attributes and LEDs, not for storage). True when the file
// holds `text` afterwards.
bool write_file_if_changed(const std::string& host_path, const std::string& text);
// Reads at most `max` bytes; false when the file cannot be opened or read or
// is larger than `max` (then *too_big is set when given).
bool read_file(const std::string& host_path, std::string* out, size_t max,
               bool* too_big = nullptr);
// Appends `line` and a newline in one write (O_APPEND), creating the file.
bool append_line(const std::string& host_path, const std::string& line);
// Board monotonic time as "<s>.<ms>" (three decimals).
std::string mono_stamp();
// A plain name: [A-Za-z0-9_.-]{1,64}, not "." or "..".
bool plain_name(const char* name);

}  // namespace board::sim
