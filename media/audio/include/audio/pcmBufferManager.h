// PCM buffer manager: a pool of PCM frame buffers moving each frame through
// four FIFO lists (idle -> filling -> valid -> using -> idle). The audio
// input channel component keeps one for captured frames and one for echo
// reference frames. The pool grows on demand up to 100 frames; a frame is
// identified by its (mId, mpAddr) pair, so copies of a frame may be handed
// back.
#pragma once

#include <pthread.h>

#include "audio/audio_list.h"
#include "audio/mm_comm_aio.h"

// Frame lists are audio lists.
using PcmFrameLink = AudioListHead;

typedef struct AudioFrameInfo {
  AUDIO_FRAME_S mFrame;  // must stay first: the node's address is the frame's
  PcmFrameLink mList;
} AudioFrameInfo;

constexpr int PCM_BUF_MGR_MAX_FRAMES = 100;

typedef struct PcmBufferManager PcmBufferManager;
struct PcmBufferManager {
  PcmFrameLink IdleFrmList;
  PcmFrameLink ValidFrmList;
  PcmFrameLink UsingFrmList;
  PcmFrameLink FillingFrmList;
  pthread_mutex_t mIdleMutex;
  pthread_mutex_t mValidMutex;
  pthread_mutex_t mUsingMutex;
  pthread_mutex_t mFillingMutex;
  int32_t mNodeCnt;
  int32_t mFrameSize;
  AUDIO_FRAME_S* (*GetValidFrame)(PcmBufferManager* pMgr);
  void (*ReleaseFrame)(PcmBufferManager* pMgr, AUDIO_FRAME_S* pFrame);
  AUDIO_FRAME_S* (*GetFreeFrame)(PcmBufferManager* pMgr);
  void (*PushFrame)(PcmBufferManager* pMgr, AUDIO_FRAME_S* pFrame);
  int (*UsingEmpty)(PcmBufferManager* pMgr);
  int (*FillingEmpty)(PcmBufferManager* pMgr);
  int (*ValidEmpty)(PcmBufferManager* pMgr);
  int (*FillingCount)(PcmBufferManager* pMgr);
  int (*ValidCount)(PcmBufferManager* pMgr);
  int (*UsingCount)(PcmBufferManager* pMgr);
};

PcmBufferManager* pcmBufMgrCreate(int frmNum, int frmSize);
void pcmBufMgrDestroy(PcmBufferManager* pMgr);
AUDIO_FRAME_S* pcmBufMgrGetFreeFrame(PcmBufferManager* pMgr);
void pcmBufMgrPushFrame(PcmBufferManager* pMgr, AUDIO_FRAME_S* pFrame);
AUDIO_FRAME_S* pcmBufMgrGetValidFrame(PcmBufferManager* pMgr);
void pcmBufMgrReleaseFrame(PcmBufferManager* pMgr, AUDIO_FRAME_S* pFrame);
int pcmBufMgrValidEmpty(PcmBufferManager* pMgr);
int pcmBufMgrUsingEmpty(PcmBufferManager* pMgr);
int pcmBufMgrFillingEmpty(PcmBufferManager* pMgr);
int pcmBufMgrValidCount(PcmBufferManager* pMgr);
int pcmBufMgrUsingCount(PcmBufferManager* pMgr);
int pcmBufMgrFillingCount(PcmBufferManager* pMgr);
