// Helpers of the bit-exactness guards of the simulated engine's slice
// coders (H.264 and H.265): a 64-bit FNV-1a hash of everything a coder
// puts out, and an integer-only test scene (so that the recorded values do
// not depend on a math library).
#pragma once

#include <cstdint>
#include <vector>

#include "../../board/sim/engine/engine_picture.h"

namespace golden {

// FNV-1a, 64 bit: enough to tell two outputs apart.
class Hash {
 public:
  void add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      h_ ^= p[i];
      h_ *= 1099511628211ull;
    }
  }
  template <typename T>
  void add_value(T v) {
    add(&v, sizeof v);
  }
  template <typename... T>
  void add_values(T... v) {
    (add_value(v), ...);
  }
  // The planes of a picture the coder wrote.
  template <typename P>
  void add_planes(const P& pic) {
    add(pic.y.data(), pic.y.size());
    add(pic.uv.data(), pic.uv.size());
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

inline uint32_t mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 73856093u ^ b * 19349663u ^ c * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

// Picture t of the scene: a noisy checkerboard panning right 3 pixels a
// picture, a flat band (ties in the motion search), a square moving down
// and right, and a little noise that changes every picture. The planes
// cover the size rounded up to 16.
struct Scene {
  int w, h, w16, h16;
  std::vector<uint8_t> y, uv;
  Scene(int width, int height, int t)
      : w(width), h(height), w16((width + 15) & ~15), h16((height + 15) & ~15),
        y(static_cast<size_t>(w16) * h16), uv(static_cast<size_t>(w16) * h16 / 2) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const int xs = c + 1000 - 3 * t;
        int v = (((xs >> 3) + (r >> 3)) & 1) ? 160 : 70;
        v += static_cast<int>(mix(static_cast<uint32_t>(xs), static_cast<uint32_t>(r), 0) & 15) - 8;
        v += (mix(static_cast<uint32_t>(c), static_cast<uint32_t>(r), static_cast<uint32_t>(t) + 1) & 7) == 0;
        if (r >= h / 3 && r < h / 3 + 64) v = 90;
        if (c >= w / 4 + 5 * t && c < w / 4 + 5 * t + 64 && r >= h / 6 + 2 * t && r < h / 6 + 2 * t + 64)
          v = 230 - ((c + r) & 31);
        y[static_cast<size_t>(r) * w16 + c] = static_cast<uint8_t>(v);
      }
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        uv[static_cast<size_t>(r) * w16 + 2 * c] = static_cast<uint8_t>(112 + ((c + t) & 31));
        uv[static_cast<size_t>(r) * w16 + 2 * c + 1] = static_cast<uint8_t>(120 + ((r >> 1) & 15));
      }
  }
  board::sim::EnginePicture view() { return board::sim::EnginePicture{y.data(), w16, uv.data(), w16, w, h}; }
};

}  // namespace golden
