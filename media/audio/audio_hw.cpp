// Audio device table: attributes, enable/disable of the capture and
// playback sides, channel lists, volume and playback writes.
#define AUDIO_LOG_SOURCE "audio_hw"
#include <cstring>

#include "alsa_log.h"
#include "audio_hw_internal.h"

namespace {

constexpr ERRORTYPE kAiNullPtr = MPP_ERR(MOD_ID_AI, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kAiNotEnabled = MPP_ERR(MOD_ID_AI, ERR_UNEXIST);
constexpr ERRORTYPE kAiNoAttr = MPP_ERR(MOD_ID_AI, ERR_NOT_FOUND);
constexpr ERRORTYPE kAoNullPtr = MPP_ERR(MOD_ID_AO, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kAoNotEnabled = MPP_ERR(MOD_ID_AO, ERR_UNEXIST);
constexpr ERRORTYPE kAoNoAttr = MPP_ERR(MOD_ID_AO, ERR_NOT_FOUND);

// One record per device with a capture and a playback side, each going from NONE to ATTR to
// ENABLED and, when disabled, back to ATTR.
AIO_DEVICE_S g_devices[AIO_DEV_MAX];

// Scope lock, released on each return path. The mutexes have default attributes and are not
// recursive, so a function must not take one that its caller already holds.
struct Locked {
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  pthread_mutex_t* m_;
};

// The bounds are tested first, so the table is not indexed with a bad number.
bool valid(int dev) { return dev >= 0 && dev < AIO_DEV_MAX && g_devices[dev].constructed; }

using aio_list::list_append;
using aio_list::list_count;
using aio_list::list_empty;
using aio_list::list_init;
using aio_list::list_unlink;

// Steps back from the embedded list node to the channel that holds it. T needs a member mList, and
// p must not be the list head, which sits in the device record and not in a channel.
template <typename T>
T* entry(AudioListHead* p) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(p) - offsetof(T, mList));
}

// mBitWidth is an index, not a bit count: 1 selects S16_LE and (1 + 1) * 8 = 16 bits, 3 selects
// S32_LE and 32 bits. A value outside 0..3 falls back to index 1. The period sizes are not set
// here.
void fill_pcm_config(PCM_CONFIG_S* cfg, const AIO_ATTR_S& attr) {
  static const int kFormats[] = {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE,
                                 SND_PCM_FORMAT_S32_LE};
  int width = attr.mBitWidth >= 0 && attr.mBitWidth <= 3 ? attr.mBitWidth : 1;
  cfg->channels = static_cast<uint32_t>(attr.mChnCnt);
  cfg->rate = static_cast<uint32_t>(attr.mSampleRate);
  cfg->format = kFormats[width];
  cfg->bitsPerSample = (width + 1) * 8;
}

// Releases every buffer and library instance of the capture chain.
void free_capture_state(AI_DEVICE_S* ai) {
  ai->capBuf.release();
  ai->refBuf.release();
  ai->aecNear.release();
  ai->aecRef.release();
  ai->aecOut.release();
  ai->aecOutTmp.release();
  ai->nsIn.release();
  ai->nsOut.release();
  ai->nsOutTmp.release();
  ai->gainOut.release();
  ai->gainInited = false;
}

// Allocates what the capture thread needs; false (logged) on failure.
bool alloc_capture_state(AI_DEVICE_S* ai) {
  // The period size in bytes, which has to be settled by alsaSetPcmParams before this runs.
  // capBuf, refBuf and gainOut hold one period. The echo and noise buffers hold two, because the
  // fixed frames of those stages need not divide a period evenly and the rest waits for the next
  // one. Buffers taken before a failure are left for the caller to free.
  const int p = ai->pcmConfig.chunkBytes;
  if (!ai->capBuf.alloc(p)) {
    ALOGE("Failed to alloc %d bytes(%s)", p, strerror(errno));
    return false;
  }
  if (ai->attr.mAecEnable) {
    if (!ai->refBuf.alloc(p)) {
      ALOGE("fatal_error_to_malloc_ref_frm_buff:%d", p);
      return false;
    }
    ai->refReady.store(false);
    if (!ai->aecNear.alloc(2 * p)) {
      ALOGE("aec_fatal_error_near_buff_malloc_failed:%d", 2 * p);
      return false;
    }
    if (!ai->aecRef.alloc(2 * p)) {
      ALOGE("aec_fatal_error_ref_buff_malloc_failed:%d", 2 * p);
      return false;
    }
    if (!ai->aecOut.alloc(2 * p)) {
      ALOGE("aec_fatal_error_out_buff_malloc_failed:%d", 2 * p);
      return false;
    }
    if (!ai->aecOutTmp.alloc(2 * p)) {
      ALOGE("aec_fatal_error_out_tmp_buff_malloc_failed:%d", 2 * p);
      return false;
    }
  }
  if (ai->attr.mAnsEnable) {
    if (!ai->nsIn.alloc(2 * p)) {
      ALOGE("aec_fatal_error_near_buff_malloc_failed:%d", 2 * p);
      return false;
    }
    if (!ai->nsOut.alloc(2 * p)) {
      ALOGE("ans_fatal_error_out_buff_malloc_failed:%d", 2 * p);
      return false;
    }
    if (!ai->nsOutTmp.alloc(2 * p)) {
      ALOGE("ans_fatal_error_out_tmp_buff_malloc_failed:%d", 2 * p);
      return false;
    }
  }
  if (ai->attr.mGainEnable) {
    if (!ai->gainOut.alloc(p)) {
      ALOGE("agc_in_ai_error_malloc_tmp_buff_failed:%d", p);
      return false;
    }
    ai->gainInited = false;
  }
  return true;
}

// The reference capture of device `dev` lives in the next device's slot.
PCM_CONFIG_S* ref_config(int dev) { return &g_devices[(dev + 1) % AIO_DEV_MAX].ai.pcmConfig; }

// Stops the capture thread and releases the PCMs and the chain's state of
// an enabled capture side (caller holds the device mutex).
void ai_stop(int dev) {
  AI_DEVICE_S* ai = &g_devices[dev].ai;
  // The order matters: clear the flag, wait for the capture thread, which itself waits for the
  // reference reader, and only then close the PCMs. Closing earlier would take the handle away
  // from a running read.
  ai->run.store(false);
  if (ai->capThread.joinable()) ai->capThread.join();
  alsaClosePcm(&ai->pcmConfig, 0);
  if (ai->attr.mAecEnable) {
    alsaMixerSetCapPlaySyncMode(g_devices[dev].mixer, 0);
    // audioHw_AI_Enable opened the reference PCM in this slot, so it is closed here together with
    // the microphone.
    alsaClosePcm(ref_config(dev), 0);
    ai->refReady.store(false);
  }
  // The capture thread uses the instances and buffers without taking devLock, so they can go only
  // after the join above.
  audioHw_AI_FreeStages(ai);
  free_capture_state(ai);
  // Back to ATTR and not NONE: the attributes stay, so the side can be enabled again without
  // setting them anew.
  ai->state = AIO_STATE_ATTR;
}

}  // namespace

