// Records of the capture device layer shared by its two source files: the
// device manager with the VIPP table and the per-VIPP record. Only
// videoIn/ sees them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "isp/isp_md.h"
#include "isp/video.h"
#include "mpp/vi_hw.h"

struct ViFrameNode {
  int vipp;
  unsigned bufIndex;
  ViFrameNode* prev;
  ViFrameNode* next;
};

// Circular doubly linked list head of frame nodes.
struct ViFrameList {
  ViFrameNode head;
  ViFrameList() { head.prev = head.next = &head; }
  bool empty() const { return head.next == &head; }
  void push_back(ViFrameNode* n) {
    n->prev = head.prev;
    n->next = &head;
    head.prev->next = n;
    head.prev = n;
  }
  static void unlink(ViFrameNode* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = n;
  }
};

struct viChnManager {
  pthread_t mCapThread{};
  bool mThreadRunning = false;
  int mVipp = 0;
  int enabled = 0;
  VI_CHN_MAP_S mChnHead{};  // circular list of virtual channels
  std::mutex mChnLock;
  std::condition_variable mChnUsersCond;  // an entry's users dropped to 0
  std::atomic<int> mCapFailures{0};  // consecutive failed waits/dequeues
  int mTimeouts = 0;                  // consecutive wait time-outs (thread only)
  int mRefs[VI_MAX_BUFFERS] = {};
  VIDEO_FRAME_INFO_S mFrames[VI_MAX_BUFFERS] = {};
  std::mutex mRefLock;
  ViFrameList mIdleFrames;
  ViFrameList mUsedFrames;
  std::mutex mFrameLock;
  std::mutex mRegionLock;
  unsigned mReqBufs = 0;                // buffers the attributes ask for
  std::atomic<unsigned> mBufCount{0};  // buffers granted at enable
};

struct VIDevManager {
  std::mutex mLock;
  viChnManager* mVipp[VI_MAX_VIPP] = {};
  isp_md* mMedia = nullptr;
};

extern VIDevManager* gpVIDevManager;

// Record and open node of a VIPP, or NULL (read without the manager lock,
// as the per-VIPP calls do).
viChnManager* vi_record(int vipp);
isp_video* vi_node(int vipp);

extern "C" void* VideoInputHw_CapThread(void* pRecord);
