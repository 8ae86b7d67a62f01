// Scene analysis computations of the second-generation H.264 encoder (see
// h264_scene.h).
#include "h264_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <memory>
#include <numeric>

#include "venc/venc_log.h"

// h264MotionClass takes the first row whose second number exceeds the moving share in percent: 12
// falls in the third row, class 2. The last two numbers are the histogram bins counted as small
// motion and the share they must pass.
const H264MovingClass cfg_moving[4] = {{0, 3, 2, 80}, {3, 8, 4, 80}, {8, 16, 6, 80}, {16, 100, 8, 80}};
const double nLowNoiseSceneCoef[2][3] = {{14, 18, 22}, {0.3, 0.4, 0.5}};
const double nHighNoiseSceneCoef[2][3] = {{19.68, 25.3, 30.92}, {0.52, 0.69, 0.87}};
const double nIPMoveCoef[2][4] = {{1.0, 1.0, 0.8, 0.5}, {1.0, 1.6, 2.6, 4.0}};

namespace {

int align4(int v) { return (v + 3) / 4 * 4; }

// Share (percent) of a histogram's first `bins` bins; 100 when it is empty.
double small_share(const int* hist, int bins) { return vencHistogramShare(hist, bins); }

}  // namespace

// Reads the second 32-bit word of an 8-byte entry. Bit 23 is the intra flag and also the lowest
// bit of type. mv_x takes bits 15 to 22, mv_y bits 8 to 14.
H264MvEntry h264DecodeMvEntry(const uint8_t* entry) {
  const uint32_t w = vencLe32(entry + 4);
  H264MvEntry e;
  e.intra = static_cast<int>(w >> 23 & 1);
  e.type = static_cast<int>(w >> 23 & 7);
  e.mv_x = static_cast<int8_t>(w >> 15 & 0xFF);
  // Shifting the 7-bit value to the top and back extends its sign: 0x7F becomes -1 and 0x40
  // becomes -64.
  e.mv_y = static_cast<int32_t>((w >> 8 & 0x7F) << 25) >> 25;
  return e;
}

// Rows are padded to a multiple of 4 entries: 45 x 36 macroblocks need 36 * 8 * 48 = 13824 bytes.
// h264MvEntryAt must use the same padding.
int h264MvBufferSize(int mb_cols, int mb_rows) { return mb_rows * 8 * align4(mb_cols); }

const uint8_t* h264MvEntryAt(const uint8_t* mv, int mb_cols, int x, int y) {
  return mv + (static_cast<size_t>(y) * align4(mb_cols) + x) * 8;
}

int h264MaskSize(int mb_count) { return (mb_count * 4 + 7) / 8; }

// Two macroblocks share a byte, the even one in the low half: macroblock 5 is the high half of
// byte 2. One set bit of the four is enough to count as moving.
bool h264MaskMoving(const uint8_t* mask, int mb) {
  const uint8_t b = mask[mb / 2];
  return (mb % 2 ? (b >> 4) : (b & 0xF)) != 0;
}

H264MotionCounts h264CountMotion(const uint8_t* mv, int mb_cols, int mb_rows) {
  H264MotionCounts m;
  for (int y = 0; y < mb_rows; ++y)
    for (int x = 0; x < mb_cols; ++x) {
      H264MvEntry e = h264DecodeMvEntry(h264MvEntryAt(mv, mb_cols, x, y));
      if (e.intra) {
        ++m.intra;
        // Intra blocks stay out of the vector histograms, so each histogram sums to inter.
        continue;
      }
      ++m.inter;
      if (e.mv_x == 0 && e.mv_y == 0) ++m.zero;
      ++m.hist_x[std::min(std::abs(e.mv_x) / 16, 15)];
      ++m.hist_y[std::min(std::abs(e.mv_y) / 16, 15)];
    }
  return m;
}

int h264IntraShare(const H264MotionCounts& m) {
  const int all = m.intra + m.inter;
  return all > 0 ? m.intra * 100 / all : 0;
}

