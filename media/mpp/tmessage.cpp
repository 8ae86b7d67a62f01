// Component message queue: nodes move between an idle and a valid list and
// are freed only with the queue.
#include "mpp/tmessage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mpp/mpp_time.h"
#include "mpp_log.h"

namespace {

// Passes messages between threads through a queue guarded by one mutex. A put fills an idle node
// and appends it to the valid list; a get takes the oldest, copies it out and returns the node to
// the idle list, so nodes are allocated only when that list runs dry. TMessage_WaitQueueNotEmpty
// sleeps until a message is there but takes none, so message_get follows it.
constexpr int kGrowStep = 8;

struct MessageNode {
  message_list_head link;  // first member: a list link is its node
  message_t msg;
};

// An empty list is a head linked to itself, which spares the add and remove code any null checks.
void list_init(message_list_head* head) { head->prev = head->next = head; }
bool list_empty(const message_list_head* head) { return head->next == head; }

void list_add_tail(message_list_head* head, message_list_head* item) {
  item->prev = head->prev;
  item->next = head;
  head->prev->next = item;
  head->prev = item;
}

// The list must not be empty, or the head itself would be unlinked and returned as an item.
message_list_head* list_pop_front(message_list_head* head) {
  message_list_head* item = head->next;
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->prev = item->next = item;
  return item;
}

MessageNode* node_of(message_list_head* link) { return reinterpret_cast<MessageNode*>(link); }

void free_all_nodes(message_list_head* head) {
  while (!list_empty(head)) std::free(node_of(list_pop_front(head)));
}

// Caller holds the mutex.
int post_locked(message_queue_t* queue, const message_t* msg, bool withData) {
  if (list_empty(&queue->idleList)) {
    MPP_LOGW(" idleMessageList are all used, malloc more!");
    if (TMessageIncreaseIdleMessageList(queue) != 0) return -1;
  }
  // Only peeked at: the node stays idle until the payload is copied, so a failed malloc loses no
  // node.
  MessageNode* node = node_of(queue->idleList.next);
  node->msg.command = msg->command;
  node->msg.para0 = msg->para0;
  node->msg.para1 = msg->para1;
  node->msg.pData = nullptr;
  node->msg.nDataSize = 0;
  // Null data or a negative size still posts the message, just without a payload.
  if (withData && msg->pData != nullptr && msg->nDataSize >= 0) {
    // At least one byte, so that a zero-length payload still arrives as a
    // buffer of its own that the receiver frees.
    size_t bytes = msg->nDataSize > 0 ? static_cast<size_t>(msg->nDataSize) : 1;
    void* copy = std::malloc(bytes);
    if (copy == nullptr) {
      MPP_LOGE(" fatal error! malloc MessageData fail!");
      return -1;
    }
    // Copies the real size, not the rounded-up one: for size 0 one byte is allocated but none is
    // read from the sender.
    std::memcpy(copy, msg->pData, static_cast<size_t>(msg->nDataSize));
    node->msg.pData = copy;
    node->msg.nDataSize = msg->nDataSize;
  }
  list_add_tail(&queue->validList, list_pop_front(&queue->idleList));
  queue->count++;
  // The flag is read and set under the mutex, so a waiter is either seen here or finds the message
  // before it sleeps.
  if (queue->waiting) pthread_cond_signal(&queue->cond);
  return 0;
}

}  // namespace

// Takes no lock itself: the caller holds the mutex or the queue is not yet shared. After a failure
// the nodes already added stay in the idle list.
int TMessageIncreaseIdleMessageList(message_queue_t* queue) {
  for (int i = 0; i < kGrowStep; ++i) {
    auto* node = static_cast<MessageNode*>(std::calloc(1, sizeof(MessageNode)));
    if (node == nullptr) {
      MPP_LOGE(" fatal error! malloc fail");
      return -1;
    }
    list_add_tail(&queue->idleList, &node->link);
  }
  return 0;
}

