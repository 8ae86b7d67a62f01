// ISP per-frame CPU at 1920x1080@25 on the simulated board: statistics
// decode, the per-frame run (algorithm slots and register writers), the
// register update on its own, and the load request to the ISP sub-device,
// each in microseconds against the 40 ms frame period. Prints one JSON line
// per figure. Usage: bench_isp_frame [iterations (500)]
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/path.h"
#include "isp/isp.h"
#include "isp/media.h"
#include "isp_ctx.h"
#include "isp_dev.h"
#include "isp_module_cfg.h"
#include "isp_stats.h"

namespace {

constexpr double kFrameUs = 40000.0;  // 25 fps

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }

// A statistics buffer of a scene at `level` (8-bit) with a left-to-right
// ramp, so AE and AWB see a picture that changes from frame to frame.
void scene(std::vector<uint8_t>& hw, uint32_t level) {
  const uint32_t n = 1320;  // pixels per AE window at 1080p
  for (int i = 0; i < ISP_AE_WINS; ++i) {
    const uint32_t l = level + static_cast<uint32_t>(i % 24);
    put32(hw, ISP_HW_AE_WIN + 12 * i + 0, l * n);
    put32(hw, ISP_HW_AE_WIN + 12 * i + 4, (l + 10) * n);
    put32(hw, ISP_HW_AE_WIN + 12 * i + 8, (l + 5) * n);
  }
  for (int i = 0; i < ISP_AWB_WINS; ++i) {
    const uint16_t count = 400;
    const uint32_t l = level + static_cast<uint32_t>(i % 32);
    put32(hw, ISP_HW_AWB_WIN + 12 * i + 0, l * count);
    put32(hw, ISP_HW_AWB_WIN + 12 * i + 4, (l + 10) * count);
    put32(hw, ISP_HW_AWB_WIN + 12 * i + 8, (l + 5) * count);
    put16(hw, ISP_HW_AWB_CNT + 2 * i, count);
  }
  for (size_t i = 0; i < 256; ++i) put32(hw, ISP_HW_AE_HIST + 4 * (i % 128), level * 100);
}

void emit(std::FILE* out, const char* figure, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double p50 = v[v.size() / 2], p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::fprintf(out,
               "{\"bench\":\"isp_frame\",\"figure\":\"%s\",\"unit\":\"us\",\"p50\":%.1f,\"p99\":%.1f,"
               "\"max\":%.1f,\"runs\":%zu,\"frame_period_us\":%.0f,\"p99_share_of_period\":%.4f,"
               "\"size\":\"1920x1080@25\"}\n",
               figure, p50, p99, v.back(), v.size(), kFrameUs, p99 / kFrameUs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 500;
  char tmpl[] = "/tmp/bellcam-bench-isp-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/sim");
  setenv("BELLCAM_ROOT", root.c_str(), 1);
  board::reload_root();
  // The ISP prints progress on standard output: keep the JSON lines apart.
  std::fflush(stdout);
  const int json_fd = dup(1), null_fd = open("/dev/null", O_WRONLY);
  if (json_fd < 0 || null_fd < 0 || dup2(null_fd, 1) < 0) return 1;
  close(null_fd);
  std::FILE* out = fdopen(json_fd, "w");
  if (out == nullptr) return 1;

  int rc = 1;
  if (isp_init(0) != 0) {
    std::fprintf(out, "{\"bench\":\"isp_frame\",\"error\":\"isp_init failed\"}\n");
    return 1;
  }
  isp_ctx_t* ctx = &isp_ctx[0];
  // A device of our own for the load request, as the server thread sends it.
  isp_lib_context params{};
  params.mdev = media_open("/dev/media0", 0);
  if (params.mdev != nullptr && isp_dev_open(&params, 0) == 0 && params.dev[0] != nullptr &&
      ctx->sensor_info.width == 1920 && ctx->sensor_info.height == 1080) {
    isp_dev* dev = params.dev[0];
    std::vector<uint8_t> hw(59968, 0);
    std::vector<double> decode, run, regs, load, total;
    int load_failures = 0;
    for (int i = -20; i < runs; ++i) {  // 20 frames of warm-up
      scene(hw, 40 + static_cast<uint32_t>((i + 20) % 16) * 8);
      const double t0 = now_us();
      isp_ctx_stats_process(ctx, hw.data());
      const double t1 = now_us();
      isp_ctx_run(ctx);
      const double t2 = now_us();
      isp_load_reg req{ctx->load_blk.phys, ISP_LOAD_REG_SIZE};
      if (isp_set_load_reg(dev, &req) != 0) ++load_failures;
      const double t3 = now_us();
      isp_hardware_update(&ctx->module_cfg);  // also inside the run; timed alone here
      const double t4 = now_us();
      if (i < 0) continue;
      decode.push_back(t1 - t0);
      run.push_back(t2 - t1);
      load.push_back(t3 - t2);
      regs.push_back(t4 - t3);
      total.push_back(t3 - t0);
    }
    emit(out, "stats_decode", decode);
    emit(out, "frame_run", run);
    emit(out, "register_update", regs);
    emit(out, "load_request", load);
    emit(out, "frame_total", total);
    if (load_failures != 0)
      std::fprintf(out, "{\"bench\":\"isp_frame\",\"error\":\"%d load requests failed\"}\n", load_failures);
    rc = load_failures == 0 ? 0 : 1;
  } else {
    std::fprintf(out, "{\"bench\":\"isp_frame\",\"error\":\"no ISP device at 1920x1080\"}\n");
  }
  if (params.dev[0] != nullptr) isp_dev_close(&params, 0);
  if (params.mdev != nullptr) media_close(params.mdev);
  isp_exit(0);
  isp_media_exit();
  std::fclose(out);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
