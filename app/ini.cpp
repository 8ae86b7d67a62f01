// INI file reader and writer.
#include "app/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/log.h"

#define LOG_TAG "config"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)
#define LOGW(...) APP_LOGW(LOG_TAG, __VA_ARGS__)
#define LOGE(...) APP_LOGE(LOG_TAG, __VA_ARGS__)

namespace {

constexpr int kSectionSlots = 16;
constexpr int kSectionGrow = 8;
constexpr int kEntrySlots = 64;
constexpr int kEntryGrow = 32;
constexpr int kLinePiece = 1024;  // fgets buffer: at most 1023 characters a piece

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the file into line pieces. Returns 0 at end of file, -5 on a read
// error (the pieces read so far are kept).
int read_lines(FILE* f, std::vector<std::string>* lines) {
  char buf[kLinePiece];
  while (std::fgets(buf, sizeof(buf), f) != nullptr) {
    size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
    lines->emplace_back(buf, n);
  }
  return std::ferror(f) ? ETC_FILEIOFAILED : ETC_OK;
}

// Section name of a header line (the text after '[' and blanks, up to '#',
// ';' or ']'); `p` points at the '['.
std::string header_name(const char* p) {
  ++p;
  while (is_blank(*p)) ++p;
  const char* end = p;
  while (*end != '\0' && *end != '#' && *end != ';' && *end != ']' && *end != '\n') ++end;
  return std::string(p, end);
}

void add_entry(EtcSection* sect, std::string key, std::string value) {
  if (sect->key_nr >= sect->key_max) sect->key_max += kEntryGrow;
  sect->keys.push_back(std::move(key));
  sect->values.push_back(std::move(value));
  ++sect->key_nr;
}

// Entry line: key up to '=', '#', ';' or the end, trailing blanks removed;
// the value is everything after the '=' unchanged.
void parse_entry(EtcSection* sect, const char* p) {
  const char* end = p;
  while (*end != '\0' && *end != '=' && *end != '#' && *end != ';') ++end;
  const char* kend = end;
  while (kend > p && is_blank(kend[-1])) --kend;
  std::string value;
  if (*end == '=') value.assign(end + 1);
  add_entry(sect, std::string(p, kend), std::move(value));
}

// Reads one section starting at line `*pos`. 0 when a section was read
// (its end is the next header or the end of the lines), -2 when no header
// was left.
int read_section(const std::vector<std::string>& lines, size_t* pos, EtcSection* sect) {
  *sect = EtcSection{};
  bool named = false;
  for (; *pos < lines.size(); ++*pos) {
    const char* p = lines[*pos].c_str();
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == '#' || *p == ';') continue;
    if (*p == '[') {
      if (named) return ETC_OK;  // next section starts here
      sect->name = header_name(p);
      sect->key_max = kEntrySlots;
      named = true;
      continue;
    }
    if (!named) continue;  // entries before the first header are ignored
    parse_entry(sect, p);
  }
  return named ? ETC_OK : ETC_SECTIONNOTFOUND;
}

const EtcSection* find_section(const EtcFile* etc, const char* name) {
  for (const EtcSection& s : etc->sections)
    if (s.name == name) return &s;
  return nullptr;
}

