// Credential library of the simulated board: the store
// "<root>/keystore/kxuuid" (mode 0600) and the card's license files.
#include "board/kxuuid.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/path.h"
#include "sim_files.h"

namespace {

// Reads, writes and imports one set of credentials. The store is a text file of key=value lines
// that load_store() and save_store() handle, while license files hold comma-separated records that
// parse_record() takes apart. Both forms go through valid() before use. An import tries the
// single-record file first and then the queue, where it marks the record it takes.
constexpr size_t kMaxValue = KXUUID_LEN - 1;
constexpr size_t kMaxFile = 1 << 20;

struct Credentials {
  std::string uuid, authkey, pid;
};

// '=' and ',' separate fields in the store and the license records, and a line break ends a line,
// so none may occur in a value. Spaces, control characters and non-ASCII bytes are refused too.
// The size limit leaves room for the terminator in a KXUUID_LEN buffer.
bool value_ok(const std::string& v, bool may_be_empty) {
  if (v.empty()) return may_be_empty;
  if (v.size() > kMaxValue) return false;
  for (unsigned char c : v)
    if (c <= ' ' || c >= 0x7f || c == '=' || c == ',') return false;
  return true;
}

bool valid(const Credentials& c) {
  return value_ok(c.uuid, false) && value_ok(c.authkey, false) && value_ok(c.pid, true);
}

std::string store_path() { return board_path("/keystore/kxuuid"); }

// Accepts LF and CRLF. Empty lines inside the text are kept, so indexes match the file's lines,
// but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool load_store(Credentials* out) {
  std::string text;
  if (!board::sim::read_file(store_path(), &text, 4096)) return false;
  Credentials c;
  int seen = 0;
  for (const std::string& line : split_lines(text)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "uuid") c.uuid = value, seen |= 1;
    else if (key == "authkey") c.authkey = value, seen |= 2;
    else if (key == "pid") c.pid = value, seen |= 4;
  }
  // The bits 1, 2 and 4 add up to 7 only when all three keys were found. The pid line must be
  // there even if its value is empty, which is how save_store() writes it.
  if (seen != 7 || !valid(c)) return false;
  *out = c;
  return true;
}

bool save_store(const Credentials& c) {
  std::string text = "uuid=" + c.uuid + "\nauthkey=" + c.authkey + "\npid=" + c.pid + "\n";
  return board::sim::write_file_atomic(store_path(), text.data(), text.size(), 0600);
}

// "<uuid>,<authkey>[,<pid>]"
bool parse_record(const std::string& line, Credentials* out) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    parts.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // "u,k" and "u,k," both pass with an empty pid; "u" alone and "u,k,p,x" are refused.
  if (parts.size() < 2 || parts.size() > 3) return false;
  Credentials c{parts[0], parts[1], parts.size() == 3 ? parts[2] : std::string()};
  if (!valid(c)) return false;
  *out = c;
  return true;
}

bool ignorable(const std::string& line) { return line.empty() || line[0] == '#'; }

// The file must hold exactly one record besides comments and empty lines; with two, nothing is
// stored.
int take_single(const std::string& text) {
  Credentials c;
  int records = 0;
  for (const std::string& line : split_lines(text)) {
    if (ignorable(line)) continue;
    if (!parse_record(line, &c)) return -1;
    ++records;
  }
  if (records != 1) return -1;
  return save_store(c) ? 0 : -1;
}

int take_from_queue(const std::string& path, const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  int chosen = -1;
  Credentials c, pick;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (ignorable(line)) continue;
    bool taken = line[0] == '-';
    // Marked records and those after the chosen one are parsed as well, so one malformed line
    // stops the import before anything is written.
    if (!parse_record(taken ? line.substr(1) : line, &c)) return -1;
    if (!taken && chosen < 0) {
      chosen = static_cast<int>(i);
      pick = c;
    }
  }
  // -2 tells a queue with no unused record from the other failures, which give -1.
  if (chosen < 0) return -2;
  // Mark the record first: a record is never handed to two devices, even
  // when the store write below fails.
  lines[static_cast<size_t>(chosen)] = "-" + lines[static_cast<size_t>(chosen)];
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  if (!board::sim::write_file_atomic(path, out.data(), out.size(), 0600)) return -1;
  return save_store(pick) ? 0 : -1;
}

// Copies the terminator too. The caller's buffer needs KXUUID_LEN bytes, the most that valid()
// lets through.
void copy_out(char* dst, const std::string& v) {
  if (dst == nullptr) return;
  std::memcpy(dst, v.c_str(), v.size() + 1);
}

}  // namespace

extern "C" int uuid_read(char* uuid, char* authkey, char* pid) {
  if (uuid == nullptr || authkey == nullptr) return -1;
  Credentials c;
  if (!load_store(&c)) return -1;
  copy_out(uuid, c.uuid);
  copy_out(authkey, c.authkey);
  copy_out(pid, c.pid);
  return 0;
}

extern "C" int uuid_write(const char* uuid, const char* authkey, const char* pid) {
  if (uuid == nullptr || authkey == nullptr) return -1;
  Credentials c{uuid, authkey, ""};
  if (pid != nullptr) {
    c.pid = pid;
  } else {
    Credentials old;
    // A null pid keeps the stored one, or leaves it empty when no valid store exists. An empty
    // string clears it.
    if (load_store(&old)) c.pid = old.pid;
  }
  if (!valid(c)) return -1;
  return save_store(c) ? 0 : -1;
}

extern "C" int uuid_queue_write(int /*reserved*/) {
  std::string text;
  std::string single = board_path("/mnt/sdcard/kavo_license.lic");
  // Once the single file is read, its result is final: a bad record there does not fall back to
  // the queue.
  if (board::sim::read_file(single, &text, kMaxFile)) return take_single(text);
  std::string queue = board_path("/mnt/sdcard/kavo_license_queue.lic");
  if (board::sim::read_file(queue, &text, kMaxFile)) return take_from_queue(queue, text);
  return -1;
}
