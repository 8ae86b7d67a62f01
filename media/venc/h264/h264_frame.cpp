// Per-frame encoding of the second-generation H.264 encoder: frame type and
// GOP bookkeeping, gap filling with P-skip or empty frames, the QP
// decision, the reference-picture choice, the engine run with its
// re-encode and drop rules for oversized frames, and the hand-over of each
// frame to the bitstream manager. Called by the device's encode operation
// (h264_device.cpp) with the engine locked.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "board/ve_regs.h"
#include "h264_context.h"
#include "h264_smart.h"
#include "venc/venc_log.h"
#include "venc/venc_regs.h"

namespace {

// Counts the first run too: one try and at most two re-encodes.
constexpr int kAttempts = 3;
// Gaps of more than this many frames make insert_null_frames check whether the queue can take
// them.
constexpr int kNullResetMissing = 10;
// Free space a frame needs at least: its prefix NAL unit and slice header go
// through the bit writer, which wraps at the ring's end, before the engine
// is given the window; with less room they would land on the oldest queued
// frame.
constexpr int kHeaderRoom = 64;

// Rounds up to a multiple of a, which need not be a power of two: align(1090, 64) is 1152. It
// expects v not to be negative.
int align(int v, int a) { return (v + a - 1) / a * a; }
void wr(h264Context* ctx, uint32_t off, uint32_t v) { ve_reg_write(ctx->enc_regs, off, v); }
uint32_t rd(h264Context* ctx, uint32_t off) { return ve_reg_read(ctx->enc_regs, off); }
// frameRate is in thousandths of a frame per second and is cut to whole frames, so 29970 gives 29.
// The floor of 1 keeps divisions by the result valid.
int fps_of(const h264Context* ctx) { return std::max(1, ctx->frameRate / 1000); }
bool fixed_qp(const h264Context* ctx) { return ctx->fixQp_flag || ctx->rc_mode == 4; }
// Microseconds per frame, rounded down: 30000 gives 33333. A rate that is not set counts as 25
// frames per second.
int64_t interval_us(const h264Context* ctx) {
  return ctx->frameRate > 0 ? static_cast<int64_t>(1000000000LL / ctx->frameRate) : 40000;
}

// --- Reference pictures -------------------------------------------------

int first_ref_buffer(const h264Context* ctx) { return ctx->gray_chroma ? 1 : 0; }

struct PicAddr {
  uint32_t y = 0, c = 0;
};

// An index out of range, including the -1 for no reference, yields zero addresses. Chroma follows
// the padded luma plane: for 1920x1088 it starts 1920 * 1152 = 2211840 bytes after it.
PicAddr ref_picture(h264Context* ctx, int i) {
  PicAddr a;
  int k = first_ref_buffer(ctx) + i;
  if (i < 0 || k >= static_cast<int>(ctx->engine_buffers.size())) return a;
  a.y = ctx->memops->ve_get_phyaddr(ctx->engine_buffers[static_cast<size_t>(k)].vir);
  a.c = a.y + static_cast<uint32_t>(align(ctx->width16, 32) * align(ctx->height16 + 8, 64));
  return a;
}

// The limit of 8 matches the entries of ref_status and ref_frame_num that choose_references
// clears.
int buffers(const h264Context* ctx) { return std::min(ctx->ref_pic_num, 8); }

// Index among the GOP's coded frames (inserted skip frames hold no buffer).
int coded_index(const h264Context* ctx) { return ctx->gop_index - ctx->pskip_in_gop; }

// The buffer holding the newest coded frame with index at most `t`.
int buffer_of(const h264Context* ctx, int t) {
  // A negative status marks an empty buffer. With statuses 4, -1 and 2 and t at 3, the result is
  // buffer 2; if no entry qualifies it is -1.
  int best = -1;
  for (int i = 0; i < buffers(ctx); ++i) {
    int s = ctx->ref_status[i];
    if (s >= 0 && s <= t && (best < 0 || s > ctx->ref_status[best])) best = i;
  }
  return best;
}

// Coded frame index the current frame predicts from.
int reference_target(const h264Context* ctx) {
  if (int t; h264AdvancedReference(ctx, &t)) return t;
  int V = ctx->virtual_period;
  if (V > 0 && ctx->gop_index % V == 0) return 0;
  const int u = coded_index(ctx);
  int S = ctx->SkipFrame;
  if (S == 2 || S == 4 || S == 8) {
    // k becomes the largest power of two that divides u, capped at S. With S at 4, frame 5 uses 4,
    // frame 6 uses 4 and frame 8 uses 4, so odd frames are not predicted from.
    int k = 1;
    while (k < S && u % (2 * k) == 0) k *= 2;
    return std::max(u - k, 0);
  }
  return u - 1;
}

// The buffer holding the picture the slice header names as the first
// reference (the newest reference picture, or the one the list
// modification moves to the front), or -1.
int named_reference(const h264Context* ctx) {
  const int k = h264RefListModification(ctx);
  const int max = 1 << ctx->log2_max_frame_num;
  // k counts back from the previous frame_num and the result wraps. With max 16, frame_num 1 and k
  // 2, the sum is -2 and the picture wanted has frame_num 14.
  const int fn = k >= 0 ? ((ctx->frame_num - 1 - k) % max + max) % max : ctx->last_ref_frame_num;
  // frame_num can repeat after a wrap, so among equal values the buffer with the highest coded
  // index wins.
  int best = -1;
  for (int i = 0; i < buffers(ctx); ++i)
    if (ctx->ref_frame_num[i] == fn && (best < 0 || ctx->ref_status[i] > ctx->ref_status[best])) best = i;
  return best;
}

// Picks reference and reconstruction buffers for this frame.
void choose_references(h264Context* ctx) {
  const int n = buffers(ctx);
  // An IDR frame makes earlier pictures useless as references, so the bookkeeping is cleared and
  // reconstruction starts again in buffer 0.
  if (ctx->frame_type == 18) {
    for (int i = 0; i < 8; ++i) ctx->ref_status[i] = ctx->ref_frame_num[i] = -1;
    ctx->ref_idx = -1;
    ctx->rec_idx = 0;
    return;
  }
  ctx->ref_idx = buffer_of(ctx, reference_target(ctx));
  // The decoder predicts from the picture the header names; so does the engine.
  if (int named = named_reference(ctx); named >= 0) ctx->ref_idx = named;
  bool needed[8] = {};
  if (ctx->ref_idx >= 0) needed[ctx->ref_idx] = true;
  if (h264HeldPictureMarking(ctx)) {
    // Every picture the decoder holds may still be a reference; the
    // marking of the frame releases those its structure no longer needs.
    for (int i = 0; i < n; ++i) needed[i] = needed[i] || ctx->ref_frame_num[i] >= 0;
  }
  if (ctx->virtual_period > 0) {
    int b = buffer_of(ctx, 0);
    if (b >= 0 && ctx->ref_status[b] == 0) needed[b] = true;
  }
  int S = ctx->SkipFrame;
  if (S == 2 || S == 4 || S == 8) {
    // Keeps the newest earlier frame of each layer. With S at 4 and coded index 7, step 2 keeps
    // frame 6 and step 4 keeps frame 4, which frame 8 will need.
    for (int step = 2; step <= S; step *= 2) {
      int t = (coded_index(ctx) - 1) / step * step;
      int b = buffer_of(ctx, t);
      if (b >= 0) needed[b] = true;
    }
  }
  int pick = -1;
  // Takes the free buffer with the lowest status, so empty ones (-1) go first and then the oldest
  // picture.
  for (int i = 0; i < n; ++i) {
    if (needed[i]) continue;
    if (pick < 0 || ctx->ref_status[i] < ctx->ref_status[pick]) pick = i;
  }
  // When nothing is free, the buffer after the reference is overwritten. With two or more buffers
  // the engine then still does not write into the picture it reads from.
  ctx->rec_idx = pick >= 0 ? pick : (ctx->ref_idx + 1) % std::max(n, 1);
}

// --- Input set-up -------------------------------------------------------

int set_isp_info(h264Context* ctx) {
  const VencInputBuffer& in = ctx->input;
  // Works on a copy, so the crop and format of one frame do not carry over to the next.
  IspSettings s = ctx->isp_param;
  s.ic_version = ctx->ic_version;
  s.pixel_format = in.bColorFormatOverride ? in.eColorFormat : ctx->base.eInputFormat;
  int src_w = static_cast<int>(ctx->base.nInputWidth), src_h = static_cast<int>(ctx->base.nInputHeight);
  // A stride of 0 means that the lines are packed at the input width.
  int stride = static_cast<int>(ctx->base.nStride ? ctx->base.nStride : ctx->base.nInputWidth);
  uint32_t y = in.pAddrPhyY, c = in.pAddrPhyC;
  // The third plane of planar formats follows a quarter-size second one: 960 * 540 = 518400 bytes
  // after it for 1920x1080.
  uint32_t c2 = c + static_cast<uint32_t>(stride / 2 * (src_h / 2));
  s.crop_left_rem = s.crop_top_rem = 0;
  const VencCropInfo& k = in.sCropInfo;
  // A crop that covers the whole source is treated as none, which also skips the size rounding
  // below.
  bool crop = in.bEnableCorp && !(k.nLeft == 0 && k.nTop == 0 && k.nWidth == src_w && k.nHeight == src_h);
  if (crop) {
    if (k.nLeft < 0 || k.nTop < 0 || k.nWidth < 32 || k.nHeight < 32 || k.nLeft + k.nWidth > src_w ||
        k.nTop + k.nHeight > src_h) {
      loge("crop param error! crop_start=[%d,%d],crop_size=[%d,%d],src_sizet=[%d,%d]", k.nLeft, k.nTop,
           k.nWidth, k.nHeight, src_w, src_h);
      return 3;
    }
    // The address can only move in steps of 16 columns and 8 rows, and the rest is passed on as a
    // remainder. A crop at 100,50 starts at 96,48 with remainders 4 and 2; at stride 1920 luma
    // moves by 48 * 1920 + 96 = 92256 bytes.
    int L = k.nLeft / 16 * 16, T = k.nTop / 8 * 8;
    s.crop_left_rem = k.nLeft - L;
    s.crop_top_rem = k.nTop - T;
    y += static_cast<uint32_t>(T * stride + L);
    switch (s.pixel_format) {
      case VENC_PIXEL_YUV420SP:
      case VENC_PIXEL_YVU420SP:
        c += static_cast<uint32_t>(stride * (T / 2) + L);
        break;
      case VENC_PIXEL_YUV422SP:
      case VENC_PIXEL_YVU422SP:
        // 4:2:2 keeps a chroma line for every luma line.
        c += static_cast<uint32_t>(stride * T + L);
        break;
      case VENC_PIXEL_YUV420P:
      case VENC_PIXEL_YVU420P:
        // Planar chroma has half the stride, half the rows and half the columns, so the left
        // offset is halved too, unlike in the interleaved formats.
        c += static_cast<uint32_t>(stride / 2 * (T / 2) + L / 2);
        c2 += static_cast<uint32_t>(stride / 2 * (T / 2) + L / 2);
        break;
      default:
        loge("this colorFormat can't allocate the correct phyAddress of chroma");
        break;
    }
    // The cropped size is cut to whole 8x8 blocks, so a width of 1285 becomes 1280.
    src_w = k.nWidth / 8 * 8;
    src_h = k.nHeight / 8 * 8;
  }
  s.src_width = src_w;
  s.src_height = src_h;
  s.dst_width = ctx->out_width;
  s.dst_height = ctx->out_height;
  s.stride = stride;
  s.rotation = ctx->rotage / 90;
  s.src_y = y;
  s.src_c = c;
  s.src_c2 = c2;
  s.option_word = static_cast<uint32_t>(ctx->isp_word);
  if (ctx->reg_generation == 0) {
    SetIspRegister_old_version(ctx->isp, &s);
  } else {
    SetIspRegister(ctx->isp, &s);
  }
  return 0;
}

// --- QP -----------------------------------------------------------------

int layer_offset(const h264Context* ctx) {
  int d = ctx->gop_index - ctx->pskip_in_gop;
  switch (ctx->TemporalSVC) {
    case 2: return d % 2 ? 4 : 0;
    case 3: return d % 4 == 0 ? 0 : (d % 2 ? 5 : 4);
    case 4: return d % 8 == 0 ? 0 : d % 2 ? 6 : d % 4 ? 5 : 4;
    default: return 0;
  }
}

void refresh_rc_inputs(h264Context* ctx) {
  H264Rc& rc = ctx->rc;
  int fps = fps_of(ctx);
  rc.bit_rate = static_cast<float>(ctx->bitRate);
  rc.frame_rate = static_cast<float>(fps);
  // Here the controller works on one GOP as its unit of time. At 4000000 bits, 25 frames per
  // second and idr 50 it sees 8000000 bits and a rate of 50, which leaves the share of a frame at
  // 160000 bits.
  if (!ctx->is_ipc_case && ctx->idr > 0 && ctx->idr != fps) {
    rc.bit_rate = static_cast<float>(static_cast<double>(ctx->bitRate) * ctx->idr / fps);
    rc.frame_rate = static_cast<float>(ctx->idr);
  }
  rc.width = ctx->out_width;
  rc.height = ctx->out_height;
  rc.slice_type = ctx->slice_type;
  rc.enable = fixed_qp(ctx) ? 0 : 1;
  rc.cur_qp = ctx->cur_qp;
  rc.min_qp = ctx->qp_min;
  rc.max_qp = ctx->qp_max;
  rc.ddquant = 2;
  rc.iqp_reduce = ctx->iqp_reduce;
  rc.pskip_on = ctx->pskip_on;
  rc.frame_counter = static_cast<int>(ctx->frame_counter);
  rc.qp_offset = ctx->qp_offset;
  rc.vbr = ctx->rc_mode == 1;
  rc.ipc = ctx->is_ipc_case;
  // Comes last because it scales the rate worked out above and reads settings from the context.
  rc.bit_rate = h264VbrScaledBitRate(ctx, rc.bit_rate);
  // A coded frame ends a run of inserted CABAC skip frames.
  ctx->cabac_cache_len = 0;
  ctx->cabac_cache_uses = 0;
}

// The frame QP stays within the configured range whatever path chose it
// (the camera case's fixed I-frame QP, a re-encode's raise, a dropped super
// frame's step): a rate the content cannot reach must not take the stream
// outside what its user allowed. Fixed QP keeps its own values.
int hold_qp(const h264Context* ctx, int q) {
  q = std::clamp(q, 0, 51);
  if (fixed_qp(ctx)) return q;
  // If qp_min exceeds qp_max, the minimum wins: 30 and 20 hold the QP at 30. This also keeps the
  // bounds of std::clamp in order, which it requires.
  const int lo = std::clamp(ctx->qp_min, 0, 51);
  return std::clamp(q, lo, std::clamp(ctx->qp_max, lo, 51));
}

int h264GetQP(h264Context* ctx) {
  h264SceneBeforeQp(ctx);
  int qp;
  // After a discarded super frame the next one starts one step above the QP that was too generous.
  // The rate controller still runs so that it sees this frame, but its answer is not used.
  if (ctx->prev_discarded) {
    qp = std::min(ctx->prev_qp + 1, 51);
    ctx->prev_discarded = 0;
    refresh_rc_inputs(ctx);
    if (!fixed_qp(ctx)) h264RcFrameQp(&ctx->rc);
  } else if (fixed_qp(ctx)) {
    qp = (ctx->slice_type == 2 ? ctx->fix_qp_i : ctx->fix_qp_p) + layer_offset(ctx);
    refresh_rc_inputs(ctx);
  } else {
    refresh_rc_inputs(ctx);
    qp = h264RcFrameQp(&ctx->rc);
  }
  // The scene adjustment may move the QP in either direction, so the configured range is applied
  // after it.
  return hold_qp(ctx, h264SceneAdjustQp(ctx, std::clamp(qp, 0, 51)));
}

// --- Engine run ---------------------------------------------------------

uint32_t ctrl_word(h264Context* ctx) {
  uint32_t c = 0;
  if (ctx->slice_type == 0) c |= H264_CTRL_P;
  if (ctx->frame_type == 18) c |= H264_CTRL_IDR;
  if (ctx->cabac) c |= H264_CTRL_CABAC;
  if (ctx->profile == 66) c |= H264_CTRL_BASELINE;
  c |= (static_cast<uint32_t>(ctx->cabac_init_idc) & 3u) << H264_CTRL_INIT_IDC_SHIFT;
  c |= (static_cast<uint32_t>(ctx->disable_deblocking_filter_idc) & 3u) << H264_CTRL_DBLK_SHIFT;
  c |= (static_cast<uint32_t>(ctx->slice_alpha_c0_offset_div2) & 0xFu) << H264_CTRL_ALPHA_SHIFT;
  c |= (static_cast<uint32_t>(ctx->slice_beta_offset_div2) & 0xFu) << H264_CTRL_BETA_SHIFT;
  c |= (static_cast<uint32_t>(ctx->nal_ref_idc) & 3u) << H264_CTRL_NAL_REF_SHIFT;
  return c;
}

bool plain_structure(const h264Context* ctx) {
  return !ctx->lt && ctx->virtual_period == 0 && !ctx->adv_ref && ctx->SkipFrame == 0;
}

void program_frame(h264Context* ctx, uint32_t wo, int free_size) {
  // The scene analysis sets up its own buffers and adds its enables
  // (QP map, regions) to the control word.
  wr(ctx, H264_REG_CTRL, ctrl_word(ctx) | h264SceneProgramFrame(ctx));
  // Capped at 255 because the field has eight bits; a larger value would run into moving_th at bit
  // 24. Structures with special references get 0 here.
  int slice_rows = plain_structure(ctx) && ctx->slice_height > 0 ? std::min(ctx->slice_height, 255) : 0;
  wr(ctx, H264_REG_QP,
     (static_cast<uint32_t>(ctx->cur_qp) & 0x3Fu) | (static_cast<uint32_t>(ctx->chroma_qp_index_offset) & 0x1Fu) << 8 |
         static_cast<uint32_t>(slice_rows) << 16 | (static_cast<uint32_t>(ctx->moving_th) & 0xFFu) << 24);
  // The active reference count is stored minus one, so a single reference is written as 0.
  wr(ctx, H264_REG_HDR,
     (static_cast<uint32_t>(ctx->frame_num) & 0xFFFFu) | (static_cast<uint32_t>(ctx->poc_top) & 0xFFu) << 16 |
         (static_cast<uint32_t>(ctx->idr_pic_id) & 1u) << 24 |
         (static_cast<uint32_t>(ctx->active_ref_l0 - 1) & 0xFu) << 28);
  wr(ctx, H264_REG_SEQ,
     static_cast<uint32_t>(ctx->log2_max_frame_num) | static_cast<uint32_t>(ctx->log2_max_poc_lsb) << 8 |
         26u << 16 | (static_cast<uint32_t>(ctx->ref_l0_default - 1) & 0x1Fu) << 24 |
         (ctx->profile == 100 && ctx->transform8x8 ? H264_SEQ_TRANSFORM_8X8 : 0u));
  PicAddr rec = ref_picture(ctx, ctx->rec_idx), ref = ref_picture(ctx, ctx->ref_idx);
  wr(ctx, H264_REG_REC_Y, rec.y);
  wr(ctx, H264_REG_REC_C, rec.c);
  wr(ctx, H264_REG_REF_Y, ctx->slice_type == 0 ? ref.y : 0);
  wr(ctx, H264_REG_REF_C, ctx->slice_type == 0 ? ref.c : 0);
  wr(ctx, H264_REG_PIC_STRIDE, static_cast<uint32_t>(align(ctx->width16, 32)));
  // The engine counts stream positions in bits, so byte offset 4096 is written as 32768. The end
  // lies free_size bytes further on, which keeps the output off frames still queued.
  wr(ctx, H264_REG_STREAM_START, wo * 8);
  wr(ctx, H264_REG_STREAM_END, (wo + static_cast<uint32_t>(free_size)) * 8);
}

enum class RunResult { Done, Overflow, Failed };

// Runs one attempt. The bit writer window is set first, then the prefix NAL unit and slice header
// go in at wo, and the engine appends the slice data after them, so this order must stay. The
// length is the end position in bytes minus wo and thus includes the headers.
RunResult run_engine(h264Context* ctx, uint32_t wo, int free_size, uint32_t* length) {
  h264SetBitWriterWindow(ctx, wo);
  program_frame(ctx, wo, free_size);
  if (ctx->TemporalSVC) h264WritePrefixNal(ctx);
  h264WriteSliceHeader(ctx, 0);
  wr(ctx, H264_REG_START, H264_START_ENCODE);
  if (ctx->veOps->veWaitInterrupt(ctx->veCtx) != 0) {
    loge("h264 encoder wait interrupt overtime");
    return RunResult::Failed;
  }
  uint32_t st = rd(ctx, H264_REG_STATUS);
  if (st & H264_STATUS_ERROR) {
    loge("the engine refused the frame programming, status 0x%x", st);
    return RunResult::Failed;
  }
  // A macroblock overflow is only logged, while H264_STATUS_OVERFLOW below makes the caller try
  // again. Length and sums are read in both cases.
  if (st & H264_STATUS_MB_OVERFLOW) loge("encoder mblevel encode overflow");
  *length = rd(ctx, BW_REG_POS) / 8 - wo;
  ctx->mad_sum = rd(ctx, H264_REG_MAD_SUM);
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
  ctx->sse_sum = rd(ctx, H264_REG_SSE_LO) | static_cast<uint64_t>(rd(ctx, H264_REG_SSE_HI)) << 32;
  return (st & H264_STATUS_OVERFLOW) ? RunResult::Overflow : RunResult::Done;
}

// While gap filling is on, timestamps follow the frame grid instead of the input, so coded frames
// line up with inserted ones. With last_pts 80000 and 40000 per frame the result is 120000. The
// first frame sets the origin with its own time.
int64_t output_pts(h264Context* ctx, int extra_intervals) {
  if ((ctx->pskip_on || ctx->null_frame_on) && ctx->frame_counter > 0)
    return ctx->last_pts + interval_us(ctx) * (1 + extra_intervals);
  return ctx->input.nPts;
}

int queue_frame(h264Context* ctx, uint32_t offset, uint32_t length, int64_t pts, uint32_t flags, int qp) {
  StreamInfo info{};
  info.nStreamOffset = offset;
  info.nStreamLength = length;
  info.nPts = pts;
  info.nFlag = flags;
  ctx->qp_total += qp;
  info.frameInfo[0] = qp;
  // The average QP so far, rounded to nearest. For the third frame with a total of 92 it is (92 +
  // 1) / 3 = 31.
  info.frameInfo[1] = static_cast<int32_t>((ctx->qp_total + (ctx->frame_counter + 1) / 2) / (ctx->frame_counter + 1));
  info.frameInfo[2] = ctx->gop_count;
  info.frameInfo[3] = ctx->gop_index;
  info.frameInfo[4] = static_cast<int32_t>(ctx->frame_counter);
  return BitStreamAddOneBitstream(ctx->pBSMamager, &info);
}

// Super-frame rules; true when the frame is to be re-encoded (level set).
bool super_frame_rencode(h264Context* ctx, uint32_t length) {
  // The test of rencode limits this rule to one repeat per frame and keeps it off frames already
  // repeated after an overflow.
  if (ctx->super_mode != 2 || ctx->rencode) return false;
  const bool i = ctx->slice_type == 2;
  const int64_t limit = (i ? ctx->super_max_i_bits : ctx->super_max_p_bits) / 8;
  if (limit <= 0 || static_cast<int64_t>(length) < limit) return false;
  if (i) {
    // The level is added to the QP. With a limit of 100000 bytes, 150000 gives 1, 250000 gives 2
    // and 400000 gives 3.
    ctx->rencode_level = length < 2 * limit ? 1 : length < 4 * limit ? 2 : 3;
    logd("No. %d frame, I, nStreamLength(bits): %d, nRencodelevel: %d", static_cast<int>(ctx->frame_counter),
         static_cast<int>(length * 8), ctx->rencode_level);
  } else {
    // P frames are measured against the average frame. At 4000000 bits and 25 frames per second
    // that is 20000 bytes, so a frame of 65000 bytes gives level 3.
    int per_frame = std::max(1, ctx->bitRate / fps_of(ctx) / 8);
    ctx->rencode_level = std::max(1, static_cast<int>(length) / per_frame);
    logd("No. %d frame, P, nStreamLength(bits): %d, nRencodelevel: %d", static_cast<int>(ctx->frame_counter),
         static_cast<int>(length * 8), ctx->rencode_level);
  }
  return true;
}

bool super_frame_discard(h264Context* ctx, uint32_t length) {
  // The first frame of the stream is kept whatever its size, since nothing after it could be
  // decoded without it.
  if (ctx->super_mode != 1 || ctx->frame_counter == 0) return false;
  const bool i = ctx->slice_type == 2;
  const int64_t limit = (i ? ctx->super_max_i_bits : ctx->super_max_p_bits) / 8;
  if (limit <= 0 || static_cast<int64_t>(length) < limit) return false;
  if (i) {
    logw("I, stream_info.nStreamLength(bits): %d", static_cast<int>(length * 8));
  } else {
    logw("p, stream_info.nStreamLength(bits):%d, nMaxPFrameBits:%d", static_cast<int>(length * 8),
         ctx->super_max_p_bits);
  }
  return true;
}

// Codes the frame with up to three attempts. 0: queued (or discarded, see
// *dropped), 9: dropped after overflows, 3: bad crop, -1: engine failure.
int h264EncFrame(h264Context* ctx, bool* dropped) {
  *dropped = false;
  ctx->rencode = 0;
  ctx->rencode_level = 0;
  ctx->attempts_left = kAttempts;
  ctx->overflow_count = 0;
  // Each repeat raises the QP from this first value and not from the last attempt. Starting at 30,
  // overflows lead to 33 and then 36 if the range allows, and a third one drops the frame.
  const int base_qp = ctx->cur_qp;
  for (;;) {
    if (ctx->rencode) {
      ctx->veOps->veDisableEncoder(ctx->veCtx);
      ctx->veOps->veReset(ctx->veCtx);
      ctx->veOps->veEnableEncoder(ctx->veCtx);
      ctx->cur_qp = hold_qp(ctx, base_qp + ctx->rencode_level);
    }
    int ret = set_isp_info(ctx);
    if (ret != 0) return ret;
    // Nothing is queued by a failed attempt, so the next one starts at the same offset and writes
    // over it.
    const uint32_t wo = static_cast<uint32_t>(BitStreamWriteOffset(ctx->pBSMamager));
    const int free_size = BitStreamFreeBufferSize(ctx->pBSMamager);
    // Kept so that a run whose output is not used can put the value back before the retry or
    // return.
    const int pic_id = ctx->idr_pic_id;
    uint32_t length = 0;
    RunResult r = run_engine(ctx, wo, free_size, &length);
    if (r == RunResult::Failed) {
      ctx->idr_pic_id = pic_id;
      return -1;
    }
    if (r == RunResult::Overflow) {
      ctx->idr_pic_id = pic_id;
      loge("encoder size is [%d] large than valid size[%d]", static_cast<int>(length), free_size);
      ++ctx->overflow_count;
      if (ctx->drop_overflow || ctx->overflow_count >= kAttempts) {
        ctx->ref_status[ctx->rec_idx] = ctx->ref_frame_num[ctx->rec_idx] = -1;  // overwritten
        return 9;
      }
      ctx->rencode = 1;
      ctx->rencode_level = ctx->overflow_count == 1 ? 3 : 6;
      --ctx->attempts_left;
      continue;
    }
    ctx->frame_bits = static_cast<int>(length * 8);
    if (ctx->is_ipc_case && ctx->slice_type == 2 && !ctx->rencode) h264SceneIpcIFrame(ctx, length);
    // Needs an attempt in reserve, because the frame is coded again from the start.
    if (ctx->attempts_left > 1 && super_frame_rencode(ctx, length)) {
      ctx->idr_pic_id = pic_id;
      ctx->rencode = 1;
      --ctx->attempts_left;
      continue;
    }
    if (super_frame_discard(ctx, length)) {
      ctx->idr_pic_id = pic_id;
      ctx->prev_discarded = 1;
      ctx->prev_qp = ctx->cur_qp;
      ctx->ref_status[ctx->rec_idx] = -1;  // its picture was overwritten
      ctx->ref_frame_num[ctx->rec_idx] = -1;
      *dropped = true;
      return 0;
    }
    // Bit 0 tells the reader of the stream that this is an IDR frame.
    uint32_t flags = ctx->input.nFlag | (ctx->frame_type == 18 ? 1u : 0u);
    const int64_t pts = output_pts(ctx, 0);
    if (queue_frame(ctx, wo, length, pts, flags, ctx->cur_qp) != 0) {
      loge("add one bitstream error");
      return -1;
    }
    ctx->save_stream.write(BitStreamBaseAddress(ctx->pBSMamager),
                           static_cast<uint32_t>(BitStreamBufferSize(ctx->pBSMamager)), wo, length);
    h264UpdatProcInfo(ctx, ctx->frame_bits, pts);
    // Buffers are released before the new picture is recorded; the other way round, a mask that
    // includes rec_idx would wipe the new entry.
    for (int i = 0; i < buffers(ctx); ++i) {
      if (ctx->release_mask & (1 << i)) ctx->ref_status[i] = ctx->ref_frame_num[i] = -1;
    }
    ctx->ref_status[ctx->rec_idx] = coded_index(ctx);
    // A frame that is not a reference gets no frame_num, so named_reference cannot pick it.
    ctx->ref_frame_num[ctx->rec_idx] = ctx->nal_ref_idc ? ctx->frame_num : -1;
    if (ctx->nal_ref_idc) ctx->last_ref_frame_num = ctx->frame_num;
    if (ctx->slice_type == 2) {
      ctx->last_i_bits = ctx->frame_bits;
      ctx->last_i_qp = ctx->cur_qp;
    } else {
      ctx->last_p_bits = ctx->frame_bits;
      ctx->last_p_qp = ctx->cur_qp;
    }
    ctx->prev_qp = ctx->cur_qp;
    h264SceneAfterFrame(ctx);
    return 0;
  }
}

// --- Gap filling --------------------------------------------------------

int missing_frames(h264Context* ctx) {
  if (ctx->frame_counter == 0) return 0;
  const double iv = static_cast<double>(interval_us(ctx));
  double gap = static_cast<double>(ctx->input.nPts - ctx->last_pts) - iv;
  if (gap <= 0) return 0;
  double q = gap / iv;
  int n = static_cast<int>(std::floor(q));
  if (q - n >= 0.8 - 1e-9) ++n;
  return n;
}

void update_poc(h264Context* ctx) {
  // Two per frame since the last IDR frame. Inserted P-skip frames advance frame_counter and so
  // count as well.
  ctx->poc_top = static_cast<int>(2 * (ctx->frame_counter - ctx->idr_counter));
}

int insert_null_frames(h264Context* ctx) {
  int missing = missing_frames(ctx);
  if (ctx->pic_coding_mode != 0) return 0;
  // When nothing is inserted the coded frame still keeps its place in time.
  struct KeepTime {
    h264Context* c;
    int64_t span;
    bool inserted = false;
    ~KeepTime() {
      if (!inserted) c->last_pts += span;
    }
  } keep{ctx, missing * interval_us(ctx)};
  const int fps = fps_of(ctx);
  if (ctx->null_reset_state) {
    int64_t d = ctx->input.nPts - ctx->last_pts;
    int src_fps = ctx->srcFrameRate / 1000;
    if (src_fps < 1) {
      loge("the src_frame_rate is error: %d", src_fps);
      return 0;
    }
    int64_t iv = 1000000 / src_fps;
    logd("h264_null_frm_chking:%d-%lld-%lld-%lld-%lld-%d", missing, static_cast<long long>(ctx->input.nPts),
         static_cast<long long>(ctx->last_pts), static_cast<long long>(d), static_cast<long long>(iv),
         ctx->null_normal_run);
    // The input counts as steady within a quarter of the source interval: 30000 to 50000 at 25
    // frames per second. Inserting resumes after more than five seconds of such frames in a row,
    // and one outlier restarts the count.
    if (d * 4 >= iv * 3 && d * 4 <= iv * 5) {
      if (++ctx->null_normal_run > 5 * src_fps) {
        logd("h264_null_frm_back_to_normal:%d-%d-%d-%d", missing, ctx->null_normal_run, src_fps, fps);
        ctx->null_reset_state = 0;
        ctx->null_normal_run = 0;
      }
    } else {
      ctx->null_normal_run = 0;
    }
    return 0;
  }
  if (missing > kNullResetMissing) {
    logd("h264_null_frm_inst:%d-%lld-%lld-%lld-%lld-%d-%d", missing, static_cast<long long>(ctx->input.nPts),
         static_cast<long long>(ctx->last_pts), static_cast<long long>(interval_us(ctx)),
         static_cast<long long>(ctx->first_pts), fps, BitStreamFrameNum(ctx->pBSMamager));
    int capacity = ctx->pBSMamager->nBSListQ.nMaxFrameNum;
    int waiting = BitStreamFrameNum(ctx->pBSMamager);
    // The queue must have entries for the missing frames, those waiting and five seconds more.
    // With 20 missing, 5 waiting and 25 frames per second that is 150; below it inserting stops
    // until the input is steady again.
    if (capacity < 5 * fps + missing + waiting) {
      logd("h24_null_frm_rst:%d-%lld-%d-%d-%d-%d", missing, static_cast<long long>(ctx->input.nPts), capacity, fps,
           waiting, missing);
      ctx->null_reset_state = 1;
      ctx->null_normal_run = 0;
      return 0;
    }
  }
  // The loop moves last_pts itself, so the destructor must not add the span again.
  keep.inserted = true;
  for (int i = 0; i < missing; ++i) {
    ctx->last_pts += interval_us(ctx);
    uint32_t wo = static_cast<uint32_t>(BitStreamWriteOffset(ctx->pBSMamager));
    // The length stays 0: an empty frame takes a queue entry and a timestamp but no stream space.
    StreamInfo info{};
    info.nStreamOffset = wo;
    info.nPts = ctx->last_pts;
    info.frameInfo[0] = ctx->cur_qp;
    if (BitStreamAddOneBitstream(ctx->pBSMamager, &info) != 0) {
      loge("add skip frame error");
      return -1;
    }
  }
  return 0;
}

int insert_pskip_frames(h264Context* ctx) {
  int missing = missing_frames(ctx);
  if (missing <= 0 || ctx->pic_coding_mode != 0) return 0;
  if (ctx->SkipFrame && ctx->gop_index % 2 == 0 && ctx->pskip_in_gop == 0) return 0;
  const bool idr_pending = ctx->gop_index == 0;
  // Frames inserted ahead of an IDR frame belong to the GOP that is ending, so they are numbered
  // from idr on. The wrap after the loop returns the index to 0, even if nothing was inserted, and
  // the IDR frame follows.
  if (idr_pending && ctx->idr > 0) ctx->gop_index = ctx->idr;
  ctx->frame_type = 0;
  ctx->slice_type = 0;
  for (int i = 0; i < missing; ++i) {
    update_poc(ctx);
    int free_size = BitStreamFreeBufferSize(ctx->pBSMamager);
    H264FrameOut f = _PskipFrameEncode(ctx, free_size);
    if (f.length == 0) {
      loge("encoder size is error[%d][%d]", free_size, static_cast<int>(f.offset));
      break;  // nothing was written over queued frames; the frame is dropped
    }
    ctx->last_pts += interval_us(ctx);
    StreamInfo info{};
    info.nStreamOffset = f.offset;
    info.nStreamLength = f.length;
    info.nPts = ctx->last_pts;
    info.nFlag = ctx->input.nFlag;
    ctx->qp_total += ctx->cur_qp;
    info.frameInfo[0] = ctx->cur_qp;
    info.frameInfo[1] =
        static_cast<int32_t>((ctx->qp_total + (ctx->frame_counter + 1) / 2) / (ctx->frame_counter + 1));
    info.frameInfo[2] = ctx->gop_count;
    info.frameInfo[3] = ctx->gop_index;
    info.frameInfo[4] = static_cast<int32_t>(ctx->frame_counter);
    if (BitStreamAddOneBitstream(ctx->pBSMamager, &info) != 0) {
      loge("add skip frame error");
      return -1;
    }
    // Both counters move together, so coded_index stays the same and the reference choice is not
    // shifted by inserted frames.
    ++ctx->gop_index;
    ++ctx->pskip_in_gop;
    ++ctx->frame_counter;
  }
  if (ctx->idr > 0 && ctx->gop_index >= ctx->idr) {
    ctx->gop_index = 0;
    ++ctx->gop_count;
  }
  return 0;
}

// --- Encode operation -----------------------------------------------------

bool space_ok(h264Context* ctx) {
  // Without a configured maximum a frame is assumed to need half a byte per pixel: 1036800 bytes
  // for 1920x1080.
  int need = ctx->maxFrameLen > 0 ? ctx->maxFrameLen : ctx->out_width * ctx->out_height / 2;
  need = std::max(need, kHeaderRoom);
  int free_size = BitStreamFreeBufferSize(ctx->pBSMamager);
  int total_kb = BitStreamBufferSize(ctx->pBSMamager) / 1024;
  if (free_size < need) {
    // Only the first refusal of a run is logged; the total is reported once there is room again.
    if (ctx->vbv_full_count == 0) logw("BitStreamFreeBufferSize %d is too small, total[%d]KB", free_size, total_kb);
    ++ctx->vbv_full_count;
    return false;
  }
  if (ctx->vbv_full_count > 0) {
    logw("BitStreamFreeBufferSize %d is enough now, vbvFull [%d]times, total[%d]KB", free_size, ctx->vbv_full_count,
         total_kb);
    ctx->vbv_full_count = 0;
  }
  return true;
}

// Fills in a missing bit rate and maximum QP before the controller first reads them. The rate
// follows the output height after rotation, for example 6291456 for 1080 lines and 4194304 for
// 720.
void first_frame_defaults(h264Context* ctx) {
  if (ctx->bitRate < 1) {
    int h = ctx->out_height;
    ctx->bitRate = h > 2159 ? 10485760 : h > 1079 ? 6291456 : h > 719 ? 4194304 : h < 480 ? 1048576 : 2097152;
    logw("the set bit_rate is 0, use the encoder default bitRate:%d", ctx->bitRate);
  }
  if (ctx->qp_max == 0) {
    ctx->qp_max = 51;
    logw("the set qpMax is 0, please check, use default 51");
  }
  refresh_rc_inputs(ctx);
  ctx->rc.first_frame = 1;
  if (!fixed_qp(ctx)) ctx->cur_qp = h264RcInitSeq(&ctx->rc);
}

void after_frame(h264Context* ctx) {
  // The controller learns the real size of the frame here, while slice_type and cur_qp still
  // describe it.
  if (!fixed_qp(ctx)) {
    ctx->rc.mad_sum = ctx->mad_sum;
    ctx->rc.last_qp = ctx->cur_qp;
    if (ctx->slice_type == 0) ctx->rc.last_p_qp = ctx->cur_qp;
    h264RcUpdate(&ctx->rc, ctx->frame_bits);
  }
  // frame_num counts reference pictures: a non-reference frame (odd frames
  // of a skip structure, the frame before a virtual I frame, the end of an
  // enhancement run) leaves it for the next frame.
  if (ctx->nal_ref_idc) ctx->frame_num = (ctx->frame_num + 1) % (1 << ctx->log2_max_frame_num);
  ++ctx->gop_index;
  // With idr at 0 the index does not wrap here, and later IDR frames come from force_idr.
  if (ctx->idr > 0 && ctx->gop_index >= ctx->idr) {
    ctx->gop_index = 0;
    ++ctx->gop_count;
  }
  ++ctx->frame_counter;
}

}  // namespace

