// Shared fixture of the road tests: a temporary board root in which
// mpp_video runs the simulated camera through capture, ISP and H.264
// encoding at 1280x720, and ffmpeg decodes the stream into raw pictures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "sim_root.h"

class RoadRoot : public ::testing::Test {
 public:
  static constexpr int kW = 1280, kH = 720;

 protected:
  void SetUp() override { std::filesystem::create_directories(root_ + "/sim"); }
  // Runs `seconds` of the camera with the settings `sim` and returns the
  // decoded pictures in `pix_fmt` ("gray": luma only, "yuv420p": planar 4:2:0);
  // `pts`, when given, gets each picture's time stamp (us, the camera's frame time).
  std::vector<std::vector<unsigned char>> run_road(const std::string& sim, int seconds, const std::string& pix_fmt,
                                                   std::vector<int64_t>* pts = nullptr) {
    std::ofstream(root_ + "/sim/camera", std::ios::trunc) << sim;
    const std::string stream = root_ + "/out.h264", raw = root_ + "/out.raw", stamps = root_ + "/out.pts";
    int status = -1;
    const std::string out = command_output(std::string(MPP_VIDEO_BIN) + " --root " + root_ +
                                               " --codec h264 --size 1280x720 --fps 25 --bitrate 2000000 --gop 25"
                                               " --seconds " + std::to_string(seconds) + " --pts " + stamps +
                                               " --output " + stream +
                                               " 2>" + root_ + "/log.txt",
                                           &status);
    EXPECT_EQ(status, 0) << out;
    command_output("ffmpeg -v error -y -i " + stream + " -f rawvideo -pix_fmt " + pix_fmt + " " + raw + " 2>&1",
                   &status);
    EXPECT_EQ(status, 0) << "ffmpeg could not decode the stream";
    const size_t luma = static_cast<size_t>(kW) * kH;
    std::vector<unsigned char> pic(pix_fmt == "gray" ? luma : luma * 3 / 2);
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::vector<unsigned char>> pics;
    while (in.read(reinterpret_cast<char*>(pic.data()), static_cast<std::streamsize>(pic.size()))) pics.push_back(pic);
    if (pts) {
      pts->clear();
      std::ifstream ts(stamps);
      for (int64_t t; ts >> t;) pts->push_back(t);
      EXPECT_EQ(pts->size(), pics.size()) << "a time stamp for each picture";
    }
    return pics;
  }

  SimRoot dir_;
  const std::string root_ = dir_.path();
};
