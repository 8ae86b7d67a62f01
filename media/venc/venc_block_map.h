// Per-block maps of the smart functions shared by the H.264 and H.265
// encoders: the opening, closing and seed stages that turn an unpacked
// moving-block mask (one byte per block, non-zero when moving) into seeds
// for the region search, the block rectangles of the regions with their
// growth and area, and the small-motion share of a vector histogram. The
// codecs unpack their own mask layouts and run their own region searches
// (h264/h264_scene.cpp, h265/h265_smart.cpp); nothing here touches the
// engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// A little-endian 32-bit word of the engine's statistics and motion-vector
// buffers, which the maps above are unpacked from.
inline uint32_t vencLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A rectangle of blocks, both ends inclusive.
struct VencBlockRect {
  int left, right, top, bottom;
};

// Opening: an interior block of `in` stays moving in `out` when at least
// two blocks of its 3x3 neighbourhood (itself included) move; every other
// entry of `out` is 0. Both maps hold cols x rows bytes.
void vencMapOpening(const uint8_t* in, uint8_t* out, int cols, int rows);

// Closing: `out` gets every moving block of `in`, and the whole 3x3
// neighbourhood of every interior block of `in` with more than four moving
// blocks in it (itself included).
void vencMapClosing(const uint8_t* in, uint8_t* out, int cols, int rows);

// Seeds: every moving interior block of `in` marks its 3x3 neighbourhood
// in `seeds`, blocks on the map's border excluded.
void vencMapSeeds(const uint8_t* in, uint8_t* seeds, int cols, int rows);

// Grows one region from seed `start` of a cols-wide seed map: every seed
// that `neighbours(k, visit)` reaches from a member k (it calls visit(j)
// for each candidate index j) and that is not yet marked in `visited`
// joins, is marked and widens the region's rectangle. `todo` is scratch.
template <typename Neighbours>
VencBlockRect vencFloodRegion(const uint8_t* seeds, uint8_t* visited, int cols, int start, std::vector<int>& todo,
                              Neighbours neighbours) {
  VencBlockRect box{start % cols, start % cols, start / cols, start / cols};
  visited[start] = 1;
  todo.assign(1, start);
  while (!todo.empty()) {
    const int k = todo.back();
    todo.pop_back();
    const int kx = k % cols, ky = k / cols;
    box.left = std::min(box.left, kx);
    box.right = std::max(box.right, kx);
    box.top = std::min(box.top, ky);
    box.bottom = std::max(box.bottom, ky);
    neighbours(k, [&](int j) {
      if (!seeds[j] || visited[j]) return;
      visited[j] = 1;
      todo.push_back(j);
    });
  }
  return box;
}

// Every rectangle one block larger on each side, held within the grid.
void vencGrowRects(VencBlockRect* r, size_t n, int cols, int rows);

// Sum of the rectangles' areas in blocks.
int vencRectsArea(const VencBlockRect* r, size_t n);

// Share (percent) of a 16-bin histogram held by its first `bins` bins;
// 100 when the histogram is empty.
double vencHistogramShare(const int* hist, int bins);
