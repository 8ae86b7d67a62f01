// H.265 header writer: the host bit writer with emulation prevention, the
// video, sequence and picture parameter sets written once at init, and the
// per-frame slice header pushed through the engine's header byte port.
#include <algorithm>
#include <cstring>

#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "h265_context.h"
#include "venc/venc_log.h"

namespace {

// Builds the H.265 headers in memory and feeds the slice header to the engine. All syntax goes
// through h265PutBits, which collects bits into bytes and hands them to emit for emulation
// prevention. h265InitHeaderInfo writes the three parameter sets into ctx->header and needs the
// GOP table filled, because the SPS lists a reference set for each entry. For a frame,
// h265WriteSliceHeader calls h265BuildSliceHeader and then pushes the bytes through a polled
// register port. The slice fields depend on choices made in the parameter sets, so the two sides
// have to change together.
constexpr int kPortPolls = 10000;

// A third byte of 0 to 3 after two zero bytes would look like a start code, so 0x03 goes in
// between: 00 00 01 becomes 00 00 03 01. When the buffer is full, bytes are dropped and overflow
// stays set, which lets callers test it once at the end.
void emit(H265BitWriter* bw, bool ep, uint8_t byte) {
  if (ep && bw->zeros >= 2 && byte <= 3) {
    if (bw->bytes < bw->cap) {
      bw->buf[bw->bytes++] = 0x03;
    } else {
      bw->overflow = true;
    }
    bw->zeros = 0;
  }
  if (bw->bytes < bw->cap) {
    bw->buf[bw->bytes++] = byte;
  } else {
    bw->overflow = true;
  }
  bw->zeros = byte == 0 ? bw->zeros + 1 : 0;
}

// The start code is written with emulation prevention off, or a 0x03 would be put into it. The two
// header bytes hold the type, layer 0 and temporal id plus one; type 32 gives 40 01. The writer
// must be on a byte boundary.
void start_nal(H265BitWriter* bw, int nal_type) {
  h265PutBits(bw, false, 1, 32);  // 00 00 00 01
  h265PutBits(bw, true, static_cast<uint32_t>(nal_type) << 1, 8);
  h265PutBits(bw, true, 0x01, 8);
}

// Writes 96 bits, the same in the VPS and the SPS.
void profile_tier_level(h265_ctx* ctx, H265BitWriter* bw) {
  h265PutBits(bw, true, 0, 2);  // general_profile_space
  h265PutBits(bw, true, 0, 1);  // general_tier_flag
  h265PutBits(bw, true, static_cast<uint32_t>(ctx->profile) & 0x1F, 5);
  uint32_t compat = 0;
  for (int j = 0; j < 32; ++j) {
    // Flag j is sent j places after the first, hence the shift by 31 - j. Profile 1 also declares
    // compatibility with profile 2, which gives 0x60000000.
    bool on = j == ctx->profile || (j == 2 && ctx->profile == 1);
    if (on) compat |= 1u << (31 - j);
  }
  h265PutBits(bw, true, compat, 32);
  h265PutBits(bw, true, 0, 4);   // progressive, interlaced, non-packed, frame-only
  h265PutBits(bw, true, 0, 32);  // 43 reserved bits and general_inbld_flag
  h265PutBits(bw, true, 0, 12);
  h265PutBits(bw, true, static_cast<uint32_t>(ctx->level) & 0xFF, 8);
}

// A reference picture set as the decoder derives it.
struct Rps {
  int neg = 0, pos = 0;
  // s0 holds negative deltas and s1 positive ones, both with the closest picture first; u0 and u1
  // tell whether the current picture itself refers to them.
  int s0[16] = {}, s1[16] = {};
  bool u0[16] = {}, u1[16] = {};
  int total() const { return neg + pos; }
};

// Use 2 keeps a picture for later frames without referring to it now, and use 0 drops it.
bool used_in_sps(int use) { return use == 1 || use == 4; }

// Explicit RPS of the pairs accepted by `keep`, closest pictures first.
template <typename Keep, typename Used>
Rps explicit_rps(const VencH265GopEntry& e, Keep keep, Used used) {
  Rps r;
  int n = std::clamp(e.num_pairs, 0, 5);
  struct P {
    int d;
    bool u;
  } neg[5], pos[5];
  int nn = 0, np = 0;
  for (int k = 0; k < n; ++k) {
    const VencH265RpsPair& p = e.pairs[k];
    // A zero delta would name the picture itself and cannot be coded, since the distance is sent
    // minus one.
    if (!keep(p.use) || p.delta_poc == 0) continue;
    if (p.delta_poc < 0) {
      neg[nn++] = {p.delta_poc, used(p.use)};
    } else {
      pos[np++] = {p.delta_poc, used(p.use)};
    }
  }
  // Closest pictures first (at most five entries: insertion sort).
  for (int a = 1; a < nn; ++a)
    for (int b = a; b > 0 && neg[b].d > neg[b - 1].d; --b) std::swap(neg[b], neg[b - 1]);
  for (int a = 1; a < np; ++a)
    for (int b = a; b > 0 && pos[b].d < pos[b - 1].d; --b) std::swap(pos[b], pos[b - 1]);
  for (int k = 0; k < nn; ++k) {
    r.s0[k] = neg[k].d;
    r.u0[k] = neg[k].u;
  }
  for (int k = 0; k < np; ++k) {
    r.s1[k] = pos[k].d;
    r.u1[k] = pos[k].u;
  }
  r.neg = nn;
  r.pos = np;
  return r;
}

// Each picture is coded as its distance from the one before it, minus one: -1, -2, -4 are sent as
// 0, 0, 1. The lists must be sorted and free of duplicates, or the subtraction goes below zero and
// wraps to a huge value.
void write_explicit(H265BitWriter* bw, const Rps& r) {
  h265PutUe(bw, static_cast<uint32_t>(r.neg));
  h265PutUe(bw, static_cast<uint32_t>(r.pos));
  int prev = 0;
  for (int k = 0; k < r.neg; ++k) {
    h265PutUe(bw, static_cast<uint32_t>(prev - r.s0[k] - 1));
    h265PutBits(bw, true, r.u0[k] ? 1 : 0, 1);
    prev = r.s0[k];
  }
  prev = 0;
  for (int k = 0; k < r.pos; ++k) {
    h265PutUe(bw, static_cast<uint32_t>(r.s1[k] - prev - 1));
    h265PutBits(bw, true, r.u1[k] ? 1 : 0, 1);
    prev = r.s1[k];
  }
}

// Inter-predicted RPS of entry `e` from `ref`: writes the flags and
// returns the set the decoder derives.
Rps write_predicted(H265BitWriter* bw, const VencH265GopEntry& e, const Rps& ref) {
  const int drps = e.delta_rps;
  h265PutBits(bw, true, drps < 0 ? 1 : 0, 1);
  h265PutUe(bw, static_cast<uint32_t>(std::abs(drps) - 1));
  const int count = ref.total();
  bool used[33] = {}, use_delta[33] = {};
  // The loop runs one past the pictures of `ref`: the last index stands for the reference entry's
  // own picture, at distance drps. A second flag is needed only for unused pictures, to tell kept
  // from dropped.
  for (int j = 0; j <= count; ++j) {
    int use = j < std::clamp(e.num_pairs, 0, 5) ? e.pairs[j].use : 0;
    used[j] = used_in_sps(use);
    h265PutBits(bw, true, used[j] ? 1 : 0, 1);
    use_delta[j] = used[j] || use != 0;
    if (!used[j]) h265PutBits(bw, true, use_delta[j] ? 1 : 0, 1);
  }
  // The following entry may be predicted from this result, so the order has to match the
  // decoder's. The passes yield the closest pictures first: from s0 = {-1, -2} and drps = -1, with
  // every picture kept, come -1, then -2 and -3.
  Rps r;
  for (int j = ref.pos - 1; j >= 0; --j) {
    int d = ref.s1[j] + drps;
    if (d < 0 && use_delta[ref.neg + j] && r.neg < 16) {
      r.s0[r.neg] = d;
      r.u0[r.neg++] = used[ref.neg + j];
    }
  }
  if (drps < 0 && use_delta[count] && r.neg < 16) {
    r.s0[r.neg] = drps;
    r.u0[r.neg++] = used[count];
  }
  for (int j = 0; j < ref.neg; ++j) {
    int d = ref.s0[j] + drps;
    if (d < 0 && use_delta[j] && r.neg < 16) {
      r.s0[r.neg] = d;
      r.u0[r.neg++] = used[j];
    }
  }
  for (int j = ref.neg - 1; j >= 0; --j) {
    int d = ref.s0[j] + drps;
    if (d > 0 && use_delta[j] && r.pos < 16) {
      r.s1[r.pos] = d;
      r.u1[r.pos++] = used[j];
    }
  }
  if (drps > 0 && use_delta[count] && r.pos < 16) {
    r.s1[r.pos] = drps;
    r.u1[r.pos++] = used[count];
  }
  for (int j = 0; j < ref.pos; ++j) {
    int d = ref.s1[j] + drps;
    if (d > 0 && use_delta[ref.neg + j] && r.pos < 16) {
      r.s1[r.pos] = d;
      r.u1[r.pos++] = used[ref.neg + j];
    }
  }
  return r;
}

// The fields must stay in the order of the standard, and each optional group is written only when
// its presence flag is set.
void write_vui(h265_ctx* ctx, H265BitWriter* bw) {
  h265PutBits(bw, true, ctx->aspect_flag ? 1 : 0, 1);
  if (ctx->aspect_flag) {
    h265PutBits(bw, true, static_cast<uint32_t>(ctx->aspect_ratio_idc) & 0xFF, 8);
    // The value 255 announces an explicit width and height, which no other value may carry.
    if (ctx->aspect_ratio_idc == 255) {
      h265PutBits(bw, true, static_cast<uint32_t>(ctx->sar_width) & 0xFFFF, 16);
      h265PutBits(bw, true, static_cast<uint32_t>(ctx->sar_height) & 0xFFFF, 16);
    }
  }
  h265PutBits(bw, true, 0, 1);  // overscan_info_present_flag
  h265PutBits(bw, true, ctx->signal_flag ? 1 : 0, 1);
  if (ctx->signal_flag) {
    int dst = ctx->dst_colour, full = ctx->full_range;
    // A colour conversion takes precedence over the source colour space. color_conv 2 leaves the
    // configured range alone, while the other two cases force full range.
    if (ctx->color_conv == 2) {
      dst = 5;
    } else if (ctx->color_conv == 1 || ctx->color_space == 2) {
      full = 1;
      dst = 5;
    } else if (ctx->color_space == 1) {
      full = 1;
      dst = 1;
    }
    h265PutBits(bw, true, static_cast<uint32_t>(ctx->video_format) & 7, 3);
    h265PutBits(bw, true, full ? 1 : 0, 1);
    h265PutBits(bw, true, dst != 0 ? 1 : 0, 1);
    if (dst != 0) {
      h265PutBits(bw, true, static_cast<uint32_t>(dst) & 0xFF, 8);
      // Primaries and matrix share one code, but code 5 is paired with transfer code 6.
      h265PutBits(bw, true, static_cast<uint32_t>(dst == 5 ? 6 : dst) & 0xFF, 8);
      h265PutBits(bw, true, static_cast<uint32_t>(dst) & 0xFF, 8);
    }
  }
  h265PutBits(bw, true, ctx->chroma_loc_flag ? 1 : 0, 1);
  if (ctx->chroma_loc_flag) {
    h265PutUe(bw, static_cast<uint32_t>(ctx->chroma_loc[0]));
    h265PutUe(bw, static_cast<uint32_t>(ctx->chroma_loc[1]));
  }
  h265PutBits(bw, true, 0, 3);  // neutral chroma, field_seq, frame_field_info
  h265PutBits(bw, true, ctx->display_window_flag ? 1 : 0, 1);
  if (ctx->display_window_flag) {
    for (int v : ctx->display_window) h265PutUe(bw, static_cast<uint32_t>(v));
  }
  h265PutBits(bw, true, 0, 1);  // vui_timing_info_present_flag
  h265PutBits(bw, true, ctx->restriction_flag ? 1 : 0, 1);
  if (ctx->restriction_flag) {
    // The first three values are single flags; the other five are Exp-Golomb numbers.
    for (int k = 0; k < 3; ++k) h265PutBits(bw, true, ctx->restriction[k] ? 1 : 0, 1);
    for (int k = 3; k < 8; ++k) h265PutUe(bw, static_cast<uint32_t>(ctx->restriction[k]));
  }
}

// Gives the width of an index into n items: 9 needs 4 bits, and 1 needs none.
int ceil_log2(int n) {
  int b = 0;
  while ((1 << b) < n) ++b;
  return b;
}

// The slice header uses the same test to decide whether its own flag is present, so any change
// here affects both headers.
bool sps_tmvp(const h265_ctx* ctx) {
  return ctx->enable_mv_info && ctx->virtual_i_period == 0 && ctx->eGopMode != 5 && ctx->eGopMode != 6;
}

// Both the SPS flag and the presence of the slice flags depend on this test; if they disagreed,
// the decoder would misread all later slice fields.
bool sao_on(const h265_ctx* ctx) { return ctx->sao[0] || ctx->sao[1]; }

// Frame type 18 is an IDR (19), type 2 a CRA (21), and anything else a trailing reference picture
// (1).
int nal_type_of(int frame_type) { return frame_type == 18 ? 19 : frame_type == 2 ? 21 : 1; }

}  // namespace

