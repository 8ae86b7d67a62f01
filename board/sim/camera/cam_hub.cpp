// Shared state and frame clock of the simulated camera, and the registration
// of its device nodes with the board's device table.
#include "cam_hub.h"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <pthread.h>

#include "board/clock.h"
#include "board/devmem.h"
#include "board/path.h"
#include "cam_render.h"
#include "cam_video.h"

namespace board {
namespace cam {

// Both ends are non-blocking, so neither raise() nor clear() can hold up its caller. If the pair
// cannot be created both descriptors stay -1, fd() returns -1 and raise() does nothing.
PriSignal::PriSignal() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) == 0) {
    user_fd_ = sv[0];
    own_fd_ = sv[1];
  }
}

PriSignal::~PriSignal() {
  if (user_fd_ >= 0) ::close(user_fd_);
  if (own_fd_ >= 0) ::close(own_fd_);
}

// At most one urgent byte is pending: once raised_ is set, further calls return at once until
// clear(). The flag is set only after the byte has gone out, so a failed send can be tried again
// by the next call. raised_ is a plain bool, so callers must not run raise() and clear() on one
// object at the same time.
void PriSignal::raise() {
  if (raised_ || own_fd_ < 0) return;
  const char c = 'e';
  if (::send(own_fd_, &c, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL) == 1) raised_ = true;
}

void PriSignal::clear() {
  if (!raised_) return;
  char c[8];
  while (::recv(user_fd_, c, 1, MSG_OOB | MSG_DONTWAIT) > 0) {
  }
  // The urgent byte is taken first, then whatever is left in the ordinary stream, so the
  // descriptor does not stay readable after the event is gone.
  while (::recv(user_fd_, c, sizeof c, MSG_DONTWAIT) > 0) {
  }
  raised_ = false;
}

// The hub is never deleted, so the destructor of clock_ never runs; destroying a std::thread that
// is still joinable would end the process.
Hub& Hub::get() {
  static Hub* hub = new Hub();  // lives until exit: device instances may outlive statics
  return *hub;
}

Hub::Hub() : load_(kLoadSize, 0), stats_(kStatsSize, 0) { reload_settings(); }

