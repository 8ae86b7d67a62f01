// Audio decoder of the middle layer: the object the audio decoder component
// holds. It owns the decode library (bitstream ring and codec plug-in), a
// PCM ring of 128 KiB with a 512-entry frame table, the running
// presentation time of the PCM, and the post-processing of each decoded
// frame (rate halving above 48 kHz, channel muting, format changes). The
// component's input thread calls the bitstream functions, its decoding
// thread the PCM ones.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "adec_lib/AudioDecodeLib.h"

struct AudioDecoder {
  uint32_t flags;            // bit 1: flush pending
  int32_t formatPending;
  int32_t audioChannel;
  int32_t volumeGain;
  int32_t mute;              // 0 none, 1 left, 2 right, 3 both
  int32_t enableResample;
  AudioDecOutputInfo* outInfo;
  AudioDecodeLib* lib;
  int32_t codecFormat;
  pthread_mutex_t pcmMutex;
  uint8_t* pcmStart;
  uint8_t* pcmLast;          // last byte of the buffer
  int32_t pcmSize;
  uint8_t* pcmWrite;
  uint8_t* pcmRead;
  uint8_t* pcmDataEnd;       // end of data before the wrap
  int32_t pcmFree;
  int32_t pcmValid;
  AudioDecFrameTable* pcmFrames;
  int32_t pcmHanded;         // frames handed out and not yet returned
  int32_t minSpace;
  int32_t ringSize;
  int32_t drainWait;
  pthread_cond_t drainCond;
  int32_t curChannels;
  int32_t curSampleRate;
  int32_t raw[6];            // raw param, valid, channels, rate, bits, format code
  void* owner;
};

AudioDecoder* CreateAudioDecoder(void);
int InitializeAudioDecoder(AudioDecoder* dec, AudioStreamInfo* stream, AudioDecOutputInfo* out);
int SetAudioDecoderRawParam(AudioDecoder* dec, void* owner, int raw);
int RequestAudioBitstreamBuffer(AudioDecoder* dec, int n, uint8_t** buf0, int* len0, uint8_t** buf1, int* len1,
                                uint32_t* token);
int UpdateAudioBitstreamData(AudioDecoder* dec, int n, int64_t ts, uint32_t token);
int QueryAudioBitstreamStatus(AudioDecoder* dec, int* percent, int* frames);
int GetAudioBitstreamDataSize(AudioDecoder* dec);
int GetAudioBitstreamBufferSize(void);
int GetAudioBitstreamMaxFrameNum(void);
int RequestAudioPcmBuffer(AudioDecoder* dec, uint8_t** out);
int DecodeAudioStream(AudioDecoder* dec, AudioStreamInfo* stream, uint8_t* pcm, int* len);
int CommitAudioPcmData(AudioDecoder* dec, int n);
int64_t GetAudioPcmPts(AudioDecoder* dec);
int GetAudioPcmFrame(AudioDecoder* dec, uint8_t** addr, int* len);
int ReturnAudioPcmFrame(AudioDecoder* dec, int n);
int QueryAudioPcmStatus(AudioDecoder* dec, int* percent, int* bytes);
int FlushAudioDecoder(AudioDecoder* dec, int64_t targetUs);
int DestroyAudioDecoder(AudioDecoder* dec);
