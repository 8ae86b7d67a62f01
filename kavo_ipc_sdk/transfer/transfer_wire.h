// The device side of the session command channel: the login record, the
// request/reply header, and the checks on what a phone sends (login digest,
// marks, announced lengths), plus the limiter of failed logins. No I/O: the
// listener and the command thread feed bytes in and act on the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transfer {

constexpr uint32_t kMark = 0x12345678u;
constexpr size_t kLoginSize = 104;
constexpr size_t kHeaderSize = 20;
constexpr size_t kRequestBuffer = 256;
constexpr size_t kMaxPayload = kRequestBuffer - kHeaderSize;  // 236

struct Header {
    uint32_t mark = 0;
    uint32_t req_id = 0;
    uint32_t kind = 0;
    uint16_t cmd = 0;
    uint16_t sub = 0;
    uint32_t len = 0;
};

uint32_t get_u32(const uint8_t* p);
void put_u32(uint8_t* p, uint32_t v);

Header parse_header(const uint8_t* p);

enum class HeaderCheck { ok, bad_mark, too_long };
// A header is taken only with the right mark and a payload that fits the
// request buffer; the length is judged before any payload byte is read.
HeaderCheck check_header(const Header& h);

// A reply: the request's mark, request id and command words, kind 1, the
// payload's length, then the payload words.
std::vector<uint8_t> pack_reply(const Header& req, const std::vector<uint32_t>& words);

enum class LoginCheck { ok, bad_mark, bad_user, bad_password };
// `rec` holds the 104 bytes of a login record. The password is the 32
// lower-case hex digits of MD5(password "||" local key); the digests are
// compared in constant time.
LoginCheck check_login(const uint8_t* rec, const char* user, const char* password, const char* local_key);

// Lower-case hex MD5 of password "||" local key.
std::string login_digest(const char* password, const char* local_key);

// Constant-time equality of two byte strings (different lengths differ).
bool same_bytes(const void* a, size_t alen, const void* b, size_t blen);

// Failed logins are answered ever later: after the first two failures in a
// row each one doubles the wait before the next login is judged (0.5 s, 1 s,
// 2 s ... capped at 30 s); a success clears it. The device password is
// re-reported to the cloud at most once per report interval.
class LoginLimiter {
public:
    static constexpr uint64_t kFreeFailures = 2;
    static constexpr uint64_t kFirstDelayMs = 500;
    static constexpr uint64_t kMaxDelayMs = 30000;
    static constexpr uint64_t kReportIntervalMs = 60000;

    // Milliseconds to wait at `now_ms` before judging the next login.
    uint64_t wait_ms(uint64_t now_ms) const { return now_ms < not_before_ ? not_before_ - now_ms : 0; }
    void on_failure(uint64_t now_ms);
    void on_success();
    // True when the password should be reported again now; the caller says
    // whether the report went through with report_done.
    bool should_report(uint64_t now_ms) const;
    void report_done(uint64_t now_ms, bool ok);
    uint64_t failures() const { return failures_; }

private:
    uint64_t failures_ = 0;
    uint64_t not_before_ = 0;
    bool confirmed_ = false;  // a login succeeded or a report went through
    bool reported_ = false;
    uint64_t last_report_ = 0;
};

}  // namespace transfer
