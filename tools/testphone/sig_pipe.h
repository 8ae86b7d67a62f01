// The loopback signalling pipe of the tests: each side appends its
// messages, one a line, to a file of its own and follows the other side's
// file. Used by the test phone and by the tests that host the device side.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace sigpipe {

// Calls on_line for every non-empty line appended to `path` until `stop`.
template <class F>
void follow(const std::string& path, const std::atomic<bool>& stop, F on_line)
{
    size_t taken = 0;
    std::string partial;
    while (!stop) {
        std::ifstream f(path, std::ios::binary);
        if (f) {
            f.seekg(static_cast<std::streamoff>(taken));
            std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            taken += chunk.size();
            partial += chunk;
        }
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            const std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            if (!line.empty()) on_line(line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace sigpipe
