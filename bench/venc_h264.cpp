// The H.264 encoder library on the simulated engine next to x264, on the
// same testsrc2 content: rate-control accuracy of CBR 768 kbit/s at
// 1280x720 and 2 Mbit/s at 1920x1080, 25 fps (|achieved - target| / target
// and the spread of the per-second rates), PSNR and SSIM at those rates
// against the source, frames per second end to end and the library's own
// microseconds per frame (time inside the encode call minus the simulated
// engine's time, which this program measures by wrapping the engine's
// encode core). x264 runs single-threaded as CBR with NAL HRD filler.
// One JSON line per figure on standard output.
//   bench_venc_h264 [--seconds N]   (default 60)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../board/sim/engine/image_block.h"
#include "command_output.h"
#include "venc/ion_alloc.h"
#include "venc/venc_log.h"
#include "venc/vencoder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 25;

// One picture size with its target rate in bits per second.
struct Case {
  int w, h, bps;
};

// Time the simulated engine spends on frames (its runs are synchronous,
// inside the library's register writes).
double g_engine_s = 0;

std::string run(const std::string& cmd) { return command_output(cmd); }

std::string size_of(const Case& c) { return std::to_string(c.w) + "x" + std::to_string(c.h); }

// The same generator description feeds both encoders and the quality reference, so PSNR and SSIM
// compare matching frames.
std::string source(const Case& c, int seconds) {
  return "testsrc2=size=" + size_of(c) + ":rate=" + std::to_string(kFps) + ":duration=" + std::to_string(seconds);
}

// Holds the coded streams and doubles as the board root. The path stays empty if the directory
// could not be made, which main checks.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/bench-venc-h264-XXXXXX";
    if (mkdtemp(t) != nullptr) path = t;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// achieved is in bits per second; the other three are fractions of the target, so 0.05 means 5
// percent.
struct RateStats {
  double achieved = 0, error = 0, sd = 0, max_dev = 0;
};

// Rate over whole seconds of frame sizes, and the per-second rates'
// deviation from the target (standard deviation and largest, relative).
RateStats rate_stats(const std::vector<long>& bytes, int target) {
  RateStats r;
  // A trailing partial second is dropped: 60 frames give 2 seconds and the last 10 frames are
  // ignored. With less than one second everything stays 0.
  const size_t secs = bytes.size() / kFps;
  if (secs == 0) return r;
  std::vector<double> per;
  double total = 0;
  for (size_t s = 0; s < secs; ++s) {
    double b = 0;
    for (size_t i = s * kFps; i < (s + 1) * kFps; ++i) b += bytes[i] * 8.0;
    per.push_back(b);
    total += b;
  }
  // For a target of 768000 and seconds of 700000 and 900000 bits, achieved is 800000 and error
  // 32000 / 768000 = 0.0417.
  r.achieved = total / static_cast<double>(secs);
  r.error = std::fabs(r.achieved - target) / target;
  double sq = 0;
  for (double b : per) {
    sq += (b - target) * (b - target);
    r.max_dev = std::max(r.max_dev, std::fabs(b - target) / target);
  }
  // The spread is taken around the target, not the mean, so a steady offset raises it too. The two
  // seconds above give about 0.137, with max_dev 0.172.
  r.sd = std::sqrt(sq / static_cast<double>(per.size())) / target;
  return r;
}

struct Quality {
  double psnr = 0, ssim = 0;
};

// Average PSNR and SSIM of a stream against the generated source.
Quality quality(const std::string& stream, const Case& c, int seconds) {
  // Each input is split because both psnr and ssim consume it. ffmpeg writes their summaries to
  // stderr, hence the redirect into the captured output.
  std::string cmd = "ffmpeg -hide_banner -nostats -i " + stream + " -f lavfi -i " + source(c, seconds) +
                    " -lavfi \"[0:v]format=yuv420p,split[a0][a1];[1:v]format=yuv420p,split[b0][b1];"
                    "[a0][b0]psnr;[a1][b1]ssim\" -f null - 2>&1";
  std::string out = run(cmd);
  Quality q;
  // The number follows the label directly, so parsing starts 8 characters on, and 4 for "All:"
  // below. A missing label leaves the figure at 0.
  size_t at = out.find("average:");
  if (at != std::string::npos) q.psnr = std::atof(out.c_str() + at + 8);
  at = out.find("All:");
  if (at != std::string::npos) q.ssim = std::atof(out.c_str() + at + 4);
  return q;
}

