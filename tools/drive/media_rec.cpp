// media_rec: runs the door station's capture service and media recorder on
// the simulated board laid out in DIR (camera, ISP, video engine, sound
// card) and writes what each recorder user receives:
//   media_rec --root DIR --seconds S [--users 1|0,1] [--snapshot-every MS]
//             [--stop-user ID@SEC] [--mic FILE.wav] [--ref FILE.wav] --out DIR
// Per user ID: uID_main.h265, uID_sub.h264, uID_audio.ulaw and uID_frames.csv
// ("channel,type,size,pts,recv_us": channel 0 main, 1 sub, 2 audio; type 2
// key frame, 0 other, 4 audio; pts and the receipt time on the board's
// monotonic clock in microseconds). Snapshots (640x360) go to snap_NNN.jpg.
// The files hold S seconds of media: each channel from the first frame any
// user received to S seconds of its pts later. Capture starts before the
// audio input delivers, so the run goes on past S seconds (by up to 3 s)
// until every user still running has its window on every channel.
// --mic / --ref name the WAV files the simulated microphone and echo
// reference play (kept as they are in DIR/sim when not given). Prints one
// summary line on standard output; exits non-zero on any error.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/camera_sim.h"
#include "board/clock.h"
#include "drive_args.h"
#include "services/media_rec.h"
#include "services/media_svc.h"
#include "simcard_asound_conf.h"

namespace {

constexpr int kMaxUsers = 3;

struct Options {
  std::string root, out, mic, ref;
  double seconds = 0;
  std::vector<int> users{1};
  long snapshotMs = 0;
  int stopUser = -1;
  double stopAt = -1;
};

const char kUsage[] =
    "usage: media_rec --root DIR --seconds S [--users 1|0,1] [--snapshot-every MS] [--stop-user ID@SEC] "
    "[--mic FILE.wav] [--ref FILE.wav] --out DIR\n";

bool parse_users(const std::string& v, std::vector<int>* users) {
  users->clear();
  std::stringstream in(v);
  std::string item;
  while (std::getline(in, item, ',')) {
    long id = 0;
    if (!drive::parse_int(item.c_str(), 0, kMaxUsers - 1, &id)) return false;
    for (int u : *users)
      if (u == id) return false;
    users->push_back(static_cast<int>(id));
  }
  return !users->empty();
}

bool parse_stop(const std::string& v, Options* o) {
  const size_t at = v.find('@');
  if (at == std::string::npos) return false;
  long id = 0;
  return drive::parse_int(v.substr(0, at).c_str(), 0, kMaxUsers - 1, &id) &&
         drive::parse_double(v.substr(at + 1).c_str(), 0, &o->stopAt) && (o->stopUser = static_cast<int>(id)) >= 0;
}

drive::Take take(Options* o, const std::string& a, const char* v) {
  using drive::taken;
  if (a == "--root") return taken(!(o->root = v).empty());
  if (a == "--out") return taken(!(o->out = v).empty());
  if (a == "--mic") return taken(!(o->mic = v).empty());
  if (a == "--ref") return taken(!(o->ref = v).empty());
  if (a == "--seconds") return taken(drive::parse_double(v, 0, &o->seconds));
  if (a == "--users") return taken(parse_users(v, &o->users));
  if (a == "--snapshot-every") return taken(drive::parse_int(v, 1, 3600000, &o->snapshotMs));
  if (a == "--stop-user") return taken(parse_stop(v, o));
  return drive::Take::Unknown;
}

int64_t mono_us() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// What one user received.
struct UserFiles {
  std::mutex mutex;
  FILE* main = nullptr;
  FILE* sub = nullptr;
  FILE* audio = nullptr;
  FILE* csv = nullptr;
  long frames[3] = {0, 0, 0};  // main, sub, audio
  bool past[3] = {false, false, false};  // a frame beyond the window came
  bool error = false;
};

UserFiles g_files[kMaxUsers];

// Each channel's window: its first pts, the same for every user.
std::mutex g_windowMutex;
int64_t g_first[3] = {-1, -1, -1};
int64_t g_windowUs = 0;

bool in_window(int channel, uint64_t pts) {
  std::lock_guard<std::mutex> lock(g_windowMutex);
  if (g_first[channel] < 0) g_first[channel] = static_cast<int64_t>(pts);
  return static_cast<int64_t>(pts) - g_first[channel] < g_windowUs;
}

bool windows_full(const std::vector<int>& users) {
  for (int id : users) {
    UserFiles& f = g_files[id];
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.csv != nullptr && !(f.past[0] && f.past[1] && f.past[2])) return false;
  }
  return true;
}

