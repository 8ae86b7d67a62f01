// String and hex helpers.
#include "uni_string.h"

#include <string.h>

#include "mem_pool.h"

extern "C" char* uni_strdup(const char* str)
{
    if (str == nullptr) {
        return nullptr;
    }
    size_t n = strlen(str) + 1;
    auto* out = static_cast<char*>(Malloc(n));
    if (out != nullptr) {
        memcpy(out, str, n);
    }
    return out;
}

extern "C" int uni_strcmp(const char* a, const char* b)
{
    int r = strcmp(a, b);  // strcmp compares as unsigned char
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

static int FoldUpper(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

extern "C" int uni_strncasecmp(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        int ca = FoldUpper(static_cast<unsigned char>(a[i]));
        int cb = FoldUpper(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca - cb;
        }
        if (ca == 0) {
            break;
        }
    }
    return 0;
}

extern "C" int uni_str_rfind(const char* str, int skip, char ch)
{
    if (str == nullptr || skip < 0) {
        return -1;
    }
    size_t len = strlen(str);
    if (static_cast<size_t>(skip) >= len) {
        return -1;
    }
    for (size_t i = len - static_cast<size_t>(skip); i-- > 0;) {
        if (str[i] == ch) {
            return static_cast<int>(i);
        }
    }
    return -2;
}

extern "C" char* uni_bytes_to_hex(char* out, const uint8_t* data, size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (out == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 0x0f];
    }
    out[2 * n] = '\0';
    return out;
}

extern "C" int uni_is_valid_version(const char* ver)
{
    constexpr size_t kMaxLen = 20;
    constexpr int kMaxGroupDigits = 8;
    constexpr int kMaxDots = 5;
    if (ver == nullptr) {
        return 0;
    }
    size_t len = strnlen(ver, kMaxLen + 1);
    if (len == 0 || len > kMaxLen) {
        return 0;
    }
    int dots = 0;
    int digits = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = ver[i];
        if (c == '.') {
            if (digits == 0 || ++dots > kMaxDots) {
                return 0;  // leading dot, two dots in a row, or too many
            }
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > kMaxGroupDigits) {
                return 0;
            }
        } else {
            return 0;
        }
    }
    return digits > 0 ? 1 : 0;  // no trailing dot
}
