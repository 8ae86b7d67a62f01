// Audio decoder middle layer on its own: plug-in selection, the ADTS and
// RIFF headers (judged by ffprobe), the bitstream ring's segments and
// limits, rate halving, PCM time stamps, the PCM frame hand-out, IMA and
// MS ADPCM against ffmpeg's decode, and G.726 at every rate against
// libspandsp's decode of ffmpeg's streams.
#include <dlfcn.h>

#include "adec_fixture.h"
#include "adec_lib/AudioDecoder.h"
#include "brx_parser/BrxParser.h"
#include <fcntl.h>
#include <unistd.h>

namespace {

using adec_fixture::file_bytes;
using adec_fixture::q;
using adec_fixture::run_ok;

// A decoder with the build's plug-ins for one stream description.
class MiddleLayer : public testing::Test {
 protected:
  void SetUp() override { adec_fixture::install_plugins(root_); }
  void TearDown() override {
    if (dec_ != nullptr) DestroyAudioDecoder(dec_);
  }

  int init(AudioStreamInfo s) {
    stream_ = s;
    out_ = AudioDecOutputInfo{};
    out_.nTimeStamp = AUDIO_NO_TIMESTAMP;
    dec_ = CreateAudioDecoder();
    testing::internal::CaptureStdout();
    const int r = InitializeAudioDecoder(dec_, &stream_, &out_);
    stdout_ = testing::internal::GetCapturedStdout();
    return r;
  }

  // Writes one packet into the bitstream ring.
  int put(const uint8_t* p, int n, int64_t ts) {
    uint8_t *b0, *b1;
    int l0, l1;
    uint32_t token;
    if (RequestAudioBitstreamBuffer(dec_, n, &b0, &l0, &b1, &l1, &token) != 0) return -1;
    std::memcpy(b0, p, l0);
    if (l0 < n) std::memcpy(b1, p + l0, n - l0);
    return UpdateAudioBitstreamData(dec_, n, ts, token);
  }

  struct Out {
    std::vector<int16_t> pcm;
    std::vector<int64_t> pts;
    std::vector<int> lens;
  };
  // Decodes until the ring runs dry, taking and returning every frame.
  Out decode_dry() {
    Out o;
    for (;;) {
      uint8_t* pcm = nullptr;
      if (RequestAudioPcmBuffer(dec_, &pcm) != 0) break;
      int len = 0;
      if (DecodeAudioStream(dec_, &stream_, pcm, &len) != 0) break;
      CommitAudioPcmData(dec_, len);
      for (;;) {
        const int64_t pts = GetAudioPcmPts(dec_);
        uint8_t* a;
        int n;
        if (GetAudioPcmFrame(dec_, &a, &n) != 0) break;
        const size_t at = o.pcm.size();
        o.pcm.resize(at + n / 2);
        std::memcpy(o.pcm.data() + at, a, n);
        o.pts.push_back(pts);
        o.lens.push_back(n);
        EXPECT_EQ(ReturnAudioPcmFrame(dec_, n), 0);
      }
    }
    return o;
  }

