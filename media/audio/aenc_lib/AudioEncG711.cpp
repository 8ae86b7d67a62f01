// G.711 codecs of the audio encoder library (A-law and mu-law): each
// 16-bit input value of a 1024-sample frame becomes one byte.
#include <cstdint>

#include "aenc_lib/AudioEncCodec.h"

namespace {

// Compresses 16-bit PCM frames from the encoder's ring to one byte per value, in A-law or mu-law.
// Both codecs share one set-up, frame and exit routine, with the compress function passed as a
// template argument. The front end reaches them through the descriptors at the end: Init allocates
// the PCM frame buffer, FrameEnc fills and converts it, and Exit frees it.
constexpr int kSegBounds[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};

// First segment whose bound is at least v; 8 when there is none.
int segment_of(int v) {
  int seg = 0;
  while (seg < 8 && v > kSegBounds[seg]) ++seg;
  return seg;
}

struct G711Priv {
  uint8_t* frame;  // one frame of PCM
};

int g711_init(AudioEncCodec* c, const char* privMsg, const char* bufMsg) {
  auto* priv = static_cast<G711Priv*>(aenc_calloc(1, sizeof(G711Priv)));
  if (priv == nullptr) {
    AENC_LIB_LOG("%s:%d", privMsg, 4);
    return -1;
  }
  const int frameBytes = aenc_frame_bytes(c->config);
  priv->frame = static_cast<uint8_t*>(aenc_calloc(frameBytes, 1));
  if (priv->frame == nullptr) {
    AENC_LIB_LOG("%s:%d", bufMsg, frameBytes);
    aenc_free(priv);
    return -1;
  }
  // Stored only once both allocations have succeeded, so a failed set-up leaves priv NULL, which
  // g711_exit accepts.
  c->state->priv = priv;
  return 0;
}

void g711_exit(AudioEncCodec* c) {
  auto* priv = static_cast<G711Priv*>(c->state->priv);
  if (priv != nullptr) aenc_free(priv->frame);
  aenc_free(priv);
  c->state->priv = nullptr;
}

template <uint8_t (*Compress)(int16_t)>
int g711_frame(AudioEncCodec* c, uint8_t* out, int* outLen) {
  *outLen = 0;
  const int frameBytes = aenc_frame_bytes(c->config);
  // Tested before any state changes, so a call that returns 1 can simply be repeated once more PCM
  // has arrived.
  if (PeekAudioEncPcmDataSize(c->ring) < frameBytes) return 1;
  auto* priv = static_cast<G711Priv*>(c->state->priv);
  c->state->pts = aenc_frame_pts(c->state->frameCount, c->config->sampleRate);
  const int got = ReadAudioEncPcm(priv->frame, frameBytes, c->ring);
  const int values = got / 2;
  for (int i = 0; i < values; ++i) {
    int16_t x;
    __builtin_memcpy(&x, priv->frame + 2 * i, 2);
    out[i] = Compress(x);
  }
  *outLen = values;
  ++c->state->frameCount;
  return 0;
}

// Frames are one byte per 16-bit value and must fit the slot.
int g711_accepts(const AudioEncConfig* cfg) {
  if (cfg->bitsPerSample != 16) return -1;
  // At 1024 values per channel and 4096 bytes per slot, 4 channels just fit; 5 would need 5120
  // bytes.
  return AUDIO_ENC_FRAME_SAMPLES * cfg->channels <= AUDIO_ENC_SLOT_BYTES ? 0 : -1;
}

int G711aEncInit(AudioEncCodec* c) {
  return g711_init(c, "g711a_malloc_priv_failed", "g711a_frm_tmp_fuff_malloc_failed!");
}
int G711uEncInit(AudioEncCodec* c) {
  return g711_init(c, "g711u_malloc_priv_failed", "g711u_frm_tmp_fuff_malloc_failed!");
}
int G711aFrameEnc(AudioEncCodec* c, uint8_t* out, int* len);
int G711uFrameEnc(AudioEncCodec* c, uint8_t* out, int* len);
void G711aEncExit(AudioEncCodec* c) { g711_exit(c); }
void G711uEncExit(AudioEncCodec* c) { g711_exit(c); }
void g711a_created() { AENC_LIB_LOG("g711a_enc_init"); }
void g711a_freed() { AENC_LIB_LOG("g711a_enc_exit"); }

}  // namespace

// For example 1000 falls in segment 2, 1000 >> 5 is 31 and leaves the nibble 15, so aval is 0x2F
// and the mask 0xD5 turns it into 0xFA.
uint8_t G711aCompress(int16_t x) {
  int mask, v;
  if (x >= 0) {
    v = x;
    mask = 0xD5;
  } else {
    // The smallest negative values (-1..-8) share the first step.
    v = -static_cast<int>(x) - 8;
    if (v < 0) v = 0;
    mask = 0x55;
  }
  const int seg = segment_of(v);
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  // Segments 0 and 1 share a step of 16; from segment 2 on the step doubles each time.
  const int aval = (seg << 4) | ((seg < 2 ? v >> 4 : v >> (seg + 3)) & 0xF);
  return static_cast<uint8_t>(aval ^ mask);
}

// The bias of 132 puts the top set bit of v at bit seg + 7, so the four bits below it are kept:
// 1000 becomes 1132, segment 3, nibble 1, giving 0x31 and then 0xCE.
uint8_t G711uCompress(int16_t x) {
  int mask, v;
  if (x < 0) {
    v = 132 - static_cast<int>(x);
    mask = 0x7F;
  } else {
    v = static_cast<int>(x) + 132;
    mask = 0xFF;
  }
  const int seg = segment_of(v);
  // Magnitudes from 32636 up exceed the last bound once biased and take the outermost code, 0x80
  // for positive and 0x00 for negative input.
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int uval = (seg << 4) | ((v >> (seg + 3)) & 0xF);
  return static_cast<uint8_t>(uval ^ mask);
}

namespace {
int G711aFrameEnc(AudioEncCodec* c, uint8_t* out, int* len) { return g711_frame<G711aCompress>(c, out, len); }
int G711uFrameEnc(AudioEncCodec* c, uint8_t* out, int* len) { return g711_frame<G711uCompress>(c, out, len); }
}  // namespace

const AudioEncCodecDesc kG711aCodecDesc = {AUDIO_ENC_TYPE_G711A, G711aEncInit, G711aFrameEnc, G711aEncExit,
                                           g711_accepts, g711a_created, g711a_freed};
const AudioEncCodecDesc kG711uCodecDesc = {AUDIO_ENC_TYPE_G711U, G711uEncInit, G711uFrameEnc, G711uEncExit,
                                           g711_accepts, nullptr, nullptr};
