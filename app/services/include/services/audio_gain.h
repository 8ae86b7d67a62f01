// Digital volume for interleaved 16- or 32-bit PCM: 100 levels of 16.16
// fixed-point factors from -24 dB to +6 dB, with level 79 as exact
// pass-through, saturating at the sample range. Used by the capture
// service on the microphone path (level 98, about +5.7 dB).
#pragma once

#include <cstdint>

struct AudioGain {
  int channels;
  int level;              // current level, 0..max_level
  int max_level;          // 99
  int passthrough_level;  // 66: copies without scaling
  uint32_t table[100];    // 16.16 factors; 65535 means pass-through
  int bits;               // 16 or 32
  int frame_bytes;        // channels * bits / 8
};

// Null for arguments outside 1..2 channels and 16/32 bits.
AudioGain* audio_gain_open(int channels, int bits);
void audio_gain_close(AudioGain* gain);
AudioGain* audio_gain_set_volume(AudioGain* gain, int level);
// Scales `bytes` of `src` into `dst` (which may be `src`); 0 or -1.
int audio_gain_apply(AudioGain* gain, const void* src, void* dst, int bytes);
