// Audio encoder test fixture: a board root with the simulated sound card,
// a log file for the platform's lines, the encoder and audio input modules
// registered, and the sound the tests encode, made with sox: "tone.wav"
// (440 Hz at half scale, 3 s) and "speech.wav" (a gliding, syllable-shaped
// voice, 3 s), and "src.wav", the two one after the other. Helpers feed
// PCM through a channel, decode with ffmpeg and measure the SNR.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/mpi_aenc.h"
#include "sim_card.h"

namespace aenc_fixture {

constexpr int kRate = 8000;
constexpr size_t kFrameBytes = 2048;  // 1024 mono 16-bit samples

inline AENC_CHN_ATTR_S attr(int payload, int ring = 0, int frames = 0, int channels = 1, int bits = 16) {
  return AENC_CHN_ATTR_S{payload, kRate, channels, 64000, bits, 0, ring, frames};
}

inline ERRORTYPE create(int chn, const AENC_CHN_ATTR_S& a) { return ZQ_MPI_AENC_CreateChn(chn, &a); }

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<int16_t> samples(const std::vector<uint8_t>& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// SNR in dB of `dec` against `ref` over n samples from `from` (both
// aligned at their first sample).
inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec, size_t from, size_t n) {
  double sig = 0, err = 1e-9;
  for (size_t i = from; i < from + n && i < ref.size() && i < dec.size(); ++i) {
    sig += double(ref[i]) * ref[i];
    err += (double(ref[i]) - dec[i]) * (double(ref[i]) - dec[i]);
  }
  return 10.0 * std::log10(sig / err);
}

struct Packet {
  std::vector<uint8_t> bytes;
  uint64_t ts;
  int32_t id;
};

class AencTest : public testing::Test {
 protected:
  void SetUp() override {
    log_ = card_.path() + "/mpp.log";
    setenv("BELLCAM_MPP_LOG", log_.c_str(), 1);
    AENC_RegisterSysModule();
    ASSERT_EQ(AENC_Construct(), 0);
    const std::string r = " -r 8000 -c 1 -b 16 ";
    ASSERT_EQ(SimCard::sh("sox -D -n" + r + q(tone()) + " synth 3 sine 440 vol 0.5"), 0);
    ASSERT_EQ(SimCard::sh("sox -D -n" + r + q(dir() + "/speech.wav") +
                          " synth 3 sawtooth 120:190 vol 0.4 lowpass 1800 tremolo 3.3 80"),
              0);
    ASSERT_EQ(SimCard::sh("sox " + q(tone()) + " " + q(dir() + "/speech.wav") + " " + q(src())), 0);
  }
  void TearDown() override {
    AENC_Destruct();
    unsetenv("BELLCAM_MPP_LOG");
  }

  static std::string q(const std::string& s) { return "'" + s + "'"; }
  std::string dir() const { return card_.sim(); }
  std::string tone() const { return dir() + "/tone.wav"; }
  std::string src() const { return dir() + "/src.wav"; }
  std::string log_text() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sends `pcm` frame by frame to a started channel and takes the packet
  // of each frame (the encoder's frames are one input frame each).
  static std::vector<Packet> encode(int chn, const std::vector<uint8_t>& pcm, size_t frameBytes) {
    std::vector<Packet> out;
    for (size_t at = 0; at + frameBytes <= pcm.size(); at += frameBytes) {
      AUDIO_FRAME_S f{};
      f.mBitWidth = 1;
      f.mpAddr = const_cast<uint8_t*>(pcm.data() + at);
      f.mLen = static_cast<uint32_t>(frameBytes);
      f.mCapturePts = 1000000 + at;
      EXPECT_EQ(ZQ_MPI_AENC_SendFrame(chn, &f), 0);
      AUDIO_STREAM_S s{};
      const ERRORTYPE r = ZQ_MPI_AENC_GetStream(chn, &s, 2000);
      EXPECT_EQ(r, 0) << "frame " << out.size();
      if (r != 0) break;
      out.push_back({std::vector<uint8_t>(s.pStream, s.pStream + s.mLen), s.mTimeStamp, s.mId});
      EXPECT_EQ(ZQ_MPI_AENC_ReleaseStream(chn, &s), 0);
    }
    return out;
  }

  // ffmpeg decodes `in` (format options before -i) to 16-bit PCM.
  std::vector<int16_t> ffmpeg_decode(const std::string& inOpts, const std::string& in) const {
    const std::string wav = in + ".dec.wav";
    int status = -1;
    const std::string msg = command_output("ffmpeg -hide_banner -loglevel error -y " + inOpts + " -i " + q(in) +
                                             " " + q(wav) + " 2>&1",
                                         &status);
    EXPECT_EQ(status, 0) << msg;
    return samples(SimCard::raw_of(wav));
  }

  SimCard card_;
  std::string log_;
};

}  // namespace aenc_fixture
