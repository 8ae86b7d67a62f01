// Running command lines and finding processes by their command line.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/utils.h"
#include "board/run.h"

namespace {

// Command line of a process with its arguments joined by blanks; kernel
// threads (empty command line) are shown as "[name]" like ps does.
bool command_line(long pid, std::string* out) {
  std::string dir = "/proc/" + std::to_string(pid);
  out->clear();
  if (FILE* f = std::fopen((dir + "/cmdline").c_str(), "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    std::fclose(f);
  } else {
    return false;
  }
  while (!out->empty() && out->back() == '\0') out->pop_back();
  for (char& c : *out)
    if (c == '\0') c = ' ';
  if (out->empty()) {
    if (FILE* f = std::fopen((dir + "/comm").c_str(), "re")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) {
        std::string name(buf);
        while (!name.empty() && name.back() == '\n') name.pop_back();
        *out = "[" + name + "]";
      }
      std::fclose(f);
    }
  }
  return true;
}

}  // namespace

int shell_run(const char* command) {
  if (command == nullptr) return 0;
  return board_shell(command) == 0 ? 1 : 0;
}

int get_pid_by_name(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return -1;
  long self = getpid();
  long best = -1;
  std::string cmd;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (best > 0 && pid > best) continue;
    if (command_line(pid, &cmd) && cmd.find(text) != std::string::npos) best = pid;
  }
  closedir(dir);
  return static_cast<int>(best);
}
