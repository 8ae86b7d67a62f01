// SimCard: a temporary board root with the simulated sound card wired in
// through ALSA_CONFIG_PATH (an asound.conf naming our PCM and control
// plugins), per-stream settings files, and sox helpers that make and judge
// the audio.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board_root_fixture.h"

class SimCard : public TempBoardRoot {
 public:
  SimCard() {
    const std::string plugins = SIMCARD_PLUGIN_DIR;
    sim_ = path() + "/sim";
    std::filesystem::create_directories(sim_);
    std::ofstream conf(sim_ + "/asound.conf");
    conf << "pcm_type.simcard { lib \"" << plugins << "/libasound_module_pcm_simcard.so\" }\n"
         << "ctl_type.simctl { lib \"" << plugins << "/libasound_module_ctl_simctl.so\" }\n"
         << "pcm.!default { type asym\n"
         << "  capture.pcm { type simcard dir \"" << sim_ << "\" card 0 device 0 }\n"
         << "  playback.pcm { type simcard dir \"" << sim_ << "\" card 0 device 0 } }\n"
         << "pcm.!hw { @args [ CARD DEV SUBDEV ]\n"
         << "  @args.CARD { type string default \"0\" }\n"
         << "  @args.DEV { type integer default 0 }\n"
         << "  @args.SUBDEV { type integer default -1 }\n"
         << "  type simcard dir \"" << sim_ << "\" card $CARD device $DEV }\n"
         << "ctl.!hw { @args [ CARD ] @args.CARD { type string default \"0\" }\n"
         << "  type simctl dir \"" << sim_ << "\" card $CARD }\n"
         << "ctl.!default { type simctl dir \"" << sim_ << "\" card 0 }\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim_ + "/asound.conf").c_str(), 1);
  }
  ~SimCard() { unsetenv("ALSA_CONFIG_PATH"); }

  const std::string& sim() const { return sim_; }

  // Settings of one stream ("c0d0-capture", "c1d0-capture", "c0d0-playback").
  void stream(const std::string& name, const std::map<std::string, std::string>& kv) const {
    std::ofstream out(sim_ + "/" + name + ".conf");
    for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
  }
  std::map<std::string, std::string> status(const std::string& name) const {
    return kv_file(sim_ + "/" + name + ".status");
  }
  std::map<std::string, std::string> mixer(int card) const {
    return kv_file(sim_ + "/mixer" + std::to_string(card) + ".state");
  }

  static int sh(const std::string& cmd) { return system(cmd.c_str()); }
  // Output of a command.
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  static std::vector<uint8_t> raw_of(const std::string& wav) {
    std::string s = run("sox '" + wav + "' -t s16 - 2>/dev/null");
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  // RMS amplitude of a stretch of a WAV (sox stat).
  static double rms(const std::string& wav, double from, double len) {
    std::string out = run("sox '" + wav + "' -n trim " + std::to_string(from) + " " +
                          std::to_string(len) + " stat 2>&1");
    size_t at = out.find("RMS     amplitude:");
    return at == std::string::npos ? -1 : std::stod(out.substr(at + 18));
  }

 private:
  static std::map<std::string, std::string> kv_file(const std::string& path) {
    std::map<std::string, std::string> m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }
  std::string sim_;
};
