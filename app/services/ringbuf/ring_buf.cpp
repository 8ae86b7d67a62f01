// Fixed-size byte ring with one lock per ring.
#include "ringbuf/ring_buf.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

// Keeps bytes in one heap block used as a circle, with a read and a write pointer that wrap at its
// end and two counters that tell how full it is. A write or read holds the mutex while it copies
// in at most two pieces, moves its own pointer and shifts the same amount between the counters, so
// data_len plus free_len equals capacity whenever the mutex is free. Equal pointers mean either
// empty or full, and only the counters tell which.
struct RingBufMan {
  std::mutex mutex;
  std::unique_ptr<unsigned char[]> buffer;
  int size = 0;
  int capacity = 0;
  unsigned char* read_ptr = nullptr;
  unsigned char* write_ptr = nullptr;
  // Atomic so that the lock-free query reads a whole word.
  std::atomic<int> data_len{0};
  std::atomic<int> free_len{0};
};

namespace {

// The ring depends on nothing, so it writes its own log lines.
__attribute__((format(printf, 1, 2))) void ring_log(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  // The print below adds its own newline, so those at the end of the message are stripped first.
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  std::fprintf(stderr, "[ring_buf] %s\n", text);
}

// Needs n <= capacity, which both callers ensure, so one subtraction is enough. Landing exactly on
// the end wraps to the start, so a pointer never rests past the last byte.
unsigned char* advance(RingBufMan* ring, unsigned char* p, int n) {
  p += n;
  if (p >= ring->buffer.get() + ring->capacity) p -= ring->capacity;
  return p;
}

}  // namespace

RingBufMan* ring_buf_create(int size) {
  if (size <= 0) {
    ring_log("check fail:size > 0 - error: %#x\n", static_cast<unsigned>(size));
    return nullptr;
  }
  // Owned here until the release at the end, so a failed buffer allocation frees the ring too.
  std::unique_ptr<RingBufMan> ring(new (std::nothrow) RingBufMan);
  if (!ring) {
    ring_log("check fail:buf_man - error: %#x\n", 0u);
    return nullptr;
  }
  ring->buffer.reset(new (std::nothrow) unsigned char[size]);
  if (!ring->buffer) {
    ring_log("Reques %d size memory fail.\n", size);
    return nullptr;
  }
  std::memset(ring->buffer.get(), 0, static_cast<size_t>(size));
  ring->size = size;
  ring->capacity = size;
  ring->read_ptr = ring->write_ptr = ring->buffer.get();
  ring->data_len = 0;
  ring->free_len = size;
  return ring.release();
}

int ring_buf_destroy(RingBufMan* ring) {
  if (ring == nullptr) {
    ring_log("Ring buffer parameter is invalid when destroy it!");
    return -1;
  }
  delete ring;
  return 0;
}

int ring_buf_write(RingBufMan* ring, const void* src, int length) {
  if (ring == nullptr || src == nullptr || length <= 0) {
    ring_log("No data need be write!");
    return -1;
  }
  std::lock_guard<std::mutex> lock(ring->mutex);
  const int free_len = ring->free_len;
  if (free_len == 0) return 0;
  const int n = length < free_len ? length : free_len;
  const int to_end = static_cast<int>(ring->buffer.get() + ring->capacity - ring->write_ptr);
  const int first = n < to_end ? n : to_end;
  const auto* in = static_cast<const unsigned char*>(src);
  std::memcpy(ring->write_ptr, in, static_cast<size_t>(first));
  // The rest goes to the start of the block. With capacity 8, write offset 6 and n = 5, two bytes
  // fill offsets 6 and 7, three go to 0 to 2, and the new offset is 3.
  if (n > first) std::memcpy(ring->buffer.get(), in + first, static_cast<size_t>(n - first));
  ring->write_ptr = advance(ring, ring->write_ptr, n);
  // A query that falls between these two updates can see a sum above capacity.
  ring->data_len += n;
  ring->free_len -= n;
  return n;
}

int ring_buf_read(RingBufMan* ring, void* dst, int length) {
  if (ring == nullptr || dst == nullptr || length <= 0) {
    ring_log("No data need be read!");
    return 0;
  }
  std::lock_guard<std::mutex> lock(ring->mutex);
  const int data_len = ring->data_len;
  if (data_len == 0) return 0;
  const int n = length < data_len ? length : data_len;
  const int to_end = static_cast<int>(ring->buffer.get() + ring->capacity - ring->read_ptr);
  const int first = n < to_end ? n : to_end;
  auto* out = static_cast<unsigned char*>(dst);
  std::memcpy(out, ring->read_ptr, static_cast<size_t>(first));
  if (n > first) std::memcpy(out + first, ring->buffer.get(), static_cast<size_t>(n - first));
  // Bytes already read stay in the block until a later write covers them.
  ring->read_ptr = advance(ring, ring->read_ptr, n);
  ring->data_len -= n;
  ring->free_len += n;
  return n;
}

int ring_buf_query_size(RingBufMan* ring, int kind) {
  if (ring == nullptr) {
    ring_log("buffer manager parameter is invalid!");
    return 0;
  }
  switch (kind) {
    case RING_BUF_DATA_LEN: return ring->data_len;
    case RING_BUF_FREE_LEN: return ring->free_len;
    case RING_BUF_CAPACITY: return ring->capacity;
    default:
      ring_log("Unknown type when query buffer size!");
      return -1;
  }
}
