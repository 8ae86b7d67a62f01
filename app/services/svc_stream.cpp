// Capture and encode service, running half: encoder channel configuration,
// channel start and stop, and the service threads (video encoder streams,
// the sub video feeder, audio input, audio encoder stream and the audio
// re-framing into 40 ms chunks). The threads never take the service mutex;
// they watch the stop and capture-hold flags.
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "app/log.h"
#include "audio/mpi_aenc.h"
#include "audio/mpi_ai.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_venc.h"
#include "svc_media_ctx.h"

namespace svc {
namespace {

// Moves camera pictures and microphone sound through the encoders to the stream callback.
// Main-channel pictures reach their encoder over a system bind, while the sub channel has a feeder
// thread that pushes pictures and may share one with a borrower. Sound passes from audio input to
// the audio encoder, through a ring buffer, and out in fixed chunks. One stop flag in the context
// serves the threads of both channels. venc_channel_init has to run before rec_channel_start,
// because start uses the encoder number it stores, and rec_channel_stop destroys that encoder
// again.
constexpr int kAudioRingBytes = 16000;
// The ring's 16000 bytes amount to 50 of these chunks, two seconds of sound at 8000 bytes a
// second.
constexpr int kAudioChunk = 320;  // 40 ms of G.711 at 8000 Hz
constexpr int kMicLevel = 98;

bool stopping(const Ctx* c) { return c->stop.load() != 0; }

// Video encoder stream thread of channel `ch`.
void venc_stream_thread(Ctx* c, int ch) {
  const int codec = c->param[ch].codec;
  if (codec != PT_H264 && codec != PT_H265) {
    APP_LOGE(kTag, "Unknow code type.%d\n", codec);
    return;
  }
  const int venc = c->venc[ch];
  VencHeaderDataS hdr{};
  if (venc < 0 || ZQ_MPI_VENC_GetH264SpsPpsInfo(venc, &hdr) != 0 || hdr.pBuffer == nullptr || hdr.nLength == 0) {
    APP_LOGE(kTag, "Get h264 info fail.");
    return;
  }
  // The header bytes stay the channel's; keep a copy for the thread's life.
  std::vector<uint8_t> header(hdr.pBuffer, hdr.pBuffer + hdr.nLength);
  const int hlen = static_cast<int>(header.size());
  // The parameter sets go out once before any picture, with time stamp 0, so the receiver can set
  // up its decoder early.
  hand_over(c, ch, SVC_FRAME_PARAM_SETS, header.data(), hlen, nullptr, 0, 0);
  bool waiting_key = true;
  while (true) {
    // The stream descriptor points at this local pack, so both must stay alive until ReleaseStream
    // at the end of the round.
    VENC_STREAM_PACK_S pack{};
    VENC_STREAM_S s{};
    s.pack = &pack;
    s.packCount = 1;
    bool got = false;
    // The 100 ms timeout bounds each wait, so a stop request is noticed soon even when no pictures
    // arrive. The thread leaves here holding no stream, so there is nothing to release.
    while (!got) {
      if (stopping(c)) {
        APP_LOGI(kTag, "venc thread exit.");
        return;
      }
      got = ZQ_MPI_VENC_GetStream(venc, &s, 100) == 0;
    }
    // 5 is the NAL unit type of an IDR slice in H.264, and 19 is IDR_W_RADL in H.265.
    const bool idr = pack.dataType == 5 || pack.dataType == 19;
    // Repeating the parameter sets before an IDR picture lets a receiver that joins midway start
    // decoding there.
    if (idr) hand_over(c, ch, SVC_FRAME_PARAM_SETS, header.data(), hlen, nullptr, 0, 0);
    const int type = idr ? SVC_FRAME_I : SVC_FRAME_P;
    if (waiting_key && type == SVC_FRAME_P) {
      APP_LOGW(kTag, "Wait I frame.");
    } else {
      waiting_key = false;
      // A pack may come in two pieces; the second pointer is passed on only when its length is not
      // zero.
      hand_over(c, ch, type, pack.addr[0], static_cast<int>(pack.len[0]), pack.len[1] ? pack.addr[1] : nullptr,
                static_cast<int>(pack.len[1]), pack.pts);
    }
    // Dropped P frames are released too, or the encoder would run out of stream buffers. The
    // callback got pointers into this stream, so they are valid only until it returns.
    ZQ_MPI_VENC_ReleaseStream(venc, &s);
  }
}

// Sub video feeder: pictures of the sub capture channel to the sub encoder.
void feeder_thread(Ctx* c, int /*arg*/) {
  const int vipp = c->vipp[kSub];
  const int venc = c->venc[kSub];
  while (!stopping(c)) {
    // While the hold flag is set the feeder takes no pictures, and lend_get then reads the capture
    // channel directly.
    if (c->hold.load() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    VIDEO_FRAME_INFO_S f{};
    if (ZQ_MPI_VI_GetFrame(vipp, 0, &f, 50) != 0) continue;
    {
      // A borrower waiting for a picture shares this one.
      std::lock_guard<std::mutex> lock(c->lend_mutex);
      // The picture gets two holders, the encoder and the borrower. The entry has to exist before
      // SendFrame, because the encoder's release callback looks the id up. A picture nobody
      // borrowed has no entry and goes back on its first release.
      if (c->lend_wanted && !c->lend_ready) {
        c->lend_frame = f;
        c->lend_ready = true;
        c->lend_refs[f.id] = 2;
        c->lend_cv.notify_all();
      }
    }
    bool taken = false;
    // SendFrame is called with no waiting time, so a full encoder is retried after 10 ms with the
    // same picture. Once it is accepted, the picture comes back through rec_channel_venc_cb.
    while (!taken && !stopping(c)) {
      taken = venc >= 0 && ZQ_MPI_VENC_SendFrame(venc, &f, 0) == 0;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!taken) lend_release(c, &f);  // stopping: the encoder never got it
  }
  APP_LOGI(kTag, "pcm thread exit.");
}

// The sub encoder is done with a picture: back to the capture channel.
ERRORTYPE rec_channel_venc_cb(void* /*cookie*/, MPP_CHN_S* /*chn*/, MPP_EVENT_TYPE event, void* data) {
  // The cookie registered in rec_channel_start is just the value 1, so the context is looked up
  // here instead.
  Ctx* c = context();
  if (c == nullptr || data == nullptr || event != MPP_EVENT_RELEASE_VIDEO_BUFFER) return SUCCESS;
  lend_release(c, static_cast<VIDEO_FRAME_INFO_S*>(data));
  return SUCCESS;
}

// Reads microphone frames, applies the gain in place and passes them to the audio encoder. A
// missing gain handle leaves the samples unchanged, and a missing encoder still lets frames be
// taken and released.
void ai_thread(Ctx* c, int /*arg*/) {
  if (c->gain) audio_gain_set_volume(c->gain.get(), kMicLevel);
  while (!stopping(c)) {
    AUDIO_FRAME_S f{};
    if (c->ai_chn < 0 || ZQ_MPI_AI_GetFrame(c->ai_dev, c->ai_chn, &f, nullptr, 100) != 0) {
      // Without a channel no call blocks, so this sleep keeps the loop from spinning.
      if (c->ai_chn < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (c->gain) audio_gain_apply(c->gain.get(), f.mpAddr, f.mpAddr, static_cast<int>(f.mLen));
    if (c->aenc_chn >= 0) ZQ_MPI_AENC_SendFrame(c->aenc_chn, &f);
    ZQ_MPI_AI_ReleaseFrame(c->ai_dev, c->ai_chn, &f, nullptr);
  }
  APP_LOGI(kTag, "pcm thread exit.");
}

// Moves encoded audio from the encoder into the ring and wakes aprocess_thread. If the ring
// refuses a block, the block is logged and dropped.
void aenc_thread(Ctx* c, int /*arg*/) {
  bool first = true;
  while (!stopping(c)) {
    AUDIO_STREAM_S s{};
    if (c->aenc_chn < 0 || ZQ_MPI_AENC_GetStream(c->aenc_chn, &s, 500) != 0) {
      if (c->aenc_chn < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (first) {
      // Stored before the first ring write, so that aprocess_thread finds the starting time when
      // its first chunk is ready.
      c->first_audio_pts.store(static_cast<int64_t>(s.mTimeStamp));
      first = false;
    }
    if (ring_buf_write(c->ring.get(), s.pStream, static_cast<int>(s.mLen)) <= 0)
      APP_LOGE(kTag, "write audio to ring buffer fail. size:%d\n", static_cast<int>(s.mLen));
    brx_sem_up(&c->audio_sem);
    ZQ_MPI_AENC_ReleaseStream(c->aenc_chn, &s);
  }
  APP_LOGI(kTag, "pcm thread exit.");
}

// Cuts the ring's byte stream into chunks of equal size and gives them evenly spaced time stamps,
// because the encoder's block sizes need not match the chunk size.
void aprocess_thread(Ctx* c, int /*arg*/) {
  std::vector<uint8_t> chunk(kAudioChunk);
  const ChannelParam& m = c->param[kMain];
  // Time that 640 bytes of PCM last, in microseconds: at 8000 Hz and 16 bits, 640000000 / (8000 *
  // 2) = 40000. Those 320 samples become one 320-byte G.711 chunk. The rate must be above zero and
  // the depth at least 8 bits, or the divisor is zero.
  const int64_t step = 640000000LL / (static_cast<int64_t>(m.audio_rate) * (m.audio_bits / 8));
  int64_t running = 0;
  while (!stopping(c)) {
    // The fill level decides, not the semaphore count, since one post may complete several chunks
    // or none. The 50 ms limit keeps the stop flag in view.
    if (ring_buf_query_size(c->ring.get(), RING_BUF_DATA_LEN) < kAudioChunk) {
      brx_sem_down_timedwait(&c->audio_sem, 50);
      continue;
    }
    if (ring_buf_read(c->ring.get(), chunk.data(), kAudioChunk) != kAudioChunk) continue;
    // With a first stamp of 1000000 and a step of 40000, the chunks get 1040000, 1080000 and so
    // on. The maximum matters for the first chunk, while running is still 0.
    const int64_t pts = std::max(c->first_audio_pts.load(), running) + step;
    running = pts;
    hand_over(c, kMain, SVC_FRAME_AUDIO, chunk.data(), kAudioChunk, nullptr, 0, static_cast<uint64_t>(pts));
  }
  APP_LOGI(kTag, "pcm thread exit.");
}

// Unwinds a start that failed halfway. Slots whose thread was never started are skipped by
// join_thread, so it fits any point of failure.
void join_started(Ctx* c, int ch) {
  c->stop.store(1);
  join_thread(c, ch == kMain ? kVencThread0 : kVencThread1);
  join_thread(c, kFeederThread);
  join_thread(c, kAiThread);
  join_thread(c, kAencThread);
  join_thread(c, kAprocThread);
}

// Call it only after the audio threads are joined, since they use the ring, gain and semaphore
// without a lock. The ready flag keeps a semaphore that was never initialised from being
// destroyed.
void free_audio(Ctx* c) {
  c->ring.reset();
  c->gain.reset();
  if (c->audio_sem_ready) {
    brx_sem_deinit(&c->audio_sem);
    c->audio_sem_ready = false;
  }
}

}  // namespace

// Gets a picture straight from the capture channel when the feeder is idle, and otherwise asks the
// feeder to share its next one. Give the picture back with lend_release in both cases.
int lend_get(Ctx* c, VIDEO_FRAME_INFO_S* frame, int timeout_ms) {
  if (!c->feeder_running.load() || c->hold.load() != 0)
    return ZQ_MPI_VI_GetFrame(c->vipp[kSub], c->vir_chn[kSub], frame, timeout_ms);
  std::unique_lock<std::mutex> lock(c->lend_mutex);
  c->lend_wanted = true;
  // The wait gives up the mutex, which lets the feeder fill lend_frame. The predicate covers
  // spurious wake-ups.
  c->lend_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [c] { return c->lend_ready; });
  // Cleared on a timeout as well, or the feeder would later lend a picture that nobody collects.
  c->lend_wanted = false;
  if (!c->lend_ready) return -1;
  c->lend_ready = false;
  *frame = c->lend_frame;
  return 0;
}

// Drops one holder. For a shared picture the count goes from 2 to 1 on the first call, which
// returns 0, and the second call erases the entry and returns the picture to the capture channel.
int lend_release(Ctx* c, VIDEO_FRAME_INFO_S* frame) {
  {
    std::lock_guard<std::mutex> lock(c->lend_mutex);
    auto it = c->lend_refs.find(frame->id);
    if (it != c->lend_refs.end()) {
      if (--it->second > 0) return 0;
      c->lend_refs.erase(it);
    }
  }
  return ZQ_MPI_VI_ReleaseFrame(c->vipp[kSub], 0, frame);
}

void hand_over(Ctx* c, int channel, int type, uint8_t* d0, int l0, uint8_t* d1, int l1, uint64_t pts) {
  // Loaded once into a local, so clearing the callback between the test and the call cannot lead
  // to a call through null. The callback runs on the calling stream thread and holds it up until
  // it returns.
  SvcStreamCallback cb = c->callback.load();
  if (cb == nullptr || stopping(c)) return;
  SvcStreamFrame f{channel, type, d0, l0, d1, d1 ? l1 : 0, pts};
  cb(c->cookie.load(), &f);
}

// The slot must not hold a joinable thread, because assigning over one terminates the process. The
// name is kept as a pointer, so pass a string literal or one that outlives the thread's start.
bool start_thread(Ctx* c, Thread slot, const char* name, void (*body)(Ctx*, int), int arg) {
  try {
    c->threads[slot] = std::thread([c, name, body, arg] {
      pthread_setname_np(pthread_self(), name);
      body(c, arg);
    });
    return true;
  } catch (const std::system_error&) {
    APP_LOGE(kTag, "pthread_create failed");
    return false;
  }
}

// Does not request a stop: set the stop flag first, or this waits for a loop that does not end.
void join_thread(Ctx* c, Thread slot) {
  if (c->threads[slot].joinable()) c->threads[slot].join();
}

int venc_channel_init(Ctx* c, int ch) {
  const ChannelParam& p = c->param[ch];
  VENC_CHN_ATTR_S& a = c->venc_attr[ch];
  // Starts from zeros, so nothing from an earlier set-up of this channel remains.
  a = VENC_CHN_ATTR_S{};
  // Any codec other than PT_H265 gets the H.264 profile, level and rate control mode below.
  const bool h265 = p.codec == PT_H265;
  a.VeAttr.Type = static_cast<uint32_t>(p.codec);
  a.VeAttr.pic.h26x.reserved = 1;
  a.VeAttr.pic.h26x.PicWidth = static_cast<uint32_t>(p.encode_width);
  a.VeAttr.pic.h26x.PicHeight = static_cast<uint32_t>(p.encode_height);
  a.VeAttr.SrcPicWidth = static_cast<uint32_t>(p.capture_width);
  a.VeAttr.SrcPicHeight = static_cast<uint32_t>(p.capture_height);
  a.VeAttr.PixelFormat = PIXEL_FMT_NV21;
  a.VeAttr.Field = VIDEO_FIELD_FRAME;
  a.VeAttr.Rotate = 0;
  a.VeAttr.ColorSpace = 7;  // V4L2 JPEG colour space: the camera's BT.601 pictures
  a.VeAttr.Profile = h265 ? 0 : 2;   // H.265 Main, H.264 High
  a.VeAttr.Level = h265 ? 186 : 30;  // level 6.2, level 3.0
  a.RcAttr.RcMode = h265 ? VENC_RC_MODE_H265VBR : VENC_RC_MODE_H264VBR;
  a.RcAttr.p[4] = static_cast<uint32_t>(p.bit_rate);  // max bit rate
  a.RcAttr.p[5] = 51;                                 // max QP
  a.RcAttr.p[6] = 10;                                 // min QP
  a.RcAttr.p[7] = 20;                                 // moving threshold
  a.RcAttr.p[8] = 5;                                  // quality
  a.GopAttr.GopMode = VENC_GOPMODE_NORMALP;
  a.GopAttr.GopSize = p.dst_fps;
  c->venc[ch] = -1;
  // Takes the first encoder number that can be created, so the number may differ from ch. Later
  // code must go through c->venc[ch].
  for (int n = 0; n < VENC_MAX_CHN_NUM; ++n) {
    if (ZQ_MPI_VENC_CreateChn(n, &a) == 0) {
      c->venc[ch] = n;
      break;
    }
  }
  if (c->venc[ch] < 0) {
    APP_LOGE(kTag, "fatal error! create venc channel fail!");
    return -1;
  }
  VENC_FRAME_RATE_S fr{p.src_fps, p.dst_fps};
  ZQ_MPI_VENC_SetFrameRate(c->venc[ch], &fr);
  VENC_PARAM_REF_S ref{};
  ZQ_MPI_VENC_SetRefParam(c->venc[ch], &ref);
  ZQ_MPI_VENC_Set3DNR(c->venc[ch], p.nr3d);
  c->state = 1;
  return 0;
}

int rec_channel_start(Ctx* c, int ch) {
  APP_LOGI(kTag, "[start]");
  // A flag left at 1 by an earlier stop would make the new threads exit at once.
  c->stop.store(0);
  const int venc = c->venc[ch];
  if (ch == kMain) {
    if (c->vipp[ch] >= 0 && c->vir_chn[ch] >= 0 && venc >= 0) {
      MPP_CHN_S vi{MOD_ID_VI, c->vipp[ch], c->vir_chn[ch]};
      MPP_CHN_S ve{MOD_ID_VENC, 0, venc};
      ZQ_MPI_SYS_Bind(&vi, &ve);
    }
  } else if (venc >= 0) {
    // Registered before the feeder starts, since this callback is how pictures accepted by the sub
    // encoder get back to the capture channel.
    MPP_CALLBACK_INFO_S cb{reinterpret_cast<void*>(1), rec_channel_venc_cb};
    ZQ_MPI_VENC_RegisterCallback(venc, &cb);
  }
  if (vi_hold(c, ch) != 0) return -1;
  if (venc >= 0) ZQ_MPI_VENC_StartRecvPic(venc);
  const Thread vt = ch == kMain ? kVencThread0 : kVencThread1;
  if (!start_thread(c, vt, "get venc thread", venc_stream_thread, ch)) {
    join_started(c, ch);
    APP_LOGE(kTag, "error");
    return -1;
  }
  if (ch == kSub) {
    // Set before the thread exists, so that a borrower arriving now waits for the feeder instead
    // of competing with it for pictures.
    c->feeder_running.store(true);
    if (!start_thread(c, kFeederThread, "get video thread", feeder_thread, 0)) {
      c->feeder_running.store(false);
      join_started(c, ch);
      APP_LOGE(kTag, "error");
      return -1;
    }
    c->state = 2;
    APP_LOGI(kTag, "[end]");
    return 0;
  }
  if (c->ai_chn >= 0) ZQ_MPI_AI_EnableChn(c->ai_dev, c->ai_chn);
  if (c->aenc_chn >= 0) ZQ_MPI_AENC_StartRecvPcm(c->aenc_chn);
  // The ring has to be there before the audio threads start, because they use it without a null
  // test.
  c->ring.reset(ring_buf_create(kAudioRingBytes));
  if (!c->ring) {
    APP_LOGE(kTag, "ring buffer create fail.");
    join_started(c, ch);
    return -1;
  }
  c->gain.reset(audio_gain_open(1, 16));
  if (!c->gain) APP_LOGE(kTag, "Open gain fail.");
  // The semaphore exists before the threads that post and wait on it.
  brx_sem_init(&c->audio_sem, 0);
  c->audio_sem_ready = true;
  // Keeps a restart from continuing with the start time of the previous run.
  c->first_audio_pts.store(0);
  // The first failure skips the remaining starts; join_started then ends those already running
  // before free_audio takes their buffers away.
  if (!start_thread(c, kAiThread, "get audio data thread", ai_thread, 0) ||
      !start_thread(c, kAencThread, "get aenc thread", aenc_thread, 0) ||
      !start_thread(c, kAprocThread, "aprocess thread", aprocess_thread, 0)) {
    join_started(c, ch);
    free_audio(c);
    APP_LOGE(kTag, "error");
    return -1;
  }
  c->state = 2;
  APP_LOGI(kTag, "[end]");
  return 0;
}

int rec_channel_stop(Ctx* c, int ch) {
  APP_LOGI(kTag, "channel[%d] stop--> %d\n", ch, c->vi_count[ch]);
  // The threads must be gone before the encoder, capture channel and audio buffers are released,
  // since they use all of these without a lock.
  c->stop.store(1);
  join_thread(c, ch == kMain ? kVencThread0 : kVencThread1);
  if (ch == kSub) {
    join_thread(c, kFeederThread);
    // Cleared after the join, so lend_get turns to the capture channel only once the feeder has
    // stopped reading it.
    c->feeder_running.store(false);
  } else {
    join_thread(c, kAiThread);
    join_thread(c, kAencThread);
    join_thread(c, kAprocThread);
    free_audio(c);
    if (c->ai_chn >= 0) ZQ_MPI_AI_DisableChn(c->ai_dev, c->ai_chn);
  }
  vi_release(c, ch);
  const int venc = c->venc[ch];
  if (venc >= 0) {
    ZQ_MPI_VENC_StopRecvPic(venc);
    if (ch == kMain) {
      MPP_CHN_S vi{MOD_ID_VI, c->vipp[ch], c->vir_chn[ch]};
      MPP_CHN_S ve{MOD_ID_VENC, 0, venc};
      ZQ_MPI_SYS_UnBind(&vi, &ve);
    }
    ZQ_MPI_VENC_ResetChn(venc);
    ZQ_MPI_VENC_DestroyChn(venc);
    // Marks the encoder as gone; venc_channel_init has to create a new one before the next start.
    c->venc[ch] = -1;
  }
  APP_LOGI(kTag, "channel stop<--");
  return 0;
}

}  // namespace svc
