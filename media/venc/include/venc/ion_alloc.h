// Encoder memory allocator: every buffer the video engine reads or writes
// (bitstreams, reference pictures, overlay and motion tables) comes from the
// board's ION allocator through here, mapped into the process and given an
// engine (IOMMU) address by the engine driver. The encoder API and the codec
// devices use the operations table of MemAdapterGetOpsS().
#pragma once

#include <cstddef>
#include <cstdint>

#include "veZq.h"

struct _ionMemOpsS {
  int (*open)();
  void (*close)();
  int (*total_size)();
  void* (*palloc)(int size, VeOpsS* veOps, VeContext* veCtx);
  void* (*palloc_no_cache)(int size, VeOpsS* veOps, VeContext* veCtx);
  void (*pfree)(void* buf, VeOpsS* veOps, VeContext* veCtx);
  void (*flush_cache)(void* buf, int size);
  uint32_t (*ve_get_phyaddr)(void* vir);    // engine address for the engine
  void* (*ve_get_viraddr)(uint32_t phy);
  uint32_t (*cpu_get_phyaddr)(void* vir);   // the buffer's own IOMMU address
  void* (*cpu_get_viraddr)(uint32_t phy);
  int (*mem_set)(void* buf, int value, size_t size);
  int (*mem_cpy)(void* dst, const void* src, size_t size);
  int (*mem_read)(void* dst, const void* src, size_t size);
  int (*mem_write)(void* dst, const void* src, size_t size);
  int (*setup)();
  int (*shutdown)();
  void* (*palloc_secure)(int size, VeOpsS* veOps, VeContext* veCtx);
  uint32_t (*get_ve_addr_offset)();
};
using MemOpsS = _ionMemOpsS;

MemOpsS* MemAdapterGetOpsS();
// DDR clock from "/sys/class/devfreq/morla-ddrfreq/cur_freq"; -1 when the
// file cannot be opened.
int MemAdapterGetDramFreq();

// The table's operations.
int ion_alloc_open();
void ion_alloc_close();
int ion_alloc_get_total_size();
void* ion_alloc_palloc(int size, VeOpsS* veOps, VeContext* veCtx);
void* ion_alloc_palloc_no_cache(int size, VeOpsS* veOps, VeContext* veCtx);
void ion_alloc_pfree(void* buf, VeOpsS* veOps, VeContext* veCtx);
void ion_alloc_flush_cache(void* buf, int size);
uint32_t ion_alloc_vir2phy_ve(void* vir);
void* ion_alloc_phy2vir_ve(uint32_t phy);
uint32_t ion_alloc_vir2phy_cpu(void* vir);
void* ion_alloc_phy2vir_cpu(uint32_t phy);
void* ion_alloc_alloc_drm(int size, VeOpsS* veOps, VeContext* veCtx);
uint32_t ion_alloc_get_ve_addr_offset();
