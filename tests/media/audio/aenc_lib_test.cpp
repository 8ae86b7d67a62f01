// Audio encoder library: the PCM ring, the output FIFO, codec types and
// formats, frame time stamps, G.711 values, and every failure path of the
// set-up (with allocations made to fail one by one).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aenc_lib/AudioEncCodec.h"
#include "aenc_lib/AudioEncLib.h"
#include "aenc_lib/AudioEncLibTesting.h"

namespace {

struct EncoderDeleter {
  void operator()(AudioEncoder* e) const { DestroyAudioEncoder(e); }
};
using Encoder = std::unique_ptr<AudioEncoder, EncoderDeleter>;

AudioEncConfig config(int type, int channels = 1, int bits = 16, int ring = 0, int frames = 0) {
  return AudioEncConfig{type, 8000, channels, 64000, bits, 8000, channels, 0, ring, frames};
}

// A handle with AudioEncInit's result; stdout of the set-up in `*out`.
Encoder make(const AudioEncConfig& cfg, int* result, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  Encoder e(CreateAudioEncoder());
  *result = e != nullptr ? AudioEncInit(e.get(), &cfg) : -2;
  std::string text = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = text;
  return e;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(AencLibRing, WritesAcrossTheEndReadBackInOrder) {
  int r;
  Encoder e = make(config(AUDIO_ENC_TYPE_PCM, 1, 16, 5000), &r);
  ASSERT_EQ(r, 0);
  const auto a = pattern(3000, 1), b = pattern(3000, 99);
  ASSERT_EQ(WriteAudioEncPcm(e.get(), a.data(), 3000), 0);
  // A write that does not fit leaves the ring as it was.
  ASSERT_EQ(WriteAudioEncPcm(e.get(), b.data(), 2001), -1);
  EXPECT_EQ(GetAudioEncPcmDataSize(e.get()), 3000);
  // Frames are read whole: the 2048-byte frame, then the rest stays.
  ASSERT_EQ(AudioEncPro(e.get()), 0);
  EXPECT_EQ(GetAudioEncPcmDataSize(e.get()), 952);
  // The second write crosses the end of the 5000-byte buffer.
  ASSERT_EQ(WriteAudioEncPcm(e.get(), b.data(), 3000), 0);
  ASSERT_EQ(WriteAudioEncPcm(e.get(), b.data(), 1048), 0);  // fills it exactly
  EXPECT_EQ(GetAudioEncPcmDataSize(e.get()), 5000);
  ASSERT_EQ(WriteAudioEncPcm(e.get(), b.data(), 1), -1);
  std::vector<uint8_t> all;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(AudioEncPro(e.get()), 0);
  }
  void* buf;
  int size, id;
  int64_t pts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(GetAudioEncBuf(e.get(), &buf, &size, &pts, &id), 0);
    ASSERT_EQ(size, 2048);
    all.insert(all.end(), static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size);
    ASSERT_EQ(ReleaseAudioEncBuf(e.get(), buf, size, pts, id), 0);
  }
  std::vector<uint8_t> want(a);
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), b.begin(), b.begin() + 1048);
  ASSERT_EQ(all.size(), 6144u);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), want.begin()));
  EXPECT_EQ(GetAudioEncPcmDataSize(e.get()), 7048 - 6144);
}

TEST(AencLibRing, ReadAsksForMoreThanWaitingTakesNothing) {
  int r;
  Encoder e = make(config(AUDIO_ENC_TYPE_PCM), &r);
  ASSERT_EQ(r, 0);
  const auto a = pattern(2047, 3);
  ASSERT_EQ(WriteAudioEncPcm(e.get(), a.data(), 2047), 0);
  EXPECT_EQ(AudioEncPro(e.get()), 1);
  EXPECT_EQ(GetAudioEncPcmDataSize(e.get()), 2047);
  EXPECT_EQ(GetAudioEncPcmBufSize(e.get()), 65536);
  EXPECT_EQ(GetAudioEncTotalFrameNum(e.get()), 64);
}

