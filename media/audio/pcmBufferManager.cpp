// Pool of PCM frame buffers with four intrusive FIFO lists, one mutex each.
#define AUDIO_LOG_SOURCE "pcmBufferManager"
#include "audio/pcmBufferManager.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "alsa_log.h"
#include "audio/pcmBufferManager_testing.h"

namespace {

// Creations left before pcmBufMgrCreate fails; negative: never (tests only).
std::atomic<int> g_createsBeforeFailure{-1};

// With a count of 2, two calls take it to 1 and then 0 and return false, since left keeps the
// value from before its own decrement. The third call sees 0 and returns true, as do later ones.
// At -1 the loop is skipped and nothing is refused.
bool creation_refused() {
  int left = g_createsBeforeFailure.load();
  // A failed exchange reloads left and tries again, so creations running at once each use up one
  // count.
  while (left > 0 && !g_createsBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0;
}

using aio_list::list_append;
using aio_list::list_count;
using aio_list::list_empty;
using aio_list::list_init;
using aio_list::list_unlink;

// The list links frames through their mList member, so stepping back by that member's offset gives
// the whole node. The link must sit in a node; a list head would give a wrong address.
AudioFrameInfo* node_of(PcmFrameLink* link) {
  return reinterpret_cast<AudioFrameInfo*>(reinterpret_cast<char*>(link) -
                                           offsetof(AudioFrameInfo, mList));
}

// Holds the mutex until the scope ends, early returns included. Copying is barred because a second
// copy would unlock it twice.
struct Locked {
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  pthread_mutex_t* m_;
};

// Node of `head` whose (mId, mpAddr) equal the frame's, unlinked; or NULL.
AudioFrameInfo* take_matching(PcmFrameLink* head, const AUDIO_FRAME_S* frame) {
  // The caller must hold this list's mutex. Id and address are compared instead of the frame
  // pointer, so a caller may hand back a copy of the frame.
  for (PcmFrameLink* p = head->next; p != head; p = p->next) {
    AudioFrameInfo* node = node_of(p);
    if (node->mFrame.mId == frame->mId && node->mFrame.mpAddr == frame->mpAddr) {
      list_unlink(p);
      return node;
    }
  }
  return nullptr;
}

AudioFrameInfo* new_node(int size, int id, bool growing) {
  auto* node = static_cast<AudioFrameInfo*>(std::calloc(1, sizeof(AudioFrameInfo)));
  if (node == nullptr) {
    if (growing) ALOGE("fatal error! Alloc AudioFrameInfo error!");
    else ALOGE("Alloc AudioFrameInfo error!");
    return nullptr;
  }
  // A size of zero or less still asks for one byte, so a null result means out of memory and
  // nothing else.
  node->mFrame.mpAddr = std::calloc(1, static_cast<size_t>(size > 0 ? size : 1));
  if (node->mFrame.mpAddr == nullptr) {
    if (growing) ALOGE("fatal error! Alloc mpAddr size %d error!", size);
    else ALOGE("Alloc mpAddr size %d error!", size);
    std::free(node);
    return nullptr;
  }
  // The id is the node's place in the order of creation, which keeps it unique within the pool.
  node->mFrame.mId = id;
  list_init(&node->mList);
  return node;
}

// Frees nodes and their sample buffers and returns how many there were, which Destroy compares
// with mNodeCnt.
int free_list(PcmFrameLink* head) {
  int n = 0;
  while (!list_empty(head)) {
    PcmFrameLink* p = head->next;
    list_unlink(p);
    AudioFrameInfo* node = node_of(p);
    std::free(node->mFrame.mpAddr);
    std::free(node);
    ++n;
  }
  return n;
}

}  // namespace

// Any negative number is stored as -1, which turns the refusals off.
void pcmBufMgrSetCreateFailure(int okBefore) { g_createsBeforeFailure.store(okBefore < 0 ? -1 : okBefore); }

PcmBufferManager* pcmBufMgrCreate(int frmNum, int frmSize) {
  auto* mgr = creation_refused()
                  ? nullptr
                  : static_cast<PcmBufferManager*>(std::calloc(1, sizeof(PcmBufferManager)));
  if (mgr == nullptr) {
    ALOGE("Alloc PcmBufferManager error!");
    return nullptr;
  }
  list_init(&mgr->IdleFrmList);
  list_init(&mgr->ValidFrmList);
  list_init(&mgr->UsingFrmList);
  list_init(&mgr->FillingFrmList);
  pthread_mutex_init(&mgr->mIdleMutex, nullptr);
  pthread_mutex_init(&mgr->mValidMutex, nullptr);
  pthread_mutex_init(&mgr->mUsingMutex, nullptr);
  pthread_mutex_init(&mgr->mFillingMutex, nullptr);
  mgr->mFrameSize = frmSize;
  // frmNum is cut off at PCM_BUF_MGR_MAX_FRAMES. If memory runs out part way, the pool is returned
  // with fewer frames and mNodeCnt says how many.
  for (int i = 0; i < frmNum && i < PCM_BUF_MGR_MAX_FRAMES; ++i) {
    AudioFrameInfo* node = new_node(frmSize, i, false);
    if (node == nullptr) break;
    list_append(&mgr->IdleFrmList, &node->mList);
    ++mgr->mNodeCnt;
  }
  mgr->GetValidFrame = pcmBufMgrGetValidFrame;
  mgr->ReleaseFrame = pcmBufMgrReleaseFrame;
  mgr->GetFreeFrame = pcmBufMgrGetFreeFrame;
  mgr->PushFrame = pcmBufMgrPushFrame;
  mgr->UsingEmpty = pcmBufMgrUsingEmpty;
  mgr->FillingEmpty = pcmBufMgrFillingEmpty;
  mgr->ValidEmpty = pcmBufMgrValidEmpty;
  mgr->FillingCount = pcmBufMgrFillingCount;
  mgr->ValidCount = pcmBufMgrValidCount;
  mgr->UsingCount = pcmBufMgrUsingCount;
  return mgr;
}

// Nobody may use the pool during or after this call, since the mutexes and the manager itself go
// too.
void pcmBufMgrDestroy(PcmBufferManager* pMgr) {
  if (pMgr == nullptr) {
    ALOGE("pMgr==NULL!");
    return;
  }
  if (!pcmBufMgrUsingEmpty(pMgr)) {
    ALOGE("Fatal error! UsingFrmList should be 0! maybe some frames not release!");
  }
  if (!pcmBufMgrFillingEmpty(pMgr)) {
    ALOGE("Fatal error! FillingFrmLis should be 0! maybe some frames not release!");
  }
  int freed = 0;
  {
    Locked lock(&pMgr->mValidMutex);
    freed += free_list(&pMgr->ValidFrmList);
  }
  {
    Locked lock(&pMgr->mIdleMutex);
    freed += free_list(&pMgr->IdleFrmList);
  }
  // Frames still in Using or Filling are not freed and show up here: with five nodes and one in
  // use, four are freed and the log shows [4][5].
  if (freed != pMgr->mNodeCnt) {
    ALOGE("Fatal error! frame node number is not match[%d][%d]", freed, pMgr->mNodeCnt);
  }
  pthread_mutex_destroy(&pMgr->mIdleMutex);
  pthread_mutex_destroy(&pMgr->mValidMutex);
  pthread_mutex_destroy(&pMgr->mUsingMutex);
  pthread_mutex_destroy(&pMgr->mFillingMutex);
  std::free(pMgr);
}

// A frame goes from Idle to Filling here, to Valid in PushFrame, to Using in GetValidFrame and
// back to Idle in ReleaseFrame. Each move drops one list's mutex before taking the next, so no two
// are held together; in between, the node is in no list.
AUDIO_FRAME_S* pcmBufMgrGetFreeFrame(PcmBufferManager* pMgr) {
  AudioFrameInfo* node = nullptr;
  {
    Locked lock(&pMgr->mIdleMutex);
    // An empty pool grows by one frame until the maximum is reached. The new id is the current
    // count: with ids 0 to 4 in use, it becomes 5. If that allocation fails, the list is still
    // empty and the caller gets null.
    if (list_empty(&pMgr->IdleFrmList) && pMgr->mNodeCnt < PCM_BUF_MGR_MAX_FRAMES) {
      if (AudioFrameInfo* grown = new_node(pMgr->mFrameSize, pMgr->mNodeCnt, true)) {
        list_append(&pMgr->IdleFrmList, &grown->mList);
        ++pMgr->mNodeCnt;
      }
    }
    if (list_empty(&pMgr->IdleFrmList)) return nullptr;
    PcmFrameLink* p = pMgr->IdleFrmList.next;
    list_unlink(p);
    node = node_of(p);
  }
  Locked lock(&pMgr->mFillingMutex);
  list_append(&pMgr->FillingFrmList, &node->mList);
  return &node->mFrame;
}

// Takes only a frame that GetFreeFrame handed out and that is still being filled; a null or
// unknown one is logged and changes nothing.
void pcmBufMgrPushFrame(PcmBufferManager* pMgr, AUDIO_FRAME_S* pFrame) {
  AudioFrameInfo* node = nullptr;
  {
    Locked lock(&pMgr->mFillingMutex);
    node = pFrame != nullptr ? take_matching(&pMgr->FillingFrmList, pFrame) : nullptr;
    if (node == nullptr) {
      ALOGE("Unknown audio frame!");
      return;
    }
  }
  // If the caller filled in a copy, its fields are brought over to the node. The address has
  // already been found equal, so the node keeps its own buffer.
  if (pFrame != &node->mFrame) node->mFrame = *pFrame;
  Locked lock(&pMgr->mValidMutex);
  list_append(&pMgr->ValidFrmList, &node->mList);
}

// Hands out the frame pushed first. It does not wait: with nothing pushed it returns null at once.
AUDIO_FRAME_S* pcmBufMgrGetValidFrame(PcmBufferManager* pMgr) {
  AudioFrameInfo* node = nullptr;
  {
    Locked lock(&pMgr->mValidMutex);
    if (list_empty(&pMgr->ValidFrmList)) return nullptr;
    PcmFrameLink* p = pMgr->ValidFrmList.next;
    list_unlink(p);
    node = node_of(p);
  }
  Locked lock(&pMgr->mUsingMutex);
  list_append(&pMgr->UsingFrmList, &node->mList);
  return &node->mFrame;
}

// Unlike PushFrame, it takes nothing over from a caller's copy: the node goes to the end of Idle
// with its own fields.
void pcmBufMgrReleaseFrame(PcmBufferManager* pMgr, AUDIO_FRAME_S* pFrame) {
  AudioFrameInfo* node = nullptr;
  {
    Locked lock(&pMgr->mUsingMutex);
    node = pFrame != nullptr ? take_matching(&pMgr->UsingFrmList, pFrame) : nullptr;
    if (node == nullptr) {
      ALOGE("Unknown audio frame!");
      return;
    }
  }
  Locked lock(&pMgr->mIdleMutex);
  list_append(&pMgr->IdleFrmList, &node->mList);
}

// Builds one query per list, taken under that list's mutex. The answer is a snapshot that another
// thread may change as soon as the function returns.
#define PCM_LIST_QUERY(fn, list, mutex, expr)  \
  int fn(PcmBufferManager* pMgr) {             \
    Locked lock(&pMgr->mutex);                 \
    return expr(&pMgr->list);                  \
  }
namespace {
// Turns the test into 1 or 0, so that it fits the macro's int result just as list_count does.
int is_empty(const PcmFrameLink* head) { return list_empty(head) ? 1 : 0; }
}  // namespace
PCM_LIST_QUERY(pcmBufMgrValidEmpty, ValidFrmList, mValidMutex, is_empty)
PCM_LIST_QUERY(pcmBufMgrUsingEmpty, UsingFrmList, mUsingMutex, is_empty)
PCM_LIST_QUERY(pcmBufMgrFillingEmpty, FillingFrmList, mFillingMutex, is_empty)
PCM_LIST_QUERY(pcmBufMgrValidCount, ValidFrmList, mValidMutex, list_count)
PCM_LIST_QUERY(pcmBufMgrUsingCount, UsingFrmList, mUsingMutex, list_count)
PCM_LIST_QUERY(pcmBufMgrFillingCount, FillingFrmList, mFillingMutex, list_count)