AIO_DEVICE_S* audioHw_Device(int dev) { return valid(dev) ? &g_devices[dev] : nullptr; }

ERRORTYPE audioHw_Construct(void) {
  for (int dev = 0; dev < AIO_DEV_MAX; ++dev) {
    AIO_DEVICE_S& d = g_devices[dev];
    if (d.constructed) {
      ALOGW("audio_hw has already been constructed!");
      return SUCCESS;
    }
    // alsaOpenMixer treats a non-null pointer as already open, so it must be cleared first.
    d.mixer = nullptr;
    d.ai.state = d.ao.state = AIO_STATE_NONE;
    std::memset(&d.ai.attr, 0, sizeof(d.ai.attr));
    std::memset(&d.ao.attr, 0, sizeof(d.ao.attr));
    std::memset(&d.ai.pcmConfig, 0, sizeof(d.ai.pcmConfig));
    std::memset(&d.ao.pcmConfig, 0, sizeof(d.ao.pcmConfig));
    // A mixer that fails to open is logged and does not stop construction. d.mixer then stays
    // null, and the alsaMixer functions answer a null mixer with -1.
    int err = alsaOpenMixer(&d.mixer, dev == 0 ? "hw:0" : "hw:1");
    if (err != 0) ALOGE("AIO device %d open mixer failed, err[%d]!", dev, err);
    d.ai.devId = dev;
    d.ai.pcmConfig.aioDevId = dev;
    d.ao.pcmConfig.aioDevId = dev;
    list_init(&d.ai.chnList);
    list_init(&d.ao.chnList);
    pthread_mutex_init(&d.ai.chnListLock, nullptr);
    pthread_mutex_init(&d.ai.devLock, nullptr);
    pthread_mutex_init(&d.ao.chnListLock, nullptr);
    pthread_mutex_init(&d.ao.devLock, nullptr);
    // Set last, since valid() lets calls through as soon as this is true, and the locks and lists
    // have to exist by then.
    d.constructed = true;
  }
  return SUCCESS;
}

