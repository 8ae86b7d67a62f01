// Baseline sequential JPEG scan coder of the simulated video engine. It
// takes an NV12 picture and the quantiser in the engine's form and returns
// the entropy-coded scan (interleaved Y Y [Y Y] Cb Cr MCUs, byte-stuffed,
// padded to a byte); the headers around it are written by whoever drives
// the engine. Independent of the engine's registers: jpeg_backend.cpp calls
// it for an encode command, tests call it directly.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace board::sim::jpeg {

// NV12 input: luma w x h, interleaved Cb/Cr at (w+1)/2 x (h+1)/2.
struct JpegPicture {
  const uint8_t* y = nullptr;
  int y_stride = 0;
  const uint8_t* uv = nullptr;
  int uv_stride = 0;
  int width = 0, height = 0;
};

// 4:2:0 codes 16x16 MCUs with four luma blocks; 4:2:2 codes 16x8 MCUs with
// two, its chroma rows repeated from the 4:2:0 picture.
enum class JpegSampling { Yuv420, Yuv422 };

// Quantiser entries in the engine's form, natural (row) order: 0-63 luma,
// 64-127 chroma, each (q / 2) << 16 | reciprocal.
constexpr int kJpegQuantEntries = 128;
using JpegQuant = std::array<uint32_t, kJpegQuantEntries>;

// Zigzag position -> natural index.
extern const std::array<uint8_t, 64> kJpegZigzag;

// Forward 8x8 DCT of level-shifted samples (row order), rounded to integers.
std::array<int, 64> jpeg_forward_dct(const std::array<int, 64>& samples);

// ((|c| + q / 2) x reciprocal) >> 16 with the sign of c.
int jpeg_quantise(int coefficient, uint32_t entry);

enum JpegResult { kJpegOk = 0, kJpegBadPicture = -1, kJpegBadQuant = -2 };

// Codes the scan of `picture` into *out (replacing its contents). Refuses
// a picture without planes or of size 0, and a quantiser with a zero
// reciprocal (never loaded).
int jpeg_encode_scan(const JpegPicture& picture, JpegSampling sampling, const JpegQuant& quant,
                     std::vector<uint8_t>* out);

}  // namespace board::sim::jpeg