void record(int id, int channel, int type, const uint8_t* data, int size, uint64_t pts) {
  UserFiles& f = g_files[id];
  const int64_t now = mono_us();
  const bool inside = in_window(channel, pts);
  std::lock_guard<std::mutex> lock(f.mutex);
  FILE* out = channel == 0 ? f.main : channel == 1 ? f.sub : f.audio;
  if (out == nullptr || f.csv == nullptr) return;
  if (!inside) {
    f.past[channel] = true;
    return;
  }
  if (size > 0 && std::fwrite(data, 1, static_cast<size_t>(size), out) != static_cast<size_t>(size)) f.error = true;
  std::fprintf(f.csv, "%d,%d,%d,%llu,%lld\n", channel, type, size, static_cast<unsigned long long>(pts),
               static_cast<long long>(now));
  ++f.frames[channel];
}

template <int Id>
int video_cb(void*, IpcVideoFrame* v) {
  record(Id, v->channel, v->type, v->data, v->size, v->pts);
  return 0;
}

template <int Id>
int audio_cb(void*, IpcAudioFrame* a) {
  record(Id, 2, 4, a->data, a->size, a->pts);
  return 0;
}

constexpr MediaRecVideoCb kVideo[kMaxUsers] = {video_cb<0>, video_cb<1>, video_cb<2>};
constexpr MediaRecAudioCb kAudio[kMaxUsers] = {audio_cb<0>, audio_cb<1>, audio_cb<2>};

bool open_files(const Options& o, int id) {
  UserFiles& f = g_files[id];
  const std::string p = o.out + "/u" + std::to_string(id) + "_";
  f.main = std::fopen((p + "main.h265").c_str(), "wb");
  f.sub = std::fopen((p + "sub.h264").c_str(), "wb");
  f.audio = std::fopen((p + "audio.ulaw").c_str(), "wb");
  f.csv = std::fopen((p + "frames.csv").c_str(), "w");
  if (f.csv) std::fputs("channel,type,size,pts,recv_us\n", f.csv);
  return f.main && f.sub && f.audio && f.csv;
}

bool close_files(int id) {
  UserFiles& f = g_files[id];
  std::lock_guard<std::mutex> lock(f.mutex);
  bool ok = !f.error;
  for (FILE** p : {&f.main, &f.sub, &f.audio, &f.csv}) {
    if (*p != nullptr && std::fclose(*p) != 0) ok = false;
    *p = nullptr;
  }
  return ok;
}

// The simulated sound card's wiring and the sources the caller named.
bool set_sound_card(const Options& o) {
  const std::string sim = o.root + "/sim";
  mkdir(o.root.c_str(), 0755);
  mkdir(sim.c_str(), 0755);
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  if (!o.mic.empty()) std::ofstream(sim + "/c0d0-capture.conf") << "file=" << o.mic << "\nloop=1\n";
  if (!o.ref.empty()) std::ofstream(sim + "/c1d0-capture.conf") << "file=" << o.ref << "\nloop=1\n";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  setenv("BELLCAM_ROOT", o.root.c_str(), 1);
  return true;
}

struct Summary {
  long snapshots = 0;
  long snapshotFailures = 0;
  bool error = false;
};

void snapshot_loop(const Options& o, const std::atomic<bool>& done, Summary* sum) {
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.snapshotMs);
  while (!done.load()) {
    std::this_thread::sleep_until(next);
    if (done.load()) break;
    next += std::chrono::milliseconds(o.snapshotMs);
    int size = 0;
    uint8_t* jpg = media_rec_take_picture(1, 640, 360, &size);
    if (jpg == nullptr) {
      ++sum->snapshotFailures;
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/snap_%03ld.jpg", sum->snapshots);
    std::ofstream out(o.out + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpg), size);
    if (!out) sum->error = true;
    std::free(jpg);
    ++sum->snapshots;
  }
}

