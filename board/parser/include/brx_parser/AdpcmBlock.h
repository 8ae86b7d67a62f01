// Size of an ADPCM block in samples, from the WAV format tag, channels and
// block align. Shared by the parser library's WAV scanner (packet times)
// and the WAV decoder plug-in (which decodes one block at a time).
#pragma once

#include <cstdint>

namespace brx {

constexpr int kWavTagMsAdpcm = 2;
constexpr int kWavTagImaAdpcm = 0x11;

// Samples per channel in one block of `align` bytes of 4-bit ADPCM. IMA:
// a 4-byte header per channel holding the first sample, then groups of 4
// bytes per channel holding 8 samples (bytes short of a group are unused);
// MS: a 7-byte header per channel holding two, then two a byte.
// 0 when the block is too small or the tag is neither.
inline int64_t adpcm_block_samples(int tag, int channels, int align) {
  if (channels < 1) return 0;
  if (tag == kWavTagImaAdpcm && align > 4 * channels) return int64_t(align - 4 * channels) / (4 * channels) * 8 + 1;
  if (tag == kWavTagMsAdpcm && align >= 7 * channels) return int64_t(align - 7 * channels) * 2 / channels + 2;
  return 0;
}

}  // namespace brx
