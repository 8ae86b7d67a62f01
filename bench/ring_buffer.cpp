// Frame ring buffer throughput: one writer appends a 1080p25-like stream
// (2 Mbit/s, a key frame every 50 frames) as fast as the slowest of fifteen
// readers lets it, each reader copying out every frame it gets. The writer
// stays at most half the ring ahead of the slowest reader, so no
// reader is ever moved forward and every one of them sees every frame.
// Prints one JSON line per figure: per reader frames and bytes delivered,
// the delivered bytes per second of all readers, and a plain memcpy of the
// same bytes (what the copies cost at best).
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kavo_ipc_ring_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChannel = 0;
constexpr uint32_t kBitrateKbps = 2048;
constexpr uint32_t kFps = 25;
constexpr uint32_t kSeconds = 10;
constexpr int kFrames = 20000;
constexpr uint32_t kMaxLead = kFps * kSeconds / 2;  // frames the writer may run ahead
constexpr uint32_t kReaders[] = {0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 2, 3, 4};
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

// Waiting without a system call first: a yield per poll costs more than
// the copy being waited for (on a virtual machine, a lot more).
void backoff(int* spins) {
  if (++*spins < 200) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  *spins = 0;
  std::this_thread::yield();
}

uint32_t frame_size(int i) { return i % 50 == 0 ? 60000u : 8000u + static_cast<uint32_t>(i % 7) * 200u; }

double cpu_seconds() {
  rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void print(const char* name, double value, const char* unit) {
  std::printf("{\"bench\":\"ring_buffer\",\"figure\":\"%s\",\"value\":%.3f,\"unit\":\"%s\"}\n", name,
              value, unit);
}

struct Reader {
  uint32_t user = 0;
  std::atomic<uint32_t> seq{0};  // seqNo of the last frame copied out
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;  // frames the ring buffer moved this reader past
};

void read_loop(Reader* r, const std::atomic<bool>* done) {
  char name[16];
  std::snprintf(name, sizeof(name), "rb_reader%u", r->user);
  pthread_setname_np(pthread_self(), name);
  std::vector<uint8_t> copy(64 * 1024);
  uint32_t last = 0;
  int spins = 0;
  for (;;) {
    ring_buffer_node_t* n = kavo_ipc_ring_buffer_get_video_frame(kChannel, r->user, 0);
    if (n == nullptr) {
      if (done->load(std::memory_order_acquire) && r->seq.load() == static_cast<uint32_t>(kFrames)) break;
      backoff(&spins);
      continue;
    }
    std::memcpy(copy.data(), n->data, n->size);
    if (last != 0 && n->seqNo != last + 1) r->skipped += n->seqNo - last - 1;
    last = n->seqNo;
    ++r->frames;
    r->bytes += n->size;
    r->seq.store(n->seqNo, std::memory_order_release);
  }
}

uint32_t slowest(const std::vector<std::unique_ptr<Reader>>& readers) {
  uint32_t low = UINT32_MAX;
  for (const auto& r : readers) low = std::min(low, r->seq.load(std::memory_order_acquire));
  return low;
}

}  // namespace

int main() {
  if (kavo_ipc_ring_buffer_init(kChannel, kBitrateKbps, kFps, kSeconds, nullptr) != 0) {
    std::fprintf(stderr, "ring buffer init failed\n");
    return 1;
  }
  std::vector<uint8_t> frame(64 * 1024, 0x5a);
  std::atomic<bool> done{false};

  // The first frame is a key frame: every reader starts on it once it exists.
  kavo_ipc_ring_buffer_append_data(kChannel, frame.data(), frame_size(0), E_VIDEO_I_FRAME, 0);
  uint64_t written = frame_size(0);

  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::thread> threads;
  for (uint32_t user : kReaders) {
    readers.push_back(std::make_unique<Reader>());
    readers.back()->user = user;
  }
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  for (auto& r : readers) threads.emplace_back(read_loop, r.get(), &done);

  int spins = 0;
  while (slowest(readers) == 0) backoff(&spins);  // all readers on the first frame
  for (int i = 1; i < kFrames; ++i) {
    // seqNo of frame i is i + 1; stay within kMaxLead of the slowest reader.
    while (static_cast<uint32_t>(i) + 1 > slowest(readers) + kMaxLead) backoff(&spins);
    uint32_t size = frame_size(i);
    media_frame_type_t type = i % 50 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    kavo_ipc_ring_buffer_append_data(kChannel, frame.data(), size, type, static_cast<uint64_t>(i) * 40000);
    written += size;
  }
  done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;

  // The same bytes moved by plain memcpy: one write and one copy per reader.
  std::vector<uint8_t> dst(64 * 1024);
  auto m0 = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    for (size_t r = 0; r <= kReaderCount; ++r) std::memcpy(dst.data(), frame.data(), frame_size(i));
  }
  double msecs = std::chrono::duration<double>(Clock::now() - m0).count();

  uint64_t delivered = 0;
  for (const auto& r : readers) {
    std::printf("{\"bench\":\"ring_buffer\",\"figure\":\"reader\",\"user\":%u,\"frames\":%llu,\"bytes\":%llu,"
                "\"skipped\":%llu}\n",
                r->user, static_cast<unsigned long long>(r->frames), static_cast<unsigned long long>(r->bytes),
                static_cast<unsigned long long>(r->skipped));
    delivered += r->bytes;
  }
  print("append_frames_per_s", kFrames / secs, "frames/s");
  print("append_mb_per_s", static_cast<double>(written) / secs / 1e6, "MB/s");
  print("delivered_mb_per_s_all_readers", static_cast<double>(delivered) / secs / 1e6, "MB/s");
  print("cpu_per_wall_second", cpu / secs, "cores");
  print("memcpy_mb_per_s_same_bytes", static_cast<double>(written) * (kReaderCount + 1) / msecs / 1e6, "MB/s");
  return 0;
}
