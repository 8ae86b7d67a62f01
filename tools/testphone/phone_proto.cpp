// Phone side of the command channel's records.
#include "phone_proto.h"

#include <mbedtls/md.h>

#include <cstring>

namespace phone {
namespace {

// Packs the login and request records and takes replies apart, with le32 storing integers low byte
// first and rd32 reading them back. The digest from password_digest goes into login_record, so it
// has to be made first. In the other direction, feed gathers bytes until whole replies stand in a
// queue, and next hands them out in arrival order.
void le32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

std::string password_digest(const std::string& password, const std::string& local_key)
{
    const std::string text = password + "||" + local_key;
    unsigned char d[16];
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), reinterpret_cast<const unsigned char*>(text.data()),
               text.size(), d);
    char hex[33];
    // Each pass writes two digits and a terminator that the next pass overwrites; the last, at
    // offset 30, ends the text in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 32);
}

std::vector<uint8_t> login_record(const std::string& user, const std::string& digest, uint32_t mark)
{
    std::vector<uint8_t> r;
    le32(r, mark);
    le32(r, 0);
    r.resize(kLoginLen, 0);
    // The caps of 31 and 63 leave at least one zero byte from the resize behind each string.
    std::memcpy(r.data() + 8, user.data(), std::min<size_t>(user.size(), 31));
    std::memcpy(r.data() + 40, digest.data(), std::min<size_t>(digest.size(), 63));
    return r;
}

std::vector<uint8_t> request(uint32_t id, uint16_t cmd, uint16_t sub, const std::vector<uint32_t>& words,
                             uint32_t mark)
{
    std::vector<uint8_t> r;
    le32(r, mark);
    le32(r, id);
    le32(r, 0);
    r.push_back(static_cast<uint8_t>(cmd));
    r.push_back(static_cast<uint8_t>(cmd >> 8));
    r.push_back(static_cast<uint8_t>(sub));
    r.push_back(static_cast<uint8_t>(sub >> 8));
    le32(r, static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words) le32(r, w);
    return r;
}

bool ReplyReader::feed(const uint8_t* data, size_t len)
{
    buf_.insert(buf_.end(), data, data + len);
    while (buf_.size() >= kHeadLen) {
        const uint32_t plen = rd32(buf_.data() + 16);
        // Checked before the payload is awaited. The refused header stays at the front of buf_, so
        // later calls return false as well, while replies already queued can still be fetched.
        if (plen > max_) return false;
        if (buf_.size() < kHeadLen + plen) break;
        Reply r;
        r.mark = rd32(buf_.data());
        r.id = rd32(buf_.data() + 4);
        r.kind = rd32(buf_.data() + 8);
        r.cmd = static_cast<uint16_t>(buf_[12] | buf_[13] << 8);
        r.sub = static_cast<uint16_t>(buf_[14] | buf_[15] << 8);
        // Only whole words are kept: a payload of 6 bytes gives one word, and the erase below
        // still removes all 6.
        for (uint32_t i = 0; i + 4 <= plen; i += 4) r.words.push_back(rd32(buf_.data() + kHeadLen + i));
        ready_.push_back(std::move(r));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(kHeadLen + plen));
    }
    return true;
}

std::optional<Reply> ReplyReader::next()
{
    if (ready_.empty()) return std::nullopt;
    Reply r = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return r;
}

std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // A lone last digit is ignored: "abc" gives the single byte 0xAB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace phone
