// Contract between the audio decoder middle layer and its codec plug-ins
// (shared objects "libzq_*dec.so" loaded at run time): the stream
// description, the output information, the bitstream reader with its
// seven operations, the plug-in parameters and the decoder object a
// plug-in's create function returns. One header for both sides: the
// records are structs with pointer-sized words where the board has 32-bit
// words, so the byte offsets of the 32-bit board only hold there; both
// sides always go through the field names.
#pragma once

#include <cstdint>

#include "brx_parser/AudioStreamInfo.h"

// Codec formats of the stream description (EAUDIOCODECFORMAT).
enum {
  AUDIO_CODEC_FORMAT_MP1 = 1,
  AUDIO_CODEC_FORMAT_MP2 = 2,
  AUDIO_CODEC_FORMAT_MP3 = 3,
  AUDIO_CODEC_FORMAT_MPEG_AAC_LC = 4,
  AUDIO_CODEC_FORMAT_PCM = 7,
  AUDIO_CODEC_FORMAT_ADPCM = 8,
  AUDIO_CODEC_FORMAT_WAV_MULAW = 9,
  AUDIO_CODEC_FORMAT_WAV_ALAW = 10,
  AUDIO_CODEC_FORMAT_AAC_ALT = 15,
  AUDIO_CODEC_FORMAT_AAC_VARIANT = 29,
  AUDIO_CODEC_FORMAT_G711A = 30,
  AUDIO_CODEC_FORMAT_G711U = 31,
  AUDIO_CODEC_FORMAT_G726 = 32,
};

// Results of a plug-in's decode function.
enum {
  ERR_AUDIO_DEC_NONE = 0,         // one frame decoded
  ERR_AUDIO_DEC_NO_OUTPUT = 4,    // nothing produced, call again at once
  ERR_AUDIO_DEC_NO_BITSTREAM = 5, // no (complete) frame in the ring
  ERR_AUDIO_DEC_END = -2,         // end of stream reached by the decoder
  ERR_AUDIO_DEC_ENDINGCHKFAIL = -3,
  ERR_AUDIO_DEC_EXIT = -4,
};


// Shared by the component, the middle layer and the plug-in; zeroed by the
// component before initialisation.
typedef struct AudioDecOutputInfo {
  int32_t reserved0;
  int32_t nPositionMs;      // passthrough position reported by the plug-in
  int32_t nSampleRate;      // of the decoded frame (plug-in)
  int32_t reserved1;
  int32_t nChannels;        // of the decoded frame (plug-in)
  int32_t reserved2[5];
  int32_t nCleared;         // cleared by the initialisation
  int32_t reserved3;
  int32_t nRawMode;         // 0 = PCM (plug-in)
  int32_t nRawSeed;         // copied into the parameters' raw byte
  int32_t nBitsPerSample;   // 24 and 32 honoured, else 16
  int32_t nLastData;        // 1 once the reader handed out the last bytes
  int32_t nInputEnded;      // plug-in side: the reader hands out what is left
  int32_t nCurChannels;
  int32_t nCurSampleRate;
  int32_t nPassthrough;
  int32_t reserved4[2];
  int64_t nTimeStamp;       // us of the next PCM byte, -1 = none
} AudioDecOutputInfo;

constexpr int64_t AUDIO_NO_TIMESTAMP = -1;

struct AudioDecFrameTable;
struct AudioDecodeLib;

// The reader a plug-in pulls compressed data through. Its operations take
// the reader as the last argument.
typedef struct AudioBitstreamReader {
  int32_t nReadLimit;
  uint32_t nStreamPos;      // bytes consumed since the start
  uint32_t nWritePos;       // bytes written since the start (request token)
  uint32_t nFarSeekPos;
  int16_t nSyncState;       // writer: 0 normal, 1 far seek, 2 first request answered
  int16_t nByteOrder;       // 1 as stored, 0 swap every 16-bit word
  uint8_t* pStart;
  int32_t nSize;
  uint8_t* pRead;
  int32_t nValid;
  uint8_t* pWrite;
  int32_t nFree;
  AudioDecFrameTable* pFrames;
  int (*Peek)(void* dst, int n, struct AudioBitstreamReader* r);
  int (*Skip)(int n, struct AudioBitstreamReader* r);
  int (*Read)(void* dst, int n, struct AudioBitstreamReader* r);
  int (*SkipBy)(int n, struct AudioBitstreamReader* r);
  int (*SeekTo)(int pos, struct AudioBitstreamReader* r, int relative);
  int (*SearchSyncWord)(struct AudioBitstreamReader* r, uint16_t word);
  void (*TakeTimestamp)(struct AudioBitstreamReader* r);
  AudioDecodeLib* pLib;     // its mutex guards the ring
} AudioBitstreamReader;

typedef struct AudioDecParams {
  uint8_t reserved0[72];
  uint8_t bMoreData;        // 1 until SetAudioDecEOS
  uint8_t reserved1[19];
  uint8_t nRawParam;
  uint8_t reserved2[3];
  int32_t nSeekSeconds;
  uint8_t nSeekCode;        // 0x88 ring cleared, 'f' back, 'D' forward, 0 none
  uint8_t reserved3[3];
} AudioDecParams;

constexpr uint8_t AUDIO_SEEK_CODE_CLEARED = 0x88;

// The decoder object a plug-in's create function returns. The middle layer
// fills the first three words before it calls Init.
typedef struct AudioPluginDecoder {
  AudioBitstreamReader* pReader;
  AudioDecOutputInfo* pOutInfo;
  AudioDecParams* pParams;
  int32_t nCanSeek;
  int (*Init)(struct AudioPluginDecoder* dec);
  int (*DecodeFrame)(struct AudioPluginDecoder* dec, uint8_t* pcm, int* len);
  void (*Close)(struct AudioPluginDecoder* dec);
  const AudioStreamInfo* pStream;  // the stream being decoded (read only)
  void* pPriv;                     // the plug-in's own state
} AudioPluginDecoder;

typedef AudioPluginDecoder* (*AudioPluginCreateFn)(void);
typedef void (*AudioPluginExitFn)(AudioPluginDecoder* dec);

// Room the middle layer guarantees behind the PCM address of one decode.
constexpr int AUDIO_DEC_PCM_MIN_SPACE = 0x18000;
