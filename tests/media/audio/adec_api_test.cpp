// Audio decoder channels without tunnels: G.711 and G.726 streams made by
// ffmpeg and by our encoder decode to ffmpeg's samples, channel attributes
// follow the stream, muting, time stamps, end of stream, and the refusals
// of the channel API (bad channel, payload, frame, full ring, no plug-ins).
#include <future>
#include <thread>

#include "adec_fixture.h"
#include "aenc_lib/AudioEncCodec.h"
#include "aenc_lib/G726Coder.h"
#include "component/AudioDec_Component.h"

namespace {

using adec_fixture::AdecTest;
using adec_fixture::ffmpeg_s16;
using adec_fixture::file_bytes;
using adec_fixture::q;
using adec_fixture::run_ok;
using adec_fixture::snr_db;
using adec_fixture::spandsp_g726_decode;

constexpr ERRORTYPE kErrChn = static_cast<ERRORTYPE>(0xA0188002);
constexpr ERRORTYPE kErrIllegal = static_cast<ERRORTYPE>(0xA0188003);
constexpr ERRORTYPE kErrExist = static_cast<ERRORTYPE>(0xA0188004);
constexpr ERRORTYPE kErrNull = static_cast<ERRORTYPE>(0xA0188006);
constexpr ERRORTYPE kErrTimeout = static_cast<ERRORTYPE>(0xA018800E);
constexpr ERRORTYPE kErrBufFull = static_cast<ERRORTYPE>(0xA018800F);

// 2 s of a gliding tone and noise bursts at 8 kHz mono.
std::string make_source(const std::string& dir) {
  const std::string wav = dir + "/src.wav";
  run_ok("sox -D -n -r 8000 -c 1 -b 16 " + q(wav) + " synth 2 sine 200:1800 vol 0.6 : synth 0.5 pinknoise vol 0.3");
  return wav;
}

std::vector<uint8_t> pack_g726(const std::vector<int16_t>& pcm, int kbps) {
  G726State st;
  g726_reset(&st, kbps);
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (int16_t x : pcm) {
    acc = (acc << st.codeBits) | static_cast<uint32_t>(g726_encode(&st, x >> 2));
    bits += st.codeBits;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

struct StreamCase {
  const char* name;
  int payload;
  const char* ffIn;     // ffmpeg's input options for the stream
  const char* ffEnc;    // ffmpeg's output options making it; "" = our encoder
  double minSnr;        // G.726: dB against ffmpeg's decode (its coder
                        // rounds its own way); G.711: exact
};

class AdecStreams : public AdecTest, public testing::WithParamInterface<StreamCase> {};

// G.711: every sample our channel decodes is ffmpeg's for the same bytes.
// G.726: every sample is libspandsp's, and close to ffmpeg's.
TEST_P(AdecStreams, DecodeToFfmpegSamples) {
  const StreamCase& c = GetParam();
  const std::string src = make_source(dir());
  const std::string stream = dir() + "/in.bin";
  if (*c.ffEnc != '\0') {
    run_ok("ffmpeg -hide_banner -loglevel error -y -i " + q(src) + " " + c.ffEnc + " " + q(stream));
  } else {
    const std::vector<int16_t> pcm = ffmpeg_s16("", src);
    std::vector<uint8_t> bytes;
    if (c.payload == PT_G726) bytes = pack_g726(pcm, 16);
    for (int16_t x : pcm) {
      if (c.payload == PT_G711A) bytes.push_back(G711aCompress(x));
      if (c.payload == PT_G711U) bytes.push_back(G711uCompress(x));
    }
    std::ofstream(stream, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::vector<int16_t> ref = ffmpeg_s16(c.ffIn, stream);
  ASSERT_GT(ref.size(), 8000u);
  ASSERT_EQ(open(0, c.payload, 8000, 1), 0);
  const std::vector<uint8_t> bytes = file_bytes(stream);
  const auto frames = decode_all(0, bytes, 320);
  const std::vector<int16_t> got = joined(frames);
  ASSERT_EQ(got.size(), ref.size());
  if (c.payload != PT_G726) {
    EXPECT_TRUE(got == ref);
  } else {
    const double snr = snr_db(ref, got);
    std::printf("%s: SNR %.1f dB against ffmpeg's decode\n", c.name, snr);
    EXPECT_GE(snr, c.minSnr);
    const std::vector<int16_t> exact = spandsp_g726_decode(bytes, 16);
    if (exact.empty()) std::printf("%s: libspandsp not present, bit exactness not checked\n", c.name);
    else EXPECT_TRUE(exact == got) << "G.726 samples differ from libspandsp's";
  }
  EXPECT_EQ(eos_.load(), 1);
  ADEC_CHN_ATTR_S a{};
  MPP_CHN_S mc{MOD_ID_ADEC, 0, 0};
  COMP_HANDLETYPE comp = ADEC_GetComp(&mc);
  ASSERT_EQ(comp->GetConfig(comp, COMP_IndexVendorAdecChnAttr, &a), 0);
  EXPECT_EQ(a.mSampleRate, 8000);
  EXPECT_EQ(a.mChannels, 1);
  EXPECT_EQ(frames.front().f.mBitWidth, 1);
  EXPECT_EQ(frames.front().f.mSoundMode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, AdecStreams,
    testing::Values(StreamCase{"alaw_ffmpeg", PT_G711A, "-f alaw -ar 8000 -ac 1", "-f alaw", 0},
                    StreamCase{"mulaw_ffmpeg", PT_G711U, "-f mulaw -ar 8000 -ac 1", "-f mulaw", 0},
                    StreamCase{"alaw_ours", PT_G711A, "-f alaw -ar 8000 -ac 1", "", 0},
                    StreamCase{"mulaw_ours", PT_G711U, "-f mulaw -ar 8000 -ac 1", "", 0},
                    StreamCase{"g726_ours", PT_G726, "-f g726 -code_size 2 -sample_rate 8000", "", 20},
                    StreamCase{"g726_ffmpeg", PT_G726, "-f g726 -code_size 2 -sample_rate 8000",
                               "-c:a g726 -code_size 2 -f g726", 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Stereo A-law: mute 1 zeroes the left samples, 2 the right, 3 both.
TEST_F(AdecTest, MuteModesZeroTheirChannels) {
  std::vector<uint8_t> stereo(4000);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = G711aCompress(static_cast<int16_t>(i % 2 == 0 ? 9000 : -7000));
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(open(mode, PT_G711A, 8000, 2), 0);
    MPP_CHN_S mc{MOD_ID_ADEC, 0, mode};
    COMP_HANDLETYPE comp = ADEC_GetComp(&mc);
    int32_t m = mode;
    ASSERT_EQ(comp->SetConfig(comp, static_cast<COMP_INDEXTYPE>(0x7F00250A), &m), 0);
    eos_ = 0;
    const std::vector<int16_t> s = joined(decode_all(mode, stereo, 1000));
    ASSERT_EQ(s.size(), stereo.size());
    for (size_t i = 0; i < s.size(); ++i) {
      const bool left = i % 2 == 0;
      const bool zero = mode == 3 || (mode == 1 && left) || (mode == 2 && !left);
      ASSERT_EQ(s[i] == 0, zero) << i;
    }
  }
}

// The first frame carries the first packet's time stamp; later frames
// follow the decoded bytes (8000 samples/s, 2 bytes each). Packets of the
// plug-in's read size keep every frame on a packet boundary.
TEST_F(AdecTest, TimeStampsFollowThePackets) {
  ASSERT_EQ(open(0, PT_G711U, 8000, 1), 0);
  std::vector<uint8_t> data(16384, 0xFF);
  const auto frames = decode_all(0, data, 2048, 5000000, 125.0);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().f.mPts, 5000000u);
  uint64_t bytes = 0;
  for (const auto& f : frames) {
    EXPECT_NEAR(static_cast<double>(f.f.mPts), 5000000.0 + bytes / 2 * 125.0, 1.0);
    bytes += f.pcm.size();
  }
  EXPECT_EQ(bytes, 32768u);
}

// End of input: event 256 once, then no frames; withdrawing the end
// lets further packets decode.
TEST_F(AdecTest, EndOfStreamOnceThenRearm) {
  ASSERT_EQ(open(0, PT_G711A, 8000, 1), 0);
  std::vector<uint8_t> data(4000, 0xD5);
  auto frames = decode_all(0, data, 1000);
  EXPECT_EQ(joined(frames).size(), 4000u);
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_ADEC_GetFrame(0, &f, 300), kErrTimeout);
  EXPECT_EQ(eos_.load(), 1);
  ASSERT_EQ(ZQ_MPI_ADEC_SetStreamEof(0, 0), 0);
  eos_ = 0;
  frames = decode_all(0, data, 1000, 9000000, 125.0);
  EXPECT_EQ(joined(frames).size(), 4000u);
  EXPECT_EQ(eos_.load(), 1);
}

TEST_F(AdecTest, ZeroLengthPacketAnnouncesTheEnd) {
  ASSERT_EQ(open(0, PT_G711A, 8000, 1), 0);
  std::vector<uint8_t> data(1000, 0xD5);
  ASSERT_EQ(push(0, data.data(), 1000, 0), 0);
  EXPECT_EQ(push(0, data.data(), 0, 0), -1);
  std::vector<Frame> out;
  while (eos_.load() == 0) drain(0, &out, 100);
  drain(0, &out, 0);
  EXPECT_EQ(joined(out).size(), 1000u);
}

// Frames held by the application stall the decoder; the bitstream ring
// then fills and a push without waiting is refused.
TEST_F(AdecTest, FullBitstreamRingRefusesAtOnce) {
  ASSERT_EQ(open(0, PT_G711A, 8000, 1), 0);
  std::vector<uint8_t> packet(4096, 0xD5);
  ERRORTYPE r = SUCCESS;
  int pushed = 0;
  for (; pushed < 200 && r == SUCCESS; ++pushed) r = push(0, packet.data(), 4096, 0, 0);
  EXPECT_EQ(r, kErrBufFull);
  EXPECT_GT(pushed, 20);
  // A push that waits is served once frames go back.
  auto later = std::async(std::launch::async, [&] { return push(0, packet.data(), 4096, 0, -1); });
  std::vector<Frame> out;
  while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) drain(0, &out, 50);
  EXPECT_EQ(later.get(), 0);
}

TEST_F(AdecTest, ChannelApiRefusals) {
  const ADEC_CHN_ATTR_S g711{PT_G711A, 8000, 1, 0, 16, 0};
  EXPECT_EQ(ZQ_MPI_ADEC_CreateChn(32, &g711), kErrChn);
  EXPECT_EQ(ZQ_MPI_ADEC_CreateChn(-1, &g711), kErrChn);
  EXPECT_EQ(ZQ_MPI_ADEC_CreateChn(0, nullptr), kErrIllegal);
  // Payloads the decoder does not take are refused, not sent to AAC.
  for (int pt : {int(PT_PCM_AUDIO), int(PT_LPCM), int(PT_H264), 0}) {
    const ADEC_CHN_ATTR_S a{pt, 8000, 1, 0, 16, 0};
    EXPECT_EQ(ZQ_MPI_ADEC_CreateChn(1, &a), kErrIllegal) << pt;
  }
  ASSERT_EQ(open(0, PT_G711A, 8000, 1), 0);
  EXPECT_EQ(ZQ_MPI_ADEC_CreateChn(0, &g711), kErrExist);
  EXPECT_EQ(ZQ_MPI_ADEC_StartRecvStream(0), 0);
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_ADEC_GetFrame(0, nullptr, 0), kErrNull);
  EXPECT_EQ(ZQ_MPI_ADEC_GetFrame(0, &f, -2), kErrIllegal);
  EXPECT_EQ(ZQ_MPI_ADEC_GetFrame(0, &f, 0), kErrTimeout);
  EXPECT_EQ(ZQ_MPI_ADEC_GetFrame(32, &f, 0), kErrChn);
  // A frame never handed out, then one whose time stamp does not match.
  f.mId = 7;
  EXPECT_EQ(ZQ_MPI_ADEC_ReleaseFrame(0, &f), kErrIllegal);
  std::vector<uint8_t> data(1000, 0xD5);
  ASSERT_EQ(push(0, data.data(), 1000, 100), 0);
  ASSERT_EQ(ZQ_MPI_ADEC_GetFrame(0, &f, 2000), 0);
  AUDIO_FRAME_S wrong = f;
  wrong.mPts += 1;
  EXPECT_EQ(ZQ_MPI_ADEC_ReleaseFrame(0, &wrong), kErrIllegal);
  EXPECT_EQ(ZQ_MPI_ADEC_ReleaseFrame(0, &f), 0);
  EXPECT_EQ(ZQ_MPI_ADEC_DestroyChn(0), static_cast<ERRORTYPE>(0xA0188012));
}

class AdecGated : public AdecTest {
 public:
  AdecGated() { withPlugins_ = false; }
};

// The decoding thread finds the ring empty; before that answer reaches it,
// every packet and then the end of the stream arrive. The queued packets
// are still decoded, and the end is reported once, after them.
TEST_F(AdecGated, EndAnnouncedWhileAnEmptyAnswerIsOnItsWayStillDecodesTheQueue) {
  const std::string dir = root_.host(AUDIO_DEC_PLUGIN_DIR);
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(ADEC_GATE_PLUGIN, dir + "/libzq_g711adec.so");
  // The same loaded object as the decoder's: its gate is the one it waits on.
  void* lib = dlopen(ADEC_GATE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto heldWithin = reinterpret_cast<int (*)(int)>(dlsym(lib, "adec_gate_wait_held"));
  auto openGate = reinterpret_cast<void (*)()>(dlsym(lib, "adec_gate_open"));
  ASSERT_TRUE(heldWithin != nullptr && openGate != nullptr);
  ASSERT_EQ(open(0, PT_G711A, 8000, 1), 0);
  EXPECT_EQ(heldWithin(30000), 1);
  std::vector<uint8_t> data(4000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto frames = decode_all(0, data, 1000, 0, 0, openGate);
  openGate();  // never left closed, whatever failed above
  const std::vector<int16_t> got = joined(frames);
  EXPECT_EQ(got, std::vector<int16_t>(data.begin(), data.end()));
  EXPECT_EQ(eos_.load(), 1);
  ZQ_MPI_ADEC_StopRecvStream(0);
  ZQ_MPI_ADEC_DestroyChn(0);
  made_.clear();
  dlclose(lib);
}

class AdecNoPlugins : public AdecTest {
 public:
  AdecNoPlugins() { withPlugins_ = false; }
};

// Without plug-ins the channel cannot start: an error, no hang, and the
// channel can still be destroyed.
TEST_F(AdecNoPlugins, StartReportsTheMissingDecoder) {
  std::filesystem::create_directories(root_.host(AUDIO_DEC_PLUGIN_DIR));
  testing::internal::CaptureStdout();
  const ADEC_CHN_ATTR_S a{PT_G711A, 8000, 1, 0, 16, 0};
  ASSERT_EQ(ZQ_MPI_ADEC_CreateChn(0, &a), 0);
  const ERRORTYPE r = ZQ_MPI_ADEC_StartRecvStream(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(r, 0);
  EXPECT_NE(out.find("----Loading so fail"), std::string::npos) << out;
  EXPECT_EQ(ZQ_MPI_ADEC_StopRecvStream(0), 0);
  EXPECT_EQ(ZQ_MPI_ADEC_DestroyChn(0), 0);
}

}  // namespace
