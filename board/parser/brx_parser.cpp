// The parser library's entry point and its parser and stream objects: the
// data source URI, format probing, and the packet operations over the index
// a scanner built.
#include "brx_parser/BrxParser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "brx_scan.h"

namespace {

// BrxStream must stay the first member, because close_stream casts the handed-out pointer back to
// the whole object. The shared pointer keeps the Source alive until both stream and parser are
// closed, in either order.
struct StreamObj {
  BrxStream base;
  std::shared_ptr<brx::Source> src;
};

// Here too the base comes first, for the cast in obj(). `next` indexes the packet that prefetch
// describes and read delivers; only read and seek move it.
struct ParserObj {
  BrxParser base;
  std::shared_ptr<brx::Source> src;
  brx::Track track;
  size_t next = 0;
  BrxTask notifier{};
  bool hasNotifier = false;
};

ParserObj* obj(BrxParser* p) { return reinterpret_cast<ParserObj*>(p); }

int get_media_info(BrxParser* p, BrxMediaInfoT* info) {
  if (p == nullptr || info == nullptr) return -1;
  ParserObj* o = obj(p);
  std::memset(info, 0, sizeof *info);
  // This is the length of the window in the URI, not of the whole file behind the descriptor.
  info->fileSize = o->src->length;
  info->bSeekable = 1;
  info->programNum = 1;
  BrxProgram& prog = info->program[0];
  // A duration a file claims beyond the ms word's range is cut to it.
  prog.duration = static_cast<int32_t>(std::clamp<int64_t>(o->track.durationUs / 1000, 0, INT32_MAX));
  prog.audioNum = 1;
  prog.audio[0] = o->track.info;
  if (!o->track.codecData.empty()) {
    // The pointer is borrowed from the parser's own vector, so it dangles once the parser is
    // closed.
    prog.audio[0].pCodecSpecificData = o->track.codecData.data();
    prog.audio[0].nCodecSpecificDataLen = static_cast<int32_t>(o->track.codecData.size());
  }
  return 0;
}

// Describes the next packet without consuming it, so repeated calls give the same answer until
// read or seek moves `next`. The end of the index and an earlier I/O error both give -1; control
// tells them apart.
int prefetch(BrxParser* p, BrxPacket* pkt) {
  if (p == nullptr || pkt == nullptr) return -1;
  ParserObj* o = obj(p);
  if (o->src->status == BRX_STATUS_IO_ERROR || o->next >= o->track.packets.size()) return -1;
  const brx::PacketRef& r = o->track.packets[o->next];
  pkt->eType = BRX_PACKET_AUDIO;
  pkt->nLength = r.size;
  pkt->nPts = r.pts;
  pkt->nDuration = r.dur;
  pkt->nFlags = 1;
  pkt->nStreamIndex = 0;
  return 0;
}

int read(BrxParser* p, BrxPacket* pkt) {
  if (p == nullptr || pkt == nullptr) return -1;
  ParserObj* o = obj(p);
  if (o->next >= o->track.packets.size()) return -1;
  const brx::PacketRef& r = o->track.packets[o->next];
  // A null buffer or a negative length counts as no room. The sums are 64-bit, so two large
  // lengths cannot overflow.
  const int64_t cap0 = pkt->pData0 != nullptr ? std::max(0, pkt->nData0Len) : 0;
  const int64_t cap1 = pkt->pData1 != nullptr ? std::max(0, pkt->nData1Len) : 0;
  // The packet goes whole into the two buffers or not at all.
  if (r.size > cap0 + cap1) return -1;
  // Buffer 0 is filled first: a 1000-byte packet with 600 bytes of room there puts 600 in it and
  // the last 400 in buffer 1.
  const int64_t first = std::min<int64_t>(r.size, cap0);
  if (first > 0 && !o->src->read(r.pos, pkt->pData0, first)) return -1;
  if (r.size > first && !o->src->read(r.pos + first, pkt->pData1, r.size - first)) return -1;
  pkt->nLength = r.size;
  pkt->nPts = r.pts;
  pkt->nDuration = r.dur;
  pkt->eType = BRX_PACKET_AUDIO;
  pkt->nFlags = 1;
  pkt->nStreamIndex = 0;
  // Advancing only after both reads succeed lets the caller retry the same packet, for instance
  // with larger buffers.
  ++o->next;
  return 0;
}

// The packet that holds `us` (the last one starting at or before it).
int seek(BrxParser* p, int64_t us, int) {
  if (p == nullptr) return -1;
  ParserObj* o = obj(p);
  const auto& pk = o->track.packets;
  if (pk.empty()) return -1;
  // This needs packets in ascending pts order. With starts 0, 100 and 200, a seek to 150 finds
  // index 2 and steps back to 1; a time before the first packet gives 0, one past the end gives
  // the last.
  auto it = std::upper_bound(pk.begin(), pk.end(), us,
                             [](int64_t t, const brx::PacketRef& r) { return t < r.pts; });
  o->next = it == pk.begin() ? 0 : static_cast<size_t>(it - pk.begin() - 1);
  return 0;
}

int control(BrxParser* p, int cmd, void*) {
  if (p == nullptr) return -1;
  // The status starts as BRX_STATUS_EOS and changes only when a pread fails, so EOS alone does not
  // mean the packets have run out.
  if (cmd == BRX_CONTROL_GET_STATUS) return obj(p)->src->status;
  return -1;
}

void close_parser(BrxParser* p) { delete obj(p); }

void close_stream(BrxStream* s) { delete reinterpret_cast<StreamObj*>(s); }

// The order must match the fields of BrxParserOps: prefetch and read share a signature, so
// swapping them would still compile.
const BrxParserOps kParserOps = {get_media_info, prefetch, read, seek, control, close_parser};
const BrxStreamOps kStreamOps = {close_stream};

bool parse_number(const char*& s, int64_t* out) {
  if (*s < '0' || *s > '9') return false;
  int64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    // Leaves room for one more digit of up to 9 before multiplying, which also turns away the last
    // few values below INT64_MAX.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (*s++ - '0');
  }
  *out = v;
  return true;
}

