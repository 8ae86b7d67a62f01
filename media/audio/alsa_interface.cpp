// PCM half of the ALSA interface: open, configure, read, write, drain and
// close one PCM described by a PCM_CONFIG_S.
#define AUDIO_LOG_SOURCE "alsa_interface"
#include "audio/alsa_interface.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "alsa_log.h"

namespace {

// Used only to stamp the overrun log line.
long long wall_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

// Opens without configuring; alsaSetPcmParams must follow before reading or writing. An already
// open PCM is left as it is and counts as success, even if another card is named. Set
// pcmCfg->channels beforehand, because the debug counter reports it.
int alsaOpenPcm(PCM_CONFIG_S* pcmCfg, const char* cardName, int pcmFlag) {
  if (pcmCfg == nullptr || cardName == nullptr) return -1;
  if (pcmCfg->handle != nullptr) {
    ALOGW("PCM is opened already!");
    return 0;
  }
  // The name is kept to reopen the PCM later: refuse one that does not fit.
  if (std::strlen(cardName) >= 16) {
    ALOGE("card name too long (%zu characters)", std::strlen(cardName));
    return -1;
  }
  ALOGW("open pcm! card:[%s], pcmFlag:[%d](0-cap;1-play)", cardName, pcmFlag);
  // This clears the stored name first, so cardName must not point into pcmCfg->cardName;
  // alsaWritePcm passes a local copy for that reason.
  std::memset(pcmCfg->cardName, 0, sizeof(pcmCfg->cardName));
  std::strncpy(pcmCfg->cardName, cardName, 16);
  snd_pcm_t* pcm = nullptr;
  // The flag turns off ALSA's automatic rate conversion, so the rate negotiated later is one the
  // device itself offers.
  int err = snd_pcm_open(&pcm, cardName, pcmFlag ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                         SND_PCM_NO_AUTO_RESAMPLE);
  if (err < 0) {
    ALOGE("audio open error: %s", snd_strerror(err));
    return -1;
  }
  snd_pcm_info_t* info;
  snd_pcm_info_alloca(&info);
  err = snd_pcm_info(pcm, info);
  if (err < 0) {
    ALOGE("snd_pcm_info error: %s", snd_strerror(err));
    snd_pcm_close(pcm);
    return -1;
  }
  // The handle is stored only once nothing can fail any more, so a failed open leaves it null and
  // can be retried.
  pcmCfg->handle = pcm;
  if (pcmCfg->aioDevId == 0) aioDebugSetPcmOpen(pcmFlag, static_cast<int>(pcmCfg->channels));
  return 0;
}

// Each call narrows the set of configurations left by the previous ones, and nothing reaches the
// device until snd_pcm_hw_params. On failure the PCM stays open and closing it is up to the
// caller.
int alsaSetPcmParams(PCM_CONFIG_S* pcmCfg) {
  if (pcmCfg == nullptr || pcmCfg->handle == nullptr) {
    ALOGE("PCM is not open yet!");
    return -1;
  }
  snd_pcm_t* pcm = pcmCfg->handle;
  snd_pcm_hw_params_t* params;
  snd_pcm_hw_params_alloca(&params);
  if (snd_pcm_hw_params_any(pcm, params) < 0) {
    ALOGE("Broken configuration for this PCM: no configurations available");
    return -1;
  }
  if (snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    ALOGE("Access type not available");
    return -1;
  }
  const auto format = static_cast<snd_pcm_format_t>(pcmCfg->format);
  if (snd_pcm_hw_params_set_format(pcm, params, format) < 0) {
    ALOGE("Sample format not available");
    return -1;
  }
  if (snd_pcm_hw_params_set_channels(pcm, params, pcmCfg->channels) < 0) {
    ALOGE("Channels count not available");
    return -1;
  }
  unsigned int rate = pcmCfg->rate;
  if (snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr) < 0) {
    ALOGE("set_rate_near error!");
    return -1;
  }
  // The device may grant a nearby rate instead of the requested one; the caller finds it here.
  pcmCfg->rate = rate;
  snd_pcm_uframes_t period = 1024;
  if (snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr) < 0) {
    ALOGE("set_period_size_near error!");
    return -1;
  }
  const int width = snd_pcm_format_physical_width(format);
  // Counted in frames and growing with channels and sample width: 16-bit stereo asks for 1024 * 2
  // * 16 / 2 = 16384 frames, or 16 periods, and mono for 8.
  snd_pcm_uframes_t buffer = period * pcmCfg->channels * static_cast<unsigned>(width) / 2;
  if (snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer) < 0) {
    ALOGE("set_buffer_size_near error!");
    return -1;
  }
  if (snd_pcm_hw_params(pcm, params) < 0) {
    ALOGE("Unable to install hw params");
    return -1;
  }
  // The sizes are read back because the "near" calls may have settled on others. A buffer of a
  // single period is refused, as it leaves no room to fill one period while another is in use.
  snd_pcm_uframes_t granted_period = 0, granted_buffer = 0;
  snd_pcm_hw_params_get_period_size(params, &granted_period, nullptr);
  snd_pcm_hw_params_get_buffer_size(params, &granted_buffer);
  if (granted_period == granted_buffer) {
    ALOGE("Can't use period equal to buffer size (%lu == %lu)", granted_period, granted_buffer);
    return -1;
  }
  pcmCfg->periodFrames = static_cast<uint32_t>(granted_period);
  pcmCfg->bufferFrames = static_cast<uint32_t>(granted_buffer);
  // Physical width includes padding: S24_LE takes 32 bits per sample, of which 24 are significant.
  pcmCfg->bitsPerSample = width;
  pcmCfg->significantBits = snd_pcm_format_width(format);
  pcmCfg->bitsPerFrame = pcmCfg->bitsPerSample * static_cast<int>(pcmCfg->channels);
  // Bytes in one period: 1024 frames of 16-bit stereo give 1024 * 32 / 8 = 4096.
  pcmCfg->chunkBytes = static_cast<int>(granted_period) * pcmCfg->bitsPerFrame / 8;
  return 0;
}

