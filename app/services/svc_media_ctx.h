// Context of the capture and encode service, shared by its set-up module
// (svc_media.cpp) and its channel and stream-thread module (svc_stream.cpp).
// Internal to the services library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/mm_comm_aenc.h"
#include "audio/mm_comm_aio.h"
#include "mpp/mm_comm_venc.h"
#include "mpp/mpi_vi.h"
#include "mpp/tsemaphore.h"
#include "ringbuf/ring_buf.h"
#include "services/audio_gain.h"
#include "services/svc_media.h"

namespace svc {

constexpr const char* kTag = "svc_rec";
constexpr int kMain = 0;
constexpr int kSub = 1;

struct ChannelParam {
  int capture_width, capture_height;
  PIXEL_FORMAT_E pixel_format;
  int encode_width, encode_height;
  int codec;  // PAYLOAD_TYPE_E
  int src_fps, dst_fps;
  int bit_rate;
  int rc_mode;  // 1 variable bit rate
  int gop_mode;
  int ref[3];
  int nr3d;
  int rotation;
  // Audio, main channel only.
  int audio_codec, audio_channels, audio_bits, audio_rate, audio_bit_rate;
};

struct RingDeleter {
  void operator()(RingBufMan* r) const { ring_buf_destroy(r); }
};
struct GainDeleter {
  void operator()(AudioGain* g) const { audio_gain_close(g); }
};

// Thread slots, one handle each.
enum Thread {
  kAencThread,
  kAprocThread,
  kAiThread,
  kFeederThread,
  kVencThread0,
  kVencThread1,
  kThreadCount,
};

struct Ctx {
  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  // A context freed with threads still running (the process ends without
  // svc_rec_stop) stops and joins them first.
  ~Ctx() {
    stop.store(1);
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
  std::atomic<SvcStreamCallback> callback{nullptr};
  std::atomic<void*> cookie{nullptr};
  ChannelParam param[2]{};
  int state = 0;
  int isp_run = 0;
  int isp_dev = 0;
  int vi_count[2] = {0, 0};
  VI_ATTR_S vipp_attr[2]{};
  int vipp[2] = {-1, -1};
  int vir_chn[2] = {-1, -1};
  VENC_CHN_ATTR_S venc_attr[2]{};
  int venc[2] = {-1, -1};
  MPP_CHN_S ai_addr{};
  int ai_dev = 0;
  int ai_chn = -1;
  AIO_ATTR_S aio_attr{};
  int aenc_chn = -1;
  AENC_CHN_ATTR_S aenc_attr{};
  std::unique_ptr<AudioGain, GainDeleter> gain;
  std::atomic<int> stop{0};
  std::atomic<int> hold{0};
  std::atomic<int64_t> first_audio_pts{0};
  std::unique_ptr<RingBufMan, RingDeleter> ring;
  brx_sem_t audio_sem{};
  bool audio_sem_ready = false;
  std::thread threads[kThreadCount];
  // Pictures of the sub channel shared between the feeder (for the sub
  // encoder) and a borrower such as a snapshot, so that a borrower never
  // takes a picture away from the sub stream. A shared picture goes back to
  // the capture channel when both are done with it.
  std::atomic<bool> feeder_running{false};
  std::mutex lend_mutex;
  std::condition_variable lend_cv;
  bool lend_wanted = false;
  bool lend_ready = false;
  VIDEO_FRAME_INFO_S lend_frame{};
  std::map<uint32_t, int> lend_refs;  // picture id -> holders
};

// The service mutex and the one context (null before init / after deinit).
std::mutex& service_mutex();
Ctx* context();

// Hands a frame to the stream callback unless stopping or none is set.
void hand_over(Ctx* c, int channel, int type, uint8_t* d0, int l0, uint8_t* d1, int l1, uint64_t pts);

// Channel set-up and tear-down; the caller holds the service mutex.
int venc_channel_init(Ctx* c, int ch);
int rec_channel_start(Ctx* c, int ch);
int rec_channel_stop(Ctx* c, int ch);
// Enables the virtual capture channel of `ch` for one more holder / one less.
int vi_hold(Ctx* c, int ch);
void vi_release(Ctx* c, int ch);

// A borrower's picture of the sub channel / its give-back (see Ctx).
int lend_get(Ctx* c, VIDEO_FRAME_INFO_S* frame, int timeout_ms);
int lend_release(Ctx* c, VIDEO_FRAME_INFO_S* frame);

// Starts a named service thread in `slot`; false when it could not start.
bool start_thread(Ctx* c, Thread slot, const char* name, void (*body)(Ctx*, int), int arg);
void join_thread(Ctx* c, Thread slot);

}  // namespace svc
