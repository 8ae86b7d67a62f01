// The H.265 encoder's per-channel context and the entry points its modules
// share: the device (h265_device.cpp), its memory (h265_memory.cpp), its
// parameters (h265_params.cpp), the header writer (h265_header.cpp), the
// GOP tables (h265_gop.cpp), the frame encoder (h265_frame.cpp), the rate
// control (h265_rc.cpp) and the motion analysis (h265_motion.h). Used
// only inside the H.265 device.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "venc/bitstream_manager.h"
#include "venc/venc_isp.h"
#include "venc/vencoder.h"
#include "../venc_proc_report.h"
#include "../venc_save_stream.h"
#include "h265_motion.h"

struct H265Capability {
  uint32_t ic_version;
  int caps[6];  // caps[0]: the engine accepts colour-space configuration
  int max_width;
  int max_height;
};

// Row of `ic`, or null.
const H265Capability* h265FindCapability(uint32_t ic);

constexpr int kH265MaxGopEntries = 65;
constexpr int kH265MaxGopSize = 63;

// Host bit writer over a fixed buffer; it never writes past the end (a
// full buffer sets `overflow` and drops the rest).
struct H265BitWriter {
  uint8_t* buf = nullptr;
  int cap = 0;
  int bytes = 0;     // whole bytes written
  int bits = 0;      // bits of the partial byte (0..7)
  uint8_t cur = 0;   // the partial byte
  int zeros = 0;     // zero bytes just completed (emulation prevention)
  bool overflow = false;
};

// Sizes and state of the frame in progress that the header writer reads.
struct H265FrameState {
  int position = 0;   // GOP position of the frame
  int type = 18;      // 1 P, 2 I, 18 IDR
  int poc = 0;
  int qp = 28;
};

// Rate-control state.
struct H265Rc {
  int R = 0;           // rate-control GOP length
  int G = 1;
  int64_t win_start = 0;
  int win_len = 80;
  int win_len_init = 80;
  int64_t win_spent = 0;
  double frame_target = 0;  // bits per frame
  int target_rate = 0, last_target_rate = -1;
  int64_t budget = 256;
  int64_t gop_used = 0;
  double bpp = 0;
  std::vector<int> weight;
  int weight_sum = 0;
  int last_weight = 3;
  std::vector<int64_t> target, bits;
  std::vector<int> qp_chosen, qp_measured;
  double alpha = 3.2003, beta = -1.367;
  double alpha_step = 0.1, beta_step = 0.05;
  double last_level_lambda = 0, last_pic_lambda = 0;
  double lambda = 0, sqrt_lambda = 0, chroma_lambda = 0;
  int i_qp = 28, p_qp = 30, swing = 10;
  int hist_bits[3] = {}, hist_qp[3] = {28, 28, 28};
  int64_t engine_target = 0;
  bool started = false;
};

// Camera-case ("IPC") rate state: the I and P bit targets from the scene
// and motion classes, the correction over each intra period and the size
// check that asks for a re-encode.
struct H265Ipc {
  int scene = 0;                     // 0..2, from the last I frame's size
  int64_t i_target = 0, p_target = 0;  // bits
  int64_t prev_p_target = 0;         // the P target before the last change
  int64_t coded_p_target = 0;        // the P target the last P frame was coded for
  bool p_target_changed = false;     // since the previous P frame
  double gop_factor = 1.0;           // correction of the targets, over the intra periods so far
  double gop_step = 1.0;             // the last period's step of it
  int64_t gop_bits = 0;              // bits since the last correction
  int64_t period_i_bits = 0;         // bits of the period's I frame once coded (0: not yet)
  // P frames since the period's I frame (their bits and count), and the
  // mean P frame of the last whole period (-1: none yet).
  int64_t period_p_bits = 0;
  int period_p_frames = 0;
  double last_p_mean = -1;
  double ratio = 0;                  // the last size check's r when it asked for a re-encode
  int direction = 0;                 // +1 too large, -1 too small, 0 accepted
  int level = 0;                     // re-encode level, held by the engine target's miss
  // QP step of the asked re-encode: the level before that hold (within
  // +-6); the simulated engine aims at the frame QP, not at its target.
  int qp_step = 0;
  int first_qp = 0;                  // QP of the frame's first attempt
  uint32_t first_length = 0;         // and its bytes
  int reencodes = 0;
  int64_t engine_target = 0, prev_engine_target = 0;
  int intra_coef = 31;               // 24 on a nearly still picture
};

