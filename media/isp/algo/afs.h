// The anti-flicker entity: its parameter words (written in place by the ISP
// context each frame) and its 16-frame working window. Included by the
// anti-flicker algorithm, the context's per-frame run and the tests.
#pragma once

#include <cstdint>

#include "isp_algo.h"
#include "isp_stats.h"

constexpr int AFS_WINDOW = 16;
constexpr int AFS_ROWS = 128;

// The AE and sensor words the anti-flicker reads (144 bytes).
struct afs_ae_block {
  int32_t stat_width;  // statistics window width
  int32_t step_ratio;  // the AE's last step ratio, 1/256 (256 = exposure held)
  int32_t rest[34];
};
static_assert(sizeof(afs_ae_block) == 144, "anti-flicker AE block");

struct afs_entity {
  uint32_t type;
  uint32_t tables_ready;
  uint32_t frame_id;
  uint32_t reserved;
  int32_t flicker_ratio;  // spectral share in percent above which a row flickers
  int32_t preferred;      // 0 alternate, 1 50 Hz, 2 60 Hz
  afs_ae_block ae;
  int32_t detect_enable;
  int32_t mode;  // 0 off, 1 50 Hz, 2 60 Hz, 3 automatic
  int32_t initialised;
  int32_t row_mean[AFS_WINDOW][AFS_ROWS];
  int32_t deviation[AFS_WINDOW][AFS_ROWS];
  int64_t spectrum[16][AFS_ROWS];
  int64_t row_total[AFS_ROWS];
  uint8_t trend[AFS_WINDOW][AFS_ROWS];
  int32_t frame_counter;
  uint32_t last_detected;  // 255: none yet
  int32_t automatic;
  uint32_t current;
  int32_t row_sum[AFS_ROWS];
  int32_t trend_value[3];  // rising, falling, flat
};
