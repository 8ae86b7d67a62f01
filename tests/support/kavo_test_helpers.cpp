/*
 * Lists thread names through test_threads and waits for a condition by polling against the steady
 * clock.
 */
#include "kavo_test_helpers.h"

#include <chrono>
#include <thread>

#include "thread_names.h"

std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    for (const test_threads::Task& t : test_threads::AllThreads()) {
        names.push_back(t.name);
    }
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
    // One last check catches a condition that came true during the final sleep, or a zero timeout.
    return cond();
}
