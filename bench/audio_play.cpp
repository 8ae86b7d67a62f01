// Audio output chain: the mixer's and the renderer's CPU cost per second of
// audio, and how long a sound takes to reach the speaker.
//
// Real-time factor: four tracks of tones, each --seconds long (default 60),
// mixed into one output; once read from the mixer alone, once handed on
// through the renderer and the AO channel to the simulated card (unpaced).
// The figure is process CPU seconds (every thread) per second of mixed
// audio, counted from the first byte written to the end of the output (for
// the renderer, until its drain returned). The wall time per audio second
// beside it shows the run went faster than real time; its floor is the
// producers' 1 ms wait each time their track is full.
//
// Latency, on the card's clock (paced at real time, record=played, so a
// sample reaches the speaker's WAV when the card's clock plays it): from
// the call to the first non-silent sample the card played, p50 and p99 over
// --plays runs (default 20) of
//   - a 300 ms beep and a 2 s prompt played by a mixer-mode file player (a
//     player made, played to its end and stopped for each run: the chain
//     opens each time);
//   - a 20 ms burst inside a talk-back stream of 20 ms blocks handed to
//     audio_stream_player_play at real time, one burst a second;
//   - "aplay -D default" of the prompts' PCM through the same card and
//     asound.conf (the program started for each run).
// The card moves its position in whole periods and the speaker's WAV is
// watched every millisecond: a sample found in a stretch that just reached
// the WAV is dated back from the moment it was seen by the samples after it.
//
// Each part runs in a child process of its own, so each opens the card with
// its own settings. Prints one JSON line per figure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "mpp/mpi_sys.h"
#include "services/amix_comp.h"
#include "services/aplayer.h"
#include "services/arender.h"
#include "services/astream.h"
#include "simcard_asound_conf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 8000;
constexpr int kBytesPerSecond = kRate * 2;  // 16-bit mono
constexpr int kPiece = 2048;                // bytes the mixer's reader takes at a time
constexpr int kSilence = 64;                // a sample above this is sound

FILE* g_json = nullptr;

void print(const char* name, const char* unit, double value) {
  std::fprintf(g_json, "{\"bench\":\"audio_play\",\"figure\":\"%s\",\"value\":%.6g,\"unit\":\"%s\"}\n", name, value,
               unit);
  std::fflush(g_json);
}

// CLOCK_MONOTONIC in seconds: the clock the simulated card paces on.
double mono_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// `samples` of a sine tone at `hz`, amplitude `amp` of full scale.
std::vector<int16_t> tone(int hz, size_t samples, double amp) {
  std::vector<int16_t> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = int16_t(std::lround(amp * 32767 * std::sin(2 * M_PI * hz * double(i) / kRate)));
  return v;
}

void write_wav(const std::string& path, const std::vector<int16_t>& pcm) {
  auto le = [](std::ofstream& o, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) o.put(char(v >> (8 * i)));
  };
  const uint32_t bytes = uint32_t(pcm.size() * 2);
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4);
  le(o, 36 + bytes, 4);
  o.write("WAVEfmt ", 8);
  le(o, 16, 4);
  le(o, 1, 2);
  le(o, 1, 2);
  le(o, kRate, 4);
  le(o, kBytesPerSecond, 4);
  le(o, 2, 2);
  le(o, 16, 2);
  o.write("data", 4);
  le(o, bytes, 4);
  o.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(bytes));
}

// The speaker's settings, read by the card when the stream opens.
void card_settings(const std::string& sim, const std::string& wav, double speed) {
  std::ofstream(sim + "/c0d0-playback.conf")
      << "file=" << wav << "\nspeed=" << speed << "\napply_volume=0\n" << (speed > 0 ? "record=played\n" : "");
}

// PCM bytes in the speaker's WAV so far (its header is 44 bytes).
long wav_data_bytes(const std::string& wav) {
  struct stat st {};
  return stat(wav.c_str(), &st) == 0 && st.st_size > 44 ? long(st.st_size) - 44 : 0;
}