ERRORTYPE audioHw_Destruct(void) {
  if (!g_devices[0].constructed) {
    ALOGW("audio_hw has already been destructed!");
    return SUCCESS;
  }
  // Two passes: an echo-cancelling device also keeps its reference PCM in the next record, so the
  // devices are all stopped before a record is torn down.
  for (int dev = 0; dev < AIO_DEV_MAX; ++dev) {
    AIO_DEVICE_S& d = g_devices[dev];
    if (!d.constructed) continue;
    if (d.ai.state == AIO_STATE_ENABLED || d.ao.state == AIO_STATE_ENABLED) {
      ALOGE("Why AIO still running? CapState:%d, PlayState:%d", d.ai.state, d.ao.state);
    }
    // An enabled side is stopped before its record goes: the capture thread
    // must not run on PCMs and buffers that are about to be cleared.
    {
      Locked lock(&d.ai.devLock);
      if (d.ai.state == AIO_STATE_ENABLED) ai_stop(dev);
    }
    {
      Locked lock(&d.ao.devLock);
      if (d.ao.state == AIO_STATE_ENABLED) alsaClosePcm(&d.ao.pcmConfig, 1);
    }
  }
  for (int dev = 0; dev < AIO_DEV_MAX; ++dev) {
    AIO_DEVICE_S& d = g_devices[dev];
    if (!d.constructed) continue;
    alsaCloseMixer(&d.mixer);
    pthread_mutex_destroy(&d.ai.chnListLock);
    pthread_mutex_destroy(&d.ai.devLock);
    pthread_mutex_destroy(&d.ao.chnListLock);
    pthread_mutex_destroy(&d.ao.devLock);
    d.ai.state = d.ao.state = AIO_STATE_NONE;
    d.constructed = false;
  }
  return SUCCESS;
}

ERRORTYPE audioHw_AI_SetPubAttr(int dev, const AIO_ATTR_S* attr) {
  if (!valid(dev)) return MPP_ERR(MOD_ID_AI, ERR_INVALID_DEVID);
  AI_DEVICE_S* ai = &g_devices[dev].ai;
  Locked lock(&ai->devLock);
  if (attr == nullptr) {
    ALOGE("pstAttr is NULL!");
    return kAiNullPtr;
  }
  // The first attributes win: a later call returns SUCCESS without storing the new ones, even
  // after a disable, which leaves the state at ATTR. It takes audioHw_Destruct to get back to
  // NONE.
  if (ai->state != AIO_STATE_NONE) {
    ALOGW("audioHw AI PublicAttr has been set!");
    return SUCCESS;
  }
  ai->attr = *attr;
  ai->state = AIO_STATE_ATTR;
  return SUCCESS;
}

