// Audio encoder channels without tunnels: every codec judged by ffmpeg's
// decoder (SNR against the source, byte equality for PCM), time stamps,
// PCM dropped for a full ring, refused attributes, and the stream calls'
// errors, order and wake-up pipe.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <fcntl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "aenc_fixture.h"
#include "aenc_lib/AudioEncCodec.h"
#include "component/AudioEnc_Component.h"

namespace {

using aenc_fixture::AencTest;
using aenc_fixture::attr;
using aenc_fixture::kFrameBytes;
using aenc_fixture::Packet;

constexpr ERRORTYPE kErrChn = static_cast<ERRORTYPE>(0xA0178002);
constexpr ERRORTYPE kErrIllegal = static_cast<ERRORTYPE>(0xA0178003);
constexpr ERRORTYPE kErrExist = static_cast<ERRORTYPE>(0xA0178004);
constexpr ERRORTYPE kErrUnexist = static_cast<ERRORTYPE>(0xA0178005);
constexpr ERRORTYPE kErrNull = static_cast<ERRORTYPE>(0xA0178006);
constexpr ERRORTYPE kErrTimeout = static_cast<ERRORTYPE>(0xA017800E);
constexpr ERRORTYPE kErrBusy = static_cast<ERRORTYPE>(0xA0178012);

// 16 kbit/s G.726 of `pcm` by libspandsp (loaded when present), packed
// two bits per value, first value in the top bits; empty without it.
std::vector<uint8_t> spandsp_g726_16k(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  void* lib = dlopen("libspandsp.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return out;
  using InitFn = void* (*)(void*, int, int, int);
  using EncodeFn = int (*)(void*, uint8_t*, const int16_t*, int);
  using FreeFn = int (*)(void*);
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "g726_init"));
  auto encode = reinterpret_cast<EncodeFn>(dlsym(lib, "g726_encode"));
  auto release = reinterpret_cast<FreeFn>(dlsym(lib, "g726_free"));
  if (init != nullptr && encode != nullptr) {
    void* st = init(nullptr, 16000, 0 /* linear */, 0 /* one code per byte */);
    std::vector<uint8_t> codes(pcm.size());
    const int n = encode(st, codes.data(), pcm.data(), static_cast<int>(pcm.size()));
    for (int i = 0; i + 3 < n; i += 4) {
      out.push_back(static_cast<uint8_t>(codes[i] << 6 | codes[i + 1] << 4 | codes[i + 2] << 2 | codes[i + 3]));
    }
    if (release != nullptr) release(st);
  }
  dlclose(lib);
  return out;
}

struct CodecCase {
  int payload;
  const char* ffmpegIn;  // ffmpeg's input options for the packets, "" for raw PCM
  size_t packetBytes;    // per 2048-byte frame
  double minSnr;         // dB
  double snrFrom, snrLen;  // s of the source judged
  const char* name;
};

class AencCodecs : public AencTest, public testing::WithParamInterface<CodecCase> {};

