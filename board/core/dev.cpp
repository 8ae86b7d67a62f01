// Device access seam: dispatches device nodes to the in-process models of
// the simulated board, and everything else to the host file system under the
// board root.
#include "board/dev.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "board/path.h"

namespace board {
namespace {

// Calls on a path or descriptor are routed to a model if one is registered, and otherwise to the
// host. Opening a registered path runs its factory and files the model under its eventfd number,
// which the program then uses as an ordinary descriptor. Read, write, ioctl and mmap look that
// number up again. One mutex guards all the tables and is released before a model's own operations
// run.
struct Tables {
  std::mutex mutex;
  std::map<std::string, SimDeviceFactory> factories;
  std::map<int, std::shared_ptr<SimDevice>> open;
  std::map<void*, std::weak_ptr<SimDevice>> mappings;
  // Device number of each path ever registered. A path keeps its number when
  // it is unregistered and registered again, so a node looks the same to
  // stat() for the whole process.
  std::map<std::string, dev_t> rdevs;
  unsigned next_minor = 0;
};

Tables& tables() {
  static Tables* t = new Tables();  // outlives static destructors of models
  return *t;
}

// Returns a shared reference, so a model in the middle of a call survives a board_close from
// another thread.
std::shared_ptr<SimDevice> lookup(int fd) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.open.find(fd);
  return it == t.open.end() ? nullptr : it->second;
}

// Copies the factory out so that it can run without the lock; a null out just asks whether the
// path is registered.
bool lookup_factory(const std::string& path, SimDeviceFactory* out) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.factories.find(path);
  if (it == t.factories.end()) return false;
  if (out) *out = it->second;
  return true;
}

}  // namespace

SimDevice::~SimDevice() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

int SimDevice::ioctl(unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

ssize_t SimDevice::read(void*, size_t) {
  errno = EINVAL;
  return -1;
}

ssize_t SimDevice::write(const void*, size_t) {
  errno = EINVAL;
  return -1;
}

void* SimDevice::mmap(void*, size_t, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

int SimDevice::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

// Created on first need. Being non-blocking, it lets clear_ready return at once when nothing is
// pending.
int SimDevice::host_fd() {
  if (event_fd_ < 0) event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return event_fd_;
}

// Adds 1 to the eventfd counter, which makes the descriptor readable for poll and select.
void SimDevice::signal_ready() {
  uint64_t one = 1;
  ssize_t n = ::write(host_fd(), &one, sizeof one);
  (void)n;
}

// One read takes the whole count back to zero, however many signals had piled up.
void SimDevice::clear_ready() {
  uint64_t value = 0;
  ssize_t n = ::read(host_fd(), &value, sizeof value);
  (void)n;
}

namespace {

// Numbers handed out to paths whose model names none: majors 240..254 (the
// experimental range), 256 minors each, in order of first registration.
constexpr unsigned kFirstMajor = 240;
constexpr unsigned kLastMajor = 254;

// Number 300 gives major 240 + 1 = 241 and minor 300 - 256 = 44. The caller must hold the mutex,
// since next_minor is a plain counter.
dev_t assign_rdev(Tables& t) {
  const unsigned n = t.next_minor++;
  const unsigned major = kFirstMajor + (n / 256) % (kLastMajor - kFirstMajor + 1);
  return makedev(major, n % 256);
}

}  // namespace

bool register_device(const std::string& path, SimDeviceFactory factory) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.factories[path] = std::move(factory);
  if (t.rdevs.find(path) == t.rdevs.end()) t.rdevs[path] = assign_rdev(t);
  return true;
}

// The number given here replaces one the path already had, unlike the overload above.
bool register_device(const std::string& path, SimDeviceFactory factory, dev_t rdev) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.factories[path] = std::move(factory);
  t.rdevs[path] = rdev;
  return true;
}

