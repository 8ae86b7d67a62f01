// Device side of the command channel's records and checks.
#include "transfer_wire.h"

#include <cstring>

#include "uni_md5.h"

namespace transfer {

// Converts between the bytes of the command channel and native values, and judges what a peer
// sends. Multi-byte numbers are read and written low byte first, whatever the host's byte order. A
// request header is parsed and then checked, and its mark, id and command words are echoed in the
// packed reply. A login record is compared with a digest computed on the spot, and the limiter
// turns its run of failures into a time before which no further login is judged.
uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Header parse_header(const uint8_t* p)
{
    Header h;
    h.mark = get_u32(p);
    h.req_id = get_u32(p + 4);
    h.kind = get_u32(p + 8);
    h.cmd = static_cast<uint16_t>(p[12] | p[13] << 8);
    h.sub = static_cast<uint16_t>(p[14] | p[15] << 8);
    h.len = get_u32(p + 16);
    return h;
}

HeaderCheck check_header(const Header& h)
{
    if (h.mark != kMark) return HeaderCheck::bad_mark;
    if (h.len > kMaxPayload) return HeaderCheck::too_long;
    return HeaderCheck::ok;
}

// The reply's size follows from the words: one result word gives a length field of 4 and 24 bytes
// in all, no words give the bare 20-byte header.
std::vector<uint8_t> pack_reply(const Header& req, const std::vector<uint32_t>& words)
{
    const uint32_t len = static_cast<uint32_t>(words.size() * 4);
    std::vector<uint8_t> out(kHeaderSize + len);
    put_u32(out.data(), req.mark);
    put_u32(out.data() + 4, req.req_id);
    put_u32(out.data() + 8, 1);
    out[12] = static_cast<uint8_t>(req.cmd);
    out[13] = static_cast<uint8_t>(req.cmd >> 8);
    out[14] = static_cast<uint8_t>(req.sub);
    out[15] = static_cast<uint8_t>(req.sub >> 8);
    put_u32(out.data() + 16, len);
    for (size_t i = 0; i < words.size(); ++i) put_u32(out.data() + kHeaderSize + 4 * i, words[i]);
    return out;
}

bool same_bytes(const void* a, size_t alen, const void* b, size_t blen)
{
    if (alen != blen) return false;
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < alen; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
    return diff == 0;
}

std::string login_digest(const char* password, const char* local_key)
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, password, std::strlen(password));
    md5_update(&ctx, "||", 2);
    md5_update(&ctx, local_key, std::strlen(local_key));
    uint8_t d[16];
    md5_final(&ctx, d);
    static const char* hex = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 16; ++i) {
        s[2 * i] = hex[d[i] >> 4];
        s[2 * i + 1] = hex[d[i] & 15];
    }
    std::memset(d, 0, sizeof d);
    return s;
}

LoginCheck check_login(const uint8_t* rec, const char* user, const char* password, const char* local_key)
{
    if (get_u32(rec) != kMark) return LoginCheck::bad_mark;
    const char* got_user = reinterpret_cast<const char*>(rec + 8);
    const char* got_pw = reinterpret_cast<const char*>(rec + 40);
    // The fields need not end in a zero byte, so the scan stops at the field size: the user name
    // fills bytes 8 to 39, the password 40 to 103, the end of the record.
    const size_t ulen = strnlen(got_user, 32);
    const size_t plen = strnlen(got_pw, 64);
    const bool user_ok = same_bytes(got_user, ulen, user, std::strlen(user));
    // Computed even when the user name is already wrong, so both checks run before either result
    // is returned.
    std::string want = login_digest(password, local_key);
    const bool pw_ok = same_bytes(got_pw, plen, want.data(), want.size());
    std::fill(want.begin(), want.end(), '\0');
    if (!user_ok) return LoginCheck::bad_user;
    return pw_ok ? LoginCheck::ok : LoginCheck::bad_password;
}

void LoginLimiter::on_failure(uint64_t now_ms)
{
    ++failures_;
    if (failures_ <= kFreeFailures) return;
    uint64_t delay = kFirstDelayMs;
    // The third failure waits 500 ms and each further one doubles it: 1000 ms at the fourth, 16000
    // at the eighth. The ninth would reach 32000 and is cut to 30000. Stopping at the cap also
    // keeps a long run of failures from overflowing the delay.
    for (uint64_t i = kFreeFailures + 1; i < failures_ && delay < kMaxDelayMs; ++i) delay *= 2;
    if (delay > kMaxDelayMs) delay = kMaxDelayMs;
    not_before_ = now_ms + delay;
}

void LoginLimiter::on_success()
{
    failures_ = 0;
    not_before_ = 0;
    confirmed_ = true;
}

bool LoginLimiter::should_report(uint64_t now_ms) const
{
    if (confirmed_) return false;
    return !reported_ || now_ms - last_report_ >= kReportIntervalMs;
}

void LoginLimiter::report_done(uint64_t now_ms, bool ok)
{
    reported_ = true;
    last_report_ = now_ms;
    if (ok) confirmed_ = true;
}

}  // namespace transfer
