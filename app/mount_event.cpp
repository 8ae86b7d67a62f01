// Event server: uevent thread and mount thread.
#include "app/mount_event.h"

#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <board/mount_table.h>
#include <board/path.h>

#include "app/log.h"
#include "app/msg.h"

#define LOG_TAG "DBG"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)
#define LOGW(...) APP_LOGW(LOG_TAG, __VA_ARGS__)
#define LOGE(...) APP_LOGE(LOG_TAG, __VA_ARGS__)

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr int kCheckAttempts = 100;
constexpr int kCheckIntervalMs = 100;
constexpr int kRecvMax = 1023;

// State of one running server. Both threads use it through a raw pointer, so it may be freed only
// after both are joined. The two running flags also serve as start-up signals: each thread sets
// its own, and another thread waits for it.
struct EventInfo {
  std::atomic<int> uevent_running{0};
  std::thread uevent_thread;
  std::atomic<int> mount_running{0};
  std::thread mount_thread;
  std::mutex mutex;
  std::condition_variable cond;
  unsigned pending = 0;                // requests waiting, bit (1 << request); guarded by mutex
  bool mount_stop = false;             // guarded by mutex
  int sock = -1;
  int stop_fd = -1;
};

std::mutex g_server_mutex;
std::unique_ptr<EventInfo> g_event;

std::mutex g_hook_mutex;
std::function<void(const char*)> g_test_hook;

// The hook is copied under the lock and called outside it, so a hook may block or replace itself
// without deadlock.
void test_point(const char* point) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_test_hook;
  }
  if (hook) hook(point);
}

int Event_socket_open() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  int size = 65536;
  // The forced variant may exceed the system limit but needs privilege; the plain one is the
  // fallback. If both fail, the socket still works with its default buffer.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  struct sockaddr_nl addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = static_cast<__u32>(::getpid());
  // Joins every multicast group; Event_check does the filtering.
  addr.nl_groups = 0xffffffffu;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The process id is taken by another socket of this process: let the
    // kernel pick the port.
    addr.nl_pid = 0;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Waits for one uevent. Its length, 0 for an empty or failed receive, or
// -1 when the server is stopping.
int Event_socket_recv(EventInfo* info, char* buf) {
  // The poll has no timeout, so stop_fd is what lets Event_server_deinit wake a thread that waits
  // for an event.
  struct pollfd fds[2] = {{info->sock, POLLIN, 0}, {info->stop_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The stop is tested before the data, so an event arriving together with it is left unread.
    if (r < 0 || fds[1].revents != 0 || !info->uevent_running) return -1;
    if (fds[0].revents != 0) break;
  }
  // One byte less than the buffer holds, which leaves room for the terminator: 1023 bytes plus the
  // zero fill the 1024. A longer datagram is cut.
  ssize_t n = ::recv(info->sock, buf, kRecvMax, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return static_cast<int>(n);
}

// Pending requests are kept per medium, so a card insertion while a USB
// check runs does not replace the USB request.
void request_mount(EventInfo* info, int request) {
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    // Repeated requests for one medium collapse into a single bit. It is set under the mutex that
    // the mount thread holds when it tests its condition, so the wake-up cannot be lost.
    info->pending |= 1u << request;
    info->cond.notify_one();
  }
  test_point("requested");
}

void event_thread_loop(EventInfo* info) {
  pthread_setname_np(pthread_self(), "uevent thread");
  while (!info->mount_running) ::usleep(1000);
  request_mount(info, MOUNT_REQ_TF);  // a card already mounted at start
  // Releases Event_server_init, which waits for this flag. Were it to return earlier, a quick
  // deinit could clear the flag first and have it set again here.
  info->uevent_running = 1;
  char buf[kRecvMax + 1];
  while (info->uevent_running) {
    int n = Event_socket_recv(info, buf);
    if (n < 0) break;
    // A failed receive, such as an overrun of the socket buffer, costs that event but does not end
    // the thread.
    if (n == 0) continue;
    // A kernel uevent is a row of zero-terminated strings, so the string search sees only the
    // first one, the "action@path" header.
    switch (Event_check(buf)) {
      case EVENT_USB_ADD: request_mount(info, MOUNT_REQ_USB); break;
      // Removals are posted straight from this thread. Insertions take the detour through the
      // mount thread, because the file system appears some time after the device.
      case EVENT_USB_REMOVE: Message_send(2149, 0, 0, 0); break;
      case EVENT_TF_ADD: request_mount(info, MOUNT_REQ_TF); break;
      case EVENT_TF_REMOVE: Message_send(2151, 0, 0, 0); break;
      default: break;
    }
  }
  LOGW("%s exit\n", "event_thread_loop");
}

// Looks for the request's mount point in mountinfo, up to 100 times 100 ms
// apart; posts the mount message when it is listed.
void Check_mount(EventInfo* info, int request) {
  const char* board_mp = request == MOUNT_REQ_USB ? "/mnt/exUDISK" : "/mnt/sdcard";
  const std::string mp = board_path(board_mp);
  // The first attempt skips the wait, so a medium that is already mounted is reported at once. If
  // all attempts fail, the request ends without a message.
  for (int attempt = 0; attempt < kCheckAttempts && info->mount_running; ++attempt) {
    if (attempt > 0) {
      std::unique_lock<std::mutex> lock(info->mutex);
      // Only a stop ends this wait early. A new request wakes the thread too, but the predicate
      // sends it back to sleep, so the request is noticed when the interval is over.
      info->cond.wait_for(lock, std::chrono::milliseconds(kCheckIntervalMs),
                          [info] { return info->mount_stop; });
      if (info->mount_stop) return;
      // A new insertion of the same medium joins this check (with a fresh
      // time limit) instead of reporting the same mount twice.
      if (info->pending & (1u << request)) {
        info->pending &= ~(1u << request);
        // The table read below then counts as attempt 0, so the full 100 reads are available
        // again.
        attempt = 0;
      }
    }
    std::vector<MountEntry> table;
    if (!mount_table_read(kMountInfo, MountTableFormat::kMountInfo, &table)) {
      LOGE("failed to open %s\n", kMountInfo);
      // An unreadable table uses up one attempt instead of ending the check.
      continue;
    }
    if (mount_table_find(table, mp) != nullptr) {
      int type = request == MOUNT_REQ_USB ? 0 : 2;
      LOGW("mount_type=%d:%s\n", type, board_mp);
      Message_send(request == MOUNT_REQ_USB ? 2148 : 2150, 0, 0, 0);
      return;
    }
  }
}

void event_mount_thread_loop(EventInfo* info) {
  pthread_setname_np(pthread_self(), "mount thread");
  // event_thread_loop holds back its first request until this is set, since Check_mount gives up
  // at once while the flag is 0.
  info->mount_running = 1;
  for (;;) {
    int request;
    test_point("mount wait");
    {
      // Wait on the request value itself: a request made before this
      // thread first waits is still seen.
      std::unique_lock<std::mutex> lock(info->mutex);
      info->cond.wait(lock, [info] { return info->mount_stop || info->pending != 0; });
      if (info->mount_stop) break;
      // With both bits set USB goes first; the card's bit stays set and is taken on the next
      // round.
      request = (info->pending & (1u << MOUNT_REQ_USB)) ? MOUNT_REQ_USB : MOUNT_REQ_TF;
      info->pending &= ~(1u << request);
    }
    // Runs without the mutex, so the uevent thread can queue requests during a check that may last
    // about ten seconds.
    Check_mount(info, request);
  }
  LOGW("%s exit\n", "event_mount_thread_loop");
}

void stop_mount_thread(EventInfo* info) {
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    // This flag is never cleared again, and it decides the exit. A thread that is just starting
    // may still set mount_running back to 1, but it sees mount_stop before it takes a request.
    info->mount_stop = true;
    info->mount_running = 0;
    info->cond.notify_all();
  }
  if (info->mount_thread.joinable()) info->mount_thread.join();
}

