// The payload codec (see pack_data.h).
#include "pack_data.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "aes_inf.h"
#include "gw_cntl.h"
#include "iot_bytes.h"
#include "iot_digest.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "mem_pool.h"
#include "mqc_pcmcd.h"
#include "uni_base64.h"
#include "uni_crc.h"
#include "uni_log.h"

namespace {

constexpr size_t kSignedHead = 19;  // version (3) and signature (16)
constexpr size_t kBinaryHead = 15;  // version, CRC, sequence, source

pack_clock_fn g_clock = nullptr;

struct FreeDeleter {
    void operator()(void* p) const { Free(p); }
};
using MBuf = std::unique_ptr<uint8_t, FreeDeleter>;

enum Family { kNone, kSigned, kBinary };

// The device's own version for the channel, and its family.
Family FamilyOf(uint8_t cmd, const gw_keys_t& k, const char** ver)
{
    if (cmd == PACK_CMD_MQTT) {
        *ver = k.pv;
        if (strcmp(k.pv, "2.1") == 0) return kSigned;
        if (strcmp(k.pv, "2.2") == 0) return kBinary;
    } else {
        *ver = k.lpv;
        if (strcmp(k.lpv, "3.1") == 0) return kSigned;
        if (strcmp(k.lpv, "3.2") == 0 || strcmp(k.lpv, "3.3") == 0) return kBinary;
    }
    return kNone;
}

using iot::GetBe32;
using iot::Key16;
using iot::PutBe32;

// "data=<b64>||pv=<v>||<key>" (or "lpv=" on the LAN), 16 hex characters.
std::string Signature(uint8_t cmd, const std::string& b64, const char* ver, const char* lckey)
{
    return IotMd5HexMid("data=" + b64 + "||" + (cmd == PACK_CMD_MQTT ? "pv=" : "lpv=") + ver +
                        "||" + lckey);
}

// The body of the family for the channel; false for a LAN text without "}".
bool Body(uint8_t cmd, Family fam, const char* data, int protocol, int seq, std::string* out)
{
    const long long t = static_cast<long long>(g_clock != nullptr ? g_clock() : uni_get_posix_time());
    if (cmd == PACK_CMD_MQTT) {
        *out = "{\"protocol\":" + std::to_string(protocol) + ",\"t\":" + std::to_string(t) +
               ",\"data\":" + data + (fam == kSigned ? ",\"s\":" + std::to_string(seq) : "") + "}";
        return true;
    }
    const char* last = strrchr(data, '}');
    if (last == nullptr) {
        PR_ERR("Find last } fails %d", -1);
        return false;
    }
    std::string head(data, static_cast<size_t>(last - data));
    // An empty object gains its members without a leading comma.
    size_t end = head.find_last_not_of(" \t\r\n");
    const bool empty = end != std::string::npos && head[end] == '{';
    *out = head + (empty ? "" : ",") + "\"t\":" + std::to_string(t) +
           (fam == kSigned ? ",\"s\":" + std::to_string(seq) : "") + "}";
    return true;
}

int Encrypt(const std::string& body, const char* lckey, MBuf* cipher, uint32_t* clen)
{
    uint8_t key[16];
    Key16(lckey, key);
    uint8_t* c = nullptr;
    int ret = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(body.data()),
                                static_cast<uint32_t>(body.size()), &c, clen, key);
    if (ret != OPRT_OK) {
        PR_ERR("aes128_ecb_encode error:%d", ret);
        return ret;
    }
    cipher->reset(c);
    return OPRT_OK;
}

int Decrypt(const uint8_t* in, uint32_t len, const char* lckey, MBuf* plain, uint32_t* plen)
{
    uint8_t key[16];
    Key16(lckey, key);
    uint8_t* p = nullptr;
    int ret = aes128_ecb_decode(in, len, &p, plen, key);
    if (ret != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", ret);
        return ret;
    }
    plain->reset(p);
    return OPRT_OK;
}

