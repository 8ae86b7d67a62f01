// The encoder API: encoder contexts over the device table, the input queue
// and the engine lock around each encode.
#include <cstring>
#include <memory>
#include <new>

#include "venc/frame_buffer_manager.h"
#include "venc/venc_log.h"
#include "venc/vencoder.h"
#include "venc_device.h"

namespace {

constexpr int kInputQueueLength = 4;

// State behind the opaque VideoEncoder pointer. VideoEncCreate fills the device row, the engine
// handle and the encoder handle; pFBM exists only between a successful VideoEncInit and
// VideoEncUnInit, and bInit marks that span.
struct VencContext {
  std::unique_ptr<VENC_DEVICE> pVEncDevice;  // private copy of the row
  void* pEncoderHandle = nullptr;
  FrameBufferManager* pFBM = nullptr;
  VencInitConfig baseConfig{};
  int nInputBufferNum = kInputQueueLength;
  VencInputBuffer curEncInputbuffer{};
  VENC_CODEC_TYPE codecType = VENC_CODEC_H264;
  uint32_t ICVersion = 0;
  int bInit = 0;
  MemOpsS* memops = nullptr;
  VeOpsS* veOpsS = nullptr;
  VeContext* pVeOpsSelf = nullptr;
  // Set once open() has succeeded, so that release_context does not close an adapter that was
  // never opened.
  bool memopsOpened = false;
};

// A plain cast, so a null encoder gives a null context and each entry point tests the result.
VencContext* ctx_of(VideoEncoder* p) { return reinterpret_cast<VencContext*>(p); }

// Returns the upper 16 bits of the version register, so 0x16390000 gives 0x1639. When that
// register reads 0, the whole second register is used instead. A result of 0 means that no version
// could be read, and VideoEncCreate carries on with it.
uint32_t read_ic_version(VeOpsS* ops, VeContext* ve) {
  void* top = ops->veGetGroupRegAddr(ve, 0);
  if (top == nullptr) return 0;
  ops->veLock(ve);
  uint32_t v = ve_reg_read(top, VE_REG_VERSION);
  uint32_t ic = 0;
  if (v != 0) {
    ic = v >> 16;
  } else {
    ic = ve_reg_read(top, VE_REG_IC_VERSION);
    if (ic == 0) loge("can not get the ve version ,both 0xf0 and 0xe4 is 0x00000000");
  }
  ops->veUnLock(ve);
  return ic;
}

// Also serves a half-built context, which is why each resource is tested first. It does not close
// the encoder handle; VideoEncDestroy must do that before calling here, because the device row and
// the engine handle are gone afterwards.
void release_context(VencContext* ctx) {
  if (ctx->memopsOpened && ctx->memops != nullptr) ctx->memops->close();
  if (ctx->pVeOpsSelf != nullptr) ctx->veOpsS->veRelease(ctx->pVeOpsSelf);
  delete ctx;
}

// One large side is enough: 3840x1080 counts as big.
bool big_picture(const VencInitConfig& c) { return c.nDstWidth >= 3840 || c.nDstHeight >= 2160; }

}  // namespace

// Acquires things in dependency order: engine, IC version, device row, memory adapter, encoder
// handle. Each failure after the engine is initialised goes through release_context, and the
// caller gets null.
VideoEncoder* VideoEncCreate(VENC_CODEC_TYPE eCodecType) {
  // The value later indexes video_encoder_devices, so the range check keeps it away from the null
  // fifth entry.
  if (eCodecType < VENC_CODEC_H264 || eCodecType > VENC_CODEC_H265) {
    loge("unknown codec type %d", static_cast<int>(eCodecType));
    return nullptr;
  }
  VencContext* ctx = new (std::nothrow) VencContext();
  if (ctx == nullptr) {
    loge("malloc VencContext fail!");
    return nullptr;
  }
  ctx->codecType = eCodecType;
  ctx->veOpsS = GetVeOpsS(0);
  if (ctx->veOpsS == nullptr) {
    loge("get ve ops failed , type = %d", static_cast<int>(eCodecType));
    // A plain delete is enough here and after a failed veInitialize, since no engine handle or
    // adapter is held yet.
    delete ctx;
    return nullptr;
  }
  VeConfig config{0, 1, static_cast<int>(eCodecType), 0, 0, 0, 0};
  ctx->pVeOpsSelf = ctx->veOpsS->veInitialize(&config);
  if (ctx->pVeOpsSelf == nullptr) {
    loge("init ve ops failed");
    delete ctx;
    return nullptr;
  }
  ctx->ICVersion = read_ic_version(ctx->veOpsS, ctx->pVeOpsSelf);

  // Needs the IC version read just above: an H.264 request takes the second-generation row only
  // above 0x1707.
  int type = VencSelectDeviceType(eCodecType, ctx->ICVersion);
  ctx->pVEncDevice.reset(new (std::nothrow) VENC_DEVICE(*video_encoder_devices[type]));
  if (!ctx->pVEncDevice) {
    loge("VencoderDeviceCreate failed");
    release_context(ctx);
    return nullptr;
  }
  ctx->memops = MemAdapterGetOpsS();
  if (ctx->memops == nullptr) {
    loge("MemAdapterGetOpsS failed");
    release_context(ctx);
    return nullptr;
  }
  if (ctx->memops->open() < 0) {
    loge("can not set up memory runtime environment.");
    release_context(ctx);
    return nullptr;
  }
  ctx->memopsOpened = true;
  // The device's open receives baseConfig, so the three shared handles must be in place before the
  // call.
  ctx->baseConfig.memops = ctx->memops;
  ctx->baseConfig.veOpsS = ctx->veOpsS;
  ctx->baseConfig.pVeOpsSelf = ctx->pVeOpsSelf;
  ctx->pEncoderHandle = ctx->pVEncDevice->open(&ctx->baseConfig, ctx->ICVersion);
  if (ctx->pEncoderHandle == nullptr) {
    loge("open VEncDevice error");
    release_context(ctx);
    return nullptr;
  }
  return reinterpret_cast<VideoEncoder*>(ctx);
}

