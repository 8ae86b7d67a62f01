// Demuxer over the board's media parser library.
#include "mpp/zq_demux.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "board/log_printf.h"

// Wraps the Brx parser library behind a table of function pointers, ZqDemuxDesc. ZqDemuxerCreate
// copies the template table and attaches a ZqPriv, which keeps the callback across opens;
// zq_demux_open then builds a ZqInstance with the parser, its stream and a mutex. Prefetch, read,
// seek, skip and the status query take that mutex, which the parser library is also given at open.
// Stream-change notifications travel back through ParserCallbackProcess to the registered
// callback. The data source is filled and released separately from the demuxer.
#define ZLOG(level, fmt, ...) log_printf("zq_demux", __func__, __LINE__, level, fmt, ##__VA_ARGS__)

namespace {

struct ZqPriv {
  BrxDataSource* source = nullptr;
  ZqDemuxNotifyFunc callback = nullptr;
  void* cookie = nullptr;
};

// State of one open parser, created by open and freed by close. The task and its parameter live
// here because the library is handed pointers to them, so they must last as long as the parser.
struct ZqInstance {
  BrxParser* parser = nullptr;
  BrxStream* stream = nullptr;
  // Initialised by hand in open; an instance whose mutex init failed is deleted directly, since
  // free_instance would destroy a mutex that never existed.
  pthread_mutex_t parserMutex;
  uint8_t* skipBuf = nullptr;
  int skipSize = 0;
  ZqDemuxNotifyFunc callback = nullptr;
  void* cookie = nullptr;
  BrxTaskParam taskParam{};
  BrxTask task{};
};

// Holds the parser mutex for the lifetime of the object, so an early return unlocks it too.
struct ParserLock {
  explicit ParserLock(ZqInstance* i) : m(&i->parserMutex) { pthread_mutex_lock(m); }
  ~ParserLock() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

ZqInstance* inst(ZqDemuxDesc* d) { return static_cast<ZqInstance*>(d->instance); }
ZqPriv* priv(ZqDemuxDesc* d) { return static_cast<ZqPriv*>(d->priv); }

struct TypePair {
  int demuxType;
  int parserType;
};
// Searched from the top by both mapping functions, so order matters for repeated values: parser
// types 7 and 9 both give 0x800000, but 0x800000 gives back 7.
constexpr TypePair DemuxTypeMap[] = {
    {0, -1},         {7, 0},   {15, 1},  {14, 2},  {24, 3},  {1, 4},   {8, 5},
    {12, 6},         {0x800000, 7},      {0x800000, 9},      {59, 11}, {3, 13},
    {57, 15},        {58, 16}, {69, 17}, {54, 19}, {65, 20}, {64, 21}, {63, 22},
    {55, 23},        {9, 26},
};

// The log level name the media description is printed with.
constexpr const char* kInfoLevelName = "INFO";

// Receives the instance as its user pointer, as set up in open. The two stream-change messages are
// passed on with the cookie and return 0 even when no callback is registered; other ids are logged
// and return -1.
int ParserCallbackProcess(void* user, int messageId, void* data) {
  auto* i = static_cast<ZqInstance*>(user);
  if (messageId == PARSER_NOTIFY_VIDEO_STREAM_CHANGE || messageId == PARSER_NOTIFY_AUDIO_STREAM_CHANGE) {
    ZLOG(2, messageId == PARSER_NOTIFY_VIDEO_STREAM_CHANGE
                ? "fatal error! not process PARSER_NOTIFY_VIDEO_STREAM_CHANGE, write code now!"
                : "fatal error! not process PARSER_NOTIFY_AUDIO_STREAM_CHANGE, write code now!");
    if (i != nullptr && i->callback != nullptr) i->callback(i->cookie, messageId, data);
    return 0;
  }
  ZLOG(1, "ignore demux callback message, eMessageId = 0x%x.", static_cast<unsigned>(messageId));
  return -1;
}

// Copes with a half-built instance by closing only what exists; clearing both pointers makes a
// second call do nothing.
void close_parser(ZqInstance* i) {
  if (i->parser != nullptr) i->parser->ops->close(i->parser);
  if (i->stream != nullptr) i->stream->ops->close(i->stream);
  i->parser = nullptr;
  i->stream = nullptr;
}

void free_instance(ZqInstance* i) {
  close_parser(i);
  std::free(i->skipBuf);
  // Destroyed only after the parser, which was given its address, has been closed.
  pthread_mutex_destroy(&i->parserMutex);
  delete i;
}

int zq_demux_open(ZqDemuxDesc* d, BrxMediaInfoT* info, BrxDataSource* source) {
  if (d == nullptr || info == nullptr) return -1;
  auto* i = new (std::nothrow) ZqInstance;
  if (i == nullptr) return -1;
  if (pthread_mutex_init(&i->parserMutex, nullptr) != 0) {
    ZLOG(2, "pthread mutex init fail!");
    delete i;
    return -1;
  }
  // Takes over the callback registered before open; later changes reach the instance through
  // zq_demux_control.
  i->callback = priv(d)->callback;
  i->cookie = priv(d)->cookie;
  i->taskParam = {ParserCallbackProcess, i};
  i->task = {BRX_TASK_NOTIFIER, &i->taskParam, nullptr};
  const int r = BrxParserPrepare(source, 1, &i->parserMutex, nullptr, &i->parser, &i->stream, &i->task, nullptr);
  if (r < 0 || i->parser == nullptr) {
    ZLOG(1, "Brx ParserPrepare return error[%d], pParser[%p], pStream[%p]", r, static_cast<void*>(i->parser),
         static_cast<void*>(i->stream));
    // The failure test allows for a parser or stream already stored, so the full cleanup runs here
    // instead of a plain delete.
    free_instance(i);
    return -1;
  }
  std::memset(info, 0, sizeof *info);
  if (i->parser->ops->getMediaInfo(i->parser, info) != 0) {
    ZLOG(1, "Brx parser get media info fail");
    free_instance(i);
    return -1;
  }
  PrintMediaInfo(info);
  // Set only on success, so a fresh descriptor still counts as closed after a failed open.
  d->instance = i;
  return 0;
}

void zq_demux_close(ZqDemuxDesc* d) {
  if (d == nullptr || d->instance == nullptr) return;
  free_instance(inst(d));
  d->instance = nullptr;
}

int zq_demux_prefetch(ZqDemuxDesc* d, BrxPacket* pkt) {
  if (d == nullptr || d->instance == nullptr || pkt == nullptr) return -1;
  ZqInstance* i = inst(d);
  ParserLock lock(i);
  return i->parser->ops->prefetch(i->parser, pkt);
}

int zq_demux_read(ZqDemuxDesc* d, BrxPacket* pkt) {
  if (d == nullptr || d->instance == nullptr || pkt == nullptr) return -1;
  ZqInstance* i = inst(d);
  ParserLock lock(i);
  return i->parser->ops->read(i->parser, pkt);
}

int zq_demux_seek(ZqDemuxDesc* d, int64_t seconds) {
  if (d == nullptr || d->instance == nullptr) return -1;
  ZqInstance* i = inst(d);
  ParserLock lock(i);
  // The caller's seconds become millionths, so 5 is passed on as 5000000.
  const int r = i->parser->ops->seek(i->parser, seconds * 1000000, 0);
  if (r != 0) {
    ZLOG(2, "seek fail[%d]!", r);
    return -1;
  }
  return 0;
}

// Reads the packet into a scratch buffer, so the caller need not supply memory for data it does
// not want. pkt->nLength must be set beforehand; zero or less is logged and returns 0 without a
// read. Afterwards the packet still points at the scratch buffer, which belongs to the instance
// and is reused by the next skip.
int skip_packet(ZqInstance* i, BrxPacket* pkt) {
  if (pkt->nLength <= 0) {
    ZLOG(2, "fatal error! pkt length[%d]<=0, skip nothing", pkt->nLength);
    return 0;
  }
  if (i->skipSize < pkt->nLength) {
    // Rounds up to whole 1024-byte blocks, so slightly larger packets later need no new buffer:
    // 1500 gives 2523 / 1024 = 2 blocks, or 2048 bytes. The sum is done in 64 bits so that adding
    // 1023 cannot overflow int.
    const int size = static_cast<int>((static_cast<int64_t>(pkt->nLength) + 1023) / 1024 * 1024);
    // The old contents are not needed, so free and malloc avoid the copy realloc could make.
    std::free(i->skipBuf);
    i->skipBuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    // A size of 0 after a failed malloc makes the next call allocate again instead of using a null
    // buffer.
    i->skipSize = i->skipBuf != nullptr ? size : 0;
    if (i->skipBuf == nullptr) {
      ZLOG(2, "fatal error! malloc fail[%s]", std::strerror(errno));
      return -1;
    }
  }
  pkt->pData0 = i->skipBuf;
  pkt->nData0Len = i->skipSize;
  pkt->pData1 = nullptr;
  pkt->nData1Len = 0;
  ParserLock lock(i);
  if (i->parser->ops->read(i->parser, pkt) != 0) {
    ZLOG(2, "fatal error! brx parser read fail");
    return -1;
  }
  return 0;
}

// Four commands need an open instance and return -1 without one, which is how IS_OPENED reports a
// closed demuxer. Commands the switch does not list return 0.
int zq_demux_control(ZqDemuxDesc* d, int cmd, int sub, void* arg) {
  if (d == nullptr) return -1;
  ZqInstance* i = inst(d);
  const bool needsInstance = cmd == ZQ_DEMUX_CMD_IS_OPENED || cmd == ZQ_DEMUX_CMD_GET_STATUS ||
                             cmd == ZQ_DEMUX_CMD_SKIP_PACKET || cmd == ZQ_DEMUX_CMD_GET_PARSER_TYPE;
  if (needsInstance && i == nullptr) {
    ZLOG(2, "fatal error! zq_demux == NULL, cmd[%d], cmd_sub[0x%x], arg[%p]", cmd, static_cast<unsigned>(sub), arg);
    return -1;
  }
  switch (cmd) {
    case ZQ_DEMUX_CMD_IS_OPENED:
      return 0;
    case ZQ_DEMUX_CMD_SET_CALLBACK: {
      const auto* cb = static_cast<const ZqDemuxCallback*>(arg);
      if (cb == nullptr) return -1;
      priv(d)->callback = cb->callback;
      priv(d)->cookie = cb->cookie;
      // Before open only priv holds the callback, and open copies it; once open, the running
      // instance has its own copy that must change as well.
      if (i != nullptr) {
        i->callback = cb->callback;
        i->cookie = cb->cookie;
      }
      return 0;
    }
    case ZQ_DEMUX_CMD_GET_STATUS: {
      ParserLock lock(i);
      // The sub-command travels by value inside the pointer argument; it is not an address.
      return i->parser->ops->control(i->parser, BRX_CONTROL_GET_STATUS,
                                     reinterpret_cast<void*>(static_cast<intptr_t>(sub)));
    }
    case ZQ_DEMUX_CMD_SKIP_PACKET:
      if (arg == nullptr) return -1;
      return skip_packet(i, static_cast<BrxPacket*>(arg));
    case ZQ_DEMUX_CMD_GET_PARSER_TYPE:
      // This is the library's own number; map_ParserType_To_DemuxType turns it into the demux
      // code.
      return i->parser->type;
    default:
      return 0;
  }
}

int zq_demux_stop(ZqDemuxDesc*) {
  ZLOG(2, "fatal error! not support!");
  return -1;
}

char kName[] = "zq_dmx";
char kName2[] = "";
char kDescription[] = "zq demuxer packing";

}  // namespace

// The initialiser is positional, so its order must follow the fields of ZqDemuxDesc. It serves as
// the template that ZqDemuxerCreate copies.
const ZqDemuxDesc brx_dmxs_zq = {kName,          kName2,          kDescription,      nullptr,
                                 nullptr,        zq_demux_open,   zq_demux_close,    zq_demux_prefetch,
                                 zq_demux_read,  zq_demux_seek,   zq_demux_control,  zq_demux_stop};

ZqDemuxDesc* ZqDemuxerCreate(BrxDataSource* source) {
  auto* d = static_cast<ZqDemuxDesc*>(std::malloc(sizeof(ZqDemuxDesc)));
  if (d == nullptr) return nullptr;
  *d = brx_dmxs_zq;
  auto* p = new (std::nothrow) ZqPriv;
  if (p == nullptr) {
    std::free(d);
    return nullptr;
  }
  // Only the pointer is kept; ZqDemuxerDestroy does not release the source.
  p->source = source;
  d->priv = p;
  return d;
}

void ZqDemuxerDestroy(ZqDemuxDesc* d) {
  if (d == nullptr) return;
  if (d->instance != nullptr) zq_demux_close(d);
  // The cast in priv fits only descriptors made from this template, so the name is compared before
  // the delete.
  if (d->name != nullptr && std::strcmp(d->name, brx_dmxs_zq.name) == 0) delete priv(d);
  std::free(d);
}

int ZqDemuxerSetDataSource(BrxDataSource* source, const ZqSourceDesc* desc) {
  if (source == nullptr || desc == nullptr) return -1;
  if (desc->sourceType == 1) {
    ZLOG(2, "error! no support current!");
    return 0;
  }
  if (desc->sourceType != 0) return 0;
  // Frees the strings of an earlier call before memset wipes the pointers to them. The source must
  // therefore be zeroed or filled earlier, not raw memory.
  ZqDemuxerReleaseDataSource(source);
  std::memset(source, 0, sizeof *source);
  char uri[128];
  // Descriptor 12 with offset 0 and length 4096 gives a string ending in 12?offset=0&length=4096.
  // Even the widest 64-bit values stay well below 128 characters.
  std::snprintf(uri, sizeof uri, "fd://%d?offset=%lld&length=%lld", desc->fd, static_cast<long long>(desc->offset),
                static_cast<long long>(desc->length));
  // The local array ends with the function, so the source gets a heap copy, which
  // ZqDemuxerReleaseDataSource frees.
  source->uri = strdup(uri);
  return source->uri != nullptr ? 0 : -1;
}

// Frees what the source holds but not the struct itself, and clears the fields so a second call
// does nothing. Only extraData of type 1 is walked and freed; for other types the pointer is just
// cleared.
void ZqDemuxerReleaseDataSource(BrxDataSource* source) {
  if (source == nullptr) return;
  std::free(source->uri);
  source->uri = nullptr;
  if (source->extraDataType == 1 && source->extraData != nullptr) {
    struct Pair {
      char* key;
      char* value;
    };
    // Layout expected for type 1 extra data; whoever fills it must use the same one and take each
    // part from malloc, as free is called on all of them.
    struct Extra {
      int32_t count;
      Pair* pairs;
    };
    auto* e = static_cast<Extra*>(source->extraData);
    for (int32_t k = 0; e->pairs != nullptr && k < e->count; ++k) {
      std::free(e->pairs[k].key);
      std::free(e->pairs[k].value);
    }
    std::free(e->pairs);
    std::free(e);
  }
  source->extraData = nullptr;
  source->extraDataType = 0;
}

int map_ParserType_To_DemuxType(int parserType) {
  for (const TypePair& p : DemuxTypeMap) {
    if (p.parserType == parserType) return p.demuxType;
  }
  return -1;
}

// Demux type 0 maps to -1, the same value as for an unknown type, so the result alone does not
// tell them apart.
int map_DemuxType_To_ParserType(int demuxType) {
  for (const TypePair& p : DemuxTypeMap) {
    if (p.demuxType == demuxType) return p.parserType;
  }
  return -1;
}

int ZqDemuxerSkipBufferSize(const ZqDemuxDesc* d) {
  if (d == nullptr || d->instance == nullptr) return 0;
  return static_cast<const ZqInstance*>(d->instance)->skipSize;
}

void PrintMediaInfo(const BrxMediaInfoT* info) {
  static std::mutex printMutex;
  // Keeps descriptions printed by two threads from mixing line by line.
  std::lock_guard<std::mutex> lock(printMutex);
  const char* lv = kInfoLevelName;
  const char* tag = "zq_demux";
  const char* fn = "PrintMediaInfo";
  const BrxProgram& p = info->program[0];
  std::printf("%s: %s <%s:%u>: *********PrintMediaInfo begin*********\n", lv, tag, fn, __LINE__);
  std::printf("%s: %s <%s:%u>: fileSize = %lld, bSeekable = %d, duration = %d, audioNum = %d, videoNum = %d, "
              "subtitleNum = %d \n",
              lv, tag, fn, __LINE__, static_cast<long long>(info->fileSize), info->bSeekable, p.duration, p.audioNum,
              p.videoNum, p.subtitleNum);
  if (p.videoNum > 0) {
    const BrxVideoInfo& v = p.video;
    std::printf("%s: %s <%s:%u>: ***Video[%d]*** eCodecFormat = 0x%x, nWidth = %d, nHeight = %d, nFrameRate = %d, "
                "nFrameDuration = %d, bIs3DStream = %d \n",
                lv, tag, fn, __LINE__, 0, static_cast<unsigned>(v.eCodecFormat), v.nWidth, v.nHeight, v.nFrameRate,
                v.nFrameDuration, v.bIs3DStream);
  }
  for (int k = 0; k < p.audioNum && k < BRX_MAX_AUDIO; ++k) {
    const AudioStreamInfo& a = p.audio[k];
    std::printf("%s: %s <%s:%u>: ***Audio[%d]*** eCodecFormat = 0x%x, eSubCodecFormat = 0x%x, nChannelNum = %d, "
                "nBitsPerSample = %d, nSampleRate = %d \n",
                lv, tag, fn, __LINE__, k, static_cast<unsigned>(a.eCodecFormat), static_cast<unsigned>(a.eSubCodecFormat),
                a.nChannelNum, a.nBitsPerSample, a.nSampleRate);
  }
  for (int k = 0; k < p.subtitleNum && k < BRX_MAX_AUDIO; ++k) {
    const BrxSubtitleInfo& s = p.subtitle[k];
    // strLang may fill its array without a terminator, so it is copied into a buffer one byte
    // longer and ended by hand.
    char lang[sizeof s.strLang + 1];
    std::memcpy(lang, s.strLang, sizeof s.strLang);
    lang[sizeof s.strLang] = '\0';
    std::printf("%s: %s <%s:%u>: ***Subtitle[%d]*** eCodecFormat = 0x%x, strLang = (%s) \n", lv, tag, fn, __LINE__, k,
                static_cast<unsigned>(s.eCodecFormat), lang);
  }
  std::printf("%s: %s <%s:%u>: *********PrintMediaInfo end*********\n", lv, tag, fn, __LINE__);
  // Pushes the block out at once, even when stdout is a file or pipe and therefore fully buffered.
  std::fflush(stdout);
}
