// H.264 header writer: parameter sets with VUI, the temporal-layer prefix
// NAL unit and slice headers, put through the engine's bit writer so that
// the engine appends slice data behind them in the same stream.
#include <algorithm>
#include <cstring>

#include "board/ve_regs.h"
#include "h264_context.h"
#include "venc/venc_log.h"
#include "venc/venc_regs.h"

namespace {

constexpr int kReadyPolls = 10000;

bool wait_ready(h264Context* ctx) {
  for (int i = 0; i < kReadyPolls; ++i) {
    if (ve_reg_read(ctx->enc_regs, BW_REG_STATUS) & BW_STATUS_READY) return true;
  }
  return false;
}

// Start code and NAL header go out raw; the writer inserts emulation
// prevention bytes into everything after them.
void put_raw(h264Context* ctx, uint32_t value, int n) {
  if (!wait_ready(ctx)) {
    loge("PutBits error");
    return;
  }
  ve_reg_write(ctx->enc_regs, BW_REG_DATA, value);
  ve_reg_write(ctx->enc_regs, BW_REG_CMD, static_cast<uint32_t>(n) << 8 | 1u | BW_CMD_RAW);
}

void start_code(h264Context* ctx, uint32_t nal_header) {
  put_raw(ctx, 0x00000001u, 32);
  put_raw(ctx, nal_header, 8);
}

int ring_bits(h264Context* ctx) { return BitStreamBufferSize(ctx->pBSMamager) * 8; }

int length_between(h264Context* ctx, uint32_t start, uint32_t end) {
  int d = static_cast<int>(end) - static_cast<int>(start);
  if (d < 0) d += ring_bits(ctx);
  return d / 8;
}

void write_vui(h264Context* ctx) {
  H264Vui& v = ctx->vui;
  h264PutBits(ctx, v.aspect_flag ? 1 : 0, 1);
  if (v.aspect_flag) {
    h264PutBits(ctx, static_cast<uint32_t>(v.aspect_ratio_idc) & 0xFF, 8);
    if (v.aspect_ratio_idc == 255) {
      h264PutBits(ctx, static_cast<uint32_t>(v.sar_width) & 0xFFFF, 16);
      h264PutBits(ctx, static_cast<uint32_t>(v.sar_height) & 0xFFFF, 16);
    }
  }
  h264PutBits(ctx, 0, 1);  // overscan_info_present_flag
  h264PutBits(ctx, v.video_signal_flag ? 1 : 0, 1);
  if (v.video_signal_flag) {
    int colour = v.dst_colour_primaries;
    int full_range = v.full_range_flag;
    if (ctx->yuv2yuv == 2) {
      colour = 5;
    } else if (ctx->yuv2yuv == 1 || ctx->rgb2yuv == 2) {
      full_range = 1;
      colour = 5;
    } else if (ctx->rgb2yuv == 1) {
      full_range = 1;
      colour = 1;
    }
    h264PutBits(ctx, static_cast<uint32_t>(v.video_format) & 7, 3);
    h264PutBits(ctx, full_range ? 1 : 0, 1);
    h264PutBits(ctx, colour != 0 ? 1 : 0, 1);
    if (colour != 0) {
      h264PutBits(ctx, static_cast<uint32_t>(colour) & 0xFF, 8);
      h264PutBits(ctx, static_cast<uint32_t>(colour == 5 ? 6 : colour) & 0xFF, 8);
      h264PutBits(ctx, static_cast<uint32_t>(colour == 5 ? 5 : colour) & 0xFF, 8);
    }
  }
  h264PutBits(ctx, 0, 1);  // chroma_loc_info_present_flag
  h264PutBits(ctx, v.timing_flag ? 1 : 0, 1);
  if (v.timing_flag) {
    h264PutBits(ctx, v.num_units_in_tick, 32);
    h264PutBits(ctx, v.time_scale, 32);
    h264PutBits(ctx, v.fixed_frame_rate_flag ? 1 : 0, 1);
  }
  h264PutBits(ctx, 0, 1);  // nal_hrd_parameters_present_flag
  h264PutBits(ctx, 0, 1);  // vcl_hrd_parameters_present_flag
  h264PutBits(ctx, 0, 1);  // pic_struct_present_flag
  h264PutBits(ctx, 0, 1);  // bitstream_restriction_flag
}

bool virtual_i_position(const h264Context* ctx, int d) {
  int V = ctx->virtual_period;
  return V > 0 && d % V == 0;
}

bool skip_structure(const h264Context* ctx) {
  const int S = ctx->SkipFrame;
  return S == 2 || S == 4 || S == 8;
}

// The long-term mode keeps the I frame as a second reference and releases
// the older short-term picture after each frame. A temporal skip structure
// references frames two, four or eight back, which that release would
// already have dropped, and its first frames have only one picture to
// offer: layered streams keep to one reference chosen by list
// modification, with sliding-window marking over the structure's buffers.
bool long_term_refs(const h264Context* ctx) { return ctx->lt && !skip_structure(ctx); }

bool advanced_refs(const h264Context* ctx) { return ctx->adv_ref && !ctx->lt && !skip_structure(ctx); }

int coded_index(const h264Context* ctx) { return ctx->gop_index - ctx->pskip_in_gop; }

// Advanced reference: every (base + enhance)-th frame is a base frame and
// predicts from the base picture; the enhancement frames between predict
// from the frame before them, and the last of each run is not kept. The
// base picture is the IDR frame, or, with renewal on, the base frame
// before the first enhancement frame after each `base` base frames.
int adv_cycle(const h264Context* ctx) { return ctx->adv_base + ctx->adv_enhance; }

bool adv_base_frame(const h264Context* ctx, int u) { return u > 0 && u % adv_cycle(ctx) == 0; }

// Coded index of the base picture frame u predicts from (base frames) or
// keeps.
int adv_base_picture(const h264Context* ctx, int u) {
  if (!ctx->adv_word8 || u <= 1) return 0;
  const int cycles = (u - 1) / adv_cycle(ctx);  // base frames up to frame u - 1
  return cycles / ctx->adv_base * ctx->adv_base * adv_cycle(ctx);
}

bool adv_last_enhancement(const h264Context* ctx, int u) {
  return u > 0 && (u + 1) % adv_cycle(ctx) == 0 && !(ctx->idr > 0 && ctx->gop_index + 1 >= ctx->idr);
}

// Pictures the two-reference mode still holds after coded frame u, t being
// the coded index of a held picture: the frame before u (the next frame's
// second reference) and the newest base picture, which the next base frame
// takes as its second reference. Before a base frame the frame before is
// let go, so that the base frame's two references are the previous frame
// and the base picture.
bool two_ref_keeps(const h264Context* ctx, int u, int t) {
  const int P = ctx->base_period;
  if (P <= 1) return t == u - 1;
  if (t == u / P * P) return true;
  return (u + 1) % P != 0 && t == u - 1;
}

// True when a picture of coded index t stays held after coded frame u (u
// itself is always added). The long-term and virtual I structures keep the
// IDR frame next to the newest picture; advanced reference keeps its base
// picture.
bool keeps(const h264Context* ctx, int u, int t) {
  if (h264TwoRefMarking(ctx)) return two_ref_keeps(ctx, u, t);
  if (advanced_refs(ctx)) return t == adv_base_picture(ctx, u + 1);
  return t == 0;
}

// Coded index of the picture the frame predicts from when it is not the
// newest held picture, or -1.
int reference_picture(const h264Context* ctx) {
  const int u = coded_index(ctx);
  if (h264TwoRefMarking(ctx)) return -1;
  if (advanced_refs(ctx)) return adv_base_frame(ctx, u) ? adv_base_picture(ctx, u) : -1;
  return virtual_i_position(ctx, ctx->gop_index) && ctx->gop_index >= 1 ? 0 : -1;
}

// Buffer holding the reference picture of coded index t, or -1.
int held_buffer(const h264Context* ctx, int t) {
  for (int i = 0; i < std::min(ctx->ref_pic_num, 8); ++i)
    if (ctx->ref_status[i] == t && ctx->ref_frame_num[i] >= 0) return i;
  return -1;
}

int pic_num_distance(const h264Context* ctx, int frame_num) {
  const int max = 1 << ctx->log2_max_frame_num;
  return ((ctx->frame_num - frame_num) % max + max) % max;
}

void modify_to(h264Context* ctx, int k) {
  h264PutBits(ctx, 1, 1);
  h264PutUe(ctx, 0);
  h264PutUe(ctx, static_cast<uint32_t>(k));
  h264PutUe(ctx, 3);
}

void ref_list_modification(h264Context* ctx) {
  const int k = h264RefListModification(ctx);
  if (k >= 0) return modify_to(ctx, k);
  h264PutBits(ctx, 0, 1);
}

void mmco_release(h264Context* ctx, int k) {
  h264PutBits(ctx, 1, 1);  // adaptive_ref_pic_marking_mode_flag
  h264PutUe(ctx, 1);
  h264PutUe(ctx, static_cast<uint32_t>(k));
  h264PutUe(ctx, 0);
}

// Releases every held picture the structure no longer needs, each by its
// own picture number, so that no command names a picture the decoder has
// already let go and the held pictures never exceed max_num_ref_frames.
// The buffers of the frame encoder mirror what the decoder holds.
void release_unneeded(h264Context* ctx) {
  const int u = coded_index(ctx);
  const int n = std::min(ctx->ref_pic_num, 8);
  int mask = 0;
  for (int i = 0; i < n; ++i) {
    if (ctx->ref_frame_num[i] >= 0 && !keeps(ctx, u, ctx->ref_status[i])) mask |= 1 << i;
  }
  ctx->release_mask = mask;
  h264PutBits(ctx, mask != 0 ? 1 : 0, 1);  // adaptive_ref_pic_marking_mode_flag
  if (mask == 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(mask & (1 << i))) continue;
    h264PutUe(ctx, 1);
    h264PutUe(ctx, static_cast<uint32_t>(pic_num_distance(ctx, ctx->ref_frame_num[i]) - 1));
  }
  h264PutUe(ctx, 0);
}