int PackSigned(uint8_t cmd, const std::string& body, const gw_keys_t& k, const char* ver,
               uint8_t** out, uint32_t* out_len)
{
    MBuf cipher;
    uint32_t clen = 0;
    int ret = Encrypt(body, k.lckey, &cipher, &clen);
    if (ret != OPRT_OK) return ret;
    const size_t b64len = (clen + 2) / 3 * 4;
    MBuf buf(static_cast<uint8_t*>(Malloc(b64len + kSignedHead + 1)));
    if (!buf) {
        PR_ERR("Malloc Fails %d", static_cast<int>(b64len));
        return OPRT_MALLOC_FAILED;
    }
    char* text = reinterpret_cast<char*>(buf.get());
    base64_encode(cipher.get(), text + kSignedHead, clen);
    const std::string sign = Signature(cmd, text + kSignedHead, ver, k.lckey);
    memcpy(text, ver, 3);
    memcpy(text + 3, sign.data(), 16);
    *out_len = static_cast<uint32_t>(kSignedHead + b64len);
    *out = buf.release();
    return OPRT_OK;
}

int PackBinary(uint8_t cmd, const std::string& body, const gw_keys_t& k, const char* ver, int seq,
               uint8_t** out, uint32_t* out_len)
{
    MBuf cipher;
    uint32_t clen = 0;
    int ret = Encrypt(body, k.lckey, &cipher, &clen);
    if (ret != OPRT_OK) return ret;
    const size_t total = kBinaryHead + clen;
    MBuf buf(static_cast<uint8_t*>(Malloc(total + 1)));
    if (!buf) {
        PR_ERR("Malloc Fails %d", static_cast<int>(total));
        return OPRT_MALLOC_FAILED;
    }
    uint8_t* p = buf.get();
    memset(p, 0, total + 1);
    memcpy(p, ver, 3);
    PutBe32(p + 7, static_cast<uint32_t>(seq));
    PutBe32(p + 11, 1);
    memcpy(p + kBinaryHead, cipher.get(), clen);
    if (cmd == PACK_CMD_MQTT) PutBe32(p + 3, crc32_calc(p + 7, total - 7));
    *out_len = static_cast<uint32_t>(total);
    *out = buf.release();
    return OPRT_OK;
}

int ParseSigned(uint8_t cmd, const uint8_t* data, uint32_t len, const gw_keys_t& k,
                const char* ver, char** out)
{
    const std::string b64(reinterpret_cast<const char*>(data) + kSignedHead, len - kSignedHead);
    if (b64.find('\0') != std::string::npos) {
        PR_ERR("base64 text holds a NUL");
        return OPRT_COM_ERROR;
    }
    std::vector<uint8_t> cipher(b64.size() / 4 * 3 + 3);
    int n = base64_decode(b64.c_str(), cipher.data(), cipher.size());
    if (n <= 0) {
        PR_ERR("base64 decode fails %d", n);
        return OPRT_COM_ERROR;
    }
    MBuf plain;
    uint32_t plen = 0;
    int ret = Decrypt(cipher.data(), static_cast<uint32_t>(n), k.lckey, &plain, &plen);
    if (ret != OPRT_OK) return ret;
    const std::string got(reinterpret_cast<const char*>(data) + 3, 16);
    const std::string expect = Signature(cmd, b64, ver, k.lckey);
    if (!IotCtEqual(expect, got)) {
        PR_ERR("md5 check not match");
        return OPRT_COM_ERROR;
    }
    *out = reinterpret_cast<char*>(plain.release());
    return OPRT_OK;
}

