// Motion analysis, smart regions and camera-case tuning of the H.265
// encoder: the engine's moving-block mask, co-located motion words and CTU
// information read back after each frame become the motion ratio and VBR
// motion level, the moving regions of the smart function, the motion class
// and intra share of the camera case, its mode-decision coefficients and
// the camera QP map. The frame encoder (h265_frame.cpp) calls the per-frame
// hooks, the device's init (h265_device.cpp) the QP-map set-up; the unit
// tests drive the computations on small synthetic buffers.
//
// Mask pitch: the engine writes one 16-bit mask entry per CTU in rows of
// C128 entries (C128: the CTU count of the output width rounded up to 128
// pixels, `h265_ctx::c128`), the same rows as its CTU information. Every
// reader here (the morphology and the camera QP map) reads CTU row r from
// entry r x C128 on, also where the width is not a multiple of 128.
#pragma once

#include <cstdint>
#include <vector>

#include "../venc_block_map.h"

struct h265_ctx;

// --- Engine output layouts ---------------------------------------------

// The 16-bit mask entry of CTU (x, y): first byte the upper two blocks,
// second byte the lower two.
uint16_t h265MaskEntry(const uint8_t* mask, int c128, int x, int y);
// One byte per 16x16 block (1 moving) on the CTU grid: 2 x `ctu_cols`
// wide, 2 x `ctu_rows` high, row-major.
void h265UnpackMask(const uint8_t* mask, int c128, int ctu_cols, int ctu_rows, uint8_t* bin_img);
// The mask buffer (rows of C128 entries, an even number of entries),
// allocated and zeroed on first need; the engine writes it from then on.
// -1 when it cannot be had.
int palloc_for_img_bin_buf(h265_ctx* ctx);
// Set bits x 100 / (bytes x 8).
float h265MaskPercent(const uint8_t* mask, int bytes);

// One decoded co-located motion word.
struct H265MvWord {
  bool intra;
  int mv_x, mv_y;
};
H265MvWord h265DecodeMvWord(uint32_t w);
// CTUs per row of the motion words: align16(C128).
int h265MvRowCtus(int c128);

// Init: the analyses start afresh (motion class 3, no regions, maps
// allocated on first need) and the camera QP-map record is filled.
void h265InitMotionAnalysis(h265_ctx* ctx);

// --- Motion ratio and VBR motion level ---------------------------------

// Counts a frame with the mask's moving percentage `x` into the VBR motion
// state and level of `ctx`; in the camera case the P positions' intra
// switch and P MAD thresholds follow the level, and the nearly-still flag
// is set for P positions.
void h265MotionLevel(h265_ctx* ctx, float x);
// Each frame in VBR mode or the camera case, before the frame is coded.
void h265MotionRatio(h265_ctx* ctx);

// --- Motion vectors and the motion class -------------------------------

struct H265MovingClass {
  float lower, upper;  // moving share of the class, percent
  int32_t bins;        // histogram bins that count as small motion
  int32_t share;       // small-motion share threshold, percent
};
// Four classes and a closing all-zero row.
extern const H265MovingClass cfg_moving_h265[5];

struct H265MvStats {
  int intra = 0, inter = 0, zero = 0;
  int64_t sum_x = 0, sum_y = 0, sum_abs_x = 0, sum_abs_y = 0;  // blocks with a vector
  int hist_x[16] = {}, hist_y[16] = {};
  float moving_share = 0, intra_share = 0;  // percent of all blocks
  int all() const { return intra + inter; }
};
// Counts over the blocks inside the output (`mb_cols` x `mb_rows`).
H265MvStats h265CountMvWords(const uint8_t* words, int row_ctus, int mb_cols, int mb_rows);

struct H265MotionClass {
  int motion_class;
  bool large_motion;
};
// Class 0..3 of a P frame.
H265MotionClass h265MotionClassOf(const H265MvStats& s, int prev_class);

// Camera-case tuning state (in `h265_ctx::cam`).
struct H265CameraTuning {
  H265MvStats mv;          // the last analysis (all 0 before the first)
  int motion_class = 3;
  bool large_motion = false;
  int class_intra_coef = 31;  // intra coefficients the motion class asks for
  uint32_t intra_switches = 0;  // the engine's two intra-mode switches (bits 0, 1)
  float smoothed_share = 0;     // smoothed intra share of the mode decision
  int md_coef = 0;              // intra and skip coefficient of the mode decision (merge: + 4)
  bool md_on = false;           // the mode decision programmed this frame
  bool nearly_still = false;    // mask moving share above 0 and below 0.1
  // Left by the camera-case size check for the next decisions: the last
  // ratio of length to target (0: none asked) and its verdict (+1 too
  // large, -1 too small, 0 accepted).
  float size_ratio = 0;
  int size_dir = 0;
};

// Motion-vector analysis and motion class; P frames in the camera case,
// after the frame.
void h265EncMvInfoAnalyse(h265_ctx* ctx);

// --- Camera-case mode decision ----------------------------------------

