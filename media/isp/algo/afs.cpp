// Anti-flicker detection: reports the anti-flicker table the auto exposure
// uses (none, 50 Hz, 60 Hz). In automatic mode it collects the per-row means
// of 16 frames of steady exposure, looks for a symmetric pair of temporal
// spectral peaks in many rows (banding that moves from frame to frame) and
// switches the mains frequency when it finds one.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "afs.h"
#include "isp_log.h"

namespace {

// Stores 128 row means per steady frame in the entity's 16-slot window and tests the window once
// it is full. A cheap count of rising and falling samples comes first, then a coarse spectrum per
// row, and a positive verdict picks the table to report. Window, mode and last verdict live in the
// entity between runs, so afs_init has to come before the first run.
constexpr int kFrames = AFS_WINDOW, kRows = AFS_ROWS, kBins = 16;
constexpr int kRowsNeeded = 35;

struct PhaseTables {
  int sin31[32], cos31[32];
  PhaseTables() {
    for (int n = 0; n < 32; ++n) {
      sin31[n] = static_cast<int>(std::lround(100.0 * std::sin(2.0 * M_PI * n / 31.0)));
      cos31[n] = static_cast<int>(std::lround(100.0 * std::cos(2.0 * M_PI * n / 31.0)));
    }
  }
};
const PhaseTables kPhase;

// Trend flag of frame k from frame k-1: 0 rising, 1 falling, 2 flat.
int trend(int32_t before, int32_t now) {
  // A change of one counts as flat: 100 to 101 gives 2, 100 to 102 gives 0.
  if (before + 1 < now) return 0;
  if (now < before - 1) return 1;
  return 2;
}

// True when the 16-frame window shows banding in more than 35 rows.
bool window_flickers(afs_entity* e) {
  int rising = 0, falling = 0;
  int frame_trend[kFrames] = {};
  for (int r = 0; r < kRows; ++r) {
    int64_t sum = 0;
    for (int k = 0; k < kFrames; ++k) sum += e->row_mean[k][r];
    e->row_sum[r] = static_cast<int32_t>(sum);
    // Sixteen times the distance from the row's average, which avoids a division: fifteen means of
    // 100 and one of 116 sum to 1616 and give -16 and 240.
    for (int k = 0; k < kFrames; ++k) e->deviation[k][r] = static_cast<int32_t>(16 * e->row_mean[k][r] - sum);
    e->trend[0][r] = 2;
    for (int k = 1; k < kFrames; ++k) {
      const int t = trend(e->row_mean[k - 1][r], e->row_mean[k][r]);
      e->trend[k][r] = static_cast<uint8_t>(t);
      rising += t == 0;
      falling += t == 1;
      frame_trend[k] += e->trend_value[t];
    }
  }
  const int changes = rising + falling;
  // Needs more than 64 changed samples with rises and falls roughly balanced, which a one-way
  // brightness change does not give. 100 rising and 40 falling pass (60 < 70); 120 and 20 do not
  // (100 >= 70).
  if (!(std::abs(changes) > 2048 / 32 && std::abs(rising - falling) < changes / 2)) return false;
  int invalid = 0;
  for (int k = 1; k < kFrames; ++k) invalid += std::abs(frame_trend[k]) > 32;
  ISP_LIB_DBG(0x40, "frame%d Invalid Frame Num = %d!\n", e->frame_id, invalid);
  if (invalid > 15) return false;
  int flicker_rows = 0;
  for (int r = 0; r < kRows; ++r) {
    int64_t total = 0;
    int64_t mag[kBins];
    for (int b = 0; b < kBins; ++b) {
      const int j = 2 * b;
      int64_t re = 0, im = 0;
      for (int k = 0; k < kFrames; ++k) {
        const int n = (j * k) % 32;
        re += static_cast<int64_t>(e->deviation[k][r]) * (k == 0 ? 100 : kPhase.cos31[n]);
        im += static_cast<int64_t>(e->deviation[k][r]) * (k == 0 ? 0 : kPhase.sin31[n]);
      }
      mag[b] = std::llabs(re) + std::llabs(im);
      e->spectrum[b][r] = mag[b];
      total += mag[b];
    }
    e->row_total[r] = total;
    int b1 = 0;
    for (int b = 1; b < kBins; ++b)
      if (mag[b] > mag[b1]) b1 = b;
    int b2 = b1 == 0 ? 1 : 0;
    for (int b = 0; b < kBins; ++b)
      if (b != b1 && mag[b] > mag[b2]) b2 = b;
    // The spectrum of a real signal is mirrored, so one oscillation peaks at two bins that add up
    // to 16, such as 5 and 11. A constant row has a zero total, which must be ruled out before the
    // division.
    if (b1 >= 4 && b1 <= 12 && b2 >= 4 && b2 <= 12 && b1 + b2 == 16 && total != 0 &&
        (mag[b1] + mag[b2]) * 100 / total > e->flicker_ratio)
      ++flicker_rows;
  }
  ISP_LIB_DBG(0x40, "flicker line num = %d, Threshold = 35, entity->config.flicker_ratio = %d!\n", flicker_rows,
              e->flicker_ratio);
  return flicker_rows > kRowsNeeded;
}

// With preference 0 each call flips between the two tables, starting at AFS_50HZ when `current`
// holds anything else. The choice is kept in last_detected, which later automatic runs report
// again.
uint32_t detected_type(afs_entity* e) {
  uint32_t out;
  if (e->preferred == 0) {
    out = e->current == AFS_50HZ ? AFS_60HZ : AFS_50HZ;
    ISP_LIB_DBG(0x40, "SwitchFlickerType curr = %d, output = %d!\n", e->current, out);
  } else if (e->preferred == 1 || e->preferred == 2) {
    out = static_cast<uint32_t>(e->preferred);
  } else {
    out = AFS_50HZ;
  }
  e->current = out;
  e->last_detected = out;
  return out;
}

int __ZqAfsSetParams(void*, void*, void*) { return 0; }

int __ZqAfsGetParams(void* entity, void** out) {
  if (entity == nullptr || out == nullptr) return -1;
  *out = entity;
  return 0;
}

int __ZqAfsRun(void* entity, void* stats, void* result) {
  auto* out = static_cast<uint32_t*>(result);
  auto* e = static_cast<afs_entity*>(entity);
  if (e == nullptr || stats == nullptr || out == nullptr) {
    if (out) *out = AFS_50HZ;
    return -1;
  }
  const auto* s = static_cast<const isp_afs_stats_s*>(stats);
  if (e->frame_id < 3) return 0;
  if (e->mode <= 2) {
    *out = static_cast<uint32_t>(e->mode < 0 ? 0 : e->mode);
    e->automatic = 0;
    return 0;
  }
  // Until a first detection (255) the preference is reported, clamped so that 0 becomes 1. A mode
  // above 3 goes on only while the automatic flag is still set from mode 3.
  if (e->mode == 3) {
    *out = e->last_detected != 255 ? e->last_detected
                                   : static_cast<uint32_t>(std::clamp(e->preferred, 1, 2));
    e->automatic = 1;
  } else if (!e->automatic) {
    return 0;
  }
  if (!e->detect_enable) return 0;
  const int32_t ratio = e->ae.step_ratio;
  // An exposure step changes the row means by itself, so collecting starts again from slot 0.
  if (ratio < 255 || ratio > 257) {
    e->frame_counter = 0;
    return 0;
  }
  const int slot = e->frame_counter % kFrames;
  const uint32_t width = std::max<uint32_t>(1, e->ae.stat_width);
  for (int r = 0; r < kRows; ++r) e->row_mean[slot][r] = static_cast<int32_t>(s->values[r] / width);
  ++e->frame_counter;
  if (slot != kFrames - 1) return 0;
  // Windows do not overlap: the next verdict needs sixteen new frames. Without flicker the value
  // reported above stays.
  e->frame_counter = 0;
  if (window_flickers(e)) *out = detected_type(e);
  return 0;
}

const isp_algo_ops kOps = {__ZqAfsSetParams, __ZqAfsGetParams, __ZqAfsRun};

}  // namespace

void* afs_init(const isp_algo_ops** ops) {
  auto* e = static_cast<afs_entity*>(std::calloc(1, sizeof(afs_entity)));
  if (e == nullptr) {
    isp::log_line("[ISP_ERR]%s, line: %d,Afs Entity No memory!", "__IspAllocAfsEntity", __LINE__);
    isp::log_line("[ISP_ERR]%s, line: %d,afs_init Error!\n", "afs_init", __LINE__);
    return nullptr;
  }
  e->initialised = 1;
  e->frame_counter = 0;
  // Zero would pass for a detected type, so "none yet" needs its own mark.
  e->last_detected = 255;
  e->trend_value[0] = 1;
  e->trend_value[1] = -1;
  e->trend_value[2] = 0;
  if (ops) *ops = &kOps;
  return e;
}

void afs_exit(void* entity) { std::free(entity); }
