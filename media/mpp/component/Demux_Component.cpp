// Demux component: slots, configuration, opening and port creation, state
// changes, tunnel set-up, buffer offers and returns from a tunnelled
// consumer, the application's get/release output buffer, and seeking.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Demux_Component_internal.h"
#include "mpp/clock_component.h"
#include "mpp/mpp_time.h"

namespace demux {

// A node owns its pBuf0 unless it sits in the filling list with nId 0, the mark
// DemuxFillThisBuffer leaves on a buffer that belongs to the consumer. Nodes that never got a
// buffer hold null, which free() accepts.
BufferMng::~BufferMng() {
  for (PktList* l : {&idle, &filling, &ready, &used}) {
    for (DemuxPacket& p : *l) {
      // Offered consumer buffers in the filling list are not ours.
      if (l != &filling || p.nId != 0) std::free(p.pBuf0);
    }
  }
  pthread_cond_destroy(&idleCond);
  pthread_cond_destroy(&readyCond);
  pthread_mutex_destroy(&lock);
}

void notify(DemuxData* d, COMP_EVENTTYPE ev, uint32_t d1, uint32_t d2, void* data) {
  if (d->callbacks.EventHandler != nullptr) d->callbacks.EventHandler(d->self, d->appData, ev, d1, d2, data);
}

void post(DemuxData* d, int32_t command, int32_t para0) {
  message_t m{};
  m.command = command;
  m.para0 = para0;
  message_put(&d->queue, &m);
}

// Media types run from 1 to 3. An unknown packet type gives 0, which port_of_media_type turns into
// -1, so the two can be chained without a check in between.
int map_PacketType_To_MediaType(int packetType) {
  switch (packetType) {
    case BRX_PACKET_VIDEO: return 1;
    case BRX_PACKET_AUDIO: return 2;
    case BRX_PACKET_SUBTITLE: return 3;
    default:
      MPP_LOGE("fatal error! Unknown packet type (%d) detected", packetType);
      return 0;
  }
}

// Media types start at 1 but port[] starts at 0, so type 2 reads port[1]. The result is -1 for a
// type out of range and also for a kind that has no port in this file, so callers must test it
// before indexing.
int port_of_media_type(const DemuxData* d, int mediaType) {
  if (mediaType < 1 || mediaType > KIND_COUNT) return -1;
  return d->port[mediaType - 1];
}

std::unique_ptr<BufferMng> Demux_CreateBufferMng() {
  auto m = std::unique_ptr<BufferMng>(new (std::nothrow) BufferMng);
  if (m == nullptr) {
    MPP_LOGE("fatal error! alloc pkt_node fail");
    return nullptr;
  }
  // Waits run on the monotonic clock, the same one DemuxGetOutputBuffer takes its deadline from,
  // so setting the system time neither shortens nor stretches a timeout.
  if (BRX_CondInitMonotonic(&m->idleCond) != 0 || BRX_CondInitMonotonic(&m->readyCond) != 0) {
    MPP_LOGE("fatal error! init thread condition fail");
    return nullptr;
  }
  // IDs start at 1 because 0 marks a node that carries a consumer's buffer.
  for (int i = 1; i <= kNodesPerPort; ++i) {
    DemuxPacket p{};
    p.nId = i;
    m->idle.push_back(p);
  }
  m->count = kNodesPerPort;
  return m;
}

}  // namespace demux

using namespace demux;

// Brings a count into 0..max: with max 4, a count of 6 gives 4 and a count of -1 gives 0.
int Demux_UsableTrackCount(int num, int max) { return num < 0 ? 0 : (num > max ? max : num); }

// The index must lie below the reported count and below the array size, since a file may report
// more tracks than the array holds: index 4 with num 6 and max 4 is refused.
bool Demux_TrackIndexValid(int index, int num, int max) { return index >= 0 && index < num && index < max; }