void close_fds(EventInfo* info) {
  if (info->sock >= 0) ::close(info->sock);
  if (info->stop_fd >= 0) ::close(info->stop_fd);
  info->sock = info->stop_fd = -1;
}

}  // namespace

// Both fragments must occur in the text. Partition events match as well, since a path ending in
// /block/mmcblk0/mmcblk0p1 contains /block/mmcblk0, so one insertion can yield several add
// results.
int Event_check(const char* text) {
  if (text == nullptr) {
    LOGW("check fail:event_buf - error: %#x\n", -1);
    return EVENT_NONE;
  }
  auto has = [text](const char* a, const char* b) {
    return std::strstr(text, a) != nullptr && std::strstr(text, b) != nullptr;
  };
  if (has("/block/sd", "add@/devices/platform/soc/usbc0")) return EVENT_USB_ADD;
  if (has("/block/sd", "remove@/devices/platform/soc/usbc0")) return EVENT_USB_REMOVE;
  if (has("/block/mmcblk0", "add@/devices/platform/soc/sdc0/mmc_host/mmc0")) return EVENT_TF_ADD;
  if (has("/block/mmcblk0", "remove@/devices/platform/soc/sdc0/mmc_host/mmc0"))
    return EVENT_TF_REMOVE;
  return EVENT_NONE;
}

// Returns with both threads running, or with everything undone. The socket is bound before the
// threads start, so events arriving meanwhile wait in its buffer.
int Event_server_init() {
  std::lock_guard<std::mutex> lock(g_server_mutex);
  if (g_event) {
    LOGW("check fail:!event_info - error: %#x\n", -1);
    return -1;
  }
  std::unique_ptr<EventInfo> info(new (std::nothrow) EventInfo);
  if (!info) {
    LOGE("malloc event_info failur!");
    return -12;
  }
  info->sock = Event_socket_open();
  if (info->sock < 0) return -1;
  info->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (info->stop_fd < 0) {
    close_fds(info.get());
    return -1;
  }
  EventInfo* raw = info.get();
  try {
    info->mount_thread = std::thread(event_mount_thread_loop, raw);
  } catch (...) {
    LOGE("event_thread_create fail");
    close_fds(raw);
    return -1;
  }
  try {
    info->uevent_thread = std::thread(event_thread_loop, raw);
  } catch (...) {
    LOGE("event_thread_create fail");
    // The mount thread already uses this record, so it must be joined before the descriptors are
    // closed and the record is freed.
    stop_mount_thread(raw);
    close_fds(raw);
    return -1;
  }
  while (!raw->uevent_running) ::usleep(1000);
  g_event = std::move(info);
  return 0;
}

void Event_test_hook_set(std::function<void(const char* point)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_test_hook = std::move(hook);
}

void Event_server_deinit() {
  std::unique_ptr<EventInfo> info;
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    // Taking the record out under the lock makes a second call find nothing and return.
    info = std::move(g_event);
  }
  if (!info) return;
  // The uevent thread may still queue a request after this; that does no harm, because the record
  // lives until both joins are done.
  stop_mount_thread(info.get());
  info->uevent_running = 0;
  uint64_t one = 1;
  if (::write(info->stop_fd, &one, sizeof(one)) < 0) LOGE("pthread_cancel error");
  if (info->uevent_thread.joinable()) info->uevent_thread.join();
  // Must follow the join, as the uevent thread polls these descriptors until it exits.
  close_fds(info.get());
  LOGW("Event_thread_destory exit");
}