struct h265_ctx {
  std::mutex mutex_overlay;

  // Engine identity and access.
  uint32_t ic_version = 0;
  H265Capability cap{};
  MemOpsS* memops = nullptr;
  VeOpsS* veOps = nullptr;
  VeContext* veCtx = nullptr;
  void* top_regs = nullptr;
  void* enc_regs = nullptr;
  IspContext* isp = nullptr;
  IspSettings isp_param{};

  // Base configuration and derived sizes.
  VencInitConfig base{};
  bool in_h_mult16 = false, in_h_mult8 = false;
  int out_w = 0, out_h = 0, out_size = 0;
  int w8 = 0, h8 = 0, w16 = 0, h16 = 0, w32 = 0, h32 = 0;
  int coded_w = 0, coded_h = 0;
  int mb_cols = 0, mb_rows = 0, in_mb_cols = 0, in_mb_rows = 0;
  int mb_count = 0;
  int ctu_cols = 0, ctu_rows = 0;
  int c64 = 0, c128 = 0;  // CTU counts of the width rounded up to 64 and 128
  bool first_frame = true;

  // Coding tools.
  int max_tu_depth_intra = 1, max_tu_depth_inter = 1;
  int merge_cand = 5;
  int cabac_init_present = 1;
  int transform_skip = 1;
  int chroma_qp_offset = -4;
  uint16_t sao[2] = {1, 1};  // luma, chroma
  uint8_t dblk[3] = {};      // [0]: no deblocking-control syntax
  int constrained_intra = 0;
  int strong_smoothing = 1;
  int intraCoef[3] = {31, 30, 29};
  int intraCoef1 = 31, mergeCoef = 32, skipCoef = 31;
  int old_intra_coef[2] = {29, 30};

  // Stream parameters.
  int profile = 1;
  int level = 186;
  uint32_t timing[4] = {0, 900000, 27000000, 900000};

  // Rate parameters.
  int bit_rate = 2097152, bit_rate_copy = 2097152;
  int frame_rate = 30000, src_frame_rate = 30000;
  int maxFrameLen = 2097152;
  int vbv_size = 8388608;
  int qp_max = 45, qp_min = 10, init_qp = 28, i_offset = 2;
  int fixQp_flag = 0, fix_qp_i = 0, fix_qp_p = 0;
  int rc_mode = 0;
  int max_bit_rate = 0, movingTh = 0, quality = 0, enc_quality = 0;
  int set_mad_th = 0;
  uint8_t mad_thI[12] = {}, mad_thP[12] = {};
  int avbr_base_qp = 0, avbr_i_qp = 0;
  int super_mode = 0, super_max_i_bits = 0, super_max_p_bits = 0;
  H265Rc rc;

  // GOP parameters.
  int idr_period = 256, intra_period = 32, gop_size = 16;
  VencH265GopEntry gop[kH265MaxGopEntries] = {};
  VencH265GopEntry gop_backup[kH265MaxGopEntries] = {};
  VencH265GopStruct gop_given{};
  int gop_struct_set = 0;
  int eGopMode = 3;
  int virtual_i_period = 0;
  int mode4_period = 0;
  int ref_block_words[4] = {};
  int use_lt_ref_flag = 0;
  int update_lt_ref_id = 0;
  int max_dec_pic_buffering = 1;
  int ref_l0_default = 1, ref_l1_default = 1;
  int rps_in_sps = 1;
  int gop_pos = 0;
  int gop_cycles = 0;
  int idr_count = 0;
  int frames_since_idr = 0;
  int64_t frame_total = 0;

