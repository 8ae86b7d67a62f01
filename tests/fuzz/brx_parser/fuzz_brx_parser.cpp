// Fuzz target of the board's media parser library: the input is the whole
// file, opened as a descriptor window; every packet is read into two
// buffers whose split comes from the packet's own length, then a seek.
#include "brx_parser/BrxParser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemFile file(data, size);
  // "/proc/self/fd/N": the descriptor number.
  const std::string fd = file.path().substr(file.path().rfind('/') + 1);
  std::string uri = "fd://" + fd + "?offset=0&length=" + std::to_string(size);
  BrxDataSource src{};
  src.uri = uri.data();
  BrxParser* p = nullptr;
  BrxStream* s = nullptr;
  if (BrxParserPrepare(&src, 1, nullptr, nullptr, &p, &s, nullptr, nullptr) >= 0) {
    BrxMediaInfoT info;
    p->ops->getMediaInfo(p, &info);
    BrxPacket pkt{};
    for (int n = 0; n < 100000 && p->ops->prefetch(p, &pkt) == 0; ++n) {
      std::vector<uint8_t> a(static_cast<size_t>(pkt.nLength / 2)), b(static_cast<size_t>(pkt.nLength - pkt.nLength / 2));
      pkt.pData0 = a.data();
      pkt.nData0Len = static_cast<int32_t>(a.size());
      pkt.pData1 = b.data();
      pkt.nData1Len = static_cast<int32_t>(b.size());
      if (p->ops->read(p, &pkt) != 0) break;
    }
    p->ops->seek(p, 1000000, 0);
    p->ops->control(p, BRX_CONTROL_GET_STATUS, nullptr);
  }
  if (p != nullptr) p->ops->close(p);
  if (s != nullptr) s->ops->close(s);
  return 0;
}
