// svc_play: plays a sound through the application's audio player on the
// simulated board: a file through demultiplexer, decoder, mixer, renderer
// and audio output (or, with --direct, straight to the ALSA PCM "default"),
// or a WAV's PCM through the talk-audio stream player.
//   svc_play --root DIR (--file F [--loop N] | --pcm F.wav) [--direct]
//            [--volume L] [--with-pcm G.wav] [--speed X]
// --loop N plays the file N times in a row (the player's loop, stopped once
// N rounds reached the speaker); --with-pcm also plays G.wav's PCM on the
// talk-audio stream while the file plays (from its first decoded frame on),
// and leaves the file player open at its end until the stream is done;
// --volume sets level L (0..10) once playing. The simulated card writes
// what the speaker plays to DIR/sim/speaker.wav (unless
// DIR/sim/c0d0-playback.conf exists; then as that says), paced at --speed
// times real time (default 4). Prints one line:
//   "svc_play: file=F duration_ms=D first_pos_ms=P rounds=N pcm_bytes=B
//    speaker_bytes=S volume=V result=R"
// and exits 0 when every step succeeded.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "drive_args.h"
#include "mpp/mpi_sys.h"
#include "services/aplayer.h"
#include "services/astream.h"
#include "simcard_asound_conf.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: svc_play --root DIR (--file F [--loop N] | --pcm F.wav) [--direct] [--volume L] "
    "[--with-pcm G.wav] [--speed X]\n";

using Clock = std::chrono::steady_clock;

struct Wav {
  int channels = 1, rate = 8000, bits = 16;
  std::vector<char> data;
};