void dec_ref_pic_marking(h264Context* ctx, bool idr) {
  int d = ctx->gop_index;
  if (idr) {
    h264PutBits(ctx, 0, 1);  // no_output_of_prior_pics_flag
    h264PutBits(ctx, 0, 1);  // long_term_reference_flag
    return;
  }
  if (h264HeldPictureMarking(ctx)) return release_unneeded(ctx);
  // Temporal skip structures.
  if (ctx->adv_ref) {
    if (d == 1 || (d == 2 && ctx->adv_enhance == 1)) {
      h264PutBits(ctx, 0, 1);
      return;
    }
    return mmco_release(ctx, ctx->adv_enhance == 1 ? 1 : 0);
  }
  if (ctx->virtual_period == 0 || d < 2) {
    h264PutBits(ctx, 0, 1);
    return;
  }
  mmco_release(ctx, virtual_i_position(ctx, d) ? 1 : 0);
}

}  // namespace

bool h264TwoRefMarking(const h264Context* ctx) { return long_term_refs(ctx) && ctx->eGopMode == 3; }

bool h264HeldPictureMarking(const h264Context* ctx) {
  return !skip_structure(ctx) && (ctx->lt || ctx->virtual_period > 0 || ctx->adv_ref);
}

int h264RefListModification(const h264Context* ctx) {
  int d = ctx->gop_index;
  int w = ctx->pskip_in_gop;
  int u = ((d - w) % 256 + 256) % 256;
  int S = ctx->SkipFrame;
  if (S == 8) {
    if (u % 8 == 0) return w < 5 ? w + 3 : 7;
    if (u % 4 == 0) return w < 3 ? w + 1 : 3;
    if (u % 2 == 0 && w > 0) return 1;
  } else if (S >= 4 && S <= 7) {
    if (u % 4 == 0) return w < 3 ? w + 1 : 3;
    if (u % 2 == 0 && w > 0) return 1;
  } else if (S == 2 || S == 3) {
    if (u % 2 == 0 && w > 0) return 1;
  }
  // The structure's reference (the IDR frame at virtual I positions, the
  // base picture at base frames) moves to the front of the list when it is
  // not the newest picture, named by its own picture number.
  const int t = reference_picture(ctx);
  const int i = t >= 0 ? held_buffer(ctx, t) : -1;
  if (i < 0 || ctx->ref_frame_num[i] == ctx->last_ref_frame_num) return -1;
  return pic_num_distance(ctx, ctx->ref_frame_num[i]) - 1;
}