// Blocks until one whole period is read, so `data` must hold chunkBytes. Returns the period in
// frames, -EPIPE after an overrun, or -1 on other errors.
int alsaReadPcm(PCM_CONFIG_S* pcmCfg, void* data) {
  if (pcmCfg == nullptr || data == nullptr || pcmCfg->handle == nullptr) {
    ALOGE("invalid input parameter(pcmCfg=%p, data=%p)!", static_cast<void*>(pcmCfg), data);
    return -1;
  }
  auto* out = static_cast<uint8_t*>(data);
  snd_pcm_uframes_t remaining = pcmCfg->periodFrames;
  while (remaining > 0) {
    if (pcmCfg->aioDevId == 0) aioDebugUpdate();
    snd_pcm_sframes_t n = snd_pcm_readi(pcmCfg->handle, out, remaining);
    // A short read waits up to 100 ms for more data, then still falls through to the accounting
    // below; -EAGAIN adds nothing and loops.
    if (n == -EAGAIN || (n >= 0 && static_cast<snd_pcm_uframes_t>(n) < remaining)) {
      snd_pcm_wait(pcmCfg->handle, 100);
    } else if (n == -EPIPE) {
      ALOGE("aec_alsa_overflow_xrun:%d-%lld-(%s)!", pcmCfg->aioDevId, wall_us(), strerror(errno));
      // The stream is made ready again, but the call returns at once: frames already copied in
      // this call are not reported, and the caller starts a new period.
      snd_pcm_prepare(pcmCfg->handle);
      ALOGE("aec_rtn_drtly");
      return -EPIPE;
    } else if (n == -ESTRPIPE) {
      snd_pcm_recover(pcmCfg->handle, static_cast<int>(n), 0);
      continue;
    } else if (n < 0) {
      ALOGE("read error: %s", snd_strerror(static_cast<int>(n)));
      return -1;
    }
    if (n > 0) {
      remaining -= static_cast<snd_pcm_uframes_t>(n);
      out += n * pcmCfg->bitsPerFrame / 8;
    }
  }
  return static_cast<int>(pcmCfg->periodFrames);
}

// Returns 1 when a full period can be read, 0 when it is not there in time, or a negative error.
int alsaWaitPcm(PCM_CONFIG_S* pcmCfg, int ms) {
  if (pcmCfg == nullptr || pcmCfg->handle == nullptr) return -1;
  snd_pcm_t* pcm = pcmCfg->handle;
  // A prepared capture stream does not run until it is started, so without this the wait would see
  // no data arrive.
  if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
    int err = snd_pcm_start(pcm);
    if (err < 0) return err;
  }
  snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
  if (avail < 0) return static_cast<int>(avail);
  if (static_cast<snd_pcm_uframes_t>(avail) >= pcmCfg->periodFrames) return 1;
  int r = snd_pcm_wait(pcm, ms);
  if (r < 0) return r;
  // snd_pcm_wait can wake before a whole period is there, so the frames are counted again.
  avail = snd_pcm_avail_update(pcm);
  if (avail < 0) return static_cast<int>(avail);
  return static_cast<snd_pcm_uframes_t>(avail) >= pcmCfg->periodFrames ? 1 : 0;
}

