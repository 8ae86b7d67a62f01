// Smart function of the H.265 encoder (see h265_motion.h): the host maps,
// the morphology over the engine's moving-block mask, the region search
// and choice, and the programming of the moving regions as the frame's
// regions of interest.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "h265_context.h"
#include "venc/venc_log.h"

namespace {

void wr(h265_ctx* ctx, uint32_t off, uint32_t v) { ve_reg_write(ctx->enc_regs, off, v); }
uint32_t u(int v) { return static_cast<uint32_t>(v); }

// The steady clock does not jump when the wall time is set, so differences between two readings
// are usable as stage times.
int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A zeroed host map of `n` bytes; logged and left empty when it cannot be
// had.
void alloc_map(std::vector<uint8_t>* v, size_t n, const char* what) {
  try {
    v->assign(n, 0);
  } catch (const std::bad_alloc&) {
    // An empty map is the failure signal: no error is returned, and h265MorphologyFilter finds it
    // by comparing sizes.
    v->clear();
    loge("%s malloc failed", what);
  }
}

int area(const VencBlockRect& b) { return (b.right - b.left) * (b.bottom - b.top); }

// True one frame after a multiple of the period: with period 10, frames_since_idr 11 gives prev 10
// and passes, 12 does not. prev >= 2 keeps out 0, which is a multiple of every period.
bool after_virtual_i(const h265_ctx* ctx) {
  if ((ctx->eGopMode != 5 && ctx->eGopMode != 6) || ctx->virtual_i_period <= 0) return false;
  const int prev = ctx->frames_since_idr - 1;
  return prev >= 2 && prev % ctx->virtual_i_period == 0;
}

}  // namespace

// Both maps must hold c2 * r2 bytes. Regions come in raster order of their first seed, so once
// kH265MaxCandidates is reached, those starting further down are left out.
std::vector<VencBlockRect> h265SearchRegions(const uint8_t* seeds, uint8_t* visited, int c2, int r2) {
  std::vector<VencBlockRect> regions;
  if (c2 <= 0 || r2 <= 0) return regions;
  const int n = c2 * r2;
  std::memset(visited, 0, static_cast<size_t>(n));
  std::vector<int> todo;
  // Starts stay three cells from each edge, so a map under 7 cells in either direction yields no
  // region.
  for (int y = 3; y <= r2 - 4 && regions.size() < kH265MaxCandidates; ++y)
    for (int x = 3; x <= c2 - 4 && regions.size() < kH265MaxCandidates; ++x) {
      const int start = y * c2 + x;
      if (!seeds[start] || visited[start]) continue;
      // The neighbourhood is taken in the row-major index, so it runs on
      // across the ends of a row.
      regions.push_back(vencFloodRegion(seeds, visited, c2, start, todo, [&](int k, auto visit) {
        for (int dr = -3; dr <= 3; ++dr)
          for (int dc = -3; dc <= 3; ++dc) {
            // With c2 = 20, k = 19 and dr = 0, dc = 1 gives 20, the first cell of the next row;
            // only indexes outside the whole map are refused.
            const int j = k + dr * c2 + dc;
            if (j >= 0 && j < n) visit(j);
          }
      }));
    }
  return regions;
}

void h265WidenBoxes(std::vector<VencBlockRect>* boxes, int mb_cols, int mb_rows) {
  for (VencBlockRect& b : *boxes) {
    // The far edges move first because they bound the near ones below. With mb_cols 45, left 1 and
    // right 43 become 0 and 44.
    b.right = std::min(b.right + 2, mb_cols - 1);
    b.bottom = std::min(b.bottom + 2, mb_rows - 1);
    // The inner max keeps the upper bound at 0 or more, since std::clamp is undefined when it lies
    // below the lower one.
    b.left = std::clamp(b.left - 2, 0, std::max(b.right, 0));
    b.top = std::clamp(b.top - 2, 0, std::max(b.bottom, 0));
  }
}

