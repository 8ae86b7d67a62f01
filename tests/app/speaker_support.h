// The simulated speaker for the device-core tests: the sound card wired
// into a test's board root, the media platform started with the audio
// player's modules, every sound file written as a tone of its own (so the
// speaker tells which sound played), and readers of what reached the
// speaker: which tones, for how long, at which level.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mpp/mpi_sys.h"
#include "services/aplayer.h"
#include "simcard_asound_conf.h"

namespace speakertest {

constexpr int kRate = 8000;
constexpr int kAmplitude = 8000;

// The tone of each sound file name the tests use.
inline int tone_of(const std::string& path) {
  static const std::map<std::string, int> kTones = {
      {"boot.mp3", 350},          {"di.mp3", 450},          {"factory_eng.mp3", 1550}, {"unlock_eng.mp3", 1650},
      {"cloud_fail_eng.mp3", 1750}, {"cloud_cfg_eng.mp3", 1850}, {"unlock_fre.mp3", 1950}, {"a.mp3", 2050},
      {"b.mp3", 2150},            {"custom_ring.mp3", 2250}};
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.rfind("Rings_", 0) == 0) return 550 + 100 * (std::atoi(name.c_str() + 6) - 1);
  auto it = kTones.find(name);
  return it == kTones.end() ? 2350 : it->second;
}

// Sample `i` of a written tone of `hz`.
inline int16_t tone_sample(int hz, uint32_t i) {
  return int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * hz * double(i) / kRate)));
}

// An 8 kHz mono 16-bit WAV of the file's tone (`ms` long) at a host path.
inline void write_tone(const std::string& host, int ms) {
  const int hz = tone_of(host);
  const uint32_t n = uint32_t(kRate) * uint32_t(ms) / 1000, bytes = n * 2;
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (uint32_t i = 0; i < n; ++i) {
    const int16_t v = tone_sample(hz, i);
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

// The card wired into the board root (speaker at "<root>/sim/speaker.wav",
// paced at real time, line-out volume applied, recording what it plays) and the player's modules
// registered; `start` also starts the media platform (a test that calls
// media_sys_init starts it there).
inline void wire(const std::string& root, bool start = true) {
  const std::string sim = root + "/sim";
  std::filesystem::create_directories(sim);
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  std::ofstream(sim + "/c0d0-playback.conf") << "file=" << sim << "/speaker.wav\nspeed=1\napply_volume=1\nrecord=played\n";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  setenv("BELLCAM_MPP_LOG", (sim + "/mpp.log").c_str(), 1);
  const std::string plugins = root + "/usr/lib/adec";
  std::filesystem::create_directories(plugins);
  for (const auto& e : std::filesystem::directory_iterator(ADEC_PLUGIN_BUILD_DIR)) {
    if (e.path().extension() == ".so") {
      std::error_code ec;
      std::filesystem::create_symlink(e.path(), plugins + "/" + e.path().filename().string(), ec);
    }
  }
  svc_aplayer_register_modules();
  static bool started = false;
  if (start && !started) {
    MPP_SYS_CONF_S conf{};
    ZQ_MPI_SYS_SetConf(&conf);
    ASSERT_EQ(ZQ_MPI_SYS_Init(), 0);
    started = true;
  }
}

// The speaker's clock: `speed` times real time (before the next sound
// opens the card).
inline void speaker_speed(const std::string& root, double speed) {
  const std::string sim = root + "/sim";
  std::ofstream(sim + "/c0d0-playback.conf") << "file=" << sim << "/speaker.wav\nspeed=" << speed
                                             << "\napply_volume=1\nrecord=played\n";
}

inline std::vector<int16_t> speaker(const std::string& root) {
  std::ifstream in(root + "/sim/speaker.wav", std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(b.size() > 44 ? (b.size() - 44) / 2 : 0);
  if (!s.empty()) std::memcpy(s.data(), b.data() + 44, s.size() * 2);
  return s;
}

inline double power_at(const std::vector<int16_t>& s, size_t from, size_t len, double hz) {
  const double c = 2 * std::cos(2 * M_PI * hz / kRate);
  double a = 0, b = 0;
  for (size_t i = from; i < from + len && i < s.size(); ++i) {
    const double x = s[i] + c * a - b;
    b = a;
    a = x;
  }
  return (a * a + b * b - c * a * b) / double(len * len);
}

// One stretch of one tone on the speaker.
struct Heard {
  int hz;
  double seconds;
  double level;  // RMS of its last 100 ms against the written tone's
};

// The tones in the order they sounded, in 50 ms windows (`tones`: the
// candidates).
inline std::vector<Heard> heard(const std::string& root, const std::vector<int>& tones) {
  const auto s = speaker(root);
  const size_t win = kRate / 20;
  std::vector<Heard> out;
  size_t run_end = 0;
  for (size_t at = 0; at + win <= s.size(); at += win) {
    double energy = 0;
    for (size_t i = at; i < at + win; ++i) energy += double(s[i]) * s[i];
    const double rms = std::sqrt(energy / double(win));
    int best = 0;
    double top = 0;
    if (rms > 200) {
      for (int hz : tones) {
        const double p = power_at(s, at, win, hz);
        if (p > top) top = p, best = hz;
      }
    }
    if (best == 0) continue;
    if (out.empty() || out.back().hz != best || at > run_end) out.push_back({best, 0, 0});
    out.back().seconds += double(win) / kRate;
    out.back().level = rms / (kAmplitude / std::sqrt(2.0));
    run_end = at + win;
  }
  return out;
}

// Seconds the tone of `file` has sounded so far.
inline double seconds_of(const std::string& root, const std::string& file, const std::vector<int>& tones) {
  double total = 0;
  for (const Heard& h : heard(root, tones)) {
    if (h.hz == tone_of(file)) total += h.seconds;
  }
  return total;
}

// Waits (bounded) until the tone of `file` has sounded for `seconds`.
inline bool wait_heard(const std::string& root, const std::string& file, const std::vector<int>& tones,
                       double seconds = 0.1, int limit_ms = 4000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (seconds_of(root, file, tones) >= seconds) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The line-out gain of a volume in percent, as the card applies it.
inline double gain_of(int percent) { return double(percent * 31 / 100) / 31; }

}  // namespace speakertest
