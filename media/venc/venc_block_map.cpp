// Per-block maps of the smart functions (see venc_block_map.h).
#include "venc_block_map.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

// Moving blocks of the 3x3 neighbourhood of interior block (x, y).
int count3x3(const uint8_t* map, int cols, int x, int y) {
  // There is no bounds check: x and y must be interior, or the index leaves the map or wraps into
  // a neighbouring row.
  int n = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) n += map[(y + dy) * cols + x + dx] ? 1 : 0;
  return n;
}

bool interior(int x, int y, int cols, int rows) { return x > 0 && y > 0 && x < cols - 1 && y < rows - 1; }

// Non-positive dimensions give 0, which keeps a negative product from becoming a huge memset
// length.
size_t cells(int cols, int rows) { return cols > 0 && rows > 0 ? static_cast<size_t>(cols) * rows : 0; }

}  // namespace

// The maps must be distinct, because clearing `out` first would wipe the input.
void vencMapOpening(const uint8_t* in, uint8_t* out, int cols, int rows) {
  std::memset(out, 0, cells(cols, rows));
  for (int y = 1; y < rows - 1; ++y)
    for (int x = 1; x < cols - 1; ++x) {
      const int i = y * cols + x;
      // The count includes the block itself, so a lone moving block scores 1 and is dropped.
      out[i] = in[i] && count3x3(in, cols, x, y) >= 2 ? 1 : 0;
    }
}

void vencMapClosing(const uint8_t* in, uint8_t* out, int cols, int rows) {
  const size_t n = cells(cols, rows);
  for (size_t i = 0; i < n; ++i) out[i] = in[i] ? 1 : 0;
  for (int y = 1; y < rows - 1; ++y)
    for (int x = 1; x < cols - 1; ++x) {
      // The centre block must itself be moving. Counts come from `in`, not `out`, so blocks filled
      // here cannot trigger further filling.
      if (!in[y * cols + x] || count3x3(in, cols, x, y) <= 4) continue;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) out[(y + dy) * cols + x + dx] = 1;
    }
}

void vencMapSeeds(const uint8_t* in, uint8_t* seeds, int cols, int rows) {
  std::memset(seeds, 0, cells(cols, rows));
  for (int y = 1; y < rows - 1; ++y)
    for (int x = 1; x < cols - 1; ++x) {
      if (!in[y * cols + x]) continue;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (interior(x + dx, y + dy, cols, rows)) seeds[(y + dy) * cols + x + dx] = 1;
    }
}

void vencGrowRects(VencBlockRect* r, size_t n, int cols, int rows) {
  for (size_t i = 0; i < n; ++i) {
    VencBlockRect& b = r[i];
    b.left = std::max(0, b.left - 1);
    b.right = std::min(cols - 1, b.right + 1);
    b.top = std::max(0, b.top - 1);
    b.bottom = std::min(rows - 1, b.bottom + 1);
  }
}

// Ends are inclusive, hence the +1: columns 2 to 4 and rows 1 to 2 give 3 * 2 = 6. Overlapping
// rectangles are counted twice.
int vencRectsArea(const VencBlockRect* r, size_t n) {
  int a = 0;
  for (size_t i = 0; i < n; ++i) a += (r[i].right - r[i].left + 1) * (r[i].bottom - r[i].top + 1);
  return a;
}

// `hist` must hold 16 entries whatever `bins` is. With 150 of 200 vectors in the first bins the
// result is 75.0.
double vencHistogramShare(const int* hist, int bins) {
  const int total = std::accumulate(hist, hist + 16, 0);
  if (total == 0) return 100.0;
  const int s = std::accumulate(hist, hist + std::clamp(bins, 0, 16), 0);
  return s * 100.0 / total;
}
