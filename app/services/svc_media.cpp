// Capture and encode service, set-up half: the one context, the platform
// start-up and shut-down, audio input and encoder channels, the capture
// devices, the ISP controls, the microphone volume and the lending of the
// sub capture channel. Channel start/stop and the stream threads are in
// svc_stream.cpp.
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "app/log.h"
#include "audio/mpi_aenc.h"
#include "audio/mpi_ai.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp/mpi_venc.h"
#include "mpp/mpi_videoformat_conversion.h"
#include "services/media_svc.h"
#include "svc_media_ctx.h"

namespace svc {
namespace {

// Builds one context with an audio input channel, an audio encoder channel and two capture
// devices, and runs the entries on it under the service mutex. The two frame entries skip that
// mutex and reach the context through the atomic view, which is set at init and cleared at deinit.
// Recording and picture taking share a device's virtual channel by a use count, and deinit closes
// a device only at count 0, so recordings and captures must end before it. The platform layer has
// to be up before svc_media_init and go down after svc_media_deinit.
std::unique_ptr<Ctx> g_ctx;
std::atomic<Ctx*> g_ctx_view{nullptr};
std::mutex g_hooks_mutex;
SvcDeviceHooks g_hooks{};

constexpr ERRORTYPE kAiChnExists = static_cast<ERRORTYPE>(0xA0158004);
constexpr ERRORTYPE kAiNotEnabled = static_cast<ERRORTYPE>(0xA0158005);

// Hands out a copy, so the hooks mutex is free again before a hook runs. The hooks are still
// called with the service mutex held, so a hook must not call an entry that takes it: the mutex is
// not recursive.
SvcDeviceHooks hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

// "check fail:svc_m" for the entries that report a missing context.
Ctx* checked_ctx() {
  Ctx* c = g_ctx.get();
  if (c == nullptr) APP_LOGE(kTag, "check fail:svc_m - error: %#x\n", -1);
  return c;
}

// The values are positional, so a change in the field order of ChannelParam must be followed here.
// The sub channel's audio fields are zero; audio settings are read from the main channel only.
void fill_defaults(Ctx* c) {
  ChannelParam& m = c->param[kMain];
  m = ChannelParam{1280, 720, PIXEL_FMT_NV21, 1280, 720, PT_H265, 25, 25, 768000, 1, 0, {0, 0, 0}, 0, 0,
                   PT_G711U,    1,   16,  8000,      16000};
  ChannelParam& s = c->param[kSub];
  s = ChannelParam{640, 480, PIXEL_FMT_NV21, 640, 480, PT_H264, 25, 25, 320000, 1, 0, {0, 0, 0}, 0, 0, 0, 0, 0, 0, 0};
}

// Sets the attributes, enables the device, then takes the first free channel number from 0 to 15.
// When no channel can be created, ai_chn becomes -1, which svc_media_deinit takes as nothing to
// close.
void ai_channel_init(Ctx* c) {
  AIO_ATTR_S& a = c->aio_attr;
  a = AIO_ATTR_S{};
  a.mSampleRate = 8000;
  a.mBitWidth = 1;
  a.mChnCnt = 1;
  a.mAecEnable = 1;
  a.mAecDelay = 0;
  a.mAnsEnable = 1;
  a.mAnsPolicy = 2;
  a.mGainEnable = 1;
  a.mGainStage.mRefLevel = 8000.0f;
  a.mGainStage.mFrameSamples = 1024;
  a.mGainStage.mSampleBytes = 2;
  a.mGainStage.mLevel = 2;
  a.mGainStage.mChnNum = 1;
  ZQ_MPI_AI_SetPubAttr(c->ai_dev, &a);
  APP_LOGI(kTag, "ai_channel_init start...");
  const ERRORTYPE en = ZQ_MPI_AI_Enable(c->ai_dev);
  if (static_cast<int>(en) < 0 && en != 0) {
    APP_LOGE(kTag, "ai_channel_init enable ret failed->%#x\n", static_cast<unsigned>(en));
    return;
  }
  for (int n = 0; n < 16; ++n) {
    const ERRORTYPE r = ZQ_MPI_AI_CreateChn(c->ai_dev, n);
    if (r == 0) {
      c->ai_chn = n;
      c->ai_addr = MPP_CHN_S{MOD_ID_AI, c->ai_dev, n};
      return;
    }
    // A number already in use only moves the search on: with 0 and 1 taken, channel 2 is tried
    // next. Any other error ends it.
    if (r == kAiChnExists) continue;
    if (r == kAiNotEnabled) APP_LOGE(kTag, "audio_hw_ai not started!");
    else APP_LOGE(kTag, "create ai channel[%d] fail! ret[0x%x]!", n, static_cast<unsigned>(r));
    break;
  }
  APP_LOGE(kTag, "fatal error! create ai channel fail!");
  c->ai_chn = -1;
}

// Uses the main channel's audio parameters, so fill_defaults must have run. Any failure moves on
// to the next number, unlike the input search above; -1 is stored after all 32 fail.
void aenc_channel_init(Ctx* c) {
  const ChannelParam& m = c->param[kMain];
  c->aenc_attr = AENC_CHN_ATTR_S{m.audio_codec, m.audio_rate, m.audio_channels, m.audio_bit_rate, m.audio_bits, 0, 0, 0};
  for (int n = 0; n < 32; ++n) {
    if (ZQ_MPI_AENC_CreateChn(n, &c->aenc_attr) == 0) {
      c->aenc_chn = n;
      return;
    }
  }
  APP_LOGE(kTag, "fatal error! create aenc channel fail!");
  c->aenc_chn = -1;
}

// Works in the order the device needs: create, set attributes, enable, ISP, virtual channel. The
// virtual channel is only created here; vi_hold enables it for the first user.
void vi_channel_init(Ctx* c, int dev) {
  APP_LOGI(kTag, "open vi %d channe %d\n", dev, c->vi_count[dev]);
  c->vipp[dev] = dev;
  c->vir_chn[dev] = 0;
  if (ZQ_MPI_VI_CreateVipp(dev) != 0) APP_LOGE(kTag, "fatal error! ZQ_MPI_VI CreateVipp failed");
  const ChannelParam& p = c->param[dev];
  VI_ATTR_S& a = c->vipp_attr[dev];
  a = VI_ATTR_S{};
  a.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  a.memtype = V4L2_MEMORY_MMAP;
  a.format.width = static_cast<uint32_t>(p.capture_width);
  a.format.height = static_cast<uint32_t>(p.capture_height);
  a.format.pixelformat = map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(p.pixel_format);
  a.format.field = V4L2_FIELD_NONE;
  a.nbufs = 6;
  a.nplanes = 2;
  a.fps = static_cast<uint32_t>(p.src_fps);
  APP_LOGI(kTag, "use %d v4l2 buffers!!!", a.nbufs);
  if (ZQ_MPI_VI_SetVippAttr(dev, &a) != 0) APP_LOGE(kTag, "fatal error! ZQ_MPI_VI SetVippAttr failed");
  if (ZQ_MPI_VI_EnableVipp(dev) != 0) APP_LOGE(kTag, "fatal error! enableVipp fail!");
  APP_LOGI(kTag, "ctx->ispRun:%d\n", c->isp_run);
  // isp_run counts the devices opened on the one ISP. The first starts it and applies mirror, flip
  // and the day or night configuration; the second only raises the count to 2. A hook that is not
  // set counts as 0.
  if (c->isp_run == 0) {
    ZQ_MPI_ISP_Init();
    ZQ_MPI_ISP_Run(c->isp_dev);
    const SvcDeviceHooks h = hooks();
    const int hflip = h.h_flip_get ? h.h_flip_get() : 0;
    const int vflip = h.v_flip_get ? h.v_flip_get() : 0;
    APP_LOGI(kTag, "camera h_flip=%d,v_flip=%d\n", hflip, vflip);
    ZQ_MPI_VI_SetVippMirror(dev, hflip != 0);
    ZQ_MPI_VI_SetVippFlip(dev, vflip != 0);
    const int night = h.light_get ? h.light_get() : 0;
    APP_LOGI(kTag, "night=%d\n", night);
    ZQ_MPI_ISP_SwitchIspCofig(c->isp_dev, night ? 2 : 0);
  }
  c->isp_run += 1;
  if (ZQ_MPI_VI_CreateVirChn(dev, 0) != 0) APP_LOGE(kTag, "fatal error! createVirChn[%d] fail!\n", c->vir_chn[dev]);
}

// Undoes vi_channel_init in reverse. The -1 left in vir_chn keeps a second call from destroying
// the device again.
void vi_channel_deinit(Ctx* c, int dev) {
  c->vi_count[dev] = 0;
  if (c->vir_chn[dev] >= 0) {
    ZQ_MPI_VI_DestoryVirChn(c->vipp[dev], c->vir_chn[dev]);
    ZQ_MPI_VI_DisableVipp(c->vipp[dev]);
    ZQ_MPI_VI_DestoryVipp(c->vipp[dev]);
    c->vir_chn[dev] = -1;
  }
  // The ISP serves both devices, so it stops only when the last one closes: 2 to 1 leaves it
  // running, 1 to 0 stops it.
  if (c->isp_run > 0) {
    c->isp_run -= 1;
    if (c->isp_run == 0) {
      ZQ_MPI_ISP_Stop(c->isp_dev);
      ZQ_MPI_ISP_Exit();
    }
  }
}

}  // namespace

// A function-local static is built on first use, so the mutex exists even for a caller that runs
// during static initialisation.
std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}

