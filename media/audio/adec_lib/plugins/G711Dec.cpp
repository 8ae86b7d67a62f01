// G.711 decoder plug-ins ("libzq_g711adec.so", "libzq_g711udec.so"): each
// byte of the stream becomes one 16-bit sample; the rate and channel count
// come from the stream description (8000 Hz mono when it gives none).
#include "PluginCommon.h"

namespace {

constexpr int kChunk = 2048;  // bytes decoded per call

struct G711State {
  int rate = 8000;
  int channels = 1;
};

int g711_init(AudioPluginDecoder* dec) {
  G711State* st = adec_plugin::state_of<G711State>(dec);
  if (dec->pStream != nullptr) {
    if (dec->pStream->nSampleRate > 0) st->rate = dec->pStream->nSampleRate;
    if (dec->pStream->nChannelNum > 0) st->channels = dec->pStream->nChannelNum;
  }
  return 0;
}

template <int16_t (*Expand)(uint8_t)>
int g711_decode(AudioPluginDecoder* dec, uint8_t* pcm, int* len) {
  *len = 0;
  G711State* st = adec_plugin::state_of<G711State>(dec);
  AudioBitstreamReader* r = dec->pReader;
  int n = adec_plugin::available(r);
  if (n > kChunk) n = kChunk;
  n -= n % st->channels;
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  uint8_t in[kChunk];
  n = r->Read(in, n, r);
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  auto* out = reinterpret_cast<int16_t*>(pcm);
  for (int i = 0; i < n; ++i) out[i] = Expand(in[i]);
  *len = n * 2;
  adec_plugin::report_format(dec, st->rate, st->channels);
  return ERR_AUDIO_DEC_NONE;
}

void g711_close(AudioPluginDecoder*) {}

}  // namespace

ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioG711aDecInit(void) {
  return adec_plugin::make_decoder<G711State>(g711_init, g711_decode<adec_plugin::alaw_expand>, g711_close);
}
ADEC_PLUGIN_EXPORT void AudioG711aDecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<G711State>(dec); }
ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioG711uDecInit(void) {
  return adec_plugin::make_decoder<G711State>(g711_init, g711_decode<adec_plugin::ulaw_expand>, g711_close);
}
ADEC_PLUGIN_EXPORT void AudioG711uDecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<G711State>(dec); }
