// Capture-chain fixture: a 20 s microphone recording made with sox from
// speech-like signals (near talker: band-passed pink-noise syllables; far
// talker: a gliding sawtooth voice with syllable envelope), with the far
// signal's echo (40 ms later, -6 dB) and white noise at -50 dBFS mixed in,
// and the far signal alone as the echo reference. Stretches of the 20 s:
//   0-6 far only, 6-9 near only, 9-12 noise only, 12-15 double talk,
//   15-18 far only, 18-20 near only.
// Also the helpers that run the AI API over it and judge the result.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_hw.h"
#include "audio/mpi_ai.h"
#include "sim_card.h"

namespace capture_fixture {

// One stretch of the layout, in seconds (measuring windows keep 0.3 s away
// from the edges).
struct Stretch {
  double from;
  double len;
};
inline const std::vector<Stretch> kFarOnlyAfter3s = {{3.3, 2.4}, {15.3, 2.4}};
inline const std::vector<Stretch> kNearOnly = {{6.3, 2.4}, {18.3, 1.4}};
inline const std::vector<Stretch> kNoiseOnly = {{9.3, 2.4}};

// Builds near.wav, far.wav (= ref.wav), mic.wav in `dir`; false when sox
// fails (sox is installed by scripts/setup). sox runs repeatable (-R): its
// noise and dither are the same on every run, so a level a check judges
// is that of the same recording each time, not of a new noise draw.
inline bool build(const std::string& dir) {
  const std::string r = " -r 8000 -c 1 -b 16 ";
  auto f = [&](const char* name) { return "'" + dir + "/" + name + "'"; };
  const std::vector<std::string> steps = {
      "sox -R -n" + r + f("far1.wav") + " synth 6 sawtooth 110:170 vol 0.35 lowpass 1800 tremolo 3.1 85",
      "sox -R -n" + r + f("far2.wav") +
          " synth 6 sawtooth 150:105 vol 0.35 lowpass 1800 tremolo 2.7 85 pad 12",
      "sox -R -n" + r + f("near1.wav") + " synth 3 pinknoise vol 0.5 band 1200 900 tremolo 4.3 90 pad 6",
      "sox -R -n" + r + f("near2.wav") + " synth 3 pinknoise vol 0.5 band 900 700 tremolo 5.1 90 pad 12",
      "sox -R -n" + r + f("near3.wav") + " synth 2 pinknoise vol 0.5 band 1400 900 tremolo 3.7 90 pad 18",
      "sox -R -m -v 1 " + f("far1.wav") + " -v 1 " + f("far2.wav") + " " + f("far.wav") + " pad 0 2 trim 0 20",
      "sox -R -m -v 1 " + f("near1.wav") + " -v 1 " + f("near2.wav") + " -v 1 " + f("near3.wav") + " " +
          f("near.wav") + " trim 0 20",
      // sox's white noise has an RMS of about -13 dBFS at full volume.
      "sox -R -n" + r + f("noise.wav") + " synth 20 whitenoise vol 0.0137",
      "sox -R " + f("far.wav") + " " + f("echo.wav") + " pad 0.04 vol 0.5 trim 0 20",
      "sox -R -m -v 1 " + f("near.wav") + " -v 1 " + f("echo.wav") + " -v 1 " + f("noise.wav") + " " +
          f("mic.wav") + " trim 0 20",
      "cp " + f("far.wav") + " " + f("ref.wav"),
  };
  for (const std::string& s : steps) {
    if (SimCard::sh(s + " 2>/dev/null") != 0) return false;
  }
  return true;
}

inline AIO_ATTR_S mono8k() {
  AIO_ATTR_S a{};
  a.mSampleRate = 8000;
  a.mBitWidth = 1;
  a.mChnCnt = 1;
  return a;
}

struct Frame {
  uint32_t len;
  uint64_t pts;
};

// Captures through channel (0, 0) until no frame has come for `idleMs`
// (the simulated microphone stops after its "end" period count) or
// `maxFrames` frames; appends the PCM to `pcm`.
inline std::vector<Frame> capture(std::vector<int16_t>* pcm, int idleMs, size_t maxFrames) {
  std::vector<Frame> frames;
  while (frames.size() < maxFrames) {
    AUDIO_FRAME_S f{};
    // The first frame waits for the device thread to come up, which a
    // loaded machine may take its time over; then `idleMs` ends the run.
    if (ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, frames.empty() ? std::max(idleMs, 5000) : idleMs) != 0) break;
    frames.push_back({f.mLen, f.mCapturePts});
    const auto* p = static_cast<const int16_t*>(f.mpAddr);
    pcm->insert(pcm->end(), p, p + f.mLen / 2);
    ZQ_MPI_AI_ReleaseFrame(0, 0, &f, nullptr);
  }
  return frames;
}

