// Frames per second of the simulated engine's H.264 slice coder alone (no
// registers, no library) at 1280x720 and 1920x1080, CAVLC and CABAC, on a
// moving synthetic scene coded I P P ... at QP 30. One JSON line per figure.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "../board/sim/engine/h264/h264_coder.h"

namespace h = board::sim::h264;

namespace {

// Picture storage with both dimensions rounded up to a multiple of 16, so 1080 rows are held as
// 1088. The pointers that view() hands out are valid only while the Frame lives.
struct Frame {
  int w16, h16;
  std::vector<uint8_t> y, uv;
  Frame(int w, int hgt) : w16((w + 15) & ~15), h16((hgt + 15) & ~15) {
    y.assign(static_cast<size_t>(w16) * h16, 0);
    uv.assign(static_cast<size_t>(w16) * h16 / 2, 128);
  }
  h::Picture view(int w, int hgt) { return h::Picture{y.data(), w16, uv.data(), w16, w, hgt}; }
};

// Fills the visible area only; padding keeps the constructor's 0 and 128. Because t shifts the
// pattern, consecutive pictures differ and P slices have motion to code.
void render(Frame& f, int w, int hgt, int t) {
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c)
      f.y[static_cast<size_t>(r) * f.w16 + c] =
          static_cast<uint8_t>(128 + 60 * std::sin((c + 2 * t) / 17.0) * std::cos((r - t) / 23.0));
  for (int r = 0; r < hgt / 2; ++r)
    for (int c = 0; c < w; ++c) f.uv[static_cast<size_t>(r) * f.w16 + c] = static_cast<uint8_t>(110 + (c + r + t) % 40);
}

// All sources are rendered before the clock starts, so only coding is timed. Returns -1 as soon as
// one picture fails.
double fps(int w, int hgt, h::H264Entropy entropy, int frames) {
  std::vector<Frame> src;
  for (int i = 0; i < frames; ++i) {
    src.emplace_back(w, hgt);
    render(src.back(), w, hgt, i);
  }
  Frame a(w, hgt), b(w, hgt);
  h::BitWriter out;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    h::H264SliceParams p;
    p.width = w;
    p.height = hgt;
    p.type = i == 0 ? h::H264FrameType::I : h::H264FrameType::P;
    p.idr = i == 0;
    p.qp = 30;
    p.entropy = entropy;
    p.cabac_init_idc = 1;
    p.frame_num = i;
    // H.264 picture order advances by two per frame, one step for each field, so frame 9 gets 18.
    p.poc_lsb = 2 * i;
    // The two buffers swap roles: frame 0 is rebuilt in a, frame 1 in b predicting from a, frame 2
    // in a again predicting from b.
    Frame& rec = i % 2 ? b : a;
    Frame& ref = i % 2 ? a : b;
    h::Picture rv = rec.view(w, hgt), fv = ref.view(w, hgt);
    h::H264Stats st;
    out.clear();
    if (h::h264_encode_picture(p, src[i].view(w, hgt), i ? &fv : nullptr, &rv, out, &st) != h::kH264Ok) return -1;
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return frames / d.count();
}

}  // namespace

int main() {
  struct {
    int w, h;
  } sizes[] = {{1280, 720}, {1920, 1080}};
  for (auto s : sizes)
    for (auto e : {h::H264Entropy::CAVLC, h::H264Entropy::CABAC}) {
      double f = fps(s.w, s.h, e, 10);
      std::printf("{\"bench\":\"sim_h264\",\"size\":\"%dx%d\",\"entropy\":\"%s\",\"qp\":30,\"fps\":%.2f}\n", s.w, s.h,
                  e == h::H264Entropy::CAVLC ? "cavlc" : "cabac", f);
    }
  return 0;
}