TEST_P(AencCodecs, PacketsDecodeToTheSource) {
  const CodecCase& c = GetParam();
  ASSERT_EQ(aenc_fixture::create(1, attr(c.payload)), 0) << std::hex;
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(1), 0);
  const std::vector<uint8_t> pcm = SimCard::raw_of(src());
  testing::internal::CaptureStdout();  // the library's lines
  const std::vector<Packet> packets = encode(1, pcm, kFrameBytes);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(1), 0);
  ASSERT_EQ(ZQ_MPI_AENC_DestroyChn(1), 0);
  ASSERT_EQ(packets.size(), pcm.size() / kFrameBytes);

  std::vector<uint8_t> stream;
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].bytes.size(), c.packetBytes) << i;
    ASSERT_EQ(packets[i].ts, 128000u * i) << i;
    stream.insert(stream.end(), packets[i].bytes.begin(), packets[i].bytes.end());
  }
  const size_t n = packets.size() * 1024;
  if (c.ffmpegIn[0] == '\0') {
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), pcm.begin()));
    return;
  }
  const std::string out = dir() + "/out." + c.name;
  {
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
  }
  const std::vector<int16_t> ref = aenc_fixture::samples(pcm);
  const std::vector<int16_t> dec = ffmpeg_decode(c.ffmpegIn, out);
  ASSERT_EQ(dec.size(), n);
  const double snr = aenc_fixture::snr_db(ref, dec, size_t(c.snrFrom * 8000), size_t(c.snrLen * 8000));
  EXPECT_GE(snr, c.minSnr);
  RecordProperty("snr_db", std::to_string(snr));
  std::printf("%s: SNR %.1f dB\n", c.name, snr);
  if (c.payload == PT_G726) {
    // For information: ffmpeg's own coder on the same samples.
    const std::string ref726 = dir() + "/ref.g726";
    command_output("ffmpeg -hide_banner -loglevel error -y -i " + q(src()) +
                   " -c:a g726 -code_size 2 -f g726 " + q(ref726));
    const std::vector<uint8_t> theirs = aenc_fixture::file_bytes(ref726);
    size_t same = 0;
    for (size_t i = 0; i < std::min(theirs.size(), stream.size()); ++i) same += theirs[i] == stream[i];
    std::printf("G.726: %zu of %zu bytes as ffmpeg's coder makes them\n", same, stream.size());
    // ffmpeg's coder rounds its own way; where libspandsp is there, its
    // coder (exact to the standard's integer form) must give these bytes.
    std::vector<int16_t> encoded = aenc_fixture::samples(pcm);
    encoded.resize(n);
    const std::vector<uint8_t> exact = spandsp_g726_16k(encoded);
    if (exact.empty()) {
      std::printf("G.726: libspandsp not present, bit exactness not checked\n");
    } else {
      EXPECT_TRUE(exact == stream) << "G.726 bytes differ from libspandsp's";
    }
    RecordProperty("g726_same_bytes", std::to_string(same));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, AencCodecs,
    testing::Values(CodecCase{PT_G711U, "-f mulaw -ar 8000 -ac 1", 1024, 30, 0, 6, "ul"},
                    CodecCase{PT_G711A, "-f alaw -ar 8000 -ac 1", 1024, 30, 0, 6, "al"},
                    CodecCase{PT_G726, "-f g726 -code_size 2 -sample_rate 8000", 256, 6, 0.25, 2.75, "g726"},
                    CodecCase{PT_LPCM, "", 2048, 0, 0, 0, "pcm"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DropCase {
  int payload, bits;
  int ring;           // bytes
  size_t frameBytes;  // one encoder frame of this width
  const char* name;
};

class AencDrops : public AencTest, public testing::WithParamInterface<DropCase> {};

// Three frames into a ring that holds two, while the channel is still
// Idle: the third is dropped and the time it covered moves every later
// packet, whatever the sample width.
TEST_P(AencDrops, DroppedPcmShiftsLaterTimeStamps) {
  const DropCase& c = GetParam();
  const AENC_CHN_ATTR_S a = attr(c.payload, c.ring, 0, 1, c.bits);
  ASSERT_EQ(ZQ_MPI_AENC_CreateChn(2, &a), 0);
  std::vector<uint8_t> pcm(c.frameBytes * 3);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 13 + i / c.frameBytes);
  ERRORTYPE sent[3];
  for (int i = 0; i < 3; ++i) {
    AUDIO_FRAME_S f{};
    f.mpAddr = pcm.data() + c.frameBytes * i;
    f.mLen = static_cast<uint32_t>(c.frameBytes);
    sent[i] = ZQ_MPI_AENC_SendFrame(2, &f);
  }
  EXPECT_EQ(sent[0], 0);
  EXPECT_EQ(sent[1], 0);
  EXPECT_EQ(sent[2], -1);
  AUDIO_STREAM_S s{};
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(2, &s, 100), kErrTimeout);  // nothing encoded while Idle
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(2), 0);
  for (uint64_t want : {128000u, 256000u}) {
    ASSERT_EQ(ZQ_MPI_AENC_GetStream(2, &s, 2000), 0);
    EXPECT_EQ(s.mTimeStamp, want);
    if (c.payload == PT_LPCM) {
      EXPECT_EQ(std::memcmp(s.pStream, pcm.data() + c.frameBytes * (want / 128000 - 1), s.mLen), 0);
    }
    ASSERT_EQ(ZQ_MPI_AENC_ReleaseStream(2, &s), 0);
  }
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(2), 0);
  ASSERT_EQ(ZQ_MPI_AENC_DestroyChn(2), 0);
  const std::string line = "discard total bytes: " + std::to_string(c.frameBytes) +
                           ", fail_cnt:1, chncnt[1], samplerate[8000], lost duration:[128]ms";
  EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Widths, AencDrops,
                         testing::Values(DropCase{PT_G711U, 16, 4096, 2048, "G711u16bit"},
                                         DropCase{PT_LPCM, 32, 8192, 4096, "Pcm32bit"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CreateCase {
  int chn;
  bool nullAttr;
  AENC_CHN_ATTR_S attr;
  ERRORTYPE result;
  const char* name;
};

class AencCreate : public AencTest, public testing::WithParamInterface<CreateCase> {};

// A refused creation leaves no channel and the manager free for the next.
TEST_P(AencCreate, RefusedAttributesLeaveNoChannel) {
  const CreateCase& c = GetParam();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZQ_MPI_AENC_CreateChn(c.chn, c.nullAttr ? nullptr : &c.attr), c.result);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ZQ_MPI_AENC_DestroyChn(0), kErrUnexist);
  EXPECT_EQ(ZQ_MPI_AENC_StartRecvPcm(0), kErrUnexist);
  ASSERT_EQ(aenc_fixture::create(0, attr(PT_G711U)), 0);
  EXPECT_EQ(aenc_fixture::create(0, attr(PT_G711A)), kErrExist);
  EXPECT_EQ(ZQ_MPI_AENC_DestroyChn(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, AencCreate,
    testing::Values(CreateCase{32, false, attr(PT_G711U), kErrChn, "Channel32"},
                    CreateCase{-1, false, attr(PT_G711U), kErrChn, "ChannelMinus1"},
                    CreateCase{0, true, {}, kErrIllegal, "NullAttributes"},
                    CreateCase{0, false, attr(PT_PCM_AUDIO), kErrIllegal, "Payload23"},
                    CreateCase{0, false, attr(99), kErrIllegal, "UnknownPayload"},
                    CreateCase{0, false, attr(PT_G711U, 0, 0, 8, 32), kErrIllegal, "G711u8ch32bit"},
                    CreateCase{0, false, attr(PT_G726, 0, 0, 1, 8), kErrIllegal, "G726_8bit"}),
    [](const auto& info) { return std::string(info.param.name); });

int ready_bytes(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

TEST_F(AencTest, StreamCallsErrorsAndOrder) {
  ASSERT_EQ(aenc_fixture::create(3, attr(PT_G711U)), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(3), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(3), 0);  // already running: nothing done
  AUDIO_STREAM_S s{};
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(3, &s, -2), kErrIllegal);
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(3, nullptr, 0), kErrNull);
  EXPECT_EQ(ZQ_MPI_AENC_ReleaseStream(3, nullptr), kErrNull);
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(3, &s, 0), kErrTimeout);
  EXPECT_EQ(ZQ_MPI_AENC_ReleaseStream(3, &s), kErrIllegal);  // nothing was got
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(3, &s, 300), kErrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(32, &s, 0), kErrChn);
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(4, &s, 0), kErrUnexist);

  // The pipe is readable exactly while encoded frames wait.
  const MPP_CHN_S chn3{MOD_ID_AENC, 0, 3};
  const int fd = AudioEnc_GetPipeReadFd(AENC_GetComp(&chn3));
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> pcm(kFrameBytes * 2, 0x10);
  for (int i = 0; i < 2; ++i) {
    AUDIO_FRAME_S f{};
    f.mpAddr = pcm.data() + kFrameBytes * i;
    f.mLen = kFrameBytes;
    ASSERT_EQ(ZQ_MPI_AENC_SendFrame(3, &f), 0);
  }
  for (int i = 0; i < 200 && ready_bytes(fd) < 2; ++i) usleep(10000);
  EXPECT_EQ(ready_bytes(fd), 2);
  AUDIO_STREAM_S first{}, second{};
  ASSERT_EQ(ZQ_MPI_AENC_GetStream(3, &first, 1000), 0);
  ASSERT_EQ(ZQ_MPI_AENC_GetStream(3, &second, 1000), 0);
  EXPECT_EQ(ready_bytes(fd), 0);
  EXPECT_EQ(second.mTimeStamp, 128000u);
  // Streams go back oldest first.
  EXPECT_EQ(ZQ_MPI_AENC_ReleaseStream(3, &second), kErrIllegal);
  EXPECT_NE(log_text().find("is not match UsedOutFrameList first entry"), std::string::npos);

  // A running channel cannot be destroyed, and stays usable.
  EXPECT_EQ(ZQ_MPI_AENC_DestroyChn(3), kErrBusy);
  EXPECT_EQ(ZQ_MPI_AENC_ReleaseStream(3, &first), 0);
  EXPECT_EQ(ZQ_MPI_AENC_ReleaseStream(3, &second), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(3), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(3), 0);  // Idle: nothing done
  // Frames taken but not given back return to the encoder when the
  // channel goes.
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(3), 0);
  AUDIO_FRAME_S f{};
  f.mpAddr = pcm.data();
  f.mLen = kFrameBytes;
  ASSERT_EQ(ZQ_MPI_AENC_SendFrame(3, &f), 0);
  ASSERT_EQ(ZQ_MPI_AENC_GetStream(3, &first, 1000), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(3), 0);
  EXPECT_EQ(ZQ_MPI_AENC_DestroyChn(3), 0);
  EXPECT_EQ(ZQ_MPI_AENC_DestroyChn(3), kErrUnexist);
}

