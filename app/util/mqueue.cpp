// Bounded pointer queue over a fixed pool of elements.
#include "app/mqueue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/log.h"

namespace {

// Passes pointers between threads through a queue whose elements are allocated once, at creation.
// Each element sits on one of two circular lists: put moves one from the free list to the tail of
// the queued list, and get moves the head back, which gives first-in, first-out order. Neither
// call blocks: put fails when the pool is used up and get returns null when nothing is queued. The
// queue's mutex guards both lists, and destruction requires that no other thread still uses the
// queue.
constexpr const char* kTag = "DBG";

// The head is a sentinel that points to itself when the list is empty, so linking and unlinking
// need no null checks.
void list_init(MQueueElem* head) {
  head->item = nullptr;
  head->prev = head;
  head->next = head;
}

bool list_empty(const MQueueElem* head) { return head->next == head; }

void list_unlink(MQueueElem* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->prev = e->next = e;
}

void list_append(MQueueElem* head, MQueueElem* e) {
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}

// Frees every element of a list after passing its item to `release`;
// returns their number.
int drain(MQueueElem* head, MQueueRelease release) {
  int n = 0;
  while (!list_empty(head)) {
    MQueueElem* e = head->next;
    // Unlinking comes before the delete, so the head moves on to the next element and does not
    // point at freed memory.
    list_unlink(e);
    if (release) release(e->item);
    delete e;
    ++n;
  }
  return n;
}

class QueueLock {
 public:
  explicit QueueLock(MQueue* q) : q_(q) { pthread_mutex_lock(&q_->mutex); }
  ~QueueLock() { pthread_mutex_unlock(&q_->mutex); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  MQueue* q_;
};

MQueue* create_queue() {
  MQueue* queue = new (std::nothrow) MQueue;
  APP_CHECK(kTag, queue, static_cast<MQueue*>(nullptr));
  return queue;
}

}  // namespace

// A count of 0 is valid and gives a queue on which every put fails.
MQueue* mqueue_create(MQueueRelease release, int count) {
  if (count < 0) return nullptr;
  MQueue* queue = create_queue();
  if (queue == nullptr) return nullptr;
  list_init(&queue->free_head);
  list_init(&queue->queued_head);
  pthread_mutex_init(&queue->mutex, nullptr);
  queue->release = release;
  queue->count = count;
  for (int i = 0; i < count; ++i) {
    MQueueElem* e = new (std::nothrow) MQueueElem{nullptr, nullptr, nullptr};
    if (e == nullptr) {
      APP_LOGE(kTag, "malloc newqelem failed:%s\n", std::strerror(ENOMEM));
      drain(&queue->free_head, nullptr);
      pthread_mutex_destroy(&queue->mutex);
      delete queue;
      return nullptr;
    }
    list_append(&queue->free_head, e);
  }
  return queue;
}

int mqueue_destory(MQueue* queue) {
  if (queue == nullptr) return -1;
  {
    // The inner scope unlocks the mutex before it is destroyed. The release callback runs under
    // this lock, so it must not call back into the queue.
    QueueLock lock(queue);
    int queued = drain(&queue->queued_head, queue->release);
    if (queued > 0) APP_LOGW(kTag, "Be careful! free [%d] valid QElems\n", queued);
    // Free elements hold a null item, and release is called for them too, so the callback has to
    // accept null.
    int free_count = drain(&queue->free_head, queue->release);
    if (queued + free_count != queue->count)
      APP_LOGE(kTag, "fatal error! OSAL queue elem number [%d]+[%d]!=[%d]\n", queued, free_count,
               queue->count);
  }
  int ret = pthread_mutex_destroy(&queue->mutex);
  delete queue;
  return ret;
}

int mqueue_put(MQueue* queue, void* item) {
  if (queue == nullptr) return -1;
  QueueLock lock(queue);
  // On a full queue the item is not taken over; the caller still owns it and has to free it.
  if (list_empty(&queue->free_head)) return -1;
  MQueueElem* e = queue->free_head.next;
  list_unlink(e);
  e->item = item;
  list_append(&queue->queued_head, e);
  return 0;
}

void* mqueue_get(MQueue* queue) {
  if (queue == nullptr) return nullptr;
  QueueLock lock(queue);
  // Null means empty here, but a null item put into the queue comes back the same way.
  if (list_empty(&queue->queued_head)) return nullptr;
  MQueueElem* e = queue->queued_head.next;
  list_unlink(e);
  void* item = e->item;
  // Clearing the item keeps mqueue_destory from releasing a pointer that now belongs to the
  // caller.
  e->item = nullptr;
  list_append(&queue->free_head, e);
  return item;
}

int mqueue_count(MQueue* queue) {
  if (queue == nullptr) return -1;
  QueueLock lock(queue);
  int n = 0;
  for (const MQueueElem* e = queue->queued_head.next; e != &queue->queued_head; e = e->next) ++n;
  return n;
}

// The data block and the record are freed separately, so both must come from malloc or its
// relatives.
void mqueue_frame_free(void* record) {
  if (record == nullptr) return;
  auto* frame = static_cast<MQueueFrame*>(record);
  std::free(frame->data);
  std::free(frame);
}

void mqueue_item_free(void* item) { std::free(item); }
