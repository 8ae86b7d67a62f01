// Scan coder of the simulated JPEG engine (see jpeg_coder.h).
#include "jpeg_coder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "jpeg_huffman.h"

namespace board::sim::jpeg {

const std::array<uint8_t, 64> kJpegZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// C[u][x] = c(u) / 2 x cos((2x + 1) u pi / 16), c(0) = 1 / sqrt(2).
struct DctBasis {
  double c[8][8];
  DctBasis() {
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x) c[u][x] = (u == 0 ? std::sqrt(0.5) : 1.0) / 2.0 * std::cos((2 * x + 1) * u * pi / 16);
  }
};

const DctBasis& basis() {
  static const DctBasis b;
  return b;
}

// One component's geometry inside the MCU grid: its sample plane (with the
// step between samples of one row, 1 for luma, 2 for interleaved chroma),
// its size, and how many rows of the plane one coded row stands for (2 when
// 4:2:2 chroma repeats the rows of the 4:2:0 picture).
struct Component {
  const uint8_t* base;
  int stride, step, width, height, row_div;
  // Level-shifted 8x8 block with its top-left sample at coded (x, y); the
  // last column and row are repeated past the edge.
  std::array<int, 64> block(int x0, int y0) const {
    std::array<int, 64> s;
    for (int r = 0; r < 8; ++r) {
      const int y = std::min(y0 + r, height - 1) / row_div;
      const uint8_t* line = base + static_cast<size_t>(y) * stride;
      for (int c = 0; c < 8; ++c) s[static_cast<size_t>(r * 8 + c)] = line[static_cast<size_t>(std::min(x0 + c, width - 1)) * step] - 128;
    }
    return s;
  }
};

struct Coder {
  JpegHuffmanCode dc_luma = jpeg_build_code(jpeg_standard_table(JpegTable::DcLuma));
  JpegHuffmanCode ac_luma = jpeg_build_code(jpeg_standard_table(JpegTable::AcLuma));
  JpegHuffmanCode dc_chroma = jpeg_build_code(jpeg_standard_table(JpegTable::DcChroma));
  JpegHuffmanCode ac_chroma = jpeg_build_code(jpeg_standard_table(JpegTable::AcChroma));
};

const Coder& coder() {
  static const Coder c;
  return c;
}

void code_block(const Component& comp, int x, int y, const uint32_t* quant, int* prediction, bool chroma,
                JpegBitWriter* out) {
  const std::array<int, 64> coef = jpeg_forward_dct(comp.block(x, y));
  std::array<int, 64> zz;
  for (int k = 0; k < 64; ++k) {
    const int n = kJpegZigzag[static_cast<size_t>(k)];
    zz[static_cast<size_t>(k)] = jpeg_quantise(coef[static_cast<size_t>(n)], quant[n]);
  }
  const Coder& c = coder();
  jpeg_code_block(zz, prediction, chroma ? c.dc_chroma : c.dc_luma, chroma ? c.ac_chroma : c.ac_luma, out);
}

}  // namespace

std::array<int, 64> jpeg_forward_dct(const std::array<int, 64>& samples) {
  const DctBasis& b = basis();
  double rows[8][8];  // rows transformed: rows[y][u]
  for (int y = 0; y < 8; ++y)
    for (int u = 0; u < 8; ++u) {
      double acc = 0;
      for (int x = 0; x < 8; ++x) acc += b.c[u][x] * samples[static_cast<size_t>(y * 8 + x)];
      rows[y][u] = acc;
    }
  std::array<int, 64> out;
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double acc = 0;
      for (int y = 0; y < 8; ++y) acc += b.c[v][y] * rows[y][u];
      out[static_cast<size_t>(v * 8 + u)] = static_cast<int>(std::lround(acc));
    }
  return out;
}

int jpeg_quantise(int coefficient, uint32_t entry) {
  const int64_t half = entry >> 16, reciprocal = entry & 0xFFFFu;
  const int64_t magnitude = ((std::abs(coefficient) + half) * reciprocal) >> 16;
  return static_cast<int>(coefficient < 0 ? -magnitude : magnitude);
}

int jpeg_encode_scan(const JpegPicture& pic, JpegSampling sampling, const JpegQuant& quant,
                     std::vector<uint8_t>* out) {
  if (pic.y == nullptr || pic.uv == nullptr || pic.width <= 0 || pic.height <= 0) return kJpegBadPicture;
  if (std::any_of(quant.begin(), quant.end(), [](uint32_t e) { return (e & 0xFFFFu) == 0; })) return kJpegBadQuant;
  const bool s422 = sampling == JpegSampling::Yuv422;
  const int mcu_w = 16, mcu_h = s422 ? 8 : 16;
  const int cw = (pic.width + 1) / 2, ch = (pic.height + 1) / 2;
  const Component luma{pic.y, pic.y_stride, 1, pic.width, pic.height, 1};
  // 4:2:2 chroma has the luma height: coded row r reads 4:2:0 row r / 2.
  const Component cb{pic.uv, pic.uv_stride, 2, cw, s422 ? pic.height : ch, s422 ? 2 : 1};
  const Component cr{pic.uv + 1, pic.uv_stride, 2, cw, s422 ? pic.height : ch, s422 ? 2 : 1};
  JpegBitWriter bw;
  bw.bytes().swap(*out);
  bw.bytes().clear();
  int pred_y = 0, pred_cb = 0, pred_cr = 0;
  const uint32_t* ql = quant.data();
  const uint32_t* qc = quant.data() + 64;
  for (int my = 0; my < (pic.height + mcu_h - 1) / mcu_h; ++my)
    for (int mx = 0; mx < (pic.width + mcu_w - 1) / mcu_w; ++mx) {
      const int x = mx * mcu_w, y = my * mcu_h;
      for (int by = 0; by < mcu_h; by += 8)
        for (int bx = 0; bx < mcu_w; bx += 8) code_block(luma, x + bx, y + by, ql, &pred_y, false, &bw);
      // One chroma block covers the MCU: 8 columns, and 8 rows of the
      // component (4:2:0: half the MCU's rows; 4:2:2: all of them).
      const int cy = s422 ? y : y / 2;
      code_block(cb, x / 2, cy, qc, &pred_cb, true, &bw);
      code_block(cr, x / 2, cy, qc, &pred_cr, true, &bw);
    }
  bw.finish();
  out->swap(bw.bytes());
  return kJpegOk;
}

}  // namespace board::sim::jpeg
