// The second-generation H.264 encoder's per-channel context and the entry
// points its modules share: the device (h264_device.cpp), its parameters
// (h264_params.cpp), its memory (h264_memory.cpp) and the header writer
// (h264_header.cpp). Used only inside the H.264 device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "venc/bitstream_manager.h"
#include "venc/venc_isp.h"
#include "venc/vencoder.h"
#include "../venc_proc_report.h"
#include "../venc_save_stream.h"

struct H264Capability {
  uint32_t ic_version;
  int csc;  // first capability word: colour-space conversion
  int caps[5];
  int max_width;
  int max_height;
};

// Row of `ic`, or null.
const H264Capability* h264FindCapability(uint32_t ic);

struct H264Vui {
  int vui_flag = 0;
  int aspect_flag = 0;
  int aspect_ratio_idc = 0;
  int sar_width = 0;
  int sar_height = 0;
  int video_signal_flag = 0;
  int video_format = 5;
  int full_range_flag = 0;
  int src_colour_primaries = 0;
  int dst_colour_primaries = 0;
  int timing_flag = 0;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  int fixed_frame_rate_flag = 0;
};

struct H264RoiRecord {
  int32_t enable, index, qp, mode, left, top, width, height;
};

struct H264MotionDetect {
  int32_t enable, m_ratio, s_ratio, max_s_frame;
  double bit_ratio, mv64x64_ratio;
  int16_t mvX_th, mvY_th;
};

// Scene analysis and smart-encoding state (h264_smart.h).
struct H264Scene;
struct H264SceneDeleter {
  void operator()(H264Scene* s) const;
};

struct H264EngineBuffer {
  void* vir = nullptr;
  int size = 0;
};


// Frame-level rate control record (h264_rc.cpp): inputs refreshed by the
// frame encoder before every frame, then the model state.
struct H264Rc {
  // Inputs.
  float bit_rate = 0, frame_rate = 0;
  int width = 0, height = 0;
  int slice_type = 2;
  int first_frame = 1;
  int enable = 1;
  int init_qp = 30, cur_qp = 30, min_qp = 10, max_qp = 51;
  int ddquant = 2;
  int iqp_reduce = 0, pskip_on = 0;
  int frame_counter = 0;
  int qp_offset = 0;
  int vbr = 0, ipc = 0;
  uint64_t mad_sum = 0;
  int64_t frame_bits = 0;
  double ipc_i_target = 0, ipc_p_target = 0;
  double last_i_bits = 0;
  int last_i_qp = 30;
  // State.
  int64_t remaining_bits = 0;
  int lower_bound = 0, upper_bound1 = 2147483647, upper_bound2 = 2147483647;
  int target = 0;
  bool spent = false;  // this P frame's GOP has no bits left
  int frame_index = 0, frames_left = 0;
  int Np = 0, Nb = 0, Nc = 0, p_in_gop = 0;
  int64_t buffer_fullness = 0;
  double X1 = 0, X2 = 0, pX1 = 0, pX2 = 0;
  double C1 = 1, C2 = 0, pC1 = 1, pC2 = 0;
  double mad = 1, prev_mad = 1;
  int window = 0, mad_window = 0;
  double Xp = 0;
  int qp_sum = 0, last_qp = 30, prev_qp = 30, last_p_qp = 30, saved_i_qp = 30;
  float last_bit_rate = 0, last_frame_rate = 0;
  double qstep_hist[21] = {}, rate_hist[21] = {};
  double pp_mad[21] = {}, pic_mad[21] = {}, ref_mad[21] = {};
};

// One frame waiting for the bitstream manager, filled by the frame encoder.
struct H264FrameOut {
  uint32_t offset = 0;
  uint32_t length = 0;
};

struct h264Context {
  std::mutex mutex;
  // Engine identity and access.
  uint32_t ic_version = 0;
  H264Capability cap{};
  MemOpsS* memops = nullptr;
  VeOpsS* veOps = nullptr;
  VeContext* veCtx = nullptr;
  void* top_regs = nullptr;
  void* enc_regs = nullptr;
  IspContext* isp = nullptr;
  IspSettings isp_param{};
  int reg_generation = 0;

  // Base configuration and derived sizes.
  VencInitConfig base{};
  bool height_mult8 = false;
  int out_width = 0, out_height = 0;
  int width16 = 0, height16 = 0;
  int mb_cols = 0, mb_rows = 0, in_mb_cols = 0, in_mb_rows = 0;
  int b8_cols = 0, b8_rows = 0;
  int mb_count = 0, mb_count_minus1 = 0;

  // Stream parameters.
  int profile = 77;
  int level = 41;
  int cabac = 1;
  int log2_max_frame_num = 8;
  int log2_max_poc_lsb = 8;
  int poc_type = 0;
  uint8_t num_ref_frames = 1;
  uint8_t ref_l0_default = 1;
  uint8_t ref_l1_default = 1;
  int chroma_qp_index_offset = 0;
  int cabac_init_idc = 1;
  int disable_deblocking_filter_idc = 0;
  int slice_alpha_c0_offset_div2 = 0;
  int slice_beta_offset_div2 = 0;
  int transform8x8 = 0;
  int constrained_intra = 0;
  int pic_coding_mode = 0;  // 0 frame, 1 field

