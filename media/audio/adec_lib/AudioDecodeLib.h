// Audio decode library: the bitstream ring (128 KiB, 512 frame entries)
// that the decoder component writes compressed frames into, the codec
// plug-in chosen by the stream's codec format and loaded by absolute path
// from the platform's plug-in directory, the header a plug-in needs in
// front of the stream (RIFF/RIFX for WAV, ADTS per AAC frame) and the
// bitstream reader the plug-in pulls data through. Used by AudioDecoder.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "adec_lib/AudioDecPlugin.h"

constexpr int AUDIO_BS_RING_SIZE = 0x20000;
constexpr int AUDIO_FRAME_TABLE_SIZE = 512;

// Board directory the plug-ins are loaded from (a board path).
constexpr const char* AUDIO_DEC_PLUGIN_DIR = "/usr/lib/adec";

struct AudioDecFrameEntry {
  uint8_t* pData;      // PCM ring only
  int32_t bTsValid;
  int64_t nTimeStamp;  // us
  int32_t nLength;
  int32_t nConsumed;
};

struct AudioDecFrameTable {
  AudioDecFrameEntry* pEntries;
  int32_t nRead;
  int32_t nWrite;
  int32_t nPrefetch;   // PCM only
  int32_t nCount;
  int32_t nCapacity;
  int64_t nLastTs;     // bitstream only
};

struct BirchCodec {
  const char* codecName;
  AudioPluginCreateFn create;
  AudioPluginExitFn exit;
  uint32_t headerFlags;
};

constexpr uint32_t AUDIO_HEADER_ADTS = 0x2;
constexpr uint32_t AUDIO_HEADER_RIFF = 0x20;

struct AudioDecodeLib {
  pthread_mutex_t mutex;
  int32_t streamFlags;
  int32_t adtsMode;       // 1 none, 2 split at the ring's end, 3 in one piece
  uint8_t* adtsDst[2];
  int32_t adtsLen[2];
  int32_t headerLen;      // 7 with the ADTS template, else 0
  uint8_t header[7];
  AudioBitstreamReader reader;
  AudioDecOutputInfo* outInfo;
  AudioDecParams params;
  uint8_t variant;
  BirchCodec* pBirchCodec;
  void* dlHandle;
  AudioPluginDecoder* decoder;
  char libPath[256];
};

AudioDecodeLib* CreateAudioDecodeLib(void);
int InitializeAudioDecodeLib(AudioDecodeLib* lib, AudioStreamInfo* stream, AudioDecOutputInfo* out);
int ParseRequestAudioBitstreamBuffer(AudioDecodeLib* lib, int n, uint8_t** buf0, int* len0, uint8_t** buf1,
                                     int* len1, uint32_t* token);
int ParseUpdateAudioBitstreamData(AudioDecodeLib* lib, int n, int64_t ts, uint32_t token);
int ParseAudioStreamDataSize(AudioDecodeLib* lib);
int BitstreamQueryQuality(AudioDecodeLib* lib, int* percent, int* frames);
int ParseBitstreamSeekSync(AudioDecodeLib* lib, int ignored, int64_t targetUs, int keep);
int DecodeAudioFrame(AudioDecodeLib* lib, uint8_t* pcm, int* len);
int SetAudiolibRawParam(AudioDecodeLib* lib, int value);
int SetAudioDecEOS(AudioDecodeLib* lib, int ignored);
int DestroyAudioDecodeLib(AudioDecodeLib* lib);

// The 7-byte ADTS template for a stream (codec data or rate/channels);
// false when none can be built (codec data shorter than its form needs).
bool AudioBuildAdtsTemplate(const AudioStreamInfo* stream, uint8_t out[7]);
// Writes the RIFF/RIFX header for the WAV plug-in; its length (44 or 48).
int AudioBuildRiffHeader(const AudioStreamInfo* stream, uint8_t out[48]);
// Full path of a plug-in file in the platform's plug-in directory.
std::string AudioDecPluginPath(const char* file);
