// Picture path of the simulated camera: the scene (what the lens sees), the
// sensor's response (exposure, gain, light, pedestal) and the ISP pipeline
// driven by the loaded register image (black level, white balance, digital
// gain, colour matrix, gamma, RGB to YUV), plus the statistics buffer the
// ISP's 3A unit writes for each frame. Called by the frame clock of the Hub
// and by the capture nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "cam_hub.h"

namespace board {
namespace cam {

// Everything the per-pixel path needs for one frame, derived once per frame.
struct Pipe {
  float k[3] = {1, 1, 1};       // exposure x gain x light per channel
  float pedestal = 0;           // 12-bit
  bool blc = false, wb = false, dg = false, ccm = false, gamma = false;
  float blc_v[3] = {0, 0, 0};
  float wb_g[3] = {1, 1, 1};
  float dg_g[3] = {1, 1, 1};
  float ccm_m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  float ccm_off[3] = {0, 0, 0};
  uint16_t gamma_lut[3][1024] = {};
  int yuv_c[3][3] = {};
  int yuv_off[3] = {};
  int flicker_hz = 0;
  double flicker_amp = 0.25;  // light modulation depth
  double line_time_s = 0;
  double exposure_s = 0;
  double frame_time_s = 0.04;
  int sensor_height = 1080;
};

void derive_pipe(const std::vector<uint8_t>& load, bool loaded, const Sensor& sensor,
                 const Settings& s, Pipe* out);

// Scene colour (RGB888) at pixel (x, y) of a w x h picture of frame `seq`.
uint32_t scene_rgb(const Settings& s, int x, int y, int w, int h, uint64_t seq);

// Planar 4:2:0 picture being built: Y w x h, U and V (w/2) x (h/2).
struct Yuv420 {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  void resize(int width, int height);
};

void render(const Settings& s, const Pipe& pipe, uint64_t seq, bool hflip, bool vflip,
            Yuv420* out);

// The statistics buffer (kStatsSize bytes) of frame `seq`.
void make_stats(const Settings& s, const Pipe& pipe, const std::vector<uint8_t>& load,
                const Sensor& sensor, uint64_t seq, std::vector<uint8_t>* out);

// The walking figure of the "walker" scene in frame `seq` of a width x
// height picture: its box (top-left x, y and size w x h). It walks
// kWalkerStep pixels a frame across the picture and back, bobbing by up to
// two rows with its gait, over a still textured wall.
constexpr int kWalkerStep = 6;
void walker_box(int width, int height, uint64_t seq, int* x, int* y, int* w, int* h);

// Grey chart patch `index` (0..11) of a width x height picture.
bool chart_cell(int width, int height, int index, int* x, int* y, int* w, int* h, int* level);

// 8-bit BT.601 limited-range YUV of an RGB888 colour (overlay colours).
void rgb_to_yuv601(uint32_t rgb, uint8_t* y, uint8_t* u, uint8_t* v);

}  // namespace cam
}  // namespace board