// ffprobe prints one size per line, in stream order, which gives rate_stats the per-frame list it
// needs for x264.
std::vector<long> packet_sizes(const std::string& stream) {
  std::istringstream in(run("ffprobe -v error -show_entries packet=size -of csv=p=0 " + stream));
  std::vector<long> v;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(std::atol(l.c_str()));
  return v;
}

// The times nest: loop_s runs from copying the picture to draining the output, call_s covers the
// encode call alone, and engine_s is the simulated engine's share.
struct OurRun {
  std::vector<long> bytes;  // per frame
  double loop_s = 0, call_s = 0, engine_s = 0;
  int frames = 0;
  bool ok = false;
};

// Encodes the source with the library: CBR, Main profile, CABAC, GOP 25.
OurRun encode_ours(const Case& c, int seconds, const std::string& out_path) {
  OurRun r;
  VideoEncoder* enc = VideoEncCreate(VENC_CODEC_H264);
  if (enc == nullptr) return r;
  VencH264Param p{};
  p.nProfile = 77;
  p.nLevel = 41;
  p.bEntropyCodingCABAC = 1;
  p.nMaxqp = 45;
  p.nMinqp = 10;
  p.nFramerate = kFps;
  p.nSrcFramerate = kFps;
  p.nBitrate = c.bps;
  // One key frame per second, matching the -g 25 given to x264.
  p.nMaxKeyInterval = kFps;
  VencInitConfig ic{};
  ic.nInputWidth = ic.nDstWidth = static_cast<uint32_t>(c.w);
  ic.nInputHeight = ic.nDstHeight = static_cast<uint32_t>(c.h);
  ic.nStride = static_cast<uint32_t>(c.w);
  ic.eInputFormat = VENC_PIXEL_YUV420SP;
  std::ofstream out(out_path, std::ios::binary);
  VencHeaderData hd{};
  // The checks run left to right and stop at the first failure: parameters go in before init, and
  // the header is fetched only after it.
  if (VideoEncSetParameter(enc, VENC_IndexParamH264Param, &p) != 0 || VideoEncInit(enc, &ic) != 0 ||
      VideoEncGetParameter(enc, VENC_IndexParamH264SPSPPS, &hd) != 0) {
    VideoEncDestroy(enc);
    return r;
  }
  // The parameter sets go to the front of the file so it can be decoded on its own; they are not
  // added to r.bytes.
  out.write(reinterpret_cast<const char*>(hd.pBuffer), hd.nLength);
  // Engine timing starts with the frames; the parameter sets need no core.
  g_engine_s = 0;
  // The total is a global, so the lambda needs no capture. The observer is removed again after the
  // loop.
  board::sim::codec_blocks_observe_engine_time([](double s) { g_engine_s += s; });

  MemOpsS* mem = MemAdapterGetOpsS();
  VeOpsS* ve = GetVeOpsS(0);
  VeConfig vc{0, 1, 0, 0, 0, 0, 0};
  VeContext* vctx = ve != nullptr ? ve->veInitialize(&vc) : nullptr;
  // 4:2:0 chroma adds half the luma size: 1280x720 has 921600 luma bytes and 1382400 in total.
  const size_t luma = static_cast<size_t>(c.w) * c.h, size = luma * 3 / 2;
  uint8_t* pic = nullptr;
  if (vctx != nullptr && mem->open() == 0) pic = static_cast<uint8_t*>(mem->palloc(static_cast<int>(size), ve, vctx));
  // ffmpeg starts only once the picture buffer exists, so a null src also stands for any earlier
  // setup failure.
  FILE* src = pic != nullptr ? popen(("ffmpeg -v error -f lavfi -i " + source(c, seconds) +
                                      " -pix_fmt nv12 -f rawvideo -").c_str(), "r")
                             : nullptr;
  std::vector<uint8_t> raw(size);
  r.ok = src != nullptr;
  // Only complete pictures are encoded; end of input or a short read ends the loop.
  while (r.ok && fread(raw.data(), 1, size, src) == size) {
    // Started after the read, so waiting for ffmpeg to generate the picture is not counted.
    const auto t0 = Clock::now();
    std::memcpy(pic, raw.data(), size);
    // The encoder is given physical addresses, so the freshly written picture must leave the CPU
    // cache before encoding.
    mem->flush_cache(pic, static_cast<int>(size));
    VencInputBuffer ib{};
    ib.nID = r.frames;
    // Microseconds: frame 1 is at 40000. Widening first matters, as a 32-bit product would
    // overflow from frame 2148.
    ib.nPts = static_cast<int64_t>(r.frames) * 1000000 / kFps;
    ib.pAddrVirY = pic;
    ib.pAddrVirC = pic + luma;
    ib.pAddrPhyY = mem->cpu_get_phyaddr(pic);
    // Chroma follows luma in the same allocation, so the same offset serves both virtual and
    // physical addresses.
    ib.pAddrPhyC = ib.pAddrPhyY + static_cast<uint32_t>(luma);
    if (AddOneInputBuffer(enc, &ib) != 0) r.ok = false;
    const auto c0 = Clock::now();
    // If the input was not accepted the encode is skipped, and -1 takes the shared error path
    // below.
    const int e = r.ok ? VideoEncEncodeOneFrame(enc) : -1;
    r.call_s += std::chrono::duration<double>(Clock::now() - c0).count();
    AlreadyUsedInputBuffer(enc, &ib);
    if (e != 0) {
      std::fprintf(stderr, "bench_venc_h264: frame %d failed (%d)\n", r.frames, e);
      r.ok = false;
    }
    VencOutputBuffer ob{};
    // Drains every ready output. A bitstream may come in two pieces, which are written in order
    // and counted as one size, before the buffer is given back.
    while (VideoEncGetOneBitstream(enc, &ob) == 0) {
      out.write(reinterpret_cast<const char*>(ob.pData0), ob.nSize0);
      if (ob.nSize1) out.write(reinterpret_cast<const char*>(ob.pData1), ob.nSize1);
      r.bytes.push_back(static_cast<long>(ob.nSize0 + ob.nSize1));
      VideoEncFreeOneBitstream(enc, &ob);
    }
    r.loop_s += std::chrono::duration<double>(Clock::now() - t0).count();
    ++r.frames;
  }
  if (src != nullptr) pclose(src);
  r.engine_s = g_engine_s;
  board::sim::codec_blocks_observe_engine_time(nullptr);
  VideoEncDestroy(enc);
  // The picture is freed only after the encoder that was given its addresses is destroyed, and
  // before the context it was allocated with is released.
  if (pic != nullptr) mem->pfree(pic, ve, vctx);
  if (vctx != nullptr) ve->veRelease(vctx);
  // A source that ended early also counts as failure: 60 seconds must yield exactly 1500 frames.
  r.ok = r.ok && r.frames == seconds * kFps;
  return r;
}

