// Video encoder component: handle slots, ports and tunnel set-up, the
// picture queue, hand-out and give-back of encoded frames, the
// compressed-frame ring, the channel reset and the state machine that the
// encoding thread runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "VideoEnc_Component_internal.h"
#include "mpp/mpp_time.h"
#include "mpp_log.h"

namespace {

constexpr uint32_t kRingMagic = 0x55AA55AA;
// A record is the mark (4 bytes), the timestamp (8), the id (4) and the length (4), followed by
// the data. write_record, VideoEncBufferGetFrame and VideoEncBufferReleaseFrame rely on these
// offsets: 0, 4, 12 and 16.
constexpr uint32_t kRingHeader = 20;

// Records start at whatever byte the previous one ended on, so values are copied bytewise rather
// than through a possibly misaligned pointer.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Does no bounds check: VideoEncBufferPushFrame must have established that header and data fit at
// this offset.
void write_record(VIDEOENCBUFFERMANAGER* m, uint32_t at, const uint8_t* data, uint32_t len,
                  uint32_t id, int64_t pts) {
  uint8_t* p = m->buffer.data() + at;
  put32(p, kRingMagic);
  std::memcpy(p + 4, &pts, 8);
  put32(p + 12, id);
  put32(p + 16, len);
  if (len > 0) std::memcpy(p + kRingHeader, data, len);
}

// Offset of the oldest record to release or read at `pos`.
uint32_t record_at(VIDEOENCBUFFERMANAGER* m, uint32_t pos, bool logMissing) {
  // A position that does not hold the mark means that the writer had no room there and went on at
  // the start of the ring. The bound keeps the four-byte look inside the buffer when a record
  // ended close to its end.
  if (pos + 4 < kVencRingSize && get32(m->buffer.data() + pos) == kRingMagic) return pos;
  if (logMissing && get32(m->buffer.data()) != kRingMagic) {
    MPP_LOGE("fatal error! data header flag[0x%x] wrong", get32(m->buffer.data()));
  }
  return 0;
}

void fill_port_defs(VideoEncData* d) {
  for (uint32_t i = 0; i < 2; ++i) {
    COMP_PARAM_PORTDEFINITIONTYPE& p = d->portDef[i];
    p.portIndex = i;
    p.direction = i == kVencPortIn ? COMP_DirInput : COMP_DirOutput;
    p.portFlag = 1;
    p.domain = COMP_PortDomainVideo;
    std::memset(p.format, 0, sizeof p.format);
    std::memcpy(&p.format[0], i == kVencPortIn ? "H264" : "YVU4", 4);  // type tag
    p.format[1] = 176;
    p.format[2] = 144;
    p.format[8] = 96;
    p.format[9] = 32;
    d->tunnelInfo[i] = COMP_INTERNAL_TUNNELINFOTYPE{i, nullptr, 0, COMP_TunnelTypeBase};
    // Both ports start with supplier 2. A tunnel request imposes this port's value on the peer.
    d->supplier[i] = COMP_PARAM_BUFFERSUPPLIERTYPE{i, 2};
  }
}

// outTotal counts the nodes that really exist. The waits for returned frames compare list sizes
// with it, so it must change together with the number of nodes.
bool add_out_node(VideoEncData* d) {
  try {
    d->idleOutList.emplace_back();
  } catch (const std::bad_alloc&) {
    MPP_LOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
    return false;
  }
  ++d->outTotal;
  return true;
}

// Only queues the command and returns. The result of a state change reaches the owner later,
// through the event callback from venc_set_state.
ERRORTYPE VideoEncSendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr) return kVencErrIllegal;
  if (d->state == COMP_StateInvalid) return kVencErrNotReady;
  int32_t command = cmd;
  if (cmd != COMP_CommandStateSet && cmd != COMP_CommandFlush) {
    MPP_LOGE("impossible comp_command[0x%x]", static_cast<unsigned>(cmd));
    // An unsupported command is still queued, but as an ignored one, and the caller gets SUCCESS.
    command = COMP_CommandIgnored;
  }
  message_t msg{};
  msg.command = command;
  msg.para0 = static_cast<int32_t>(param);
  message_put(&d->msgQueue, &msg);
  return SUCCESS;
}

ERRORTYPE VideoEncGetState(COMP_HANDLETYPE h, COMP_STATETYPE* state) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr || state == nullptr) return kVencErrIllegal;
  *state = d->state;
  return SUCCESS;
}

ERRORTYPE VideoEncSetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* appData) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr || cb == nullptr || appData == nullptr) return kVencErrIllegal;
  // The callback table is copied, so the caller need not keep its structure alive.
  d->callbacks = *cb;
  d->haveCallbacks = true;
  d->appData = appData;
  return SUCCESS;
}

