// LAN frames without I/O: the device's frames (with a return code), the
// checks of one client frame, the decryption of a frame's text, the per-client reassembly of a TCP byte
// stream into client frames, and the check of one AP-mode datagram. Used
// by the LAN server, the discovery broadcast, the AP-mode receiver and the
// frame fuzz target.
//
// A client frame is prefix 00 00 55 AA, sequence, type, length L (payload
// length + 8), payload, CRC-32 of everything before it, suffix 00 00 AA 55,
// all integers big-endian: L + 16 bytes. A frame is taken only when
// 8 <= L < 4096, the suffix is in place and the CRC matches; the bytes of
// a refused frame are skipped and the search for the next prefix goes on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace lan {

constexpr size_t kHead = 16;        // prefix, sequence, type, length
constexpr size_t kMinFrame = 24;    // a client frame without payload
constexpr uint32_t kMinLen = 8;
constexpr uint32_t kMaxLen = 4096;  // L must stay below it

struct Frame {
    uint32_t seq = 0;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

// The device's frame: prefix, seq, type, length n + 12, ret, payload, CRC,
// suffix (n + 28 bytes).
std::vector<uint8_t> BuildDeviceFrame(uint32_t seq, uint32_t type, uint32_t ret,
                                      const uint8_t* payload, size_t n);

enum class Check {
    kOk,        // a whole, sound frame of *size bytes
    kNeedMore,  // sound so far, more bytes needed
    kNoPrefix,
    kBadLength,
    kBadSuffix,
    kBadCrc,
};
// Checks the client frame at p (avail bytes at hand). *size: the frame's
// length when the length field is sound.
Check CheckClientFrame(const uint8_t* p, size_t avail, size_t* size, Frame* out);

// One client's receive side: bytes are appended as they arrive and whole
// frames taken out; at most one frame (under 4112 bytes) plus one read is
// ever held, so a stalled half frame costs only its own buffer.
class Reassembler {
 public:
    void Feed(const uint8_t* data, size_t n);
    // The next sound frame; false when no whole frame is at hand.
    bool Next(Frame* out);
    size_t pending() const { return buf_.size() - pos_; }
    // Frames refused so far (bad length, suffix or CRC).
    uint32_t refused() const { return refused_; }

 private:
    void Compact();
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    uint32_t refused_ = 0;
};

// An AP-mode datagram of n bytes: exactly the checks of a client frame,
// and the whole frame must be inside the datagram (and its 256 bytes).
Check CheckDatagram(const uint8_t* d, size_t n, size_t cap, Frame* out);

// Decrypts a protected text (AES-128-ECB under key) and cuts it after its
// last "}"; false (logged) when it does not decrypt or holds no "}".
bool DecryptJsonText(const std::vector<uint8_t>& in, const uint8_t key[16], std::string* out);

}  // namespace lan