// Returns 0 when the frame was queued or discarded as a super frame, 2 when the ring has too
// little room, 3 for a bad crop, 9 when overflows dropped it and -1 for other failures. Gap
// filling comes before the frame type is chosen because it can move gop_index, and the type must
// be known before POC, references and QP.
int H264EncEncodeVer2Impl(h264Context* ctx, VencInputBuffer* in) {
  if (ctx->status != 0) {
    if (ctx->status_errors % 30 == 0) loge("encoder status is error: %d", ctx->status);
    ++ctx->status_errors;
    return -1;
  }
  if (!space_ok(ctx)) return 2;
  if (ctx->pic_coding_mode != 0) {
    // Field coding is not built: refuse the frame rather than report a
    // frame that was never coded.
    loge("the encoder do not support the picEncmode:%d", ctx->pic_coding_mode);
    return -1;
  }
  if (ctx->frame_counter == 0) first_frame_defaults(ctx);
  ctx->input = *in;
  ctx->veOps->veReset(ctx->veCtx);
  ctx->veOps->veEnableEncoder(ctx->veCtx);
  // Switches the encoder off on each return below, including the error paths.
  struct Disable {
    h264Context* c;
    ~Disable() { c->veOps->veDisableEncoder(c->veCtx); }
  } disable{ctx};

  if (ctx->null_frame_on && insert_null_frames(ctx) != 0) return -1;
  if (ctx->pskip_on && insert_pskip_frames(ctx) != 0) return -1;
  // Inserted frames took space the first check granted: the coded frame
  // waits (the caller retries it) rather than start in too little room.
  if (ctx->pskip_on && !space_ok(ctx)) return 2;
  if (ctx->frame_counter == 0) ctx->first_pts = in->nPts;

  // The exchange takes the request and clears it in one step, so a request set from another thread
  // is neither lost nor served twice.
  if (ctx->force_idr.exchange(0) != 0 && ctx->gop_index != 0) ctx->gop_index = 0;
  ctx->frame_type = ctx->gop_index == 0 ? 18 : 0;
  ctx->slice_type = ctx->frame_type == 18 ? 2 : 0;
  // idr_counter has to be set before update_poc runs, so that the IDR frame gets POC 0.
  if (ctx->frame_type == 18) {
    ctx->frame_num = 0;
    ctx->idr_counter = ctx->frame_counter;
    ctx->pskip_in_gop = 0;
    ctx->last_i_index = 0;
  }
  if (ctx->save_stream.frame_start(in->nPts, ctx->first_pts, ctx->frame_type == 18, ctx->header, ctx->header_len) !=
      0)
    return -1;
  if (h264SceneFrameStart(ctx) != 0) return -1;
  update_poc(ctx);
  h264DecideRefFlags(ctx);
  choose_references(ctx);
  ctx->cur_qp = h264GetQP(ctx);

  bool dropped = false;
  int ret;
  {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ret = h264EncFrame(ctx, &dropped);
  }
  if (ret == 9 || ret == 3) return ret;
  if (ret != 0) return -1;
  // A discarded frame still moves last_pts, so it does not count as a gap. The failures above
  // leave it, and gap filling, when enabled, will cover their place. Skipping after_frame keeps
  // gop_index, so a discarded IDR frame is followed by another one.
  ctx->last_pts = in->nPts;
  if (dropped) return 0;
  after_frame(ctx);
  return 0;
}
