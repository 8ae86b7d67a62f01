// G.726 codec of the audio encoder library: 16 kbit/s ADPCM, two bits per
// 16-bit input value, packed most significant first (256 bytes per 1024
// values). The coder state and the bit accumulator run on across frames.
#include <cstdint>

#include "aenc_lib/AudioEncCodec.h"
#include "aenc_lib/G726Coder.h"

namespace {

struct G726Priv {
  G726State coder;
  int codeBits;
  uint32_t acc;     // bit accumulator
  int accBits;      // bits waiting in it
  uint8_t* frame;   // one frame of PCM
};

int G726EncInit(AudioEncCodec* c) {
  auto* priv = static_cast<G726Priv*>(aenc_calloc(1, sizeof(G726Priv)));
  if (priv == nullptr) return -1;
  const int frameBytes = aenc_frame_bytes(c->config);
  priv->frame = static_cast<uint8_t*>(aenc_calloc(frameBytes > 0 ? frameBytes : 1, 1));
  if (priv->frame == nullptr) {
    aenc_free(priv);
    return -1;
  }
  // Always 16 kbit/s, whatever bit rate the configuration names.
  g726_reset(&priv->coder, 16);
  priv->codeBits = 2;
  c->state->priv = priv;
  return 0;
}

int G726FrameEnc(AudioEncCodec* c, uint8_t* out, int* outLen) {
  AENC_LIB_LOG("g726_enc");
  *outLen = 0;
  if (!c->started) {
    if (!aenc_plain_format_ok(c->config->channels, c->config->bitsPerSample)) return -1;
    c->started = 1;
  }
  const int frameBytes = aenc_frame_bytes(c->config);
  if (PeekAudioEncPcmDataSize(c->ring) < frameBytes) return 1;
  c->state->pts = aenc_frame_pts(c->state->frameCount, c->config->sampleRate);
  auto* priv = static_cast<G726Priv*>(c->state->priv);
  const int got = ReadAudioEncPcm(priv->frame, frameBytes, c->ring);
  int n = 0;
  for (int i = 0; i < got / 2; ++i) {
    int16_t x;
    __builtin_memcpy(&x, priv->frame + 2 * i, 2);
    const int code = g726_encode(&priv->coder, x >> 2);
    priv->acc = (priv->acc << priv->codeBits) | static_cast<uint32_t>(code);
    priv->accBits += priv->codeBits;
    if (priv->accBits >= 8) {
      out[n++] = static_cast<uint8_t>(priv->acc >> (priv->accBits - 8));
      priv->accBits -= 8;
    }
  }
  *outLen = n;
  ++c->state->frameCount;
  return 0;
}

void G726EncExit(AudioEncCodec* c) {
  auto* priv = static_cast<G726Priv*>(c->state->priv);
  if (priv != nullptr) aenc_free(priv->frame);
  aenc_free(priv);
  c->state->priv = nullptr;
}

// The coder takes 16-bit values only; at most 6 channels (256 bytes each).
int g726_accepts(const AudioEncConfig* cfg) {
  return cfg->bitsPerSample == 16 && aenc_plain_format_ok(cfg->channels, cfg->bitsPerSample) ? 0 : -1;
}

void g726_created() { AENC_LIB_LOG("g726_enc_init"); }
void g726_freed() { AENC_LIB_LOG("g726_enc_exit"); }

}  // namespace

const AudioEncCodecDesc kG726CodecDesc = {AUDIO_ENC_TYPE_G726, G726EncInit, G726FrameEnc, G726EncExit,
                                          g726_accepts, g726_created, g726_freed};
