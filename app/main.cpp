// bellcam: the door station's one long-lived program.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  std::printf("bellcam %s\n", BELLCAM_VERSION);
  std::fflush(stdout);
  signal(SIGPIPE, SIG_IGN);
  for (;;) pause();
}
