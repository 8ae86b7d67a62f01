// Media frame record of the RTC API: what the camera cloud services push to
// a WebRTC session (video and audio) and what they receive from it (audio).
// Shared by the session API, the frame lists and the packetizer.
#pragma once

#include <cstdint>

enum {
    KAVO_P2P_RTC_FRAME_AUDIO = 0,
    KAVO_P2P_RTC_FRAME_VIDEO = 1,
    KAVO_P2P_RTC_FRAME_VIDEO_KEY = 2,
};

struct kavo_p2p_rtc_frame_t {
    uint8_t *data;       // frame bytes (push) or receive buffer (receive)
    uint32_t size;       // receive buffer capacity (receive only)
    uint32_t length;     // bytes in the frame; on receive, bytes copied
    uint64_t pts;        // push: presentation time in microseconds
    uint64_t timestamp;  // push: the caller's time stamp, carried along
    int32_t type;        // KAVO_P2P_RTC_FRAME_*
};
