// Component message queue: channel APIs and other threads post commands to
// a component's worker thread, which takes them without blocking and waits
// for the next one with a bounded, monotonic wait. Payloads are copied at
// post time; the receiver frees a received payload with free(). One
// consumer, any number of producers.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef struct message_t {
  int32_t command;  // 0-4 component commands, 5 stop, larger: private
  int32_t para0;
  int32_t para1;
  void* pData;  // payload, NULL when none
  int32_t nDataSize;
} message_t;

// Link of the queue's circular doubly linked lists.
typedef struct message_list_head {
  struct message_list_head* prev;
  struct message_list_head* next;
} message_list_head;

typedef struct message_queue_t {
  message_list_head idleList;
  message_list_head validList;
  int32_t count;  // messages in validList
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // bound to the monotonic clock
  int32_t waiting;      // the owner thread waits for a message
} message_queue_t;

int message_create(message_queue_t* queue);
int message_destroy(message_queue_t* queue);
// Oldest message, without blocking; -1 when empty.
int message_get(message_queue_t* queue, message_t* out);
// Posts command, para0 and para1; the payload fields are ignored.
int message_put(message_queue_t* queue, const message_t* msg);
// Posts with a copy of the payload (pData set and nDataSize >= 0).
int putMessageWithData(message_queue_t* queue, const message_t* msg);
int message_count(message_queue_t* queue);
// Waits for a message: 0 ms without a time limit, else at most once for
// that long; returns the number of queued messages (0 after a time-out).
int TMessage_WaitQueueNotEmpty(message_queue_t* queue, unsigned int ms);
// Adds 8 idle nodes (the caller holds the queue's mutex).
int TMessageIncreaseIdleMessageList(message_queue_t* queue);
