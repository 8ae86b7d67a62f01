// CAVLC entropy coding of macroblocks.
#include "h264_cavlc.h"

#include <cstdlib>

#include "h264_tables.h"

namespace board::sim::h264 {

namespace {

// Turns a macroblock's syntax values into CAVLC bits: header fields first, then the residual
// blocks its coded block pattern selects, luma before chroma. Luma and chroma AC blocks pick their
// coeff_token table from the level counts of the left and upper blocks, so the counts in mb, a and
// b must be filled in before the call.
void put_vlc(BitWriter& bw, const VlcCode& c) { bw.put_bits(c.len, c.code); }

// Writes prefix zeros, a one, then the suffix. With suffix_len 2, level code 13 gives prefix 3 and
// suffix 1: bits 0001 01. Prefix 15 is the escape, whose 12 suffix bits hold an excess up to 4095.
void put_level(BitWriter& bw, int level_code, int suffix_len) {
  int prefix, suffix_bits = 0, suffix = 0;
  if (suffix_len == 0) {
    if (level_code < 14) {
      prefix = level_code;
    } else if (level_code < 30) {
      prefix = 14;
      suffix_bits = 4;
      suffix = level_code - 14;
    } else {
      prefix = 15;
      suffix_bits = 12;
      suffix = level_code - 30;
    }
  } else if ((level_code >> suffix_len) < 15) {
    prefix = level_code >> suffix_len;
    suffix_bits = suffix_len;
    suffix = level_code & ((1 << suffix_len) - 1);
  } else {
    prefix = 15;
    suffix_bits = 12;
    suffix = level_code - (15 << suffix_len);
  }
  bw.put_bits(prefix, 0);
  bw.put_bits(1, 1);
  if (suffix_bits) bw.put_bits(suffix_bits, static_cast<uint32_t>(suffix));
}

// nC from the counts of the left and top blocks (-1 when unavailable).
int predict_nc(int na, int nb) {
  if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
  if (na >= 0) return na;
  if (nb >= 0) return nb;
  return 0;
}

int luma_nc(const MbCoded& mb, const MbInfo* a, const MbInfo* b, int blk) {
  int bx = blk_x(blk), by = blk_y(blk);
  // Column 0 looks at column 3 of the left macroblock; a null neighbour gives -1, which predict_nc
  // leaves out of the average.
  int na = bx > 0 ? mb.nz_luma[blk_at(bx - 1, by)] : a ? a->nz_luma[blk_at(3, by)] : -1;
  int nb = by > 0 ? mb.nz_luma[blk_at(bx, by - 1)] : b ? b->nz_luma[blk_at(bx, 3)] : -1;
  return predict_nc(na, nb);
}

int chroma_nc(const MbCoded& mb, const MbInfo* a, const MbInfo* b, int c, int blk) {
  int bx = blk & 1, by = blk >> 1;
  int na = bx > 0 ? mb.nz_chroma[c][blk - 1] : a ? a->nz_chroma[c][by * 2 + 1] : -1;
  int nb = by > 0 ? mb.nz_chroma[c][blk - 2] : b ? b->nz_chroma[c][2 + bx] : -1;
  return predict_nc(na, nb);
}

}  // namespace

void cavlc_residual_block(BitWriter& bw, const int16_t* levels, int max_coeff, int nc) {
  int lv[16], pos[16], n = 0;
  for (int k = max_coeff - 1; k >= 0; --k)
    if (levels[k] != 0) {
      lv[n] = levels[k];
      pos[n] = k;
      ++n;
    }
  int t1 = 0;
  while (t1 < n && t1 < 3 && std::abs(lv[t1]) == 1) ++t1;

  // From nC 8 up the token has a fixed 6 bits. The value 3 is free to mean no levels, because one
  // level cannot have three trailing ones.
  if (nc == -1)
    put_vlc(bw, kCoeffToken[3][n][t1]);
  else if (nc < 8)
    put_vlc(bw, kCoeffToken[nc < 2 ? 0 : nc < 4 ? 1 : 2][n][t1]);
  else
    bw.put_bits(6, n == 0 ? 3u : static_cast<uint32_t>(((n - 1) << 2) | t1));
  if (n == 0) return;

  for (int i = 0; i < t1; ++i) bw.put_bit(lv[i] < 0);
  int suffix_len = (n > 10 && t1 < 3) ? 1 : 0;
  for (int i = t1; i < n; ++i) {
    int level = lv[i];
    int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    // With fewer than three trailing ones this level cannot be 1 or -1, or it would have been
    // counted, so codes start two lower: level 2 sends 0.
    if (i == t1 && t1 < 3) code -= 2;
    put_level(bw, code, suffix_len);
    if (suffix_len == 0) suffix_len = 1;
    // Tested after the step from 0 to 1, so a first level of 5 goes straight to suffix length 2.
    if (std::abs(level) > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
  }

  // Zeros below the highest level: position 5 with 3 levels leaves 3. A full block has none, so
  // nothing is sent.
  int total_zeros = pos[0] + 1 - n;
  if (n < max_coeff) {
    if (max_coeff == 4)
      put_vlc(bw, kTotalZerosChromaDc[n - 1][total_zeros]);
    else
      put_vlc(bw, kTotalZeros[n - 1][total_zeros]);
  }
  int zeros_left = total_zeros;
  for (int i = 0; i < n - 1 && zeros_left > 0; ++i) {
    int run = pos[i] - pos[i + 1] - 1;
    put_vlc(bw, kRunBefore[(zeros_left > 7 ? 7 : zeros_left) - 1][run]);
    zeros_left -= run;
  }
}

void cavlc_write_mb(BitWriter& bw, const MbCoded& mb, const MbInfo* a, const MbInfo* b,
                    bool p_slice, int num_ref_idx_active, bool transform_8x8_mode, int skip_run) {
  if (p_slice) bw.put_ue(static_cast<uint32_t>(skip_run));
  const bool i16 = mb.kind == MbKind::I16;
  if (i16) {
    // DC mode with chroma DC and coded luma gives 1 + 2 + 4 + 12 = 19, sent as 24 in a P slice.
    int type = 1 + mb.i16_mode + 4 * mb.cbp_chroma + (mb.cbp_luma ? 12 : 0);
    bw.put_ue(static_cast<uint32_t>(p_slice ? 5 + type : type));
    bw.put_ue(static_cast<uint32_t>(mb.chroma_mode));
  } else {
    bw.put_ue(0);  // P_L0_16x16
    if (num_ref_idx_active > 1) bw.put_te(num_ref_idx_active - 1, 0);
    bw.put_se(mb.mvd_x);
    bw.put_se(mb.mvd_y);
    bw.put_ue(kCbpInterToCode[mb.cbp_luma | (mb.cbp_chroma << 4)]);
    if (transform_8x8_mode && mb.cbp_luma) bw.put_bit(0);  // transform_size_8x8_flag: 4x4
  }
  // An inter macroblock without coded levels ends here and its qp_delta is not sent; I16 goes on,
  // as its DC block is always written.
  if (!i16 && mb.cbp_luma == 0 && mb.cbp_chroma == 0) return;
  bw.put_se(mb.qp_delta);

  if (i16) {
    cavlc_residual_block(bw, mb.luma_dc, 16, luma_nc(mb, a, b, 0));
    if (mb.cbp_luma)
      for (int blk = 0; blk < 16; ++blk) cavlc_residual_block(bw, mb.luma[blk] + 1, 15, luma_nc(mb, a, b, blk));
  } else {
    for (int blk = 0; blk < 16; ++blk)
      if (mb.cbp_luma & (1 << (blk >> 2))) cavlc_residual_block(bw, mb.luma[blk], 16, luma_nc(mb, a, b, blk));
  }
  if (mb.cbp_chroma) {
    for (int c = 0; c < 2; ++c) cavlc_residual_block(bw, mb.chroma_dc[c], 4, -1);
  }
  if (mb.cbp_chroma == 2) {
    for (int c = 0; c < 2; ++c)
      for (int blk = 0; blk < 4; ++blk)
        cavlc_residual_block(bw, mb.chroma_ac[c][blk] + 1, 15, chroma_nc(mb, a, b, c, blk));
  }
}

}  // namespace board::sim::h264
