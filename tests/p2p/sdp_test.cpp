// SDP of P2P sessions: the offer an outgoing session writes, the answer to
// a viewer's offer, app-type sessions and their key, candidates, buffer
// limits, and hostile input (long fields, many candidates, bad numbers).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kavo_p2p_sdp.h"

namespace {

// Runs the SDP functions through the life of a session: set up a local side, parse the other
// side's text, negotiate, write the result and compare it with the expected lines. Negotiation
// changes the local description, and the later write prints what was settled, so the calls must
// come in that order. For an outgoing offer there is no negotiation, and the test fills in the
// media list and SSRCs itself. Parsing tests look directly at the fields that were kept. A small
// wrapper pairs setup with release, so an assertion that leaves a test early still frees
// everything.
const char kFingerprint[] =
    "sha-256 5D:26:2A:5B:1F:E3:90:6C:F2:7E:4B:1A:3D:89:0C:77:A1:02:63:4E:B8:5F:19:C0:2D:E6:74:3B:98:0A:CF:11";

// Owns one description from init to destroy. It must not be copied, because both copies would then
// run destroy on the same contents; a helper that returns one therefore uses a unique_ptr.
struct Sdp {
    kavo_p2p_sdp s;
    Sdp(const char *stream, const char *cname, const char *fp, const char *ufrag, const char *pwd, int role)
    {
        kavo_p2p_sdp_init(&s, stream, cname, fp, ufrag, pwd, role);
    }
    // The empty remote side, ready to be filled by the parser.
    Sdp() : Sdp("", "", "", nullptr, nullptr, KAVO_P2P_SDP_ROLE_PASSIVE) {}
    ~Sdp() { kavo_p2p_sdp_destroy(&s); }
};

// The returned length excludes the terminating zero, so it must equal strlen. On failure the test
// is marked failed and an empty string comes back, which lets the caller's remaining checks run.
std::string write(const kavo_p2p_sdp *sdp, const char *type)
{
    std::vector<char> buf(8192);
    const int n = kavo_p2p_sdp_write(sdp, type, buf.data(), buf.size());
    EXPECT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// The o= line carries the wall clock; everything else is exact.
std::string masked(const std::string &text)
{
    // Replaces just the number: "o=- 1234 1 IN IP4" becomes "o=- T 1 IN IP4", and the rest of the
    // line is still compared.
    return std::regex_replace(text, std::regex("o=- [0-9]+ 1"), "o=- T 1");
}

// The local side of a WebRTC session as the session core sets it up.
std::unique_ptr<Sdp> webrtc_local(int role)
{
    // Payload types 96 and 97 are the local numbers. An answer replaces them with the viewer's,
    // while the SSRCs 1111, 2222 and 3333 stay the device's own.
    auto l = std::make_unique<Sdp>("1234", "dev01", kFingerprint, "uFrg", "pwd0123456789abcdefghijklmnopq", role);
    kavo_p2p_sdp_add_audio_codec(&l->s, nullptr, 0, 1111, 8000, 1);
    kavo_p2p_sdp_add_video_codec(&l->s, "H264", 96, 2222, 90000, "42e01f");
    kavo_p2p_sdp_add_rtx(&l->s, 97, 96, 3333, 90000);
    // Fixed track ids make the msid lines predictable, for example "a=msid:1234 AT".
    std::strcpy(l->s.audio.track_id, "AT");
    std::strcpy(l->s.video.track_id, "VT");
    return l;
}

TEST(SdpWrite, OutgoingWebRtcOffer)
{
    auto l = webrtc_local(KAVO_P2P_SDP_ROLE_ACTPASS);
    // Without a remote offer there are no mids to take over, so the sections are added by hand,
    // and their order becomes the order of the m= lines.
    kavo_p2p_sdp_add_media(&l->s, "audio0", "audio");
    kavo_p2p_sdp_add_media(&l->s, "video0", "video");
    // The writer prints the negotiated SSRC, which is otherwise settled by negotiation.
    l->s.audio.negotiated.ssrc = 1111;
    l->s.video.negotiated.ssrc = 2222;
    // The order of the lines is part of the expectation. Type 97 is offered as RTX for 96, but its
    // SSRC 3333 does not appear, because RTX is not in use before negotiation.
    const std::string expect =
        "v=0\r\no=- T 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio0 video0\r\n"
        "a=msid-semantic: WMS 1234\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:uFrg\r\na=ice-pwd:pwd0123456789abcdefghijklmnopq\r\na=ice-options:trickle\r\n"
        "a=fingerprint:" + std::string(kFingerprint) + "\r\na=setup:actpass\r\na=mid:audio0\r\na=sendrecv\r\n"
        "a=msid:1234 AT\r\na=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\na=ssrc:1111 cname:dev01\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:uFrg\r\na=ice-pwd:pwd0123456789abcdefghijklmnopq\r\na=ice-options:trickle\r\n"
        "a=fingerprint:" + std::string(kFingerprint) + "\r\na=setup:actpass\r\na=mid:video0\r\na=sendonly\r\n"
        "a=msid:1234 VT\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 ccm fir\r\n"
        "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=ssrc:2222 cname:dev01\r\n";
    EXPECT_EQ(masked(write(&l->s, "offer")), expect);
}

// A viewer's offer as WebRTC stacks write it: Opus and PCMU, H264 102 with
// its RTX 103, SSRC lines repeated per attribute, two candidates.
const char kViewerOffer[] =
    "v=0\r\no=- 4215775240449105457 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 0F:AA:10:21:32:43:54:65:76:87:98:A9:BA:CB:DC:ED:FE:0F:10:21:32:43:54:65:76:87:98:A9:BA:CB:DC:ED\r\n"
    "a=group:BUNDLE 0 1\r\na=msid-semantic:WMS viewer\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=ice-ufrag:vUfr\r\na=ice-pwd:viewerpassword0123456789\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=ssrc:777 cname:viewercname\r\na=ssrc:777 msid:viewer atrack\r\na=msid:viewer atrack\r\na=sendrecv\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:1\r\n"
    "a=ice-ufrag:vUfr\r\na=ice-pwd:viewerpassword0123456789\r\na=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\na=recvonly\r\n"
    "a=candidate:2 1 udp 1694498815 127.0.0.2 50001 typ srflx raddr 0.0.0.0 rport 0\r\n";

TEST(SdpNegotiate, AnswerToAViewerOffer)
{
    auto l = webrtc_local(KAVO_P2P_SDP_ROLE_ACTIVE);
    Sdp r;
    ASSERT_EQ(kavo_p2p_sdp_parse(&r.s, kViewerOffer), 0);
    EXPECT_STREQ(r.s.ice_ufrag, "vUfr");
    EXPECT_STREQ(r.s.stream_id, "viewer");
    EXPECT_STREQ(r.s.audio.track_id, "atrack");
    ASSERT_EQ(r.s.audio.codecs.size(), 1u);  // 111 is not taken
    EXPECT_EQ(r.s.audio.negotiated.ssrc, 777u);
    EXPECT_EQ(r.s.audio.second_ssrc, 0u);  // the repeated SSRC is the same source
    // Two candidates were sent, and an empty one closes the list.
    ASSERT_EQ(r.s.candidates.size(), 3u);
    EXPECT_STREQ(r.s.candidates[0].text, "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host");
    EXPECT_STREQ(r.s.candidates[2].text, "");
    // The mids come from the BUNDLE line and their types from the m= sections.
    ASSERT_EQ(r.s.media.size(), 2u);
    EXPECT_STREQ(r.s.media[0].type, "audio");
    EXPECT_STREQ(r.s.media[1].type, "video");

    ASSERT_EQ(kavo_p2p_sdp_negotiate(&l->s, &r.s, "offer"), 0);
    // The device had H264 as 96 and RTX as 97; it now uses the viewer's 102 and 103 but keeps its
    // own SSRCs, since those name its own streams.
    EXPECT_EQ(l->s.video.negotiated.pt, 102);
    EXPECT_EQ(l->s.video.negotiated.ssrc, 2222u);
    EXPECT_EQ(l->s.video.rtx_state, KAVO_P2P_SDP_RTX_IN_USE);
    EXPECT_EQ(l->s.video.rtx_pt, 103);
    EXPECT_EQ(l->s.video.rtx_ssrc, 3333u);
    EXPECT_EQ(r.s.video.negotiated.pt, 102);
    // The viewer's 42001f is not taken over into the negotiated codec. The answer below carries
    // the local profile 42e01f.
    EXPECT_STREQ(r.s.video.negotiated.profile_level_id, "");
    EXPECT_EQ(l->s.audio.negotiated.pt, 0);
    EXPECT_EQ(l->s.audio.negotiated.ssrc, 1111u);

    const std::string answer = write(&l->s, "answer");
    // Video is the last section, so this runs to the end of the text and the comparison also
    // catches surplus lines.
    const std::string video = answer.substr(answer.find("m=video"));
    // The FID group ties the video SSRC 2222 to its retransmission SSRC 3333. It is written here
    // because RTX was agreed; the offer in the earlier test has none.
    const std::string expect_video =
        "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:uFrg\r\na=ice-pwd:pwd0123456789abcdefghijklmnopq\r\na=ice-options:trickle\r\n"
        "a=fingerprint:" + std::string(kFingerprint) + "\r\na=setup:active\r\na=mid:1\r\na=sendonly\r\n"
        "a=msid:1234 VT\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 ccm fir\r\n"
        "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
        "a=ssrc-group:FID 2222 3333\r\na=ssrc:2222 cname:dev01\r\na=ssrc:3333 cname:dev01\r\n";
    EXPECT_EQ(video, expect_video);
    EXPECT_NE(answer.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    EXPECT_NE(answer.find("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos);
    EXPECT_NE(answer.find("a=mid:0\r\na=sendrecv\r\n"), std::string::npos);
    EXPECT_NE(answer.find("a=rtpmap:0 PCMU/8000\r\na=ssrc:1111 cname:dev01\r\n"), std::string::npos);
    // The viewer's candidates must not be echoed back to it.
    EXPECT_EQ(answer.find("candidate"), std::string::npos);
    EXPECT_LT(answer.find("m=audio"), answer.find("m=video"));
}

TEST(SdpNegotiate, VideoCodecChoicesByTable)
{
    // A pt of 0 means that no usable video codec was found, and an rtx_pt of -1 that there is no
    // retransmission.
    struct Case {
        const char *name;
        const char *video;  // the m=video section of the offer
        int pt;
        int rtx_pt;
    };
    // RTX counts only when its apt names the chosen H264 type. With 127, 108 and 109 the first
    // H264 wins, and 109 is left out because it belongs to 108. A type must be a whole number in
    // range, so "1e3", "300" and "-1" are skipped, and H264 with a clock other than 90000 does not
    // match.
    const Case cases[] = {
        {"no H264", "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
                    "a=fmtp:97 apt=96\r\n", 0, -1},
        {"H264 without RTX", "m=video 9 UDP/TLS/RTP/SAVPF 125\r\na=rtpmap:125 H264/90000\r\n", 125, -1},
        {"RTX of another codec", "m=video 9 UDP/TLS/RTP/SAVPF 96 102 97\r\na=rtpmap:96 VP8/90000\r\n"
                                 "a=rtpmap:102 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n", 102, -1},
        {"first H264 of two", "m=video 9 UDP/TLS/RTP/SAVPF 127 108 109\r\na=rtpmap:127 H264/90000\r\n"
                              "a=rtpmap:108 H264/90000\r\na=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n", 127, -1},
        {"wrong clock", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/8000\r\n", 0, -1},
        {"non-numeric payload types skipped", "m=video 9 UDP/TLS/RTP/SAVPF x 102 1e3 300 -1\r\n"
                                              "a=rtpmap:102 H264/90000\r\na=rtpmap:abc H264/90000\r\n", 102, -1},
    };
    for (const Case &c : cases) {
        auto l = webrtc_local(KAVO_P2P_SDP_ROLE_ACTIVE);
        Sdp r;
        // The mid line comes after the case's text, so it falls into the video section.
        const std::string offer = std::string("v=0\r\na=group:BUNDLE v\r\n") + c.video + "a=mid:v\r\n";
        kavo_p2p_sdp_parse(&r.s, offer.c_str());
        kavo_p2p_sdp_negotiate(&l->s, &r.s, "offer");
        EXPECT_EQ(l->s.video.negotiated.pt, c.pt) << c.name;
        EXPECT_EQ(l->s.video.rtx_pt, c.rtx_pt) << c.name;
        EXPECT_EQ(l->s.video.rtx_state, c.rtx_pt == -1 ? KAVO_P2P_SDP_RTX_NONE : KAVO_P2P_SDP_RTX_IN_USE) << c.name;
        const std::string answer = write(&l->s, "answer");
        // None of these offers ends with RTX in use, so no SSRC group may be written.
        EXPECT_EQ(answer.find("ssrc-group"), std::string::npos) << c.name;
        // The line end directly after the number shows that no second payload type is listed. Even
        // without a match the section is still written, with 0.
        EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF " + std::to_string(c.pt) + "\r\n"), std::string::npos)
            << c.name;
    }
}

TEST(SdpNegotiate, AudioKeepsOnlyPcmu)
{
    auto l = webrtc_local(KAVO_P2P_SDP_ROLE_ACTIVE);
    Sdp r;
    kavo_p2p_sdp_parse(&r.s, "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\na=rtpmap:111 opus/48000/2\r\n"
                             "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n");
    // Opus and PCMA are dropped while parsing, so negotiation sees PCMU alone.
    ASSERT_EQ(r.s.audio.codecs.size(), 1u);
    EXPECT_EQ(r.s.audio.codecs[0].pt, 0);
    EXPECT_STREQ(r.s.audio.codecs[0].name, "PCMU");
    EXPECT_EQ(r.s.audio.codecs[0].clock, 8000);
    EXPECT_EQ(r.s.audio.codecs[0].channels, 1);
    kavo_p2p_sdp_negotiate(&l->s, &r.s, "offer");
    EXPECT_STREQ(l->s.audio.negotiated.name, "PCMU");
    // The same restriction holds when a codec is added locally.
    EXPECT_EQ(kavo_p2p_sdp_add_audio_codec(&l->s, "opus", 111, 0, 48000, 2), -1);
}

TEST(SdpAppSession, OfferAnswerAndKey)
{
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    Sdp out("77", "phone", "", "oUfr", "opwd", KAVO_P2P_SDP_ROLE_ACTPASS);
    // The media type "kavo" selects the application section; the mid "kavo0" returns in the
    // device's answer.
    kavo_p2p_sdp_add_media(&out.s, "kavo0", "kavo");
    kavo_p2p_sdp_add_app_codec(&out.s, "AES/KCP", 6001, 5);
    ASSERT_EQ(kavo_p2p_sdp_set_aes_key(&out.s, key, sizeof key), 0);
    const std::string offer = write(&out.s, "offer");
    EXPECT_NE(offer.find("m=application 9 kavo 6001\r\n"), std::string::npos);
    // The key is written as lower-case hex, two digits a byte, ahead of the mid and codec lines.
    EXPECT_NE(offer.find("a=aes-key:00112233445566778899aabbccddeeff\r\na=mid:kavo0\r\n"
                         "a=rtpmap:6001 AES/KCP 5\r\na=ssrc:0 cname:phone\r\n"),
              std::string::npos);

    // The device answers with value 3 whatever channel count was offered,
    // and takes the session key from the offer.
    Sdp dev("88", "dev", "", "dUfr", "dpwd", KAVO_P2P_SDP_ROLE_ACTIVE);
    Sdp remote;
    kavo_p2p_sdp_parse(&remote.s, offer.c_str());
    ASSERT_EQ(remote.s.app.codecs.size(), 1u);
    EXPECT_EQ(remote.s.app.codecs[0].pt, 6001);
    kavo_p2p_sdp_negotiate(&dev.s, &remote.s, "offer");
    const std::string answer = write(&dev.s, "answer");
    EXPECT_NE(answer.find("a=group:BUNDLE kavo0\r\n"), std::string::npos);
    EXPECT_NE(answer.find("m=application 9 kavo 6001\r\n"), std::string::npos);
    EXPECT_NE(answer.find("a=rtpmap:6001 AES/KCP 3\r\n"), std::string::npos);
    uint8_t got[16] = {};
    // Reading the key back from the device's side shows that it survived the whole path from bytes
    // to text, through the parser and into the local description.
    ASSERT_EQ(kavo_p2p_sdp_get_aes_key(&dev.s, got, sizeof got), 0);
    EXPECT_EQ(std::memcmp(got, key, sizeof key), 0);
    // The key array has 16 bytes, so a size of 24 has to be refused before anything is copied.
    EXPECT_EQ(kavo_p2p_sdp_set_aes_key(&dev.s, key, 24), -1);
}

TEST(SdpAppSession, SessionKeyMustBeThirtyTwoHexDigits)
{
    struct Case {
        const char *line;  // empty: no aes-key line at all
        int rc;
    };
    // Upper-case digits are accepted. The others fail by length or by a character that is not a
    // hex digit; a key is never shortened or filled up to fit.
    const Case cases[] = {
        {"a=aes-key:00112233445566778899AABBCCDDEEFF", 0},
        {"", -1},
        {"a=aes-key:", -1},
        {"a=aes-key:0011223344556677889900112233445", -1},                       // 31 digits
        {"a=aes-key:0011223344556677889900112233445566778899", -1},              // 40 digits
        {"a=aes-key:00112233445566778899aabbccddeefg", -1},                      // not hex
        {"a=aes-key:00112233445566778899aabbccddeef ", -1},                      // blank inside
        {"a=aes-key:001122334455667788990011223344556677889900112233", -1},      // too long to keep
    };
    for (const Case &c : cases) {
        Sdp remote;
        const std::string text = std::string("v=0\r\nm=application 9 kavo 6001\r\n") + c.line + "\r\n";
        kavo_p2p_sdp_parse(&remote.s, text.c_str());
        Sdp dev("88", "dev", "", "dUfr", "dpwd", KAVO_P2P_SDP_ROLE_ACTIVE);
        // Neither this call nor the parser has its result checked: a bad key is expected to show
        // when it is read from the device's side.
        kavo_p2p_sdp_negotiate(&dev.s, &remote.s, "offer");
        uint8_t key[16];
        // A known filling that differs from the expected last byte, so that 0xFF at the end proves
        // that the final pair of digits was decoded.
        std::memset(key, 0x5A, sizeof key);
        EXPECT_EQ(kavo_p2p_sdp_get_aes_key(&dev.s, key, sizeof key), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(key[15], 0xFF);
        }
    }
}

TEST(SdpParse, CandidatesEndWithAnEmptyOneOnlyWhenPresent)
{
    struct Case {
        const char *text;
        std::vector<std::string> candidates;
    };
    // Without candidates the list stays empty, with no closing entry. A repeated candidate is kept
    // once. Lines may end in a bare line feed, blank lines are skipped, and the last line counts
    // even without a line end.
    const Case cases[] = {
        {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n", {}},
        {"v=0\na=candidate:1 1 udp 1 10.0.0.1 1 typ host\na=candidate:1 1 udp 1 10.0.0.1 1 typ host\n",
         {"a=candidate:1 1 udp 1 10.0.0.1 1 typ host", ""}},
        {"v=0\r\n\r\na=candidate:a\r\n\r\na=candidate:b", {"a=candidate:a", "a=candidate:b", ""}},
    };
    for (const Case &c : cases) {
        Sdp r;
        kavo_p2p_sdp_parse(&r.s, c.text);
        std::vector<std::string> got;
        for (const auto &cand : r.s.candidates) {
            got.emplace_back(cand.text);
        }
        EXPECT_EQ(got, c.candidates) << c.text;
    }
}

TEST(SdpParse, HostileInputIsCapped)
{
    // A value too long for its field is refused as a whole, not cut. The earlier "good" therefore
    // survives the 500-character ufrag, and the fingerprint, which has no earlier value, stays
    // empty. A password of 127 characters still fits completely.
    const std::string long_ufrag(500, 'u');
    const std::string long_fp = "sha-256 " + std::string(1000, 'A');
    std::string text = "v=0\r\na=ice-ufrag:good\r\na=ice-ufrag:" + long_ufrag + "\r\na=fingerprint:" + long_fp +
                       "\r\na=ice-pwd:" + std::string(127, 'p') + "\r\na=group:BUNDLE " + std::string(70, 'm') +
                       " a b c d\r\na=candidate:" + std::string(300, 'c') + "\r\n";
    // Far more candidates than the limit. The first ones are kept, in order, and the closing empty
    // entry comes on top of the maximum, hence the + 1 below. The 300-character candidate before
    // them is dropped and takes no place.
    for (int i = 0; i < 20000; ++i) {
        text += "a=candidate:" + std::to_string(i) + " 1 udp 2130706431 127.0.0.1 " + std::to_string(i) +
                " typ host\r\n";
    }
    text += "m=video 9 UDP/TLS/RTP/SAVPF";
    for (int i = 0; i < 200; ++i) {
        text += " " + std::to_string(i % 128);
    }
    text += "\r\na=rtpmap:5 " + std::string(40, 'N') + "/90000\r\na=rtpmap:6 H264/ninety\r\n";
    Sdp r;
    ASSERT_EQ(kavo_p2p_sdp_parse(&r.s, text.c_str()), 0);
    EXPECT_STREQ(r.s.ice_ufrag, "good");
    EXPECT_STREQ(r.s.fingerprint, "");
    EXPECT_EQ(std::strlen(r.s.ice_pwd), 127u);
    // The refused mid uses up one of the three places, so "a" and "b" remain while "c" and "d" are
    // not reached.
    ASSERT_EQ(r.s.media.size(), 2u);  // the 70-character mid is refused, three mids at most
    EXPECT_STREQ(r.s.media[0].mid, "a");
    ASSERT_EQ(r.s.candidates.size(), static_cast<size_t>(KAVO_P2P_SDP_MAX_CANDIDATES) + 1);
    EXPECT_STREQ(r.s.candidates[0].text, "a=candidate:0 1 udp 2130706431 127.0.0.1 0 typ host");
    EXPECT_STREQ(r.s.candidates.back().text, "");
    // The payload types start at 0 and rise by one, so a codec's index equals its number: entry 5
    // has lost its 40-character name, and entry 6 has clock 0 because "ninety" is not a number.
    EXPECT_EQ(r.s.video.codecs.size(), static_cast<size_t>(KAVO_P2P_SDP_MAX_CODECS));
    EXPECT_STREQ(r.s.video.codecs[5].name, "");
    EXPECT_EQ(r.s.video.codecs[6].clock, 0);
    // Whatever was kept still writes.
    auto l = webrtc_local(KAVO_P2P_SDP_ROLE_ACTIVE);
    kavo_p2p_sdp_negotiate(&l->s, &r.s, "offer");
    std::vector<char> buf(16384);
    EXPECT_GT(kavo_p2p_sdp_write(&l->s, "answer", buf.data(), buf.size()), 0);
}

TEST(SdpWrite, BufferLimitsMediaOrderAndDirections)
{
    auto l = webrtc_local(KAVO_P2P_SDP_ROLE_PASSIVE);
    // Video comes first and appears twice, to show that sections follow the order of these calls.
    // The entry with an empty type stays in the BUNDLE line but gets no section.
    kavo_p2p_sdp_add_media(&l->s, "v1", "video");
    kavo_p2p_sdp_add_media(&l->s, "a1", "audio");
    kavo_p2p_sdp_add_media(&l->s, "x", "");
    kavo_p2p_sdp_add_media(&l->s, "v2", "video");
    // 7 is no known direction, so the writer leaves the word out and the line reads "a=" alone.
    l->s.audio.direction = 7;
    std::vector<char> buf(8192);
    const int n = kavo_p2p_sdp_write(&l->s, "offer", buf.data(), buf.size());
    ASSERT_GT(n, 0);
    const std::string text(buf.data(), static_cast<size_t>(n));
    EXPECT_NE(text.find("a=group:BUNDLE v1 a1 x v2\r\n"), std::string::npos);
    const size_t v1 = text.find("a=mid:v1"), a1 = text.find("a=mid:a1"), v2 = text.find("a=mid:v2");
    EXPECT_LT(v1, a1);
    EXPECT_LT(a1, v2);
    EXPECT_EQ(text.find("a=mid:x"), std::string::npos);
    EXPECT_NE(text.find("a=mid:a1\r\na=\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=setup:passive"), std::string::npos);

    struct Size {
        size_t size;
        int rc;
    };
    // A text of n characters needs n + 1 bytes for the terminating zero, so a buffer of exactly n
    // fails. No shortened text is reported as success.
    const Size sizes[] = {{100, -1}, {static_cast<size_t>(n), -1}, {static_cast<size_t>(n) + 1, n}, {1, -1}};
    for (const Size &s : sizes) {
        // Allocated at exactly the size passed, so the size given to the writer is the true end of
        // the memory.
        std::vector<char> small(s.size);
        EXPECT_EQ(kavo_p2p_sdp_write(&l->s, "offer", small.data(), small.size()), s.rc) << s.size;
    }
    // Mids of more than 63 characters in all.
    Sdp big;
    // 40 and 30 characters exceed the limit together, though neither does alone. The buffer still
    // has its 8192 bytes, so the refusal comes from the mids and not from lack of room.
    kavo_p2p_sdp_add_media(&big.s, std::string(40, 'a').c_str(), "audio");
    kavo_p2p_sdp_add_media(&big.s, std::string(30, 'b').c_str(), "video");
    EXPECT_EQ(kavo_p2p_sdp_write(&big.s, "offer", buf.data(), buf.size()), -1);
}

} // namespace
