// Bitstream manager (see venc/bitstream_manager.h).
#include "venc/bitstream_manager.h"

#include <cstring>
#include <new>

#include "venc/venc_log.h"

namespace {

// Manages a ring buffer of encoded frames together with a queue of StreamInfo records describing
// them. The producer puts data in the ring at the write offset and then calls
// BitStreamAddOneBitstream, which queues the record and advances the offset. The consumer takes a
// record, can turn it into one or two memory pieces with BitStreamFillOutput, and must return it
// before its space counts as free. The manager's mutex guards the counters and the queue, while
// the buffer's address and size stay as set at creation.
constexpr int kShrinkStep = 0x80000;  // 512 KiB

// Rounds up to a multiple of 64: 100 becomes 128, and 128 stays 128. Adding and returning a frame
// must both use it, or nUsedSize would drift.
int round64(uint32_t length) { return static_cast<int>((length + 63u) & ~63u); }

// Marks ring and queue as empty without touching the data. It takes no lock, so once the manager
// is shared the caller must hold the mutex.
void reset_counters(BitStreamManager* m) {
  m->nWriteOffset = 0;
  m->nUsedSize = 0;
  m->nBSListQ.nMaxFrameNum = kBitStreamMaxFrames;
  m->nBSListQ.nValidFrameNum = 0;
  m->nBSListQ.nUnReadFrameNum = 0;
  m->nBSListQ.nReadPos = 0;
  m->nBSListQ.nWritePos = 0;
}

}  // namespace

// Allocates the ring, the manager and the record array in that order; a failure undoes the earlier
// steps and returns null. The ring can end up smaller than asked for, so callers need
// BitStreamBufferSize for the real size.
BitStreamManager* BitStreamCreate(int bUncached, int nBufferSize, MemOpsS* memops, VeOpsS* veOps,
                                  VeContext* pVeOpsSelf) {
  if (nBufferSize <= 0 || memops == nullptr) return nullptr;
  int size = nBufferSize;
  uint8_t* buf = nullptr;
  while (size > 0) {
    void* p = bUncached ? memops->palloc_no_cache(size, veOps, pVeOpsSelf)
                        : memops->palloc(size, veOps, pVeOpsSelf);
    if (p != nullptr) {
      buf = static_cast<uint8_t*>(p);
      break;
    }
    // A request of 1310720 bytes is tried at that size, then at 786432 and 262144; the next value
    // is negative and ends the loop. Requests up to 512 KiB get a single attempt.
    size -= kShrinkStep;
  }
  if (buf == nullptr) {
    loge("pSbmBuf == NULL.");
    return nullptr;
  }
  if (size < nBufferSize) logw("just can palloc partial buffer for vbv: %d < %d", size, nBufferSize);
  memops->flush_cache(buf, size);

  BitStreamManager* m = new (std::nothrow) BitStreamManager();
  if (m == nullptr) {
    loge("pSbm == NULL.");
    memops->pfree(buf, veOps, pVeOpsSelf);
    return nullptr;
  }
  m->nBSListQ.pStreamInfo = new (std::nothrow) StreamInfo[kBitStreamMaxFrames]();
  if (m->nBSListQ.pStreamInfo == nullptr) {
    loge("context->nBSListQ.pStreamInfo == NULL.");
    memops->pfree(buf, veOps, pVeOpsSelf);
    delete m;
    return nullptr;
  }
  m->memops = memops;
  m->veOps = veOps;
  m->pVeOpsSelf = pVeOpsSelf;
  m->bUncached = bUncached != 0;
  m->pStreamBuffer = buf;
  m->nStreamBufferPhy = memops->ve_get_phyaddr(buf);
  // The end address is inclusive: a base of 0x1000 and a size of 0x2000 give 0x2FFF.
  m->nStreamBufferPhyEnd = m->nStreamBufferPhy + static_cast<uint32_t>(size) - 1;
  m->nStreamBufferSize = size;
  reset_counters(m);
  logd("BitStreamCreate OK");
  return m;
}

