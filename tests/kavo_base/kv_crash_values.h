// Keys and values shared by the crash-safety test and its writer child.
#pragma once

#include <stdint.h>

#include <random>
#include <string>

inline std::string CrashKey(uint32_t counter)
{
    return "k" + std::to_string(counter % 24);
}

inline std::string CrashValue(uint32_t counter)
{
    std::mt19937 rng(counter * 2654435761u);
    std::string v(1 + (counter * 7919u) % 3000, '\0');
    for (auto& ch : v) {
        ch = static_cast<char>(rng());
    }
    return v;
}
