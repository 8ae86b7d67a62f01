// Scene analysis of the second-generation H.264 encoder: the pure
// computations over the engine's per-MB outputs (motion vectors, the
// moving-block mask, row complexities, MB statistics) and over the
// input's light value. The smart-encoding glue (h264_smart.cpp) calls them
// from the frame encoder; the unit tests drive them on small synthetic
// buffers. Nothing here touches the engine or the encoder context.
#pragma once

#include <cstdint>
#include <vector>

#include "venc/vencoder.h"
#include "../venc_block_map.h"

// --- Engine output layouts --------------------------------------------

// One entry of the engine's MV buffer (8 bytes per MB, rows padded to a
// multiple of 4 MBs); the fields come from its second word.
struct H264MvEntry {
  int intra;  // bit 23
  int type;   // bits 23..25
  int mv_x;   // bits 15..22, signed
  int mv_y;   // bits 8..14, signed
};
H264MvEntry h264DecodeMvEntry(const uint8_t* entry);
int h264MvBufferSize(int mb_cols, int mb_rows);
// The entry of MB (x, y) in an MV buffer.
const uint8_t* h264MvEntryAt(const uint8_t* mv, int mb_cols, int x, int y);

// Bytes of the moving-block mask: a nibble per MB, rounded up to whole
// bytes so that the last MB of an odd count has its nibble.
int h264MaskSize(int mb_count);
bool h264MaskMoving(const uint8_t* mask, int mb);

// --- Motion classes ---------------------------------------------------

struct H264MovingClass {
  int lower, upper;  // percentage of moving MBs
  int bins;          // histogram bins that count as small motion
  int share;         // small-motion share threshold (percent)
};
extern const H264MovingClass cfg_moving[4];

struct H264MotionCounts {
  int intra = 0, inter = 0, zero = 0;
  int hist_x[16] = {}, hist_y[16] = {};
};

// Counts intra, inter and zero-vector MBs and histograms the inter MBs'
// vector magnitudes (magnitude / 16, last bin 240 and above).
H264MotionCounts h264CountMotion(const uint8_t* mv, int mb_cols, int mb_rows);
// intra x 100 / (intra + inter); 0 without MBs.
int h264IntraShare(const H264MotionCounts& m);
// Motion class 0..4 of a frame, at most one step from `prev_class`.
int h264MotionClass(const H264MotionCounts& m, const H264MovingClass* cfg, int prev_class);
// Index into the four-entry motion-factor tables: class 4 (no MB with a
// zero vector) uses the factor of class 3.
int h264MotionFactorIndex(int motion_class);

// --- Camera (IPC) targets ---------------------------------------------

extern const double nLowNoiseSceneCoef[2][3];   // I, P by scene class
extern const double nHighNoiseSceneCoef[2][3];
extern const double nIPMoveCoef[2][4];          // I, P by motion class

struct H264SceneCoef {
  double i[3], p[3];
  double move_i[4], move_p[4];
};
// rc_mode 1 is VBR.
H264SceneCoef h264SceneCoefficients(int low_light, double mix, int rc_mode, int bitRate, int maxBitRate,
                                    int quality);
// Scene class 0..2 of an I frame of `bytes` bytes.
int h264SceneClass(int64_t bytes, int bitRate, int low_light, double mix);
// Weight of the P target by the intra share.
double h264IntraWeight(int intra_share);
// `target` held within one fifth of `prev` (prev <= 0: unchanged).
double h264ClampPTarget(double target, double prev);

// Light value bookkeeping between I frames.
struct H264LightState {
  double lum_avg = 0;
  int frames = 0, bright = 0, dark = 0;
  int low_light = 0;
  double mix = 0;
};
void h264LightUpdate(H264LightState* s, int light_value, int threshold);
// At an I frame: low-light flag and mix factor; the counts restart.
void h264LightAtIFrame(H264LightState* s, int threshold);

struct H264IpcState {
  int scene_class = 0;
  int motion_class = 0;
  int64_t gop_bits = 0;
  double gop_factor = 1.0;
  int full_gop = 0;  // a correction has been computed
  double i_target = 0, p_target = 0, prev_p_target = 0;
  int64_t last_i_frame = -1;  // frame counter of the previous I frame
  H264MotionCounts counts;
};

