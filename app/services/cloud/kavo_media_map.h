// Media parameters of the device core mapped to the camera SDK's codes
// and rates; internal to the cloud backend (and its tests).
#pragma once

#include <cstdint>

#include "services/ipc.h"

struct KavoMediaMap {
  uint32_t main_codec;    // SDK video codec
  uint32_t sub_codec;
  uint32_t main_kbps;     // SDK bit rate steps
  uint32_t sub_kbps;
  uint32_t audio_codec;   // SDK audio codec
  uint32_t sample_rate;
  uint32_t sample_bits;
  uint32_t channel;       // 0 mono, 1 stereo
};

// 0, or -1 for an audio codec, sample rate, sample size or channel count
// the SDK does not take.
int kavo_media_map(const IpcMediaParam* param, KavoMediaMap* out);
// Fills s_media_info from the mapping and the picture size and rate.
void kavo_media_info_fill(const IpcMediaParam* param, const KavoMediaMap* map);
// "abcd****" for a text of 4 or more characters, "****" otherwise: the
// form in which identifiers reach the log.
const char* kavo_mask(const char* text, char* out, unsigned size);
