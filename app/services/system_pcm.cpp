// PCM output through alsa-lib (see services/system_pcm.h).
#include "services/system_pcm.h"

#include <alsa/asoundlib.h>

#include <new>

#include "app/log.h"

namespace {
// Plays PCM on the default ALSA device through a handle that lives from system_pcm_open to
// system_pcm_close. Opening checks the configuration and sets up the hardware, and a handle is
// returned only when both succeed. Playing converts bytes to frames and blocks until ALSA has
// taken them. The handle has no lock, so callers must not close it while another thread plays.
constexpr const char* kTag = "aplayer";
}  // namespace

struct system_pcm {
  int opened = 0;
  snd_pcm_t* dev = nullptr;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  int period_size = 0;
  int period_count = 0;
};

namespace {

// An unsupported depth returns false and leaves *fmt untouched.
bool format_of(int bits, snd_pcm_format_t* fmt) {
  switch (bits) {
    case 8: *fmt = SND_PCM_FORMAT_U8; return true;
    case 16: *fmt = SND_PCM_FORMAT_S16_LE; return true;
    case 24: *fmt = SND_PCM_FORMAT_S24_LE; return true;
    case 32: *fmt = SND_PCM_FORMAT_S32_LE; return true;
    default: return false;
  }
}

// Starts from all configurations the device supports and narrows them step by step. The device
// changes only at the final call, which also prepares it for writing.
int apply_hw_params(system_pcm* player, snd_pcm_format_t fmt) {
  snd_pcm_hw_params_t* hw = nullptr;
  // This memory is on the function's stack, so it needs no free and must not outlive the call.
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(player->dev, hw) < 0) return -1;
  if (snd_pcm_hw_params_set_access(player->dev, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return -1;
  if (snd_pcm_hw_params_set_format(player->dev, hw, fmt) < 0) return -1;
  if (snd_pcm_hw_params_set_channels(player->dev, hw, unsigned(player->channels)) < 0) return -1;
  // The rate must match exactly, while the period and buffer sizes below may be rounded to what
  // the device offers.
  if (snd_pcm_hw_params_set_rate(player->dev, hw, unsigned(player->rate), 0) < 0) return -1;
  snd_pcm_uframes_t period = snd_pcm_uframes_t(player->period_size);
  if (snd_pcm_hw_params_set_period_size_near(player->dev, hw, &period, nullptr) < 0) return -1;
  // Counted in frames, not bytes: a period of 1024 with 4 periods asks for a buffer of 4096
  // frames.
  snd_pcm_uframes_t buffer = snd_pcm_uframes_t(player->period_size) * snd_pcm_uframes_t(player->period_count);
  if (snd_pcm_hw_params_set_buffer_size_near(player->dev, hw, &buffer) < 0) return -1;
  return snd_pcm_hw_params(player->dev, hw) < 0 ? -1 : 0;
}

}  // namespace

system_pcm* system_pcm_open(const system_pcm_config* c) {
  if (c == nullptr) {
    APP_LOGE(kTag, "Input para is null, error!");
    return nullptr;
  }
  auto* player = new (std::nothrow) system_pcm();
  APP_CHECK(kTag, player, static_cast<system_pcm*>(nullptr));
  snd_pcm_format_t fmt = SND_PCM_FORMAT_S16_LE;
  if (!format_of(c->bits, &fmt) || c->channels <= 0 || c->rate <= 0 || c->period_size <= 0 ||
      c->period_count <= 0) {
    APP_LOGE(kTag, "bit count '%u' not supported\n", static_cast<unsigned>(c->bits));
    delete player;
    return nullptr;
  }
  APP_LOGI(kTag, "get pcm info rate %d, fmt %d, channel %d\n", c->rate, static_cast<int>(fmt), c->channels);
  player->channels = c->channels;
  player->rate = c->rate;
  player->bits = c->bits;
  player->period_size = c->period_size;
  player->period_count = c->period_count;
  if (snd_pcm_open(&player->dev, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
    APP_LOGE(kTag, "open pcm err");
    delete player;
    return nullptr;
  }
  if (apply_hw_params(player, fmt) != 0) {
    APP_LOGE(kTag, "snd_pcm_hw_params error");
    // The device is already open here, so it must be closed before the handle that holds it is
    // deleted.
    snd_pcm_close(player->dev);
    delete player;
    return nullptr;
  }
  player->opened = 1;
  return player;
}

int system_pcm_play(system_pcm* player, const void* data, int size) {
  APP_CHECK(kTag, player, -1);
  snd_pcm_t* pcm_dev = player->dev;
  const void* pcm_data = data;
  APP_CHECK(kTag, pcm_dev, -1);
  APP_CHECK(kTag, pcm_data, -1);
  APP_CHECK(kTag, size > 0, -1);
  // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes a frame. A size of 4098 then plays 1024 frames
  // and returns 4096, leaving the last 2 bytes to the caller.
  const int frameBytes = player->channels * player->bits / 8;
  const snd_pcm_uframes_t frames = snd_pcm_uframes_t(size / frameBytes);
  if (frames == 0) return 0;
  const snd_pcm_sframes_t n = snd_pcm_writei(pcm_dev, pcm_data, frames);
  // After an underrun ALSA refuses writes until the device is prepared again. This block was not
  // played, and the caller must send it again if it is wanted.
  if (n == -EPIPE) {
    APP_LOGW(kTag, "snd_pcm_writei err EPIPE, underrun occurred");
    const int e = snd_pcm_prepare(pcm_dev);
    if (e < 0) APP_LOGE(kTag, "snd_pcm_prepare err(%d, %s)\n", e, snd_strerror(e));
    return -EPIPE;
  }
  if (n < 0) {
    APP_LOGE(kTag, "write to pcm err(%d, %s)\n", int(n), snd_strerror(int(n)));
    return int(n);
  }
  if (snd_pcm_uframes_t(n) != frames) APP_LOGW(kTag, "write to pcm %d!=%d\n", int(n), int(frames));
  return int(n) * frameBytes;
}

int system_pcm_close(system_pcm* player) {
  APP_CHECK(kTag, player, -1);
  snd_pcm_t* pcm_dev = player->dev;
  APP_CHECK(kTag, pcm_dev, -1);
  // Waits until the queued sound has been played; closing straight away would cut off the end.
  snd_pcm_drain(pcm_dev);
  snd_pcm_close(pcm_dev);
  delete player;
  return 0;
}
