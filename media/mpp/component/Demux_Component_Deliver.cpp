// Demux component thread "DemuxComp": pacing against a tunnelled clock,
// prefetching, dispatching packets by type, and delivering them into a
// consumer's offered buffers, into our own buffers for a tunnelled peer or
// for the application; skipping, port flushing and output buffers.
#include <cstdlib>
#include <cstring>

#include "Demux_Component_internal.h"
#include "mpp/clock_component.h"
#include "mpp/mpp_time.h"

namespace demux {

namespace {

// What the thread does after one step.
enum Step { STEP_AGAIN, STEP_WAIT_RETRY, STEP_WAIT_MESSAGE };

// Both flags are set together, so the end-of-file branch in ComponentThread finds eofSent already
// true and does not notify the owner a second time.
void send_eof(DemuxData* d) {
  d->eof = true;
  d->eofSent = true;
  notify(d, COMP_EventBufferFlag, 0, 0);
}

// After a failed prefetch or read: retry on I/O errors and cancel, else
// the file has ended.
void read_stopped(DemuxData* d) {
  // An I/O error or a cancel leaves eof false. The callers then return STEP_WAIT_RETRY and the
  // same step is tried again after kRetryMs.
  const int status = d->demuxer->control(d->demuxer, ZQ_DEMUX_CMD_GET_STATUS, 0, nullptr);
  if (status == BRX_STATUS_IO_ERROR) {
    MPP_LOGE("IO ERROR");
  } else if (status == BRX_STATUS_USER_CANCEL) {
    MPP_LOGW("PSR USER CANCEL, do nothing");
  } else {
    send_eof(d);
  }
}

// Remaps the parser's flag bits; value 4 is set on every packet. For example, f = 10 (8 and 2)
// gives 4 + 1 + 8 = 13. The parser's bit 1 is not carried here: fill_packet turns it into
// bKeyFrame, for video.
uint32_t packet_flags(int32_t f) {
  uint32_t out = 4;
  if (f & 8) out += 1;
  if (f & 2) out += 8;
  if (f & 4) out += 16;
  return out;
}

// The delivered packet's fields from the parser's packet.
void fill_packet(const BrxPacket& pkt, int mediaType, DemuxPacket* p) {
  p->nMediaType = mediaType;
  p->nLength = pkt.nLength;
  p->nNeedLen = pkt.nLength;
  p->nTimeStamp = pkt.nPts;
  p->nFlags = static_cast<int32_t>(packet_flags(pkt.nFlags));
  p->bKeyFrame = mediaType == 1 ? (pkt.nFlags & 1) : 0;
  p->nPassOn[0] = pkt.nPassOn[0];
  p->nPassOn[1] = pkt.nPassOn[1];
  p->nDuration = pkt.nDuration;
}

// Spreads a packet over a buffer of up to two parts. With nLength 300, s0 200 and s1 150, the
// parser gets 200 bytes in the first part and is told the full 150 of the second, not the 100
// still needed. A packet of 200 or less gets a null second part.
void point_at(BrxPacket* pkt, uint8_t* b0, int32_t s0, uint8_t* b1, int32_t s1) {
  pkt->pData0 = b0;
  pkt->nData0Len = pkt->nLength <= s0 ? pkt->nLength : s0;
  pkt->pData1 = pkt->nLength <= s0 ? nullptr : b1;
  pkt->nData1Len = pkt->nLength <= s0 ? 0 : s1;
}

bool read_into(DemuxData* d) { return d->demuxer->read(d->demuxer, &d->pkt) == 0; }

// The header lives on this stack, and the delivery functions pass a local packet copy, so the peer
// may use both pointers only until EmptyThisBuffer returns. Without a peer the packet is dropped
// silently.
void call_peer(DemuxData* d, int port, DemuxPacket* p) {
  COMP_HANDLETYPE peer = d->tunnel[port].peer;
  if (peer == nullptr || peer->EmptyThisBuffer == nullptr) return;
  COMP_BUFFERHEADERTYPE h{};
  h.tunnelBuffer = p;
  h.inputPortIndex = d->tunnel[port].peerPortIndex;
  peer->EmptyThisBuffer(peer, &h);
}

// Gives node `n` a buffer of at least `len` bytes; false when it cannot.
bool grow_node(DemuxPacket* n, int32_t len) {
  // A larger buffer replaces the old one without copying, so the node's former content is lost. On
  // failure pointer and size are both reset, which keeps the node consistent for a later attempt.
  if (n->pBuf0 != nullptr && n->nBufSize0 >= len) return true;
  std::free(n->pBuf0);
  n->pBuf0 = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(len)));
  n->nBufSize0 = n->pBuf0 != nullptr ? len : 0;
  n->pBuf1 = nullptr;
  n->nBufSize1 = 0;
  return n->pBuf0 != nullptr;
}

