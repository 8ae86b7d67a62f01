// Fuzz target of the NAL scanner that marks key frames of compressed
// sources: the first byte picks the codec (H.264, H.265, JPEG), the rest is
// the frame.
#include "VideoEnc_Component_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint32_t kTypes[] = {PT_H264, PT_H265, PT_JPEG, PT_MJPEG};
  uint32_t type = kTypes[data[0] % 4];
  std::vector<uint8_t> frame(data + 1, data + size);
  VideoEncAnalyseCompressedFrame(type, frame.data(), static_cast<uint32_t>(frame.size()));
  return 0;
}
