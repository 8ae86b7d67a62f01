// Signalling-channel record framing and reassembly (see kavo_rtc_sigrec.h).
#include "kavo_rtc_sigrec.h"

#include <algorithm>
#include <cstring>

#include "kavo_p2p_log.h"

namespace kavo_rtc {

namespace {
// Four head bytes plus the text rounded up to a multiple of four: 5 bytes of text give 4 + 8 = 12,
// an empty text gives 4.
size_t record_size(size_t text_len) { return 4 + (text_len + 3) / 4 * 4; }
} // namespace

std::string sigrec_wrap(uint16_t type, const std::string &text)
{
    // An oversized text yields an empty string, which differs from a real record because that has
    // at least 4 bytes.
    if (text.size() > SIGREC_MAX_TEXT) {
        return {};
    }
    std::string out(record_size(text.size()), '\0');
    out[0] = static_cast<char>(type >> 8);
    out[1] = static_cast<char>(type & 0xFF);
    out[2] = static_cast<char>(text.size() >> 8);
    out[3] = static_cast<char>(text.size() & 0xFF);
    // The length written above leaves out the padding, whose bytes keep the zeros from the
    // constructor.
    std::memcpy(&out[4], text.data(), text.size());
    return out;
}

void SigReassembly::feed(const uint8_t *data, size_t n, const Handler &on_record)
{
    while (n > 0) {
        // skip_ outlives the call, since the rest of a dropped record may arrive over several
        // feeds.
        if (skip_ > 0) {
            const size_t k = std::min(skip_, n);
            skip_ -= k;
            data += k;
            n -= k;
            continue;
        }
        const size_t k = std::min(sizeof buf_ - fill_, n);
        std::memcpy(buf_ + fill_, data, k);
        fill_ += k;
        data += k;
        n -= k;
        // What parse leaves behind is less than one fitting record, so the next round finds room
        // in buf_ and the loop advances.
        parse(on_record);
    }
}

void SigReassembly::parse(const Handler &on_record)
{
    size_t off = 0;
    while (fill_ - off >= 4) {
        const uint8_t *h = buf_ + off;
        const uint16_t type = static_cast<uint16_t>(h[0] << 8 | h[1]);
        const size_t len = static_cast<size_t>(h[2] << 8 | h[3]);
        const size_t total = record_size(len);
        if (total > sizeof buf_) {
            // Never fits: drop it whole and read on after its last byte.
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, "src/kavo_rtc_sigrec", "drop signaling record of %zu bytes\n", len);
            ++dropped_;
            const size_t have = fill_ - off;
            if (have >= total) {
                off += total;
                continue;
            }
            skip_ = total - have;
            off = fill_;
            break;
        }
        if (fill_ - off < total) {
            break;
        }
        // The text pointer refers to buf_ and holds until the handler returns; records of other
        // types are passed over.
        if (type == SIGREC_MESSAGE && on_record) {
            on_record(type, reinterpret_cast<const char *>(h + 4), len);
        }
        off += total;
    }
    if (off > 0) {
        std::memmove(buf_, buf_ + off, fill_ - off);
        fill_ -= off;
    }
}

} // namespace kavo_rtc
