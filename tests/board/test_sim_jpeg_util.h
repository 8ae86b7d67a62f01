// Helpers of the simulated JPEG engine tests: the standard quantiser tables
// scaled by quality as the encoder library scales them and their engine
// form, owned NV12 pictures (ffmpeg's test pattern, noise), a JPEG file
// assembler (headers around a coded scan) and the ffprobe/ffmpeg judge.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "../../board/sim/engine/jpeg/jpeg_coder.h"
#include "../../board/sim/engine/jpeg/jpeg_huffman.h"
#include "test_sim_h264_util.h"

namespace jpegtest {

namespace j = board::sim::jpeg;
using h264test::read_file;
using h264test::run;
using h264test::TempDir;
using h264test::write_file;

// The standard's example tables (luminance, chrominance), row order.
constexpr int kLumaBase[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChromaBase[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Quantisers of a picture, row order.
struct Tables {
  std::array<int, 64> luma{}, chroma{};
};

inline Tables quality_tables(int quality) {
  const int s = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  Tables t;
  for (int i = 0; i < 64; ++i) {
    t.luma[static_cast<size_t>(i)] = std::clamp((s * kLumaBase[i] + 50) / 100, 1, 255);
    t.chroma[static_cast<size_t>(i)] = std::clamp((s * kChromaBase[i] + 50) / 100, 1, 255);
  }
  return t;
}

inline Tables flat_tables(int q) {
  Tables t;
  t.luma.fill(q);
  t.chroma.fill(q);
  return t;
}

// An entry as the register header defines it.
inline uint32_t engine_entry(int q) {
  const uint32_t r = 65536u / static_cast<uint32_t>(q);
  return static_cast<uint32_t>(q / 2) << 16 | (r >= 0xFFFE ? 0xFFFFu : r + 1);
}

inline j::JpegQuant engine_quant(const Tables& t) {
  j::JpegQuant q;
  for (int i = 0; i < 64; ++i) {
    q[static_cast<size_t>(i)] = engine_entry(t.luma[static_cast<size_t>(i)]);
    q[static_cast<size_t>(64 + i)] = engine_entry(t.chroma[static_cast<size_t>(i)]);
  }
  return q;
}

// A tightly packed NV12 picture.
struct Nv12 {
  int w = 0, h = 0;
  std::vector<uint8_t> y, uv;
  Nv12() = default;
  Nv12(int W, int H)
      : w(W), h(H), y(static_cast<size_t>(W) * H), uv(static_cast<size_t>((W + 1) / 2 * 2) * ((H + 1) / 2), 128) {}
  int cw() const { return (w + 1) / 2; }
  int ch() const { return (h + 1) / 2; }
  int uv_stride() const { return cw() * 2; }
  uint8_t U(int x, int r) const { return uv[static_cast<size_t>(r) * uv_stride() + 2 * x]; }
  uint8_t V(int x, int r) const { return uv[static_cast<size_t>(r) * uv_stride() + 2 * x + 1]; }
  j::JpegPicture view() const { return {y.data(), w, uv.data(), uv_stride(), w, h}; }
  // Planar form as ffmpeg's decoder writes it: 4:2:0, or 4:2:2 with every
  // chroma row twice.
  std::string planar(bool s422) const {
    std::string s(y.begin(), y.end());
    const int rows = s422 ? h : ch();
    for (int plane = 0; plane < 2; ++plane)
      for (int r = 0; r < rows; ++r)
        for (int x = 0; x < cw(); ++x) s.push_back(static_cast<char>(plane ? V(x, s422 ? r / 2 : r) : U(x, s422 ? r / 2 : r)));
    return s;
  }
};

// ffmpeg's test pattern (testsrc2) as one NV12 picture.
inline Nv12 pattern(const TempDir& dir, int w, int h) {
  const std::string f = dir / "pattern.yuv";
  std::string out;
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25", "-frames:v", "1", "-pix_fmt",
       "nv12", "-f", "rawvideo", f},
      &out);
  const std::string raw = read_file(f);
  Nv12 p(w, h);
  if (raw.size() != p.y.size() + p.uv.size()) return Nv12();
  std::copy(raw.begin(), raw.begin() + static_cast<long>(p.y.size()), p.y.begin());
  std::copy(raw.begin() + static_cast<long>(p.y.size()), raw.end(), p.uv.begin());
  return p;
}

// Uniform noise in every plane (a fixed sequence).
inline Nv12 noise(int w, int h, uint32_t seed = 12345) {
  Nv12 p(w, h);
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  for (auto& v : p.y) v = next();
  for (auto& v : p.uv) v = next();
  return p;
}

inline void put16(std::vector<uint8_t>* o, int v) {
  o->push_back(static_cast<uint8_t>(v >> 8));
  o->push_back(static_cast<uint8_t>(v));
}

// SOI, DQT, SOF0, DHT (the four standard tables, optional) and SOS, as the
// encoder library writes them.
inline std::vector<uint8_t> headers(int w, int h, bool s422, const Tables& t, bool with_dht = true) {
  std::vector<uint8_t> o = {0xFF, 0xD8};
  for (int id = 0; id < 2; ++id) {
    o.insert(o.end(), {0xFF, 0xDB});
    put16(&o, 67);
    o.push_back(static_cast<uint8_t>(id));
    for (int k = 0; k < 64; ++k) o.push_back(static_cast<uint8_t>((id ? t.chroma : t.luma)[j::kJpegZigzag[static_cast<size_t>(k)]]));
  }
  o.insert(o.end(), {0xFF, 0xC0});
  put16(&o, 17);
  o.push_back(8);
  put16(&o, h);
  put16(&o, w);
  o.insert(o.end(), {3, 1, static_cast<uint8_t>(s422 ? 0x21 : 0x22), 0, 2, 0x11, 1, 3, 0x11, 1});
  if (with_dht) {
    const std::pair<j::JpegTable, uint8_t> tables[4] = {{j::JpegTable::DcLuma, 0x00},
                                                        {j::JpegTable::AcLuma, 0x10},
                                                        {j::JpegTable::DcChroma, 0x01},
                                                        {j::JpegTable::AcChroma, 0x11}};
    for (const auto& [table, id] : tables) {
      const j::JpegHuffmanSpec& s = j::jpeg_standard_table(table);
      o.insert(o.end(), {0xFF, 0xC4});
      put16(&o, 2 + 1 + 16 + s.count);
      o.push_back(id);
      o.insert(o.end(), s.bits.begin(), s.bits.end());
      o.insert(o.end(), s.values, s.values + s.count);
    }
  }
  o.insert(o.end(), {0xFF, 0xDA});
  put16(&o, 12);
  o.insert(o.end(), {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
  return o;
}

inline std::string jpeg_file(const std::vector<uint8_t>& head, const std::vector<uint8_t>& scan) {
  std::string s(head.begin(), head.end());
  s.append(scan.begin(), scan.end());
  s += "\xFF\xD9";
  return s;
}

// What ffprobe and ffmpeg make of a JPEG file.
struct Verdict {
  std::string errors;  // ffmpeg's messages at level error (empty: clean)
  std::string codec, pix_fmt;
  int width = 0, height = 0;
  std::string raw;  // decoded planes in the decoder's own layout
};

inline Verdict judge(const TempDir& dir, const std::string& jpeg) {
  const std::string file = dir / "picture.jpg", raw = dir / "decoded.raw";
  write_file(file, jpeg);
  Verdict v;
  std::string probe;
  run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height,pix_fmt",
       "-of", "default=nw=1", file},
      &probe);
  std::istringstream in(probe);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") v.codec = value;
    else if (key == "pix_fmt") v.pix_fmt = value;
    else if (key == "width") v.width = std::atoi(value.c_str());
    else if (key == "height") v.height = std::atoi(value.c_str());
  }
  const int rc = run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-y", "-i", file, "-f", "rawvideo", raw}, &v.errors);
  if (rc != 0 && v.errors.empty()) v.errors = "ffmpeg exit status " + std::to_string(rc);
  v.raw = read_file(raw);
  return v;
}

// PSNR over bytes [from, from + n) of two equally laid out pictures.
inline double psnr(const std::string& a, const std::string& b, size_t from = 0, size_t n = std::string::npos) {
  if (a.size() != b.size() || a.empty()) return 0;
  n = std::min(n, a.size() - from);
  double se = 0;
  for (size_t i = from; i < from + n; ++i) {
    const double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

}  // namespace jpegtest
