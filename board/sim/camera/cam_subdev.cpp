// Sub-device models of the simulated camera: the sensor ("gc2053_mipi"),
// the CSI receiver, the ISP ("morla_isp.0") and the statistics node
// ("morla_h3a.0"). Events (frame sync, stream off, statistics, control
// changes) are queued per open instance for the types it subscribed to and
// signalled as an exception condition on its descriptor, as V4L2 does.
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "board/clock.h"
#include "cam_hub.h"

namespace board {
namespace cam {
namespace {

// Answers the ioctls of the camera's sub-devices with one class and carries events from the hub to
// whoever holds a device open. An instance registers as a sink when built and unregisters when
// destroyed; in between, post() filters, stamps and queues what arrives, and ioctl() hands it out.
// Event requests are served first and alike for each kind, and the rest goes to the handler of the
// instance's kind. Sensor and statistics state lives in the hub and is shared, while
// subscriptions, queue and sequence numbers belong to one instance and its mutex.
constexpr size_t kMaxEvents = 64;
constexpr size_t kOtpBytes = 2904;

class Subdev : public SimDevice, public EventSink {
 public:
  explicit Subdev(SubKind kind) : kind_(kind) { Hub::get().add_sink(kind_, this); }
  ~Subdev() override { Hub::get().remove_sink(kind_, this); }

  int host_fd() override { return signal_.fd(); }

  // An event is kept only if it is subscribed to at this moment; subscribing later does not bring
  // it back.
  void post(const v4l2_event& ev) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!subscribed(ev)) return;
    v4l2_event e = ev;
    if (e.timestamp.tv_sec == 0 && e.timestamp.tv_nsec == 0) {  // not a frame's own time
      board_clock_gettime(CLOCK_MONOTONIC, &e.timestamp);
    }
    // Numbered before the overflow check, so a reader can see a loss as a gap: with events 0 to 63
    // waiting, event 64 pushes out 0 and the next read returns 1.
    e.sequence = seq_++;
    if (queue_.size() >= kMaxEvents) queue_.pop_front();
    queue_.push_back(e);
    signal_.raise();
  }

  int ioctl(unsigned long request, void* arg) override {
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    switch (request) {
      case VIDIOC_SUBSCRIBE_EVENT: {
        const auto* s = static_cast<const v4l2_event_subscription*>(arg);
        std::lock_guard<std::mutex> lock(mutex_);
        // Only control events are told apart by id; other types are stored under id 0, the key
        // subscribed() looks up.
        subs_.insert({s->type, s->type == V4L2_EVENT_CTRL ? s->id : 0});
        return 0;
      }
      case VIDIOC_UNSUBSCRIBE_EVENT: {
        const auto* s = static_cast<const v4l2_event_subscription*>(arg);
        std::lock_guard<std::mutex> lock(mutex_);
        if (s->type == V4L2_EVENT_ALL) {
          subs_.clear();
        } else {
          for (auto it = subs_.begin(); it != subs_.end();)
            it = it->first == s->type ? subs_.erase(it) : std::next(it);
        }
        return 0;
      }
      case VIDIOC_DQEVENT: {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty queue fails at once instead of waiting, and the signal is lowered so that
        // polling stops reporting an event.
        if (queue_.empty()) {
          signal_.clear();
          errno = ENOENT;
          return -1;
        }
        auto* out = static_cast<v4l2_event*>(arg);
        *out = queue_.front();
        queue_.pop_front();
        // Counts what is left after this event, so the last one carries 0 and lowers the signal
        // under the same lock that post() raises it under.
        out->pending = static_cast<uint32_t>(queue_.size());
        if (queue_.empty()) signal_.clear();
        return 0;
      }
      default:
        break;
    }
    switch (kind_) {
      case SubKind::Sensor:
        return sensor_ioctl(request, arg);
      case SubKind::Isp:
        return isp_ioctl(request, arg);
      case SubKind::Stats:
        return stats_ioctl(request, arg);
      // The receiver has no requests of its own and ends in ENOTTY.
      case SubKind::Csi:
        break;
    }
    errno = ENOTTY;
    return -1;
  }

 private:
  bool subscribed(const v4l2_event& ev) const {
    if (ev.type == V4L2_EVENT_CTRL) return subs_.count({ev.type, ev.id}) > 0;
    return subs_.count({ev.type, 0}) > 0;
  }