inline std::vector<int16_t> samples_of(const std::string& wav) {
  std::vector<uint8_t> raw = SimCard::raw_of(wav);
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// Whole periods by which the captured PCM starts later in the recording
// than its beginning (periods read before the channel listened are lost):
// the lag of best correlation with the recording.
inline size_t lag_periods(const std::vector<int16_t>& cap, const std::vector<int16_t>& mic,
                          size_t period) {
  size_t best = 0;
  double best_c = -1e300;
  for (size_t lag = 0; lag <= 16 && lag * period < mic.size(); ++lag) {
    const size_t n = std::min(cap.size(), mic.size() - lag * period);
    double c = 0, e = 1e-9;
    for (size_t i = 0; i < n; ++i) {
      c += double(cap[i]) * mic[i + lag * period];
      e += double(mic[i + lag * period]) * mic[i + lag * period];
    }
    c /= std::sqrt(e);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

// Writes 16-bit mono 8 kHz PCM as a WAV file, preceded by `lead` silent
// samples so that its time line matches the recording's.
inline bool write_wav(const std::string& path, const std::vector<int16_t>& pcm, size_t lead = 0) {
  std::vector<int16_t> all(lead, 0);
  all.insert(all.end(), pcm.begin(), pcm.end());
  const std::string raw = path + ".raw";
  {
    std::ofstream o(raw, std::ios::binary);
    o.write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size() * 2));
  }
  int rc = SimCard::sh("sox -t s16 -r 8000 -c 1 '" + raw + "' '" + path + "'");
  std::remove(raw.c_str());
  return rc == 0;
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// True unless the thread `tid` of this process is gone or on its way out.
// The kernel marks an exiting thread (PF_EXITING in the flags of its stat)
// before it wakes the thread's joiner, but drops the memory map and leaves
// the task list only afterwards, and may be held up there for a while (by
// another thread holding the memory map's lock): a joined thread is seen
// exiting however late it leaves the list. Read with plain read(2), which
// reports a thread that vanishes mid-read as an error, not an exception.
inline bool thread_alive(const std::string& tid) {
  constexpr unsigned long kPfExiting = 0x4;
  const int fd = open(("/proc/self/task/" + tid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // Fields after the name in parentheses: state (3), ppid, pgrp, session,
  // tty_nr, tpgid, flags (9).
  const char* p = std::strrchr(buf, ')');
  unsigned long flags = 0;
  if (p == nullptr || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) return false;
  return (flags & kPfExiting) == 0;
}

// Threads of this process (the capture thread and readers are counted);
// threads already on their way out of the kernel are not.
inline int thread_count() {
  // A thread sanitizer starts its own thread with the process's first
  // thread; one thread made and joined here has it running before the
  // first count as after.
  static const bool sanitizer_thread_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_thread_up;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' && thread_alive(e->d_name);
    closedir(d);
  }
  return n;
}

// The thread count once it is back to `n`, for a check that workers were
// joined. Natively a joined thread is gone when the join returns. Under the
// emulator the join returns when qemu (not the kernel) clears the thread's
// id, and the host thread still runs qemu's own exit for a moment after:
// there the count has up to two seconds to come down to `n`. The checks
// take a count below `n` as joined too: a thread that was there before the
// workers may have ended meanwhile (under the emulator the count once
// fell from 3 before to 2 after).
inline int thread_count_back_to(int n) {
#ifdef BELLCAM_TEST_EMULATOR
  for (int i = 0; i < 200 && thread_count() > n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#else
  (void)n;
#endif
  return thread_count();
}

}  // namespace capture_fixture
