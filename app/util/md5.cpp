// MD5 digests (RFC 1321) of buffers and files as lowercase hex text.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/utils.h"
#include "board/path.h"

namespace {

// Computes MD5 incrementally, so a file can be hashed in chunks without being held in memory.
// Calls to update run whole 64-byte blocks through transform and keep the remainder in block_,
// with fill_ below 64 between calls. A final call to hex pads the message, appends its length and
// writes the digest as text. Since the padding goes into the same state, an object serves for one
// digest. md5_buffer and md5_file each use a fresh object and need room for 33 characters in out.
class Md5 {
 public:
  void update(const uint8_t* p, size_t n) {
    bytes_ += n;
    if (fill_ > 0) {
      // Tops up a partial block first. With fill_ at 60 and 10 new bytes, 4 complete the block and
      // the other 6 end up in block_.
      size_t take = n < 64 - fill_ ? n : 64 - fill_;
      std::memcpy(block_ + fill_, p, take);
      fill_ += take;
      p += take;
      n -= take;
      if (fill_ < 64) return;
      transform(block_);
      fill_ = 0;
    }
    while (n >= 64) {
      transform(p);
      p += 64;
      n -= 64;
    }
    std::memcpy(block_, p, n);
    fill_ = n;
  }

  void hex(char* out) {
    // The length is taken before padding, because update adds the padding bytes to bytes_ as well.
    uint64_t bits = bytes_ * 8;
    uint8_t pad[72] = {0x80};
    // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. A fill_ of 3 gives 53 bytes;
    // a fill_ of 60 gives 60, spilling into a further block. The longest case is 64 bytes, at a
    // fill_ of 56, which fits in pad.
    size_t padlen = fill_ < 56 ? 56 - fill_ : 120 - fill_;
    update(pad, padlen);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
    // These 8 bytes complete the last block, so update transforms it and state_ is final.
    update(len, 8);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
      // Digest bytes are taken from each state word lowest byte first, whatever the byte order of
      // the machine.
      uint8_t b = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
      out[2 * i] = digits[b >> 4];
      out[2 * i + 1] = digits[b & 15];
    }
    out[32] = '\0';
  }

 private:
  static uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

  void transform(const uint8_t* p) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    // Words are assembled byte by byte as little-endian, so p needs no alignment and may point
    // straight into the caller's data.
    for (int i = 0; i < 16; ++i)
      m[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
             static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t t = d;
      d = c;
      c = b;
      // Unsigned arithmetic wraps modulo 2^32, as the algorithm requires; signed types would not
      // do here.
      b = b + rotl(a + f + K[i] + m[g], R[i]);
      a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint8_t block_[64] = {};
  size_t fill_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace

int md5_buffer(const void* data, size_t length, char* out) {
  // A null buffer is accepted with length 0 and yields the digest of an empty message.
  if (out == nullptr || (data == nullptr && length > 0)) return -1;
  Md5 md5;
  md5.update(static_cast<const uint8_t*>(data), length);
  md5.hex(out);
  return 0;
}

int md5_file(const char* path, char* out) {
  if (path == nullptr || out == nullptr) return -1;
  std::string host = board_path(path);
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open");
    return -1;
  }
  // Reads until end of file: a short read is not the end.
  std::vector<uint8_t> buf(64 * 1024);
  Md5 md5;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is repeated; other errors return -1 with out left
      // unwritten.
      if (errno == EINTR) continue;
      std::perror("read");
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    md5.update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  md5.hex(out);
  return 0;
}