// Tears down in reverse order: uninit while the handle is still open, then close, then the engine
// and the context itself.
void VideoEncDestroy(VideoEncoder* pEncoder) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr) return;
  if (ctx->bInit) VideoEncUnInit(pEncoder);
  if (ctx->pVEncDevice && ctx->pEncoderHandle != nullptr) {
    ctx->pVEncDevice->close(ctx->pEncoderHandle);
  }
  release_context(ctx);
}

// Returns 8 for a null argument or a second init without an uninit between, 6 when the input queue
// cannot be created, and otherwise the device's own result. The caller's structure is modified:
// its three handle fields are overwritten with those of the context.
int VideoEncInit(VideoEncoder* pEncoder, VencInitConfig* pConfig) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr || pConfig == nullptr || ctx->bInit) {
    loge("InitVideoEncoder, param is NULL");
    return 8;
  }
  pConfig->memops = ctx->memops;
  pConfig->veOpsS = ctx->veOpsS;
  pConfig->pVeOpsSelf = ctx->pVeOpsSelf;
  ctx->pFBM = FrameBufferManagerCreate(ctx->nInputBufferNum, ctx->memops, ctx->veOpsS,
                                       ctx->pVeOpsSelf);
  if (ctx->pFBM == nullptr) {
    loge("venc_ctx->pFBM == NULL");
    return 6;
  }
  if (ctx->ICVersion == 0x1639) {
    if (big_picture(*pConfig)) {
      ctx->veOpsS->veInitEncoderPerformance(ctx->pVeOpsSelf, 1);
    } else {
      ctx->veOpsS->veInitEncoderPerformance(ctx->pVeOpsSelf, 0);
      logd("VeInitEncoderPerformance");
    }
  }
  // The copy outlives the caller's structure. VideoEncUnInit tests big_picture on it to choose the
  // performance argument, matching the choice made above.
  ctx->baseConfig = *pConfig;
  int ret = ctx->pVEncDevice->init(ctx->pEncoderHandle, &ctx->baseConfig);
  if (ret != 0) {
    loge("venc_init_fail");
    // Keep the context usable for another init.
    FrameBufferManagerDestroy(ctx->pFBM);
    ctx->pFBM = nullptr;
    return ret;
  }
  ctx->bInit = 1;
  return 0;
}

// The device is uninitialised before the queue is destroyed. Clearing bInit and pFBM makes a
// second call return -1 and lets VideoEncInit run again.
int VideoEncUnInit(VideoEncoder* pEncoder) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr || !ctx->bInit) {
    logw("the VideoEnc is not init currently");
    return -1;
  }
  ctx->pVEncDevice->uninit(ctx->pEncoderHandle);
  if (ctx->ICVersion == 0x1639) {
    if (big_picture(ctx->baseConfig)) {
      ctx->veOpsS->veUninitEncoderPerformance(ctx->pVeOpsSelf, 1);
    } else {
      ctx->veOpsS->veUninitEncoderPerformance(ctx->pVeOpsSelf, 0);
      logd("VeUninitEncoderPerformance");
    }
  }
  FrameBufferManagerDestroy(ctx->pFBM);
  ctx->pFBM = nullptr;
  ctx->bInit = 0;
  return 0;
}

// Works only after VideoEncInit, which creates the queue; any queue failure is reported as -1.
int AddOneInputBuffer(VideoEncoder* pEncoder, VencInputBuffer* pBuffer) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr || pBuffer == nullptr || ctx->pFBM == nullptr) {
    loge("AddInputBuffer, param is NULL");
    return -1;
  }
  return AddInputBuffer(ctx->pFBM, pBuffer) == 0 ? 0 : -1;
}

