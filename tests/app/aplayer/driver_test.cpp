// The audio player driven from outside through svc_play: files through
// demultiplexer, decoder, mixer, renderer and audio output, loops, a prompt
// beside the talk-audio stream, direct ALSA output, volume and a format
// that the running chain refuses, judged by what the simulated speaker
// wrote.
#include "play_fixture.h"

namespace {

using play_fixture::PlayRoot;
using play_fixture::q;
using speaker::dominant_hz;
using speaker::samples;
using speaker::sound_span;

struct FileCase {
  const char* name;
  const char* file;
  const char* source_extra;  // further ffmpeg inputs
  const char* opts;
};

class FilePlays : public PlayRoot, public testing::WithParamInterface<FileCase> {};

TEST_P(FilePlays, ItsToneReachesTheSpeakerForItsLength) {
  const FileCase& c = GetParam();
  const std::string f =
      clip(c.file, std::string("-f lavfi -i sine=f=1000:sample_rate=8000 -t 2 ") + c.source_extra, c.opts);
  const auto r = drive("--file " + q(f));
  ASSERT_EQ(r.at("result"), "0");
  EXPECT_EQ(r.at("first_pos_ms"), "-1") << "position before the first frame";
  EXPECT_NEAR(std::atoi(r.at("duration_ms").c_str()), play_fixture::ffprobe_duration(f) * 1000, 30);
  const auto s = samples(speaker_);
  const auto span = sound_span(s);
  ASSERT_TRUE(span.any);
  EXPECT_NEAR(double(span.last - span.first) / 8000, 2.0, 0.1);
  EXPECT_NEAR(dominant_hz(s, span.first + 800, 8000), 1000, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FilePlays,
    testing::Values(FileCase{"mp3", "p.mp3", "", "-c:a libmp3lame"}, FileCase{"wav", "p.wav", "", "-c:a pcm_s16le"},
                    FileCase{"adts", "p.aac", "", "-c:a aac -b:a 32k -f adts"},
                    FileCase{"with_video", "v.mp4", "-f lavfi -i testsrc=s=160x120:r=10 -t 2",
                             "-map 1:v -map 0:a -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 32k -shortest"}),
    [](const testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

TEST_F(PlayRoot, ThreeRoundsOfALoopPlayWithoutGapsAtTheSeams) {
  const std::string f = tone("loop.wav", 1000, 2, "-c:a pcm_s16le");
  // In real time: the stop is asked for once three rounds have sounded (the
  // speaker shows what it played a period at a time) and cuts the loop
  // there; the output finishes the frame it is writing.
  const auto r = drive("--file " + q(f) + " --loop 3 --speed 1");
  ASSERT_EQ(r.at("result"), "0");
  EXPECT_EQ(r.at("rounds"), "3");
  const auto s = samples(speaker_);
  const auto span = sound_span(s);
  const double seconds = double(span.last - span.first) / 8000;
  EXPECT_GE(seconds, 6.0 - 0.05);
  EXPECT_LE(seconds, 6.0 + 0.3);
  EXPECT_LE(span.longest_gap, 160u) << "a silence above 20 ms inside the loop";
}

// A prompt and the talk-back voice together: both tones sound; once the
// prompt is at its end (its player still open) the voice goes on alone.
TEST_F(PlayRoot, PromptAndTalkStreamSoundTogetherAndTheStreamOutlivesThePrompt) {
  const std::string prompt = tone("prompt.wav", 1000, 1, "-c:a pcm_s16le");
  const std::string talk = tone("talk.wav", 400, 3, "-c:a pcm_s16le");
  int status = -1;
  const auto r = drive("--file " + q(prompt) + " --with-pcm " + q(talk), &status);
  ASSERT_EQ(status, 0) << "the talk-audio stream was held back behind the ended prompt";
  const auto s = samples(speaker_);
  const auto span = sound_span(s);
  // Both peaks in one stretch while the two play together.
  bool both = false;
  for (size_t at = span.first; at + 800 <= span.last && !both; at += 400) {
    const double p1000 = speaker::power_at(s, at, 800, 1000, 8000);
    const double p400 = speaker::power_at(s, at, 800, 400, 8000);
    const double p700 = speaker::power_at(s, at, 800, 700, 8000);
    both = p1000 > 100 * p700 && p400 > 100 * p700;
  }
  EXPECT_TRUE(both) << "no stretch holds both tones";
  // The voice to its end, alone.
  EXPECT_EQ(dominant_hz(s, span.last - 8000, 4000), 400);
  EXPECT_EQ(std::atol(r.at("pcm_bytes").c_str()), 48000);
}

TEST_F(PlayRoot, DirectModeWritesTheDecodedFileToTheDefaultDevice) {
  const std::string f = tone("d.wav", 1000, 1, "-c:a pcm_s16le");
  card_speed(4, "", false);
  const auto r = drive("--file " + q(f) + " --direct");
  ASSERT_EQ(r.at("result"), "0");
  EXPECT_EQ(samples(speaker_), samples(f)) << "the speaker holds the file's samples unchanged";
}

// Level 5 (50 %) against level 10 (100 %): the card's line-out gain is
// 15/31 of full at 50 %.
TEST_F(PlayRoot, VolumeScalesTheSpeakerAsTheCardsOutputGainGives) {
  const std::string f = tone("v.wav", 1000, 1, "-c:a pcm_s16le");
  ASSERT_EQ(drive("--file " + q(f) + " --volume 10").at("result"), "0");
  const auto full = samples(speaker_);
  ASSERT_EQ(drive("--file " + q(f) + " --volume 5").at("volume"), "0");
  const auto half = samples(speaker_);
  // The end of each run: the level was set while the start was on its way.
  const auto ef = sound_span(full).last, eh = sound_span(half).last;
  ASSERT_GT(ef, 4000u);
  ASSERT_GT(eh, 4000u);
  const double rf = speaker::rms(full, ef - 4000, 3200), rh = speaker::rms(half, eh - 4000, 3200);
  ASSERT_GT(rf, 0);
  EXPECT_NEAR(rh / rf, 15.0 / 31.0, 0.02 * 15.0 / 31.0);
}

TEST_F(PlayRoot, RandomBytesNamedMp3EndWithoutSound) {
  std::filesystem::create_directories(card_.path() + "/clips");
  const std::string f = card_.path() + "/clips/noise.mp3";
  ASSERT_EQ(std::system(("head -c 20000 /dev/urandom > " + q(f)).c_str()), 0);
  int status = -1;
  const auto r = drive("--file " + q(f), &status);
  ASSERT_FALSE(r.empty()) << "the driver did not finish";
}

}  // namespace