// Hands the ring back through the same memops, veOps and context that allocated it. Records a
// consumer still holds become invalid, as they lie in the deleted array.
void BitStreamDestroy(BitStreamManager* handle) {
  if (handle == nullptr) return;
  if (handle->pStreamBuffer != nullptr) {
    handle->memops->pfree(handle->pStreamBuffer, handle->veOps, handle->pVeOpsSelf);
  }
  delete[] handle->nBSListQ.pStreamInfo;
  delete handle;
}

uint8_t* BitStreamBaseAddress(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return nullptr;
  }
  return handle->pStreamBuffer;
}

uint32_t BitStreamBasePhyAddress(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return 0;
  }
  return handle->nStreamBufferPhy;
}

uint32_t BitStreamEndPhyAddress(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return 0;
  }
  return handle->nStreamBufferPhyEnd;
}

int BitStreamBufferSize(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return 0;
  }
  return handle->nStreamBufferSize;
}

// Counts in rounded sizes, so a queued frame of 100 bytes lowers the result by 128.
int BitStreamFreeBufferSize(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return 0;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  return handle->nStreamBufferSize - handle->nUsedSize;
}

// Includes frames taken but not yet returned, not just the unread ones.
int BitStreamFrameNum(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return -1;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  return handle->nBSListQ.nValidFrameNum;
}

int BitStreamWriteOffset(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return -1;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  return handle->nWriteOffset;
}

