// Video encoder channel API: up to 16 encoder channels, each one video
// encoder component; life cycle, picture push, stream take and give-back,
// IDR requests and the parameter calls. Called by the application's
// recording and snapshot services; VENC_Construct/VENC_Destruct and
// VENC_GetComp by the system layer (VENC_RegisterSysModule puts them there).
#pragma once

#include "mpp/mm_comm_venc.h"
#include "mpp/mm_comm_video.h"
#include "mpp/mm_common.h"
#include "mpp/mm_component.h"

ERRORTYPE VENC_Construct(void);
ERRORTYPE VENC_Destruct(void);
COMP_HANDLETYPE VENC_GetComp(const MPP_CHN_S* pChn);
// Fills the system layer's VENC slot and component lookup.
void VENC_RegisterSysModule(void);

ERRORTYPE ZQ_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_VENC_DestroyChn(VENC_CHN VeChn);
ERRORTYPE ZQ_MPI_VENC_ResetChn(VENC_CHN VeChn);
ERRORTYPE ZQ_MPI_VENC_StartRecvPicEx(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM* pRecvParam);
ERRORTYPE ZQ_MPI_VENC_StartRecvPic(VENC_CHN VeChn);
ERRORTYPE ZQ_MPI_VENC_StopRecvPic(VENC_CHN VeChn);
ERRORTYPE ZQ_MPI_VENC_RegisterCallback(VENC_CHN VeChn, const MPP_CALLBACK_INFO_S* pCallback);
ERRORTYPE ZQ_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S* pStream, int nMilliSec);
ERRORTYPE ZQ_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S* pStream);
ERRORTYPE ZQ_MPI_VENC_SendFrame(VENC_CHN VeChn, VIDEO_FRAME_INFO_S* pFrame, int nMilliSec);
ERRORTYPE ZQ_MPI_VENC_RequestIDR(VENC_CHN VeChn, int bInstant);
ERRORTYPE ZQ_MPI_VENC_GetH264SpsPpsInfo(VENC_CHN VeChn, VencHeaderDataS* pHeader);

// Parameter calls.
ERRORTYPE ZQ_MPI_VENC_SetFrameRate(VENC_CHN VeChn, const VENC_FRAME_RATE_S* pFrameRate);
ERRORTYPE ZQ_MPI_VENC_SetRefParam(VENC_CHN VeChn, const VENC_PARAM_REF_S* pRefParam);
ERRORTYPE ZQ_MPI_VENC_SetIntraRefresh(VENC_CHN VeChn, const VENC_PARAM_INTRA_REFRESH_S* pIntraRefresh);
ERRORTYPE ZQ_MPI_VENC_SetSmartP(VENC_CHN VeChn, const VENC_SMART_P_S* pSmartP);
ERRORTYPE ZQ_MPI_VENC_Set3DNR(VENC_CHN VeChn, int Level);
ERRORTYPE ZQ_MPI_VENC_SetH264SVCSkip(VENC_CHN VeChn, const VENC_H264_SVC_SKIP_S* pSvcSkip);
ERRORTYPE ZQ_MPI_VENC_ForbidDiscardingFrame(VENC_CHN VeChn, int bForbid);
ERRORTYPE ZQ_MPI_VENC_SetJpegParam(VENC_CHN VeChn, const VENC_PARAM_JPEG_S* pJpegParam);
ERRORTYPE ZQ_MPI_VENC_SetJpegExifInfo(VENC_CHN VeChn, const VENC_EXIFINFO_S* pJpegExifInfo);
// Executing channels only; the thumbnail of the last encoded picture.
ERRORTYPE ZQ_MPI_VENC_GetJpegThumbBuffer(VENC_CHN VeChn, VENC_JPEG_THUMB_BUFFER_S* pJpegThumbBuffer);
