// Audio decoder test fixture: a board root whose plug-in directory holds
// links to the decoder plug-ins of the build (or stays empty), the decoder
// module registered, a packet pusher over the component's EmptyThisBuffer,
// a frame collector, and ffmpeg helpers that make and decode the streams.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "adec_lib/AudioDecodeLib.h"
#include "audio/mpi_adec.h"
#include "brx_parser/BrxParser.h"
#include "board_root_fixture.h"
#include "command_output.h"

namespace adec_fixture {

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<int16_t> samples_of(const std::vector<uint8_t>& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

inline std::string q(const std::string& s) { return "'" + s + "'"; }

// Runs a command; fails the test with its output when it does not exit 0.
inline void run_ok(const std::string& cmd) {
  int status = -1;
  const std::string out = command_output(cmd + " 2>&1", &status);
  ASSERT_EQ(status, 0) << cmd << "\n" << out;
}

// ffmpeg's 16-bit decode of `in` (input options before -i).
inline std::vector<int16_t> ffmpeg_s16(const std::string& inOpts, const std::string& in) {
  const std::string out = in + ".s16";
  run_ok("ffmpeg -hide_banner -loglevel error -y " + inOpts + " -i " + q(in) + " -f s16le " + q(out));
  return samples_of(file_bytes(out));
}

// libspandsp's G.726 decode (exact to the standard's integer form) of
// MSB-first packed codes at `kbps`; empty when the library is absent.
inline std::vector<int16_t> spandsp_g726_decode(const std::vector<uint8_t>& packed, int kbps) {
  std::vector<int16_t> out;
  void* lib = dlopen("libspandsp.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return out;
  using InitFn = void* (*)(void*, int, int, int);
  using DecodeFn = int (*)(void*, int16_t*, const uint8_t*, int);
  using FreeFn = int (*)(void*);
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "g726_init"));
  auto decode = reinterpret_cast<DecodeFn>(dlsym(lib, "g726_decode"));
  auto release = reinterpret_cast<FreeFn>(dlsym(lib, "g726_free"));
  if (init != nullptr && decode != nullptr) {
    const int bits = kbps / 8;
    std::vector<uint8_t> codes;
    uint32_t acc = 0;
    int have = 0;
    for (uint8_t b : packed) {
      acc = (acc << 8) | b;
      have += 8;
      while (have >= bits) {
        codes.push_back(static_cast<uint8_t>((acc >> (have - bits)) & ((1u << bits) - 1)));
        have -= bits;
      }
    }
    void* st = init(nullptr, kbps * 1000, 0 /* linear */, 0 /* one code per byte */);
    out.resize(codes.size());
    out.resize(static_cast<size_t>(decode(st, out.data(), codes.data(), static_cast<int>(codes.size()))));
    if (release != nullptr) release(st);
  }
  dlclose(lib);
  return out;
}

inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
  double sig = 0, err = 1e-9;
  for (size_t i = 0; i < ref.size() && i < got.size(); ++i) {
    sig += double(ref[i]) * ref[i];
    err += (double(ref[i]) - got[i]) * (double(ref[i]) - got[i]);
  }
  return 10.0 * std::log10(sig / err);
}

// What the board's parser library makes of a file: its first audio
// stream (codec data copied), the sizes of its packets in order and
// their bytes one after the other.
struct ParsedFile {
  AudioStreamInfo stream{};
  std::vector<uint8_t> csd;
  std::vector<int> sizes;
  std::vector<uint8_t> data;
};

inline void parse_file(const std::string& path, ParsedFile* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  const size_t size = std::filesystem::file_size(path);
  std::string uri = "fd://" + std::to_string(fd) + "?offset=0&length=" + std::to_string(size);
  BrxDataSource src{};
  src.uri = uri.data();
  BrxParser* p = nullptr;
  BrxStream* st = nullptr;
  ASSERT_EQ(BrxParserPrepare(&src, 1, nullptr, nullptr, &p, &st, nullptr, nullptr), 0) << path;
  BrxMediaInfoT info;
  p->ops->getMediaInfo(p, &info);
  out->stream = info.program[0].audio[0];
  out->csd.assign(out->stream.pCodecSpecificData, out->stream.pCodecSpecificData + out->stream.nCodecSpecificDataLen);
  out->stream.pCodecSpecificData = nullptr;
  BrxPacket pkt{};
  bool ok = true;
  while (ok && p->ops->prefetch(p, &pkt) == 0) {
    out->sizes.push_back(pkt.nLength);
    const size_t at = out->data.size();
    out->data.resize(at + static_cast<size_t>(pkt.nLength));
    pkt.pData0 = out->data.data() + at;
    pkt.nData0Len = pkt.nLength;
    ok = p->ops->read(p, &pkt) == 0;
  }
  p->ops->close(p);
  st->ops->close(st);
  ::close(fd);
  ASSERT_TRUE(ok) << path << ": packet " << out->sizes.size() << " not read";
}

// Links every plug-in of the build into the board root's plug-in folder.
inline void install_plugins(const SimRoot& root) {
  const std::string dir = root.host(AUDIO_DEC_PLUGIN_DIR);
  std::filesystem::create_directories(dir);
  for (const auto& e : std::filesystem::directory_iterator(ADEC_PLUGIN_BUILD_DIR)) {
    if (e.path().extension() == ".so") std::filesystem::create_symlink(e.path(), dir + "/" + e.path().filename().string());
  }
}