// x264 CBR at the same rate with a one-second buffer; wall time in `secs`.
bool encode_x264(const Case& c, int seconds, const std::string& out_path, double* secs) {
  const std::string b = std::to_string(c.bps);
  std::string cmd = "ffmpeg -v error -y -f lavfi -i " + source(c, seconds) +
                    " -pix_fmt yuv420p -c:v libx264 -threads 1 -g 25 -keyint_min 25 -sc_threshold 0 -b:v " + b +
                    " -maxrate " + b + " -bufsize " + b + " -x264-params nal-hrd=cbr -f h264 " + out_path;
  // The wall time covers the whole ffmpeg process, including its start-up and source generation.
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  *secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0;
}

void print_rate(const char* encoder, const Case& c, int seconds, const RateStats& s) {
  std::printf(
      "{\"bench\":\"venc_h264\",\"figure\":\"rate\",\"encoder\":\"%s\",\"size\":\"%s\",\"fps\":%d,\"seconds\":%d,"
      "\"target_bps\":%d,\"achieved_bps\":%.0f,\"rate_error\":%.4f,\"per_second_sd\":%.4f,\"per_second_max_dev\":%.4f}\n",
      encoder, size_of(c).c_str(), kFps, seconds, c.bps, s.achieved, s.error, s.sd, s.max_dev);
}

