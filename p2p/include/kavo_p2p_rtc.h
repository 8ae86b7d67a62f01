// Public API of the P2P/RTC library: the options the camera cloud services
// hand over at start-up, the session information record, and the functions
// that start and stop the library, wait for and open sessions, feed in
// signalling and move data on the app-type sessions' channels. Every call
// that changes session state is queued to the library's worker thread; the
// data calls act on the session found by its handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_rtc_frame.h"

enum {
    KAVO_P2P_RTC_VERSION = static_cast<int>(0xF4030301u),
    KAVO_P2P_RTC_SKILL = 3,
    KAVO_P2P_RTC_MAX_CHANNELS = 8,
    KAVO_P2P_RTC_MAX_SESSIONS = 1024,
};

// Result codes of the session API.
enum {
    KAVO_P2P_RTC_OK = 0,
    KAVO_P2P_RTC_ENOTINIT = -1,
    KAVO_P2P_RTC_ETIMEOUT = -3,   // time-out, nothing sent, or connect failed
    KAVO_P2P_RTC_EINVAL = -5,     // invalid channel number or token
    KAVO_P2P_RTC_ENOSESSION = -11,
    KAVO_P2P_RTC_ECLOSED = -13,
    KAVO_P2P_RTC_EBREAK = -16,    // listen broken
};

struct kavo_p2p_rtc_aes_cb {
    // Creates a context for mode "cbc", op "encrypt" or "decrypt" with a
    // 16-byte key (key_bits 128); success leaves a non-null handle.
    void (*create)(void **handle, const char *mode, const char *op, const uint8_t *key, int key_bits);
    void (*on_destroy)(void *handle);
    int (*on_encrypt)(void *handle, int len, uint8_t *iv, const uint8_t *in, uint8_t *out);
    int (*on_decrypt)(void *handle, int len, uint8_t *iv, const uint8_t *in, uint8_t *out);
};

struct kavo_p2p_rtc_cb {
    void (*signaling)(const char *to, const char *msg, int len);
    void (*moto_signaling)(const char *moto_id, const char *msg, int len);
    void (*lan_signaling)(const char *to, const char *msg, int len);
    void (*log)(const char *msg, int len);
    int (*auth)(const char *id, int id_len, const char *auth, int auth_len);
    kavo_p2p_rtc_aes_cb aes;
};

struct kavo_p2p_rtc_options_t {
    char local_id[80];
    kavo_p2p_rtc_cb cb;
    uint32_t max_channel_number;
    uint32_t max_session_number;
    uint32_t max_send_buffer_size[KAVO_P2P_RTC_MAX_CHANNELS];
    uint32_t max_recv_buffer_size[KAVO_P2P_RTC_MAX_CHANNELS];
    uint32_t video_bitrate_kbps;
};

struct kavo_p2p_rtc_session_info_t {
    int32_t handle;
    int32_t is_webrtc;
    char audio_codec[64];
    int32_t audio_sample_rate;
    int32_t audio_channels;
    char video_codec[64];
    int32_t video_clock_rate;
    char trace_id[128];
    char session_id[64];
    char sub_dev_id[64];
    int32_t stream_type;
};

int kavo_p2p_rtc_get_version(void);
int kavo_p2p_rtc_get_skill(void);
int kavo_p2p_rtc_init(const kavo_p2p_rtc_options_t *opt);
int kavo_p2p_rtc_deinit(void);

int kavo_p2p_rtc_connect(const char *remote_id, const char *token, int token_len, const char *trace_id, int lan_mode,
                         int timeout_ms);
int kavo_p2p_rtc_connect_break(void);
int kavo_p2p_rtc_listen(void);
int kavo_p2p_rtc_listen_break(void);
int kavo_p2p_rtc_close(int handle, int reason);
int kavo_p2p_rtc_get_session_info(int handle, kavo_p2p_rtc_session_info_t *info);
int kavo_p2p_rtc_check_session(int handle);

int kavo_p2p_rtc_set_signaling(const char *source, const char *msg, int len);
int kavo_p2p_rtc_set_signaling_v2(const char *source, const char *msg, int len, const char *user_str);
int kavo_p2p_rtc_get_signaling_user_string(const char *source, const char *msg, int len, char *buf, int size);
int kavo_p2p_rtc_set_remote_online(const char *remote_id);
int kavo_p2p_rtc_reset_local_id(const char *local_id);

// Data channels of app-type sessions. timeout_ms 0: do not wait; negative:
// wait without limit.
int kavo_p2p_rtc_send(int handle, int channel, const void *data, int len, int timeout_ms);
int kavo_p2p_rtc_recv(int handle, int channel, void *buf, int *len, int timeout_ms);
int kavo_p2p_rtc_check_buffer(int handle, int channel, int *send_over, int *recv_over);
int kavo_p2p_rtc_send_sig_channel(int handle, const void *data, int len, int timeout_ms);
int kavo_p2p_rtc_recv_sig_channel(int handle, void *buf, int *len, int timeout_ms);
int kavo_p2p_rtc_check_send_queue(int handle, int channel);

// Media of WebRTC-type sessions: video (type 1, or 2 for a key frame; P
// frames before the first key frame are refused with their length) and
// PCMU audio (type 0) pushed; received PCMU audio taken one packet at a
// time (0 when none is waiting).
int kavo_p2p_rtc_push_frame(int handle, const kavo_p2p_rtc_frame_t *frame);
int kavo_p2p_rtc_recv_frame(int handle, kavo_p2p_rtc_frame_t *frame);
