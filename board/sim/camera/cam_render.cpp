// Scene, sensor response and ISP pipeline of the simulated camera.
//
// Colour path, per channel: the scene gives an 8-bit value s (what a neutral
// light at the nominal exposure produces); the sensor turns it into a 12-bit
// raw value s * 16 * exposure/nominal * gain * light + pedestal; the ISP then
// applies, as the register image enables them, black level (0x104/0x108),
// white-balance gains (0x370/0x374, 256 = 1x), digital gain (0x360/0x364,
// 1024 = 1x), the colour matrix (0x440-0x454), the gamma table and finally
// the RGB-to-YUV matrix (0x520-0x538, 1/1024, offsets in 10 bits). With every
// module off a grey of level g comes out as BT.601 luma 16 + 219 * g / 255.
#include "cam_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include "../thread_scratch.h"

namespace board {
namespace cam {
namespace {

constexpr uint32_t kNominalExposure = 800 * 16;

uint32_t rd32(const std::vector<uint8_t>& img, size_t off) {
  if (off + 4 > img.size()) return 0;
  uint32_t v;
  std::memcpy(&v, img.data() + off, 4);
  return v;
}

int sext(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<int>(v ^ m) - static_cast<int>(m);
}

// Hardware reset values of the colour-space matrix (BT.601 limited range).
constexpr int kYuvDefault[3][3] = {{263, 516, 100}, {-152, -298, 450}, {450, -377, -73}};
constexpr int kYuvOffDefault[3] = {64, 512, 512};

void light_tint(int kelvin, float out[3]) {
  out[0] = out[1] = out[2] = 1.0f;
  if (kelvin <= 0) return;
  const float t = 6500.0f / static_cast<float>(kelvin);
  out[0] = std::pow(t, 0.55f);
  out[2] = std::pow(t, -0.75f);
}

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Linear 12-bit values after the Bayer-domain modules (what the 3A unit sees).
inline void bayer_path(const Pipe& p, uint32_t rgb, float rowf, float out[3]) {
  const float s[3] = {static_cast<float>((rgb >> 16) & 0xFF), static_cast<float>((rgb >> 8) & 0xFF),
                      static_cast<float>(rgb & 0xFF)};
  for (int c = 0; c < 3; ++c) {
    float v = clampf(s[c] * 16.0f * p.k[c] * rowf + p.pedestal, 0.0f, 4095.0f);
    if (p.blc) v = std::max(0.0f, v - p.blc_v[c]);
    if (p.wb) v *= p.wb_g[c];
    if (p.dg) v *= p.dg_g[c];
    out[c] = clampf(v, 0.0f, 4095.0f);
  }
}

inline uint32_t pixel_yuv(const Pipe& p, uint32_t rgb, float rowf) {
  float v[3];
  bayer_path(p, rgb, rowf, v);
  if (p.ccm) {
    float m[3];
    for (int r = 0; r < 3; ++r)
      m[r] = clampf(p.ccm_m[r][0] * v[0] + p.ccm_m[r][1] * v[1] + p.ccm_m[r][2] * v[2] + p.ccm_off[r],
                    0.0f, 4095.0f);
    std::memcpy(v, m, sizeof m);
  }
  int c10[3];
  for (int c = 0; c < 3; ++c) {
    int idx = static_cast<int>(v[c]) >> 2;
    c10[c] = p.gamma ? p.gamma_lut[c][std::min(idx, 1023)] : idx;
  }
  uint32_t packed = 0;
  for (int r = 0; r < 3; ++r) {
    int val = (p.yuv_c[r][0] * c10[0] + p.yuv_c[r][1] * c10[1] + p.yuv_c[r][2] * c10[2] + 512) / 1024 +
              p.yuv_off[r];
    val = std::clamp((val + 2) >> 2, 0, 255);
    packed |= static_cast<uint32_t>(val) << (16 - 8 * r);
  }
  return packed;  // Y << 16 | U << 8 | V
}

// Light intensity averaged over the exposure of sensor row `row` of frame `seq`.
float row_factor(const Pipe& p, uint64_t seq, int row, double frame_time, double exposure_s) {
  if (p.flicker_hz <= 0 || exposure_s <= 0) return 1.0f;
  const double w = 2.0 * M_PI * 2.0 * p.flicker_hz;
  const double t = static_cast<double>(seq) * frame_time + row * p.line_time_s;
  const double a = p.flicker_amp;
  return static_cast<float>(1.0 + a * (std::sin(w * (t + exposure_s)) - std::sin(w * t)) / (w * exposure_s));
}

struct Cache {
  static constexpr size_t kSize = 8192;
  uint64_t key[kSize];
  uint32_t val[kSize];
  Cache() { std::fill(std::begin(key), std::end(key), ~0ull); }
};

}  // namespace

void Yuv420::resize(int width, int height) {
  w = width;
  h = height;
  y.assign(static_cast<size_t>(w) * h, 0);
  u.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
  v.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
}

void rgb_to_yuv601(uint32_t rgb, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  *y = static_cast<uint8_t>(std::clamp((263 * r + 516 * g + 100 * b + 512) / 1024 + 16, 0, 255));
  *u = static_cast<uint8_t>(std::clamp((-152 * r - 298 * g + 450 * b + 512) / 1024 + 128, 0, 255));
  *v = static_cast<uint8_t>(std::clamp((450 * r - 377 * g - 73 * b + 512) / 1024 + 128, 0, 255));
}

void derive_pipe(const std::vector<uint8_t>& load, bool loaded, const Sensor& sensor, const Settings& s,
                 Pipe* p) {
  *p = Pipe();
  float tint[3];
  light_tint(s.illuminant, tint);
  const float ek = static_cast<float>(sensor.exposure) / kNominalExposure * (sensor.gain / 16.0f) *
                   static_cast<float>(std::pow(2.0, s.ev));
  for (int c = 0; c < 3; ++c) p->k[c] = ek * tint[c];
  p->pedestal = static_cast<float>(s.black);
  p->flicker_hz = s.flicker;
  p->flicker_amp = s.flicker_amp / 100.0;
  p->line_time_s = sensor.pclk ? static_cast<double>(sensor.hts) / sensor.pclk : 0.0;
  p->exposure_s = p->line_time_s * sensor.exposure / 16.0;
  p->frame_time_s = sensor.fps ? 1.0 / sensor.fps : 0.04;
  p->sensor_height = static_cast<int>(sensor.height);
  std::memcpy(p->yuv_c, kYuvDefault, sizeof kYuvDefault);
  std::memcpy(p->yuv_off, kYuvOffDefault, sizeof kYuvOffDefault);
  if (!loaded) return;

  const uint32_t en = rd32(load, 0x1A0);
  p->blc = en & (1u << 18);
  p->wb = en & (1u << 7);
  p->dg = en & ((1u << 19) | (1u << 26));
  p->ccm = en & (1u << 12);
  p->gamma = en & (1u << 9);
  auto lo = [](uint32_t w, int bits) { return static_cast<float>(w & ((1u << bits) - 1)); };
  auto hi = [](uint32_t w, int bits) { return static_cast<float>((w >> 16) & ((1u << bits) - 1)); };
  const uint32_t b0 = rd32(load, 0x104), b1 = rd32(load, 0x108);
  p->blc_v[0] = lo(b0, 13);
  p->blc_v[1] = (hi(b0, 13) + lo(b1, 13)) / 2;
  p->blc_v[2] = hi(b1, 13);
  const uint32_t w0 = rd32(load, 0x370), w1 = rd32(load, 0x374);
  p->wb_g[0] = lo(w0, 12) / 256.0f;
  p->wb_g[1] = (hi(w0, 12) + lo(w1, 12)) / 512.0f;
  p->wb_g[2] = hi(w1, 12) / 256.0f;
  const uint32_t d0 = rd32(load, 0x360), d1 = rd32(load, 0x364);
  p->dg_g[0] = lo(d0, 16) / 1024.0f;
  p->dg_g[1] = (hi(d0, 16) + lo(d1, 16)) / 2048.0f;
  p->dg_g[2] = hi(d1, 16) / 1024.0f;
  // Colour matrix: nine signed 12-bit coefficients (1/256) two per word from
  // 0x440, then three signed 13-bit offsets (12-bit units).
  int cm[12];
  for (int i = 0; i < 12; ++i) {
    const uint32_t w = rd32(load, 0x440 + 4 * (i / 2));
    const uint32_t f = (i % 2) ? (w >> 16) : w;
    cm[i] = i < 9 ? sext(f, 12) : sext(f, 13);
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) p->ccm_m[r][c] = cm[r * 3 + c] / 256.0f;
    p->ccm_off[r] = static_cast<float>(cm[9 + r]);
  }
  for (int i = 0; i < 1024; ++i) {
    const uint32_t w = rd32(load, 32576 + 4 * i);
    p->gamma_lut[0][i] = w & 0x3FF;
    p->gamma_lut[1][i] = (w >> 10) & 0x3FF;
    p->gamma_lut[2][i] = (w >> 20) & 0x3FF;
  }
  int yc[9];
  bool any = false;
  for (int i = 0; i < 9; ++i) {
    const uint32_t w = rd32(load, 0x520 + 4 * (i / 2));
    yc[i] = sext((i % 2) ? (w >> 16) : w, 11);
    any = any || yc[i] != 0;
  }
  if (any) {
    for (int i = 0; i < 9; ++i) p->yuv_c[i / 3][i % 3] = yc[i];
    const uint32_t o0 = rd32(load, 0x534), o1 = rd32(load, 0x538);
    p->yuv_off[0] = o0 & 0x7FF;
    p->yuv_off[1] = (o0 >> 16) & 0x7FF;
    p->yuv_off[2] = o1 & 0x7FF;
  }
}

bool chart_cell(int width, int height, int index, int* x, int* y, int* w, int* h, int* level) {
  if (index < 0 || index >= 12 || width < 8 || height < 6) return false;
  const int cw = width / 4, ch = height / 3;
  const int col = index % 4, row = index / 4;
  *x = col * cw + cw * 15 / 100;
  *y = row * ch + ch * 15 / 100;
  *w = cw * 70 / 100;
  *h = ch * 70 / 100;
  *level = 20 + 20 * index;
  return true;
}

void walker_box(int width, int height, uint64_t seq, int* x, int* y, int* w, int* h) {
  *w = std::max(8, height / 8);
  *h = std::max(16, height * 5 / 12);
  const int span = std::max(1, width - *w);
  const uint64_t pos = seq * kWalkerStep % (2 * static_cast<uint64_t>(span));
  *x = static_cast<int>(pos < static_cast<uint64_t>(span) ? pos : 2 * static_cast<uint64_t>(span) - pos);
  static constexpr int kBob[8] = {0, 1, 2, 1, 0, -1, -2, -1};  // the gait lifts and lowers the figure
  *y = std::clamp(height * 11 / 20 - *h / 2 + kBob[seq % 8], 0, std::max(0, height - *h));
}

namespace {

// One period of a sine wave in 1024 steps, amplitude 64.
struct Wave {
  int8_t v[1024];
  Wave() {
    for (int i = 0; i < 1024; ++i) v[i] = static_cast<int8_t>(std::lround(63.0 * std::sin(2 * M_PI * i / 1024.0)));
  }
};

// Texture at (x, y): three waves of incommensurate directions and periods
// plus a hashed grain, so that no shifted copy of a 16x16 block matches
// but the right one; 0..255 around `base`, quantised to steps of 4 (so the
// colour cache of the render holds every value the texture takes).
int texture(int x, int y, int base) {
  static const Wave wave;
  uint32_t g = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  g ^= g >> 13;
  g *= 0x5bd1e995u;
  g ^= g >> 15;
  const int v = base + (wave.v[(x * 29 + y * 17) & 1023] * 4 + wave.v[(x * 13 - y * 37) & 1023] * 3 +
                        wave.v[(x * 71 + y * 53) & 1023] * 2) / 12 +
                static_cast<int>(g & 15) - 8;
  return std::clamp(v, 0, 255) & ~3;
}

// The walker scene's colours. Each is a texture value t (0..252 in steps of
// 4) seen on one of four surfaces: colour index surface * 64 + t / 4.
enum Surface { kWall, kHead, kJacket, kTrousers };

uint32_t walker_colour(int surface, int t) {
  if (surface == kHead) {
    const int v = 150 + t / 4;
    return static_cast<uint32_t>(std::min(255, v + 40)) << 16 | static_cast<uint32_t>(v) << 8 |
           static_cast<uint32_t>(v - 30);
  }
  if (surface == kJacket) {
    const int v = 40 + t / 2;
    return static_cast<uint32_t>(v / 2) << 16 | static_cast<uint32_t>(v * 3 / 4) << 8 | static_cast<uint32_t>(v + 60);
  }
  if (surface == kTrousers) {
    const int v = 20 + t / 3;
    return static_cast<uint32_t>(v) << 16 | static_cast<uint32_t>(v) << 8 | static_cast<uint32_t>(v + 10);
  }
  const int v = t;
  return static_cast<uint32_t>(v) << 16 | static_cast<uint32_t>(v * 15 / 16) << 8 | static_cast<uint32_t>(v * 13 / 16);
}

// Surface of row py of a figure bh rows tall: head, jacket, trousers.
int figure_surface(int py, int bh) { return py < bh / 6 ? kHead : py < bh * 3 / 5 ? kJacket : kTrousers; }

// Colour index of the figure's point (px, py) and of the wall's point (x, y);
// the figure carries its own texture along with it.
uint8_t figure_index(int px, int py, int bh) {
  return static_cast<uint8_t>(figure_surface(py, bh) * 64 + texture(px + 4000, py + 4000, 64) / 4);
}
uint8_t wall_index(int x, int y) { return static_cast<uint8_t>(kWall * 64 + texture(x, y, 128) / 4); }

struct WalkerPalette {
  uint32_t rgb[256];
  WalkerPalette() {
    for (int i = 0; i < 256; ++i) rgb[i] = walker_colour(i / 64, (i % 64) * 4);
  }
};
const WalkerPalette& walker_palette() {
  static const WalkerPalette palette;
  return palette;
}

// The walking figure over the textured wall: head, jacket and trousers,
// each with its own texture carried along with the figure.
uint32_t walker_rgb(int x, int y, int w, int h, uint64_t seq) {
  int bx, by, bw, bh;
  walker_box(w, h, seq, &bx, &by, &bw, &bh);
  if (x >= bx && x < bx + bw && y >= by && y < by + bh)
    return walker_palette().rgb[figure_index(x - bx, y - by, bh)];
  return walker_palette().rgb[wall_index(x, y)];
}

// The still parts of the walker scene of a w x h picture as colour indices:
// the wall sampled every `step` pixels across and down from (0, 0), and the
// figure (which moves kWalkerStep pixels a frame) at every pixel. Both
// depend on the picture size only, so a thread works them out once.
struct WalkerPlanes {
  int w = 0, h = 0, step = 0, cols = 0;
  int fig_w = 0, fig_h = 0;
  std::vector<uint8_t> wall, figure;

