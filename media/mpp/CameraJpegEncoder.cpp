// JPEG camera encoder: one JPEG encoder channel in non-tunnel mode, one
// picture at a time, waiting for the encoder to give each picture back.
#include "mpp/CameraJpegEncoder.h"

#include <cstring>
#include <new>

#include "mpp/mpi_venc.h"
#include "mpp_log.h"

namespace VantorLinux {

namespace {

// Encodes single pictures to JPEG on one VENC channel that the object owns through mChannel.
// initialize creates and starts the channel; encode sends a picture and sleeps on mSemFrameDone
// until VEncCallback reports that the encoder released it. After that getFrame fetches the stream
// into mOutStream and returnFrame hands it back to the channel. mFrameId ties the release event to
// the picture being encoded.
constexpr int kFailure = static_cast<int>(0x80000000u);
// This and kTimedOut equal -ENOMEM and -ETIMEDOUT on Linux.
constexpr int kNoMemory = -12;
constexpr int kTimedOut = -110;
constexpr unsigned kEncodeWaitMs = 10000;
constexpr int kGetStreamWaitMs = 1000;
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_VENC, ERR_EXIST);
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_VENC, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrNullPtr = MPP_ERR(MOD_ID_VENC, ERR_NULL_PTR);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_VENC, ERR_NOMEM);

}  // namespace

// The allocation does not throw, so a failure shows up only later, in getFrame. The semaphore
// starts at 0, which makes encode block until a release event arrives.
CameraJpegEncoder::CameraJpegEncoder() : mPackBlock(new (std::nothrow) PackBlock()) {
  brx_sem_init(&mSemFrameDone, 0);
  // Without the pack storage getFrame is refused by the channel.
  mOutStream.pack = mPackBlock ? &mPackBlock->pack : nullptr;
  mOutStream.packCount = 1;
}

CameraJpegEncoder::~CameraJpegEncoder() {
  // A channel left running would call back into freed memory.
  destroy();
  // Comes after destroy() because VEncCallback raises this semaphore.
  brx_sem_deinit(&mSemFrameDone);
}

// Returns 0, kNoMemory when starting the channel runs out of memory, or kFailure. If the start
// fails the channel is still owned, so destroy() must run before another initialize() is accepted.
int CameraJpegEncoder::initialize(const JpegEncConfig* config) {
  // A second channel would never be given back: the instance holds one.
  if (mChannel >= 0) {
    MPP_LOGE("fatal error! already init jpeg encoder!");
    return kFailure;
  }
  if (config == nullptr) {
    MPP_LOGE("fatal error! illegal jpeg encoder config!");
    return kFailure;
  }
  mChnAttr = VENC_CHN_ATTR_S{};
  VENC_ATTR_S& a = mChnAttr.VeAttr;
  a.Type = PT_JPEG;
  a.BufSize = static_cast<uint32_t>(config->mVbvBufferSize);
  a.Profile = 1;
  a.pic.jpeg.PicWidth = static_cast<uint32_t>(config->mPicWidth);
  a.pic.jpeg.PicHeight = static_cast<uint32_t>(config->mPicHeight);
  a.pic.jpeg.reserved = 0;
  a.IDRInterval = 1;
  a.SrcPicWidth = static_cast<uint32_t>(config->mSourceWidth);
  a.SrcPicHeight = static_cast<uint32_t>(config->mSourceHeight);
  a.Field = VIDEO_FIELD_FRAME;
  a.PixelFormat = static_cast<uint32_t>(config->mPixelFormat);
  // Probes the channel numbers upwards and moves on after any error, not just "exists". With 0 and
  // 1 taken, channel 2 is created and kept in mChannel.
  for (VENC_CHN n = 0; n < VENC_MAX_CHN_NUM; ++n) {
    const ERRORTYPE r = ZQ_MPI_VENC_CreateChn(n, &mChnAttr);
    if (r == SUCCESS) {
      MPP_LOGI("create venc channel[%d] success!", n);
      mChannel = n;
      break;
    }
    if (r == kErrExist) {
      MPP_LOGI("venc channel[%d] is exist, find next!", n);
    } else {
      MPP_LOGI("create venc channel[%d] ret[0x%x], find next!", n, static_cast<unsigned>(r));
    }
  }
  if (mChannel < 0) {
    MPP_LOGE("fatal error! create venc channel fail!");
    return kFailure;
  }
  // The cookie is how the static callback finds its object. Registration precedes StartRecvPic so
  // that no picture is accepted without a handler.
  MPP_CALLBACK_INFO_S cb{this, &CameraJpegEncoder::VEncCallback};
  ZQ_MPI_VENC_RegisterCallback(mChannel, &cb);
  mJpegParam = VENC_PARAM_JPEG_S{};
  mJpegParam.Qfactor = static_cast<uint32_t>(config->mQuality);
  ZQ_MPI_VENC_SetJpegParam(mChannel, &mJpegParam);
  // The encoder waits for buffer space instead of dropping the picture.
  ZQ_MPI_VENC_ForbidDiscardingFrame(mChannel, 1);
  const ERRORTYPE r = ZQ_MPI_VENC_StartRecvPic(mChannel);
  if (r != SUCCESS) {
    MPP_LOGE("fatal error:%x jpegEnc ZQ_MPI_VENC_StartRecvPic", static_cast<unsigned>(r));
    return r == kErrNoMem ? kNoMemory : kFailure;
  }
  return 0;
}

