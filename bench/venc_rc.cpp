// bench_venc_rc: rate control of the encoder library against x264 and x265
// on content the tests do not use: a fractal zoom, a noisy colour-bar chart
// and a scrolling noisy test chart (ffmpeg's lavfi sources), 1280x720 at 25
// fps. H.264 and H.265 at CBR 1, 2 and 4 Mbit/s through the venc_encode
// driver; x264 and x265 (Debian's ffmpeg, -preset ultrafast, CBR with a
// half-second buffer) encode the same file in the same run. For every
// stream the one-second windows from the first frame (by frame count) give
// the mean absolute rate error, the worst window, the first window and the
// smallest later window (all as a fraction of the target). Our encoder runs
// over the whole QP range (10..51) like the references, so a window it
// misses is the rate control's and not a QP limit's.
// The camera-case runs (H.265 at 512 kbit/s, 1 and 2 Mbit/s, where the
// encoder takes its camera rate control) code a door camera's scene: a
// square walking across a still textured background, 60 s by default,
// piped from ffmpeg into the driver and into x265 so that no picture file
// is kept; their lines also give the rate error over the whole run, and
// our H.264 codes the same scene at the same rates. Every stream's line
// has its luma PSNR against its source, and a "versus" line per source and
// rate sets ours beside the reference (H.264 against x264, H.265 against
// x265). On the camera scene our H.265 and H.264 are also compared at
// equal rate: both code it at fixed QPs 22..46, and each H.265 point's
// "equal_rate" line gives the H.264 curve's PSNR at that rate (linear in
// the logarithm of the rate between its neighbours). The "library_time" lines give
// the H.265 library's own time per picture on the camera scene at
// 1280x720 and 1920x1080 (the encode call less the simulated engine's runs
// in it, from the driver's --timing).
//   bench_venc_rc [--frames N] [--camera-frames N] [--timing-frames N] [--dir TMPDIR]
// (--timing-frames: pictures of the library-time and fixed-QP runs, 250)
// One JSON line per encoder, source and rate.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "rate_windows_support.h"