  // Feature switches.
  int smart_flag = 0, bin_flag = 0, bin_th = 0, shift_bit = 0;
  int no_smart_at_init = 0;
  int alter_flag = 0;
  VencAlterFrame alter_record{};
  int roi_flag = 0;
  VencRoiRegion roi[8] = {};
  uint8_t roi_set[280] = {};
  int filter3d_level = 0;
  int hpf_flag = 0, coef_shift = 3, coef_th = 5, contrast_th = 0, mad_th = 0;
  int intra4x4_flag = 1, intra4x4_mode_bit = 0;
  int intra_in_p_flag = 1, adaptive_intra_in_p_flag = 0, intra_in_p_saved = 1;
  int large_picture = 0;
  int enable_mv_info = 1;
  int ctu_info_on = 0;
  int mb_rc_on = 1;
  uint8_t qpmap_record[132] = {};
  int mb_sum_on = 0;
  VencMBInfo* mb_info_out = nullptr;
  uint32_t mb_info_cap = 0;  // records the caller's array holds (0: not said)
  int is_night_case = 0, is_ipc_case = 0, sensor_type = 0;
  int dark_th = 60, bright_th = 200;
  int null_frame_on = 0;
  int proc_enable = 0, proc_period = 1000, proc_bitrate_win = 1000, proc_framerate_win = 1000;
  unsigned proc_channel = 0;
  VencSaveStream save_stream;
  uint8_t gray_chroma = 0;
  int color_space = 0, color_conv = 0;
  int rotage_angle = 0;
  // Set by the parameter index from the caller's thread, taken by the
  // next encode; only the encode clears it.
  std::atomic<int> force_idr{0};
  int no_slice_header = 0;
  int isp_word = 0;
  int word18 = 0;
  int intra_refresh[2] = {};
  // Motion-search words of the smart function (index 1032): the switch
  // byte and two values, programmed with the smart words of every frame.
  uint8_t smart_search_on = 0;
  int32_t smart_search[2] = {};
  int timing_on = 0;
  int deflicker = 0;
  int vbv_full = 0;

  // VUI.
  int vui_flag = 0;
  int aspect_flag = 0, aspect_ratio_idc = 0, sar_width = 0, sar_height = 0;
  int signal_flag = 0, video_format = 5, full_range = 0, src_colour = 0, dst_colour = 0;
  int chroma_loc_flag = 0, chroma_loc[2] = {};
  int display_window_flag = 0, display_window[4] = {};
  int restriction_flag = 0, restriction[8] = {};

  // Buffers (engine memory from the memory operations).
  BitStreamManager* bs_manager = nullptr;
  std::vector<void*> pic_addr_vir, sub_pic_addr_vir, mv_addr_vir, filter3d_addr_vir;
  int pic_size = 0, pic_chroma_offset = 0, sub_pic_size = 0, tmv_len = 0, filter3d_len = 0;
  std::vector<uint8_t> mv_list, mv_list_bak;
  void* mb_rc_addr_vir = nullptr;
  int mb_rc_len = 0;
  void* mb_info_addr_vir = nullptr;
  void* dblk_addr_vir = nullptr;
  void* ctu_mode_ctrl_addr_vir = nullptr;
  int ctu_mode_ctrl_len = 0;
  void* ctu_info_output_addr_vir = nullptr;
  int ctu_info_len = 0;
  void* img_binary_addr_vir = nullptr;
  int img_bin_buf_len = 0;
  void* encPicAddrCVirGray = nullptr;
  uint8_t* pOverlayHeaderVir = nullptr;
  uint8_t* pOverlayBlkVir = nullptr;
  int overlay_blk_size = 0;
  uint8_t* pOverlayRowVir = nullptr;
  uint8_t header[256] = {};
  int header_len = 0;
  bool header_ok = false;
  uint8_t slice_header_data[256] = {};
  int slice_header_len = 0;

