// The mixer, renderer, PCM output, file and stream players in process, on
// the simulated sound card: the limiter's arithmetic, frame flow against a
// slower output, ALSA writes and underruns, the stream player's users, and
// the refusals of bad input and of a format the running chain cannot take.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/log.h"
#include "board/clock.h"
#include "mpp/mpi_demux.h"
#include "audio/mpi_ao.h"
#include "play_fixture.h"
#include "services/amix_comp.h"
#include "services/arender.h"
#include "services/astream.h"
#include "services/system_pcm.h"

namespace {

using play_fixture::InProcess;
using speaker::samples;
using speaker::sound_span;

// Collects the application's log lines.
class Logs {
 public:
  Logs() { app_log_set_hook(&Logs::hook, this); }
  ~Logs() { app_log_set_hook(nullptr, nullptr); }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& l : lines_) if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void hook(int, const char* text, void* ctx) {
    auto* self = static_cast<Logs*>(ctx);
    std::lock_guard<std::mutex> lock(self->m_);
    self->lines_.emplace_back(text);
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

std::vector<int16_t> pcm_of(std::initializer_list<int> v) { return std::vector<int16_t>(v.begin(), v.end()); }

// Takes `n` bytes of mixed output (bounded).
std::vector<int16_t> take_out(amix_comp* m, int n) {
  std::vector<int16_t> out(size_t(n / 2));
  for (int i = 0; i < 200; ++i) {
    if (amix_comp_get_out_data(m, out.data(), n) == n) return out;
  }
  return {};
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// ---- mixer: one table of cases on the real component ----

struct MixCase {
  const char* name;
  int rate_b;                       // second track's rate (0: one track)
  std::vector<int16_t> a, b;        // what each track is given
  std::vector<int16_t> want;        // the first samples out
};

class Mixer : public testing::TestWithParam<MixCase> {};

TEST_P(Mixer, MixesAsTheLimiterGives) {
  const MixCase& c = GetParam();
  Logs logs;
  amix_comp* m = amix_comp_create();
  ASSERT_NE(m, nullptr);
  amix_track* ta = amix_comp_track_open(m, 0, "a", 8000, 1, 16);
  amix_track* tb = c.rate_b ? amix_comp_track_open(m, 0, "b", c.rate_b, 1, 16) : nullptr;
  // Both tracks hold their samples before the mixing thread starts.
  std::vector<int16_t> a = c.a, b = c.b;
  a.resize(1024, a.back());
  b.resize(1024, b.empty() ? 0 : b.back());
  ASSERT_EQ(amix_comp_track_write(m, ta, a.data(), 2048), 2048);
  if (tb != nullptr) {
    ASSERT_EQ(amix_comp_track_write(m, tb, b.data(), 2048), 2048);
  }
  ASSERT_EQ(amix_comp_start(m), 0);
  const auto out = take_out(m, 2048);
  ASSERT_EQ(out.size(), 1024u);
  for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << "sample " << i;
  if (tb == nullptr) {
    EXPECT_EQ(out, a) << "one track passes byte for byte";
  }
  if (c.rate_b == 16000) {
    EXPECT_TRUE(logs.has("Not support format mix! (16000 1 16)"));
  }
  amix_comp_stop(m);
  amix_comp_destroy(m);
}

// Two tracks at +20000: the sum 40000 clips to 32767 with the gain
// 32767/40000, which relaxes by 1/32 toward 1 before the next sample.
const double g1 = 32767.0 / 40000, g2 = g1 + (1 - g1) / 32;

INSTANTIATE_TEST_SUITE_P(
    Table, Mixer,
    testing::Values(
        MixCase{"one_track_unchanged", 0, pcm_of({1, -2, 3000, -32768, 32767, 7}), {}, pcm_of({1, -2, 3000, -32768})},
        MixCase{"two_loud_tracks_limited", 8000, pcm_of({20000, 10000, 10000}), pcm_of({20000, 10000, 10000}),
                pcm_of({32767, int16_t(20000 * g2), int16_t(20000 * (g2 + (1 - g2) / 32))})},
        MixCase{"negative_overload", 8000, pcm_of({-20000, 0}), pcm_of({-20000, 0}), pcm_of({-32768, 0})},
        MixCase{"quiet_tracks_add", 8000, pcm_of({100, -300}), pcm_of({200, 100}), pcm_of({300, -200})},
        MixCase{"track_at_16k_mixed_as_bytes", 16000, pcm_of({1000, 2000}), pcm_of({-10, 20}),
                pcm_of({990, 2020})}),
    [](const testing::TestParamInfo<MixCase>& i) { return std::string(i.param.name); });

TEST(MixerTracks, AFifthTrackIsRefusedAndAQuietTrackHoldsNothingBack) {
  Logs logs;
  amix_comp* m = amix_comp_create();
  amix_track* t[4];
  for (int i = 0; i < 4; ++i) ASSERT_NE(t[i] = amix_comp_track_open(m, 0, "t", 8000, 1, 16), nullptr);
  EXPECT_EQ(amix_comp_track_open(m, 0, "fifth", 8000, 1, 16), nullptr);
  EXPECT_TRUE(logs.has("all mix tracks are busy!"));
  // Three tracks never written: the fourth alone comes out unchanged.
  ASSERT_EQ(amix_comp_start(m), 0);
  std::vector<int16_t> pcm(1024);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 13);
  ASSERT_EQ(amix_comp_track_write(m, t[3], pcm.data(), 2048), 2048);
  EXPECT_EQ(take_out(m, 2048), pcm);
  // A written track holds the mixer back while its ring is empty ...
  int16_t one = 5;
  ASSERT_EQ(amix_comp_track_write(m, t[0], &one, 2), 2);
  ASSERT_EQ(amix_comp_track_write(m, t[3], pcm.data(), 2048), 2048);
  std::vector<int16_t> out(1024);
  int got = -1;
  for (int i = 0; i < 10 && got < 0; ++i) got = amix_comp_get_out_data(m, out.data(), 2048);
  EXPECT_EQ(got, -1) << "mixed past a track with nothing to give";
  // ... until its producer declares it finished.
  for (int i = 0; i < 100 && amix_comp_track_finish(m, t[0]) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(take_out(m, 2040).size(), 1020u);
  // Bad arguments.
  EXPECT_EQ(amix_comp_track_write(m, t[3], nullptr, 2), -1);
  EXPECT_EQ(amix_comp_track_write(m, t[3], pcm.data(), 0), -1);
  EXPECT_EQ(amix_comp_track_write(nullptr, t[3], pcm.data(), 2), -1);
  for (amix_track* x : t) EXPECT_EQ(amix_comp_track_close(m, x), 0);
  amix_comp_stop(m);
  amix_comp_destroy(m);
}

TEST(MixerOutput, AWholePieceIsGivenOnlyOnceItIsReady) {
  amix_comp* m = amix_comp_create();
  amix_track* t = amix_comp_track_open(m, 0, "t", 8000, 1, 16);
  ASSERT_EQ(amix_comp_start(m), 0);
  std::vector<uint8_t> pcm(2048, 0x11), out(2048);
  ASSERT_EQ(amix_comp_track_write(m, t, pcm.data(), 1000), 1000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(amix_comp_get_out_data(m, out.data(), 2048), -1);
  ASSERT_EQ(amix_comp_track_write(m, t, pcm.data(), 1048), 1048);
  int got = -1;
  for (int i = 0; i < 100 && got < 0; ++i) got = amix_comp_get_out_data(m, out.data(), 2048);
  EXPECT_EQ(got, 2048);
  EXPECT_EQ(out, pcm);
  amix_comp_track_close(m, t);
  amix_comp_stop(m);
  amix_comp_destroy(m);
}

// ---- renderer ----

class Renderer : public InProcess {
 protected:
  void SetUp() override {
    speed_ = 1;
    apply_volume_ = false;
    ASSERT_NO_FATAL_FAILURE(InProcess::SetUp());
  }
};

TEST_F(Renderer, SixFramesAtOnceAllPlayInOrder) {
  Logs logs;
  arender* r = arender_create(1, 8000, 16);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(arender_start(r), 0);
  std::vector<int16_t> pcm(6 * 1024);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(((i / 1024) + 1) * 1000);
  // Five frames in the pool: the sixth waits for the output to give one back.
  EXPECT_EQ(arender_send_aframe(r, pcm.data(), int(pcm.size() * 2)), 0);
  // An event 6 for a frame the renderer does not hold changes nothing.
  AUDIO_FRAME_S stray{};
  stray.mId = 77;
  MPP_CHN_S chn{MOD_ID_AO, 0, arender_channel(r)};
  EXPECT_EQ(AbufAOCallbackWrapper(r, &chn, MPP_EVENT_RELEASE_AUDIO_BUFFER, &stray), 0);
  EXPECT_TRUE(logs.has("fatal error! frameId[77] is not find"));
  EXPECT_EQ(arender_send_aframe(r, pcm.data(), 0), -1);
  EXPECT_EQ(arender_send_aframe(r, nullptr, 2048), -1);
  EXPECT_EQ(arender_send_aframe(nullptr, pcm.data(), 2048), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the card plays in real time
  arender_stop(r);
  arender_destroy(r);
  const auto s = samples(speaker_);
  ASSERT_GE(s.size(), pcm.size());
  const auto at = std::search(s.begin(), s.end(), pcm.begin(), pcm.begin() + 16);
  ASSERT_NE(at, s.end()) << "the first frame never reached the speaker";
  ASSERT_GE(size_t(s.end() - at), pcm.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), at)) << "the six frames in their order";
}

// An output channel that was never started plays nothing and gives
// nothing back.
TEST_F(Renderer, NoFreeFrameForFiveWaitsGivesUp) {
  Logs logs;
  arender* r = arender_create(1, 8000, 16);
  ASSERT_NE(r, nullptr);
  std::vector<int16_t> pcm(6 * 1024, 100);
  EXPECT_EQ(arender_send_aframe(r, pcm.data(), int(pcm.size() * 2)), -1);
  EXPECT_TRUE(logs.has("Wait empty buffer fail."));
  arender_destroy(r);
}

// ---- PCM output through ALSA "default" ----

TEST_F(InProcess, PcmOutputWritesFramesAndRecoversFromAnUnderrun) {
  card_speed(0, "xrun_at=2", false);
  const system_pcm_config bad{1, 8000, 20, 512, 4};
  EXPECT_EQ(system_pcm_open(&bad), nullptr);
  EXPECT_EQ(system_pcm_open(nullptr), nullptr);
  const system_pcm_config conf{1, 8000, 16, 512, 4};
  system_pcm* p = system_pcm_open(&conf);
  ASSERT_NE(p, nullptr);
  std::vector<int16_t> pcm(500);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i);
  EXPECT_EQ(system_pcm_play(p, pcm.data(), 1000), 1000);
  // Writes until the injected underrun meets one; the next write plays.
  int r = 0;
  for (int i = 0; i < 20 && r != -32; ++i) r = system_pcm_play(p, pcm.data(), 1000);
  EXPECT_EQ(r, -32);
  EXPECT_EQ(system_pcm_play(p, pcm.data(), 1000), 1000);
  EXPECT_EQ(system_pcm_play(p, nullptr, 1000), -1);
  EXPECT_EQ(system_pcm_play(p, pcm.data(), 0), -1);
  EXPECT_EQ(system_pcm_close(p), 0);
  EXPECT_EQ(system_pcm_close(nullptr), -1);
  const auto s = samples(speaker_);
  ASSERT_GE(s.size(), 500u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), s.begin()));
  EXPECT_EQ(s.size() % 500, 0u) << "whole writes only";
}