namespace {

// Takes no lock: when s is the live settings_, the caller holds mutex_. Unknown keys are ignored.
// Integers are parsed with base 0, so "0x10" gives 16, and text that is no number gives 0.
void apply_key(Settings& s, const std::string& key, const std::string& value) {
  auto num = [&value]() { return static_cast<int>(std::strtol(value.c_str(), nullptr, 0)); };
  if (key == "source") {
    s.source = value;
    // A name not listed here counts as kind 1, the chart: "bars" gives 2, while "chart" and a
    // misspelt name both give 1.
    s.source_kind = value == "grey" ? 0 : value == "bars" ? 2 : value == "square" ? 3 : value == "walker" ? 4 : 1;
  }
  else if (key == "grey") s.grey = num();
  else if (key == "illuminant") s.illuminant = num();
  else if (key == "flicker") s.flicker = num();
  else if (key == "flicker_amp") s.flicker_amp = std::clamp(num(), 0, 100);
  else if (key == "ev") s.ev = std::clamp(std::atof(value.c_str()), -16.0, 16.0);
  else if (key == "ev_step_at") s.ev_step_at = std::atoll(value.c_str());
  else if (key == "ev_step") s.ev_step = std::clamp(std::atof(value.c_str()), -16.0, 16.0);
  else if (key == "black") s.black = num();
  else if (key == "unpaced") s.unpaced = num() != 0;
  else if (key == "max_buffers") s.max_buffers = num();
  else if (key == "grant_more") s.grant_more = num();
  else if (key == "stall_ms") s.stall_ms = num();
  else if (key == "dqbuf_bad_index") s.dqbuf_bad_index = num();
  else if (key == "error_buffer") s.error_buffer = num();
  else if (key == "dark_node") s.dark_node = num();
  else if (key == "refuse_qbuf") s.refuse_qbuf = num();
  else if (key == "refuse_s_fmt") s.refuse_s_fmt = num() != 0;
  else if (key == "allow_raw") s.allow_raw = num() != 0;
  else if (key == "stats_error") s.stats_error = num();
  else if (key == "exp_delay") s.exp_delay = std::max(0, num());
  else if (key == "gain_delay") s.gain_delay = std::max(0, num());
}

std::string trim(const std::string& t) {
  const auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // For "  a b \n" the first kept index is 2 and the last is 4, so the length is 4 - 2 + 1 = 3 and
  // the inner blank survives.
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Starts from the defaults, so a key removed from the file goes back to its default, and a file
// that cannot be opened leaves defaults plus test keys. The file is read before mutex_ is taken,
// which keeps file access from delaying a frame.
void Hub::reload_settings() {
  Settings s;
  std::ifstream in(board_path("/sim/camera"));
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so a value may itself contain one.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    apply_key(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Keys set by set_key() win over the file. They are applied under the same lock as the
  // assignment, so a concurrent set_key() is not lost between the two.
  for (const auto& [k, v] : test_keys_) apply_key(s, k, v);
  settings_ = s;
}

void Hub::set_key(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One-shot faults are not kept: a later re-read must not arm them again.
  if (key != "stall_ms" && key != "dqbuf_bad_index" && key != "stats_error") test_keys_[key] = value;
  apply_key(settings_, key, value);
}

// The frame number, the clock, the event sinks and the streaming nodes are left alone, so a
// running stream goes on through a reset.
void Hub::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    test_keys_.clear();
    counters_ = camsim::Counters();
    sensor_ = Sensor();
    exp_pending_.clear();
    gain_pending_.clear();
    sensor_log_.clear();
    std::fill(load_.begin(), load_.end(), 0);
    loaded_ = false;
    overlays_ = {};
    parm_reserved_ = {};
  }
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (auto& log : ioctl_log_) log.clear();
  }
  // Must stay outside the blocks above: it locks mutex_ itself, and that mutex is not recursive.
  reload_settings();
}

Settings Hub::settings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

// The test and the decrement share one lock, so two callers cannot both take the last unit. A
// field set to 2 yields true, true, then false; zero and negative values never fire.
bool Hub::take_fault(int Settings::*field) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.*field <= 0) return false;
  --(settings_.*field);
  return true;
}

void Hub::add_sink(SubKind kind, EventSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_[kind].insert(sink);
}

// post() delivers with mutex_ held, so once this returns the sink gets no further event for this
// kind and its owner may destroy it.
void Hub::remove_sink(SubKind kind, EventSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_[kind].erase(sink);
}

// The sinks run under mutex_, so an EventSink::post() must not call a Hub method that locks it.
// With no sink of this kind the event is dropped.
void Hub::post(SubKind kind, const v4l2_event& ev) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (EventSink* s : sinks_[kind]) s->post(ev);
}

// Locks mutex_, so code that already holds it has to change counters_ directly, as
// request_exp_gain() does.
void Hub::count(uint64_t camsim::Counters::*field, uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.*field += n;
}

// A rate outside 1 to 120 is ignored and the old one stays. The clock thread reads the rate on
// each pass, so a change moves the due time of a later frame, not of the one already scheduled.
void Hub::set_fps(uint32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fps >= 1 && fps <= 120) sensor_.fps = fps;
}

void Hub::request_exp_gain(uint32_t exp, uint32_t gain) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.sensor_requests++;
  // Out-of-range requests are limited, not refused: with the default limits an exposure of 30000
  // becomes (1350 - 4) * 16 = 21536.
  exp = std::clamp(exp, sensor_.intg_min, sensor_.intg_max);
  gain = std::clamp(gain, sensor_.gain_min, sensor_.gain_max);
  // frame_seq_ moves on only at the end of produce_frame(), so a request made while frame 10 is
  // being produced counts from 10 and, with a delay of 2, takes effect in frame 12. Exposure and
  // gain have separate queues because their delays can differ.
  exp_pending_.push_back({frame_seq_ + settings_.exp_delay, exp, frame_seq_});
  gain_pending_.push_back({frame_seq_ + settings_.gain_delay, gain, frame_seq_});
}

