// Device records of the audio device layer, shared by its table code
// (audio_hw.cpp) and its capture thread (audio_hw_capture.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "audio/audio_hw.h"
#include "webrtc_adapter.h"

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A stage buffer {data, size, fill}; allocated at enable.
struct StageBuf {
  std::unique_ptr<uint8_t[], FreeDeleter> data;
  int size = 0;
  int fill = 0;
  bool alloc(int bytes) {
    data.reset(static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(bytes))));
    size = data ? bytes : 0;
    fill = 0;
    return data != nullptr;
  }
  void release() {
    data.reset();
    size = fill = 0;
  }
};

enum { AIO_STATE_NONE = 0, AIO_STATE_ATTR = 1, AIO_STATE_ENABLED = 2 };

struct AI_DEVICE_S {
  int state = AIO_STATE_NONE;
  AIO_ATTR_S attr{};
  PCM_CONFIG_S pcmConfig{};
  std::thread capThread;
  std::thread refThread;  // joinable reference reader
  std::atomic<bool> run{false};
  AudioListHead chnList{};
  pthread_mutex_t chnListLock;
  pthread_mutex_t devLock;
  int devId = 0;
  // capture thread buffers (allocated at enable)
  StageBuf capBuf;
  StageBuf refBuf;
  // echo canceller
  void* aecInst = nullptr;
  bool nsInAec = false;  // the canceller's instance also suppresses noise
  StageBuf aecNear, aecRef, aecOut, aecOutTmp;
  bool aecOutReady = false;
  std::atomic<bool> refReady{false};
  bool readerPending = false;
  // noise suppressor
  apm_adapter::NsHandle* nsInst = nullptr;
  StageBuf nsIn, nsOut, nsOutTmp;
  bool nsOutReady = false;
  int32_t qmfState[4][6] = {};
  // gain stage
  StageBuf gainOut;
  bool gainInited = false;
};

struct AO_DEVICE_S {
  int state = AIO_STATE_NONE;
  AIO_ATTR_S attr{};
  PCM_CONFIG_S pcmConfig{};
  AudioListHead chnList{};
  pthread_mutex_t chnListLock;
  pthread_mutex_t devLock;
};

struct AIO_DEVICE_S {
  bool constructed = false;
  snd_mixer_t* mixer = nullptr;
  AI_DEVICE_S ai;
  AO_DEVICE_S ao;
};

AIO_DEVICE_S* audioHw_Device(int dev);

// Capture thread entry (started by audioHw_AI_Enable, joined by disable).
void audioHw_AI_CapThread(AI_DEVICE_S* ai);
// Frees the canceller and suppressor instances (disable).
void audioHw_AI_FreeStages(AI_DEVICE_S* ai);
