// mpp_play: plays raw PCM through the audio output API (one output channel
// on device 0) on the simulated sound card, whose speaker writes a WAV file.
//   mpp_play --root DIR --pcm IN.raw --output OUT.wav [--rate HZ]
//            [--channels 1|2] [--volume 0..100] [--frame SAMPLES] [--speed F]
// IN.raw is interleaved signed 16-bit little-endian PCM (sox ... -t s16 -);
// a last short frame is played as it is. The speaker applies the line-out
// volume (100 = unchanged). --speed paces the card (0, the default, plays
// as fast as the card takes it; 1 is real time). Prints one line
// "played N frames, M given back" and exits 0 when every frame came back.
// The simulated card's settings and asound.conf go to DIR/sim.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_hw.h"
#include "audio/mpi_ao.h"
#include "drive_args.h"
#include "simcard_asound_conf.h"

namespace {

constexpr const char* kUsage =
    "usage: mpp_play --root DIR --pcm IN.raw --output OUT.wav [--rate HZ] [--channels 1|2] "
    "[--volume 0..100] [--frame SAMPLES] [--speed F]\n";

struct GivenBack {
  std::mutex m;
  std::condition_variable cv;
  size_t count = 0;
  static ERRORTYPE cb(void* cookie, MPP_CHN_S*, MPP_EVENT_TYPE ev, void*) {
    auto* g = static_cast<GivenBack*>(cookie);
    if (ev != MPP_EVENT_RELEASE_AUDIO_BUFFER) return 0;
    std::lock_guard<std::mutex> lock(g->m);
    ++g->count;
    g->cv.notify_all();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string root, input, output;
  int rate = 8000, channels = 1, volume = 100, frameSamples = 1024;
  double speed = 0;
  int rc = drive::read_options("mpp_play", kUsage, argc, argv, [&](const std::string& n, const char* v) {
    if (n == "--root") return root = v, drive::Take::Ok;
    if (n == "--pcm") return input = v, drive::Take::Ok;
    if (n == "--output") return output = v, drive::Take::Ok;
    if (n == "--rate") return drive::taken(drive::parse_int_as(v, 8000, 48000, &rate));
    if (n == "--channels") return drive::taken(drive::parse_int_as(v, 1, 2, &channels));
    if (n == "--volume") return drive::taken(drive::parse_int_as(v, 0, 100, &volume));
    if (n == "--frame") return drive::taken(drive::parse_int_as(v, 64, 16384, &frameSamples));
    if (n == "--speed") {
      if (std::string(v) == "0") return speed = 0, drive::Take::Ok;
      return drive::taken(drive::parse_double(v, 0, &speed));
    }
    return drive::Take::Unknown;
  });
  if (rc != 0) return rc < 0 ? 0 : rc;
  if (root.empty() || input.empty() || output.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mpp_play: cannot read %s\n", input.c_str());
    return 1;
  }
  const std::vector<char> pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frameBytes = size_t(frameSamples) * 2 * size_t(channels);

  const std::string sim = root + "/sim";
  mkdir(root.c_str(), 0755);
  mkdir(sim.c_str(), 0755);
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  std::ofstream(sim + "/c0d0-playback.conf") << "file=" << output << "\nspeed=" << speed
                                              << "\napply_volume=1\n";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  setenv("BELLCAM_ROOT", root.c_str(), 0);

  AO_RegisterSysModule();
  audioHw_Construct();
  AIO_ATTR_S attr{};
  attr.mSampleRate = rate;
  attr.mBitWidth = 1;
  attr.mSoundMode = channels == 2 ? 1 : 0;
  attr.mChnCnt = channels;
  GivenBack back;
  const MPP_CALLBACK_INFO_S cb{&back, &GivenBack::cb};
  std::vector<AUDIO_FRAME_S> frames;
  for (size_t at = 0; at < pcm.size(); at += frameBytes) {
    AUDIO_FRAME_S f{};
    f.mSampleRate = rate;
    f.mBitWidth = 1;
    f.mSoundMode = attr.mSoundMode;
    f.mpAddr = const_cast<char*>(pcm.data() + at);
    f.mLen = static_cast<uint32_t>(std::min(frameBytes, pcm.size() - at));
    f.mId = static_cast<int>(frames.size());
    frames.push_back(f);
  }
  rc = 0;
  if (ZQ_MPI_AO_SetPubAttr(0, &attr) != 0 || ZQ_MPI_AO_EnableChn(0, 0) != 0 ||
      ZQ_MPI_AO_SetDevVolume(0, volume) != 0 || ZQ_MPI_AO_RegisterCallback(0, 0, &cb) != 0 ||
      ZQ_MPI_AO_StartChn(0, 0) != 0) {
    std::fprintf(stderr, "mpp_play: playback could not start\n");
    rc = 1;
  }
  for (size_t i = 0; rc == 0 && i < frames.size(); ++i) {
    if (ZQ_MPI_AO_SendFrame(0, 0, &frames[i], 0) != 0) {
      std::fprintf(stderr, "mpp_play: frame %zu refused\n", i);
      rc = 1;
    }
  }
  size_t given = 0;
  {
    // Bounded: the card takes a frame at least at 1/20 of real time.
    const double seconds = double(pcm.size()) / (2.0 * channels * rate) / (speed > 0 ? speed : 20) + 10;
    std::unique_lock<std::mutex> lock(back.m);
    back.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return back.count >= frames.size(); });
    given = back.count;
  }
  ZQ_MPI_AO_StopChn(0, 0);
  ZQ_MPI_AO_DisableChn(0, 0, 1);
  audioHw_Destruct();
  std::printf("played %zu frames, %zu given back\n", frames.size(), given);
  return rc == 0 && given == frames.size() ? 0 : 1;
}
