// The "VEncComp" thread of the video encoder component: carries out state
// commands, applies frame-rate control, encodes one picture per pass with
// the encoder library, drains the finished frames and gives pictures back
// to their producer; in compressed-source mode it hands ring frames out.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "VideoEnc_Component_internal.h"
#include "mpp_log.h"

namespace {

// Handles one message; false for the stop message.
bool handle_message(VideoEncData* d, const message_t& msg) {
  switch (msg.command) {
    case COMP_CommandStateSet:
      venc_set_state(d, static_cast<COMP_STATETYPE>(msg.para0));
      return true;
    case COMP_MessageStop:
      return false;
    // Clearing the flag lets the next pass that finds the input list empty ask for another
    // wake-up.
    case kVencMsgInputReady:
      d->inputWakePending = false;
      return true;
    default:
      return true;  // flush, output-back and ignored commands
  }
}

// Takes no message off the queue; callers return afterwards so that the thread loop fetches and
// handles it.
void wait_message(VideoEncData* d) { TMessage_WaitQueueNotEmpty(&d->msgQueue, 0); }

// Precondition: readyInputList is not empty and the caller does not hold inputLock, which is taken
// twice here. The lock is dropped around the return call, so the pointer relies on the head node
// staying in place meanwhile; nodes appended to a std::list do not move it.
void release_head_input(VideoEncData* d) {
  VIDEO_FRAME_INFO_S* pic = nullptr;
  {
    std::lock_guard<std::mutex> lock(d->inputLock);
    pic = &d->readyInputList.front();
  }
  // The node stays at the head until the producer has its picture back.
  VideoEncReturnInputFrame(d, pic);
  std::lock_guard<std::mutex> lock(d->inputLock);
  // Splicing relinks the node without allocating or copying, and idleInputCount must follow the
  // move.
  d->idleInputList.splice(d->idleInputList.end(), d->readyInputList, d->readyInputList.begin());
  ++d->idleInputCount;
  if (d->readyInputList.empty()) venc_turn_leave(d);
}

// true: encode this picture.
bool frame_rate_control(VideoEncData* d, int64_t pts) {
  std::lock_guard<std::mutex> lock(d->frameRateLock);
  if (!d->frcOn) return true;
  // A base of -1 means no picture has been timed yet; the first one sets the time base and is then
  // accepted, because its pts equals frcNextPts.
  if (d->frcBasePts == -1) {
    d->frcBasePts = pts;
    d->frcNextPts = pts;
    d->frcCount = 0;
  }
  if (pts < d->frcNextPts) return false;
  // The next due time is computed from the base and the count of accepted pictures, so rounding
  // does not add up. With base 0 and dstFrameRate 15, the first picture gives 1 * 1000000000 /
  // 15000 = 66666 us: a picture at 33333 is refused and leaves the counters alone, one at 66666 is
  // accepted.
  ++d->frcCount;
  // Rates below 1 never switch control on (the setter refuses them).
  d->frcNextPts = d->frcBasePts + static_cast<int64_t>(d->frcCount * 1000000000ull /
                                                        (static_cast<uint64_t>(d->dstFrameRate) * 1000));
  return true;
}

void to_encoded_stream(const VencOutputBuffer& o, EncodedStream* s) {
  s->nID = o.nID;
  s->pts = o.nPts;
  // Bits 0 and 1 keep their place while bit 2 moves to 0x20, so an encoder flag of 5 becomes 0x21.
  s->flags = (o.nFlag & 1u) | (o.nFlag & 2u) | ((o.nFlag & 4u) ? 0x20u : 0u);
  s->pData[0] = o.pData0;
  s->pData[1] = o.pData1;
  s->pData[2] = o.pData2;
  s->len[0] = static_cast<int32_t>(o.nSize0);
  s->len[1] = static_cast<int32_t>(o.nSize1);
  s->len[2] = static_cast<int32_t>(o.nSize2);
  std::memcpy(s->frameInfo, o.frameInfo, sizeof s->frameInfo);
}

// Moves every finished frame of the encoder to readyOutList.
void drain(VideoEncData* d) {
  uint32_t w = 0, h = 0;
  const bool sized = venc_dst_size(d->chnAttr.VeAttr, &w, &h);
  for (;;) {
    pthread_mutex_lock(&d->outLock);
    // An empty idle list grows by one node, and outTotal counts it. If memory runs out, outLock is
    // released for the wait of up to 200 ms, and a queued message ends the drain early so that the
    // thread loop can handle it.
    while (d->idleOutList.empty()) {
      bool ok = true;
      try {
        d->idleOutList.emplace_back();
        ++d->outTotal;
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      if (ok) break;
      MPP_LOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
      pthread_mutex_unlock(&d->outLock);
      if (TMessage_WaitQueueNotEmpty(&d->msgQueue, 200) > 0) return;
      pthread_mutex_lock(&d->outLock);
    }
    VencOutputBuffer out{};
    // A non-zero result is the normal way out of the loop: the encoder has no more frames to give.
    // The idle node has not been touched yet and stays where it is.
    if (VideoEncGetOneBitstream(d->encLib, &out) != 0) {
      pthread_mutex_unlock(&d->outLock);
      return;
    }
    EncodedStream& s = d->idleOutList.front();
    s = EncodedStream{};
    to_encoded_stream(out, &s);
    const int64_t total = static_cast<int64_t>(s.len[0]) + s.len[1];
    // The limit is half of a 4:2:0 picture, 1555200 bytes for 1920x1080. A larger frame is only
    // reported and still delivered; the check is skipped when the destination size is unknown.
    if (sized && total > static_cast<int64_t>(w) * h * 3 / 4) {
      MPP_LOGW("Impossible! large frameSize[%d]Byte([%f]MB), [%d][%d], dstSize[%dx%d]!", static_cast<int>(total),
               static_cast<double>(total) / 1048576.0, s.len[0], s.len[1], w, h);
    }
    d->readyOutList.splice(d->readyOutList.end(), d->idleOutList, d->idleOutList.begin());
    if (d->getStreamWaiting) pthread_cond_signal(&d->streamReadyCond);
    pthread_mutex_unlock(&d->outLock);
    // Written after the frame is listed and outLock is released, so a reader woken by the pipe can
    // find the frame and take the lock.
    const uint8_t byte = 86;
    // A full pipe only means nobody polls it: the list holds the frame.
    if (write(d->pipeWrite, &byte, 1) < 0 && errno != EAGAIN) {
      MPP_LOGW("Be careful! notification pipe write fail[%s]", std::strerror(errno));
    }
  }
}

void encode_one_picture(VideoEncData* d) {
  VIDEO_FRAME_INFO_S pic{};
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(d->inputLock);
    empty = d->readyInputList.empty();
    if (empty) {
      // Set under the same lock as the emptiness test, so no picture can be queued under inputLock
      // between the test and the request for a wake-up.
      d->inputWakePending = true;
    } else {
      // Working on a copy lets inputLock go during the encode, while the node itself stays at the
      // head of the list.
      pic = d->readyInputList.front();
    }
  }
  if (empty) {
    wait_message(d);
    return;
  }
  VencInputBuffer in{};
  in.nID = static_cast<int32_t>(pic.id);
  in.nPts = static_cast<int64_t>(pic.pts);
  in.pAddrPhyY = pic.phyAddr[0];
  in.pAddrPhyC = pic.phyAddr[1];
  in.pAddrVirY = static_cast<uint8_t*>(pic.virAddr[0]);
  in.pAddrVirC = static_cast<uint8_t*>(pic.virAddr[1]);
  in.envInfo[0] = pic.ispStat[0];
  in.envInfo[1] = pic.ispStat[1];
  // The rate check comes before the encoder sees the picture, so a refused one goes straight back
  // to its producer.
  if (!frame_rate_control(d, static_cast<int64_t>(pic.pts))) {
    release_head_input(d);
    return;
  }
  const int cw = pic.offsetRight - pic.offsetLeft, ch = pic.offsetBottom - pic.offsetTop;
  // A rectangle as large as the picture means no cropping. A 1920 wide picture with offsets 0 to
  // 1280 gives cw 1280 and takes the crop branch instead.
  if (static_cast<uint32_t>(cw) == pic.width && static_cast<uint32_t>(ch) == pic.height) {
    const VENC_ATTR_S& a = d->chnAttr.VeAttr;
    if (pic.width != a.SrcPicWidth || pic.height != a.SrcPicHeight) {
      MPP_LOGE("fatal error! enc src_size[%dx%d]!= frameSize[%dx%d]!", a.SrcPicWidth, a.SrcPicHeight, pic.width,
               pic.height);
    }
  } else {
    in.bEnableCorp = 1;
    in.sCropInfo = VencCropInfo{pic.offsetLeft, pic.offsetTop, cw, ch};
  }
  int r = AddOneInputBuffer(d->encLib, &in);
  if (r != 0) MPP_LOGE("fatal error! AddOneInputBuffer fail[%d]", r);
  venc_turn_begin(d);
  const int result = VideoEncEncodeOneFrame(d->encLib);
  {
    // The encoded picture leaves the list below. One kept for another try
    // waits for stream space first; its channel asks again when it tries.
    std::lock_guard<std::mutex> lock(d->inputLock);
    const bool kept = result != 0 && d->forbidDiscard;
    // The current picture is still in the list here, so a size of 1 means nothing else is waiting
    // and 2 means one more picture is.
    venc_turn_end(d, !kept && d->readyInputList.size() > 1);
  }
  ++d->encodeCount;
  // Takes the input entry back from the encoder before the picture can be returned to its
  // producer.
  VencInputBuffer used{};
  r = AlreadyUsedInputBuffer(d->encLib, &used);
  if (r != 0) {
    MPP_LOGE("fatal error! AlreadyUsedInputBuffer fail[%d]", r);
  } else if (used.nID != static_cast<int32_t>(pic.id)) {
    MPP_LOGE("fatal error! encBuf.nID[%ld] != pVideoEncData->buf_id[%d]", static_cast<long>(used.nID),
             static_cast<int>(pic.id));
  }
  const VENC_ATTR_S& a = d->chnAttr.VeAttr;
  uint32_t dw = 0, dh = 0;
  venc_dst_size(a, &dw, &dh);
  const int bitRate = venc_bit_rate(d->chnAttr);
  if (result == -1) {
    ++d->errorCount;
    MPP_LOGE("encode Error! vencChn[%d],vencType[%d],pixelFormat[0x%x],PicSrcDstSize[%dx%d->%dx%d],"
             "frameRate[%d->%d],bitRate[%d],timeLapse:[%d,%lf,%lf],frameId[%d],pts[%lld]us, cntr[%d/%d]",
             d->chn.ChnId, static_cast<int>(a.Type), static_cast<unsigned>(pic.pixelFormat), pic.width, pic.height,
             dw, dh, d->srcFrameRate, d->dstFrameRate, bitRate, 0, 0.0, 0.0, static_cast<int>(pic.id),
             static_cast<long long>(pic.pts), d->encodeCount, d->errorCount);
    int64_t pts;
    {
      std::lock_guard<std::mutex> lock(d->inputLock);
      // The failed picture is still at the head, because its release comes only after this event.
      pts = static_cast<int64_t>(d->readyInputList.front().pts);
    }
    venc_notify(d, COMP_EventError, static_cast<uint32_t>(kVencErrEncodeTimeout), 0, &pts);
  }
  // With forbidDiscard set, a picture that failed to encode stays at the head of the list;
  // otherwise it goes back whatever the result.
  if (result == 0 || !d->forbidDiscard) release_head_input(d);
  if (result == 0) {
    if (d->bsFullRun != 0) {
      MPP_LOGI("vencChn[%d] fail BsFull[%d] contiguous count:%d, send vbvFull msg [%d]times, validFrames[%d], "
               "bitRate[%d]Mbit",
               d->chn.ChnId, 0, d->bsFullRun, d->bsFullRun / 30 + 1, VideoEncValidBitstreamCount(d->encLib),
               bitRate / 1000000);
      d->bsFullRun = 0;
    }
    drain(d);
    return;
  }
  if (result == 2) {
    ++d->discardCount;
    if (d->bsFullRun == 0) {
      MPP_LOGW("vencChn[%d] fail BsFull[%d], validFrames[%d], bitRate[%d]Mbit", d->chn.ChnId, 2,
               VideoEncValidBitstreamCount(d->encLib), bitRate / 1000000);
    }
    // Notifies at run counts 0, 30, 60 and so on, so 31 full results in a row send two events. A
    // successful encode resets the run.
    if (d->bsFullRun % 30 == 0) venc_notify(d, COMP_EventVencBufferFull, 0, 0, nullptr);
    ++d->bsFullRun;
    OutLock lock(d);
    // This wakes a waiting reader although no frame was added to readyOutList.
    if (d->getStreamWaiting) pthread_cond_signal(&d->streamReadyCond);
  } else {
    MPP_LOGW("chn[%d] encode return %d, wait[%d]ms", d->chn.ChnId, result, 0);
  }
  if (d->forbidDiscard) {
    {
      OutLock lock(d);
      // Set before the wait, under outLock. Any queued message ends the wait, not only one about
      // returned output.
      d->waitingOutBuf = true;
    }
    MPP_LOGI("venc_wait_out_buff");
    wait_message(d);
    MPP_LOGI("venc_wait_out_buff_msg");
  }
}

// Holds outLock from choosing the node to listing it. Unlike the drain after an encode, it never
// adds nodes: with none idle it sleeps and leaves the retry to the next pass.
void pass_compressed_frame(VideoEncData* d) {
  pthread_mutex_lock(&d->outLock);
  if (d->idleOutList.empty()) {
    MPP_LOGE("fatal error! why idleOutFrameList is empty when in compressed source? wait 200ms");
    pthread_mutex_unlock(&d->outLock);
    usleep(200 * 1000);
    return;
  }
  EncodedStream& s = d->idleOutList.front();
  // Clears what the node's previous use left behind, since the flags are later extended with an
  // OR.
  s = EncodedStream{};
  if (!d->ringMgr) MPP_LOGE("Buffer manager is NULL!");
  // On failure the node has not left idleOutList, so nothing needs undoing before the thread
  // sleeps until a message arrives.
  if (!d->ringMgr || VideoEncBufferGetFrame(d->ringMgr.get(), &s) != SUCCESS) {
    d->inputWakePending = true;
    pthread_mutex_unlock(&d->outLock);
    wait_message(d);
    return;
  }
  if (VideoEncAnalyseCompressedFrame(d->chnAttr.VeAttr.Type, s.pData[0], static_cast<uint32_t>(s.len[0]))) {
    s.flags |= 1u;
  }
  d->readyOutList.splice(d->readyOutList.end(), d->idleOutList, d->idleOutList.begin());
  if (d->getStreamWaiting) pthread_cond_signal(&d->streamReadyCond);
  pthread_mutex_unlock(&d->outLock);
}

}  // namespace

