// AIO debug counters of the ALSA interface, mirrored into the debugfs node
// "<debugfs mount>/mpp/morla-aio" as "index value" lines. The mount table
// is read in code and each counter is written with open/write: no shell.
#define AUDIO_LOG_SOURCE "alsa_interface"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "alsa_log.h"
#include "audio/alsa_interface.h"
#include "board/mount_table.h"
#include "board/path.h"

namespace {

// Process-wide counter state; one mutex serialises every update.
struct AioDebug {
  std::mutex mutex;
  uint32_t marks = 0;
  uint32_t calls = 0;
  std::string node;  // board path of the node
  int values[16] = {};
  bool capture_open = false;
  bool playback_open = false;
};

AioDebug& dbg() {
  static AioDebug d;
  return d;
}

// Board path of the first debugfs mount point in the mount table, or "".
std::string find_debugfs() {
  std::vector<MountEntry> table;
  if (!mount_table_read(board_path("/proc/mounts"), MountTableFormat::kMounts, &table)) return {};
  for (const MountEntry& e : table)
    if (e.fstype == "debugfs") return e.mount_point;
  return {};
}

void write_counter(const std::string& host_path, int index, int value) {
  // Non-blocking so that a node nobody reads (a FIFO in tests) never stalls
  // the capture or playback thread.
  int fd = open(host_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char line[32];
  int n = std::snprintf(line, sizeof(line), "%x %d\n", index, value);
  ssize_t w = write(fd, line, static_cast<size_t>(n));
  (void)w;
  close(fd);
}

int update_locked(AioDebug& d) {
  if (d.marks == 0) return 0;
  uint32_t call = d.calls++;
  if (call % 100 == 0) {
    std::string dir = find_debugfs();
    if (!dir.empty()) {
      while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\n')) dir.pop_back();
      d.node = dir + "/mpp/morla-aio";
    }
  }
  if (d.node.empty()) return -1;
  std::string host = board_path(d.node);
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return -1;
  static const int kOrder[] = {0x1, 0x5, 0x6, 0x7, 0x9, 0xd, 0xe, 0xf};
  for (int index : kOrder) {
    if (d.marks & (1u << index)) {
      d.marks &= ~(1u << index);
      write_counter(host, index, d.values[index]);
    }
  }
  d.marks = 0;
  return 0;
}

}  // namespace

void aioDebugSetChnCount(int isPlayback, int count) {
  AioDebug& d = dbg();
  std::lock_guard<std::mutex> lock(d.mutex);
  int index = isPlayback ? 0x9 : 0x1;
  d.values[index] = count;
  d.marks |= 1u << index;
}

void aioDebugSetPcmOpen(int pcmFlag, int channels) {
  AioDebug& d = dbg();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (pcmFlag) {
    d.values[0xd] = channels;
    d.playback_open = true;
    d.marks |= 0xFD00;
  } else {
    d.values[0x5] = channels;
    d.capture_open = true;
    d.marks |= 0xFD;
  }
}

void aioDebugSetVolume(int value) {
  AioDebug& d = dbg();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.values[0xf] = value;
  if (d.playback_open) d.marks |= 1u << 0xf;
}

void aioDebugResetPcm(int pcmFlag) {
  AioDebug& d = dbg();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (pcmFlag) {
    d.values[0x9] = d.values[0xd] = d.values[0xe] = d.values[0xf] = 0;
    d.playback_open = false;
    d.marks |= 0xFF00;
  } else {
    d.values[0x1] = d.values[0x5] = d.values[0x6] = d.values[0x7] = 0;
    d.capture_open = false;
    d.marks |= 0xFF;
  }
  update_locked(d);
}

int aioDebugUpdate(void) {
  AioDebug& d = dbg();
  std::lock_guard<std::mutex> lock(d.mutex);
  return update_locked(d);
}
