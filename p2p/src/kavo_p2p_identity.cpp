// DTLS identity of the P2P transport: a P-256 key, a self-signed certificate
// "CN=Cert,O=WebRTC,C=US" and the certificate fingerprint that goes into the
// SDP. Every mbedtls context is held by an RAII wrapper.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"

namespace {

// Creates the key and certificate the DTLS side presents, and computes fingerprints over a
// certificate's DER form. The steps chain through PEM text: the generated key goes into the
// certificate call, and the resulting certificate into the fingerprint call. Each call seeds its
// own generator where it needs randomness and shares no state with the others. Lengths passed
// between them include the terminating NUL, which mbedtls needs to recognise PEM input.
const char *const kSrc = "src/kavo_misc";

// The seeded generator keeps a pointer to the entropy context, so the object must stay in place
// and the generator is freed first. Call seed() and check its result before drawing random
// numbers.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Drbg()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Drbg()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    int seed() { return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0); }
};

// Initialising in the constructor makes the free in the destructor valid even if no key was ever
// set up or parsed.
struct Pk {
    mbedtls_pk_context ctx;
    Pk() { mbedtls_pk_init(&ctx); }
    ~Pk() { mbedtls_pk_free(&ctx); }
};

struct CrtWriter {
    mbedtls_x509write_cert ctx;
    mbedtls_mpi serial;
    CrtWriter()
    {
        mbedtls_x509write_crt_init(&ctx);
        mbedtls_mpi_init(&serial);
    }
    ~CrtWriter()
    {
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&ctx);
    }
};

struct Crt {
    mbedtls_x509_crt ctx;
    Crt() { mbedtls_x509_crt_init(&ctx); }
    ~Crt() { mbedtls_x509_crt_free(&ctx); }
};

// Returns the buffer it fills so that it can stand directly among the arguments of a log call. The
// buffer must outlive that call.
const char *err_text(int rc, char *buf, size_t size)
{
    mbedtls_strerror(rc, buf, size);
    return buf;
}

// Size of a NUL-terminated PEM text in a buffer, plus the NUL.
size_t pem_len(const char *buf) { return std::strlen(buf) + 1; }

} // namespace

// On entry *len is the capacity of buf, on success the PEM length with its NUL. On failure *len is
// left unchanged.
int kavo_p2p_misc_gen_ec_key(char *buf, size_t *len)
{
    if (!buf || !len || *len == 0) {
        return -1;
    }
    Drbg rng;
    Pk key;
    int rc = rng.seed();
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  ! mbedtls_ctr_drbg_seed returned -0x%04x\n", -rc);
        return -1;
    }
    // The context must be set up as an EC key first: mbedtls_pk_ec below only returns the key
    // structure that this call allocates.
    rc = mbedtls_pk_setup(&key.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  !  mbedtls_pk_setup returned -0x%04x", -rc);
        return -1;
    }
    rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.ctx), mbedtls_ctr_drbg_random, &rng.drbg);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  !  mbedtls_ecp_gen_key returned -0x%04x", -rc);
        return -1;
    }
    std::memset(buf, 0, *len);
    rc = mbedtls_pk_write_key_pem(&key.ctx, reinterpret_cast<unsigned char *>(buf), *len);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  !  mbedtls_pk_write_key_pem returned -0x%04x", -rc);
        return -1;
    }
    *len = pem_len(buf);
    return 0;
}