bool h264AdvancedReference(const h264Context* ctx, int* target) {
  if (!advanced_refs(ctx)) return false;
  const int u = coded_index(ctx);
  *target = adv_base_frame(ctx, u) ? adv_base_picture(ctx, u) : u - 1;
  return true;
}

int h264PutBits(h264Context* ctx, uint32_t value, int n) {
  if (!wait_ready(ctx)) {
    loge("PutBits error");
    return -1;
  }
  ve_reg_write(ctx->enc_regs, BW_REG_DATA, value);
  ve_reg_write(ctx->enc_regs, BW_REG_CMD, static_cast<uint32_t>(n) << 8 | 1u);
  return 0;
}

void h264PutUe(h264Context* ctx, uint32_t v) {
  uint64_t x = static_cast<uint64_t>(v) + 1;
  int k = 0;
  while ((x >> (k + 1)) != 0) ++k;
  if (2 * k + 1 <= 32) {
    h264PutBits(ctx, static_cast<uint32_t>(x), 2 * k + 1);
  } else {
    h264PutBits(ctx, 0, k);
    h264PutBits(ctx, static_cast<uint32_t>(x), k + 1);
  }
}

void h264PutSe(h264Context* ctx, int v) {
  h264PutUe(ctx, v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v));
}

uint32_t h264BitPos(h264Context* ctx) { return ve_reg_read(ctx->enc_regs, BW_REG_POS); }

