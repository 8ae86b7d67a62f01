// Model of the video engine hardware behind "/dev/birch_dev": the register
// file, power, clock, interrupt, IOMMU mappings and status reports. One
// engine per process (it is one block of the SoC); each open of the device
// node is an EngineDevice that forwards to it. The register accessors of
// board/ve_regs.h, the device node and the test hooks of board/ve_sim.h call
// in here; codec models hook into the encoder block with an EncodeBackend.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/dev.h"
#include "board/ve_regs.h"
#include "board/ve_sim.h"

namespace board::sim {

class EngineDevice;

// Told of every write into the image and encoder blocks (0xA00-0xBFF),
// after the register holds the new value. Returns true when the write
// finished an encode, which raises the interrupt.
using EncodeBackend = std::function<bool(uint32_t offset, uint32_t value)>;

class Engine {
 public:
  // Physical address of the register window (the mmap offset).
  static constexpr uint32_t kRegBase = 0x01C0E000u;

  static Engine& get();

  void attach(EngineDevice* dev);
  void detach(EngineDevice* dev);
  int ioctl(unsigned long request, void* arg);
  void* map(size_t length, off_t offset);
  int unmap(void* addr, size_t length);

  uint32_t read_reg(const volatile void* addr);
  void write_reg(volatile void* addr, uint32_t value);

  void complete_encode();
  void set_encode_backend(EncodeBackend backend);
  // Register contents without side effects (for codec models and tests).
  uint32_t peek(uint32_t offset);
  void poke(uint32_t offset, uint32_t value);

  // Test controls (board/ve_sim.h).
  void reset_sim();
  void set_version(uint32_t ic, uint32_t top);
  void set_lost_irq(int count);
  void set_idle_never(bool on);
  void set_version_blank_reads(int count);
  void set_irq_timeout_ms(int ms);
  VeSimState state();
  std::vector<VeSimRequest> requests();
  void clear_requests();
  std::string proc_info(uint32_t channel);

 private:
  struct Window {
    char* addr;
    size_t length;
    size_t host_length;
  };
  struct Settings {
    std::optional<uint32_t> ic, top;
    std::optional<int> lost_irq, idle_never, blank_reads, irq_timeout_ms;
  };
  struct ProcReport {
    uint32_t length = 0;
    std::string text;
  };

  Engine() = default;
  void load_settings_locked();
  // Offset of `addr` in a mapped window, or -1 (trap).
  long window_offset_locked(const volatile void* addr);
  uint32_t read_locked(uint32_t offset);
  void raise_irq_locked();
  int wait_irq(std::unique_lock<std::mutex>& lock);
  int iommu_locked(unsigned long request, void* arg);
  int proc_info_locked(unsigned long request, void* arg);

  std::mutex mu_;
  std::condition_variable irq_cv_;
  std::vector<EngineDevice*> devices_;
  std::vector<Window> windows_;
  std::array<uint32_t, VE_REG_WINDOW_SIZE / 4> regs_{};
  std::vector<VeSimRequest> log_;
  std::map<uint32_t, int> iommu_;  // engine address -> map count
  std::map<uint32_t, ProcReport> proc_;
  EncodeBackend backend_;
  Settings overrides_;
  VeSimState st_;
  bool irq_pending_ = false;
  // Active settings (defaults, then the settings file, then overrides).
  uint32_t ic_ = 0x21010, top_ = 0x30111;
  int lost_irq_ = 0, blank_reads_ = 0, irq_timeout_ms_ = 1000;
  bool idle_never_ = false;
};

class EngineDevice : public SimDevice {
 public:
  EngineDevice() { Engine::get().attach(this); }
  ~EngineDevice() override { Engine::get().detach(this); }
  int ioctl(unsigned long request, void* arg) override {
    return Engine::get().ioctl(request, arg);
  }
  void* mmap(void*, size_t length, int, int, off_t offset) override {
    return Engine::get().map(length, offset);
  }
  int munmap(void* addr, size_t length) override { return Engine::get().unmap(addr, length); }
};

}  // namespace board::sim
