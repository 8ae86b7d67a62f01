// SDP of P2P sessions: the object each session keeps for its own side and
// for the peer, the offer/answer writer, the bounded parser and the
// negotiation that picks the codecs both sides have. The dialect is
// WebRTC's (BUNDLE, rtcp-mux, trickle ICE, DTLS fingerprint and setup role)
// plus the "application" section of app-type sessions (protocol "kavo",
// codec "AES/KCP", the session key in "a=aes-key"). Called by the session
// core on the P2P worker; an object is used by one thread at a time.
//
// Limits: texts longer than their fields are refused whole (the previous
// value stays), at most KAVO_P2P_SDP_MAX_CANDIDATES candidates,
// KAVO_P2P_SDP_MAX_CODECS codecs per medium and KAVO_P2P_SDP_MAX_MEDIA
// sections are kept; further ones are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum {
    KAVO_P2P_SDP_ROLE_ACTPASS = 0,
    KAVO_P2P_SDP_ROLE_ACTIVE = 1,
    KAVO_P2P_SDP_ROLE_PASSIVE = 2,
};

enum {
    KAVO_P2P_SDP_DIR_NONE = 0,
    KAVO_P2P_SDP_DIR_SENDONLY = 1,
    KAVO_P2P_SDP_DIR_RECVONLY = 2,
    KAVO_P2P_SDP_DIR_SENDRECV = 3,
};

enum {
    KAVO_P2P_SDP_RTX_NONE = 1,
    KAVO_P2P_SDP_RTX_IN_USE = 2,
};

enum {
    KAVO_P2P_SDP_MAX_CANDIDATES = 64,
    KAVO_P2P_SDP_MAX_CODECS = 32,
    KAVO_P2P_SDP_MAX_MEDIA = 16,
    KAVO_P2P_SDP_AES_KEY_BYTES = 16,
};

struct kavo_p2p_sdp_candidate {
    char text[256];
    uint64_t time_ms;  // monotonic time when added
};

struct kavo_p2p_sdp_media {
    char mid[65];
    char type[8];  // "audio", "video", "kavo", or "" until known
};

struct kavo_p2p_sdp_audio_codec {
    char name[32];
    int pt;
    uint32_t ssrc;
    int clock;
    int channels;
};

struct kavo_p2p_sdp_video_codec {
    char name[32];
    int pt;
    int apt;  // -1 for a normal codec, the original payload type for "rtx"
    uint32_t ssrc;
    int clock;
    char profile_level_id[65];
};

inline bool kavo_p2p_sdp_is_rtx(const kavo_p2p_sdp_video_codec &c)
{
    return c.name[0] == 'r' && c.name[1] == 't' && c.name[2] == 'x' && c.name[3] == '\0';
}

struct kavo_p2p_sdp_app_codec {
    char name[32];
    int pt;
    int value;
};

struct kavo_p2p_sdp_audio {
    char track_id[65];
    int direction;
    std::vector<kavo_p2p_sdp_audio_codec> codecs;
    kavo_p2p_sdp_audio_codec negotiated;  // its ssrc is the section's SSRC
    int second_pt;
    uint32_t second_ssrc;
};

struct kavo_p2p_sdp_video {
    char track_id[65];
    int rtx_state;
    int direction;
    std::vector<kavo_p2p_sdp_video_codec> codecs;
    kavo_p2p_sdp_video_codec negotiated;  // its ssrc is the section's SSRC
    int rtx_pt;
    uint32_t rtx_ssrc;
    int rtx_clock;
};

struct kavo_p2p_sdp_app {
    std::vector<kavo_p2p_sdp_app_codec> codecs;
    kavo_p2p_sdp_app_codec negotiated;
};

struct kavo_p2p_sdp {
    int initialised;
    int role;
    char stream_id[65];
    char cname[65];
    char aes_key[48];  // hexadecimal text
    char fingerprint[256];
    char ice_ufrag[128];
    char ice_pwd[128];
    std::vector<kavo_p2p_sdp_candidate> candidates;
    std::vector<kavo_p2p_sdp_media> media;
    kavo_p2p_sdp_audio audio;
    kavo_p2p_sdp_video video;
    kavo_p2p_sdp_app app;
};

int kavo_p2p_sdp_init(kavo_p2p_sdp *sdp, const char *stream_id, const char *cname, const char *fingerprint,
                      const char *ice_ufrag, const char *ice_pwd, int role);
void kavo_p2p_sdp_destroy(kavo_p2p_sdp *sdp);

int kavo_p2p_sdp_add_media(kavo_p2p_sdp *sdp, const char *mid, const char *type);
int kavo_p2p_sdp_set_media_type(kavo_p2p_sdp *sdp, const char *mid, const char *type);

// Only payload type 0 is taken; a null name copies the built-in PCMU entry.
int kavo_p2p_sdp_add_audio_codec(kavo_p2p_sdp *sdp, const char *name, int pt, uint32_t ssrc, int clock, int channels);
int kavo_p2p_sdp_add_video_codec(kavo_p2p_sdp *sdp, const char *name, int pt, uint32_t ssrc, int clock,
                                 const char *profile_level_id);
int kavo_p2p_sdp_add_rtx(kavo_p2p_sdp *sdp, int pt, int apt, uint32_t ssrc, int clock);
int kavo_p2p_sdp_add_app_codec(kavo_p2p_sdp *sdp, const char *name, int pt, int value);
int kavo_p2p_sdp_update_audio_codec(kavo_p2p_sdp *sdp, int pt, const char *name, const char *rate,
                                    const char *channels);
int kavo_p2p_sdp_update_video_codec(kavo_p2p_sdp *sdp, int pt, const char *name, const char *rate);

int kavo_p2p_sdp_add_candidate(kavo_p2p_sdp *sdp, const char *text);

int kavo_p2p_sdp_set_aes_key(kavo_p2p_sdp *sdp, const uint8_t *key, size_t len);
// 0 only when the aes-key text is exactly 2 x len hexadecimal digits; a
// missing, short, long or malformed key is -1 and the session must fail.
int kavo_p2p_sdp_get_aes_key(const kavo_p2p_sdp *sdp, uint8_t *key, size_t len);
int kavo_p2p_sdp_set_fingerprint(kavo_p2p_sdp *sdp, const char *text);

// type "offer" or "answer"; length written (NUL not counted) or -1.
int kavo_p2p_sdp_write(const kavo_p2p_sdp *sdp, const char *type, char *buf, size_t size);
int kavo_p2p_sdp_parse(kavo_p2p_sdp *sdp, const char *text);
// remote_type is the type of the remote message ("offer" or "answer").
int kavo_p2p_sdp_negotiate(kavo_p2p_sdp *local, kavo_p2p_sdp *remote, const char *remote_type);

// Copies `src` into `dst[size]` only when it fits whole; -1 otherwise.
int kavo_p2p_sdp_copy_text(char *dst, size_t size, const char *src, size_t len);