int h264MotionFactorIndex(int motion_class) { return std::clamp(motion_class, 0, 3); }

// Picks a class from the share of blocks without a zero vector, corrects it by the size of the
// vectors and lets it move one step from prev_class. With 20 percent moving the class is 3; if
// small vectors pass the limit of row 2 but not of row 1, it drops to 2.
int h264MotionClass(const H264MotionCounts& m, const H264MovingClass* cfg, int prev_class) {
  const int all = m.intra + m.inter;
  if (all <= 0) return 0;
  const int F = std::clamp(100 - m.zero * 100 / all, 0, 100);
  int c = 4;
  for (int r = 0; r < 4; ++r) {
    if (cfg[r].upper > F) {
      c = r;
      break;
    }
  }
  const int tx = std::accumulate(m.hist_x, m.hist_x + 16, 0), ty = std::accumulate(m.hist_y, m.hist_y + 16, 0);
  // A picture of intra blocks alone has no vectors to judge and returns 0 at once, without the
  // one-step limit.
  if (tx == 0 && ty == 0) return 0;
  // Class 4 has no row of its own: it is judged by the last row.
  auto share = [&](int r) {
    const H264MovingClass& row = cfg[std::min(r, 3)];
    return (small_share(m.hist_x, row.bins) + small_share(m.hist_y, row.bins)) / 2;
  };
  int d = 0;
  int s = h264IntraShare(m);
  // The intra share limits how many lower classes are tried: at 0 percent up to three, at 3
  // percent one, from 5 percent none.
  for (int r = c - 1; r >= 1 && s < 5; --r, s += 2) {
    if (share(r) > cfg[r].share) --d;
  }
  // Few small vectors even for the class found mean strong motion, so it goes up by one.
  if (d == 0 && share(c) <= cfg[std::min(c, 3)].share) d = 1;
  int next = std::clamp(c + d, prev_class - 1, prev_class + 1);
  return std::clamp(next, 0, 4);
}

H264SceneCoef h264SceneCoefficients(int low_light, double mix, int rc_mode, int bitRate, int maxBitRate,
                                    int quality) {
  H264SceneCoef c;
  for (int k = 0; k < 3; ++k) {
    // mix counts in low light alone, where it blends the two tables: 0.5 turns 14 into 14 + 5.68 *
    // 0.5 = 16.84.
    const double mi = low_light ? mix : 0.0;
    c.i[k] = nLowNoiseSceneCoef[0][k] + (nHighNoiseSceneCoef[0][k] - nLowNoiseSceneCoef[0][k]) * mi;
    c.p[k] = nLowNoiseSceneCoef[1][k] + (nHighNoiseSceneCoef[1][k] - nLowNoiseSceneCoef[1][k]) * mi;
  }
  for (int k = 0; k < 4; ++k) {
    c.move_i[k] = nIPMoveCoef[0][k];
    c.move_p[k] = nIPMoveCoef[1][k];
  }
  if (rc_mode == 1) {
    if (maxBitRate > bitRate && bitRate > 0) {
      const double r = static_cast<double>(maxBitRate) / bitRate;
      // Index 0 is left out, so the headroom up to maxBitRate goes to moving scenes: 6 over 4
      // Mbit/s turns move_p[1] from 1.6 into 2.4. The still P factor follows quality instead.
      for (int k = 1; k < 4; ++k) {
        c.move_i[k] *= r;
        c.move_p[k] *= r;
      }
    }
    c.move_p[0] *= (quality >= 1 && quality <= 10) ? quality / 10.0 : 1.0;
  }
  return c;
}

int h264SceneClass(int64_t bytes, int bitRate, int low_light, double mix) {
  const double M = bitRate / 1048576.0;
  double b1 = 81920, b2 = 102400;
  if (low_light) {
    b1 += static_cast<int>(20480 * mix);
    b2 += static_cast<int>(15360 * mix);
  }
  const double v = static_cast<double>(bytes);
  if (v < b1 * M) return 0;
  if (v < b2 * M) return 1;
  return 2;
}

