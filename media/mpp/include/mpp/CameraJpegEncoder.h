// JPEG camera encoder: turns one captured picture into one JPEG file image
// on the hardware encoder. It holds one JPEG encoder channel of the channel
// API (the first free number of 0..15) in non-tunnel mode; the picture is
// sent, the call waits until the encoder gives it back, and the encoded
// picture stays in the encoder's buffer until it is returned. Used by the
// application's snapshot service, one caller at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "mpp/mm_comm_venc.h"
#include "mpp/mm_comm_video.h"
#include "mpp/mm_common.h"
#include "mpp/tsemaphore.h"

namespace VantorLinux {

// Read once by initialize.
struct JpegEncConfig {
  int32_t mPixelFormat;  // PIXEL_FORMAT_E of the source
  int32_t mSourceWidth;
  int32_t mSourceHeight;
  int32_t mPicWidth;  // the JPEG picture's size
  int32_t mPicHeight;
  int32_t mReserved[3];
  int32_t mQuality;
  int32_t mVbvBufferSize;  // stream buffer bytes
};

class CameraJpegEncoder {
 public:
  CameraJpegEncoder();
  // Destroys a channel still held (its callback names this instance).
  ~CameraJpegEncoder();
  CameraJpegEncoder(const CameraJpegEncoder&) = delete;
  CameraJpegEncoder& operator=(const CameraJpegEncoder&) = delete;

  // 0; -12 when the channel cannot start for lack of memory; 0x80000000
  // when no channel could be made or started, or one is already held.
  int initialize(const JpegEncConfig* config);
  // Stops and destroys the channel; 0.
  int destroy();
  // Encodes one picture, which the encoder keeps until it gives it back;
  // 0, -110 when it is not given back within 10 s, or the channel's
  // refusal of the picture.
  int encode(VIDEO_FRAME_INFO_S* frame, const VENC_EXIFINFO_S* exif);
  // Takes the encoded picture into stream() and reads the thumbnail; 0 or -1.
  int getFrame();
  // Gives the picture of getFrame back; 0 or -1.
  int returnFrame(VENC_STREAM_S* stream);

  // The encoded picture: the first pack's three parts in order.
  VENC_STREAM_S* stream() { return &mOutStream; }
  const VENC_JPEG_THUMB_BUFFER_S& thumbnail() const { return mThumbBuf; }
  int channel() const { return mChannel; }

  static ERRORTYPE VEncCallback(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE event, void* data);

 private:
  brx_sem_t mSemFrameDone;
  int32_t mChannel = -1;
  VENC_CHN_ATTR_S mChnAttr{};
  VENC_PARAM_JPEG_S mJpegParam{};
  VENC_STREAM_S mOutStream{};
  VENC_JPEG_THUMB_BUFFER_S mThumbBuf{};
  int32_t mFrameId = -1;
  // The pack storage handed to the channel: 144 bytes, of which the
  // channel writes only the pack's own words.
  struct PackBlock {
    VENC_STREAM_PACK_S pack;
    uint8_t spare[144 - sizeof(VENC_STREAM_PACK_S)];
  };
  std::unique_ptr<PackBlock> mPackBlock;
};

}  // namespace VantorLinux
