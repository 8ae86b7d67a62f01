// The test phone's media channels of one session: readers of channels 1
// and 2 that record what the device sends (phone_media.h), and the script
// steps of the media side (pausing a reader, sending talk-back audio).
// Called by the phone's main program.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace phone {

// Starts the readers of channels 1 and 2 of `handle`, recording into dir.
void media_start(int handle, const std::string& dir);
// Stops and joins the readers and prints the recording's summary line.
void media_stop();
// Notes a request's id, command and sub-command with the host's wall time
// (us) in DIR/requests.csv, just before its first byte is sent.
void media_note_request(uint32_t id, uint32_t cmd, uint32_t sub);
// Runs one media step; false when `op` is not one of them.
//   pause CH MS                      the reader of channel CH stops for MS
//   await PT N [TIMEOUT_MS]          waits until N packets of payload type
//                                    PT have arrived (default 30000 ms)
//   await-frames PT N [TIMEOUT_MS]   the same for N frames (RTP time stamps)
//   talk FILE REQ [KEY=VALUE...]     sends FILE as talk-back frames on
//                                    channel 2 at real-time pace; keys:
//     codec (133) sample (0) bits (1) channel (0) frame (320 bytes; 0
//     sends headers alone, one unless frames says how many)
//     piece=MIN-MAX (1-700 bytes a send) stamp (0, first frame's stamp)
//     step (40 ms) mark (0x12345678) announce (length in the first
//     header, the real length when 0) frames (all) seed (1) pace (1);
//                                    each frame's request id, stamp, length
//                                    and the host's wall time (us) of its
//                                    first byte go to DIR/talk_sent.csv
bool media_step(const std::string& op, std::istringstream& in, int handle);

}  // namespace phone
