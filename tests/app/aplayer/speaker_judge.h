// Judging what reached the simulated speaker: the PCM of its WAV (through
// sox), the dominant frequency of a stretch (a Goertzel scan), the span of
// sound, the longest silence inside it, spectral power at one frequency.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command_output.h"

namespace speaker {

inline std::string q(const std::string& s) { return "'" + s + "'"; }

// Mono 16-bit samples of a WAV at its own rate.
inline std::vector<int16_t> samples(const std::string& wav) {
  const std::string raw = command_output("sox " + q(wav) + " -t s16 -c 1 - 2>/dev/null");
  std::vector<int16_t> s(raw.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

inline double power_at(const std::vector<int16_t>& s, size_t from, size_t len, double hz, int rate) {
  const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
  double a = 0, b = 0;
  for (size_t i = from; i < from + len && i < s.size(); ++i) {
    const double x = s[i] - 0.0 + c * a - b;
    b = a;
    a = x;
  }
  return (a * a + b * b - c * a * b) / double(len * len);
}

// The strongest frequency (10 Hz steps) of `len` samples from `from`.
inline int dominant_hz(const std::vector<int16_t>& s, size_t from, size_t len, int rate = 8000) {
  int best = 0;
  double top = -1;
  for (int hz = 50; hz < rate / 2; hz += 10) {
    const double p = power_at(s, from, len, hz, rate);
    if (p > top) top = p, best = hz;
  }
  return best;
}

// Windows of `win` samples whose peak reaches `level` count as sound.
struct Span {
  size_t first = 0, last = 0;  // samples: first sound, end of the last
  size_t longest_gap = 0;      // samples of the longest silence inside
  bool any = false;
};
inline Span sound_span(const std::vector<int16_t>& s, size_t win = 20, int level = 200) {
  Span sp;
  size_t gap = 0;
  for (size_t at = 0; at + win <= s.size(); at += win) {
    int peak = 0;
    for (size_t i = at; i < at + win; ++i) peak = std::max(peak, std::abs(int(s[i])));
    if (peak >= level) {
      if (!sp.any) sp.first = at;
      else sp.longest_gap = std::max(sp.longest_gap, gap);
      sp.any = true;
      sp.last = at + win;
      gap = 0;
    } else if (sp.any) {
      gap += win;
    }
  }
  return sp;
}

inline double rms(const std::vector<int16_t>& s, size_t from, size_t len) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < from + len && i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}

}  // namespace speaker