int run(const Options& o, Summary* sum) {
  g_windowUs = static_cast<int64_t>(o.seconds * 1e6);
  mkdir(o.out.c_str(), 0755);
  if (!set_sound_card(o)) return 1;
  for (int id : o.users) {
    if (!open_files(o, id)) {
      std::fprintf(stderr, "media_rec: cannot write in %s\n", o.out.c_str());
      return 1;
    }
  }
  int rc = 0;
  if (media_sys_init() != 0 || media_rec_init() != 0) {
    std::fprintf(stderr, "media_rec: the media system did not start\n");
    rc = 1;
  }
  for (int id : o.users) {
    if (rc == 0 && media_rec_start(id, 0, kAudio[id], kVideo[id]) != 0) {
      std::fprintf(stderr, "media_rec: user %d did not start\n", id);
      rc = 1;
    }
  }
  std::atomic<bool> done{false};
  std::thread snaps;
  if (rc == 0 && o.snapshotMs > 0) {
    snaps = std::thread([&] { snapshot_loop(o, done, sum); });
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  if (rc == 0 && o.stopUser >= 0) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(std::min(o.stopAt, o.seconds)));
    if (media_rec_stop(o.stopUser) != 0) {
      std::fprintf(stderr, "media_rec: stopping user %d failed\n", o.stopUser);
      rc = 1;
    }
    std::fprintf(stderr, "media_rec: user %d stopped, recorder state %d\n", o.stopUser, media_rec_status());
  }
  if (rc == 0) {
    std::this_thread::sleep_until(end);
    std::vector<int> running;
    for (int id : o.users)
      if (id != o.stopUser) running.push_back(id);
    const auto grace = end + std::chrono::seconds(3);
    while (!windows_full(running) && std::chrono::steady_clock::now() < grace)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done.store(true);
  if (snaps.joinable()) snaps.join();
  for (int id : o.users) media_rec_stop(id);
  const int stateAfter = media_rec_status();
  const board::camsim::Counters cam = board::camsim::counters();
  std::fprintf(stderr, "media_rec: camera produced=%llu delivered=%llu dropped=%llu missed=%llu\n",
               static_cast<unsigned long long>(cam.produced), static_cast<unsigned long long>(cam.delivered),
               static_cast<unsigned long long>(cam.dropped), static_cast<unsigned long long>(cam.missed));
  media_rec_deinit();
  media_sys_deinit();
  for (int id : o.users) {
    if (!close_files(id)) rc = 1;
  }
  if (stateAfter != 1 && rc == 0) {
    std::fprintf(stderr, "media_rec: recorder state %d after the last stop\n", stateAfter);
    rc = 1;
  }
  // A snapshot that found no picture in time is counted in the summary for
  // the caller to judge; only a snapshot that could not be written fails the
  // run.
  if (sum->error) rc = 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int p = drive::read_options("media_rec", kUsage, argc, argv,
                                    [&o](const std::string& a, const char* v) { return take(&o, a, v); });
  if (p != 0) return p == -1 ? 0 : p;
  if (o.root.empty() || o.out.empty() || o.seconds <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o.stopUser >= 0) {
    bool known = false;
    for (int id : o.users) known = known || id == o.stopUser;
    if (!known) {
      std::fprintf(stderr, "media_rec: --stop-user %d is not one of --users\n", o.stopUser);
      return 2;
    }
  }
  // Standard output carries the summary only (the media libraries print to it).
  std::fflush(stdout);
  const int summaryFd = dup(STDOUT_FILENO);
  if (summaryFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("media_rec: dup");
    return 1;
  }
  Summary sum;
  const int rc = run(o, &sum);
  std::fflush(stdout);
  std::string line;
  for (int id : o.users) {
    const UserFiles& f = g_files[id];
    line += "u" + std::to_string(id) + "_main=" + std::to_string(f.frames[0]) + " u" + std::to_string(id) +
            "_sub=" + std::to_string(f.frames[1]) + " u" + std::to_string(id) + "_audio=" + std::to_string(f.frames[2]) +
            " ";
  }
  line += "snapshots=" + std::to_string(sum.snapshots) + " snapshot_failures=" + std::to_string(sum.snapshotFailures) +
          "\n";
  const bool ok = write(summaryFd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(summaryFd);
  return rc != 0 ? rc : (ok ? 0 : 1);
}
