// Base64, MD5, SHA-1/HMAC, CRC and hash-map behaviour, judged against
// published vectors and against python's hashlib/zlib.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kv_test_util.h"
#include "uni_base64.h"
#include "uni_crc.h"
#include "uni_hashmap.h"
#include "uni_md5.h"
#include "uni_sha1.h"

namespace {

std::string Md5Hex(const std::vector<uint8_t>& d)
{
    Md5Context c;
    md5_init(&c);
    md5_update(&c, d.data(), d.size());
    uint8_t out[16];
    md5_final(&c, out);
    return ToHex(out, 16);
}

std::string Sha1Hex(const std::vector<uint8_t>& d)
{
    Sha1Context c;
    sha1_init(&c);
    sha1_update(&c, d.data(), d.size());
    uint8_t out[20];
    // The output comes first and the context second, the reverse of md5_final.
    sha1_final(out, &c);
    return ToHex(out, 20);
}

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string Encode(const std::string& s)
{
    // Each started group of three bytes takes four characters, plus one for the NUL: 4 bytes need
    // 4 * 2 + 1 = 9. The '#' fill is outside the base64 alphabet, so a position the encoder
    // skipped would stand out.
    std::vector<char> out(4 * ((s.size() + 2) / 3) + 1, '#');
    base64_encode(reinterpret_cast<const uint8_t*>(s.data()), out.data(), s.size());
    return std::string(out.data());
}

}  // namespace

// ---- base64 ----

TEST(Base64, Rfc4648VectorsEncodeAndDecode)
{
    // The cases cover all three remainders: "foo" fills its group, "fo" leaves one '=' and "f"
    // leaves two. Empty text decodes to length 0 and is not an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"Ma", "TWE="},
        {"M", "TQ=="},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(Encode(plain), text) << plain;
        uint8_t out[16];
        int n = base64_decode(text.c_str(), out, sizeof out);
        ASSERT_EQ(n, static_cast<int>(plain.size())) << text;
        // The decoder returns a byte count and its output is not taken to be NUL-terminated, so
        // the string is built with n.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), plain);
    }
}

TEST(Base64, BadTextIsRefused)
{
    const std::vector<std::string> bad = {
        "Zm9v!A==",  // character outside the alphabet
        "Zm9",       // length not a multiple of four
        "Zm9vY",     // the same, longer
        "Zg=a",      // '=' followed by data
        "=Zg=",      // '=' first
        "Z===",      // too much padding
        "Zg==Zm9v",  // data after the padded group
        "Zm 9",      // space
        "Zm\xc3\xa9",  // non-ASCII byte
        "Zm9v\n",    // line end
    };
    for (const auto& t : bad) {
        uint8_t out[16];
        // The longest text here has 10 characters, so 16 bytes of output are ample and a refusal
        // cannot be about capacity.
        EXPECT_EQ(base64_decode(t.c_str(), out, sizeof out), BASE64_ERR_BAD_INPUT) << t;
    }
    uint8_t out[4];
    // A null text has its own error code, separate from malformed text.
    EXPECT_EQ(base64_decode(nullptr, out, sizeof out), BASE64_ERR_INVALID);
}

TEST(Base64, OutputCapacityIsNeverExceeded)
{
    // "foobar" needs 6 bytes; give 5 and watch the guard bytes after them.
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    // The capacity passed is 5 although the array has 8 bytes, so out[5] is the first byte the
    // decoder may not touch.
    EXPECT_EQ(base64_decode("Zm9vYmFy", out, 5), BASE64_ERR_SMALL_BUF);
    EXPECT_EQ(out[5], 0xEE);
    // Eight characters make two groups, 6 bytes, less one for each '=', which is 4. A capacity of
    // exactly 4 must be enough, so the size check has to take the padding into account.
    EXPECT_EQ(base64_decode("Zm9vYg==", out, 4), 4);
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(base64_decode("Zm9vYg==", out, 3), BASE64_ERR_SMALL_BUF);
    EXPECT_EQ(out[3], 0xEE);
}