TEST(AencLibFifo, DepthNStoresNMinusOneAndReleasesInOrder) {
  int r;
  Encoder e = make(config(AUDIO_ENC_TYPE_G711U, 1, 16, 0, 4), &r);
  ASSERT_EQ(r, 0);
  const auto pcm = pattern(2048 * 5, 0);
  ASSERT_EQ(WriteAudioEncPcm(e.get(), pcm.data(), int(pcm.size())), 0);
  EXPECT_EQ(AudioEncPro(e.get()), 0);
  EXPECT_EQ(AudioEncPro(e.get()), 0);
  EXPECT_EQ(AudioEncPro(e.get()), 0);
  EXPECT_EQ(AudioEncPro(e.get()), 2);  // one slot always stays empty
  EXPECT_EQ(GetAudioEncEmptyFrameNum(e.get()), 1);

  struct Got {
    void* buf;
    int size, id;
    int64_t pts;
  } f[3];
  for (Got& g : f) ASSERT_EQ(GetAudioEncBuf(e.get(), &g.buf, &g.size, &g.pts, &g.id), 0);
  EXPECT_EQ(GetAudioEncBuf(e.get(), &f[0].buf, &f[0].size, &f[0].pts, &f[0].id), -1);  // all handed out
  EXPECT_NE(f[0].buf, f[1].buf);
  EXPECT_EQ(f[0].pts, 0);
  EXPECT_EQ(f[1].pts, 128);
  EXPECT_EQ(f[2].pts, 256);

  testing::internal::CaptureStdout();
  EXPECT_EQ(ReleaseAudioEncBuf(e.get(), f[1].buf, f[1].size, f[1].pts, f[1].id), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("fatal error! nReleaseId[1]!=readId[0]"), std::string::npos);
  for (Got& g : f) EXPECT_EQ(ReleaseAudioEncBuf(e.get(), g.buf, g.size, g.pts, g.id), 0);
  // Nothing stored: a release has nothing to free.
  EXPECT_EQ(ReleaseAudioEncBuf(e.get(), f[0].buf, f[0].size, f[0].pts, f[0].id), -1);
  // The freed slots take the next frames, still in order.
  EXPECT_EQ(AudioEncPro(e.get()), 0);
  ASSERT_EQ(GetAudioEncBuf(e.get(), &f[0].buf, &f[0].size, &f[0].pts, &f[0].id), 0);
  EXPECT_EQ(f[0].pts, 384);
  EXPECT_EQ(f[0].id, 3);
}

struct TypeCase {
  int type;
  int channels, bits;
  int init;            // AudioEncInit's result
  const char* message;  // printed at set-up, or ""
  const char* name;
};

class AencLibTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(AencLibTypes, SetUpAcceptsOrRefuses) {
  const TypeCase& c = GetParam();
  int r;
  std::string out;
  Encoder e = make(config(c.type, c.channels, c.bits), &r, &out);
  EXPECT_EQ(r, c.init);
  if (c.message[0] != '\0') {
    EXPECT_NE(out.find(std::string("(QuenzorAlibs),line(")), std::string::npos) << out;
  }
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
  if (r != 0) {
    EXPECT_EQ(e->audioEncData, nullptr);
    EXPECT_EQ(e->AudioEncPro, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, AencLibTypes,
    testing::Values(TypeCase{1, 1, 16, -1, "cannot support sudio encode type(1)", "Type1"},
                    TypeCase{7, 1, 16, -1, "cannot support sudio encode type(7)", "Type7"},
                    TypeCase{-1, 1, 16, -1, "cannot support sudio encode type(-1)", "TypeMinus1"},
                    TypeCase{2, 1, 16, 0, "", "Pcm"},
                    TypeCase{4, 1, 16, 0, "g711a_enc_init", "G711a"},
                    TypeCase{5, 2, 16, 0, "", "G711uStereo"},
                    TypeCase{6, 1, 16, 0, "g726_enc_init", "G726"},
                    // Frames that could not fit the 4096-byte slot, and
                    // samples the coders do not read, are refused up front.
                    TypeCase{5, 8, 32, -1, "AudioEncInit: EncInit failed", "G711u8ch32bit"},
                    TypeCase{4, 5, 16, -1, "AudioEncInit: EncInit failed", "G711a5ch"},
                    TypeCase{4, 4, 16, 0, "", "G711a4ch"},
                    TypeCase{5, 1, 8, -1, "AudioEncInit: EncInit failed", "G711u8bit"},
                    TypeCase{6, 1, 24, -1, "AudioEncInit: EncInit failed", "G726_24bit"},
                    TypeCase{6, 7, 16, -1, "AudioEncInit: EncInit failed", "G726_7ch"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
  int type, channels, bits;
  int pcmPerFrame;  // bytes taken from the ring
  int outPerFrame;  // bytes of one encoded frame
  const char* name;
};

class AencLibFrames : public testing::TestWithParam<FrameCase> {};

// Three frames: sizes per codec, and times 0, 128, 256 ms at 8 kHz.
TEST_P(AencLibFrames, SizesAndTimes) {
  const FrameCase& c = GetParam();
  int r;
  Encoder e = make(config(c.type, c.channels, c.bits), &r);
  ASSERT_EQ(r, 0);
  // A frame is encoded once a whole frame's PCM waits, even where the
  // codec takes less: 4096 more bytes than the three frames take.
  const auto pcm = pattern(size_t(c.pcmPerFrame) * 3 + 4096, 5);
  ASSERT_EQ(WriteAudioEncPcm(e.get(), pcm.data(), int(pcm.size())), 0);
  testing::internal::CaptureStdout();
  int results[3];
  for (int& res : results) res = AudioEncPro(e.get());
  const std::string out = testing::internal::GetCapturedStdout();
  for (int res : results) ASSERT_EQ(res, 0);
  EXPECT_EQ(GetAudioEncPcmDataSize(e.get()), 4096);
  for (int i = 0; i < 3; ++i) {
    void* buf;
    int size, id;
    int64_t pts;
    ASSERT_EQ(GetAudioEncBuf(e.get(), &buf, &size, &pts, &id), 0);
    EXPECT_EQ(size, c.outPerFrame);
    EXPECT_EQ(pts, 128 * i);
    if (c.type == AUDIO_ENC_TYPE_PCM && c.outPerFrame == c.pcmPerFrame) {
      EXPECT_EQ(std::memcmp(buf, pcm.data() + size_t(i) * c.pcmPerFrame, size), 0);
    }
  }
  if (c.pcmPerFrame == AUDIO_ENC_SLOT_BYTES && c.channels == 4) {
    EXPECT_NE(out.find("must modify code! encodeOutBufSize[4096] < len[8192]"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AencLibFrames,
    testing::Values(FrameCase{2, 1, 16, 2048, 2048, "PcmMono"}, FrameCase{2, 2, 16, 4096, 4096, "PcmStereo"},
                    // Four channels want 8192 bytes: the slot's 4096 are taken.
                    FrameCase{2, 4, 16, 4096, 4096, "Pcm4ch"}, FrameCase{2, 1, 32, 4096, 4096, "Pcm32bit"},
                    FrameCase{4, 1, 16, 2048, 1024, "G711a"}, FrameCase{5, 1, 16, 2048, 1024, "G711u"},
                    FrameCase{5, 4, 16, 8192, 4096, "G711u4ch"}, FrameCase{6, 1, 16, 2048, 256, "G726"},
                    FrameCase{6, 2, 16, 4096, 512, "G726Stereo"}),
    [](const auto& info) { return std::string(info.param.name); });

// Formats the PCM codec cannot read produce nothing, on every call.
TEST(AencLibFormat, PcmRefusesSevenChannelsAndTwelveBits) {
  for (auto [ch, bits] : {std::pair{7, 16}, std::pair{1, 12}}) {
    int r;
    Encoder e = make(config(AUDIO_ENC_TYPE_PCM, ch, bits), &r);
    ASSERT_EQ(r, 0);
    const auto pcm = pattern(30000, 1);
    ASSERT_EQ(WriteAudioEncPcm(e.get(), pcm.data(), int(pcm.size())), 0);
    EXPECT_EQ(AudioEncPro(e.get()), -1);
    EXPECT_EQ(AudioEncPro(e.get()), -1);
    EXPECT_EQ(GetAudioEncEmptyFrameNum(e.get()), 64);
  }
}

TEST(AencLibG711, ValuesOfTheLaws) {
  struct V {
    int16_t x;
    int law;  // AUDIO_ENC_TYPE_G711A or _G711U
    uint8_t code;
  };
  // -1..-7 lie in A-law's first negative step, as -8 does.
  const V table[] = {{0, 4, 0xD5},  {-8, 4, 0x55},     {-1, 4, 0x55},   {-7, 4, 0x55},
                     {0, 5, 0xFF},  {-1, 5, 0x7F},     {32767, 5, 0x80}, {-32768, 5, 0x00},
                     {32767, 4, 0xAA}, {-32768, 4, 0x2A}};
  for (const V& v : table) {
    EXPECT_EQ(v.law == AUDIO_ENC_TYPE_G711A ? G711aCompress(v.x) : G711uCompress(v.x), v.code)
        << "law " << v.law << " x " << v.x;
  }
}

// Every allocation of the set-up may fail, the codecs' own included: each
// failure fails AudioEncInit and leaves nothing behind (the sanitizer run
// sees any leak).
TEST(AencLibSetUp, EachFailedAllocationFailsInit) {
  for (int type : {AUDIO_ENC_TYPE_PCM, AUDIO_ENC_TYPE_G711A, AUDIO_ENC_TYPE_G711U, AUDIO_ENC_TYPE_G726}) {
    int failures = 0;
    for (int n = 1; n < 20; ++n) {
      Encoder e(CreateAudioEncoder());
      ASSERT_NE(e, nullptr);
      const AudioEncConfig cfg = config(type);
      AudioEncTestFailAllocation(n);
      testing::internal::CaptureStdout();
      const int r = AudioEncInit(e.get(), &cfg);
      testing::internal::GetCapturedStdout();
      AudioEncTestFailAllocation(0);
      if (r == 0) {
        // Past the last allocation: a working encoder.
        const auto pcm = pattern(2048, 1);
        ASSERT_EQ(WriteAudioEncPcm(e.get(), pcm.data(), 2048), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(AudioEncPro(e.get()), 0);
        testing::internal::GetCapturedStdout();
        break;
      }
      ++failures;
      EXPECT_EQ(e->audioEncData, nullptr) << "type " << type << " allocation " << n;
    }
    // Record, FIFO entries, slots, ring, codec object, and the codecs'
    // private records and frame buffers.
    EXPECT_EQ(failures, type == AUDIO_ENC_TYPE_PCM ? 5 : 7) << "type " << type;
  }
}

TEST(AencLibSetUp, NullHandles) {
  testing::internal::CaptureStdout();
  DestroyAudioEncoder(nullptr);
  EXPECT_EQ(GetAudioEncTotalFrameNum(nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("gAEncContent == NULL"), std::string::npos);
  EXPECT_NE(out.find("fatal error! NULL ptr!"), std::string::npos);
}

}  // namespace
