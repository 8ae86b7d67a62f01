// ION memory manager: picture memory that the video engine and the capture
// hardware can reach. Opens "/dev/ion" once per process (reference
// counted; with the IOMMU present also "/dev/birch_dev"), allocates blocks,
// maps them into the process, learns their device address and answers
// look-ups and cache flushes by the block's process address. The system
// layer opens and closes it; media modules and the application allocate.
#pragma once

#include <cstdint>

typedef struct IonAllocAttr {
  uint32_t size;      // bytes; 0 is refused
  uint32_t align;     // passed to ION
  uint32_t heapType;  // ION_HEAP_TYPE_*
  uint32_t cached;    // non-zero: CPU-cached mapping
} IonAllocAttr;

enum {
  ION_HEAP_TYPE_CONTIG = 0,  // physically contiguous memory
  ION_HEAP_TYPE_IOMMU = 3,   // memory mapped into the video engine's IOMMU
};

// 0 or -1.
int ion_memOpen(void);
// Always 0; the last close frees every block still allocated.
int ion_memClose(void);

void* ion_allocMem_extend(const IonAllocAttr* pAttr);
// Contiguous, cached, 4096-aligned.
void* ion_allocMem(unsigned int size);
// 0, -1 for an unknown address, or the ION free error.
int ion_freeMem(void* vir);
// Device address; 0 for NULL, 0xFFFFFFFF for an unknown address.
unsigned int ion_getMemPhyAddr(void* vir);
// Shared descriptor of the block's mapping; 0 for NULL, -1 unknown.
int ion_getMemMapFd(void* vir);
// ION handle; 0 for NULL, -1 unknown.
int ion_getMemHandle(void* vir);
// Heap type; -1 for NULL or unknown.
int ion_getMemHeapType(void* vir);
// Flushes the CPU cache over the whole block (size only has to be
// non-zero); 0, -1, or the flush request's result.
int ion_flushCache(void* vir, unsigned int size);
