// The demuxer over the board's media parser library: opens a container on a
// data source, fetches its media description, prefetches, reads or skips
// packets, seeks and reports the parser's state. Also the map between the
// parser library's parser types and the platform's demux types. Used by the
// demux component and, for its media description, the demuxer API.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "brx_parser/BrxParser.h"

// Control commands of zq_demux_control.
enum {
  ZQ_DEMUX_CMD_IS_OPENED = 2,
  ZQ_DEMUX_CMD_SET_CALLBACK = 12,
  ZQ_DEMUX_CMD_GET_STATUS = 25,
  ZQ_DEMUX_CMD_SKIP_PACKET = 256,
  ZQ_DEMUX_CMD_GET_PARSER_TYPE = 257,
};

// Parser notifications forwarded to the upper callback.
enum {
  PARSER_NOTIFY_VIDEO_STREAM_CHANGE = 256,
  PARSER_NOTIFY_AUDIO_STREAM_CHANGE = 257,
};

typedef int (*ZqDemuxNotifyFunc)(void* cookie, int messageId, void* data);

// Argument of ZQ_DEMUX_CMD_SET_CALLBACK.
typedef struct ZqDemuxCallback {
  ZqDemuxNotifyFunc callback;
  void* cookie;
} ZqDemuxCallback;

struct ZqDemuxDesc;

// One demuxer: a heap copy of the template brx_dmxs_zq.
typedef struct ZqDemuxDesc {
  const char* name;
  const char* name2;
  const char* description;
  void* instance;  // null until opened
  void* priv;
  int (*open)(struct ZqDemuxDesc* d, BrxMediaInfoT* info, BrxDataSource* source);
  void (*close)(struct ZqDemuxDesc* d);
  int (*prefetch)(struct ZqDemuxDesc* d, BrxPacket* pkt);
  int (*read)(struct ZqDemuxDesc* d, BrxPacket* pkt);
  int (*seek)(struct ZqDemuxDesc* d, int64_t seconds);
  int (*control)(struct ZqDemuxDesc* d, int cmd, int sub, void* arg);
  int (*stop)(struct ZqDemuxDesc* d);
} ZqDemuxDesc;

extern const ZqDemuxDesc brx_dmxs_zq;

// Source description of ZqDemuxerSetDataSource: word 1 the source type,
// word 4 the descriptor, words 6-7 the offset, words 10-11 the length.
typedef struct ZqSourceDesc {
  int32_t reserved0;
  int32_t sourceType;  // 0 descriptor, 1 path (not supported)
  int32_t reserved1[2];
  int32_t fd;
  int32_t reserved2;
  int64_t offset;
  int32_t reserved3[2];
  int64_t length;  // 0 with offset 0: the whole file
} ZqSourceDesc;

ZqDemuxDesc* ZqDemuxerCreate(BrxDataSource* source);
void ZqDemuxerDestroy(ZqDemuxDesc* d);
int ZqDemuxerSetDataSource(BrxDataSource* source, const ZqSourceDesc* desc);
void ZqDemuxerReleaseDataSource(BrxDataSource* source);

int map_ParserType_To_DemuxType(int parserType);
int map_DemuxType_To_ParserType(int demuxType);

// Prints the description to standard output (after every open).
void PrintMediaInfo(const BrxMediaInfoT* info);

// Size of the skip buffer of an opened demuxer (0 when none); for tests.
int ZqDemuxerSkipBufferSize(const ZqDemuxDesc* d);
