// One picture to JPEG on the camera JPEG encoder: the snapshot step of the
// media recorder. The encoded parts stay the encoder's until the caller
// returns them (jpg_enc_release), which also destroys the encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "mpp/CameraJpegEncoder.h"
#include "mpp/mm_comm_video.h"

struct JpgEncRequest {
  VIDEO_FRAME_INFO_S* picture;
  int width;
  int height;
  int quality;  // below 1: 60
};

struct JpgEncResult {
  uint8_t* data[3];
  uint32_t len[3];
  // The encoder that holds the parts; made by the first jpg_enc call.
  std::unique_ptr<VantorLinux::CameraJpegEncoder> encoder;
};

// 0, or -1 after "CameraJpegEncoder ... error!".
int jpg_enc(const JpgEncRequest* req, JpgEncResult* out);
// Returns the parts to the encoder and destroys it.
void jpg_enc_release(JpgEncResult* out);
