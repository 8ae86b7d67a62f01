// mpp_audio: captures through the whole audio input chain on the simulated
// sound card and writes the captured PCM as a WAV file.
//   mpp_audio --root DIR --mic NEAR.wav --ref FAR.wav --seconds S [--aec]
//             [--ns] [--delay MS] [--speed F] [--gain LEVEL] --output OUT.wav
// --gain turns the chain's gain stage on at that level (1.13^LEVEL).
// The simulated card's settings and asound.conf go to DIR/sim.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_hw.h"
#include "audio/mpi_ai.h"
#include "simcard_asound_conf.h"

namespace {

// Writes a card configuration from the command line, then drives the capture API by hand: set the
// device attributes, create and enable one channel, and take frames until enough PCM has piled up
// in memory. The configuration files and environment variables are put in place before the audio
// modules start, since ALSA finds the simulated card through them. Teardown runs before the WAV is
// written. The exit code is 2 for unusable options and 1 for a failed capture or write.
void put_le(std::ofstream& o, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header is fixed at 8000 Hz, mono, 16-bit, so it must change together with the capture
// attributes set in main. The RIFF size is 36 plus the data: the 44-byte header less its first 8
// bytes.
bool write_wav(const std::string& path, const std::vector<uint8_t>& pcm) {
  std::ofstream o(path, std::ios::binary);
  if (!o) return false;
  o.write("RIFF", 4);
  put_le(o, static_cast<uint32_t>(36 + pcm.size()), 4);
  o.write("WAVEfmt ", 8);
  put_le(o, 16, 4);
  put_le(o, 1, 2);
  put_le(o, 1, 2);
  put_le(o, 8000, 4);
  // Byte rate: 8000 samples * 1 channel * 2 bytes.
  put_le(o, 16000, 4);
  put_le(o, 2, 2);
  put_le(o, 16, 2);
  o.write("data", 4);
  put_le(o, static_cast<uint32_t>(pcm.size()), 4);
  o.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
  return static_cast<bool>(o);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, mic, ref, output;
  double seconds = 0, speed = 1;
  int aec = 0, ns = 0, delay = 40, gain = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option at the end without its value reads as an empty string, so a trailing --seconds
    // becomes 0 and is refused by the check below.
    auto next = [&](void) -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--root") root = next();
    else if (a == "--mic") mic = next();
    else if (a == "--ref") ref = next();
    else if (a == "--seconds") seconds = std::atof(next());
    else if (a == "--output") output = next();
    else if (a == "--speed") speed = std::atof(next());
    else if (a == "--delay") delay = std::atoi(next());
    else if (a == "--gain") gain = std::atoi(next());
    else if (a == "--aec") aec = 1;
    else if (a == "--ns") ns = 1;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (root.empty() || mic.empty() || output.empty() || seconds <= 0 || (aec && ref.empty())) {
    std::fprintf(stderr,
                 "usage: mpp_audio --root DIR --mic NEAR.wav --ref FAR.wav --seconds S [--aec] [--ns] "
                 "[--delay MS] [--speed F] [--gain LEVEL] --output OUT.wav\n");
    return 2;
  }
  const std::string sim = root + "/sim";
  mkdir(root.c_str(), 0755);
  mkdir(sim.c_str(), 0755);
  {
    // Each temporary stream closes at the end of its statement, so the settings are on disk before
    // the card is opened.
    std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
    std::ofstream(sim + "/c0d0-capture.conf") << "file=" << mic << "\nspeed=" << speed << "\n";
    if (!ref.empty()) std::ofstream(sim + "/c1d0-capture.conf") << "file=" << ref << "\nspeed=" << speed << "\n";
  }
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  // Overwrite is 0 here: a BELLCAM_ROOT already in the environment wins over --root.
  setenv("BELLCAM_ROOT", root.c_str(), 0);

  AI_RegisterSysModule();
  audioHw_Construct();
  AIO_ATTR_S attr{};
  attr.mSampleRate = 8000;
  attr.mBitWidth = 1;
  attr.mChnCnt = 1;
  attr.mAecEnable = aec;
  attr.mAecDelay = delay;
  attr.mAnsEnable = ns;
  attr.mAnsPolicy = 2;
  // Level 0 still turns the stage on, at 1.13^0 = 1; only a negative level leaves it off.
  if (gain >= 0) {
    attr.mGainEnable = 1;
    attr.mGainStage.mRefLevel = 8000.0f;
    attr.mGainStage.mFrameSamples = 1024;
    attr.mGainStage.mSampleBytes = 2;
    attr.mGainStage.mLevel = gain;
    attr.mGainStage.mChnNum = 1;
  }
  int rc = 0;
  std::vector<uint8_t> pcm;
  if (ZQ_MPI_AI_SetPubAttr(0, &attr) != 0 || ZQ_MPI_AI_CreateChn(0, 0) != 0 ||
      ZQ_MPI_AI_EnableChn(0, 0) != 0) {
    std::fprintf(stderr, "mpp_audio: capture could not start\n");
    rc = 1;
  } else {
    // Whole samples first, then bytes, so the target stays even: 1.5 s gives 12000 samples, 24000
    // bytes.
    const size_t want = static_cast<size_t>(seconds * 8000) * 2;
    // Frames are appended whole, so the capture can run past the target by part of a frame.
    while (pcm.size() < want) {
      AUDIO_FRAME_S f{};
      if (ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 5000) != 0) {
        std::fprintf(stderr, "mpp_audio: no frame\n");
        rc = 1;
        break;
      }
      const auto* p = static_cast<const uint8_t*>(f.mpAddr);
      // Copied out before the release, which hands the frame's buffer back to the channel.
      pcm.insert(pcm.end(), p, p + f.mLen);
      ZQ_MPI_AI_ReleaseFrame(0, 0, &f, nullptr);
    }
    ZQ_MPI_AI_DisableChn(0, 0);
    ZQ_MPI_AI_DestroyChn(0, 0);
  }
  audioHw_Destruct();
  // After a failed capture the output file is not touched, even if some PCM was gathered.
  if (rc == 0 && !write_wav(output, pcm)) rc = 1;
  return rc;
}