// Read without the service mutex by the frame entries and the encoder
// callback; published and withdrawn under it.
Ctx* context() { return g_ctx_view.load(); }

// The caller holds the service mutex, which guards the count. Only the first user enables the
// virtual channel. With a recording at count 1, a snapshot raises it to 2 and its release brings
// it back to 1 with the channel still enabled. A failure leaves the count at 0, so no release is
// owed.
int vi_hold(Ctx* c, int ch) {
  if (c->vi_count[ch] > 0) {
    c->vi_count[ch] += 1;
    return 0;
  }
  if (ZQ_MPI_VI_EnableVirChn(c->vipp[ch], 0) != 0) {
    APP_LOGW(kTag, "VI enable error!");
    return -1;
  }
  c->vi_count[ch] = 1;
  return 0;
}

// Call once per successful vi_hold, under the service mutex; an extra call would take away another
// user's hold.
void vi_release(Ctx* c, int ch) {
  c->vi_count[ch] -= 1;
  if (c->vi_count[ch] <= 0) {
    if (c->vir_chn[ch] >= 0) ZQ_MPI_VI_DisableVirChn(c->vipp[ch], c->vir_chn[ch]);
    c->vi_count[ch] = 0;
  }
}

}  // namespace svc

using namespace svc;

// Null clears all hooks. The ISP start reads them once, so they must be set before svc_media_init
// for the stored mirror, flip and night state to apply from the start.
void svc_media_set_device_hooks(const SvcDeviceHooks* h) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = h != nullptr ? *h : SvcDeviceHooks{};
}

