// What the driver tests and bench_venc_rc share: how to start the
// venc_encode driver of the same build tree, the bits of every one-second
// window of a stream from its packets (judged by ffprobe), and a door
// camera's scene as an ffmpeg graph.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"

namespace ratewin {

// A door camera's scene at 25 fps as an ffmpeg filter graph: a white
// square of `side` pixels walking `step` pixels a picture across a still
// textured background of w x h (colour bars under two crossing sine
// gratings and a little fixed noise), at mid height.
inline std::string camera_scene(int w, int h, int side, int step) {
  const std::string n = std::to_string(side);
  return "smptehdbars=size=" + std::to_string(w) + "x" + std::to_string(h) +
         ":rate=25,"
         "geq=lum='p(X,Y)+24*sin(0.11*X+0.07*Y)+18*sin(0.23*X-0.19*Y)':cb='p(X,Y)':cr='p(X,Y)',noise=alls=4[bg];"
         "color=c=white:s=" + n + "x" + n + ":r=25[box];[bg][box]overlay=x='mod(" + std::to_string(step) + "*n," +
         std::to_string(w - side) + ")':y=" + std::to_string(h / 2 - side / 2) + ":shortest=1";
}

// The benchmark's scene: 1280x720, a 90x90 square at 4 pixels a picture.
inline std::string camera_scene() { return camera_scene(1280, 720, 90, 4); }

// The start of a shell command that runs the driver under
// BELLCAM_BINARY_DIR, else `up` directories above the running program's own;
// in a cross build under the build's emulator (BELLCAM_TEST_EMULATOR, which
// every source of a program that includes this must share).
inline std::string venc_encode_driver(const std::string& up) {
#ifdef BELLCAM_TEST_EMULATOR
  const std::string run = BELLCAM_TEST_EMULATOR " ";
#else
  const std::string run;
#endif
  if (const char* b = std::getenv("BELLCAM_BINARY_DIR")) return run + b + "/bin/venc_encode";
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  return run + (exe.parent_path() / up / "bin/venc_encode").lexically_normal().string();
}

// Bits of each whole one-second window (fps packets) of a stream.
inline std::vector<double> window_bits(const std::string& stream, int fps) {
  std::istringstream in(command_output("ffprobe -v error -show_entries packet=size -of csv=p=0 " + stream));
  std::vector<double> w;
  double bits = 0;
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) continue;
    bits += std::atof(l.c_str()) * 8;
    if (++n % fps == 0) {
      w.push_back(bits);
      bits = 0;
    }
  }
  return w;
}

}  // namespace ratewin
