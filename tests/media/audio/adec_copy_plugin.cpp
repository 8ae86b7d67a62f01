// Test stand-in for the AAC decoder plug-in ("libzq_aacdec.so" in a test's
// plug-in folder): hands each ADTS frame it finds in the ring out as it is,
// so a test sees exactly the bytes the middle layer prepared for an AAC
// decoder (the ADTS header in front of every frame).
#include "adec_lib/plugins/PluginCommon.h"

namespace {

struct CopyState {};

int copy_init(AudioPluginDecoder*) { return 0; }

int copy_decode(AudioPluginDecoder* dec, uint8_t* out, int* len) {
  *len = 0;
  AudioBitstreamReader* r = dec->pReader;
  const int avail = adec_plugin::available(r);
  uint8_t h[7];
  if (avail < 7 || r->Peek(h, 7, r) < 7) return ERR_AUDIO_DEC_NO_BITSTREAM;
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return ERR_AUDIO_DEC_EXIT;
  const int n = (h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5;
  if (n < 7 || n > AUDIO_DEC_PCM_MIN_SPACE) return ERR_AUDIO_DEC_EXIT;
  if (avail < n) return ERR_AUDIO_DEC_NO_BITSTREAM;
  *len = r->Read(out, n, r);
  const AudioStreamInfo* s = dec->pStream;
  adec_plugin::report_format(dec, s->nSampleRate > 0 ? s->nSampleRate : 44100, s->nChannelNum > 0 ? s->nChannelNum : 2);
  return ERR_AUDIO_DEC_NONE;
}

void copy_close(AudioPluginDecoder*) {}

}  // namespace

ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioAACDecInit(void) {
  return adec_plugin::make_decoder<CopyState>(copy_init, copy_decode, copy_close);
}
ADEC_PLUGIN_EXPORT void AudioAACDecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<CopyState>(dec); }
