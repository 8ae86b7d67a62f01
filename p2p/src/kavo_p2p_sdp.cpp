// SDP object and negotiation (see kavo_p2p_sdp.h): initialisation, the
// media, codec and candidate lists, the session key, and the offer/answer
// negotiation.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_sdp.h"

namespace {

// Keeps the description of one side of a call and matches two of them into agreed codecs. An
// object is initialised first, then filled through the add, update and set functions, either by
// the application or by the parser. Negotiation compares the local and remote codec lists and
// writes the outcome into the negotiated and rtx fields of both objects. Text goes into fixed-size
// fields through one copy routine that stores a string whole or not at all.
constexpr const char *kFile = "p2p/src/kavo_p2p_sdp.cpp";

const kavo_p2p_sdp_audio_codec default_audio_rtpmaps[] = {{"PCMU", 0, 0, 8000, 1}};

// N is deduced from the array, so the limit follows the field's declared size. A null source fails
// and leaves the field unchanged.
template <size_t N> int copy_field(char (&dst)[N], const char *src)
{
    if (!src) {
        return -1;
    }
    return kavo_p2p_sdp_copy_text(dst, N, src, std::strlen(src));
}

// Requiring a leading digit shuts out the blanks and signs strtoll would accept, and the end check
// shuts out trailing text: "8000" passes, while "", "-1" and "8000x" fail. On failure *out keeps
// its value.
int parse_int(const char *text, int *out)
{
    if (!text || *text < '0' || *text > '9') {
        return -1;
    }
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0x7FFFFFFF) {
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

bool same_name(const char *a, const char *b) { return kavo_p2p_misc_strncasecmp(a, b, 32) == 0; }

// The outer loop runs over the local list, so local order decides: with local A, B and remote B, A
// the result is A. Without a match both negotiated entries stay as they were.
void negotiate_audio(kavo_p2p_sdp *local, kavo_p2p_sdp *remote)
{
    for (const auto &l : local->audio.codecs) {
        for (const auto &r : remote->audio.codecs) {
            if (same_name(l.name, r.name) && l.clock == r.clock && l.channels == r.channels) {
                kavo_p2p_sdp_audio_codec &ln = local->audio.negotiated;
                std::memcpy(ln.name, l.name, sizeof ln.name);
                // Both sides take the remote's payload number, so they agree even when the local
                // list numbers the codec differently.
                ln.pt = r.pt;
                ln.ssrc = l.ssrc;
                ln.clock = l.clock;
                ln.channels = l.channels;
                kavo_p2p_sdp_audio_codec &rn = remote->audio.negotiated;
                std::memcpy(rn.name, r.name, sizeof rn.name);
                // The remote SSRC is deliberately not copied from the list entry: the parser
                // stores announced SSRCs straight into negotiated.ssrc, and copying r.ssrc would
                // overwrite them with zero.
                rn.pt = r.pt;
                rn.clock = r.clock;
                rn.channels = r.channels;
                return;
            }
        }
    }
}

// Picks by local order like the audio case and returns whether anything matched. The profile level
// is not compared; each side keeps its own text.
bool negotiate_video_codec(kavo_p2p_sdp *local, kavo_p2p_sdp *remote)
{
    for (const auto &l : local->video.codecs) {
        // Retransmission entries share the list with real codecs and must not be chosen as the
        // video codec itself.
        if (kavo_p2p_sdp_is_rtx(l)) {
            continue;
        }
        for (const auto &r : remote->video.codecs) {
            if (kavo_p2p_sdp_is_rtx(r) || !same_name(l.name, r.name) || l.clock != r.clock) {
                continue;
            }
            kavo_p2p_sdp_video_codec &ln = local->video.negotiated;
            std::memcpy(ln.name, l.name, sizeof ln.name);
            ln.pt = r.pt;
            ln.apt = -1;
            ln.ssrc = l.ssrc;
            ln.clock = l.clock;
            std::memcpy(ln.profile_level_id, l.profile_level_id, sizeof ln.profile_level_id);
            kavo_p2p_sdp_video_codec &rn = remote->video.negotiated;
            std::memcpy(rn.name, r.name, sizeof rn.name);
            rn.pt = r.pt;
            rn.apt = -1;
            rn.clock = r.clock;
            std::memcpy(rn.profile_level_id, r.profile_level_id, sizeof rn.profile_level_id);
            return true;
        }
    }
    return false;
}

// Needs remote->video.negotiated.pt, so it may run only after a video match. Retransmission is
// turned on when both sides list an rtx entry; otherwise the rtx fields keep their earlier values.
void negotiate_rtx(kavo_p2p_sdp *local, kavo_p2p_sdp *remote)
{
    const kavo_p2p_sdp_video_codec *remote_rtx = nullptr;
    for (const auto &r : remote->video.codecs) {
        // The remote entry has to protect the chosen codec: with video on 96, an rtx entry 97
        // counts only if its apt is 96.
        if (kavo_p2p_sdp_is_rtx(r) && r.apt == remote->video.negotiated.pt) {
            remote_rtx = &r;
            break;
        }
    }
    const kavo_p2p_sdp_video_codec *local_rtx = nullptr;
    for (const auto &l : local->video.codecs) {
        // The first local rtx entry is taken without looking at its apt, because the payload
        // number used is the remote's.
        if (kavo_p2p_sdp_is_rtx(l)) {
            local_rtx = &l;
            break;
        }
    }
    if (!remote_rtx || !local_rtx) {
        return;
    }
    remote->video.rtx_state = KAVO_P2P_SDP_RTX_IN_USE;
    remote->video.rtx_pt = remote_rtx->pt;
    // Entries created by the parser carry SSRC 0. Keeping the old value then preserves the one
    // read from the ssrc or ssrc-group lines.
    if (remote_rtx->ssrc) {
        remote->video.rtx_ssrc = remote_rtx->ssrc;
    }
    local->video.rtx_ssrc = local_rtx->ssrc;
    local->video.rtx_clock = local_rtx->clock;
    local->video.rtx_state = remote->video.rtx_state;
    local->video.rtx_pt = remote->video.rtx_pt;
}

} // namespace

// Takes an explicit length, so src need not be terminated. A field of size 8 holds at most 7
// characters, as the terminator needs the last byte; longer text fails with dst unchanged.
int kavo_p2p_sdp_copy_text(char *dst, size_t size, const char *src, size_t len)
{
    if (!dst || !src || len >= size) {
        return -1;
    }
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return 0;
}

// Resets the whole object, lists included. A text that is too long leaves its field empty and the
// call still returns 0.
int kavo_p2p_sdp_init(kavo_p2p_sdp *sdp, const char *stream_id, const char *cname, const char *fingerprint,
                      const char *ice_ufrag, const char *ice_pwd, int role)
{
    if (!sdp) {
        return -1;
    }
    *sdp = kavo_p2p_sdp{};
    if (stream_id) {
        copy_field(sdp->stream_id, stream_id);
    }
    if (cname) {
        copy_field(sdp->cname, cname);
    }
    if (fingerprint) {
        copy_field(sdp->fingerprint, fingerprint);
    }
    // The ICE user fragment and password are useful only together, so one without the other is
    // ignored.
    if (ice_ufrag && ice_pwd) {
        copy_field(sdp->ice_ufrag, ice_ufrag);
        copy_field(sdp->ice_pwd, ice_pwd);
    }
    sdp->role = role;
    kavo_p2p_misc_random_string(sdp->audio.track_id, 32);
    kavo_p2p_misc_random_string(sdp->video.track_id, 32);
    sdp->audio.direction = KAVO_P2P_SDP_DIR_SENDRECV;
    sdp->video.direction = KAVO_P2P_SDP_DIR_SENDONLY;
    sdp->video.rtx_state = KAVO_P2P_SDP_RTX_NONE;
    // -1 stands for no payload type, since 0 is a valid one (PCMU).
    sdp->audio.second_pt = -1;
    sdp->video.rtx_pt = -1;
    sdp->initialised = 1;
    return 0;
}

// Empties the lists and clears the initialised mark. The other fields keep their contents until
// the next init.
void kavo_p2p_sdp_destroy(kavo_p2p_sdp *sdp)
{
    if (!sdp) {
        return;
    }
    sdp->candidates = {};
    sdp->media = {};
    sdp->audio.codecs = {};
    sdp->video.codecs = {};
    sdp->app.codecs = {};
    sdp->initialised = 0;
}

// Appends without looking for an existing entry of the same mid. An over-long mid or type adds
// nothing.
int kavo_p2p_sdp_add_media(kavo_p2p_sdp *sdp, const char *mid, const char *type)
{
    if (!sdp || !mid || !type || sdp->media.size() >= KAVO_P2P_SDP_MAX_MEDIA) {
        return -1;
    }
    kavo_p2p_sdp_media m{};
    if (copy_field(m.mid, mid) != 0 || copy_field(m.type, type) != 0) {
        return -1;
    }
    sdp->media.push_back(m);
    return 0;
}

// Changes each entry with this mid. An unknown mid, or a type that does not fit, changes nothing
// and still returns 0.
int kavo_p2p_sdp_set_media_type(kavo_p2p_sdp *sdp, const char *mid, const char *type)
{
    if (!sdp || !mid || !type) {
        return -1;
    }
    for (auto &m : sdp->media) {
        if (std::strcmp(m.mid, mid) == 0) {
            copy_field(m.type, type);
        }
    }
    return 0;
}

// Accepts payload type 0 only. A null name takes the built-in PCMU entry at 8000 Hz mono and
// ignores clock and channels; the parser uses that form.
int kavo_p2p_sdp_add_audio_codec(kavo_p2p_sdp *sdp, const char *name, int pt, uint32_t ssrc, int clock, int channels)
{
    if (!sdp || pt != 0 || sdp->audio.codecs.size() >= KAVO_P2P_SDP_MAX_CODECS) {
        return -1;
    }
    kavo_p2p_sdp_audio_codec c = default_audio_rtpmaps[0];
    c.ssrc = ssrc;
    if (name) {
        if (copy_field(c.name, name) != 0) {
            return -1;
        }
        c.pt = pt;
        c.ssrc = ssrc;
        c.clock = clock;
        c.channels = channels;
    }
    sdp->audio.codecs.push_back(c);
    return 0;
}

// An empty name is allowed, because the parser adds an entry when it meets the payload number and
// fills in name and clock later.
int kavo_p2p_sdp_add_video_codec(kavo_p2p_sdp *sdp, const char *name, int pt, uint32_t ssrc, int clock,
                                 const char *profile_level_id)
{
    if (!sdp || !name || sdp->video.codecs.size() >= KAVO_P2P_SDP_MAX_CODECS) {
        return -1;
    }
    kavo_p2p_sdp_video_codec c{};
    if (copy_field(c.name, name) != 0 ||
        (profile_level_id && copy_field(c.profile_level_id, profile_level_id) != 0)) {
        return -1;
    }
    c.pt = pt;
    // No associated payload type yet; kavo_p2p_sdp_add_rtx or an fmtp line sets it.
    c.apt = -1;
    c.ssrc = ssrc;
    c.clock = clock;
    sdp->video.codecs.push_back(c);
    return 0;
}

// Uses a slot of the ordinary video list, so it counts against the codec limit. The new entry is
// last in the list, which is why back() is the right one to complete.
int kavo_p2p_sdp_add_rtx(kavo_p2p_sdp *sdp, int pt, int apt, uint32_t ssrc, int clock)
{
    if (kavo_p2p_sdp_add_video_codec(sdp, "rtx", pt, ssrc, clock, nullptr) != 0) {
        return -1;
    }
    sdp->video.codecs.back().apt = apt;
    return 0;
}

int kavo_p2p_sdp_add_app_codec(kavo_p2p_sdp *sdp, const char *name, int pt, int value)
{
    if (!sdp || !name || sdp->app.codecs.size() >= KAVO_P2P_SDP_MAX_CODECS) {
        return -1;
    }
    kavo_p2p_sdp_app_codec c{};
    if (copy_field(c.name, name) != 0) {
        return -1;
    }
    c.pt = pt;
    c.value = value;
    sdp->app.codecs.push_back(c);
    return 0;
}

// Changes the first entry with this payload type and fails if there is none.
int kavo_p2p_sdp_update_audio_codec(kavo_p2p_sdp *sdp, int pt, const char *name, const char *rate,
                                    const char *channels)
{
    if (!sdp) {
        return -1;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "update audio codec: pt = %d, codec = %s, %s, %s\n", pt,
                 name ? name : "", rate ? rate : "", channels ? channels : "");
    for (auto &c : sdp->audio.codecs) {
        if (c.pt != pt) {
            continue;
        }
        int clock = c.clock;
        // A missing channel count means one channel, not the count stored before.
        int ch = 1;
        // Both numbers are parsed into locals and the name is copied before clock and channels are
        // assigned, so a failure at any step leaves the entry whole.
        if ((rate && parse_int(rate, &clock) != 0) || (channels && parse_int(channels, &ch) != 0)) {
            return -1;
        }
        if (name && copy_field(c.name, name) != 0) {
            return -1;
        }
        c.clock = clock;
        c.channels = ch;
        return 0;
    }
    return -1;
}

// Same order as the audio update: parse, copy the name, then assign, so a bad rate or name changes
// nothing.
int kavo_p2p_sdp_update_video_codec(kavo_p2p_sdp *sdp, int pt, const char *name, const char *rate)
{
    if (!sdp) {
        return -1;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "update video codec: pt = %d, codec = %s, %s\n", pt, name ? name : "",
                 rate ? rate : "");
    for (auto &c : sdp->video.codecs) {
        if (c.pt != pt) {
            continue;
        }
        int clock = c.clock;
        if (rate && parse_int(rate, &clock) != 0) {
            return -1;
        }
        if (name && copy_field(c.name, name) != 0) {
            return -1;
        }
        c.clock = clock;
        return 0;
    }
    return -1;
}

int kavo_p2p_sdp_add_candidate(kavo_p2p_sdp *sdp, const char *text)
{
    if (!sdp || !text) {
        return -1;
    }
    // Duplicates are looked for before the limit is checked, so repeating a known candidate
    // succeeds even when the list is full. The empty marker is also kept just once.
    for (const auto &c : sdp->candidates) {
        if (std::strcmp(c.text, text) == 0) {
            return 0;
        }
    }
    // The empty end-of-candidates marker is always taken.
    if (text[0] != '\0' && sdp->candidates.size() >= KAVO_P2P_SDP_MAX_CANDIDATES) {
        return -1;
    }
    kavo_p2p_sdp_candidate c{};
    if (copy_field(c.text, text) != 0) {
        return -1;
    }
    c.time_ms = kavo_p2p_misc_now_ms();
    sdp->candidates.push_back(c);
    return 0;
}

// Stores the key as hex text, two digits a byte: 16 bytes become 32 digits and 23, the most
// accepted, become 46.
int kavo_p2p_sdp_set_aes_key(kavo_p2p_sdp *sdp, const uint8_t *key, size_t len)
{
    if (!sdp || !key || len > 23) {
        return -1;
    }
    return kavo_p2p_misc_bin_to_hex(sdp->aes_key, sizeof sdp->aes_key, key, len, 0) == 0 ? 0 : -1;
}

int kavo_p2p_sdp_get_aes_key(const kavo_p2p_sdp *sdp, uint8_t *key, size_t len)
{
    if (!sdp || !key || len == 0) {
        return -1;
    }
    // A key the peer did not send whole must never turn into a key of
    // zero digits: anything but exactly 2 x len hex digits is refused.
    const size_t digits = strnlen(sdp->aes_key, sizeof sdp->aes_key);
    if (digits != 2 * len) {
        return -1;
    }
    // Every digit is checked before the first byte is written, so a refused key leaves the
    // caller's buffer untouched.
    for (size_t i = 0; i < digits; ++i) {
        const char c = sdp->aes_key[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return -1;
        }
    }
    // The first digit of each pair is the high half: "3f" gives 3 * 16 + 15 = 63.
    for (size_t i = 0; i < len; ++i) {
        key[i] = static_cast<uint8_t>(kavo_p2p_misc_hex_value(sdp->aes_key[2 * i]) << 4 |
                                      kavo_p2p_misc_hex_value(sdp->aes_key[2 * i + 1]));
    }
    return 0;
}

int kavo_p2p_sdp_set_fingerprint(kavo_p2p_sdp *sdp, const char *text)
{
    if (!sdp) {
        return -1;
    }
    return copy_field(sdp->fingerprint, text);
}

// Returns 0 even when no codec matched, so callers have to look at the negotiated fields to learn
// the outcome.
int kavo_p2p_sdp_negotiate(kavo_p2p_sdp *local, kavo_p2p_sdp *remote, const char *remote_type)
{
    if (!local || !remote || !remote_type) {
        return -1;
    }
    // When the peer made the offer, its key and media list are taken over so that the local answer
    // mirrors them. For other types the local ones stay.
    if (std::strcmp(remote_type, "offer") == 0) {
        std::memcpy(local->aes_key, remote->aes_key, sizeof local->aes_key);
        for (const auto &m : remote->media) {
            kavo_p2p_sdp_add_media(local, m.mid, m.type);
        }
    }
    negotiate_audio(local, remote);
    // The order matters: the rtx step looks up the payload type that this step has just written.
    if (negotiate_video_codec(local, remote)) {
        negotiate_rtx(local, remote);
    }
    for (kavo_p2p_sdp *s : {local, remote}) {
        // The application channel is not matched against the lists; both sides get the same fixed
        // entry.
        s->app.negotiated = kavo_p2p_sdp_app_codec{"AES/KCP", 6001, 3};
    }
    return 0;
}