uint32_t h264RbspEnd(h264Context* ctx) {
  h264PutBits(ctx, 1, 1);
  wait_ready(ctx);
  uint32_t pos = h264BitPos(ctx);
  h264PutBits(ctx, 0, 8 - static_cast<int>(pos % 8));
  wait_ready(ctx);
  return h264BitPos(ctx);
}

void h264SetBitWriterWindow(h264Context* ctx, uint32_t byte_offset) {
  ve_reg_write(ctx->enc_regs, BW_REG_START, BitStreamBasePhyAddress(ctx->pBSMamager));
  ve_reg_write(ctx->enc_regs, BW_REG_END, BitStreamEndPhyAddress(ctx->pBSMamager));
  ve_reg_write(ctx->enc_regs, BW_REG_POS, byte_offset * 8);
}

int h264WriteSps(h264Context* ctx) {
  uint32_t start = h264BitPos(ctx);
  start_code(ctx, 0x67);
  h264PutBits(ctx, static_cast<uint32_t>(ctx->profile) & 0xFF, 8);
  h264PutBits(ctx, 0, 8);  // constraint flags
  h264PutBits(ctx, static_cast<uint32_t>(ctx->level) & 0xFF, 8);
  h264PutUe(ctx, 0);
  if (ctx->profile == 100) {
    h264PutUe(ctx, 1);
    h264PutUe(ctx, 0);
    h264PutUe(ctx, 0);
    h264PutBits(ctx, 0, 1);
    h264PutBits(ctx, 0, 1);
  }
  h264PutUe(ctx, static_cast<uint32_t>(ctx->log2_max_frame_num - 4));
  h264PutUe(ctx, static_cast<uint32_t>(ctx->poc_type));
  h264PutUe(ctx, static_cast<uint32_t>(ctx->log2_max_poc_lsb - 4));
  const bool field = ctx->pic_coding_mode == 1;
  h264PutUe(ctx, static_cast<uint32_t>(ctx->num_ref_frames + (field ? 1 : 0)));
  h264PutBits(ctx, ctx->SkipFrame != 0 ? 1 : 0, 1);
  h264PutUe(ctx, static_cast<uint32_t>(ctx->mb_cols - 1));
  if (!field) {
    h264PutUe(ctx, static_cast<uint32_t>(ctx->mb_rows - 1));
    h264PutBits(ctx, 1, 1);  // frame_mbs_only_flag
  } else {
    h264PutUe(ctx, static_cast<uint32_t>(ctx->mb_rows / 2 - 1));
    h264PutBits(ctx, 0, 1);
    h264PutBits(ctx, 0, 1);  // mb_adaptive_frame_field_flag
  }
  // Without frame_mbs_only the standard requires direct_8x8_inference 1.
  h264PutBits(ctx, field ? 1 : 0, 1);
  if (ctx->width16 == ctx->out_width && ctx->height16 == ctx->out_height) {
    h264PutBits(ctx, 0, 1);
  } else {
    h264PutBits(ctx, 1, 1);
    h264PutUe(ctx, 0);
    h264PutUe(ctx, static_cast<uint32_t>((ctx->width16 - ctx->out_width) / 2));
    h264PutUe(ctx, 0);
    h264PutUe(ctx, static_cast<uint32_t>((ctx->height16 - ctx->out_height) / (field ? 4 : 2)));
  }
  if (ctx->yuv2yuv == 2 && !ctx->vui.vui_flag) {
    ctx->vui.vui_flag = 1;
    ctx->vui.video_signal_flag = 1;
    ctx->vui.video_format = 5;
  }
  h264PutBits(ctx, ctx->vui.vui_flag ? 1 : 0, 1);
  if (ctx->vui.vui_flag) write_vui(ctx);
  uint32_t end = h264RbspEnd(ctx);
  return length_between(ctx, start, end);
}

