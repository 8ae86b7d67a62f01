// Fixtures of the audio player tests: a board root with the simulated sound
// card and this build's decoder plug-ins, clips made by ffmpeg at run time,
// the svc_play driver run from outside, and (in process) the media platform
// started with the player's modules.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "mpp/mpi_sys.h"
#include "services/aplayer.h"
#include "sim_card.h"
#include "speaker_judge.h"

namespace play_fixture {

using speaker::q;

// Fails the test when a judging tool is missing.
inline void require_tools() {
  for (const char* t : {"ffmpeg", "ffprobe", "sox"}) {
    ASSERT_EQ(std::system((std::string("command -v ") + t + " >/dev/null 2>&1").c_str()), 0)
        << t << " is missing: install the Debian package " << (std::string(t) == "sox" ? "sox" : "ffmpeg");
  }
}

inline double ffprobe_duration(const std::string& path) {
  return std::atof(command_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(path)).c_str());
}

class PlayRoot : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(require_tools());
    const std::string dir = card_.host("/usr/lib/adec");
    std::filesystem::create_directories(dir);
    for (const auto& e : std::filesystem::directory_iterator(ADEC_PLUGIN_BUILD_DIR)) {
      if (e.path().extension() == ".so") std::filesystem::create_symlink(e.path(), dir + "/" + e.path().filename().string());
    }
    setenv("BELLCAM_MPP_LOG", (card_.sim() + "/mpp.log").c_str(), 1);
    speaker_ = card_.sim() + "/speaker.wav";
  }
  void TearDown() override { unsetenv("BELLCAM_MPP_LOG"); }

  // A clip made by ffmpeg from a lavfi source; `opts` are the output options.
  std::string clip(const std::string& name, const std::string& source, const std::string& opts) {
    const std::string out = card_.path() + "/clips/" + name;
    std::filesystem::create_directories(card_.path() + "/clips");
    const int rc = std::system(("ffmpeg -hide_banner -loglevel error -y " + source + " " + opts + " " + q(out)).c_str());
    EXPECT_EQ(rc, 0) << name;
    return out;
  }
  std::string tone(const std::string& name, int hz, double seconds, const std::string& opts, int rate = 8000) {
    return clip(name, "-f lavfi -i sine=f=" + std::to_string(hz) + ":sample_rate=" + std::to_string(rate) +
                          " -t " + std::to_string(seconds),
                opts);
  }
  // The speaker's playback settings (before the first open).
  void card_speed(double speed, const std::string& extra = "", bool apply_volume = true) {
    card_.stream("c0d0-playback", {{"file", speaker_}, {"speed", std::to_string(speed)},
                                   {"apply_volume", apply_volume ? "1" : "0"}, {"record", "played"}});
    if (!extra.empty()) {
      std::ofstream(card_.sim() + "/c0d0-playback.conf", std::ios::app) << extra << "\n";
    }
  }

  // Runs the driver; its summary's fields ("result", "duration_ms", ...).
  std::map<std::string, std::string> drive(const std::string& args, int* status = nullptr) {
    int st = -1;
    const std::string out = command_output(std::string(SVC_PLAY_BIN) + " --root " + q(card_.path()) + " " + args +
                                           " 2>" + q(card_.sim() + "/svc_play.err"), &st);
    if (status != nullptr) *status = st;
    std::map<std::string, std::string> m;
    const size_t at = out.rfind("svc_play: ");
    if (at == std::string::npos) return m;
    std::istringstream in(out.substr(at + 10));
    for (std::string kv; in >> kv;) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return m;
  }

  SimCard card_;
  std::string speaker_;
};

// The media platform of this process started with the player's modules.
class InProcess : public PlayRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlayRoot::SetUp());
    card_speed(speed_, card_extra_, apply_volume_);
    svc_aplayer_register_modules();
    MPP_SYS_CONF_S conf{};
    ASSERT_EQ(ZQ_MPI_SYS_SetConf(&conf), 0);
    ASSERT_EQ(ZQ_MPI_SYS_Init(), 0);
  }
  void TearDown() override {
    ZQ_MPI_SYS_Exit();
    PlayRoot::TearDown();
  }
  double speed_ = 4;
  bool apply_volume_ = true;
  std::string card_extra_;  // further settings lines of the speaker
};

}  // namespace play_fixture
