// Simulated encoder-side image block and the codec-block dispatcher (see
// image_block.h).
#include "image_block.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "bitwriter_port.h"
#include "board/devmem.h"
#include "board/ve_regs.h"
#include "../thread_scratch.h"

namespace board::sim {
namespace {

// Address of the per-row overlay buffer (>> 8), programmed by newer engines.
constexpr uint32_t kIspOverlayExtra = 0x40;

std::mutex g_mu;
// The encode cores, replaced as a whole when one is added (at load time)
// so that a register write takes a reference under the lock and calls the
// cores without it and without copying them. Function-local so that a
// codec model registering from its own static initialiser never meets an
// unconstructed list.
using CoreList = std::shared_ptr<const std::vector<EncodeBackend>>;
CoreList& cores() {
  static CoreList list = std::make_shared<const std::vector<EncodeBackend>>();
  return list;
}

using EngineTimeObserver = std::shared_ptr<const std::function<void(double)>>;
EngineTimeObserver g_observer;  // under g_mu

// Runs `work`, handing its steady-clock time to `obs` if there is one and
// `work` ran the engine.
template <typename Work>
bool observed(const EngineTimeObserver& obs, Work&& work) {
  if (!obs) return work();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ran = work();
  if (ran) (*obs)(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return ran;
}

std::array<uint32_t, 64> g_coef{};
uint32_t g_coef_index = 0;

uint32_t reg(uint32_t off) { return Engine::get().peek(VE_ISP_REG_BASE + off); }

// A full-resolution YUV 4:2:0 picture in planar form (working copy).
struct Planes {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;  // u, v at (w+1)/2 x (h+1)/2
  int cw() const { return (w + 1) / 2; }
  int ch() const { return (h + 1) / 2; }
  void alloc(int W, int H) {
    w = W;
    h = H;
    y.assign(static_cast<size_t>(W) * H, 0);
    u.assign(static_cast<size_t>(cw()) * ch(), 128);
    v.assign(static_cast<size_t>(cw()) * ch(), 128);
  }
};

// Format code (bits 3-7 of the mode register) -> fetch kind.
enum class Fetch { NV12, NV21, I420, NV16, NV61, YUYV, Unknown };
Fetch fetch_of(uint32_t code) {
  switch (code) {
    case 0: return Fetch::NV12;
    case 4: return Fetch::NV21;
    case 24: return Fetch::I420;
    case 2: return Fetch::NV16;
    case 6: return Fetch::NV61;
    case 1: return Fetch::YUYV;
    default: return Fetch::Unknown;
  }
}

bool fetch(Planes* p) {
  int W = static_cast<int>(reg(kIspSrcSize) & 0x1FFF), H = static_cast<int>((reg(kIspSrcSize) >> 16) & 0x1FFF);
  int stride = static_cast<int>(reg(kIspStride) & 0xFFFF);
  if (W == 0 || H == 0) return false;
  if (stride == 0) stride = W;
  if (reg(kIspMode) & (1u << 2)) {
    // The crop remainders move the first sample into the fetched window;
    // fetch as many more columns and rows so that the window's far edge
    // comes from the picture rather than from edge replication.
    const uint32_t phase = reg(kIspPhase);
    W += static_cast<int>((phase >> 10) & 0xF);
    H += static_cast<int>((phase >> 26) & 0xF);
  }
  Fetch f = fetch_of((reg(kIspMode) >> 3) & 0x1F);
  auto* y = static_cast<const uint8_t*>(engine_to_host(reg(kIspSrcY)));
  auto* c = static_cast<const uint8_t*>(engine_to_host(reg(kIspSrcC)));
  if (y == nullptr || f == Fetch::Unknown) return false;
  p->alloc(W, H);
  if (f == Fetch::YUYV) {
    // The stride counts pixels; a packed line has two bytes per pixel.
    for (int r = 0; r < H; ++r) {
      const uint8_t* line = y + static_cast<size_t>(r) * stride * 2;
      for (int x = 0; x < W; ++x) p->y[static_cast<size_t>(r) * W + x] = line[2 * x];
      if (r % 2 == 0) {
        for (int x = 0; x < p->cw(); ++x) {
          p->u[static_cast<size_t>(r / 2) * p->cw() + x] = line[4 * x + 1];
          p->v[static_cast<size_t>(r / 2) * p->cw() + x] = line[4 * x + 3];
        }
      }
    }
    return true;
  }
  if (c == nullptr) return false;
  for (int r = 0; r < H; ++r) std::memcpy(&p->y[static_cast<size_t>(r) * W], y + static_cast<size_t>(r) * stride, static_cast<size_t>(W));
  const int cw = p->cw();
  if (f == Fetch::I420) {
    auto* c2 = static_cast<const uint8_t*>(engine_to_host(reg(kIspSrcC2)));
    for (int r = 0; r < p->ch(); ++r) {
      const size_t in = static_cast<size_t>(r) * (stride / 2), o = static_cast<size_t>(r) * cw;
      std::memcpy(&p->u[o], c + in, static_cast<size_t>(cw));
      if (c2 != nullptr)
        std::memcpy(&p->v[o], c2 + in, static_cast<size_t>(cw));
      else
        std::memset(&p->v[o], 128, static_cast<size_t>(cw));
    }
    return true;
  }
  // Interleaved chroma; NV16/NV61 carry chroma on every line: take the even ones.
  const bool every_line = f == Fetch::NV16 || f == Fetch::NV61;
  const int cb = (f == Fetch::NV21 || f == Fetch::NV61) ? 1 : 0, cr = 1 - cb;
  for (int r = 0; r < p->ch(); ++r) {
    const uint8_t* line = c + static_cast<size_t>(every_line ? 2 * r : r) * stride;
    uint8_t* u = &p->u[static_cast<size_t>(r) * cw];
    uint8_t* v = &p->v[static_cast<size_t>(r) * cw];
    for (int x = 0; x < cw; ++x) {
      u[x] = line[2 * x + cb];
      v[x] = line[2 * x + cr];
    }
  }
  return true;
}

// One plane through the 4-tap filter: factor in 4.12 fixed point
// (source step per output sample), 16 phases of the loaded table.
std::vector<uint8_t> scale_plane(const std::vector<uint8_t>& in, int iw, int ih, int ow, int oh,
                                 int hf, int vf, int off_x, int off_y) {
  auto tap = [](int phase, int t) {
    uint32_t w = g_coef[static_cast<size_t>(2 * phase + t / 2)];
    return static_cast<int>(static_cast<int16_t>((t % 2) ? (w >> 16) : (w & 0xFFFF)));
  };
  std::vector<int> tmp(static_cast<size_t>(ow) * ih);
  for (int r = 0; r < ih; ++r) {
    for (int x = 0; x < ow; ++x) {
      int64_t pos = static_cast<int64_t>(x) * hf + off_x * 4096;
      int ix = static_cast<int>(pos >> 12), ph = static_cast<int>((pos >> 8) & 15);
      int acc = 0;
      for (int t = 0; t < 4; ++t) {
        int sx = std::clamp(ix - 1 + t, 0, iw - 1);
        acc += tap(ph, t) * in[static_cast<size_t>(r) * iw + sx];
      }
      tmp[static_cast<size_t>(r) * ow + x] = acc;
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(ow) * oh);
  for (int r = 0; r < oh; ++r) {
    int64_t pos = static_cast<int64_t>(r) * vf + off_y * 4096;
    int iy = static_cast<int>(pos >> 12), ph = static_cast<int>((pos >> 8) & 15);
    for (int x = 0; x < ow; ++x) {
      int64_t acc = 0;
      for (int t = 0; t < 4; ++t) {
        int sy = std::clamp(iy - 1 + t, 0, ih - 1);
        acc += static_cast<int64_t>(tap(ph, t)) * tmp[static_cast<size_t>(sy) * ow + x];
      }
      out[static_cast<size_t>(r) * ow + x] = static_cast<uint8_t>(std::clamp<int64_t>((acc + 32768) >> 16, 0, 255));
    }
  }
  return out;
}

std::vector<uint8_t> rotate_plane(const std::vector<uint8_t>& in, int w, int h, int code) {
  if (code == 0) return in;
  std::vector<uint8_t> out(in.size());
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      uint8_t v = in[static_cast<size_t>(r) * w + x];
      if (code == 2) out[static_cast<size_t>(h - 1 - r) * w + (w - 1 - x)] = v;
      else if (code == 1) out[static_cast<size_t>(x) * h + (h - 1 - r)] = v;  // 90 clockwise
      else out[static_cast<size_t>(w - 1 - x) * h + r] = v;                 // 270
    }
  return out;
}

void apply_overlays(IspPicture* pic) {
  if (!(reg(kIspMode) & (1u << 16))) return;
  int count = static_cast<int>(reg(kIspOverlayCtrl) & 0x3F) + 1;
  auto* hdr = static_cast<const uint8_t*>(engine_to_host(reg(kIspOverlayHdr) << 8));
  if (hdr == nullptr) return;
  // The layout follows the engine generation, not the contents (a region
  // on macroblock row 0 has a zero second word in the older layout too):
  // engines with the per-row overlay buffer pack the rectangle into the
  // first word.
  const bool packed = reg(kIspOverlayExtra) != 0;
  for (int i = 0; i < count; ++i) {
    uint32_t w[4];
    std::memcpy(w, hdr + 16 * i, sizeof w);
    int sx = static_cast<int>(w[0] & 0xFF), ex = static_cast<int>((w[0] >> 8) & 0xFF);
    int sy = static_cast<int>((w[0] >> 16) & 0xFF), ey = static_cast<int>(w[0] >> 24);
    if (!packed) {  // older layout: columns in the first word, rows in the second
      sx = static_cast<int>(w[0] & 0xFFFF);
      ex = static_cast<int>(w[0] >> 16);
      sy = static_cast<int>(w[1] & 0xFFFF);
      ey = static_cast<int>(w[1] >> 16);
    }
    if (!(w[2] & 0x40)) continue;  // only solid covers are blended here
    uint8_t Y = static_cast<uint8_t>(w[3]), U = static_cast<uint8_t>(w[3] >> 8), V = static_cast<uint8_t>(w[3] >> 16);
    for (int r = sy * 16; r < std::min(pic->height, (ey + 1) * 16); ++r)
      for (int x = sx * 16; x < std::min(pic->width, (ex + 1) * 16); ++x) {
        pic->y[static_cast<size_t>(r) * pic->width + x] = Y;
        if (r % 2 == 0 && x % 2 == 0) {
          size_t o = static_cast<size_t>(r / 2) * pic->width + x;
          pic->uv[o] = U;
          pic->uv[o + 1] = V;
        }
      }
    if (w[2] & 0x80) break;
  }
}

void mark_roi(IspPicture* pic) {
  int cols = (pic->width + 15) / 16, rows = (pic->height + 15) / 16;
  pic->roi.assign(static_cast<size_t>(cols) * rows, 0);
  int n = static_cast<int>((reg(kIspMode) >> 12) & 0xF);
  for (int i = 0; i < n && i < 8; ++i) {
    uint32_t w = reg(kIspRoi0 + 4 * static_cast<uint32_t>(i));
    int hm = static_cast<int>(w & 0x7F) + 1, wm = static_cast<int>((w >> 7) & 0x7F) + 1;
    int top = static_cast<int>((w >> 14) & 0x1FF), left = static_cast<int>((w >> 23) & 0x1FF);
    for (int r = top; r < std::min(rows, top + hm); ++r)
      for (int c = left; c < std::min(cols, left + wm); ++c) pic->roi[static_cast<size_t>(r) * cols + c] |= static_cast<uint8_t>(1u << i);
  }
}

// Host view of a write-back plane: the bytes from `addr` to the end of the
// device-memory block holding it (the engine never writes past a block).
struct PlaneSpan {
  uint8_t* data = nullptr;
  size_t size = 0;
};

PlaneSpan plane_span(uint32_t addr) {
  auto* p = static_cast<uint8_t*>(engine_to_host(addr));
  if (p == nullptr) return {};
  DevMemBlock block;
  if (devmem_find(devmem_to_phys(p), &block) != 0) return {};
  return {p, block.size - static_cast<size_t>(p - static_cast<uint8_t*>(block.host))};
}

// The scaled copy for the thumbnail pass: the first sample of every d x d
// cell of the encoded picture, written as NV12 whose luma and chroma lines
// are the line width (rounded up to 32 bytes) apart, the layout of the
// library's write-back buffers that the thumbnail pass fetches again. The
// line-width register holds the copy's width rounded up; its 10 bits cannot
// hold widths from 1024 on (full-size copies), where the copy's own width
// stands for it.
void write_back(const IspPicture& pic) {
  uint32_t mode = reg(kIspMode);
  if (!(mode & (1u << 8))) return;
  int code = static_cast<int>((mode >> 9) & 3);
  static const int kDiv[4] = {1, 8, 2, 4};
  const int d = kDiv[code];
  const int tw = pic.width / d, th = pic.height / d;
  const int line = (std::max(tw, static_cast<int>(reg(kIspWbLine) & 0x3FF)) + 31) / 32 * 32;
  const PlaneSpan y = plane_span(reg(kIspWbY)), c = plane_span(reg(kIspWbC));
  if (y.data == nullptr || c.data == nullptr) return;
  for (int r = 0; r < th && static_cast<size_t>(r + 1) * line <= y.size; ++r) {
    const uint8_t* in = &pic.y[static_cast<size_t>(std::min(r * d, pic.height - 1)) * pic.width];
    uint8_t* out = y.data + static_cast<size_t>(r) * line;
    for (int x = 0; x < tw; ++x) out[x] = in[std::min(x * d, pic.width - 1)];
  }
  const int src_cw = (pic.width + 1) / 2, src_ch = (pic.height + 1) / 2;
  const int cw = (tw + 1) / 2, ch = (th + 1) / 2;
  for (int r = 0; r < ch && static_cast<size_t>(r + 1) * line <= c.size; ++r) {
    const uint8_t* in = &pic.uv[static_cast<size_t>(std::min(r * d, src_ch - 1)) * pic.width];
    uint8_t* out = c.data + static_cast<size_t>(r) * line;
    for (int x = 0; x < cw; ++x) {
      const size_t s = static_cast<size_t>(std::min(x * d, src_cw - 1)) * 2;
      out[2 * x] = in[s];
      out[2 * x + 1] = in[s + 1];
    }
  }
}

bool dispatch(uint32_t offset, uint32_t value) {
  if (bitwriter_port_write(offset, value)) return false;
  if (offset == VE_ISP_REG_BASE + kIspCoefIndex) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_coef_index = value % 64;
    return false;
  }
  if (offset == VE_ISP_REG_BASE + kIspCoefData) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_coef[g_coef_index] = value;
    g_coef_index = (g_coef_index + 1) % 64;
    return false;
  }
  CoreList list;
  EngineTimeObserver obs;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    list = cores();
    obs = g_observer;
  }
  if (offset == VE_ISP_REG_BASE + kIspStart && (value & 1u)) {
    return observed(obs, [] {
      IspPicture pic;
      bool ok = image_block_run(&pic);
      Engine::get().poke(VE_ISP_REG_BASE + kIspStatus, ok ? 1u : 0u);
      return true;
    });
  }
  return observed(obs, [&] {
    for (const EncodeBackend& core : *list)
      if (core(offset, value)) return true;
    return false;
  });
}