// Waits (bounded, so messages are seen) for an idle node of `m`.
bool wait_idle(BufferMng* m) {
  // The caller holds m->lock, which the wait gives up meanwhile. demuxWaits tells whoever returns
  // a node that a signal is wanted. On false the callers return STEP_AGAIN with the packet still
  // prefetched, so nothing is lost.
  if (!m->idle.empty()) return true;
  m->demuxWaits = true;
  BRX_CondTimedWaitMs(&m->idleCond, &m->lock, kRetryMs);
  m->demuxWaits = false;
  return !m->idle.empty();
}

Step skip_or_log(DemuxData* d) {
  d->prefetched = false;
  if (!skip_packet(d)) MPP_LOGE("fatal error! skip chunk data fail!");
  return STEP_AGAIN;
}

// Consumer-supplied buffers (the audio decoder).
Step deliver_supplier1(DemuxData* d, int port, int mediaType) {
  BufferMng* m = d->mng[port].get();
  DemuxPacket out{};
  {
    Lock lock(&m->lock);
    auto it = m->filling.begin();
    while (it != m->filling.end() && it->nMediaType != mediaType) ++it;
    if (it == m->filling.end()) {
      // No buffer of this type is on offer. The packet stays prefetched, and the step runs again
      // once a message has woken the thread.
      d->waitDownstream[mediaType - 1] = true;
      return STEP_WAIT_MESSAGE;
    }
    // Summed in 64 bits because two int32_t sizes could overflow.
    const int64_t room = int64_t{it->nBufSize0} + it->nBufSize1;
    if (room < d->pkt.nLength) {
      // A buffer that is too small goes back unfilled: nLength -1 marks it and nNeedLen names the
      // size wanted. With parts of 4096 and 1024 and a packet of 6000, the consumer sees -1 and
      // 6000. The packet stays prefetched for the next buffer.
      out = *it;
      out.nLength = -1;
      out.nNeedLen = d->pkt.nLength;
      *it = DemuxPacket{};
      m->idle.splice(m->idle.end(), m->filling, it);
    } else {
      point_at(&d->pkt, it->pBuf0, it->nBufSize0, it->pBuf1, it->nBufSize1);
      if (!read_into(d)) {
        read_stopped(d);
        return STEP_WAIT_RETRY;
      }
      out = *it;
      fill_packet(d->pkt, mediaType, &out);
      *it = DemuxPacket{};
      m->idle.splice(m->idle.end(), m->filling, it);
      d->prefetched = false;
    }
  }
  // m->lock is released by now, so whatever the peer runs inside this call can take it. The local
  // copy is needed because the node has already been blanked and made idle.
  call_peer(d, port, &out);
  return STEP_AGAIN;
}

// Our own buffers for a tunnelled peer, which gives them back.
Step deliver_supplier2(DemuxData* d, int port, int mediaType) {
  BufferMng* m = d->mng[port].get();
  DemuxPacket out{};
  {
    Lock lock(&m->lock);
    if (!wait_idle(m)) return STEP_AGAIN;
    // First fit by the first part's size. If no idle node is large enough, the oldest one is
    // grown, so buffer sizes settle at what the stream needs.
    auto it = m->idle.begin();
    while (it != m->idle.end() && it->nBufSize0 < d->pkt.nLength) ++it;
    if (it == m->idle.end()) {
      it = m->idle.begin();
      if (!grow_node(&*it, d->pkt.nLength)) {
        MPP_LOGE("malloc %d Bytes fail, skip this pkt", d->pkt.nLength);
        return skip_or_log(d);
      }
    }
    m->filling.splice(m->filling.end(), m->idle, it);
    DemuxPacket& n = m->filling.back();
    point_at(&d->pkt, n.pBuf0, n.nBufSize0, n.pBuf1, n.nBufSize1);
    if (!read_into(d)) {
      // The node goes back to idle when the read fails; left in filling, it would be missing from
      // later deliveries until a flush.
      m->idle.splice(m->idle.end(), m->filling, std::prev(m->filling.end()));
      read_stopped(d);
      return STEP_WAIT_RETRY;
    }
    fill_packet(d->pkt, mediaType, &n);
    // Copied under the lock, since the node belongs to the used list from here on and the peer is
    // called after unlocking.
    out = n;
    m->used.splice(m->used.end(), m->filling, std::prev(m->filling.end()));
    d->prefetched = false;
  }
  call_peer(d, port, &out);
  return STEP_AGAIN;
}