// Raises the P target with the intra share in percent: 20 gives (128 + 28) / 128, about 1.22.
double h264IntraWeight(int s) {
  if (s < 5) return 1.0;
  if (s < 15) return (128.0 + s) / 128.0;
  if (s < 30) return (128.0 + 1.4 * s) / 128.0;
  if (s < 60) return (128.0 + 1.8 * s) / 128.0;
  return (128.0 + 2.2 * s) / 128.0;
}

double h264ClampPTarget(double target, double prev) {
  // Without an earlier target there is nothing to limit against. Otherwise the change stays within
  // a fifth: after 1000 the range is 800 to 1200.
  if (prev <= 0) return target;
  return std::clamp(target, prev - prev / 5, prev + prev / 5);
}

void h264LightUpdate(H264LightState* s, int light_value, int threshold) {
  // Running mean over the frames since the last reset: 70 over two frames and a new 100 give 80. A
  // value equal to the threshold counts as dark.
  s->lum_avg = (s->lum_avg * s->frames + light_value) / (s->frames + 1);
  ++s->frames;
  if (light_value > threshold) {
    ++s->bright;
  } else {
    ++s->dark;
  }
}

// Closes the period gathered by h264LightUpdate and starts a new one. A threshold of 50 and a mean
// of 30 give mix 0.4. A tie between dark and bright frames is not low light.
void h264LightAtIFrame(H264LightState* s, int threshold) {
  s->low_light = s->dark > s->bright ? 1 : 0;
  if (threshold > 0) {
    const double avg = std::min(s->lum_avg, static_cast<double>(threshold));
    s->mix = std::clamp((threshold - avg) / threshold, 0.0, 1.0);
  } else {
    s->mix = 0;
  }
  s->frames = s->bright = s->dark = 0;
  s->lum_avg = 0;
}

void h264IpcIFrame(H264IpcState* s, const H264SceneCoef& c, int64_t i_bytes, int bitRate, double B,
                   int64_t frames_since_i, int idr, int sensor_type, const H264LightState& light) {
  s->scene_class = h264SceneClass(i_bytes, bitRate, light.low_light, light.mix);
  const int mi = h264MotionFactorIndex(s->motion_class);
  s->i_target = B * c.i[s->scene_class] * c.move_i[mi];
  s->p_target = B * c.p[s->scene_class] * c.move_p[mi];
  if (s->last_i_frame >= 0 && idr > 0 && frames_since_i >= idr && B > 0) {
    // u is the share of its budget the period has used. Using 1.2 gives a factor of 0.8 for the
    // next targets, using 0.8 gives 1.2; gop_bits then starts again from 0.
    const double u = static_cast<double>(s->gop_bits) / (static_cast<double>(frames_since_i) * B);
    double f = 2.0 - u;
    if (sensor_type == 1 && u < 1) f *= 1.1;
    s->gop_factor = std::clamp(f, 0.7, 1.3);
    s->full_gop = 1;
    s->gop_bits = 0;
    s->i_target *= s->gop_factor;
    s->p_target *= s->gop_factor;
  }
}

// s->counts must hold the motion counts before the call, as the motion class and the intra weight
// come from them. The return value is a QP change, -2, -1 or 0.
int h264IpcPFrame(H264IpcState* s, const H264SceneCoef& c, double B, int vbr_level) {
  s->motion_class = h264MotionClass(s->counts, cfg_moving, s->motion_class);
  const int mi = h264MotionFactorIndex(s->motion_class);
  double p = B * c.p[s->scene_class] * c.move_p[mi] * h264IntraWeight(h264IntraShare(s->counts));
  double i = B * c.i[s->scene_class] * c.move_i[mi];
  if (s->full_gop) {
    p *= s->gop_factor;
    i *= s->gop_factor;
  }
  int dqp = 0;
  const int level = vbr_level < 0 ? 0 : vbr_level;
  if (level == 1) {
    p *= 1.1;
    dqp = -1;
  } else if (level == 0) {
    p *= 1.3;
    dqp = -2;
  }
  s->prev_p_target = s->p_target;
  s->p_target = h264ClampPTarget(p, s->prev_p_target);
  s->i_target = i;
  return dqp;
}

