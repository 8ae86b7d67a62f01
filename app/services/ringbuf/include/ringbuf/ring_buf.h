// RingBufMan: the application's fixed-size byte ring. One producer writes,
// one consumer reads, each from its own thread; neither ever blocks on the
// ring (a write stores what fits, a read returns what is there). Used by
// the capture service, the audio mixer and the audio device layer.
#pragma once

#include <cstddef>

typedef struct RingBufMan RingBufMan;

// Kinds of ring_buf_query_size.
enum RingBufQueryKind {
  RING_BUF_DATA_LEN = 0,
  RING_BUF_FREE_LEN = 1,
  RING_BUF_CAPACITY = 2,
};

// New empty ring of `size` bytes, or NULL (size 0, out of memory).
RingBufMan* ring_buf_create(int size);
// Frees the ring; 0, or -1 for NULL. No thread may use the ring any more.
int ring_buf_destroy(RingBufMan* ring);
// Stores min(length, free length) bytes; the count stored, or -1 for bad
// arguments (NULL ring or source, length <= 0).
int ring_buf_write(RingBufMan* ring, const void* src, int length);
// Takes min(length, data length) bytes; the count read, 0 for bad arguments.
int ring_buf_read(RingBufMan* ring, void* dst, int length);
// Data length (0), free length (1) or capacity (2); -1 for another kind,
// 0 for a NULL ring. Read without the lock: the answer may be stale.
int ring_buf_query_size(RingBufMan* ring, int kind);
