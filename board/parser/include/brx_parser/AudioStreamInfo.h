// AudioStreamInfo: the description of one audio track as the board's media
// parser library produces it (one per track of a file) and the audio
// decoder consumes it. The record crosses the boundary between the two, so
// it lives with the parser library's headers; the decoder includes it.
#pragma once

#include <cstdint>

// Stream description of one audio track, produced by the parser library or
// built by the decoder component from the channel attributes.
typedef struct AudioStreamInfo {
  int32_t eCodecFormat;     // EAUDIOCODECFORMAT
  int32_t eSubCodecFormat;  // WAV: format tag, bit 16 = big-endian samples
  int32_t nChannelNum;
  int32_t nBitsPerSample;
  int32_t nSampleRate;      // Hz
  int32_t nAvgBitrate;      // bit/s, 0 = unknown
  int32_t nMaxBitRate;      // passed on by the demuxer
  int32_t nReadLimit;       // passthrough read limit
  int32_t nPassthroughMark; // 0x2001 selects passthrough
  int32_t nParserPrivate[17];
  int32_t nCodecSpecificDataLen;
  uint8_t* pCodecSpecificData;
  int32_t nFlags;           // bit 0: AAC frames already carry ADTS headers
  int32_t nBlockAlign;
  int32_t nRawWords[6];     // raw output: param, valid, channels, rate, bits, format code
} AudioStreamInfo;

constexpr int32_t AUDIO_STREAM_PASSTHROUGH_MARK = 0x2001;
constexpr int32_t AUDIO_STREAM_FLAG_HAS_ADTS = 0x1;
