// Mount-table reader shared by every caller (see board/mount_table.h).
#include "board/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Undoes the table's octal escapes ("\040" blank, "\011" tab, "\012"
// newline, "\134" backslash); any other backslash stays as it is.
std::string unescape(const char* p, size_t n) {
  // The output is never longer than the input, since an escape turns four characters into one, so
  // reserving n bytes is enough.
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // n - i > 3 keeps all three digits inside the field, and a first digit of at most 3 keeps the
    // value within one byte (\377 is 255). For "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (p[i] == '\\' && n - i > 3 &&
        p[i + 1] >= '0' && p[i + 1] <= '3' && is_octal(p[i + 2]) && is_octal(p[i + 3])) {
      out += static_cast<char>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 + (p[i + 3] - '0'));
      // Skips the three digits; the loop's own ++i steps over the backslash.
      i += 3;
    } else {
      out += p[i];
    }
  }
  return out;
}

// The blank-separated fields of one line (escapes still in place).
struct Field {
  // Points into the caller's text without a terminator, so a Field is valid only while that text
  // lives.
  const char* p;
  size_t n;
};

std::vector<Field> split(const char* line, size_t len) {
  std::vector<Field> fields;
  size_t i = 0;
  while (i < len) {
    while (i < len && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < len && !is_blank(line[i])) ++i;
    // Blanks at the end of a line leave i == start, so no empty field is added.
    if (i > start) fields.push_back({line + start, i - start});
  }
  return fields;
}

// Fills *e and returns true only when the line has the fields its format needs; otherwise *e is
// left alone.
bool entry_of(const std::vector<Field>& f, MountTableFormat format, MountEntry* e) {
  if (format == MountTableFormat::kMounts) {
    if (f.size() < 3) return false;
    *e = {unescape(f[0].p, f[0].n), unescape(f[1].p, f[1].n), unescape(f[2].p, f[2].n)};
    return true;
  }
  // mountinfo: the optional fields end at a lone "-", after the sixth field.
  for (size_t i = 6; i + 2 < f.size(); ++i) {
    // In "36 35 98:0 / /mnt rw master:1 - ext4 /dev/sda1 rw" the dash is field 7, so the type is
    // field 8, the source field 9 and the mount point field 4. The loop bound ensures that both
    // fields after the dash exist.
    if (f[i].n == 1 && f[i].p[0] == '-') {
      *e = {unescape(f[i + 2].p, f[i + 2].n), unescape(f[4].p, f[4].n), unescape(f[i + 1].p, f[i + 1].n)};
      return true;
    }
  }
  return false;
}

// Keeps a lone "/", so the root still compares equal to itself.
std::string strip_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::vector<MountEntry> mount_table_parse(const char* text, size_t len, MountTableFormat format) {
  std::vector<MountEntry> table;
  if (text == nullptr) return table;
  if (len > kMountTableMaxBytes) len = kMountTableMaxBytes;
  size_t pos = 0;
  while (pos < len && table.size() < kMountTableMaxEntries) {
    size_t end = pos;
    while (end < len && text[end] != '\n') ++end;
    MountEntry e;
    // Lines without the needed fields, blank ones included, are skipped and do not count towards
    // the entry limit.
    if (entry_of(split(text + pos, end - pos), format, &e)) table.push_back(std::move(e));
    // Steps over the newline; after a last line without one, pos becomes len + 1 and the loop
    // ends.
    pos = end + 1;
  }
  return table;
}

// *out is replaced only on success; on failure it keeps its old content and errno tells why.
bool mount_table_read(const std::string& host_path, MountTableFormat format,
                      std::vector<MountEntry>* out) {
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Files under /proc report no size: read until the end or the limit.
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the read error is kept across it.
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The last chunk may overshoot the limit; mount_table_parse cuts the excess.
    if (text.size() >= kMountTableMaxBytes) break;
  }
  ::close(fd);
  *out = mount_table_parse(text.data(), text.size(), format);
  return true;
}

const MountEntry* mount_table_find(const std::vector<MountEntry>& table,
                                   const std::string& mount_point) {
  const std::string want = strip_slashes(mount_point);
  // The last match wins, because a later mount on the same point hides the earlier ones. The
  // result points into table and lasts only as long as its elements stay in place; nullptr means
  // no match.
  const MountEntry* found = nullptr;
  for (const MountEntry& e : table)
    if (strip_slashes(e.mount_point) == want) found = &e;
  return found;
}
