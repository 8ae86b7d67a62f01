// Video encoder component "OMX.BirchX.videoEncoder": takes pictures from a
// tunnelled video-input channel or from the application, encodes them with
// the encoder library on its "VEncComp" thread and hands the encoded frames
// out. Created through the component registry by the encoder channel API
// (mpi_venc), which drives it through the vendor indices below.
#pragma once

#include "mpp/mm_comm_venc.h"
#include "mpp/mm_component.h"

// Vendor configuration indices of the component.
enum {
  COMP_IndexVendorVencChnAttr = 0x7F002100,      // set/get: VENC_CHN_ATTR_S
  COMP_IndexVendorVencResetChannel = 0x7F002102, // set: no argument
  COMP_IndexVendorVencRecvPicParam = 0x7F002103, // set: VENC_RECV_PIC_PARAM or NULL
  COMP_IndexVendorVencGetStream = 0x7F002105,    // get: VEncStream
  COMP_IndexVendorVencReleaseStream = 0x7F002106,  // set: VENC_STREAM_S
  COMP_IndexVendorVencRequestIDR = 0x7F002109,   // set: ignored value
  COMP_IndexVendorVencJpegParam = 0x7F002117,    // set: VENC_PARAM_JPEG_S
  COMP_IndexVendorVencJpegExifInfo = 0x7F002118, // set: VENC_EXIFINFO_S
  COMP_IndexVendorVencJpegThumbBuffer = 0x7F002119,  // get: VENC_JPEG_THUMB_BUFFER_S
  COMP_IndexVendorVencFrameRate = 0x7F00211B,    // set: VENC_FRAME_RATE_S
  COMP_IndexVendorVencRefParam = 0x7F00211E,     // set: VENC_PARAM_REF_S
  COMP_IndexVendorVencIntraRefresh = 0x7F00212E, // set: VENC_PARAM_INTRA_REFRESH_S
  COMP_IndexVendorVencSmartP = 0x7F00212F,       // set: VENC_SMART_P_S
  COMP_IndexVendorVencVeFreq = 0x7F002132,       // set: int32 MHz
  COMP_IndexVendorVenc3DNR = 0x7F002133,         // set: int32 level
  COMP_IndexVendorVencSVCSkip = 0x7F002137,      // set: VENC_H264_SVC_SKIP_S
  COMP_IndexVendorVencForbidDiscard = 0x7F00213A,  // set: int32 flag
  COMP_IndexVendorVencExtraData = 0x7F002307,    // get: VencHeaderDataS
};

// What GetStream passes to the component.
typedef struct VEncStream {
  VENC_STREAM_S* pStream;
  int nMilliSec;  // -1 no limit, 0 no wait, > 0 at most that long
} VEncStream;

ERRORTYPE VideoEncComponentInit(COMP_HANDLETYPE hComponent);