const bool g_installed = [] {
  Engine::get().set_encode_backend(dispatch);
  return true;
}();

}  // namespace

void codec_blocks_add_encode_core(EncodeBackend core) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto next = std::make_shared<std::vector<EncodeBackend>>(*cores());
  next->push_back(std::move(core));
  cores() = std::move(next);
}

void codec_blocks_observe_engine_time(std::function<void(double seconds)> observe) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_observer = observe ? std::make_shared<const std::function<void(double)>>(std::move(observe)) : nullptr;
}

bool image_block_run(IspPicture* out) {
  Planes& src = thread_scratch<Planes>();
  if (!fetch(&src)) return false;
  uint32_t mode = reg(kIspMode);
  int rot = static_cast<int>(mode & 3);
  int ow = static_cast<int>(reg(kIspPicSize) & 0x7FF), oh = static_cast<int>((reg(kIspPicSize) >> 16) & 0x7FF);
  if (ow == 0 || oh == 0) return false;
  // Scale into the pre-rotation size, then rotate.
  int sw = (rot == 1 || rot == 3) ? oh : ow, sh = (rot == 1 || rot == 3) ? ow : oh;
  // The planes as far as they got: the fetched ones, or those made here by
  // scaling and rotating.
  const std::vector<uint8_t>* py = &src.y;
  const std::vector<uint8_t>* pu = &src.u;
  const std::vector<uint8_t>* pv = &src.v;
  std::vector<uint8_t> y, u, v;
  int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
  if (mode & (1u << 2)) {
    std::array<uint32_t, 64> coef;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      coef = g_coef;
    }
    (void)coef;
    uint32_t phase = reg(kIspPhase);
    int rx = static_cast<int>((phase >> 10) & 0xF), ry = static_cast<int>((phase >> 26) & 0xF);
    // The programmed factors (4.12, source step per output sample) are
    // those of the rotated output: swap them back for the scaling pass,
    // which runs before the rotation. A zero field takes the size ratio.
    const uint32_t scale = reg(kIspScale);
    const bool swapped = rot == 1 || rot == 3;
    int hf = static_cast<int>(swapped ? (scale >> 16) & 0x7FFF : scale & 0x7FFF);
    int vf = static_cast<int>(swapped ? scale & 0x7FFF : (scale >> 16) & 0x7FFF);
    const int64_t fw = reg(kIspSrcSize) & 0x1FFF, fh = (reg(kIspSrcSize) >> 16) & 0x1FFF;
    if (hf == 0) hf = static_cast<int>((fw * 4096 + sw / 2) / sw);
    if (vf == 0) vf = static_cast<int>((fh * 4096 + sh / 2) / sh);
    y = scale_plane(src.y, src.w, src.h, sw, sh, hf, vf, rx, ry);
    u = scale_plane(src.u, src.cw(), src.ch(), cw, ch, hf, vf, rx / 2, ry / 2);
    v = scale_plane(src.v, src.cw(), src.ch(), cw, ch, hf, vf, rx / 2, ry / 2);
    py = &y;
    pu = &u;
    pv = &v;
  } else {
    sw = src.w;
    sh = src.h;
    cw = src.cw();
    ch = src.ch();
  }
  if (rot != 0) {
    y = rotate_plane(*py, sw, sh, rot);
    u = rotate_plane(*pu, cw, ch, rot);
    v = rotate_plane(*pv, cw, ch, rot);
    py = &y;
    pu = &u;
    pv = &v;
  }
  bool swap = rot == 1 || rot == 3;
  out->width = swap ? sh : sw;
  out->height = swap ? sw : sh;
  int pcw = swap ? ch : cw, pch = swap ? cw : ch;
  out->y.assign(py->begin(), py->end());  // into the capacity `out` already has
  // An odd width has one chroma pair more than half the line: the last
  // line's pair then ends one byte past the plane.
  out->uv.assign(static_cast<size_t>(out->width) * ((out->height + 1) / 2) + (out->width & 1), 128);
  for (int r = 0; r < pch; ++r) {
    uint8_t* line = &out->uv[static_cast<size_t>(r) * out->width];
    const uint8_t* ur = &(*pu)[static_cast<size_t>(r) * pcw];
    const uint8_t* vr = &(*pv)[static_cast<size_t>(r) * pcw];
    for (int x = 0; x < pcw; ++x) {
      line[2 * x] = ur[x];
      line[2 * x + 1] = vr[x];
    }
  }
  apply_overlays(out);
  mark_roi(out);
  write_back(*out);
  return true;
}

}  // namespace board::sim
