// MQueue: a bounded first-in-first-out queue of pointers with a fixed pool
// of elements made up front and its own mutex. Putting never allocates, so a
// full queue refuses the item; no call waits for items or space. Used by the
// application services to pass frames and results between threads (the
// media recorder's stream queue, the motion and QR-code queues).
#pragma once

#include <pthread.h>

// One element of the pool: the item and its list links. An element is on
// exactly one of the queue's two lists; a free element's item is null.
struct MQueueElem {
  void* item;
  MQueueElem* prev;
  MQueueElem* next;
};

using MQueueRelease = void (*)(void* item);

struct MQueue {
  MQueueElem free_head;    // circular list of free elements (sentinel)
  MQueueElem queued_head;  // circular list of queued elements, oldest first
  pthread_mutex_t mutex;
  MQueueRelease release;   // called for every element at destruction; may be null
  int count;               // pool size
};

// A queue with `count` free elements, or null.
MQueue* mqueue_create(MQueueRelease release, int count);
// Releases every element's item (queued items and the nulls of free ones)
// and frees the queue: 0 (the mutex destruction's result), -1 for null.
int mqueue_destory(MQueue* queue);
// 0 when queued, -1 when the queue is full or null.
int mqueue_put(MQueue* queue, void* item);
// The oldest item, or null when empty or null.
void* mqueue_get(MQueue* queue);
// Items queued, -1 for null.
int mqueue_count(MQueue* queue);

// Frame record of the media recorder's stream queue: a record allocated with
// malloc whose first member is its malloc'ed data buffer (the recorder's own
// frame copies begin with this layout).
struct MQueueFrame {
  void* data;
  int size;
};
// Release callbacks: the frame's data buffer and then the record; a plain
// item. Null does nothing.
void mqueue_frame_free(void* record);
void mqueue_item_free(void* item);
