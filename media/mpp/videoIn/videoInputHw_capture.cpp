// Capture thread of a VIPP and frame distribution: dequeues filled buffers,
// describes each as a frame, offers it to every virtual channel and counts
// the holders of each buffer; the last holder queues the buffer back.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "isp/isp.h"
#include "mpp/mpi_videoformat_conversion.h"
#include "mpp_log.h"
#include "videoInputHw_priv.h"

namespace {

// Runs one thread per enabled VIPP that waits for a filled buffer, turns it into a frame
// description and offers that to each virtual channel. Every buffer out of the driver has a node
// in the used list and a reference count; when the count falls to 0 the buffer is queued back and
// its node returns to the idle list. The channel lock is held while a frame is handed out, whereas
// references and frame nodes have locks of their own, so a holder can release a frame without the
// channel lock. The loop ends when the enable flag is cleared, then returns buffers still
// referenced.
constexpr int kWaitMs = 2000;
constexpr int kPauseAfterErrorUs = 15000;

// Uses the monotonic clock so that setting the wall clock cannot distort a measured wait.
int64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Waits for and dequeues one buffer; 0 or -1.
int videoInputHw_GetData(int vipp, video_buffer* buf) {
  isp_video* node = vi_node(vipp);
  if (node == nullptr) {
    std::printf("[ISP_ERR]%s, line: %d,VIN CH[%d] number is invalid!\n", "videoInputHw_GetData",
                __LINE__, vipp);
    std::fflush(stdout);
    return -1;
  }
  if (video_wait_buffer(node, kWaitMs) < 0) return -1;
  if (video_dequeue_buffer(node, buf) < 0) return -1;
  return 0;
}

void fill_frame(isp_video* node, const video_buffer& buf, VIDEO_FRAME_INFO_S* f) {
  video_fmt fmt{};
  video_get_fmt(node, &fmt);
  f->width = fmt.format.width;
  f->height = fmt.format.height;
  f->field = fmt.format.field;
  f->pixelFormat = map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(fmt.format.pixelformat);
  // Planes are limited to three and to what the buffer reports; the remaining entries keep the
  // zeros of the caller's fresh frame.
  const unsigned planes = node->nplanes < 3 ? node->nplanes : 3;
  for (unsigned i = 0; i < planes && i < buf.nplanes; ++i) {
    f->phyAddr[i] = buf.planes[i].mem_phy;
    f->virAddr[i] = buf.planes[i].mem;
    f->stride[i] = buf.planes[i].size;
  }
  f->offsetTop = 0;
  f->offsetBottom = static_cast<int16_t>(f->height);
  f->offsetLeft = 0;
  f->offsetRight = static_cast<int16_t>(f->width);
  // Joins seconds and microseconds into one microsecond count: 12 s and 345678 us give 12345678.
  f->pts = static_cast<uint64_t>(static_cast<int64_t>(buf.timestamp.tv_sec) * 1000000 +
                                 static_cast<int64_t>(buf.timestamp.tv_usec));
  f->exposureTime = buf.exp_time / 1000u;
  f->captureInfo = static_cast<int32_t>(buf.frame_cnt);
  const int isp = video_get_isp_id(node);
  f->ispStat[0] = isp_get_ctx_stat1(isp);
  f->ispStat[1] = isp_get_ctx_stat2(isp);
  // The buffer index doubles as the frame id, which is how a later release finds the buffer again.
  f->id = buf.index;
}

// Records that a buffer has left the driver. ReleaseData looks for this node, and the stall report
// lists the used nodes to show which buffers are missing.
void mark_out(viChnManager* rec, unsigned index) {
  std::lock_guard<std::mutex> lock(rec->mFrameLock);
  if (rec->mIdleFrames.empty()) {
    MPP_LOGW("impossible, idle frame list is empty, malloc one");
    auto* n = new (std::nothrow) ViFrameNode();
    if (n == nullptr) {
      MPP_LOGE("fatal error! malloc fail!");
      // The frame is still delivered without a node; its release then queues the buffer but logs a
      // match count of 0.
      return;
    }
    n->prev = n->next = n;
    rec->mIdleFrames.push_back(n);
  }
  ViFrameNode* n = rec->mIdleFrames.head.next;
  ViFrameList::unlink(n);
  n->vipp = rec->mVipp;
  n->bufIndex = index;
  rec->mUsedFrames.push_back(n);
}

void add_ref(viChnManager* rec, unsigned index, int delta) {
  std::lock_guard<std::mutex> lock(rec->mRefLock);
  rec->mRefs[index] += delta;
}

// Offers the frame to every channel (channel lock held by the caller).
void distribute(viChnManager* rec, VIDEO_FRAME_INFO_S* frame) {
  const unsigned idx = frame->id;
  // Keeps the buffer out of the driver until all channels were asked, even if the first one
  // releases it at once. With one channel accepting and one refusing, the count goes 1, 2, 3, 2,
  // then 1 after the last line here, and the accepting channel's release brings it to 0.
  add_ref(rec, idx, 1);  // the thread's own reference
  for (VI_CHN_MAP_S* c = rec->mChnHead.next; c != &rec->mChnHead; c = c->next) {
    rec->mFrames[idx] = *frame;
    // Taken before the call because the component may release the frame from inside it.
    add_ref(rec, idx, 1);
    COMP_BUFFERHEADERTYPE hdr{};
    // Points at the capture loop's local frame, so a component that keeps the frame must copy the
    // description before returning.
    hdr.tunnelBuffer = frame;
    hdr.inputPortIndex = 0;
    ERRORTYPE r = -1;
    if (c->mViComp != nullptr && c->mViComp->EmptyThisBuffer != nullptr) {
      // Runs under the channel lock, so the component must not call anything here that takes that
      // lock, such as adding or removing a channel.
      r = c->mViComp->EmptyThisBuffer(c->mViComp, &hdr);
    }
    // Only -1 counts as a refusal. After any other result the component is taken to hold the frame
    // and must release it.
    if (r == -1) add_ref(rec, idx, -1);
  }
  videoInputHw_RefsReduceAndRleaseData(rec->mVipp, frame);
}

void report_failure(viChnManager* rec, bool timed_out) {
  const int c = ++rec->mCapFailures;
  if (c == 1) {
    // The list of buffers out of the driver is logged once per stall.
    std::lock_guard<std::mutex> lock(rec->mFrameLock);
    int n = 0;
    for (ViFrameNode* f = rec->mUsedFrames.head.next; f != &rec->mUsedFrames.head; f = f->next) {
      MPP_LOGW("vipp[%d] get frame fail! frameBufId[%u] is not release", rec->mVipp, f->bufIndex);
      ++n;
    }
    if (n > 0) {
      MPP_LOGW("vipp[%d] get frame fail! [%d]frames are not release", rec->mVipp, n);
    } else {
      MPP_LOGE("fatal error! vipp[%d] get frame fail, but all frames are release!", rec->mVipp);
    }
  }
  if (timed_out) {
    ++rec->mTimeouts;
    // Logs at every fifth time-out in a row: 5 waits of 2000 ms are reported as 10 s.
    if (rec->mTimeouts % 5 == 0) {
      MPP_LOGE("vipp[%d]: timeout for [%d]s when vipp GetFrame!", rec->mVipp,
               rec->mTimeouts * kWaitMs / 1000);
    }
  }
}

}  // namespace

