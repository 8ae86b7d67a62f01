// Virtual video-input channel component "OMX.BirchX.ViScale": queues up to
// 20 frames that its VIPP's capture thread offers and hands them to a
// tunnelled consumer or to the application (GetFrame/ReleaseFrame). Created
// through the component registry by the video input API (mpi_vi).
#pragma once

#include "mpp/mm_comm_video.h"
#include "mpp/mm_component.h"

// Vendor configuration indices of the channel.
constexpr int COMP_IndexVendorViDevAttr = 0x7F002802;       // set: VI_ATTR_S
constexpr int COMP_IndexVendorViGetFrame = 0x7F00280E;      // get: ViFrameRequest
constexpr int COMP_IndexVendorViReleaseFrame = 0x7F00280F;  // set: ViFrameRequest

constexpr int VI_COMP_FRAME_SLOTS = 20;

// What GetFrame and ReleaseFrame pass to the component.
typedef struct ViFrameRequest {
  int ViDev;
  int ViVirChn;
  VIDEO_FRAME_INFO_S* pFrameInfo;
  int nMilliSec;  // GetFrame: < 0 no limit, 0 no wait, > 0 at most that long
} ViFrameRequest;

ERRORTYPE VideoViComponentInit(COMP_HANDLETYPE hComponent);
