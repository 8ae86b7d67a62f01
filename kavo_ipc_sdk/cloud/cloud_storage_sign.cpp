// Signatures of the object-store providers ("s3" Signature Version 4,
// "oss" HMAC-SHA1) for object PUTs and presigned download URLs.
#include "cloud_storage_sign.h"

#include <stdio.h>
#include <string.h>

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "cloud_storage.h"
#include "uni_base64.h"
#include "uni_sha1.h"
#include "uni_time.h"

namespace cloud_sign {
namespace {

// Produces what authorises a request to the store: headers for a PUT, a complete URL for a
// download. The "s3" forms write the request as a canonical text, put its hash into a string to
// sign and pass that to S3Signature; the "oss" forms sign a short text with HmacSha1Base64;
// "azure" relies on its token. The signed text must match what is sent, so the time is formatted
// once per call and reused, and object_key and content_type must be in the configuration
// beforehand. The time is a parameter, so equal inputs give equal signatures.
constexpr const char* kS3SignedHeaders =
    "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
// Stands where the hash of the body would go, so the data need not be hashed. The canonical text
// and the x-amz-content-sha256 header must both carry it.
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr size_t kEncodedMax = 2048;

std::string Hex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high four bits come first: 0x3f gives "3f".
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 15];
    }
    return s;
}

