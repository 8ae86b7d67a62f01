// The table of encoder devices: one row per codec type, each a name and the
// eleven operations the encoder API calls. The API (venc_api.cpp) selects a
// row; the codec devices (h264/, and the JPEG and H.265 devices) provide
// their rows.
#pragma once

#include <cstdint>

#include "venc/vencoder.h"

struct VENC_DEVICE {
  const char* name;
  void* (*open)(VencInitConfig* pConfig, uint32_t nIcVersion);
  int (*init)(void* handle, VencInitConfig* pConfig);
  int (*uninit)(void* handle);
  void (*close)(void* handle);
  int (*encode)(void* handle, VencInputBuffer* pInBuffer);
  int (*GetParameter)(void* handle, int indexType, void* paramData);
  int (*SetParameter)(void* handle, int indexType, void* paramData);
  int (*ValidBitstreamFrameNum)(void* handle);
  int (*GetOneBitstreamFrame)(void* handle, VencOutputBuffer* pOutBuffer);
  int (*FreeOneBitStreamFrame)(void* handle, VencOutputBuffer* pOutBuffer);
  int (*reset)(void* handle);  // null on rows without one
};

// Indexed by VENC_CODEC_TYPE; the fifth entry is null.
extern const VENC_DEVICE* const video_encoder_devices[5];

// Rows of the codec devices.
extern const VENC_DEVICE video_encoder_h264_ver1;
extern const VENC_DEVICE video_encoder_jpeg;
extern const VENC_DEVICE video_encoder_h264_ver2;
extern const VENC_DEVICE video_encoder_h265;

// Device row index for a requested codec type on an engine: type 0 becomes
// the second-generation H.264 device above IC 0x1707.
int VencSelectDeviceType(int eCodecType, uint32_t nIcVersion);
