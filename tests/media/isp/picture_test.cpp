// Pictures of the simulated camera through the capture nodes: grey chart
// levels, overlays, and a frame that ffmpeg decodes.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "board/run.h"
#include "isp_test_support.h"

namespace {

// Checks pixels that come out of the capture nodes against levels worked out by hand. Each test
// writes the simulator's source first, opens a Capture, and dequeues frames whose planes it reads
// in place. A change made while streaming, such as an overlay or a flip, shows only in later
// frames, so frame_after passes over a few and queues them back. The luma helper and most offsets
// assume rows of W bytes; the flip test uses its own width of 640.
constexpr uint32_t kNM12 = v4l2_fourcc('N', 'M', '1', '2');
constexpr int W = 1920, H = 1080;

// Averages a rectangle that must lie inside the frame and have a non-zero size.
double mean_luma(const uint8_t* y, int x0, int y0, int w, int h) {
  double sum = 0;
  for (int yy = y0; yy < y0 + h; ++yy)
    for (int xx = x0; xx < x0 + w; ++xx) sum += y[static_cast<size_t>(yy) * W + xx];
  return sum / (static_cast<double>(w) * h);
}

// PSNR in dB of two planes of `n` bytes (99 when they are equal).
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  // The bytes are promoted to int before subtracting, so a negative difference squares correctly.
  for (size_t i = 0; i < n; ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  // Equal planes would divide by zero, hence the fixed 99. A mean squared error of 1 gives about
  // 48 dB, and 40 dB corresponds to about 6.5.
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / se);
}

// Maps full-range grey 0..255 to video-range luma 16..235: 64 gives 71 and 128 gives 126.
int bt601_luma(int grey) { return static_cast<int>(std::lround(16 + 219.0 * grey / 255.0)); }

// Dequeues `skip` frames (queueing them back) and returns the next one.
int frame_after(Capture& cap, int skip, video_buffer* b) {
  // The buffers passed over go back to the driver, or it would run out of them. The last one stays
  // with the caller, so a skip of 2 returns the third frame.
  for (int i = 0; i < skip; ++i) {
    if (cap.next(b) != 0 || video_queue_buffer(cap.video, b->index) != 0) return -1;
  }
  return cap.next(b);
}

class Pictures : public BoardRoot {};

TEST_F(Pictures, GreyChartPatchesComeOutAtTheirLevels) {
  write_sim("source=chart\n");
  Capture cap;
  ASSERT_EQ(cap.open(0, kNM12, W, H, 25, 4), 0);
  video_buffer b{};
  ASSERT_EQ(cap.next(&b), 0);
  const auto* y = static_cast<const uint8_t*>(b.planes[0].mem);
  for (int i = 0; i < 12; ++i) {
    int px, py, pw, ph, level;
    ASSERT_TRUE(board::camsim::chart_patch(W, H, i, &px, &py, &pw, &ph, &level));
    // Measures only the middle half of the patch in each direction, which keeps its edges out of
    // the mean.
    EXPECT_NEAR(mean_luma(y, px + pw / 4, py + ph / 4, pw / 2, ph / 2), bt601_luma(level), 2.0) << "patch " << i;
  }
  // Neutral greys carry no colour.
  const auto* uv = static_cast<const uint8_t*>(b.planes[1].mem);
  // The chroma plane has H / 2 rows of interleaved pairs, W bytes each. Row H / 4 is its middle,
  // and the even offset W / 2 is a Cb byte with its Cr byte next to it.
  EXPECT_NEAR(uv[(H / 4) * W + W / 2], 128, 2);
  EXPECT_NEAR(uv[(H / 4) * W + W / 2 + 1], 128, 2);

  // The same frame decodes with ffmpeg.
  const std::string yuv = root_ + "/frame.yuv", png = root_ + "/frame.png";
  {
    // The two planes written one after the other form a plain nv12 file. The block closes the
    // stream, so the data is flushed before ffmpeg reads it.
    std::ofstream out(yuv, std::ios::binary);
    out.write(static_cast<const char*>(b.planes[0].mem), b.planes[0].size);
    out.write(static_cast<const char*>(b.planes[1].mem), b.planes[1].size);
  }
  ASSERT_FALSE(board_which("ffmpeg").empty()) << "ffmpeg is needed (scripts/setup installs it)";
  EXPECT_EQ(board_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080",
                       "-i", yuv, png}),
            0);
  // Decoded back, the picture is the captured one (the colour conversions
  // there and back cost a level here and there, never a shifted or mangled
  // plane).
  const std::string back = root_ + "/back.yuv";
  ASSERT_EQ(board_run({"ffmpeg", "-loglevel", "error", "-y", "-i", png, "-f", "rawvideo", "-pix_fmt", "nv12", back}),
            0);
  std::ifstream in(back, std::ios::binary);
  const std::string decoded((std::istreambuf_iterator<char>(in)), {});
  // Must hold before the comparison, since psnr reads as many bytes as the captured planes have.
  ASSERT_EQ(decoded.size(), b.planes[0].size + b.planes[1].size);
  const auto* dec = reinterpret_cast<const uint8_t*>(decoded.data());
  EXPECT_GE(psnr(static_cast<const uint8_t*>(b.planes[0].mem), dec, b.planes[0].size), 40.0) << "luma";
  // The decoded chroma starts right after the luma plane.
  EXPECT_GE(psnr(static_cast<const uint8_t*>(b.planes[1].mem), dec + b.planes[0].size, b.planes[1].size), 40.0)
      << "chroma";
  // When the variable is set, its value is the path the PNG is copied to, replacing a file already
  // there; the copy in the root is deleted at teardown.
  if (const char* keep = getenv("ISP_TEST_KEEP_FRAME")) std::filesystem::copy_file(png, keep,
      std::filesystem::copy_options::overwrite_existing);
}

