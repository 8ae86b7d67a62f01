// CABAC entropy coding of the slice coder.
#include "h264_cabac.h"

#include <algorithm>
#include <cstdlib>

#include "h264_cabac_tables.h"

namespace board::sim::h264 {

// Turns coded macroblocks into CABAC bins, choosing a context for each from the left (a) and above
// (b) neighbours. A slice begins by deriving every context state from its QP and initialisation
// table, then restarting the arithmetic coder; the low state bit is the likelier bin value and the
// rest its confidence, so pre 63 gives 0 and pre 64 gives 1. After that come the macroblocks, in P
// slices each led by its skip flag. The contexts adapt with every bin, so the order of calls is
// part of the stream format.
void CabacEncoder::start_slice(int slice_qp, bool p_slice, int cabac_init_idc) {
  const int table = p_slice ? 1 + cabac_init_idc : 0;
  const int qp = slice_qp < 0 ? 0 : slice_qp > 51 ? 51 : slice_qp;
  for (int i = 0; i < kCabacContexts; ++i) {
    const int m = kCabacInit[table][i][0], n = kCabacInit[table][i][1];
    int pre = ((m * qp) >> 4) + n;
    pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
    state_[i] = static_cast<uint8_t>(pre <= 63 ? (63 - pre) << 1 : ((pre - 64) << 1) | 1);
  }
  restart();
}

namespace {

// These values index the three offset tables below, which move each block category to its own
// contexts.
enum BlockCat { kCatLumaDc = 0, kCatLumaAc = 1, kCatLuma = 2, kCatChromaDc = 3, kCatChromaAc = 4 };
constexpr int kCbfOffset[5] = {0, 4, 8, 12, 16};
constexpr int kSigOffset[5] = {0, 15, 29, 44, 47};
constexpr int kAbsOffset[5] = {0, 10, 20, 30, 39};

// coded_block_flag term of a neighbour: its flag when available, else 1
// for intra and 0 for inter macroblocks.
int cbf_term(bool available, int nz, bool cur_intra) { return available ? nz > 0 : cur_intra; }

// Writes a coded flag, a map of non-zero positions, then the levels from last to first. Levels 3,
// 0, -1 and zeros after give last = 2, map pairs (1,0), (0), (1,1), then -1 followed by 3.
void write_block(CabacEncoder& c, int cat, const int16_t* levels, int n, int cbf_inc) {
  int last = -1;
  for (int i = 0; i < n; ++i)
    if (levels[i]) last = i;
  c.decision(85 + kCbfOffset[cat] + cbf_inc, last >= 0);
  if (last < 0) return;
  // Position n - 1 is never flagged: if the loop gets there without a break, the decoder infers
  // that the final level is non-zero.
  for (int i = 0; i < n - 1; ++i) {
    int inc = cat == kCatChromaDc ? (i < 2 ? i : 2) : i;
    c.decision(105 + kSigOffset[cat] + inc, levels[i] != 0);
    if (levels[i]) {
      c.decision(166 + kSigOffset[cat] + inc, i == last);
      if (i == last) break;
    }
  }
  int eq1 = 0, gt1 = 0;
  const int base = 227 + kAbsOffset[cat];
  for (int i = last; i >= 0; --i) {
    if (!levels[i]) continue;
    int a = std::abs(levels[i]) - 1;
    int prefix = a < 14 ? a : 14;
    // The first bin's context follows the levels already written: 1 to 4 as ones accumulate, then
    // 0 for good once a larger level has appeared.
    c.decision(base + (gt1 ? 0 : (1 + eq1 < 4 ? 1 + eq1 : 4)), prefix > 0);
    const int inc2 = 5 + (gt1 < (cat == kCatChromaDc ? 3 : 4) ? gt1 : (cat == kCatChromaDc ? 3 : 4));
    for (int k = 1; k < prefix; ++k) c.decision(base + inc2, 1);
    if (prefix > 0 && prefix < 14) c.decision(base + inc2, 0);
    // The prefix stops at 14 and the rest is an order-0 Exp-Golomb suffix. Level 20 has a = 19, so
    // suf = 5 is written as 110 then 10.
    if (a >= 14) {
      int suf = a - 14, k = 0;
      while (suf >= (1 << k)) {
        c.bypass(1);
        suf -= 1 << k;
        ++k;
      }
      c.bypass(0);
      while (k--) c.bypass((suf >> k) & 1);
    }
    c.bypass(levels[i] < 0);
    if (a == 0)
      ++eq1;
    else
      ++gt1;
  }
}

// One macroblock type covers the prediction mode, the chroma pattern and whether luma AC is
// present, so no separate coded block pattern follows. P slices put a prefix bin first and use a
// smaller context set in which some bins share a context.
void write_i16_type(CabacEncoder& c, const MbCoded& mb, bool p_slice, const MbInfo* a, const MbInfo* b) {
  if (p_slice) {
    c.decision(14, 1);  // prefix: intra macroblock in a P slice
    c.decision(17, 1);  // not I_NxN
  } else {
    // Presence of a neighbour is enough for the context, because no I_NxN macroblock is ever
    // written here.
    c.decision(3 + (a != nullptr) + (b != nullptr), 1);
  }
  c.terminate(0);  // not I_PCM
  const int o = p_slice ? 17 : 3;
  const int luma_ctx = p_slice ? o + 1 : o + 3, chroma_ctx = p_slice ? o + 2 : o + 4;
  c.decision(luma_ctx, mb.cbp_luma != 0);
  c.decision(chroma_ctx, mb.cbp_chroma != 0);
  if (mb.cbp_chroma) c.decision(p_slice ? o + 2 : o + 5, mb.cbp_chroma == 2);
  const int mode_ctx = p_slice ? o + 3 : o + 6;
  const int mode_ctx2 = p_slice ? o + 3 : o + 7;
  c.decision(mode_ctx, mb.i16_mode >> 1);
  c.decision(mode_ctx2, mb.i16_mode & 1);
}

// A luma term is 1 when the adjacent 8x8 block has no coefficients, and 0 when the neighbour is
// unavailable. Block 1 looks left to block 0 of this macroblock, while block 0 looks to block 1 of
// the left one. The chroma terms have the opposite sense: 1 means coefficients are present.
void write_cbp(CabacEncoder& c, const MbCoded& mb, const MbInfo* a, const MbInfo* b) {
  for (int b8 = 0; b8 < 4; ++b8) {
    int bx = b8 & 1, by = b8 >> 1;
    int ta, tb;
    if (bx)
      ta = !((mb.cbp_luma >> (b8 - 1)) & 1);
    else
      ta = a ? (a->kind == MbKind::PSkip ? 1 : !((a->cbp_luma >> (b8 + 1)) & 1)) : 0;
    if (by)
      tb = !((mb.cbp_luma >> (b8 - 2)) & 1);
    else
      tb = b ? (b->kind == MbKind::PSkip ? 1 : !((b->cbp_luma >> (b8 + 2)) & 1)) : 0;
    c.decision(73 + ta + 2 * tb, (mb.cbp_luma >> b8) & 1);
  }
  int ta = a && a->kind != MbKind::PSkip && a->cbp_chroma != 0;
  int tb = b && b->kind != MbKind::PSkip && b->cbp_chroma != 0;
  c.decision(77 + ta + 2 * tb, mb.cbp_chroma != 0);
  if (mb.cbp_chroma) {
    ta = a && a->kind != MbKind::PSkip && a->cbp_chroma == 2;
    tb = b && b->kind != MbKind::PSkip && b->cbp_chroma == 2;
    c.decision(77 + 4 + ta + 2 * tb, mb.cbp_chroma == 2);
  }
}

void write_qp_delta(CabacEncoder& c, int delta, bool prev_nonzero) {
  // Signed deltas become a unary count: -2 maps to 4, written as four ones and a zero, and 0 is a
  // lone zero bin.
  const int v = delta > 0 ? 2 * delta - 1 : -2 * delta;
  for (int i = 0; i <= v; ++i) {
    int ctx = i == 0 ? 60 + (prev_nonzero ? 1 : 0) : i == 1 ? 62 : 63;
    c.decision(ctx, i < v);
  }
}

void write_chroma_mode(CabacEncoder& c, int mode, const MbInfo* a, const MbInfo* b) {
  int ta = a && a->intra() && a->chroma_mode != 0;
  int tb = b && b->intra() && b->chroma_mode != 0;
  c.decision(64 + ta + tb, mode > 0);
  if (mode > 0) {
    // Mode 3 is the largest, so its three ones need no closing zero.
    c.decision(67, mode > 1);
    if (mode > 1) c.decision(67, mode > 2);
  }
}

// mvd_l0 component: truncated unary prefix (at most 9, contexts from the
// neighbours' |mvd| sum, then 3..6), Exp-Golomb order 3 suffix and the
// sign, both bypass.
void write_mvd(CabacEncoder& c, int ctx0, int mvd, int neighbour_sum) {
  const int a = mvd < 0 ? -mvd : mvd;
  const int inc = neighbour_sum < 3 ? 0 : neighbour_sum > 32 ? 2 : 1;
  const int prefix = a < 9 ? a : 9;
  for (int i = 0; i < prefix; ++i) c.decision(ctx0 + (i == 0 ? inc : std::min(i + 2, 6)), 1);
  if (prefix < 9) c.decision(ctx0 + (prefix == 0 ? inc : std::min(prefix + 2, 6)), 0);
  // For -12 the prefix is nine ones, leaving v = 3: the suffix is 0 then 011, and the sign bin 1
  // follows.
  if (a >= 9) {
    uint32_t v = static_cast<uint32_t>(a - 9);
    int k = 3;
    while (v >= (1u << k)) {
      c.bypass(1);
      v -= 1u << k;
      ++k;
    }
    c.bypass(0);
    while (k--) c.bypass((v >> k) & 1);
  }
  // A zero difference carries no sign.
  if (a) c.bypass(mvd < 0);
}

}  // namespace

void cabac_write_skip(CabacEncoder& c, bool skip, const MbInfo* a, const MbInfo* b) {
  // Counts the available neighbours that were not skipped; a missing one adds nothing, like a
  // skipped one.
  int inc = (a && a->kind != MbKind::PSkip) + (b && b->kind != MbKind::PSkip);
  c.decision(11 + inc, skip);
}

// Writes everything in a macroblock after its skip flag, but no end-of-slice bin. The non-zero
// counts in mb must be complete beforehand, since later blocks take their contexts from earlier
// ones, and blocks left out by the coded block pattern need a count of zero.
void cabac_write_mb(CabacEncoder& c, const MbCoded& mb, const MbInfo* a, const MbInfo* b, bool p_slice,
                    int num_ref_idx_active, bool transform_8x8_mode, bool prev_qp_delta_nonzero) {
  const bool i16 = mb.kind == MbKind::I16;
  if (i16) {
    write_i16_type(c, mb, p_slice, a, b);
    write_chroma_mode(c, mb.chroma_mode, a, b);
  } else {
    c.decision(14, 0);  // P_L0_16x16: bins 0 0 0
    c.decision(15, 0);
    c.decision(16, 0);
    if (num_ref_idx_active > 1) c.decision(54, 0);  // ref_idx 0, every neighbour refIdx is 0
    write_mvd(c, 40, mb.mvd_x, (a ? a->abs_mvd_x : 0) + (b ? b->abs_mvd_x : 0));
    write_mvd(c, 47, mb.mvd_y, (a ? a->abs_mvd_y : 0) + (b ? b->abs_mvd_y : 0));
    write_cbp(c, mb, a, b);
    if (transform_8x8_mode && mb.cbp_luma) {
      // transform_size_8x8_flag 0; ctxIdxInc counts the neighbours that use the 8x8 transform.
      c.decision(399 + (a && a->transform_8x8) + (b && b->transform_8x8), 0);
    }
  }
  // An inter macroblock without coefficients carries no QP delta. I16 goes on regardless, because
  // its luma DC block is always sent.
  if (!i16 && mb.cbp_luma == 0 && mb.cbp_chroma == 0) return;
  write_qp_delta(c, mb.qp_delta, prev_qp_delta_nonzero);

  const bool intra = i16;
  if (i16) {
    // An inter neighbour has no separate luma DC block and counts as 0, while a missing neighbour
    // counts as 1 because this macroblock is intra.
    int ta = a ? (a->intra() ? a->nz_luma_dc > 0 : 0) : 1;
    int tb = b ? (b->intra() ? b->nz_luma_dc > 0 : 0) : 1;
    write_block(c, kCatLumaDc, mb.luma_dc, 16, ta + 2 * tb);
  }
  for (int blk = 0; blk < 16; ++blk) {
    // Each pattern bit covers four consecutive blocks, so blocks 4 to 7 depend on bit 1.
    if (!(mb.cbp_luma & (1 << (blk >> 2)))) continue;
    int bx = blk_x(blk), by = blk_y(blk);
    // At the left edge the neighbour's rightmost column (3) is used, and at the top edge its
    // bottom row.
    int ta = bx > 0 ? mb.nz_luma[blk_at(bx - 1, by)] > 0 : cbf_term(a, a ? a->nz_luma[blk_at(3, by)] : 0, intra);
    int tb = by > 0 ? mb.nz_luma[blk_at(bx, by - 1)] > 0 : cbf_term(b, b ? b->nz_luma[blk_at(bx, 3)] : 0, intra);
    // I16 has already sent the DC levels, so its blocks start at level 1 and hold 15.
    if (i16)
      write_block(c, kCatLumaAc, mb.luma[blk] + 1, 15, ta + 2 * tb);
    else
      write_block(c, kCatLuma, mb.luma[blk], 16, ta + 2 * tb);
  }
  if (mb.cbp_chroma) {
    for (int ch = 0; ch < 2; ++ch) {
      int ta = cbf_term(a, a ? a->nz_chroma_dc[ch] : 0, intra);
      int tb = cbf_term(b, b ? b->nz_chroma_dc[ch] : 0, intra);
      write_block(c, kCatChromaDc, mb.chroma_dc[ch], 4, ta + 2 * tb);
    }
  }
  // Pattern value 1 means chroma DC only; 2 adds the AC blocks.
  if (mb.cbp_chroma == 2) {
    for (int ch = 0; ch < 2; ++ch)
      for (int blk = 0; blk < 4; ++blk) {
        int bx = blk & 1, by = blk >> 1;
        // Block 2 (bx 0, by 1) takes its left term from block 3 of the left macroblock and its
        // upper term from its own block 0.
        int ta = bx ? mb.nz_chroma[ch][blk - 1] > 0 : cbf_term(a, a ? a->nz_chroma[ch][by * 2 + 1] : 0, intra);
        int tb = by ? mb.nz_chroma[ch][blk - 2] > 0 : cbf_term(b, b ? b->nz_chroma[ch][2 + bx] : 0, intra);
        write_block(c, kCatChromaAc, mb.chroma_ac[ch][blk] + 1, 15, ta + 2 * tb);
      }
  }
}

}  // namespace board::sim::h264
