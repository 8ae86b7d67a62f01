// AAC decoder plug-in ("libzq_aacdec.so") over faad2: takes one ADTS frame
// at a time from the reader's ring (the middle layer puts the header in
// front of raw frames), decodes it to 16-bit interleaved PCM and reports
// the frame's rate and channel count. Bytes that are not an ADTS frame are
// skipped up to the next sync word; a frame faad2 refuses is logged and
// dropped.
#include <neaacdec.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "PluginCommon.h"

#define AAC_LOG(fmt, ...) std::printf("(%s),line(%d) : " fmt "\n", "AacDec", __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kAdtsHeader = 7;
constexpr int kMaxFrame = 8191;  // the 13-bit frame length of ADTS
constexpr int kScan = 2048;      // bytes searched for a sync word per call

struct HandleDeleter {
  void operator()(void* h) const { NeAACDecClose(static_cast<NeAACDecHandle>(h)); }
};

struct AacState {
  std::unique_ptr<void, HandleDeleter> h;
  bool started = false;  // NeAACDecInit has seen the first frame
  int errors = 0;
};

bool is_sync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

int aac_init(AudioPluginDecoder* dec) {
  AacState* st = adec_plugin::state_of<AacState>(dec);
  st->h.reset(NeAACDecOpen());
  if (st->h == nullptr) {
    AAC_LOG("NeAACDecOpen fail");
    return -1;
  }
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(st->h.get());
  cfg->outputFormat = FAAD_FMT_16BIT;
  cfg->downMatrix = 0;
  // Plain LC at a low rate stays at its own rate.
  cfg->dontUpSampleImplicitSBR = 1;
  if (NeAACDecSetConfiguration(st->h.get(), cfg) == 0) {
    AAC_LOG("NeAACDecSetConfiguration fail");
    return -1;
  }
  return 0;
}

// Drops the bytes before the next sync word (all but the last when there
// is none in view).
int resync(AudioBitstreamReader* r, int avail) {
  uint8_t buf[kScan];
  const int n = r->Peek(buf, avail < kScan ? avail : kScan, r);
  int at = 1;
  while (at + 1 < n && !is_sync(buf + at)) ++at;
  return r->Skip(at, r);
}

int aac_decode(AudioPluginDecoder* dec, uint8_t* pcm, int* len) {
  *len = 0;
  AacState* st = adec_plugin::state_of<AacState>(dec);
  AudioBitstreamReader* r = dec->pReader;
  const int avail = adec_plugin::available(r);
  if (avail < kAdtsHeader) {
    if (dec->pOutInfo->nInputEnded != 0 || dec->pParams->bMoreData == 0) return ERR_AUDIO_DEC_END;
    return ERR_AUDIO_DEC_NO_BITSTREAM;
  }
  uint8_t frame[kMaxFrame];
  if (r->Peek(frame, kAdtsHeader, r) < kAdtsHeader) return ERR_AUDIO_DEC_NO_BITSTREAM;
  const int n = (frame[3] & 3) << 11 | frame[4] << 3 | frame[5] >> 5;
  if (!is_sync(frame) || n < kAdtsHeader) {
    ++st->errors;
    AAC_LOG("no ADTS frame in the stream, skipping to the next sync word (%d so far)", st->errors);
    resync(r, avail);
    return ERR_AUDIO_DEC_NO_OUTPUT;
  }
  if (avail < n) return ERR_AUDIO_DEC_NO_BITSTREAM;
  if (r->Read(frame, n, r) < n) return ERR_AUDIO_DEC_NO_BITSTREAM;
  if (!st->started) {
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (NeAACDecInit(st->h.get(), frame, static_cast<unsigned long>(n), &rate, &channels) < 0) {
      ++st->errors;
      AAC_LOG("NeAACDecInit refused the frame (%d so far)", st->errors);
      return ERR_AUDIO_DEC_EXIT;
    }
    st->started = true;
  }
  NeAACDecFrameInfo info{};
  void* out = NeAACDecDecode(st->h.get(), &info, frame, static_cast<unsigned long>(n));
  if (info.error != 0 || out == nullptr) {
    ++st->errors;
    AAC_LOG("faad2 decode error: %s (%d so far)", NeAACDecGetErrorMessage(info.error), st->errors);
    return ERR_AUDIO_DEC_EXIT;
  }
  if (info.samples == 0 || info.channels == 0) return ERR_AUDIO_DEC_NO_OUTPUT;
  size_t samples = info.samples;
  int channels = info.channels;
  if (samples * sizeof(int16_t) > static_cast<size_t>(AUDIO_DEC_PCM_MIN_SPACE)) samples = AUDIO_DEC_PCM_MIN_SPACE / 2;
  const auto* in = static_cast<const int16_t*>(out);
  auto* dst = reinterpret_cast<int16_t*>(pcm);
  // faad2 widens mono to stereo in case parametric stereo turns up; a
  // mono frame without it goes out as mono (the left copy).
  const int config = (frame[2] & 1) << 2 | frame[3] >> 6;
  if (config == 1 && channels == 2 && info.ps == 0) {
    channels = 1;
    samples /= 2;
    for (size_t i = 0; i < samples; ++i) dst[i] = in[2 * i];
  } else {
    std::memcpy(dst, in, samples * sizeof(int16_t));
  }
  *len = static_cast<int>(samples * sizeof(int16_t));
  adec_plugin::report_format(dec, static_cast<int>(info.samplerate), channels);
  return ERR_AUDIO_DEC_NONE;
}

void aac_close(AudioPluginDecoder* dec) { adec_plugin::state_of<AacState>(dec)->h.reset(); }

}  // namespace

ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioAACDecInit(void) {
  return adec_plugin::make_decoder<AacState>(aac_init, aac_decode, aac_close);
}
ADEC_PLUGIN_EXPORT void AudioAACDecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<AacState>(dec); }