TEST(Base64, OneMegabyteRoundTripsAndIsRefusedByASmallBuffer)
{
    std::vector<uint8_t> data = RandomBytesVec(1 << 20, 7);
    // 1 048 576 bytes leave a remainder of 1 when divided by 3, so the text has 1 398 104
    // characters, ends in "==" and needs one more byte for the NUL.
    std::vector<char> text(4 * ((data.size() + 2) / 3) + 1);
    base64_encode(data.data(), text.data(), data.size());
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(base64_decode(text.data(), back.data(), back.size()), static_cast<int>(data.size()));
    EXPECT_EQ(back, data);
    // The extra 16 bytes lie beyond the capacity of 1000 that is passed, and they must keep their
    // fill value.
    std::vector<uint8_t> small(1000 + 16, 0xEE);
    EXPECT_EQ(base64_decode(text.data(), small.data(), 1000), BASE64_ERR_SMALL_BUF);
    for (size_t i = 1000; i < small.size(); ++i) {
        ASSERT_EQ(small[i], 0xEE);
    }
}

// ---- digests ----

TEST(Md5, Rfc1321Suite)
{
    // The 62-byte input leaves no room in its 64-byte block for the padding and the 8-byte length,
    // so a second block is needed. The 80-byte input is longer than a block by itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, hex] : cases) {
        EXPECT_EQ(Md5Hex(Bytes(in)), hex) << in;
    }
}

TEST(Md5, PiecewiseUpdatesEqualOneUpdate)
{
    std::vector<uint8_t> d = RandomBytesVec(1000, 3);
    Md5Context c;
    md5_init(&c);
    // 37 does not divide the 64-byte block, so pieces cross block boundaries at changing offsets.
    // 27 pieces make 999 bytes and the last one holds a single byte, which is why its size is
    // limited.
    for (size_t off = 0; off < d.size(); off += 37) {
        md5_update(&c, d.data() + off, std::min<size_t>(37, d.size() - off));
    }
    uint8_t out[16];
    md5_final(&c, out);
    EXPECT_EQ(ToHex(out, 16), Md5Hex(d));
}

