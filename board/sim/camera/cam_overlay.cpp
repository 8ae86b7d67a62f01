// Overlay drawing of the simulated capture node. The window arrives as the
// V4L2 overlay format: clips 0..n-1 are the regions; for the ORL form
// (global alpha 16, no bitmap) clip n+j carries region j's RGB888 colour in
// its second word and clip n's third word the line width; for the cover form
// clip n+j's second word is the fill colour; the bitmap form carries every
// region's pixels one after another ("RGB4" 32-bit ARGB, "R444" ARGB4444,
// "RGBO" ARGB1555, little-endian).
#include <algorithm>
#include <cstring>

#include "cam_video.h"

namespace board {
namespace cam {
namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

void put(Yuv420* pic, int x, int y, uint8_t Y, uint8_t U, uint8_t V, int alpha) {
  if (x < 0 || y < 0 || x >= pic->w || y >= pic->h || alpha <= 0) return;
  auto mix = [alpha](uint8_t bg, uint8_t fg) {
    return static_cast<uint8_t>((fg * alpha + bg * (255 - alpha) + 127) / 255);
  };
  uint8_t& py = pic->y[static_cast<size_t>(y) * pic->w + x];
  py = mix(py, Y);
  if ((x & 1) == 0 && (y & 1) == 0) {
    const size_t c = static_cast<size_t>(y / 2) * (pic->w / 2) + x / 2;
    pic->u[c] = mix(pic->u[c], U);
    pic->v[c] = mix(pic->v[c], V);
  }
}

void fill(Yuv420* pic, const v4l2_rect& r, uint32_t rgb) {
  uint8_t Y, U, V;
  rgb_to_yuv601(rgb, &Y, &U, &V);
  const int x0 = std::max(0, r.left), y0 = std::max(0, r.top);
  const int x1 = std::min(pic->w, r.left + static_cast<int>(r.width));
  const int y1 = std::min(pic->h, r.top + static_cast<int>(r.height));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) put(pic, x, y, Y, U, V, 255);
}

void frame_rect(Yuv420* pic, const v4l2_rect& r, uint32_t rgb, int t) {
  t = std::max(1, t);
  const int w = static_cast<int>(r.width), h = static_cast<int>(r.height);
  if (w <= 0 || h <= 0) return;
  fill(pic, {r.left, r.top, static_cast<uint32_t>(w), static_cast<uint32_t>(std::min(t, h))}, rgb);
  fill(pic, {r.left, r.top + h - std::min(t, h), static_cast<uint32_t>(w), static_cast<uint32_t>(std::min(t, h))}, rgb);
  fill(pic, {r.left, r.top, static_cast<uint32_t>(std::min(t, w)), static_cast<uint32_t>(h)}, rgb);
  fill(pic, {r.left + w - std::min(t, w), r.top, static_cast<uint32_t>(std::min(t, w)), static_cast<uint32_t>(h)}, rgb);
}

// ARGB of one bitmap pixel.
uint32_t bitmap_pixel(const uint8_t* p, uint32_t key) {
  if (key == fourcc('R', 'G', 'B', '4')) return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  const uint16_t v = static_cast<uint16_t>(p[0] | p[1] << 8);
  if (key == fourcc('R', '4', '4', '4')) {
    const uint32_t a = (v >> 12) & 0xF, r = (v >> 8) & 0xF, g = (v >> 4) & 0xF, b = v & 0xF;
    return (a * 17) << 24 | (r * 17) << 16 | (g * 17) << 8 | (b * 17);
  }
  const uint32_t a = (v >> 15) ? 255 : 0, r = (v >> 10) & 0x1F, g = (v >> 5) & 0x1F, b = v & 0x1F;
  return a << 24 | (r * 255 / 31) << 16 | (g * 255 / 31) << 8 | (b * 255 / 31);
}

}  // namespace

void draw_overlay(const Overlay& ov, Yuv420* pic) {
  const size_t n = ov.clips.size() / 2;
  if (ov.mode == 3) {
    const int t = n ? static_cast<int>(ov.clips[n].width) : 1;
    for (size_t j = 0; j < n; ++j) frame_rect(pic, ov.clips[j], static_cast<uint32_t>(ov.clips[n + j].top), t);
  } else if (ov.mode == 2) {
    for (size_t j = 0; j < n; ++j) fill(pic, ov.clips[j], static_cast<uint32_t>(ov.clips[n + j].top));
  } else if (ov.mode == 1) {
    const size_t bpp = ov.chromakey == fourcc('R', 'G', 'B', '4') ? 4 : 2;
    size_t off = 0;
    for (size_t j = 0; j < n; ++j) {
      const v4l2_rect& r = ov.clips[j];
      for (uint32_t y = 0; y < r.height; ++y) {
        for (uint32_t x = 0; x < r.width; ++x, off += bpp) {
          if (off + bpp > ov.bitmap.size()) return;
          const uint32_t argb = bitmap_pixel(&ov.bitmap[off], ov.chromakey);
          uint8_t Y, U, V;
          rgb_to_yuv601(argb & 0xFFFFFF, &Y, &U, &V);
          put(pic, r.left + static_cast<int>(x), r.top + static_cast<int>(y), Y, U, V,
              static_cast<int>(argb >> 24));
        }
      }
    }
  }
}

}  // namespace cam
}  // namespace board