namespace {

ERRORTYPE DemuxsetDataSource(DemuxData* d) {
  if (d->attr.mSourceType == SOURCETYPE_FILEPATH) {
    MPP_LOGW("SourceType(FILEPATH) NOT support now!");
    return FAILURE;
  }
  if (d->attr.mSourceType != SOURCETYPE_FD) {
    MPP_LOGW("SourceType(%d) NOT support now!", d->attr.mSourceType);
    return FAILURE;
  }
  // A source is taken over once: when a duplicate is already held, the call succeeds without
  // touching it.
  if (d->attr.mFd > 0 && d->dupFd < 0) {
    // Works on its own descriptor, so the caller may close the original. Both still share one file
    // offset, so the caller should not read or seek on its copy meanwhile. CLOEXEC keeps the
    // duplicate out of programs started with exec.
    d->dupFd = fcntl(d->attr.mFd, F_DUPFD_CLOEXEC, 0);
    if (d->dupFd < 0) {
      MPP_LOGE("fatal error! dup fd[%d] fail[%s]", d->attr.mFd, std::strerror(errno));
      return FAILURE;
    }
    ZqSourceDesc desc{};
    desc.sourceType = SOURCETYPE_FD;
    desc.fd = d->dupFd;
    return ZqDemuxerSetDataSource(&d->source, &desc) == 0 ? SUCCESS : FAILURE;
  }
  return SUCCESS;
}

// Bridges the parser's C callback to the application's handler. The cookie is the DemuxData
// registered in DemuxOpenParserLib, and the parser's message id is passed on unchanged as the
// event type.
int parser_notify(void* cookie, int messageId, void* data) {
  auto* d = static_cast<DemuxData*>(cookie);
  notify(d, static_cast<COMP_EVENTTYPE>(messageId), 0, 0, data);
  return 0;
}

// Can be called repeatedly, as the null test ends a second call. Clearing opened makes the next
// change to Idle open the file again.
void close_demuxer(DemuxData* d) {
  if (d->demuxer == nullptr) return;
  d->demuxer->close(d->demuxer);
  ZqDemuxerDestroy(d->demuxer);
  d->demuxer = nullptr;
  d->opened = false;
}

ERRORTYPE DemuxOpenParserLib(DemuxData* d) {
  d->demuxer = ZqDemuxerCreate(&d->source);
  if (d->demuxer == nullptr) {
    MPP_LOGE("mpp demuxer open error");
    return FAILURE;
  }
  ZqDemuxCallback cb{parser_notify, d};
  // Registered before open(), so that events raised while the file is being parsed already reach
  // the application.
  d->demuxer->control(d->demuxer, ZQ_DEMUX_CMD_SET_CALLBACK, 0, &cb);
  if (d->source.uri == nullptr || d->demuxer->open(d->demuxer, &d->info, &d->source) != 0) {
    MPP_LOGE("mpp demuxer open error");
    // Nothing was opened, so the demuxer is destroyed without close(). Clearing the pointer keeps
    // close_demuxer and DemuxSeek from using it.
    ZqDemuxerDestroy(d->demuxer);
    d->demuxer = nullptr;
    return FAILURE;
  }
  d->opened = true;
  d->demuxType = map_ParserType_To_DemuxType(d->demuxer->control(d->demuxer, ZQ_DEMUX_CMD_GET_PARSER_TYPE, 0, nullptr));
  return SUCCESS;
}

// Appends a port at index portCount. Only output ports get a BufferMng, so mng stays null for the
// clock port. portCount is raised as the last step, so a port that failed halfway is not reachable
// through the index checks.
bool make_port(DemuxData* d, COMP_DIRTYPE dir, COMP_PORTDOMAINTYPE domain, uint32_t supplier, void* extra) {
  const uint32_t n = d->portParam.portCount;
  if (n >= kMaxPorts) return false;
  d->portDef[n] = COMP_PARAM_PORTDEFINITIONTYPE{};
  d->portDef[n].portIndex = n;
  d->portDef[n].direction = dir;
  d->portDef[n].portFlag = 1;
  d->portDef[n].domain = domain;
  // Copies the 16 characters without a terminator; any bytes of the field after them stay zero
  // from the reset above.
  if (domain == COMP_PortDomainAudio) std::memcpy(d->portDef[n].format, "compressed_audio", 16);
  d->portExtra[n] = {n, extra};
  d->supplier[n] = {n, supplier};
  d->tunnel[n] = {n, nullptr, 0, COMP_TunnelTypeBase | (domain == COMP_PortDomainOther ? 1u : 0u)};
  if (dir == COMP_DirOutput) {
    d->mng[n] = Demux_CreateBufferMng();
    if (d->mng[n] == nullptr) return false;
  }
  d->portParam.portCount = n + 1;
  return true;
}

constexpr auto kSubtitleDomain = static_cast<COMP_PORTDOMAINTYPE>(0x7F000001);

// Ports of the selected program. Track indices are checked against the
// parser's counts and against the entries its description holds.
ERRORTYPE CreateDemuxPorts(DemuxData* d) {
  // Ports are numbered in the order audio, video, subtitle, clock, and an absent or disabled track
  // takes no number. With all tracks the clock is port 3; with audio disabled, video becomes port
  // 0 and the clock port 2. Code must therefore look a port up through port[] or clockPort and
  // never assume a number.
  for (int& p : d->port) p = -1;
  d->clockPort = -1;
  for (int64_t& t : d->lastTs) t = -1;
  d->portParam = {0, 0};
  const BrxMediaInfoT& info = d->info;
  // Only program entry 0 is accepted, whatever number of programs the parser reports.
  if (info.programNum < 1 || info.programIndex < 0 || info.programIndex >= info.programNum || info.programIndex >= 1) {
    MPP_LOGE("fatal error! no program[%d][%d]!", info.programIndex, info.programNum);
    return kErrNotSupport;
  }
  BrxProgram& prog = d->info.program[info.programIndex];
  // Read once, so that one mask decides about every track even if the attributes change meanwhile.
  const int mask = d->disableMask.load();
  if (Demux_TrackIndexValid(prog.audioIndex, prog.audioNum, BRX_MAX_AUDIO) &&
      prog.audio[prog.audioIndex].eCodecFormat > 0) {
    if ((mask & DEMUX_DISABLE_AUDIO) == 0) {
      // Noted before make_port raises the count, as the new port takes exactly this index. If
      // make_port fails, drop_ports sets it back to -1.
      d->port[KIND_AUDIO] = static_cast<int>(d->portParam.portCount);
      if (!make_port(d, COMP_DirOutput, COMP_PortDomainAudio, 1, &prog.audio[prog.audioIndex])) return kErrNoMem;
    }
  } else {
    MPP_LOGW("no audio?[%d][%d]", prog.audioIndex, prog.audioNum);
  }
  if (Demux_TrackIndexValid(prog.videoIndex, prog.videoNum, DEMUX_MAX_VIDEO_NUM) &&
      prog.video.eCodecFormat >= 0x101 && prog.video.eCodecFormat <= 0x117) {
    if ((mask & DEMUX_DISABLE_VIDEO) == 0) {
      d->port[KIND_VIDEO] = static_cast<int>(d->portParam.portCount);
      if (!make_port(d, COMP_DirOutput, COMP_PortDomainVideo, 1, &prog.video)) return kErrNoMem;
    }
  } else {
    MPP_LOGW("no video?[%d][%d]", prog.videoIndex, prog.videoNum);
  }
  // A disabled track counts as missing here: a file with video alone and video disabled is
  // refused. Subtitles cannot carry a channel on their own, so they are looked at only after this
  // test.
  if (d->port[KIND_AUDIO] < 0 && d->port[KIND_VIDEO] < 0) return kErrNotSupport;
  if (Demux_TrackIndexValid(prog.subtitleIndex, prog.subtitleNum, BRX_MAX_AUDIO) &&
      prog.subtitle[prog.subtitleIndex].eCodecFormat != 0) {
    if ((mask & DEMUX_DISABLE_SUBTITLE) == 0) {
      d->port[KIND_SUBTITLE] = static_cast<int>(d->portParam.portCount);
      if (!make_port(d, COMP_DirOutput, kSubtitleDomain, 1, &prog.subtitle[prog.subtitleIndex])) return kErrNoMem;
    }
  } else {
    MPP_LOGW("no subtitle?[%d][%d]", prog.subtitleIndex, prog.subtitleNum);
  }
  // The clock port comes last and is the only input. It has no track description behind it, hence
  // the null extra pointer.
  d->clockPort = static_cast<int>(d->portParam.portCount);
  if (!make_port(d, COMP_DirInput, COMP_PortDomainOther, 2, nullptr)) return kErrNoMem;
  return SUCCESS;
}

// Resetting the managers frees their packet buffers. Old entries in portDef, tunnel and supplier
// can stay, because with portCount at 0 the index checks no longer let anyone reach them.
void drop_ports(DemuxData* d) {
  for (auto& m : d->mng) m.reset();
  for (int& p : d->port) p = -1;
  d->clockPort = -1;
  d->portParam = {0, 0};
}

// Opens the file and creates its ports. A file without a usable track
// fails the open as a whole: a channel without ports could only fail later.
ERRORTYPE open_and_create_ports(DemuxData* d) {
  // Both an explicit open request and the change to Idle come here; whichever is first does the
  // work and the other finds it done.
  if (d->opened) return SUCCESS;
  if (DemuxOpenParserLib(d) != SUCCESS) return FAILURE;
  const ERRORTYPE r = CreateDemuxPorts(d);
  if (r != SUCCESS) {
    MPP_LOGE("fatal error! no usable track in the file (mask 0x%x)[0x%x]", d->disableMask.load(),
             static_cast<unsigned>(r));
    drop_ports(d);
    close_demuxer(d);
    return r;
  }
  return SUCCESS;
}

// False for the clock port and for any index beyond the ports created so far.
bool out_port(DemuxData* d, uint32_t port) {
  return port < d->portParam.portCount && d->portDef[port].direction == COMP_DirOutput;
}

}  // namespace

