// Digital microphone volume of the capture service (see audio_gain.h).
#include "services/audio_gain.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "app/log.h"

namespace {

constexpr const char* kTag = "svc_rec";
constexpr int kLevels = 100;
constexpr int kMaxLevel = 99;
constexpr int kPassThroughLevel = 66;
constexpr int kUnityEntry = 79;
constexpr uint32_t kUnity = 65535;

// One sample scaled by a 16.16 factor, saturated to [lo, hi].
template <typename S>
S scale(S sample, uint32_t factor) {
  if (factor == 0) return 0;
  // Returned as is, because the shift would lose a step: 1000 * 65535 >> 16 is 999.
  if (factor == kUnity) return sample;
  const int64_t s = sample;
  if (factor < 65536) return static_cast<S>((static_cast<int64_t>(factor) * s) >> 16);
  const int64_t frac = factor & 0xFFFF;
  const int64_t whole = factor >> 16;
  // 32-bit samples: whole <= 1 here (the table tops out below 2.0), so the
  // products stay well inside 64 bits.
  const int64_t v = ((frac * s) >> 16) + whole * s;
  if (v > std::numeric_limits<S>::max()) return std::numeric_limits<S>::max();
  if (v < std::numeric_limits<S>::min()) return std::numeric_limits<S>::min();
  return static_cast<S>(v);
}

template <typename S>
void scale_all(const void* src, void* dst, int samples, uint32_t factor) {
  const auto* in = static_cast<const S*>(src);
  auto* out = static_cast<S*>(dst);
  for (int i = 0; i < samples; ++i) {
    S v;
    // Copying through memcpy avoids an aligned access, and reading each sample before writing it
    // lets src and dst be the same buffer.
    std::memcpy(&v, in + i, sizeof v);
    v = scale<S>(v, factor);
    std::memcpy(out + i, &v, sizeof v);
  }
}

}  // namespace

AudioGain* audio_gain_open(int channels, int bits) {
  if ((channels != 1 && channels != 2) || (bits != 16 && bits != 32)) {
    APP_LOGE(kTag, "error args chan %d, fmt %d", channels, bits);
    return nullptr;
  }
  std::unique_ptr<AudioGain> g(new (std::nothrow) AudioGain{});
  if (!g) {
    APP_LOGE(kTag, "malloc gain err");
    return nullptr;
  }
  g->channels = channels;
  g->level = kPassThroughLevel;
  g->max_level = kMaxLevel;
  g->passthrough_level = kPassThroughLevel;
  g->bits = bits;
  g->frame_bytes = channels * bits / 8;
  for (int i = 0; i < kLevels; ++i) {
    // Even steps from -24 dB at entry 0 to +6 dB at entry 99.
    const double db = -24.0 + 30.0 * i / 99.0;
    g->table[i] = static_cast<uint32_t>(65536.0 * std::pow(10.0, db / 20.0));
  }
  // Entry 79 works out at about -0.06 dB, the closest to 0 dB, and is set to exact unity.
  g->table[kUnityEntry] = kUnity;
  return g.release();
}

void audio_gain_close(AudioGain* gain) { std::unique_ptr<AudioGain> g(gain); }

AudioGain* audio_gain_set_volume(AudioGain* gain, int level) {
  if (gain == nullptr) {
    APP_LOGE(kTag, "gain null");
    return nullptr;
  }
  // The limits also keep the table index in range.
  gain->level = level < 0 ? 0 : (level > gain->max_level ? gain->max_level : level);
  return gain;
}

int audio_gain_apply(AudioGain* gain, const void* src, void* dst, int bytes) {
  if (gain == nullptr) {
    APP_LOGE(kTag, "gain null");
    return -1;
  }
  if (src == nullptr || dst == nullptr || bytes <= 0) return -1;
  if (gain->bits != 16 && gain->bits != 32) {
    APP_LOGE(kTag, "soft volume not support fmt %d", gain->bits);
    return -1;
  }
  if (gain->level == 0) {
    std::memset(dst, 0, static_cast<size_t>(bytes));
    return 0;
  }
  if (gain->level == gain->passthrough_level) {
    if (src != dst) std::memmove(dst, src, static_cast<size_t>(bytes));
    return 0;
  }
  const uint32_t factor = gain->table[gain->level];
  // Only whole frames are scaled: 10 bytes of 16-bit stereo are two 4-byte frames, and the last 2
  // bytes of dst stay unwritten.
  const int frames = bytes / gain->frame_bytes;
  const int samples = frames * gain->channels;
  if (gain->bits == 16) scale_all<int16_t>(src, dst, samples, factor);
  else scale_all<int32_t>(src, dst, samples, factor);
  return 0;
}
