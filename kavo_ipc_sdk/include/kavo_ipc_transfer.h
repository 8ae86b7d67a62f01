/* The P2P transfer layer: the phone apps' live sessions over the RTC
 * transport. The application starts it once MQTT is online
 * (kavo_ipc_tranfser_init), closes every session before a firmware download
 * (kavo_ipc_tranfser_close) and counts viewers
 * (kavo_ipc_get_client_online_num). Inbound signalling reaches the transport
 * through gw_p2p_mqtt_data_cb (MQTT protocol 302) and lan_p2p_frm_data_cb
 * (LAN frames); the option callbacks below are what the transport calls.
 *
 * The application's event callback runs on the session command threads;
 * its payload words are u32, "out" words are written by the application. */
#ifndef KAVO_IPC_TRANSFER_H
#define KAVO_IPC_TRANSFER_H

#include <stdint.h>

#include "kavo_ipc_media.h"
#include "kavo_ipc_p2p_auth.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TRANS_LIVE_VIDEO_START = 0,
    TRANS_LIVE_VIDEO_STOP = 1,
    TRANS_LIVE_AUDIO_START = 2,
    TRANS_LIVE_AUDIO_STOP = 3,
    TRANS_LIVE_VIDEO_CLARITY_SET = 4,
    TRANS_LIVE_VIDEO_CLARITY_QUERY = 5,
    TRANS_LIVE_LOAD_ADJUST = 6,
    TRANS_PLAYBACK_LOAD_ADJUST = 7,
    TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY = 8,
    TRANS_PLAYBACK_QUERY_DAY_TS = 9,
    TRANS_PLAYBACK_START_TS = 10,
    TRANS_PLAYBACK_PAUSE = 11,
    TRANS_PLAYBACK_RESUME = 12,
    TRANS_PLAYBACK_MUTE = 13,
    TRANS_PLAYBACK_UNMUTE = 14,
    TRANS_PLAYBACK_STOP = 15,
    TRANS_SPEAKER_START = 16,
    TRANS_SPEAKER_STOP = 17,
    TRANS_ABILITY_QUERY = 18,
    TRANS_DOWNLOAD_START = 19,
    TRANS_DOWNLOAD_STOP = 20,
    TRANS_DOWNLOAD_PAUSE = 21,
    TRANS_DOWNLOAD_RESUME = 22,
    TRANS_DOWNLOAD_CANCLE = 23,
    TRANS_STREAMING_START = 100,
    TRANS_STREAMING_STOP = 101,
} p2p_transfer_event_t;

typedef int (*transfer_event_cb_t)(int event, uint32_t* args);
typedef void (*transfer_online_cb_t)(int online);
/* One talk-back frame as the application's talk-back callback gets it;
 * valid only during the call. */
typedef struct {
    uint32_t codec;       /* media audio codec id: wire code - 28 */
    uint32_t sample_rate; /* Hz; 0 for an unknown sample code */
    uint32_t bits;        /* 8 or 16 */
    uint32_t channels;    /* channel code as sent: 0 mono, 1 stereo */
    const uint8_t* data;
    uint32_t length;
} talk_audio_frame_t;

/* Talk-back audio: `frame` is a talk_audio_frame_t; source 1 P2P session,
 * 2 WebRTC viewer, 3 streamer. */
typedef void (*transfer_recv_audio_cb_t)(const void* frame, int source);

typedef struct {
    transfer_online_cb_t online_cb; /* not called by the transfer layer */
    transfer_recv_audio_cb_t on_rev_audio_cb;
    uint32_t rev_audio_codec;
    uint32_t audio_sample;
    uint32_t audio_databits;
    uint32_t audio_channel;
    transfer_event_cb_t on_event_cb;
    uint32_t reserved0;
    uint32_t max_client_num;
    ipc_media_info_t media_info;
    uint32_t defLiveMode;
    uint32_t reserved1;
} ipc_transfer_init_t;

extern transfer_event_cb_t __event_cb;
extern transfer_recv_audio_cb_t __recv_audio_cb;

int kavo_ipc_tranfser_init(const ipc_transfer_init_t* init);
int kavo_ipc_tranfser_close(void);
int kavo_ipc_get_client_online_num(void);

/* Inbound signalling. */
int gw_p2p_mqtt_data_cb(const char* dev_id, const char* text, int len);
int lan_p2p_frm_data_cb(int socket, const char* remote, const char* text, uint32_t len);

/* Option callbacks the RTC transport calls. */
void kavo_p2p_rtc_signaling_cb(const char* remote, const char* msg, int len);
void kavo_p2p_rtc_moto_signaling_cb(const char* moto_id, const char* msg, int len);
void kavo_p2p_lan_signaling_cb(const char* remote, const char* msg, int len);
void kavo_p2p_rtc_log_cb(const char* text, int len);
int kavo_p2p_rtc_auth(const char* text, int len, const char* sig, int sig_len);

/* The services the layer stands on, one table so that a unit test of the
 * layer can put its own in place (kavo_ipc_transfer_set_env before init;
 * NULL restores the real services). Entries left NULL use the real one. */
typedef struct {
    uint8_t (*active_stat)(void);                         /* 2: activated */
    int (*device_id)(char out[26]);                       /* 0 or -1 */
    int (*get_login)(p2p_auth_t* out);                    /* user, password, local key */
    int (*check_auth_update)(void);
    int (*get_auth_param)(p2p_auth_param_t* out);
    int (*update_pw)(const char* password);
    int (*publish_302)(const char* peer, const char* data);
    int (*moto_publish)(const char* moto_id, int protocol, const char* text);
    int (*lan_send)(const uint8_t* data, uint32_t len);
    int (*log_up)(const char* text);                      /* one P2P log line */
    int (*skill_enable)(uint32_t skill, const int* value);
    uint32_t detector_step_ms;                            /* 0: 100 ms */
    /* The RTC transport's media channels (kavo_p2p_rtc_send, _recv and
     * _check_buffer) and the wall clock in ms of the talk-back pacing. */
    int (*rtc_send)(int handle, int channel, const void* data, int len, int timeout_ms);
    int (*rtc_recv)(int handle, int channel, void* buf, int* len, int timeout_ms);
    int (*rtc_check_buffer)(int handle, int channel, int* send_bytes, int* recv_bytes);
    uint32_t (*wall_ms)(void);
} p2p_transfer_env_t;

void kavo_ipc_transfer_set_env(const p2p_transfer_env_t* env);

#ifdef __cplusplus
}
#endif
#endif
