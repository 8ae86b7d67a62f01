// Waits on descriptors: the kernel's select and poll for every back end
// (the simulated nodes hand out real kernel descriptors).
#include "board/dev.h"

int board_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout) {
  return ::select(nfds, rd, wr, ex, timeout);
}

int board_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  return ::poll(fds, nfds, timeout_ms);
}