// The attributes must be set first, and a call on a running device returns SUCCESS without
// reopening it. devLock is held throughout, so enabling and disabling cannot overlap.
ERRORTYPE audioHw_AI_Enable(int dev) {
  if (!valid(dev)) return MPP_ERR(MOD_ID_AI, ERR_INVALID_DEVID);
  AIO_DEVICE_S& d = g_devices[dev];
  AI_DEVICE_S* ai = &d.ai;
  Locked lock(&ai->devLock);
  if (ai->state == AIO_STATE_NONE) return kAiNoAttr;
  if (ai->state == AIO_STATE_ENABLED) return SUCCESS;
  fill_pcm_config(&ai->pcmConfig, ai->attr);
  ai->pcmConfig.aecDelay = ai->attr.mAecDelay;
  ai->pcmConfig.aioDevId = dev;
  const bool aec = ai->attr.mAecEnable != 0;
  if (alsaOpenPcm(&ai->pcmConfig, "default", 0) != 0) {
    ALOGE("%s,l:%d,open_pcm failed", __func__, __LINE__);
    return FAILURE;
  }
  PCM_CONFIG_S* ref = ref_config(dev);
  // The reference takes over the microphone's format and rate, so that the periods of the two can
  // be paired.
  if (aec) {
    *ref = ai->pcmConfig;
    // The copy also carries the microphone's handle, which is cleared so that the two
    // configurations do not share one PCM.
    ref->handle = nullptr;
    ref->aioDevId = (dev + 1) % AIO_DEV_MAX;
    if (alsaOpenPcm(ref, "hw:1,0", 0) != 0) {
      alsaClosePcm(&ai->pcmConfig, 0);
      ALOGE("%s,l:%d,open_pcm failed", __func__, __LINE__);
      return FAILURE;
    }
  }
  // From here on one or two PCMs are open, so a failure just clears ok and the cleanup block below
  // undoes the work. Steps after the first failure are skipped.
  bool ok = true;
  if (alsaSetPcmParams(&ai->pcmConfig) != 0 || (aec && alsaSetPcmParams(ref) != 0)) {
    ALOGE("%s,l:%d,SetPcmParams failed", __func__, __LINE__);
    ok = false;
  }
  // The echo canceller and the suppressor run at the capture rate; refuse a
  // rate the library cannot process instead of capturing unprocessed audio.
  if (ok && (aec || ai->attr.mAnsEnable) &&
      !apm_adapter::WebRtcApm_RateSupported(static_cast<int>(ai->pcmConfig.rate))) {
    ALOGE("aec/ans unsupported sample rate:%u", ai->pcmConfig.rate);
    ok = false;
  }
  if (ok && aec) {
    // A clear flag makes the capture thread start a reader for the first reference period.
    ai->refReady.store(false);
    alsaMixerSetCapPlaySyncMode(d.mixer, 0);
  }
  if (ok) ok = alloc_capture_state(ai);
  if (!ok) {
    // Also reached when none or only some of the buffers were allocated. The state stays at ATTR,
    // so enabling can be tried again.
    free_capture_state(ai);
    if (aec) {
      alsaMixerSetCapPlaySyncMode(d.mixer, 0);
      alsaClosePcm(ref, 0);
    }
    alsaClosePcm(&ai->pcmConfig, 0);
    ALOGE("%s(%d) failed!\n", __func__, __LINE__);
    return FAILURE;
  }
  // Must be true before the thread exists, as its loop would otherwise end on the first test.
  ai->run.store(true);
  ai->capThread = std::thread(audioHw_AI_CapThread, ai);
  ai->state = AIO_STATE_ENABLED;
  return SUCCESS;
}

ERRORTYPE audioHw_AI_Disable(int dev) {
  if (!valid(dev)) return MPP_ERR(MOD_ID_AI, ERR_INVALID_DEVID);
  AI_DEVICE_S* ai = &g_devices[dev].ai;
  Locked lock(&ai->devLock);
  if (ai->state == AIO_STATE_NONE) return kAiNoAttr;
  if (ai->state == AIO_STATE_ATTR) return SUCCESS;
  {
    // The list lock is dropped again before ai_stop. The capture thread takes it for each period
    // it processes, so joining that thread with the lock held could deadlock.
    Locked list(&ai->chnListLock);
    // With channels left, the device keeps running and the call still returns SUCCESS.
    // audioHw_AI_IsEnabled tells the two outcomes apart.
    if (!list_empty(&ai->chnList)) return SUCCESS;
  }
  ai_stop(dev);
  return SUCCESS;
}

int audioHw_AI_IsEnabled(int dev) {
  return valid(dev) && g_devices[dev].ai.state == AIO_STATE_ENABLED ? 1 : 0;
}

ERRORTYPE audioHw_AI_GetPcmConfig(int dev, PCM_CONFIG_S** out) {
  if (!audioHw_AI_IsEnabled(dev)) return kAiNotEnabled;
  // Hands out a pointer into the device table, not a copy, so later changes of the configuration
  // show through it.
  if (out != nullptr) *out = &g_devices[dev].ai.pcmConfig;
  return SUCCESS;
}

ERRORTYPE audioHw_AI_GetAIOAttr(int dev, AIO_ATTR_S** out) {
  if (!audioHw_AI_IsEnabled(dev)) return kAiNotEnabled;
  if (out != nullptr) *out = &g_devices[dev].ai.attr;
  return SUCCESS;
}

