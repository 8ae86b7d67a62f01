// Frame queue of the virtual video-input channels: idle, valid and using
// lists of frame-record slots under one lock. Slots move between the lists
// by splicing, so passing frames allocates nothing.
#include "mpp/vi_buffer_manager.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <new>

#include "mpp_log.h"

namespace {

// Lends frame records from a fixed pool of slots, each sitting in one of three lists that share a
// mutex. A push copies a frame into the front idle slot and moves it to valid; get_valid moves the
// oldest valid slot to using; release_frame or return_oldest moves it back to idle.
// VideoBufMgrCreate builds the pool and fills the function table in VideoBufferManager, through
// which callers reach the internal functions. A waiter on the condition variable sleeps until the
// using list is empty.
struct Slot {
  VIDEO_FRAME_INFO_S frame;
};

struct Lists {
  std::mutex mutex;
  std::condition_variable cond;
  std::list<Slot*> idle, valid, using_;
  // Number of slots really allocated, which may be below the number asked for; destroy checks its
  // free count against it.
  int created = 0;
  // Set while wait_using_empty runs, so the return paths signal only when someone is waiting.
  bool waiting = false;
};

Lists* lists(VideoBufferManager* m) { return static_cast<Lists*>(m->pPriv); }

// Peeks without moving the slot; the pointer leads into the slot itself, not to a copy, and is
// null when the list is empty.
VIDEO_FRAME_INFO_S* oldest_valid(VideoBufferManager* m) {
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->valid.empty() ? nullptr : &l->valid.front()->frame;
}

VIDEO_FRAME_INFO_S* oldest_using(VideoBufferManager* m) {
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->using_.empty() ? nullptr : &l->using_.front()->frame;
}

VIDEO_FRAME_INFO_S* using_with_addr(VideoBufferManager* m, void* addr) {
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  for (Slot* s : l->using_) {
    if (s->frame.virAddr[0] == addr) return &s->frame;
  }
  MPP_LOGE("Unknown video virvi frame, frame virtual address[%p]!", addr);
  return nullptr;
}

// Prefers a frame on loan and falls back to the oldest valid one, which then leaves the queue
// unread. The record returned already belongs to an idle slot, so a later push can overwrite it.
VIDEO_FRAME_INFO_S* return_oldest(VideoBufferManager* m) {
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  std::list<Slot*>* from = !l->using_.empty() ? &l->using_ : !l->valid.empty() ? &l->valid : nullptr;
  if (from == nullptr) return nullptr;
  Slot* s = from->front();
  l->idle.splice(l->idle.end(), *from, from->begin());
  if (l->waiting && l->using_.empty()) l->cond.notify_all();
  return &s->frame;
}

VIDEO_FRAME_INFO_S* get_valid(VideoBufferManager* m) {
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  if (l->valid.empty()) return nullptr;
  Slot* s = l->valid.front();
  l->using_.splice(l->using_.end(), l->valid, l->valid.begin());
  return &s->frame;
}

// Searches the using list for a slot whose first virtual address or id equals the caller's; one of
// the two is enough.
int release_frame(VideoBufferManager* m, VIDEO_FRAME_INFO_S* f) {
  if (f == nullptr) return -1;
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  for (auto it = l->using_.begin(); it != l->using_.end(); ++it) {
    Slot* s = *it;
    if (s->frame.virAddr[0] != f->virAddr[0] && s->frame.id != f->id) continue;
    *f = s->frame;
    // The caller's record takes the stored contents first, because once idle the slot is open to
    // the next push.
    l->idle.splice(l->idle.end(), l->using_, it);
    if (l->waiting && l->using_.empty()) l->cond.notify_all();
    return 0;
  }
  MPP_LOGE("Unknown video frame, frame id[%u]!", f->id);
  return -1;
}

int push_frame(VideoBufferManager* m, const VIDEO_FRAME_INFO_S* f) {
  if (f == nullptr) return -1;
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  // With no idle slot the frame is refused, not queued: a pool of 3 with 1 valid and 2 using slots
  // returns -1.
  if (l->idle.empty()) return -1;
  Slot* s = l->idle.front();
  s->frame = *f;
  l->valid.splice(l->valid.end(), l->idle, l->idle.begin());
  return 0;
}

int using_empty(VideoBufferManager* m) {
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->using_.empty() ? 1 : 0;
}

int wait_using_empty(VideoBufferManager* m) {
  Lists* l = lists(m);
  std::unique_lock<std::mutex> lock(l->mutex);
  l->waiting = true;
  // Checks the list again after each wake-up, since a condition variable can wake spuriously and a
  // new get_valid can refill the list.
  while (!l->using_.empty()) {
    MPP_LOGI("wait all Using frame return");
    l->cond.wait(lock);
  }
  l->waiting = false;
  return 0;
}

}  // namespace

VideoBufferManager* VideoBufMgrCreate(int nSlots) {
  auto* m = new (std::nothrow) VideoBufferManager();
  Lists* l = m != nullptr ? new (std::nothrow) Lists() : nullptr;
  if (l == nullptr) {
    MPP_LOGE("Alloc VideoBufferManager error!");
    delete m;
    return nullptr;
  }
  m->pPriv = l;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    for (int i = 0; i < nSlots; ++i) {
      auto* s = new (std::nothrow) Slot();
      if (s == nullptr) {
        MPP_LOGE("Alloc VideoFrameListInfo error!");
        // Running out of memory does not fail the create: the manager goes on with the slots made
        // so far.
        break;
      }
      l->idle.push_back(s);
      ++l->created;
    }
  }
  MPP_LOGE("Alloc %d input frame buffers in list manager.", l->created);
  m->VBMGetOldestValidFrame = oldest_valid;
  m->VBMGetOldestUsingFrame = oldest_using;
  m->VBMGetSpecUsingFrameWithAddr = using_with_addr;
  m->VBMReturnOldestFrame = return_oldest;
  m->VBMGetValidFrame = get_valid;
  m->VBMReleaseFrame = release_frame;
  m->VBMPushFrame = push_frame;
  m->VBMUsingFrmEmpty = using_empty;
  m->VBMWaitUsingFrmEmpty = wait_using_empty;
  return m;
}

void VideoBufMgrDestroy(VideoBufferManager* m) {
  if (m == nullptr) {
    MPP_LOGE("video input buffer manager has been unexist!!\n");
    return;
  }
  Lists* l = lists(m);
  {
    // The lock has to be dropped before the Lists that holds the mutex is deleted, hence the inner
    // block.
    std::lock_guard<std::mutex> lock(l->mutex);
    if (!l->using_.empty()) {
      MPP_LOGE("Fatal error! UsingFrmList is not empty! maybe some frames not release!");
    }
    int freed = 0;
    for (std::list<Slot*>* lst : {&l->valid, &l->idle}) {
      for (Slot* s : *lst) {
        delete s;
        ++freed;
      }
      lst->clear();
    }
    // Lent slots are not in this count, so with 5 created and 1 still in using it compares 4 with
    // 5 and logs.
    if (freed != l->created) {
      MPP_LOGE("Fatal error! frame node number is not match[%d][%d]", freed, l->created);
    }
    // Lent slots are freed too: nobody can give them back after this.
    for (Slot* s : l->using_) delete s;
    l->using_.clear();
  }
  delete l;
  delete m;
}

int VideoBufMgrUsingCount(VideoBufferManager* m) {
  if (m == nullptr) return 0;
  Lists* l = lists(m);
  std::lock_guard<std::mutex> lock(l->mutex);
  return static_cast<int>(l->using_.size());
}
