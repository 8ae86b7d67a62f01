// Shared state of the simulated camera: settings, sensor, the register image
// last loaded into the ISP, the statistics of the last frame, the event
// queues of the sub-devices and the frame clock that drives the capture
// nodes. The device models of this folder (media, sub-devices, capture
// nodes) all talk to the one Hub; nothing outside board/sim/camera sees it.
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board/camera_sim.h"
#include "board/dev.h"

namespace board {
namespace cam {

constexpr int kNodes = 4;
constexpr uint32_t kLoadSize = 78400;
constexpr uint32_t kStatsSize = 59968;

// Private requests of the capture driver.
constexpr unsigned long kReqStatBuf = 0xC00856DF;
constexpr unsigned long kReqStatData = 0xC01056E0;
constexpr unsigned long kReqStatEnable = 0xC00456E1;
constexpr unsigned long kReqSensorCfg = 0xC03C56FC;
constexpr unsigned long kReqExpGain = 0xC01056FD;
constexpr unsigned long kReqSetFps = 0xC00456FE;
constexpr unsigned long kReqTemp = 0xC00456FF;
constexpr unsigned long kReqActPos = 0xC0045700;
constexpr unsigned long kReqActRange = 0xC0045701;
constexpr unsigned long kReqFlash = 0xC0045702;
constexpr unsigned long kReqLoadReg = 0xC0085706;
constexpr unsigned long kReqTable1 = 0xC0085707;
constexpr unsigned long kReqTable2 = 0xC0085708;
constexpr unsigned long kReqOtp = 0xC008570A;
constexpr unsigned long kReqTopClk = 0xC00456C6;

constexpr uint32_t kEventStats = 0x8000101;
constexpr uint32_t kEventStreamOff = 0x8000103;

struct Settings {
  std::string source = "chart";
  int source_kind = 1;  // 0 grey, 1 chart, 2 bars, 3 square, 4 walker (from `source`)
  int grey = 128;
  int illuminant = 0;
  int flicker = 0;
  int flicker_amp = 25;     // percent
  double ev = 0;            // scene brightness, EV from the nominal light
  int64_t ev_step_at = -1;  // frame from which ev_step adds to ev
  double ev_step = 0;
  int black = 0;
  bool unpaced = false;
  int max_buffers = 8;
  int grant_more = 0;
  int stall_ms = 0;
  int dqbuf_bad_index = 0;
  int error_buffer = -1;
  int dark_node = -1;  // capture node that delivers no frames
  int refuse_qbuf = -1;
  bool refuse_s_fmt = false;
  bool allow_raw = false;
  int stats_error = 0;
  int exp_delay = 2;
  int gain_delay = 2;
};

// Sensor timing and state (a 2-megapixel MIPI sensor).
struct Sensor {
  uint32_t width = 1920, height = 1080;
  uint32_t hts = 2200, vts = 1350;
  uint32_t pclk = 74250000;
  uint32_t fps = 25;
  uint32_t intg_min = 16, intg_max = (1350 - 4) * 16;
  uint32_t gain_min = 16, gain_max = 16 * 64;
  uint32_t exposure = 800 * 16;  // nominal exposure: scene values come out as given
  uint32_t gain = 16;
  uint32_t act_pos = 0, act_min = 0, act_max = 0, act_requests = 0;
  uint32_t flash = 0;
  int temperature = 45;
};

// Readiness of an exception condition (POLLPRI): one end of a local stream
// socket pair with out-of-band data, which select() reports in its
// exception set the way a V4L2 node reports a pending event.
class PriSignal {
 public:
  PriSignal();
  ~PriSignal();
  PriSignal(const PriSignal&) = delete;
  PriSignal& operator=(const PriSignal&) = delete;
  int fd() const { return user_fd_; }
  void raise();
  void clear();