void svc_sys_init(void) {
  // The modules the system layer starts and stops with the platform.
  static const MPP_SYS_MODULE_OPS_S vi{ZQ_MPI_VI_Init, ZQ_MPI_VI_Exit};
  // Registration comes before ZQ_MPI_SYS_Init, which starts the modules it knows of.
  SYS_SetModuleOps(SYS_MODULE_VI, &vi);
  VENC_RegisterSysModule();
  AI_RegisterSysModule();
  AENC_RegisterSysModule();
  MPP_SYS_CONF_S conf{};
  conf.alignWidth = 32;
  ZQ_MPI_SYS_SetConf(&conf);
  ZQ_MPI_SYS_Init();
}

void svc_sys_deinit(void) { ZQ_MPI_SYS_Exit(); }

// A repeated call keeps the existing context and returns 0, so inits are not counted and one
// deinit ends them all.
int svc_media_init(void) {
  std::lock_guard<std::mutex> lock(service_mutex());
  if (g_ctx) {
    APP_LOGW(kTag, "svc_m has init");
    return 0;
  }
  std::unique_ptr<Ctx> c(new (std::nothrow) Ctx());
  if (!c) {
    APP_LOGE(kTag, "malloc svc failed:%s\n", std::strerror(ENOMEM));
    APP_LOGE(kTag, "check fail:svc - error: %#x\n", -1);
    return -1;
  }
  // Has to come before the channel set-up, which reads its sizes, rates and codecs from these
  // parameters.
  fill_defaults(c.get());
  g_ctx = std::move(c);
  // From here context() returns the new object, while entries that take the service mutex wait
  // until the channels are set up.
  g_ctx_view.store(g_ctx.get());
  Ctx* ctx = g_ctx.get();
  ai_channel_init(ctx);
  aenc_channel_init(ctx);
  vi_channel_init(ctx, 0);
  vi_channel_init(ctx, 1);
  return 0;
}