TEST_F(Pictures, OrlFramesAreDrawnWhileTheOverlayIsOn) {
  write_sim("source=grey\ngrey=128\n");
  Capture cap;
  ASSERT_EQ(cap.open(0, kNM12, W, H, 25, 4), 0);
  video_orl_fmt orl{};
  orl.clipcount = 2;
  orl.line_value = 4;
  orl.color[0] = 0xFF0000;
  orl.color[1] = 0x00FF00;
  // Left, top, width and height: this frame covers x 100..299 and y 100..199, so with a 4-pixel
  // line its top edge is rows 100..103 and its right edge columns 296..299.
  orl.region[0] = {100, 100, 200, 100};
  orl.region[1] = {600, 400, 300, 200};
  ASSERT_EQ(orl_set_fmt(cap.video, &orl), 0);
  ASSERT_EQ(overlay_update(cap.video, 1), 0);
  const board::camsim::OverlayInfo info = board::camsim::overlay_info(0);
  EXPECT_EQ(info.mode, 3);
  EXPECT_EQ(info.clip_count, 4u);
  EXPECT_EQ(info.global_alpha, 16u);
  video_buffer b{};
  // Frames may have been filled before the overlay was switched on, so two are passed over.
  ASSERT_EQ(frame_after(cap, 2, &b), 0);
  const auto* y = static_cast<const uint8_t*>(b.planes[0].mem);
  auto at = [y](int x, int yy) { return static_cast<int>(y[static_cast<size_t>(yy) * W + x]); };
  const int grey = bt601_luma(128);
  EXPECT_NEAR(at(150, 101), 82, 2);   // top edge of the red frame
  EXPECT_NEAR(at(296, 150), 82, 2);   // right edge, inside the 4-pixel line
  EXPECT_NEAR(at(200, 150), grey, 1); // inside stays the picture
  EXPECT_NEAR(at(601, 500), 145, 2);  // left edge of the green frame
  // The green frame covers y 400..599, so its bottom line is rows 596..599.
  EXPECT_NEAR(at(700, 598), 145, 2);  // bottom edge
  EXPECT_NEAR(at(700, 500), grey, 1);
  EXPECT_NEAR(at(1500, 900), grey, 1);
  // Off again: the picture is clean.
  ASSERT_EQ(overlay_update(cap.video, 0), 0);
  // The held buffer goes back first, so the four are in circulation again.
  ASSERT_EQ(video_queue_buffer(cap.video, b.index), 0);
  // Five is one more than the number of buffers, so each one filled before the switch has been
  // passed over.
  ASSERT_EQ(frame_after(cap, 5, &b), 0);  // past the frames already drawn
  y = static_cast<const uint8_t*>(b.planes[0].mem);
  EXPECT_NEAR(at(150, 101), grey, 1);
}

