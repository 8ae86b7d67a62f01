// SDP writer (see kavo_p2p_sdp.h): the session part and one section per
// media entry, in list order, for an offer (every codec) or an answer (the
// negotiated ones). Candidates are never written: they travel apart
// (trickle ICE).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kavo_p2p_sdp.h"

namespace {

// Appends formatted lines to a fixed buffer; the first line that does not
// fit fails the whole text.
class Writer {
public:
    // Needs a size of at least 1, because even a failed first line stores a NUL at buf[0];
    // kavo_p2p_sdp_write refuses a size of 0 before it builds a Writer.
    Writer(char *buf, size_t size) : buf_(buf), size_(size) {}

    // The format is argument 2 and its values start at 3, because the implicit `this` counts as
    // argument 1. One call may carry several SDP lines; they are kept or dropped together.
    __attribute__((format(printf, 2, 3))) void line(const char *fmt, ...)
    {
        // Once a call has failed, a later and shorter one might still fit and leave a text with a
        // gap in the middle, so everything after it is skipped.
        if (failed_) {
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the text needs without its NUL, so an equal count is
        // already too long: with 10 bytes left, 9 characters fit and 10 do not. This keeps len_
        // below size_, so the subtraction cannot wrap.
        if (n < 0 || static_cast<size_t>(n) >= size_ - len_) {
            failed_ = true;
            // Cuts off the partly written text, so the buffer still ends after the last call that
            // fitted.
            buf_[len_] = '\0';
            return;
        }
        // The NUL is not counted, so the next call overwrites it and the pieces join up.
        len_ += static_cast<size_t>(n);
    }

    int result() const { return failed_ ? -1 : static_cast<int>(len_); }

private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool failed_ = false;
};

// The payload numbers of an m-line, each preceded by a blank. At most
// KAVO_P2P_SDP_MAX_CODECS entries per medium, so the text always fits.
class PayloadList {
public:
    // Adding 96 and then 97 gives " 96 97". The leading blank is why the m-line formats have no
    // space before the list.
    void add(int pt)
    {
        const int n = std::snprintf(text_ + used_, sizeof text_ - used_, " %d", pt);
        if (n > 0 && static_cast<size_t>(n) < sizeof text_ - used_) {
            used_ += static_cast<size_t>(n);
        }
    }
    const char *text() const { return text_; }

private:
    // A blank and the longest 32-bit number take 12 characters, so 16 per entry leaves room for
    // the NUL as well.
    char text_[16 * (KAVO_P2P_SDP_MAX_CODECS + 2)] = "";
    size_t used_ = 0;
};

const char *direction_text(int d)
{
    switch (d) {
    case KAVO_P2P_SDP_DIR_NONE:
        return "none";
    case KAVO_P2P_SDP_DIR_SENDONLY:
        return "sendonly";
    case KAVO_P2P_SDP_DIR_RECVONLY:
        return "recvonly";
    case KAVO_P2P_SDP_DIR_SENDRECV:
        return "sendrecv";
    default:
        return "";
    }
}

// A role that is neither active nor passive becomes actpass, which leaves the choice of DTLS role
// to the other side.
const char *setup_text(int role)
{
    if (role == KAVO_P2P_SDP_ROLE_ACTIVE) {
        return "active";
    }
    return role == KAVO_P2P_SDP_ROLE_PASSIVE ? "passive" : "actpass";
}

// The zero address and port 9 are placeholders, since ICE finds the real path. Used by every kind
// of section, and called after the m-line because SDP attributes belong to the m-line above them.
void transport_lines(Writer &w, const kavo_p2p_sdp *sdp)
{
    w.line("c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:%s\r\na=ice-pwd:%s\r\na=ice-options:trickle\r\n",
           sdp->ice_ufrag, sdp->ice_pwd);
}

// The part audio and video share. app_section does not use it: that section carries a key line in
// place of the fingerprint and setup lines, and has no direction or msid.
void rtp_common_lines(Writer &w, const kavo_p2p_sdp *sdp, const kavo_p2p_sdp_media &m, int direction,
                      const char *track)
{
    transport_lines(w, sdp);
    w.line("a=fingerprint:%s\r\na=setup:%s\r\n", sdp->fingerprint, setup_text(sdp->role));
    // Must be the same text as in the BUNDLE line, which kavo_p2p_sdp_write builds from the same
    // field.
    w.line("a=mid:%s\r\n", m.mid);
    w.line("a=%s\r\n", direction_text(direction));
    w.line("a=msid:%s %s\r\n", sdp->stream_id, track);
    w.line("a=rtcp-mux\r\n");
}

// The payload list and the rtpmap lines are taken from the same source, the whole codec list or
// the negotiated entry, so each number in the m-line gets its mapping.
void audio_section(Writer &w, const kavo_p2p_sdp *sdp, const kavo_p2p_sdp_media &m, bool offer)
{
    PayloadList list;
    if (offer) {
        for (const auto &c : sdp->audio.codecs) {
            list.add(c.pt);
        }
    } else {
        list.add(sdp->audio.negotiated.pt);
    }
    w.line("m=%s 9 %s%s\r\n", "audio", "UDP/TLS/RTP/SAVPF", list.text());
    rtp_common_lines(w, sdp, m, sdp->audio.direction, sdp->audio.track_id);
    if (offer) {
        for (const auto &c : sdp->audio.codecs) {
            w.line("a=rtpmap:%d %s/%d\r\n", c.pt, c.name, c.clock);
        }
    } else {
        const auto &c = sdp->audio.negotiated;
        w.line("a=rtpmap:%d %s/%d\r\n", c.pt, c.name, c.clock);
    }
    // The SSRC comes from `negotiated` in an offer too, so it has to be set before any codec has
    // been agreed.
    w.line("a=ssrc:%u cname:%s\r\n", sdp->audio.negotiated.ssrc, sdp->cname);
}

// For primary codecs only; RTX entries get their own rtpmap and apt lines in video_section.
void video_codec_lines(Writer &w, const kavo_p2p_sdp_video_codec &c)
{
    w.line("a=rtpmap:%d %s/%d\r\n", c.pt, c.name, c.clock);
    w.line("a=rtcp-fb:%d ccm fir\r\n", c.pt);
    w.line("a=rtcp-fb:%d nack\r\n", c.pt);
    w.line("a=rtcp-fb:%d nack pli\r\n", c.pt);
    w.line("a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s\r\n", c.pt,
           c.profile_level_id);
}

void video_section(Writer &w, const kavo_p2p_sdp *sdp, const kavo_p2p_sdp_media &m, bool offer)
{
    const kavo_p2p_sdp_video &v = sdp->video;
    // Decides on the SSRC lines of offers and answers alike, and on the RTX mapping of an answer;
    // an offer lists its RTX codecs whatever the state.
    const bool rtx = v.rtx_state == KAVO_P2P_SDP_RTX_IN_USE;
    PayloadList list;
    if (offer) {
        for (const auto &c : v.codecs) {
            list.add(c.pt);
        }
    } else {
        list.add(v.negotiated.pt);
        if (v.rtx_pt != -1) {
            list.add(v.rtx_pt);
        }
    }
    w.line("m=%s 9 %s%s\r\n", "video", "UDP/TLS/RTP/SAVPF", list.text());
    rtp_common_lines(w, sdp, m, v.direction, v.track_id);
    if (offer) {
        // Two passes put the primary codecs before the RTX entries that refer to them; the m-line
        // above keeps the order of the codec list.
        for (const auto &c : v.codecs) {
            if (!kavo_p2p_sdp_is_rtx(c)) {
                video_codec_lines(w, c);
            }
        }
        for (const auto &c : v.codecs) {
            if (kavo_p2p_sdp_is_rtx(c)) {
                // apt names the payload being retransmitted: RTX payload 97 for codec 96 gives
                // "a=fmtp:97 apt=96".
                w.line("a=rtpmap:%d rtx/%d\r\na=fmtp:%d apt=%d\r\n", c.pt, c.clock, c.pt, c.apt);
            }
        }
    } else {
        video_codec_lines(w, v.negotiated);
        if (rtx) {
            // Here apt is the negotiated payload itself, since an answer has a single primary
            // codec.
            w.line("a=rtpmap:%d rtx/%d\r\na=fmtp:%d apt=%d\r\n", v.rtx_pt, v.rtx_clock, v.rtx_pt, v.negotiated.pt);
        }
    }
    if (rtx) {
        // In a FID group the primary SSRC comes first and its retransmission SSRC second. Both get
        // the same cname, which marks them as one source.
        w.line("a=ssrc-group:FID %u %u\r\na=ssrc:%u cname:%s\r\na=ssrc:%u cname:%s\r\n", v.negotiated.ssrc,
               v.rtx_ssrc, v.negotiated.ssrc, sdp->cname, v.rtx_ssrc, sdp->cname);
    } else {
        w.line("a=ssrc:%u cname:%s\r\n", v.negotiated.ssrc, sdp->cname);
    }
}

// Entries of type "kavo" in the media list end up here, but their m-line says "application". The
// rtpmap lines put a blank and the codec's value where audio and video put a slash and the clock.
void app_section(Writer &w, const kavo_p2p_sdp *sdp, const kavo_p2p_sdp_media &m, bool offer)
{
    PayloadList list;
    if (offer) {
        for (const auto &c : sdp->app.codecs) {
            list.add(c.pt);
        }
    } else {
        list.add(sdp->app.negotiated.pt);
    }
    w.line("m=%s 9 %s%s\r\n", "application", "kavo", list.text());
    transport_lines(w, sdp);
    w.line("a=aes-key:%s\r\n", sdp->aes_key);
    w.line("a=mid:%s\r\n", m.mid);
    if (offer) {
        for (const auto &c : sdp->app.codecs) {
            w.line("a=rtpmap:%d %s %d\r\n", c.pt, c.name, c.value);
        }
    } else {
        const auto &c = sdp->app.negotiated;
        w.line("a=rtpmap:%d %s %d\r\n", c.pt, c.name, c.value);
    }
    w.line("a=ssrc:%u cname:%s\r\n", sdp->video.negotiated.ssrc, sdp->cname);
}

} // namespace

// Returns the text length without its NUL, or -1 for a null argument, a size of 0, too many mid
// characters or a buffer that is too small.
int kavo_p2p_sdp_write(const kavo_p2p_sdp *sdp, const char *type, char *buf, size_t size)
{
    if (!sdp || !type || !buf || size == 0) {
        return -1;
    }
    // Any type other than exactly "answer" is written as an offer.
    const bool offer = std::strcmp(type, "answer") != 0;
    char mids[64] = "";
    size_t used = 0;
    // The mids are gathered first because the BUNDLE line stands above the sections. Mids "0", "1"
    // and "2" give " 0 1 2" with `used` at 6.
    for (const auto &m : sdp->media) {
        // The extra 1 stands for the leading blank when `used` advances and for the NUL in the
        // copy; the next mid's blank then overwrites that NUL.
        const size_t n = std::strlen(m.mid) + 1;
        if (used + n >= sizeof mids) {
            return -1;
        }
        mids[used] = ' ';
        std::memcpy(mids + used + 1, m.mid, n);  // copies the NUL too
        used += n;
    }
    // The failures above leave buf untouched; from here on a failure leaves the leading lines that
    // did fit.
    Writer w(buf, size);
    w.line("v=0\r\no=- %lu 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE%s\r\na=msid-semantic: WMS %s\r\n",
           static_cast<unsigned long>(std::time(nullptr)), mids, sdp->stream_id);
    for (const auto &m : sdp->media) {
        if (std::strcmp(m.type, "audio") == 0) {
            audio_section(w, sdp, m, offer);
        } else if (std::strcmp(m.type, "video") == 0) {
            video_section(w, sdp, m, offer);
        } else if (std::strcmp(m.type, "kavo") == 0) {
            app_section(w, sdp, m, offer);
        }
    }
    return w.result();
}
