// Frame ring buffer throughput: one writer appends a 1080p25-like stream
// (2 Mbit/s, a key frame every 50 frames) as fast as it can while fifteen
// readers copy out every frame they get. Prints one JSON line per figure,
// next to a plain memcpy of the same bytes (what the copies cost at best).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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
constexpr uint32_t kReaders[] = {0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 2, 3, 4};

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

}  // namespace

int main() {
  if (kavo_ipc_ring_buffer_init(kChannel, kBitrateKbps, kFps, kSeconds, nullptr) != 0) {
    std::fprintf(stderr, "ring buffer init failed\n");
    return 1;
  }
  std::vector<uint8_t> frame(64 * 1024, 0x5a);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> read_frames{0}, read_bytes{0};

  std::vector<std::thread> readers;
  for (uint32_t user : kReaders) {
    readers.emplace_back([&, user] {
      std::vector<uint8_t> copy(64 * 1024);
      uint64_t frames = 0, bytes = 0;
      while (!done.load(std::memory_order_relaxed)) {
        ring_buffer_node_t* n = kavo_ipc_ring_buffer_get_video_frame(kChannel, user, 0);
        if (n == nullptr) continue;
        std::memcpy(copy.data(), n->data, n->size);
        ++frames;
        bytes += n->size;
      }
      read_frames += frames;
      read_bytes += bytes;
    });
  }

  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  uint64_t written = 0;
  for (int i = 0; i < kFrames; ++i) {
    uint32_t size = frame_size(i);
    media_frame_type_t type = i % 50 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    kavo_ipc_ring_buffer_append_data(kChannel, frame.data(), size, type, static_cast<uint64_t>(i) * 40000);
    written += size;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  for (auto& t : readers) t.join();
  double cpu = cpu_seconds() - cpu0;

  // The same bytes moved by plain memcpy: one write and one copy per reader.
  std::vector<uint8_t> dst(64 * 1024);
  auto m0 = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    for (size_t r = 0; r <= std::size(kReaders); ++r) std::memcpy(dst.data(), frame.data(), frame_size(i));
  }
  double msecs = std::chrono::duration<double>(Clock::now() - m0).count();

  print("append_frames_per_s", kFrames / secs, "frames/s");
  print("append_mb_per_s", static_cast<double>(written) / secs / 1e6, "MB/s");
  print("read_frames_per_s_all_readers", static_cast<double>(read_frames) / secs, "frames/s");
  print("read_mb_per_s_all_readers", static_cast<double>(read_bytes) / secs / 1e6, "MB/s");
  print("cpu_per_wall_second", cpu / secs, "cores");
  print("memcpy_mb_per_s_same_bytes",
        static_cast<double>(written) * (std::size(kReaders) + 1) / msecs / 1e6, "MB/s");
  return 0;
}
