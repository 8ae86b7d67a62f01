// AES-128-CBC of the cloud media encryptor against the openssl command
// line, and its padding checks against blocks made by the SDK's other AES
// code (mbedtls).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "aes_inf.h"
#include "cloud_encryptor.h"
#include "command_output.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {'k', 'e', 'y', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'};
const uint8_t kIv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Writes two lower-case digits per byte, high nibble first, so 'k' (0x6B) becomes "6b". The
// openssl command line takes -K and -iv in this form, which gives both sides the same key and IV
// bytes.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(CloudAes, CipherTextEqualsOpenssl) {
  char tmpl[] = "/tmp/caesXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The lengths sit around the block edge: 0 gives one block of padding alone, 16 gains a whole
  // extra block (32), 17 also ends at 32, and 1000 becomes 1008.
  for (uint32_t len : {0u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(len);
    Bytes plain(len);
    for (uint32_t i = 0; i < len; i++) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl opens it.
    std::ofstream(dir + "/p", std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), len);
    int st = 0;
    const std::string err = command_output("openssl enc -aes-128-cbc -K " + Hex(kKey, 16) + " -iv " + Hex(kIv, 16) +
                                               " -in '" + dir + "/p' -out '" + dir + "/c' 2>&1",
                                           &st);
    ASSERT_EQ(st, 0) << "openssl is needed (package openssl): " << err;
    std::ifstream in(dir + "/c", std::ios::binary);
    const Bytes want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Padding adds 1 to 16 bytes, so 16 spare bytes hold the longest result.
    Bytes out(len + 16);
    uint32_t out_len = 0;
    uint8_t iv[16];
    // The call gets a copy of the IV, so the comparison after it can tell whether the function
    // wrote to it.
    memcpy(iv, kIv, 16);
    const uint8_t* src = len > 0 ? plain.data() : kIv;  // any valid pointer for 0 bytes
    ASSERT_EQ(OpensslAES_CBC128_encrypt(src, len, out.data(), &out_len, kKey, iv), 0);
    EXPECT_EQ(memcmp(iv, kIv, 16), 0) << "the caller's IV changed";
    EXPECT_EQ(out_len, (len / 16 + 1) * 16);
    out.resize(out_len);
    EXPECT_EQ(out, want);
    Bytes back(out_len);
    uint32_t back_len = 0;
    ASSERT_EQ(OpensslAES_CBC128_decrypt(out.data(), out_len, back.data(), &back_len, kKey, kIv), 0);
    back.resize(back_len);
    EXPECT_EQ(back, plain);
  }
  std::filesystem::remove_all(dir);
}

TEST(CloudAes, DecryptRefusesWhatIsNotPkcs7) {
  struct Case {
    const char* name;
    Bytes tail;  // the last plain bytes of a two-block text
  };
  // A valid last byte is 1 to 16 and is repeated that many times. 0x00 and 0x11 are just outside
  // that range, 0x21 exceeds even the 32-byte text, and in the third case the last byte asks for
  // three 0x03 bytes but finds 0x02 first.
  const Case cases[] = {
      {"pad 0", {0x00}},
      {"pad 17", {0x11}},
      {"pad bytes differ", {0x02, 0x03, 0x03}},
      {"pad 33, past the length", {0x21}},
  };
  for (const Case& c : cases) {
    Bytes plain(32, 0x41);
    std::copy(c.tail.begin(), c.tail.end(), plain.end() - c.tail.size());
    Bytes cipher(32);
    uint8_t iv[16];
    memcpy(iv, kIv, 16);
    // The raw encoder adds no padding of its own: 32 bytes in, 32 bytes out. The decryptor
    // therefore meets the bad tail exactly as built.
    ASSERT_EQ(aes128_cbc_encode_raw(plain.data(), 32, kKey, iv, cipher.data()), 0);
    Bytes out(32);
    // An arbitrary marker: a refused text must leave the caller's length as it was.
    uint32_t out_len = 12345;
    EXPECT_EQ(OpensslAES_CBC128_decrypt(cipher.data(), 32, out.data(), &out_len, kKey, kIv), -1) << c.name;
    EXPECT_EQ(out_len, 12345u) << c.name;
  }
  // 40 bytes are two and a half blocks. Bad lengths and bad padding give -1, while missing
  // pointers give -2.
  Bytes cipher(40, 1), out(48);
  uint32_t out_len = 0;
  EXPECT_EQ(OpensslAES_CBC128_decrypt(cipher.data(), 40, out.data(), &out_len, kKey, kIv), -1) << "not whole blocks";
  EXPECT_EQ(OpensslAES_CBC128_decrypt(cipher.data(), 0, out.data(), &out_len, kKey, kIv), -1) << "empty";
  EXPECT_EQ(OpensslAES_CBC128_decrypt(nullptr, 16, out.data(), &out_len, kKey, kIv), -2);
  EXPECT_EQ(OpensslAES_CBC128_encrypt(cipher.data(), 16, out.data(), &out_len, nullptr, kIv), -2);
  EXPECT_EQ(OpensslAES_CBC128_encrypt(cipher.data(), 16, out.data(), nullptr, kKey, kIv), -2);
}

TEST(CloudAes, PackagerPacksNothing) {
  int ctx = 0;
  cloud_packager_t* p = GetPackagerInstance(&ctx, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Pack(nullptr, nullptr), -3);
  // The later arguments are ignored: the same instance comes back with the first call's ctx and
  // value. A test in this program that fetched the instance earlier would change what is seen
  // here.
  cloud_packager_t* again = GetPackagerInstance(nullptr, 9);
  EXPECT_EQ(again, p);
  EXPECT_EQ(again->ctx, &ctx);
  EXPECT_EQ(again->value, 5);
}

}  // namespace