void demux::handle_state_set(DemuxData* d, COMP_STATETYPE target) {
  const COMP_STATETYPE cur = d->state;
  if (target == cur) {
    notify(d, COMP_EventError, static_cast<uint32_t>(kErrSameState), cur);
    return;
  }
  switch (target) {
    case COMP_StateInvalid:
      d->state = COMP_StateInvalid;
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, target);
      return;
    case COMP_StateLoaded:
      close_demuxer(d);
      if (cur != COMP_StateIdle) MPP_LOGE("fatal error! state[0x%x] is not idle!", cur);
      for (uint32_t p = 0; p < d->portParam.portCount; ++p) {
        // Only tunnelled output ports fed with the consumer's buffers matter here: a node left in
        // their filling list is a buffer the consumer has not got back. It is counted before the
        // flush, while the lists are still untouched.
        if (!out_port(d, p) || !d->tunnelled[p] || d->supplier[p].supplier != 1 || d->mng[p] == nullptr) continue;
        Lock lock(&d->mng[p]->lock);
        if (!d->mng[p]->filling.empty()) {
          const COMP_PORTDOMAINTYPE dom = d->portDef[p].domain;
          MPP_LOGE("fatal error! Port[%u]:%s filling number:[%zu]", p,
                   dom == COMP_PortDomainAudio ? "Audio" : dom == COMP_PortDomainVideo ? "Video" : "Subtitle",
                   d->mng[p]->filling.size());
        }
      }
      Demux_FlushPorts(d);
      d->state = COMP_StateLoaded;
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, target);
      return;
    case COMP_StateIdle: {
      if (cur == COMP_StateInvalid) {
        notify(d, COMP_EventError, static_cast<uint32_t>(kErrTransition), cur);
        return;
      }
      // A failed open is reported as a completed command with state 0 and a pointer to -1, and the
      // state stays as it was. A client has to look at the data to tell this from success.
      if (!d->opened && open_and_create_ports(d) != SUCCESS) {
        // Static, so the pointer handed to the handler stays valid after this function has
        // returned.
        static int32_t failed = -1;
        notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, 0, &failed);
        return;
      }
      // Coming from Loaded there is nothing in flight; only a running or paused channel has to be
      // flushed.
      if (cur == COMP_StateExecuting || cur == COMP_StatePause) Demux_FlushPorts(d);
      else if (cur != COMP_StateLoaded) MPP_LOGE("fatal error! unknown state[0x%x]", cur);
      d->state = COMP_StateIdle;
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, target);
      return;
    }
    case COMP_StateExecuting:
      if (cur != COMP_StateIdle && cur != COMP_StatePause) {
        d->state = COMP_StateIdle;
        notify(d, COMP_EventError, static_cast<uint32_t>(kErrTransition), cur);
        return;
      }
      // The clock peer is picked up on each entry to Executing, because
      // DemuxComponentTunnelRequest changes the tunnel record but not clockPeer. Without a clock
      // tunnel the peer is null.
      if (d->clockPort >= 0 && d->clockTunnelled) {
        d->clockPeer = d->tunnel[d->clockPort].peer;
        d->clockPeerPort = d->tunnel[d->clockPort].peerPortIndex;
      } else {
        d->clockPeer = nullptr;
      }
      // Output buffers are allocated on the first start from Idle only. Resuming from Pause, or
      // stopping and starting again, keeps the ones already there.
      if (cur == COMP_StateIdle && !d->outBufAllocated) {
        allocDmxOutputBuf(d);
        d->outBufAllocated = true;
      }
      d->eofSent = false;
      d->state = COMP_StateExecuting;
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, target);
      return;
    case COMP_StatePause:
      if (cur != COMP_StateIdle && cur != COMP_StateExecuting) {
        MPP_LOGE("fatal error! state[0x%x]->Pause!", cur);
        notify(d, COMP_EventError, static_cast<uint32_t>(kErrTransition), cur);
        return;
      }
      d->state = COMP_StatePause;
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, target);
      Demux_FlushPorts(d);
      return;
    default:
      notify(d, COMP_EventError, static_cast<uint32_t>(kErrTransition), cur);
      return;
  }
}