// Binds the input to a peer's output port, or unbinds it when peer, peerPort and setup are all
// zero. Binding checks the peer's port direction, takes over its format and settles the buffer
// supplier; inputTunnelled is set last, and from then on pictures are taken from and returned to
// the peer.
ERRORTYPE VideoEncComponentTunnelRequest(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer,
                                         uint32_t peerPort, COMP_TUNNELSETUPTYPE* setup) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr) return kVencErrIllegal;
  const COMP_STATETYPE st = d->state;
  if (st == COMP_StateExecuting) {
    MPP_LOGW("Be careful! tunnel request may be some danger in StateExecuting");
  } else if (st != COMP_StateIdle) {
    MPP_LOGE("fatal error! tunnel request can't be in state[0x%x]", st);
    return kVencErrStateOp;
  }
  if (port > kVencPortOut) {
    MPP_LOGE("fatal error! portIndex[%d] wrong!", static_cast<int>(port));
    return kVencErrIllegal;
  }
  const bool unbind = peer == nullptr && peerPort == 0 && setup == nullptr;
  // Pictures still queued belong to the peer being unbound: once the
  // tunnel is gone they would go to the owner, who never had them.
  if (unbind && port == kVencPortIn && d->inputTunnelled) venc_give_back_ready_inputs(d);
  COMP_INTERNAL_TUNNELINFOTYPE& ti = d->tunnelInfo[port];
  ti.portIndex = port;
  ti.peer = peer;
  ti.peerPortIndex = peerPort;
  ti.tunnelType = COMP_TunnelTypeBase | (d->portDef[port].domain == COMP_PortDomainOther ? 1u : 0u);
  if (unbind) {
    d->inputTunnelled = false;
    return SUCCESS;
  }
  // A second bind is refused until an unbind has cleared the flag.
  if (d->inputTunnelled) {
    MPP_LOGE("VEnc_Comp inport already bind, why bind again?!");
    return FAILURE;
  }
  if (peer == nullptr || setup == nullptr) return kVencErrIllegal;
  COMP_PARAM_PORTDEFINITIONTYPE peerDef{};
  peerDef.portIndex = peerPort;
  peer->GetConfig(peer, COMP_IndexParamPortDefinition, &peerDef);
  if (peerDef.direction != COMP_DirOutput) {
    MPP_LOGE("fatal error! tunnel port index[%d] direction is not output!", static_cast<int>(peerPort));
    return kVencErrIllegal;
  }
  std::memcpy(d->portDef[port].format, peerDef.format, sizeof peerDef.format);
  // This port's supplier wins over the proposal and is written back into setup, so the caller sees
  // the value in force.
  if (setup->supplier != d->supplier[port].supplier) {
    MPP_LOGW("Low probability! use input portIndex[%d] buffer supplier[%d] as final!",
             static_cast<int>(port), static_cast<int>(d->supplier[port].supplier));
    setup->supplier = d->supplier[port].supplier;
  }
  COMP_PARAM_BUFFERSUPPLIERTYPE ps{};
  ps.portIndex = peerPort;
  // The peer's settings are read first and just the supplier is changed, so that its other fields
  // are written back as they were.
  peer->GetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
  ps.supplier = setup->supplier;
  peer->SetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
  d->inputTunnelled = true;
  return SUCCESS;
}

// Accepts one picture. From a raw source SUCCESS means the picture is kept until
// VideoEncReturnInputFrame hands it back; from a compressed source the data is copied into the
// ring and kVencErrExist tells the producer it still owns the picture.
ERRORTYPE VideoEncEmptyThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* header) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr || header == nullptr) return kVencErrIllegal;
  auto* pic = static_cast<VIDEO_FRAME_INFO_S*>(d->inputTunnelled ? header->tunnelBuffer : header->appBuffer);
  if (pic == nullptr) return kVencErrNullPtr;
  // A wrong state is logged, not refused: the picture is queued all the same.
  if (d->state != COMP_StateExecuting) {
    MPP_LOGW("send frame when venc state[0x%x] isn not executing", d->state.load());
  }
  // Held for the whole call so that testing the limit and counting the picture are one step. With
  // a limit of 3, the fourth picture gets kVencErrNotReady.
  std::lock_guard<std::mutex> limit(d->recvLimitLock);
  if (d->recvLimitOn && d->recvCount >= d->recvLimit) return kVencErrNotReady;
  ERRORTYPE result = SUCCESS;
  if (!d->compressedSource) {
    std::lock_guard<std::mutex> lock(d->inputLock);
    // When the nodes run out the list grows by one. idleInputCount is raised with it, because the
    // code checks it against the list's real size.
    if (d->idleInputList.empty()) {
      MPP_LOGW("Low probability! venc idle frame is empty!");
      if (d->idleInputCount != 0) MPP_LOGE("fatal error! buf_unused must be zero!");
      try {
        d->idleInputList.emplace_back();
      } catch (const std::bad_alloc&) {
        MPP_LOGE("fatal error! malloc fail!");
        return kVencErrNoMem;
      }
      ++d->idleInputCount;
    }
    if (d->firstFrame) {
      d->firstFrame = false;
      if (pic->width == 1920 && pic->height == 1080) {
        MPP_LOGI("avsync_first video frame pts[%lld]us,tm1[%lld]us, vSize[%dx%d]",
                 static_cast<long long>(pic->pts), static_cast<long long>(BRX_GetMonotonicTimeUs()),
                 pic->width, pic->height);
      }
    }
    // Only the frame description is copied; the pixels stay in the producer's buffer. The splice
    // then moves the node without allocating, so queuing cannot fail at this point.
    d->idleInputList.front() = *pic;
    d->readyInputList.splice(d->readyInputList.end(), d->idleInputList, d->idleInputList.begin());
    --d->idleInputCount;
    venc_turn_want(d);
    // The exchange makes sure that one wait produces one message, however many pictures arrive
    // before the thread wakes.
    if (d->inputWakePending.exchange(false)) {
      message_t msg{};
      msg.command = kVencMsgInputReady;
      message_put(&d->msgQueue, &msg);
    }
  } else {
    OutLock lock(d);
    d->firstFrame = false;
    if (!d->ringMgr) return kVencErrNullPtr;
    // For compressed input, the first plane address is the data and the first stride is its length
    // in bytes.
    result = VideoEncBufferPushFrame(d->ringMgr.get(), static_cast<const uint8_t*>(pic->virAddr[0]),
                                     pic->stride[0], pic->id, static_cast<int64_t>(pic->pts));
    if (result == kVencErrBufFull) {
      MPP_LOGW("Be careful! current buffer queue is full!");
      return result;
    }
    if (result != SUCCESS) return result;
    if (d->inputWakePending.exchange(false)) {
      message_t msg{};
      msg.command = kVencMsgInputReady;
      message_put(&d->msgQueue, &msg);
    }
    result = kVencErrExist;  // copied: the producer keeps its picture
  }
  // Reached just by accepted pictures, so one refused for a full ring does not use up the limit.
  if (d->recvLimitOn) ++d->recvCount;
  return result;
}