void print_quality(const char* encoder, const Case& c, int seconds, const Quality& q) {
  std::printf(
      "{\"bench\":\"venc_h264\",\"figure\":\"quality\",\"encoder\":\"%s\",\"size\":\"%s\",\"seconds\":%d,"
      "\"target_bps\":%d,\"psnr_db\":%.2f,\"ssim\":%.4f}\n",
      encoder, size_of(c).c_str(), seconds, c.bps, q.psnr, q.ssim);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_venc_h264 [--seconds N]\n");
      return 2;
    }
  }
  // atoi yields 0 for text that is not a number, so such arguments are refused here too.
  if (seconds < 1) {
    std::fprintf(stderr, "bench_venc_h264: --seconds must be at least 1\n");
    return 2;
  }
  if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_venc_h264: ffmpeg/ffprobe are not installed (scripts/setup installs them)\n");
    return 1;
  }
  TempDir dir;
  if (dir.path.empty()) return 1;
  // Fresh board root for the simulated engine; library notes stay quiet.
  setenv("BELLCAM_ROOT", dir.path.c_str(), 1);
  venc_log_set_stderr_level(VENC_LOG_ERROR);

  int result = 0;
  // A failed size sets the exit status and is skipped, while the other size still runs.
  for (const Case& c : {Case{1280, 720, 768000}, Case{1920, 1080, 2000000}}) {
    const std::string ours = dir.path + "/ours_" + size_of(c) + ".h264";
    const std::string ref = dir.path + "/x264_" + size_of(c) + ".h264";
    OurRun r = encode_ours(c, seconds, ours);
    if (!r.ok) {
      std::fprintf(stderr, "bench_venc_h264: the library run at %s failed\n", size_of(c).c_str());
      result = 1;
      continue;
    }
    double x264_s = 0;
    if (!encode_x264(c, seconds, ref, &x264_s)) {
      std::fprintf(stderr, "bench_venc_h264: the x264 run at %s failed\n", size_of(c).c_str());
      result = 1;
      continue;
    }
    const RateStats ro = rate_stats(r.bytes, c.bps), rx = rate_stats(packet_sizes(ref), c.bps);
    print_rate("bellcam", c, seconds, ro);
    print_rate("x264", c, seconds, rx);
    const Quality qo = quality(ours, c, seconds), qx = quality(ref, c, seconds);
    print_quality("bellcam", c, seconds, qo);
    print_quality("x264", c, seconds, qx);
    const double n = r.frames;
    // Library time is call time minus engine time: 30 s in calls and 28.5 s in the engine over
    // 1500 frames give 20000, 19000 and 1000 microseconds per frame.
    std::printf(
        "{\"bench\":\"venc_h264\",\"figure\":\"speed\",\"size\":\"%s\",\"frames\":%d,\"fps_end_to_end\":%.2f,"
        "\"encode_call_us_per_frame\":%.0f,\"engine_us_per_frame\":%.0f,\"library_us_per_frame\":%.0f,"
        "\"x264_fps\":%.2f,\"fps_ratio_vs_x264\":%.4f}\n",
        size_of(c).c_str(), r.frames, n / r.loop_s, r.call_s / n * 1e6, r.engine_s / n * 1e6,
        (r.call_s - r.engine_s) / n * 1e6, n / x264_s, (n / r.loop_s) / (n / x264_s));
    // A ratio below 1 means the library came closer to the target than x264; 0 is also printed
    // when x264's error is exactly zero. Positive deltas favour the library.
    std::printf(
        "{\"bench\":\"venc_h264\",\"figure\":\"versus_x264\",\"size\":\"%s\",\"rate_error_ratio\":%.3f,"
        "\"psnr_delta_db\":%.2f,\"ssim_delta\":%.4f}\n",
        size_of(c).c_str(), rx.error > 0 ? ro.error / rx.error : 0.0, qo.psnr - qx.psnr, qo.ssim - qx.ssim);
    // Makes this size's figures visible before the next long run begins.
    std::fflush(stdout);
  }
  return result;
}
