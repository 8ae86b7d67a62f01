// Readers of wpa_supplicant replies and the wireless interface list (see
// app/wpa_parse.h). Every reader stays inside the bytes it is given.
#include "app/wpa_parse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Longest part of a line that is looked at, in bytes.
constexpr size_t kMaxLine = 512;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Next whitespace-separated word of `s` from `*pos`; false when none.
bool next_word(const std::string& s, size_t* pos, std::string* word) {
  size_t i = *pos;
  while (i < s.size() && is_blank(s[i])) ++i;
  if (i >= s.size()) return false;
  size_t j = i;
  while (j < s.size() && !is_blank(s[j])) ++j;
  *word = s.substr(i, j - i);
  *pos = j;
  return true;
}

bool parse_int(const std::string& w, int* out) {
  // Eleven characters is the length of "-2147483648". The whole word must be a number: "-57"
  // passes, "24x" does not.
  if (w.empty() || w.size() > 11) return false;
  char* end = nullptr;
  long v = std::strtol(w.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

// The supplicant prints SSIDs with these escapes; undoes them into `out`
// (at most size - 1 bytes, NUL-terminated).
void decode_ssid(const std::string& in, char* out, size_t size) {
  size_t n = 0;
  for (size_t i = 0; i < in.size() && n + 1 < size; ++i) {
    char c = in[i];
    // An escaped byte takes four characters: caf\xc3\xa9, 11 characters, becomes 5 bytes. A
    // backslash that starts no known escape is kept as it stands.
    if (c == '\\' && i + 1 < in.size()) {
      char e = in[i + 1];
      if (e == 'x' && i + 3 < in.size() && hex_value(in[i + 2]) >= 0 &&
          hex_value(in[i + 3]) >= 0) {
        c = static_cast<char>(hex_value(in[i + 2]) << 4 | hex_value(in[i + 3]));
        i += 3;
      } else if (e == '\\' || e == '"') {
        c = e;
        ++i;
      } else if (e == 'n' || e == 'r' || e == 't' || e == 'e') {
        c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\033';
        ++i;
      }
    }
    out[n++] = c;
  }
  out[n] = '\0';
}

// Cuts text that is too long and always terminates it. `size` must be at least 1.
void copy_text(const std::string& in, char* out, size_t size) {
  size_t n = in.size() < size ? in.size() : size - 1;
  std::memcpy(out, in.data(), n);
  out[n] = '\0';
}

struct EventText {
  const char* text;
  int event;
};
// The blank closing each text is part of the match, so a longer event name that merely begins the
// same way is not taken for one of these.
constexpr EventText kEvents[] = {
    {"CTRL-EVENT-CONNECTED ", WIFI_EVENT_CONNECTED},
    {"CTRL-EVENT-DISCONNECTED ", WIFI_EVENT_DISCONNECTED},
    {"CTRL-EVENT-SSID-REENABLED ", WIFI_EVENT_SSID_REENABLED},
    {"CTRL-EVENT-SSID-TEMP-DISABLED ", WIFI_EVENT_SSID_TEMP_DISABLED},
    {"CTRL-EVENT-SCAN-RESULTS ", WIFI_EVENT_SCAN_RESULTS},
    {"CTRL-EVENT-TERMINATING ", WIFI_EVENT_TERMINATING},
};

}  // namespace

// The first match wins, so a network offering both PSK and EAP counts as 3. Flags of just "[ESS]"
// match nothing and give 0, an open network.
int wpa_parse_security(const char* flags) {
  if (std::strstr(flags, "WPA-PSK") || std::strstr(flags, "WPA2-PSK")) return 3;
  if (std::strstr(flags, "WPA-EAP") || std::strstr(flags, "WPA2-EAP")) return 2;
  if (std::strstr(flags, "WEP")) return 1;
  if (std::strstr(flags, "WAPI-CERT")) return 4;
  if (std::strstr(flags, "WAPI-PSK")) return 5;
  return 0;
}

// Mixed ciphers are tested first: "[WPA-PSK-TKIP][WPA2-PSK-CCMP]" gives 2, CCMP alone 0, TKIP
// alone 1, neither 3.
int wpa_parse_alg(const char* flags) {
  bool ccmp = std::strstr(flags, "CCMP") != nullptr;
  bool tkip = std::strstr(flags, "TKIP") != nullptr;
  if (ccmp && tkip) return 2;
  if (ccmp) return 0;
  if (tkip) return 1;
  return 3;
}

// Reads one line of BSSID, frequency, level, flags and SSID. With 2412, -57, [ESS] and "net" after
// the BSSID it stores freq 2412, db -57, security 0, alg_type 3 and that SSID.
int wpa_parse_apinfo(const char* line, wifi_ap_info* out) {
  std::string s(line, strnlen(line, kMaxLine));
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  if (s.size() <= 24) return -1;
  // The header line ("bssid / frequency / ..."); an SSID may hold the same
  // words.
  size_t first = s.find_first_not_of(" \t");
  if (first != std::string::npos && s.compare(first, 5, "bssid") == 0) return -1;
  std::string bssid, freq, db, flags;
  size_t pos = 0;
  int f = 0, d = 0;
  if (!next_word(s, &pos, &bssid) || !next_word(s, &pos, &freq) || !parse_int(freq, &f) ||
      !next_word(s, &pos, &db) || !parse_int(db, &d) || !next_word(s, &pos, &flags))
    return -1;
  // Reached only when all four leading fields were read, so a rejected line leaves `out`
  // untouched.
  std::memset(out, 0, sizeof *out);
  copy_text(bssid, out->bssid, sizeof out->bssid);
  out->freq = f;
  out->db = d;
  // Fields are tab-separated: blanks after that tab belong to the SSID.
  if (pos < s.size() && s[pos] == '\t')
    ++pos;
  else
    while (pos < s.size() && is_blank(s[pos])) ++pos;
  // A hidden network has nothing after the flags; `pos` then equals the size, substr returns an
  // empty string and the SSID is empty.
  decode_ssid(s.substr(pos), out->ssid, sizeof out->ssid);
  out->security = wpa_parse_security(flags.c_str());
  out->alg_type = wpa_parse_alg(flags.c_str());
  return 0;
}

int wpa_parse_scan_results(const char* reply, size_t len, wifi_ap_list* list) {
  std::memset(list, 0, sizeof *list);
  size_t i = 0;
  while (i < len && list->num < WIFI_AP_MAX) {
    const void* nl = std::memchr(reply + i, '\n', len - i);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - reply) : len;
    // Only the copy is limited to kMaxLine. `i` still moves past the real line end, so the tail of
    // an overlong line is not read as another network.
    std::string line(reply + i, end - i < kMaxLine ? end - i : kMaxLine);
    line.resize(strnlen(line.c_str(), line.size()));
    // The count grows only for an accepted line, so the header or a damaged line leaves its slot
    // for the next one.
    if (wpa_parse_apinfo(line.c_str(), &list->ap[list->num]) == 0) ++list->num;
    i = end + 1;
  }
  return list->num;
}

