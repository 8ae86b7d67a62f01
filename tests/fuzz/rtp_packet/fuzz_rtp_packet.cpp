// Fuzz target of the RTP and RTCP readers that every received media packet
// meets: the demultiplexing test, the RTP decoder and sequence tracking, the
// RTCP compound walk with the NACK parser and the report dump. The input is
// one packet as it arrives.
#include <cstdint>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kavo_p2p_log_set_quiet(1);
    return true;
  }();
  (void)quiet;
  // A copy of exactly the packet's size, so reading past it is caught.
  std::vector<uint8_t> pkt(data, data + size);
  if (!kavo_p2p_is_rtcp(pkt.data(), pkt.size())) {
    const kavo_p2p_rtp_hdr* hdr = nullptr;
    kavo_p2p_rtp_ext ext{};
    const uint8_t* payload = nullptr;
    size_t len = 0;
    if (kavo_p2p_rtp_decode_ext(pkt.data(), pkt.size(), &hdr, &ext, &payload, &len) == 0) {
      kavo_p2p_rtp_session ses{};
      kavo_p2p_rtp_session_init(&ses, hdr->b1 & 0x7F, 1);
      kavo_p2p_rtp_seq_update(&ses, hdr, nullptr, 1);
      kavo_p2p_rtp_dump_rtp_hdr(hdr);
    }
  }
  size_t off = 0;
  while (off < pkt.size()) {
    kavo_p2p_rtcp_hdr hdr{};
    kavo_p2p_rtcp_payload payload{};
    uint8_t pad = 0;
    const int n = kavo_p2p_rtcp_parse_header(pkt.data() + off, pkt.size() - off, &hdr, &payload, &pad);
    if (n <= 0) break;
    if (hdr.pt == KAVO_P2P_RTCP_RTPFB && hdr.count == 1) {
      std::vector<uint16_t> lost;
      kavo_p2p_rtcp_parse_nack(payload.data, payload.length, nullptr, nullptr, &lost);
    } else if (hdr.pt == KAVO_P2P_RTCP_SR || hdr.pt == KAVO_P2P_RTCP_RR) {
      kavo_p2p_rtcp_dump_report(&hdr, payload.data, payload.length);
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}