// Stops the channel before destroying it. Setting mChannel to -1 makes a second call harmless and
// lets initialize run again.
int CameraJpegEncoder::destroy() {
  if (mChannel < 0) return 0;
  ZQ_MPI_VENC_StopRecvPic(mChannel);
  ZQ_MPI_VENC_DestroyChn(mChannel);
  mChannel = -1;
  return 0;
}

// Blocks for up to 10 seconds. A null frame or a refused picture yields a VENC error code, a
// failed wait yields kTimedOut. After kTimedOut no release has been seen, so the caller cannot
// assume the encoder has let go of the picture.
int CameraJpegEncoder::encode(VIDEO_FRAME_INFO_S* frame, const VENC_EXIFINFO_S* exif) {
  if (frame == nullptr) return kErrNullPtr;
  // Must be set before sending, since the callback compares against it and may run before
  // SendFrame returns.
  mFrameId = static_cast<int32_t>(frame->id);
  ZQ_MPI_VENC_SetJpegExifInfo(mChannel, exif);
  // A refused picture is never given back: waiting for it is pointless.
  const ERRORTYPE sent = ZQ_MPI_VENC_SendFrame(mChannel, frame, 0);
  if (sent != SUCCESS) {
    MPP_LOGE("fatal error! jpeg encoder send frame fail[0x%x]", static_cast<unsigned>(sent));
    return sent;
  }
  const int r = brx_sem_down_timedwait(&mSemFrameDone, kEncodeWaitMs);
  if (r != 0) {
    MPP_LOGI("Be careful! jpeg encode error[0x%x]", static_cast<unsigned>(r));
    return kTimedOut;
  }
  return 0;
}

// Meant to follow a successful encode; waits up to 1000 ms for the stream. Each success has to be
// paired with returnFrame. The result of the thumbnail query is ignored, so it cannot fail the
// call.
int CameraJpegEncoder::getFrame() {
  if (ZQ_MPI_VENC_GetStream(mChannel, &mOutStream, kGetStreamWaitMs) != SUCCESS) {
    MPP_LOGE("fatal error! why get stream fail?");
    return -1;
  }
  ZQ_MPI_VENC_GetJpegThumbBuffer(mChannel, &mThumbBuf);
  return 0;
}

int CameraJpegEncoder::returnFrame(VENC_STREAM_S* stream) {
  if (ZQ_MPI_VENC_ReleaseStream(mChannel, stream) != SUCCESS) {
    MPP_LOGE("fatal error! why release stream fail?");
    return -1;
  }
  return 0;
}

ERRORTYPE CameraJpegEncoder::VEncCallback(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE event, void* data) {
  auto* self = static_cast<CameraJpegEncoder*>(cookie);
  if (chn->ModId != MOD_ID_VENC) {
    MPP_LOGE("fatal error! why modId[0x%x]?", static_cast<unsigned>(chn->ModId));
    return FAILURE;
  }
  // A wrong channel number is only logged; the event is still handled below.
  if (chn->ChnId != self->mChannel) {
    MPP_LOGE("fatal error! VO chnId[%d]!=[%d]", chn->ChnId, self->mChannel);
  }
  switch (event) {
    case MPP_EVENT_RELEASE_VIDEO_BUFFER: {
      const auto* frame = static_cast<const VIDEO_FRAME_INFO_S*>(data);
      // A mismatch is logged too, yet the semaphore is raised all the same, which wakes encode
      // instead of leaving it to time out.
      if (frame != nullptr && static_cast<int32_t>(frame->id) != self->mFrameId) {
        MPP_LOGE("fatal error! frameId is not match[%d]!=[%d]!", static_cast<int32_t>(frame->id), self->mFrameId);
      }
      brx_sem_up(&self->mSemFrameDone);
      return SUCCESS;
    }
    // Needs no action here, as initialize forbade dropping pictures.
    case MPP_EVENT_VENC_BUFFER_FULL:
      MPP_LOGI("jpeg encoder chn[%d] vbvBuffer full", chn->ChnId);
      return SUCCESS;
    default:
      MPP_LOGE("fatal error! unknown event[0x%x] from channel[0x%x][0x%x][0x%x]!", static_cast<unsigned>(event),
               static_cast<unsigned>(chn->ModId), static_cast<unsigned>(chn->DevId),
               static_cast<unsigned>(chn->ChnId));
      return kErrIllegal;
  }
}

}  // namespace VantorLinux
