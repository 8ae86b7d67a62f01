// Allocation wrappers and counted strings of the P2P transport.
#include "kavo_p2p_mem.h"

#include <cstdlib>
#include <cstring>

// Wraps the C heap and builds counted strings on it, where a zero length marks a string that owns
// no memory.
void *kavo_p2p_calloc(size_t size) { return std::calloc(1, size); }
void *kavo_p2p_malloc(size_t size) { return std::malloc(size); }

int kavo_p2p_str_dup(kavo_p2p_str *s, const char *p, size_t length)
{
    if (!s) {
        return -1;
    }
    s->data = nullptr;
    s->length = length;
    if (length == 0) {
        return 0;
    }
    // The extra byte holds a terminator that length does not count, so 3 bytes take 4.
    s->data = static_cast<char *>(kavo_p2p_malloc(length + 1));
    if (!s->data) {
        s->length = 0;
        return -1;
    }
    std::memcpy(s->data, p, length);
    s->data[length] = '\0';
    return 0;
}

void kavo_p2p_str_free(char *data, size_t length)
{
    if (length != 0) {
        std::free(data);
    }
}

int kavo_p2p_str_cmp(const kavo_p2p_str *a, const kavo_p2p_str *b)
{
    // Length is compared before content, so the result is not dictionary order.
    if (a->length != b->length) {
        return static_cast<int>(a->length) - static_cast<int>(b->length);
    }
    return a->length ? std::memcmp(a->data, b->data, a->length) : 0;
}
