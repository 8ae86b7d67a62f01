// md5_file throughput on a 64 MiB file against md5sum on the same file.
// Prints one JSON line per figure.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <string>

#include "app/utils.h"
#include "board/path.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr size_t kSize = 64u << 20;
  char tmpl[] = "/tmp/bellcam-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  // The root must be set and reloaded before md5_file runs, since the benchmark passes it
  // "/data.bin" for the file it creates under this directory.
  setenv("BELLCAM_ROOT", root.c_str(), 1);
  board::reload_root();
  std::string file = root + "/data.bin";
  {
    // The fixed seed gives the same file contents on every run.
    std::mt19937_64 rng(1);
    std::string block(1 << 20, '\0');
    std::ofstream out(file, std::ios::binary);
    for (size_t done = 0; done < kSize; done += block.size()) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Room for 32 hex digits and the terminator.
  char digest[33];
  md5_file("/data.bin", digest);  // warm the page cache

  auto t0 = std::chrono::steady_clock::now();
  int rc = md5_file("/data.bin", digest);
  double ours = seconds_since(t0);

  // This timing also covers starting the shell and md5sum, and pclose waiting for them to exit.
  t0 = std::chrono::steady_clock::now();
  std::string cmd = "md5sum " + file;
  FILE* p = popen(cmd.c_str(), "r");
  char theirs_digest[64] = {};
  if (p) {
    if (std::fgets(theirs_digest, sizeof theirs_digest, p) == nullptr) theirs_digest[0] = '\0';
    pclose(p);
  }
  double theirs = seconds_since(t0);
  // md5sum prints the file name after the digest; cutting at 32 characters leaves only the digest
  // for the comparison.
  theirs_digest[32] = '\0';

  double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("{\"figure\":\"md5_file_throughput\",\"unit\":\"MiB/s\",\"value\":%.1f,\"ok\":%s}\n",
              mib / ours, rc == 0 && std::string(digest) == theirs_digest ? "true" : "false");
  std::printf("{\"figure\":\"md5sum_throughput\",\"unit\":\"MiB/s\",\"value\":%.1f}\n", mib / theirs);
  // Both sides hash the same bytes, so the inverse time ratio is the speed ratio: 0.1 s against
  // 0.2 s gives 2.000, md5_file being twice as fast.
  std::printf("{\"figure\":\"md5_file_vs_md5sum\",\"unit\":\"ratio\",\"value\":%.3f}\n", theirs / ours);
  std::filesystem::remove_all(root);
  return rc == 0 ? 0 : 1;
}