namespace {

// Queues the command and returns; transitions are judged later in handle_state_set and their
// result comes as an event. An unknown command is replaced by COMP_CommandIgnored but still
// queued, so it too returns SUCCESS.
ERRORTYPE DemuxSendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  DemuxData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  Lock lock(&d->stateLock);
  if (d->state == COMP_StateInvalid) return kErrNotReady;
  int32_t c = cmd;
  if (cmd != COMP_CommandStateSet && cmd != COMP_CommandFlush && cmd != COMP_CommandPortDisable) {
    MPP_LOGE("impossible comp_command[0x%x]", static_cast<unsigned>(cmd));
    c = COMP_CommandIgnored;
  }
  post(d, c, static_cast<int32_t>(param));
  return SUCCESS;
}

ERRORTYPE DemuxGetState(COMP_HANDLETYPE h, COMP_STATETYPE* st) {
  DemuxData* d = data_of(h);
  if (d == nullptr || st == nullptr) return kErrIllegal;
  Lock lock(&d->stateLock);
  *st = d->state;
  return SUCCESS;
}

// The application takes the next ready packet.
ERRORTYPE DemuxGetOutputBuffer(DemuxData* d, DEMUX_OUTBUF_REQ_S* req) {
  if (req == nullptr || req->pPacket == nullptr) {
    MPP_LOGE("error input func param");
    return kErrIllegal;
  }
  // Works in two steps: the port is chosen under stateLock, then the wait happens under that
  // port's lock alone. Keeping stateLock during the wait would block state queries, commands and
  // buffer releases for as long as the application waits.
  BufferMng* m = nullptr;
  {
    Lock lock(&d->stateLock);
    if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
      MPP_LOGW("call getbuf in wrong state[0x%x]", d->state);
      return kErrNotPerm;
    }
    const int a = d->port[KIND_AUDIO], v = d->port[KIND_VIDEO];
    // Refused only when audio and video are both tunnelled. If just one of them is, the loop below
    // skips it and serves the others.
    if (a >= 0 && v >= 0 && d->tunnelled[a] && d->tunnelled[v]) {
      MPP_LOGE("fatal error! can't call getoutbuf in tunnel mode!");
      return kErrNotPerm;
    }
    size_t best = 0;
    for (int k : {KIND_AUDIO, KIND_VIDEO, KIND_SUBTITLE}) {
      const int p = d->port[k];
      if (p < 0 || d->tunnelled[p] || d->mng[p] == nullptr) continue;
      Lock pl(&d->mng[p]->lock);
      const size_t n = d->mng[p]->ready.size();
      // Takes the port with the most ready packets; on a tie the earlier one in the loop wins, so
      // 2 audio, 5 video and 5 subtitle packets give video. The first candidate is accepted even
      // with 0 packets, so that there is a port to wait on, and the wait below then watches that
      // port only.
      if (m == nullptr || n > best) {
        m = d->mng[p].get();
        best = n;
      }
    }
    if (m == nullptr) {
      MPP_LOGE("fatal error! can't find port!");
      return kErrNotPerm;
    }
  }
  Lock lock(&m->lock);
  // Fixed once before the loop, so an early wake-up does not restart the timeout. A negative
  // nMilliSec waits without limit and never uses the deadline; 0 returns at once when nothing is
  // ready.
  const int64_t deadline = BRX_GetMonotonicTimeUs() + int64_t{req->nMilliSec} * 1000;
  while (m->ready.empty()) {
    if (req->nMilliSec == 0) return kErrNoBuf;
    m->appWaits = true;
    int r;
    if (req->nMilliSec < 0) {
      r = pthread_cond_wait(&m->readyCond, &m->lock);
    } else {
      const int64_t left = deadline - BRX_GetMonotonicTimeUs();
      // Rounds up to whole milliseconds: 1500 us left gives 2 ms and 1 us gives 1 ms. Rounding
      // down would give a wait of 0 and spin through the last fraction.
      r = left <= 0 ? ETIMEDOUT : BRX_CondTimedWaitMs(&m->readyCond, &m->lock, static_cast<unsigned>((left + 999) / 1000));
    }
    m->appWaits = false;
    // The list is tested again after a timeout, because a packet may have arrived while the thread
    // was getting the lock back. It is then delivered rather than lost to the timeout.
    if (r == ETIMEDOUT && m->ready.empty()) return kErrNoBuf;
    if (r != 0 && r != ETIMEDOUT) {
      MPP_LOGE("fatal error! pthread cond wait timeout ret[%d]", r);
      return kErrNoBuf;
    }
  }
  *req->pPacket = m->ready.front();
  // Splicing moves the node without allocating or copying the data; the caller's packet points at
  // the same buffers. Appending at the end keeps used in hand-out order, which
  // DemuxReleaseOutputBuffer depends on.
  m->used.splice(m->used.end(), m->ready, m->ready.begin());
  return SUCCESS;
}

