// The MP3 (libmpg123) and AAC (faad2) decoder plug-ins behind a decoder
// channel: streams made by ffmpeg (MP3, ADTS and M4A AAC), cut into
// packets by the board's parser library, decode to what ffmpeg decodes
// from the same file (after the two are aligned by cross-correlation), the
// channel attributes take the stream's rate and channels, and bytes that
// are no MP3 end the stream cleanly.
#include <random>

#include "adec_fixture.h"
#include "component/AudioDec_Component.h"

namespace {

using adec_fixture::AdecTest;
using adec_fixture::ffmpeg_s16;
using adec_fixture::q;
using adec_fixture::run_ok;

// Shift (in samples of `got` against `ref`, whole sample frames of
// `channels`) that best lines the two up, searched within +-maxFrames.
long best_lag(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int channels, long maxFrames) {
  // A window from the middle of the reference keeps the search short.
  const long win = std::min<long>(static_cast<long>(ref.size()) / 2, 16384L * channels);
  const long start = static_cast<long>(ref.size()) / 4;
  double best = -1e300;
  long bestLag = 0;
  for (long f = -maxFrames; f <= maxFrames; ++f) {
    const long lag = f * channels;
    double sum = 0;
    for (long i = start; i < start + win; ++i) {
      const long j = i + lag;
      if (j >= 0 && j < static_cast<long>(got.size())) sum += double(ref[i]) * got[j];
    }
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  return bestLag;
}

struct Aligned {
  double snr;
  size_t overlap;  // samples compared
};

Aligned aligned_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int channels) {
  const long lag = best_lag(ref, got, channels, 4096);
  double sig = 0, err = 1e-9;
  size_t n = 0;
  for (long i = 0; i < static_cast<long>(ref.size()); ++i) {
    const long j = i + lag;
    if (j < 0 || j >= static_cast<long>(got.size())) continue;
    sig += double(ref[i]) * ref[i];
    err += (double(ref[i]) - got[j]) * (double(ref[i]) - got[j]);
    ++n;
  }
  std::printf("aligned at %ld samples\n", lag);
  return {10.0 * std::log10(sig / err), n};
}

struct CodecCase {
  const char* name;
  int payload;
  int rate;
  int channels;
  const char* encoder;  // ffmpeg's output options
  bool rawFrames;       // ADTS headers stripped: the middle layer adds them
  int openRate;         // channel attributes at creation
  int openChannels;
  int frameSamples;     // per packet
};

class AdecCodecs : public AdecTest, public testing::WithParamInterface<CodecCase> {};

// Packets at frame boundaries decode to ffmpeg's samples (>= 40 dB), and
// the channel attributes end up with the stream's rate and channels.
TEST_P(AdecCodecs, DecodeCloseToFfmpeg) {
  const CodecCase& c = GetParam();
  const std::string wav = dir() + "/src.wav";
  const std::string file = dir() + "/in." + std::string(c.payload == PT_MP3 ? "mp3" : "aac");
  run_ok("sox -D -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + q(wav) +
         " synth 3 sine 220:2400 vol 0.5 : synth 0.6 pinknoise vol 0.3");
  run_ok("ffmpeg -hide_banner -loglevel error -y -i " + q(wav) + " " + c.encoder + " " + q(file));
  const std::vector<int16_t> ref = ffmpeg_s16("", file);
  ASSERT_GT(ref.size(), static_cast<size_t>(c.rate * c.channels * 3));

  adec_fixture::ParsedFile parsed;
  adec_fixture::parse_file(file, &parsed);
  ASSERT_GT(parsed.sizes.size(), 20u);
  // Packet k is stamped 3 s + k frame durations.
  const uint64_t ts0 = 3000000;
  const double frameUs = 1e6 * c.frameSamples / c.rate;
  std::vector<Packet> packets;
  size_t at = 0;
  for (int size : parsed.sizes) {
    const size_t skip = c.rawFrames ? 7 : 0;
    const auto ts = ts0 + static_cast<uint64_t>(std::llround(static_cast<double>(packets.size()) * frameUs));
    packets.push_back({at + skip, static_cast<size_t>(size) - skip, ts});
    at += static_cast<size_t>(size);
  }
  testing::internal::CaptureStdout();
  ASSERT_EQ(open(0, c.payload, c.openRate, c.openChannels), 0);
  const auto frames = decode_packets(0, parsed.data, packets);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  EXPECT_EQ(eos_.load(), 1);
  ASSERT_GT(frames.size(), 20u);
  const std::vector<int16_t> got = joined(frames);
  // Both decoders may keep or drop a priming frame; nothing more.
  EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(ref.size()), 2.0 * 2048 * c.channels);
  const Aligned a = aligned_snr(ref, got, c.channels);
  std::printf("%s: SNR %.1f dB against ffmpeg's decode over %zu of %zu samples\n", c.name, a.snr, a.overlap,
              ref.size());
  EXPECT_GE(a.snr, 40.0);
  EXPECT_GE(a.overlap, ref.size() * 9 / 10);

