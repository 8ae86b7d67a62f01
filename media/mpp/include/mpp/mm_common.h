// Records shared by every module of the media platform: the channel
// address, module numbers, the composed result codes, the application
// events and the per-channel callback record, and the payload types. Used
// by all ZQ_MPI_ modules and components and by the application's media
// services.
#pragma once

#include <cstdint>

typedef int32_t ERRORTYPE;

// Module numbers. The modules named BIND_ONLY exist only as rows of the
// system layer's bind table; no component is ever found for them.
typedef enum MPP_MODULE_ID {
  MOD_ID_SYS = 2,
  MOD_ID_RGN = 3,
  MOD_ID_BIND_ONLY_5 = 5,
  MOD_ID_VENC = 8,
  MOD_ID_VO = 15,
  MOD_ID_VI = 16,
  MOD_ID_AI = 21,
  MOD_ID_AO = 22,
  MOD_ID_AENC = 23,
  MOD_ID_ADEC = 24,
  MOD_ID_ISP = 28,
  MOD_ID_BIND_ONLY_30 = 30,
  MOD_ID_COMP = 100,  // component framework (COMP_* results)
  MOD_ID_DEMUX = 101,
  MOD_ID_MUX = 102,
  MOD_ID_CLOCK = 103,
  MOD_ID_ISE = 229,
  MOD_ID_EIS = 230,
  MOD_ID_BIND_ONLY_231 = 231,
} MPP_MODULE_ID;

// Channel address; passed by pointer, copied whole.
typedef struct MPP_CHN_S {
  int32_t ModId;
  int32_t DevId;
  int32_t ChnId;
} MPP_CHN_S;

// Error numbers, the same in every module (low byte of a result code).
enum MPP_ERR_NUM_E {
  ERR_INVALID_DEVID = 0x01,
  ERR_INVALID_CHNID = 0x02,
  ERR_ILLEGAL_PARAM = 0x03,
  ERR_EXIST = 0x04,
  ERR_UNEXIST = 0x05,
  ERR_NULL_PTR = 0x06,
  ERR_NOT_FOUND = 0x07,  // VENC item; AI/AO: device attributes not set
  ERR_NOT_SUPPORT = 0x08,
  ERR_NOT_PERM = 0x09,
  ERR_NOMEM = 0x0C,
  ERR_NOBUF = 0x0D,
  ERR_TIMEOUT = 0x0E,  // no data within the time limit
  ERR_BUF_FULL = 0x0F,
  ERR_SYS_NOTREADY = 0x10,
  ERR_BUSY = 0x12,
  ERR_ENCODE_TIMEOUT = 0x13,
  ERR_SAME_STATE = 0x14,
  ERR_INVALID_STATE = 0x15,
  ERR_INCORRECT_STATE_TRANSITION = 0x16,
  ERR_INCORRECT_STATE_OPERATION = 0x17,
  ERR_SOURCE_PREPARE = 0x18,
  ERR_LOWER_LAYER_25 = 0x19,
  ERR_VI_INVALID_ISP = 0x44,
  ERR_VI_UNEXIST = 0x47,
  ERR_VI_EXIST = 0x48,
};

// 0xA0000000 | module << 16 | 0x8000 | error number, as a signed 32-bit result.
constexpr ERRORTYPE MPP_ERR(uint32_t mod, uint32_t err) {
  return static_cast<ERRORTYPE>(0xA0000000u | (mod << 16) | 0x8000u | (err & 0xFFu));
}
// Module number and error number of a composed code.
constexpr uint32_t MPP_ERR_MOD(ERRORTYPE code) {
  return (static_cast<uint32_t>(code) >> 16) & 0xFFFu;
}
constexpr uint32_t MPP_ERR_NUM(ERRORTYPE code) { return static_cast<uint32_t>(code) & 0xFFu; }

constexpr ERRORTYPE SUCCESS = 0;
constexpr ERRORTYPE FAILURE = -1;

// Application events.
typedef enum MPP_EVENT_TYPE {
  MPP_EVENT_RELEASE_VIDEO_BUFFER = 1,  // data: the VIDEO_FRAME_INFO_S given back
  MPP_EVENT_VENC_TIMEOUT = 2,          // data: pointer to the 64-bit pts (us)
  MPP_EVENT_VENC_BUFFER_FULL = 3,
  MPP_EVENT_RELEASE_AUDIO_BUFFER = 6,  // AO: frame played
  MPP_EVENT_NOTIFY_EOF = 256,
} MPP_EVENT_TYPE;

// Runs on the reporting component's thread; its result is ignored.
typedef ERRORTYPE (*MPP_CALLBACK_FUNC)(void* cookie, MPP_CHN_S* pChn, MPP_EVENT_TYPE event,
                                       void* pEventData);

typedef struct MPP_CALLBACK_INFO_S {
  void* cookie;
  MPP_CALLBACK_FUNC callback;
} MPP_CALLBACK_INFO_S;

// Payload types.
typedef enum PAYLOAD_TYPE_E {
  PT_G711A = 19,
  PT_G711U = 20,
  PT_G726 = 21,
  PT_PCM_AUDIO = 23,  // raw PCM, first form
  PT_JPEG = 26,
  PT_AAC = 37,
  PT_LPCM = 41,  // raw PCM, second form
  PT_MP3 = 43,
  PT_H264 = 96,
  PT_H265 = 265,
  PT_NONE = 266,  // answer of the reverse maps for an unsupported codec
  PT_MJPEG = 1002,
} PAYLOAD_TYPE_E;

// Scan fields carried in the encoder attributes.
typedef enum VIDEO_FIELD_E {
  VIDEO_FIELD_TOP = 1,
  VIDEO_FIELD_BOTTOM = 2,
  VIDEO_FIELD_INTERLACED = 3,
  VIDEO_FIELD_FRAME = 4,  // progressive
} VIDEO_FIELD_E;
