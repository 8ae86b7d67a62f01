// Configuration load and save (with fsync, atomic replace and digest) on a
// temporary board root, against the 2 s deferred-save window of the work
// thread. Prints one JSON line per figure.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <board/path.h>

#include "app/config.h"
#include "app/log.h"

namespace {

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void quiet(int, const char*, void*) {}

// One JSON line with the median, 95th percentile and maximum.
void emit(std::FILE* out, const char* figure, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::fprintf(out,
               "{\"bench\":\"config_save\",\"figure\":\"%s\",\"unit\":\"ms\",\"median\":%.3f,"
               "\"p95\":%.3f,\"max\":%.3f,\"runs\":%zu,\"window_ms\":2000}\n",
               figure, v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)],
               v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
  char tmpl[] = "/tmp/bellcam-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  setenv("BELLCAM_ROOT", root.c_str(), 1);
  board::reload_root();
  std::string cmd = "mkdir -p " + root + "/mnt/UDISK";
  if (std::system(cmd.c_str()) != 0) return 1;
  // The configuration code prints progress on standard output: keep the
  // JSON lines apart on the original descriptor.
  app_log_set_hook(quiet, nullptr);
  std::fflush(stdout);
  int json_fd = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  if (json_fd < 0 || null_fd < 0 || dup2(null_fd, 1) < 0) return 1;
  close(null_fd);
  std::FILE* out = fdopen(json_fd, "w");
  if (out == nullptr) return 1;

  std::vector<double> load, save;
  if (Config_para_init() != 0) return 2;  // writes the defaults first
  for (int i = 0; i < runs; ++i) {
    double t0 = now_ms();
    if (Config_para_init() != 0) return 2;
    load.push_back(now_ms() - t0);
  }
  for (int i = 0; i < runs; ++i) {
    Config_ring_vol_set(i % 11);
    Config_talk_volume_set((i + 1) % 11);
    double t0 = now_ms();
    if (Config_para_save() != 0) return 3;
    save.push_back(now_ms() - t0);
  }
  app_log_set_hook(nullptr, nullptr);
  emit(out, "load", load);
  emit(out, "save", save);
  std::fclose(out);
  cmd = "rm -rf " + root;
  return std::system(cmd.c_str()) == 0 ? 0 : 5;
}
