// Video buffer manager: a fixed pool of frame slots that a virtual
// video-input channel uses as its frame queue. Each slot holds a copy of
// one frame record (never the picture) and sits in one of three lists:
// idle, valid (queued) and using (lent until given back). Reached through
// its operation table; used by the virtual-channel component.
#pragma once

#include "mpp/mm_comm_video.h"

typedef struct VideoBufferManager VideoBufferManager;

struct VideoBufferManager {
  VIDEO_FRAME_INFO_S* (*VBMGetOldestValidFrame)(VideoBufferManager* pMgr);
  VIDEO_FRAME_INFO_S* (*VBMGetOldestUsingFrame)(VideoBufferManager* pMgr);
  VIDEO_FRAME_INFO_S* (*VBMGetSpecUsingFrameWithAddr)(VideoBufferManager* pMgr, void* pVirAddr);
  VIDEO_FRAME_INFO_S* (*VBMReturnOldestFrame)(VideoBufferManager* pMgr);
  VIDEO_FRAME_INFO_S* (*VBMGetValidFrame)(VideoBufferManager* pMgr);
  // Finds the lent slot by plane-0 address or id, copies it back over
  // *pFrame and frees the slot; 0, or -1 when no lent slot matches.
  int (*VBMReleaseFrame)(VideoBufferManager* pMgr, VIDEO_FRAME_INFO_S* pFrame);
  int (*VBMPushFrame)(VideoBufferManager* pMgr, const VIDEO_FRAME_INFO_S* pFrame);
  int (*VBMUsingFrmEmpty)(VideoBufferManager* pMgr);
  int (*VBMWaitUsingFrmEmpty)(VideoBufferManager* pMgr);
  void* pPriv;  // lists, lock and condition
};

VideoBufferManager* VideoBufMgrCreate(int nSlots);
void VideoBufMgrDestroy(VideoBufferManager* pMgr);
// Number of lent frames (diagnostics and draining).
int VideoBufMgrUsingCount(VideoBufferManager* pMgr);
