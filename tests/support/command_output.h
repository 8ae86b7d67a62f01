// Output of a shell command, for tests and benchmarks that judge our
// results with outside tools (ffmpeg, ffprobe, sox, python3, md5sum ...).
// The command is test-controlled text; nothing here reaches product code.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

// Standard output of `cmd` (append " 2>&1" to catch its errors too). When
// `status` is given it receives the exit status, or -1 when the command
// could not be run or did not exit normally.
inline std::string command_output(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status != nullptr) *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}