ERRORTYPE VideoEncFillThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* header) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr || header == nullptr) return kVencErrIllegal;
  if (header->outputPortIndex != kVencPortOut) {
    MPP_LOGE("fatal error! outPortIndex[%d]!=[%d]", static_cast<int>(header->outputPortIndex),
             static_cast<int>(kVencPortOut));
    return SUCCESS;
  }
  const auto* want = static_cast<const EncodedStream*>(header->tunnelBuffer);
  if (want == nullptr) return kVencErrIllegal;
  OutLock lock(d);
  // The peer's copy is matched to our node by nID, so through the tunnel frames of an encoder may
  // come back in a different order than they were handed out.
  for (auto it = d->usedOutList.begin(); it != d->usedOutList.end(); ++it) {
    if (it->nID != want->nID) continue;
    // The encoder or ring gets its memory back before the node turns idle, as an idle node may be
    // refilled.
    venc_give_back_frame(d, *it);
    d->idleOutList.splice(d->idleOutList.end(), d->usedOutList, it);
    if (!d->compressedSource && d->waitingOutBuf) {
      d->waitingOutBuf = false;
      message_t msg{};
      msg.command = kVencMsgOutputBack;
      message_put(&d->msgQueue, &msg);
    }
    // venc_set_state is waiting to enter Loaded; it is woken once every node is idle.
    if (d->loadedWaiting && static_cast<int>(d->idleOutList.size()) == d->outTotal) {
      pthread_cond_signal(&d->outReturnedCond);
    }
    return SUCCESS;
  }
  MPP_LOGE("fatal error:try to release one output buffer that never be used! ID = %d", want->nID);
  return kVencErrIllegal;
}

ERRORTYPE VideoEncComponentDeInit(COMP_HANDLETYPE h) {
  VideoEncData* d = venc_data_of(h);
  // The handle's private pointer is cleared at the end of a first call, so a component without
  // data counts as already closed.
  if (d == nullptr) return SUCCESS;
  if (d->discardCount > 0) {
    uint32_t w = 0, hh = 0;
    if (!venc_dst_size(d->chnAttr.VeAttr, &w, &hh)) MPP_LOGE("fatal error! get dst size fail! check code!");
    MPP_LOGW("Be careful! venc chn[%d] type[%d] vBufSize[%dx%d]: discard [%d]frames! bitRate[%d]Mbit",
             d->chn.ChnId, static_cast<int>(d->chnAttr.VeAttr.Type), d->chnAttr.VeAttr.SrcPicWidth,
             d->chnAttr.VeAttr.SrcPicHeight, d->discardCount, venc_bit_rate(d->chnAttr) / 1000000);
  }
  {
    std::lock_guard<std::mutex> lock(d->inputLock);
    const int counted = static_cast<int>(d->idleInputList.size());
    // A difference means the counter and the idle list have drifted apart. This is logged and the
    // teardown continues.
    if (counted != d->idleInputCount) {
      MPP_LOGE("fatal error! inputFrames[%d]<[%d] must return all before!", kVencInputNodes - d->idleInputCount,
               counted);
    }
    if (!d->readyInputList.empty()) MPP_LOGE("fatal error! why readyInputFrame is not empty?");
  }
  // The thread is stopped and joined before the encoder, the queue, the ring and the locks go,
  // since it works with them.
  if (d->threadStarted) {
    message_t msg{};
    msg.command = COMP_MessageStop;
    message_put(&d->msgQueue, &msg);
    pthread_join(d->thread, nullptr);
  }
  venc_turn_leave(d);
  // The thread is gone: nothing encodes any more while the encoder goes.
  if (d->encLib != nullptr) {
    VideoEncUnInit(d->encLib);
    VideoEncDestroy(d->encLib);
    d->encLib = nullptr;
  }
  if (d->queueMade) message_destroy(&d->msgQueue);
  d->ringMgr.reset();
  {
    OutLock lock(d);
    if (!d->usedOutList.empty()) MPP_LOGE("fatal error! outUsedFrame must be 0!");
    if (!d->readyOutList.empty()) MPP_LOGE("fatal error! outReadyFrame must be 0!");
    const int n = static_cast<int>(d->idleOutList.size());
    if (n != d->outTotal) MPP_LOGE("fatal error! frame node number is not match[%d][%d]", n, d->outTotal);
    if (d->outTotal != kVencOutputNodes) {
      MPP_LOGW("Low probability! VEncComp idle out frame total num: %d -> %d!", kVencOutputNodes, d->outTotal);
    }
  }
  // These come after the last use of OutLock, whose scope ends just above: a mutex must not be
  // destroyed while it is locked.
  pthread_cond_destroy(&d->outReturnedCond);
  pthread_cond_destroy(&d->streamReadyCond);
  pthread_mutex_destroy(&d->outLock);
  if (d->pipeRead >= 0) close(d->pipeRead);
  if (d->pipeWrite >= 0) close(d->pipeWrite);
  h->privateData = nullptr;
  delete d;
  return SUCCESS;
}

}  // namespace

// Key-frame flag of a compressed frame: H.264 IDR (5) or SPS (7) NAL
// units, H.265 IRAP (16..21) or VPS/SPS/PPS (32..34).
bool VideoEncAnalyseCompressedFrame(uint32_t type, const uint8_t* p, uint32_t n) {
  // Each JPEG picture stands alone, so it counts as a key frame without looking at the data.
  if (type == PT_JPEG || type == PT_MJPEG) return true;
  if (!venc_is_h26x(type)) {
    MPP_LOGE("fatal error! unknown encodeType[0x%x]", type);
    return false;
  }
  // Looks for the start code 0, 0, 1 and needs one byte after it, hence i + 3 < n; input shorter
  // than four bytes gives false. A four-byte start code is found too, from its second zero on.
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t h = p[i + 3];
    if (type == PT_H264) {
      // The H.264 type is the low five bits: header 0x65 gives 5 and 0x67 gives 7, both key; 0x41
      // gives 1, so the search goes on.
      const int nal = h & 0x1F;
      if (nal == 5 || nal == 7) return true;
    } else {
      // The H.265 type sits one bit higher: 0x26 >> 1 is 19, inside 16..21.
      const int nal = (h >> 1) & 0x3F;
      if ((nal >= 16 && nal <= 21) || (nal >= 32 && nal <= 34)) return true;
    }
    // Together with the loop's own increment this steps over the three start-code bytes.
    i += 2;
  }
  return false;
}