  // Cases that touch the shared Sensor take the hub's mutex themselves; the hub's own methods are
  // called without it held.
  int sensor_ioctl(unsigned long request, void* arg) {
    Hub& hub = Hub::get();
    auto* w = static_cast<uint32_t*>(arg);
    switch (request) {
      case kReqSensorCfg: {
        std::lock_guard<std::mutex> lock(hub.mutex());
        const Sensor& s = hub.sensor();
        // The reply is fifteen 32-bit words known by position, so inserting or reordering one
        // shifts what the caller reads after it.
        const uint32_t cfg[15] = {s.width, s.height, 0, 0, s.hts, s.vts, s.pclk, s.fps, 1,
                                  s.intg_min, s.intg_max, s.gain_min, s.gain_max,
                                  MEDIA_BUS_FMT_SGRBG10_1X10, 0};
        std::memcpy(arg, cfg, sizeof cfg);
        return 0;
      }
      case kReqExpGain:
        hub.request_exp_gain(w[0], w[1]);
        return 0;
      case kReqSetFps:
        if (w[0] < 1 || w[0] > 120) {
          errno = EINVAL;
          return -1;
        }
        hub.set_fps(w[0]);
        return 0;
      case kReqTemp: {
        std::lock_guard<std::mutex> lock(hub.mutex());
        w[0] = static_cast<uint32_t>(hub.sensor().temperature);
        return 0;
      }
      case kReqActPos: {
        std::lock_guard<std::mutex> lock(hub.mutex());
        Sensor& s = hub.sensor();
        // Clamping needs a real range, act_max above act_min: with 100 to 500 a request of 700
        // ends at 500, and without a range it is stored as given.
        s.act_pos = s.act_max > s.act_min ? std::min(std::max(w[0], s.act_min), s.act_max) : w[0];
        s.act_requests++;
        return 0;
      }
      case kReqActRange: {
        std::lock_guard<std::mutex> lock(hub.mutex());
        // The range comes as two 16-bit values, minimum first, so it is copied out rather than
        // read as one word.
        uint16_t r[2];
        std::memcpy(r, arg, sizeof r);
        hub.sensor().act_min = r[0];
        hub.sensor().act_max = r[1];
        hub.sensor().act_requests++;
        return 0;
      }
      case kReqFlash: {
        std::lock_guard<std::mutex> lock(hub.mutex());
        hub.sensor().flash = w[0];
        return 0;
      }
      case kReqOtp: {
        // The argument word carries the address of the caller's OTP buffer.
        void* dst = nullptr;
        std::memcpy(&dst, arg, sizeof dst);
        if (dst == nullptr) {
          errno = EFAULT;
          return -1;
        }
        // 1452 words: 768 of shading, 8 of white balance, the rest zero. The caller's buffer must
        // hold all 2904 bytes.
        std::vector<uint16_t> otp(kOtpBytes / 2, 0);
        for (size_t i = 0; i < 768; ++i) otp[i] = 1024;  // flat shading
        const uint16_t awb[8] = {600, 1000, 1000, 620, 600, 1000, 1000, 620};
        std::memcpy(&otp[768], awb, sizeof awb);
        std::memcpy(dst, otp.data(), kOtpBytes);
        return 0;
      }
      case VIDIOC_G_EXT_CTRLS:
      case VIDIOC_S_EXT_CTRLS: {
        auto* ec = static_cast<v4l2_ext_controls*>(arg);
        std::lock_guard<std::mutex> lock(hub.mutex());
        Sensor& s = hub.sensor();
        // Entries are handled in order up to the first unknown id, so those before error_idx have
        // already taken effect.
        for (uint32_t i = 0; i < ec->count; ++i) {
          v4l2_ext_control& c = ec->controls[i];
          uint32_t* field = c.id == V4L2_CID_EXPOSURE ? &s.exposure : c.id == V4L2_CID_GAIN ? &s.gain : nullptr;
          if (field == nullptr) {
            ec->error_idx = i;
            errno = EINVAL;
            return -1;
          }
          if (request == VIDIOC_G_EXT_CTRLS) {
            c.value = static_cast<int32_t>(*field);
          } else if (c.id == V4L2_CID_EXPOSURE) {
            *field = std::min(std::max(static_cast<uint32_t>(c.value), s.intg_min), s.intg_max);
          } else {
            *field = std::min(std::max(static_cast<uint32_t>(c.value), s.gain_min), s.gain_max);
          }
        }
        return 0;
      }
      case VIDIOC_G_CTRL:
      case VIDIOC_S_CTRL: {
        // The single-control form becomes a list of one and goes through this function again,
        // which keeps limits and errors the same. No lock may be held here, as the inner call
        // takes it.
        v4l2_ext_control c{};
        auto* ctl = static_cast<v4l2_control*>(arg);
        c.id = ctl->id;
        c.value = ctl->value;
        v4l2_ext_controls ec{};
        ec.count = 1;
        ec.controls = &c;
        const int r = sensor_ioctl(request == VIDIOC_G_CTRL ? VIDIOC_G_EXT_CTRLS : VIDIOC_S_EXT_CTRLS, &ec);
        if (r == 0) ctl->value = c.value;
        return r;
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }

  int isp_ioctl(unsigned long request, void* arg) {
    auto* w = static_cast<uint32_t*>(arg);
    switch (request) {
      case kReqLoadReg:
        return Hub::get().load_registers(w[0], w[1]);
      // Accepted without storing anything.
      case kReqTable1:
      case kReqTable2:
        return 0;
      default:
        errno = ENOTTY;
        return -1;
    }
  }

  int stats_ioctl(unsigned long request, void* arg) {
    auto* w = static_cast<uint32_t*>(arg);
    switch (request) {
      case kReqStatBuf:
        w[0] = kStatsSize;
        w[1] = 0;
        return 0;
      case kReqStatData: {
        uint32_t seq = 0;
        // The argument is also the reply: words 2 and 3 are filled only after a successful read,
        // the byte count capped at kStatsSize.
        if (Hub::get().read_stats(w[0], w[1], &seq) != 0) return -1;
        w[2] = seq;
        w[3] = std::min(w[1], kStatsSize);
        return 0;
      }
      case kReqStatEnable:
        Hub::get().set_stats_enabled(w[0] != 0);
        return 0;
      default:
        errno = ENOTTY;
        return -1;
    }
  }

  const SubKind kind_;
  // Guards subs_, queue_ and seq_. Code in this class never takes it together with the hub's
  // mutex.
  std::mutex mutex_;
  PriSignal signal_;
  std::set<std::pair<uint32_t, uint32_t>> subs_;
  std::deque<v4l2_event> queue_;
  uint32_t seq_ = 0;
};

}  // namespace

// The device is already registered with the hub when it is returned; err is left untouched.
std::unique_ptr<SimDevice> make_subdev(SubKind kind, int* err) {
  (void)err;
  return std::make_unique<Subdev>(kind);
}

}  // namespace cam
}  // namespace board
