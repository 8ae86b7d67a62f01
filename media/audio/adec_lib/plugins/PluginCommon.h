// Helpers shared by the codec plug-ins of the audio decoder: making and
// freeing the decoder object with the plug-in's own state, the bytes the
// reader holds, and the G.711 expansions (also used by the WAV plug-in).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include "adec_lib/AudioDecPlugin.h"

#define ADEC_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace adec_plugin {

// A zeroed decoder object whose pPriv is a value-initialised State; NULL
// when out of memory.
template <typename State>
AudioPluginDecoder* make_decoder(int (*init)(AudioPluginDecoder*),
                                 int (*decode)(AudioPluginDecoder*, uint8_t*, int*),
                                 void (*close)(AudioPluginDecoder*)) {
  auto* dec = static_cast<AudioPluginDecoder*>(std::calloc(1, sizeof(AudioPluginDecoder)));
  if (dec == nullptr) return nullptr;
  dec->pPriv = new (std::nothrow) State();
  if (dec->pPriv == nullptr) {
    std::free(dec);
    return nullptr;
  }
  dec->Init = init;
  dec->DecodeFrame = decode;
  dec->Close = close;
  return dec;
}

template <typename State>
void free_decoder(AudioPluginDecoder* dec) {
  if (dec == nullptr) return;
  delete static_cast<State*>(dec->pPriv);
  std::free(dec);
}

template <typename State>
State* state_of(AudioPluginDecoder* dec) {
  return static_cast<State*>(dec->pPriv);
}

// Bytes queued in the reader's ring (the writer stores the count atomically).
inline int available(const AudioBitstreamReader* r) { return __atomic_load_n(&r->nValid, __ATOMIC_ACQUIRE); }

inline int16_t alaw_expand(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) t += 8;
  else if (seg == 1) t += 0x108;
  else t = (t + 0x108) << (seg - 1);
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

inline int16_t ulaw_expand(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// Stream rate and channels into the output information (plain codecs
// whose rate comes with the stream description).
inline void report_format(AudioPluginDecoder* dec, int rate, int channels) {
  dec->pOutInfo->nSampleRate = rate;
  dec->pOutInfo->nChannels = channels;
  dec->pOutInfo->nBitsPerSample = 16;
}

}  // namespace adec_plugin
