// Intra prediction of the H.265 slice coder: reference sample gathering
// with the decoder's substitution of unavailable samples, the [1 2 1]
// reference filter, and the planar, DC and 33 angular predictors with the
// luma edge filters of DC, horizontal and vertical. Used by the slice
// coder.
#pragma once

#include <cstdint>

namespace board::sim::h265 {

constexpr int kModePlanar = 0;
constexpr int kModeDc = 1;
constexpr int kModeHor = 10;
constexpr int kModeVer = 26;
constexpr int kIntraModes = 35;

// Which 4x4 luma blocks may serve as intra reference: decoded already and,
// with constrained intra prediction, intra coded. One byte per 4x4 block.
struct AvailMap {
  const uint8_t* usable;
  int w4;      // blocks per row
  int h4;      // block rows
};

// One plane of the reconstruction: samples at data[y * stride + x * step]
// (step 2 and an offset of 0 or 1 for the interleaved chroma plane).
struct PlaneRef {
  const uint8_t* data;
  int stride;
  int step;
  int shift;   // 0 luma, 1 chroma: plane coordinates to luma coordinates
};

// The reference samples of one n x n block at plane position (x0, y0),
// gathered once (with the substitution of unavailable samples) so that
// several modes can be predicted from them.
class IntraBlock {
 public:
  IntraBlock(const PlaneRef& plane, const AvailMap& avail, int x0, int y0, int n, bool luma);
  // Predicts the block in `mode` (0..34) into pred (n x n, row-major).
  void predict(int mode, uint8_t* pred) const;

 private:
  void gather(const PlaneRef& plane, const AvailMap& avail, int x0, int y0);
  void filter();
  template <int N>
  void predict_n(int mode, uint8_t* pred) const;
  template <int N>
  void predict_angular(int mode, uint8_t* pred) const;

  int n_;
  bool luma_;
  // [0] the corner p[-1][-1], [1 + i] p[i][-1] (top) or p[-1][i] (left),
  // i = 0..2n-1; the filtered copies feed the planar predictor.
  uint8_t top_[65], left_[65];
  uint8_t ftop_[65], fleft_[65];
};

// Predicts an n x n block at plane position (x0, y0) into pred (row-major).
void intra_predict(const PlaneRef& plane, const AvailMap& avail, int x0, int y0, int n,
                   int mode, bool luma, uint8_t* pred);

}  // namespace board::sim::h265
