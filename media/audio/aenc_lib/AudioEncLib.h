// Audio encoder library: turns interleaved PCM bytes into encoded audio
// frames. The caller (the audio encoder component) writes PCM into the
// library's ring, asks it to encode one frame at a time, fetches finished
// frames and gives them back in the order fetched. The library starts no
// thread and returns plain integers (0 success, -1 failure, small positive
// retry codes); its messages go to standard output.
#pragma once

#include <cstdint>

struct AudioEncData;
struct AudioEncoder;

// Codec types.
enum AudioEncType {
  AUDIO_ENC_TYPE_AAC = 0,
  AUDIO_ENC_TYPE_REFUSED = 1,
  AUDIO_ENC_TYPE_PCM = 2,
  AUDIO_ENC_TYPE_MP3 = 3,
  AUDIO_ENC_TYPE_G711A = 4,
  AUDIO_ENC_TYPE_G711U = 5,
  AUDIO_ENC_TYPE_G726 = 6,
};

// Size of every output slot; no encoded frame is larger.
constexpr int AUDIO_ENC_SLOT_BYTES = 4096;
// Samples per channel in one frame of the PCM, G.711 and G.726 codecs.
constexpr int AUDIO_ENC_FRAME_SAMPLES = 1024;

typedef struct AudioEncConfig {
  int32_t type;           // AudioEncType
  int32_t sampleRate;     // Hz
  int32_t channels;       // interleaved
  int32_t bitRate;        // bit/s (MP3 only)
  int32_t bitsPerSample;
  int32_t sampleRate2;    // equal to sampleRate
  int32_t channels2;      // equal to channels
  int32_t framing;        // AAC: 0 ADTS, 1 raw frames
  int32_t pcmBufSize;     // ring bytes; <= 0: 65536
  int32_t frameCount;     // output FIFO depth; <= 0: 64
} AudioEncConfig;

// The handle; its operation slots are filled by AudioEncInit.
struct AudioEncoder {
  AudioEncData* audioEncData;
  int (*WriteAudioEncPcm)(AudioEncoder* enc, const void* data, int len);
  int (*AudioEncPro)(AudioEncoder* enc);
  int (*GetAudioEncBuf)(AudioEncoder* enc, void** buf, int* size, int64_t* pts, int* id);
  int (*ReleaseAudioEncBuf)(AudioEncoder* enc, void* buf, int size, int64_t pts, int id);
  int (*GetAudioEncPcmDataSize)(AudioEncoder* enc);
  int (*GetAudioEncPcmBufSize)(AudioEncoder* enc);
  int (*GetAudioEncEmptyFrameNum)(AudioEncoder* enc);
  int (*GetAudioEncTotalFrameNum)(AudioEncoder* enc);
};

// A zeroed handle, or NULL ("create audio encoder failed").
AudioEncoder* CreateAudioEncoder(void);
// Builds the ring, the FIFO and the codec; 0, or -1 with nothing kept.
int AudioEncInit(AudioEncoder* enc, const AudioEncConfig* cfg);
// Frees everything; NULL prints "gAEncContent == NULL".
void DestroyAudioEncoder(AudioEncoder* enc);
// Whether AudioEncInit would accept the configuration apart from memory:
// 0 usable, -1 refused (unknown or refused type, a codec that is not part
// of the build, a format whose frames could not fit the output slots).
int AudioEncCheckConfig(const AudioEncConfig* cfg);

// The operations behind the handle's slots (same contract).
int WriteAudioEncPcm(AudioEncoder* enc, const void* data, int len);  // 0 or -1 (nothing written)
// 0 the codec ran, 1 not enough PCM, 2 no free slot, -1 error.
int AudioEncPro(AudioEncoder* enc);
int GetAudioEncBuf(AudioEncoder* enc, void** buf, int* size, int64_t* pts, int* id);
int ReleaseAudioEncBuf(AudioEncoder* enc, void* buf, int size, int64_t pts, int id);
int GetAudioEncPcmDataSize(AudioEncoder* enc);
int GetAudioEncPcmBufSize(AudioEncoder* enc);
int GetAudioEncEmptyFrameNum(AudioEncoder* enc);
int GetAudioEncTotalFrameNum(AudioEncoder* enc);
