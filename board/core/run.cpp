// Command runner of the board seam: argv only, shims first (the back end
// names the shim folder and the commands it refuses).
#include "board/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "board/path.h"
#include "run_policy.h"

extern char** environ;

namespace {

bool is_executable(const std::string& p) {
  // Directories can pass the X_OK test too, so the file type is checked as well.
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

std::string search_path() {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::string shims = board::run_policy::shim_dir();
  return shims.empty() ? path : shims + ":" + path;
}

// Turns the wait status into one number: the exit code, or 128 plus the signal, so a child ended
// by SIGKILL (9) gives 137. Returns -1 when waiting fails.
int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Guards both sets. It is held across the fork and the insert, so board_kill_children cannot run
// between them and miss a new child.
std::mutex g_children_mutex;
std::set<pid_t> g_children;    // started by board_spawn, not yet reaped
std::set<pid_t> g_foreground;  // board_run children being waited for

// Forks and executes; the child's pid, or -1. With `pipefd` the child's
// standard output goes to its write end.
pid_t start(const std::string& program, const std::vector<std::string>& argv,
            const int* pipefd) {
  // Both pointer arrays are built before the fork: in a process with several threads the child may
  // not allocate, as another thread could have held the heap's lock. The entries point into argv,
  // environ and path_env, which must outlive execve.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::string path_env = "PATH=" + search_path();
  std::vector<char*> env;
  // The inherited PATH is left out and the search path put in its place, so that programs started
  // by the child also find the shims first.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(path_env.c_str()));
  env.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 stays open across execve, while the pipe's own two descriptors are
    // close-on-exec and vanish from the new program.
    if (pipefd) dup2(pipefd[1], STDOUT_FILENO);
    execve(program.c_str(), args.data(), env.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited
    // from the parent; the caller sees 127, as from a shell.
    _exit(127);
  }
  return pid;
}

// Runs the program to its end and returns wait_child's result, or -1 when the pipe or the fork
// fails. With a null output the child keeps the parent's standard output.
int spawn(const std::string& program, const std::vector<std::string>& argv,
          std::string* output) {
  int pipefd[2] = {-1, -1};
  if (output && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    pid = start(program, argv, output ? pipefd : nullptr);
    if (pid > 0) g_foreground.insert(pid);
  }
  if (pid < 0) {
    if (output) {
      close(pipefd[0]);
      close(pipefd[1]);
    }
    return -1;
  }
  if (output) {
    // The parent must drop its write end, or the read below would never see the end of the stream.
    close(pipefd[1]);
    output->clear();
    char buf[4096];
    // The pipe is drained before the wait: a child that fills it blocks until someone reads, so
    // waiting first could hang both.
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
  // Waits without the mutex, so other threads can start, signal or kill children meanwhile.
  int status = wait_child(pid);
  std::lock_guard<std::mutex> lock(g_children_mutex);
  g_foreground.erase(pid);
  return status;
}

}  // namespace

std::string board_which(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is not searched for: an absolute one is mapped by board_path, a relative
  // one is used as it stands.
  if (name.find('/') != std::string::npos) {
    std::string host = name[0] == '/' ? board_path(name) : name;
    return is_executable(host) ? host : std::string();
  }
  std::string dirs = search_path();
  size_t start = 0;
  // For "/a:/b" the rounds start at 0 and 3; the second sets start to 6, past the size of 5, which
  // ends the loop. Empty entries are skipped instead of meaning the current folder.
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

namespace {
// The program argv names, or "" when it is not found or refused.
std::string allowed_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return {};
  std::string program = board_which(argv[0]);
  if (program.empty()) {
    std::fprintf(stderr, "board: %s: command not found\n", argv[0].c_str());
    return {};
  }
  // The policy is asked only about commands that were found, so a missing one gets the message
  // above and no other.
  return board::run_policy::refused(argv) ? std::string() : program;
}
}  // namespace

int board_run(const std::vector<std::string>& argv, std::string* output) {
  std::string program = allowed_program(argv);
  if (program.empty()) return -1;
  return spawn(program, argv, output);
}

int board_shell(const std::string& command, std::string* output) {
  // Goes to the shell without allowed_program; the shell looks up the commands in the line through
  // the PATH that start() sets.
  return spawn("/bin/sh", {"sh", "-c", command}, output);
}

pid_t board_spawn(const std::vector<std::string>& argv) {
  std::string program = allowed_program(argv);
  if (program.empty()) return -1;
  std::lock_guard<std::mutex> lock(g_children_mutex);
  pid_t pid = start(program, argv, nullptr);
  if (pid > 0) g_children.insert(pid);
  return pid;
}

// Also reaps: a child that has ended is collected here, its exit status is dropped and its pid
// leaves the set.
std::vector<pid_t> board_children() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  std::vector<pid_t> alive;
  for (auto it = g_children.begin(); it != g_children.end();) {
    int status = 0;
    if (waitpid(*it, &status, WNOHANG) != 0) {  // ended (reaped now) or not ours any more
      it = g_children.erase(it);
      continue;
    }
    alive.push_back(*it);
    ++it;
  }
  return alive;
}

int board_signal(pid_t pid, int sig) {
  // The pid stays reserved until it is reaped here, so it cannot have been
  // taken by another process in between.
  std::lock_guard<std::mutex> lock(g_children_mutex);
  // Only children of board_spawn can be signalled; zero and negative pids, which kill() would take
  // as process groups, are turned away.
  if (pid <= 0 || g_children.count(pid) == 0) {
    errno = ESRCH;
    return -1;
  }
  int status = 0;
  // An ended child would still accept a signal until reaped, so it is collected first and reported
  // as ESRCH.
  if (waitpid(pid, &status, WNOHANG) != 0) {
    g_children.erase(pid);
    errno = ESRCH;
    return -1;
  }
  return kill(pid, sig);
}

void board_kill_children() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  // Only sends the signal. Spawned children are reaped later by board_children or board_signal,
  // those of board_run by the thread waiting in spawn.
  for (pid_t pid : g_children) kill(pid, SIGKILL);
  for (pid_t pid : g_foreground) kill(pid, SIGKILL);
}