extern "C" void* VideoInputHw_CapThread(void* pRecord) {
  auto* rec = static_cast<viChnManager*>(pRecord);
  const int vipp = rec->mVipp;
  VI_ATTR_S attr{};
  videoInputHw_GetChnAttr(vipp, &attr);
  // Read once, as the count is set before the thread is created and reset only after it was
  // joined.
  const unsigned nbufs = rec->mBufCount;
  unsigned drop = attr.drop_count;
  prctl(PR_SET_NAME, "VICaptureThread", 0, 0, 0);
  std::printf("loop VideoInputHw_CapThread vipp_id = %d, buf_num=%u.\r\n", vipp, nbufs);
  std::fflush(stdout);
  rec->mTimeouts = 0;

  while (videoInputHw_GetEnableFlag(vipp, nullptr) > 0) {
    VIDEO_FRAME_INFO_S frame{};
    video_buffer buf{};
    // A failure after at least half the wait, 1 s of the 2 s, is treated as a time-out; anything
    // faster is an error that needs the pause.
    const int64_t start = mono_us();
    if (videoInputHw_GetData(vipp, &buf) != 0 || buf.index >= VI_MAX_BUFFERS) {
      // A quick failure is no time-out: pause so that a closed node or a
      // refusing driver cannot spin this thread.
      const bool timed_out = mono_us() - start >= kWaitMs * 1000 / 2;
      report_failure(rec, timed_out);
      if (!timed_out) usleep(kPauseAfterErrorUs);
      continue;
    }
    isp_video* node = vi_node(vipp);
    fill_frame(node, buf, &frame);
    // Done before any path that releases the buffer, because the release expects to find its node
    // in the used list.
    mark_out(rec, buf.index);
    rec->mCapFailures = 0;
    rec->mTimeouts = 0;
    // The first frames after the start go straight back to the driver: with a drop count of 3, the
    // fourth is the first one offered.
    if (drop > 0) {
      --drop;
      videoInputHw_ReleaseData(vipp, &buf.index);
      continue;
    }
    // Held to the end of the pass so that no channel can be added or removed between the
    // empty-list check and the last offer.
    std::lock_guard<std::mutex> lock(rec->mChnLock);
    int refs;
    {
      std::lock_guard<std::mutex> r(rec->mRefLock);
      refs = rec->mRefs[buf.index];
    }
    if (refs != 0) {
      MPP_LOGW("fatal error, buf not return, refs id = %d, y_addr=%p, drop this yuv data, buffer index=%u .\r\n",
               refs, frame.virAddr[0], buf.index);
      videoInputHw_ReleaseData(vipp, &buf.index);
    } else if (rec->mChnHead.next == &rec->mChnHead) {
      MPP_LOGW("VIPP[%d], No Virvi Component, drop this one yuv data.\r\n", vipp);
      videoInputHw_ReleaseData(vipp, &buf.index);
    } else {
      distribute(rec, &frame);
    }
  }

  // Channels are refused to be present at disable; release what is held.
  for (unsigned i = 0; i < nbufs && i < VI_MAX_BUFFERS; ++i) {
    int refs;
    {
      std::lock_guard<std::mutex> r(rec->mRefLock);
      refs = rec->mRefs[i];
      // Zeroed under the lock before the buffer is queued, so a holder that releases late is
      // refused by the count check and cannot queue it a second time.
      rec->mRefs[i] = 0;
    }
    if (refs != 0) {
      unsigned index = rec->mFrames[i].id;
      videoInputHw_ReleaseData(vipp, &index);
      std::memset(&rec->mFrames[i], 0, sizeof rec->mFrames[i]);
    }
  }
  return nullptr;
}

