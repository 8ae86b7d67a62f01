// Capture chain with echo cancellation and noise suppression: CPU cost per
// second of audio and echo reduction, through the whole chain (simulated
// cards unpaced -> ALSA -> audio device layer -> AI channel) and, next to
// it, webrtc-audio-processing driven directly on the same recordings.
//
// The recordings are made with sox: 20 s of a near talker (band-passed
// pink-noise syllables at 6-9, 12-15 and 18-20 s) and a far talker (a
// gliding sawtooth voice at 0-6 and 12-18 s) whose echo (40 ms, -6 dB) and
// white noise at -50 dBFS are mixed into the microphone. Echo reduction is
// the level of the far-only stretches (3.3-5.7 s and 15.3-17.7 s) in the
// output against the microphone, measured in the second pass of a 40 s run
// (the recordings loop), so that start-up does not count. CPU is counted
// from the first period the chain delivers (its start-up is printed apart)
// and, for the library alone, around the processing loop.
//
// Prints one JSON line per figure.
#include <time.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_hw.h"
#include "audio/mpi_ai.h"
#include "mpp/mm_component.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_sys_modules.h"
#include "simcard_asound_conf.h"

namespace {

constexpr int kRate = 8000;
constexpr size_t kPeriod = 1024;
constexpr size_t kFileSamples = 20 * kRate;
constexpr size_t kRunPeriods = 2 * kFileSamples / kPeriod;  // 40 s
constexpr int kDelayMs = 40;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::vector<int16_t> samples_of(const std::string& wav) {
  std::vector<int16_t> out;
  FILE* p = popen(("sox '" + wav + "' -t s16 - 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  int16_t buf[4096];
  size_t n;
  while ((n = fread(buf, 2, 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

bool build_fixture(const std::string& d) {
  const std::string r = " -r 8000 -c 1 -b 16 ";
  auto f = [&](const char* n) { return " '" + d + "/" + n + "' "; };
  const std::string steps[] = {
      "sox -n" + r + f("far1.wav") + "synth 6 sawtooth 110:170 vol 0.35 lowpass 1800 tremolo 3.1 85",
      "sox -n" + r + f("far2.wav") + "synth 6 sawtooth 150:105 vol 0.35 lowpass 1800 tremolo 2.7 85 pad 12",
      "sox -n" + r + f("near1.wav") + "synth 3 pinknoise vol 0.5 band 1200 900 tremolo 4.3 90 pad 6",
      "sox -n" + r + f("near2.wav") + "synth 3 pinknoise vol 0.5 band 900 700 tremolo 5.1 90 pad 12",
      "sox -n" + r + f("near3.wav") + "synth 2 pinknoise vol 0.5 band 1400 900 tremolo 3.7 90 pad 18",
      "sox -m -v 1" + f("far1.wav") + "-v 1" + f("far2.wav") + f("far.wav") + "pad 0 2 trim 0 20",
      "sox -m -v 1" + f("near1.wav") + "-v 1" + f("near2.wav") + "-v 1" + f("near3.wav") + f("near.wav") +
          "trim 0 20",
      "sox -n" + r + f("noise.wav") + "synth 20 whitenoise vol 0.0137",
      "sox" + f("far.wav") + f("echo.wav") + "pad 0.04 vol 0.5 trim 0 20",
      "sox -m -v 1" + f("near.wav") + "-v 1" + f("echo.wav") + "-v 1" + f("noise.wav") + f("mic.wav") +
          "trim 0 20",
  };
  for (const std::string& s : steps) {
    if (sh(s + " 2>/dev/null") != 0) return false;
  }
  return true;
}

// Echo reduction in dB of `out` against `mic`, where out[i] belongs to
// mic[(i + lag) % file length], over the far-only stretches of the second
// pass.
double echo_reduction_db(const std::vector<int16_t>& out, const std::vector<int16_t>& mic, size_t lag) {
  const double windows[][2] = {{3.3, 5.7}, {15.3, 17.7}};
  double in_e = 0, out_e = 0;
  for (size_t i = kFileSamples; i < out.size(); ++i) {
    const size_t m = (i + lag) % mic.size();
    const double t = double(m) / kRate;
    bool inside = false;
    for (const auto& w : windows) inside |= t >= w[0] && t < w[1];
    if (!inside) continue;
    in_e += double(mic[m]) * mic[m];
    out_e += double(out[i]) * out[i];
  }
  return in_e > 0 && out_e > 0 ? 10.0 * std::log10(in_e / out_e) : 0.0;
}

// Periods read before the channel listened are not delivered: the lag of
// best correlation, in whole periods.
size_t lag_of(const std::vector<int16_t>& out, const std::vector<int16_t>& mic) {
  size_t best = 0;
  double best_c = -1e300;
  for (size_t lag = 0; lag < kRunPeriods * 2; ++lag) {
    double c = 0, e = 1e-9;
    for (size_t i = 0; i < out.size(); i += 4) {
      const int16_t m = mic[(i + lag * kPeriod) % mic.size()];
      c += double(out[i]) * m;
      e += double(m) * m;
    }
    c /= std::sqrt(e);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best * kPeriod;
}

void write_asound_conf(const std::string& sim) {
  const std::string p = SIMCARD_PLUGIN_DIR;
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  // Unpaced: every read returns at once; both captures loop the recordings.
  // The microphone stops after a few periods more than the run needs, so
  // that the capture thread leaves the channel list alone at teardown.
  std::ofstream(sim + "/c0d0-capture.conf")
      << "file=" << sim << "/mic.wav\nspeed=0\nloop=1\nend=" << kRunPeriods + 64 << "\n";
  std::ofstream(sim + "/c1d0-capture.conf") << "file=" << sim << "/far.wav\nspeed=0\nloop=1\n";
}

struct Result {
  double start_cpu_s = 0;  // set-up until the first period is out
  double cpu_per_audio_s = 0;
  double echo_db = 0;
  bool ok = false;
};

// Consumer of the chain: an encoder stand-in bound to the AI channel
// through the system layer. Bound rather than polled with GetFrame: on an
// unpaced card the capture thread takes the channel list's lock again as
// soon as it lets it go, so an application thread calling GetFrame (which
// looks the channel up under that lock) falls behind and periods are
// dropped; the channel's own worker passes frames on without that lock.
struct Sink {
  COMP_COMPONENTTYPE comp{};
  std::mutex m;
  std::condition_variable cv;
  std::vector<int16_t> pcm;
  size_t want = 0;
  double cpu_first = 0;  // CPU time when the first period arrived
  size_t first_len = 0;  // its samples
  double cpu_done = 0;   // CPU time when `want` samples had arrived
};
Sink* g_sink = nullptr;

COMP_HANDLETYPE sink_lookup(const MPP_CHN_S*) { return g_sink != nullptr ? &g_sink->comp : nullptr; }

void sink_init(Sink* s) {
  s->comp.privateData = s;
  s->comp.GetState = [](COMP_HANDLETYPE, COMP_STATETYPE* st) {
    *st = COMP_StateIdle;
    return ERRORTYPE(0);
  };
  s->comp.ComponentTunnelRequest = [](COMP_HANDLETYPE, uint32_t, COMP_HANDLETYPE, uint32_t,
                                      COMP_TUNNELSETUPTYPE*) { return ERRORTYPE(0); };
  s->comp.EmptyThisBuffer = [](COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
    auto* sk = static_cast<Sink*>(h->privateData);
    auto* f = static_cast<AUDIO_FRAME_S*>(hdr->tunnelBuffer);
    std::lock_guard<std::mutex> lock(sk->m);
    if (sk->pcm.size() < sk->want) {
      const auto* p = static_cast<const int16_t*>(f->mpAddr);
      sk->pcm.insert(sk->pcm.end(), p, p + f->mLen / 2);
      if (sk->first_len == 0) {
        sk->cpu_first = cpu_seconds();
        sk->first_len = sk->pcm.size();
      }
      if (sk->pcm.size() >= sk->want) {
        sk->cpu_done = cpu_seconds();
        sk->cv.notify_all();
      }
    }
    return ERRORTYPE(0);
  };
}

Result run_chain(const std::vector<int16_t>& mic) {
  Result r;
  Sink sink;
  sink_init(&sink);
  sink.want = kRunPeriods * kPeriod;
  sink.pcm.reserve(sink.want + kPeriod);  // the sink's own copying stays out of the figure
  g_sink = &sink;
  AI_RegisterSysModule();
  SYS_SetCompLookup(MOD_ID_AENC, sink_lookup);
  audioHw_Construct();
  AIO_ATTR_S a{};
  a.mSampleRate = kRate;
  a.mBitWidth = 1;
  a.mChnCnt = 1;
  a.mAecEnable = 1;
  a.mAecDelay = kDelayMs;
  a.mAnsEnable = 1;
  a.mAnsPolicy = 2;
  const MPP_CHN_S ai{MOD_ID_AI, 0, 0}, enc{MOD_ID_AENC, 0, 0};
  const double t0 = cpu_seconds();
  bool ok = false;
  if (ZQ_MPI_AI_SetPubAttr(0, &a) == 0 && ZQ_MPI_AI_CreateChn(0, 0) == 0) {
    if (ZQ_MPI_SYS_Bind(&ai, &enc) == 0 && ZQ_MPI_AI_EnableChn(0, 0) == 0) {
      std::unique_lock<std::mutex> lock(sink.m);
      ok = sink.cv.wait_for(lock, std::chrono::seconds(60), [&] { return sink.pcm.size() >= sink.want; });
    }
    ZQ_MPI_AI_DisableChn(0, 0);
    ZQ_MPI_SYS_UnBind(&ai, &enc);
    ZQ_MPI_AI_DestroyChn(0, 0);
  }
  audioHw_Destruct();
  SYS_SetCompLookup(MOD_ID_AENC, nullptr);
  g_sink = nullptr;
  if (!ok) return r;
  // The running cost is counted from the first period out: opening the
  // cards (ALSA reads its configuration, loads the plug-ins) and creating
  // the canceller happen once a capture, and are a figure of their own.
  r.start_cpu_s = sink.cpu_first - t0;
  r.cpu_per_audio_s = (sink.cpu_done - sink.cpu_first) / (double(sink.pcm.size() - sink.first_len) / kRate);
  r.echo_db = echo_reduction_db(sink.pcm, mic, lag_of(sink.pcm, mic));
  r.ok = true;
  return r;
}

// The library alone: one instance with the canceller (high suppression)
// and the suppressor (high), 10 ms frames, the reference first.
Result run_direct(const std::vector<int16_t>& mic, const std::vector<int16_t>& far) {
  Result r;
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (!apm || apm->Initialize(kRate, kRate, kRate, webrtc::AudioProcessing::kMono,
                              webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0)
    return r;
  apm->high_pass_filter()->Enable(false);
  apm->gain_control()->Enable(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  const size_t chunk = kRate / 100;
  const size_t total = kRunPeriods * kPeriod;
  std::vector<int16_t> out(total);
  webrtc::AudioFrame frame;
  const double t0 = cpu_seconds();
  for (size_t pos = 0; pos + chunk <= total; pos += chunk) {
    frame.sample_rate_hz_ = kRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = chunk;
    for (size_t i = 0; i < chunk; ++i) frame.data_[i] = far[(pos + i) % far.size()];
    apm->ProcessReverseStream(&frame);
    for (size_t i = 0; i < chunk; ++i) frame.data_[i] = mic[(pos + i) % mic.size()];
    apm->set_stream_delay_ms(kDelayMs);
    apm->ProcessStream(&frame);
    std::memcpy(&out[pos], frame.data_, chunk * sizeof(int16_t));
  }
  const double cpu = cpu_seconds() - t0;
  r.cpu_per_audio_s = cpu / (double(total) / kRate);
  r.echo_db = echo_reduction_db(out, mic, 0);
  r.ok = true;
  return r;
}

// The run of median CPU per audio second; a failed run fails them all.
Result median_run(std::vector<Result> runs) {
  for (const Result& r : runs)
    if (!r.ok) return Result{};
  std::sort(runs.begin(), runs.end(),
            [](const Result& a, const Result& b) { return a.cpu_per_audio_s < b.cpu_per_audio_s; });
  return runs[runs.size() / 2];
}

// The least CPU per audio second of the runs: another process on the same
// core (or its sibling) only ever adds to a run's CPU time, so the least is
// the closest to what the work itself costs.
double least_cpu(const std::vector<Result>& runs) {
  double least = runs.front().cpu_per_audio_s;
  for (const Result& r : runs) least = std::min(least, r.cpu_per_audio_s);
  return least;
}

void print(const char* name, const char* unit, double value) {
  std::printf("{\"bench\":\"audio_capture\",\"figure\":\"%s\",\"value\":%.6g,\"unit\":\"%s\"}\n", name, value,
              unit);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-audio-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("bench_audio_capture: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string sim = root + "/sim";
  std::filesystem::create_directories(sim);
  if (!build_fixture(sim)) {
    std::fprintf(stderr, "bench_audio_capture: sox is needed (scripts/setup installs it)\n");
    return 1;
  }
  write_asound_conf(sim);
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  setenv("BELLCAM_ROOT", root.c_str(), 1);
  setenv("BELLCAM_MPP_LOG", (root + "/mpp.log").c_str(), 1);
  const std::vector<int16_t> mic = samples_of(sim + "/mic.wav");
  const std::vector<int16_t> far = samples_of(sim + "/far.wav");
  if (mic.size() != kFileSamples || far.size() != kFileSamples) {
    std::fprintf(stderr, "bench_audio_capture: recordings of %zu and %zu samples, not %zu\n", mic.size(),
                 far.size(), kFileSamples);
    return 1;
  }

  // On a loaded machine one run's CPU time can be a third off: the chain
  // and the library take turns, and each figure is the median of its runs,
  // printed beside the least of them.
  constexpr int kRuns = 9;
  std::vector<Result> chains, directs;
  for (int i = 0; i < kRuns; ++i) {
    chains.push_back(run_chain(mic));
    directs.push_back(run_direct(mic, far));
  }
  const Result chain = median_run(chains), direct = median_run(directs);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (!chain.ok || !direct.ok) {
    std::fprintf(stderr, "bench_audio_capture: a run failed\n");
    return 1;
  }
  print("chain_aec_ns_start_cpu", "ms", chain.start_cpu_s * 1000);
  print("chain_aec_ns_cpu_per_audio_second", "s/s", chain.cpu_per_audio_s);
  print("chain_aec_ns_echo_reduction", "dB", chain.echo_db);
  print("direct_apm_aec_ns_cpu_per_audio_second", "s/s", direct.cpu_per_audio_s);
  print("direct_apm_aec_ns_echo_reduction", "dB", direct.echo_db);
  print("chain_over_direct_cpu", "x", chain.cpu_per_audio_s / direct.cpu_per_audio_s);
  print("chain_aec_ns_least_cpu_per_audio_second", "s/s", least_cpu(chains));
  print("direct_apm_aec_ns_least_cpu_per_audio_second", "s/s", least_cpu(directs));
  print("chain_over_direct_least_cpu", "x", least_cpu(chains) / least_cpu(directs));
  return 0;
}
