// Test stand-in for a DHCP client that ignores SIGTERM: started under the
// name udhcpc by the board's runner, it writes its pid to the file after
// -p, counts the SIGTERMs it gets in <root>/run/stubborn.terms and runs
// until it is killed. With STUBBORN_PID_AFTER_TERM set it writes the pid
// file only after its first SIGTERM: a client stopped right after its start,
// before it got to that; <root>/run/stubborn.ready then says that its
// SIGTERM handler is in place.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
volatile sig_atomic_t g_terms = 0;
void on_term(int) { g_terms = g_terms + 1; }
}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, on_term);
  const char* root = std::getenv("BELLCAM_ROOT");
  const std::string run = std::string(root ? root : "/nonexistent") + "/run/";
  if (std::getenv("STUBBORN_PID_AFTER_TERM") != nullptr) {
    if (FILE* f = std::fopen((run + "stubborn.ready").c_str(), "w")) std::fclose(f);
    while (g_terms == 0) pause();
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-p") == 0) {
      if (FILE* f = std::fopen(argv[i + 1], "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(getpid()));
        std::fclose(f);
      }
    }
  }
  const std::string count = run + "stubborn.terms";
  int seen = -1;
  for (;;) {
    pause();
    if (g_terms != seen) {
      seen = g_terms;
      if (FILE* f = std::fopen(count.c_str(), "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(seen));
        std::fclose(f);
      }
    }
  }
}