// The writer keeps the pointer and does not own the buffer, which must outlive it.
void h265BwInit(H265BitWriter* bw, uint8_t* buf, int cap) {
  *bw = H265BitWriter{};
  bw->buf = buf;
  bw->cap = cap;
  std::memset(buf, 0, static_cast<size_t>(cap));
}

// Writes the low n bits, highest first, with n at most 32; n = 0 writes nothing. A byte goes out
// only once it is full, and the ep of its last bit decides for all of it, so ep should change only
// on a byte boundary.
void h265PutBits(H265BitWriter* bw, bool ep, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    bw->cur = static_cast<uint8_t>(bw->cur << 1 | ((value >> i) & 1u));
    if (++bw->bits == 8) {
      emit(bw, ep, bw->cur);
      bw->cur = 0;
      bw->bits = 0;
    }
  }
}

// Sends v + 1 in binary after as many zeros as it has bits below the top one: 3 becomes 00100. The
// sum is held in 64 bits because the largest v gives 2^32, whose 33 bits take two calls.
void h265PutUe(H265BitWriter* bw, uint32_t v) {
  uint64_t x = static_cast<uint64_t>(v) + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  h265PutBits(bw, true, 0, len);
  if (len + 1 > 32) {
    h265PutBits(bw, true, static_cast<uint32_t>(x >> 32), len + 1 - 32);
    h265PutBits(bw, true, static_cast<uint32_t>(x), 32);
  } else {
    h265PutBits(bw, true, static_cast<uint32_t>(x), len + 1);
  }
}

