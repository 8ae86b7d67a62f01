// AES-128 ECB/CBC wrappers against NIST SP800-38A and `openssl enc`.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "aes_inf.h"
#include "kv_test_util.h"

namespace {

const char* kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
// Four 16-byte blocks, 128 hex digits. The ECB and CBC results below are both for this text under
// the same key.
const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";
const char* kNistEcb =
    "3ad77bb40d7a3660a89ecaf32466ef97" "f5d3d58503b9699de785895a96fdbaaf"
    "43b1cd7f598ece23881b00e3ed030688" "7b0c785e27e8ad3f8223207104725dd4";
const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
const char* kNistCbc =
    "7649abac8119b246cee98e9b12e9197d" "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516" "3ff1caa1681fac09120eca307586e1a7";

// Encrypts with the command-line tool as an independent reference. -nopad keeps the output as long
// as the input, so the input must be a multiple of 16 bytes. ECB callers pass a null iv, which
// leaves the -iv option out. A failing tool marks the test as failed but does not stop it.
std::vector<uint8_t> Openssl(const std::string& mode, const std::vector<uint8_t>& key,
                             const std::vector<uint8_t>* iv, const std::vector<uint8_t>& in)
{
    std::string cmd = "openssl enc -" + mode + " -nopad -K " + ToHex(key);
    if (iv != nullptr) {
        cmd += " -iv " + ToHex(*iv);
    }
    int status = 0;
    std::string out = RunPeer(cmd, in, &status);
    EXPECT_EQ(status, 0) << cmd;
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace

TEST(AesEcb, NistVectorsBothWays)
{
    auto key = FromHex(kNistKey), plain = FromHex(kNistPlain), want = FromHex(kNistEcb);
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(aes128_ecb_encode_raw(plain.data(), plain.size(), out.data(), key.data()), 0);
    EXPECT_EQ(ToHex(out), kNistEcb);
    ASSERT_EQ(aes128_ecb_decode_raw(want.data(), want.size(), out.data(), key.data()), 0);
    EXPECT_EQ(ToHex(out), kNistPlain);
}

TEST(AesCbc, NistVectorsAndTheIvHoldsTheLastCipherBlock)
{
    auto key = FromHex(kNistKey), plain = FromHex(kNistPlain), want = FromHex(kNistCbc);
    auto iv = FromHex(kNistIv);
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(aes128_cbc_encode_raw(plain.data(), 32, key.data(), iv.data(), out.data()), 0);
    // 32 bytes are 64 hex digits, so this compares the first two of the four cipher blocks.
    EXPECT_EQ(ToHex(out.data(), 32), std::string(kNistCbc, 64));
    // The offset of 32 digits skips the first 16-byte block. The wrapper writes the last cipher
    // block back into iv.
    EXPECT_EQ(ToHex(iv), std::string(kNistCbc + 32, 32));  // second cipher block
    // Chaining on with the updated IV continues the same stream.
    ASSERT_EQ(aes128_cbc_encode_raw(plain.data() + 32, 32, key.data(), iv.data(), out.data() + 32), 0);
    EXPECT_EQ(ToHex(out), kNistCbc);

    // Encryption has overwritten iv, and decryption must begin with the original one. It is loaded
    // again before the second decode for the same reason.
    iv = FromHex(kNistIv);
    ASSERT_EQ(aes128_cbc_decode_raw(want.data(), want.size(), key.data(), iv.data(), out.data()), 0);
    EXPECT_EQ(ToHex(out), kNistPlain);
    iv = FromHex(kNistIv);
    uint8_t* dec = nullptr;
    uint32_t decLen = 0;
    // This form allocates its output and returns it through dec, which must go back through
    // aes_free_data.
    ASSERT_EQ(aes128_cbc_decode(want.data(), want.size(), key.data(), iv.data(), &dec, &decLen), 0);
    EXPECT_EQ(decLen, 64u);
    EXPECT_EQ(ToHex(dec, decLen), kNistPlain);
    // One zero byte follows the 64 data bytes and is not counted in decLen.
    EXPECT_EQ(dec[64], 0);
    aes_free_data(dec);
}

TEST(Aes, AgreesWithOpensslOnRandomData)
{
    ASSERT_TRUE(HaveTool("openssl")) << "openssl is needed (scripts/setup installs it)";
    for (uint32_t round = 0; round < 4; ++round) {
        // Separate seed ranges (50, 60 and 70 upwards) keep key, IV and text different, while a
        // failing round can still be repeated exactly.
        auto key = RandomBytesVec(16, 50 + round), iv = RandomBytesVec(16, 60 + round);
        // The lengths are 16, 608, 1200 and 1792 bytes, all whole blocks as the raw calls require.
        auto plain = RandomBytesVec(16 * (1 + round * 37), 70 + round);
        std::vector<uint8_t> out(plain.size());
        ASSERT_EQ(aes128_ecb_encode_raw(plain.data(), plain.size(), out.data(), key.data()), 0);
        EXPECT_EQ(out, Openssl("aes-128-ecb", key, nullptr, plain)) << round;
        // The wrapper changes the IV it is given, and openssl needs the starting value afterwards,
        // so encryption works on a copy.
        std::vector<uint8_t> ivCopy = iv;
        ASSERT_EQ(aes128_cbc_encode_raw(plain.data(), plain.size(), key.data(), ivCopy.data(), out.data()), 0);
        EXPECT_EQ(out, Openssl("aes-128-cbc", key, &iv, plain)) << round;

        // Padded form: openssl with its own PKCS#7 padding gives the same bytes.
        uint8_t* enc = nullptr;
        uint32_t encLen = 0;
        // The lengths are 5, 16, 27 and 38 bytes. The 16 matters because an aligned input still
        // gets a full block of padding.
        std::vector<uint8_t> odd(plain.begin(), plain.begin() + 5 + round * 11);
        ASSERT_EQ(aes128_ecb_encode(odd.data(), odd.size(), &enc, &encLen, key.data()), 0);
        int status = 0;
        // Run directly rather than through Openssl(), whose -nopad would switch off the padding
        // being compared.
        std::string ref = RunPeer("openssl enc -aes-128-ecb -K " + ToHex(key), odd, &status);
        EXPECT_EQ(ToHex(enc, encLen), ToHex(reinterpret_cast<const uint8_t*>(ref.data()), ref.size()));
        aes_free_data(enc);
    }
}

TEST(AesEcb, PaddedRoundTripAndLengths)
{
    auto key = RandomBytesVec(16, 1);
    // The lengths sit just below, on and just above the block boundaries at 16 and 32, plus one
    // longer text.
    for (uint32_t len : {1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
        auto plain = RandomBytesVec(len, len);
        uint8_t* enc = nullptr;
        uint32_t encLen = 0;
        ASSERT_EQ(aes128_ecb_encode(plain.data(), len, &enc, &encLen, key.data()), 0);
        // For example 15 gives 16, 16 gives 32 and 100 gives 112.
        EXPECT_EQ(encLen, (len / 16 + 1) * 16) << len;  // an aligned length gains a block
        uint8_t* dec = nullptr;
        uint32_t decLen = 0;
        ASSERT_EQ(aes128_ecb_decode(enc, encLen, &dec, &decLen, key.data()), 0);
        // Decoding leaves the padding in place, so the length is still that of the cipher text.
        // The caller finds the real length with aes_pkcs7_unpad_len: 17 bytes come back as 32, and
        // the unpad call then returns 17.
        EXPECT_EQ(decLen, encLen);
        EXPECT_EQ(dec[decLen], 0);
        ASSERT_EQ(aes_pkcs7_unpad_len(dec, decLen), static_cast<int>(len));
        EXPECT_EQ(memcmp(dec, plain.data(), len), 0);
        aes_free_data(enc);
        aes_free_data(dec);
    }
}

TEST(Aes, BadLengthsAndArguments)
{
    auto key = RandomBytesVec(16, 2);
    std::vector<uint8_t> buf(64, 1), out(64);
    uint8_t iv[16] = {0};
    // Empty, two blocks plus one byte, and one byte short of a block. The 64-byte buffers are
    // large enough for all three, so the length alone causes the refusal.
    for (uint32_t len : {0u, 33u, 15u}) {
        EXPECT_EQ(aes128_ecb_encode_raw(buf.data(), len, out.data(), key.data()), -2) << len;
        EXPECT_EQ(aes128_ecb_decode_raw(buf.data(), len, out.data(), key.data()), -2) << len;
        EXPECT_EQ(aes128_cbc_encode_raw(buf.data(), len, key.data(), iv, out.data()), -2) << len;
        EXPECT_EQ(aes128_cbc_decode_raw(buf.data(), len, key.data(), iv, out.data()), -2) << len;
        // Starting from a non-null value shows that a refused call resets the output pointer to
        // null. This address is not an allocation and must not reach aes_free_data.
        uint8_t* p = reinterpret_cast<uint8_t*>(&buf);  // anything non-NULL
        uint32_t n = 0;
        EXPECT_EQ(aes128_ecb_decode(buf.data(), len, &p, &n, key.data()), -2) << len;
        EXPECT_EQ(p, nullptr);
        p = reinterpret_cast<uint8_t*>(&buf);
        EXPECT_EQ(aes128_cbc_decode(buf.data(), len, key.data(), iv, &p, &n), -2) << len;
        EXPECT_EQ(p, nullptr);
    }
    uint8_t* p = nullptr;
    uint32_t n = 0;
    // The padding form accepts unaligned lengths, but it refuses an empty input as the raw form
    // does.
    EXPECT_EQ(aes128_ecb_encode(buf.data(), 0, &p, &n, key.data()), -2);
    EXPECT_EQ(aes128_ecb_encode(nullptr, 16, &p, &n, key.data()), -2);
    EXPECT_EQ(aes128_ecb_encode(buf.data(), 16, &p, &n, nullptr), -2);
    EXPECT_EQ(aes128_ecb_encode_raw(nullptr, 16, out.data(), key.data()), -2);
    // Unlike free(), a null pointer is reported as an error here.
    EXPECT_EQ(aes_free_data(nullptr), -2);
}

TEST(AesPkcs7, UnpadRefusesBadPadding)
{
    struct Case {
        std::vector<uint8_t> tail;  // last bytes of a 32-byte block pair
        int want;
    };
    // The last byte says how many bytes are padding, and that many bytes at the end must all hold
    // the same value. The result is the length without them: 32 - 3 = 29. In the last case the
    // final 3 calls for three bytes of 3, but the third from the end is 2.
    const std::vector<Case> cases = {
        {{0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
          0x10, 0x10},
         16},
        {{0x03, 0x03, 0x03}, 29},
        {{0x01}, 31},
        {{0x00}, -1},        // pad value 0
        {{0x11}, -1},        // pad value 17
        {{0xff}, -1},        // far beyond the block
        {{0x02, 0x03, 0x03}, -1},  // pad bytes differ
    };
    for (const auto& c : cases) {
        // The filler 0x41 is 65, beyond the largest pad value of 16, so it cannot pass for
        // padding.
        std::vector<uint8_t> d(32, 0x41);
        std::copy(c.tail.begin(), c.tail.end(), d.end() - c.tail.size());
        EXPECT_EQ(aes_pkcs7_unpad_len(d.data(), 32), c.want) << ToHex(c.tail);
    }
    std::vector<uint8_t> one(16, 0x41);
    one[15] = 16;
    EXPECT_EQ(aes_pkcs7_unpad_len(one.data(), 8), -1);  // pad larger than the length
    EXPECT_EQ(aes_pkcs7_unpad_len(one.data(), 0), -1);
    EXPECT_EQ(aes_pkcs7_unpad_len(nullptr, 16), -1);
    uint8_t buf[32] = {0};
    // An aligned length of 16 gains a whole block of bytes valued 16, giving 32. The buffer must
    // have room for that growth, as padding is written in place.
    EXPECT_EQ(aes_pkcs7_pad(buf, 16), 32);
    EXPECT_EQ(buf[31], 16);
}

TEST(AesHw, NoHardwareCipher)
{
    AesHwOps ops;
    // With a non-zero fill, a null pointer below can only come from aes_hw_ops_get having written
    // it.
    memset(&ops, 0xA5, sizeof ops);
    ASSERT_EQ(aes_hw_ops_get(&ops), 0);
    EXPECT_EQ(ops.create, nullptr);
    EXPECT_EQ(ops.destroy, nullptr);
    EXPECT_EQ(ops.set_key, nullptr);
    EXPECT_EQ(ops.reserved3, nullptr);
    EXPECT_EQ(ops.reserved4, nullptr);
    EXPECT_EQ(ops.crypt, nullptr);
    AesHwCtx ctx;
    uint8_t key[16] = {0}, iv[16] = {0}, dst[32];
    uint32_t dstSize = sizeof dst;
    // With no cipher available, init, set-key and encrypt return -1, while deinit still returns 0
    // after the failed init.
    EXPECT_EQ(aes_hw_ctx_init(&ctx, key), -1);
    EXPECT_EQ(aes_hw_ctx_set_key(&ctx, key), -1);
    EXPECT_EQ(aes_hw_ctx_encrypt_pkcs7(&ctx, iv, nullptr, key, 16, dst, &dstSize), -1);
    EXPECT_EQ(aes_hw_ctx_deinit(&ctx), 0);
}
