// Process checks of the system utility library. Only processes that the
// board's runner started (board_spawn, kept by pid) are looked at, so a host
// process that merely has the same command line is never counted or
// signalled. No shell.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "board/run.h"
#include "board/sysutil.h"
#include "sim_files.h"

namespace {

// Counts or signals the runner's child processes that match a command line. The command is split
// at white space here, with no quoting, and find() compares the words with the arguments of each
// child as /proc gives them. Both public calls go through find() and return a count, or -1 when it
// is zero.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The kernel ends each argument with a NUL, so arguments containing spaces stay whole. A process
// that has already gone gives an empty list, which matches() refuses.
std::vector<std::string> read_argv(pid_t pid) {
  std::string raw;
  std::vector<std::string> args;
  if (!board::sim::read_file("/proc/" + std::to_string(pid) + "/cmdline", &raw, 1 << 20)) return args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string base_name(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The words need only be the beginning of the arguments: "sleep 5" matches "/bin/sleep 5 6" but
// not "sleep 50". The size test also keeps args[0] and args[i] in range.
bool matches(const std::vector<std::string>& args, const std::vector<std::string>& words) {
  if (args.size() < words.size() || words.empty()) return false;
  if (args[0] != words[0] && base_name(args[0]) != words[0]) return false;
  for (size_t i = 1; i < words.size(); ++i)
    if (args[i] != words[i]) return false;
  return true;
}

std::vector<pid_t> find(const char* command) {
  std::vector<pid_t> pids;
  if (command == nullptr) return pids;
  std::vector<std::string> words = split_words(command);
  if (words.empty()) return pids;
  for (pid_t pid : board_children())
    if (matches(read_argv(pid), words)) pids.push_back(pid);
  return pids;
}

}  // namespace

extern "C" int system_check_process(const char* command) {
  size_t n = find(command).size();
  return n > 0 ? static_cast<int>(n) : -1;
}

extern "C" int system_kill_process(const char* command) {
  int killed = 0;
  // Counts the signals sent, not the processes ended; it does not wait for them to exit.
  for (pid_t pid : find(command))
    if (board_signal(pid, SIGTERM) == 0) ++killed;
  return killed > 0 ? killed : -1;
}