// Both outputs are written in all cases; an unknown type gives 0x0 and false.
bool venc_dst_size(const VENC_ATTR_S& a, uint32_t* w, uint32_t* h) {
  if (venc_is_h26x(a.Type)) {
    *w = a.pic.h26x.PicWidth;
    *h = a.pic.h26x.PicHeight;
    return true;
  }
  if (a.Type == PT_JPEG || a.Type == PT_MJPEG) {
    *w = a.pic.jpeg.PicWidth;
    *h = a.pic.jpeg.PicHeight;
    return true;
  }
  *w = *h = 0;
  return false;
}

// The rate's place among the parameters depends on the mode: index 4 for the listed H.264 and
// H.265 modes, 3 for MJPEG CBR. Other modes give 0. ComponentDeInit divides it by 1000000 for its
// log, so 900000 is printed as 0.
int32_t venc_bit_rate(const VENC_CHN_ATTR_S& a) {
  switch (a.RcAttr.RcMode) {
    case VENC_RC_MODE_H264CBR: case VENC_RC_MODE_H264VBR: case VENC_RC_MODE_H264ABR:
    case VENC_RC_MODE_H265CBR: case VENC_RC_MODE_H265VBR: case VENC_RC_MODE_H265ABR:
      return static_cast<int32_t>(a.RcAttr.p[4]);
    case VENC_RC_MODE_MJPEGCBR:
      return static_cast<int32_t>(a.RcAttr.p[3]);
    default:
      return 0;
  }
}

// The handler runs on the calling thread, and during the switch from Idle to Executing with
// encInitLock held, so it should not wait for something that needs that lock.
void venc_notify(VideoEncData* d, COMP_EVENTTYPE ev, uint32_t d1, uint32_t d2, void* data) {
  if (d->haveCallbacks && d->callbacks.EventHandler != nullptr) {
    d->callbacks.EventHandler(d->self, d->appData, ev, d1, d2, data);
  }
}

// Hands a picture back by the way it came: through the peer's FillThisBuffer when tunnelled, else
// through the owner's EmptyBufferDone. The pointer may refer to a list node that is reused right
// afterwards, so the receiver must not keep it.
void VideoEncReturnInputFrame(VideoEncData* d, VIDEO_FRAME_INFO_S* frame) {
  COMP_BUFFERHEADERTYPE hdr{};
  if (d->inputTunnelled) {
    const COMP_INTERNAL_TUNNELINFOTYPE& ti = d->tunnelInfo[kVencPortIn];
    hdr.tunnelBuffer = frame;
    hdr.inputPortIndex = ti.portIndex;
    hdr.outputPortIndex = ti.peerPortIndex;
    if (ti.peer != nullptr && ti.peer->FillThisBuffer != nullptr) ti.peer->FillThisBuffer(ti.peer, &hdr);
  } else {
    hdr.appBuffer = frame;
    if (d->haveCallbacks && d->callbacks.EmptyBufferDone != nullptr) {
      d->callbacks.EmptyBufferDone(d->self, d->appData, &hdr);
    }
  }
}

// Empties the picture queue, oldest first. inputLock is held during each return, so the receiver
// must not send a picture from inside that call: VideoEncEmptyThisBuffer takes the same
// non-recursive mutex.
void venc_give_back_ready_inputs(VideoEncData* d) {
  std::lock_guard<std::mutex> lock(d->inputLock);
  while (!d->readyInputList.empty()) {
    // Returned before the node moves to idle, where its content could be overwritten by a new
    // picture.
    VideoEncReturnInputFrame(d, &d->readyInputList.front());
    d->idleInputList.splice(d->idleInputList.end(), d->readyInputList, d->readyInputList.begin());
    ++d->idleInputCount;
  }
  venc_turn_leave(d);
}

// Returns one frame's memory to its source; the caller moves the list node. Ring frames have to
// come in the order they were taken, because the ring frees its oldest record whichever frame is
// passed.
void venc_give_back_frame(VideoEncData* d, const EncodedStream& s) {
  if (d->compressedSource) {
    ERRORTYPE r = d->ringMgr ? VideoEncBufferReleaseFrame(d->ringMgr.get(), s) : kVencErrIllegal;
    if (r != SUCCESS) MPP_LOGE("fatal error! videoEncBufferReleaseFrame fail[%d]", r);
    return;
  }
  VencOutputBuffer out{};
  out.nID = s.nID;
  out.nPts = s.pts;
  // Flag bits 1 and 2 keep their place and 0x20 becomes 4, so 0x21 turns into 5.
  out.nFlag = (s.flags & 1u) | (s.flags & 2u) | ((s.flags & 0x20u) ? 4u : 0u);
  out.pData0 = s.pData[0];
  out.pData1 = s.pData[1];
  out.pData2 = s.pData[2];
  out.nSize0 = static_cast<uint32_t>(s.len[0]);
  out.nSize1 = static_cast<uint32_t>(s.len[1]);
  out.nSize2 = static_cast<uint32_t>(s.len[2]);
  std::memcpy(out.frameInfo, s.frameInfo, sizeof out.frameInfo);
  if (d->encLib == nullptr || VideoEncFreeOneBitstream(d->encLib, &out) != 0) {
    MPP_LOGE("fatal error! freeOneBitStreamFrame fail[%d]", -1);
  }
}

