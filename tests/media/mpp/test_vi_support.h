// Shared pieces of the video input tests: a temporary board root whose
// camera plays a YUV file made with ffmpeg, a recording stand-in for a
// virtual channel, and small helpers (waiting, thread CPU time).
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/camera_sim.h"
#include "board/camera_sim_yuv.h"
#include "board_root_fixture.h"
#include "command_output.h"
#include "mpp/mm_component.h"
#include "mpp/vi_hw.h"
#include "mpp_test_support.h"

constexpr int kW = 640, kH = 360;
constexpr size_t kYSize = static_cast<size_t>(kW) * kH;
constexpr size_t kFrameSize = kYSize * 3 / 2;

inline bool eventually(const std::function<bool()>& cond, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// CPU time (ms) of this process's thread named `name`, -1 when none.
inline long thread_cpu_ms(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long out = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm = read_file(dir + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const std::string stat = read_file(dir + "/stat");
    const size_t p = stat.rfind(')');
    if (p == std::string::npos) continue;
    // fields after the name: state(3) ... utime(14) stime(15)
    std::vector<std::string> f;
    size_t i = p + 2;
    while (i < stat.size()) {
      size_t j = stat.find(' ', i);
      if (j == std::string::npos) j = stat.size();
      f.push_back(stat.substr(i, j - i));
      i = j + 1;
    }
    if (f.size() > 13) out = (std::stol(f[11]) + std::stol(f[12])) * 1000 / sysconf(_SC_CLK_TCK);
  }
  closedir(d);
  return out;
}

// A board root whose camera plays `frames` frames of ffmpeg's testsrc2 (NV12).
class ViRoot : public TempBoardRoot {
 public:
  explicit ViRoot(int frames = 40) {
    board::camsim::reset();
    src_ = *this / "sim/src.yuv";
    std::filesystem::create_directories(*this / "sim");
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " +
                            std::to_string(frames) + " -pix_fmt nv12 -f rawvideo " + src_;
    ok_ = run(cmd) == 0;
    source_ = read_file(src_);
    board::camsim::set("source", "src.yuv");
    board::camsim::set("max_buffers", "32");
  }
  ~ViRoot() { board::camsim::reset(); }
  bool ok() const { return ok_ && source_.size() >= kFrameSize; }
  const std::string& src() const { return src_; }
  // Frame n (looped) of a raw NV12 file's contents.
  static std::string frame(const std::string& file, size_t n) {
    const size_t count = file.size() / kFrameSize;
    return file.substr((n % count) * kFrameSize, kFrameSize);
  }
  const std::string& source() const { return source_; }

 private:
  std::string src_;
  std::string source_;
  bool ok_ = false;
};

inline VI_ATTR_S nv12_attr(unsigned nbufs, unsigned fps = 25, unsigned drop = 0) {
  VI_ATTR_S a{};
  a.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  a.memtype = V4L2_MEMORY_MMAP;
  a.format.width = kW;
  a.format.height = kH;
  a.format.pixelformat = V4L2_PIX_FMT_NV12M;
  a.format.field = V4L2_FIELD_NONE;
  a.nbufs = nbufs;
  a.nplanes = 2;
  a.fps = fps;
  a.drop_count = drop;
  return a;
}

// The picture bytes of a frame (both planes).
inline std::string frame_bytes(const VIDEO_FRAME_INFO_S& f) {
  std::string out(static_cast<const char*>(f.virAddr[0]), kYSize);
  out.append(static_cast<const char*>(f.virAddr[1]), kYSize / 2);
  return out;
}

// Stand-in for a virtual channel: records every frame offered to it.
// Modes: Return gives each frame back at once, Keep holds it until
// release_all(), Refuse answers -1.
class RecorderChannel {
 public:
  enum Mode { Return, Keep, Refuse };
  struct Seen {
    VIDEO_FRAME_INFO_S frame;
    std::string bytes;
  };
  RecorderChannel(int vipp, int chn, Mode mode, bool copy_bytes = false)
      : vipp_(vipp), mode_(mode), copy_(copy_bytes) {
    comp_.privateData = this;
    comp_.EmptyThisBuffer = &RecorderChannel::empty;
    entry_ = videoInputHw_CHN_MAP_S_Construct();
    entry_->mViChn = static_cast<uint32_t>(vipp) << 16 | static_cast<uint32_t>(chn);
    entry_->mViComp = &comp_;
  }
  ~RecorderChannel() {
    detach();
    entry_->mViComp = nullptr;
    videoInputHw_CHN_MAP_S_Destruct(entry_);
  }
  void attach() { videoInputHw_AddChannel(vipp_, entry_); }
  void detach() { videoInputHw_RemoveChannel(vipp_, entry_); }
  size_t count() {
    std::lock_guard<std::mutex> l(m_);
    return seen_.size();
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }
  void release_all() {
    std::vector<VIDEO_FRAME_INFO_S> held;
    {
      std::lock_guard<std::mutex> l(m_);
      held.swap(held_);
    }
    for (const auto& f : held) videoInputHw_RefsReduceAndRleaseData(vipp_, &f);
  }
  void set_mode(Mode m) {
    std::lock_guard<std::mutex> l(m_);
    mode_ = m;
  }
  size_t held() {
    std::lock_guard<std::mutex> l(m_);
    return held_.size();
  }

 private:
  static ERRORTYPE empty(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
    auto* self = static_cast<RecorderChannel*>(h->privateData);
    const auto* f = static_cast<VIDEO_FRAME_INFO_S*>(hdr->tunnelBuffer);
    std::unique_lock<std::mutex> l(self->m_);
    Seen s{*f, self->copy_ ? frame_bytes(*f) : std::string()};
    self->seen_.push_back(std::move(s));
    if (self->mode_ == Refuse) return -1;
    if (self->mode_ == Keep) {
      self->held_.push_back(*f);
      return 0;
    }
    l.unlock();
    videoInputHw_RefsReduceAndRleaseData(self->vipp_, f);
    return 0;
  }

  int vipp_;
  Mode mode_;
  bool copy_;
  COMP_COMPONENTTYPE comp_{};
  VI_CHN_MAP_S* entry_ = nullptr;
  std::mutex m_;
  std::vector<Seen> seen_;
  std::vector<VIDEO_FRAME_INFO_S> held_;
};

// Stand-in for the consumer bound to a virtual channel's output: accepts the
// tunnel and gives every frame it is offered straight back through the
// channel's FillThisBuffer.
class TunnelConsumer {
 public:
  TunnelConsumer() {
    comp_.privateData = this;
    comp_.ComponentTunnelRequest = &TunnelConsumer::tunnel;
    comp_.EmptyThisBuffer = &TunnelConsumer::empty;
  }
  COMP_HANDLETYPE handle() { return &comp_; }
  int frames() const { return frames_.load(); }

 private:
  static ERRORTYPE tunnel(COMP_HANDLETYPE h, uint32_t, COMP_HANDLETYPE peer, uint32_t peerPort,
                          COMP_TUNNELSETUPTYPE*) {
    auto* self = static_cast<TunnelConsumer*>(h->privateData);
    self->peer_ = peer;
    self->peerPort_ = peerPort;
    return 0;
  }
  static ERRORTYPE empty(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
    auto* self = static_cast<TunnelConsumer*>(h->privateData);
    ++self->frames_;
    COMP_BUFFERHEADERTYPE back{};
    back.tunnelBuffer = hdr->tunnelBuffer;
    back.outputPortIndex = self->peerPort_;
    if (self->peer_ != nullptr) self->peer_->FillThisBuffer(self->peer_, &back);
    return 0;
  }
  COMP_COMPONENTTYPE comp_{};
  COMP_HANDLETYPE peer_ = nullptr;
  uint32_t peerPort_ = 0;
  std::atomic<int> frames_{0};
};

// Standard output and error of a shell command, and its exit status.
inline int run_output(const std::string& cmd, std::string* out) {
  int status = -1;
  *out = command_output(cmd + " 2>&1", &status);
  return status;
}