// The notification pipe holds fewer bytes than frames can wait: the worker
// must not block on a full pipe (here a Stop command must still be
// served), and the reader must not block on an empty one while frames
// wait.
TEST_F(AencTest, FullAndEmptyPipeBlockNobody) {
  constexpr int kFrames = 4150;
  const AENC_CHN_ATTR_S a = attr(PT_G711U, int(kFrameBytes) * kFrames, kFrames + 10);
  ASSERT_EQ(ZQ_MPI_AENC_CreateChn(5, &a), 0);
  MPP_CHN_S chn{MOD_ID_AENC, 0, 5};
  const int fd = AudioEnc_GetPipeReadFd(AENC_GetComp(&chn));
  ASSERT_GE(fd, 0);
  const int pipeBytes = fcntl(fd, F_SETPIPE_SZ, 4096);
  ASSERT_EQ(pipeBytes, 4096);
  std::vector<uint8_t> pcm(kFrameBytes, 0);
  for (int i = 0; i < kFrames; ++i) {
    for (size_t k = 0; k < kFrameBytes; ++k) pcm[k] = static_cast<uint8_t>(i + k);
    AUDIO_FRAME_S f{};
    f.mpAddr = pcm.data();
    f.mLen = kFrameBytes;
    ASSERT_EQ(ZQ_MPI_AENC_SendFrame(5, &f), 0);
  }
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(5), 0);
  for (int i = 0; i < 2000 && ready_bytes(fd) < pipeBytes; ++i) usleep(10000);
  ASSERT_EQ(ready_bytes(fd), pipeBytes);
  // A worker stuck in write is freed by emptying the pipe, a reader stuck
  // in read by a byte through a write end of our own: the check then fails
  // instead of hanging.
  auto stop = std::async(std::launch::async, [] { return ZQ_MPI_AENC_StopRecvPcm(5); });
  if (stop.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    while (stop.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
    FAIL() << "the worker waits on the full pipe: Stop was not served";
  }
  ASSERT_EQ(stop.get(), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(5), 0);
  auto taken = std::async(std::launch::async, [] {
    for (int i = 0; i < kFrames; ++i) {
      AUDIO_STREAM_S s{};
      if (ZQ_MPI_AENC_GetStream(5, &s, 5000) != 0) return "frame " + std::to_string(i) + " not taken";
      if (s.mTimeStamp != 128000ull * i) return "frame " + std::to_string(i) + " out of order";
      if (ZQ_MPI_AENC_ReleaseStream(5, &s) != 0) return "frame " + std::to_string(i) + " not given back";
    }
    return std::string();
  });
  if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    const int w = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    while (taken.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (w >= 0) (void)!write(w, "A", 1);
    }
    if (w >= 0) close(w);
    FAIL() << "GetStream waits on the empty pipe while frames wait";
  }
  ASSERT_EQ(taken.get(), "");
  AUDIO_STREAM_S s{};
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(5, &s, 0), kErrTimeout);
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(5), 0);
  ASSERT_EQ(ZQ_MPI_AENC_DestroyChn(5), 0);
}

}  // namespace