bool device_rdev(const std::string& path, dev_t* rdev) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Entries in rdevs outlive unregistering, so the factory table decides whether the device exists
  // now.
  if (t.factories.find(path) == t.factories.end()) return false;
  auto it = t.rdevs.find(path);
  if (it == t.rdevs.end()) return false;
  if (rdev) *rdev = it->second;
  return true;
}

// Stops new opens only; descriptors already open keep their model through the open table.
bool unregister_device(const std::string& path) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.factories.erase(path) > 0;
}

bool has_device(const std::string& path) { return lookup_factory(path, nullptr); }

// The plain pointer holds no reference, so it is good only while the descriptor stays open or
// something else keeps the model alive.
SimDevice* device_for_fd(int fd) { return lookup(fd).get(); }

}  // namespace board

using board::SimDevice;

int board_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  board::SimDeviceFactory factory;
  // Devices are matched on the path as the program wrote it; board_path applies only to host
  // files.
  if (!board::lookup_factory(path, &factory)) {
    std::string host = board_path(path);
    return ::open(host.c_str(), flags | O_CLOEXEC, mode);
  }
  // Preset for a factory that returns null without giving a reason.
  int err = ENODEV;
  std::unique_ptr<SimDevice> dev = factory(path, flags, &err);
  if (!dev) {
    errno = err;
    return -1;
  }
  int fd = dev->host_fd();
  if (fd < 0) return -1;
  board::Tables& t = board::tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.open[fd] = std::shared_ptr<SimDevice>(std::move(dev));
  return fd;
}

int board_close(int fd) {
  std::shared_ptr<SimDevice> dev;
  {
    board::Tables& t = board::tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.open.find(fd);
    if (it != t.open.end()) {
      // Moved out of the table so that the model's destructor, if this was the last reference,
      // runs after the lock is released.
      dev = std::move(it->second);
      t.open.erase(it);
    }
  }
  if (dev) return 0;  // the model closes its descriptor when the last user lets go
  return ::close(fd);
}

int board_ioctl(int fd, unsigned long request, void* arg) {
  if (auto dev = board::lookup(fd)) return dev->ioctl(request, arg);
  return ::ioctl(fd, request, arg);
}

ssize_t board_read(int fd, void* buf, size_t len) {
  if (auto dev = board::lookup(fd)) return dev->read(buf, len);
  return ::read(fd, buf, len);
}

ssize_t board_write(int fd, const void* buf, size_t len) {
  if (auto dev = board::lookup(fd)) return dev->write(buf, len);
  return ::write(fd, buf, len);
}

void* board_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  auto dev = board::lookup(fd);
  if (!dev) return ::mmap(addr, length, prot, flags, fd, offset);
  void* p = dev->mmap(addr, length, prot, flags, offset);
  if (p != MAP_FAILED) {
    board::Tables& t = board::tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Held as a weak reference: a mapping left behind does not keep a closed model alive.
    t.mappings[p] = dev;
  }
  return p;
}

int board_munmap(void* addr, size_t length) {
  std::shared_ptr<SimDevice> dev;
  {
    board::Tables& t = board::tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.mappings.find(addr);
    if (it != t.mappings.end()) {
      // Yields null if the model has gone, and the range is then unmapped by the plain host call.
      dev = it->second.lock();
      t.mappings.erase(it);
    }
  }
  if (dev) return dev->munmap(addr, length);
  return ::munmap(addr, length);
}

int board_stat(const char* path, struct stat* st) {
  if (path == nullptr || st == nullptr) {
    errno = EFAULT;
    return -1;
  }
  dev_t rdev = 0;
  if (board::device_rdev(path, &rdev)) {
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    // Lets a program that checks major and minor numbers see a character device although no such
    // node exists on the host.
    st->st_rdev = rdev;
    st->st_nlink = 1;
    return 0;
  }
  return ::stat(board_path(path).c_str(), st);
}

int board_access(const char* path, int mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // A registered device grants every access mode, as there is no host file to ask.
  if (board::has_device(path)) return 0;
  return ::access(board_path(path).c_str(), mode);
}