 private:
  int user_fd_ = -1;
  int own_fd_ = -1;
  bool raised_ = false;
};

// One open sub-device (ISP, CSI, statistics or sensor) that can queue events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void post(const v4l2_event& ev) = 0;
};

enum class SubKind { Sensor = 0, Csi = 1, Isp = 2, Stats = 3 };

class CaptureNode;
struct Pipe;

// Device numbers and node paths of the graph.
constexpr unsigned kV4lMajor = 81;
constexpr unsigned kMediaMajor = 253;  // "/dev/media0" is 253:0
inline unsigned video_minor(int node) { return static_cast<unsigned>(node); }
inline unsigned subdev_minor(int index) { return 4u + static_cast<unsigned>(index); }

// Factories of the device models (one file each).
std::unique_ptr<SimDevice> make_media_device(int* err);
std::unique_ptr<SimDevice> make_subdev(SubKind kind, int* err);
std::unique_ptr<SimDevice> make_capture_node(int node, int flags, int* err);
void reset_links();
void register_media_node();
void unregister_media_node();

class Hub {
 public:
  // Frames the clock thread may owe after a late wake-up before the frames
  // of the stall count as lost.
  static constexpr int kCatchUpFrames = 6;

  static Hub& get();

  void reload_settings();
  void set_key(const std::string& key, const std::string& value);
  void reset();
  Settings settings();
  // Consumes one unit of a counted fault; true when it applies now.
  bool take_fault(int Settings::*field);

  // Sub-device event delivery.
  void add_sink(SubKind kind, EventSink* sink);
  void remove_sink(SubKind kind, EventSink* sink);
  void post(SubKind kind, const v4l2_event& ev);

  // Capture nodes start and stop the frame clock.
  void node_streaming(CaptureNode* node, bool on);
  void set_fps(uint32_t fps);

  // ISP requests.
  int load_registers(uint32_t phys, uint32_t size);
  int read_stats(uint32_t phys, uint32_t size, uint32_t* seq);
  void set_stats_enabled(bool on);

  // Sensor requests.
  std::mutex& mutex() { return mutex_; }
  Sensor& sensor() { return sensor_; }  // with mutex() held
  void request_exp_gain(uint32_t exp, uint32_t gain);

  std::vector<uint8_t> load_image();  // copy
  camsim::Counters& counters() { return counters_; }  // with mutex() held
  void count(uint64_t camsim::Counters::*field, uint64_t n = 1);

  void set_overlay_info(int node, const camsim::OverlayInfo& info);
  camsim::OverlayInfo overlay_info(int node);
  void set_parm_reserved(int node, uint32_t r0, uint32_t r1);
  void parm_reserved(int node, uint32_t* r0, uint32_t* r1);
  void record_ioctl(int node, camsim::IoctlRecord rec);
  std::vector<camsim::IoctlRecord> ioctl_log(int node);

 private:
  Hub();
  void clock_main(uint64_t gen);
  void produce_frame(uint64_t seq, const std::chrono::steady_clock::time_point* due);
  bool clock_current(uint64_t gen);

  std::mutex mutex_;
  Settings settings_;
  std::map<std::string, std::string> test_keys_;
  Sensor sensor_;
  camsim::Counters counters_;
  std::vector<uint8_t> load_;  // register image in effect
  bool loaded_ = false;
  std::vector<uint8_t> stats_;  // statistics of the last frame
  uint32_t stats_seq_ = 0;
  bool stats_enabled_ = false;
  std::map<SubKind, std::set<EventSink*>> sinks_;
  std::set<CaptureNode*> streaming_;
  std::array<camsim::OverlayInfo, kNodes> overlays_{};
  std::array<std::array<uint32_t, 2>, kNodes> parm_reserved_{};
  std::mutex log_mutex_;  // guards ioctl_log_ only: requests never wait for a frame
  std::array<std::deque<camsim::IoctlRecord>, kNodes> ioctl_log_{};

  std::mutex nodes_mutex_;  // guards streaming_ and the frame delivery
  std::thread clock_;
  std::condition_variable clock_cv_;
  uint64_t clock_gen_ = 0;   // the clock thread runs while its generation is current
  bool clock_run_ = false;
  uint64_t frame_seq_ = 0;
  struct Pending { uint64_t at; uint32_t value; uint64_t requested; };
  std::deque<camsim::SensorChange> sensor_log_;  // guarded by mutex_

 public:
  std::vector<camsim::SensorChange> sensor_log();  // copy

 private:
  std::deque<Pending> exp_pending_, gain_pending_;
};

}  // namespace cam
}  // namespace board