// Blocks until all frames are queued and returns their number, or a negative value on failure. It
// returns 0 when the PCM had to be reopened.
int alsaWritePcm(PCM_CONFIG_S* pcmCfg, const void* data, int frames) {
  if (pcmCfg == nullptr || pcmCfg->handle == nullptr || data == nullptr || frames < 0) {
    ALOGE("invalid input parameter(pcmCfg=%p, data=%p)!", static_cast<void*>(pcmCfg), data);
    return -1;
  }
  snd_pcm_t* pcm = pcmCfg->handle;
  if (snd_pcm_state(pcm) == SND_PCM_STATE_SUSPENDED) {
    int err;
    // -EAGAIN means the device is still suspended; the calling thread sleeps a second between
    // attempts, with no limit on their number.
    while ((err = snd_pcm_resume(pcm)) == -EAGAIN) {
      ALOGE("snd_pcm_resume again!");
      sleep(1);
    }
    snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_XRUN) {
      snd_pcm_drop(pcm);
    } else if (state != SND_PCM_STATE_SETUP) {
      ALOGW("pcm_lib_state:%s", snd_pcm_state_name(state));
      snd_pcm_prepare(pcm);
    }
    // The hardware parameters are installed again after a suspend, before any frame is written.
    alsaSetPcmParams(pcmCfg);
  }
  const auto* in = static_cast<const uint8_t*>(data);
  snd_pcm_uframes_t remaining = static_cast<snd_pcm_uframes_t>(frames);
  int written = 0;
  while (remaining > 0) {
    if (pcmCfg->aioDevId == 0) aioDebugUpdate();
    // Writing in the SETUP state would fail with -EBADFD, so the stream is prepared first.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_SETUP) snd_pcm_prepare(pcm);
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, in, remaining);
    if (n == -EAGAIN || (n >= 0 && static_cast<snd_pcm_uframes_t>(n) < remaining)) {
      snd_pcm_wait(pcm, 100);
    } else if (n == -EPIPE || n == -EBADFD) {
      // After an underrun, `in` and `remaining` are unchanged, so the same frames are tried again.
      snd_pcm_prepare(pcm);
      continue;
    } else if (n == -ESTRPIPE) {
      ALOGE("need recover!");
      snd_pcm_recover(pcm, static_cast<int>(n), 0);
      continue;
    } else if (n < 0) {
      ALOGE("write error! ret:%d, %s", static_cast<int>(n), snd_strerror(static_cast<int>(n)));
      // Any other error closes and reopens the PCM. From here `pcm` refers to a closed stream, so
      // only pcmCfg->handle may be used, and the frames left in `data` are not written to the new
      // one.
      char name[sizeof(pcmCfg->cardName)];
      std::memcpy(name, pcmCfg->cardName, sizeof(name));
      alsaClosePcm(pcmCfg, 1);
      ALOGE("cardName:[%s], pcmFlag:[play]", name);
      int ret = alsaOpenPcm(pcmCfg, name, 1);
      if (ret != 0) {
        ALOGE("alsaOpenPcm failed!");
        return ret;
      }
      ret = alsaSetPcmParams(pcmCfg);
      if (ret != 0) {
        ALOGE("alsaSetPcmParams failed!");
        return ret;
      }
      snd_pcm_reset(pcmCfg->handle);
      snd_pcm_prepare(pcmCfg->handle);
      snd_pcm_start(pcmCfg->handle);
      return 0;
    }
    if (n > 0) {
      remaining -= static_cast<snd_pcm_uframes_t>(n);
      written += static_cast<int>(n);
      in += n * pcmCfg->bitsPerFrame / 8;
    }
  }
  return written;
}

// Waits for the queued frames to finish playing. pcmCfg must be non-null and its PCM open.
int alsaDrainPcm(PCM_CONFIG_S* pcmCfg) {
  int err = snd_pcm_drain(pcmCfg->handle);
  if (err != 0) ALOGE("drain pcm err! err=%d", err);
  return err;
}

// pcmFlag only selects the log text and the debug counters to reset; the handle decides which
// stream closes.
void alsaClosePcm(PCM_CONFIG_S* pcmCfg, int pcmFlag) {
  if (pcmCfg == nullptr || pcmCfg->handle == nullptr) {
    ALOGE("PCM is not open yet!");
    return;
  }
  ALOGW("close pcm pcmFlag=%d", pcmFlag);
  aioDebugResetPcm(pcmFlag);
  snd_pcm_close(pcmCfg->handle);
  // Clearing the handle lets alsaOpenPcm open the PCM again and makes a second close harmless.
  pcmCfg->handle = nullptr;
}
