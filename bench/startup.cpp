// Start-up time of bellcam on a fresh simulated board root: from exec to
// the boot sound, which start-up plays once the message loop, key input,
// card-event server and work thread run. Prints one JSON line per figure.
//   bench_startup BELLCAM_BINARY SOURCE_DIR [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the milliseconds until the boot sound's file name shows up in the output, or -1. The
// process id and run number in the root's name keep runs apart.
double one_run(const std::string& bellcam, const std::string& source, int run) {
  std::string root = "/tmp/bellcam-bench-startup-" + std::to_string(getpid()) + "-" + std::to_string(run);
  std::string lay = source + "/scripts/mkroot '" + root + "' >/dev/null";
  if (std::system(lay.c_str()) != 0) return -1;
  int out[2];
  if (pipe(out) != 0) return -1;
  // Taken after mkroot has finished, so laying out the root is not counted but the fork is.
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    setenv("BELLCAM_ROOT", root.c_str(), 1);
    execl(bellcam.c_str(), bellcam.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of output.
  close(out[1]);
  std::string seen;
  double ms = -1;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    // Output is accumulated because the name may be split across two reads.
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("boot.mp3") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
  }
  // Draining before waitpid matters: a child blocked on a full pipe could not finish shutting
  // down.
  kill(pid, SIGTERM);
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::system(("rm -rf '" + root + "'").c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BELLCAM SOURCE_DIR [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 10;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = one_run(argv[1], argv[2], i);
    if (ms < 0) {
      std::fprintf(stderr, "run %d: bellcam did not reach the boot sound\n", i);
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  // The index is rounded down: with 10 runs p50 reads times[4] and p99 reads times[8], since 0.99
  // * 9 is 8.91.
  auto pct = [&](double p) { return times[static_cast<size_t>(p * (times.size() - 1))]; };
  std::printf("{\"bench\":\"startup\",\"figure\":\"exec_to_loop_ready_p50\",\"value\":%.1f,\"unit\":\"ms\"}\n", pct(0.5));
  std::printf("{\"bench\":\"startup\",\"figure\":\"exec_to_loop_ready_p99\",\"value\":%.1f,\"unit\":\"ms\"}\n", pct(0.99));
  return 0;
}