int Hub::load_registers(uint32_t phys, uint32_t size) {
  DevMemBlock blk;
  // blk is read only after devmem_find() has succeeded. For a block at 0x1000 of 0x200 bytes, phys
  // 0x1100 with size 0x100 just fits and size 0x101 is refused.
  if (size == 0 || size > kLoadSize || devmem_find(phys, &blk) != 0 || phys - blk.phys + size > blk.size) {
    errno = EFAULT;
    return -1;
  }
  const uint8_t* src = static_cast<const uint8_t*>(blk.host) + (phys - blk.phys);
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under mutex_, so a frame sees the old image or the new one, not a mixture. A load
  // shorter than kLoadSize replaces only the first bytes; the rest of load_ keeps its earlier
  // content.
  std::memcpy(load_.data(), src, size);
  loaded_ = true;
  counters_.loads++;
  counters_.last_load_size = size;
  return 0;
}

int Hub::read_stats(uint32_t phys, uint32_t size, uint32_t* seq) {
  DevMemBlock blk;
  if (size == 0 || devmem_find(phys, &blk) != 0 || phys - blk.phys + size > blk.size) {
    errno = EFAULT;
    return -1;
  }
  uint8_t* dst = static_cast<uint8_t*>(blk.host) + (phys - blk.phys);
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies no more than stats_ holds; destination bytes beyond that are left untouched. The
  // sequence number is read under the same lock, so it belongs to the data copied.
  std::memcpy(dst, stats_.data(), std::min<size_t>(size, stats_.size()));
  counters_.stats_reads++;
  *seq = stats_seq_;
  return 0;
}

void Hub::set_stats_enabled(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_enabled_ = on;
}

std::vector<uint8_t> Hub::load_image() {
  std::lock_guard<std::mutex> lock(mutex_);
  return load_;
}

void Hub::set_overlay_info(int node, const camsim::OverlayInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (node >= 0 && node < kNodes) overlays_[node] = info;
}

camsim::OverlayInfo Hub::overlay_info(int node) {
  std::lock_guard<std::mutex> lock(mutex_);
  return (node >= 0 && node < kNodes) ? overlays_[node] : camsim::OverlayInfo();
}

void Hub::set_parm_reserved(int node, uint32_t r0, uint32_t r1) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (node >= 0 && node < kNodes) parm_reserved_[node] = {r0, r1};
}

void Hub::parm_reserved(int node, uint32_t* r0, uint32_t* r1) {
  std::lock_guard<std::mutex> lock(mutex_);
  *r0 = *r1 = 0;
  if (node >= 0 && node < kNodes) {
    *r0 = parm_reserved_[node][0];
    *r1 = parm_reserved_[node][1];
  }
}

