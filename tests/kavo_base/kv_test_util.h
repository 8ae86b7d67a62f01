// Helpers of the storage and crypto tests: hex text, running a real peer
// (python3, openssl) and scratch directories removed at scope exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Runs a shell command line built by the test (never from outside input),
// feeding `input` on stdin; returns its stdout, sets *status to the exit code.
std::string RunPeer(const std::string& cmd, const std::vector<uint8_t>& input, int* status);

// Fails the calling test with a clear message when the tool is not on PATH.
bool HaveTool(const std::string& name);

std::vector<uint8_t> RandomBytesVec(size_t n, uint32_t seed);

// A fresh directory ($KV_TEST_TMPDIR, else /dev/shm, else $TMPDIR or /tmp);
// removed with its files.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // The directory with a trailing '/', as the store expects.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