ERRORTYPE audioHw_AI_SetVolume(int dev, int value) {
  if (!audioHw_AI_IsEnabled(dev)) return kAiNotEnabled;
  return alsaMixerSetVolume(g_devices[dev].mixer, 0, value);
}

ERRORTYPE audioHw_AI_GetVolume(int dev, int* value) {
  if (!audioHw_AI_IsEnabled(dev)) return kAiNotEnabled;
  long v = 0;
  int ret = alsaMixerGetVolume(g_devices[dev].mixer, 0, &v);
  if (value != nullptr) *value = static_cast<int>(v);
  return ret;
}

ERRORTYPE audioHw_AI_LockChnList(int dev) {
  if (!valid(dev)) return FAILURE;
  return pthread_mutex_lock(&g_devices[dev].ai.chnListLock);
}

ERRORTYPE audioHw_AI_UnlockChnList(int dev) {
  if (!valid(dev)) return FAILURE;
  return pthread_mutex_unlock(&g_devices[dev].ai.chnListLock);
}

// The caller holds chnListLock. The list is circular, so the walk ends on coming back to the head,
// and an empty list gives FAILURE at once.
ERRORTYPE audioHw_AI_SearchChn_l(int dev, int chn, AI_CHANNEL_S** out) {
  if (!valid(dev)) return FAILURE;
  AudioListHead* h = &g_devices[dev].ai.chnList;
  for (AudioListHead* p = h->next; p != h; p = p->next) {
    AI_CHANNEL_S* c = entry<AI_CHANNEL_S>(p);
    if (c->mChnId == chn) {
      if (out != nullptr) *out = c;
      return SUCCESS;
    }
  }
  return FAILURE;
}

ERRORTYPE audioHw_AI_SearchChn(int dev, int chn, AI_CHANNEL_S** out) {
  if (!valid(dev)) return FAILURE;
  Locked lock(&g_devices[dev].ai.chnListLock);
  return audioHw_AI_SearchChn_l(dev, chn, out);
}

// Takes no lock itself, so the caller must hold chnListLock while the capture thread may walk the
// list. A duplicate mChnId is not detected here.
ERRORTYPE audioHw_AI_AddChn(int dev, AI_CHANNEL_S* chn) {
  if (!valid(dev) || chn == nullptr) return FAILURE;
  AudioListHead* h = &g_devices[dev].ai.chnList;
  list_append(h, &chn->mList);
  aioDebugSetChnCount(0, list_count(h));
  return SUCCESS;
}

// Takes chnListLock itself, so calling it with the list already locked would deadlock. The capture
// thread delivers under the same lock and therefore no longer reaches the channel once this
// returns.
ERRORTYPE audioHw_AI_RemoveChn(int dev, AI_CHANNEL_S* chn) {
  if (!valid(dev) || chn == nullptr) return FAILURE;
  AI_DEVICE_S* ai = &g_devices[dev].ai;
  Locked lock(&ai->chnListLock);
  list_unlink(&chn->mList);
  aioDebugSetChnCount(0, list_count(&ai->chnList));
  return SUCCESS;
}

COMP_COMPONENTTYPE* audioHw_AI_GetChnComp(const MPP_CHN_S* chn) {
  AI_CHANNEL_S* c = nullptr;
  if (chn == nullptr || audioHw_AI_SearchChn(chn->DevId, chn->ChnId, &c) != SUCCESS) return nullptr;
  return c->mpComp;
}

// ---- playback side ----

ERRORTYPE AudioHw_AO_SetPubAttr(int dev, const AIO_ATTR_S* attr) {
  if (!valid(dev)) return MPP_ERR(MOD_ID_AO, ERR_INVALID_DEVID);
  AO_DEVICE_S* ao = &g_devices[dev].ao;
  if (attr == nullptr) {
    ALOGE("pstAttr is NULL!");
    return kAoNullPtr;
  }
  // Unlike capture, playback accepts new attributes until it is enabled. While it runs, new ones
  // are dropped with SUCCESS, so a second channel plays with the parameters already in force.
  if (ao->state == AIO_STATE_ATTR) {
    ALOGW("Update AoAttr? cur_card:%d -> wanted_card:%d", ao->attr.mAoCardType, attr->mAoCardType);
  } else if (ao->state == AIO_STATE_ENABLED) {
    ALOGW("Careful for 2 AoChns at the same time! They must have the same param!");
    return SUCCESS;
  }
  ao->attr = *attr;
  ao->state = AIO_STATE_ATTR;
  return SUCCESS;
}

