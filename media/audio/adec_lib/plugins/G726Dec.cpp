// G.726 decoder plug-in ("libzq_g726dec.so"): the ITU coder the encoder
// uses, run backwards, at 16, 24, 32 or 40 kbit/s (the stream's bit rate;
// 16 kbit/s, the encoder's rate, when it names none). Codes are packed
// most significant first; one mono channel.
#include "PluginCommon.h"
#include "aenc_lib/G726Coder.h"

namespace {

// Turns packed G.726 codes into 16-bit mono samples, up to 1024 input bytes per call. Setup fixes
// the code width through the coder's reset, and each decode call shifts bytes into a bit
// accumulator and takes out whole codes. Coder state and leftover bits persist between calls, so
// input must arrive in stream order.
constexpr int kChunk = 1024;

struct G726DecState {
  G726State coder{};
  int rate = 8000;
  // Holds bits of a code that straddles two bytes or two calls.
  uint32_t acc = 0;
  int accBits = 0;
};

int g726_init(AudioPluginDecoder* dec) {
  G726DecState* st = adec_plugin::state_of<G726DecState>(dec);
  int kbps = 16;
  if (dec->pStream != nullptr) {
    const int br = dec->pStream->nAvgBitrate;
    // Other rates, such as 64000, also fall back to 16.
    if (br == 24000 || br == 32000 || br == 40000) kbps = br / 1000;
    if (dec->pStream->nSampleRate > 0) st->rate = dec->pStream->nSampleRate;
  }
  return g726_reset(&st->coder, kbps) ? 0 : -1;
}

int g726_decode_frame(AudioPluginDecoder* dec, uint8_t* pcm, int* len) {
  *len = 0;
  G726DecState* st = adec_plugin::state_of<G726DecState>(dec);
  AudioBitstreamReader* r = dec->pReader;
  int n = adec_plugin::available(r);
  if (n > kChunk) n = kChunk;
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  uint8_t in[kChunk];
  n = r->Read(in, n, r);
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  auto* out = reinterpret_cast<int16_t*>(pcm);
  const int bits = st->coder.codeBits;
  int produced = 0;
  for (int i = 0; i < n; ++i) {
    st->acc = (st->acc << 8) | in[i];
    st->accBits += 8;
    // With 3-bit codes, three bytes yield 2, 3 and 3 samples, leaving 2, 1 and 0 bits.
    while (st->accBits >= bits) {
      const int code = static_cast<int>(st->acc >> (st->accBits - bits)) & ((1 << bits) - 1);
      st->accBits -= bits;
      out[produced++] = g726_decode(&st->coder, code);
    }
    // Drops the bits already decoded and keeps the unfinished code.
    st->acc &= (1u << st->accBits) - 1;
  }
  *len = produced * 2;
  adec_plugin::report_format(dec, st->rate, 1);
  return ERR_AUDIO_DEC_NONE;
}

void g726_close(AudioPluginDecoder*) {}

}  // namespace

ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioG726DecInit(void) {
  return adec_plugin::make_decoder<G726DecState>(g726_init, g726_decode_frame, g726_close);
}
ADEC_PLUGIN_EXPORT void AudioG726DecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<G726DecState>(dec); }