ERRORTYPE DemuxReleaseOutputBuffer(DemuxData* d, const DemuxPacket* p) {
  if (p == nullptr) {
    MPP_LOGE("error input func param");
    return kErrIllegal;
  }
  const int port = port_of_media_type(d, p->nMediaType);
  if (p->nMediaType < 1 || p->nMediaType > KIND_COUNT) {
    MPP_LOGE("fatal error! unknown media_type[%d]", p->nMediaType);
    return kErrIllegal;
  }
  Lock lock(&d->stateLock);
  if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
    MPP_LOGW("call release buf in wrong state[0x%x]", d->state);
    return kErrNotPerm;
  }
  if (port < 0 || d->mng[port] == nullptr) return kErrIllegal;
  if (d->tunnelled[port]) {
    MPP_LOGE("fatal error! can't call release buf() in tunnel mode!");
    return kErrNotPerm;
  }
  BufferMng* m = d->mng[port].get();
  // Port locks are taken inside stateLock, as in DemuxGetOutputBuffer and DemuxFillThisBuffer.
  // Taking them the other way round could deadlock.
  Lock pl(&m->lock);
  if (m->used.empty()) {
    MPP_LOGW("Be careful! buf not find, maybe reset channel before call this function?");
    return kErrIllegal;
  }
  DemuxPacket& first = m->used.front();
  // Packets must come back in the order they were handed out. If the application holds A and then
  // B, releasing B first is refused and both stay in the used list until A is released.
  if (first.pBuf0 != p->pBuf0 || first.nBufSize0 != p->nBufSize0) {
    MPP_LOGE("fatal error! release buf[%p][%p] is not match usingPktList first entry[%p][%p]",
             static_cast<void*>(p->pBuf0), static_cast<void*>(p->pBuf1), static_cast<void*>(first.pBuf0),
             static_cast<void*>(first.pBuf1));
    return kErrIllegal;
  }
  m->idle.splice(m->idle.end(), m->used, m->used.begin());
  if (m->demuxWaits) pthread_cond_signal(&m->idleCond);
  return SUCCESS;
}

// Seek to a time in milliseconds. The parser seeks by whole seconds; the
// packets between that point and the requested time are skipped by the
// thread, so the first packet handed on starts at or after the request.
ERRORTYPE DemuxSeek(DemuxData* d, const DEMUX_SEEK_S* s) {
  if (s == nullptr || s->mMilliSec < 0) return kErrIllegal;
  // Keeps the parser to one user at a time while the position and the fields that describe it
  // change together.
  std::lock_guard<std::mutex> io(d->ioLock);
  if (d->demuxer == nullptr) return kErrIllegal;
  // A prefetched packet belongs to the old position, so it is dropped before the parser moves.
  if (d->prefetched) {
    d->prefetched = false;
    if (!skip_packet(d)) return kErrIllegal;
  }
  // For 12345 ms the parser goes to second 12 and the target becomes 12345000 us, which leaves up
  // to 345 ms of packets to skip.
  if (d->demuxer->seek(d->demuxer, s->mMilliSec / 1000) != 0) return kErrIllegal;
  d->seekReq = *s;
  // Back to the value that port creation sets, so timestamps from before the seek are not compared
  // with those after it.
  for (int64_t& t : d->lastTs) t = -1;
  d->eof = false;
  d->afterSeek = true;
  // Widened before the multiplication: in 32 bits the product would overflow for targets beyond
  // about 2147 seconds.
  d->seekTargetUs = int64_t{s->mMilliSec} * 1000;
  post(d, kMsgOfferAudio);  // wake the thread, which may idle at the end of file
  return SUCCESS;
}

