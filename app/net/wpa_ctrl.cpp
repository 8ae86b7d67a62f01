// Control connection to wpa_supplicant over datagram UNIX sockets (see
// app/wpa_ctrl.h).
#include "app/wpa_ctrl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/wifi_sta.h"
#include "app/wifi_sta_log.h"
#include "board/path.h"

namespace {

// Limit for each single wait, not for a whole request: every event skipped in wpa_ctrl_request
// starts a new 10 s.
constexpr int kRequestTimeoutS = 10;
constexpr int kMaxBinds = 4;

// Tells apart the local sockets of one process. Atomic because the event thread and callers'
// threads open connections at the same time.
std::atomic<int> g_counter{0};

// Fails when the path and its terminator do not fit. On Linux sun_path has 108 bytes, so 107
// characters pass and 108 are refused rather than cut to another path.
bool fill_sun(struct sockaddr_un* sun, const std::string& path) {
  std::memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  if (path.size() >= sizeof sun->sun_path) return false;
  std::memcpy(sun->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Binds to a fresh local path, replacing a stale file left at that path by
// an earlier process with the same pid. 0, or -1.
int bind_local(wpa_ctrl_conn* c) {
  int n = ++g_counter;
  char name[64];
  // Pid and counter together make the name: the second connection of process 812 gets
  // "/tmp/wpa_ctrl_812-2", which board_path then maps.
  std::snprintf(name, sizeof name, "/tmp/wpa_ctrl_%d-%d", static_cast<int>(getpid()), n);
  std::string local = board_path(name);
  if (!fill_sun(&c->local, local)) return -1;
  std::string dir = local.substr(0, local.rfind('/'));
  // The result is ignored because the directory normally exists; if it is really missing, the bind
  // below reports it.
  mkdir(dir.c_str(), 01777);
  for (int tries = 1; tries <= kMaxBinds; ++tries) {
    int ret = bind(c->s, reinterpret_cast<struct sockaddr*>(&c->local), sizeof c->local);
    if (ret == 0) return 0;
    // Saved at once, since the logging calls may change errno.
    int err = errno;
    if (err != EADDRINUSE) {
      WIFI_ERR("Fail to bind UNIX:%s socket! errno[%d] errinfo[%s]", local.c_str(), err,
               std::strerror(err));
      return -1;
    }
    WIFI_ERR("Fail to bind UNIX:%s socket! tries[%d] EADDRINUSE[%d] ret[%d] errno[%d] errinfo[%s]",
             local.c_str(), tries, EADDRINUSE, ret, err, std::strerror(err));
    // The last attempt leaves without an unlink, so four binds come with at most three removals.
    if (tries == kMaxBinds) break;
    WIFI_LOG("  Do bind next. tries:%d ", tries);
    unlink(local.c_str());
    usleep(10);
  }
  return -1;
}

}  // namespace

// Returns a connection the caller must hand to wpa_ctrl_release, or null. On the error paths
// unique_ptr frees only the struct; the socket and the bound file have to be undone by hand.
wpa_ctrl_conn* wpa_ctrl_open(const char* ctrl_path) {
  if (!ctrl_path) return nullptr;
  auto c = std::make_unique<wpa_ctrl_conn>();
  std::memset(c.get(), 0, sizeof *c);
  if (!fill_sun(&c->dest, ctrl_path)) {
    WIFI_ERR("error! ctrl_path:%s  sun_path:%s", ctrl_path, "too long");
    return nullptr;
  }
  c->s = socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->s < 0) {
    WIFI_ERR("Fail to create PF_UNIX socket! errno[%d] errinfo[%s]", errno, std::strerror(errno));
    return nullptr;
  }
  // A datagram socket needs an address of its own for the supplicant to reply to, so the bind
  // comes before any traffic.
  if (bind_local(c.get()) != 0) {
    close(c->s);
    return nullptr;
  }
  // Fixes the peer, so plain send and recv suffice afterwards. It fails when no process serves the
  // socket at that path, which is how callers learn that no supplicant is running.
  int ret = connect(c->s, reinterpret_cast<struct sockaddr*>(&c->dest), sizeof c->dest);
  if (ret < 0) {
    WIFI_ERR("Fail connect! ret:%d errno[%d] errinfo[%s]", ret, errno, std::strerror(errno));
    close(c->s);
    unlink(c->local.sun_path);
    return nullptr;
  }
  return c.release();
}

void wpa_ctrl_release(wpa_ctrl_conn* conn) {
  if (!conn) return;
  std::unique_ptr<wpa_ctrl_conn> owned(conn);
  // Closing a UNIX socket does not remove its file, so each released connection must unlink its
  // own or they would pile up.
  unlink(conn->local.sun_path);
  close(conn->s);
}

int wpa_ctrl_wait_readable(wpa_ctrl_conn* conn, long sec, long usec) {
  if (!conn) return -1;
  struct pollfd p = {conn->s, POLLIN, 0};
  // Microseconds are rounded down to milliseconds: 0 s and 200000 us give 200, while anything
  // below 1000 us gives 0, a poll that does not wait.
  long ms = sec * 1000 + usec / 1000;
  int ret;
  do {
    // A signal restarts the wait with the full time, so interruptions can lengthen it.
    ret = poll(&p, 1, static_cast<int>(ms));
  } while (ret < 0 && errno == EINTR);
  if (ret < 0) return -1;
  return ret > 0 ? 1 : 0;
}

// `reply_len` is the buffer size going in and the message length coming out, unchanged on failure.
// One call takes one datagram, cut to the buffer, and adds no terminator.
int wpa_ctrl_recv(wpa_ctrl_conn* conn, char* reply, size_t* reply_len) {
  if (!conn || !reply || !reply_len) return -1;
  ssize_t n;
  do {
    n = recv(conn->s, reply, *reply_len, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  *reply_len = static_cast<size_t>(n);
  return 0;
}

int wpa_ctrl_request(wpa_ctrl_conn* conn, const char* cmd, size_t cmd_len, char* reply,
                     size_t* reply_len, wpa_msg_cb msg_cb) {
  if (!conn || !cmd || !reply || !reply_len || *reply_len == 0) return -1;
  if (send(conn->s, cmd, cmd_len, 0) < 0) return -1;
  // Kept apart because each receive overwrites its length; a short event must not shrink the space
  // offered to the reply after it.
  size_t room = *reply_len;
  for (;;) {
    int r = wpa_ctrl_wait_readable(conn, kRequestTimeoutS, 0);
    // A timeout is -2 and other failures -1, which lets callers log them differently.
    if (r == 0) return -2;
    if (r < 0) return -1;
    size_t len = room;
    if (wpa_ctrl_recv(conn, reply, &len) != 0) return -1;
    if (len > 0 && reply[0] == '<') {
      // An event that arrived before the reply.
      if (msg_cb) {
        // If the event filled the buffer, its last byte gives way to the terminator.
        size_t end = len < room ? len : room - 1;
        reply[end] = '\0';
        msg_cb(reply, end);
      }
      continue;
    }
    *reply_len = len;
    return 0;
  }
}

// After "OK" the supplicant sends its events to this connection unasked, which is what the event
// thread waits for.
int wpa_ctrl_events_on(wpa_ctrl_conn* conn) {
  char buf[16];
  size_t len = sizeof buf;
  int ret = wpa_ctrl_request(conn, "ATTACH", 6, buf, &len, nullptr);
  if (ret < 0) return ret;
  return len >= 2 && std::memcmp(buf, "OK", 2) == 0 ? 0 : -1;
}

// Sends one command on a connection of its own, so its reply cannot mix with the event thread's
// messages. `shown` is the only form of the command that gets logged, and just a reply starting
// with "OK" counts as success.
int wpa_cli_cmd_named(const char* cmd, const char* shown) {
  std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(
      wpa_ctrl_open(board_path(WIFI_CTRL_PATH).c_str()));
  if (!c) {
    WIFI_ERR("Do wpa_ctrl_open error! PATH:%s", WIFI_CTRL_PATH);
    return -1;
  }
  char reply[4096];
  size_t len = sizeof reply - 1;
  int ret = wpa_ctrl_request(c.get(), cmd, std::strlen(cmd), reply, &len, nullptr);
  if (ret == -2) {
    WIFI_ERR("'%s' command timed out.", shown);
    return ret;
  }
  if (ret < 0) {
    WIFI_ERR("'%s' command failed. ret:%d", shown, ret);
    return ret;
  }
  reply[len] = '\0';
  if (len < 2 || std::memcmp(reply, "OK", 2) != 0) {
    WIFI_ERR("'%s' command reply:%s", shown, reply);
    return -1;
  }
  return 0;
}

// Logs the command in full on failure; one that carries a secret has to go through
// wpa_cli_cmd_named.
int wpa_cli_cmd(const char* cmd) { return wpa_cli_cmd_named(cmd, cmd); }