// Messages go before work: the queue is emptied before each pass, and a pass handles at most one
// picture or ring frame, so a state change or stop takes effect between frames.
void* ComponentThread(void* arg) {
  auto* d = static_cast<VideoEncData*>(arg);
  prctl(PR_SET_NAME, "VEncComp", 0, 0, 0);
  bool schedChecked = false;
  for (;;) {
    message_t msg{};
    if (message_get(&d->msgQueue, &msg) == 0) {
      // The payload can go before the message is handled, because the handler reads only command
      // and para0. It must come from malloc.
      if (msg.pData != nullptr) free(msg.pData);
      if (!handle_message(d, msg)) return nullptr;
      continue;
    }
    if (d->state != COMP_StateExecuting) {
      wait_message(d);
      continue;
    }
    if (!schedChecked) {
      // The attributes are stored after the thread starts, so the size is
      // read when the channel first runs.
      schedChecked = true;
      // Both dimensions must reach the limit: 1920x1080 gets real-time round-robin scheduling,
      // 1280x544 does not. If the request is refused, the thread carries on with its existing
      // scheduling.
      if (d->chnAttr.VeAttr.SrcPicWidth >= 1280 && d->chnAttr.VeAttr.SrcPicHeight >= 720) {
        sched_param sp{};
        sp.sched_priority = 20;
        const int r = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
        if (r != 0) MPP_LOGW("Be careful! set VEncComp SCHED_RR fail[%s]", std::strerror(r));
      }
    }
    if (d->compressedSource) {
      pass_compressed_frame(d);
    } else {
      encode_one_picture(d);
    }
  }
}