// Reads (get) or replaces (set) the per-port record named by the
// record's port index.
template <class Rec>
ERRORTYPE port_record(DemuxData* d, Rec* table, Rec* rec, bool get) {
  // The index is checked against the ports that exist, so every call fails until the file has been
  // opened. A set replaces the whole record, so a caller that wants to change one field should
  // read the record first.
  if (rec == nullptr || rec->portIndex >= d->portParam.portCount) return kErrIllegal;
  if (get) *rec = table[rec->portIndex];
  else table[rec->portIndex] = *rec;
  return SUCCESS;
}

ERRORTYPE DemuxGetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  DemuxData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition:
      return port_record(d, d->portDef, static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg), true);
    case COMP_IndexParamCompBufferSupplier:
      return port_record(d, d->supplier, static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg), true);
    case COMP_IndexVendorMPPChannelInfo:
      if (cfg == nullptr) return kErrIllegal;
      *static_cast<MPP_CHN_S*>(cfg) = d->chn;
      return SUCCESS;
    case COMP_IndexVendorPortParam:
      if (cfg == nullptr) return kErrIllegal;
      *static_cast<COMP_PORT_PARAM_TYPE*>(cfg) = d->portParam;
      return SUCCESS;
    case COMP_IndexVendorTunnelInfo: {
      auto* t = static_cast<COMP_INTERNAL_TUNNELINFOTYPE*>(cfg);
      if (t == nullptr || t->portIndex >= d->portParam.portCount) return kErrUnexist;
      *t = d->tunnel[t->portIndex];
      return 1;
    }
    case COMP_IndexVendorPortExtraDefine: {
      auto* e = static_cast<COMP_PARAM_PORTEXTRADEFINITIONTYPE*>(cfg);
      if (e == nullptr || e->portIndex >= d->portParam.portCount) return FAILURE;
      *e = d->portExtra[e->portIndex];
      return 1;
    }
    case COMP_IndexVendorDemuxChnAttr:
      if (cfg == nullptr) return kErrIllegal;
      *static_cast<DEMUX_CHN_ATTR_S*>(cfg) = d->attr;
      return SUCCESS;
    case COMP_IndexVendorDemuxChnPriority:
      MPP_LOGE("unsupported temporary get demux chn priority!");
      return kErrNotSupport;
    case COMP_IndexVendorDemuxType:
      if (cfg == nullptr) return kErrIllegal;
      *static_cast<int32_t*>(cfg) = d->demuxType;
      return SUCCESS;
    case COMP_IndexVendorDemuxMediaInfo:
      if (cfg == nullptr) return kErrIllegal;
      // The caller's memory must have room for the complete media description.
      std::memcpy(cfg, &d->info, sizeof d->info);
      return SUCCESS;
    case COMP_IndexVendorDemuxZero:
      if (cfg == nullptr) return kErrIllegal;
      *static_cast<int32_t*>(cfg) = 0;
      return SUCCESS;
    // This index works in two directions: reading it takes a ready packet, and writing it in
    // DemuxSetConfig gives that packet back.
    case COMP_IndexVendorDemuxOutputBuffer:
      return DemuxGetOutputBuffer(d, static_cast<DEMUX_OUTBUF_REQ_S*>(cfg));
    default:
      MPP_LOGE("fatal error! unknown getConfig Index[0x%x]", static_cast<unsigned>(index));
      return kErrIllegal;
  }
}

ERRORTYPE DemuxSetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  DemuxData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition:
      return port_record(d, d->portDef, static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg), false);
    case COMP_IndexParamCompBufferSupplier:
      return port_record(d, d->supplier, static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg), false);
    case COMP_IndexVendorMPPChannelInfo:
      if (cfg == nullptr) return kErrIllegal;
      d->chn = *static_cast<MPP_CHN_S*>(cfg);
      return SUCCESS;
    case COMP_IndexVendorSeekToPosition:
      return DemuxSeek(d, static_cast<const DEMUX_SEEK_S*>(cfg));
    case COMP_IndexVendorDemuxChnAttr:
      if (cfg == nullptr) return kErrIllegal;
      d->attr = *static_cast<DEMUX_CHN_ATTR_S*>(cfg);
      // CreateDemuxPorts reads the mask while the file is being opened, so setting it afterwards
      // does not add or remove ports that already exist.
      d->disableMask = d->attr.mDisableTrack;
      return SUCCESS;
    case COMP_IndexVendorDemuxChnPriority:
      MPP_LOGE("not impl SetChnPriority!");
      return kErrNotSupport;
    case COMP_IndexVendorDemuxDataSource:
      return DemuxsetDataSource(d);
    case COMP_IndexVendorDemuxOpen:
      return open_and_create_ports(d);
    case COMP_IndexVendorDemuxOutputBuffer:
      return DemuxReleaseOutputBuffer(d, static_cast<const DemuxPacket*>(cfg));
    default:
      MPP_LOGE("unknown Index[0x%x]", static_cast<unsigned>(index));
      return kErrIllegal;
  }
}