namespace {

// Stand-in for a component bound to the encoder's output: records every
// frame it is handed and gives it back at once or when told to.
struct OutputPeer {
  COMP_COMPONENTTYPE comp{};
  COMP_HANDLETYPE encoder = nullptr;
  bool giveBackAtOnce = true;
  std::mutex m;
  std::vector<AENC_OUT_FRAME_S> frames;
  std::vector<std::vector<uint8_t>> data;
  std::vector<AENC_OUT_FRAME_S*> held;

  OutputPeer() {
    comp.privateData = this;
    comp.ComponentTunnelRequest = [](COMP_HANDLETYPE h, uint32_t, COMP_HANDLETYPE peer, uint32_t,
                                     COMP_TUNNELSETUPTYPE*) {
      static_cast<OutputPeer*>(h->privateData)->encoder = peer;
      return ERRORTYPE(0);
    };
    comp.EmptyThisBuffer = [](COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
      auto* p = static_cast<OutputPeer*>(h->privateData);
      auto* f = static_cast<AENC_OUT_FRAME_S*>(hdr->tunnelBuffer);
      {
        std::lock_guard<std::mutex> lock(p->m);
        p->frames.push_back(*f);
        p->data.emplace_back(static_cast<uint8_t*>(f->pData), static_cast<uint8_t*>(f->pData) + f->mLen);
        if (!p->giveBackAtOnce) {
          p->held.push_back(f);
          return ERRORTYPE(0);
        }
      }
      p->give_back(f);
      return ERRORTYPE(0);
    };
  }
  ERRORTYPE give_back(AENC_OUT_FRAME_S* f, uint32_t port = AENC_PORT_INDEX_OUT) {
    COMP_BUFFERHEADERTYPE back{};
    back.tunnelBuffer = f;
    back.outputPortIndex = port;
    return encoder->FillThisBuffer(encoder, &back);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return frames.size();
  }
};

void send_frames(int chn, int count) {
  std::vector<uint8_t> pcm(kFrameBytes);
  for (int i = 0; i < count; ++i) {
    for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<uint8_t>(k * 3 + i);
    AUDIO_FRAME_S f{};
    f.mpAddr = pcm.data();
    f.mLen = kFrameBytes;
    ASSERT_EQ(ZQ_MPI_AENC_SendFrame(chn, &f), 0) << i;
  }
}

// Frames go to the bound peer in order and come back through
// FillThisBuffer; more frames than the encoder has slots pass only if each
// one comes back. The channel goes to Loaded only once the peer has given
// back all it holds.
TEST_F(AencTest, TunnelledOutputGoesToThePeerAndComesBack) {
  // A ring for every frame sent, however late the worker runs.
  ASSERT_EQ(aenc_fixture::create(6, attr(PT_G711U, int(kFrameBytes) * 80)), 0);
  const MPP_CHN_S chn{MOD_ID_AENC, 0, 6};
  COMP_HANDLETYPE enc = AENC_GetComp(&chn);
  OutputPeer peer;
  ASSERT_EQ(COMP_SetupTunnel(enc, AENC_PORT_INDEX_OUT, &peer.comp, 0), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(6), 0);
  AUDIO_STREAM_S s{};
  EXPECT_EQ(ZQ_MPI_AENC_GetStream(6, &s, 0), static_cast<ERRORTYPE>(0xA0178009));

  constexpr int kFrames = 70;  // the encoder holds 63
  send_frames(6, kFrames);
  for (int i = 0; i < 500 && peer.count() < kFrames; ++i) usleep(10000);
  ASSERT_EQ(peer.count(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const AENC_OUT_FRAME_S& f = peer.frames[i];
    EXPECT_EQ(f.mKind, 2);
    EXPECT_EQ(f.mLen, 1024u);
    EXPECT_EQ(f.mLen2, 1024u);
    EXPECT_EQ(f.mTimeStamp, 128000ull * i);
  }
  // The peer reads the encoded bytes themselves: the first value of the
  // first frame is bytes 0, 3.
  EXPECT_EQ(peer.data[0][0], G711uCompress(0x0300));

  peer.giveBackAtOnce = false;
  send_frames(6, 3);
  for (int i = 0; i < 500 && peer.count() < kFrames + 3; ++i) usleep(10000);
  ASSERT_EQ(peer.count(), size_t(kFrames + 3));
  AENC_OUT_FRAME_S stranger = peer.frames.back();
  stranger.mId = 63;  // a slot that was never handed out
  EXPECT_EQ(peer.give_back(&stranger), kErrIllegal);
  EXPECT_EQ(peer.give_back(peer.held[0], AENC_PORT_INDEX_IN), -1);
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(6), 0);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(ZQ_MPI_AENC_DestroyChn(6), 0);
    destroyed = true;
  });
  usleep(200000);
  EXPECT_FALSE(destroyed.load());  // still waits for the three held frames
  for (AENC_OUT_FRAME_S* f : peer.held) EXPECT_EQ(peer.give_back(f), 0);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace

namespace {

// The command-line driver encodes a raw file the same way, and refuses a
// format the encoder cannot take.
TEST_F(AencTest, DriverEncodesARawFile) {
  const std::string raw = dir() + "/src.raw", out = dir() + "/drv.al", pts = dir() + "/drv.pts";
  ASSERT_EQ(SimCard::sh("sox " + q(src()) + " -t s16 " + q(raw)), 0);
  const std::string base = std::string(AENC_ENCODE_BIN) + " --input " + q(raw) + " --output " + q(out);
  ASSERT_EQ(SimCard::sh(base + " --payload al --pts " + q(pts) + " >/dev/null 2>&1"), 0);
  const std::vector<uint8_t> pcm = aenc_fixture::file_bytes(raw);
  const std::vector<int16_t> dec = ffmpeg_decode("-f alaw -ar 8000 -ac 1", out);
  const size_t frames = pcm.size() / kFrameBytes;
  ASSERT_EQ(dec.size(), frames * 1024);
  EXPECT_GE(aenc_fixture::snr_db(aenc_fixture::samples(pcm), dec, 0, dec.size()), 30.0);
  std::ifstream times(pts);
  uint64_t ts = 0, len = 0;
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_TRUE(times >> ts >> len) << i;
    EXPECT_EQ(ts, 128000u * i);
    EXPECT_EQ(len, 1024u);
  }
  EXPECT_EQ(SimCard::sh(base + " --payload ul --channels 8 --bits 32 >/dev/null 2>&1") >> 8, 1);
  EXPECT_EQ(SimCard::sh(base + " --payload mp9 >/dev/null 2>&1") >> 8, 2);
}

}  // namespace