// For the application: into the node's buffer, grown to the packet when
// the packet is longer than it.
Step deliver_app(DemuxData* d, int port, int mediaType) {
  BufferMng* m = d->mng[port].get();
  Lock lock(&m->lock);
  if (!wait_idle(m)) return STEP_AGAIN;
  DemuxPacket& n = m->idle.front();
  if (!grow_node(&n, d->pkt.nLength)) {
    MPP_LOGE("malloc %d Bytes fail, skip this pkt", d->pkt.nLength);
    return skip_or_log(d);
  }
  m->filling.splice(m->filling.end(), m->idle, m->idle.begin());
  DemuxPacket& f = m->filling.back();
  // grow_node has made the first part at least nLength long, so no second part is needed.
  point_at(&d->pkt, f.pBuf0, f.nBufSize0, nullptr, 0);
  if (!read_into(d)) {
    m->idle.splice(m->idle.end(), m->filling, std::prev(m->filling.end()));
    read_stopped(d);
    return STEP_WAIT_RETRY;
  }
  fill_packet(d->pkt, mediaType, &f);
  m->ready.splice(m->ready.end(), m->filling, std::prev(m->filling.end()));
  d->prefetched = false;
  if (m->appWaits) pthread_cond_signal(&m->readyCond);
  return STEP_AGAIN;
}

Step deliver(DemuxData* d, int port, int mediaType) {
  if (!d->tunnelled[port]) return deliver_app(d, port, mediaType);
  const uint32_t supplier = d->supplier[port].supplier;
  if (supplier == 1) return deliver_supplier1(d, port, mediaType);
  if (supplier == 2) return deliver_supplier2(d, port, mediaType);
  // A supplier nobody can serve: the packet is dropped and playing goes on.
  MPP_LOGE("fatal error: invalide BufferSupplier type %u, skip the packet", supplier);
  return skip_or_log(d);
}

// True while every track with a port is read far enough ahead of the clock.
bool ahead_of_clock(DemuxData* d) {
  // False means "do not wait", which is also the answer when there is no clock or it has no time
  // yet.
  if (d->clockPeer == nullptr || d->clockPeer->GetConfig == nullptr) return false;
  COMP_TIME_CONFIG_TIMESTAMPTYPE t{};
  t.nPortIndex = d->clockPeerPort;
  if (d->clockPeer->GetConfig(d->clockPeer, static_cast<COMP_INDEXTYPE>(COMP_IndexConfigTimeCurrentMediaTime), &t) !=
          SUCCESS ||
      t.nTimestamp == -1) {
    return false;
  }
  bool any = false;
  for (int k : {KIND_VIDEO, KIND_AUDIO}) {
    if (d->port[k] < 0) continue;
    any = true;
    // One track that lags is enough to go on reading. With the clock at 1000000, video at 3100000
    // and audio at 2900000, audio is only 1900000 ahead, so reading continues although video is
    // 2100000 ahead.
    if (d->lastTs[k] == -1 || d->lastTs[k] - t.nTimestamp <= kMaxAheadUs) return false;
  }
  return any;
}

// One packet: prefetch, dispatch, deliver.
Step packet_step(DemuxData* d) {
  std::lock_guard<std::mutex> io(d->ioLock);
  if (d->eof || d->demuxer == nullptr) return STEP_AGAIN;
  if (ahead_of_clock(d)) return STEP_WAIT_RETRY;
  // A step that could not deliver leaves prefetched set, so the next one retries the same packet
  // instead of moving the parser on.
  if (!d->prefetched) {
    if (d->demuxer->prefetch(d->demuxer, &d->pkt) != 0) {
      read_stopped(d);
      return STEP_WAIT_RETRY;
    }
    d->prefetched = true;
  }
  const int mediaType = map_PacketType_To_MediaType(d->pkt.eType);
  if (mediaType == 0) {
    MPP_LOGE("fatal error! media type from parser not valid, should not run here, abort().");
    return skip_or_log(d);
  }
  const int kind = mediaType - 1;
  const int mask = d->disableMask.load();
  const int disableBit = kind == KIND_VIDEO ? DEMUX_DISABLE_VIDEO
                                            : kind == KIND_AUDIO ? DEMUX_DISABLE_AUDIO : DEMUX_DISABLE_SUBTITLE;
  if ((mask & disableBit) != 0) return skip_or_log(d);
  if (kind == KIND_AUDIO && d->pkt.nStreamIndex != d->selAudio) return skip_or_log(d);
  if (kind == KIND_SUBTITLE && d->pkt.nStreamIndex != d->selSubtitle) return skip_or_log(d);
  // After a seek, with a target of 5000000, a packet at 4960000 is skipped and one at 5000000 is
  // delivered. Subtitles are exempt from this test.
  if (d->seekTargetUs >= 0 && kind != KIND_SUBTITLE && d->pkt.nPts < d->seekTargetUs) return skip_or_log(d);
  // Keeps the highest timestamp seen, because timestamps may step back in stream order, and
  // ahead_of_clock needs the furthest point read.
  if (d->pkt.nPts > d->lastTs[kind]) d->lastTs[kind] = d->pkt.nPts;
  const int port = d->port[kind];
  if (port < 0 || d->mng[port] == nullptr) return skip_or_log(d);
  const Step s = deliver(d, port, mediaType);
  // A cleared prefetched flag means the packet was consumed. The first consumed video or audio
  // packet ends the seek filter for both kinds.
  if (!d->prefetched) {
    if (d->afterSeek && (d->pkt.nFlags & 4) != 0) d->afterSeek = false;
    if (kind != KIND_SUBTITLE) d->seekTargetUs = -1;
  }
  return s;
}

}  // namespace