// Ports are created by the open, so the file must be open before a tunnel can be set up. An output
// port only states its supplier and marks itself tunnelled; the clock input also checks its peer
// and settles the supplier for both ends.
ERRORTYPE DemuxComponentTunnelRequest(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer, uint32_t peerPort,
                                      COMP_TUNNELSETUPTYPE* setup) {
  DemuxData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  Lock lock(&d->stateLock);
  if (d->state == COMP_StateExecuting) {
    MPP_LOGW("Be careful! tunnel request may be some danger in StateExecuting");
  } else if (d->state != COMP_StateIdle) {
    MPP_LOGE("fatal error! tunnel request can't be in state[0x%x]", d->state);
    return kErrNotPerm;
  }
  if (port >= d->portParam.portCount) {
    MPP_LOGE("fatal error! portIndex[%u] wrong!", port);
    return kErrIllegal;
  }
  const bool clock = d->portDef[port].domain == COMP_PortDomainOther;
  d->tunnel[port] = {port, peer, peerPort, COMP_TunnelTypeBase | (clock ? 1u : 0u)};
  // The request to remove a tunnel. The flag is cleared so that the application can fetch packets
  // from this port itself again.
  if (peer == nullptr && peerPort == 0 && setup == nullptr) {
    if (d->portDef[port].direction == COMP_DirInput) d->clockTunnelled = false;
    else d->tunnelled[port] = false;
    return SUCCESS;
  }
  if (peer == nullptr || setup == nullptr) return kErrIllegal;
  if (d->portDef[port].direction == COMP_DirOutput) {
    setup->tunnelFlags = 0;
    setup->supplier = d->supplier[port].supplier;
    d->tunnelled[port] = true;
    return SUCCESS;
  }
  if (d->clockTunnelled) {
    MPP_LOGE("Dmx_Comp inport already bind, why bind again?!");
    return FAILURE;
  }
  // The input side asks the peer for its port definition, since connecting two inputs would leave
  // nobody to deliver. The port index has to be filled in first, as GetConfig uses it to pick the
  // record.
  COMP_PARAM_PORTDEFINITIONTYPE peerDef{};
  peerDef.portIndex = peerPort;
  if (peer->GetConfig == nullptr || peer->GetConfig(peer, COMP_IndexParamPortDefinition, &peerDef) != SUCCESS ||
      peerDef.direction != COMP_DirOutput) {
    MPP_LOGE("fatal error! tunnel port index[%d] direction is not output!", static_cast<int>(peerPort));
    return kErrIllegal;
  }
  std::memcpy(d->portDef[port].format, peerDef.format, sizeof peerDef.format);
  // The input side has the last word: its own supplier value replaces the one in setup and is then
  // passed to the peer, so both ends store the same. If both say 2, setup is left unchanged.
  if (setup->supplier != d->supplier[port].supplier) {
    MPP_LOGW("Low probability! use input portIndex[%u] buffer supplier[%u] as final!", port, d->supplier[port].supplier);
    setup->supplier = d->supplier[port].supplier;
  }
  if (peer->SetConfig != nullptr) {
    COMP_PARAM_BUFFERSUPPLIERTYPE ps{peerPort, setup->supplier};
    peer->SetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
  }
  d->clockTunnelled = true;
  return SUCCESS;
}

// A tunnelled consumer offers its buffer (supplier 1) or gives back one of
// ours (supplier 2).
ERRORTYPE DemuxFillThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  DemuxData* d = data_of(h);
  if (d == nullptr || hdr == nullptr || hdr->tunnelBuffer == nullptr) return kErrIllegal;
  const auto* p = static_cast<const DemuxPacket*>(hdr->tunnelBuffer);
  if (p->pBuf0 == nullptr) {
    MPP_LOGE("fatal error! call FillThisBuffer using the buffer is NULL!");
    return kErrNoBuf;
  }
  if (p->nMediaType < 1 || p->nMediaType > KIND_COUNT) {
    MPP_LOGE("fatal error! unknown media_type[%d]", p->nMediaType);
    return kErrIllegal;
  }
  Lock lock(&d->stateLock);
  // Offers and returns are taken only while executing, so a consumer has to expect a refusal
  // during Pause or Idle.
  if (d->state != COMP_StateExecuting) {
    MPP_LOGW("Be careful! Call DemuxFillThisBuffer in state[0x%x]!", d->state);
    return kErrNotPerm;
  }
  const int port = port_of_media_type(d, p->nMediaType);
  if (port < 0 || !d->tunnelled[port] || d->mng[port] == nullptr) {
    MPP_LOGE("fatal error! can't call DemuxFillThisBuffer in non-tunnel mode!");
    return kErrNotSupport;
  }
  BufferMng* m = d->mng[port].get();
  const uint32_t supplier = d->supplier[port].supplier;
  if (supplier == 2) {
    Lock pl(&m->lock);
    // A return that arrives after the lists were emptied is accepted quietly, whereas
    // DemuxReleaseOutputBuffer reports the same case as an error.
    if (m->used.empty()) {
      MPP_LOGW("Be careful! buf not find, maybe reset channel before call this function?");
      return SUCCESS;
    }
    // The whole list is searched, so a tunnelled consumer may give packets back in any order. ID,
    // address and size must all match, which catches a header that was altered or returned twice.
    for (auto it = m->used.begin(); it != m->used.end(); ++it) {
      if (it->nId == p->nId && it->pBuf0 == p->pBuf0 && it->nBufSize0 == p->nBufSize0) {
        m->idle.splice(m->idle.end(), m->used, it);
        if (m->demuxWaits) pthread_cond_signal(&m->idleCond);
        return SUCCESS;
      }
    }
    MPP_LOGE("fatal error! not find buf[ID=%d][%p][%p] in used list.", p->nId, static_cast<void*>(p->pBuf0),
             static_cast<void*>(p->pBuf1));
    return kErrUnexist;
  }
  if (supplier == 1) {
    {
      Lock pl(&m->lock);
      // A consumer may offer more buffers than the pool has nodes; the pool then grows by one node
      // for each extra offer.
      if (m->idle.empty()) {
        MPP_LOGW("idlePktList Empty, create new node");
        m->idle.emplace_back();
        ++m->count;
      }
      DemuxPacket& n = m->idle.front();
      // Clearing the node also sets its nId to 0, which tells ~BufferMng that the buffer is the
      // consumer's and must not be freed.
      n = DemuxPacket{};
      n.nMediaType = p->nMediaType;
      n.pBuf0 = p->pBuf0;
      n.pBuf1 = p->pBuf1;
      n.nBufSize0 = p->nBufSize0;
      n.nBufSize1 = p->nBufSize1;
      m->filling.splice(m->filling.end(), m->idle, m->idle.begin());
    }
    // Each kind has its own message: type 1 posts kMsgOfferVideo and type 2 the value after it. It
    // is posted once the port lock is released, so the thread can take the buffer straight away.
    post(d, kMsgOfferVideo + p->nMediaType - 1);
    return SUCCESS;
  }
  MPP_LOGE("fatal error! Unsupported buffer supplier type %u", supplier);
  return SUCCESS;
}

