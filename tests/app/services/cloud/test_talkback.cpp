// Talk-back frames through the callback onto the real talk-audio player and
// the simulated speaker: each codec decodes with its own G.711 law (or
// plays as it is), long frames play whole, two callers at once keep their
// frames intact, unknown codecs are dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "core_test_support.h"
#include "kavo_g711.h"
#include "kavo_ipc_transfer.h"
#include "services/astream.h"
#include "services/kavo_server.h"
#include "speaker_support.h"

namespace {

using coretest::LogCapture;
using coretest::TempRoot;

constexpr uint32_t kPcm = 101, kUlaw = 105, kAlaw = 106;

class TalkBack : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(speakertest::wire(root_.path(), false));
    // The media platform of this test alone (others in the process take it
    // down, as a reboot does).
    MPP_SYS_CONF_S conf{};
    ASSERT_EQ(ZQ_MPI_SYS_SetConf(&conf), 0);
    ASSERT_EQ(ZQ_MPI_SYS_Init(), 0);
    platform_ = true;
    // Sample-exact speaker (no line-out gain), faster than real time.
    std::ofstream(root_("/sim/c0d0-playback.conf"))
        << "file=" << root_("/sim/speaker.wav") << "\nspeed=8\napply_volume=0\nrecord=played\n";
    ASSERT_EQ(audio_stream_player_init(1, 8000, 16), 0);
  }
  void TearDown() override {
    audio_stream_player_deinit();
    if (platform_) ZQ_MPI_SYS_Exit();
  }

  static void send(uint32_t codec, const std::vector<uint8_t>& bytes, int source = 1) {
    talk_audio_frame_t f{codec, 8000, 16, 0, bytes.data(), uint32_t(bytes.size())};
    __KAVO_APP_rev_audio_cb(&f, source);
  }
  // What the speaker played once it holds `n` samples (bounded wait). Two
  // seconds of silence, longer than what the mixer and the card hold, go
  // after the frames, as closing the player drops what it still holds.
  std::vector<int16_t> played(size_t n) {
    const std::vector<int16_t> silence(16000, 0);
    audio_stream_player_play(silence.data(), int(silence.size() * 2));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<int16_t> s = speakertest::speaker(root_.path());
    while (s.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = speakertest::speaker(root_.path());
    }
    return s;
  }

  TempRoot root_;
  bool platform_ = false;
};

// A 440 Hz tone of `n` samples.
std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(9000 * std::sin(2 * M_PI * 440 * double(i) / 8000)));
  return s;
}

std::vector<uint8_t> encode(uint8_t law, const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> codes(pcm.size());
  kavo_g711_encode(law, pcm.data(), uint32_t(pcm.size() * 2), codes.data(), nullptr);
  return codes;
}

std::vector<int16_t> decode(uint8_t law, const std::vector<uint8_t>& codes) {
  std::vector<int16_t> pcm(codes.size());
  kavo_g711_decode(law, codes.data(), uint32_t(codes.size()), pcm.data(), nullptr);
  return pcm;
}

struct CodecCase {
  const char* name;
  uint32_t codec;
  size_t samples;
};

class TalkBackCodec : public TalkBack, public testing::WithParamInterface<CodecCase> {};

TEST_P(TalkBackCodec, FramePlaysAsItsLawDecodesIt) {
  const CodecCase& c = GetParam();
  const std::vector<int16_t> src = tone(c.samples);
  std::vector<uint8_t> frame;
  std::vector<int16_t> want;
  if (c.codec == kPcm) {
    frame.resize(src.size() * 2);
    std::memcpy(frame.data(), src.data(), frame.size());
    want = src;
  } else {
    const uint8_t law = c.codec == kAlaw ? KAVO_G711_ALAW : KAVO_G711_ULAW;
    frame = encode(law, src);
    want = decode(law, frame);
    // The other law would sound different: the test tells them apart.
    ASSERT_NE(want, decode(law == KAVO_G711_ALAW ? KAVO_G711_ULAW : KAVO_G711_ALAW, frame));
  }
  send(c.codec, frame);
  std::vector<int16_t> s = played(want.size());
  ASSERT_GE(s.size(), want.size());
  EXPECT_TRUE(std::vector<int16_t>(s.begin(), s.begin() + long(want.size())) == want)
      << "samples differ from the frame's decoding";
  s.erase(s.begin(), s.begin() + long(want.size()));
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](int16_t v) { return v != 0; }), 0)
      << "more sound than the frame's " << want.size() * 2 << " PCM bytes";
}

INSTANTIATE_TEST_SUITE_P(Codecs, TalkBackCodec,
                         testing::Values(CodecCase{"alaw_320", kAlaw, 320}, CodecCase{"ulaw_320", kUlaw, 320},
                                         CodecCase{"pcm_640", kPcm, 320},
                                         // Longer than the speaker task's usual frames.
                                         CodecCase{"ulaw_1500", kUlaw, 1500}, CodecCase{"alaw_1500", kAlaw, 1500},
                                         // Longer than the largest frame it delivers.
                                         CodecCase{"alaw_20000", kAlaw, 20000}),
                         [](const testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

TEST_F(TalkBack, UnknownCodecIsDroppedWithAMessage) {
  LogCapture logs;
  send(103, encode(KAVO_G711_ULAW, tone(320)));
  EXPECT_TRUE(logs.contains("Unsupport audio format. 103"));
  send(kAlaw, encode(KAVO_G711_ALAW, tone(160)));
  const std::vector<int16_t> s = played(160);
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](int16_t v) { return v != 0; }),
            std::count_if(s.begin(), s.begin() + 160, [](int16_t v) { return v != 0; }))
      << "only the A-law frame sounded";
  EXPECT_EQ(std::vector<int16_t>(s.begin(), s.begin() + 160), decode(KAVO_G711_ALAW, encode(KAVO_G711_ALAW, tone(160))));
}

// Two callers (the speaker task and a WebRTC viewer) at once, each with
// frames of its own law and sign: every sample that plays is one of a whole
// frame of its caller, so each caller's samples add up to its frames.
TEST_F(TalkBack, TwoCallersAtOnceKeepTheirFramesWhole) {
  constexpr int kFrames = 40;
  constexpr size_t kCodes = 1000;
  const std::vector<uint8_t> up = encode(KAVO_G711_ULAW, std::vector<int16_t>(kCodes, 6000));
  const std::vector<uint8_t> down = encode(KAVO_G711_ALAW, std::vector<int16_t>(kCodes, -6000));
  ASSERT_GT(decode(KAVO_G711_ULAW, up)[0], 0);
  ASSERT_LT(decode(KAVO_G711_ALAW, down)[0], 0);
  auto caller = [](uint32_t codec, const std::vector<uint8_t>* frame, int source) {
    for (int i = 0; i < kFrames; ++i) send(codec, *frame, source);
  };
  std::thread a(caller, kUlaw, &up, 1), b(caller, kAlaw, &down, 2);
  a.join();
  b.join();
  const std::vector<int16_t> s = played(2 * kFrames * kCodes);
  size_t pos = 0, neg = 0;
  for (int16_t v : s) pos += v > 0, neg += v < 0;
  EXPECT_EQ(pos, kFrames * kCodes) << "samples of the mu-law caller; of " << s.size();
  EXPECT_EQ(neg, kFrames * kCodes) << "samples of the A-law caller";
}

}  // namespace