TEST(Sha1, Fips180Vectors)
{
    EXPECT_EQ(Sha1Hex(Bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // These 56 bytes fit in one block, but the padding and length no longer do, so they spill into
    // a second.
    EXPECT_EQ(Sha1Hex(Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes are exactly 15 625 blocks, so the padding forms a block of its own.
    EXPECT_EQ(Sha1Hex(std::vector<uint8_t>(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(HmacSha1, Rfc2202Cases)
{
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* digest;
    };
    std::vector<uint8_t> key4;
    for (int i = 1; i <= 25; ++i) {
        key4.push_back(static_cast<uint8_t>(i));
    }
    // The full 20-byte digest is compared in all cases, including the one whose text speaks of
    // truncation.
    const std::vector<Case> cases = {
        {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        // 80-byte keys: hashed first (RFC 2104), not cut to 64 bytes.
        {std::vector<uint8_t>(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    int n = 1;
    for (const auto& c : cases) {
        uint8_t out[20];
        ASSERT_EQ(hmac_sha1(out, c.key.data(), c.key.size(), c.data.data(), c.data.size()), 0);
        EXPECT_EQ(ToHex(out, 20), c.digest) << "case " << n;
        ++n;
    }
    uint8_t out[20];
    EXPECT_EQ(hmac_sha1(nullptr, nullptr, 0, nullptr, 0), -2);
    // A null key with a non-zero length is refused with the same code as a null output buffer.
    EXPECT_EQ(hmac_sha1(out, nullptr, 5, nullptr, 0), -2);
}

// ---- CRC ----

TEST(Crc, CheckValues)
{
    const char* s = "123456789";
    EXPECT_EQ(crc32_calc(s, 9), 0xCBF43926u);
    EXPECT_EQ(crc8_calc(s, 9), 0xA1);
    // Empty input gives 0 for both. In CRC-32 the inversions at the start and the end cancel out.
    EXPECT_EQ(crc32_calc(s, 0), 0u);
    EXPECT_EQ(crc8_calc(s, 0), 0);
}

TEST(Crc, LongBufferIsCoveredWhole)
{
    // 70 000 bytes: a change in the last byte must change the CRC.
    std::vector<uint8_t> d = RandomBytesVec(70000, 11);
    // 70 000 does not fit in 16 bits: a length cut to that width would be 4464 and would miss the
    // changed byte.
    uint32_t a = crc32_calc(d.data(), d.size());
    uint8_t a8 = crc8_calc(d.data(), d.size());
    // The change lies within a single byte. A CRC of 8 or more bits detects any error burst that
    // short, so the values are sure to differ.
    d.back() ^= 0x5a;
    EXPECT_NE(crc32_calc(d.data(), d.size()), a);
    EXPECT_NE(crc8_calc(d.data(), d.size()), a8);
}

// 1000 random buffers (the last one longer than 64 KiB) against python.
TEST(Digests, AgreeWithPythonOnRandomBuffers)
{
    ASSERT_TRUE(HaveTool("python3")) << "python3 is needed (scripts/setup installs it)";
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<uint8_t> blob;
    for (uint32_t i = 0; i < 1000; ++i) {
        // The lengths are scattered between 0 and 2999. The first buffer is empty, the second has
        // 1919 bytes and the last has 70 000.
        size_t len = i == 999 ? 70000 : (i * 7919u) % 3000;
        bufs.push_back(RandomBytesVec(len, 1000 + i));
        uint32_t l = static_cast<uint32_t>(len);
        // Buffers are joined into one stream, each behind a 4-byte length. The length is copied in
        // host byte order and the script unpacks it as little-endian, so the two agree on a
        // little-endian host.
        blob.insert(blob.end(), reinterpret_cast<uint8_t*>(&l), reinterpret_cast<uint8_t*>(&l) + 4);
        blob.insert(blob.end(), bufs.back().begin(), bufs.back().end());
    }
    // The script prints one line of four hex fields per buffer, in input order. It computes CRC-8
    // from a table of its own, because zlib and hashlib do not offer one. It is passed to the
    // shell in double quotes, so it must not contain double quotes, dollar signs, backquotes or
    // backslashes that the shell would interpret.
    const std::string script =
        "import sys,hashlib,zlib,struct\n"
        "def bit(c):\n"
        "  for _ in range(8): c=(c>>1)^0x8C if c&1 else c>>1\n"
        "  return c\n"
        "T=[bit(i) for i in range(256)]\n"
        "def crc8(b):\n"
        "  c=0\n"
        "  for x in b: c=T[c^x]\n"
        "  return c\n"
        "d=sys.stdin.buffer.read(); o=0\n"
        "while o<len(d):\n"
        "  n=struct.unpack_from('<I',d,o)[0]; b=d[o+4:o+4+n]; o+=4+n\n"
        "  print(hashlib.md5(b).hexdigest(),hashlib.sha1(b).hexdigest(),'%08x'%zlib.crc32(b),'%02x'%crc8(b))\n";
    int status = 0;
    std::string out = RunPeer("python3 -c \"" + script + "\"", blob, &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(out);
    for (size_t i = 0; i < bufs.size(); ++i) {
        std::string md5, sha1, crc, crc8;
        // Fields are read by white space, so a missing line makes the extraction fail and shows
        // how far the script got.
        ASSERT_TRUE(lines >> md5 >> sha1 >> crc >> crc8) << "python gave " << i << " lines";
        const auto& b = bufs[i];
        ASSERT_EQ(Md5Hex(b), md5) << i;
        ASSERT_EQ(Sha1Hex(b), sha1) << i;
        char want[16];
        // The width and zero fill must match the script's formats, since text is compared: a CRC-8
        // of 5 has to read "05".
        snprintf(want, sizeof want, "%08x", crc32_calc(b.data(), b.size()));
        ASSERT_EQ(std::string(want), crc) << i;
        snprintf(want, sizeof want, "%02x", crc8_calc(b.data(), b.size()));
        ASSERT_EQ(std::string(want), crc8) << i;
    }
}

// ---- hash map ----

namespace {

// Counted through globals because the map takes plain function pointers, which carry no context.
int g_allocs = 0;
int g_frees = 0;
void* CountingAlloc(size_t n)
{
    ++g_allocs;
    return malloc(n);
}
void CountingFree(void* p)
{
    ++g_frees;
    free(p);
}

// Searches the chains instead of computing the hash again, so it shows where put really placed the
// key. SIZE_MAX stands for a missing key and cannot equal an expected index.
size_t BucketOf(HashMap* m, const char* key)
{
    for (size_t i = 0; i < m->bucketCount; ++i) {
        for (HashMapNode* n = m->buckets[i]; n != nullptr; n = n->next) {
            if (strcmp(n->key, key) == 0) {
                return i;
            }
        }
    }
    return SIZE_MAX;
}

}  // namespace

TEST(HashMap, BucketIndexesOfKnownKeys)
{
    // The indexes are fixed numbers, so a change in hashing or in the reduction to a bucket shows
    // up here. A count of 1000 is not a power of two, so it covers a case that a bit mask could
    // not handle. The empty key is valid as well.
    const struct {
        size_t buckets;
        const char* key;
        size_t bucket;
    } cases[] = {{64, "a", 40}, {64, "abc", 20}, {1000, "123456789", 360}, {64, "", 0}};
    for (const auto& c : cases) {
        HashMap* m = hashmap_create(c.buckets, nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        // A null value is accepted; BucketOf looks at keys alone.
        ASSERT_EQ(hashmap_put(m, c.key, nullptr), 0);
        EXPECT_EQ(BucketOf(m, c.key), c.bucket) << c.key;
        hashmap_destroy(m);
    }
}

TEST(HashMap, DuplicatesNewestFirstAndRemoveByValue)
{
    HashMap* m = hashmap_create(8, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    int one = 1, two = 2;
    ASSERT_EQ(hashmap_put(m, "dev", &one), 0);
    // A second put under the same key adds a node and does not replace the first. Get finds the
    // newest one.
    ASSERT_EQ(hashmap_put(m, "dev", &two), 0);
    void* v = nullptr;
    ASSERT_EQ(hashmap_get(m, "dev", &v), 0);
    EXPECT_EQ(v, &two);
    // The value selects which duplicate goes. With &two removed, the older entry becomes visible
    // again.
    EXPECT_EQ(hashmap_remove(m, "dev", &two), 0);
    ASSERT_EQ(hashmap_get(m, "dev", &v), 0);
    EXPECT_EQ(v, &one);
    // "de" is a prefix of the stored "dev", so the lookup must compare whole keys. A failed get
    // also clears the output pointer.
    EXPECT_EQ(hashmap_get(m, "de", &v), -2);
    EXPECT_EQ(v, nullptr);
    hashmap_destroy(m);
}

TEST(HashMap, RemovingAMissingKeyLeavesSharedBucketIntact)
{
    HashMap* m = hashmap_create(1, nullptr, nullptr);  // every key shares bucket 0
    ASSERT_NE(m, nullptr);
    int a = 1, b = 2;
    hashmap_put(m, "alpha", &a);
    hashmap_put(m, "beta", &b);
    // With a single bucket the search passes both nodes before it gives up, and it must not unlink
    // either of them on the way.
    EXPECT_EQ(hashmap_remove(m, "gamma", nullptr), -2);
    EXPECT_EQ(hashmap_remove(m, "alpha", &b), -2);  // right key, wrong value
    // Both refused removals must leave the count alone, and the lookups below confirm that the
    // chain is still whole.
    EXPECT_EQ(m->count, 2u);
    void* v;
    EXPECT_EQ(hashmap_get(m, "alpha", &v), 0);
    EXPECT_EQ(v, &a);
    EXPECT_EQ(hashmap_get(m, "beta", &v), 0);
    EXPECT_EQ(v, &b);
    hashmap_destroy(m);
}

TEST(HashMap, CreateArgumentsAndDestroyFreesEveryNode)
{
    EXPECT_EQ(hashmap_create(0, nullptr, nullptr), nullptr);
    // The allocator and the release function come as a pair: both null is accepted elsewhere, but
    // one without the other is refused.
    EXPECT_EQ(hashmap_create(4, CountingAlloc, nullptr), nullptr);
    // Reset before the create call, because the map and its bucket array already go through the
    // counting hooks.
    g_allocs = g_frees = 0;
    HashMap* m = hashmap_create(16, CountingAlloc, CountingFree);
    ASSERT_NE(m, nullptr);
    static const char* keys[] = {"k1", "k2", "k3", "k4", "k5"};
    // Five puts account for five of the seven allocations, so a key gets no separate allocation of
    // its own.
    for (const char* k : keys) {
        ASSERT_EQ(hashmap_put(m, k, nullptr), 0);
    }
    hashmap_destroy(m);
    EXPECT_EQ(g_allocs, 7);  // map, buckets, five nodes
    EXPECT_EQ(g_frees, g_allocs);
    // The hooks stay installed for later maps; put the system pair back.
    HashMap* restore = hashmap_create(1, malloc, free);
    // This map exists just for the effect its creation has on the hooks, so it is destroyed at
    // once while still empty.
    hashmap_destroy(restore);
}