// The PCM of a plain WAV file (the chunk walk of RIFF).
bool read_wav(const std::string& path, Wav* w) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  auto u16 = [&](size_t at) { return unsigned(uint8_t(b[at])) | unsigned(uint8_t(b[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  bool fmt = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const size_t len = u32(at + 4);
    const size_t body = at + 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && body + 16 <= b.size()) {
      w->channels = int(u16(body + 2));
      w->rate = int(u32(body + 4));
      w->bits = int(u16(body + 14));
      fmt = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      const size_t n = std::min(len, b.size() - body);
      w->data.assign(b.begin() + long(body), b.begin() + long(body + n));
      return fmt;
    }
    at = body + len + (len & 1);
  }
  return false;
}

// The board path of a host file: itself under the root, else a link to it
// in the root's tmp/svc_play.
std::string board_path_of(const std::string& root, const std::string& host) {
  const std::string abs = fs::absolute(host).lexically_normal().string();
  if (abs.compare(0, root.size() + 1, root + "/") == 0) return abs.substr(root.size());
  const std::string dir = root + "/tmp/svc_play";
  fs::create_directories(dir);
  const std::string link = dir + "/" + fs::path(abs).filename().string();
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(abs, link, ec);
  return link.substr(root.size());
}

long speaker_bytes(const std::string& wav) {
  struct stat st {};
  return stat(wav.c_str(), &st) == 0 && st.st_size > 44 ? long(st.st_size) - 44 : 0;
}

// Waits until the speaker file has not grown for `quiet_ms` (bounded).
void wait_speaker_quiet(const std::string& wav, int quiet_ms, int limit_s) {
  const auto until = Clock::now() + std::chrono::seconds(limit_s);
  long last = -1;
  auto since = Clock::now();
  while (Clock::now() < until) {
    const long now = speaker_bytes(wav);
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= std::chrono::milliseconds(quiet_ms)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The decoder plug-ins of this build, in the root's plug-in folder.
void install_plugins(const std::string& root) {
  const std::string dir = root + "/usr/lib/adec";
  fs::create_directories(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ADEC_PLUGIN_BUILD_DIR, ec)) {
    if (e.path().extension() != ".so") continue;
    const fs::path to = fs::path(dir) / e.path().filename();
    if (!fs::exists(to)) fs::create_symlink(e.path(), to, ec);
  }
}

// Hands a WAV's PCM to `play` in 20 ms blocks, counting the bytes in
// `sent`; 1 when a block was refused.
template <typename Play>
int feed(const Wav& w, std::atomic<long>* sent, Play play) {
  const size_t block = size_t(w.rate / 50) * size_t(w.channels * w.bits / 8);
  int rc = 0;
  for (size_t at = 0; at < w.data.size(); at += block) {
    const int n = int(std::min(block, w.data.size() - at));
    if (!play(w.data.data() + at, n)) rc = 1;
    *sent += n;
  }
  return rc;
}

// The talk-audio stream player's way.
int play_stream(const Wav& w, std::atomic<long>* sent) {
  return feed(w, sent, [](const char* d, int n) { return audio_stream_player_play(d, n) == 0; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, file, pcm, with_pcm;
  int loops = 0, volume = -1;
  double speed = 4;
  bool direct = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--direct") == 0) direct = true;
    else args.push_back(argv[i]);
  }
  int rc = drive::read_options("svc_play", kUsage, int(args.size()), args.data(),
                               [&](const std::string& n, const char* v) {
    if (n == "--root") return root = v, drive::Take::Ok;
    if (n == "--file") return file = v, drive::Take::Ok;
    if (n == "--pcm") return pcm = v, drive::Take::Ok;
    if (n == "--with-pcm") return with_pcm = v, drive::Take::Ok;
    if (n == "--loop") return drive::taken(drive::parse_int_as(v, 1, 100, &loops));
    if (n == "--volume") return drive::taken(drive::parse_int_as(v, 0, 10, &volume));
    if (n == "--speed") return drive::taken(drive::parse_double(v, 0, &speed));
    return drive::Take::Unknown;
  });
  if (rc != 0) return rc < 0 ? 0 : rc;
  if (root.empty() || file.empty() == pcm.empty() || (!pcm.empty() && (loops > 0 || !with_pcm.empty()))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  root = fs::absolute(root).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string sim = root + "/sim";
  fs::create_directories(sim);
  std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
  const std::string speaker = sim + "/speaker.wav";
  std::string out = speaker;
  if (!fs::exists(sim + "/c0d0-playback.conf")) {
    std::ofstream(sim + "/c0d0-playback.conf") << "file=" << speaker << "\nspeed=" << speed << "\napply_volume=1\nrecord=played\n";
  } else {
    std::ifstream in(sim + "/c0d0-playback.conf");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("file=", 0) == 0) out = line.substr(5);
    }
  }
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
  setenv("BELLCAM_ROOT", root.c_str(), 1);
  install_plugins(root);

  svc_aplayer_register_modules();
  MPP_SYS_CONF_S conf{};
  ZQ_MPI_SYS_SetConf(&conf);
  if (ZQ_MPI_SYS_Init() != 0) {
    std::fprintf(stderr, "svc_play: the media platform did not start\n");
    return 1;
  }
  const int mode = direct ? 1 : 0;
  int duration = -1, first_pos = -2, rounds = 0, vol = -1, result = 0;
  std::atomic<long> sent{0};
  if (!pcm.empty()) {
    Wav w;
    if (!read_wav(pcm, &w)) {
      std::fprintf(stderr, "svc_play: cannot read %s\n", pcm.c_str());
      ZQ_MPI_SYS_Exit();
      return 1;
    }
    aplayer* direct_player = nullptr;
    if (direct) {
      direct_player = svc_aplayer_pcm_create(1, w.channels, w.rate, w.bits);
      if (direct_player == nullptr) result = -1;
      if (direct_player != nullptr &&
          feed(w, &sent, [&](const char* d, int n) { return svc_aplayer_pcm_play(direct_player, d, n) >= 0; })) {
        result = -1;
      }
      if (volume >= 0 && direct_player != nullptr) {
        vol = svc_aplayer_set_vol(direct_player, svc_aplayer_vol_convert(volume));
      }
      svc_aplayer_pcm_destroy(direct_player);
    } else {
      result = audio_stream_player_init(w.channels, w.rate, w.bits);
      if (volume >= 0) audio_stream_player_set_vol(volume);
      if (result == 0 && play_stream(w, &sent) != 0) result = -1;
      wait_speaker_quiet(out, 300, 60);
      vol = audio_stream_player_get_vol();
      audio_stream_player_deinit();
    }
  } else {
    aplayer* player = svc_aplayer_file_create(mode);
    first_pos = svc_aplayer_get_cur_pos(player);
    result = svc_aplayer_file_play(player, board_path_of(root, file).c_str(), loops > 0 ? 1 : 0);
    std::thread talk;
    int talk_rc = 0;
    std::atomic<bool> talk_done{false};
    Wav tw;
    if (result == 0 && !with_pcm.empty()) {
      if (!read_wav(with_pcm, &tw)) {
        std::fprintf(stderr, "svc_play: cannot read %s\n", with_pcm.c_str());
        result = -1;
      } else if (audio_stream_player_init(tw.channels, tw.rate, tw.bits) != 0) {
        result = -1;
      } else {
        // The stream joins a file that plays: once its first frame is
        // decoded (bounded), so the file's track is mixing when the voice
        // comes and the two sound together from there on.
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (svc_aplayer_get_cur_pos(player) < 0 && Clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        talk = std::thread([&] {
          talk_rc = play_stream(tw, &sent);
          talk_done = true;
        });
      }
    }
    if (result == 0) {
      duration = svc_aplayer_get_duration(player);
      if (volume >= 0) vol = svc_aplayer_set_vol(player, svc_aplayer_vol_convert(volume));
      const auto until = Clock::now() + std::chrono::seconds(120);
      if (loops > 0) {
        // Stopped once N rounds of the file reached the speaker.
        const long bytes = long(duration) * 16 * loops;  // 16 bytes a millisecond: 8000 Hz, 16-bit mono
        while (speaker_bytes(out) < bytes && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rounds = loops;
      } else {
        while (svc_aplayer_get_cur_pos(player) < duration && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (talk.joinable()) {
          // The stream must get through while the file player sits at its
          // end; a stream held back for good ends the run here.
          const double seconds = double(tw.data.size()) / (2.0 * tw.rate * tw.channels) / speed + 5;
          const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
          while (!talk_done && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!talk_done) {
            std::printf("svc_play: file=%s duration_ms=%d first_pos_ms=%d rounds=0 pcm_bytes=%ld speaker_bytes=%ld "
                        "volume=%d result=-1 (the talk-audio stream was held back)\n",
                        file.c_str(), duration, first_pos, sent.load(), speaker_bytes(out), vol);
            std::fflush(stdout);
            std::_Exit(1);
          }
        }
        wait_speaker_quiet(out, 300, 60);
        rounds = 1;
      }
      if (vol < 0 && mode == 0) vol = svc_aplayer_get_vol(player);
    }
    if (talk.joinable()) talk.join();
    if (!with_pcm.empty() && result == 0) {
      audio_stream_player_deinit();
      if (talk_rc != 0) result = -1;
    }
    svc_aplayer_file_stop(player);
    svc_aplayer_file_destroy(player);
    if (loops > 0 && duration > 0) rounds = int((speaker_bytes(out) + long(duration) * 8) / (long(duration) * 16));
  }
  ZQ_MPI_SYS_Exit();
  std::printf("svc_play: file=%s duration_ms=%d first_pos_ms=%d rounds=%d pcm_bytes=%ld speaker_bytes=%ld "
              "volume=%d result=%d\n",
              (file.empty() ? pcm : file).c_str(), duration, first_pos, rounds, sent.load(), speaker_bytes(out), vol,
              result);
  return result == 0 ? 0 : 1;
}