  // Rate parameters.
  int bitRate = 2097152;
  int frameRate = 30000;
  int srcFrameRate = 30000;
  int idr = 25;
  int bits_per_frame = 69905;
  int qp_max = 45, qp_min = 10;
  int init_qp = 30, cur_qp = 30;
  int max_qp_step = 2;
  int fixQp_flag = 0, fix_qp_i = 0, fix_qp_p = 0;
  int rc_mode = 0;
  int maxBitRate = 0, movingTh = 20, quality = 5;
  int super_mode = 0, super_max_i_bits = 0, super_max_p_bits = 0;
  int iqp_reduce = 0;
  int quality_qp = 0, avbr_base_qp = 0;
  int qp_offset = 0;

  // GOP parameters.
  int eGopMode = 1;
  int virtual_period = 0;
  int lt = 0;
  int base_period = 0;
  int adv_ref = 0, adv_base = 0, adv_enhance = 0, adv_word8 = 0;

  // Temporal layering.
  int TemporalSVC = 0;
  int SkipFrame = 0;
  int svc_words[5] = {};
  int pskip_on = 0;
  int null_frame_on = 0;

  // Feature switches.
  int filter3d_level = 0;
  int hp_filter_flag = 0, coef_shift = 3, coef_th = 5, contrast_th = 0, mad_th = 0;
  int use_intra_in_p_flag = 0;
  int intra4x4_off = 0;
  int intra4x4_mode_bits = 0;
  int enable_mv_info = 0;
  int use_img_bin_flag = 0, moving_th = 0;
  int smart_enable = 0, smart_th1 = 0, smart_th2 = 0;
  // Motion-search words of the smart function (index 1032): the switch
  // byte and two values, programmed with the smart thresholds.
  uint8_t smart_engine_flag = 0;
  int smart_engine_words[2] = {};
  uint8_t engine_mode_switch = 0;
  int alter_frame = 0;
  H264MotionDetect motion{};
  int motion_result = 0;
  H264RoiRecord roi[8] = {};
  uint8_t mb_mode_ctrl[132] = {};
  int mb_sum_on = 0;
  void* mb_info_out = nullptr;
  H264Vui vui;
  int is_night_case = 0, is_ipc_case = 0, sensor_type = 0;
  int lv_adj_th = 400;
  int proc_enable = 0, proc_period = 0, proc_bitrate_win = 1000, proc_framerate_win = 1000;
  unsigned proc_channel = 0;
  VencSaveStream save_stream;
  VencRateStats rate_stats;
  char proc_text[2048] = {};
  bool proc_active = false;  // a report was handed to the driver and not stopped
  uint8_t gray_chroma = 0;
  int rgb2yuv = 0, yuv2yuv = 0;
  int slice_height = 0;
  int rotage = 0;
  int isp_word = 0;
  int keep_word = 0;
  int zero_stuffing = 0;
  int drop_overflow = 0;
  int virtual_i_period_ext = 0;
  int intra_refresh_en = 0, intra_refresh_stripes = 0;

  // Buffers.
  BitStreamManager* pBSMamager = nullptr;
  int vbv_size = 8388608;
  int maxFrameLen = 0;
  uint8_t header[64] = {};
  int header_len = 0;
  uint8_t* pskip_output_buf = nullptr;
  std::vector<H264EngineBuffer> engine_buffers;
  uint8_t* pOverlayBlkVir = nullptr;
  int overlay_blk_size = 0;
  uint8_t* pOverlayHeaderVir = nullptr;
  uint8_t* pOverlayRowVir = nullptr;
  int ref_pic_num = 0;
  int initialised = 0;
  // Engine buffers by role (owned by engine_buffers; null until allocated).
  void* mvAddrVir = nullptr;
  int tmv_len = 0;
  void* mbRateCtrlAddVir = nullptr;
  void* _3dFilterAddVir[2] = {};
  void* ctu_mode_ctrl_addr_vir = nullptr;
  void* ctu_info_output_addr_vir = nullptr;
  void* img_binary_addr_vir = nullptr;
  int img_bin_buf_len = 0;
  std::unique_ptr<H264Scene, H264SceneDeleter> scene;

  // Frame state shared with the header writer.
  // Set by the parameter index from the caller's thread, taken by the
  // next encode.
  std::atomic<int> force_idr{0};
  int frame_type = 18;  // 18 IDR, 0 P
  int slice_type = 2;   // 2 I, 0 P
  int frame_num = 0;
  int poc_top = 0;
  int gop_index = 0;          // frame index within the GOP
  int pskip_in_gop = 0;       // P-skip frames inserted in this GOP
  int idr_pic_id = 0;         // alternates 0/1 between IDR pictures
  int nal_ref_idc = 1;
  int active_ref_l0 = 1;
  int last_i_index = 0;       // frame index of the last I frame in this GOP

