// Wi-Fi station library over wpa_supplicant's control interface (see
// app/wifi_sta.h): driver load, supplicant start and stop by pid file, the
// station event thread, scans and network set-up.
#include "app/wifi_sta.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/wifi_sta_log.h"
#include "app/wpa_ctrl.h"
#include "app/wpa_parse.h"
#include "board/path.h"
#include "board/run.h"

namespace {

// Each bit is set by one call and tested on its own: init sets 1, open 2, start 4, so a word of 7
// means all three are in effect. wifi_sta_open and wifi_sta_start look only at their own bit, not
// at kBitInit, and wifi_sta_exit clears all of them at once.
constexpr int kBitInit = 1, kBitOpen = 2, kBitThread = 4;

// State shared by the callers' threads and the event thread. The two mutexes are never held
// together, so they need no lock order; keep it that way. wifi_sta_open holds state_mutex through
// the whole supplicant start, so anything else that needs it waits that long.
struct StaState {
  std::mutex state_mutex;  // word, callback, network id
  std::mutex event_mutex;  // scan status
  int word = 0;
  wifi_sta_event_cb cb = nullptr;
  void* user = nullptr;
  char chip[64] = {};
  // 2 while a scan runs and 3 once its results are in. With the starting value 8,
  // wifi_sta_get_scan_status returns -1 until a first scan is requested.
  int scan_status = 8;
  int last_event = 10;
  int network_id = -1;
  std::thread thread;
  // Atomic because the event thread polls it in its waits without taking state_mutex.
  std::atomic<bool> run{false};

