/*
 * Converts between hex text and bytes, runs shell commands with bytes on stdin, makes repeatable
 * pseudo-random data and reads or writes whole files. The helpers do not depend on one another,
 * and the one piece of state that outlives a call is the scratch path: the constructor stores it
 * and the destructor deletes what it names. RunPeer reports its own failures as status -1, and a
 * scratch directory that could not be created leaves the path empty.
 */
#include "kv_test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // A lone last digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::string RunPeer(const std::string& cmd, const std::vector<uint8_t>& input, int* status)
{
    // The input goes through a file so that a large input cannot dead-lock a pipe.
    char inPath[] = "/tmp/kvpeer_in_XXXXXX";
    int fd = mkstemp(inPath);
    if (fd < 0) {
        *status = -1;
        return {};
    }
    if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        unlink(inPath);
        *status = -1;
        return {};
    }
    close(fd);
    // The parentheses make the redirection cover the whole command line, so the first stage of a
    // pipeline in cmd reads the file.
    std::string full = "(" + cmd + ") < " + inPath;
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        // pclose waits for the shell and returns a wait status, not an exit code. A peer killed by
        // a signal therefore ends up as -1.
        int st = pclose(p);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else {
        *status = -1;
    }
    unlink(inPath);
    return out;
}

bool HaveTool(const std::string& name)
{
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

std::vector<uint8_t> RandomBytesVec(size_t n, uint32_t seed)
{
    // The standard fixes the output of mt19937, so equal n and seed give equal bytes on any
    // platform.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

ScratchDir::ScratchDir()
{
    // Memory-backed when available: the store syncs every commit.
    const char* base = getenv("KV_TEST_TMPDIR");
    if (base == nullptr) {
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    }
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/kvstore_XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
        path_ = std::string(buf.data()) + "/";
    }
}

ScratchDir::~ScratchDir()
{
    // An empty path means nothing was created. The error_code overload reports file errors without
    // throwing out of the destructor.
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
