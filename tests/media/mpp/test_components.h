// Two small components for the framework tests: "test.source" with one
// video output port and "test.sink" with one video input port ("test.vipp"
// is the source with its port numbered as a capture channel's output). Both run a
// worker thread over a message queue, follow the state-set rules of every
// media component and answer the tunnel request protocol.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "mpp/mm_component.h"
#include "mpp/tsemaphore.h"

constexpr const char* kTestSourceName = "test.source";
constexpr const char* kTestSinkName = "test.sink";
constexpr const char* kTestVippName = "test.vipp";
constexpr uint32_t kTestPort = 0;
constexpr uint32_t kTestVippPort = 2;
constexpr uint32_t kSourceSupplier = 1;  // what the source offers for its port
constexpr uint32_t kSinkSupplier = 2;    // what the sink insists on

// Registers both test components (idempotent) with the registry.
void register_test_components();

// Components alive right now (init minus deinit).
int test_components_alive();

// Records the events of one channel, as a channel API would, and raises the
// channel semaphore on command complete and on the already-in-state error.
struct EventLog {
  struct Event {
    COMP_EVENTTYPE event;
    uint32_t data1, data2;
  };
  EventLog();
  ~EventLog();
  std::vector<Event> events();
  // Waits for the next completion (semaphore); false after 1 s.
  bool wait_done();
  static COMP_CALLBACKTYPE callbacks;

  std::mutex mutex;
  std::vector<Event> list;
  brx_sem_t done;
};