  void prepare(int width, int height, int sample_step) {
    if (width == w && height == h && sample_step == step) return;
    w = width;
    h = height;
    step = sample_step;
    cols = (w + step - 1) / step;
    const int rows = (h + step - 1) / step;
    wall.resize(static_cast<size_t>(cols) * rows);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) wall[static_cast<size_t>(r) * cols + c] = wall_index(c * step, r * step);
    int bx, by;
    walker_box(w, h, 0, &bx, &by, &fig_w, &fig_h);
    figure.resize(static_cast<size_t>(fig_w) * fig_h);
    for (int py = 0; py < fig_h; ++py)
      for (int px = 0; px < fig_w; ++px) figure[static_cast<size_t>(py) * fig_w + px] = figure_index(px, py, fig_h);
  }

  // Colour indices of the samples x = 0, step, 2 * step ... of scene row y
  // (a multiple of step) with the figure's box at (bx, by).
  void row(int y, int bx, int by, uint8_t* out) const {
    std::memcpy(out, wall.data() + static_cast<size_t>(y / step) * cols, cols);
    if (y < by || y >= by + fig_h) return;
    const uint8_t* f = figure.data() + static_cast<size_t>(y - by) * fig_w;
    const int end = std::min(bx + fig_w, w);
    for (int x = (bx + step - 1) / step * step; x < end; x += step) out[x / step] = f[x - bx];
  }
};

}  // namespace