  TempBoardRoot root_;
  AudioDecoder* dec_ = nullptr;
  AudioStreamInfo stream_{};
  AudioDecOutputInfo out_{};
  std::string stdout_;
};

AudioStreamInfo pcm_stream(int rate, int channels, int bits = 16, int tag = 1) {
  AudioStreamInfo s{};
  s.eCodecFormat = AUDIO_CODEC_FORMAT_PCM;
  s.eSubCodecFormat = tag;
  s.nChannelNum = channels;
  s.nBitsPerSample = bits;
  s.nSampleRate = rate;
  return s;
}

TEST_F(MiddleLayer, PluginChoiceByCodecFormat) {
  AudioStreamInfo s{};
  s.eCodecFormat = AUDIO_CODEC_FORMAT_G726;
  s.nSampleRate = 8000;
  s.nChannelNum = 1;
  EXPECT_EQ(init(s), 0);
  EXPECT_NE(std::string(dec_->lib->libPath).find("/usr/lib/adec/libzq_g726dec.so"), std::string::npos);
  DestroyAudioDecoder(dec_);
  s.eCodecFormat = 12;
  EXPECT_EQ(init(s), -1);
  EXPECT_NE(stdout_.find("InitCodec("), std::string::npos) << stdout_;
  DestroyAudioDecoder(dec_);
  for (int refused : {0, 5, 6, 11, 21, 33}) {
    s.eCodecFormat = refused;
    EXPECT_EQ(init(s), -1) << refused;
    EXPECT_EQ(std::string(dec_->lib->libPath), "none") << refused;
    DestroyAudioDecoder(dec_);
  }
  dec_ = nullptr;
}

struct AdtsCase {
  const char* name;
  std::vector<uint8_t> config;  // codec-specific data
  int rate, channels;
  bool built;
  std::vector<uint8_t> header;
};

class AdtsTemplate : public testing::TestWithParam<AdtsCase> {};

TEST_P(AdtsTemplate, FromCodecDataOrRate) {
  const AdtsCase& c = GetParam();
  AudioStreamInfo s{};
  std::vector<uint8_t> cs = c.config;
  s.pCodecSpecificData = cs.empty() ? nullptr : cs.data();
  s.nCodecSpecificDataLen = static_cast<int32_t>(cs.size());
  s.nSampleRate = c.rate;
  s.nChannelNum = c.channels;
  uint8_t h[7] = {};
  ASSERT_EQ(AudioBuildAdtsTemplate(&s, h), c.built);
  if (c.built) {
    EXPECT_EQ(std::vector<uint8_t>(h, h + 7), c.header);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdtsTemplate,
    testing::Values(
        AdtsCase{"lc_44k_stereo", {0x12, 0x10}, 0, 0, true, {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}},
        AdtsCase{"lc_8k_mono", {0x15, 0x88}, 0, 0, true, {0xFF, 0xF1, 0x6C, 0x40, 0x00, 0x1F, 0xFC}},
        AdtsCase{"rate_48k_stereo", {}, 48000, 2, true, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC}},
        // Explicit 44100 Hz in the five-byte form maps back to index 4.
        AdtsCase{"explicit_rate", {0x17, 0x80, 0x56, 0x22, 0x10}, 0, 0, true, {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}},
        AdtsCase{"explicit_rate_cut_short", {0x17, 0x80}, 0, 0, false, {}},
        AdtsCase{"one_byte", {0x12}, 0, 0, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });


struct RiffCase {
  const char* name;
  int tag;  // eSubCodecFormat
  int rate, channels, bits;
  const char* codec;  // ffprobe's codec_name
};

class RiffHeader : public testing::TestWithParam<RiffCase> {};

// The header the WAV plug-in gets is a WAV file header ffprobe accepts.
TEST_P(RiffHeader, FfprobeReadsIt) {
  const RiffCase& c = GetParam();
  TempBoardRoot root;
  AudioStreamInfo s = pcm_stream(c.rate, c.channels, c.bits, c.tag);
  uint8_t h[48];
  const int n = AudioBuildRiffHeader(&s, h);
  ASSERT_EQ(n, 44);
  const std::string path = root.path() + "/h.wav";
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(h), n);
  std::vector<char> body(8000, 0);
  f.write(body.data(), body.size());
  f.close();
  const std::string out = command_output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                                         "default=nw=1 " + q(path) + " 2>&1");
  EXPECT_NE(out.find(std::string("codec_name=") + c.codec), std::string::npos) << out;
  EXPECT_NE(out.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << out;
  EXPECT_NE(out.find("channels=" + std::to_string(c.channels)), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Formats, RiffHeader,
                         testing::Values(RiffCase{"s16", 1, 44100, 2, 16, "pcm_s16le"},
                                         RiffCase{"u8", 1, 8000, 1, 8, "pcm_u8"},
                                         RiffCase{"s24", 1, 48000, 2, 24, "pcm_s24le"},
                                         RiffCase{"alaw", 6, 8000, 1, 16, "pcm_alaw"},
                                         RiffCase{"mulaw", 7, 8000, 1, 16, "pcm_mulaw"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bit 16 of the sub-format: a RIFX header and big-endian samples, which
// the WAV plug-in turns into native ones; 8-bit and 24-bit likewise.
TEST_F(MiddleLayer, SampleWidthsAndByteOrder) {
  struct Case {
    int tag, bits;
    std::vector<uint8_t> in;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      {0x10001, 16, {0x01, 0x00, 0xFF, 0xFE}, {256, -2}},
      {1, 16, {0x01, 0x00, 0xFF, 0xFE}, {1, -257}},
      {1, 8, {0x80, 0xFF, 0x00, 0x81}, {0, 127 * 256, -128 * 256, 256}},
      {1, 24, {0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC}, {0x3322, static_cast<int16_t>(0xCCBB)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag * 100 + c.bits);
    ASSERT_EQ(init(pcm_stream(8000, 1, c.bits, c.tag)), 0);
    EXPECT_EQ(std::memcmp(dec_->lib->reader.pRead, (c.tag & 0x10000) != 0 ? "RIFX" : "RIFF", 4), 0);
    ASSERT_EQ(put(c.in.data(), static_cast<int>(c.in.size()), 0), 0);
    EXPECT_EQ(decode_dry().pcm, c.out);
    DestroyAudioDecoder(dec_);
    dec_ = nullptr;
  }
}

// An ADPCM variant without a decoder here: the stream ends at once
// instead of failing on every call.
TEST_F(MiddleLayer, UndecodableWavEndsTheStream) {
  AudioStreamInfo s = pcm_stream(8000, 1, 4, 0xE001);
  s.eCodecFormat = AUDIO_CODEC_FORMAT_ADPCM;
  s.nBlockAlign = 256;
  ASSERT_EQ(init(s), 0);
  EXPECT_EQ(GetAudioBitstreamDataSize(dec_), 48);
  std::vector<uint8_t> block(256, 0x11);
  ASSERT_EQ(put(block.data(), 256, 0), 0);
  uint8_t* pcm = nullptr;
  ASSERT_EQ(RequestAudioPcmBuffer(dec_, &pcm), 0);
  int len = 0;
  EXPECT_EQ(DecodeAudioStream(dec_, &stream_, pcm, &len), ERR_AUDIO_DEC_END);
}

struct AdpcmCase {
  const char* name;
  const char* codec;  // ffmpeg's encoder
  int rate, channels;
  int tag;
};

class AdpcmFiles : public MiddleLayer, public testing::WithParamInterface<AdpcmCase> {};

// ADPCM WAV files from ffmpeg, cut into packets by the parser library and
// fed with the description it gives: the WAV plug-in's samples are the
// ones ffmpeg decodes from the same file, exactly.
TEST_P(AdpcmFiles, SameSamplesAsFfmpeg) {
  const AdpcmCase& c = GetParam();
  const std::string wav = root_.path() + "/src.wav", file = root_.path() + "/adpcm.wav";
  run_ok("sox -D -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + q(wav) +
         " synth 1.5 sine 200:3000 vol 0.6 : synth 0.5 whitenoise vol 0.4");
  run_ok("ffmpeg -hide_banner -loglevel error -y -i " + q(wav) + " -c:a " + c.codec + " " + q(file));
  adec_fixture::ParsedFile parsed;
  adec_fixture::parse_file(file, &parsed);
  ASSERT_EQ(parsed.stream.eCodecFormat, AUDIO_CODEC_FORMAT_ADPCM);
  ASSERT_EQ(parsed.stream.eSubCodecFormat, c.tag);
  ASSERT_GE(parsed.sizes.size(), 2u);
  ASSERT_EQ(init(parsed.stream), 0);
  std::vector<int16_t> got;
  size_t at = 0;
  for (int n : parsed.sizes) {
    ASSERT_EQ(put(parsed.data.data() + at, n, -1), 0);
    at += static_cast<size_t>(n);
    const Out o = decode_dry();
    got.insert(got.end(), o.pcm.begin(), o.pcm.end());
  }
  const std::vector<int16_t> ref = adec_fixture::ffmpeg_s16("", file);
  ASSERT_EQ(got.size(), ref.size());
  size_t differ = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    if (got[i] != ref[i] && differ < 5) std::printf("sample %zu: %d, ffmpeg's %d\n", i, got[i], ref[i]);
    differ += got[i] != ref[i];
  }
  EXPECT_EQ(differ, 0u) << "of " << ref.size() << " samples";
  EXPECT_EQ(out_.nSampleRate, c.rate);
  EXPECT_EQ(out_.nChannels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AdpcmFiles,
                         testing::Values(AdpcmCase{"ima_8k_mono", "adpcm_ima_wav", 8000, 1, 0x11},
                                         AdpcmCase{"ima_44k_stereo", "adpcm_ima_wav", 44100, 2, 0x11},
                                         AdpcmCase{"ms_8k_mono", "adpcm_ms", 8000, 1, 2},
                                         AdpcmCase{"ms_48k_stereo", "adpcm_ms", 48000, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MiddleLayer, RequestSegmentsAndLimits) {
  ASSERT_EQ(init(pcm_stream(8000, 1)), 0);
  AudioBitstreamReader& r = dec_->lib->reader;
  // The RIFF header is queued first (44 bytes, one frame).
  EXPECT_EQ(GetAudioBitstreamDataSize(dec_), 44);
  uint8_t *b0, *b1;
  int l0, l1;
  uint32_t token;
  const int tail = static_cast<int>(r.pStart + r.nSize - r.pWrite);
  // Consume the header so that the whole ring is free again.
  r.Skip(44, &r);
  ASSERT_EQ(RequestAudioBitstreamBuffer(dec_, tail, &b0, &l0, &b1, &l1, &token), 0);
  EXPECT_EQ(l0, tail);
  EXPECT_EQ(b1, r.pStart);
  EXPECT_EQ(l1, 0);
  ASSERT_EQ(RequestAudioBitstreamBuffer(dec_, tail + 10, &b0, &l0, &b1, &l1, &token), 0);
  EXPECT_EQ(l0, tail);
  EXPECT_EQ(b1, r.pStart);
  EXPECT_EQ(l1, 10);
  EXPECT_EQ(RequestAudioBitstreamBuffer(dec_, AUDIO_BS_RING_SIZE + 1, &b0, &l0, &b1, &l1, &token), -1);
  // 512 queued frames refuse further requests while space is free.
  const uint8_t one = 0;
  for (int i = 0; i < AUDIO_FRAME_TABLE_SIZE; ++i) ASSERT_EQ(put(&one, 1, i), 0) << i;
  EXPECT_EQ(RequestAudioBitstreamBuffer(dec_, 1, &b0, &l0, &b1, &l1, &token), -1);
  int percent = -1, frames = -1;
  QueryAudioBitstreamStatus(dec_, &percent, &frames);
  EXPECT_EQ(frames, AUDIO_FRAME_TABLE_SIZE);
}

struct RateCase {
  int rate;
  int expectRate;
  int factor;
};

class RateHalving : public MiddleLayer, public testing::WithParamInterface<RateCase> {};

// Above 48 kHz every second (fourth) sample frame is kept.
TEST_P(RateHalving, KeepsEveryNthFrame) {
  const RateCase& c = GetParam();
  ASSERT_EQ(init(pcm_stream(c.rate, 2)), 0);
  std::vector<int16_t> in(2 * 2048);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i);
  ASSERT_EQ(put(reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size() * 2), 0), 0);
  const Out o = decode_dry();
  ASSERT_EQ(o.pcm.size(), in.size() / c.factor);
  for (size_t k = 0; k < o.pcm.size() / 2; ++k) {
    ASSERT_EQ(o.pcm[2 * k], in[2 * k * c.factor]) << k;
    ASSERT_EQ(o.pcm[2 * k + 1], in[2 * k * c.factor + 1]) << k;
  }
  EXPECT_EQ(stream_.nSampleRate, c.expectRate);
  EXPECT_EQ(stream_.nChannelNum, 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateHalving,
                         testing::Values(RateCase{96000, 48000, 2}, RateCase{192000, 48000, 4},
                                         RateCase{48000, 48000, 1}));

// Each 4096-byte block of 48 kHz stereo advances the time by 21333 us;
// the first carries the first packet's time stamp.
TEST_F(MiddleLayer, PcmTimeStampsAdvanceByTheBytes) {
  ASSERT_EQ(init(pcm_stream(48000, 2)), 0);
  std::vector<uint8_t> block(4096, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(put(block.data(), 4096, 7000000 + i * 21333), 0);
  const Out o = decode_dry();
  ASSERT_EQ(o.pts.size(), 4u);
  EXPECT_EQ(o.pts[0], 7000000);
  for (size_t i = 1; i < o.pts.size(); ++i) EXPECT_EQ(o.pts[i] - o.pts[i - 1], 21333) << i;
}

// A frame reaching past the end of the data is not handed out.
TEST_F(MiddleLayer, FramePastTheEndOfDataIsRefused) {
  ASSERT_EQ(init(pcm_stream(8000, 1)), 0);
  std::vector<uint8_t> pkt(2000, 0);
  ASSERT_EQ(put(pkt.data(), 2000, 0), 0);
  uint8_t* pcm = nullptr;
  ASSERT_EQ(RequestAudioPcmBuffer(dec_, &pcm), 0);
  int len = 0;
  ASSERT_EQ(DecodeAudioStream(dec_, &stream_, pcm, &len), 0);
  // A length beyond the ring (a plug-in over-reporting what it wrote).
  testing::internal::CaptureStdout();
  CommitAudioPcmData(dec_, 0x20000 + 64);
  uint8_t* a = nullptr;
  int n = 0;
  EXPECT_EQ(GetAudioPcmFrame(dec_, &a, &n), -1);
  EXPECT_EQ(GetAudioPcmFrame(dec_, &a, &n), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("pcmEndPtr"), std::string::npos) << out;
  EXPECT_EQ(dec_->pcmFrames->nPrefetch, dec_->pcmFrames->nRead);
}

struct G726Rate {
  int kbps;
  double minSnr;  // against ffmpeg's decode; its 40 kbit/s decoder is no
                  // reference (it departs from the standard's), so 0
};

class G726Rates : public MiddleLayer, public testing::WithParamInterface<G726Rate> {};

// ffmpeg's G.726 streams at every rate decode as libspandsp decodes them.
TEST_P(G726Rates, SameSamplesAsTheReference) {
  const int kbps = GetParam().kbps;
  void* spandsp = dlopen("libspandsp.so.2", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(spandsp, nullptr) << "libspandsp.so.2 is not installed (scripts/setup installs it)";
  dlclose(spandsp);
  const std::string wav = root_.path() + "/src.wav", g726 = root_.path() + "/x.g726";
  run_ok("sox -D -n -r 8000 -c 1 -b 16 " + q(wav) + " synth 1 sine 300:2500 vol 0.3");
  run_ok("ffmpeg -hide_banner -loglevel error -y -i " + q(wav) + " -c:a g726 -code_size " + std::to_string(kbps / 8) +
         " -f g726 " + q(g726));
  const std::vector<uint8_t> bytes = file_bytes(g726);
  AudioStreamInfo s{};
  s.eCodecFormat = AUDIO_CODEC_FORMAT_G726;
  s.nSampleRate = 8000;
  s.nChannelNum = 1;
  s.nAvgBitrate = kbps * 1000;
  ASSERT_EQ(init(s), 0);
  std::vector<int16_t> got;
  for (size_t at = 0; at < bytes.size(); at += 500) {
    ASSERT_EQ(put(bytes.data() + at, static_cast<int>(std::min<size_t>(500, bytes.size() - at)), -1), 0);
    const Out o = decode_dry();
    got.insert(got.end(), o.pcm.begin(), o.pcm.end());
  }
  const std::vector<int16_t> ref = adec_fixture::ffmpeg_s16("-f g726 -code_size " + std::to_string(kbps / 8) +
                                                                " -sample_rate 8000",
                                                            g726);
  ASSERT_EQ(got.size(), bytes.size() * 8 / (kbps / 8));
  EXPECT_TRUE(adec_fixture::spandsp_g726_decode(bytes, kbps) == got);
  const double snr = adec_fixture::snr_db(ref, got);
  std::printf("G.726 %d kbit/s: SNR %.1f dB against ffmpeg's decode\n", kbps, snr);
  EXPECT_GE(snr, GetParam().minSnr);
}

INSTANTIATE_TEST_SUITE_P(Kbps, G726Rates, testing::Values(G726Rate{16, 20}, G726Rate{24, 20}, G726Rate{32, 20}, G726Rate{40, 0}));

// The ADTS frames of an ffmpeg file, cut into raw frames and fed with the
// stream description a decoder gets (codec data, or only rate and
// channels): the middle layer puts a header in front of each frame again,
// and the bytes an AAC plug-in sees are ffmpeg's file; a stream marked as
// carrying ADTS goes through untouched.
class AdtsFrames : public testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = root_.host(AUDIO_DEC_PLUGIN_DIR);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(ADEC_COPY_PLUGIN, dir + "/libzq_aacdec.so");
    const std::string wav = root_.path() + "/s.wav";
    path_ = root_.path() + "/s.aac";
    run_ok("sox -D -n -r 48000 -c 2 -b 16 " + q(wav) + " synth 12 sine 300:3000 vol 0.5");
    run_ok("ffmpeg -hide_banner -loglevel error -y -i " + q(wav) + " -c:a aac -b:a 128k -f adts " + q(path_));
    file_ = file_bytes(path_);
    // Frame boundaries from the parser library.
    adec_fixture::ParsedFile parsed;
    adec_fixture::parse_file(path_, &parsed);
    stream_ = parsed.stream;
    csd_ = parsed.csd;
    sizes_ = parsed.sizes;
    size_t at = 0;
    for (int n : sizes_) at += static_cast<size_t>(n);
    ASSERT_EQ(at, file_.size());
  }

  // Feeds the frames (raw, or whole with their headers) and returns what
  // the plug-in handed out.
  std::vector<uint8_t> run(AudioStreamInfo s, bool raw) {
    AudioDecOutputInfo out{};
    out.nTimeStamp = AUDIO_NO_TIMESTAMP;
    AudioDecoder* dec = CreateAudioDecoder();
    EXPECT_EQ(InitializeAudioDecoder(dec, &s, &out), 0);
    std::vector<uint8_t> got;
    size_t at = 0;
    for (int size : sizes_) {
      const int skip = raw ? 7 : 0;
      uint8_t *b0, *b1;
      int l0, l1;
      uint32_t token;
      const int n = size - skip;
      EXPECT_EQ(RequestAudioBitstreamBuffer(dec, n, &b0, &l0, &b1, &l1, &token), 0);
      std::memcpy(b0, file_.data() + at + skip, l0);
      if (l0 < n) std::memcpy(b1, file_.data() + at + skip + l0, n - l0);
      UpdateAudioBitstreamData(dec, n, AUDIO_NO_TIMESTAMP, token);
      at += size;
      for (;;) {
        uint8_t* pcm;
        int len = 0;
        if (RequestAudioPcmBuffer(dec, &pcm) != 0 || DecodeAudioStream(dec, &s, pcm, &len) != 0) break;
        CommitAudioPcmData(dec, len);
        uint8_t* a;
        int m;
        while (GetAudioPcmFrame(dec, &a, &m) == 0) {
          got.insert(got.end(), a, a + m);
          ReturnAudioPcmFrame(dec, m);
        }
      }
    }
    DestroyAudioDecoder(dec);
    return got;
  }

  TempBoardRoot root_;
  std::string path_;
  std::vector<uint8_t> file_, csd_;
  std::vector<int> sizes_;
  AudioStreamInfo stream_{};
};

TEST_F(AdtsFrames, HeadersRebuiltAsFfmpegWroteThem) {
  ASSERT_GT(file_.size(), static_cast<size_t>(AUDIO_BS_RING_SIZE));  // the ring wraps
  AudioStreamInfo withCsd{};
  withCsd.eCodecFormat = AUDIO_CODEC_FORMAT_MPEG_AAC_LC;
  withCsd.nSampleRate = 48000;
  withCsd.nChannelNum = 2;
  withCsd.pCodecSpecificData = csd_.data();
  withCsd.nCodecSpecificDataLen = static_cast<int32_t>(csd_.size());
  EXPECT_TRUE(run(withCsd, true) == file_);
  AudioStreamInfo fromRate = withCsd;
  fromRate.pCodecSpecificData = nullptr;
  fromRate.nCodecSpecificDataLen = 0;
  EXPECT_TRUE(run(fromRate, true) == file_);
  AudioStreamInfo carried = stream_;
  carried.pCodecSpecificData = csd_.data();
  ASSERT_EQ(carried.nFlags & AUDIO_STREAM_FLAG_HAS_ADTS, AUDIO_STREAM_FLAG_HAS_ADTS);
  EXPECT_TRUE(run(carried, false) == file_);
}

}  // namespace
