// Codec contract of the audio encoder library: the PCM ring the codecs read
// from, the codec configuration and state, the codec object with its three
// entry points, and the library's allocation and log helpers. Included by
// the front end and by each codec (PCM, G.711, G.726).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "aenc_lib/AudioEncLib.h"

// The library's message line: "(QuenzorAlibs),line(N) : text".
#define AENC_LIB_LOG(fmt, ...) \
  std::printf("(%s),line(%d) : " fmt "\n", "QuenzorAlibs", __LINE__, ##__VA_ARGS__)

// PCM input ring. Positions and sizes are guarded by `lock`.
struct PcmManager {
  uint8_t* buf = nullptr;
  int size = 0;
  int readPos = 0;
  int dataSize = 0;  // bytes waiting
  int writePos = 0;
  int freeSize = 0;
  std::mutex* lock = nullptr;
};

struct AudioEncCodecConfig {
  int32_t sampleRate;
  int32_t channels;
  int32_t bitRate;
  int32_t bitsPerSample;
  int32_t sampleRate2;
  int32_t channels2;
  int32_t framing;
};

struct AudioEncCodecState {
  uint32_t pts;         // ms of the frame being produced
  uint32_t frameCount;  // frames produced so far
  void* priv;           // the codec's private record
};

struct AudioEncCodec {
  PcmManager* ring;
  AudioEncCodecConfig* config;
  AudioEncCodecState* state;
  int started;  // set once the first frame call has accepted the format
  // 0, or -1 when the codec cannot run (AudioEncInit then fails).
  int (*Init)(AudioEncCodec* codec);
  // 0 frame produced, 1 not enough PCM waiting, -1 format refused.
  int (*FrameEnc)(AudioEncCodec* codec, uint8_t* out, int* outLen);
  void (*Exit)(AudioEncCodec* codec);
};

// What the front end knows of one codec type.
struct AudioEncCodecDesc {
  int type;
  int (*Init)(AudioEncCodec*);
  int (*FrameEnc)(AudioEncCodec*, uint8_t*, int*);
  void (*Exit)(AudioEncCodec*);
  // 0 when frames of this configuration fit the slot and the codec takes
  // its sample format; -1 otherwise.
  int (*Accepts)(const AudioEncConfig* cfg);
  void (*OnCreate)(void);   // message printed when the object is made, or NULL
  void (*OnDestroy)(void);  // message printed when it is freed, or NULL
};

extern const AudioEncCodecDesc kPcmCodecDesc;
extern const AudioEncCodecDesc kG711aCodecDesc;
extern const AudioEncCodecDesc kG711uCodecDesc;
extern const AudioEncCodecDesc kG726CodecDesc;

// Takes exactly n bytes from the ring (n, under the ring's lock), or
// nothing when fewer are waiting (0).
int ReadAudioEncPcm(void* buffer, int n, PcmManager* ring);
// Bytes waiting, read without the lock (a stale value only delays a frame).
int PeekAudioEncPcmDataSize(const PcmManager* ring);

// Every allocation of the library: zeroed memory, NULL when short.
void* aenc_calloc(size_t count, size_t size);
void aenc_free(void* p);

// Bytes of PCM in one frame: 1024 x channels x bits / 8.
int aenc_frame_bytes(const AudioEncCodecConfig* cfg);
// Presentation time of frame `frameIndex` in ms (double precision,
// truncated to 32 bits).
uint32_t aenc_frame_pts(uint32_t frameIndex, int32_t sampleRate);
// The format test of the PCM and G.726 codecs: at most 6 channels of 8,
// 16, 24 or 32 bits.
bool aenc_plain_format_ok(int32_t channels, int32_t bitsPerSample);

// One 16-bit linear value to G.711 A-law / mu-law.
uint8_t G711aCompress(int16_t x);
uint8_t G711uCompress(int16_t x);