  // A program that ends without wifi_sta_stop still joins the event thread.
  ~StaState() {
    // The flag must be cleared before the join, since the thread's loops end only when they see it
    // false. Destroying a std::thread that is still joinable would terminate the program.
    run = false;
    if (thread.joinable()) thread.join();
  }
};

// The object is built on the first call, which C++ guards against two threads arriving together.
StaState& st() {
  static StaState s;
  return s;
}

struct Chip {
  const char* dir;
  const char* name;
};
// Order matters: wifi_name_get takes the first entry whose directory exists, so with two
// directories present the earlier row wins.
constexpr Chip kChips[] = {
    {"/etc/firmware/8188fu", "8188fu"},   {"/etc/firmware/8188eu", "8188eu"},
    {"/etc/firmware/8189ftv", "8189ftv"}, {"/etc/firmware/qn605", "qn605"},
    {"/etc/firmware/sv6158", "sv6158"},   {"/etc/firmware/hi3881", "hi3881"},
};

bool path_exists(const std::string& host) {
  struct stat s {};
  return stat(host.c_str(), &s) == 0;
}

// Sleeps up to `ms` in short steps; false as soon as the event thread is
// told to stop.
bool pause_running(int ms) {
  // The flag is tested before every 50 ms step and once more at the end, so a pause of 1000 ms is
  // up to 20 steps and a stop is noticed after about one of them.
  for (int t = 0; t < ms; t += 50) {
    if (!st().run.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return st().run.load();
}

// Stops the supplicant named by the pid file and waits (up to 3 s) for it
// to end; the board's runner refuses any pid it did not start itself.
void stop_supplicant() {
  std::string pidfile = board_path(WIFI_PID_PATH);
  std::ifstream in(pidfile);
  long pid = 0;
  // A missing or unreadable pid file fails the extraction and only the unlink below is done. Zero
  // and negative numbers are refused because in POSIX signalling they name process groups, not one
  // process.
  if (in >> pid && pid > 0) {
    auto ended = [pid] {
      for (int i = 0; i < 300; ++i) {
        auto alive = board_children();
        if (std::find(alive.begin(), alive.end(), static_cast<pid_t>(pid)) == alive.end())
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    // The wait for the end runs only when the signal was accepted. A stale pid that the runner
    // refuses therefore costs no delay, and the pid file is simply removed.
    if (board_signal(static_cast<pid_t>(pid), SIGTERM) == 0 && !ended()) {
      WIFI_ERR("wpa_supplicant pid:%ld ignores SIGTERM, killing it", pid);
      board_signal(static_cast<pid_t>(pid), SIGKILL);
      // SIGKILL takes effect asynchronously, so a second wait of up to 3 s follows before the pid
      // file goes away.
      ended();
    }
  }
  unlink(pidfile.c_str());
}

// Records the supplicant's pid; it runs in the foreground as a child of the
// board's runner, so this is the pid that stop_supplicant may signal.
void write_pid_file(pid_t pid) {
  std::string pidfile = board_path(WIFI_PID_PATH);
  // Written beside the target and renamed over it, so a reader sees either no new file or a
  // complete pid, never half a number. If the flush fails, the function returns before the rename
  // and the target stays as it was.
  std::string part = pidfile + ".new";
  {
    std::ofstream out(part, std::ios::trunc);
    out << pid << "\n";
    if (!out.flush()) return;
  }
  std::rename(part.c_str(), pidfile.c_str());
}

// Every descriptor from 3 up is closed in the programs this process starts.
void cloexec_all() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc/self/fd"), &closedir);
  if (!d) return;
  int self = dirfd(d.get());
  while (struct dirent* e = readdir(d.get())) {
    int fd = std::atoi(e->d_name);
    // Entries such as "." convert to 0 and are skipped with the standard streams. The directory's
    // own descriptor is left out because closedir closes it on return.
    if (fd < 3 || fd == self) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The supplicant's configuration: kept when present, else a minimal one
// naming the control directory.
void ensure_conf() {
  std::string dir = board_path(WIFI_CTRL_DIR);
  std::string conf = board_path(WIFI_CONF_PATH);
  // The parent is made first, since mkdir creates a single level. The results are ignored because
  // the directories usually exist already.
  mkdir(board_path("/var/run").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  if (path_exists(conf)) return;
  std::ofstream out(conf);
  out << "ctrl_interface=" << dir << "\n";
}

// The supplicant answers on its control socket.
bool supplicant_answers() {
  std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(
      wpa_ctrl_open(board_path(WIFI_CTRL_PATH).c_str()));
  if (!c) return false;
  char buf[16];
  size_t len = sizeof buf;
  // The length is checked before the compare because the reply carries no terminator and may be
  // shorter than four bytes.
  return wpa_ctrl_request(c.get(), "PING", 4, buf, &len, nullptr) == 0 && len >= 4 &&
         std::memcmp(buf, "PONG", 4) == 0;
}

int run_driver_script(const char* action) {
  // The script needs the chip name, which wifi_sta_init and wifi_sta_exit fill in. Calling
  // wifi_load before either has found a chip returns -1 without running anything.
  if (!st().chip[0]) return -1;
  return board_run({WIFI_DRIVER_SCRIPT, st().chip, action});
}

// Turns one supplicant message into a status change and a callback; text that wpa_parse_event maps
// to 0 is dropped. The scan status is updated first, so a callback for the results event already
// reads 3 from wifi_sta_get_scan_status.
void dispatch(const char* msg) {
  int event = wpa_parse_event(msg);
  if (event == 0) return;
  if (event == WIFI_EVENT_SCAN_RESULTS) {
    std::lock_guard<std::mutex> lock(st().event_mutex);
    st().scan_status = 3;
  }
  wifi_sta_event_cb cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(st().state_mutex);
    cb = st().cb;
    user = st().user;
    st().last_event = event;
  }
  // Called with no lock held, because a callback may itself call functions here that take
  // state_mutex, which is not recursive.
  if (cb) cb(event, user);
  WIFI_LOG(" wpa_event:%s  sta_event:%d", msg, event);
}

// One attached session: events until an error, a lost supplicant or stop.
void event_session(wpa_ctrl_conn* c) {
  char buf[1024];
  while (st().run.load()) {
    int r = 0;
    // The 2 s quiet period is cut into ten waits of 200 ms so that wifi_sta_stop does not have to
    // sit out the full period. The loop ends early on data (1) or on an error (-1).
    for (int waited = 0; waited < 2000 && r == 0 && st().run.load(); waited += 200)
      r = wpa_ctrl_wait_readable(c, 0, 200 * 1000);
    if (!st().run.load()) return;
    if (r < 0) {
      WIFI_ERR("select recv error:%s! ret:%d", std::strerror(errno), r);
      return;
    }
    if (r == 0) {
      // Quiet for 2 s: a supplicant that went away refuses the ping.
      if (send(c->s, "PING", 4, 0) < 0) {
        WIFI_ERR("wpa_supplicant gone:%s!", std::strerror(errno));
        return;
      }
      // The answer to the ping is not read here. It arrives as an ordinary message in a later
      // round, and dispatch ignores it because "PONG" is no event.
      if (!pause_running(1000)) return;
      continue;
    }
    // One byte is kept back so that the terminator written after the receive still fits when a
    // message fills the buffer.
    size_t len = sizeof buf - 1;
    int ret = wpa_ctrl_recv(c, buf, &len);
    if (ret != 0) {
      WIFI_ERR("Do wpa_ctrl_recv error! ret:%d", ret);
      return;
    }
    buf[len] = '\0';
    dispatch(buf);
  }
}

// Body of the event thread: connect, attach, run a session, and start over after a pause for as
// long as run is set. A supplicant that starts late or restarts is thus picked up without a new
// wifi_sta_start.
void sta_event_proccess() {
  // Linux allows 15 characters for a thread name and refuses longer ones; this one has 14.
  pthread_setname_np(pthread_self(), "sta_event_proc");
  const std::string path = board_path(WIFI_CTRL_PATH);
  while (st().run.load()) {
    std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(wpa_ctrl_open(path.c_str()));
    if (!c) {
      WIFI_ERR("Do wpa_ctrl_open error! PATH:%s", WIFI_CTRL_PATH);
      pause_running(1000);
      continue;
    }
    int ret = wpa_ctrl_events_on(c.get());
    if (ret != 0) {
      WIFI_ERR("Do wpa_ctrl_attach error! ret:%d", ret);
      // Released before the pause, so that the socket and its file in the file system do not
      // linger while the thread sleeps.
      c.reset();
      pause_running(1000);
      continue;
    }
    WIFI_LOG("Attached to %s", WIFI_CTRL_PATH);
    event_session(c.get());
    c.reset();
    pause_running(2000);
  }
  wifi_sta_event_cb cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(st().state_mutex);
    cb = st().cb;
    user = st().user;
  }
  // The last callback the thread makes, sent once the loop has ended. Like the one in dispatch it
  // runs without the lock.
  if (cb) cb(WIFI_EVENT_THREAD_END, user);
  WIFI_LOG("  Wifi sta proccess end!");
}

// Sends a SET_NETWORK value; -1 (logged without the value when `secret`)
// when it fails.
int set_network(int id, const char* key, const std::string& value, bool secret) {
  std::string cmd = "SET_NETWORK " + std::to_string(id) + " " + key + " " + value;
  // Holds the key but not the value. It is what the failure log prints in every case, and what
  // wpa_cli_cmd_named logs when `secret` is set.
  std::string shown = "SET_NETWORK " + std::to_string(id) + " " + key;
  int ret = wpa_cli_cmd_named(cmd.c_str(), secret ? shown.c_str() : cmd.c_str());
  if (ret != 0) {
    WIFI_ERR("Do %s fail! ret:%d", shown.c_str(), ret);
    return -1;
  }
  return 0;
}

// For commands without secrets: the whole text goes into the log when it fails.
int simple_cmd(const std::string& cmd) {
  int ret = wpa_cli_cmd(cmd.c_str());
  if (ret != 0) {
    WIFI_ERR("Do %s fail! ret:%d", cmd.c_str(), ret);
    return -1;
  }
  return 0;
}

std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

// Returns the new network's id, or a negative number. It talks to the supplicant directly because
// wpa_cli_cmd accepts only replies that begin with "OK", while ADD_NETWORK answers with a number.
int wpa_cli_add_network() {
  std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(
      wpa_ctrl_open(board_path(WIFI_CTRL_PATH).c_str()));
  if (!c) return -1;
  char buf[64];
  size_t len = sizeof buf - 1;
  int ret = wpa_ctrl_request(c.get(), "ADD_NETWORK", 11, buf, &len, nullptr);
  if (ret < 0) return ret;
  buf[len] = '\0';
  int id = wpa_parse_network_id(buf, len);
  if (id < 0) WIFI_ERR("Do cmd:ADD_NETWORK fail! buf:%s len:%d", buf, static_cast<int>(len));
  return id;
}

// Returns -1 from the function that uses it. Only wifi_sta_open passes the name on to the
// supplicant; the others merely require it to be non-null or log it.
#define CHECK_NAME(name)                       \
  do {                                         \
    if (!(name)) {                             \
      WIFI_ERR("Input wifi_name is NULL!");    \
      return -1;                               \
    }                                          \
  } while (0)

}  // namespace

int wifi_name_get(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  for (const auto& c : kChips) {
    if (path_exists(board_path(c.dir))) {
      std::snprintf(buf, size, "%s", c.name);
      return 0;
    }
  }
  WIFI_ERR("wifi not found");
  return -1;
}

// `buf` must hold 16 bytes, the size passed to the parser. Failure is 1 here, not -1 as in most of
// this file, so callers compare with 0.
int getWifiIfname(char* buf) {
  if (!buf) return 1;
  std::ifstream in(board_path("/proc/net/wireless"));
  if (!in) return 1;
  std::stringstream text;
  // A proc file reports size 0, so it is read as a stream to its end instead of being sized first.
  text << in.rdbuf();
  if (wpa_parse_wireless_ifname(text.str().c_str(), buf, 16) != 0) return 1;
  WIFI_LOG("DetectWifiIfNameFromProc: %s", buf);
  return 0;
}

int wifi_load() { return run_driver_script("load"); }
int wifi_unload() { return run_driver_script("unload"); }

int wifi_sta_init() {
  StaState& s = st();
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (s.word & kBitInit) {
      WIFI_LOG("The wifi sta mode have inited yet!");
      return 0;
    }
  }
  // A supplicant left running by an earlier start of this program.
  stop_supplicant();
  // The chip name must be known before wifi_load, which passes it to the driver script.
  if (wifi_name_get(s.chip, sizeof s.chip) != 0) {
    WIFI_ERR("wifi_name_get error!");
    return -1;
  }
  if (wifi_load() < 0) {
    WIFI_ERR("wifi_load fail!");
    return -1;
  }
  char ifname[16];
  // The interface shows up some time after the driver is loaded, so it is polled 49 times at 100
  // ms, about 4.9 s in all. If it never appears, the driver is unloaded again and kBitInit stays
  // clear, so init can be called again.
  for (int left = 49; left > 0; --left) {
    if (getWifiIfname(ifname) == 0) {
      std::lock_guard<std::mutex> lock(s.state_mutex);
      s.word = kBitInit;
      return 0;
    }
    WIFI_LOG("wifi_load_driver: getWifiIfname fail, count_if is %d ", left - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  WIFI_ERR("wifi_load_driver: failed, try rmmod wifi driver ");
  wifi_unload();
  return -1;
}

int wifi_sta_exit() {
  StaState& s = st();
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (s.word == 0) {
      WIFI_LOG("The wifi sta mode have exit yet!");
      return 0;
    }
    s.word = 0;
  }
  if (wifi_name_get(s.chip, sizeof s.chip) != 0) {
    WIFI_ERR("wifi_name_get error!");
    return -1;
  }
  int ret = wifi_unload();
  if (ret < 0) {
    WIFI_ERR("Do snprintf CMD_STA_UNLOAD fail! ret:%d", ret);
    return -1;
  }
  return 0;
}

int wifi_sta_open(const char* name) {
  CHECK_NAME(name);
  StaState& s = st();
  // Held until the supplicant answers or the wait runs out, so a second caller blocks and then
  // finds kBitOpen set instead of starting another supplicant.
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.word & kBitOpen) {
    WIFI_LOG("The wifi sta mode have opened yet!");
    return 0;
  }
  ensure_conf();
  // Has to come before the spawn: the supplicant would otherwise inherit this program's open files
  // and sockets and keep them open.
  cloexec_all();
  std::string pidfile = board_path(WIFI_PID_PATH);
  // An old pid must not survive a failed spawn, or a later stop_supplicant would act on it.
  unlink(pidfile.c_str());
  pid_t pid = board_spawn({"wpa_supplicant", "-Dnl80211", "-i", name, "-c",
                           board_path(WIFI_CONF_PATH), "-P", pidfile});
  if (pid < 0) {
    WIFI_ERR("Create wpa_supplicant fail!");
    return -1;
  }
  write_pid_file(pid);
  for (int cnt = 0; cnt < 99; ++cnt) {
    // The socket file alone proves little, since it can be left over from an earlier run or exist
    // before the supplicant serves it. Only an answered PING counts as started.
    if (path_exists(board_path(WIFI_CTRL_PATH)) && supplicant_answers()) {
      WIFI_LOG("Create wpa_supplicant success! cnt:%d", cnt);
      s.word |= kBitOpen;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  WIFI_ERR("Create wpa_supplicant time out!");
  return -1;
}

int wifi_sta_close(const char* name) {
  CHECK_NAME(name);
  StaState& s = st();
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.word & kBitOpen) {
    stop_supplicant();
    s.word &= ~kBitOpen;
  } else {
    WIFI_LOG("The wifi sta mode have closed yet!");
  }
  return 0;
}

int wifi_sta_start(const char* name) {
  CHECK_NAME(name);
  StaState& s = st();
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.word & kBitThread) {
    WIFI_LOG("The %s already start!", name);
    return 0;
  }
  if (s.thread.joinable()) s.thread.join();  // an earlier thread that has ended
  s.run = true;
  // std::thread throws when the system cannot create a thread. The flag is then taken back and
  // kBitThread stays clear, so the call can be repeated.
  try {
    s.thread = std::thread(sta_event_proccess);
  } catch (const std::system_error& e) {
    s.run = false;
    WIFI_ERR("Create pthread fail! ret:%d  error:%s", e.code().value(), e.what());
    return -1;
  }
  s.word |= kBitThread;
  return 0;
}

int wifi_sta_stop(const char* name) {
  CHECK_NAME(name);
  StaState& s = st();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    s.word &= ~kBitThread;
    s.run = false;
    // The handle is moved out so the join can happen after the lock is released. The ending thread
    // takes state_mutex to read its callback, so joining under the lock would deadlock.
    t = std::move(s.thread);
  }
  if (t.joinable()) {
    // A thread cannot join itself, and the event thread arrives here when a callback calls
    // wifi_sta_stop.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stopped from its own callback: it ends by itself
    else
      t.join();
  }
  return 0;
}

int wifi_sta_register_eventcall(const char* name, wifi_sta_event_cb cb, void* user) {
  CHECK_NAME(name);
  std::lock_guard<std::mutex> lock(st().state_mutex);
  st().cb = cb;
  st().user = user;
  return 0;
}

int wifi_sta_unregister_eventcall(const char* name) {
  CHECK_NAME(name);
  std::lock_guard<std::mutex> lock(st().state_mutex);
  st().cb = nullptr;
  st().user = nullptr;
  return 0;
}

int wifi_sta_start_scan(const char* name) {
  CHECK_NAME(name);
  int before;
  {
    std::lock_guard<std::mutex> lock(st().event_mutex);
    if (st().scan_status == 2) {
      WIFI_LOG("SCANING!");
      return 0;
    }
    before = st().scan_status;
    // Set before the command goes out. Were it set afterwards, a quick results event could write 3
    // first and then be overwritten by 2. Only dispatch moves 2 to 3, so the event thread must be
    // running for a scan to be seen as finished.
    st().scan_status = 2;
  }
  int ret = wpa_cli_cmd("SCAN");
  if (ret != 0) {
    WIFI_ERR("Do cmd:SCAN fail! ret:%d", ret);
    // No scan runs, so no results event will end this one.
    std::lock_guard<std::mutex> lock(st().event_mutex);
    // The status is put back only if it is still 2, because the event thread may have stored 3
    // while the command was under way.
    if (st().scan_status == 2) st().scan_status = before;
  }
  return ret;
}

int wifi_sta_get_scan_status(const char* name, int* status) {
  CHECK_NAME(name);
  if (!status) return -1;
  std::lock_guard<std::mutex> lock(st().event_mutex);
  *status = st().scan_status;
  // Success means a scan is running or done. Other values are still written to `status`, but with
  // -1 as the result.
  return *status == 2 || *status == 3 ? 0 : -1;
}

int wifi_sta_get_scan_results(const char* name, wifi_ap_list* list) {
  CHECK_NAME(name);
  if (!list) return -1;
  // Cleared before anything can fail, so after an error the caller sees an empty list rather than
  // old entries.
  std::memset(list, 0, sizeof *list);
  std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(
      wpa_ctrl_open(board_path(WIFI_CTRL_PATH).c_str()));
  if (!c) {
    WIFI_ERR("Do wpa_ctrl_open error! PATH:%s", WIFI_CTRL_PATH);
    return -1;
  }
  std::vector<char> buf(8195);
  // Room for 8194 bytes and the terminator. The reply is a single datagram, so whatever does not
  // fit is cut off and the last network may be lost.
  size_t len = buf.size() - 1;
  int ret = wpa_ctrl_request(c.get(), "SCAN_RESULTS", 12, buf.data(), &len, nullptr);
  if (ret == -2) {
    WIFI_ERR("'%s' command timed out.", "SCAN_RESULTS");
    return -1;
  }
  if (ret < 0) {
    WIFI_ERR("'%s' command failed. ret:%d", "SCAN_RESULTS", ret);
    return -1;
  }
  buf[len] = '\0';
  wpa_parse_scan_results(buf.data(), len, list);
  for (int i = 0; i < list->num; ++i) {
    const wifi_ap_info& a = list->ap[i];
    WIFI_LOG("wifi scan cnt:%d  ap_list_num:%d  bssid:%s  db:%d  freq:%d  security:%d  "
             "alg_type:%d  ssid:%s ",
             i, list->num, a.bssid, a.db, a.freq, a.security, a.alg_type, a.ssid);
  }
  return 0;
}

// Checks the settings, adds a network, sets its fields, enables it and asks for a reconnect. A
// return of 0 means the supplicant took the settings; whether the link comes up is reported later
// through the event callback.
int wifi_sta_connect(const char* name, const wifi_ap_info* ap) {
  CHECK_NAME(name);
  if (!ap) return -1;
  int security = ap->security;
  // wpa_parse_security can also yield 4 and 5 for scanned networks; those are listed in scan
  // results but refused here.
  if (security < 0 || security > 3) {
    WIFI_ERR("Don't support this security:[%d]", security);
    return -1;
  }
  // One byte longer than the field and zeroed, so a pass phrase that fills `passwd` completely is
  // still terminated.
  char secret[sizeof ap->passwd + 1] = {};
  std::memcpy(secret, ap->passwd, sizeof ap->passwd);
  size_t ssid_len = strnlen(ap->ssid, sizeof ap->ssid);
  if (ssid_len == 0 || ssid_len > 32 || wpa_check_passphrase(security, secret) != 0) {
    WIFI_ERR("Refused network settings: SSID of %d bytes or a pass phrase the supplicant "
             "cannot take",
             static_cast<int>(ssid_len));
    return -1;
  }
  int id = wpa_cli_add_network();
  if (id < 0) {
    WIFI_ERR("Do wpa_cli_add_network fail! ret:%d", id);
    return -1;
  }
  WIFI_LOG("Do wpa_cli_add_network id:%d ", id);
  // Two digits for each of at most 32 bytes and a terminator, 65 in all; the length check above
  // keeps the SSID within that. Sent as unquoted hex, an SSID with quotes, blanks or control bytes
  // cannot disturb the command.
  char hex[2 * 32 + 1];
  wpa_hex(reinterpret_cast<const unsigned char*>(ap->ssid), ssid_len, hex, sizeof hex);
  if (set_network(id, "ssid", hex, false) != 0) return -1;
  const std::string sid = std::to_string(id);
  // A 64-digit PSK is sent as it is, a pass phrase in quotes.
  bool raw_psk = security == 3 && std::strlen(secret) == 64;
  switch (security) {
    case 0:
      if (simple_cmd("SET_NETWORK " + sid + " key_mgmt NONE") != 0) return -1;
      break;
    case 1:
      if (simple_cmd("SET_NETWORK " + sid + " key_mgmt NONE") != 0 ||
          simple_cmd("SET_NETWORK " + sid + " auth_alg OPEN SHARED") != 0 ||
          set_network(id, "wep_key0", quoted(secret), true) != 0 ||
          simple_cmd("SET_NETWORK " + sid + " wep_tx_keyidx 0") != 0)
        return -1;
      break;
    case 2:
      if (set_network(id, "eap", quoted(secret), true) != 0) return -1;
      break;
    default:
      if (set_network(id, "psk", raw_psk ? std::string(secret) : quoted(secret), true) != 0)
        return -1;
      break;
  }
  std::memset(secret, 0, sizeof secret);
  // wpa_supplicant creates networks disabled, so this must follow the settings; nothing is tried
  // with a half-configured network.
  if (simple_cmd("ENABLE_NETWORK " + sid) != 0) return -1;
  simple_cmd("RECONNECT");
  std::lock_guard<std::mutex> lock(st().state_mutex);
  // Remembered only after the network is enabled, for wifi_sta_disconnect to remove.
  st().network_id = id;
  return 0;
}

int wifi_sta_disconnect(const char* name) {
  CHECK_NAME(name);
  int ret = wpa_cli_cmd("DISCONNECT");
  if (ret != 0) {
    WIFI_ERR("Do DISCONNECT fail! ret:%d", ret);
    return -1;
  }
  std::lock_guard<std::mutex> lock(st().state_mutex);
  std::string cmd = "REMOVE_NETWORK " + std::to_string(st().network_id);
  if (simple_cmd(cmd) != 0) return -1;
  // Forgotten only after the supplicant has confirmed the removal, so a failed call can be
  // repeated with the same id.
  st().network_id = -1;
  return 0;
}