  // Reference slots.
  struct Slot {
    int poc = 0, status = 0, type = 0;
  };
  std::vector<Slot> ref_slots, rec_slots;
  int lt_slot = -1, st_slot = 0, rec_slot = 0;

  // Frame state.
  H265FrameState cur;
  VencInputBuffer input{};
  int64_t first_pts = 0, last_pts = 0, ref_pts = 0;
  int pending_null = 0;
  int null_suspended = 0, null_normal_run = 0;
  int frame_qp = 28, last_qp = 28;
  int64_t qp_sum = 0;
  int discarded = 0;
  int reencode = 0, reencode_level = 0, attempts = 0;
  int frame_bits = 0, last_p_bits = 0, last_p_qp = 30;
  int64_t ctu_qp_sum = 0;
  uint32_t mad_sum = 0;
  uint64_t sse_sum = 0;
  uint32_t status = 0;
  // Processing report and statistics.
  VencRateStats rate_stats;
  bool proc_active = false;  // a report was handed to the driver and not stopped
  char proc_text[2048] = {};
  VencMBSumInfo mb_sum{};
  double mb_sum_psnr = 0;
  // Encode timing (index 1037).
  int64_t t_start = 0, t_prev_start = 0;
  int64_t t_last = 0, t_interval = 0, t_sum = 0, t_int_sum = 0, t_max = 0, t_int_max = 0;
  int t_max_frame = 0, t_int_max_frame = 0;
  // Motion state.
  float move_percent = 0;
  int move_count = 0, vbr_motion = 0, vbr_level = 0;
  int moving_area = 0;
  int avbr_moving = 0, avbr_move_cnt = 0, avbr_still_cnt = 0;
  int last_avbr_qp = 0;
  int roi_boxes[8][4] = {};
  int roi_count = 0;

  // --- Motion analysis, smart regions and camera-case tuning
  // (h265_motion.cpp, h265_smart.cpp, h265_qpmap.cpp; the records are
  // declared in h265_motion.h). The smart regions also fill `roi_boxes`,
  // `roi_count` and `moving_area` above.
  H265CameraTuning cam;     // motion class, intra shares, mode decision
  H265SmartState smart;     // host maps and moving regions
  H265IpcQpMap ipc_qpmap;   // camera QP map

  // --- Camera case, AVBR map and the frame's engine words ---------------
  // (frame encoder and rate control)
  H265Ipc ipc;
  // Input MB rows given to the engine: derived from the input height at
  // every IDR (one row less where the picture's last row is partial).
  int in_mb_rows_enc = 0;
  // AVBR: the frame's QP map is on, or the map and the regions are off.
  int avbr_qpmap_on = 0, avbr_regions_off = 0;
};

// Bit writer and headers (h265_header.cpp).
void h265BwInit(H265BitWriter* bw, uint8_t* buf, int cap);
void h265PutBits(H265BitWriter* bw, bool ep, uint32_t value, int n);
void h265PutUe(H265BitWriter* bw, uint32_t v);
void h265PutSe(H265BitWriter* bw, int v);
int h265TrailingBits(H265BitWriter* bw);
int h265WriteVps(h265_ctx* ctx, H265BitWriter* bw);
int h265WriteSps(h265_ctx* ctx, H265BitWriter* bw);
int h265WritePps(h265_ctx* ctx, H265BitWriter* bw);
// Writes VPS, SPS and PPS into ctx->header; the total length.
int h265InitHeaderInfo(h265_ctx* ctx);
// Builds the slice NAL unit of the frame in ctx->slice_header_data; its
// length.
int h265BuildSliceHeader(h265_ctx* ctx);
// Builds the slice header and pushes it through the engine port: the byte
// count, 0 when slice headers are not written by the host, -1 on failure.
int h265WriteSliceHeader(h265_ctx* ctx);