uint32_t scene_rgb(const Settings& s, int x, int y, int w, int h, uint64_t seq) {
  auto grey = [](int g) { return static_cast<uint32_t>(g) * 0x010101u; };
  if (s.source_kind == 0) return grey(std::clamp(s.grey, 0, 255));
  if (s.source_kind == 4) return walker_rgb(x, y, w, h, seq);
  if (s.source_kind == 1) {
    const int cw = std::max(1, w / 4), ch = std::max(1, h / 3);
    const int col = std::min(3, x / cw), row = std::min(2, y / ch);
    const int px = x - col * cw, py = y - row * ch;
    if (px >= cw * 15 / 100 && px < cw * 15 / 100 + cw * 70 / 100 && py >= ch * 15 / 100 &&
        py < ch * 15 / 100 + ch * 70 / 100)
      return grey(20 + 20 * (row * 4 + col));
    return grey(8);
  }
  // Colour bars with an 8x8-block binary frame counter in the top-left
  // corner (bit 0 first) and, for "square", a white box moving 4 px a frame.
  if (y < 8 && x < 16 * 8) return ((seq >> (x / 8)) & 1) ? grey(235) : grey(16);
  if (s.source_kind == 3) {
    const int side = std::max(8, h / 8);
    const int span = std::max(1, w - side);
    const int bx = static_cast<int>((seq * 4) % static_cast<uint64_t>(span));
    const int by = (h - side) / 2;
    if (x >= bx && x < bx + side && y >= by && y < by + side) return grey(235);
  }
  static const uint32_t bars[8] = {0xBFBFBF, 0xBFBF00, 0x00BFBF, 0x00BF00,
                                   0xBF00BF, 0xBF0000, 0x0000BF, 0x000000};
  return bars[std::min(7, x * 8 / std::max(1, w))];
}

