// Fuzz target of the audio decoder's bitstream input: the first byte picks
// the plug-in and the stream's form (WAV with the middle layer's own header
// or with the input's header in passthrough, G.711 A/mu-law, G.726 at each
// rate, MP3, AAC with or without its own ADTS headers), the rest goes
// through the bitstream ring in packets whose lengths come from the input,
// and is decoded to the end. The plug-ins are the build's (adec_plugins
// next to tests/), linked into the target's root and held loaded for the
// whole run: the decoder unloads its plug-in after each input, and the
// coverage counters of an unloaded object would vanish under libFuzzer.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "adec_lib/AudioDecoder.h"
#include "board/path.h"
#include "fuzz_support.h"

namespace {

bool install_plugins() {
  const std::string& root = fuzz::board_root({AUDIO_DEC_PLUGIN_DIR});
  board::reload_root();
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  // <build>/tests/fuzz/fuzz_adec_stream -> <build>/adec_plugins
  const std::filesystem::path build = std::filesystem::path(exe).parent_path().parent_path().parent_path();
  std::error_code ec;
  bool any = false;
  for (const auto& e : std::filesystem::directory_iterator(build / "adec_plugins", ec)) {
    const std::string link = root + AUDIO_DEC_PLUGIN_DIR + "/" + e.path().filename().string();
    std::filesystem::create_symlink(e.path(), link, ec);
    // Kept mapped for good: the fuzzer's coverage counters of a plug-in
    // must outlive the decoder's dlclose.
    if (dlopen(link.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) return false;
    any = true;
  }
  return any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = install_plugins();
  if (!ready) {
    // Without the plug-ins every input would stop at the first call.
    std::fprintf(stderr, "fuzz_adec_stream: no codec plug-ins next to the build's tests/\n");
    std::abort();
  }
  if (size < 2) return 0;
  fuzz::Cursor in(data, size);
  const uint8_t pick = in.byte();
  AudioStreamInfo s{};
  s.nSampleRate = 8000 << (pick >> 6);
  s.nChannelNum = 1 + ((pick >> 4) & 3);
  switch (pick & 7) {
    case 0: s.eCodecFormat = AUDIO_CODEC_FORMAT_PCM; s.eSubCodecFormat = 1; s.nBitsPerSample = 16; break;
    case 1: s.eCodecFormat = AUDIO_CODEC_FORMAT_PCM; s.nPassthroughMark = AUDIO_STREAM_PASSTHROUGH_MARK; break;
    case 2: s.eCodecFormat = AUDIO_CODEC_FORMAT_G711A; break;
    case 3: s.eCodecFormat = AUDIO_CODEC_FORMAT_G711U; break;
    case 4: s.eCodecFormat = AUDIO_CODEC_FORMAT_PCM; s.eSubCodecFormat = 0x10001; s.nBitsPerSample = 24; break;
    case 5: s.eCodecFormat = AUDIO_CODEC_FORMAT_MP3; break;
    case 6:
      // Raw frames get the middle layer's ADTS header; bit 3 marks a
      // stream that carries its own.
      s.eCodecFormat = AUDIO_CODEC_FORMAT_MPEG_AAC_LC;
      if ((pick & 8) != 0) s.nFlags = AUDIO_STREAM_FLAG_HAS_ADTS;
      break;
    default:
      s.eCodecFormat = AUDIO_CODEC_FORMAT_G726;
      s.nAvgBitrate = 1000 * (16 + 8 * ((pick >> 3) & 3));
      break;
  }
  AudioDecOutputInfo out{};
  out.nTimeStamp = AUDIO_NO_TIMESTAMP;
  AudioDecoder* dec = CreateAudioDecoder();
  if (dec == nullptr) return 0;
  if (InitializeAudioDecoder(dec, &s, &out) == 0) {
    size_t at = 1;
    while (at < size) {
      const size_t want = 1 + in.byte() * 8;
      const size_t n = std::min(want, size - at);
      uint8_t *b0, *b1;
      int l0, l1;
      uint32_t token;
      if (RequestAudioBitstreamBuffer(dec, static_cast<int>(n), &b0, &l0, &b1, &l1, &token) == 0) {
        std::memcpy(b0, data + at, l0);
        if (static_cast<size_t>(l0) < n) std::memcpy(b1, data + at + l0, n - l0);
        UpdateAudioBitstreamData(dec, static_cast<int>(n), static_cast<int64_t>(at), token);
      }
      at += n;
      for (int guard = 0; guard < 64; ++guard) {
        uint8_t* pcm = nullptr;
        if (RequestAudioPcmBuffer(dec, &pcm) != 0) break;
        int len = 0;
        const int r = DecodeAudioStream(dec, &s, pcm, &len);
        if (r != 0) break;
        CommitAudioPcmData(dec, len);
        uint8_t* a;
        int got;
        while (GetAudioPcmFrame(dec, &a, &got) == 0) {
          volatile uint8_t sink = got > 0 ? a[got - 1] : 0;
          (void)sink;
          ReturnAudioPcmFrame(dec, got);
        }
      }
    }
  }
  DestroyAudioDecoder(dec);
  return 0;
}
