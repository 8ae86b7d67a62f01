// Capture device layer: up to four capture devices (VIPPs 0..3), each bound
// to the capture node "vin_video<n>" of the ISP library. Opens and formats
// the node, maps its buffers, streams, runs one "VICaptureThread" per
// enabled VIPP that hands every frame to the VIPP's virtual channels, counts
// the holders of each capture buffer and sets mirror and flip. Called by the
// video input API (mpi_vi), the system layer (component lookup) and the
// virtual-channel components (frame give-back).
#pragma once

#include <linux/videodev2.h>
#include <pthread.h>

#include <cstdint>

#include "mpp/mm_comm_video.h"
#include "mpp/mm_common.h"
#include "mpp/mm_component.h"
#include "mpp/tsemaphore.h"

constexpr int VI_MAX_VIPP = 4;
constexpr int VI_MAX_VIR_CHN = 4;
// Capture buffers per VIPP: the reference counts and frame slots have this
// many entries.
constexpr unsigned VI_MAX_BUFFERS = 32;

constexpr ERRORTYPE ERR_VI_INVALID_DEVID = MPP_ERR(MOD_ID_VI, ERR_INVALID_DEVID);
constexpr ERRORTYPE ERR_VI_INVALID_CHNID = MPP_ERR(MOD_ID_VI, ERR_INVALID_CHNID);
constexpr ERRORTYPE ERR_VI_ILLEGAL_PARAM = MPP_ERR(MOD_ID_VI, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE ERR_VI_NULL_PTR = MPP_ERR(MOD_ID_VI, ERR_NULL_PTR);
constexpr ERRORTYPE ERR_VI_NOT_SUPPORT = MPP_ERR(MOD_ID_VI, ERR_NOT_SUPPORT);
constexpr ERRORTYPE ERR_VI_NOT_PERM = MPP_ERR(MOD_ID_VI, ERR_NOT_PERM);
constexpr ERRORTYPE ERR_VI_NOMEM = MPP_ERR(MOD_ID_VI, ERR_NOMEM);
constexpr ERRORTYPE ERR_VI_SYS_NOTREADY = MPP_ERR(MOD_ID_VI, ERR_SYS_NOTREADY);
constexpr ERRORTYPE ERR_VI_BUSY = MPP_ERR(MOD_ID_VI, ERR_BUSY);
constexpr ERRORTYPE ERR_VI_SAME_STATE = MPP_ERR(MOD_ID_VI, ERR_SAME_STATE);
constexpr ERRORTYPE ERR_VI_INVALID_STATE = MPP_ERR(MOD_ID_VI, ERR_INVALID_STATE);
constexpr ERRORTYPE ERR_VI_INCORRECT_STATE_TRANSITION =
    MPP_ERR(MOD_ID_VI, ERR_INCORRECT_STATE_TRANSITION);
constexpr ERRORTYPE ERR_VI_INCORRECT_STATE_OPERATION =
    MPP_ERR(MOD_ID_VI, ERR_INCORRECT_STATE_OPERATION);
constexpr ERRORTYPE ERR_VI_LOWER_LAYER = MPP_ERR(MOD_ID_VI, ERR_LOWER_LAYER_25);
constexpr ERRORTYPE ERR_VI_UNEXIST_DEV = MPP_ERR(MOD_ID_VI, ERR_VI_UNEXIST);
constexpr ERRORTYPE ERR_VI_EXIST_DEV = MPP_ERR(MOD_ID_VI, ERR_VI_EXIST);

// VIPP attributes; the words map one to one onto the node's format request.
typedef struct VI_ATTR_S {
  uint32_t type;     // V4L2 buffer type (9, multi-planar capture)
  uint32_t memtype;  // V4L2 memory type (1, memory-mapped)
  struct v4l2_pix_format_mplane format;
  uint32_t nbufs;    // 1..VI_MAX_BUFFERS
  uint32_t nplanes;  // filled on read; ignored on write
  uint32_t fps;
  uint32_t capturemode;  // as the driver reports it back
  uint32_t reserved0;    // first reserved word of the streaming parameters
  uint32_t wdr_mode;     // 0..2, anything else is sent as 0
  uint32_t drop_count;   // first frames given straight back after enabling
} VI_ATTR_S;

// One virtual channel of a VIPP (the application data of its component).
typedef struct VI_CHN_MAP_S {
  uint32_t mReserved;
  uint32_t mViChn;  // VIPP << 16 | virtual channel
  COMP_HANDLETYPE mViComp;
  brx_sem_t mSemCompCmd;  // counts completed state commands
  int32_t mUsers;         // callers between Acquire and Put (channel lock)
  struct VI_CHN_MAP_S* prev;
  struct VI_CHN_MAP_S* next;
} VI_CHN_MAP_S;

// Layer set-up (video input initialisation and exit).
ERRORTYPE videoInputHw_Open_Media(void);
ERRORTYPE videoInputHw_Close_Media(void);

// VIPP records and nodes.
ERRORTYPE videoInputHw_Construct(int vipp);
ERRORTYPE videoInputHw_Destruct(int vipp);
ERRORTYPE videoInputHw_ChnInit(int vipp);
ERRORTYPE videoInputHw_ChnExit(int vipp);
ERRORTYPE videoInputHw_SetChnAttr(int vipp, const VI_ATTR_S* pAttr);
ERRORTYPE videoInputHw_GetChnAttr(int vipp, VI_ATTR_S* pAttr);
ERRORTYPE videoInputHw_ChnEnable(int vipp);
// Refuses with ERR_VI_BUSY, changing nothing, while virtual channels exist.
ERRORTYPE videoInputHw_ChnDisable(int vipp);
ERRORTYPE videoInputHw_Isp_SetMirror(const int* pVipp, int value);
ERRORTYPE videoInputHw_Isp_SetFlip(const int* pVipp, int value);

// Virtual channels.
VI_CHN_MAP_S* videoInputHw_CHN_MAP_S_Construct(void);
void videoInputHw_CHN_MAP_S_Destruct(VI_CHN_MAP_S* pChn);
ERRORTYPE videoInputHw_AddChannel(int vipp, VI_CHN_MAP_S* pChn);
ERRORTYPE videoInputHw_RemoveChannel(int vipp, VI_CHN_MAP_S* pChn);
ERRORTYPE videoInputHw_SearchChannel(int vipp, int chn, VI_CHN_MAP_S** ppChn);
// SearchChannel that also registers the caller as a user of the entry, so
// that a concurrent destruction waits for videoInputHw_PutChannel before it
// frees it. The entry is used without holding any layer lock in between.
ERRORTYPE videoInputHw_AcquireChannel(int vipp, int chn, VI_CHN_MAP_S** ppChn);
void videoInputHw_PutChannel(int vipp, VI_CHN_MAP_S* pChn);
// Waits until no caller uses an entry that is no longer listed.
void videoInputHw_WaitChannelUnused(int vipp, VI_CHN_MAP_S* pChn);
COMP_HANDLETYPE videoInputHw_GetChnComp(int vipp, int chn);
int videoInputHw_GetChannelCount(int vipp);

// Flags.
ERRORTYPE videoInputHw_SetEnableFlag(int vipp);
ERRORTYPE videoInputHw_ClearEnableFlag(int vipp);
// The flag (0 or 1) into *pFlag and as the result; -1 without a record.
int videoInputHw_GetEnableFlag(int vipp, int* pFlag);
// Buffers the node was granted (0 when not enabled).
unsigned videoInputHw_GetBufferCount(int vipp);

// Frame give-back: drops one reference of the buffer named by pFrame->id;
// the last one queues the buffer back. The result of videoInputHw_ReleaseData
// when it was the last reference, -1 otherwise (also for an id out of range
// or a buffer nobody holds, which changes nothing).
ERRORTYPE videoInputHw_RefsReduceAndRleaseData(int vipp, const VIDEO_FRAME_INFO_S* pFrame);
ERRORTYPE videoInputHw_ReleaseData(int vipp, const unsigned* pBufIndex);

// Test views of a VIPP (diagnostics): the capture-failure counter and the
// reference count of one buffer (-1 for no record or index out of range).
int videoInputHw_GetCaptureFailures(int vipp);
int videoInputHw_GetBufferRefs(int vipp, unsigned index);
