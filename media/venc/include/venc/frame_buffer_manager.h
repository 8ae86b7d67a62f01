// Frame-buffer manager: the fixed pool of queue entries through which the
// caller's source pictures pass (queued, encoded, handed back). One per
// encoder context; the encoder API calls it, the caller's threads may add
// and take back pictures while the encoder thread encodes.
#pragma once

#include <mutex>

#include "venc/vencoder.h"

struct VencInputBufferInfo {
  VencInputBuffer inputbuffer;
  VencInputBufferInfo* next;
};

struct FrameBufferList {
  VencInputBufferInfo* head;
  VencInputBufferInfo* tail;
};

struct FrameBufferManager {
  int nInputBufferNum;
  VencInputBufferInfo* inputbuffer;
  FrameBufferList empty_quene;
  FrameBufferList valid_quene;
  FrameBufferList used_quene;
  std::mutex mutex;
  MemOpsS* memops;
  VeOpsS* veOps;
  VeContext* pVeOpsSelf;
};

FrameBufferManager* FrameBufferManagerCreate(int num, MemOpsS* memops, VeOpsS* veOps,
                                             VeContext* pVeOpsSelf);
void FrameBufferManagerDestroy(FrameBufferManager* fbm);
int AddInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer);
int GetInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer);
int AddUsedInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer);
int GetUsedInputBuffer(FrameBufferManager* fbm, VencInputBuffer* inputbuffer);
int ResetFrameBuffer(FrameBufferManager* fbm);
