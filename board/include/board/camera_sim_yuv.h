// Raw YUV file source and node queries of the simulated camera, for the
// tests of media/mpp. Settings key (as in "<root>/sim/camera"):
//   source=<file>.yuv   the capture nodes play this file instead of the
//                       rendered scene: raw frames in the node's configured
//                       format (planes one after another), looped; the
//                       frame number advances with every filled buffer, so
//                       consecutive deliveries carry consecutive frames. A
//                       relative name is taken inside "<root>/sim/".
// Mirror and flip controls apply to the file pictures as ffmpeg's hflip and
// vflip filters would.
#pragma once

namespace board {
namespace camsim {

// Buffers capture node `node` holds queued (waiting to be filled, or filled
// and not yet dequeued); -1 when the node is not open.
int queued_buffers(int node);
// Current horizontal (vertical = false) or vertical flip of node `node`;
// false when the node is not open.
bool flip_state(int node, bool vertical);

}  // namespace camsim
}  // namespace board
