// The device table. Each codec device defines its row in its own module;
// the first-generation H.264 device is not built, so its row refuses to
// open and a create for it fails cleanly instead of encoding wrongly.
#include "venc_device.h"

#include "venc/venc_log.h"

namespace {

void* unavailable_open(const char* name) {
  loge("%s is not available in this build", name);
  return nullptr;
}
void* open_h264_ver1(VencInitConfig*, uint32_t) {
  return unavailable_open(video_encoder_h264_ver1.name);
}

}  // namespace

const VENC_DEVICE video_encoder_h264_ver1 = {"video encoder h264 version1", open_h264_ver1,
                                             nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr};
// video_encoder_jpeg (declared in venc_device.h) lives in jpeg/jpeg_device.cpp.
// video_encoder_h265 (declared in venc_device.h) lives in h265/h265_device.cpp.

const VENC_DEVICE* const video_encoder_devices[5] = {
    &video_encoder_h264_ver1, &video_encoder_jpeg, &video_encoder_h264_ver2, &video_encoder_h265,
    nullptr};

int VencSelectDeviceType(int eCodecType, uint32_t nIcVersion) {
  if (eCodecType == VENC_CODEC_H264 && nIcVersion > 0x1707) return VENC_CODEC_H264_VER2;
  return eCodecType;
}
