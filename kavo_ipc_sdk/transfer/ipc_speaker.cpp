// The speaker task: reads the talk-back frames of the session that owns the
// speaker from its channel 2, keeps those of the current talk-back request
// that do not run ahead of real time, and hands each to the application's
// talk-back callback.
#include <pthread.h>

#include <cstring>

#include "kavo_p2p_rtc.h"
#include "transfer_state.h"
#include "uni_log.h"

namespace transfer {
namespace {

constexpr uint32_t kSpeakerHeader = 32;
constexpr uint32_t kAudioMax = 16384;
constexpr uint32_t kAheadMs = 5000;

struct SpeakerHeader {
    uint32_t mark, req_id, codec, sample, bits, channel, stamp, len;
};

SpeakerHeader parse(const uint8_t* p)
{
    return {get_u32(p), get_u32(p + 4), get_u32(p + 8), get_u32(p + 12), get_u32(p + 16), get_u32(p + 20), get_u32(p + 24),
            get_u32(p + 28)};
}

talk_audio_frame_t frame_of(const SpeakerHeader& h, const uint8_t* data)
{
    static const uint32_t rates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
    talk_audio_frame_t f{};
    if (h.codec >= 128 && h.codec <= 137) {
        f.codec = h.codec - 28;
    } else {
        PR_WARN("un likely[%d]", h.codec);
        f.codec = 101;
    }
    if (h.sample < sizeof rates / sizeof rates[0]) {
        f.sample_rate = rates[h.sample];
    } else {
        PR_WARN("not support type[%d]", h.sample);
    }
    if (h.bits == 0 || h.bits == 1) {
        f.bits = h.bits ? 16 : 8;
    } else {
        PR_WARN("not support type[%d]", h.bits);
        f.bits = 16;
    }
    if (h.channel == 0 || h.channel == 1) f.channels = h.channel;
    else PR_WARN("not support type[%d]", h.channel);
    f.data = data;
    f.length = h.len;
    return f;
}

void speaker_off(Speaker& sp)
{
    sp.started = false;
    sp.owner = -1;
}

// True when the frame runs more than 5 s ahead of real time, counted from
// the first frame of this talk-back.
bool __p2p_speak_overdue(Speaker& sp, const SpeakerHeader& h, int owner, uint32_t spk_codec)
{
    const uint32_t now = wall_ms();
    if (sp.frames == 0) {
        sp.first_stamp = h.stamp;
        sp.first_wall = now;
        sp.frames = 1;
        PR_NOTICE("session[%d] recv speaker codec[%d][%d] cnt[%d] len[%d]", owner, h.codec, spk_codec, 1, h.len);
        log_add_num(35, owner);
        return false;
    }
    const uint32_t ahead = h.stamp - sp.first_stamp;
    const uint32_t real = now - sp.first_wall + kAheadMs;
    if (ahead > real) {
        PR_WARN("session[%d] speak data overdua time[%u~%u] time[%u~%u]", owner, sp.first_stamp, h.stamp,
                sp.first_wall, now);
        return true;
    }
    const uint32_t n = ++sp.frames;
    if (n % 100 == 1) {
        PR_NOTICE("session[%d] recv speaker codec[%d][%d] cnt[%d] len[%d]", owner, h.codec, spk_codec, n, h.len);
        log_add_num(35, owner);
    }
    return false;
}

}  // namespace

void speaker_thread()
{
    pthread_setname_np(pthread_self(), "p2p_speaker");
    Module& m = module();
    Speaker& sp = m.speaker;
    std::vector<uint8_t> audio(kAudioMax);
    uint8_t head[kSpeakerHeader];
    uint32_t have = 0;
    bool in_header = true;
    SpeakerHeader h{};
    auto restart = [&] {
        in_header = true;
        have = 0;
    };
    while (m.speaker_run == 1) {
        // Stopped, and not inside a frame: nothing to read. The owner is
        // left to the command thread, whose next start sets it (clearing
        // it here could undo a start that came in between).
        if (in_header && have == 0 && !sp.started) {
            sleep_ms(300);
            continue;
        }
        const int owner = sp.owner;
        if (owner < 0 || sp.kind != 1) {
            restart();
            sleep_ms(300);
            continue;
        }
        uint8_t* dst = in_header ? head + have : audio.data() + have;
        int len = static_cast<int>((in_header ? kSpeakerHeader : h.len) - have);
        const int rc = len > 0 ? env().rtc_recv(owner, 2, dst, &len, 200) : 0;
        if (rc == KAVO_P2P_RTC_ETIMEOUT) continue;
        if (rc <= -11 && rc >= -14) {
            // The owner's session is ending: its command thread stops the
            // speaker (and tells the application); until then the task
            // waits for a new header.
            PR_NOTICE(" session closed[%d] exit speaker task pthreadId[%d]", owner, 0);
            restart();
            sleep_ms(300);
            continue;
        }
        if (rc < 0) {
            PR_ERR(" read data failed ret[%d] session[%d] wholeData[%d]readsize[%d]tmpsize[%d]curRead[%d]", rc, owner,
                   h.len, have, len, 0);
            continue;
        }
        have += static_cast<uint32_t>(len);
        if (in_header) {
            if (have < kSpeakerHeader) continue;
            h = parse(head);
            if (h.mark != kMark) {
                PR_ERR("session[%d],data error pthreadId[%d]", owner, 0);
                speaker_off(sp);
                restart();
                continue;
            }
            // The announced length is checked before a byte of it is read.
            if (h.len > kAudioMax) {
                PR_ERR("app send speaker data size error[%d]", h.len);
                speaker_off(sp);
                restart();
                continue;
            }
            in_header = false;
            have = 0;
            if (h.len > 0) continue;
        }
        if (have < h.len) continue;
        const transfer_recv_audio_cb_t cb = __recv_audio_cb;
        if (cb && h.req_id == sp.req_id && sp.started && !__p2p_speak_overdue(sp, h, owner, m.spk_codec)) {
            const talk_audio_frame_t f = frame_of(h, audio.data());
            cb(&f, 1);
        }
        restart();
    }
}

}  // namespace transfer