// x is the percentage of set mask bits. Three frames in a row above 0.5 switch the state on, and
// one quiet frame switches it off. A null or empty mask leaves the state as it was.
void h264VbrMotionUpdate(H264VbrMotion* s, const uint8_t* mask, int mask_bytes) {
  if (mask == nullptr || mask_bytes <= 0) return;
  int bits = 0;
  for (int i = 0; i < mask_bytes; ++i) bits += __builtin_popcount(mask[i]);
  s->x = bits * 100.0 / (mask_bytes * 8.0);
  if (s->x > 0.5) {
    ++s->moving_frames;
  } else {
    s->moving_frames = 0;
  }
  if (s->moving_frames >= 3) {
    s->state = 1;
    s->level = s->x > 10 ? 3 : s->x > 5 ? 2 : 1;
  } else {
    s->state = 0;
    s->level = 0;
  }
}

// Judges motion in groups of 4 x 4 macroblocks, 64 x 64 pixels. The list is packed with mb_cols
// entries per row, unlike the padded engine buffer. A list that is too short gives -1 and leaves
// still_count alone.
int h264MotionDetect(const std::vector<H264MvEntry>& list, int mb_cols, int mb_rows, int field,
                     const H264MotionDetectParams& p, H264MotionDetectState* s) {
  const int rows = field ? mb_rows / 2 : mb_rows;
  const int bx = (mb_cols + 3) / 4, by = (rows + 3) / 4;
  if (bx <= 0 || by <= 0 || list.size() < static_cast<size_t>(mb_cols) * mb_rows) {
    s->result = -1;
    return -1;
  }
  // still_flag comes from earlier calls, so the limit for a block differs between a still and a
  // moving scene.
  const int limit = (s->still_flag ? p.s_ratio : p.m_ratio) + 4;
  int moving_blocks = 0;
  for (int j = 0; j < by; ++j)
    for (int i = 0; i < bx; ++i) {
      int n = 0;
      for (int y = j * 4; y < std::min(rows, j * 4 + 4); ++y)
        for (int x = i * 4; x < std::min(mb_cols, i * 4 + 4); ++x) {
          const H264MvEntry& e = list[static_cast<size_t>(y) * mb_cols + x];
          if (std::abs(e.mv_x) > p.mvX_th || std::abs(e.mv_y) > p.mvY_th) ++n;
        }
      if (n > limit) ++moving_blocks;
    }
  s->result = static_cast<double>(moving_blocks) / (bx * by) > p.mv64x64_ratio ? 1 : 0;
  if (s->result == 0) {
    ++s->still_count;
  } else {
    s->still_count = 0;
  }
  s->still_flag = s->still_count > p.max_s_frame ? 1 : 0;
  return s->result;
}

// Sizes the maps that h264MorphologyPass and h264GrowRegions work on and sets them to zero. A
// failure returns false; maps already allocated stay with m.
bool h264SmartMapsInit(H264SmartMaps* m, int mb_count) {
  const size_t n = static_cast<size_t>(std::max(mb_count, 0));
  struct Map {
    std::vector<uint8_t>* v;
    const char* failure;
  } maps[] = {{&m->bin_img, "bin_img malloc failed"},
              {&m->bin_img_neibour, "bin_img_neibour malloc failed"},
              {&m->ptr_true, "ptr_true malloc failed"},
              {&m->output_bin, "output_bin malloc failed"}};
  for (const Map& map : maps) {
    try {
      map.v->assign(n, 0);
    } catch (const std::bad_alloc&) {
      loge("%s", map.failure);
      return false;
    }
  }
  return true;
}