// Positive values map to odd codes and the rest to even ones: 1, -1, 2 become 1, 2, 3.
void h265PutSe(H265BitWriter* bw, int v) {
  h265PutUe(bw, v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(v)));
}

// Writes a one and then zeros up to the byte boundary. A writer that is already aligned still gets
// a whole byte, and the result is 8.
int h265TrailingBits(H265BitWriter* bw) {
  int n = 1;
  h265PutBits(bw, true, 1, 1);
  while (bw->bits != 0) {
    h265PutBits(bw, true, 0, 1);
    ++n;
  }
  return n;
}

// Returns the bytes added, including the start code and any emulation bytes.
int h265WriteVps(h265_ctx* ctx, H265BitWriter* bw) {
  const int start = bw->bytes;
  start_nal(bw, 32);
  h265PutBits(bw, true, 0, 4);  // vps_video_parameter_set_id
  h265PutBits(bw, true, 1, 1);  // vps_base_layer_internal_flag
  h265PutBits(bw, true, 1, 1);  // vps_base_layer_available_flag
  h265PutBits(bw, true, 0, 6);  // vps_max_layers_minus1
  h265PutBits(bw, true, 0, 3);  // vps_max_sub_layers_minus1
  h265PutBits(bw, true, 1, 1);  // vps_temporal_id_nesting_flag
  h265PutBits(bw, true, 0xFFFF, 16);
  profile_tier_level(ctx, bw);
  h265PutBits(bw, true, 1, 1);  // vps_sub_layer_ordering_info_present_flag
  // The syntax element is the buffer size minus one, so a value of 1 tells the decoder to hold two
  // pictures. The zeros after it announce no reordering and no latency limit.
  h265PutUe(bw, static_cast<uint32_t>(ctx->max_dec_pic_buffering));
  h265PutUe(bw, 0);
  h265PutUe(bw, 0);
  h265PutBits(bw, true, 0, 6);  // vps_max_layer_id
  h265PutUe(bw, 0);             // vps_num_layer_sets_minus1
  h265PutBits(bw, true, 0, 1);  // vps_timing_info_present_flag
  h265PutBits(bw, true, 0, 1);  // vps_extension_flag
  h265TrailingBits(bw);
  return bw->bytes - start;
}