// Copies a frame into the ring as one unbroken record. Held data runs from releasePos to writePos,
// possibly wrapped, and readPos lies in between. If no gap is large enough, nothing changes and
// kVencErrBufFull is returned.
ERRORTYPE VideoEncBufferPushFrame(VIDEOENCBUFFERMANAGER* m, const uint8_t* data, uint32_t len,
                                  uint32_t id, int64_t pts) {
  if (m == nullptr) {
    MPP_LOGE("Buffer manager is NULL!");
    return kVencErrNullPtr;
  }
  std::lock_guard<std::mutex> lock(m->lock);
  // Computed in 64 bits so that a huge length cannot wrap round to a small need.
  const uint64_t need = static_cast<uint64_t>(len) + kRingHeader;
  bool written = false;
  auto write_at = [&](uint32_t at) {
    write_record(m, at, data, len, id, pts);
    m->writePos = at + static_cast<uint32_t>(need);
    // End mark for the reader, unless the ring is now full and the oldest
    // held record starts right here.
    if (m->writePos + 4 <= kVencRingSize && m->writePos != m->releasePos) put32(m->buffer.data() + m->writePos, 0);
    written = true;
  };
  if (m->writePos > m->releasePos) {
    // Free space is the tail and the area before releasePos, and a record is not split between
    // them. A 1000-byte frame needs 1020: with 600 bytes left in the tail and releasePos at 5000,
    // it goes to offset 0 and writePos becomes 1020.
    if (m->writePos + need <= kVencRingSize) {
      write_at(m->writePos);
    } else if (m->releasePos >= need) {
      write_at(0);
    }
  } else if (m->writePos < m->releasePos) {
    // The writer has wrapped, so the single free gap ends at the oldest held record.
    if (m->releasePos - m->writePos >= need) write_at(m->writePos);
  } else if (m->frameCount == 0) {
    // Equal positions mean either empty or full, and frameCount tells which. An empty ring
    // restarts at 0, which offers its whole size in one piece; a full one falls through to the
    // error below.
    if (m->unprefetchNum != 0) MPP_LOGE("fatal error! unprefetchNum[%d]!=0", m->unprefetchNum);
    m->releasePos = 0;
    m->readPos = 0;
    if (need <= kVencRingSize) write_at(0);
  }
  if (!written) {
    MPP_LOGE("Buffer full, %d frames, writePos=%d, readPos=%d, frame_size=%d!", m->frameCount,
             static_cast<int>(m->writePos), static_cast<int>(m->releasePos), static_cast<int>(len));
    return kVencErrBufFull;
  }
  ++m->frameCount;
  ++m->unprefetchNum;
  return SUCCESS;
}

// Hands out the oldest unread record without copying: pData[0] points into the ring and stays held
// until VideoEncBufferReleaseFrame. After three pushes and one get, frameCount is 3 and
// unprefetchNum 2. Only the timestamp, id, first length and first address are set in the output.
ERRORTYPE VideoEncBufferGetFrame(VIDEOENCBUFFERMANAGER* m, EncodedStream* out) {
  if (m == nullptr) {
    MPP_LOGE("Buffer manager is NULL!");
    return kVencErrNullPtr;
  }
  std::lock_guard<std::mutex> lock(m->lock);
  if (m->unprefetchNum < 1) return kVencErrTimeout;
  const uint32_t at = record_at(m, m->readPos, false);
  const uint8_t* p = m->buffer.data() + at;
  std::memcpy(&out->pts, p + 4, 8);
  out->nID = static_cast<int32_t>(get32(p + 12));
  out->len[0] = static_cast<int32_t>(get32(p + 16));
  out->pData[0] = m->buffer.data() + at + kRingHeader;
  --m->unprefetchNum;
  // Based on the offset actually used, so a jump to the start of the ring is carried over to the
  // next read.
  m->readPos = at + kRingHeader + static_cast<uint32_t>(out->len[0]);
  return SUCCESS;
}

ERRORTYPE VideoEncBufferReleaseFrame(VIDEOENCBUFFERMANAGER* m, const EncodedStream& s) {
  if (m == nullptr) {
    MPP_LOGE("Buffer manager is NULL!");
    return kVencErrIllegal;
  }
  std::lock_guard<std::mutex> lock(m->lock);
  if (m->frameCount < 1) {
    MPP_LOGE("fatal error! count==0, check code!");
    return kVencErrTimeout;
  }
  const uint32_t at = record_at(m, m->releasePos, true);
  const uint8_t* p = m->buffer.data() + at;
  int64_t pts;
  std::memcpy(&pts, p + 4, 8);
  const uint32_t id = get32(p + 12), n = get32(p + 16);
  const uint8_t* addr = p + kRingHeader;
  // A mismatch is logged, and the oldest record is released all the same. The length that moves
  // releasePos comes from the record, not from the caller's frame.
  if (s.pData[0] != addr || s.pts != pts || static_cast<uint32_t>(s.nID) != id ||
      static_cast<uint32_t>(s.len[0]) != n) {
    MPP_LOGE("fatal error! frame not match!addrY[%p]timeStamp[%lld]bufferId[%d]size[%d]!=[%p][%lld][%d][%d]",
             static_cast<const void*>(s.pData[0]), static_cast<long long>(s.pts), s.nID, s.len[0],
             static_cast<const void*>(addr), static_cast<long long>(pts), static_cast<int>(id),
             static_cast<int>(n));
  }
  m->releasePos = at + kRingHeader + n;
  --m->frameCount;
  return SUCCESS;
}

