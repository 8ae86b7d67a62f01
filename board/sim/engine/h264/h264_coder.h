// H.264 slice coder of the simulated video engine. The engine device model
// calls h264_encode_picture() when the encoder block is started in H.264
// mode; it hands over the source picture it read from device memory, the
// reference picture and the slice settings it decoded from the registers,
// and gets back the coded slice NAL units (Annex B), the reconstructed
// picture and the statistics outputs. Independent of the register layout,
// so the board tests drive it directly.
//
// Coding tools: I16x16 (V/H/DC/plane) with chroma intra prediction,
// P_L0_16x16 with whole-sample motion from the integer search of
// motion_search.h (reference index 0) and P_Skip, 4x4 transform with the standard
// dequantisation (also in streams whose PPS allows the 8x8 transform),
// in-loop deblocking, CAVLC or CABAC, per-macroblock QP, several slices
// per picture. The reconstruction equals a conforming
// decoder's output bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "../engine_picture.h"
#include "h264_bitwriter.h"

namespace board::sim::h264 {

// Result codes of h264_encode_picture().
constexpr int kH264Ok = 0;
constexpr int kH264ErrParam = -1;     // size, QP or another setting out of range
constexpr int kH264ErrNoRef = -2;     // P picture without a usable reference
constexpr int kH264ErrPicture = -3;   // a plane is missing or too small

// One NV12 picture as the engine sees it (engine_picture.h). width/height
// are the visible size; reference and reconstruction pictures must hold
// the whole macroblock area (both rounded up to 16, strides to match).
using Picture = board::sim::EnginePicture;

enum class H264FrameType { I, P };
enum class H264Entropy { CAVLC, CABAC };
enum class H264Profile { Baseline = 66, Main = 77 };

struct H264SliceParams {
  int width = 0;   // visible size in pixels, 16..4096
  int height = 0;
  H264FrameType type = H264FrameType::I;
  bool idr = true;             // I pictures only: IDR NAL unit (type 5)
  int nal_ref_idc = 1;         // 0 marks a non-reference picture

  // QP: slice QP, then per macroblock either an absolute QP map (values
  // 0..51; 0xFF keeps the slice QP) or a signed ROI delta added to the
  // slice QP (clipped to 0..51). Both arrays have one entry per MB in
  // raster order, or are null. The coded QP goes out as mb_qp_delta.
  int qp = 26;
  const uint8_t* mb_qp_map = nullptr;
  const int8_t* mb_qp_delta = nullptr;
  int chroma_qp_index_offset = 0;  // -12..12, as in the PPS

  // Deblocking (slice header): idc 0 all edges, 1 off, 2 not across
  // slice boundaries; offsets in the header's div2 units (-6..6).
  int disable_deblocking_filter_idc = 0;
  int alpha_offset_div2 = 0;
  int beta_offset_div2 = 0;

  // Slice height in MB rows; 0 codes the picture as one slice.
  int slice_mb_rows = 0;

  H264Entropy entropy = H264Entropy::CAVLC;
  H264Profile profile = H264Profile::Main;  // Baseline refuses CABAC
  // P slices with CABAC: 0 or 1. The model refuses 2 (kH264ErrParam):
  // its context table for that set is not verified against a decoder.
  int cabac_init_idc = 0;

  // Slice header fields and the parameter-set values they depend on.
  int frame_num = 0;
  int idr_pic_id = 0;
  int poc_lsb = 0;
  int log2_max_frame_num = 8;      // 4..16
  int log2_max_poc_lsb = 8;        // 4..16
  int pic_init_qp = 26;            // PPS pic_init_qp_minus26 + 26
  int num_ref_idx_default = 1;     // PPS num_ref_idx_l0_default_active_minus1 + 1
  int num_ref_idx_active = 1;      // P slices: sent as an override when it differs
  // PPS transform_8x8_mode_flag (High profile streams; refused with
  // Baseline). The coder keeps to the 4x4 transform and codes
  // transform_size_8x8_flag 0 where the syntax carries it.
  bool transform_8x8_mode = false;

  // true: the coder writes start code, NAL header and slice header of every
  // slice. false: `out` already holds start code, NAL header and the first
  // slice's header bits (written by the library through the bit-writer
  // port); the coder continues with the slice data and writes the headers
  // of further slices itself.
  bool engine_writes_header = true;

  // Moving-block mask: an MB moves when its motion vector is non-zero or
  // its mean absolute difference to the reference exceeds this.
  int moving_threshold = 8;

  // Motion search: window around the zero vector in whole samples (at
  // most 60 vertically, 120 horizontally; 0 keeps that component at 0)
  // and the cost of one bit of vector in SAD units x 16 (0: derived from
  // the QP). P_Skip takes the vector the standard derives, which may lie
  // outside the window.
  int search_range_x = 16;
  int search_range_y = 16;
  // The estimate of the motion-vector output (which otherwise reaches
  // past the window) keeps to the window too.
  bool estimate_in_window = false;
  int lambda16 = 0;
};

// Per-macroblock statistics records (raster order).
struct H264MbStats {
  int16_t mv_x = 0;        // motion estimate (or the coded vector where it matches better), quarter-pel
  int16_t mv_y = 0;
  uint32_t me_sad = 0;     // luma SAD at that vector
  uint8_t intra = 0;       // 1: coded as an intra MB
  uint8_t skip = 0;        // 1: P_Skip
  uint8_t residual = 0;    // 1: coded levels (the MB carries its own QP)
  uint8_t qp = 0;          // QP_Y the MB was reconstructed with
  uint8_t moving = 0;      // moving-block mask bit
  uint32_t sse = 0;        // luma squared error of the final reconstruction
};

struct H264Stats {
  uint64_t bits = 0;          // bits this call appended to `out`
  uint64_t mad_sum = 0;       // sum of |source - prediction| over all luma samples
  uint64_t sse_sum = 0;       // sum of the per-MB squared errors (luma)
  int slices = 0;
  int skipped_mbs = 0;
  int intra_mbs = 0;
  std::vector<H264MbStats> mb;            // one per MB
  std::vector<uint16_t> row_complexity;   // one per MB row (saturated)
};

// Codes one picture. `ref` is required for P pictures (it is the previous
// reconstruction), `recon` receives this picture's deblocked
// reconstruction (may equal nothing else than a picture of its own).
// `stats` may be null. Returns kH264Ok or a negative code; on error
// nothing is appended to `out`.
int h264_encode_picture(const H264SliceParams& params, const Picture& src,
                        const Picture* ref, Picture* recon, BitWriter& out,
                        H264Stats* stats);

}  // namespace board::sim::h264
