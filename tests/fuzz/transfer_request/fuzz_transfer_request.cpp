// Fuzz target of the session command channel's reading: the input is what a
// phone sends, the 104-byte login record and then requests (20-byte header
// and payload). A header is taken only with the right mark and a payload
// that fits the 256-byte request buffer; a taken request's payload is read
// into that buffer and its reply packs to 20 bytes plus the words.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "transfer_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);  // heap copy: exact bounds for ASan
  size_t pos = 0;
  if (size >= transfer::kLoginSize) {
    (void)transfer::check_login(in.data(), "admin", "ad123456", "0123456789abcdef");
    pos = transfer::kLoginSize;
  }
  while (size - pos >= transfer::kHeaderSize) {
    uint8_t buf[transfer::kRequestBuffer];
    std::memcpy(buf, in.data() + pos, transfer::kHeaderSize);
    pos += transfer::kHeaderSize;
    const transfer::Header h = transfer::parse_header(buf);
    const transfer::HeaderCheck c = transfer::check_header(h);
    if (c == transfer::HeaderCheck::too_long) break;
    if (c == transfer::HeaderCheck::bad_mark) continue;
    if (h.len > sizeof buf - transfer::kHeaderSize) std::abort();
    if (size - pos < h.len) break;
    std::memcpy(buf + transfer::kHeaderSize, in.data() + pos, h.len);
    pos += h.len;
    std::vector<uint32_t> words(h.len / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = transfer::get_u32(buf + transfer::kHeaderSize + 4 * i);
    if (transfer::pack_reply(h, words).size() != transfer::kHeaderSize + 4 * words.size()) std::abort();
  }
  return 0;
}