std::string HmacSha256(const std::string& key, const std::string& text)
{
    uint8_t out[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                    reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    // These are 32 raw bytes, not text. The explicit length keeps zero bytes, which the next step
    // of the key chain needs.
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string Host(const cloud_storage_config_t& c)
{
    return std::string(c.bucket) + "." + c.endpoint;
}

std::string Encode(const char* text)
{
    char out[kEncodedMax];
    // The result is not tested because a text that does not fit leaves out empty, and that is what
    // callers check. 682 escaped characters (2046 bytes) still fit, 683 do not.
    cloud_url_encode(text, out, sizeof out);
    return out;
}

}  // namespace

std::string Sha256Hex(const std::string& text)
{
    uint8_t out[32];
    // The last argument, 0, selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, 0);
    return Hex(out, sizeof out);
}

std::string AmzDate(int64_t t)
{
    POSIX_TM_S tm{};
    uni_posix_to_tm(t, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0. The first eight characters are the day, which
    // the callers cut out for the credential scope.
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string HttpDate(int64_t t)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    POSIX_TM_S tm{};
    uni_posix_to_tm(t, &tm);
    char buf[40];
    // The names come from tables because strftime would follow the locale, while HTTP dates are
    // English.
    snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
             tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return buf;
}

std::string HmacSha1Base64(const std::string& key, const std::string& text)
{
    uint8_t mac[20];
    hmac_sha1(mac, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
              reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // 20 bytes make 28 Base64 characters, 29 with the terminator.
    char b64[32];
    base64_encode(mac, b64, sizeof mac);
    return b64;
}

std::string S3Signature(const cloud_storage_config_t& c, const std::string& day,
                        const std::string& string_to_sign)
{
    // The derived key holds for one day, region and service, so day must be the same eight digits
    // as in the scope of the string to sign.
    std::string k = HmacSha256(std::string("AWS4") + c.sk, day);
    k = HmacSha256(k, c.region);
    k = HmacSha256(k, "s3");
    k = HmacSha256(k, "aws4_request");
    std::string sig = HmacSha256(k, string_to_sign);
    return Hex(reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
}

void S3PutHeaders(const cloud_storage_config_t& c, int64_t t, Header out[4])
{
    const std::string date = AmzDate(t);
    // Cut from date rather than formatted anew, so that the scope and the time stamp agree.
    const std::string day = date.substr(0, 8);
    const std::string scope = day + "/" + c.region + "/s3/aws4_request";
    // The empty line after object_key is the empty query string. The header lines must follow the
    // order of kS3SignedHeaders, and a further empty line ends them; a changed order or an extra
    // space gives another signature than the store computes.
    const std::string canonical = std::string("PUT\n") + c.object_key + "\n\n" +
                                  "content-type:" + c.content_type + "\n" + "host:" + Host(c) +
                                  "\n" + "x-amz-content-sha256:" + kUnsignedPayload + "\n" +
                                  "x-amz-date:" + date + "\n" + "x-amz-security-token:" +
                                  c.token + "\n\n" + kS3SignedHeaders + "\n" + kUnsignedPayload;
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" +
                                Sha256Hex(canonical);
    // Content-Type and host are signed too but not returned: SignHeaders adds the first, and the
    // second follows from the URL.
    out[0] = {"x-amz-content-sha256", kUnsignedPayload};
    out[1] = {"Authorization", std::string("AWS4-HMAC-SHA256 Credential=") + c.ak + "/" + scope +
                                   ",SignedHeaders=" + kS3SignedHeaders +
                                   ",Signature=" + S3Signature(c, day, to_sign)};
    out[2] = {"x-amz-date", date};
    out[3] = {"x-amz-security-token", c.token};
}

void OssPutHeaders(const cloud_storage_config_t& c, int64_t t, Header out[3])
{
    const std::string date = HttpDate(t);
    // The empty second line stands for Content-MD5, which is not sent. No separator goes between
    // bucket and object_key, so the key has to start with a slash.
    const std::string to_sign = std::string("PUT\n\n") + c.content_type + "\n" + date + "\n" +
                                "x-oss-security-token:" + c.token + "\n" + "/" + c.bucket +
                                c.object_key;
    out[0] = {"Date", date};
    out[1] = {"Authorization", std::string("OSS ") + c.ak + ":" + HmacSha1Base64(c.sk, to_sign)};
    out[2] = {"x-oss-security-token", c.token};
}

std::string PresignedGet(const cloud_storage_config_t& c, int64_t t, int expires_s)
{
    const std::string token = Encode(c.token);
    // An empty result from a non-empty token means that the encoded form did not fit; an empty
    // token is accepted.
    if (token.empty() && c.token[0] != '\0') return "";
    const std::string host = Host(c);
    if (strcmp(c.provider, "s3") == 0) {
        const std::string date = AmzDate(t);
        const std::string day = date.substr(0, 8);
        const std::string cred =
            Encode((std::string(c.ak) + "/" + day + "/" + c.region + "/s3/aws4_request").c_str());
        if (cred.empty()) return "";
        const std::string exp = std::to_string(expires_s);
        // The parameters are sorted by name, upper case before lower case, as Version 4 demands.
        // The URL below may list them in another order because the store sorts them before
        // checking, but each one except the signature itself must be present here, bucket and v
        // included.
        const std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + cred +
                                  "&X-Amz-Date=" + date + "&X-Amz-Expires=" + exp +
                                  "&X-Amz-Security-Token=" + token +
                                  "&X-Amz-SignedHeaders=host&bucket=" + c.bucket + "&v=1.0";
        // Only host is signed, so a client can fetch the URL without special headers.
        const std::string canonical = std::string("GET\n") + c.object_key + "\n" + query +
                                      "\nhost:" + host + "\n\nhost\n" + kUnsignedPayload;
        const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + day + "/" + c.region +
                                    "/s3/aws4_request\n" + Sha256Hex(canonical);
        return "https://" + host + c.object_key + "?X-Amz-Security-Token=" + token +
               "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + cred + "&X-Amz-Date=" +
               date + "&X-Amz-Expires=" + exp + "&X-Amz-SignedHeaders=host&bucket=" + c.bucket +
               "&v=1.0&X-Amz-Signature=" + S3Signature(c, day, to_sign);
    }
    // The token already is the query, so the further parameters are joined with "&". Neither t nor
    // expires_s enters here; the lifetime is the token's.
    if (strcmp(c.provider, "azure") == 0) {
        return std::string("https://") + c.ak + c.endpoint + "/" + c.bucket + c.object_key +
               c.token + "&v=1.0&bucket=" + c.bucket + "&typath=" + c.object_key;
    }
    // Reached by "oss" and by names not tested above. Expires is an absolute time: t 1000 and 60
    // seconds give 1060. The token is signed as it is but goes into the URL encoded.
    const std::string expiry = std::to_string(t + expires_s);
    const std::string to_sign = "GET\n\n\n" + expiry + "\n/" + c.bucket + c.object_key +
                                "?security-token=" + c.token;
    // Base64 can contain "+", "/" and "=", which have a meaning of their own in a query. 28
    // characters grow to 84 at most, far below the limit.
    const std::string sig = Encode(HmacSha1Base64(c.sk, to_sign).c_str());
    return "https://" + host + c.object_key + "?Expires=" + expiry + "&OSSAccessKeyId=" + c.ak +
           "&Signature=" + sig + "&v=1.0&bucket=" + c.bucket + "&security-token=" + token;
}

}  // namespace cloud_sign

extern "C" int cloud_url_encode(const char* in, char* out, size_t size)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (in == nullptr || out == nullptr || size == 0) return -1;
    size_t n = 0;
    // Read as unsigned, so that a byte above 127 gives a table index of 0 to 15: 0xC3 becomes
    // "%C3".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0; ++p) {
        const bool keep = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                          (*p >= '0' && *p <= '9') || strchr("_.-~", *p) != nullptr;
        const size_t need = keep ? 1 : 3;
        // Keeps one byte for the terminator: "/" becomes "%2F" and needs a size of 4. A text that
        // does not fit is dropped whole, since a cut one could pass for a valid value.
        if (n + need >= size) {
            out[0] = '\0';
            return -1;
        }
        if (keep) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '%';
            out[n++] = kDigits[*p >> 4];
            out[n++] = kDigits[*p & 15];
        }
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

extern "C" int cloud_presign_get_url(const cloud_storage_config_t* config, int expires_s,
                                     char* out, size_t size)
{
    if (config == nullptr || out == nullptr || size == 0) return -2;
    // Signs whatever object_key the configuration holds, which after a PUT is the object just
    // sent.
    const std::string url = cloud_sign::PresignedGet(*config, uni_get_posix_time(), expires_s);
    // A length equal to size leaves no room for the terminator and fails too. Success returns the
    // length, failure a negative number and an empty out.
    if (url.empty() || url.size() >= size) {
        out[0] = '\0';
        return -3;
    }
    memcpy(out, url.c_str(), url.size() + 1);
    return static_cast<int>(url.size());
}
