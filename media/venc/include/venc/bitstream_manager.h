// Bitstream manager: one bitstream (VBV) buffer that the video engine
// writes encoded frames into, one after the other as in a ring, and the
// table of frames waiting in it. Each codec device owns one; it programs
// the engine's output window from the write offset and free size, adds a
// record per encoded frame and hands the records out in order.
#pragma once

#include <cstdint>
#include <mutex>

#include "venc/vencoder.h"

struct StreamInfo {
  uint32_t nStreamOffset;
  uint32_t nStreamLength;
  int64_t nPts;
  uint32_t nFlag;  // bit 0 key frame, bit 2 JPEG EXIF block
  int32_t nID;
  int32_t frameInfo[5];
  int32_t nCodecWords[3];
};

constexpr int kBitStreamMaxFrames = 1024;

struct BitStreamQueue {
  StreamInfo* pStreamInfo;
  int nMaxFrameNum;
  int nValidFrameNum;
  int nUnReadFrameNum;
  int nReadPos;
  int nWritePos;
};

struct BitStreamManager {
  uint8_t bLengthPrefixed;  // header-format flag: 1 writes a 4-byte length before each frame
  std::mutex mutex;
  uint8_t* pStreamBuffer;
  uint32_t nStreamBufferPhy;
  uint32_t nStreamBufferPhyEnd;
  int nStreamBufferSize;
  int nWriteOffset;
  int nUsedSize;
  BitStreamQueue nBSListQ;
  bool bUncached;
  MemOpsS* memops;
  VeOpsS* veOps;
  VeContext* pVeOpsSelf;
};

BitStreamManager* BitStreamCreate(int bUncached, int nBufferSize, MemOpsS* memops, VeOpsS* veOps,
                                  VeContext* pVeOpsSelf);
void BitStreamDestroy(BitStreamManager* handle);
uint8_t* BitStreamBaseAddress(BitStreamManager* handle);
uint32_t BitStreamBasePhyAddress(BitStreamManager* handle);
uint32_t BitStreamEndPhyAddress(BitStreamManager* handle);
int BitStreamBufferSize(BitStreamManager* handle);
int BitStreamFreeBufferSize(BitStreamManager* handle);
int BitStreamFrameNum(BitStreamManager* handle);
int BitStreamWriteOffset(BitStreamManager* handle);
int BitStreamAddOneBitstream(BitStreamManager* handle, StreamInfo* pStreamInfo);
StreamInfo* BitStreamGetOneBitstream(BitStreamManager* handle);
StreamInfo* BitStreamGetOneBitstreamInfo(BitStreamManager* handle);
int BitStreamReturnOneBitstream(BitStreamManager* handle, StreamInfo* pStreamInfo);
// The output record of a frame taken from the buffer: identity, time and
// flags, frame information, and its bytes (in two parts when the frame
// runs past the buffer end and continues at its start).
void BitStreamFillOutput(BitStreamManager* handle, const StreamInfo* info, VencOutputBuffer* out);
int BitStreamReset(BitStreamManager* handle, MemOpsS* memops);