// The clock runs while streaming_ is not empty: the first node starts it and the last one stops
// it. Locks are taken in the order nodes_mutex_, then mutex_. Frame delivery holds nodes_mutex_,
// so after a stop returns the node gets no more on_frame() calls, and on_frame() must not call
// back into this method.
void Hub::node_streaming(CaptureNode* node, bool on) {
  std::thread old;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> nodes(nodes_mutex_);
    if (on) {
      streaming_.insert(node);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!clock_run_) {
        clock_run_ = true;
        // A thread runs only while its own generation is current, so an earlier clock thread
        // cannot mistake a restart for permission to go on. The old handle is moved out first
        // because assigning to a joinable std::thread ends the process.
        const uint64_t gen = ++clock_gen_;
        old = std::move(clock_);
        clock_ = std::thread([this, gen] { clock_main(gen); });
      }
    } else if (streaming_.erase(node) > 0 && streaming_.empty()) {
      // Reached only when the last streaming node leaves; a repeated stop of the same node erases
      // nothing. The new generation and the notify wake a clock that is waiting for its next frame
      // or sitting in a stall.
      std::lock_guard<std::mutex> lock(mutex_);
      clock_run_ = false;
      ++clock_gen_;
      clock_cv_.notify_all();
      old = std::move(clock_);
      stopped = true;
    }
  }
  // Joined with no lock held: the clock thread needs both mutexes to finish its frame, so joining
  // under either would deadlock.
  if (old.joinable()) old.join();
  // Posted after the join, so the event follows the last frame sync of the stopped clock.
  if (stopped) {
    v4l2_event ev{};
    ev.type = kEventStreamOff;
    post(SubKind::Isp, ev);
  }
}

bool Hub::clock_current(uint64_t gen) {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_gen_ == gen;
}

// Each pass waits for the due time, produces one frame and moves the due time on. mutex_ is
// released during the waits and before produce_frame(), which locks it itself.
void Hub::clock_main(uint64_t gen) {
  pthread_setname_np(pthread_self(), "cam_clock");
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  for (;;) {
    Settings s;
    uint32_t fps;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (clock_gen_ != gen) return;
      if (settings_.stall_ms > 0) {
        const auto until = clock::now() + std::chrono::milliseconds(settings_.stall_ms);
        // Cleared before the wait, so one setting causes one stall. A stop ends the wait early
        // through the generation test.
        settings_.stall_ms = 0;
        clock_cv_.wait_until(lock, until, [&] { return clock_gen_ != gen; });
        if (clock_gen_ != gen) return;
        // The grid restarts here, so the stalled time is not counted as missed frames.
        next = clock::now();
      }
      s = settings_;
      fps = std::max<uint32_t>(1, sensor_.fps);
      if (!s.unpaced) {
        // A due time already past does not wait, so owed frames are produced back to back.
        clock_cv_.wait_until(lock, next, [&] { return clock_gen_ != gen; });
        if (clock_gen_ != gen) return;
      }
    }
    // The frame starts at its scheduled time, however late this thread woke.
    produce_frame(frame_seq_, s.unpaced ? nullptr : &next);
    const auto period = std::chrono::nanoseconds(1000000000LL / fps);
    next += period;
    const auto now = clock::now();
    if (s.unpaced) {
      // Keeps the due time at the present, so a return to paced running does not start with a
      // backlog.
      next = now;
    } else if (next + kCatchUpFrames * period < now) {
      // A sensor keeps its frame clock whatever the host does: frames a few
      // periods late still come, stamped with their own frame times. Past
      // that allowance the frames of the stall are lost and counted as lost,
      // and the clock stays on its grid.
      const int64_t behind = (now - next) / period;
      // At 25 fps the period is 40 ms. If now is 300 ms past next, beyond the 240 ms allowed,
      // behind is 7: seven frames are counted and next moves 280 ms, leaving it 20 ms late.
      // frame_seq_ does not jump, so only the counter shows the loss.
      count(&camsim::Counters::missed, static_cast<uint64_t>(behind));
      next += behind * period;
    }
  }
}

