// simcard_wire SIM_DIR: wires the simulated sound card into a board root's
// simulator folder for a program run outside the tests (the demo, the boot
// acceptance run). Writes SIM_DIR/asound.conf naming this build's plugins,
// a quiet microphone and echo reference for capture devices 0 and 1 and the
// speaker (SIM_DIR/speaker.wav, real time, line-out volume applied, what it
// plays recorded as a real card plays it) unless
// their settings exist already, and prints the ALSA_CONFIG_PATH to use.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "simcard_asound_conf.h"

namespace {

// Two seconds of silence, 8 kHz mono 16-bit, as a WAV file.
bool write_quiet_wav(const std::string& path) {
  const uint32_t rate = 8000, bytes = 2 * rate * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  const std::vector<char> silence(bytes, 0);
  out.write(silence.data(), bytes);
  return bool(out);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: simcard_wire ABSOLUTE_SIM_DIR\n");
    return 2;
  }
  const std::string sim = argv[1];
  struct stat st {};
  if (stat(sim.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "simcard_wire: %s is not a directory\n", sim.c_str());
    return 2;
  }
  const std::string conf = sim + "/asound.conf";
  {
    std::ofstream out(conf);
    out << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
    if (!out) {
      std::fprintf(stderr, "simcard_wire: cannot write %s\n", conf.c_str());
      return 1;
    }
  }
  const std::string quiet = sim + "/quiet.wav";
  if (!write_quiet_wav(quiet)) {
    std::fprintf(stderr, "simcard_wire: cannot write %s\n", quiet.c_str());
    return 1;
  }
  for (const char* stream : {"c0d0-capture", "c1d0-capture"}) {
    const std::string settings = sim + "/" + stream + ".conf";
    if (exists(settings)) continue;
    std::ofstream(settings) << "file=" << quiet << "\nloop=1\n";
  }
  const std::string speaker = sim + "/c0d0-playback.conf";
  if (!exists(speaker)) std::ofstream(speaker) << "file=" << sim << "/speaker.wav\nspeed=1\napply_volume=1\nrecord=played\n";
  std::printf("/usr/share/alsa/alsa.conf:%s\n", conf.c_str());
  return 0;
}
