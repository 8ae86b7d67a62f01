#include "kavo_test_helpers.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(f, n)) {
            names.push_back(n);
        }
    }
    closedir(d);
    return names;
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}