void svc_media_deinit(void) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = g_ctx.get();
  if (c == nullptr) return;
  if (c->vi_count[0] != 0) APP_LOGE(kTag, "vi main channel status error. %d\n", c->vi_count[0]);
  else vi_channel_deinit(c, 0);
  if (c->vi_count[1] != 0) APP_LOGE(kTag, "vi sub channel status error. %d\n", c->vi_count[1]);
  else vi_channel_deinit(c, 1);
  // The input channel is disabled before the encoder is closed, and destroyed only after it.
  if (c->ai_chn >= 0) ZQ_MPI_AI_DisableChn(c->ai_dev, c->ai_chn);
  if (c->aenc_chn >= 0) {
    ZQ_MPI_AENC_StopRecvPcm(c->aenc_chn);
    ZQ_MPI_AENC_DestroyChn(c->aenc_chn);
    c->aenc_chn = -1;
  }
  if (c->ai_chn >= 0) {
    ZQ_MPI_AI_ResetChn(c->ai_dev, c->ai_chn);
    ZQ_MPI_AI_DestroyChn(c->ai_dev, c->ai_chn);
    ZQ_MPI_AI_Disable(c->ai_dev);
  }
  // Withdrawn before the object is freed, so a later context() gets null. Nothing here waits for a
  // frame entry already under way; callers must have finished with those.
  g_ctx_view.store(nullptr);
  g_ctx.reset();
}

int svc_media_set_cb(const SvcStreamCb* cb) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = g_ctx.get();
  if (cb == nullptr || c == nullptr) return -1;
  APP_LOGI(kTag, "set callback:%p\n", reinterpret_cast<void*>(cb->callback));
  // The cookie goes in first, so a reader that sees the new callback and then loads the cookie
  // gets the matching one. Both are copied, so the caller's struct may be a local. To clear the
  // callback, pass a struct of nulls, not a null pointer.
  c->cookie.store(cb->cookie);
  c->callback.store(cb->callback);
  return 0;
}

// Bit 0 of the mask selects the main channel and bit 1 the sub channel: 3 starts both, 2 only the
// sub channel, and 0 starts nothing and returns 0.
int svc_rec_start(int channels) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = checked_ctx();
  if (c == nullptr) return -1;
  // Clears the flag left by the last stop before any channel starts, or the new run would begin
  // with it set.
  c->stop.store(0);
  int r = 0;
  for (int ch = 0; ch < 2; ++ch) {
    if ((channels & (1 << ch)) == 0) continue;
    venc_channel_init(c, ch);
    r = rec_channel_start(c, ch);
  }
  return r;
}

int svc_rec_stop(void) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = checked_ctx();
  if (c == nullptr) return -1;
  // Raised before the channels are stopped, so both see the request even though they are stopped
  // one after the other.
  c->stop.store(1);
  APP_LOGI(kTag, "main chn stat:%d\n", c->vi_count[kMain]);
  rec_channel_stop(c, kMain);
  APP_LOGI(kTag, "sub chn stat:%d\n", c->vi_count[kSub]);
  return rec_channel_stop(c, kSub);
}

// Takes the same channel mask as svc_rec_start. The recorder calls it with 3 when a user that is
// already open starts again.
int svc_force_iframe(int channels) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = checked_ctx();
  if (c == nullptr) return -1;
  int r = 0;
  for (int ch = 0; ch < 2; ++ch) {
    if ((channels & (1 << ch)) != 0) r = ZQ_MPI_VENC_RequestIDR(c->venc[ch], 1);
  }
  return r;
}

// Each success must be paired with one svc_capture_stop. The hold flag is set only once the
// channel is held, so a failed start leaves it as it was.
int svc_capture_start(int /*unused*/, int hold) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = checked_ctx();
  if (c == nullptr) return -1;
  APP_LOGI(kTag, "svc->vi_stat[%d]:%d\n", kSub, c->vi_count[kSub]);
  if (vi_hold(c, kSub) != 0) return -1;
  if (hold != 0) c->hold.store(1);
  return 0;
}

int svc_capture_stop(int release_hold) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = checked_ctx();
  if (c == nullptr) return -1;
  APP_LOGI(kTag, "video capture stop, run:%d chn:%d\n", c->vi_count[kSub], kSub);
  vi_release(c, kSub);
  // A caller that passes 0, as the snapshot does, leaves a hold set by someone else in place.
  if (release_hold != 0) c->hold.store(0);
  return 0;
}