int h265WriteSps(h265_ctx* ctx, H265BitWriter* bw) {
  const int start = bw->bytes;
  start_nal(bw, 33);
  h265PutBits(bw, true, 0, 4);
  h265PutBits(bw, true, 0, 3);
  h265PutBits(bw, true, 1, 1);
  profile_tier_level(ctx, bw);
  h265PutUe(bw, 0);  // sps_seq_parameter_set_id
  h265PutUe(bw, 1);  // chroma_format_idc
  h265PutUe(bw, static_cast<uint32_t>(ctx->coded_w));
  h265PutUe(bw, static_cast<uint32_t>(ctx->coded_h));
  h265PutBits(bw, true, 1, 1);  // conformance_window_flag
  h265PutUe(bw, 0);
  // The crop is counted in chroma samples, which is two luma samples in 4:2:0: a coded height of
  // 1088 for an output of 1080 gives 4. Only the right and bottom edges are cropped.
  h265PutUe(bw, static_cast<uint32_t>((ctx->coded_w - ctx->out_w) / 2));
  h265PutUe(bw, 0);
  h265PutUe(bw, static_cast<uint32_t>((ctx->coded_h - ctx->out_h) / 2));
  h265PutUe(bw, 0);  // bit_depth_luma_minus8
  h265PutUe(bw, 0);  // bit_depth_chroma_minus8
  // This makes the POC field 8 bits wide, the width the slice header uses for both POC and lt_poc.
  h265PutUe(bw, 4);  // log2_max_pic_order_cnt_lsb_minus4
  h265PutBits(bw, true, 1, 1);
  h265PutUe(bw, static_cast<uint32_t>(ctx->max_dec_pic_buffering));
  h265PutUe(bw, 0);
  h265PutUe(bw, 0);
  h265PutUe(bw, 0);  // log2_min_luma_coding_block_size_minus3
  // Coding blocks range from 8x8 to 32x32, and the transform sizes below from 4x4 to 32x32.
  h265PutUe(bw, 2);  // log2_diff_max_min_luma_coding_block_size
  h265PutUe(bw, 0);  // log2_min_luma_transform_block_size_minus2
  h265PutUe(bw, 3);  // log2_diff_max_min_luma_transform_block_size
  h265PutUe(bw, static_cast<uint32_t>(ctx->max_tu_depth_inter));
  h265PutUe(bw, static_cast<uint32_t>(ctx->max_tu_depth_intra));
  h265PutBits(bw, true, 0, 1);  // scaling_list_enabled_flag
  h265PutBits(bw, true, 0, 1);  // amp_enabled_flag
  h265PutBits(bw, true, sao_on(ctx) ? 1 : 0, 1);
  h265PutBits(bw, true, 0, 1);  // pcm_enabled_flag
  // There is one set per cycle position plus the IDR entry at the end, so a slice can use its GOP
  // position directly as the index.
  const int sets = ctx->gop_size + 1;
  h265PutUe(bw, static_cast<uint32_t>(sets));
  Rps prev;
  for (int i = 0; i < sets; ++i) {
    const VencH265GopEntry& e = ctx->gop[i];
    // The first set has nothing before it to be predicted from.
    const bool pred = i > 0 && e.inter_rps_pred && e.delta_rps != 0;
    if (i > 0) h265PutBits(bw, true, pred ? 1 : 0, 1);
    if (pred) {
      // prev must follow both branches, because the decoder predicts each set from the one
      // directly before it.
      prev = write_predicted(bw, e, prev);
    } else {
      prev = explicit_rps(e, [](int u) { return u != 0; }, used_in_sps);
      write_explicit(bw, prev);
    }
  }
  h265PutBits(bw, true, ctx->use_lt_ref_flag ? 1 : 0, 1);
  // No long-term pictures are listed here, so each slice has to spell out the POC of its own.
  if (ctx->use_lt_ref_flag) h265PutUe(bw, 0);
  h265PutBits(bw, true, sps_tmvp(ctx) ? 1 : 0, 1);
  h265PutBits(bw, true, ctx->strong_smoothing ? 1 : 0, 1);
  h265PutBits(bw, true, ctx->vui_flag ? 1 : 0, 1);
  if (ctx->vui_flag) write_vui(ctx, bw);
  h265PutBits(bw, true, 0, 1);  // sps_extension_present_flag
  h265TrailingBits(bw);
  return bw->bytes - start;
}

