// The capture service and the media recorder on the simulated board
// (camera with its moving test chart, ISP, video engine, sound card playing
// a 1 kHz tone), measured from outside:
//  - capture-to-user latency per channel at 25 fps (the camera picture's
//    time stamp to the user's callback), next to the video road's own
//    capture-to-stream latency in the same run (the stream thread handing
//    the encoded frame over to the recorder's push), and the recorder's
//    share (push entry to the user's callback);
//  - process CPU time per second of media (the simulated camera, ISP,
//    engine and sound card run in this process too);
//  - frames lost with two users and one snapshot per second, beyond the
//    frames the simulated sensor itself missed or dropped;
//  - bytes copied per frame and user.
// One JSON line per figure on standard output; the libraries' notes go to
// standard error.
//   bench_media_rec [--seconds S (latency run, default 4)]
//                   [--loss-seconds S (two users and snapshots, default 10)]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "board/camera_sim.h"
#include "rec_users.h"
#include "services/media_rec.h"
#include "services/media_svc.h"
#include "services/svc_media.h"
#include "simcard_asound_conf.h"

namespace {

using bench::board_now_us;
using bench::cpu_seconds;
using bench::percentile;

using Clock = std::chrono::steady_clock;

// The sound card's wiring and its sources under the root's sim/.
bool set_sound_card(const std::string& root) {
  const std::string sim = root + "/sim";
  std::filesystem::create_directories(sim);
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  const std::string tone = "sox -n -r 8000 -c 1 -b 16 " + sim + "/tone.wav synth 30 sine 1000 vol 0.1 >&2";
  const std::string silence = "sox -n -r 8000 -c 1 -b 16 " + sim + "/silence.wav trim 0 30 >&2";
  if (std::system(tone.c_str()) != 0 || std::system(silence.c_str()) != 0) {
    std::fprintf(stderr, "media_rec bench: sox is needed (scripts/setup installs it)\n");
    return false;
  }
  std::ofstream(sim + "/c0d0-capture.conf") << "file=" << sim << "/tone.wav\nloop=1\n";
  std::ofstream(sim + "/c1d0-capture.conf") << "file=" << sim << "/silence.wav\nloop=1\n";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  return true;
}

// ---- Latency: the recorder's push behind a probe of the hand-over ----

struct Latency {
  std::mutex mutex;
  std::vector<double> stream[2], user[2], push[2];  // ms
};
Latency g_lat;
thread_local int64_t t_handed = 0;

int probe_push(void* cookie, SvcStreamFrame* f) {
  if (f != nullptr && (f->type == SVC_FRAME_I || f->type == SVC_FRAME_P) && f->channel >= 0 && f->channel < 2) {
    t_handed = board_now_us();
    std::lock_guard<std::mutex> lock(g_lat.mutex);
    g_lat.stream[f->channel].push_back(static_cast<double>(t_handed - static_cast<int64_t>(f->pts)) / 1000.0);
  }
  return rec::push(cookie, f);
}

int latency_video(void*, IpcVideoFrame* v) {
  const int64_t now = board_now_us();
  if (v->channel < 0 || v->channel > 1) return 0;
  std::lock_guard<std::mutex> lock(g_lat.mutex);
  g_lat.user[v->channel].push_back(static_cast<double>(now - static_cast<int64_t>(v->pts)) / 1000.0);
  g_lat.push[v->channel].push_back(static_cast<double>(now - t_handed) / 1000.0);
  return 0;
}
int ignore_audio(void*, IpcAudioFrame*) { return 0; }

bool latency_run(FILE* json, double seconds) {
  rec::Users users;
  users.slots[0] = rec::MediaRecUser{1, ignore_audio, latency_video, true};
  SvcStreamCb cb{probe_push, &users};
  if (svc_media_set_cb(&cb) != 0 || svc_rec_start(3) != 0) {
    std::fprintf(stderr, "media_rec bench: capture did not start\n");
    svc_rec_stop();
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: ISP convergence, first key frames
  {
    std::lock_guard<std::mutex> lock(g_lat.mutex);
    for (int ch = 0; ch < 2; ++ch) g_lat.stream[ch].clear(), g_lat.user[ch].clear(), g_lat.push[ch].clear();
  }
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  svc_rec_stop();
  SvcStreamCb none{nullptr, nullptr};
  svc_media_set_cb(&none);
  std::lock_guard<std::mutex> lock(g_lat.mutex);
  for (int ch = 0; ch < 2; ++ch) {
    const char* name = ch == 0 ? "main_h265_1280x720" : "sub_h264_640x480";
    std::fprintf(json,
                 "{\"bench\":\"media_rec\",\"figure\":\"capture_to_user_latency_ms\",\"channel\":\"%s\",\"fps\":25,"
                 "\"frames\":%zu,\"p50\":%.2f,\"p99\":%.2f,\"road_capture_to_stream_p50\":%.2f,"
                 "\"road_capture_to_stream_p99\":%.2f,\"recorder_share_p50\":%.4f,\"recorder_share_p99\":%.4f}\n",
                 name, g_lat.user[ch].size(), percentile(g_lat.user[ch], 0.5), percentile(g_lat.user[ch], 0.99),
                 percentile(g_lat.stream[ch], 0.5), percentile(g_lat.stream[ch], 0.99),
                 percentile(g_lat.push[ch], 0.5), percentile(g_lat.push[ch], 0.99));
  }
  std::fprintf(json,
               "{\"bench\":\"media_rec\",\"figure\":\"cpu_per_media_second\",\"users\":1,"
               "\"channels\":\"main+sub+audio\",\"cpu_s_per_media_s\":%.3f}\n",
               wall > 0 ? cpu / wall : 0.0);
  return true;
}

// ---- Loss: two users of the recorder and a snapshot every second ----

struct Received {
  std::mutex mutex;
  std::vector<uint64_t> pts[2];  // main, sub
  uint64_t bytes[2] = {0, 0};
};
Received g_rx[2];

template <int Id>
int loss_video(void*, IpcVideoFrame* v) {
  Received& r = g_rx[Id];
  std::lock_guard<std::mutex> lock(r.mutex);
  if (v->channel < 0 || v->channel > 1) return 0;
  r.pts[v->channel].push_back(v->pts);
  r.bytes[v->channel] += static_cast<uint64_t>(v->size);
  return 0;
}

// Frames missing from a pts sequence 40 ms apart.
uint64_t gaps(const std::vector<uint64_t>& pts) {
  uint64_t lost = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    const int64_t d = static_cast<int64_t>(pts[i] - pts[i - 1]);
    const int64_t periods = (d + 20000) / 40000;
    if (periods > 1) lost += static_cast<uint64_t>(periods - 1);
  }
  return lost;
}

bool loss_run(FILE* json, double seconds) {
  if (media_rec_init() != 0) return false;
  const board::camsim::Counters cam0 = board::camsim::counters();
  bool ok = media_rec_start(0, 0, ignore_audio, loss_video<0>) == 0 &&
            media_rec_start(1, 0, ignore_audio, loss_video<1>) == 0;
  long snaps = 0, snapFailures = 0;
  const auto t0 = Clock::now();
  auto next = t0 + std::chrono::seconds(1);
  while (ok && Clock::now() < t0 + std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_until(next);
    next += std::chrono::seconds(1);
    int size = 0;
    uint8_t* jpg = media_rec_take_picture(1, 640, 360, &size);
    if (jpg != nullptr) ++snaps;
    else ++snapFailures;
    std::free(jpg);
  }
  media_rec_stop(0);
  media_rec_stop(1);
  media_rec_deinit();
  const board::camsim::Counters cam = board::camsim::counters();
  const uint64_t camLost = (cam.dropped - cam0.dropped) + (cam.missed - cam0.missed);
  for (int id = 0; id < 2; ++id) {
    Received& r = g_rx[id];
    std::lock_guard<std::mutex> lock(r.mutex);
    std::fprintf(json,
                 "{\"bench\":\"media_rec\",\"figure\":\"frames_lost\",\"user\":%d,\"seconds\":%.0f,"
                 "\"snapshots\":%ld,\"snapshot_failures\":%ld,\"main_frames\":%zu,\"main_gaps\":%llu,"
                 "\"sub_frames\":%zu,\"sub_gaps\":%llu,\"camera_missed_or_dropped\":%llu}\n",
                 id, seconds, snaps, snapFailures, r.pts[0].size(), static_cast<unsigned long long>(gaps(r.pts[0])),
                 r.pts[1].size(), static_cast<unsigned long long>(gaps(r.pts[1])),
                 static_cast<unsigned long long>(camLost));
  }
  // The push builds one copy of each frame (parameter sets in front of key
  // frames) and gives each enabled user a copy of that.
  Received& r = g_rx[1];
  std::lock_guard<std::mutex> lock(r.mutex);
  for (int ch = 0; ch < 2; ++ch) {
    const size_t n = r.pts[ch].size();
    const double perUser = n > 0 ? static_cast<double>(r.bytes[ch]) / static_cast<double>(n) : 0.0;
    std::fprintf(json,
                 "{\"bench\":\"media_rec\",\"figure\":\"bytes_copied_per_frame_and_user\",\"channel\":\"%s\","
                 "\"users\":2,\"frame_bytes_delivered\":%.0f,\"copies_per_frame\":3,"
                 "\"bytes_copied_per_frame_and_user\":%.0f}\n",
                 ch == 0 ? "main" : "sub", perUser, perUser * 3.0 / 2.0);
  }
  return ok && snapFailures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4, lossSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::max(1.0, std::atof(argv[i + 1]));
    else if (a == "--loss-seconds") lossSeconds = std::max(2.0, std::atof(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: bench_media_rec [--seconds S] [--loss-seconds S]\n");
      return 2;
    }
  }
  char root[] = "/tmp/bench-media-rec-XXXXXX";
  if (mkdtemp(root) == nullptr) {
    std::perror("media_rec bench: mkdtemp");
    return 1;
  }
  setenv("BELLCAM_ROOT", root, 1);
  if (!set_sound_card(root)) return 1;
  // Standard output carries the JSON lines only.
  FILE* json = bench::json_stream();
  if (json == nullptr) return 1;
  int failures = 0;
  if (media_sys_init() != 0) {
    std::fprintf(stderr, "media_rec bench: the media system did not start\n");
    ++failures;
  } else {
    if (!latency_run(json, seconds)) ++failures;
    std::fflush(json);
    if (!loss_run(json, lossSeconds)) ++failures;
    std::fflush(json);
  }
  media_sys_deinit();
  fclose(json);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}
