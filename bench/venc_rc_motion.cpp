// Pictures per second of the simulated engine's slice coders with their
// motion search (no registers, no library), H.264 (CABAC) and H.265, at
// 1280x720 and 1920x1080 on a textured scene that pans while an object
// crosses it, coded I P P ... at QP 30: the engine's share of the 25
// pictures a second the camera road needs. And what the search gains: the
// H.264 luma PSNR at equal rate on that scene at 1280x720, with the search
// against zero vectors only (the rate-PSNR curve of QPs 22..42 without the
// search read at the rate the search reaches at each QP). One JSON line per
// figure.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../board/sim/engine/h264/h264_coder.h"
#include "bench_common.h"
#include "../board/sim/engine/h265/h265_coder.h"

namespace h4 = board::sim::h264;
namespace h5 = board::sim::h265;

namespace {

struct Frame {
  int w16, h16;
  std::vector<uint8_t> y, uv;
  Frame(int w, int hgt) : w16((w + 31) & ~31), h16((hgt + 31) & ~31) {
    y.assign(static_cast<size_t>(w16) * h16, 0);
    uv.assign(static_cast<size_t>(w16) * h16 / 2, 128);
  }
  board::sim::EnginePicture view(int w, int hgt) {
    return board::sim::EnginePicture{y.data(), w16, uv.data(), w16, w, hgt};
  }
};

// Background panning by (3, 1) per picture, a 96x96 object moving by (9, -4).
void render(Frame& f, int w, int hgt, int t) {
  const int ox = 3 * t, oy = t, bx = w / 4 + 9 * t, by = hgt / 2 - 4 * t;
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c) {
      const int x = c + ox, y = r + oy;
      int v = static_cast<int>(128 + 40 * std::sin(0.11 * x + 0.07 * y) + 30 * std::sin(0.23 * x - 0.19 * y));
      if (c >= bx && c < bx + 96 && r >= by && r < by + 96) v = 200 + ((c - bx) * 3 + (r - by)) % 40;
      f.y[static_cast<size_t>(r) * f.w16 + c] = static_cast<uint8_t>(v);
    }
  for (int r = 0; r < hgt / 2; ++r)
    for (int c = 0; c < w; ++c) f.uv[static_cast<size_t>(r) * f.w16 + c] = static_cast<uint8_t>(110 + (c + r + t) % 40);
}

// Pictures per second of wall time and of process CPU time (the coders
// run on this one thread, so the second is the rate one core of its own
// gives, whatever else loads the machine).
struct Rate {
  double wall = -1, cpu = -1;
};

template <class Code>
Rate rate(int w, int hgt, int frames, Code code) {
  std::vector<Frame> src;
  for (int i = 0; i < frames; ++i) {
    src.emplace_back(w, hgt);
    render(src.back(), w, hgt, i);
  }
  Frame a(w, hgt), b(w, hgt);
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = bench::cpu_seconds();
  for (int i = 0; i < frames; ++i) {
    Frame& rec = i % 2 ? b : a;
    Frame& ref = i % 2 ? a : b;
    board::sim::EnginePicture rv = rec.view(rec.w16, rec.h16), fv = ref.view(ref.w16, ref.h16);
    if (!code(i, src[static_cast<size_t>(i)].view(w, hgt), fv, rv)) return {};
  }
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return {frames / d.count(), frames / (bench::cpu_seconds() - cpu0)};
}

struct Point {
  double bits, psnr;  // per picture
};

// Rate and luma PSNR of an H.264 (CABAC) coding of `frames` pictures at
// `qp`, the motion search window `range` (0: zero vectors only).
Point h264_point(int w, int hgt, int frames, int qp, int range) {
  Frame a(w, hgt), b(w, hgt);
  double bits = 0, sse = 0;
  for (int i = 0; i < frames; ++i) {
    Frame src(w, hgt);
    render(src, w, hgt, i);
    Frame& rec = i % 2 ? b : a;
    Frame& ref = i % 2 ? a : b;
    board::sim::EnginePicture rv = rec.view(rec.w16, rec.h16), fv = ref.view(ref.w16, ref.h16);
    h4::H264SliceParams p;
    p.width = w;
    p.height = hgt;
    p.type = i == 0 ? h4::H264FrameType::I : h4::H264FrameType::P;
    p.idr = i == 0;
    p.qp = qp;
    p.entropy = h4::H264Entropy::CABAC;
    p.frame_num = i;
    p.poc_lsb = 2 * i;
    p.search_range_x = p.search_range_y = range;
    h4::BitWriter out;
    h4::H264Stats st;
    if (h4::h264_encode_picture(p, src.view(w, hgt), i ? &fv : nullptr, &rv, out, &st) != h4::kH264Ok) return {};
    bits += static_cast<double>(out.bytes().size()) * 8;
    sse += static_cast<double>(st.sse_sum);
  }
  return {bits / frames, 10 * std::log10(255.0 * 255.0 * w * hgt * frames / std::max(sse, 1.0))};
}