TEST_F(Pictures, BitmapOverlayCarriesEveryRegionsPixels) {
  write_sim("source=grey\ngrey=64\n");
  Capture cap;
  ASSERT_EQ(cap.open(0, kNM12, W, H, 25, 4), 0);
  // One 32-bit pixel for each point of a 10 x 10 region, opaque in the top byte.
  std::vector<uint32_t> white(100, 0xFFFFFFFFu), black(100, 0xFF000000u);
  video_overlay_fmt req{};
  req.clipcount = 2;
  req.chromakey = v4l2_fourcc('R', 'G', 'B', '4');
  req.global_alpha = 255;
  req.bitmap[0] = white.data();
  req.bitmap[1] = black.data();
  req.region[0] = {40, 40, 10, 10};
  req.region[1] = {80, 40, 10, 10};
  ASSERT_EQ(overlay_set_fmt(cap.video, &req), 0);
  const board::camsim::OverlayInfo info = board::camsim::overlay_info(0);
  EXPECT_EQ(info.mode, 1);
  // Two regions of 10 x 10 pixels at 4 bytes each: 2 x 400 = 800.
  EXPECT_EQ(info.bitmap_bytes, 800u);
  EXPECT_EQ(info.clip_count, 4u);
  ASSERT_EQ(overlay_update(cap.video, 1), 0);
  video_buffer b{};
  ASSERT_EQ(frame_after(cap, 2, &b), 0);
  const auto* y = static_cast<const uint8_t*>(b.planes[0].mem);
  // On row 45, x 45 lies in the white region (40..49), x 85 in the black one (80..89) and x 65 in
  // the gap, where the grey source shows.
  EXPECT_NEAR(y[45 * W + 45], 235, 1);
  EXPECT_NEAR(y[45 * W + 85], 16, 1);
  EXPECT_NEAR(y[45 * W + 65], bt601_luma(64), 1);

  req.chromakey = v4l2_fourcc('Y', 'U', 'Y', 'V');
  testing::internal::CaptureStdout();
  // Only the pixel format differs from the request accepted above; -22 is -EINVAL.
  EXPECT_EQ(overlay_set_fmt(cap.video, &req), -22);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not support this chromakey"), std::string::npos);
}

TEST_F(Pictures, FlipsMirrorThePicture) {
  write_sim("source=bars\n");
  Capture cap;
  ASSERT_EQ(cap.open(0, kNM12, 640, 480, 25, 4), 0);
  video_buffer b{};
  ASSERT_EQ(cap.next(&b), 0);
  // Copies the row out, because the buffer is queued back and refilled before the comparison.
  auto row_of = [](const video_buffer& vb, int yy) {
    const auto* y = static_cast<const uint8_t*>(vb.planes[0].mem);
    return std::vector<uint8_t>(y + yy * 640, y + yy * 640 + 640);
  };
  const std::vector<uint8_t> plain = row_of(b, 240);
  ASSERT_EQ(video_queue_buffer(cap.video, b.index), 0);
  ASSERT_EQ(video_set_control(cap.video, V4L2_CID_HFLIP, 1), 0);
  ASSERT_EQ(frame_after(cap, 2, &b), 0);
  std::vector<uint8_t> flipped = row_of(b, 240);
  // Reversing the mirrored row must give the first one back byte for byte, which works because the
  // bars are the same from frame to frame.
  std::reverse(flipped.begin(), flipped.end());
  EXPECT_EQ(flipped, plain);
  int value = 0;
  EXPECT_EQ(video_get_control(cap.video, V4L2_CID_HFLIP, &value), 0);
  EXPECT_EQ(value, 1);
}

}  // namespace
