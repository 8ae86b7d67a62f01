// H.265 slice coder of the simulated video engine. The engine's register
// glue (h265_backend.cpp) calls h265_encode_slice_data() when the encoder
// block is started in H.265 mode: the library has already pushed the NAL
// header and the slice header through the header byte port, and the coder
// appends the slice data for the source picture, writes the reconstruction
// (the next P picture's reference) and fills the statistics outputs.
// Independent of the register layout, so the board tests drive it directly.
//
// Coding tools (they match the parameter sets the library writes): CTU
// 32x32 split into 16x16 CUs (8x8 where a CU would cross the picture
// edge, and in I slices where four 8x8 CUs cost less than one 16x16 CU);
// intra CUs in planar, DC or any of the 33 angles with chroma taking the
// luma mode, their transform tree split once where the SPS allows it and
// it costs less (8x8 blocks in a 16x16 CU, 4x4 blocks with the sine
// transform in an 8x8 CU; the scan follows the mode where the standard
// says so), the choices priced by squared error and the bits the CABAC
// states give; P slices with inter CUs of whole-sample motion found by
// the integer search of motion_search.h, coded as skip or merge CUs (a
// merge candidate with the same motion) or with an AMVP predictor and a
// vector difference, always reference index 0, one transform block each;
// optional intra CUs and an intra refresh stripe; flat quantisation;
// cu_qp_delta per quantisation group; per-CTU SAO syntax that never
// applies an offset; in-loop deblocking. No NxN intra partitions, no
// transform skip (the flag is sent as 0 where the PPS allows it). The
// reconstruction equals a conforming decoder's output bit for bit.
//
// Reference index 0 is the picture before the current one, and so is the
// co-located picture's own reference: the temporal candidates the decoder
// derives from the co-located motion words (h265_inter.h) are used
// unscaled.
#pragma once

#include <cstdint>
#include <vector>

#include "../engine_picture.h"
#include "h265_inter.h"

namespace board::sim::h265 {

// Result codes of h265_encode_slice_data().
constexpr int kH265Ok = 0;
constexpr int kH265ErrParam = -1;    // size, QP or another setting out of range
constexpr int kH265ErrNoRef = -2;    // P slice without a usable reference
constexpr int kH265ErrPicture = -3;  // a plane is missing or too small

// One NV12 picture as the engine sees it (engine_picture.h). For the
// source, width/height are the visible size (samples beyond it repeat the
// last column/row); the reference and the reconstruction must cover the
// whole coded size.
using Picture = board::sim::EnginePicture;

struct H265SliceParams {
  int width = 0;   // coded size (pic_width/height_in_luma_samples):
  int height = 0;  // multiples of 8, 16..4096
  bool p_slice = false;
  int qp = 26;                 // slice QP (26 + slice_qp_delta), 0..51
  int chroma_qp_offset = -4;   // pps_cb_qp_offset = pps_cr_qp_offset, -12..12

  bool sao_luma = true;        // slice_sao_luma_flag
  bool sao_chroma = true;      // slice_sao_chroma_flag

  bool deblocking_disabled = false;  // slice_deblocking_filter_disabled_flag
  int beta_offset_div2 = 0;          // -6..6
  int tc_offset_div2 = 0;            // -6..6

  int cu_qp_delta_depth = 1;    // diff_cu_qp_delta_depth, 0 or 1
  // max_transform_hierarchy_depth_intra/_inter, 0..3 (the coder splits an
  // intra CU's transform tree at most once, an inter CU's never).
  int max_tu_depth_intra = 1;
  int max_tu_depth_inter = 1;
  // strong_intra_smoothing_enabled_flag. Only 32x32 intra blocks are
  // smoothed that way and the coder uses none, so it changes nothing.
  bool strong_intra_smoothing = true;
  bool constrained_intra_pred = false;
  bool temporal_mvp = true;     // slice_temporal_mvp_enabled_flag
  int max_num_merge_cand = 5;   // 5 - five_minus_max_num_merge_cand: 1..5
  int num_ref_idx_active = 1;   // 1 or 2; prediction always uses index 0

  // Optional per-16x16-block QPs: CTU by CTU in raster order, four entries
  // per CTU (upper left, upper right, lower left, lower right). Bit 7 set:
  // the low 6 bits are the block's QP (0..51); clear: the slice QP. With
  // cu_qp_delta_depth 0 a CTU is one quantisation group and takes the
  // lowest QP of its blocks.
  const uint8_t* qp_map = nullptr;