// GOP tables (h265_gop.cpp).
void h265InitGop(h265_ctx* ctx, const VencH265GopStruct* given);
// Rewrites the built-in entries of the mode in place (POCs kept).
void h265BuildGopEntries(h265_ctx* ctx, bool fresh);
// Advances the GOP position after a coded frame.
void h265AdvanceGop(h265_ctx* ctx);
// Restarts at an IDR.
void h265StartIdr(h265_ctx* ctx);

// Parameters (h265_params.cpp).
int H265SetParameter(void* handle, int indexType, void* paramData);
int H265GetParameter(void* handle, int indexType, void* paramData);

// Memory and capability (h265_memory.cpp).
int h265CheckCapability(h265_ctx* ctx);
int h265InitMemory(h265_ctx* ctx);
void h265FreeMemory(h265_ctx* ctx);
uint32_t h265Phy(h265_ctx* ctx, void* p);
void* h265Palloc(h265_ctx* ctx, int size, int fill);
void h265Pfree(h265_ctx* ctx, void*& p);

// Rate control (h265_rc.cpp).
void H265InitRcGop(h265_ctx* ctx);
// True where the frame starts a rate-control GOP (a new budget).
bool h265RcGopStart(const h265_ctx* ctx);
int h265RcPictureQp(h265_ctx* ctx);
void h265RcUpdate(h265_ctx* ctx);
void h265RcWindow(h265_ctx* ctx);
int h265FirstFrameQp(int target_rate, int fps, int w8, int h8);
// Camera case: the scene class of an I frame's length; the I and P targets
// after the first attempt of an I frame and after the motion analysis of a
// P frame; the size check of an encoded frame (1: code it again, with the
// QP step in ctx->ipc.level and the engine target adjusted).
int h265IpcSceneClass(uint32_t length);
void h265IpcAllocI(h265_ctx* ctx, uint32_t length);
void h265IpcAllocP(h265_ctx* ctx);
// Camera case after a queued P frame: its bits count into the period's.
void h265IpcCountP(h265_ctx* ctx);
// Camera case after an I frame is queued: the P target from what its bits
// leave of the period.
void h265IpcAllocAfterI(h265_ctx* ctx);
int h265IpcSizeCheck(h265_ctx* ctx, uint32_t length);
// True where a P frame of `length` bytes is above its target's tolerance.
bool h265IpcTooLarge(const h265_ctx* ctx, uint32_t length);

// Motion analysis, smart regions and camera-case tuning: h265_motion.h.

// Frame encoding (h265_frame.cpp).
int H265EncEncode(void* handle, VencInputBuffer* in);
// Input MB rows the engine is given, from the input height.
int h265InputMbRows(const h265_ctx* ctx);
// The four de-flicker thresholds of the output's CTU columns (all 0 where
// de-flicker is off or the picture is too narrow).
void h265DeflickerThresholds(const h265_ctx* ctx, int th[4]);
// The alter-frame skip count of the current frame (0 without alter frame).
int h265AlterFrameSkip(const h265_ctx* ctx);
// Outputs of 3840 or more columns or 2160 or more rows, whose P frames
// take intra blocks only on pictures whose second capture value exceeds
// 100; whether the current picture's P frames may take them (off where
// the switch was off at the first frame).
bool h265WideOutput(const h265_ctx* ctx);
int h265IntraInPOfPicture(const h265_ctx* ctx);
// Intra coefficients of a large picture after an engine run of `us`
// microseconds: the four coefficients and whether 4x4 intra stays on.
void h265LargePictureCoefs(int64_t us, int coef[4], int* intra4x4);
// AVBR: the motion state after a frame and the frame's QP-map decision
// (false: the map and the regions are off and `qp` is the frame's QP).
void h265AvbrMotionState(h265_ctx* ctx);
bool h265AvbrQpMap(h265_ctx* ctx, int* qp);
