// Controls and observations of the simulated video engine, SoC information
// device and ION allocator. Only tests and the sim's own codec models use
// this header; product code never does.
//
// Engine settings come from "<root>/sim/engine" (read when the engine is
// powered up), one "key=value" per line:
//   ic_version=0x21010        top_version=0x30111
//   lost_irq=<n>              the next n interrupts are lost
//   idle_never=1              the memory-sync idle bits never come
//   version_blank_reads=<n>   the first n reads of the version registers give 0
//   irq_timeout_ms=<n>        how long the wait-interrupt request blocks (1000)
// Values set with the calls below override the file until ve_sim_reset().
// The SoC information text comes from "<root>/sim/soc_info" (first line), or
// from soc_sim_set_info(); default "0x0".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

struct VeSimRequest {
  unsigned long request;
  long value;  // the argument of value requests, 0 for record requests
};

struct VeSimState {
  bool powered = false;
  int open_instances = 0;
  int mapped_windows = 0;
  uint32_t mapped_length = 0;  // length of the newest live mapping
  int clock_mhz = 0;
  int perf_mode = 0;     // last value of the performance-mode request
  int adjust_dram = 0;   // last value of the DRAM-speed request
  int driver_resets = 0;
  int soft_resets = 0;   // pulses of the encoder soft-reset bit
  int iommu_maps = 0;    // live IOMMU mappings
  int traps = 0;         // register accesses outside a mapped window
  int lost_irqs = 0;     // interrupts dropped by fault injection
};

// Restores defaults: version pair 0x21010/0x30111, no faults, 1000 ms
// interrupt timeout, empty request log, counters zero, device present.
// Registers keep their contents while the engine is powered.
void ve_sim_reset();
void ve_sim_set_version(uint32_t ic_version, uint32_t top_version);
void ve_sim_set_lost_irq(int count);
void ve_sim_set_idle_never(bool on);
void ve_sim_set_version_blank_reads(int count);
void ve_sim_set_irq_timeout_ms(int ms);
// Removes (false) or restores (true) the "/dev/birch_dev" node.
void ve_sim_set_present(bool present);

// Completes the running encode: raises the engine interrupt (unless a lost
// interrupt is scheduled). Codec models call this when a job ends.
void ve_sim_complete_encode();

VeSimState ve_sim_state();
std::vector<VeSimRequest> ve_sim_requests();
void ve_sim_clear_requests();
// Raw register contents (no side effects, no power check).
uint32_t ve_sim_reg(uint32_t offset);
// Last status report text of a channel ("" when none is running).
std::string ve_sim_proc_info(uint32_t channel);

void soc_sim_set_info(const std::string& text);

// Live allocations of the simulated ION allocator.
size_t ion_sim_live_buffers();

}  // namespace board
