// Test hooks of the simulated camera (media graph "/dev/media0", sensor and
// ISP sub-devices, capture nodes "/dev/video0".."/dev/video3"). The camera
// reads its settings from "<root>/sim/camera" (one "key=value" per line) when
// the media device or a node is opened; tests may also set keys directly.
// Keys:
//   source=grey|chart|bars|square|walker   picture source (default chart);
//                                   walker: a textured figure walking across
//                                   a still textured wall (flicker applies)
//   grey=<0..255>                   level of the flat grey source (128)
//   illuminant=<kelvin>             colour of the light (0 = neutral)
//   flicker=<0|50|60>               mains flicker of the light (0)
//   flicker_amp=<0..100>            depth of the light's flicker in percent (25)
//   ev=<EV>                         scene brightness in EV from the nominal light (0)
//   ev_step_at=<frame>, ev_step=<EV>   from that frame on the scene is ev_step brighter
//   black=<0..4095>                 sensor black pedestal, 12-bit (0)
//   unpaced=<0|1>                   deliver frames as fast as possible (0)
//   max_buffers=<n>                 most buffers REQBUFS grants (8)
//   grant_more=<n>                  REQBUFS grants n more than asked (0)
//   stall_ms=<n>                    the frame clock stalls once for n ms
//   dqbuf_bad_index=<n>             next n DQBUFs report an index out of range
//   error_buffer=<k>                buffer k is returned with the error flag
//   dark_node=<k>                   capture node k delivers no frames (-1)
//   refuse_qbuf=<k>                 QBUF of index k fails (EINVAL)
//   refuse_s_fmt=<0|1>              VIDIOC_S_FMT fails (EINVAL)
//   allow_raw=<0|1>                 accept Bayer/compressed fourccs
//   stats_error=<n>                 next n statistics events carry the error flag
//   exp_delay=<frames>, gain_delay=<frames>   sensor latencies (2, 2)
// Used by the tests of media/isp and media/mpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {
namespace camsim {

// Sets one key as if it were in the settings file (until reset()).
void set(const std::string& key, const std::string& value);
// Forgets keys set by tests and counters; re-reads "<root>/sim/camera".
void reset();
// Makes "/dev/media0" appear or disappear (a board without the driver).
void set_media_present(bool present);

struct Counters {
  uint64_t produced = 0;      // frames the sensor produced while streaming
  uint64_t delivered = 0;     // buffers filled and handed back
  uint64_t dropped = 0;       // frames lost for want of a queued buffer
  uint64_t missed = 0;        // frame times the sensor's clock passed while the
                              // host held its thread beyond the catch-up allowance
  uint64_t requeued = 0;      // QBUF of a buffer that was dequeued before
  uint64_t double_queued = 0; // QBUF of a buffer already queued (refused)
  uint64_t loads = 0;         // register loads received on the ISP sub-device
  uint32_t last_load_size = 0;
  uint64_t stats_reads = 0;   // statistics data requests answered
  uint64_t sensor_requests = 0;  // exposure/gain requests received
  uint32_t last_setup_link_flags = 0;
};
Counters counters();

// Copy of the last register image loaded through the ISP sub-device.
std::vector<uint8_t> last_load();

struct SensorState {
  uint32_t exposure = 0;     // exposure lines x 16 in effect
  uint32_t gain = 0;         // analog gain x 16 in effect
  uint32_t fps = 0;
  uint32_t act_pos = 0;
  uint32_t act_requests = 0;
};
SensorState sensor_state();

// One exposure or gain change of the sensor: the frame that was next when the
// request arrived and the first frame taken with the new value.
struct SensorChange {
  bool gain = false;      // false: exposure (lines x 16), true: analog gain (x 16)
  uint32_t value = 0;
  uint64_t requested_at = 0;
  uint64_t applied_at = 0;
};
constexpr size_t kSensorLogMax = 1024;  // changes kept, oldest dropped first
// The sensor's changes in order since reset().
std::vector<SensorChange> sensor_log();

// Last overlay window the node received (VIDIOC_S_FMT of the overlay type).
struct OverlayInfo {
  int mode = 0;              // 0 none, 1 bitmap, 2 cover, 3 ORL
  uint32_t chromakey = 0;
  uint32_t clip_count = 0;
  uint32_t bitmap_bytes = 0;
  uint32_t global_alpha = 0;
  bool on = false;
};
OverlayInfo overlay_info(int node);

// Grey chart layout for a frame size: patch `index` (0..11) as a rectangle
// and its level (8-bit grey the light would give at neutral settings).
bool chart_patch(int width, int height, int index, int* x, int* y, int* w, int* h, int* level);

// Two reserved words the node received in its last VIDIOC_S_PARM.
void parm_reserved(int node, uint32_t* r0, uint32_t* r1);

// One request a capture node received: the request number, the argument's
// bytes as the caller passed them (the size the number encodes, at most
// kIoctlArgMax) and the result with its errno.
constexpr size_t kIoctlArgMax = 256;
constexpr size_t kIoctlLogMax = 1024;  // records kept per node, oldest dropped first
struct IoctlRecord {
  unsigned long request = 0;
  std::vector<uint8_t> arg;
  int result = 0;
  int err = 0;
};
// The node's requests in order since reset() (the last kIoctlLogMax).
std::vector<IoctlRecord> ioctl_log(int node);

}  // namespace camsim
}  // namespace board
