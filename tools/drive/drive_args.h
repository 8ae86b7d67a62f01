// Strict readers of the drivers' option values (mpp_video, venc_encode): a
// value is taken only when the whole text is a number (or a WxH size) in
// the range the driver can use, so that "--fps abc", "--fps 0" and
// "--size 1280x720x" are refused instead of being read as something else.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace drive {

// "WxH" with both sides in 1..max.
inline bool parse_size(const std::string& s, int max, int* w, int* h) {
  char x = 0;
  long a = 0, b = 0;
  std::istringstream in(s);
  if (!(in >> a >> x >> b) || x != 'x' || in.peek() != EOF) return false;
  if (s.find_first_of("+- ") != std::string::npos) return false;
  if (a < 1 || b < 1 || a > max || b > max) return false;
  *w = static_cast<int>(a);
  *h = static_cast<int>(b);
  return true;
}

// A decimal integer in lo..hi.
inline bool parse_int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

template <typename T>
bool parse_int_as(const char* s, long lo, long hi, T* out) {
  long v = 0;
  if (!parse_int(s, lo, hi, &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

// A finite number above `above`.
inline bool parse_double(const char* s, double above, double* out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !std::isfinite(v) || v <= above) return false;
  *out = v;
  return true;
}

// What an option's reader made of its value.
enum class Take { Ok, Bad, Unknown };

inline Take taken(bool ok) { return ok ? Take::Ok : Take::Bad; }

// Walks the "--name value" pairs of argv with `take(name, value)`: 0 when
// every pair was taken, -1 for --help (or -h) after printing `usage` on
// standard output, else 2 after a message on
// standard error (prefixed "prog: ") for a name without a value, an unknown
// name (followed by `usage`) or a value the reader refused.
template <typename F>
int read_options(const char* prog, const char* usage, int argc, char** argv, F take) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(usage, stdout);
      return -1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", prog, name.c_str());
      return 2;
    }
    const char* value = argv[++i];
    const Take t = take(name, value);
    if (t == Take::Unknown) {
      std::fprintf(stderr, "%s: unknown option %s\n%s", prog, name.c_str(), usage);
      return 2;
    }
    if (t == Take::Bad) {
      std::fprintf(stderr, "%s: bad value for %s: %s\n", prog, name.c_str(), value);
      return 2;
    }
  }
  return 0;
}

}  // namespace drive