int message_create(message_queue_t* queue) {
  if (pthread_mutex_init(&queue->mutex, nullptr) != 0) {
    MPP_LOGE("fatal error! pthread mutex init fail");
    return -1;
  }
  // The timed wait computes a monotonic deadline, so the condition must use that clock.
  int ret = BRX_CondInitMonotonic(&queue->cond);
  if (ret != 0) {
    MPP_LOGE("fatal error! pthread cond init fail[%d]", ret);
    pthread_mutex_destroy(&queue->mutex);
    return -1;
  }
  list_init(&queue->idleList);
  list_init(&queue->validList);
  queue->waiting = 0;
  queue->count = 0;
  if (TMessageIncreaseIdleMessageList(queue) != 0) {
    free_all_nodes(&queue->idleList);
    pthread_cond_destroy(&queue->cond);
    pthread_mutex_destroy(&queue->mutex);
    return -1;
  }
  return 0;
}

// No other thread may still use or wait on the queue. Payloads nobody fetched are freed here.
int message_destroy(message_queue_t* queue) {
  pthread_mutex_lock(&queue->mutex);
  while (!list_empty(&queue->validList)) {
    MessageNode* node = node_of(list_pop_front(&queue->validList));
    std::free(node->msg.pData);
    node->msg.pData = nullptr;
    queue->count--;
    list_add_tail(&queue->idleList, &node->link);
  }
  if (queue->count != 0) MPP_LOGE(" fatal error! msg count[%d]!=0", queue->count);
  free_all_nodes(&queue->idleList);
  pthread_mutex_unlock(&queue->mutex);
  pthread_cond_destroy(&queue->cond);
  pthread_mutex_destroy(&queue->mutex);
  return 0;
}

// Does not block; an empty queue gives -1 and leaves out untouched.
int message_get(message_queue_t* queue, message_t* out) {
  pthread_mutex_lock(&queue->mutex);
  if (list_empty(&queue->validList)) {
    pthread_mutex_unlock(&queue->mutex);
    return -1;
  }
  MessageNode* node = node_of(list_pop_front(&queue->validList));
  *out = node->msg;
  node->msg.pData = nullptr;  // now owned by the receiver
  node->msg.nDataSize = 0;
  list_add_tail(&queue->idleList, &node->link);
  queue->count--;
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

// Sends the command and parameters only; a pData in msg is not passed on.
int message_put(message_queue_t* queue, const message_t* msg) {
  pthread_mutex_lock(&queue->mutex);
  int ret = post_locked(queue, msg, false);
  pthread_mutex_unlock(&queue->mutex);
  return ret;
}

int putMessageWithData(message_queue_t* queue, const message_t* msg) {
  pthread_mutex_lock(&queue->mutex);
  int ret = post_locked(queue, msg, true);
  pthread_mutex_unlock(&queue->mutex);
  return ret;
}

int message_count(message_queue_t* queue) {
  pthread_mutex_lock(&queue->mutex);
  int count = queue->count;
  pthread_mutex_unlock(&queue->mutex);
  return count;
}

int TMessage_WaitQueueNotEmpty(message_queue_t* queue, unsigned int ms) {
  pthread_mutex_lock(&queue->mutex);
  queue->waiting = 1;
  // Zero means no time limit, and the loop absorbs spurious wakeups.
  if (ms == 0) {
    while (list_empty(&queue->validList)) pthread_cond_wait(&queue->cond, &queue->mutex);
  } else if (list_empty(&queue->validList)) {
    // A single wait that may end early, so the result can be 0 before ms has passed.
    int ret = BRX_CondTimedWaitMs(&queue->cond, &queue->mutex, ms);
    if (ret != 0 && ret != ETIMEDOUT) MPP_LOGE(" fatal error! pthread cond timeout np[%d]", ret);
  }
  queue->waiting = 0;
  int count = queue->count;
  pthread_mutex_unlock(&queue->mutex);
  return count;
}
