// The SDK's G.711 codec over every 16-bit value, against Python's audioop
// (encoding) and ffmpeg's pcm_alaw / pcm_mulaw decoders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_output.h"
#include "kavo_g711.h"

namespace {

// Gives each test its own temporary directory for the files exchanged with the outside tools. A
// failed ASSERT in SetUp keeps the test body from running, so ffmpeg must be installed even for
// the tests that don't call it.
class G711 : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/g711XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int st = 0;
    command_output("ffmpeg -version >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0) << "ffmpeg is missing (package ffmpeg)";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void Write(const std::string& path, const void* data, size_t len) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), len);
  }
  static std::vector<uint8_t> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // ffmpeg's samples for every code 0..255.
  std::vector<int16_t> FfmpegDecode(const std::string& fmt) {
    // Code i is written at position i, so sample i of the result is the decoded value of code i.
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; i++) codes[i] = static_cast<uint8_t>(i);
    Write(dir_ + "/in.g711", codes.data(), codes.size());
    int st = 0;
    // Input and output are both headerless, and the rate is not changed, so 256 codes come back as
    // 512 bytes. -y lets the second law overwrite the first one's output, and -nostdin keeps
    // ffmpeg away from the test's own input.
    const std::string out = command_output("ffmpeg -nostdin -v error -y -f " + fmt + " -ar 8000 -ac 1 -i '" + dir_ +
                                               "/in.g711' -f s16le '" + dir_ + "/out.raw' 2>&1",
                                           &st);
    // ASSERT macros need a void function, so this only records the failure; the caller's check for
    // 256 samples stops the test.
    EXPECT_EQ(st, 0) << out;
    const std::vector<uint8_t> raw = Read(dir_ + "/out.raw");
    std::vector<int16_t> pcm(raw.size() / 2);
    // The s16le bytes are copied without swapping, which relies on a little-endian host.
    __builtin_memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
  }
  std::string dir_;
};

struct Law {
  uint8_t flag;
  const char* fmt;
};
const Law kLaws[] = {{KAVO_G711_ALAW, "alaw"}, {KAVO_G711_ULAW, "mulaw"}};

TEST_F(G711, EncodeEqualsTheReferenceCoderWithSignMagnitudeNegatives) {
  // Every non-negative value against Python's audioop, the classic CCITT
  // coder (ffmpeg's encoder places its decision levels halfway between
  // decoded values instead, e.g. 512 in A-law); every negative value must
  // code as its magnitude with the sign bit cleared.
  std::vector<int16_t> all;
  // Sample v lands at index v + 32768, so zero is at 32768. The counter is an int because an
  // int16_t could not step past 32767 to end the loop.
  for (int v = -32768; v <= 32767; v++) all.push_back(static_cast<int16_t>(v));
  const std::vector<int16_t> positive(all.begin() + 32768, all.end());
  Write(dir_ + "/in.raw", positive.data(), positive.size() * 2);
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.fmt);
    std::vector<uint8_t> codes(all.size());
    uint32_t n = 0;
    // The input length is in bytes but the returned count is in codes, one per sample: 131072
    // bytes give 65536 codes.
    ASSERT_EQ(kavo_g711_encode(law.flag, all.data(), all.size() * 2, codes.data(), &n), 0);
    ASSERT_EQ(n, all.size());
    int st = 0;
    const std::string fn = law.flag == KAVO_G711_ALAW ? "lin2alaw" : "lin2ulaw";
    const std::string out = command_output(
        "python3 -W ignore -c 'import audioop,sys; d=open(sys.argv[1],\"rb\").read(); "
        "open(sys.argv[2],\"wb\").write(audioop." + fn + "(d,2))' '" + dir_ + "/in.raw' '" + dir_ +
            "/ref.g711' 2>&1",
        &st);
    ASSERT_EQ(st, 0) << "python3 with audioop is needed (package python3): " << out;
    const std::vector<uint8_t> ref = Read(dir_ + "/ref.g711");
    ASSERT_EQ(ref.size(), positive.size());
    for (int v = 0; v <= 32767; v++) ASSERT_EQ(codes[v + 32768], ref[v]) << "sample " << v;
    // Stops at -32767, since negating -32768 would give index 65536, one past the end. As an
    // example in mu-law, 1 codes as 0xFF, so -1 must code as 0x7F.
    for (int v = -32767; v < 0; v++) {
      ASSERT_EQ(codes[v + 32768], codes[-v + 32768] & 0x7F) << "sample " << v;
    }
    // The magnitude 32768 does not fit in 16 bits, so the lowest sample is expected to share the
    // code of -32767.
    EXPECT_EQ(codes[0], codes[32767 + 32768] & 0x7F) << "-32768 codes as -32767";
  }
}