TEST_F(InProcess, DirectPlayerVolumeChangesNothing) {
  aplayer* p = svc_aplayer_pcm_create(1, 1, 8000, 16);
  ASSERT_NE(p, nullptr);
  int before = -1, after = -1;
  ZQ_MPI_AO_GetDevVolume(0, &before);
  EXPECT_EQ(svc_aplayer_set_vol(p, 15), 0);
  ZQ_MPI_AO_GetDevVolume(0, &after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(svc_aplayer_pcm_destroy(p), 0);
}

TEST(VolumeLevels, MapToPercent) {
  const int want[] = {0, 15, 25, 35, 45, 50, 60, 70, 80, 90, 100};
  for (int level = 0; level <= 10; ++level) EXPECT_EQ(svc_aplayer_vol_convert(level), want[level]);
  EXPECT_EQ(svc_aplayer_vol_convert(-3), 0);
  EXPECT_EQ(svc_aplayer_vol_convert(12), 100);
}

// ---- talk-audio stream player ----

TEST_F(InProcess, StreamPlayerIsSharedByItsUsers) {
  Logs logs;
  std::vector<int16_t> pcm(160, 1000);
  EXPECT_EQ(audio_stream_player_play(pcm.data(), 320), -1) << "before any open";
  ASSERT_EQ(audio_stream_player_init(1, 8000, 16), 0);
  ASSERT_EQ(audio_stream_player_init(1, 8000, 16), 0);
  EXPECT_TRUE(logs.has("Have exist audio stream player."));
  EXPECT_EQ(audio_stream_player_deinit(), 0);
  EXPECT_EQ(audio_stream_player_play(pcm.data(), 320), 0) << "one user left";
  audio_stream_player_set_vol(4);
  EXPECT_TRUE(logs.has("set volume:left[45]"));
  EXPECT_EQ(audio_stream_player_get_vol(), 4);
  EXPECT_EQ(audio_stream_player_play(nullptr, 320), -1);
  EXPECT_EQ(audio_stream_player_play(pcm.data(), 0), -1);
  EXPECT_EQ(audio_stream_player_deinit(), 0);
  EXPECT_EQ(audio_stream_player_play(pcm.data(), 320), -1) << "freed by the last close";
}

// ---- file player ----

TEST_F(InProcess, PositionIsMinusOneUntilTheFirstFrameThenCountsMilliseconds) {
  const std::string f = tone("pos.wav", 1000, 2, "-c:a pcm_s16le");
  aplayer* p = svc_aplayer_file_create(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(svc_aplayer_get_cur_pos(p), -1);
  EXPECT_EQ(svc_aplayer_get_duration(p), -1);
  ASSERT_EQ(svc_aplayer_file_play(p, f.substr(card_.path().size()).c_str(), 0), 0);
  EXPECT_EQ(svc_aplayer_get_duration(p), 2000);
  int pos = -1;
  for (int i = 0; i < 400 && pos < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pos = svc_aplayer_get_cur_pos(p);
  }
  ASSERT_GE(pos, 0);
  // Counted on the board's monotonic clock.
  board::clock_set_monotonic_offset(10);
  EXPECT_GE(svc_aplayer_get_cur_pos(p), pos + 10000);
  board::clock_set_monotonic_offset(0);
  EXPECT_EQ(svc_aplayer_file_stop(p), 0);
  EXPECT_EQ(svc_aplayer_file_stop(p), 0) << "a second stop does nothing";
  EXPECT_EQ(svc_aplayer_file_destroy(p), 0);
}

TEST_F(InProcess, AFileOfAnotherRateIsRefusedAndTheRunningSoundGoesOn) {
  Logs logs;
  const std::string a = tone("a.wav", 1000, 2, "-c:a pcm_s16le");
  const std::string b = tone("b.wav", 400, 1, "-c:a pcm_s16le", 16000);
  aplayer* pa = svc_aplayer_file_create(0);
  aplayer* pb = svc_aplayer_file_create(0);
  ASSERT_EQ(svc_aplayer_file_play(pa, a.substr(card_.path().size()).c_str(), 0), 0);
  EXPECT_EQ(svc_aplayer_file_play(pb, b.substr(card_.path().size()).c_str(), 0), -1);
  EXPECT_TRUE(logs.has("Please set the same config, demux[1 16000 16] render[1 8000 16]"));
  while (svc_aplayer_get_cur_pos(pa) < svc_aplayer_get_duration(pa)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(svc_aplayer_file_stop(pb), 0);
  EXPECT_EQ(svc_aplayer_file_stop(pa), 0);
  svc_aplayer_file_destroy(pa);
  svc_aplayer_file_destroy(pb);
  const auto s = samples(speaker_);
  const auto span = sound_span(s);
  EXPECT_NEAR(double(span.last - span.first) / 8000, 2.0, 0.1);
  EXPECT_EQ(speaker::dominant_hz(s, span.first, span.last - span.first), 1000);
}

// ---- a sound that ends plays out ----

// The speaker's own buffer holds little (two periods of 64 frames), so what
// is still to sound waits in the chain before the card.
class PlayOut : public InProcess {
 protected:
  void SetUp() override {
    speed_ = 1;
    apply_volume_ = false;
    card_extra_ = "period_bytes=128\nbuffer_bytes=256";
    ASSERT_NO_FATAL_FAILURE(InProcess::SetUp());
  }
  void TearDown() override {
    board::clock_set_monotonic_offset(0);
    InProcess::TearDown();
  }
  size_t speaker_samples() const {
    struct stat st {};
    return ::stat(speaker_.c_str(), &st) == 0 && st.st_size > 44 ? size_t(st.st_size - 44) / 2 : 0;
  }
  // Plays `file` once and stops it the moment its position says it ended:
  // the board's clock moves past its duration as soon as the first frame is
  // decoded, while nearly all of it is still to be decoded and played.
  void play_and_stop_at_the_end(const std::string& file) {
    aplayer* p = svc_aplayer_file_create(0);
    ASSERT_EQ(svc_aplayer_file_play(p, file.substr(card_.path().size()).c_str(), 0), 0);
    for (int i = 0; i < 2000 && svc_aplayer_get_cur_pos(p) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    board::clock_set_monotonic_offset(3);
    EXPECT_GE(svc_aplayer_get_cur_pos(p), svc_aplayer_get_duration(p));
    EXPECT_EQ(svc_aplayer_file_stop(p), 0);
    EXPECT_EQ(svc_aplayer_file_destroy(p), 0);
  }
};

// A prompt beside the open talk-audio stream, stopped as soon as its
// position says it ended (the board's clock moved on past its duration,
// while most of it is still to be decoded and mixed): the stop lets the
// decoder reach the end and the mixer take the track's last byte before the
// track closes; the stream keeps the chain, which plays the rest.
TEST_F(PlayOut, APromptStoppedAtItsEndBesideTheTalkStreamPlaysWhole) {
  const std::string f = tone("prompt.wav", 1000, 2, "-c:a pcm_s16le");
  const auto want = samples(f);
  ASSERT_EQ(want.size(), 16000u);
  ASSERT_EQ(audio_stream_player_init(1, 8000, 16), 0);  // open, never written: holds nothing back
  ASSERT_NO_FATAL_FAILURE(play_and_stop_at_the_end(f));
  // The chain plays the rest in real time while the stream holds it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (speaker_samples() < want.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(audio_stream_player_deinit(), 0);
  const auto s = samples(speaker_);
  EXPECT_EQ(s.size(), want.size());
  EXPECT_TRUE(s == want) << "the prompt's samples changed, out of place or missing";
}

// Played once and stopped the moment its position says it ended, as the
// ring code stops a prompt, with nearly all of the sound still in the chain
// and the card's buffer (about a second here, so a short sound fits in it
// whole). The last sound closing takes the chain down; the stop still lets
// every sample sound first.
struct OnceCase {
  const char* name;
  int ms;
  int hz;
};

class PlayedOnce : public PlayOut, public testing::WithParamInterface<OnceCase> {
 protected:
  void SetUp() override {
    speed_ = 1;
    apply_volume_ = false;
    ASSERT_NO_FATAL_FAILURE(InProcess::SetUp());
  }
};

TEST_P(PlayedOnce, StoppedAtItsEndItReachesTheSpeakerWhole) {
  const OnceCase& c = GetParam();
  const std::string f = tone(std::string(c.name) + ".wav", c.hz, c.ms / 1000.0, "-c:a pcm_s16le");
  const auto want = samples(f);
  ASSERT_EQ(want.size(), size_t(c.ms) * 8);
  ASSERT_NO_FATAL_FAILURE(play_and_stop_at_the_end(f));
  // Nothing plays after the stop: the speaker holds all it will.
  const auto s = samples(speaker_);
  EXPECT_EQ(s.size(), want.size()) << "the sound's tail was dropped (or more than it sounded)";
  ASSERT_GE(s.size(), want.size() / 2);
  EXPECT_NEAR(speaker::dominant_hz(s, 0, s.size()), c.hz, 10);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(std::min(s.size(), want.size())), s.begin()))
      << "the samples that sounded changed or are out of place";
}

INSTANTIATE_TEST_SUITE_P(Sounds, PlayedOnce,
                         testing::Values(OnceCase{"boot_sound", 500, 350}, OnceCase{"short_prompt", 200, 1000}),
                         [](const testing::TestParamInfo<OnceCase>& i) { return std::string(i.param.name); });

struct BadFile {
  const char* name;
  const char* make;  // ffmpeg arguments, or "" for no file
  const char* file;
};

class BadFiles : public InProcess, public testing::WithParamInterface<BadFile> {};

TEST_P(BadFiles, AreRefusedLeavingNothingOpen) {
  const BadFile& c = GetParam();
  std::string path = "/clips/" + std::string(c.file);
  if (*c.make != '\0') clip(c.file, c.make, "");
  aplayer* p = svc_aplayer_file_create(0);
  // The first refusal opens the platform's log; the second is counted.
  EXPECT_EQ(svc_aplayer_file_play(p, path.c_str(), 0), -1);
  const int fds = open_fds();
  EXPECT_EQ(svc_aplayer_file_play(p, path.c_str(), 0), -1);
  EXPECT_EQ(open_fds(), fds) << "a descriptor was left open";
  EXPECT_EQ(svc_aplayer_file_stop(p), 0);
  svc_aplayer_file_destroy(p);
  // Every channel is free again: a good file plays on channel 0.
  const std::string ok = tone("ok.wav", 1000, 0.2, "-c:a pcm_s16le");
  aplayer* q = svc_aplayer_file_create(0);
  ASSERT_EQ(svc_aplayer_file_play(q, ok.substr(card_.path().size()).c_str(), 0), 0);
  MPP_CHN_S dmx{MOD_ID_DEMUX, 0, 1};
  EXPECT_EQ(DEMUX_GetComp(&dmx), nullptr) << "channel 1 taken: an earlier one was left";
  svc_aplayer_file_stop(q);
  svc_aplayer_file_destroy(q);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadFiles,
    testing::Values(BadFile{"missing", "", "none.mp3"},
                    BadFile{"video_only", "-f lavfi -i testsrc=s=160x120:r=10 -t 1 -c:v libx264 -pix_fmt yuv420p",
                            "v.mp4"}),
    [](const testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

TEST(PlayerArguments, NullPlayersAreRefused) {
  EXPECT_EQ(svc_aplayer_file_stop(nullptr), -1);
  EXPECT_EQ(svc_aplayer_file_play(nullptr, "/x.mp3", 0), -1);
  EXPECT_EQ(svc_aplayer_set_vol(nullptr, 50), -1);
  EXPECT_EQ(svc_aplayer_get_vol(nullptr), -1);
  EXPECT_EQ(svc_aplayer_get_duration(nullptr), -1);
  EXPECT_EQ(svc_aplayer_get_cur_pos(nullptr), -1);
  EXPECT_EQ(svc_aplayer_pcm_play(nullptr, "x", 1), -1);
  EXPECT_EQ(svc_aplayer_pcm_destroy(nullptr), -1);
  EXPECT_EQ(svc_aplayer_file_create(2), nullptr);
}

}  // namespace
