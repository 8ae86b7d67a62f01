// The kernel names of this process's threads (/proc/self/task/*/comm), for
// tests that check that every thread a module starts is named. A thread
// that never names itself keeps the name of the thread that started it, so
// a test names its own threads, looks for threads still carrying the test
// thread's name and counts the names it expects.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace test_threads {

struct Task {
  long tid;
  std::string name;
};

inline std::string NameOf(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// Every thread of the process.
inline std::vector<Task> AllThreads() {
  std::vector<Task> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const long tid = std::strtol(e->d_name, nullptr, 10);
    out.push_back({tid, NameOf(tid)});
  }
  closedir(d);
  return out;
}

#if defined(__SANITIZE_THREAD__)
#define TEST_THREADS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_THREADS_TSAN 1
#endif
#endif

// The threads there before the test program's own code ran: the
// runtime's (an emulator such as qemu-user runs one of its own that carries
// the program's name), never a module's. ThreadSanitizer's runtime starts
// its background thread, which carries the program's name too, at the
// program's first thread start: one thread is started and joined here
// first, so that the runtime's thread is among those at start.
inline const std::vector<Task>& ThreadsAtStart() {
  static const std::vector<Task> at_start = [] {
#ifdef TEST_THREADS_TSAN
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      pthread_join(t, nullptr);
    }
#endif
    return AllThreads();
  }();
  return at_start;
}
inline const bool kThreadsAtStartTaken = !ThreadsAtStart().empty();

inline bool WasThereAtStart(const Task& t) {
  const std::vector<Task>& s = ThreadsAtStart();
  return std::any_of(s.begin(), s.end(), [&t](const Task& o) { return o.tid == t.tid; });
}

// Every thread of the process but the caller.
inline std::vector<Task> OtherThreads() {
  const long self = static_cast<long>(syscall(SYS_gettid));
  std::vector<Task> out = AllThreads();
  out.erase(std::remove_if(out.begin(), out.end(), [self](const Task& t) { return t.tid == self; }), out.end());
  return out;
}

// Threads that carry the caller's own name: started from it and never
// named. A thread starts with its starter's name and names itself once it
// runs, which on a loaded machine can be a while after it was made: only a
// thread that still carries that name a moment later counts, and none that
// was there before the program ran.
inline std::vector<Task> UnnamedThreads() {
  const std::string mine = NameOf(static_cast<long>(syscall(SYS_gettid)));
  auto carrying_mine = [&mine] {
    std::vector<Task> out;
    for (const Task& t : OtherThreads()) {
      if ((t.name == mine || t.name.empty()) && !WasThereAtStart(t)) out.push_back(t);
    }
    return out;
  };
  const std::vector<Task> first = carrying_mine();
  if (first.empty()) return first;
  usleep(300 * 1000);
  std::vector<Task> still = carrying_mine();
  still.erase(std::remove_if(still.begin(), still.end(),
                             [&first](const Task& t) {
                               return std::none_of(first.begin(), first.end(),
                                                   [&t](const Task& f) { return f.tid == t.tid; });
                             }),
              still.end());
  return still;
}

inline long CountNamed(const std::vector<Task>& tasks, const std::string& name) {
  return std::count_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.name == name; });
}

inline std::string Describe(const std::vector<Task>& tasks) {
  std::string s;
  for (const Task& t : tasks) s += std::to_string(t.tid) + ":" + t.name + " ";
  return s;
}

}  // namespace test_threads
