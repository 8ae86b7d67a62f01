// Fuzz target of what a WebRTC viewer sends the device's media core: the
// first input byte picks the road, the rest is the packet. 0: the raw
// datagram into the demultiplexer (DTLS records, RTP and RTCP that fail
// authentication); 1: an RTP packet, 2: a compound RTCP packet, each first
// SRTP-protected with the viewer's keys so that the content reaches the
// audio receive path, the RTCP walk and the NACK handling. A key frame has
// been sent before, so NACKs find packets to retransmit.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_rtc_media.h"

using namespace kavo_rtc;

namespace {

struct Pair {
    uint64_t clock = 100000;
    Media dev, view;
    Pair()
    {
        for (Media *m : {&dev, &view}) {
            media_init(*m, 600);
            m->now = [this] { return clock; };
            m->send = [](const uint8_t *, size_t n) { return static_cast<int>(n); };
            m->rtx = true;
        }
        dev.audio_ssrc = 11, dev.video_ssrc = 12, dev.rtx_ssrc = 13;
        view.audio_ssrc = 21, view.video_ssrc = 22, view.rtx_ssrc = 23;
        dev.remote_audio_ssrc = 21;
        uint8_t km[60];
        for (int i = 0; i < 60; ++i) km[i] = static_cast<uint8_t>(i * 5 + 3);
        srtp_setup(dev, km, true);
        srtp_setup(view, km, false);
        std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65};
        idr.resize(2600, 0x11);
        kavo_p2p_rtc_frame_t f{idr.data(), 0, static_cast<uint32_t>(idr.size()), 0, 0, KAVO_P2P_RTC_FRAME_VIDEO_KEY};
        media_push(dev, &f);
        media_step(dev, nullptr);
        clock += 30;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        kavo_p2p_log_set_quiet(1);
        srtp_init();
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 1400) return 0;
    Pair p;
    const uint8_t road = data[0] % 3;
    std::vector<uint8_t> pkt(data + 1, data + size);
    if (road != 0) {
        if (pkt.size() < 12) pkt.resize(12);
        pkt[0] = static_cast<uint8_t>(0x80 | (pkt[0] & 0x3F));
        const uint32_t ssrc = 21;
        const size_t at = road == 1 ? 8 : 4;
        for (int i = 0; i < 4; ++i) pkt[at + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        if (road == 2) pkt[1] = static_cast<uint8_t>(200 + pkt[1] % 8);
        else pkt[1] &= 0x7F;
        int len = static_cast<int>(pkt.size());
        pkt.resize(pkt.size() + SRTP_MAX_TRAILER_LEN + 4);
        if ((road == 1 ? srtp_protect(p.view.srtp_out, pkt.data(), &len)
                       : srtp_protect_rtcp(p.view.srtp_out, pkt.data(), &len)) != srtp_err_status_ok) {
            return 0;
        }
        pkt.resize(static_cast<size_t>(len));
    }
    media_demux(p.dev, pkt.data(), pkt.size());
    media_step(p.dev, nullptr);
    uint8_t rx[64];
    kavo_p2p_rtc_frame_t f{rx, sizeof rx, 0, 0, 0, -1};
    while (media_recv(p.dev, &f) > 0) {
    }
    return 0;
}