namespace {

// The context for the two frame entries (no service mutex), with their
// messages for a missing context or frame.
Ctx* frame_ctx(const VIDEO_FRAME_INFO_S* frame) {
  Ctx* c = context();
  if (c == nullptr) {
    APP_LOGE(kTag, "check fail:svc_m - error: %#x\n", -1);
    return nullptr;
  }
  if (frame == nullptr) {
    APP_LOGE(kTag, "check fail:frame - error: %#x\n", -1);
    return nullptr;
  }
  return c;
}

}  // namespace

// Runs without the service mutex, so fetching a frame does not hold up a start or stop. Give each
// frame back with the release entry before svc_capture_stop.
int svc_catpture_get_frame(VIDEO_FRAME_INFO_S* frame) {
  Ctx* c = frame_ctx(frame);
  return c != nullptr ? lend_get(c, frame, 100) : -1;
}

int svc_catpture_release_frame(VIDEO_FRAME_INFO_S* frame) {
  Ctx* c = frame_ctx(frame);
  return c != nullptr ? lend_release(c, frame) : -1;
}

int svc_media_get_info(SvcMediaInfo* info) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = g_ctx.get();
  if (c == nullptr || info == nullptr) return -1;
  for (int ch = 0; ch < 2; ++ch) {
    const ChannelParam& p = c->param[ch];
    info->capture_width[ch] = p.capture_width;
    info->capture_height[ch] = p.capture_height;
    info->encode_width[ch] = p.encode_width;
    info->encode_height[ch] = p.encode_height;
    info->bit_rate[ch] = p.bit_rate;
    // This is the encoder's output rate, not the capture rate in src_fps.
    info->frame_rate[ch] = p.dst_fps;
  }
  const ChannelParam& m = c->param[kMain];
  info->audio_codec = m.audio_codec;
  info->audio_channels = m.audio_channels;
  info->audio_bits = m.audio_bits;
  info->audio_sample_rate = m.audio_rate;
  return 0;
}

namespace {

// Runs `fn` on the context under the service mutex while the ISP runs;
// the entry's log names what was asked ("night:1", "mirror:0").
template <typename F>
int with_running_isp(const char* what, int value, F fn) {
  APP_LOGI(kTag, "--> %s:%d", what, value);
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = g_ctx.get();
  if (c == nullptr) return -1;
  if (c->isp_run == 0) {
    APP_LOGW(kTag, "ISP is not running");
    return -1;
  }
  // The result of fn is not passed on: 0 means that it ran, -1 that there was no context or no
  // running ISP.
  fn(c);
  APP_LOGI(kTag, "<--");
  return 0;
}

}  // namespace

// Maps the argument as the ISP start does: 0 selects configuration 0, any other value 2.
int svc_isp_switch(int night) {
  return with_running_isp("night", night, [night](Ctx* c) { ZQ_MPI_ISP_SwitchIspCofig(c->isp_dev, night ? 2 : 0); });
}

int scv_isp_rotate(int mirror) {
  return with_running_isp("mirror", mirror, [mirror](Ctx*) {
    const SvcDeviceHooks h = hooks();
    // The hook gets the value as passed, while the device below gets only whether it is above 0.
    if (h.h_flip_set) h.h_flip_set(mirror);
    ZQ_MPI_VI_SetVippMirror(0, mirror > 0);
  });
}

int svc_rec_set_vol(int level) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = g_ctx.get();
  if (c == nullptr) return -1;
  return ZQ_MPI_AI_SetDevVolume(c->ai_dev, level) == 0 ? 0 : -1;
}

// Level and error share the return value, so a caller must test for -1 before using it as a level.
int svc_rec_get_vol(void) {
  std::lock_guard<std::mutex> lock(service_mutex());
  Ctx* c = g_ctx.get();
  if (c == nullptr) return -1;
  int level = 0;
  return ZQ_MPI_AI_GetDevVolume(c->ai_dev, &level) == 0 ? level : -1;
}

int media_sys_init(void) {
  svc_sys_init();
  return svc_media_init();
}

// Reverse of media_sys_init: the channels are closed while the platform is still up.
void media_sys_deinit(void) {
  svc_media_deinit();
  svc_sys_deinit();
}

int media_isp_switch(int mode) { return svc_isp_switch(mode); }
int media_isp_rotate(int mirror) { return scv_isp_rotate(mirror); }
int media_rec_set_vol(int level) { return svc_rec_set_vol(level); }
int media_rec_get_vol(void) { return svc_rec_get_vol(); }
