// Fuzz target of the media record reader: the input is the content of an
// SD-card ".media" file or a cloud slice (24-byte headers, each followed by
// its payload). Every record handed out must lie inside the buffer, and a
// header parsed and packed again gives the same bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "media_frame_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);  // heap copy: exact bounds for ASan
  const uint8_t* base = buf.data();
  media_frame_header_t hdr;
  if (media_frame_header_parse(base, size, &hdr) == 24) {
    uint8_t again[24];
    if (media_frame_header_pack(&hdr, again, sizeof again) != 24) std::abort();
    if (std::memcmp(again, base, 24) != 0) std::abort();
  }
  for (uint32_t limit : {0u, 4096u}) {
    media_record_reader_t rd;
    media_record_reader_init(&rd, base, size);
    const uint8_t* payload = nullptr;
    uint32_t sum = 0;
    int rc;
    while ((rc = media_record_next(&rd, limit, &hdr, &payload)) == 0) {
      if (payload < base || payload + hdr.size > base + size) std::abort();
      if (limit != 0 && hdr.size > limit) std::abort();
      for (uint32_t i = 0; i < hdr.size; i += 64) sum += payload[i];
    }
    if (rc != 1 && rc != -2) std::abort();
    if (rd.pos > size) std::abort();
    (void)sum;
  }
  return 0;
}
