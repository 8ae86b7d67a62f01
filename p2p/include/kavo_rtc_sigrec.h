// Records of an app-type session's signalling channel: type (u16, big
// endian; 1 = signalling message), text length (u16, big endian), the text
// and zero bytes up to a multiple of 4. The reader takes the channel's byte
// stream in any pieces, hands out each complete record and drops a record
// too large for its 4096-byte buffer whole (its bytes are skipped as they
// come), so the records after it are read as before. Used by the RTC core's
// channel module on the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavo_rtc {

enum { SIGREC_MESSAGE = 1, SIGREC_BUFFER = 4096, SIGREC_MAX_TEXT = 0xFFFF };

// The record bytes for `text`; empty when the text is longer than a record holds.
std::string sigrec_wrap(uint16_t type, const std::string &text);

class SigReassembly {
public:
    using Handler = std::function<void(uint16_t type, const char *text, size_t len)>;
    // Takes n bytes of the stream; calls `on_record` for each complete record.
    void feed(const uint8_t *data, size_t n, const Handler &on_record);
    size_t held() const { return fill_; }
    size_t dropped() const { return dropped_; }

private:
    void parse(const Handler &on_record);
    uint8_t buf_[SIGREC_BUFFER] = {};
    size_t fill_ = 0;
    size_t skip_ = 0;
    size_t dropped_ = 0;
};

} // namespace kavo_rtc