// Turns the packed mask into one byte per macroblock and leaves the seeds for h264GrowRegions in
// output_bin. Returns -1 if a map is too small or the scratch map cannot be allocated.
int h264MorphologyPass(H264SmartMaps* m, const uint8_t* mask, int cols, int rows) {
  const size_t n = static_cast<size_t>(cols) * rows;
  if (m->bin_img.size() < n || m->bin_img_neibour.size() < n || m->output_bin.size() < n) return -1;
  std::unique_ptr<uint8_t[]> tmp_img(new (std::nothrow) uint8_t[n]());
  if (!tmp_img) {
    loge("h264 tmp_img malloc failed");
    return -1;
  }
  for (size_t i = 0; i < n; ++i) m->bin_img[i] = h264MaskMoving(mask, static_cast<int>(i)) ? 1 : 0;
  // Opening (isolated moving MBs go), closing (dense spots fill their
  // neighbourhood), then the seeds of the region search.
  vencMapOpening(m->bin_img.data(), tmp_img.get(), cols, rows);
  vencMapClosing(tmp_img.get(), m->bin_img_neibour.data(), cols, rows);
  vencMapSeeds(m->bin_img_neibour.data(), m->output_bin.data(), cols, rows);
  return 0;
}

std::vector<H264MbRect> h264GrowRegions(H264SmartMaps* m, int cols, int rows) {
  std::vector<H264MbRect> regions;
  const size_t n = static_cast<size_t>(cols) * rows;
  if (m->ptr_true.size() < n || m->output_bin.size() < n) return regions;
  std::fill(m->ptr_true.begin(), m->ptr_true.begin() + static_cast<long>(n), 0);
  std::vector<int> todo;
  // The search starts 3 macroblocks inside the border, so a picture under 7 macroblocks wide or
  // high yields no region.
  for (int y = 3; y < rows - 3 && regions.size() < kH264MaxCandidates; ++y)
    for (int x = 3; x < cols - 3 && regions.size() < kH264MaxCandidates; ++x) {
      const int start = y * cols + x;
      if (!m->output_bin[start] || m->ptr_true[start]) continue;
      H264MbRect box = vencFloodRegion(m->output_bin.data(), m->ptr_true.data(), cols, start, todo,
                                       [&](int k, auto visit) {
                                         const int kx = k % cols, ky = k / cols;
                                         // Seeds up to 3 macroblocks apart in each direction join
                                         // the same region.
                                         for (int yy = std::max(0, ky - 3); yy <= std::min(rows - 1, ky + 3); ++yy)
                                           for (int xx = std::max(0, kx - 3); xx <= std::min(cols - 1, kx + 3); ++xx)
                                             visit(yy * cols + xx);
                                       });
      box.left = std::max(0, box.left - 2);
      box.right = std::min(cols - 1, box.right + 2);
      box.top = std::max(0, box.top - 2);
      box.bottom = std::min(rows - 1, box.bottom + 2);
      regions.push_back(box);
    }
  return regions;
}

std::vector<H264MbRect> h264LargestRegions(const std::vector<H264MbRect>& all) {
  if (all.size() <= kH264MaxRegions) return all;
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  auto area = [&](size_t i) { return (all[i].right - all[i].left) * (all[i].bottom - all[i].top); };
  // The stable sort keeps regions of equal area in scan order, so the choice among them is
  // repeatable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return area(a) > area(b); });
  std::vector<H264MbRect> out;
  for (size_t k = 0; k < kH264MaxRegions; ++k) out.push_back(all[order[k]]);
  return out;
}

void h264WidenRegions(std::vector<H264MbRect>* r, int cols, int rows) { vencGrowRects(r->data(), r->size(), cols, rows); }

int h264RegionsArea(const std::vector<H264MbRect>& r) { return vencRectsArea(r.data(), r.size()); }