std::vector<VencBlockRect> h265ChooseRegions(const std::vector<VencBlockRect>& all) {
  // Small boxes are dropped only when there are too many; a short list passes unchanged.
  if (all.size() <= kH265MaxRegions) return all;
  std::vector<VencBlockRect> kept;
  for (const VencBlockRect& b : all) {
    // Both extents must be under 3, so a thin box of 2 by 5 stays.
    if (b.bottom - b.top < 3 && b.right - b.left < 3) continue;
    kept.push_back(b);
  }
  if (kept.size() <= kH265MaxRegions) return kept;
  // Exchange sort of the first eight places on the area.
  for (size_t i = 0; i < kH265MaxRegions; ++i)
    for (size_t j = i + 1; j < kept.size(); ++j)
      if (area(kept[j]) > area(kept[i])) std::swap(kept[i], kept[j]);
  kept.resize(kH265MaxRegions);
  return kept;
}

int h265InitSmart(h265_ctx* ctx) {
  H265SmartState& s = ctx->smart;
  if (!ctx->smart_flag) return 0;
  // This runs on every call, ahead of the init_done test, whereas the host maps below are tried
  // only once.
  if (palloc_for_img_bin_buf(ctx) != 0) return -1;
  if (s.init_done) return 0;
  s.init_done = true;
  const size_t ctus = static_cast<size_t>(std::max(ctx->ctu_rows, 0)) * static_cast<size_t>(std::max(ctx->c128, 0));
  alloc_map(&s.bin_img, ctus * 16, "bin_img");
  alloc_map(&s.ptr_true, ctus * 16, "ptr_true");
  alloc_map(&s.output_bin, ctus * 4, "output_bin");
  alloc_map(&s.bin_img_neibour, ctus * 16, "bin_img_neibour");
  alloc_map(&s.tmp_mv_addr_vir, static_cast<size_t>(std::max(ctx->tmv_len, 0)), "tmp_mv_addr_vir");
  alloc_map(&s.tmp_img_binary_addr_vir, static_cast<size_t>(std::max(ctx->img_bin_buf_len, 0)),
            "tmp_img_binary_addr_vir");
  alloc_map(&s.tmp_ctu_info_output_addr_vir, static_cast<size_t>(std::max(ctx->ctu_info_len, 0)),
            "tmp_ctu_info_output_addr_vir");
  return 0;
}

// Every failure returns before candidates and regions are assigned, so the caller can go on with
// the earlier ones.
int h265MorphologyFilter(h265_ctx* ctx) {
  H265SmartState& s = ctx->smart;
  const int c2 = 2 * ctx->ctu_cols, r2 = 2 * ctx->ctu_rows;
  const size_t n = static_cast<size_t>(c2) * static_cast<size_t>(r2);
  if (ctx->img_binary_addr_vir == nullptr || s.bin_img.size() < n || s.output_bin.size() < n ||
      s.ptr_true.size() < n)
    return -1;
  ctx->memops->flush_cache(ctx->img_binary_addr_vir, ctx->img_bin_buf_len);
  const uint8_t* mask = static_cast<const uint8_t*>(ctx->img_binary_addr_vir);
  // Unpacking works from a host copy when that map was allocated, otherwise straight from the
  // engine buffer.
  if (s.tmp_img_binary_addr_vir.size() >= static_cast<size_t>(ctx->img_bin_buf_len)) {
    std::memcpy(s.tmp_img_binary_addr_vir.data(), mask, static_cast<size_t>(ctx->img_bin_buf_len));
    mask = s.tmp_img_binary_addr_vir.data();
  }
  int64_t t = now_us();
  auto stage = [&](int i) {
    const int64_t now = now_us();
    // Times add up over frames, and moving t makes each stage start where the last one ended.
    s.t_stage[i] += now - t;
    t = now;
  };
  h265UnpackMask(mask, ctx->c128, ctx->ctu_cols, ctx->ctu_rows, s.bin_img.data());
  stage(0);
  // The opening's result goes to the neighbour map (or, without it, to a
  // map of this frame).
  std::unique_ptr<uint8_t[]> own;
  uint8_t* tmp_img = s.bin_img_neibour.size() >= n ? s.bin_img_neibour.data() : nullptr;
  if (tmp_img == nullptr) {
    own.reset(new (std::nothrow) uint8_t[n]);
    if (!own) {
      loge("tmp_img malloc failed");
      return -1;
    }
    tmp_img = own.get();
  }
  // bin_img is input here and output of the closing, so the order is fixed. Opening first removes
  // specks that closing could otherwise join into larger blobs.
  vencMapOpening(s.bin_img.data(), tmp_img, c2, r2);
  stage(1);
  vencMapClosing(tmp_img, s.bin_img.data(), c2, r2);
  stage(2);
  vencMapSeeds(s.bin_img.data(), s.output_bin.data(), c2, r2);
  stage(3);
  s.candidates = h265SearchRegions(s.output_bin.data(), s.ptr_true.data(), c2, r2);
  h265WidenBoxes(&s.candidates, ctx->mb_cols, ctx->mb_rows);
  s.regions = h265ChooseRegions(s.candidates);
  stage(4);
  return 0;
}