// Drops one reference and queues the buffer back when none is left. SUCCESS means that the buffer
// went back; FAILURE also covers the ordinary case of other holders remaining.
ERRORTYPE videoInputHw_RefsReduceAndRleaseData(int vipp, const VIDEO_FRAME_INFO_S* pFrame) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr || pFrame == nullptr) return FAILURE;
  const unsigned idx = pFrame->id;
  // With capture stopped the granted count is 0, and only the table size limits the index.
  if (idx >= VI_MAX_BUFFERS || (rec->mBufCount != 0 && idx >= rec->mBufCount)) {
    MPP_LOGE("fatal error! vipp[%d], idx[%u] out of range when reduce refs!", vipp, idx);
    return FAILURE;
  }
  int now;
  {
    std::lock_guard<std::mutex> lock(rec->mRefLock);
    if (rec->mRefs[idx] < 1) {
      // A count that went negative would make the buffer look held for ever.
      MPP_LOGE("fatal error! vipp[%d], idx[%u]: ref=[%d] when reduce refs, check code!", vipp, idx,
               rec->mRefs[idx]);
      return FAILURE;
    }
    // Decrementing and reading under one lock lets exactly one caller see 0, so the buffer is
    // queued once.
    now = --rec->mRefs[idx];
  }
  if (now == 0) return videoInputHw_ReleaseData(vipp, &idx);
  return FAILURE;
}

ERRORTYPE videoInputHw_ReleaseData(int vipp, const unsigned* pBufIndex) {
  isp_video* node = vi_node(vipp);
  viChnManager* rec = vi_record(vipp);
  if (node == nullptr || rec == nullptr || pBufIndex == nullptr) {
    std::printf("[ISP_ERR]%s, line: %d,fatal error! VIN CH[%d] number is invalid!\n",
                "videoInputHw_ReleaseData", __LINE__, vipp);
    std::fflush(stdout);
    return ERR_VI_INVALID_CHNID;
  }
  const unsigned idx = *pBufIndex;
  // Queued before the node is moved, so a refused buffer stays in the used list and shows up in
  // the stall report.
  if (video_queue_buffer(node, idx) != 0) {
    MPP_LOGE("fatal error! vipp[%d] queue bufferId[%u] fail!", vipp, idx);
    return FAILURE;
  }
  std::lock_guard<std::mutex> lock(rec->mFrameLock);
  int matched = 0;
  for (ViFrameNode* f = rec->mUsedFrames.head.next; f != &rec->mUsedFrames.head;) {
    // Saved first, because moving the node rewrites its links and following them would lead into
    // the idle list.
    ViFrameNode* next = f->next;
    if (f->bufIndex == idx) {
      ViFrameList::unlink(f);
      rec->mIdleFrames.push_back(f);
      ++matched;
    }
    f = next;
  }
  // A wrong match count is only logged, since the driver already has the buffer.
  if (matched != 1) {
    MPP_LOGE("fatal error! matchNum[%d]!=1, vipp[%d]frameBufId[%u]", matched, vipp, idx);
  }
  return SUCCESS;
}