bool expect(const char*& s, const char* word) {
  const size_t n = std::strlen(word);
  if (std::strncmp(s, word, n) != 0) return false;
  s += n;
  return true;
}

}  // namespace

// The conditions run left to right, each moving `s` past what it matched. The outputs are written
// only once the whole URI is accepted.
extern "C" bool BrxParseFdUri(const char* uri, int* fd, int64_t* offset, int64_t* length) {
  if (uri == nullptr) return false;
  const char* s = uri;
  int64_t n = 0, o = 0, l = 0;
  if (!expect(s, "fd://") || !parse_number(s, &n) || n > 0x7FFFFFFF || !expect(s, "?offset=") ||
      !parse_number(s, &o) || !expect(s, "&length=") || !parse_number(s, &l) || *s != '\0')
    return false;
  // Keeps offset + length within int64, which Source::read relies on when it adds a position to
  // the offset.
  if (l > INT64_MAX - o) return false;
  *fd = static_cast<int>(n);
  *offset = o;
  *length = l;
  return true;
}

extern "C" int BrxParserPrepare(BrxDataSource* src, int, pthread_mutex_t*, int*, BrxParser** parser,
                                BrxStream** stream, BrxTask* parserTasks, BrxTask*) {
  if (parser == nullptr || stream == nullptr) return -1;
  *parser = nullptr;
  *stream = nullptr;
  auto source = std::make_shared<brx::Source>();
  if (src == nullptr || !BrxParseFdUri(src->uri, &source->fd, &source->offset, &source->length)) return -1;
  // A length of 0 is the rest of the file from the offset.
  if (source->length == 0) {
    struct stat st;
    if (fstat(source->fd, &st) != 0 || st.st_size < source->offset) return -1;
    source->length = st.st_size - source->offset;
  }
  // The stream is handed out before probing, so it is the caller's to close even when a later step
  // fails. The parser stays in a unique_ptr until success and frees itself otherwise.
  auto* so = new (std::nothrow) StreamObj;
  if (so == nullptr) return -1;
  so->base.ops = &kStreamOps;
  so->src = source;
  *stream = &so->base;
  auto po = std::unique_ptr<ParserObj>(new (std::nothrow) ParserObj);
  if (po == nullptr) return -1;
  po->base.ops = &kParserOps;
  po->src = source;
  for (BrxTask* t = parserTasks; t != nullptr; t = t->next) {
    if (t->cmd == BRX_TASK_NOTIFIER) {
      po->notifier = *t;
      po->notifier.next = nullptr;
      po->hasNotifier = true;
    }
  }
  // The tag size is also where the ADTS and MP3 scans start; the WAV and MP4 scans take no start
  // position.
  const int64_t tag = brx::id3v2_size(*source, 0);
  if (tag < 0) return -2;  // a tag said to reach past the end
  int r = brx::scan_wav(*source, &po->track);
  if (r != 0 && brx::looks_like_mp4(*source)) {
    po->track = brx::Track{};
    r = brx::scan_mp4(*source, &po->track);
  } else if (r != 0) {
    po->track = brx::Track{};
    uint8_t h[2] = {};
    source->read(tag, h, 2);
    // The mask ignores the version and CRC bits but keeps the layer bits, which are zero in ADTS:
    // FF F1 gives F0 and goes to scan_adts, FF FB gives F2 and goes to scan_mp3.
    r = h[0] == 0xFF && (h[1] & 0xF6) == 0xF0 ? brx::scan_adts(*source, tag, &po->track)
                                               : brx::scan_mp3(*source, tag, &po->track);
  }
  if (r != 0) return source->status == BRX_STATUS_IO_ERROR ? -3 : -4;
  po->base.type = po->track.type;
  *parser = &po.release()->base;
  return 0;
}