  // transform_skip_enabled_flag of the PPS: 4x4 transform blocks then
  // carry transform_skip_flag, which the coder always sends as 0.
  bool transform_skip_enabled = false;

  bool intra_in_p = false;   // P slices may code intra CUs
  // Intra refresh: in P slices every CU of CTU columns
  // [intra_refresh_first, intra_refresh_first + intra_refresh_width) is
  // coded intra. Width 0: none.
  int intra_refresh_first = 0;
  int intra_refresh_width = 0;
  // Moving-block mask. A luma sample of a 16x16 block has changed when its
  // difference to the co-located reference sample, less the block's mean
  // difference (a change of brightness alone, such as flicker, moves
  // nothing), exceeds moving_threshold << moving_shift; the block moves
  // when at least a sixteenth of its samples have changed.
  int moving_threshold = 8;
  int moving_shift = 0;  // 0..15

  // Motion search: window around the zero vector in whole samples (at
  // most 60 vertically and 120 horizontally, what the motion words hold;
  // 0 keeps that component at 0): every vector, searched or merged, lies
  // inside it. And the cost of one bit of vector in SAD units x 16 that
  // the search weighs vectors with (0: derived from the QP).
  int search_range_x = 16;
  int search_range_y = 16;
  int lambda16 = 0;
  // The cost of one bit in squared-error units x 16 that the CU's inter
  // decision (merge candidate, searched vector or zero vector) weighs its
  // bits with (0: derived from the QP).
  int sse_lambda16 = 0;
  // Motion words of the co-located picture (reference index 0) for the
  // temporal candidates; null or without words: that picture was intra.
  const ColMotion* col = nullptr;
};

// Per-16x16-block record; CTU by CTU, four per CTU as in the QP map.
// Blocks outside the picture keep zeros.
struct H265BlockStats {
  // QP the block's residual was quantised with (the QP map's or the
  // slice's). A CU left without any residual has no QP of its own in the
  // stream: decoders give it the predicted QP.
  uint8_t qp = 0;
  uint8_t intra = 0;     // 1: intra CU(s)
  uint8_t skip = 0;      // 1: skipped CU(s)
  uint8_t moving = 0;    // moving-block mask bit
  uint32_t mad = 0;      // mean |source - prediction| over the block (luma)
  uint32_t activity = 0; // mean |source - mean(source)| over the block (luma)
  uint32_t sse = 0;      // luma squared error of the final reconstruction
  int16_t mv_x = 0;      // motion of the block's first 8x8, quarter samples
  int16_t mv_y = 0;
  uint32_t me_sad = 0;   // luma SAD against the co-located reference block
};

struct H265Stats {
  uint64_t bits = 0;      // bits this call appended to `out`
  uint64_t mad_sum = 0;   // sum of |source - prediction| over all luma samples
  uint64_t sse_sum = 0;   // luma squared error of the reconstruction
  int intra_blocks = 0;   // 16x16 blocks coded intra
  int skipped_blocks = 0; // 16x16 blocks coded as skip
  int ctus_x = 0;         // CTU columns and rows of the picture
  int ctus_y = 0;
  std::vector<H265BlockStats> blocks;  // ctus_x * ctus_y * 4
};

// Appends slice_segment_data() and rbsp_slice_segment_trailing_bits() to
// `out`, which already holds the start code, the NAL header and the slice
// header through byte_alignment() (emulation prevention applied); the
// coder's emulation prevention continues the zero count of those bytes.
// `ref` is required for P slices (the previous reconstruction, reference
// index 0); `recon` receives the deblocked reconstruction of the coded
// size. `stats` may be null. Returns kH265Ok or a negative code; on error
// nothing is appended.
int h265_encode_slice_data(const H265SliceParams& params, const Picture& src,
                           const Picture* ref, Picture* recon, std::vector<uint8_t>& out,
                           H265Stats* stats);

// Writes the motion words (ColMotion's layout, `row_ctus` CTUs per row) of
// a coded picture from its block records: what a later picture's temporal
// candidates read.
void h265_motion_words(const H265Stats& stats, int row_ctus, uint8_t* out);

}  // namespace board::sim::h265
