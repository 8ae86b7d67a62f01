// Test fixture: a copy of some bytes that ends exactly at an inaccessible
// page, so that a parser reading one byte past the end stops the test with
// a fault instead of reading neighbouring heap memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

class GuardedBuffer {
public:
    explicit GuardedBuffer(const std::vector<uint8_t> &bytes)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes.size() + page_ - 1) / page_ * page_ + page_;
        void *m = mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            return;
        }
        base_ = static_cast<uint8_t *>(m);
        mprotect(base_ + span_, page_, PROT_NONE);
        data_ = base_ + span_ - bytes.size();
        if (!bytes.empty()) {
            std::memcpy(data_, bytes.data(), bytes.size());
        }
        size_ = bytes.size();
    }
    ~GuardedBuffer()
    {
        if (base_) {
            munmap(base_, span_ + page_);
        }
    }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t page_ = 0;
    size_t span_ = 0;
};
