// Scenes for the motion tests of the simulated engine's slice coders: a
// window panning over a fixed, non-repeating texture, so that the true
// motion of every block is known (the pan step), and a helper that counts
// how many inner blocks found it.
#pragma once

#include <cstdint>
#include <cmath>
#include <cstdlib>

#include "test_sim_h264_util.h"

namespace motiontest {

using h264test::OwnedPicture;

// Texture sample at absolute position (x, y): waves of several sizes and
// directions with incommensurate periods plus a faint hashed grain, like a
// textured wall: no shifted copy of a block matches but the right one.
inline int texture(int x, int y) {
  uint32_t h = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  const double v = 128 + 30 * std::sin(0.11 * x + 0.07 * y) + 25 * std::sin(0.05 * x - 0.13 * y + 1) +
                   20 * std::sin(0.23 * x + 0.19 * y) + 12 * std::sin(0.37 * x - 0.29 * y);
  return static_cast<int>(v) + static_cast<int>(h & 7) - 4;
}

// Picture `frame` of a pan by (dx, dy) samples per picture: picture t shows
// the texture from (t * dx, t * dy), so block content of picture t sits
// (dx, dy) further in picture t - 1.
inline OwnedPicture pan(int w, int hgt, int frame, int dx, int dy) {
  OwnedPicture p(w, hgt);
  const int ox = 64 + frame * dx, oy = 64 + frame * dy;
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c) p.y[static_cast<size_t>(r) * p.w16 + c] = static_cast<uint8_t>(texture(c + ox, r + oy));
  for (int r = 0; r < (hgt + 1) / 2; ++r)
    for (int c = 0; c < (w + 1) / 2; ++c) {
      // Smooth chroma moving with luma: odd steps put it at half-sample
      // positions, which the chroma filters interpolate closely.
      const double ax = 2 * c + ox, ay = 2 * r + oy;
      p.uv[static_cast<size_t>(r) * p.w16 + 2 * c] = static_cast<uint8_t>(128 + 40 * std::sin(ax * 0.05 + ay * 0.02));
      p.uv[static_cast<size_t>(r) * p.w16 + 2 * c + 1] = static_cast<uint8_t>(128 + 40 * std::cos(ay * 0.045 - ax * 0.01));
    }
  return p;
}

}  // namespace motiontest