namespace {
// A thread's rendering buffers, kept between pictures.
struct RenderScratch {
  Cache cache;
  std::vector<uint32_t> row, prev, yuv, even;
  WalkerPlanes walker;
  std::vector<uint8_t> index, flipped;
  // YUV of the walker's 256 colours at each light level q met in the frame.
  std::vector<uint32_t> walker_yuv;
  std::vector<uint8_t> walker_yuv_done;
};
}  // namespace

void render(const Settings& s, const Pipe& pipe, uint64_t seq, bool hflip, bool vflip, Yuv420* out) {
  RenderScratch& scratch = thread_scratch<RenderScratch>();
  Cache& cache = scratch.cache;
  std::vector<uint32_t>& row = scratch.row;
  std::vector<uint32_t>& prev = scratch.prev;
  std::vector<uint32_t>& yuv = scratch.yuv;
  std::vector<uint32_t>& even = scratch.even;
  const int w = out->w, h = out->h;
  row.resize(w);
  prev.assign(w, 0xFFFFFFFFu);
  yuv.resize(w);
  even.resize(w);
  const bool walker = s.source_kind == 4;
  int bx = 0, by = 0, bw, bh;
  if (walker) {
    scratch.walker.prepare(w, h, 1);
    walker_box(w, h, seq, &bx, &by, &bw, &bh);
    scratch.index.resize(w);
    scratch.flipped.resize(w);
    scratch.walker_yuv.resize(512 * 256);
    scratch.walker_yuv_done.assign(512, 0);
  } else {
    std::fill(std::begin(cache.key), std::end(cache.key), ~0ull);
  }
  const double frame_time = pipe.frame_time_s;
  const double exposure_s = pipe.exposure_s;
  int prev_q = -1;
  for (int yy = 0; yy < h; ++yy) {
    const int sy = vflip ? h - 1 - yy : yy;
    const float rowf = row_factor(pipe, seq, sy * pipe.sensor_height / std::max(1, h), frame_time, exposure_s);
    const int q = std::clamp(static_cast<int>((rowf - 0.5f) * 256.0f), 0, 511);
    const float qf = pipe.flicker_hz > 0 ? 0.5f + q / 256.0f : 1.0f;
    if (walker) {
      uint8_t* index = scratch.index.data();
      scratch.walker.row(sy, bx, by, index);
      if (hflip) {
        std::reverse_copy(index, index + w, scratch.flipped.data());
        index = scratch.flipped.data();
      }
      uint32_t* colours = scratch.walker_yuv.data() + static_cast<size_t>(q) * 256;
      if (!scratch.walker_yuv_done[q]) {
        for (int i = 0; i < 256; ++i) colours[i] = pixel_yuv(pipe, walker_palette().rgb[i], qf);
        scratch.walker_yuv_done[q] = 1;
      }
      for (int x = 0; x < w; ++x) yuv[x] = colours[index[x]];
    } else {
      for (int x = 0; x < w; ++x) row[x] = scene_rgb(s, hflip ? w - 1 - x : x, sy, w, h, seq);
      if (q != prev_q || std::memcmp(row.data(), prev.data(), w * sizeof(uint32_t)) != 0) {
        for (int x = 0; x < w; ++x) {
          const uint64_t key = static_cast<uint64_t>(row[x]) | (static_cast<uint64_t>(q) << 24);
          const size_t slot = (key * 0x9E3779B97F4A7C15ull) >> 51;
          if (cache.key[slot] != key) {
            cache.key[slot] = key;
            cache.val[slot] = pixel_yuv(pipe, row[x], qf);
          }
          yuv[x] = cache.val[slot];
        }
        std::swap(row, prev);
        prev_q = q;
      }
      // (when the row repeats, yuv still holds the previous row's values)
    }
    uint8_t* yp = out->y.data() + static_cast<size_t>(yy) * w;
    for (int x = 0; x < w; ++x) yp[x] = static_cast<uint8_t>(yuv[x] >> 16);
    if ((yy & 1) == 0) {
      std::copy(yuv.begin(), yuv.end(), even.begin());
    } else {
      uint8_t* up = out->u.data() + static_cast<size_t>(yy / 2) * (w / 2);
      uint8_t* vp = out->v.data() + static_cast<size_t>(yy / 2) * (w / 2);
      for (int x = 0; x + 1 < w; x += 2) {
        const uint32_t a = even[x], b = even[x + 1], c = yuv[x], d = yuv[x + 1];
        up[x / 2] = static_cast<uint8_t>((((a >> 8) & 0xFF) + ((b >> 8) & 0xFF) + ((c >> 8) & 0xFF) +
                                          ((d >> 8) & 0xFF) + 2) >> 2);
        vp[x / 2] = static_cast<uint8_t>(((a & 0xFF) + (b & 0xFF) + (c & 0xFF) + (d & 0xFF) + 2) >> 2);
      }
    }
  }
}

