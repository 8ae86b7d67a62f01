// Raw YUV file pictures for the capture nodes of the simulated camera, and
// the registry of open nodes behind the test queries of camera_sim_yuv.h.
// Called by the capture node model (cam_video.cpp).
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace board {
namespace cam {

class CaptureNode;

// True when `source` names a YUV file ("*.yuv").
bool yuv_source_selected(const std::string& source);

// Fills the planes of one buffer with file frame `frame` (modulo the number
// of frames in the file), flipped as asked. False when the file cannot be
// read or holds no whole frame of this format (the caller then renders).
bool yuv_source_fill(const std::string& source, const v4l2_pix_format_mplane& fmt, uint64_t frame,
                     bool hflip, bool vflip, uint8_t* const planes[], const size_t lengths[],
                     int nplanes);

void node_opened(int node, CaptureNode* n);
void node_closed(int node, CaptureNode* n);

}  // namespace cam
}  // namespace board