// The smoothed intra share after a P frame of class `k` with intra share
// `s`, from the previous smoothed share `m`.
float h265SmoothIntraShare(int k, float s, float m);
// Intra and skip coefficient of a P frame (merge: + 4).
int h265ModeDecisionCoef(int k, int qp, float size_ratio, bool nearly_still);
// Programs the camera-case words of the frame (mode decision, intra
// coefficients, lambda growth on large motion); after the frame words.
void h265ProgramCameraTuning(h265_ctx* ctx);
// The chroma QP offset the engine codes with: always the one the PPS
// signals, so that the decoder's chroma QP matches the engine's.
int h265EngineChromaOffset(const h265_ctx* ctx);

// --- Smart function: moving regions ------------------------------------

constexpr int kH265MaxCandidates = 32;
constexpr int kH265MaxRegions = 8;

// Smart-function state (in `h265_ctx::smart`).
struct H265SmartState {
  // Host maps (allocated once by h265InitSmart; empty when they could not
  // be had).
  std::vector<uint8_t> bin_img, bin_img_neibour, ptr_true, output_bin;
  std::vector<uint8_t> tmp_mv_addr_vir, tmp_img_binary_addr_vir, tmp_ctu_info_output_addr_vir;
  bool init_done = false;
  std::vector<VencBlockRect> candidates;  // the last search, up to 32
  std::vector<VencBlockRect> regions;     // chosen, up to 8, in 16x16 blocks
  // Summed stage times in microseconds: unpack, opening, closing, seeds,
  // regions.
  int64_t t_stage[5] = {};
};

// Region search over the seed map (c2 x r2 blocks): at most 32 regions,
// each box in blocks.
std::vector<VencBlockRect> h265SearchRegions(const uint8_t* seeds, uint8_t* visited, int c2, int r2);
// Every box 2 blocks larger on each side within the output's 16x16 grid.
void h265WidenBoxes(std::vector<VencBlockRect>* boxes, int mb_cols, int mb_rows);
// At most 8 regions: small boxes dropped first, then the largest by an
// exchange sort on the area.
std::vector<VencBlockRect> h265ChooseRegions(const std::vector<VencBlockRect>& all);

// The host maps on first need; failures are logged and leave a map empty.
int h265InitSmart(h265_ctx* ctx);
// Morphology and region search over the current mask; -1 when a map is
// missing (the regions stay).
int h265MorphologyFilter(h265_ctx* ctx);
// Smart update of a frame before its QP is chosen (first attempt only):
// regions rebuilt or grown, moving area and the context's region boxes.
void h265SmartFrame(h265_ctx* ctx);
// Programs the smart regions as the frame's regions of interest and the
// motion-search words; true when a region is enabled.
bool h265ProgramSmartRegions(h265_ctx* ctx);

// --- Camera QP map ------------------------------------------------------

struct H265IpcQpMap {
  bool on = false;        // rc mode QPMAP in the camera case
  int prev_type = 18;     // type of the frame before the current one
  int last_type = 18;     // type of the last frame started
  int popcount_th = 6;    // mask bits that make a CTU moving
  int radius_h = 1, radius_v = 0;  // CTUs
  int err_th[4] = {128, 512, 768, 1024};
  int offset[5] = {-4, -5, -6, -7, -8};
  int upper = 0, lower = -8;
  float low_th = 3.0f, high_th = 15.0f;
  // Results of the last map.
  int avg_stat = 0, avg_err = 0, edge_blocks = 0;
  float edge_share = 0;
  int64_t prev_target = 0;  // engine frame target of the previous attempt
  bool used = false;        // the map went to the engine this frame
  std::vector<uint8_t> host;  // 4 bytes per CTU: flags, statistic, error (16 bits)
};

constexpr uint8_t kH265QpMapMoving = 0x03;
constexpr uint8_t kH265QpMapNear = 0x02;
constexpr uint8_t kH265QpMapEdge = 0x04;

// Init of the record (rc mode QPMAP with the camera case).
void h265InitIpcQpMap(h265_ctx* ctx);
// Builds the map from the previous frame's mask and CTU information into
// `map` (ctu_rows x ctu_cols x 4 bytes); `base_qp` is the QP the
// statistics offsets start from. Fills the record's results.
void h265BuildIpcQpMap(H265IpcQpMap* q, const uint8_t* mask, const uint8_t* ctu_info, int c128, int ctu_cols,
                       int ctu_rows, int base_qp, const uint8_t* mad_thP, uint8_t* map);
// One up-step or down-step of the offset table.
void h265QpOffsetsUp(H265IpcQpMap* q);
void h265QpOffsetsDown(H265IpcQpMap* q);
// Adapts the offset table after a map with edge share `v`; `too_large` /
// `too_small` from the last size check, `reencode` when it asked for this
// attempt.
void h265AdaptQpOffsets(H265IpcQpMap* q, float v, bool too_large, bool too_small, bool reencode);
// Per frame, after the frame QP: builds, adapts and programs the map for a
// P frame that follows a P frame while the VBR motion state is moving.
void h265IpcQpMapFrame(h265_ctx* ctx);