// Takes one queued picture through the device and passes it to the used list. A result of 1 means
// there was nothing to do, either because the encoder is not initialised or because no input was
// obtained; -1 means a null encoder, and other values come from the device.
int VideoEncEncodeOneFrame(VideoEncoder* pEncoder) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr) return -1;
  if (!ctx->bInit || ctx->pFBM == nullptr) return 1;
  uint32_t offset = ctx->memops->get_ve_addr_offset();
  if (GetInputBuffer(ctx->pFBM, &ctx->curEncInputbuffer) != 0) return 1;
  // Rebases both plane addresses by the adapter's offset before the device sees them: with an
  // offset of 0x40000000, 0x48000000 becomes 0x08000000.
  ctx->curEncInputbuffer.pAddrPhyY -= offset;
  ctx->curEncInputbuffer.pAddrPhyC -= offset;
  // The engine is held for the encode call alone; the queue operations stay outside the lock.
  ctx->veOpsS->veLock(ctx->pVeOpsSelf);
  int ret = ctx->pVEncDevice->encode(ctx->pEncoderHandle, &ctx->curEncInputbuffer);
  ctx->veOpsS->veUnLock(ctx->pVeOpsSelf);
  // Runs whatever encode returned, so a failed picture also reaches the list that
  // AlreadyUsedInputBuffer reads.
  AddUsedInputBuffer(ctx->pFBM, &ctx->curEncInputbuffer);
  return ret;
}

int AlreadyUsedInputBuffer(VideoEncoder* pEncoder, VencInputBuffer* pBuffer) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr || pBuffer == nullptr) {
    loge("AddInputBuffer, param is NULL");
    return -1;
  }
  if (ctx->pFBM == nullptr) return -1;
  return GetUsedInputBuffer(ctx->pFBM, pBuffer);
}

int VideoEncValidBitstreamCount(VideoEncoder* pEncoder) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr || !ctx->bInit) return 0;
  return ctx->pVEncDevice->ValidBitstreamFrameNum(ctx->pEncoderHandle);
}

// Returns 5 both before init and when the device delivers no frame, so the two cases look the same
// to the caller.
int VideoEncGetOneBitstream(VideoEncoder* pEncoder, VencOutputBuffer* pBuffer) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr || pBuffer == nullptr) return -1;
  if (!ctx->bInit) return 5;
  if (ctx->pVEncDevice->GetOneBitstreamFrame(ctx->pEncoderHandle, pBuffer) != 0) return 5;
  return 0;
}

int VideoEncFreeOneBitstream(VideoEncoder* pEncoder, VencOutputBuffer* pBuffer) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr || pBuffer == nullptr || !ctx->bInit) return -1;
  return ctx->pVEncDevice->FreeOneBitStreamFrame(ctx->pEncoderHandle, pBuffer) == 0 ? 0 : -1;
}

// The input queue is reset before the device row is checked for a reset operation, so a result of
// -1 can still mean that the queue was reset.
int VideoEncReset(VideoEncoder* pEncoder) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr) return -1;
  if (ctx->pFBM != nullptr && ResetFrameBuffer(ctx->pFBM) != 0) return -1;
  if (ctx->pVEncDevice->reset == nullptr) {
    logw("%s has no reset operation", ctx->pVEncDevice->name);
    return -1;
  }
  return ctx->pVEncDevice->reset(ctx->pEncoderHandle) == 0 ? 0 : -1;
}

int VideoEncGetParameter(VideoEncoder* pEncoder, VENC_INDEXTYPE indexType, void* paramData) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr) return -1;
  // Only these two queries run under the engine lock; all other indices go straight to the device.
  bool engine_memory = indexType == VENC_IndexParamGetBinImageData ||
                       indexType == VENC_IndexParamGetMvInfoData;
  if (engine_memory) ctx->veOpsS->veLock(ctx->pVeOpsSelf);
  int ret = ctx->pVEncDevice->GetParameter(ctx->pEncoderHandle, indexType, paramData);
  if (engine_memory) ctx->veOpsS->veUnLock(ctx->pVeOpsSelf);
  return ret;
}

int VideoEncSetParameter(VideoEncoder* pEncoder, VENC_INDEXTYPE indexType, void* paramData) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr) return -1;
  return ctx->pVEncDevice->SetParameter(ctx->pEncoderHandle, indexType, paramData);
}

int VideoEncoderSetFreq(VideoEncoder* pEncoder, int nVeFreq) {
  VencContext* ctx = ctx_of(pEncoder);
  if (ctx == nullptr) return -1;
  int ret = ctx->veOpsS->veSetSpeed(ctx->pVeOpsSelf, nVeFreq);
  if (ret < 0) loge("VideoEncoderSetFreq %d error, ret is %d", nVeFreq, ret);
  return ret;
}
