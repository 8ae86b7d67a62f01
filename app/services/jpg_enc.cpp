// JPEG encoding of one captured picture for snapshots (see jpg_enc.h).
#include "services/jpg_enc.h"

#include <new>

#include "app/log.h"

namespace {

// Encodes a picture in three steps: set up an encoder, encode, then fetch the stream and expose
// its parts through JpgEncResult. The encoder lives in that result and is reused until
// jpg_enc_release, so the sizes and quality of the request that created it stay in force until
// then.
constexpr const char* kTag = "svc_jpgenc";
constexpr int kMaxBuffer = 16777216;

// A third plus three quarters of the pixel count, rounded up to whole 1024-byte blocks and capped:
// 320x240 gives 25600 + 57600 = 83200, rounded to 83968. The product is taken in long long so
// large sizes do not overflow int.
int buffer_size(int w, int h) {
  const long long px = static_cast<long long>(w) * h;
  long long size = px / 3 + px * 3 / 4;
  size = (size + 1023) / 1024 * 1024;
  return size > kMaxBuffer ? kMaxBuffer : static_cast<int>(size);
}

}  // namespace

int jpg_enc(const JpgEncRequest* req, JpgEncResult* out) {
  if (req == nullptr || req->picture == nullptr || out == nullptr) return -1;
  if (!out->encoder) {
    const VIDEO_FRAME_INFO_S* p = req->picture;
    VantorLinux::JpegEncConfig cfg{};
    cfg.mPixelFormat = p->pixelFormat;
    cfg.mSourceWidth = static_cast<int32_t>(p->width);
    cfg.mSourceHeight = static_cast<int32_t>(p->height);
    cfg.mPicWidth = req->width;
    cfg.mPicHeight = req->height;
    cfg.mReserved[0] = 0;
    cfg.mReserved[1] = 0;
    cfg.mReserved[2] = 60;
    cfg.mQuality = req->quality < 1 ? 60 : req->quality;
    cfg.mVbvBufferSize = buffer_size(req->width, req->height);
    std::unique_ptr<VantorLinux::CameraJpegEncoder> enc(new (std::nothrow) VantorLinux::CameraJpegEncoder());
    // The encoder stays local until initialize succeeds; a failure frees it and leaves the result
    // without one, so a later call starts afresh.
    if (!enc || enc->initialize(&cfg) != 0) {
      APP_LOGE(kTag, "CameraJpegEncoder initialize error!");
      return -1;
    }
    out->encoder = std::move(enc);
  }
  VENC_EXIFINFO_S extra{};
  if (out->encoder->encode(req->picture, &extra) != 0) {
    APP_LOGE(kTag, "CameraJpegEncoder encode error!");
    return -1;
  }
  if (out->encoder->getFrame() != 0) {
    APP_LOGE(kTag, "CameraJpegEncoder getFrame error!");
    return -1;
  }
  const VENC_STREAM_PACK_S* pack = out->encoder->stream()->pack;
  for (int i = 0; i < 3; ++i) {
    // Only pointers are stored, so the parts must be used before the release.
    out->data[i] = pack->addr[i];
    out->len[i] = pack->len[i];
  }
  return 0;
}

void jpg_enc_release(JpgEncResult* out) {
  if (out == nullptr || !out->encoder) return;
  // The parts go back before the encoder is destroyed. data[0] is read even if encoding failed, so
  // callers must start with a zeroed JpgEncResult.
  if (out->data[0] != nullptr) out->encoder->returnFrame(out->encoder->stream());
  out->encoder->destroy();
  out->encoder.reset();
  for (int i = 0; i < 3; ++i) {
    out->data[i] = nullptr;
    out->len[i] = 0;
  }
}
