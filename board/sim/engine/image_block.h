// Simulated encoder-side image block of the video engine, and the
// dispatcher that attaches the codec blocks to the engine model's single
// backend slot. The block fetches the source planes (NV12, NV21, I420,
// 4:2:2 semi-planar, YUYV), applies the crop remainders, the 4-tap scaler
// with the loaded coefficients, the rotation and the overlay regions, keeps
// the region-of-interest map and writes a scaled thumbnail back. The
// library programs it through the registers of
// media/venc/include/venc/venc_regs.h (the numbers below match them); the
// encode core calls image_block_run() for the picture it codes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine_model.h"

namespace board::sim {

// Offsets from the image block (0xA00).
constexpr uint32_t kIspPicSize = 0x00, kIspSrcSize = 0x04, kIspMode = 0x08, kIspScale = 0x0C;
constexpr uint32_t kIspPhase = 0x10, kIspStride = 0x18, kIspSrcY = 0x1C, kIspSrcC = 0x20;
constexpr uint32_t kIspSrcC2 = 0x24, kIspWbY = 0x28, kIspWbC = 0x2C, kIspWbLine = 0x30;
constexpr uint32_t kIspOverlayCtrl = 0x34, kIspOverlayHdr = 0x38, kIspOverlayData = 0x3C;
constexpr uint32_t kIspRoi0 = 0x44, kIspCoefIndex = 0x64, kIspCoefData = 0x68;
constexpr uint32_t kIspStart = 0x74, kIspStatus = 0x78;

// The block's output: an NV12 picture of the encoded size, and one ROI
// flag per macroblock (bit i set: inside region i).
struct IspPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, uv;
  std::vector<uint8_t> roi;
};

// Runs the block over its current registers. False when the programming
// is unusable (missing planes, sizes 0).
bool image_block_run(IspPicture* out);

// The engine model has one backend slot; the image block and the bit
// writer take it and hand every other write to the encode cores added
// here (one per codec), in the order they were added, until one of them
// reports a finished encode.
void codec_blocks_add_encode_core(EncodeBackend core);
// Hands the steady-clock time of every engine run (an image block pass or
// a finished encode, in seconds) to `observe`; nullptr stops it. A
// benchmark splits an encode call into the library's share and the
// engine's with it.
void codec_blocks_observe_engine_time(std::function<void(double seconds)> observe);

}  // namespace board::sim