int wpa_parse_network_id(const char* reply, size_t len) {
  // The decimal id (at most 9 digits) and a line end; "FAIL\n" and any other
  // text is a failure.
  if (len == 0 || len > 10) return -1;
  int id = 0;
  size_t digits = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = reply[i];
    // Nine digits give at most 999999999, which fits an int. "12\n" runs through 1 and 12 and
    // stops at the line end, which must be the last byte.
    if (c >= '0' && c <= '9' && digits < 9) {
      id = id * 10 + (c - '0');
      ++digits;
    } else if (c == '\n' && digits > 0 && i + 1 == len) {
      break;
    } else {
      return -1;
    }
  }
  return digits > 0 ? id : -1;
}

int wpa_parse_event(const char* msg) {
  // The event name opens the message, after its "<level>" prefix: the same
  // words further on (inside an SSID, say) are no event.
  if (msg[0] == '<') {
    const char* end = std::strchr(msg, '>');
    if (!end) return 0;
    msg = end + 1;
  }
  // Replies such as "PONG" and other supplicant messages stop here and count as no event.
  if (std::strncmp(msg, "CTRL-EVENT-", 11) != 0) return 0;
  for (const auto& e : kEvents)
    if (std::strncmp(msg, e.text, std::strlen(e.text)) == 0) return e.event;
  return 0;
}

// Takes the text before the first colon: the header lines of /proc/net/wireless have none, and "
// wlan0: 0000" gives "wlan0". Returns 1 when no name is found; a name too long for `out` is cut.
int wpa_parse_wireless_ifname(const char* text, char* out, size_t size) {
  const char* p = text;
  while (*p) {
    const char* nl = std::strchr(p, '\n');
    size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
    const char* colon = static_cast<const char*>(std::memchr(p, ':', n));
    if (colon) {
      const char* b = p;
      while (b < colon && is_blank(*b)) ++b;
      if (b == colon || size == 0) return 1;
      copy_text(std::string(b, static_cast<size_t>(colon - b)), out, size);
      return 0;
    }
    if (!nl) break;
    p = nl + 1;
  }
  return 1;
}

void wpa_hex(const unsigned char* data, size_t len, char* out, size_t size) {
  static const char digits[] = "0123456789abcdef";
  size_t n = 0;
  // Both digits of a byte and the terminator must fit, so output never ends in half a byte. For 32
  // bytes and size 65 the last pair starts at 62, and 64 is still below 65.
  for (size_t i = 0; i < len && n + 2 < size; ++i) {
    out[n++] = digits[data[i] >> 4];
    out[n++] = digits[data[i] & 15];
  }
  if (size) out[n] = '\0';
}

// 0 when the secret suits the security value. An open network needs none, so even a null pointer
// passes there.
int wpa_check_passphrase(int security, const char* secret) {
  if (security == 0) return 0;
  if (!secret) return -1;
  size_t len = std::strlen(secret);
  bool printable = true, hex = true;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(secret[i]);
    // Keeps control characters, line ends among them, out of the SET_NETWORK command the secret is
    // placed in.
    if (c < 0x20 || c > 0x7e) printable = false;
    if (hex_value(static_cast<char>(c)) < 0) hex = false;
  }
  // An empty secret leaves both flags true, so the length tests are what reject it.
  if (security == 3) return (printable && len >= 8 && len <= 63) || (hex && len == 64) ? 0 : -1;
  return printable && len > 0 ? 0 : -1;
}
