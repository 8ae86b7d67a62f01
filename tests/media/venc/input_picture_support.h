// The input picture of the encoder tests' API-level encoders
// (h264_encode_support.h, h265_test_support.h, jpeg_test_support.h): one
// buffer in engine memory allocated as the media platform allocates it,
// one frame's queue, encode and give-back through the public API, and the
// bytes of a frame handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "venc/ion_alloc.h"
#include "venc/vencoder.h"
#include "veZq.h"

namespace venctest {

// Opens an engine context and the memory allocator and allocates `bytes`
// of engine memory with them (nullptr when that fails). The caller frees
// the buffer, releases the context and closes the allocator.
inline uint8_t* alloc_input_picture(int bytes, VeOpsS** ve, VeContext** vctx, MemOpsS** mem) {
  VeConfig vc{0, 1, 0, 0, 0, 0, 0};
  *ve = GetVeOpsS(0);
  *vctx = (*ve)->veInitialize(&vc);
  *mem = MemAdapterGetOpsS();
  (*mem)->open();
  return static_cast<uint8_t*>((*mem)->palloc(bytes, *ve, *vctx));
}

// Queues the picture in `pic` (chroma `luma` bytes after the luma) with
// `pts` and the other fields of `tweak`, encodes one frame and takes the
// input back: the encode's result, or -100 when the queue refuses it.
inline int encode_input_picture(VideoEncoder* enc, uint8_t* pic, size_t luma, MemOpsS* mem, int64_t pts,
                                const VencInputBuffer& tweak) {
  VencInputBuffer ib = tweak;
  ib.nPts = pts;
  ib.pAddrVirY = pic;
  ib.pAddrVirC = pic + luma;
  ib.pAddrPhyY = mem->cpu_get_phyaddr(pic);
  ib.pAddrPhyC = ib.pAddrPhyY + static_cast<uint32_t>(luma);
  if (AddOneInputBuffer(enc, &ib) != 0) return -100;
  const int rc = VideoEncEncodeOneFrame(enc);
  VencInputBuffer used{};
  AlreadyUsedInputBuffer(enc, &used);
  return rc;
}

// The bytes of a handed-out frame, both parts when it wraps in the buffer.
inline std::string output_bytes(const VencOutputBuffer& ob) {
  std::string f;
  if (ob.nSize0) f.assign(reinterpret_cast<const char*>(ob.pData0), ob.nSize0);
  if (ob.nSize1) f.append(reinterpret_cast<const char*>(ob.pData1), ob.nSize1);
  return f;
}

}  // namespace venctest