namespace {
// What the 3A unit takes from one scene colour at one row's light.
struct Sample {
  float v[3];        // linear 12-bit
  float r8, g8, b8;  // the same in 8 bits
  bool grey_world;   // neither clipped nor black: counts for white balance
  int hist_bin;
};

// A thread's statistics buffers, kept between frames.
struct StatsScratch {
  WalkerPlanes walker;
  std::vector<uint8_t> index;
  std::vector<uint32_t> rgb;
  std::vector<int> ae_col, wb_col;
  // Samples of the colours met since the light last changed, by a hash of
  // the colour.
  static constexpr size_t kSlots = 1024;
  uint32_t key[kSlots];
  bool used[kSlots];
  Sample sample[kSlots];
};
}  // namespace

void make_stats(const Settings& s, const Pipe& pipe, const std::vector<uint8_t>& load, const Sensor& sensor,
                uint64_t seq, std::vector<uint8_t>* out) {
  out->assign(kStatsSize, 0);
  uint8_t* b = out->data();
  auto put32 = [b](size_t off, uint32_t v) { std::memcpy(b + off, &v, 4); };
  auto put64 = [b](size_t off, uint64_t v) { std::memcpy(b + off, &v, 8); };
  auto put16 = [b](size_t off, uint16_t v) { std::memcpy(b + off, &v, 2); };
  const int W = static_cast<int>(sensor.width), H = static_cast<int>(sensor.height);
  put32(0, static_cast<uint32_t>(seq));
  put32(4, W);
  put32(8, H);
  constexpr int kStep = 4;  // one sample stands for kStep x kStep pixels
  constexpr double kPix = kStep * kStep;
  const double frame_time = pipe.frame_time_s;
  const double exposure_s = pipe.exposure_s;

  StatsScratch& scratch = thread_scratch<StatsScratch>();
  const int cols = (W + kStep - 1) / kStep;
  scratch.rgb.resize(cols);
  scratch.ae_col.resize(cols);
  scratch.wb_col.resize(cols);
  for (int col = 0; col < cols; ++col) {
    scratch.ae_col[col] = col * kStep * 24 / W;
    scratch.wb_col[col] = col * kStep * 32 / W;
  }
  const bool walker = s.source_kind == 4;
  int bx = 0, by = 0, bw, bh;
  if (walker) {
    scratch.walker.prepare(W, H, kStep);
    walker_box(W, H, seq, &bx, &by, &bw, &bh);
    scratch.index.resize(cols);
  }
  std::fill(std::begin(scratch.used), std::end(scratch.used), false);
  float cached_rowf = 0;

  std::vector<double> ae(384 * 3, 0), ae_n(384, 0), af(384 * 5, 0);
  std::vector<double> awb(1024 * 3, 0), awb_n(1024, 0);
  std::vector<double> hist(128, 0), afs(128, 0), afs_n(128, 0), pl(768, 0), pl_n(768, 0);
  std::vector<float> prev_row_g(W / kStep + 1, 0);
  for (int y = 0; y < H; y += kStep) {
    const float rowf = row_factor(pipe, seq, y, frame_time, exposure_s);
    if (std::memcmp(&rowf, &cached_rowf, sizeof rowf) != 0) {
      std::fill(std::begin(scratch.used), std::end(scratch.used), false);
      cached_rowf = rowf;
    }
    uint32_t* rgb = scratch.rgb.data();
    if (walker) {
      scratch.walker.row(y, bx, by, scratch.index.data());
      for (int col = 0; col < cols; ++col) rgb[col] = walker_palette().rgb[scratch.index[col]];
    } else {
      for (int col = 0; col < cols; ++col) rgb[col] = scene_rgb(s, col * kStep, y, W, H, seq);
    }
    const int ae_row = (y * 16 / H) * 24, wb_row = (y * 32 / H) * 32, pl_row = (y * 24 / H) * 32;
    const int band = y * 128 / H;
    double band_sum = afs[band], band_n = afs_n[band];
    float left_g = 0;
    for (int col = 0; col < cols; ++col) {
      const uint32_t key = rgb[col];
      const size_t slot = (key * 0x9E3779B9u) >> 22;
      Sample& sm = scratch.sample[slot];
      if (!scratch.used[slot] || scratch.key[slot] != key) {
        scratch.used[slot] = true;
        scratch.key[slot] = key;
        bayer_path(pipe, key, rowf, sm.v);
        sm.r8 = sm.v[0] / 16;
        sm.g8 = sm.v[1] / 16;
        sm.b8 = sm.v[2] / 16;
        sm.grey_world = std::max({sm.r8, sm.g8, sm.b8}) < 250.0f && std::min({sm.r8, sm.g8, sm.b8}) > 2.0f;
        sm.hist_bin = std::clamp(static_cast<int>((sm.r8 + 2 * sm.g8 + sm.b8) / 4), 0, 255) >> 1;
      }
      const float* v = sm.v;
      const float r8 = sm.r8, g8 = sm.g8, b8 = sm.b8;
      const int ai = ae_row + scratch.ae_col[col];
      ae[ai * 3] += r8;
      ae[ai * 3 + 1] += g8;
      ae[ai * 3 + 2] += b8;
      ae_n[ai] += 1;
      if (col > 0) af[ai * 5] += std::fabs(g8 - left_g);
      if (y > 0) af[ai * 5 + 1] += std::fabs(g8 - prev_row_g[col]);
      left_g = g8;
      prev_row_g[col] = g8;
      if (sm.grey_world) {
        const int wi = wb_row + scratch.wb_col[col];
        awb[wi * 3] += r8 * kPix;
        awb[wi * 3 + 1] += g8 * kPix;
        awb[wi * 3 + 2] += b8 * kPix;
        awb_n[wi] += kPix;
      }
      hist[sm.hist_bin] += kPix;
      band_sum += v[1];
      band_n += 1;
      const int pi = pl_row + scratch.wb_col[col];
      pl[pi] += (v[0] + 2 * v[1] + v[2]) / 4;
      pl_n[pi] += 1;
    }
    afs[band] = band_sum;
    afs_n[band] = band_n;
  }
  // AE window sums are scaled to the pixel count the ISP derives from the
  // window size it programmed (0x600), so that sum / n is the window mean.
  const uint32_t win = rd32(load, 0x600);
  double n = ((win & 0xFFF) + 1) * 2.0 * (((win >> 16) & 0xFFF) + 1) * 2.0 / 4.0;
  if (win == 0) n = std::max(1.0, (W / 24.0) * (H / 16.0) / 4.0);
  for (int i = 0; i < 384; ++i) {
    const double c = std::max(1.0, ae_n[i]);
    for (int k = 0; k < 3; ++k) put32(576 + i * 12 + k * 4, static_cast<uint32_t>(ae[i * 3 + k] / c * n + 0.5));
    put64(19008 + 0 * 3072 + 8 * i, static_cast<uint64_t>(af[i * 5] * 16));
    put64(19008 + 1 * 3072 + 8 * i, static_cast<uint64_t>(af[i * 5 + 1] * 16));
    put64(19008 + 2 * 3072 + 8 * i, static_cast<uint64_t>((af[i * 5] + af[i * 5 + 1]) * 8));
    put64(19008 + 3 * 3072 + 8 * i, static_cast<uint64_t>((af[i * 5] + af[i * 5 + 1]) * 4));
    put64(19008 + 4 * 3072 + 8 * i, static_cast<uint64_t>((af[i * 5] + af[i * 5 + 1]) * 2));
  }
  for (int i = 0; i < 128; ++i) {
    put32(64 + 4 * i, static_cast<uint32_t>(hist[i]));
    // Anti-flicker rows: the sum of one picture row of the band (its mean
    // times the width), as the hardware counts it.
    put32(34368 + 4 * i, static_cast<uint32_t>(afs[i] / std::max(1.0, afs_n[i]) * W + 0.5));
  }
  for (int i = 0; i < 1024; ++i) {
    for (int k = 0; k < 3; ++k) put32(34880 + i * 12 + k * 4, static_cast<uint32_t>(awb[i * 3 + k] + 0.5));
    put16(53312 + 2 * i, static_cast<uint16_t>(std::min(65535.0, awb_n[i])));
  }
  for (int i = 0; i < 768; ++i)
    put16(56384 + 2 * i, static_cast<uint16_t>(std::min(4095.0, pl[i] / std::max(1.0, pl_n[i]) + 0.5)));
}

}  // namespace cam
}  // namespace board
