// Inter prediction of the H.264 slice coder (see h264_inter.h).
#include "h264_inter.h"

#include <algorithm>

namespace board::sim::h264 {
namespace {

// Predicts motion vectors by a component-wise median over three neighbours and builds chroma from
// the reference picture by bilinear weighting. skip_vector settles its zero-vector cases first and
// leaves the rest to mv_predictor.
int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

QMv mv_predictor(MvNeighbour a, MvNeighbour b, MvNeighbour c) {
  // With A alone available, three copies make the median A's own vector.
  if (!b.available && !c.available && a.available) b = c = a;
  const int refs = a.inter + b.inter + c.inter;
  if (refs == 1) return a.inter ? a.mv : b.inter ? b.mv : c.mv;
  // Intra neighbours take part with a zero vector.
  const QMv va = a.inter ? a.mv : QMv{}, vb = b.inter ? b.mv : QMv{}, vc = c.inter ? c.mv : QMv{};
  return QMv{median(va.x, vb.x, vc.x), median(va.y, vb.y, vc.y)};
}

QMv skip_vector(const MvNeighbour& a, const MvNeighbour& b, const MvNeighbour& c) {
  if (!a.available || !b.available) return QMv{};
  // An inter neighbour at rest forces zero, even if the median would differ.
  if ((a.inter && a.mv == QMv{}) || (b.inter && b.mv == QMv{})) return QMv{};
  return mv_predictor(a, b, c);
}

void chroma_inter_predict(const uint8_t* ref, int stride, int cw, int ch, int xc, int yc, QMv mv,
                          uint8_t* dst) {
  // Quarter luma samples are eighths of a chroma sample; -4 splits into whole -1 and fraction 4,
  // half a sample left.
  const int xi = xc + (mv.x >> 3), yi = yc + (mv.y >> 3);
  const int fx = mv.x & 7, fy = mv.y & 7;
  auto at = [&](int x, int y) -> int {
    return ref[static_cast<size_t>(std::clamp(y, 0, ch - 1)) * stride + std::clamp(x, 0, cw - 1)];
  };
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int px = xi + x, py = yi + y;
      const int v = (8 - fx) * (8 - fy) * at(px, py) + fx * (8 - fy) * at(px + 1, py) +
                    (8 - fx) * fy * at(px, py + 1) + fx * fy * at(px + 1, py + 1);
      dst[y * 8 + x] = static_cast<uint8_t>((v + 32) >> 6);
    }
}

}  // namespace board::sim::h264
