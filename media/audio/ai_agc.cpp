// Gain stage of the capture chain: three amplitude bands with their own
// gain, scaled by 1.13 to the power of the configured level.
#define AUDIO_LOG_SOURCE "audio_hw"
#include <cmath>
#include <cstdlib>

#include "audio/audio_hw.h"

int aiAgcInit(AUDIO_GAIN_STAGE_S* stage, int frameSamples, int sampleBytes, int level,
              float refLevel, int chnNum) {
  if (stage == nullptr || refLevel < 0 || frameSamples < 0 || sampleBytes < 0 || level < 0 ||
      chnNum < 0)
    return -1;
  static const double kBase[6] = {0.9, 1.0, 1.1, 1.4, 1.2, 1.1};
  const double scale = std::pow(1.13, level);
  stage->mRefLevel = refLevel;
  stage->mFrameSamples = frameSamples;
  stage->mSampleBytes = sampleBytes;
  stage->mLevel = level;
  stage->mChnNum = chnNum;
  for (int i = 0; i < 6; ++i) stage->mGain[i] = static_cast<float>(kBase[i] * scale);
  stage->mReserved1 = 0;
  return 0;
}

// Closed bands: |x| < 8192 -> g[3], < 16384 -> g[4], else g[5]; the output
// is clamped to +-32766.
int aiAgcProcess(const AUDIO_GAIN_STAGE_S* stage, const int16_t* in, int16_t* out, int samples) {
  if (stage == nullptr || in == nullptr || out == nullptr || samples < 0) return -1;
  for (int i = 0; i < samples; ++i) {
    const int x = in[i];
    if (x == 0) {
      out[i] = 0;
      continue;
    }
    const int ax = std::abs(x);
    const float g = ax < 8192 ? stage->mGain[3] : ax < 16384 ? stage->mGain[4] : stage->mGain[5];
    const float v = static_cast<float>(x) * g;
    if (v > 32767.0f) out[i] = 32766;
    else if (v < -32767.0f) out[i] = -32766;
    else out[i] = static_cast<int16_t>(v);
  }
  return 0;
}