// The only input port is the clock's, and it brings no packets to consume.
ERRORTYPE DemuxEmptyThisBuffer(COMP_HANDLETYPE, COMP_BUFFERHEADERTYPE*) { return SUCCESS; }

ERRORTYPE DemuxSetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* app) {
  DemuxData* d = data_of(h);
  if (d == nullptr || cb == nullptr || app == nullptr) return kErrIllegal;
  // Stored without a lock, so set the callbacks before the first command.
  d->callbacks = *cb;
  d->appData = app;
  return SUCCESS;
}

ERRORTYPE DemuxComponentDeInit(COMP_HANDLETYPE h) {
  DemuxData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  // Posted directly instead of through DemuxSendCommand, which refuses everything once the state
  // is Invalid and would leave the join below waiting for ever.
  post(d, COMP_MessageStop);
  // After the join nobody else uses the parser, the queue or the lists, so the rest runs without
  // locks.
  if (d->thread.joinable()) d->thread.join();
  close_demuxer(d);
  message_destroy(&d->queue);
  // Released after the demuxer that reads from it and before the duplicated descriptor it refers
  // to is closed.
  ZqDemuxerReleaseDataSource(&d->source);
  pthread_mutex_destroy(&d->stateLock);
  if (d->dupFd >= 0) {
    if (d->dupFd == 0) MPP_LOGW("Be careful! fd==0!");
    ::close(d->dupFd);
  }
  for (int p = 0; p < kMaxPorts; ++p) {
    BufferMng* m = d->mng[p].get();
    if (m == nullptr) continue;
    if (!m->ready.empty()) MPP_LOGE("fatal error! port_idx = %d, some ready list node is still in use", p);
    if (!m->filling.empty()) MPP_LOGE("fatal error! port_idx = %d, some filling list node is still in use", p);
    if (!m->used.empty()) MPP_LOGE("fatal error! port_idx = %d, some using list node is still in use", p);
    // Nodes in the filling list of a consumer-supplied port hold the
    // consumer's buffers, which are not ours to free.
    if (d->tunnelled[p] && d->supplier[p].supplier == 1) {
      // With pBuf0 null the free() in ~BufferMng does nothing for these nodes, whatever their nId.
      // This must happen before the delete below, which destroys the managers.
      for (DemuxPacket& n : m->filling) n.pBuf0 = nullptr;
    }
  }
  delete d;
  h->privateData = nullptr;
  return SUCCESS;
}

}  // namespace

ERRORTYPE DemuxComponentInit(COMP_HANDLETYPE h) {
  auto* d = new (std::nothrow) DemuxData;
  if (d == nullptr) return FAILURE;
  d->self = h;
  for (auto& t : d->tunnelled) t = false;
  if (message_create(&d->queue) != 0) {
    MPP_LOGE("message error!");
    delete d;
    return FAILURE;
  }
  h->privateData = d;
  h->SendCommand = DemuxSendCommand;
  h->GetConfig = DemuxGetConfig;
  h->SetConfig = DemuxSetConfig;
  h->GetState = DemuxGetState;
  h->ComponentTunnelRequest = DemuxComponentTunnelRequest;
  h->EmptyThisBuffer = DemuxEmptyThisBuffer;
  h->FillThisBuffer = DemuxFillThisBuffer;
  h->SetCallbacks = DemuxSetCallbacks;
  h->ComponentDeInit = DemuxComponentDeInit;
  // The thread starts last, when the queue exists and the handle is filled in. A failed start
  // arrives as an exception; it is caught here and turned into FAILURE, with privateData cleared
  // so that later calls on the handle do not reach the deleted object.
  try {
    d->thread = std::thread(ComponentThread, d);
  } catch (...) {
    message_destroy(&d->queue);
    delete d;
    h->privateData = nullptr;
    return FAILURE;
  }
  return SUCCESS;
}
