// ADPCM coder state of G.726 in its integer form (adaptive quantizer,
// inverse quantizer, step-size adaptation, two-pole six-zero predictor,
// tone and transition detection) at 16, 24, 32 or 40 kbit/s. Used by the
// G.726 codec of the audio encoder library and the G.726 decoder plug-in.
#pragma once

#include <cstdint>

struct G726Tables;

struct G726State {
  int32_t yl;      // locked step size
  int16_t yu;      // unlocked step size
  int16_t dms;     // short-term mean of F
  int16_t dml;     // long-term mean of F
  int16_t ap;      // speed control
  int16_t a[2];    // pole coefficients
  int16_t b[6];    // zero coefficients
  int16_t pk[2];   // signs of the last two partial signals
  int16_t dq[6];   // quantized differences, floating form
  int16_t sr[2];   // reconstructed signals, floating form
  int16_t td;      // tone detected
  int codeBits;    // 2..5
  const G726Tables* tables;
};

// Resets `st` for `kbps` (16, 24, 32 or 40); false for any other rate.
bool g726_reset(G726State* st, int kbps);
// Encodes one 14-bit linear value; the code of codeBits bits.
int g726_encode(G726State* st, int sl14);
// Decodes one code of codeBits bits; the 16-bit linear value.
int16_t g726_decode(G726State* st, int code);
