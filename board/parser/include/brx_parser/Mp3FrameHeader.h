// The 4-byte MPEG audio frame header (layers 1-3, MPEG 1, 2 and 2.5):
// version, layer, bit rate, rate, channels and the frame's size. Shared by
// the parser library's MP3 scanner and the MP3 decoder plug-in, which
// hands its decoder one frame at a time.
#pragma once

#include <cstdint>

namespace brx {

struct Mp3Header {
  int version;  // 1, 2 or 25 (2.5)
  int layer;
  int bitrate;  // bit/s
  int rate;
  int channels;
  int size;     // bytes of the frame
  int samples;  // per frame
};

inline bool mp3_header(const uint8_t* h, Mp3Header* m) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const int ver = (h[1] >> 3) & 3, lay = (h[1] >> 1) & 3;
  const int bri = h[2] >> 4, sri = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  if (ver == 1 || lay == 0 || bri == 0 || bri == 15 || sri == 3) return false;
  static constexpr int kRates[3] = {44100, 48000, 32000};
  static constexpr int kBr[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  m->version = ver == 3 ? 1 : ver == 2 ? 2 : 25;
  m->layer = 4 - lay;
  const bool lsf = m->version != 1;
  m->bitrate = kBr[lsf ? 1 : 0][m->layer - 1][bri] * 1000;
  m->rate = kRates[sri] >> (m->version == 1 ? 0 : m->version == 2 ? 1 : 2);
  m->channels = (h[3] >> 6) == 3 ? 1 : 2;
  if (m->layer == 1) {
    m->samples = 384;
    m->size = (12 * m->bitrate / m->rate + pad) * 4;
  } else {
    m->samples = m->layer == 3 && lsf ? 576 : 1152;
    m->size = m->samples / 8 * m->bitrate / m->rate + pad;
  }
  return m->size >= 4;
}

}  // namespace brx