int find_key(const EtcSection* sect, const char* key) {
  for (int i = 0; i < sect->key_nr; ++i)
    if (sect->keys[i] == key) return i;
  return -1;
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

EtcFile* etc_load(const char* path) {
  auto etc = std::make_unique<EtcFile>();
  etc->sect_max = kSectionSlots;
  if (path == nullptr) return etc.release();

  FilePtr f(std::fopen(path, "r"));
  if (!f) return nullptr;
  std::vector<std::string> lines;
  read_lines(f.get(), &lines);  // a read error keeps what was read

  size_t pos = 0;
  for (;;) {
    EtcSection sect;
    if (read_section(lines, &pos, &sect) != ETC_OK) break;
    if (etc->sect_nr >= etc->sect_max) etc->sect_max += kSectionGrow;
    etc->sections.push_back(std::move(sect));
    ++etc->sect_nr;
  }
  return etc.release();
}

int etc_save(const EtcFile* etc, const char* path) {
  if (etc == nullptr) return ETC_INVALIDOBJ;
  if (path == nullptr) return ETC_FILEIOFAILED;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ETC_FILEIOFAILED;

  // Build the text first, then write it in one go: every write, the sync
  // and the close are checked so that a partly written file is reported.
  std::string text;
  for (const EtcSection& s : etc->sections) {
    if (s.name.empty()) continue;
    text += "[" + s.name + "]\n";
    for (int i = 0; i < s.key_nr; ++i) text += s.keys[i] + "=" + s.values[i] + "\n";
    text += "\n";
  }
  bool ok = write_all(fd, text);
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  return ok ? ETC_OK : ETC_FILEIOFAILED;
}

int etc_free(EtcFile* etc) {
  if (etc == nullptr) return ETC_FILENOTFOUND;
  delete etc;
  return ETC_OK;
}

int etc_get_string(const EtcFile* etc, const char* section, const char* key, char* buf,
                   int size) {
  if (etc == nullptr || buf == nullptr || size <= 0) return ETC_FILENOTFOUND;
  if (section == nullptr || key == nullptr) return ETC_FILENOTFOUND;
  const EtcSection* sect = find_section(etc, section);
  if (sect == nullptr) return ETC_SECTIONNOTFOUND;
  int i = find_key(sect, key);
  if (i < 0) return ETC_KEYNOTFOUND;
  // Always terminated: a value as long as the buffer or longer is cut to
  // size - 1 characters.
  const std::string& v = sect->values[i];
  size_t n = std::min(v.size(), static_cast<size_t>(size - 1));
  std::memset(buf, 0, static_cast<size_t>(size));
  std::memcpy(buf, v.data(), n);
  return ETC_OK;
}

int etc_get_int(const EtcFile* etc, const char* section, const char* key, int* value) {
  if (value == nullptr) return ETC_FILENOTFOUND;
  char buf[128];
  int ret = etc_get_string(etc, section, key, buf, sizeof(buf));
  if (ret != ETC_OK) return ret;
  errno = 0;
  long long v = std::strtoll(buf, nullptr, 0);
  bool range = errno == ERANGE;
  if (v > INT_MAX) {
    v = INT_MAX;
    range = true;
  } else if (v < INT_MIN) {
    v = INT_MIN;
    range = true;
  }
  *value = static_cast<int>(v);
  return range ? ETC_INTCONV : ETC_OK;
}

int etc_set_string(EtcFile* etc, const char* section, const char* key, const char* value) {
  if (etc == nullptr || value == nullptr || section == nullptr || key == nullptr)
    return ETC_FILENOTFOUND;
  if (etc->sect_max <= 0) return ETC_READONLYOBJ;
  EtcSection* sect = const_cast<EtcSection*>(find_section(etc, section));
  if (sect == nullptr) {
    if (etc->sect_nr >= etc->sect_max) etc->sect_max += kSectionGrow;
    EtcSection s;
    s.name = section;
    s.key_max = kEntrySlots;
    etc->sections.push_back(std::move(s));
    ++etc->sect_nr;
    sect = &etc->sections.back();
  }
  if (sect->key_max <= 0) return ETC_READONLYOBJ;
  int i = find_key(sect, key);
  if (i >= 0) {
    sect->values[i] = value;
    return ETC_OK;
  }
  add_entry(sect, key, value);
  return ETC_OK;
}

const char* etc_strerror(int code) {
  thread_local char buf[128];
  const char* text = nullptr;
  switch (code) {
    case ETC_OK: text = "success"; break;
    case ETC_FILENOTFOUND: text = "The etc file not found"; break;
    case ETC_SECTIONNOTFOUND: text = "The section not found"; break;
    case ETC_KEYNOTFOUND: text = "The key not found"; break;
    case ETC_TMPFILEFAILED: text = "Create tmpfile failed"; break;
    case ETC_FILEIOFAILED: text = "IO operation failed to etc file"; break;
    case ETC_INTCONV: text = "Convert the value string to an integer failed"; break;
    case ETC_INVALIDOBJ: text = "Invalid object to etc file"; break;
    case ETC_READONLYOBJ: text = "Read only to etc file"; break;
    default: std::snprintf(buf, sizeof(buf), "Unkown error code %d", code); return buf;
  }
  std::snprintf(buf, sizeof(buf), "%s", text);
  return buf;
}

int SetStringToEtc(EtcFile* etc, const char* section, const char* key, const char* value) {
  if (etc == nullptr) return ETC_INVALIDOBJ;
  if (section == nullptr || key == nullptr || value == nullptr) {
    LOGE("NULL pointer");
    return ETC_INVALIDOBJ;
  }
  int ret = etc_set_string(etc, section, key, value);
  if (ret != ETC_OK) LOGE("set %s->%s failed:%s\n", section, key, etc_strerror(ret));
  return ret;
}

int setValueToEtc(EtcFile* etc, const char* section, const char* key, long value) {
  if (etc == nullptr) return ETC_INVALIDOBJ;
  if (section == nullptr || key == nullptr) {
    LOGE("NULL pointer");
    return ETC_INVALIDOBJ;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%ld", value);
  int ret = etc_set_string(etc, section, key, text);
  if (ret != ETC_OK) LOGE("get %s->%s failed:%s\n", section, key, etc_strerror(ret));
  return ret;
}