ERRORTYPE audioHw_AO_Enable(int dev) {
  if (!valid(dev)) return MPP_ERR(MOD_ID_AO, ERR_INVALID_DEVID);
  AO_DEVICE_S* ao = &g_devices[dev].ao;
  Locked lock(&ao->devLock);
  if (ao->state == AIO_STATE_NONE) {
    ALOGE("%s failed,error_state:%d", __func__, ao->state);
    return kAoNoAttr;
  }
  if (ao->state == AIO_STATE_ENABLED) return SUCCESS;
  fill_pcm_config(&ao->pcmConfig, ao->attr);
  ao->pcmConfig.aioDevId = dev;
  if (alsaOpenPcm(&ao->pcmConfig, "default", 1) != 0) {
    ALOGE("%s,l:%d,open_pcm failed", __func__, __LINE__);
    return FAILURE;
  }
  if (alsaSetPcmParams(&ao->pcmConfig) != 0) {
    ALOGE("%s,l:%d,SetPcmParams failed", __func__, __LINE__);
    alsaClosePcm(&ao->pcmConfig, 1);
    return FAILURE;
  }
  ao->state = AIO_STATE_ENABLED;
  return SUCCESS;
}

// closePcm decides how far this goes: 0 resets the routing controls but leaves the PCM open and
// the state ENABLED, nonzero also closes the PCM and returns to ATTR.
ERRORTYPE audioHw_AO_Disable(int dev, int closePcm) {
  if (!valid(dev)) return MPP_ERR(MOD_ID_AO, ERR_INVALID_DEVID);
  AO_DEVICE_S* ao = &g_devices[dev].ao;
  // The channel list before the device, the order in which enabling a
  // channel and its first frame take them; both are held to the end, so no
  // channel joins between the check and the close.
  Locked list(&ao->chnListLock);
  Locked lock(&ao->devLock);
  if (ao->state == AIO_STATE_NONE) return kAoNoAttr;
  if (ao->state == AIO_STATE_ATTR) return SUCCESS;
  if (!list_empty(&ao->chnList)) {
    ALOGW("When ao_disable, still exist channle in PlayChnList?! list them below:");
    for (AudioListHead* p = ao->chnList.next; p != &ao->chnList; p = p->next) {
      ALOGW("AoCardType[%d] AoChn[%d] still run!", ao->attr.mAoCardType,
            entry<AO_CHANNEL_S>(p)->mChnId);
    }
    return SUCCESS;
  }
  alsaMixerSetAudioCodecHubMode(g_devices[dev].mixer, 0);
  // These two controls are set through the mixer of device 1, which audioHw_Construct opens on
  // card hw:1, whichever device is being disabled.
  alsaMixerSetDAudio0HubMode(g_devices[1].mixer, 0);
  alsaMixerSetDAudio0LoopBackEn(g_devices[1].mixer, 0);
  if (closePcm) {
    ALOGW("close pcm! current AoCardType:[%d]", ao->attr.mAoCardType);
    alsaClosePcm(&ao->pcmConfig, 1);
    ao->state = AIO_STATE_ATTR;
  }
  return SUCCESS;
}

int audioHw_AO_IsAttrSet(int dev) {
  return valid(dev) && g_devices[dev].ao.state == AIO_STATE_ATTR ? 1 : 0;
}

int audioHw_AO_IsEnabled(int dev) {
  return valid(dev) && g_devices[dev].ao.state == AIO_STATE_ENABLED ? 1 : 0;
}

// Takes a percentage from 0 to 100, while audioHw_AI_SetVolume takes the raw step from 0 to 31.
ERRORTYPE audioHw_AO_SetVolume(int dev, int value) {
  if (!audioHw_AO_IsEnabled(dev)) return kAoNotEnabled;
  return alsaMixerSetVolume(g_devices[dev].mixer, 1, value);
}

