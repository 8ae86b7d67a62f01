// The memory-card override of the tuning: Bayer gains and lens shading
// measured on the production line, merged into the chosen configuration.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/path.h"
#include "isp_log.h"
#include "isp_tuning.h"

namespace {

// Reads a card file of 3100 bytes (775 words) and merges it into the configuration area in place.
// Word 1 selects the parts to merge, words 2..5 hold the gains, word 6 the temperature and words
// 7..774 one shading table of 768 entries. The temperature picks the stored table that the
// measured one replaces, and the other tables of that set are scaled by the same ratio. A missing
// or short file leaves the area as it was.
constexpr size_t kFileBytes = 3100;
constexpr size_t kLscTables = 6332, kLscEntries = 768;

// Keeps the smallest distance seen so far: in mode 2, 5200 is 200 from 5000 and 300 from 5500, so
// the result is 3. An unknown mode gives 0.
int find_nearest_index(int mode, int temp) {
  static const int kMode1[] = {2800, 4000, 5000, 6500};
  static const int kMode2[] = {2200, 2800, 4000, 5000, 5500, 6500};
  const int* t = mode == 1 ? kMode1 : mode == 2 ? kMode2 : nullptr;
  if (t == nullptr) {
    ISP_ERR("mod error.\n");
    return 0;
  }
  const int n = mode == 1 ? 4 : 6;
  int best = 0, min_dist = 1 << 30;
  for (int i = 0; i < n; ++i) {
    const int dist = std::abs(t[i] - temp);
    if (dist < min_dist) {  // ties keep the lower index
      min_dist = dist;
      best = i;
    }
    if (isp_cfg_log_param & 0x4000)
      isp::log_line("[ISP_DEBUG]: mode: %d, tmp_dist: %d, min_dist: %d, index: %d.\n", mode, dist, min_dist, best);
  }
  if (isp_cfg_log_param & 0x4000) isp::log_line("[ISP_DEBUG]: nearest temp index: %d.\n", best);
  return best;
}

uint16_t lsc_at(const uint8_t* area, size_t table, size_t entry) {
  uint16_t v;
  std::memcpy(&v, area + kLscTables + 2 * (table * kLscEntries + entry), 2);
  return v;
}
void lsc_put(uint8_t* area, size_t table, size_t entry, uint16_t v) {
  std::memcpy(area + kLscTables + 2 * (table * kLscEntries + entry), &v, 2);
}

}  // namespace

int parser_sync_info(uint8_t* area, const char* cfg_name, int isp_id) {
  char name[128];
  std::snprintf(name, sizeof name, "/mnt/sdcard/%s_%d.bin", cfg_name, isp_id);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(board_path(name).c_str(), "rb"), std::fclose);
  if (!f) {
    isp::log_line("[ISP_ERR]%s, line: %d,open bin failed.\n", "parser_sync_info", __LINE__);
    return -1;
  }
  uint32_t w[kFileBytes / 4] = {};
  if (std::fread(w, 1, kFileBytes, f.get()) != kFileBytes) {
    isp::log_line("[ISP_ERR]%s, line: %d,open bin failed.\n", "parser_sync_info", __LINE__);
    return -1;
  }
  const int mode = static_cast<int>(w[1]);
  if (isp_cfg_log_param & 0x4000) isp::log_line("[ISP_DEBUG]: %s enable mode = %d.\n", cfg_name, mode);
  if (mode == 0) return 0;
  // Mode 1 merges only the gains, mode 2 only the shading, and any other non-zero mode both.
  if (mode != 2) {
    std::memcpy(area + 4 * 1575, &w[2], 16);
    if (isp_cfg_log_param & 0x4000)
      isp::log_line("[ISP_DEBUG]: %s bayer_gain: %d, %d, %d, %d.\n", cfg_name, w[2], w[3], w[4], w[5]);
  }
  if (mode == 1) return 0;
  uint32_t ff_mode;
  std::memcpy(&ff_mode, area + 4 * 1580, 4);
  if (ff_mode != 1 && ff_mode != 2) {
    ISP_ERR("isp ff_mod error.\n");
    return -1;
  }
  const int ind = find_nearest_index(static_cast<int>(ff_mode), static_cast<int>(w[6]));
  if (isp_cfg_log_param & 0x4000) isp::log_line("[ISP_DEBUG]: %s lsc_ind: %d.\n", cfg_name, ind);
  // The sets lie back to back: with 4 tables per set and index 1, tables 1 and 5 are the chosen
  // ones.
  const size_t per_set = ff_mode == 1 ? 4 : 6;
  for (size_t set = 0; set < 2; ++set) {
    const size_t chosen = set * per_set + ind;
    for (size_t t = set * per_set; t < set * per_set + per_set; ++t) {
      // The chosen table is the divisor for its whole set, so it must keep its old values until
      // the others are scaled.
      if (t == chosen) continue;
      for (size_t e = 0; e < kLscEntries; ++e) {
        const uint16_t base = lsc_at(area, chosen, e);
        // A zero cannot divide, so the other table keeps its entry here.
        if (base == 0) {
          ISP_ERR("lsc_ind: %d, lsc_cnt: %d is zero.\n", ind, static_cast<int>(e));
          continue;
        }
        // A reference of 1000 measured as 1100 turns 2000 into 2200. The product needs 64 bits,
        // since a 16-bit entry times a 32-bit word can exceed 32.
        const uint16_t r = static_cast<uint16_t>(static_cast<uint64_t>(lsc_at(area, t, e)) * w[7 + e] / base);
        if (r == 0) ISP_ERR("result------>lsc_ind: %d, lsc_cnt: %d is zero.\n", ind, static_cast<int>(e));
        lsc_put(area, t, e, r);
      }
    }
    for (size_t e = 0; e < kLscEntries; ++e) lsc_put(area, chosen, e, static_cast<uint16_t>(w[7 + e]));
  }
  if (isp_cfg_log_param & 0x4000)
    isp::log_line("[ISP_DEBUG]: %s lsc_tbl_1 0: %d, 1: %d, 766: %d, 767: %d.\n", cfg_name, lsc_at(area, 1, 0),
                  lsc_at(area, 1, 1), lsc_at(area, 1, 766), lsc_at(area, 1, 767));
  return 0;
}