bool skip_packet(DemuxData* d) {
  d->prefetched = false;
  return d->demuxer != nullptr && d->demuxer->control(d->demuxer, ZQ_DEMUX_CMD_SKIP_PACKET, 0, &d->pkt) == 0;
}

void Demux_FlushPorts(DemuxData* d) {
  for (uint32_t p = 0; p < d->portParam.portCount; ++p) {
    BufferMng* m = d->mng[p].get();
    if (m == nullptr) continue;
    if (d->tunnelled[p] && d->supplier[p].supplier == 1) {
      PktList back;
      {
        Lock lock(&m->lock);
        // The nodes are moved to a local list so that the peer can be called without holding
        // m->lock. Here nNeedLen is 0, unlike for a buffer that was too small.
        back.splice(back.end(), m->filling);
      }
      for (DemuxPacket& n : back) {
        DemuxPacket out = n;
        out.nLength = -1;
        out.nNeedLen = 0;
        call_peer(d, static_cast<int>(p), &out);
        n = DemuxPacket{};
      }
      Lock lock(&m->lock);
      m->idle.splice(m->idle.end(), back);
    } else {
      Lock lock(&m->lock);
      // Nodes in the used list are left alone: the peer still holds their buffers.
      m->idle.splice(m->idle.end(), m->filling);
      m->idle.splice(m->idle.end(), m->ready);
      if (m->demuxWaits) pthread_cond_signal(&m->idleCond);
    }
  }
}

void allocDmxOutputBuf(DemuxData* d) {
  for (uint32_t p = 0; p < d->portParam.portCount; ++p) {
    BufferMng* m = d->mng[p].get();
    if (m == nullptr || (d->tunnelled[p] && d->supplier[p].supplier == 1)) continue;
    Lock lock(&m->lock);
    // Remembered before the loop, which lowers count for each node it removes. If one of 6 nodes
    // gets no buffer, made is 5, marked is 6 and count ends at 5.
    const int marked = m->count;
    int made = 0;
    for (auto it = m->idle.begin(); it != m->idle.end();) {
      if (it->pBuf0 == nullptr && !grow_node(&*it, kNodeBufSize)) {
        it = m->idle.erase(it);
        --m->count;
        continue;
      }
      ++made;
      ++it;
    }
    if (made != marked) MPP_LOGE("[%d]node alloc buf, but there is[%d] we marked, not compitible", made, marked);
  }
}

void ComponentThread(DemuxData* d) {
  pthread_setname_np(pthread_self(), "DemuxComp");
  for (;;) {
    message_t msg{};
    // Messages are drained before any packet work, so a stop or state change waits for one step at
    // most. Commands not handled here serve just to wake the loop.
    if (message_get(&d->queue, &msg) == 0) {
      if (msg.pData != nullptr) std::free(msg.pData);
      if (msg.command == COMP_MessageStop) return;
      if (msg.command == COMP_CommandStateSet) {
        // The state lock is taken before ioLock; other code that needs both must keep this order
        // to avoid a deadlock.
        Lock lock(&d->stateLock);
        std::lock_guard<std::mutex> io(d->ioLock);
        handle_state_set(d, static_cast<COMP_STATETYPE>(msg.para0));
      }
      continue;
    }
    if (d->eof) {
      MPP_LOGW("[%p]:Demux EOF found! A", static_cast<void*>(d->self));
      if (!d->eofSent) {
        d->eofSent = true;
        notify(d, COMP_EventBufferFlag, 0, 0);
      }
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
      continue;
    }
    COMP_STATETYPE st;
    {
      // The state is copied so that the lock is not held during packet_step, which may block on a
      // buffer or the parser.
      Lock lock(&d->stateLock);
      st = d->state;
    }
    if (st != COMP_StateExecuting) {
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
      continue;
    }
    switch (packet_step(d)) {
      case STEP_AGAIN: break;
      case STEP_WAIT_RETRY: TMessage_WaitQueueNotEmpty(&d->queue, kRetryMs); break;
      case STEP_WAIT_MESSAGE: TMessage_WaitQueueNotEmpty(&d->queue, 0); break;
    }
  }
}

}  // namespace demux
