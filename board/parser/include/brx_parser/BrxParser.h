// The board's media parser library ("libbrx_parser"): opens a container on a
// data source, describes its tracks (BrxMediaInfoT) and hands out its
// packets in order (prefetch, then read into one or two buffers), with
// seeking by time. Used by the demuxer of the media platform. On the
// simulated board this is our own shared object; it reads the sound formats
// the door station plays: WAV (PCM, A-law, mu-law, IMA and MS ADPCM), ADTS AAC,
// MP3 (MPEG-1/2/2.5, layers I-III, with ID3v2 tags and Xing/Info/VBRI
// headers) and AAC in MP4/M4A.
// The data source's URI is "fd://N?offset=O&length=L": the bytes
// [O, O+L) of the open descriptor N, read with pread; L = 0 is the rest of
// the file from O.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "brx_parser/AudioStreamInfo.h"

// Parser types (the first word of a parser object).
enum {
  BRX_PARSER_MP4 = 0,
  BRX_PARSER_MP3 = 5,
  BRX_PARSER_AAC = 6,
  BRX_PARSER_WAV = 11,
};

// Packet types.
enum { BRX_PACKET_VIDEO = 0, BRX_PACKET_AUDIO = 1, BRX_PACKET_SUBTITLE = 2 };

// Status of control command 25.
enum { BRX_STATUS_EOS = 0, BRX_STATUS_IO_ERROR = 3, BRX_STATUS_USER_CANCEL = 4 };
constexpr int BRX_CONTROL_GET_STATUS = 25;
constexpr int BRX_TASK_NOTIFIER = 0x109;
constexpr int BRX_MAX_AUDIO = 32;

typedef struct BrxDataSource {
  int32_t reserved0;
  char* uri;
  void* extraData;
  int32_t extraDataType;
  int32_t reserved[4];
} BrxDataSource;

typedef struct BrxPacket {
  uint8_t* pData0;
  uint8_t* pData1;
  int32_t nData0Len;
  int32_t nData1Len;
  int64_t nPts;        // us
  int64_t nDuration;   // us
  int32_t eType;
  int32_t nLength;
  int32_t nFlags;      // bit 0 key frame
  int32_t nStreamIndex;
  int32_t reserved[2];
  int32_t nPassOn[2];
} BrxPacket;

typedef struct BrxVideoInfo {
  int32_t eCodecFormat;
  int32_t nWidth, nHeight, nFrameRate, nFrameDuration;
  int32_t reserved;
  int32_t bIs3DStream;
  int32_t nPassOn[2];
  int32_t reserved2[6];
} BrxVideoInfo;

typedef struct BrxSubtitleInfo {
  int32_t reserved;
  char strLang[92];
  int32_t eCodecFormat;
  int32_t reserved2[40];
} BrxSubtitleInfo;

typedef struct BrxProgram {
  int32_t reserved[4];
  int32_t duration;  // ms
  int32_t audioNum, audioIndex, videoNum, videoIndex, subtitleNum, subtitleIndex;
  int32_t reserved2[3];
  AudioStreamInfo audio[BRX_MAX_AUDIO];
  BrxVideoInfo video;
  BrxSubtitleInfo subtitle[BRX_MAX_AUDIO];
} BrxProgram;

typedef struct BrxMediaInfoT {
  int64_t fileSize;
  int32_t nPassOn;
  int32_t bSeekable;
  int32_t programNum;
  int32_t programIndex;
  BrxProgram program[1];
} BrxMediaInfoT;

struct BrxParser;
struct BrxStream;

typedef struct BrxParserOps {
  int (*getMediaInfo)(struct BrxParser* p, BrxMediaInfoT* info);
  int (*prefetch)(struct BrxParser* p, BrxPacket* pkt);
  int (*read)(struct BrxParser* p, BrxPacket* pkt);
  int (*seek)(struct BrxParser* p, int64_t us, int mode);
  int (*control)(struct BrxParser* p, int cmd, void* arg);
  void (*close)(struct BrxParser* p);
} BrxParserOps;

typedef struct BrxStreamOps {
  void (*close)(struct BrxStream* s);
} BrxStreamOps;

typedef struct BrxParser {
  int32_t type;
  const BrxParserOps* ops;
} BrxParser;

typedef struct BrxStream {
  const BrxStreamOps* ops;
} BrxStream;

typedef struct BrxTaskParam {
  int (*callback)(void* user, int event, void* data);
  void* user;
} BrxTaskParam;

typedef struct BrxTask {
  int32_t cmd;
  void* param;
  struct BrxTask* next;
} BrxTask;

// Opens the source (flags 1), probes the format and indexes its packets.
// >= 0 with *parser and *stream; negative on failure, with *parser and
// *stream set to whatever was made (the caller closes them).
extern "C" int BrxParserPrepare(BrxDataSource* src, int flags, pthread_mutex_t* mutex, int* exitFlag,
                                BrxParser** parser, BrxStream** stream, BrxTask* parserTasks,
                                BrxTask* streamTasks);

// Parses "fd://N?offset=O&length=L" strictly (decimal numbers, nothing
// else); false when it is not that form.
extern "C" bool BrxParseFdUri(const char* uri, int* fd, int64_t* offset, int64_t* length);
