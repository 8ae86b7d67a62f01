// Camera QP map of the H.265 encoder (see h265_motion.h): in QPMAP mode in
// the camera case, the CTUs at the border of the moving area get block QPs
// from the previous frame's statistics and errors, and the table of error
// offsets follows the share of such blocks.
#include <algorithm>
#include <bitset>

#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "h265_context.h"

namespace {

void wr(h265_ctx* ctx, uint32_t off, uint32_t v) { ve_reg_write(ctx->enc_regs, off, v); }
uint32_t rd(h265_ctx* ctx, uint32_t off) { return ve_reg_read(ctx->enc_regs, off); }

int steps_up(float v, float th) {
  const float r = th > 0 ? v / th : 2.0f;
  return r < 1.2f ? 1 : r < 1.5f ? 2 : 3;
}

int steps_down(float v, float th) {
  const float r = th > 0 ? v / th : 0.0f;
  return r > 0.8f ? 1 : r > 0.5f ? 2 : 3;
}

// The last entry falls by 1 and every earlier one is the one after it
// plus 1, at most the upper limit.
void shift_down(H265IpcQpMap* q) {
  q->offset[4] -= 1;
  for (int i = 3; i >= 0; --i) q->offset[i] = std::min(q->offset[i + 1] + 1, q->upper);
}

// The first entry rises by 1 and every later one is the one before it
// minus 1, at least the lower limit.
void shift_up(H265IpcQpMap* q) {
  q->offset[0] += 1;
  for (int i = 1; i < 5; ++i) q->offset[i] = std::max(q->offset[i - 1] - 1, q->lower);
}

}  // namespace

void h265InitIpcQpMap(h265_ctx* ctx) {
  ctx->ipc_qpmap = H265IpcQpMap{};
  if (ctx->rc_mode != 3 || !ctx->is_ipc_case) return;
  H265IpcQpMap& q = ctx->ipc_qpmap;
  q.on = true;
  q.host.assign(static_cast<size_t>(ctx->ctu_rows) * static_cast<size_t>(ctx->ctu_cols) * 4, 0);
  ctx->bin_flag = 1;
  ctx->ctu_info_on = 1;
}

void h265BuildIpcQpMap(H265IpcQpMap* q, const uint8_t* mask, const uint8_t* ctu_info, int c128, int cols, int rows,
                       int base_qp, const uint8_t* mad_thP, uint8_t* map) {
  const size_t ctus = static_cast<size_t>(cols) * static_cast<size_t>(rows);
  if (q->host.size() < ctus * 4) q->host.assign(ctus * 4, 0);
  uint8_t* h = q->host.data();
  auto flags = [&](int x, int y) -> uint8_t& { return h[(static_cast<size_t>(y) * cols + x) * 4]; };
  // 1. Moving CTUs by their mask entry (rows of C128 entries).
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int bits = static_cast<int>(std::bitset<16>(h265MaskEntry(mask, c128, x, y)).count());
      flags(x, y) = bits >= q->popcount_th ? kH265QpMapMoving : 0;
    }
  // 2. Their neighbours within the radii are near-moving.
  const int rh = q->radius_h, rv = q->radius_v;
  if (rh != 0 || rv != 0) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        if (!(flags(x, y) & 0x01)) continue;
        for (int xx = std::max(0, x - rh); xx <= std::min(cols - 1, x + rh); ++xx) flags(xx, y) |= kH265QpMapNear;
        for (int yy = std::max(0, y - rv); yy <= std::min(rows - 1, y + rv); ++yy) flags(x, yy) |= kH265QpMapNear;
      }
  }
  // 3. Edge CTUs: near-moving next to not near-moving within the radius in
  // the row, or the other way round.
  for (int y = 0; y < rows; ++y)
    for (int x = rh; x < cols - rh; ++x) {
      const bool near = (flags(x, y) & kH265QpMapNear) != 0;
      for (int xx = x - rh; xx <= x + rh; ++xx) {
        if (((flags(xx, y) & kH265QpMapNear) != 0) != near) {
          flags(x, y) |= kH265QpMapEdge;
          break;
        }
      }
    }
  int64_t stat_sum = 0, err_sum = 0;
  int edge = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      uint8_t* m = map + (static_cast<size_t>(y) * cols + x) * 4;
      uint8_t* host = &flags(x, y);
      const bool is_edge = (host[0] & kH265QpMapEdge) != 0;
      int ctu_stat = 0, ctu_err = 0;
      for (int k = 0; k < 4; ++k) {
        const uint8_t* r = ctu_info + (static_cast<size_t>(y) * c128 + x) * 24 + 6 * k;
        const int stat = r[0];
        const int err = r[3] << 16 | r[4] << 8 | r[5];
        const int err_units = (err + 128) / 256;
        ctu_stat += stat;
        ctu_err += err_units;
        if (!is_edge) {
          m[k] = 0;
          continue;
        }
        int d = 0;
        while (d < 12 && stat >= mad_thP[d]) ++d;
        const int q1 = std::clamp(base_qp + d - 6, 30, 49);
        int e = 0;
        while (e < 4 && err_units >= q->err_th[e]) ++e;
        const int q2 = std::clamp(((0x80 | q1) + q->offset[e]) & 0x3F, 30, 49);
        m[k] = static_cast<uint8_t>(0x80 | q2);
        stat_sum += stat;
        err_sum += err;
        ++edge;
      }
      host[1] = static_cast<uint8_t>(ctu_stat / 4);
      const int avg_err = std::min(ctu_err / 4, 0xFFFF);
      host[2] = static_cast<uint8_t>(avg_err);
      host[3] = static_cast<uint8_t>(avg_err >> 8);
    }
  q->edge_blocks = edge;
  q->avg_stat = edge > 0 ? static_cast<int>(stat_sum / edge) : 0;
  q->avg_err = edge > 0 ? static_cast<int>(err_sum / edge) : 0;
  q->edge_share = ctus > 0 ? static_cast<float>(edge * 100.0 / (static_cast<double>(ctus) * 4)) : 0.0f;
}