int h264WritePps(h264Context* ctx) {
  uint32_t start = h264BitPos(ctx);
  start_code(ctx, 0x68);
  h264PutUe(ctx, 0);
  h264PutUe(ctx, 0);
  h264PutBits(ctx, ctx->cabac ? 1 : 0, 1);
  h264PutBits(ctx, 0, 1);
  h264PutUe(ctx, 0);
  const bool field = ctx->pic_coding_mode == 1;
  int l0 = field ? (ctx->ref_l0_default + 1) * 2 : ctx->ref_l0_default;
  int l1 = field ? (ctx->ref_l1_default + 1) * 2 : ctx->ref_l1_default;
  h264PutUe(ctx, static_cast<uint32_t>(l0 - 1));
  h264PutUe(ctx, static_cast<uint32_t>(l1 - 1));
  h264PutBits(ctx, 0, 1);  // weighted_pred_flag
  h264PutBits(ctx, 0, 2);  // weighted_bipred_idc
  h264PutSe(ctx, 0);
  h264PutSe(ctx, 0);
  h264PutSe(ctx, ctx->chroma_qp_index_offset);
  h264PutBits(ctx, 1, 1);  // deblocking_filter_control_present_flag
  h264PutBits(ctx, ctx->constrained_intra ? 1 : 0, 1);
  h264PutBits(ctx, 0, 1);  // redundant_pic_cnt_present_flag
  if (ctx->profile == 100) {
    h264PutBits(ctx, ctx->transform8x8 ? 1 : 0, 1);
    h264PutBits(ctx, 0, 1);
    h264PutSe(ctx, ctx->chroma_qp_index_offset);
  }
  uint32_t end = h264RbspEnd(ctx);
  return length_between(ctx, start, end);
}