// The four smallest samples share one mu-law code, 0xFF, and A-law silence is 0xD5. Passing null
// for the length also shows that the count is optional.
TEST_F(G711, ZeroAndSmallSamples) {
  const int16_t pcm[] = {0, 1, 2, 3};
  uint8_t a[4], u[4];
  ASSERT_EQ(kavo_g711_encode(KAVO_G711_ALAW, pcm, sizeof pcm, a, nullptr), 0);
  ASSERT_EQ(kavo_g711_encode(KAVO_G711_ULAW, pcm, sizeof pcm, u, nullptr), 0);
  EXPECT_EQ(a[0], 0xD5);
  for (uint8_t c : u) EXPECT_EQ(c, 0xFF);
}

TEST_F(G711, DecodeEqualsTheReferenceExceptTheMuLawZeroCodes) {
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.fmt);
    const std::vector<int16_t> ref = FfmpegDecode(law.fmt);
    ASSERT_EQ(ref.size(), 256u);
    uint8_t codes[256];
    for (int i = 0; i < 256; i++) codes[i] = static_cast<uint8_t>(i);
    int16_t ours[256];
    uint32_t bytes = 0;
    ASSERT_EQ(kavo_g711_decode(law.flag, codes, 256, ours, &bytes), 0);
    EXPECT_EQ(bytes, 512u);
    for (int c = 0; c < 256; c++) {
      int16_t want = ref[c];
      // The reference decodes both mu-law zero codes to 0, while this codec keeps their signs
      // apart as 2 and -2. Every other code must match exactly.
      if (law.flag == KAVO_G711_ULAW && c == 0xFF) want = 2;
      if (law.flag == KAVO_G711_ULAW && c == 0x7F) want = -2;
      EXPECT_EQ(ours[c], want) << "code " << c;
    }
  }
}

TEST_F(G711, SixteenKilohertzKeepsEveryOtherSampleAndOddBytesAreIgnored) {
  std::vector<int16_t> pcm;
  // The ramp runs from -30000 to 29850, so it crosses zero and stays inside the 16-bit range.
  for (int i = 0; i < 400; i++) pcm.push_back(static_cast<int16_t>(i * 150 - 30000));
  std::vector<uint8_t> full(pcm.size()), half(pcm.size() / 2);
  uint32_t n_full = 0, n_half = 0;
  for (const Law& law : kLaws) {
    ASSERT_EQ(kavo_g711_encode(law.flag, pcm.data(), pcm.size() * 2, full.data(), &n_full), 0);
    // One byte short of the last pair: the last sample pair is not whole.
    ASSERT_EQ(kavo_g711_encode_16K(law.flag, pcm.data(), pcm.size() * 2 - 1, half.data(), &n_half), 0);
    EXPECT_EQ(n_half, pcm.size() / 2 - 1);
    for (uint32_t i = 0; i < n_half; i++) EXPECT_EQ(half[i], full[2 * i]) << "code " << i;
    uint32_t n_odd = 0;
    // Seven bytes are three whole samples; the odd last byte yields no code.
    ASSERT_EQ(kavo_g711_encode(law.flag, pcm.data(), 7, full.data(), &n_odd), 0);
    EXPECT_EQ(n_odd, 3u);
  }
}

// Each call has exactly one null buffer and is otherwise well formed, so the -1 can only come from
// that pointer.
TEST_F(G711, NullBuffersAreRefused) {
  int16_t pcm[2] = {};
  uint8_t codes[2] = {};
  uint32_t n = 0;
  EXPECT_EQ(kavo_g711_encode(0, nullptr, 4, codes, &n), -1);
  EXPECT_EQ(kavo_g711_encode(0, pcm, 4, nullptr, &n), -1);
  EXPECT_EQ(kavo_g711_encode_16K(1, nullptr, 4, codes, &n), -1);
  EXPECT_EQ(kavo_g711_encode_16K(1, pcm, 4, nullptr, &n), -1);
  EXPECT_EQ(kavo_g711_decode(1, nullptr, 2, pcm, &n), -1);
  EXPECT_EQ(kavo_g711_decode(1, codes, 2, nullptr, &n), -1);
}

}  // namespace