void Hub::produce_frame(uint64_t seq, const std::chrono::steady_clock::time_point* due) {
  // The board's time of the frame's start: now on the board clock, less how
  // far past its due time the frame is, both read together so that however
  // late this thread runs the frame keeps its place on the sensor's grid.
  // A host that takes the thread away between the two readings would move
  // the frame off the grid by as long (20 ms under an emulator on a loaded
  // machine), so the pair is read again until it brackets the board
  // reading within 1 ms.
  timespec ts{};
  int64_t late_ns = 0;
  // At most ten tries; the tenth is accepted however far apart its readings are.
  for (int attempt = 0;; ++attempt) {
    const auto before = std::chrono::steady_clock::now();
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto after = std::chrono::steady_clock::now();
    // The midpoint of the two host readings stands for the moment of the board reading: due at 100
    // ms and read at 103.0 and 103.4 ms gives 3.2 ms late. Without a due time the lateness stays
    // 0.
    if (due != nullptr)
      late_ns = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(before + (after - before) / 2 - *due).count());
    if (after - before < std::chrono::milliseconds(1) || attempt == 9) break;
  }
  // Subtracting in whole nanoseconds handles the borrow: 5 s and 1000000 ns less 3200000 ns
  // becomes 4 s and 997800000 ns.
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec - late_ns;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  Settings s;
  Pipe pipe;
  Sensor sensor;
  bool want_stats;
  bool stats_bad = false;
  std::vector<uint8_t> load;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies the entries due by this frame in request order, so the last one wins. An entry not
    // yet due also holds back those behind it. Only a real change of value is logged, with the
    // frame it was requested in and the frame it took effect in.
    auto take = [&](std::deque<Pending>& q, uint32_t& field, bool gain) {
      while (!q.empty() && q.front().at <= seq) {
        if (field != q.front().value) {
          if (sensor_log_.size() >= camsim::kSensorLogMax) sensor_log_.pop_front();
          sensor_log_.push_back({gain, q.front().value, q.front().requested, seq});
        }
        field = q.front().value;
        q.pop_front();
      }
    };
    take(exp_pending_, sensor_.exposure, false);
    take(gain_pending_, sensor_.gain, true);
    s = settings_;
    // Added to the copy, since adding to settings_ would raise the brightness again on every
    // frame. With ev 0, ev_step 2 and ev_step_at 100, frame 99 has 0 and frames from 100 on have
    // 2.
    if (s.ev_step_at >= 0 && seq >= static_cast<uint64_t>(s.ev_step_at)) s.ev += s.ev_step;
    sensor = sensor_;
    // Must follow the two take() calls, so that the pipe is derived from the exposure and gain of
    // this very frame.
    derive_pipe(load_, loaded_, sensor_, s, &pipe);
    want_stats = stats_enabled_ && !sinks_[SubKind::Stats].empty();
    if (want_stats && settings_.stats_error > 0) {
      // Counts down the live settings, not the copy s, or the fault would never run out. It is
      // used up only by frames that make statistics.
      --settings_.stats_error;
      stats_bad = true;
    }
    // The copy lets make_stats() run without mutex_ while a new register image may be loaded.
    load = load_;
    counters_.produced++;
  }
  v4l2_event fs{};
  fs.type = V4L2_EVENT_FRAME_SYNC;
  fs.u.data[0] = 1;  // register-load mode: the whole image is loaded
  fs.u.data[1] = 1;  // sensor state: configured
  fs.sequence = static_cast<uint32_t>(seq);
  fs.timestamp = ts;  // the frame's start on the sensor's grid
  post(SubKind::Isp, fs);
  {
    std::lock_guard<std::mutex> nodes(nodes_mutex_);
    // nodes_mutex_ is held for the whole delivery, which keeps each node in the set until its call
    // returns. mutex_ is free here.
    for (CaptureNode* n : streaming_) n->on_frame(seq, s, pipe, ts, sensor.exposure);
  }
  if (want_stats) {
    std::vector<uint8_t> stats;
    make_stats(s, pipe, load, sensor, seq, &stats);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before the event is posted, so a listener that reacts by calling read_stats() finds
      // this frame's data or newer.
      stats_.swap(stats);
      stats_seq_ = static_cast<uint32_t>(seq);
    }
    v4l2_event ev{};
    ev.type = kEventStats;
    ev.sequence = static_cast<uint32_t>(seq);
    if (stats_bad) ev.u.data[6] = 1;
    post(SubKind::Stats, ev);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Done last, so requests arriving during the frame count from it. The number carries over when
  // the clock is stopped and started again.
  frame_seq_ = seq + 1;
}

