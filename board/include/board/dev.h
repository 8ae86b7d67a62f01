// Device access seam. The media and device code open the board's device
// nodes ("/dev/birch_dev", "/dev/ion", "/dev/media0", "/dev/videoN",
// "/dev/v4l-subdevN", "/dev/watchdog", "/dev/morla_soc_info") only through
// these calls. In sim builds each open of a modelled node creates an instance
// of an in-process device model; the descriptor handed out is a real kernel
// object (an eventfd for pollable nodes, a memfd for memory), so close(),
// poll() and mmap() of that descriptor keep working. Paths that no model
// claims fall through to the host file (after board_path()).
#pragma once

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

int board_open(const char* path, int flags, mode_t mode = 0);
int board_close(int fd);
int board_ioctl(int fd, unsigned long request, void* arg);
ssize_t board_read(int fd, void* buf, size_t len);
ssize_t board_write(int fd, const void* buf, size_t len);
void* board_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int board_munmap(void* addr, size_t length);
int board_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout);
int board_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
// stat of a board path; modelled nodes report a character device with the
// device number of their registration (distinct for each path).
int board_stat(const char* path, struct stat* st);
int board_access(const char* path, int mode);

namespace board {

// One open instance of a simulated device node. Methods return what the
// system call would (>= 0, or -1 with errno set).
class SimDevice {
 public:
  virtual ~SimDevice();
  virtual int ioctl(unsigned long request, void* arg);
  virtual ssize_t read(void* buf, size_t len);
  virtual ssize_t write(const void* buf, size_t len);
  virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset);
  virtual int munmap(void* addr, size_t length);
  // Descriptor handed to the caller. The default creates a non-blocking
  // eventfd on first use; a model marks itself readable with signal_ready()
  // and clears that with clear_ready().
  virtual int host_fd();
  void signal_ready();
  void clear_ready();

 private:
  int event_fd_ = -1;
};

// Creates an instance for an open of `path` with `flags`; returns null with
// *err set to an errno value to refuse the open.
using SimDeviceFactory =
    std::function<std::unique_ptr<SimDevice>(const std::string& path, int flags, int* err)>;

// Registers a model for an exact board path ("/dev/ion"). Models register
// from static initialisers of the board library.
// Each path gets its own device number (major 240.., stable for the process);
// a model that stands for a known driver names its number with the second form.
bool register_device(const std::string& path, SimDeviceFactory factory);
bool register_device(const std::string& path, SimDeviceFactory factory, dev_t rdev);
// The device number stat() reports for a registered path.
bool device_rdev(const std::string& path, dev_t* rdev);
bool unregister_device(const std::string& path);
bool has_device(const std::string& path);

// The model instance behind an open descriptor, or null.
SimDevice* device_for_fd(int fd);

}  // namespace board
