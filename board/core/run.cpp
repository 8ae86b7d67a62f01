// Command runner of the board seam: argv only, shims first.
#include "board/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "board/path.h"

extern char** environ;

namespace {

bool is_executable(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

std::string shim_dir() {
  const std::string& root = board_root();
  return root.empty() ? std::string() : root + "/bin";
}

std::string search_path() {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::string shims = shim_dir();
  return shims.empty() ? path : shims + ":" + path;
}

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool under_root(const std::string& host) {
  const std::string& root = board_root();
  if (root.empty()) return false;
  std::string r = real_path(root);
  std::string h = real_path(host);
  return !r.empty() && !h.empty() && h.size() > r.size() && h.compare(0, r.size(), r) == 0 &&
         h[r.size()] == '/';
}

// A device that the board root owns: a file under the root, or a loop
// device whose backing file lies under the root.
bool root_owns_device(const std::string& dev) {
  std::string host = board_path(dev);
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return under_root(host);
  if (!S_ISBLK(st.st_mode)) return false;
  std::string name = real_path(host);
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  std::ifstream backing("/sys/block/" + name.substr(slash + 1) + "/loop/backing_file");
  std::string file;
  if (!std::getline(backing, file)) return false;
  return under_root(file);
}

// A node to be made (it need not exist yet) lies under the board root: the
// deepest existing ancestor is resolved, the rest is taken as written.
bool path_under_root(const std::string& host) {
  const std::string& root = board_root();
  if (root.empty() || host.empty() || host[0] != '/') return false;
  std::string r = real_path(root);
  if (r.empty()) return false;
  std::string head = host;
  std::string tail;
  std::string resolved;
  for (;;) {
    resolved = real_path(head);
    if (!resolved.empty()) break;
    auto slash = head.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    tail = head.substr(slash) + tail;
    head.erase(slash);
  }
  // A ".." left in the unresolved part could climb out again.
  if (tail.find("/..") != std::string::npos) return false;
  std::string full = resolved + tail;
  return full.size() > r.size() && full.compare(0, r.size(), r) == 0 && full[r.size()] == '/';
}

// mknod NAME TYPE [MAJOR MINOR]: NAME is the first non-option argument.
bool refused_mknod(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-m" || a == "--mode") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] == '-') continue;
    if (path_under_root(a)) return false;
    std::fprintf(stderr, "board: refusing mknod of %s: not under the board root\n", a.c_str());
    return true;
  }
  return true;
}

bool refused(const std::vector<std::string>& argv) {
  std::string base = argv[0].substr(argv[0].rfind('/') + 1);
  if (base == "mknod") return refused_mknod(argv);
  if (base.compare(0, 4, "mkfs") != 0 && base != "mke2fs") return false;
  // The device is the last non-option argument.
  for (auto it = argv.rbegin(); it + 1 != argv.rend(); ++it) {
    if (!it->empty() && (*it)[0] != '-') {
      if (root_owns_device(*it)) return false;
      std::fprintf(stderr, "board: refusing %s on %s: not a device of the board root\n",
                   base.c_str(), it->c_str());
      return true;
    }
  }
  return true;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int spawn(const std::string& program, const std::vector<std::string>& argv,
          std::string* output) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::string path_env = "PATH=" + search_path();
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(path_env.c_str()));
  env.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  if (output && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (output) {
      close(pipefd[0]);
      close(pipefd[1]);
    }
    return -1;
  }
  if (pid == 0) {
    if (output) dup2(pipefd[1], STDOUT_FILENO);
    execve(program.c_str(), args.data(), env.data());
    _exit(127);
  }
  if (output) {
    close(pipefd[1]);
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        output->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipefd[0]);
  }
  return wait_child(pid);
}

}  // namespace

std::string board_which(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) {
    std::string host = name[0] == '/' ? board_path(name) : name;
    return is_executable(host) ? host : std::string();
  }
  std::string dirs = search_path();
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string cand = dir + "/" + name;
      if (is_executable(cand)) return cand;
    }
    start = end + 1;
  }
  return {};
}

int board_run(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::string program = board_which(argv[0]);
  if (program.empty()) {
    std::fprintf(stderr, "board: %s: command not found\n", argv[0].c_str());
    return -1;
  }
  if (refused(argv)) return -1;
  return spawn(program, argv, output);
}

int board_shell(const std::string& command, std::string* output) {
  return spawn("/bin/sh", {"sh", "-c", command}, output);
}
