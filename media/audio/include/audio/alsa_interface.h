// ALSA interface: the thin layer between the audio device layer (and its
// capture thread, and the playback component) and alsa-lib. Opens,
// configures, reads, writes, drains and closes one PCM described by a
// PCM_CONFIG_S; opens a card's mixer and sets the codec's named controls;
// keeps the AIO debug counters mirrored into the debugfs node
// "<debugfs>/mpp/morla-aio". Runs on the caller's thread.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

typedef struct PCM_CONFIG_S {
  snd_pcm_t* handle;
  // Always terminated: names of 16 characters or more are refused at open.
  char cardName[17];
  int32_t format;  // snd_pcm_format_t: 0 S8, 2 S16_LE, 6 S24_LE, 10 S32_LE
  uint32_t channels;
  uint32_t rate;
  uint32_t bufferFrames;
  uint32_t periodFrames;
  int32_t bitsPerSample;
  int32_t significantBits;
  int32_t bitsPerFrame;
  int32_t chunkBytes;
  int32_t aecDelay;
  int32_t aioDevId;
} PCM_CONFIG_S;

// pcmFlag: 0 capture, 1 playback.
int alsaOpenPcm(PCM_CONFIG_S* pcmCfg, const char* cardName, int pcmFlag);
int alsaSetPcmParams(PCM_CONFIG_S* pcmCfg);
// Frames read (periodFrames), -EPIPE on an overrun, or -1.
int alsaReadPcm(PCM_CONFIG_S* pcmCfg, void* data);
// Waits up to `ms` for a period to read on a capture PCM, starting it when
// it is only prepared: 1 ready, 0 not yet, negative on an error (the next
// read reports it). Lets a reader that must stop on request poll instead
// of blocking in a read of a card that delivers nothing.
int alsaWaitPcm(PCM_CONFIG_S* pcmCfg, int ms);
// Frames written, or 0 / the reopen's result after a hard error.
int alsaWritePcm(PCM_CONFIG_S* pcmCfg, const void* data, int frames);
int alsaDrainPcm(PCM_CONFIG_S* pcmCfg);
void alsaClosePcm(PCM_CONFIG_S* pcmCfg, int pcmFlag);

int alsaOpenMixer(snd_mixer_t** mixer, const char* cardName);
void alsaCloseMixer(snd_mixer_t** mixer);
int alsaMixerSetCapPlaySyncMode(snd_mixer_t* mixer, int mode);
int alsaMixerSetAudioCodecHubMode(snd_mixer_t* mixer, int mode);
int alsaMixerSetDAudio0HubMode(snd_mixer_t* mixer, int mode);
int alsaMixerSetDAudio0LoopBackEn(snd_mixer_t* mixer, int on);
int alsaMixerSetVolume(snd_mixer_t* mixer, int isPlayback, long value);
int alsaMixerGetVolume(snd_mixer_t* mixer, int isPlayback, long* value);

void aioDebugSetChnCount(int isPlayback, int count);
void aioDebugResetPcm(int pcmFlag);
int aioDebugUpdate(void);

// Internal to the ALSA interface (the PCM open/close and the mixer mark
// the counters through these).
void aioDebugSetPcmOpen(int pcmFlag, int channels);
void aioDebugSetVolume(int value);
