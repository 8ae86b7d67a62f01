// Fuzz target of the SDP parser: the input is a peer's offer or answer as
// text; what was parsed is negotiated against a device's own object and the
// answer written, so the writer also meets whatever the parser kept.
#include <cstdint>
#include <string>

#include "kavo_p2p_log.h"
#include "kavo_p2p_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kavo_p2p_log_set_quiet(1);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  kavo_p2p_sdp remote{};
  kavo_p2p_sdp local{};
  kavo_p2p_sdp_init(&remote, "", "", "", nullptr, nullptr, KAVO_P2P_SDP_ROLE_PASSIVE);
  kavo_p2p_sdp_init(&local, "4711", "device01", "sha-256 00:11", "dEvU", "devicepassword", KAVO_P2P_SDP_ROLE_ACTIVE);
  kavo_p2p_sdp_add_audio_codec(&local, nullptr, 0, 1, 8000, 1);
  kavo_p2p_sdp_add_video_codec(&local, "H264", 96, 2, 90000, "42e01f");
  kavo_p2p_sdp_add_rtx(&local, 97, 96, 3, 90000);
  kavo_p2p_sdp_add_app_codec(&local, "AES/KCP", 6001, 3);
  kavo_p2p_sdp_parse(&remote, text.c_str());
  kavo_p2p_sdp_negotiate(&local, &remote, (size & 1) ? "offer" : "answer");
  uint8_t key[16];
  kavo_p2p_sdp_get_aes_key(&local, key, sizeof key);
  static char buf[8192];
  kavo_p2p_sdp_write(&local, "answer", buf, sizeof buf);
  kavo_p2p_sdp_write(&remote, "offer", buf, sizeof buf);
  kavo_p2p_sdp_destroy(&local);
  kavo_p2p_sdp_destroy(&remote);
  return 0;
}