// Queues a frame whose data already lies in the ring; only the record is copied. A full queue or a
// length above the free space is refused with the counters unchanged. A length of 0 is accepted
// and uses a queue slot but no ring space.
int BitStreamAddOneBitstream(BitStreamManager* handle, StreamInfo* pStreamInfo) {
  if (handle == nullptr || pStreamInfo == nullptr) {
    loge("param error.");
    return -1;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  BitStreamQueue& q = handle->nBSListQ;
  if (q.nValidFrameNum >= q.nMaxFrameNum) {
    loge("nValidFrameNum > nMaxFrameNum.");
    return -1;
  }
  int free_size = handle->nStreamBufferSize - handle->nUsedSize;
  if (pStreamInfo->nStreamLength > static_cast<uint32_t>(free_size)) {
    loge("pStreamInfo->nStreamLength[%d] > freebuffer[%d]",
         static_cast<int>(pStreamInfo->nStreamLength), free_size);
    return -1;
  }
  StreamInfo& entry = q.pStreamInfo[q.nWritePos];
  entry = *pStreamInfo;
  // The slot index becomes the id of the stored copy, which BitStreamReturnOneBitstream later
  // checks; the caller's own record is not changed.
  entry.nID = q.nWritePos;
  q.nWritePos = (q.nWritePos + 1) % kBitStreamMaxFrames;
  ++q.nValidFrameNum;
  ++q.nUnReadFrameNum;
  int rounded = round64(pStreamInfo->nStreamLength);
  handle->nUsedSize += rounded;
  if (handle->bLengthPrefixed == 1 && pStreamInfo->nStreamLength >= 4) {
    // The frame's start code becomes its length (without those four bytes),
    // big-endian, wrapping with the ring.
    uint32_t n = pStreamInfo->nStreamLength - 4;
    // A frame of 1004 bytes gives n = 1000, stored as 00 00 03 E8.
    const uint8_t be[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    for (int i = 0; i < 4; ++i) {
      handle->pStreamBuffer[(handle->nWriteOffset + i) % handle->nStreamBufferSize] = be[i];
    }
  }
  // Moves on only after the prefix is written, because the loop above needs the offset of the
  // frame's start.
  handle->nWriteOffset += rounded;
  // In a ring of 1024 bytes, offset 960 plus 128 gives 1088, which wraps to 64.
  if (handle->nWriteOffset >= handle->nStreamBufferSize) {
    handle->nWriteOffset -= handle->nStreamBufferSize;
  }
  return 0;
}

// Takes the oldest unread record and advances the read position. The pointer leads into the queue;
// adding cannot reuse the slot until the frame is returned, because nValidFrameNum still counts
// it.
StreamInfo* BitStreamGetOneBitstream(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("handle == NULL");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  BitStreamQueue& q = handle->nBSListQ;
  if (q.nUnReadFrameNum <= 0) return nullptr;
  StreamInfo* info = &q.pStreamInfo[q.nReadPos];
  --q.nUnReadFrameNum;
  q.nReadPos = (q.nReadPos + 1) % kBitStreamMaxFrames;
  return info;
}

// Peeks at the record the next BitStreamGetOneBitstream would hand out, without marking it as
// taken.
StreamInfo* BitStreamGetOneBitstreamInfo(BitStreamManager* handle) {
  if (handle == nullptr) {
    loge("handle == NULL");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  BitStreamQueue& q = handle->nBSListQ;
  if (q.nUnReadFrameNum <= 0) return nullptr;
  return &q.pStreamInfo[q.nReadPos];
}

void BitStreamFillOutput(BitStreamManager* handle, const StreamInfo* info, VencOutputBuffer* out) {
  uint8_t* base = BitStreamBaseAddress(handle);
  const uint32_t size = static_cast<uint32_t>(BitStreamBufferSize(handle));
  std::memset(out, 0, sizeof *out);
  out->nID = info->nID;
  out->nPts = info->nPts;
  out->nFlag = info->nFlag;
  out->pData0 = base + info->nStreamOffset;
  // A frame that crosses the ring's end is split: with size 1024, offset 960 and length 100, the
  // first piece is 64 bytes and the second is 36 bytes from the base. Otherwise pData1 and nSize1
  // keep the zeros from memset.
  if (info->nStreamOffset + info->nStreamLength > size) {
    out->nSize0 = size - info->nStreamOffset;
    out->nSize1 = info->nStreamLength - out->nSize0;
    out->pData1 = base;
  } else {
    out->nSize0 = info->nStreamLength;
  }
  std::memcpy(out->frameInfo, info->frameInfo, sizeof out->frameInfo);
}

int BitStreamReturnOneBitstream(BitStreamManager* handle, StreamInfo* pStreamInfo) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return -1;
  }
  if (pStreamInfo == nullptr || pStreamInfo->nID < 0 || pStreamInfo->nID >= kBitStreamMaxFrames) {
    loge("pStreamInfo->nID is error");
    return -1;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  BitStreamQueue& q = handle->nBSListQ;
  if (q.nValidFrameNum == 0) {
    loge("no valid frame.");
    return -1;
  }
  // Space is given back in count only, so frames must come back in the
  // order they were added: the oldest frame still held.
  int oldest = (q.nWritePos - q.nValidFrameNum + kBitStreamMaxFrames) % kBitStreamMaxFrames;
  // With write position 1 and 3 valid frames, the expected id is kBitStreamMaxFrames - 2.
  if (pStreamInfo->nID != oldest) {
    loge("return bitstream out of order: id %d, expected %d", pStreamInfo->nID, oldest);
    return -1;
  }
  // Valid minus unread is the number of frames taken; at 0 even the oldest has not been handed out
  // yet.
  if (q.nValidFrameNum - q.nUnReadFrameNum <= 0) {
    loge("return bitstream id %d that was not taken", pStreamInfo->nID);
    return -1;
  }
  --q.nValidFrameNum;
  // Reads the length from the queue's own slot rather than through the caller's pointer, to take
  // off what was added when the frame was queued.
  handle->nUsedSize -= round64(q.pStreamInfo[oldest].nStreamLength);
  return 0;
}

// Drops all frames, including those taken and not returned, but keeps the allocations. Records
// handed out earlier read as zero afterwards. A null memops selects the one given at creation.
int BitStreamReset(BitStreamManager* handle, MemOpsS* memops) {
  if (handle == nullptr) {
    loge("BitStreamManager == NULL.");
    return -1;
  }
  std::lock_guard<std::mutex> lock(handle->mutex);
  reset_counters(handle);
  std::memset(static_cast<void*>(handle->nBSListQ.pStreamInfo), 0,
              sizeof(StreamInfo) * kBitStreamMaxFrames);
  MemOpsS* ops = memops != nullptr ? memops : handle->memops;
  ops->flush_cache(handle->pStreamBuffer, handle->nStreamBufferSize);
  return 0;
}
