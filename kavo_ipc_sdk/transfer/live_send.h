// The per-codec senders of a session slot: they cut a frame into RTP
// packets, put the media header of channels 1 and 2 in front of each and
// send it. Called by the session's send thread (live media) and by the
// playback sessions, which set the slot's pts, buffer time stamp and key
// flag first. Results: 0 sent; -1 the transport failed (or a G.711 / AAC
// packer did); -2 bad arguments, a frame too large or one that cannot be
// parsed; other negatives from the packers.
#pragma once

#include <cstdint>

namespace transfer {

constexpr uint32_t kExtHeaderVideo = 28;  // without the info block
constexpr uint32_t kExtHeaderFull = 36;   // with it
constexpr int kMaxWaiting = 131072;       // bytes let wait in a channel

// Fills the header of the slot's next video (audio = false) or audio
// packet; *len is 28 or 36. The RTP length (last word) is left 0.
void __p2p_ext_protocol_pack(uint32_t slot, bool audio, uint8_t* out, uint32_t* len);
int __p2p_pack_h264_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t slot);
int __p2p_pack_h265_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t slot);
int __p2p_pack_aac_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t slot);
int __p2p_pack_g711_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t codec, uint32_t slot);
// Sends the packet prepared in the slot's video (1) or audio (2) buffer;
// `len` counts header and RTP packet.
int __p2p_send_rtp_data(uint32_t slot, uint32_t channel, uint32_t len);

}  // namespace transfer