void h264DecideRefFlags(h264Context* ctx) {
  int d = ctx->gop_index;
  int ref = 1;
  if ((ctx->SkipFrame == 2 || ctx->SkipFrame == 4 || ctx->SkipFrame == 8) && d % 2 == 1) ref = 0;
  if (ctx->pskip_in_gop > 0) ref = 1;
  int V = ctx->virtual_period;
  if (V > 1 && d % V == V - 1) ref = 0;
  if (advanced_refs(ctx) && adv_last_enhancement(ctx, coded_index(ctx))) ref = 0;
  if (ctx->frame_type == 18) ref = 1;
  ctx->nal_ref_idc = ref;
  ctx->active_ref_l0 = (long_term_refs(ctx) && d >= 2 && !virtual_i_position(ctx, d)) ? 2 : 1;
  if (h264HeldPictureMarking(ctx) && ctx->frame_type != 18) {
    // Never more active references than pictures held (a non-reference
    // frame before a virtual I frame, inserted skip frames).
    int held = 0;
    for (int i = 0; i < std::min(ctx->ref_pic_num, 8); ++i) held += ctx->ref_frame_num[i] >= 0 ? 1 : 0;
    ctx->active_ref_l0 = std::max(1, std::min(ctx->active_ref_l0, held));
  }
}

void h264WritePrefixNal(h264Context* ctx) {
  int d = ctx->gop_index;
  bool idr = ctx->frame_type == 18;
  uint32_t header = idr ? 0x6E : ((d % 2 == 1 && ctx->pskip_in_gop == 0) ? 0x0E : 0x4E);
  start_code(ctx, header);
  h264PutBits(ctx, 1, 1);            // svc_extension_flag
  h264PutBits(ctx, idr ? 1 : 0, 1);  // idr_flag
  h264PutBits(ctx, 0, 6);            // priority_id
  h264PutBits(ctx, 1, 1);            // no_inter_layer_pred_flag
  h264PutBits(ctx, 0, 3);            // dependency_id
  h264PutBits(ctx, 0, 4);            // quality_id
  int tid = 0;
  switch (ctx->TemporalSVC) {
    case 2: tid = d % 2 == 1 ? 1 : 0; break;
    case 3: tid = d % 4 == 0 ? 0 : (d % 2 == 1 ? 2 : 1); break;
    case 4: tid = d % 8 == 0 ? 0 : d % 4 == 0 ? 1 : d % 2 == 1 ? 3 : 2; break;
    default: break;
  }
  h264PutBits(ctx, static_cast<uint32_t>(tid), 3);
  h264PutBits(ctx, 0, 1);  // use_ref_base_pic_flag
  h264PutBits(ctx, 0, 1);  // discardable_flag
  h264PutBits(ctx, 1, 1);  // output_flag
  h264PutBits(ctx, 3, 2);  // reserved_three_2bits
  h264PutBits(ctx, 0, 1);  // store_ref_base_pic_flag
  h264PutBits(ctx, 0, 1);  // additional_prefix_nal_unit_extension_flag
  h264RbspEnd(ctx);
}

void h264WriteSliceHeader(h264Context* ctx, int bottom_field) {
  const bool idr = ctx->frame_type == 18;
  const bool field = ctx->pic_coding_mode == 1;
  start_code(ctx, idr ? 0x65 : (ctx->nal_ref_idc ? 0x41 : 0x01));
  h264PutUe(ctx, 0);
  h264PutUe(ctx, static_cast<uint32_t>(ctx->slice_type + 5));
  h264PutUe(ctx, 0);
  h264PutBits(ctx, static_cast<uint32_t>(ctx->frame_num) & 0xFF, 8);
  if (field) {
    h264PutBits(ctx, 1, 1);
    h264PutBits(ctx, bottom_field ? 1 : 0, 1);
  }
  if (idr) {
    h264PutUe(ctx, static_cast<uint32_t>(ctx->idr_pic_id));
    // Consecutive IDR pictures must carry different ids.
    ctx->idr_pic_id ^= 1;
  }
  h264PutBits(ctx, static_cast<uint32_t>(ctx->poc_top + (bottom_field ? 1 : 0)) & 0xFF, 8);
  if (ctx->slice_type == 0) {
    int n = ctx->active_ref_l0;
    h264PutBits(ctx, n != ctx->ref_l0_default ? 1 : 0, 1);
    if (n != ctx->ref_l0_default) h264PutUe(ctx, static_cast<uint32_t>(n - 1));
    ref_list_modification(ctx);
  }
  ctx->release_mask = 0;
  if (ctx->nal_ref_idc || idr) dec_ref_pic_marking(ctx, idr);
  if (ctx->cabac && ctx->slice_type != 2) h264PutUe(ctx, static_cast<uint32_t>(ctx->cabac_init_idc));
  h264PutSe(ctx, ctx->cur_qp - 26);
  h264PutUe(ctx, static_cast<uint32_t>(ctx->disable_deblocking_filter_idc));
  if (ctx->disable_deblocking_filter_idc != 1) {
    h264PutSe(ctx, ctx->slice_alpha_c0_offset_div2);
    h264PutSe(ctx, ctx->slice_beta_offset_div2);
  }
}

