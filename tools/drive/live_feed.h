// The ipc_sdk driver's live side (--live): media user 1 of the media
// recorder (the capture service on the simulated camera and microphone)
// feeds ring channels 0 (main), 1 (sub) and 9 (audio) for the whole run, as
// the cloud backend does; the talk-back callback writes every frame's
// fields and the host's wall time of the call (microseconds) to
// "<root>/talk.csv" and its audio, decoded to 16-bit PCM, to
// "<root>/talk.wav". Every frame appended to the ring buffer is noted in
// "<root>/feed.csv" (channel, type, size, pts, append result).
#pragma once

#include <string>

namespace drive {

// Sets up the simulated sound card under root and starts the capture
// service and the recorder user. 0, or -1 when the media system did not
// start.
int live_feed_start(const std::string& root);
// The transfer layer's talk-back callback (a talk_audio_frame_t).
void live_feed_talk(const void* frame, int source);

}  // namespace drive