// Takes the oldest ready frame for the application. A timeout of 0 polls, a negative one waits
// without limit, and a positive one is in milliseconds. The pack receives addresses, not copies,
// so the data must be given back with VideoEncReleaseStream.
ERRORTYPE VideoEncGetStream(VideoEncData* d, VENC_STREAM_S* stream, int timeoutMs) {
  const COMP_STATETYPE st = d->state;
  if (st != COMP_StateIdle && st != COMP_StateExecuting) {
    MPP_LOGE("call getStream in wrong state[0x%x]", st);
    return kVencErrNotPerm;
  }
  if (stream == nullptr || stream->pack == nullptr || stream->packCount == 0) {
    MPP_LOGE("fatal error! wrong param[%d],[%p]!", stream != nullptr ? static_cast<int>(stream->packCount) : 0,
             stream != nullptr ? static_cast<void*>(stream->pack) : nullptr);
    return kVencErrIllegal;
  }
  OutLock lock(d);
  // A loop, because a condition wait may return without a frame being there.
  while (d->readyOutList.empty()) {
    if (timeoutMs == 0) return kVencErrTimeout;
    d->getStreamWaiting = true;
    int r = 0;
    if (timeoutMs < 0) {
      r = pthread_cond_wait(&d->streamReadyCond, &d->outLock);
    } else {
      r = BRX_CondTimedWaitMs(&d->streamReadyCond, &d->outLock, static_cast<unsigned>(timeoutMs));
    }
    d->getStreamWaiting = false;
    if (r == ETIMEDOUT) {
      // A frame that arrived just as the time ran out is still delivered.
      if (d->readyOutList.empty()) return kVencErrTimeout;
    } else if (r != 0) {
      MPP_LOGE("fatal error! pthread cond wait timeout ret[%d]", r);
      return kVencErrTimeout;
    }
  }
  const EncodedStream& s = d->readyOutList.front();
  VENC_STREAM_PACK_S& pk = stream->pack[0];
  for (int i = 0; i < 3; ++i) {
    pk.addr[i] = s.pData[i];
    pk.len[i] = static_cast<uint32_t>(s.len[i]);
  }
  pk.pts = static_cast<uint64_t>(s.pts);
  pk.frameEnd = 1;
  const uint32_t type = d->chnAttr.VeAttr.Type;
  const bool key = (s.flags & 1u) != 0;
  // The type follows the codec's own NAL numbers: 5 (IDR) or 1 for H.264, and 19 (IDR) or 1 for
  // H.265.
  if (type == PT_H264) {
    pk.dataType = key ? 5 : 1;
  } else if (type == PT_H265) {
    pk.dataType = key ? 19 : 1;
  } else {
    pk.dataType = 8;
  }
  pk.reserved[0] = pk.reserved[1] = 0;
  stream->seq = static_cast<uint32_t>(s.nID);
  const size_t infoBytes = type == PT_H264 ? 56 : type == PT_H265 ? 48 : 12;
  std::memset(stream->info, 0, infoBytes);
  // Appended at the end, so usedOutList keeps the order of delivery that VideoEncReleaseStream
  // checks against.
  d->usedOutList.splice(d->usedOutList.end(), d->readyOutList, d->readyOutList.begin());
  if (!d->compressedSource) {
    uint8_t byte;
    // The list is the truth; the pipe is only a wake-up, so an empty pipe is
    // no reason to block.
    if (read(d->pipeRead, &byte, 1) < 0 && errno != EAGAIN) {
      MPP_LOGW("Be careful! notification pipe read fail[%s]", std::strerror(errno));
    }
  }
  return SUCCESS;
}

// Takes back a frame from VideoEncGetStream. Frames must return in the order they were taken: only
// the head of usedOutList is compared, and a different frame is refused with kVencErrIllegal and
// stays in use.
ERRORTYPE VideoEncReleaseStream(VideoEncData* d, VENC_STREAM_S* stream) {
  const COMP_STATETYPE st = d->state;
  if (st != COMP_StateIdle && st != COMP_StateExecuting) {
    MPP_LOGE("call getStream in wrong state[0x%x]", st);
    return kVencErrNotPerm;
  }
  if (stream == nullptr || stream->pack == nullptr || stream->packCount == 0) {
    MPP_LOGE("fatal error! wrong param[%d],[%p]!", stream != nullptr ? static_cast<int>(stream->packCount) : 0,
             stream != nullptr ? static_cast<void*>(stream->pack) : nullptr);
    return kVencErrIllegal;
  }
  OutLock lock(d);
  ERRORTYPE result = SUCCESS;
  const VENC_STREAM_PACK_S& pk = stream->pack[0];
  if (d->usedOutList.empty()) {
    MPP_LOGW("Be careful! venc stream[%p][%p] is not find, maybe reset channel before call this function?",
             static_cast<void*>(pk.addr[0]), static_cast<void*>(pk.addr[1]));
    result = kVencErrIllegal;
  } else {
    const EncodedStream& head = d->usedOutList.front();
    bool match;
    if (d->compressedSource) {
      // A ring frame is one block, so address and length identify it; an encoder's frame may be in
      // parts and is compared by its first two addresses.
      match = pk.addr[0] == head.pData[0] && pk.len[0] == static_cast<uint32_t>(head.len[0]);
      if (!match) {
        MPP_LOGE("fatal error! venc stream[%p] is not match UsedOutFrameList first entry[%p]",
                 static_cast<void*>(pk.addr[0]), static_cast<void*>(head.pData[0]));
      }
    } else {
      match = pk.addr[0] == head.pData[0] && pk.addr[1] == head.pData[1];
      if (!match) {
        MPP_LOGE("fatal error! venc stream[%p][%p] is not match UsedOutFrameList first entry[%p][%p]",
                 static_cast<void*>(pk.addr[0]), static_cast<void*>(pk.addr[1]),
                 static_cast<void*>(head.pData[0]), static_cast<void*>(head.pData[1]));
      }
    }
    if (match) {
      // Must come before the splice while the node still belongs to the frame: head refers to the
      // node itself, not to a copy.
      venc_give_back_frame(d, head);
      d->idleOutList.splice(d->idleOutList.end(), d->usedOutList, d->usedOutList.begin());
    } else {
      result = kVencErrIllegal;
    }
  }
  if (d->waitingOutBuf) {
    // Clearing the flag limits each wait of the encoding thread to one message.
    d->waitingOutBuf = false;
    message_t msg{};
    msg.command = kVencMsgOutputBack;
    message_put(&d->msgQueue, &msg);
  }
  // Idle plus ready equal to the total means that nobody outside holds a frame, which is what the
  // switch to Loaded waits for.
  if (d->loadedWaiting && static_cast<int>(d->idleOutList.size() + d->readyOutList.size()) == d->outTotal) {
    pthread_cond_signal(&d->outReturnedCond);
  }
  return result;
}