void h265QpOffsetsUp(H265IpcQpMap* q) {
  if (q->offset[0] < q->upper) {
    shift_up(q);
  } else {
    for (int& o : q->offset) o = std::min(o + 1, q->upper);
  }
}

void h265QpOffsetsDown(H265IpcQpMap* q) {
  if (q->offset[4] > q->lower) {
    shift_down(q);
  } else {
    for (int& o : q->offset) o = std::max(o - 1, q->lower);
  }
}

void h265AdaptQpOffsets(H265IpcQpMap* q, float v, bool too_large, bool too_small, bool reencode) {
  const int k = reencode ? 1 : 0;
  if (v > q->high_th || too_large) {
    for (int i = steps_up(v, q->high_th) + 2 * k; i > 0; --i) h265QpOffsetsUp(q);
  } else if (v < q->low_th || too_small) {
    for (int i = steps_down(v, q->low_th) + k; i > 0; --i) h265QpOffsetsDown(q);
  } else if (q->offset[1] == q->upper) {
    shift_down(q);
  } else if (q->offset[3] == q->lower) {
    shift_up(q);
  }
}

void h265IpcQpMapFrame(h265_ctx* ctx) {
  H265IpcQpMap& q = ctx->ipc_qpmap;
  q.used = false;
  if (!q.on) return;
  const int type = ctx->cur.type;
  if (ctx->attempts <= 1) {
    q.prev_type = q.last_type;
    q.last_type = type;
  }
  // The QP base moves with the attempts, against the direction of the
  // engine target.
  const int64_t target = ctx->rc.engine_target;
  const int a = ctx->attempts - 1;
  const int base = a <= 0 ? ctx->frame_qp : target < q.prev_target ? ctx->frame_qp + a : ctx->frame_qp - a;
  q.prev_target = target;
  if (type != 1 || q.prev_type != 1 || ctx->vbr_motion != 1) return;
  if (ctx->img_binary_addr_vir == nullptr || ctx->ctu_info_output_addr_vir == nullptr ||
      ctx->ctu_mode_ctrl_addr_vir == nullptr ||
      ctx->ctu_mode_ctrl_len < ctx->ctu_rows * ctx->ctu_cols * 4)
    return;
  ctx->memops->flush_cache(ctx->img_binary_addr_vir, ctx->img_bin_buf_len);
  ctx->memops->flush_cache(ctx->ctu_info_output_addr_vir, ctx->ctu_info_len);
  uint8_t* map = static_cast<uint8_t*>(ctx->ctu_mode_ctrl_addr_vir);
  h265BuildIpcQpMap(&q, static_cast<const uint8_t*>(ctx->img_binary_addr_vir),
                    static_cast<const uint8_t*>(ctx->ctu_info_output_addr_vir), ctx->c128, ctx->ctu_cols,
                    ctx->ctu_rows, base, ctx->mad_thP, map);
  const float v = q.edge_share;
  if (v > 0 && v < q.high_th) {
    ctx->memops->flush_cache(map, ctx->ctu_mode_ctrl_len);
    wr(ctx, H265_REG_QPMAP_ADDR, h265Phy(ctx, map));
    wr(ctx, H265_REG_TOOLS, rd(ctx, H265_REG_TOOLS) | H265_TOOLS_QPMAP_EN);
    q.used = true;
  }
  h265AdaptQpOffsets(&q, v, ctx->cam.size_dir > 0, ctx->cam.size_dir < 0, a > 0 && ctx->cam.size_dir != 0);
}
