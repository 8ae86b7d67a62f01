// Demuxer API: the ZQ_MPI_DEMUX_ functions over one "OMX.BirchX.demux"
// component per channel. The application opens a sound file by descriptor,
// reads its description, binds the channel to an audio decoder channel and
// starts both; end of file arrives as event 256 of the demux channel. The
// system layer constructs the channel manager and finds a channel's
// component for binding.
#pragma once

#include <cstdint>

#include "mpp/mm_common.h"
#include "mpp/mm_component.h"

constexpr int DEMUX_MAX_CHN_NUM = 16;
constexpr int DEMUX_MAX_AUDIO_NUM = 32;
constexpr int DEMUX_MAX_VIDEO_NUM = 1;

// mDisableTrack bits.
enum { DEMUX_DISABLE_AUDIO = 1, DEMUX_DISABLE_VIDEO = 2, DEMUX_DISABLE_SUBTITLE = 4 };
// mSourceType values.
enum { SOURCETYPE_FD = 0, SOURCETYPE_FILEPATH = 1 };

typedef struct DEMUX_CHN_ATTR_S {
  int32_t mStreamType;  // carried unchanged; the application sets 1
  int32_t mSourceType;
  int32_t mReserved;
  int32_t mFd;  // the component works on its own duplicate
  int32_t mDisableTrack;
} DEMUX_CHN_ATTR_S;

typedef struct DEMUX_AUDIO_INFO_S {
  int32_t mCodecType;  // PAYLOAD_TYPE_E
  int32_t mChannelNum;
  int32_t mBitsPerSample;
  int32_t mSampleRate;
  int32_t mAvgBitrate;
  int32_t mMaxBitRate;
  int32_t mReserved[16];
} DEMUX_AUDIO_INFO_S;

typedef struct DEMUX_VIDEO_INFO_S {
  int32_t mCodecType;
  int32_t mWidth;
  int32_t mHeight;
  int32_t mFrameRate;
  int32_t mPassOn[2];
  int32_t mExtra[2];
} DEMUX_VIDEO_INFO_S;

typedef struct DEMUX_MEDIA_INFO_S {
  uint32_t mFileSize;
  uint32_t mDuration;  // ms
  int32_t mAudioNum;
  int32_t mAudioIndex;  // -1: none
  int32_t mVideoNum;
  int32_t mVideoIndex;  // -1: none
  int32_t mReserved[2];
  DEMUX_AUDIO_INFO_S mAudioStreamInfo[DEMUX_MAX_AUDIO_NUM];
  DEMUX_VIDEO_INFO_S mVideoStreamInfo[DEMUX_MAX_VIDEO_NUM];
  int32_t mReserved2[544];
} DEMUX_MEDIA_INFO_S;

// Component indices of the demux component beyond the common ones.
enum {
  COMP_IndexVendorSeekToPosition = 0x7F002006,  // {reserved, ms, reserved}
  COMP_IndexVendorDemuxChnAttr = 0x7F002400,
  COMP_IndexVendorDemuxChnPriority = 0x7F002402,
  COMP_IndexVendorDemuxDataSource = 0x7F002404,
  COMP_IndexVendorDemuxOpen = 0x7F002408,
  COMP_IndexVendorDemuxType = 0x7F002409,
  COMP_IndexVendorDemuxMediaInfo = 0x7F00240A,
  COMP_IndexVendorDemuxZero = 0x7F00240B,
  COMP_IndexVendorDemuxOutputBuffer = 0x7F00240C,  // get: DEMUX_OUTBUF_REQ_S; set: DemuxPacket
};

typedef struct DEMUX_SEEK_S {
  int32_t reserved0;
  int32_t mMilliSec;
  int32_t reserved1;
} DEMUX_SEEK_S;

struct DemuxPacket;
typedef struct DEMUX_OUTBUF_REQ_S {
  struct DemuxPacket* pPacket;
  int32_t nMilliSec;  // 0 no wait, < 0 until one is ready
} DEMUX_OUTBUF_REQ_S;

ERRORTYPE DEMUX_Construct(void);
ERRORTYPE DEMUX_Destruct(void);
COMP_HANDLETYPE DEMUX_GetComp(const MPP_CHN_S* pChn);
// Hands DEMUX_Construct/Destruct and DEMUX_GetComp to the system layer.
void DEMUX_RegisterSysModule(void);

ERRORTYPE ZQ_MPI_DEMUX_CreateChn(int dmxChn, const DEMUX_CHN_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_DEMUX_DestroyChn(int dmxChn);
ERRORTYPE ZQ_MPI_DEMUX_RegisterCallback(int dmxChn, const MPP_CALLBACK_INFO_S* pCallback);
ERRORTYPE ZQ_MPI_DEMUX_SetChnAttr(int dmxChn, const DEMUX_CHN_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_DEMUX_GetChnAttr(int dmxChn, DEMUX_CHN_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_DEMUX_GetMediaInfo(int dmxChn, DEMUX_MEDIA_INFO_S* pMediaInfo);
ERRORTYPE ZQ_MPI_DEMUX_Start(int dmxChn);
ERRORTYPE ZQ_MPI_DEMUX_Stop(int dmxChn);

struct BrxMediaInfoT;
// Fills `out` from program 0 of a parser's description.
void convert_BrxMediaInfoT_to_DEMUX_MEDIA_INFO_S(const struct BrxMediaInfoT* in, DEMUX_MEDIA_INFO_S* out);