// PSNR of `curve` (falling rate with rising QP) at `bits`, linear in the
// logarithm of the rate; NaN outside the curve.
double psnr_at(const std::vector<Point>& curve, double bits) {
  for (size_t i = 1; i < curve.size(); ++i) {
    const Point& hi = curve[i - 1];
    const Point& lo = curve[i];
    if (bits <= hi.bits && bits >= lo.bits) {
      const double f = (std::log(bits) - std::log(lo.bits)) / (std::log(hi.bits) - std::log(lo.bits));
      return lo.psnr + f * (hi.psnr - lo.psnr);
    }
  }
  return std::nan("");
}

void search_gain() {
  const int w = 1280, hgt = 720, frames = 8;
  std::vector<Point> zero;
  for (int qp = 22; qp <= 42; qp += 2) zero.push_back(h264_point(w, hgt, frames, qp, 0));
  for (int qp : {26, 30, 34, 38}) {
    const Point s = h264_point(w, hgt, frames, qp, 16);
    std::printf("{\"bench\":\"venc_rc_motion\",\"codec\":\"h264\",\"size\":\"%dx%d\",\"qp\":%d,"
                "\"kbit_per_picture\":%.1f,\"psnr_y_search\":%.2f,\"psnr_y_zero_vectors_same_rate\":%.2f}\n",
                w, hgt, qp, s.bits / 1000, s.psnr, psnr_at(zero, s.bits));
  }
}

}  // namespace

// bench_venc_rc_motion [speed]: "speed" leaves out the rate-PSNR figures.
int main(int argc, char** argv) {
  const bool speed_only = argc > 1 && std::string(argv[1]) == "speed";
  const struct {
    int w, h;
  } sizes[] = {{1280, 720}, {1920, 1080}};
  const int frames = 25;  // a second of video: one I picture, then P pictures
  for (auto s : sizes) {
    const Rate f264 = rate(s.w, s.h, frames, [&](int i, const board::sim::EnginePicture& in,
                                                    board::sim::EnginePicture& ref, board::sim::EnginePicture& rec) {
      h4::H264SliceParams p;
      p.width = s.w;
      p.height = s.h;
      p.type = i == 0 ? h4::H264FrameType::I : h4::H264FrameType::P;
      p.idr = i == 0;
      p.qp = 30;
      p.entropy = h4::H264Entropy::CABAC;
      p.frame_num = i;
      p.poc_lsb = 2 * i;
      h4::BitWriter out;
      h4::H264Stats st;
      return h4::h264_encode_picture(p, in, i ? &ref : nullptr, &rec, out, &st) == h4::kH264Ok;
    });
    std::printf("{\"bench\":\"venc_rc_motion\",\"codec\":\"h264\",\"size\":\"%dx%d\",\"qp\":30,\"fps\":%.2f,"
                "\"fps_cpu\":%.2f}\n", s.w, s.h, f264.wall, f264.cpu);
    std::vector<uint8_t> words;
    h5::ColMotion col;
    const Rate f265 = rate(s.w, s.h, frames, [&](int i, const board::sim::EnginePicture& in,
                                                    board::sim::EnginePicture& ref, board::sim::EnginePicture& rec) {
      h5::H265SliceParams p;
      p.width = (s.w + 7) & ~7;
      p.height = (s.h + 7) & ~7;
      p.p_slice = i > 0;
      p.qp = 30;
      if (i > 1) p.col = &col;
      std::vector<uint8_t> out = {0, 0, 0, 1, static_cast<uint8_t>(i ? 2 : 38), 1, 0x80};
      h5::H265Stats st;
      if (h5::h265_encode_slice_data(p, in, i ? &ref : nullptr, &rec, out, &st) != h5::kH265Ok) return false;
      words.assign(static_cast<size_t>(st.ctus_x) * st.ctus_y * 16, 0);
      h5::h265_motion_words(st, st.ctus_x, words.data());
      col = h5::ColMotion{words.data(), st.ctus_x};
      return true;
    });
    std::printf("{\"bench\":\"venc_rc_motion\",\"codec\":\"h265\",\"size\":\"%dx%d\",\"qp\":30,\"fps\":%.2f,"
                "\"fps_cpu\":%.2f}\n", s.w, s.h, f265.wall, f265.cpu);
  }
  if (!speed_only) search_gain();
  return 0;
}
