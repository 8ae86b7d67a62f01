// The phone app's side of the door station's command channel: the login
// record it sends first, the requests it sends and the replies it reads
// back. Written from the protocol alone; no I/O here (testphone.cpp moves
// the bytes over the P2P library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace phone {

constexpr uint32_t kMark = 0x12345678u;
constexpr size_t kLoginLen = 104;
constexpr size_t kHeadLen = 20;

// 32 lower-case hex digits of MD5 over password, "||" and the local key.
std::string password_digest(const std::string& password, const std::string& local_key);

// The 104-byte login record: mark, 4 unused bytes, user (32), password (64).
std::vector<uint8_t> login_record(const std::string& user, const std::string& digest, uint32_t mark = kMark);

// A request: header (mark, id, kind 0, command, sub-command, length) and the
// payload words.
std::vector<uint8_t> request(uint32_t id, uint16_t cmd, uint16_t sub, const std::vector<uint32_t>& words,
                             uint32_t mark = kMark);

struct Reply {
    uint32_t mark = 0, id = 0, kind = 0;
    uint16_t cmd = 0, sub = 0;
    std::vector<uint32_t> words;
};

// Splits replies off the front of `bytes` as they complete; a header that
// announces more than `max_payload` bytes makes the stream unusable
// (returns false).
class ReplyReader {
public:
    explicit ReplyReader(size_t max_payload = 65536) : max_(max_payload) {}
    bool feed(const uint8_t* data, size_t len);
    std::optional<Reply> next();

private:
    size_t max_;
    std::vector<uint8_t> buf_;
    std::vector<Reply> ready_;
};

std::vector<uint8_t> from_hex(const std::string& hex);

}  // namespace phone