ERRORTYPE audioHw_AO_GetVolume(int dev, int* value) {
  if (!audioHw_AO_IsEnabled(dev)) return kAoNotEnabled;
  long v = 0;
  int ret = alsaMixerGetVolume(g_devices[dev].mixer, 1, &v);
  if (value != nullptr) *value = static_cast<int>(v);
  return ret;
}

ERRORTYPE audioHw_AO_GetPcmConfig(int dev, PCM_CONFIG_S** out) {
  if (!audioHw_AO_IsEnabled(dev)) return kAoNotEnabled;
  if (out != nullptr) *out = &g_devices[dev].ao.pcmConfig;
  return SUCCESS;
}

ERRORTYPE audioHw_AO_FillPcmRingBuf(int dev, const void* data, int bytes) {
  if (!audioHw_AO_IsEnabled(dev)) return kAoNotEnabled;
  PCM_CONFIG_S* cfg = &g_devices[dev].ao.pcmConfig;
  // Bytes become whole frames: 16-bit stereo has 32 bits or 4 bytes a frame, so 4096 bytes are
  // 1024 frames. A remainder smaller than a frame is not written. A frame size of zero is refused
  // before it can be used as a divisor.
  const int frame_bytes = cfg->bitsPerFrame / 8;
  if (frame_bytes <= 0) return FAILURE;
  const int frames = bytes / frame_bytes;
  // A partly written block is reported as FAILURE, without telling how much was taken.
  if (alsaWritePcm(cfg, data, frames) != frames) {
    ALOGE("alsaWritePcm error!");
    return FAILURE;
  }
  return SUCCESS;
}

ERRORTYPE audioHw_AO_DrainPcm(int dev) {
  if (!valid(dev)) return MPP_ERR(MOD_ID_AO, ERR_INVALID_DEVID);
  alsaDrainPcm(&g_devices[dev].ao.pcmConfig);
  return SUCCESS;
}

ERRORTYPE audioHw_AO_LockChnList(int dev) {
  if (!valid(dev)) return FAILURE;
  return pthread_mutex_lock(&g_devices[dev].ao.chnListLock);
}

ERRORTYPE audioHw_AO_UnlockChnList(int dev) {
  if (!valid(dev)) return FAILURE;
  return pthread_mutex_unlock(&g_devices[dev].ao.chnListLock);
}

ERRORTYPE audioHw_AO_SearchChn_l(int dev, int chn, AO_CHANNEL_S** out) {
  if (!valid(dev)) return FAILURE;
  AudioListHead* h = &g_devices[dev].ao.chnList;
  for (AudioListHead* p = h->next; p != h; p = p->next) {
    AO_CHANNEL_S* c = entry<AO_CHANNEL_S>(p);
    if (c->mChnId == chn) {
      if (out != nullptr) *out = c;
      return SUCCESS;
    }
  }
  return FAILURE;
}

ERRORTYPE audioHw_AO_SearchChn(int dev, int chn, AO_CHANNEL_S** out) {
  if (!valid(dev)) return FAILURE;
  Locked lock(&g_devices[dev].ao.chnListLock);
  return audioHw_AO_SearchChn_l(dev, chn, out);
}

// The caller holds the playback list lock, as with audioHw_AI_AddChn; audioHw_AO_RemoveChn locks
// by itself.
ERRORTYPE audioHw_AO_AddChn(int dev, AO_CHANNEL_S* chn) {
  if (!valid(dev) || chn == nullptr) return FAILURE;
  AudioListHead* h = &g_devices[dev].ao.chnList;
  list_append(h, &chn->mList);
  aioDebugSetChnCount(1, list_count(h));
  return SUCCESS;
}

ERRORTYPE audioHw_AO_RemoveChn(int dev, AO_CHANNEL_S* chn) {
  if (!valid(dev) || chn == nullptr) return FAILURE;
  AO_DEVICE_S* ao = &g_devices[dev].ao;
  Locked lock(&ao->chnListLock);
  list_unlink(&chn->mList);
  aioDebugSetChnCount(1, list_count(&ao->chnList));
  return SUCCESS;
}

COMP_COMPONENTTYPE* audioHw_AO_GetChnComp(const MPP_CHN_S* chn) {
  AO_CHANNEL_S* c = nullptr;
  if (chn == nullptr || audioHw_AO_SearchChn(chn->DevId, chn->ChnId, &c) != SUCCESS) return nullptr;
  return c->mpComp;
}