// I-frame allocation. `B` = bits per frame, `frames_since_i` the frames
// since the previous I frame, `idr` the IDR period.
void h264IpcIFrame(H264IpcState* s, const H264SceneCoef& c, int64_t i_bytes, int bitRate, double B,
                   int64_t frames_since_i, int idr, int sensor_type, const H264LightState& light);
// P-frame allocation after the motion analysis; `vbr_level` is -1 when
// the rate control is not VBR (the level is then 0). Returns the QP
// change (0, -1 or -2) the motion level asks for.
int h264IpcPFrame(H264IpcState* s, const H264SceneCoef& c, double B, int vbr_level);

// --- VBR motion level from the mask -----------------------------------

struct H264VbrMotion {
  double x = 0;  // moving share in percent
  int moving_frames = 0;
  int state = 0, level = 0;
};
void h264VbrMotionUpdate(H264VbrMotion* s, const uint8_t* mask, int mask_bytes);

// --- Motion detection --------------------------------------------------

struct H264MotionDetectParams {
  int m_ratio, s_ratio, max_s_frame;
  double mv64x64_ratio;
  int mvX_th, mvY_th;
};
struct H264MotionDetectState {
  int result = 0;  // 1 moving, 0 still, -1 error
  int still_count = 0;
  int still_flag = 0;
};
// Blocks of 4x4 MBs (4x2 for field coding) over the unpacked MV list.
int h264MotionDetect(const std::vector<H264MvEntry>& list, int mb_cols, int mb_rows, int field,
                     const H264MotionDetectParams& p, H264MotionDetectState* s);

// --- Smart function: moving regions -----------------------------------

using H264MbRect = VencBlockRect;
constexpr int kH264MaxCandidates = 32;
constexpr int kH264MaxRegions = 8;

// Work maps of the morphology, one byte per MB (sized by init).
struct H264SmartMaps {
  std::vector<uint8_t> bin_img, bin_img_neibour, ptr_true, output_bin;
};
bool h264SmartMapsInit(H264SmartMaps* m, int mb_count);

// Opening and closing of the unpacked mask, then the seed map in
// output_bin. -1 when the work map cannot be had.
int h264MorphologyPass(H264SmartMaps* m, const uint8_t* mask, int mb_cols, int mb_rows);
// Regions grown from the seeds (at most 32), each widened by 2 MBs.
std::vector<H264MbRect> h264GrowRegions(H264SmartMaps* m, int mb_cols, int mb_rows);
// The 8 largest by (right - left) x (bottom - top), earlier first on ties.
std::vector<H264MbRect> h264LargestRegions(const std::vector<H264MbRect>& all);
// Every region one MB larger on each side, clipped.
void h264WidenRegions(std::vector<H264MbRect>* r, int mb_cols, int mb_rows);
// Sum of the boxes' areas in MBs (ends inclusive).
int h264RegionsArea(const std::vector<H264MbRect>& r);

// --- MB-level rate control row table ----------------------------------

constexpr int kH264RowTableOffset = 512;
// 12 bytes per row for all rows but the last, from the previous frame's
// row complexities; `out` receives (rows - 1) x 12 bytes.
void h264BuildRowTable(const uint16_t* complexity, int rows, uint8_t* out);
// Per-layer weight of the frame target in temporal layering; 0 when
// the target is not scaled (the words are those of index 263).
int h264LayerTargetBits(int target, int layers, const int* words, int d);

// --- MB statistics -----------------------------------------------------

// Converts `mb_count` 6-byte engine records into the caller's records and
// the sums of index 780.
void h264ConvertMbInfo(const uint8_t* engine, int mb_count, VencMBInfoPara* out, VencMBSumInfo* sums);
double h264MbPsnr(uint32_t sse);

// --- 3D filter -----------------------------------------------------------

// Which of the two filter state buffers a reference or reconstruction
// picture index selects.
int h264Filter3dBuffer(int picture_index);
// The byte the read buffer is filled with before a frame.
uint8_t h264Filter3dFill(int level);
uint32_t h264Filter3dStrength(int level, int qp);