// Seconds from `t0` to when the card played the first sound past PCM byte
// `from` of the speaker's WAV; negative when none came within `limit_s`.
double sound_latency(const std::string& wav, long from, double t0, double limit_s) {
  long pos = from;
  std::vector<char> buf;
  while (mono_s() - t0 < limit_s) {
    const long end = wav_data_bytes(wav);
    const double seen = mono_s();
    if (end > pos) {
      buf.resize(size_t(end - pos));
      const int fd = open(wav.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = fd >= 0 ? pread(fd, buf.data(), buf.size(), 44 + pos) : -1;
      if (fd >= 0) close(fd);
      for (ssize_t i = 0; i + 1 < n; i += 2) {
        int16_t s;
        std::memcpy(&s, buf.data() + i, 2);
        if (std::abs(int(s)) > kSilence) return seen - double(end - (pos + i)) / kBytesPerSecond - t0;
      }
      if (n > 0) pos += n & ~ssize_t(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// The decoder plug-ins of this build, in the root's plug-in folder.
void install_plugins(const std::string& root) {
  const std::string dir = root + "/usr/lib/adec";
  fs::create_directories(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ADEC_PLUGIN_BUILD_DIR, ec)) {
    if (e.path().extension() == ".so") fs::create_symlink(e.path(), fs::path(dir) / e.path().filename(), ec);
  }
}

bool sys_init() {
  svc_aplayer_register_modules();
  MPP_SYS_CONF_S conf{};
  return ZQ_MPI_SYS_SetConf(&conf) == 0 && ZQ_MPI_SYS_Init() == 0;
}

// Four producers, each writing its tone of `bytes` into its own track as
// fast as the track takes it; `consume` gets the mixed pieces until
// `bytes` of output came. Process CPU seconds and wall seconds from the
// first write to the end of `finish`; CPU negative on failure.
struct Cost {
  double cpu = -1, wall = 0;
};
template <typename Consume, typename Finish>
Cost mix_four(long bytes, Consume consume, Finish finish) {
  amix_comp* m = amix_comp_create();
  if (m == nullptr) return {};
  amix_track* t[4] = {};
  bool ok = true;
  for (amix_track*& x : t) ok = ok && (x = amix_comp_track_open(m, 0, "bench", kRate, 1, 16)) != nullptr;
  ok = ok && amix_comp_start(m) == 0;
  std::vector<std::vector<int16_t>> pcm;
  for (int i = 0; i < 4; ++i) pcm.push_back(tone(300 + 250 * i, kRate, 0.2));  // one second, looped
  std::atomic<bool> failed{!ok};
  const double cpu0 = bench::cpu_seconds(), wall0 = mono_s();
  std::vector<std::thread> producers;
  for (int i = 0; i < 4 && ok; ++i) {
    producers.emplace_back([&, i] {
      const char* src = reinterpret_cast<const char*>(pcm[size_t(i)].data());
      for (long at = 0; at < bytes && !failed;) {
        const long in_second = at % kBytesPerSecond;
        const int want = int(std::min<long>({kPiece, bytes - at, kBytesPerSecond - in_second}));
        const int n = amix_comp_track_write(m, t[i], src + in_second, want);
        if (n < 0) failed = true;
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else at += n;
      }
    });
  }
  std::vector<char> out(kPiece);
  double last_piece = mono_s();
  for (long got = 0; ok && got < bytes && !failed;) {
    if (amix_comp_get_out_data(m, out.data(), kPiece) != kPiece) {
      if (mono_s() - last_piece > 10) failed = true;  // the mixer stopped giving output
      continue;
    }
    last_piece = mono_s();
    if (!consume(out.data(), kPiece)) failed = true;
    got += kPiece;
  }
  if (ok && !failed && !finish()) failed = true;
  const Cost cost{bench::cpu_seconds() - cpu0, mono_s() - wall0};
  const bool good = ok && !failed;
  failed = true;  // producers still waiting for room give up
  for (std::thread& p : producers) p.join();
  for (amix_track* x : t) {
    if (x != nullptr) amix_comp_track_close(m, x);
  }
  amix_comp_stop(m);
  amix_comp_destroy(m);
  return good ? cost : Cost{};
}

// Real-time factors of the mixer alone and of mixer plus renderer.
int run_real_time(double seconds) {
  const long bytes = long(seconds * kBytesPerSecond) / kPiece * kPiece;
  const double audio_s = double(bytes) / kBytesPerSecond;
  if (!sys_init()) return 1;
  int rc = 0;
  const Cost mix = mix_four(bytes, [](const char*, int) { return true; }, [] { return true; });
  arender* r = arender_create(1, kRate, 16);
  Cost render;
  if (r != nullptr && arender_start(r) == 0) {
    render = mix_four(bytes, [&](const char* d, int n) { return arender_send_aframe(r, d, n) == 0; },
                      [&] { return arender_drain(r) == 0; });
    arender_stop(r);
  }
  if (r != nullptr) arender_destroy(r);
  ZQ_MPI_SYS_Exit();
  print("audio_seconds_per_track", "s", audio_s);
  if (mix.cpu >= 0) {
    print("mixer_4_tracks_cpu_per_audio_second", "s/s", mix.cpu / audio_s);
    print("mixer_4_tracks_wall_per_audio_second", "s/s", mix.wall / audio_s);
  }
  if (render.cpu >= 0) {
    print("mixer_renderer_4_tracks_cpu_per_audio_second", "s/s", render.cpu / audio_s);
    print("mixer_renderer_4_tracks_wall_per_audio_second", "s/s", render.wall / audio_s);
  }
  if (mix.cpu < 0 || render.cpu < 0) {
    std::fprintf(stderr, "bench_audio_play: the %s run failed\n", mix.cpu < 0 ? "mixer" : "renderer");
    rc = 1;
  }
  return rc;
}

// p50 and p99 of the latencies in milliseconds; false when a run failed.
bool print_latency(const char* what, const std::vector<double>& s, size_t runs) {
  std::vector<double> ms;
  for (double v : s) {
    if (v >= 0) ms.push_back(v * 1000);
  }
  const std::string name = what;
  print((name + "_p50").c_str(), "ms", bench::percentile(ms, 0.5));
  print((name + "_p99").c_str(), "ms", bench::percentile(ms, 0.99));
  print((name + "_max").c_str(), "ms", bench::percentile(ms, 1));
  if (ms.size() == runs) return true;
  std::fprintf(stderr, "bench_audio_play: %s: %zu of %zu runs reached the speaker\n", what, ms.size(), runs);
  return false;
}

// A mixer-mode file player per run, from its play call; the run goes as the
// device core plays a prompt: position polled against duration, then the
// stop (which plays out what the output holds).
int run_prompt(const std::string& wav, const char* clip, const char* figure, int plays) {
  if (!sys_init()) return 1;
  std::vector<double> lat;
  for (int i = 0; i < plays; ++i) {
    aplayer* p = svc_aplayer_file_create(0);
    const long from = wav_data_bytes(wav);
    const double t0 = mono_s();
    if (p == nullptr || svc_aplayer_file_play(p, clip, 0) != 0) {
      lat.push_back(-1);
    } else {
      double got = -1;
      std::thread watch([&] { got = sound_latency(wav, from, t0, 10); });
      const int duration = svc_aplayer_get_duration(p);
      const double until = mono_s() + 10;
      while (svc_aplayer_get_cur_pos(p) < duration && mono_s() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      svc_aplayer_file_stop(p);
      watch.join();
      lat.push_back(got);
    }
    if (p != nullptr) svc_aplayer_file_destroy(p);
  }
  ZQ_MPI_SYS_Exit();
  return print_latency(figure, lat, size_t(plays)) ? 0 : 1;
}

// The talk-back stream at real time: 20 ms blocks of silence with a burst
// of tone once a second, each burst's latency from its play call.
int run_talk(const std::string& wav, int bursts) {
  if (!sys_init()) return 1;
  if (audio_stream_player_init(1, kRate, 16) != 0) {
    ZQ_MPI_SYS_Exit();
    return 1;
  }
  constexpr int kBlock = kRate / 50;  // samples
  constexpr int kLead = 25;           // blocks of silence before the first burst
  const std::vector<int16_t> silence(kBlock, 0), burst = tone(1000, kBlock, 0.5);
  struct Call {
    long from;
    double t0;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<bool> refused{false};
  std::thread feeder([&] {
    const auto start = std::chrono::steady_clock::now();
    const int blocks = kLead + bursts * 50;
    for (int k = 0; k < blocks; ++k) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * k));
      const bool loud = k >= kLead && (k - kLead) % 50 == 0;
      if (loud) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back({wav_data_bytes(wav), mono_s()});
      }
      if (audio_stream_player_play((loud ? burst : silence).data(), kBlock * 2) != 0) refused = true;
    }
  });
  std::vector<double> lat;
  for (int i = 0; i < bursts; ++i) {
    Call c{};
    for (bool have = false; !have;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        have = calls.size() > size_t(i);
        if (have) c = calls[size_t(i)];
      }
      if (!have) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lat.push_back(sound_latency(wav, c.from, c.t0, 0.9));
  }
  feeder.join();
  audio_stream_player_deinit();
  ZQ_MPI_SYS_Exit();
  if (refused) std::fprintf(stderr, "bench_audio_play: the stream player refused a block\n");
  return print_latency("talk_playout_latency", lat, size_t(bursts)) && !refused ? 0 : 1;
}

// "aplay -D default" of a prompt, one program run each, to its own WAV.
int run_aplay(const std::string& sim, const std::string& prompt, const char* figure, int plays) {
  std::vector<double> lat;
  bool failed = false;
  for (int i = 0; i < plays; ++i) {
    const std::string wav = sim + "/aplay-" + std::to_string(i) + ".wav";
    std::error_code ec;
    fs::remove(wav, ec);
    card_settings(sim, wav, 1);
    std::string a0 = "aplay", a1 = "-q", a2 = "-D", a3 = "default", a4 = prompt;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    pid_t pid = -1;
    const double t0 = mono_s();
    if (posix_spawnp(&pid, "aplay", nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "bench_audio_play: aplay cannot be started (package alsa-utils)\n");
      return 1;
    }
    lat.push_back(sound_latency(wav, 0, t0, 10));
    int st = 0;
    waitpid(pid, &st, 0);
    failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
  }
  if (failed) std::fprintf(stderr, "bench_audio_play: aplay failed\n");
  return print_latency(figure, lat, size_t(plays)) && !failed ? 0 : 1;
}

// Runs `part` in a child process; its exit status.
template <typename Part>
int in_child(Part part) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int rc = part();
    std::fflush(nullptr);
    _exit(rc);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  int plays = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--plays" && i + 1 < argc) plays = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_audio_play [--seconds S] [--plays N]\n");
      return 2;
    }
  }
  if (seconds < 1 || plays < 1) {
    std::fprintf(stderr, "bench_audio_play: --seconds at least 1, --plays at least 1\n");
    return 2;
  }
  g_json = bench::json_stream();
  if (g_json == nullptr) return 1;
  char tmpl[] = "/tmp/bench-audio-play-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("bench_audio_play: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string sim = root + "/sim";
  fs::create_directories(sim);
  fs::create_directories(root + "/clips");
  // A short beep and a spoken-length prompt.
  struct Prompt {
    const char* name;
    int ms;
  };
  const Prompt prompts[] = {{"prompt_300ms", 300}, {"prompt_2s", 2000}};
  for (const Prompt& p : prompts) write_wav(root + "/clips/" + p.name + ".wav", tone(1000, size_t(kRate) * p.ms / 1000, 0.5));
  install_plugins(root);
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  setenv("BELLCAM_ROOT", root.c_str(), 1);
  setenv("BELLCAM_MPP_LOG", (root + "/mpp.log").c_str(), 1);

  int rc = 0;
  card_settings(sim, sim + "/speaker-mix.wav", 0);
  rc |= in_child([&] { return run_real_time(seconds); });
  for (const Prompt& p : prompts) {
    const std::string wav = sim + "/speaker-" + p.name + ".wav";
    const std::string clip = std::string("/clips/") + p.name + ".wav";
    const std::string figure = std::string(p.name) + "_start_latency";
    card_settings(sim, wav, 1);
    rc |= in_child([&] { return run_prompt(wav, clip.c_str(), figure.c_str(), plays); });
  }
  card_settings(sim, sim + "/speaker-talk.wav", 1);
  rc |= in_child([&] { return run_talk(sim + "/speaker-talk.wav", plays); });
  for (const Prompt& p : prompts) {
    const std::string figure = std::string("aplay_") + p.name + "_start_latency";
    rc |= run_aplay(sim, root + "/clips/" + p.name + ".wav", figure.c_str(), plays);
  }

  std::error_code ec;
  if (rc == 0) fs::remove_all(root, ec);
  else std::fprintf(stderr, "bench_audio_play: a part failed; its board root is kept in %s\n", root.c_str());
  return rc == 0 ? 0 : 1;
}
