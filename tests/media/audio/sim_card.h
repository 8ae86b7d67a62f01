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
#include "command_output.h"
#include "simcard_asound_conf.h"

class SimCard : public TempBoardRoot {
 public:
  SimCard() {
    const std::string plugins = SIMCARD_PLUGIN_DIR;
    sim_ = path() + "/sim";
    std::filesystem::create_directories(sim_);
    std::ofstream(sim_ + "/asound.conf") << simcard::asound_conf(plugins, sim_);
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
  static std::string run(const std::string& cmd) { return command_output(cmd); }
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