namespace {

constexpr int kFps = 25;

struct Source {
  const char* name;
  const char* lavfi;
};

const Source kSources[] = {
    {"fractal_zoom", "mandelbrot=size=320x180:rate=25:maxiter=100:start_scale=3:end_scale=0.01:end_pts=12,scale=1280:720"},
    {"noisy_bars", "smptebars=size=1280x720:rate=25,noise=alls=20:allf=t"},
    {"scrolling_noisy_chart", "testsrc=size=1280x720:rate=25,scroll=h=0.004:v=0.002,noise=alls=12:allf=t+u"},
};

// Luma PSNR of a stream against its source: `source` is ffmpeg input
// options and name (a raw file or a lavfi graph). 0 when it cannot be read.
double psnr_y(const std::string& stream, const std::string& source) {
  const std::string out = command_output("ffmpeg -nostdin -hide_banner -nostats -i " + stream + " " + source +
                                         " -lavfi \"[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];"
                                         "[a][b]psnr=shortest=1\" -f null - 2>&1");
  const size_t at = out.find("PSNR y:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 7);
}

// The camera scene at a size, as ffmpeg input options.
std::string camera_source(int w, int h) {
  std::string graph = ratewin::camera_scene();
  if (w != 1280 || h != 720) graph += ",scale=" + std::to_string(w) + ":" + std::to_string(h);
  return "-f lavfi -i \"" + graph + "\"";
}

// One stream's line; returns its luma PSNR.
double report(const char* encoder, const char* codec, const char* source, int rate, const std::string& stream,
              bool ok, const std::string& psnr_source) {
  const double psnr = ok ? psnr_y(stream, psnr_source) : 0;
  const std::vector<double> w = ok ? ratewin::window_bits(stream, kFps) : std::vector<double>{};
  double err = 0, worst = 0, worst_ratio = 0, first = 0, min_later = 0, total = 0;
  for (double b : w) total += b;
  const double run_error = w.empty() ? 0 : total / (static_cast<double>(w.size()) * rate) - 1;
  double worst_later = 0;
  for (size_t i = 1; i < w.size(); ++i) worst_later = std::max(worst_later, std::fabs(w[i] - rate) / rate);
  for (size_t i = 0; i < w.size(); ++i) {
    const double e = std::fabs(w[i] - rate) / rate;
    err += e;
    if (e > worst) {
      worst = e;
      worst_ratio = w[i] / rate;
    }
    if (i > 0 && (i == 1 || w[i] / rate < min_later)) min_later = w[i] / rate;
  }
  if (!w.empty()) {
    err /= static_cast<double>(w.size());
    first = w[0] / rate;
  }
  std::printf("{\"bench\":\"venc_rc\",\"encoder\":\"%s\",\"codec\":\"%s\",\"source\":\"%s\",\"bitrate\":%d,"
              "\"windows\":%zu,\"mean_abs_rate_error\":%.3f,\"worst_window_x_target\":%.3f,"
              "\"first_window_x_target\":%.3f,\"min_later_window_x_target\":%.3f,\"run_rate_error\":%.3f,"
              "\"worst_later_window_error\":%.3f,\"psnr_y_db\":%.2f,\"ok\":%s}\n",
              encoder, codec, source, rate, w.size(), err, worst_ratio, first, min_later, run_error, worst_later, psnr,
              ok && !w.empty() ? "true" : "false");
  std::fflush(stdout);
  return psnr;
}

void versus(const char* ours, const char* reference, const char* source, int rate, double ours_db,
            double reference_db) {
  std::printf("{\"bench\":\"venc_rc\",\"figure\":\"versus\",\"ours\":\"%s\",\"reference\":\"%s\","
              "\"source\":\"%s\",\"bitrate\":%d,\"psnr_y_delta_db\":%.2f}\n",
              ours, reference, source, rate, ours_db - reference_db);
  std::fflush(stdout);
}

}  // namespace

// The camera-case rates on the camera scene: ours in H.265 and H.264, and
// x265's.
void camera_case_runs(const std::string& work, int frames) {
  const std::string scene = camera_source(1280, 720);
  const std::string lavfi = "ffmpeg -nostdin -v error " + scene + " -frames:v " + std::to_string(frames);
  for (int rate : {512000, 1000000, 2000000}) {
    const std::string r = std::to_string(rate);
    int status = -1;
    for (int h264 = 0; h264 < 2; ++h264) {
      const char* codec = h264 ? "h264" : "h265";
      const std::string out = work + "/camera." + codec;
      command_output(lavfi + " -pix_fmt nv12 -f rawvideo pipe:1 | " + ratewin::venc_encode_driver("..") +
                         " --codec " + codec + " --size 1280x720 --fps 25 --gop 25 --bitrate " + r +
                         " --input /dev/stdin --output " + out + " 2>/dev/null",
                     &status);
      report("bellcam", codec, "camera_walking_square", rate, out, status == 0, scene);
    }
    const std::string ref = work + "/camera_ref.h265";
    command_output(lavfi + " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -g 25 -b:v " + r + " -minrate " + r +
                       " -maxrate " + r + " -bufsize " + std::to_string(rate / 2) +
                       " -x265-params log-level=error:strict-cbr=1 -f hevc -y " + ref + " 2>&1",
                   &status);
    report("x265", "h265", "camera_walking_square", rate, ref, status == 0, scene);
  }
}

// Our H.265 against our H.264 at equal rate on the camera scene, from
// fixed-QP curves over `frames` pictures.
void equal_rate_runs(const std::string& work, int frames) {
  const std::string scene = camera_source(1280, 720);
  const std::string src = work + "/camera.yuv";
  int status = -1;
  command_output("ffmpeg -nostdin -v error -y " + scene + " -frames:v " + std::to_string(frames) +
                     " -pix_fmt nv12 -f rawvideo " + src + " 2>&1",
                 &status);
  if (status != 0) {
    std::fprintf(stderr, "bench_venc_rc: cannot make the camera scene\n");
    return;
  }
  const std::string raw = "-f rawvideo -pix_fmt nv12 -s 1280x720 -r 25 -i " + src;
  struct Point {
    double bps, db;
  };
  std::vector<Point> curve[2];  // h265, h264; rising QP, so falling rate
  for (int h264 = 0; h264 < 2; ++h264) {
    const char* codec = h264 ? "h264" : "h265";
    for (int qp = 22; qp <= 46; qp += 4) {
      const std::string out = work + "/curve." + codec;
      command_output(ratewin::venc_encode_driver("..") + " --codec " + codec + " --size 1280x720 --fps 25 --gop 25" +
                         " --qp " + std::to_string(qp) + " --input " + src + " --output " + out + " 2>/dev/null",
                     &status);
      std::error_code ec;
      const double bytes = status == 0 ? static_cast<double>(std::filesystem::file_size(out, ec)) : 0;
      const double db = status == 0 && !ec ? psnr_y(out, raw) : 0;
      if (db > 0) curve[h264].push_back({bytes * 8 * kFps / frames, db});
      std::printf("{\"bench\":\"venc_rc\",\"figure\":\"fixed_qp\",\"codec\":\"%s\",\"source\":"
                  "\"camera_walking_square\",\"qp\":%d,\"bps\":%.0f,\"psnr_y_db\":%.2f}\n",
                  codec, qp, db > 0 ? curve[h264].back().bps : 0.0, db);
      std::fflush(stdout);
    }
  }
  for (const Point& p : curve[0]) {
    const std::vector<Point>& c = curve[1];
    for (size_t i = 0; i + 1 < c.size(); ++i) {
      if (p.bps > c[i].bps || p.bps < c[i + 1].bps) continue;
      const double t = std::log(p.bps / c[i + 1].bps) / std::log(c[i].bps / c[i + 1].bps);
      const double h264_db = c[i + 1].db + t * (c[i].db - c[i + 1].db);
      std::printf("{\"bench\":\"venc_rc\",\"figure\":\"equal_rate\",\"ours\":\"bellcam_h265\",\"reference\":"
                  "\"bellcam_h264\",\"source\":\"camera_walking_square\",\"bps\":%.0f,\"h265_psnr_y_db\":%.2f,"
                  "\"h264_psnr_y_db\":%.2f,\"psnr_y_delta_db\":%.2f}\n",
                  p.bps, p.db, h264_db, p.db - h264_db);
      break;
    }
  }
  std::fflush(stdout);
}

// The H.265 library's own time per picture on the camera scene (camera
// case, 1 Mbit/s at 1280x720 and 2 Mbit/s at 1920x1080).
void library_time_runs(const std::string& work, int frames) {
  struct Size {
    int w, h, rate;
  };
  for (const Size& z : {Size{1280, 720, 1000000}, Size{1920, 1080, 2000000}}) {
    const std::string size = std::to_string(z.w) + "x" + std::to_string(z.h);
    int status = -1;
    const std::string line = command_output(
        "ffmpeg -nostdin -v error " + camera_source(z.w, z.h) + " -frames:v " + std::to_string(frames) +
            " -pix_fmt nv12 -f rawvideo pipe:1 | " + ratewin::venc_encode_driver("..") + " --codec h265 --size " +
            size + " --fps 25 --gop 25 --bitrate " + std::to_string(z.rate) + " --timing on --input /dev/stdin" +
            " --output " + work + "/timing.h265 2>/dev/null",
        &status);
    const size_t lib = line.find("library_us="), eng = line.find("engine_us=");
    const bool ok = status == 0 && lib != std::string::npos && eng != std::string::npos;
    std::printf("{\"bench\":\"venc_rc\",\"figure\":\"library_time\",\"codec\":\"h265\",\"size\":\"%s\","
                "\"bitrate\":%d,\"frames\":%d,\"library_us_per_picture\":%.0f,\"engine_us_per_picture\":%.0f,"
                "\"ok\":%s}\n",
                size.c_str(), z.rate, frames, ok ? std::atof(line.c_str() + lib + 11) : 0.0,
                ok ? std::atof(line.c_str() + eng + 10) : 0.0, ok ? "true" : "false");
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  int frames = 300, camera_frames = 60 * kFps, timing_frames = 250;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--frames") frames = std::max(kFps, std::atoi(argv[i + 1]));
    else if (k == "--camera-frames") camera_frames = std::max(kFps, std::atoi(argv[i + 1]));
    else if (k == "--timing-frames") timing_frames = std::max(kFps, std::atoi(argv[i + 1]));
    else if (k == "--dir") dir = argv[i + 1];
  }
  if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_venc_rc: ffmpeg and ffprobe are needed (scripts/setup installs them)\n");
    return 1;
  }
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/venc-rc-XXXXXX", dir.c_str());
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("bench_venc_rc: mkdtemp");
    return 1;
  }
  const std::string work = tmpl;
  const std::string root = work + "/root";
  std::filesystem::create_directories(root + "/sim");
  setenv("BELLCAM_ROOT", root.c_str(), 1);
  library_time_runs(work, timing_frames);
  equal_rate_runs(work, timing_frames);
  camera_case_runs(work, camera_frames);
  const int rates[] = {1000000, 2000000, 4000000};
  for (const Source& s : kSources) {
    const std::string src = work + "/src.yuv";
    int status = -1;
    command_output("ffmpeg -nostdin -v error -y -f lavfi -i \"" + std::string(s.lavfi) + "\" -frames:v " +
                       std::to_string(frames) + " -pix_fmt nv12 -f rawvideo " + src + " 2>&1",
                   &status);
    if (status != 0) {
      std::fprintf(stderr, "bench_venc_rc: cannot make the %s source\n", s.name);
      continue;
    }
    const std::string raw = "-f rawvideo -pix_fmt nv12 -s 1280x720 -r 25 -i " + src;
    for (int rate : rates) {
      const std::string r = std::to_string(rate);
      for (const char* codec : {"h264", "h265"}) {
        const std::string out = work + "/ours." + codec;
        command_output(ratewin::venc_encode_driver("..") + " --codec " + codec +
                           " --size 1280x720 --fps 25 --gop 25 --qp-min 10 --qp-max 51 --bitrate " + r +
                           " --input " + src + " --output " + out + " 2>/dev/null",
                       &status);
        const double ours = report("bellcam", codec, s.name, rate, out, status == 0, raw);
        const bool h264 = std::string(codec) == "h264";
        const std::string ref = work + "/ref." + codec;
        command_output("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt nv12 -s 1280x720 -r 25 -i " + src +
                           " -c:v " + (h264 ? "libx264" : "libx265") + " -preset ultrafast -g 25 -b:v " + r +
                           " -minrate " + r + " -maxrate " + r + " -bufsize " + std::to_string(rate / 2) +
                           (h264 ? " -x264-params nal-hrd=cbr" : " -x265-params log-level=error:strict-cbr=1") + " -f " +
                           (h264 ? "h264 " : "hevc ") + ref + " 2>&1",
                       &status);
        const double theirs = report(h264 ? "x264" : "x265", codec, s.name, rate, ref, status == 0, raw);
        versus(h264 ? "bellcam_h264" : "bellcam_h265", h264 ? "x264" : "x265", s.name, rate, ours, theirs);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
