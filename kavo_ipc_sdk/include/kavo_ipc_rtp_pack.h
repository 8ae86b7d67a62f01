/* RTP packets of the P2P media senders: one packet per G.711/PCM frame, one
 * per AAC access unit, and for H.264 / H.265 one single-NAL packet or one
 * fragment per call, after the Annex B NAL unit was found and parsed. The
 * packers write the 12-byte RTP header and the payload into the caller's
 * buffer and report the packet's length; sequence and SSRC counters are kept
 * per session slot, for the program's life, across the sessions of a slot.
 * One slot is packed by one caller at a time. */
#ifndef KAVO_IPC_RTP_PACK_H
#define KAVO_IPC_RTP_PACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVO_RTP_SLOT_NUM 20
#define KAVO_RTP_HEADER_LEN 12
#define KAVO_RTP_FRAGMENT_LEN 1250 /* payload bytes of a start or middle fragment */

/* Modes of the video packers. */
#define KAVO_RTP_NAL_SINGLE 0
#define KAVO_RTP_NAL_FU_START 1
#define KAVO_RTP_NAL_FU_MIDDLE 2
#define KAVO_RTP_NAL_FU_END 3

/* One NAL unit of a frame. */
typedef struct {
    int startcodeprefix_len; /* 3 or 4 */
    uint32_t len;            /* without the start code, header included */
    uint8_t forbidden_bit;   /* header byte & 0x80 */
    uint8_t nal_reference_idc; /* header byte & 0x60 */
    uint8_t nal_unit_type;   /* header byte & 0x1F */
    const uint8_t* buf;      /* the NAL header */
} kavo_nalu_t;

/* The fixed and variable ADTS header fields (ISO/IEC 14496-3). */
typedef struct {
    uint8_t id;
    uint8_t layer;
    uint8_t protection_absent;
    uint8_t profile;
    uint8_t sf_index;
    uint8_t private_bit;
    uint8_t channel_configuration;
    uint8_t original_copy;
    uint8_t home;
    uint16_t aac_frame_length; /* header included */
    uint16_t adts_buffer_fullness;
    uint8_t number_of_raw_data_blocks;
} kavo_adts_header_t;

/* Position of the first start code (00 00 01 or 00 00 00 01) in data, and
 * in *nal_len the distance to the next one or to the end; -1 when there is
 * none before the last four bytes or an argument is missing. */
int kavo_ipc_get_nal_offset(const uint8_t* data, int len, int* nal_len);
/* data begins with a start code; len is the unit's length with it. */
int kavo_ipc_get_annexb_nalu(kavo_nalu_t* nalu, const uint8_t* data, int len);
/* offset: of the fragment in the NAL payload (after the NAL header). 0; -1
 * on a missing argument, a nonzero offset with mode 0 or 1, a slot out of
 * range, and (H.264) a unit of 0 or 1 bytes. */
int kavo_ipc_pack_h264_rtp_pack(const kavo_nalu_t* nalu, uint32_t offset, int mode, uint8_t* pkt,
                                uint32_t* pkt_len, uint32_t pts, int slot);
int kavo_ipc_pack_h265_rtp_pack(const kavo_nalu_t* nalu, uint32_t offset, int mode, uint8_t* pkt,
                                uint32_t* pkt_len, uint32_t pts, int slot);
/* codec: the wire code (133 mu-law, 134 A-law, other codes PCM). A frame of
 * 1415 bytes or more gives a packet of length 0. 0; -2 on a missing argument
 * or a slot out of range. */
int kavo_ipc_pack_pcm_rtp(const uint8_t* frame, uint32_t len, int codec, uint32_t* pkt_len,
                          uint8_t* pkt, uint32_t pts, int slot);
/* Reads the 7 header bytes at data. 0; -1 not ADTS; -2 missing argument. */
int kavo_ipc_parse_adts_header(const uint8_t* data, kavo_adts_header_t* hdr);
void kavo_ipc_show_adts_info(const kavo_adts_header_t* hdr);
/* raw: one AAC frame without its ADTS header. A frame above 1416 bytes gives
 * a packet of length 0. 0; -2 on a missing argument or a slot out of range. */
int kavo_ipc_pack_aac_rtp(const uint8_t* raw, uint32_t size, uint32_t* pkt_len, uint8_t* pkt,
                          int slot);

#ifdef __cplusplus
}
#endif
#endif
