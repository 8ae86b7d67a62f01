// LAN frames without I/O (lan_frame.h).
#include "lan_frame.h"

#include <string.h>

#include "aes_inf.h"
#include "iot_bytes.h"
#include "kavo_error.h"
#include "uni_crc.h"
#include "uni_log.h"

namespace lan {
namespace {

// Builds device frames and recognises client frames, both big-endian and enclosed by a fixed
// prefix and suffix with a CRC before the suffix. CheckClientFrame is the one judge of a client
// frame. Reassembler applies it to a byte stream, where Feed appends and Next extracts frames and
// skips damage, and CheckDatagram applies it to a single packet. DecryptJsonText then turns an
// encrypted payload into JSON text.
constexpr uint8_t kPrefix[4] = {0x00, 0x00, 0x55, 0xAA};
constexpr uint8_t kSuffix[4] = {0x00, 0x00, 0xAA, 0x55};

using iot::GetBe32;
using iot::PutBe32;

}  // namespace

std::vector<uint8_t> BuildDeviceFrame(uint32_t seq, uint32_t type, uint32_t ret,
                                      const uint8_t* payload, size_t n)
{
    // The 28 extra bytes are seven 4-byte fields: prefix, seq, type, length, ret, CRC and suffix.
    // The length field counts what follows it, n + 12. For n = 16 the frame has 44 bytes, a length
    // field of 28, the CRC of the first 36 bytes at offset 36 and the suffix at 40.
    std::vector<uint8_t> f(n + 28);
    memcpy(f.data(), kPrefix, 4);
    PutBe32(&f[4], seq);
    PutBe32(&f[8], type);
    PutBe32(&f[12], static_cast<uint32_t>(n + 12));
    PutBe32(&f[16], ret);
    if (n != 0) memcpy(&f[20], payload, n);
    PutBe32(&f[20 + n], crc32_calc(f.data(), 20 + n));
    memcpy(&f[24 + n], kSuffix, 4);
    return f;
}

// out is filled only on kOk. *size is written once the length field has passed its limits, so with
// kNeedMore it may still hold the caller's value.
Check CheckClientFrame(const uint8_t* p, size_t avail, size_t* size, Frame* out)
{
    if (avail < 4 || memcmp(p, kPrefix, 4) != 0) return avail < 4 ? Check::kNeedMore : Check::kNoPrefix;
    if (avail < kHead) return Check::kNeedMore;
    const uint32_t len = GetBe32(p + 12);
    // Checked before waiting for the rest, so a corrupt length cannot make a stream wait for a
    // huge frame. The lower limit also keeps len - kMinLen below from wrapping.
    if (len < kMinLen || len >= kMaxLen) {
        PR_ERR("lan data len is out of limit:%u", len);
        return Check::kBadLength;
    }
    const size_t total = static_cast<size_t>(len) + kHead;
    *size = total;
    if (avail < total) return Check::kNeedMore;
    if (memcmp(p + total - 4, kSuffix, 4) != 0) {
        PR_ERR("recv tail:0x%x", GetBe32(p + total - 4));
        return Check::kBadSuffix;
    }
    // Covers everything before the CRC field. In a 40-byte frame that is bytes 0 to 31, with the
    // CRC at 32 and the suffix at 36.
    const uint32_t crc = crc32_calc(p, total - 8);
    if (crc != GetBe32(p + total - 8)) {
        PR_ERR("crc check fails %x %x", crc, GetBe32(p + total - 8));
        return Check::kBadCrc;
    }
    out->seq = GetBe32(p + 4);
    out->type = GetBe32(p + 8);
    out->payload.assign(p + kHead, p + kHead + (len - kMinLen));
    return Check::kOk;
}

void Reassembler::Feed(const uint8_t* data, size_t n)
{
    // Next only advances pos_; the consumed bytes are erased here, once per feed. With 100 bytes
    // buffered and pos_ at 60, 40 remain before the new data is appended.
    Compact();
    buf_.insert(buf_.end(), data, data + n);
}

void Reassembler::Compact()
{
    if (pos_ == 0) return;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
}

// Returns one frame per call, so the caller repeats it until it returns false. Every case that
// stays in the loop advances pos_, which guarantees an end; an incomplete frame stays buffered for
// the next Feed.
bool Reassembler::Next(Frame* out)
{
    while (pending() >= 4) {
        size_t size = 0;
        switch (CheckClientFrame(buf_.data() + pos_, pending(), &size, out)) {
        case Check::kOk:
            pos_ += size;
            return true;
        case Check::kNeedMore:
            return false;
        case Check::kNoPrefix:
            pos_++;  // garbage before a frame
            break;
        case Check::kBadCrc:
            refused_++;
            pos_ += size;  // well delimited: skip it whole
            break;
        case Check::kBadLength:
        case Check::kBadSuffix:
            refused_++;
            // The announced size cannot be relied on here. Stepping over the prefix alone still
            // finds a real frame that begins inside the claimed range.
            pos_ += 4;  // not a frame after all: look for the next prefix
            break;
        }
    }
    return false;
}

Check CheckDatagram(const uint8_t* d, size_t n, size_t cap, Frame* out)
{
    // Comes first because the next check reads four bytes at offset 12. No more data can follow in
    // a datagram, so kNeedMore is a final refusal here.
    if (n < kMinFrame) {
        PR_ERR("Rev Data Too short %u %u", static_cast<unsigned>(n), static_cast<unsigned>(kMinFrame));
        return Check::kNeedMore;
    }
    if (static_cast<size_t>(GetBe32(d + 12)) + kHead > cap) {
        PR_ERR("Frame is Too Big To Recv");
        return Check::kBadLength;
    }
    size_t size = 0;
    const Check c = CheckClientFrame(d, n, &size, out);
    if (c == Check::kNeedMore) {
        PR_ERR("Rev Data Too short %u %u", static_cast<unsigned>(n), static_cast<unsigned>(size));
    }
    return c;
}

bool DecryptJsonText(const std::vector<uint8_t>& in, const uint8_t key[16], std::string* out)
{
    uint8_t* plain = nullptr;
    uint32_t plen = 0;
    const int ret = aes128_ecb_decode(in.data(), static_cast<uint32_t>(in.size()), &plain, &plen, key);
    if (ret != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", ret);
        return false;
    }
    // Copied up to the first NUL, and the decoder's buffer is freed before the search, so both
    // outcomes below leave nothing to release.
    std::string text(reinterpret_cast<const char*>(plain), strnlen(reinterpret_cast<char*>(plain), plen));
    aes_free_data(plain);
    const size_t end = text.rfind('}');
    if (end == std::string::npos) {
        PR_ERR("find last } fails");
        return false;
    }
    // Drops whatever follows the last brace: {"a":1} with trailing bytes is cut to 7 characters.
    // Whether the rest is valid JSON is left to the caller's parser.
    text.resize(end + 1);
    *out = std::move(text);
    return true;
}

}  // namespace lan
