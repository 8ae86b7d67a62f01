// Posting interface of the message loop.
#include "app/msg.h"

#include <memory>
#include <mutex>

namespace {

// Function-local statics are built on first use, so posting works even during another file's
// static initialisation.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<MessageSink>& sink_slot() {
  static std::shared_ptr<MessageSink> sink;
  return sink;
}

}  // namespace

void Message_sink_set(MessageSink sink) {
  std::shared_ptr<MessageSink> next;
  if (sink) next = std::make_shared<MessageSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink_slot() = std::move(next);
}

int Message_send(int type, int p1, int p2, int p3) {
  std::shared_ptr<MessageSink> sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    // The copy keeps a sink alive while it runs, even if it is replaced meanwhile, and lets it run
    // without the lock.
    sink = sink_slot();
  }
  if (!sink) return -1;
  return (*sink)(type, p1, p2, p3);
}
