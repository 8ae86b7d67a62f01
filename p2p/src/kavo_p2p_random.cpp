// Random strings, digits and bytes of the P2P transport, drawn from the
// operating system's CSPRNG over the full byte range (uniform characters by
// rejection sampling). These feed credentials, ids and certificate serials.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_misc.h"

namespace {

void fill_random(void *buf, size_t size)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (size > 0) {
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::abort(); // no random source: nothing secure can be made
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// One uniform value below `range` (range <= 256).
unsigned uniform_below(unsigned range)
{
    const unsigned limit = 256 - (256 % range);
    for (;;) {
        unsigned char b = 0;
        fill_random(&b, 1);
        if (b < limit) {
            return b % range;
        }
    }
}

void fill_chars(char *buf, size_t size, unsigned range, char (*map)(unsigned))
{
    if (!buf || size == 0) {
        return;
    }
    std::memset(buf, 0, size);
    for (size_t i = 0; i + 1 < size; ++i) {
        buf[i] = map(uniform_below(range));
    }
}

char alnum(unsigned v)
{
    if (v < 10) {
        return static_cast<char>('0' + v);
    }
    if (v < 36) {
        return static_cast<char>('A' + (v - 10));
    }
    return static_cast<char>('a' + (v - 36));
}

char digit(unsigned v) { return static_cast<char>('0' + v); }

} // namespace

void kavo_p2p_misc_random_string(char *buf, size_t size) { fill_chars(buf, size, 62, alnum); }
void kavo_p2p_misc_random_digits(char *buf, size_t size) { fill_chars(buf, size, 10, digit); }

void kavo_p2p_misc_random_bytes(void *buf, size_t size)
{
    if (buf && size > 0) {
        fill_random(buf, size);
    }
}