// Signs the certificate with the very key it certifies. len works as in kavo_p2p_misc_gen_ec_key,
// and key_len must count the NUL of the PEM text.
int kavo_p2p_misc_gen_cert(const char *key_pem, size_t key_len, char *buf, size_t *len)
{
    if (!key_pem || !buf || !len || *len == 0) {
        return -1;
    }
    char etext[128];
    Drbg rng;
    Pk key;
    // Declared after the key because the writer stores pointers to it; destruction runs in
    // reverse, so the writer goes first.
    CrtWriter crt;
    int rc = rng.seed();
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  !  mbedtls_ctr_drbg_seed returned %d - %s\n", rc,
                     err_text(rc, etext, sizeof etext));
        return -1;
    }
    char digits[20];
    kavo_p2p_misc_random_digits(digits, sizeof digits);
    rc = mbedtls_mpi_read_string(&crt.serial, 10, digits);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  !  mbedtls_mpi_read_string returned -0x%04x - %s\n\n", -rc,
                     err_text(rc, etext, sizeof etext));
        return -1;
    }
    rc = mbedtls_pk_parse_key(&key.ctx, reinterpret_cast<const unsigned char *>(key_pem), key_len, nullptr, 0);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  !  mbedtls_pk_parse_keyfile returned -x%02x - %s\n\n", -rc,
                     err_text(rc, etext, sizeof etext));
        return -1;
    }
    // Subject and issuer use the same key, and below the same name, which is what makes the
    // certificate self-signed.
    mbedtls_x509write_crt_set_subject_key(&crt.ctx, &key.ctx);
    mbedtls_x509write_crt_set_issuer_key(&crt.ctx, &key.ctx);
    const char *const name = "CN=Cert,O=WebRTC,C=US";
    struct Step {
        int rc;
        const char *what;
    };
    // All four setters run while the array is initialised, in the order written, even if an
    // earlier one fails. The loop afterwards only inspects the results and reports the first
    // failure. The validity period is a fixed one, so the device clock plays no part in it.
    const Step steps[] = {
        {mbedtls_x509write_crt_set_subject_name(&crt.ctx, name), "mbedtls_x509write_crt_set_subject_name"},
        {mbedtls_x509write_crt_set_issuer_name(&crt.ctx, name), "mbedtls_x509write_crt_set_issuer_name"},
        {mbedtls_x509write_crt_set_serial(&crt.ctx, &crt.serial), "mbedtls_x509write_crt_set_serial"},
        {mbedtls_x509write_crt_set_validity(&crt.ctx, "20180101000000", "20351231235959"),
         "mbedtls_x509write_crt_set_validity"},
    };
    for (const Step &s : steps) {
        if (s.rc != 0) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, " failed\n  !  %s returned -0x%04x - %s\n\n", s.what, -s.rc,
                         err_text(s.rc, etext, sizeof etext));
            return -1;
        }
    }
    mbedtls_x509write_crt_set_version(&crt.ctx, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt.ctx, MBEDTLS_MD_SHA256);
    std::memset(buf, 0, *len);
    // The signature is made here, so the generator must already be seeded: ECDSA signing uses its
    // random numbers.
    rc = mbedtls_x509write_crt_pem(&crt.ctx, reinterpret_cast<unsigned char *>(buf), *len, mbedtls_ctr_drbg_random,
                                   &rng.drbg);
    if (rc != 0) {
        return -1;
    }
    *len = pem_len(buf);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "cert:\n%s\n", buf);
    return 0;
}

// Writes the hash name, a space and the digest in hex with colons, the value form of an SDP
// fingerprint attribute. The name must match the table exactly, in lower case; a null or unknown
// name gives -1.
int kavo_p2p_misc_der_fingerprint(const char *hash_name, const unsigned char *der, size_t der_len, char *out,
                                  size_t out_size)
{
    struct Hash {
        const char *name;
        mbedtls_md_type_t type;
    };
    static const Hash kHashes[] = {
        {"sha-1", MBEDTLS_MD_SHA1},     {"sha-224", MBEDTLS_MD_SHA224}, {"sha-256", MBEDTLS_MD_SHA256},
        {"sha-384", MBEDTLS_MD_SHA384}, {"sha-512", MBEDTLS_MD_SHA512},
    };
    const mbedtls_md_info_t *md = nullptr;
    for (const Hash &h : kHashes) {
        if (hash_name && std::strcmp(hash_name, h.name) == 0) {
            md = mbedtls_md_info_from_type(h.type);
        }
    }
    if (!md) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "calculate cert fingerprint: invalid md type\n");
        return -1;
    }
    if (!der || !out) {
        return -1;
    }
    unsigned char digest[MBEDTLS_MD_MAX_SIZE];
    mbedtls_md(md, der, der_len, digest);
    const size_t name_len = std::strlen(hash_name);
    // The size test comes first because out_size - name_len - 1 is unsigned and would wrap for a
    // small buffer. For sha-256 the name takes 7 bytes, the space sits at offset 7 and the hex
    // starts at 8, so anything below 9 is refused at once.
    if (out_size < name_len + 2 ||
        kavo_p2p_misc_bin_to_hex(out + name_len + 1, out_size - name_len - 1, digest, mbedtls_md_get_size(md), ':') !=
            0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "calculate cert fingerprint: hex to string\n");
        return -1;
    }
    // The name is filled in only after the hex conversion succeeded, so out has no name in front
    // of a failed result.
    std::memcpy(out, hash_name, name_len);
    out[name_len] = ' ';
    return 0;
}

int kavo_p2p_misc_cert_fingerprint(const char *hash_name, const char *cert_pem, size_t cert_len, char *out,
                                   size_t out_size)
{
    Crt crt;
    // A positive parse result, the number of certificates that could not be read, is refused as
    // well as a negative error code.
    if (!cert_pem || !out ||
        mbedtls_x509_crt_parse(&crt.ctx, reinterpret_cast<const unsigned char *>(cert_pem), cert_len) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "calculate cert fingerprint: parse crt\n");
        return -1;
    }
    // raw points into the parsed context, which lives until the digest has been computed. If the
    // PEM holds a chain, this is its first certificate.
    return kavo_p2p_misc_der_fingerprint(hash_name, crt.ctx.raw.p, crt.ctx.raw.len, out, out_size);
}