class AdecTest : public testing::Test {
 protected:
  void SetUp() override {
    log_ = root_.path() + "/mpp.log";
    setenv("BELLCAM_MPP_LOG", log_.c_str(), 1);
    if (withPlugins_) install_plugins(root_);
    ADEC_RegisterSysModule();
    ASSERT_EQ(ADEC_Construct(), 0);
  }
  void TearDown() override {
    for (int chn : made_) ZQ_MPI_ADEC_StopRecvStream(chn), ZQ_MPI_ADEC_DestroyChn(chn);
    ADEC_Destruct();
    unsetenv("BELLCAM_MPP_LOG");
  }

  // Creates and starts channel `chn`; the callback counts event 256.
  ERRORTYPE open(int chn, int payload, int rate, int channels) {
    const ADEC_CHN_ATTR_S a{payload, rate, channels, 0, 16, 0};
    ERRORTYPE r = ZQ_MPI_ADEC_CreateChn(chn, &a);
    if (r != 0) return r;
    made_.push_back(chn);
    MPP_CALLBACK_INFO_S cb{this, &AdecTest::on_event};
    ZQ_MPI_ADEC_RegisterCallback(chn, &cb);
    return ZQ_MPI_ADEC_StartRecvStream(chn);
  }

  static ERRORTYPE on_event(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE ev, void*) {
    auto* self = static_cast<AdecTest*>(cookie);
    if (static_cast<int>(ev) == 256 && chn->ModId == MOD_ID_ADEC) ++self->eos_;
    return SUCCESS;
  }

  static ERRORTYPE push(int chn, const uint8_t* data, uint32_t len, uint64_t ts, int ms = -1) {
    MPP_CHN_S c{MOD_ID_ADEC, 0, chn};
    COMP_HANDLETYPE comp = ADEC_GetComp(&c);
    if (comp == nullptr) return FAILURE;
    AUDIO_STREAM_S s{const_cast<uint8_t*>(data), len, ts, 0};
    ADEC_STREAM_REQ_S req{&s, ms};
    COMP_BUFFERHEADERTYPE h{};
    h.appBuffer = &req;
    return comp->EmptyThisBuffer(comp, &h);
  }

  // Pushes `data` in packets of `packet` bytes (time stamps from `ts0`
  // at `usPerByte`), announces the end and collects every frame.
  struct Frame {
    std::vector<uint8_t> pcm;
    AUDIO_FRAME_S f;
  };
  std::vector<Frame> decode_all(int chn, const std::vector<uint8_t>& data, size_t packet, uint64_t ts0 = 0,
                                double usPerByte = 0, const std::function<void()>& announced = {}) {
    std::vector<Packet> packets;
    for (size_t at = 0; at < data.size(); at += packet) {
      packets.push_back({at, std::min(packet, data.size() - at), ts0 + static_cast<uint64_t>(at * usPerByte)});
    }
    return decode_packets(chn, data, packets, announced);
  }

  // Pushes the given pieces of `data` as packets, announces the end (then
  // runs `announced`, when given) and collects every frame.
  struct Packet {
    size_t at;
    size_t len;
    uint64_t ts;
  };
  std::vector<Frame> decode_packets(int chn, const std::vector<uint8_t>& data, const std::vector<Packet>& packets,
                                    const std::function<void()>& announced = {}) {
    std::vector<Frame> out;
    for (const Packet& p : packets) {
      EXPECT_EQ(push(chn, data.data() + p.at, static_cast<uint32_t>(p.len), p.ts, 2000), 0) << p.at;
      drain(chn, &out, 0);
    }
    EXPECT_EQ(ZQ_MPI_ADEC_SetStreamEof(chn, 1), 0);
    if (announced) announced();
    while (eos_.load() == 0 || drain(chn, &out, 0) > 0) drain(chn, &out, 200);
    return out;
  }

  // Takes and releases the frames that are ready (waiting `ms` for the
  // first); how many.
  static int drain(int chn, std::vector<Frame>* out, int ms) {
    int n = 0;
    AUDIO_FRAME_S f{};
    while (ZQ_MPI_ADEC_GetFrame(chn, &f, n == 0 ? ms : 0) == 0) {
      const auto* p = static_cast<const uint8_t*>(f.mpAddr);
      out->push_back({std::vector<uint8_t>(p, p + f.mLen), f});
      EXPECT_EQ(ZQ_MPI_ADEC_ReleaseFrame(chn, &f), 0);
      ++n;
    }
    return n;
  }

  static std::vector<int16_t> joined(const std::vector<Frame>& frames) {
    std::vector<uint8_t> all;
    for (const Frame& f : frames) all.insert(all.end(), f.pcm.begin(), f.pcm.end());
    return samples_of(all);
  }

  std::string log_text() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir() const { return root_.path(); }

  TempBoardRoot root_;
  bool withPlugins_ = true;
  std::string log_;
  std::vector<int> made_;
  std::atomic<int> eos_{0};
};

}  // namespace adec_fixture