  // Each frame's time stamp is its packet's: the first is one of the first
  // two packets' (a decoder may hold one frame back), the rest follow the
  // samples handed out.
  const uint64_t first = frames.front().f.mPts;
  EXPECT_TRUE(first == ts0 || first == packets[1].ts) << first;
  if (c.payload == PT_MP3) {
    EXPECT_EQ(first, ts0);
  }
  size_t samplesBefore = 0;
  for (const Frame& f : frames) {
    const double want = static_cast<double>(first) + 1e6 * static_cast<double>(samplesBefore) / c.rate;
    ASSERT_NEAR(static_cast<double>(f.f.mPts), want, 1000.0) << "after " << samplesBefore << " samples";
    samplesBefore += f.pcm.size() / 2 / c.channels;
  }

  ADEC_CHN_ATTR_S attr{};
  MPP_CHN_S mc{MOD_ID_ADEC, 0, 0};
  COMP_HANDLETYPE comp = ADEC_GetComp(&mc);
  ASSERT_EQ(comp->GetConfig(comp, COMP_IndexVendorAdecChnAttr, &attr), 0);
  EXPECT_EQ(attr.mSampleRate, c.rate);
  EXPECT_EQ(attr.mChannels, c.channels);
  EXPECT_EQ(frames.front().f.mSampleRate, c.rate);
  EXPECT_EQ(frames.front().f.mSoundMode, c.channels == 2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AdecCodecs,
    testing::Values(
        CodecCase{"mp3_8k_mono_32k", PT_MP3, 8000, 1, "-c:a libmp3lame -b:a 32k -f mp3", false, 44100, 2, 576},
        CodecCase{"mp3_44k_stereo_128k", PT_MP3, 44100, 2, "-c:a libmp3lame -b:a 128k -f mp3", false, 8000, 1, 1152},
        // Raw frames with the header the middle layer builds from the
        // channel attributes, as a stream from an encoder arrives.
        CodecCase{"aac_48k_stereo_raw", PT_AAC, 48000, 2, "-c:a aac -aac_pns 0 -b:a 128k -f adts", true, 48000, 2, 1024},
        CodecCase{"aac_16k_mono_raw", PT_AAC, 16000, 1, "-c:a aac -aac_pns 0 -b:a 48k -f adts", true, 16000, 1, 1024},
        // The packets of an M4A file are raw frames too.
        CodecCase{"aac_m4a_44k_stereo", PT_AAC, 44100, 2, "-c:a aac -aac_pns 0 -b:a 128k -f mp4", false, 44100, 2, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// Random bytes declared as MP3: the decoder's complaints are logged, the
// stream ends with event 256 and the channel stays usable.
TEST_F(AdecTest, RandomBytesAsMp3EndCleanly) {
  std::mt19937 rng(53);
  std::vector<uint8_t> junk(96 * 1024);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  // Sync-like bytes now and then, so the decoder does try frames.
  for (size_t i = 0; i + 1 < junk.size(); i += 997) junk[i] = 0xFF, junk[i + 1] = 0xFB;
  testing::internal::CaptureStdout();
  ASSERT_EQ(open(0, PT_MP3, 44100, 2), 0);
  const auto frames = decode_all(0, junk, 1024);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(eos_.load(), 1);
  EXPECT_NE(out.find("mpg123"), std::string::npos) << "no decoder error logged";
  std::printf("%zu frames out of random bytes\n", frames.size());
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_ADEC_GetFrame(0, &f, 100), static_cast<ERRORTYPE>(0xA018800E));
}

}  // namespace