int h265WritePps(h265_ctx* ctx, H265BitWriter* bw) {
  const int start = bw->bytes;
  start_nal(bw, 34);
  h265PutUe(bw, 0);
  h265PutUe(bw, 0);
  h265PutBits(bw, true, 0, 1);  // dependent_slice_segments_enabled_flag
  h265PutBits(bw, true, 0, 1);  // output_flag_present_flag
  h265PutBits(bw, true, 0, 3);  // num_extra_slice_header_bits
  h265PutBits(bw, true, 0, 1);  // sign_data_hiding_enabled_flag
  h265PutBits(bw, true, ctx->cabac_init_present ? 1 : 0, 1);
  // These defaults are what a slice gets without an override; h265BuildSliceHeader compares
  // against ref_l0_default.
  h265PutUe(bw, static_cast<uint32_t>(std::max(ctx->ref_l0_default - 1, 0)));
  h265PutUe(bw, static_cast<uint32_t>(std::max(ctx->ref_l1_default - 1, 0)));
  // The base QP is therefore 26, which the slice header subtracts from the frame QP.
  h265PutSe(bw, 0);  // init_qp_minus26
  h265PutBits(bw, true, ctx->constrained_intra ? 1 : 0, 1);
  h265PutBits(bw, true, ctx->transform_skip ? 1 : 0, 1);
  h265PutBits(bw, true, 1, 1);  // cu_qp_delta_enabled_flag
  // Depth 1 lets the QP change per 16x16 block within a 32x32 coding tree block; depth 0 allows
  // one change per tree block.
  h265PutUe(bw, ctx->ic_version == 0x20010 ? 0u : 1u);
  h265PutSe(bw, ctx->chroma_qp_offset);
  h265PutSe(bw, ctx->chroma_qp_offset);
  h265PutBits(bw, true, 0, 1);  // pps_slice_chroma_qp_offsets_present_flag
  h265PutBits(bw, true, 0, 2);  // weighted_pred_flag, weighted_bipred_flag
  h265PutBits(bw, true, 0, 1);  // transquant_bypass_enabled_flag
  h265PutBits(bw, true, 0, 2);  // tiles, entropy_coding_sync
  h265PutBits(bw, true, 1, 1);  // pps_loop_filter_across_slices_enabled_flag
  const bool control = ctx->dblk[0] == 0;
  h265PutBits(bw, true, control ? 1 : 0, 1);
  if (control) {
    // The offsets are those of the entry at gop_pos when the PPS is written, and apply to every
    // picture that uses it.
    const VencH265GopEntry& e = ctx->gop[std::clamp(ctx->gop_pos, 0, kH265MaxGopEntries - 1)];
    h265PutBits(bw, true, 0, 1);  // deblocking_filter_override_enabled_flag
    h265PutBits(bw, true, 0, 1);  // pps_deblocking_filter_disabled_flag
    h265PutSe(bw, e.beta_offset_div2);
    h265PutSe(bw, e.tc_offset_div2);
  }
  h265PutBits(bw, true, 0, 1);  // pps_scaling_list_data_present_flag
  h265PutBits(bw, true, 0, 1);  // lists_modification_present_flag
  h265PutUe(bw, 0);             // log2_parallel_merge_level_minus2
  h265PutBits(bw, true, 0, 1);  // slice_segment_header_extension_present_flag
  h265PutBits(bw, true, 0, 1);  // pps_extension_present_flag
  h265TrailingBits(bw);
  return bw->bytes - start;
}