void h264BuildRowTable(const uint16_t* complexity, int rows, uint8_t* out) {
  uint64_t total = 0;
  for (int r = 0; r < rows; ++r) total += complexity[r];
  uint64_t b = 0;
  static const int kMul[6] = {38, 45, 51, 26, 19, 13};
  // Writes rows - 1 entries of 12 bytes, none for the last row. b is the running complexity in
  // 1/2048 of the total: 1000 of 4000 gives 512, and 512 * 38 / 32 = 608 is stored as 0x60, 0x02.
  for (int r = 0; r + 1 < rows; ++r) {
    b += total == 0 ? 1 : static_cast<uint64_t>(complexity[r]) * 2048 / total;
    for (int k = 0; k < 6; ++k) {
      const uint16_t v = static_cast<uint16_t>(std::min<uint64_t>(b * static_cast<uint64_t>(kMul[k]) / 32, 0xFFFF));
      out[r * 12 + k * 2] = static_cast<uint8_t>(v);
      out[r * 12 + k * 2 + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
}

// The position d picks the layer: with four layers d = 8 uses w[1], d = 4 w[2], d = 6 w[3] and odd
// d w[4]. w[0] is not read, and other layer counts return target unchanged.
int h264LayerTargetBits(int target, int layers, const int* w, int d) {
  int q;
  switch (layers) {
    case 2: q = d % 2 ? w[2] / 50 : w[1] / 50; break;
    case 3: q = d % 4 == 0 ? w[1] / 25 : d % 2 ? w[3] / 50 : w[2] / 25; break;
    case 4: q = d % 8 == 0 ? w[1] / 17 : d % 4 == 0 ? w[2] / 17 : d % 2 ? w[4] / 50 : w[3] / 17; break;
    default: return target;
  }
  return target * q;
}

// An error of 0 would divide by zero, so it gets a fixed 99.99. An sse of 665856 gives 20 dB.
double h264MbPsnr(uint32_t sse) { return sse == 0 ? 99.99 : 10.0 * std::log10(66585600.0 / sse); }

// Unpacks 6 bytes per macroblock: QP, type in the low 6 bits, then a 24-bit error, low byte first.
// Either output may be null. The sums start at 0, so *sums is replaced rather than added to.
void h264ConvertMbInfo(const uint8_t* engine, int mb_count, VencMBInfoPara* out, VencMBSumInfo* sums) {
  VencMBSumInfo s{};
  for (int i = 0; i < mb_count; ++i) {
    const uint8_t* e = engine + static_cast<size_t>(i) * 6;
    VencMBInfoPara r{};
    r.mb_qp = e[0];
    r.mb_type = static_cast<uint8_t>(e[1] & 0x3F);
    r.mb_sse = static_cast<uint32_t>(e[2]) | static_cast<uint32_t>(e[3]) << 8 | static_cast<uint32_t>(e[4]) << 16;
    r.mb_psnr = h264MbPsnr(r.mb_sse);
    s.sum_mb_qp += r.mb_qp;
    s.sum_mb_type += r.mb_type;
    s.sum_sse += r.mb_sse;
    if (out != nullptr) out[i] = r;
  }
  if (sums != nullptr) *sums = s;
}

// Alternates between two buffers: odd pictures use 1, even ones 0.
int h264Filter3dBuffer(int picture_index) { return picture_index > 0 ? picture_index & 1 : 0; }

// Levels 1, 2 and 3 give 0xFF, 0xEE and 0xDD; from 4 on it stays at 0xCC.
uint8_t h264Filter3dFill(int level) { return static_cast<uint8_t>(std::max((16 - level) * 17, 0xCC)); }

// Twice as strong for QP 20 to 30: level 2 gives 512 at QP 25 and 256 at QP 31.
uint32_t h264Filter3dStrength(int level, int qp) {
  return static_cast<uint32_t>(level * (qp >= 20 && qp <= 30 ? 256 : 128));
}
