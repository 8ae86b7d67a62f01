// Byte ring of the P2P transport (see circle_buffer.h). The invariant
// (read + held) % capacity == write is checked after every popped piece.
#include "circle_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

// Holds a first-in, first-out run of bytes in one fixed heap array that never grows. Pushes copy
// in at the write offset, pops copy out at the read offset, and both wrap to the base of the
// array. The held count is kept apart from the offsets because equal offsets can mean either empty
// or full. One mutex covers each call on a live ring. After closing, push and pop return -1, while
// peek, the sizes and the totals still answer.
struct circle_buffer {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t held = 0;
    size_t rpos = 0;
    size_t wpos = 0;
    bool closed = false;
    uint64_t total_in = 0;
    uint64_t total_out = 0;
    std::mutex mu;
};

namespace {

using Lock = std::lock_guard<std::mutex>;

void check_invariant(const circle_buffer *b)
{
    if ((b->rpos + b->held) % b->capacity != b->wpos) {
        std::fprintf(stderr, "circle_buffer_pop_front: assertion \"(read + held) %% capacity == write\" failed\n");
        std::abort();
    }
}

} // namespace

circle_buffer *circle_buffer_create(size_t capacity)
{
    if (capacity == 0) {
        return nullptr;
    }
    std::unique_ptr<circle_buffer> b(new (std::nothrow) circle_buffer);
    if (!b) {
        return nullptr;
    }
    b->data.reset(new (std::nothrow) char[capacity]);
    if (!b->data) {
        return nullptr;
    }
    b->capacity = capacity;
    return b.release();
}

// Takes no lock, so no other thread may still be using the ring; null is accepted.
void circle_buffer_destroy(circle_buffer *b) { std::unique_ptr<circle_buffer> owned(b); }

void circle_buffer_close(circle_buffer *b)
{
    Lock lk(b->mu);
    b->closed = true;
}

int circle_buffer_is_closed(circle_buffer *b)
{
    Lock lk(b->mu);
    return b->closed ? -1 : 0;
}

// Exposes the held bytes as two spans without consuming them. With capacity 10, read offset 8 and
// 5 held, the spans are 2 bytes at offset 8 and 3 at the base. The lock ends on return, so a later
// pop or push can change what the pointers show.
void circle_buffer_peek(circle_buffer *b, char **first, size_t *first_len, char **base, size_t *second_len)
{
    Lock lk(b->mu);
    const size_t n1 = std::min(b->capacity - b->rpos, b->held);
    if (first) {
        *first = b->data.get() + b->rpos;
    }
    if (first_len) {
        *first_len = n1;
    }
    if (base) {
        *base = b->data.get();
    }
    if (second_len) {
        *second_len = b->held - n1;
    }
}

size_t circle_buffer_size(circle_buffer *b)
{
    Lock lk(b->mu);
    return b->held;
}

size_t circle_buffer_space(circle_buffer *b)
{
    Lock lk(b->mu);
    return b->capacity - b->held;
}

int circle_buffer_push_back(circle_buffer *b, const void *src, int n, char **piece1, size_t *len1, char **piece2,
                            size_t *len2)
{
    Lock lk(b->mu);
    if (b->closed) {
        return -1;
    }
    if (!src || n < 1) {
        return 0;
    }
    // Takes only what fits, so the caller must check the returned count; a full ring gives 0. With
    // capacity 10, write offset 7 and 4 held, a push of 5 puts 3 bytes at the end and 2 at the
    // base, leaving the write offset at 2.
    const size_t total = std::min(static_cast<size_t>(n), b->capacity - b->held);
    const size_t n1 = std::min(total, b->capacity - b->wpos);
    const size_t n2 = total - n1;
    const char *s = static_cast<const char *>(src);
    std::memcpy(b->data.get() + b->wpos, s, n1);
    std::memcpy(b->data.get(), s + n1, n2);
    if (piece1) {
        *piece1 = b->data.get() + b->wpos;
    }
    if (len1) {
        *len1 = n1;
    }
    if (piece2) {
        *piece2 = n2 ? b->data.get() : nullptr;
    }
    if (len2) {
        *len2 = n2;
    }
    b->wpos = (b->wpos + total) % b->capacity;
    b->held += total;
    b->total_in += total;
    return static_cast<int>(total);
}

int circle_buffer_pop_front(circle_buffer *b, void *dst, int n)
{
    Lock lk(b->mu);
    if (b->closed) {
        return -1;
    }
    if (n < 1) {
        return 0;
    }
    size_t want = std::min(static_cast<size_t>(n), b->held);
    const size_t taken = want;
    char *d = static_cast<char *>(dst);
    // Runs at most twice: up to the end of the array, then from its base.
    while (want > 0) {
        const size_t piece = std::min(want, b->capacity - b->rpos);
        // A null destination discards the bytes but still consumes them.
        if (d) {
            std::memcpy(d, b->data.get() + b->rpos, piece);
            d += piece;
        }
        b->rpos = (b->rpos + piece) % b->capacity;
        b->held -= piece;
        want -= piece;
        check_invariant(b);
    }
    b->total_out += taken;
    return static_cast<int>(taken);
}

uint64_t circle_buffer_total_in(circle_buffer *b)
{
    Lock lk(b->mu);
    return b->total_in;
}

uint64_t circle_buffer_total_out(circle_buffer *b)
{
    Lock lk(b->mu);
    return b->total_out;
}