int h265InitHeaderInfo(h265_ctx* ctx) {
  // The three sets are written into a scratch buffer large enough for any
  // structure, and kept only when they fit the 256-byte header buffer.
  std::vector<uint8_t> scratch(4096);
  H265BitWriter bw;
  h265BwInit(&bw, scratch.data(), static_cast<int>(scratch.size()));
  int len = h265WriteVps(ctx, &bw);
  len += h265WriteSps(ctx, &bw);
  len += h265WritePps(ctx, &bw);
  std::memset(ctx->header, 0, sizeof ctx->header);
  // On failure the stored header is left empty and header_ok false, so that no truncated set is
  // kept.
  if (bw.overflow || len > static_cast<int>(sizeof ctx->header)) {
    loge("vps sps pps is too long :%d", len);
    ctx->header_len = 0;
    ctx->header_ok = false;
    return -1;
  }
  std::memcpy(ctx->header, scratch.data(), static_cast<size_t>(len));
  ctx->header_len = len;
  ctx->header_ok = true;
  return len;
}

// Describes the picture in ctx->cur using the table entry at its position, so it must run before
// the GOP is advanced. Returns the length, or -1 on overflow, and also stores it in
// slice_header_len.
int h265BuildSliceHeader(h265_ctx* ctx) {
  H265BitWriter bw;
  h265BwInit(&bw, ctx->slice_header_data, sizeof ctx->slice_header_data);
  const VencH265GopEntry& e = ctx->gop[ctx->cur.position];
  const int type = ctx->cur.type;
  const int nal = nal_type_of(type);
  const bool p = type == 1;
  start_nal(&bw, nal);
  h265PutBits(&bw, true, 1, 1);  // first_slice_segment_in_pic_flag
  // Types 16 to 23 are random access pictures, which carry one extra flag,
  // no_output_of_prior_pics_flag.
  if (nal >= 16 && nal <= 23) h265PutBits(&bw, true, 0, 1);
  h265PutUe(&bw, 0);  // slice_pic_parameter_set_id
  h265PutUe(&bw, p ? 1u : 2u);
  bool slice_tmvp = false;
  // An IDR has POC 0 and no references by definition, so the whole block is absent from its
  // header.
  if (nal != 19) {
    h265PutBits(&bw, true, static_cast<uint32_t>(ctx->cur.poc) & 0xFF, 8);
    // Intra-period pictures carry their own (empty) set: the set the
    // sequence parameters hold for that position still lists the
    // position's reference pictures.
    const bool sps_set = ctx->rps_in_sps && type != 2;
    h265PutBits(&bw, true, sps_set ? 1 : 0, 1);
    if (sps_set) {
      const int sets = ctx->gop_size + 1;
      // The index width follows from the number of sets in the SPS: a gop_size of 8 makes 9 sets
      // and 4 bits.
      if (sets > 1) h265PutBits(&bw, true, static_cast<uint32_t>(ctx->cur.position), ceil_log2(sets));
    } else {
      // Written without inter prediction: the set the slice would
      // predict from is the last one of the sequence parameters (the IDR
      // entry), which holds no pictures.
      const int sets = ctx->gop_size + 1;
      if (sets > 0) h265PutBits(&bw, true, 0, 1);  // inter_ref_pic_set_prediction_flag
      // A use-4 picture is left out because it is sent as a long-term picture below, and a picture
      // may not be in both sets.
      Rps r = explicit_rps(e, [](int u) { return u == 1 || u == 2; }, [](int u) { return u == 1; });
      write_explicit(&bw, r);
    }
    if (ctx->use_lt_ref_flag) {
      const bool lt = e.lt_flag && type == 1;
      h265PutUe(&bw, lt ? 1u : 0u);
      if (lt) {
        h265PutBits(&bw, true, static_cast<uint32_t>(e.lt_poc) & 0xFF, 8);
        bool used = false;
        // The long-term picture counts as used only if a pair with a nonzero use leads to its POC:
        // at POC 6, the pair {-6, 4} matches lt_poc 0.
        for (int k = 0; k < std::clamp(e.num_pairs, 0, 5); ++k)
          if (ctx->cur.poc + e.pairs[k].delta_poc == e.lt_poc && e.pairs[k].use != 0) used = true;
        h265PutBits(&bw, true, used ? 1 : 0, 1);
        h265PutBits(&bw, true, 0, 1);  // delta_poc_msb_present_flag
      }
    }
    if (sps_tmvp(ctx)) {
      // sps_tmvp has already checked these conditions, so the result is true here; it stays false
      // for an IDR.
      slice_tmvp = ctx->eGopMode != 5 && ctx->eGopMode != 6 && ctx->virtual_i_period == 0;
      h265PutBits(&bw, true, slice_tmvp ? 1 : 0, 1);
    }
  }
  if (sao_on(ctx)) {
    h265PutBits(&bw, true, 1, 1);
    h265PutBits(&bw, true, 1, 1);
  }
  if (p) {
    const int active = std::max(e.num_ref_active, 1);
    // The count is sent only if it differs from the PPS default, as at the first position of a
    // mode with two default references.
    const bool override = active != ctx->ref_l0_default;
    h265PutBits(&bw, true, override ? 1 : 0, 1);
    if (override) h265PutUe(&bw, static_cast<uint32_t>(active - 1));
    if (ctx->cabac_init_present) h265PutBits(&bw, true, 0, 1);
    if (slice_tmvp && active > 1) h265PutUe(&bw, 0);  // collocated_ref_idx
    // The field is five minus the number of merge candidates, so merge_cand must be from 1 to 5.
    h265PutUe(&bw, static_cast<uint32_t>(5 - ctx->merge_cand));
  }
  h265PutSe(&bw, ctx->frame_qp - 26);
  h265PutBits(&bw, true, 1, 1);  // slice_loop_filter_across_slices_enabled_flag
  h265TrailingBits(&bw);         // byte_alignment()
  ctx->slice_header_len = bw.overflow ? -1 : bw.bytes;
  return ctx->slice_header_len;
}

