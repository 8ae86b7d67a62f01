// Scenes for the motion tests of the simulated engine's slice coders: a
// window panning over a fixed, non-repeating texture, so that the true
// motion of every block is known (the pan step), and a textured object
// moving over a still textured wall.
#pragma once

#include <cstdint>
#include <algorithm>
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

// A textured object of `size` x `size` samples moving by (dx, dy) per
// picture over a still textured wall: picture t shows it with its top-left
// corner at object_at(t); its own texture moves along with it. `lift`
// brightens the whole picture t by t x lift (a change of light alone).
struct ObjectScene {
  int width, height, size, x0, y0, dx, dy, lift = 0;
  // A 96 x 96 object that starts near the side it moves away from, so that
  // it stays inside a picture of 192 x 192 or more for five pictures.
  static ObjectScene crossing(int w, int hgt, int dx, int dy, int lift = 0) {
    return ObjectScene{w, hgt, 96, dx >= 0 ? 48 : w - 160, dy >= 0 ? 48 : hgt - 150, dx, dy, lift};
  }
  int x(int t) const { return x0 + t * dx; }
  int y(int t) const { return y0 + t * dy; }
  // Whether the 16x16 block at (bx, by) lies inside the object in picture
  // t, or at least `margin` samples away from it in picture t and t - 1.
  bool inside(int bx, int by, int t) const {
    return bx >= x(t) && by >= y(t) && bx + 16 <= x(t) + size && by + 16 <= y(t) + size;
  }
  bool away(int bx, int by, int t, int margin) const {
    auto clear = [&](int u) {
      return bx + 16 + margin <= x(u) || bx >= x(u) + size + margin || by + 16 + margin <= y(u) ||
             by >= y(u) + size + margin;
    };
    return clear(t) && clear(t - 1);
  }
  OwnedPicture picture(int t) const {
    OwnedPicture p(width, height);
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) {
        const bool in = c >= x(t) && c < x(t) + size && r >= y(t) && r < y(t) + size;
        const int v = in ? texture(c - x(t) + 5000, r - y(t) + 7000) : texture(c, r);
        p.y[static_cast<size_t>(r) * p.w16 + c] = static_cast<uint8_t>(std::clamp(v + t * lift, 0, 255));
      }
    for (int r = 0; r < (height + 1) / 2; ++r)
      for (int c = 0; c < (width + 1) / 2; ++c) {
        const bool in = 2 * c >= x(t) && 2 * c < x(t) + size && 2 * r >= y(t) && 2 * r < y(t) + size;
        p.uv[static_cast<size_t>(r) * p.w16 + 2 * c] = static_cast<uint8_t>(in ? 90 : 128 + (c * 20) / width);
        p.uv[static_cast<size_t>(r) * p.w16 + 2 * c + 1] = static_cast<uint8_t>(in ? 170 : 120 + (r * 16) / height);
      }
    return p;
  }
};

}  // namespace motiontest