int ParseBinary(uint8_t cmd, const uint8_t* data, uint32_t len, const gw_keys_t& k, char** out)
{
    const uint32_t seq = GetBe32(data + 7);
    const uint32_t source = GetBe32(data + 11);
    const bool mqtt = cmd == PACK_CMD_MQTT;
    if (mqtt) {
        int r = mqc_pcmcd_check(source, seq);
        if (r != 0) {
            PR_ERR("pcmcd check fails. %u %u", source, seq);
            return r;
        }
        PR_TRACE("pcmcd check success! from %u %u", source, seq);
        const uint32_t want = GetBe32(data + 3);
        const uint32_t crc = crc32_calc(data + 7, len - 7);
        if (crc != want) {
            PR_ERR("crc check fails %x %x", crc, want);
            return OPRT_PACK_CRC_FAILED;
        }
    }
    MBuf plain;
    uint32_t plen = 0;
    int ret = Decrypt(data + kBinaryHead, len - static_cast<uint32_t>(kBinaryHead), k.lckey, &plain,
                      &plen);
    if (ret != OPRT_OK) return ret;
    char* text = reinterpret_cast<char*>(plain.get());
    uint32_t i = plen;
    while (i > 0 && text[i - 1] != '}') i--;
    if (i == 0) {
        PR_ERR("find last } fails %d", -1);
        return OPRT_COM_ERROR;
    }
    text[i] = '\0';
    // Recorded only once the payload proved genuine, so a forged copy
    // cannot block the real one.
    if (mqtt && mqc_pcmcd_commit(source, seq) != 0) {
        PR_ERR("pcmcd check fails. %u %u", source, seq);
        return OPRT_COM_ERROR;
    }
    *out = reinterpret_cast<char*>(plain.release());
    return OPRT_OK;
}

}  // namespace

extern "C" int pack_data_with_cmd(uint8_t cmd, const char* data, int protocol, int seq,
                                  uint8_t** out, uint32_t* out_len)
{
    if (out == nullptr || out_len == nullptr || data == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    *out_len = 0;
    if (cmd != PACK_CMD_LAN && cmd != PACK_CMD_MQTT) {
        PR_ERR("Invlaid Cmd:%d", cmd);
        return OPRT_COM_ERROR;
    }
    // The text goes into the body as it is: it must be one JSON value.
    const char* end = nullptr;
    IotJson doc(cJSON_ParseWithOpts(data, &end, 1));
    if (!doc || (cmd == PACK_CMD_LAN && !cJSON_IsObject(doc.get()))) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    const char* ver = nullptr;
    Family fam = FamilyOf(cmd, k, &ver);
    PR_TRACE("Data To %s AND V=%s", cmd == PACK_CMD_MQTT ? "MQTT" : "LAN", ver);
    if (fam == kNone) {
        PR_ERR("Data To %s But No Match Parse %s", cmd == PACK_CMD_MQTT ? "MQTT" : "LAN", ver);
        return OPRT_COM_ERROR;
    }
    std::string body;
    if (!Body(cmd, fam, data, protocol, seq, &body)) return OPRT_COM_ERROR;
    return fam == kSigned ? PackSigned(cmd, body, k, ver, out, out_len)
                          : PackBinary(cmd, body, k, ver, seq, out, out_len);
}

extern "C" int parse_data_with_cmd(uint8_t cmd, const uint8_t* data, uint32_t len, char** out)
{
    if (out != nullptr) *out = nullptr;
    if (data == nullptr || out == nullptr || len <= 14) {
        PR_ERR("data is NULL OR Len Invalid %u", len);
        return OPRT_INVALID_PARM;
    }
    if (cmd != PACK_CMD_LAN && cmd != PACK_CMD_MQTT) {
        PR_ERR("Invlaid Cmd:%d", cmd);
        return OPRT_COM_ERROR;
    }
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    const char* ver = nullptr;
    Family fam = FamilyOf(cmd, k, &ver);
    PR_TRACE("Data From %s AND V=%s", cmd == PACK_CMD_MQTT ? "MQTT" : "LAN", ver);
    if (fam == kNone) {
        PR_ERR("Data From %s But No Match Parse %s", cmd == PACK_CMD_MQTT ? "MQTT" : "LAN", ver);
        return OPRT_COM_ERROR;
    }
    if (fam == kSigned) {
        if (len < kSignedHead + 4) {
            PR_ERR("data is NULL OR Len Invalid %u", len);
            return OPRT_COM_ERROR;
        }
        return ParseSigned(cmd, data, len, k, ver, out);
    }
    return ParseBinary(cmd, data, len, k, out);
}

extern "C" void pack_data_set_clock(pack_clock_fn fn)
{
    g_clock = fn;
}