// Returns the bytes pushed, 0 when the slice header is turned off, or -1. Emulation prevention is
// already in the data, so the bytes are sent as they are. A timeout in the loop can leave part of
// the header in the engine.
int h265WriteSliceHeader(h265_ctx* ctx) {
  if (ctx->no_slice_header) return 0;
  int len = h265BuildSliceHeader(ctx);
  if (len < 0) {
    loge("slice header does not fit its buffer");
    return -1;
  }
  void* regs = ctx->enc_regs;
  const uint32_t mode = ve_reg_read(regs, H265_REG_MODE);
  ve_reg_write(regs, H265_REG_MODE, mode | H265_MODE_HEADER_INSERT);
  const uint32_t ctrl = ve_reg_read(regs, H265_REG_CTRL) | H265_CTRL_ENABLE;
  ve_reg_write(regs, H265_REG_CTRL, ctrl);
  // The destructor clears the insert bit on every way out, including the timeouts, while keeping
  // the other mode bits as they were read.
  struct Restore {
    void* r;
    uint32_t m;
    ~Restore() { ve_reg_write(r, H265_REG_MODE, m & ~H265_MODE_HEADER_INSERT); }
  } restore{regs, mode};
  int polls = 0;
  // The wait is bounded by a number of reads rather than by time, so an engine that never answers
  // cannot hang the caller.
  while (ve_reg_read(regs, H265_REG_STATUS) == 0) {
    if (++polls >= kPortPolls) {
      loge("h265PutBits error");
      return -1;
    }
  }
  for (int i = 0; i < len; ++i) {
    // Each byte gets the full poll budget of its own.
    polls = 0;
    while (!(ve_reg_read(regs, H265_REG_STATUS) & H265_STATUS_PORT_READY)) {
      if (++polls >= kPortPolls) {
        loge("h265PutBits error");
        return -1;
      }
    }
    // The data register must be loaded before the command that consumes it; the command is
    // combined with ctrl so that the enable bit stays set.
    ve_reg_write(regs, H265_REG_HDR_DATA, ctx->slice_header_data[i]);
    ve_reg_write(regs, H265_REG_CTRL, ctrl | H265_CMD_PUT_BYTE);
  }
  return len;
}
