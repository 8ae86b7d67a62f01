// SDP parser (see kavo_p2p_sdp.h): reads the peer's offer or answer line by
// line into an SDP object. Nothing is read past a line's end; a value that
// does not fit its field, a number that is not one, and entries beyond the
// list limits are ignored.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_sdp.h"

namespace {

// Turns SDP text into calls on the SDP object and direct writes to its fields. Lines are cut at CR
// or LF and handed one at a time to a parser that remembers the current media section. An m= line
// creates codec entries holding little more than a payload number, and later rtpmap and fmtp lines
// find them by that number and complete them. Order therefore matters: stream id before msid,
// bundle group before mid, m= before its attributes. Announced SSRCs go into the negotiated
// fields, where the later negotiation leaves them in place.
constexpr const char *kFile = "p2p/src/kavo_p2p_sdp_parse.cpp";

enum class Section { None, Audio, Video, Application };

// The words are views into the input, so they are valid only while that text lives. Runs of blanks
// count as one separator and give no empty words.
std::vector<std::string_view> split_words(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(s.substr(start, i - start));
        }
    }
    return out;
}

// substr clamps to the length of s, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix)
{
    // The size test must come first: with a shorter s the subtraction would wrap and substr would
    // throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decimal number of at most `max`, digits only (ten at most, so the sum
// cannot wrap even where long is 32 bits).
bool parse_number(std::string_view s, unsigned long max, unsigned long *out)
{
    // Leading zeros count towards the ten digits, so "00000000096" is refused although its value
    // is small.
    if (s.empty() || s.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    *out = static_cast<unsigned long>(v);
    return true;
}

// RTP payload types have seven bits, hence the limit of 127.
bool parse_pt(std::string_view s, int *pt)
{
    unsigned long v = 0;
    if (!parse_number(s, 127, &v)) {
        return false;
    }
    *pt = static_cast<int>(v);
    return true;
}

// Accepts the full 32-bit range: 4294967295 passes and 4294967296 is refused.
bool parse_ssrc(std::string_view s, uint32_t *ssrc)
{
    unsigned long v = 0;
    if (!parse_number(s, 0xFFFFFFFFul, &v)) {
        return false;
    }
    *ssrc = static_cast<uint32_t>(v);
    return true;
}

// Logs and drops a value that is too long, leaving the field's earlier content in place.
template <size_t N> bool store(char (&dst)[N], std::string_view v, const char *what)
{
    if (kavo_p2p_sdp_copy_text(dst, N, v.data(), v.size()) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "sdp: %s of %u bytes does not fit, ignored\n", what,
                     static_cast<unsigned>(v.size()));
        return false;
    }
    return true;
}

// Takes an SSRC for a section that has a primary and a second slot: the
// first new one fills the primary, the next different one the second.
void take_ssrc(uint32_t ssrc, uint32_t *primary, uint32_t *second)
{
    // SDP usually repeats an SSRC on several attribute lines, so known ones must not use up a
    // slot. The sequence 111, 111, 222, 333 ends with 111 and 222; 333 finds no free slot. A slot
    // holding 0 is free.
    if (ssrc == *primary || ssrc == *second) {
        return;
    }
    if (*primary == 0) {
        *primary = ssrc;
    } else if (*second == 0) {
        *second = ssrc;
    }
}

// Holds the state that lasts between lines: the section and the candidate flags. It writes into
// the caller's object and does not own it.
class Parser {
public:
    explicit Parser(kavo_p2p_sdp *sdp) : sdp_(sdp) {}

    // Only media and attribute lines carry anything used here; the other SDP line types are
    // skipped.
    void line(std::string_view l)
    {
        if (starts_with(l, "m=")) {
            media_line(l.substr(2));
        } else if (starts_with(l, "a=")) {
            attribute(l.substr(2));
        }
    }

    // Call once after the last line, so that the empty end marker follows the real candidates. It
    // is added if a candidate line was met, even one that was dropped.
    void finish()
    {
        if (candidates_seen_) {
            kavo_p2p_sdp_add_candidate(sdp_, "");
        }
    }

private:
    void media_line(std::string_view v)
    {
        const std::vector<std::string_view> w = split_words(v);
        if (w.empty()) {
            return;
        }
        if (w[0] == "audio") {
            section_ = Section::Audio;
        } else if (w[0] == "video") {
            section_ = Section::Video;
        } else if (w[0] == "application") {
            section_ = Section::Application;
        } else {
            return;
        }
        // Payload numbers start after the protocol word. In "m=audio 9 UDP/TLS/RTP/SAVPF 0 8" the
        // port 9 is passed over, 0 is added and 8 is then refused by the audio add function.
        // Without this flag the port would be taken for a payload type.
        bool payloads = false;
        for (size_t i = 1; i < w.size(); ++i) {
            if (!payloads) {
                payloads = section_ == Section::Application ? w[i] == "kavo" : ends_with(w[i], "SAVPF");
                continue;
            }
            // Application payload numbers are not RTP payload types.
            unsigned long pt = 0;
            if (!parse_number(w[i], section_ == Section::Application ? 65535 : 127, &pt)) {
                continue;
            }
            if (section_ == Section::Audio) {
                // The null name selects the built-in PCMU entry, so the zero clock and channels
                // are not used.
                kavo_p2p_sdp_add_audio_codec(sdp_, nullptr, static_cast<int>(pt), 0, 0, 0);
            } else if (section_ == Section::Video) {
                // The empty name and zero clock are placeholders until an rtpmap line for the same
                // number arrives.
                kavo_p2p_sdp_add_video_codec(sdp_, "", static_cast<int>(pt), 0, 0, "");
            } else {
                kavo_p2p_sdp_add_app_codec(sdp_, "", static_cast<int>(pt), 0);
            }
        }
    }

    // Each substr offset is the length of the prefix tested above it, so change both together. No
    // prefix here begins another one, so the order of the tests is free.
    void attribute(std::string_view a)
    {
        if (starts_with(a, "msid-semantic:")) {
            const auto w = split_words(a.substr(14));
            if (w.size() >= 2 && w[0] == "WMS") {
                store(sdp_->stream_id, w[1], "stream id");
            }
        } else if (starts_with(a, "msid:")) {
            msid(split_words(a.substr(5)));
        } else if (starts_with(a, "group:BUNDLE")) {
            const auto w = split_words(a.substr(12));
            // At most three bundled mids are taken. They start with an empty type, which the mid
            // line of each section fills in later.
            for (size_t i = 0; i < w.size() && i < 3; ++i) {
                // The list functions expect terminated strings and a view is not terminated, hence
                // the copy.
                const std::string mid(w[i]);
                kavo_p2p_sdp_add_media(sdp_, mid.c_str(), "");
            }
        } else if (starts_with(a, "rtpmap:")) {
            rtpmap(a.substr(7));
        } else if (starts_with(a, "fmtp:")) {
            fmtp(a.substr(5));
        } else if (starts_with(a, "ssrc-group:FID")) {
            ssrc_group(split_words(a.substr(14)));
        } else if (starts_with(a, "ssrc:")) {
            ssrc(a.substr(5));
        } else if (starts_with(a, "mid:")) {
            mid(a.substr(4));
        } else if (starts_with(a, "ice-ufrag:")) {
            store(sdp_->ice_ufrag, a.substr(10), "ice-ufrag");
        } else if (starts_with(a, "ice-pwd:")) {
            store(sdp_->ice_pwd, a.substr(8), "ice-pwd");
        } else if (starts_with(a, "fingerprint:")) {
            store(sdp_->fingerprint, a.substr(12), "fingerprint");
        } else if (starts_with(a, "aes-key:")) {
            store(sdp_->aes_key, a.substr(8), "aes-key");
        } else if (starts_with(a, "candidate:")) {
            candidate(a);
        }
    }

    void msid(const std::vector<std::string_view> &w)
    {
        // The track id is taken only if its stream matches the one from the msid-semantic line,
        // which must have been read before.
        if (w.size() < 2 || w[0] != std::string_view(sdp_->stream_id)) {
            return;
        }
        if (section_ == Section::Audio) {
            store(sdp_->audio.track_id, w[1], "track id");
        } else if (section_ == Section::Video) {
            store(sdp_->video.track_id, w[1], "track id");
        }
    }

    // Completes an entry that the m= line created. A payload number not listed there finds no
    // entry, and the failed update is ignored.
    void rtpmap(std::string_view v)
    {
        const auto w = split_words(v);
        int pt = 0;
        if (w.size() < 2 || !parse_pt(w[0], &pt)) {
            return;
        }
        // name/rate[/channels]
        const std::string_view enc = w[1];
        const size_t s1 = enc.find('/');
        if (s1 == std::string_view::npos) {
            return;
        }
        const size_t s2 = enc.find('/', s1 + 1);
        const std::string name(enc.substr(0, s1));
        // In "PCMU/8000/1" the slashes are at 4 and 9, so the rate starts at 5 and is 9 - 4 - 1 =
        // 4 characters long. Without a second slash it runs to the end.
        const std::string rate(enc.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1));
        const std::string channels(s2 == std::string_view::npos ? std::string_view() : enc.substr(s2 + 1));
        switch (section_) {
        case Section::Audio:
            kavo_p2p_sdp_update_audio_codec(sdp_, pt, name.c_str(), rate.c_str(),
                                            s2 == std::string_view::npos ? nullptr : channels.c_str());
            break;
        case Section::Video:
            kavo_p2p_sdp_update_video_codec(sdp_, pt, name.c_str(), rate.c_str());
            break;
        case Section::Application:
            break;
        case Section::None:
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "got invalid rtpmap, m = %c\n", 'n');
            break;
        }
    }

    void fmtp(std::string_view v)
    {
        const auto w = split_words(v);
        int pt = 0;
        // Of all format parameters only apt is read, and only when it comes first after the
        // payload number.
        if (w.size() < 2 || !parse_pt(w[0], &pt) || !starts_with(w[1], "apt=")) {
            return;
        }
        std::string_view num = w[1].substr(4);
        // Cuts off further parameters: "96;rtx-time=3000" becomes "96". If there is no semicolon,
        // find returns npos and the whole text stays.
        num = num.substr(0, num.find(';'));
        int apt = 0;
        if (!parse_pt(num, &apt)) {
            return;
        }
        // This link is what negotiate_rtx uses to find the retransmission entry of the chosen
        // codec.
        for (auto &c : sdp_->video.codecs) {
            if (c.pt == pt) {
                c.apt = apt;
            }
        }
    }

    // The first SSRC of the group is the media stream and the second its retransmission. Both
    // slots are overwritten, so the group wins over ssrc lines read earlier, and later ssrc lines
    // repeating the same two change nothing.
    void ssrc_group(const std::vector<std::string_view> &w)
    {
        uint32_t a = 0;
        uint32_t b = 0;
        if (w.size() < 2 || !parse_ssrc(w[0], &a) || !parse_ssrc(w[1], &b)) {
            return;
        }
        if (section_ == Section::Audio) {
            sdp_->audio.negotiated.ssrc = a;
            sdp_->audio.second_ssrc = b;
        } else if (section_ == Section::Video) {
            sdp_->video.negotiated.ssrc = a;
            sdp_->video.rtx_ssrc = b;
        }
    }

    void ssrc(std::string_view v)
    {
        const auto w = split_words(v);
        uint32_t id = 0;
        if (w.empty() || !parse_ssrc(w[0], &id)) {
            return;
        }
        if (section_ == Section::Audio) {
            take_ssrc(id, &sdp_->audio.negotiated.ssrc, &sdp_->audio.second_ssrc);
        } else if (section_ == Section::Video) {
            take_ssrc(id, &sdp_->video.negotiated.ssrc, &sdp_->video.rtx_ssrc);
        }
        // The cname is stored whatever the section, so the last one read stays.
        if (w.size() >= 2 && starts_with(w[1], "cname:")) {
            store(sdp_->cname, w[1].substr(6), "cname");
        }
    }

    void mid(std::string_view v)
    {
        // The probe is never added to a list; it lends its mid field, which checks the length and
        // gives the terminated copy that the next call needs.
        kavo_p2p_sdp_media probe{};
        if (!store(probe.mid, v, "mid")) {
            return;
        }
        const char *type = section_ == Section::Audio ? "audio" : section_ == Section::Video ? "video" : "kavo";
        kavo_p2p_sdp_set_media_type(sdp_, probe.mid, type);
    }

    void candidate(std::string_view a)
    {
        candidates_seen_ = true;
        // The candidate is kept whole, prefix included.
        std::string text = "a=";
        text.append(a);
        // Testing the length here means that a failure of the add below can only be a full list,
        // so the warning there is accurate.
        if (text.size() >= sizeof(kavo_p2p_sdp_candidate::text)) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "sdp: candidate of %u bytes does not fit, ignored\n",
                         static_cast<unsigned>(text.size()));
            return;
        }
        // A full list refuses each further new candidate, so the flag limits the warning to one
        // per parse.
        if (kavo_p2p_sdp_add_candidate(sdp_, text.c_str()) != 0 && !full_logged_) {
            full_logged_ = true;
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "sdp: more than %d candidates, the rest ignored\n",
                         KAVO_P2P_SDP_MAX_CANDIDATES);
        }
    }

    kavo_p2p_sdp *sdp_;
    Section section_ = Section::None;
    bool candidates_seen_ = false;
    bool full_logged_ = false;
};

} // namespace

// Adds to what the object already holds and does not clear it, so initialise it first. Unusable
// lines are skipped and the result is still 0; only a null argument fails.
int kavo_p2p_sdp_parse(kavo_p2p_sdp *sdp, const char *text)
{
    if (!sdp || !text) {
        return -1;
    }
    Parser parser(sdp);
    const std::string_view all(text);
    size_t pos = 0;
    bool first = true;
    while (pos < all.size()) {
        size_t end = all.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        const std::string_view line = all.substr(pos, end - pos);
        // Steps over one line-end character. After CR LF the next round finds an empty line, which
        // is skipped, so CR, LF and CR LF all work.
        pos = end + 1;
        if (line.empty()) {
            continue;
        }
        // The first non-empty line is dropped unread, so text that lacks the version line loses
        // its first real line.
        if (first) {
            first = false;  // "v=0"
            continue;
        }
        parser.line(line);
    }
    parser.finish();
    return 0;
}