  // Per-frame encoding (h264_frame.cpp).
  int status = 0, status_errors = 0;
  int vbv_full_count = 0;
  VencInputBuffer input{};
  int64_t first_pts = 0, last_pts = 0;
  int64_t frame_counter = 0;   // frames handed out, inserted ones included
  int64_t idr_counter = 0;     // frame counter at the last IDR
  int gop_count = 0;
  int64_t qp_total = 0;
  int prev_qp = 30;
  int prev_discarded = 0;
  int rencode = 0, rencode_level = 0, attempts_left = 3, overflow_count = 0;
  int frame_bits = 0;
  int last_i_bits = 0, last_p_bits = 0, last_i_qp = 30, last_p_qp = 30;
  uint64_t mad_sum = 0;
  uint64_t sse_sum = 0;
  int ref_status[8] = {-1, -1, -1, -1, -1, -1, -1, -1};  // frame index each buffer holds
  int ref_frame_num[8] = {-1, -1, -1, -1, -1, -1, -1, -1};  // frame_num of the reference picture held, -1 none
  int last_ref_frame_num = 0;  // frame_num of the newest reference picture
  int release_mask = 0;        // buffers whose pictures this frame's marking releases
  int ref_idx = 0, rec_idx = 0;
  int null_reset_state = 0, null_normal_run = 0;
  int crop_rows_reduce = 0;
  H264Rc rc;
  // P-skip CABAC cache (h264_pskip.cpp).
  uint8_t cabac_cache[1024] = {};
  int cabac_cache_len = 0;
  uint32_t cabac_cache_state[6] = {};
  int cabac_cache_uses = 0;
  int cavlc_skip_count = 0;
};

// Header writer (h264_header.cpp).
int h264PutBits(h264Context* ctx, uint32_t value, int n);
void h264PutUe(h264Context* ctx, uint32_t v);
void h264PutSe(h264Context* ctx, int v);
uint32_t h264RbspEnd(h264Context* ctx);
uint32_t h264BitPos(h264Context* ctx);
int h264WriteSps(h264Context* ctx);
int h264WritePps(h264Context* ctx);
void h264DecideRefFlags(h264Context* ctx);
void h264WritePrefixNal(h264Context* ctx);
void h264WriteSliceHeader(h264Context* ctx, int bottom_field);
// True in the two-reference GOP mode (h264_header.cpp).
bool h264TwoRefMarking(const h264Context* ctx);
// True where the marking releases held pictures by name (long-term,
// virtual I, two-reference and advanced-reference structures outside the
// temporal skip structures).
bool h264HeldPictureMarking(const h264Context* ctx);
// With advanced reference on, true and the coded index of the picture the
// frame predicts from.
bool h264AdvancedReference(const h264Context* ctx, int* target);
// abs_diff_pic_num_minus1 of the P slice's reference list modification
// (the slice's first reference is picture number frame_num - 1 - k), or -1
// when the default order stands.
int h264RefListModification(const h264Context* ctx);
// Programs the bit writer's window over the bitstream ring, starting at
// `byte_offset` from the ring start.
void h264SetBitWriterWindow(h264Context* ctx, uint32_t byte_offset);
// Writes SPS and PPS at the ring's write position and keeps a copy.
int h264InitSpsPps(h264Context* ctx);
// The decoder-configuration-record form of an Annex B SPS/PPS header; 0
// when the header cannot be parsed or does not fit `cap`.
int h264BuildAvcC(const uint8_t* annexb, int len, uint8_t* out, int cap);

// Parameters (h264_params.cpp).
int H264SetParameterVer2(void* handle, int indexType, void* paramData);
int H264GetParameterVer2(void* handle, int indexType, void* paramData);
// After a queued frame (h264_report.cpp): the report statistics, and the
// processing report when it is due.
void h264UpdatProcInfo(h264Context* ctx, int bits, int64_t pts);

// Overlay buffers (h264_params.cpp); freed at close.
void h264FreeOverlay(h264Context* ctx);

// Memory and capability (h264_memory.cpp).
int h264CheckCapability(h264Context* ctx);
int h264InitMemory(h264Context* ctx);
void h264FreeMemory(h264Context* ctx);

// Rate control (h264_rc.cpp).
double h264Qstep(int qp);
int h264QpOfQstep(double qstep);
int h264RcInitSeq(H264Rc* rc);
int h264RcFrameQp(H264Rc* rc);
void h264RcUpdate(H264Rc* rc, int64_t bits);

// Per-frame encoding (h264_frame.cpp): the device's encode operation.
int H264EncEncodeVer2Impl(h264Context* ctx, VencInputBuffer* in);

// P-skip frames (h264_pskip.cpp): builds one all-skip P frame at the ring's
// write offset; {start offset, length}, length 0 on failure. `space` is
// the number of bytes that may be written.
H264FrameOut _PskipFrameEncode(h264Context* ctx, int space);
