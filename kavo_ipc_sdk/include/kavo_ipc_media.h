/* Media records shared by the camera SDK and the application: the channel
 * numbering of the frame ring buffer, the frame types stored with every
 * frame, the codec identifiers and the media description the application
 * fills once (global s_media_info) and hands to every SDK service at init.
 * Included by the ring buffer, SD and cloud storage, the P2P and WebRTC
 * sessions, the streamer and the application's cloud backend. */
#ifndef KAVO_IPC_MEDIA_H
#define KAVO_IPC_MEDIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One number space for the ring-buffer channels and for the per-channel
 * arrays of ipc_media_info_t. */
typedef enum {
    E_IPC_STREAM_VIDEO_MAIN = 0,
    E_IPC_STREAM_VIDEO_SUB = 1,
    E_IPC_STREAM_VIDEO_3RD = 2,
    E_IPC_STREAM_VIDEO_4TH = 3,
    E_IPC_STREAM_VIDEO_5TH = 4,
    E_IPC_STREAM_VIDEO_6TH = 5,
    E_IPC_STREAM_VIDEO_7TH = 6,
    E_IPC_STREAM_VIDEO_8TH = 7,
    E_IPC_STREAM_VIDEO_MAX = 8, /* no channel: ring init/append only */
    E_IPC_STREAM_AUDIO_MAIN = 9,
    E_IPC_STREAM_AUDIO_SUB = 10,
    E_IPC_STREAM_AUDIO_3RD = 11,
    E_IPC_STREAM_AUDIO_4TH = 12,
    E_IPC_STREAM_AUDIO_5TH = 13,
    E_IPC_STREAM_AUDIO_6TH = 14,
    E_IPC_STREAM_AUDIO_7TH = 15,
    E_IPC_STREAM_MAX = 16,
} ipc_media_channel_t;

#define IPC_VIDEO_CHANNEL_NUM 8
#define IPC_MEDIA_CHANNEL_NUM 16

/* Frame type stored as u32 with every frame; 2 is never produced. */
typedef enum {
    E_VIDEO_PB_FRAME = 0, /* any video frame that is not a key frame */
    E_VIDEO_I_FRAME = 1,  /* key frame, parameter sets prepended */
    E_AUDIO_FRAME = 3,
} media_frame_type_t;

/* Codec identifiers: video below 99, audio 100..199. Values 1 and 3
 * (video) and 102..104, 107..109 (audio) are other codecs that the SDK passes
 * on to the P2P layer unchanged. */
enum {
    KAVO_CODEC_VIDEO_H264 = 2, /* also the fallback for 5..98 */
    KAVO_CODEC_VIDEO_H265 = 4,
    KAVO_CODEC_VIDEO_MAX = 99,
    KAVO_CODEC_AUDIO_PCM = 101, /* 16-bit linear PCM */
    KAVO_CODEC_AUDIO_G711U = 105, /* mu-law */
    KAVO_CODEC_AUDIO_G711A = 106, /* A-law */
    KAVO_CODEC_AUDIO_MAX = 199,
};

/* Media description: 152 u32 words, filled by the application before the
 * SDK services start and never changed afterwards; each service copies what
 * it needs during its init. Video arrays cover channels 0..7, the others
 * all 16 channels. */
typedef struct {
    uint32_t channel_enable[IPC_MEDIA_CHANNEL_NUM]; /* 1 = carries media */
    uint32_t video_fps[IPC_VIDEO_CHANNEL_NUM];
    uint32_t video_gop[IPC_VIDEO_CHANNEL_NUM];      /* key-frame interval */
    uint32_t video_bitrate[IPC_VIDEO_CHANNEL_NUM];  /* kbit/s, 1..2048 */
    uint32_t video_width[IPC_VIDEO_CHANNEL_NUM];
    uint32_t video_height[IPC_VIDEO_CHANNEL_NUM];
    uint32_t video_freq[IPC_VIDEO_CHANNEL_NUM];     /* RTP clock, 90000 */
    uint32_t video_codec[IPC_VIDEO_CHANNEL_NUM];
    uint32_t audio_codec[IPC_MEDIA_CHANNEL_NUM];
    uint32_t audio_fps[IPC_MEDIA_CHANNEL_NUM];
    uint32_t audio_sample[IPC_MEDIA_CHANNEL_NUM];   /* Hz */
    uint32_t audio_databits[IPC_MEDIA_CHANNEL_NUM]; /* 8 or 16 */
    uint32_t audio_channel[IPC_MEDIA_CHANNEL_NUM];  /* 0 mono, 1 stereo */
} ipc_media_info_t;

/* The ring-buffer bit rate argument of an audio channel:
 * audio_sample x audio_databits / 1024 (integer). */
static inline uint32_t ipc_media_audio_ring_bitrate(const ipc_media_info_t* info, uint32_t channel)
{
    return info->audio_sample[channel] * info->audio_databits[channel] / 1024u;
}

#ifdef __cplusplus
}
#endif
#endif