void h265SmartFrame(h265_ctx* ctx) {
  // On later attempts the boxes already published stay, and the regions are not grown a second
  // time.
  if (!ctx->smart_flag || ctx->attempts > 1) return;
  h265InitSmart(ctx);
  H265SmartState& s = ctx->smart;
  if (ctx->frames_since_idr > 1 && ctx->frame_total != 2) {
    if (after_virtual_i(ctx)) {
      // Here the mask is not read; the last regions are enlarged instead, within the map's size.
      vencGrowRects(s.regions.data(), s.regions.size(), 2 * ctx->ctu_cols, 2 * ctx->ctu_rows);
    } else {
      h265MorphologyFilter(ctx);  // a failure keeps the previous regions
    }
  }
  ctx->moving_area = vencRectsArea(s.regions.data(), s.regions.size());
  ctx->roi_count = static_cast<int>(std::min<size_t>(s.regions.size(), kH265MaxRegions));
  for (int i = 0; i < 8; ++i) {
    // Slots past the count are zeroed so that no box of an earlier frame remains.
    const VencBlockRect b = i < ctx->roi_count ? s.regions[static_cast<size_t>(i)] : VencBlockRect{0, 0, 0, 0};
    ctx->roi_boxes[i][0] = b.left;
    ctx->roi_boxes[i][1] = b.right;
    ctx->roi_boxes[i][2] = b.top;
    ctx->roi_boxes[i][3] = b.bottom;
  }
}

bool h265ProgramSmartRegions(h265_ctx* ctx) {
  // The moving regions become the regions from two frames after the IDR
  // on; they keep the slice QP (delta 0).
  const int count = ctx->frames_since_idr >= 2 ? ctx->roi_count : 0;
  uint32_t enable = 0;
  for (int i = 0; i < 8; ++i) {
    uint32_t rect = 0;
    if (i < count) {
      const int* b = ctx->roi_boxes[i];
      // One byte each for left, right, top and bottom from the low end: 2, 10, 3, 7 packs to
      // 0x07030A02.
      rect = (u(b[0]) & 0xFFu) | (u(b[1]) & 0xFFu) << 8 | (u(b[2]) & 0xFFu) << 16 | (u(b[3]) & 0xFFu) << 24;
      enable |= 1u << i;
    }
    // All eight registers are written even with count 0, which clears rectangles left from earlier
    // frames.
    wr(ctx, H265_REG_ROI_RECT0 + 4 * u(i), rect);
  }
  wr(ctx, H265_REG_ROI_QP0, 0);
  wr(ctx, H265_REG_ROI_QP1, 0);
  // One bit per region, so three regions give 0x7.
  wr(ctx, H265_REG_ROI_EN, enable);
  return enable != 0;
}
