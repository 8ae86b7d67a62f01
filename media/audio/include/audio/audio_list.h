// Intrusive circular doubly linked list of the audio pipeline: the device
// layer's channel lists and the PCM buffer manager's frame lists.
#pragma once

struct AudioListHead {
  AudioListHead* next;
  AudioListHead* prev;
};

namespace aio_list {

inline void list_init(AudioListHead* h) { h->next = h->prev = h; }
inline bool list_empty(const AudioListHead* h) { return h->next == h; }
inline void list_append(AudioListHead* h, AudioListHead* n) {
  n->prev = h->prev;
  n->next = h;
  h->prev->next = n;
  h->prev = n;
}
inline void list_unlink(AudioListHead* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}
inline int list_count(const AudioListHead* h) {
  int c = 0;
  for (const AudioListHead* p = h->next; p != h; p = p->next) ++c;
  return c;
}

}  // namespace aio_list