int h264BuildAvcC(const uint8_t* h, int len, uint8_t* out, int cap) {
  // The header is "00 00 00 01 <SPS> 00 00 00 01 <PPS>".
  if (len < 12 || std::memcmp(h, "\0\0\0\1", 4) != 0) return 0;
  int pps_at = -1;
  for (int i = 4; i + 4 <= len; ++i) {
    if (std::memcmp(h + i, "\0\0\0\1", 4) == 0) {
      pps_at = i;
      break;
    }
  }
  if (pps_at < 8) return 0;
  int sps_len = pps_at - 4, pps_len = len - pps_at - 4;
  if (pps_len <= 0) return 0;
  int total = 6 + 2 + sps_len + 1 + 2 + pps_len;
  if (total > cap) return 0;
  const uint8_t* sps = h + 4;
  uint8_t* p = out;
  *p++ = 1;
  *p++ = sps[1];  // profile_idc
  *p++ = sps[2];  // constraint flags
  *p++ = sps[3];  // level_idc
  *p++ = 0xFF;    // reserved bits, four-byte lengths
  *p++ = 0xE1;    // reserved bits, one SPS
  *p++ = static_cast<uint8_t>(sps_len >> 8);
  *p++ = static_cast<uint8_t>(sps_len);
  std::memcpy(p, sps, static_cast<size_t>(sps_len));
  p += sps_len;
  *p++ = 1;
  *p++ = static_cast<uint8_t>(pps_len >> 8);
  *p++ = static_cast<uint8_t>(pps_len);
  std::memcpy(p, h + pps_at + 4, static_cast<size_t>(pps_len));
  p += pps_len;
  return static_cast<int>(p - out);
}

int h264InitSpsPps(h264Context* ctx) {
  uint32_t offset = static_cast<uint32_t>(BitStreamWriteOffset(ctx->pBSMamager));
  h264SetBitWriterWindow(ctx, offset);
  int sps = h264WriteSps(ctx);
  int pps = h264WritePps(ctx);
  int total = sps + pps;
  ctx->header_len = 0;
  if (total > static_cast<int>(sizeof ctx->header)) {
    loge("sps pps is too long :%d", total);
    return 0;
  }
  const uint8_t* ring = BitStreamBaseAddress(ctx->pBSMamager);
  int size = BitStreamBufferSize(ctx->pBSMamager);
  ctx->memops->flush_cache(const_cast<uint8_t*>(ring), size);
  uint8_t annexb[64];
  for (int i = 0; i < total; ++i) annexb[i] = ring[(static_cast<int>(offset) + i) % size];
  if (ctx->pBSMamager->bLengthPrefixed == 1) {
    ctx->header_len = h264BuildAvcC(annexb, total, ctx->header, sizeof ctx->header);
    if (ctx->header_len == 0) loge("sps pps is too long :%d", total);
  } else {
    std::memcpy(ctx->header, annexb, static_cast<size_t>(total));
    ctx->header_len = total;
  }
  return 0;
}