// Returns queued pictures and clears the receive limit. With release set, it also takes back the
// encoded frames, even those still in use; without it they stay in their lists, as the switch to
// Loaded needs, since it waits for the user itself.
ERRORTYPE VideoEncResetChannel(VideoEncData* d, bool release) {
  if (d->state != COMP_StateIdle) {
    MPP_LOGE("fatal error! must reset channel in stateIdle!");
    return kVencErrNotPerm;
  }
  venc_give_back_ready_inputs(d);
  {
    std::lock_guard<std::mutex> lock(d->recvLimitLock);
    d->recvLimitOn = false;
    d->recvLimit = 0;
    d->recvCount = 0;
  }
  if (release) {
    OutLock lock(d);
    // Used frames are older than ready ones, so this order gives ring records back oldest first.
    for (std::list<EncodedStream>* l : {&d->usedOutList, &d->readyOutList}) {
      while (!l->empty()) {
        venc_give_back_frame(d, l->front());
        d->idleOutList.splice(d->idleOutList.end(), *l, l->begin());
      }
    }
  }
  return SUCCESS;
}

// Carries out one state change and reports it: a completed change by a command-complete event, a
// refused one by an error event with the state left as it was. Asking for the current state is
// reported as an error.
void venc_set_state(VideoEncData* d, COMP_STATETYPE target) {
  const COMP_STATETYPE cur = d->state;
  auto done = [d](COMP_STATETYPE s) {
    venc_notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, static_cast<uint32_t>(s), nullptr);
  };
  auto error = [d](ERRORTYPE code, uint32_t d2) {
    venc_notify(d, COMP_EventError, static_cast<uint32_t>(code), d2, nullptr);
  };
  // Values beyond the known states are dropped without an event.
  if (target > COMP_StatePause) return;
  if (target == cur) {
    error(kVencErrSameState, 0);
    return;
  }
  switch (target) {
    case COMP_StateInvalid:
      d->state = COMP_StateInvalid;
      error(kVencErrInvalidState, 0);
      done(COMP_StateInvalid);
      return;
    case COMP_StateLoaded: {
      if (cur != COMP_StateIdle) error(kVencErrTransition, 0);
      VideoEncResetChannel(d, false);
      {
        OutLock lock(d);
        d->loadedWaiting = true;
        // Waits until no frame is in use. With 6 nodes, of which 4 are idle, 1 is ready and 1 is
        // used, the sum is 5 and the wait goes on until the used one returns. The wait gives up
        // outLock, which the returning functions need.
        while (static_cast<int>(d->idleOutList.size() + d->readyOutList.size()) < d->outTotal) {
          MPP_LOGI("wait Venc idleOutFrameList full:%d-%d-%d-%d", static_cast<int>(d->idleOutList.size()),
                   static_cast<int>(d->readyOutList.size()), static_cast<int>(d->usedOutList.size()),
                   d->outTotal);
          pthread_cond_wait(&d->outReturnedCond, &d->outLock);
          MPP_LOGI("wait Venc idleOutFrameList full_done");
        }
        // Ready frames that nobody took go back after the wait, when the older used ones have been
        // released; the ring depends on that order.
        while (!d->readyOutList.empty()) {
          venc_give_back_frame(d, d->readyOutList.front());
          d->idleOutList.splice(d->idleOutList.end(), d->readyOutList, d->readyOutList.begin());
        }
        if (static_cast<int>(d->idleOutList.size()) < d->outTotal) {
          MPP_LOGE("fatal error wait Venc idleOutFrameList full:%d-%d", static_cast<int>(d->idleOutList.size()),
                   d->outTotal);
        }
        d->loadedWaiting = false;
      }
      d->state = COMP_StateLoaded;
      done(COMP_StateLoaded);
      return;
    }
    case COMP_StateIdle:
      if (cur == COMP_StateLoaded) {
        if (!d->compressedSource) {
          const uint32_t type = d->chnAttr.VeAttr.Type;
          bool known = true;
          VENC_CODEC_TYPE codec = VENC_CODEC_H264;
          if (type == PT_JPEG || type == PT_MJPEG) {
            codec = VENC_CODEC_JPEG;
          } else if (type == PT_H264) {
            codec = VENC_CODEC_H264;
          } else if (type == PT_H265) {
            codec = VENC_CODEC_H265;
          } else {
            known = false;
            MPP_LOGE("fatal error! unknown venc type:0x%x", type);
          }
          if (known) d->encLib = VideoEncCreate(codec);
          // The new encoder is only created here; its set-up follows on the way to Executing.
          d->encInitialised = false;
          // Without an encoder every picture would fail: the channel must not
          // reach Idle, and its owner hears why.
          if (d->encLib == nullptr) {
            if (known) MPP_LOGE("fatal error! create venc lib fail, type:0x%x", type);
            error(kVencErrTransition, static_cast<uint32_t>(known ? kVencErrNullPtr : kVencErrNotSupport));
            return;
          }
        } else if (!d->ringMgr) {
          auto ring = std::unique_ptr<VIDEOENCBUFFERMANAGER>(new (std::nothrow) VIDEOENCBUFFERMANAGER());
          if (!ring) {
            MPP_LOGE("Failed to alloc VIDEOENCBUFFERMANAGER(%s)", std::strerror(ENOMEM));
          } else {
            try {
              // The ring is handed to the channel only after its buffer exists, so a non-null
              // ringMgr has memory behind it.
              ring->buffer.assign(kVencRingSize, 0);
              d->ringMgr = std::move(ring);
            } catch (const std::bad_alloc&) {
              MPP_LOGE("Failed to alloc buffer(%s)", std::strerror(ENOMEM));
            }
          }
          // Without its ring the channel could take no frame: it stays
          // Loaded and its owner hears the failure.
          if (!d->ringMgr) {
            error(kVencErrTransition, static_cast<uint32_t>(kVencErrNoMem));
            return;
          }
        }
        d->state = COMP_StateIdle;
        done(COMP_StateIdle);
      } else if (cur == COMP_StateExecuting || cur == COMP_StatePause) {
        d->state = COMP_StateIdle;
        // A stopped encoder gives its queued pictures back at once: they
        // are capture buffers that the producer needs (for its other
        // channels, and to end itself). Encoded frames stay to be taken.
        venc_give_back_ready_inputs(d);
        done(COMP_StateIdle);
      } else {
        MPP_LOGE("fatal error! current state[0x%x] can't turn to idle!", cur);
        error(kVencErrTransition, 0);
      }
      return;
    case COMP_StateExecuting:
      if (cur == COMP_StateIdle) {
        std::lock_guard<std::mutex> lock(d->encInitLock);
        // Set-up runs when Executing is first entered from Idle and is skipped while
        // encInitialised is set. A compressed source has no encoder and passes straight through.
        // On failure the channel stays Idle.
        if (d->encLib != nullptr && !d->encInitialised) {
          const ERRORTYPE r = BirchvVideoEncInit(d);
          if (r != SUCCESS) {
            MPP_LOGE("fatal error! vdeclib init fail[0x%x]", static_cast<unsigned>(r));
            error(kVencErrTransition, static_cast<uint32_t>(r));
            return;
          }
        }
        d->state = COMP_StateExecuting;
        done(COMP_StateExecuting);
      } else if (cur == COMP_StatePause) {
        d->state = COMP_StateExecuting;
        done(COMP_StateExecuting);
      } else {
        error(kVencErrTransition, 0);
      }
      return;
    case COMP_StatePause:
      if (cur == COMP_StateIdle || cur == COMP_StateExecuting) {
        d->state = COMP_StatePause;
        done(COMP_StatePause);
      } else {
        error(kVencErrTransition, 0);
      }
      return;
  }
}