std::vector<camsim::SensorChange> Hub::sensor_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {sensor_log_.begin(), sensor_log_.end()};
}

// Keeps the newest kIoctlLogMax records of each node by dropping the oldest; a node number out of
// range is ignored.
void Hub::record_ioctl(int node, camsim::IoctlRecord rec) {
  if (node < 0 || node >= kNodes) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  auto& log = ioctl_log_[node];
  if (log.size() >= camsim::kIoctlLogMax) log.pop_front();
  log.push_back(std::move(rec));
}

std::vector<camsim::IoctlRecord> Hub::ioctl_log(int node) {
  if (node < 0 || node >= kNodes) return {};
  std::lock_guard<std::mutex> lock(log_mutex_);
  return {ioctl_log_[node].begin(), ioctl_log_[node].end()};
}

// Device table entries of the graph.
void register_media_node() {
  register_device("/dev/media0", [](const std::string&, int, int* err) { return make_media_device(err); },
                  makedev(kMediaMajor, 0));
}

void unregister_media_node() { unregister_device("/dev/media0"); }

namespace {

// The constructor of the one static object fills the device table before main() runs; the models
// themselves are made only when a factory is called. The lambdas capture i and k by value because
// they outlive the loops.
struct Registration {
  Registration() {
    register_media_node();
    for (int i = 0; i < kNodes; ++i)
      register_device("/dev/video" + std::to_string(i),
                      [i](const std::string&, int flags, int* err) { return make_capture_node(i, flags, err); },
                      makedev(kV4lMajor, video_minor(i)));
    // The position here sets the sub-device number and its minor, 4 to 7, and must agree with the
    // entity table of the media device.
    const SubKind kinds[4] = {SubKind::Sensor, SubKind::Csi, SubKind::Isp, SubKind::Stats};
    for (int i = 0; i < 4; ++i) {
      const SubKind k = kinds[i];
      register_device("/dev/v4l-subdev" + std::to_string(i),
                      [k](const std::string&, int, int* err) { return make_subdev(k, err); },
                      makedev(kV4lMajor, subdev_minor(i)));
    }
  }
};
Registration registration;

}  // namespace
}  // namespace cam

namespace camsim {

void set(const std::string& key, const std::string& value) { cam::Hub::get().set_key(key, value); }
void reset() {
  cam::Hub::get().reset();
  cam::reset_links();
}
void set_media_present(bool present) {
  if (present) cam::register_media_node();
  else cam::unregister_media_node();
}
Counters counters() {
  cam::Hub& h = cam::Hub::get();
  // The accessor returns a reference, so the lock has to last until the return value has been
  // copied.
  std::lock_guard<std::mutex> lock(h.mutex());
  return h.counters();
}
std::vector<uint8_t> last_load() { return cam::Hub::get().load_image(); }
SensorState sensor_state() {
  cam::Hub& h = cam::Hub::get();
  std::lock_guard<std::mutex> lock(h.mutex());
  SensorState st;
  st.exposure = h.sensor().exposure;
  st.gain = h.sensor().gain;
  st.fps = h.sensor().fps;
  st.act_pos = h.sensor().act_pos;
  st.act_requests = h.sensor().act_requests;
  return st;
}
OverlayInfo overlay_info(int node) { return cam::Hub::get().overlay_info(node); }
std::vector<SensorChange> sensor_log() { return cam::Hub::get().sensor_log(); }
bool chart_patch(int width, int height, int index, int* x, int* y, int* w, int* h, int* level) {
  return cam::chart_cell(width, height, index, x, y, w, h, level);
}
void parm_reserved(int node, uint32_t* r0, uint32_t* r1) { cam::Hub::get().parm_reserved(node, r0, r1); }
std::vector<IoctlRecord> ioctl_log(int node) { return cam::Hub::get().ioctl_log(node); }

}  // namespace camsim
}  // namespace board
