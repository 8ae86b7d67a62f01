// Detached image signatures, checked with mbedtls' public-key layer.
#include "fw_signature.h"

#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/log.h"
#include "board/path.h"

namespace {

// Checks a file against a base64 signature and a PEM public key. The signature is decoded and the
// key parsed before the file is read, so bad input fails early; then the SHA-256 of the file goes
// to mbedtls for the check. Each failure returns false.
constexpr const char* kTag = "ipc_ctrl";
// A DER ECDSA P-256 signature is at most 72 bytes.
constexpr size_t kSignMax = 80;

// Frees the context on every way out, early returns included.
struct Pk {
  mbedtls_pk_context ctx;
  Pk() { mbedtls_pk_init(&ctx); }
  ~Pk() { mbedtls_pk_free(&ctx); }
};

struct Md {
  mbedtls_md_context_t ctx;
  Md() { mbedtls_md_init(&ctx); }
  ~Md() { mbedtls_md_free(&ctx); }
};

// Hashes in pieces of 4096 bytes, so the file size does not affect memory use. out is valid only
// when this returns true.
bool file_sha256(const char* path, unsigned char out[32]) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(board_path(path).c_str(), "rb"), &std::fclose);
  if (!f) return false;
  Md md;
  if (mbedtls_md_setup(&md.ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 0) != 0 ||
      mbedtls_md_starts(&md.ctx) != 0) {
    return false;
  }
  unsigned char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (mbedtls_md_update(&md.ctx, buf, n) != 0) return false;
  }
  // fread returns 0 at the end and on an error alike; without ferror a partly read file would pass
  // as whole.
  return std::ferror(f.get()) == 0 && mbedtls_md_finish(&md.ctx, out) == 0;
}

}  // namespace

bool fw_signature_verify(const char* path, const char* sign_b64, const char* pem) {
  if (path == nullptr || sign_b64 == nullptr || pem == nullptr || sign_b64[0] == '\0') return false;
  unsigned char sig[kSignMax];
  size_t sig_len = 0;
  // A signature that decodes to more than 80 bytes fails here too, with the same log line.
  if (mbedtls_base64_decode(sig, sizeof sig, &sig_len, reinterpret_cast<const unsigned char*>(sign_b64),
                            std::strlen(sign_b64)) != 0) {
    APP_LOGE(kTag, "firmware signature is not valid base64\n");
    return false;
  }
  Pk pk;
  // mbedtls wants the terminating null counted in the length of PEM text.
  const int parsed = mbedtls_pk_parse_public_key(&pk.ctx, reinterpret_cast<const unsigned char*>(pem),
                                                 std::strlen(pem) + 1);
  if (parsed != 0 || !mbedtls_pk_can_do(&pk.ctx, MBEDTLS_PK_ECDSA)) {
    APP_LOGE(kTag, "firmware public key unusable: %d\n", parsed);
    return false;
  }
  unsigned char hash[32];
  if (!file_sha256(path, hash)) {
    APP_LOGE(kTag, "read %s failed\n", path);
    return false;
  }
  const int ret = mbedtls_pk_verify(&pk.ctx, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sig_len);
  if (ret != 0) APP_LOGE(kTag, "firmware signature check failed: -0x%04x\n", unsigned(-ret));
  return ret == 0;
}