// Builds the component's data, fills the handle's function table and starts the encoding thread.
// On success the handle owns the data until ComponentDeInit.
ERRORTYPE VideoEncComponentInit(COMP_HANDLETYPE h) {
  if (h == nullptr) return kVencErrIllegal;
  std::unique_ptr<VideoEncData> d(new (std::nothrow) VideoEncData());
  if (!d) return kVencErrNoMem;
  int fds[2];
  // Both ends non-blocking: the pipe only wakes a poller, and neither side
  // may ever block on it (a reader that never reads, or a count drift).
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return kVencErrNoMem;
  d->pipeRead = fds[0];
  d->pipeWrite = fds[1];
  // The unique_ptr frees the data on an early return, but the two descriptors are plain numbers,
  // so each later failure path has to close them.
  auto close_pipe = [&d] {
    close(d->pipeRead);
    close(d->pipeWrite);
  };
  try {
    d->idleInputList.resize(kVencInputNodes);
  } catch (const std::bad_alloc&) {
    MPP_LOGE("fatal error! malloc fail!");
    close_pipe();
    return kVencErrNoMem;
  }
  d->idleInputCount = kVencInputNodes;
  d->self = h;
  d->firstFrame = true;
  d->jpegParam.Qfactor = 95;
  for (int i = 0; i < kVencOutputNodes; ++i) {
    // Too few output nodes is no failure: outTotal holds the number made, and the rest of the code
    // works with that.
    if (!add_out_node(d.get())) break;
  }
  // Timed waits run on the monotonic clock, so a change of the system time does not stretch or
  // shorten them.
  if (BRX_CondInitMonotonic(&d->outReturnedCond) != 0 || BRX_CondInitMonotonic(&d->streamReadyCond) != 0) {
    MPP_LOGE("pthread cond init fail!");
    close_pipe();
    return kVencErrNoMem;
  }
  fill_port_defs(d.get());
  if (message_create(&d->msgQueue) != 0) {
    MPP_LOGE("message error!");
    close_pipe();
    return kVencErrNoMem;
  }
  d->queueMade = true;
  h->privateData = d.get();
  h->SendCommand = VideoEncSendCommand;
  h->GetConfig = VideoEncGetConfig;
  h->SetConfig = VideoEncSetConfig;
  h->GetState = VideoEncGetState;
  h->ComponentTunnelRequest = VideoEncComponentTunnelRequest;
  h->EmptyThisBuffer = VideoEncEmptyThisBuffer;
  h->FillThisBuffer = VideoEncFillThisBuffer;
  h->SetCallbacks = VideoEncSetCallbacks;
  h->ComponentDeInit = VideoEncComponentDeInit;
  // Started last, because the thread may use the queue, the lists and the conditions at once.
  if (pthread_create(&d->thread, nullptr, ComponentThread, d.get()) != 0) {
    h->privateData = nullptr;
    message_destroy(&d->msgQueue);
    close_pipe();
    return kVencErrNoMem;
  }
  d->threadStarted = true;
  // The handle's private pointer now owns the data; without this the unique_ptr would delete it
  // under the running thread.
  d.release();
  return SUCCESS;
}
