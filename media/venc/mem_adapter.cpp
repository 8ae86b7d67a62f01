// The memory operations table of the encoder library and the DDR clock
// readout.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/path.h"
#include "venc/ion_alloc.h"

namespace {

// Gathers the allocator's functions and small wrappers around the C library into one table of
// function pointers, and separately reads the DDR clock from sysfs. Users get the table's address
// from MemAdapterGetOpsS, so they all share one static instance.
int mem_set(void* buf, int value, size_t size) {
  std::memset(buf, value, size);
  return -1;
}

int mem_copy(void* dst, const void* src, size_t size) {
  std::memcpy(dst, src, size);
  return -1;
}

int not_used() { return -1; }

// Filled by position, so the entries must keep the slot order of MemOpsS.
MemOpsS g_ionMemOps = {
    ion_alloc_open,        ion_alloc_close,      ion_alloc_get_total_size,
    ion_alloc_palloc,      ion_alloc_palloc_no_cache, ion_alloc_pfree,
    ion_alloc_flush_cache, ion_alloc_vir2phy_ve, ion_alloc_phy2vir_ve,
    ion_alloc_vir2phy_cpu, ion_alloc_phy2vir_cpu, mem_set,
    mem_copy,              mem_copy,             mem_copy,
    not_used,              not_used,             ion_alloc_alloc_drm,
    ion_alloc_get_ve_addr_offset,
};

}  // namespace

MemOpsS* MemAdapterGetOpsS() { return &g_ionMemOps; }

// Returns -1 when the file cannot be opened and 0 when it is empty, because atoi of an empty text
// is 0.
int MemAdapterGetDramFreq() {
  std::string path = board_path("/sys/class/devfreq/morla-ddrfreq/cur_freq");
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char text[9] = {};
  size_t n = std::fread(text, 1, 8, f);
  std::fclose(f);
  text[n] = '\0';
  return std::atoi(text);
}
