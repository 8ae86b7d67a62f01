/* Signatures of the object-store providers, shared by the object PUT and
 * the presigned download URLs: "s3" Signature Version 4 (header form for
 * PUT, query form for GET), "oss" HMAC-SHA1. Internal to the camera cloud
 * services; every text returned here is a secret or carries one. */
#ifndef CLOUD_STORAGE_SIGN_H
#define CLOUD_STORAGE_SIGN_H

#include <stdint.h>

#include <string>

#include "cloud_storage.h"

namespace cloud_sign {

// Lower-case hex of SHA-256 over text.
std::string Sha256Hex(const std::string& text);
// UTC time t as "%04d%02d%02dT%02d%02d%02dZ".
std::string AmzDate(int64_t t);
// UTC time t as "Sun, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(int64_t t);
// Base64 of HMAC-SHA1 over text keyed with key.
std::string HmacSha1Base64(const std::string& key, const std::string& text);
// Lower-case hex signature of an "s3" string to sign: the HMAC-SHA256 chain
// from "AWS4" + sk over the day, region, "s3" and "aws4_request".
std::string S3Signature(const cloud_storage_config_t& c, const std::string& day,
                        const std::string& string_to_sign);

struct Header {
    std::string name;
    std::string value;
};

// The headers of an "s3" PUT of c.object_key with c.content_type at time t
// (x-amz-content-sha256, Authorization, x-amz-date, x-amz-security-token).
void S3PutHeaders(const cloud_storage_config_t& c, int64_t t, Header out[4]);
// The headers of an "oss" PUT (Date, Authorization, x-oss-security-token).
void OssPutHeaders(const cloud_storage_config_t& c, int64_t t, Header out[3]);

// The download URL of c.object_key valid for expires_s seconds from t.
// Empty when an encoded text does not fit its limit.
std::string PresignedGet(const cloud_storage_config_t& c, int64_t t, int expires_s);

}  // namespace cloud_sign

#endif
