// Frame-buffer manager (see venc/frame_buffer_manager.h).
#include "venc/frame_buffer_manager.h"

#include <cstring>
#include <new>

#include "venc/venc_log.h"

namespace {

// Passes input frames to the encoder through a fixed array of records linked into empty, valid and
// used lists. AddInputBuffer fills an empty record and queues it as valid, GetInputBuffer shows
// the oldest valid one, AddUsedInputBuffer moves it to used, and GetUsedInputBuffer hands it back
// and recycles the record. The lists are first in, first out and share one mutex, which the list
// helpers leave to their callers.
void list_append(FrameBufferList* list, VencInputBufferInfo* entry) {
  entry->next = nullptr;
  if (list->tail == nullptr) {
    list->head = entry;
  } else {
    list->tail->next = entry;
  }
  list->tail = entry;
}

VencInputBufferInfo* list_pop(FrameBufferList* list) {
  VencInputBufferInfo* entry = list->head;
  if (entry == nullptr) return nullptr;
  list->head = entry->next;
  // The tail must become null with the last entry, because list_append tests it to detect an empty
  // list.
  if (list->head == nullptr) list->tail = nullptr;
  entry->next = nullptr;
  return entry;
}

// Rebuilds the lists from the array, so records that were valid or used end up empty again.
void refill_empty(FrameBufferManager* fbm) {
  fbm->empty_quene = {nullptr, nullptr};
  fbm->valid_quene = {nullptr, nullptr};
  fbm->used_quene = {nullptr, nullptr};
  for (int i = 0; i < fbm->nInputBufferNum; ++i) list_append(&fbm->empty_quene, &fbm->inputbuffer[i]);
}

}  // namespace

FrameBufferManager* FrameBufferManagerCreate(int num, MemOpsS* memops, VeOpsS* veOps,
                                             VeContext* pVeOpsSelf) {
  if (num <= 0) return nullptr;
  FrameBufferManager* fbm = new (std::nothrow) FrameBufferManager();
  if (fbm == nullptr) {
    loge("malloc FrameBufferManager fail!");
    return nullptr;
  }
  fbm->inputbuffer = new (std::nothrow) VencInputBufferInfo[num]();
  if (fbm->inputbuffer == nullptr) {
    loge("inputbuffer alloc quene buffer failed");
    delete fbm;
    return nullptr;
  }
  fbm->nInputBufferNum = num;
  refill_empty(fbm);
  fbm->memops = memops;
  fbm->veOps = veOps;
  fbm->pVeOpsSelf = pVeOpsSelf;
  return fbm;
}

// Frees only the records; memory that the queued frames refer to is left alone.
void FrameBufferManagerDestroy(FrameBufferManager* fbm) {
  if (fbm == nullptr) return;
  delete[] fbm->inputbuffer;
  delete fbm;
}

int AddInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer) {
  if (fbm == nullptr || inputbuffer == nullptr) {
    loge("fbm is NULL, please check");
    return -1;
  }
  VencInputBufferInfo* entry;
  {
    std::lock_guard<std::mutex> lock(fbm->mutex);
    entry = list_pop(&fbm->empty_quene);
  }
  if (entry == nullptr) {
    logw("AddInputBuffer fail, all input buffer is used by encoder");
    return -1;
  }
  // No list holds the popped record at this point, so other add and get calls cannot reach it
  // during the unlocked copy.
  entry->inputbuffer = *inputbuffer;
  std::lock_guard<std::mutex> lock(fbm->mutex);
  list_append(&fbm->valid_quene, entry);
  return 0;
}

// Copies the head but leaves it queued, so repeated calls give the same frame until
// AddUsedInputBuffer moves it.
int GetInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer) {
  if (fbm == nullptr || inputbuffer == nullptr) return -1;
  std::lock_guard<std::mutex> lock(fbm->mutex);
  if (fbm->valid_quene.head == nullptr) return -1;
  *inputbuffer = fbm->valid_quene.head->inputbuffer;
  return 0;
}

int AddUsedInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer) {
  if (fbm == nullptr || inputbuffer == nullptr) return -1;
  std::lock_guard<std::mutex> lock(fbm->mutex);
  VencInputBufferInfo* head = fbm->valid_quene.head;
  if (head == nullptr) return -1;
  // Frames must finish in order: with ids 4 and 5 valid, passing 5 is refused until 4 has moved.
  if (head->inputbuffer.nID != inputbuffer->nID) {
    loge("AddUsedInputBuffer failed");
    return -1;
  }
  list_append(&fbm->used_quene, list_pop(&fbm->valid_quene));
  return 0;
}

int GetUsedInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer) {
  if (fbm == nullptr || inputbuffer == nullptr) return -1;
  std::lock_guard<std::mutex> lock(fbm->mutex);
  VencInputBufferInfo* entry = list_pop(&fbm->used_quene);
  if (entry == nullptr) return -1;
  *inputbuffer = entry->inputbuffer;
  // Recycled after the copy above, since an empty record can be refilled by the next add.
  list_append(&fbm->empty_quene, entry);
  return 0;
}

int ResetFrameBuffer(FrameBufferManager* fbm) {
  if (fbm == nullptr) {
    loge("ResetFrameBuffer error, the fbm pointer is null");
    return -1;
  }
  std::lock_guard<std::mutex> lock(fbm->mutex);
  // This wipes the next links as well, so refill_empty has to follow under the same lock.
  std::memset(static_cast<void*>(fbm->inputbuffer), 0,
              sizeof(VencInputBufferInfo) * static_cast<size_t>(fbm->nInputBufferNum));
  refill_empty(fbm);
  return 0;
}
