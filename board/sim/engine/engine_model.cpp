// Video engine model: register semantics, power, clock, interrupt, IOMMU
// and status reports (see engine_model.h).
#include "engine_model.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "board/devmem.h"
#include "board/path.h"
#include "board/ve_dev.h"

namespace board::sim {
namespace {

long value_of(void* arg) { return static_cast<long>(reinterpret_cast<intptr_t>(arg)); }

// Tells whether the ioctl argument is a plain number. Requests that take a pointer are logged with
// 0, and unknown requests count as numbers.
bool is_value_request(unsigned long request) {
  switch (request) {
    case VE_IOC_GET_ENV_INFO:
    case VE_IOC_MAP_IOMMU:
    case VE_IOC_UNMAP_IOMMU:
    case VE_IOC_SET_PROC_INFO:
    case VE_IOC_COPY_PROC_INFO:
      return false;
    default:
      return true;
  }
}

bool parse_number(const std::string& text, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal as well as prefixed hex, so "0x21010" parses. Text after the number is
  // ignored.
  long v = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str()) return false;
  *out = v;
  return true;
}

// The range is half open: it runs from the ISP block up to, but not including, the end of the
// encoder block.
bool in_codec_blocks(uint32_t offset) {
  return offset >= VE_ISP_REG_BASE && offset < VE_ENC_REG_BASE + VE_BLOCK_SIZE;
}

}  // namespace

Engine& Engine::get() {
  static Engine* engine = new Engine();  // outlives static destructors of users
  return *engine;
}

void Engine::attach(EngineDevice* dev) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_.push_back(dev);
  st_.open_instances = static_cast<int>(devices_.size());
}

void Engine::detach(EngineDevice* dev) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), dev), devices_.end());
  st_.open_instances = static_cast<int>(devices_.size());
}

// Rebuilds the live settings, each one separately: a test override wins over the settings file,
// and the file wins over the built-in default. The counters for lost interrupts and blank reads
// are thereby refilled as well. The caller holds mu_.
void Engine::load_settings_locked() {
  Settings file;
  std::ifstream in(board_path("/sim/engine"));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string key = line.substr(0, eq);
    long v = 0;
    // Lines that are not "key=number" are skipped, and so are unknown keys. Keys must match
    // exactly, since spaces are not trimmed.
    if (!parse_number(line.substr(eq + 1), &v)) continue;
    if (key == "ic_version") file.ic = static_cast<uint32_t>(v);
    else if (key == "top_version") file.top = static_cast<uint32_t>(v);
    else if (key == "lost_irq") file.lost_irq = static_cast<int>(v);
    else if (key == "idle_never") file.idle_never = static_cast<int>(v);
    else if (key == "version_blank_reads") file.blank_reads = static_cast<int>(v);
    else if (key == "irq_timeout_ms") file.irq_timeout_ms = static_cast<int>(v);
  }
  const Settings& o = overrides_;
  ic_ = o.ic.value_or(file.ic.value_or(0x21010));
  top_ = o.top.value_or(file.top.value_or(0x30111));
  lost_irq_ = o.lost_irq.value_or(file.lost_irq.value_or(0));
  idle_never_ = o.idle_never.value_or(file.idle_never.value_or(0)) != 0;
  blank_reads_ = o.blank_reads.value_or(file.blank_reads.value_or(0));
  irq_timeout_ms_ = o.irq_timeout_ms.value_or(file.irq_timeout_ms.value_or(1000));
}

int Engine::ioctl(unsigned long request, void* arg) {
  std::unique_lock<std::mutex> lock(mu_);
  // Logged before the request is handled, so failing and unknown requests show up in requests()
  // too.
  log_.push_back({request, is_value_request(request) ? value_of(arg) : 0});
  switch (request) {
    case VE_IOC_GET_ENV_INFO: {
      if (arg == nullptr) break;
      auto* info = static_cast<VeEnvInfo*>(arg);
      info->phymem_start = kDevMemBase;
      info->phymem_size = kDevMemLimit - kDevMemBase;
      info->reg_base = kRegBase;
      return 0;
    }
    case VE_IOC_WAIT_INTERRUPT:
      // Hands over the lock itself, because the wait must release mu_ for complete_encode to raise
      // the interrupt.
      return wait_irq(lock);
    case VE_IOC_RESET:
      regs_.fill(0);
      irq_pending_ = false;
      ++st_.driver_resets;
      return 0;
    case VE_IOC_SET_FREQ:
      // Leaving the switch with break means EINVAL; a clock of zero or less is refused this way.
      if (value_of(arg) <= 0) break;
      st_.clock_mhz = static_cast<int>(value_of(arg));
      return 0;
    case VE_IOC_POWER_UP:
      // Only the change from off to on reloads the settings and clears the registers. A second
      // power-up while running leaves them as they are.
      if (!st_.powered) {
        load_settings_locked();
        regs_.fill(0);
        irq_pending_ = false;
      }
      st_.powered = true;
      return 0;
    case VE_IOC_POWER_DOWN:
      // Register contents stay in place, but read_reg returns 0 and write_reg drops writes until
      // the next power-up.
      st_.powered = false;
      return 0;
    case VE_IOC_PERF_MODE:
      st_.perf_mode = static_cast<int>(value_of(arg));
      return 0;
    case VE_IOC_ADJUST_DRAM:
      st_.adjust_dram = static_cast<int>(value_of(arg));
      return 0;
    case VE_IOC_MAP_IOMMU:
    case VE_IOC_UNMAP_IOMMU:
      return iommu_locked(request, arg);
    case VE_IOC_SET_PROC_INFO:
    case VE_IOC_STOP_PROC_INFO:
    case VE_IOC_COPY_PROC_INFO:
      return proc_info_locked(request, arg);
    default:
      errno = ENOTTY;
      return -1;
  }
  errno = EINVAL;
  return -1;
}

// Returns 1 for an interrupt and 0 after irq_timeout_ms_ without one. An interrupt raised before
// the call is still pending and ends the wait at once.
int Engine::wait_irq(std::unique_lock<std::mutex>& lock) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(irq_timeout_ms_);
  if (!irq_cv_.wait_until(lock, deadline, [this] { return irq_pending_; })) return 0;
  // One interrupt serves one waiter: the flag is consumed under the lock, and every open device
  // loses its ready state with it.
  irq_pending_ = false;
  for (EngineDevice* dev : devices_) dev->clear_ready();
  return 1;
}

// Needs mu_ held. While lost_irq_ is above 0, an interrupt is only counted and no waiter wakes:
// with a count of 2, the third one is the first to arrive.
void Engine::raise_irq_locked() {
  if (lost_irq_ > 0) {
    --lost_irq_;
    ++st_.lost_irqs;
    return;
  }
  irq_pending_ = true;
  for (EngineDevice* dev : devices_) dev->signal_ready();
  irq_cv_.notify_all();
}

// Takes mu_ itself, so it must be called without the lock, as write_reg does.
void Engine::complete_encode() {
  std::lock_guard<std::mutex> lock(mu_);
  raise_irq_locked();
}

int Engine::iommu_locked(unsigned long request, void* arg) {
  auto* param = static_cast<VeIommuParam*>(arg);
  if (param == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (request == VE_IOC_MAP_IOMMU) {
    DevMemBlock block;
    if (devmem_find_fd(param->fd, &block) != 0) {
      errno = EINVAL;
      return -1;
    }
    param->iommu_addr = block.phys;
    // Mappings are counted per physical address: mapping the same block twice gives one entry with
    // count 2, while iommu_maps rises by 2.
    ++iommu_[block.phys];
    ++st_.iommu_maps;
    return 0;
  }
  auto it = iommu_.find(param->iommu_addr);
  // An address that is not mapped, or was already unmapped as often as it was mapped, fails with
  // EINVAL and leaves the counters alone.
  if (it == iommu_.end()) {
    errno = EINVAL;
    return -1;
  }
  // The entry goes away with the last unmap, so a later unmap of the same address is seen as an
  // error.
  if (--it->second == 0) iommu_.erase(it);
  --st_.iommu_maps;
  return 0;
}

// The board's report of the running encoders: one file per channel,
// "run/venc/<channel>", holding the channel's latest information text while
// the encoder runs and gone once it stopped (what the board's kernel shows
// in its proc tree).
namespace {

std::string venc_report_path(uint32_t channel) {
  return board_path("/run/venc/" + std::to_string(channel));
}

// Creates the directories on each call and ignores the result, since they usually exist already.
// Truncating the file leaves just the latest text in it.
void venc_report(uint32_t channel, const std::string& text) {
  ::mkdir(board_path("/run").c_str(), 0755);
  ::mkdir(board_path("/run/venc").c_str(), 0755);
  std::ofstream(venc_report_path(channel), std::ios::trunc) << text;
}

}  // namespace

// A channel goes through three requests: SET announces the text length, COPY delivers text of
// exactly that length, and STOP removes the channel with its report file. COPY or STOP without an
// earlier SET fails with EINVAL. The caller holds mu_.
int Engine::proc_info_locked(unsigned long request, void* arg) {
  if (request == VE_IOC_STOP_PROC_INFO) {
    const auto channel = static_cast<uint32_t>(value_of(arg));
    if (proc_.erase(channel) == 0) {
      errno = EINVAL;
      return -1;
    }
    ::unlink(venc_report_path(channel).c_str());
    return 0;
  }
  auto* param = static_cast<const VeProcInfoParam*>(arg);
  if (param == nullptr || param->length > VE_PROC_INFO_MAX) {
    errno = EINVAL;
    return -1;
  }
  if (request == VE_IOC_SET_PROC_INFO) {
    // Creates the channel on first use. For a known channel only the length changes, and the
    // previous text stays until the next COPY.
    proc_[param->channel].length = param->length;
    return 0;
  }
  auto it = proc_.find(param->channel);
  if (it == proc_.end() || param->text == nullptr || param->length != it->second.length) {
    errno = EINVAL;
    return -1;
  }
  // Copies by length, so the caller's text needs no terminating zero.
  it->second.text.assign(param->text, param->length);
  venc_report(param->channel, it->second.text);
  return 0;
}

void* Engine::map(size_t length, off_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the register window can be mapped, at its exact base and at most at its full size; a
  // shorter length is accepted.
  if (length == 0 || length > VE_REG_WINDOW_SIZE || offset != static_cast<off_t>(kRegBase)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, a length of 5000 reserves 8192 bytes.
  size_t host_length = (length + page - 1) / page * page;
  // No access: the registers are reached through the accessors only, so a
  // stray dereference of the window faults at once.
  void* p = ::mmap(nullptr, host_length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return MAP_FAILED;
  // Both lengths are kept: the requested one bounds register accesses, and the rounded one is
  // needed for munmap.
  windows_.push_back({static_cast<char*>(p), length, host_length});
  st_.mapped_windows = static_cast<int>(windows_.size());
  st_.mapped_length = static_cast<uint32_t>(length);
  return p;
}

// The length passed in is ignored in favour of the stored one, and the address must be the exact
// start of a window.
int Engine::unmap(void* addr, size_t) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [addr](const Window& w) { return w.addr == addr; });
  if (it == windows_.end()) {
    errno = EINVAL;
    return -1;
  }
  int rc = ::munmap(it->addr, it->host_length);
  windows_.erase(it);
  st_.mapped_windows = static_cast<int>(windows_.size());
  return rc;
}

long Engine::window_offset_locked(const volatile void* addr) {
  auto p = reinterpret_cast<uintptr_t>(addr);
  for (const Window& w : windows_) {
    auto base = reinterpret_cast<uintptr_t>(w.addr);
    // The whole 4-byte register must lie inside the requested length and be aligned within the
    // window. With a length of 0x1000, offset 0xFFC is the last one accepted.
    if (p >= base && p + 4 <= base + w.length && (p - base) % 4 == 0) {
      return static_cast<long>(p - base);
    }
  }
  // Any other address counts as a trap and gives -1, which makes a read return 0 and a write do
  // nothing.
  ++st_.traps;
  std::fprintf(stderr, "birch_dev: register access at %p outside the mapped window\n",
               const_cast<const void*>(addr));
  return -1;
}

uint32_t Engine::read_locked(uint32_t offset) {
  switch (offset) {
    case VE_REG_VERSION:
    case VE_REG_TOP_VERSION:
    case VE_REG_IC_VERSION:
      // The three version registers share this counter: with a count of 2, the next two reads of
      // any of them return 0.
      if (blank_reads_ > 0) {
        --blank_reads_;
        return 0;
      }
      // An engine without a top-level version reports its IC version in the upper half of this
      // register, so 0x1234 reads as 0x12340000. With a top-level version this register reads 0
      // and the other two carry the values.
      if (offset == VE_REG_VERSION) return top_ == 0 ? ic_ << 16 : 0;
      if (top_ == 0) return 0;
      return offset == VE_REG_TOP_VERSION ? top_ : ic_;
    case VE_REG_RESET: {
      uint32_t idle = VE_RESET_MEMSYNC_IDLE_OLD | VE_RESET_MEMSYNC_IDLE_NEW;
      // The idle bits are made up on each read and never taken from the stored value, so what
      // software wrote there has no influence.
      uint32_t v = regs_[offset / 4] & ~idle;
      return idle_never_ ? v : v | idle;
    }
    default:
      return regs_[offset / 4];
  }
}

uint32_t Engine::read_reg(const volatile void* addr) {
  std::lock_guard<std::mutex> lock(mu_);
  long offset = window_offset_locked(addr);
  if (offset < 0 || !st_.powered) return 0;
  return read_locked(static_cast<uint32_t>(offset));
}

void Engine::write_reg(volatile void* addr, uint32_t value) {
  // Filled only for writes to the codec blocks; otherwise it stays empty and the call at the end
  // is skipped.
  EncodeBackend backend;
  uint32_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    long off = window_offset_locked(addr);
    if (off < 0 || !st_.powered) return;
    offset = static_cast<uint32_t>(off);
    if (offset == VE_REG_VERSION || offset == VE_REG_TOP_VERSION || offset == VE_REG_IC_VERSION) {
      return;  // read-only
    }
    uint32_t& reg = regs_[offset / 4];
    // Only a change of the reset bit from 0 to 1 resets the encoder. Writing 1 again while it is
    // set does not clear the block a second time.
    if (offset == VE_REG_RESET && (value & VE_RESET_ENC_SOFT_RESET) &&
        !(reg & VE_RESET_ENC_SOFT_RESET)) {
      ++st_.soft_resets;
      std::fill(regs_.begin() + VE_ENC_REG_BASE / 4,
                regs_.begin() + (VE_ENC_REG_BASE + VE_BLOCK_SIZE) / 4, 0u);
      irq_pending_ = false;
    }
    // Stored before the backend runs, so that the backend finds the new value through peek.
    reg = value;
    if (in_codec_blocks(offset)) backend = backend_;
  }
  // Runs after mu_ is released: the backend may use peek and poke, and complete_encode locks as
  // well, so holding the mutex here would deadlock. A true result from the backend raises the
  // interrupt.
  if (backend && backend(offset, value)) complete_encode();
}

void Engine::set_encode_backend(EncodeBackend backend) {
  std::lock_guard<std::mutex> lock(mu_);
  backend_ = std::move(backend);
}

// Returns the stored value as it is, with no power check, no blank reads and no made-up idle bits.
// Offsets beyond the window give 0.
uint32_t Engine::peek(uint32_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  return offset < VE_REG_WINDOW_SIZE ? regs_[offset / 4] : 0;
}

// Stores directly, without soft-reset handling or a backend call, which lets the backend update
// registers without triggering itself.
void Engine::poke(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (offset < VE_REG_WINDOW_SIZE) regs_[offset / 4] = value;
}

void Engine::reset_sim() {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_ = Settings{};
  log_.clear();
  proc_.clear();
  irq_pending_ = false;
  // Values that describe things still alive, such as open devices, windows and IOMMU mappings, are
  // carried over; the other counters restart.
  VeSimState fresh;
  fresh.powered = st_.powered;
  fresh.open_instances = st_.open_instances;
  fresh.mapped_windows = st_.mapped_windows;
  fresh.mapped_length = st_.mapped_length;
  fresh.clock_mhz = st_.clock_mhz;
  fresh.iommu_maps = st_.iommu_maps;
  st_ = fresh;
  // Must come after the overrides are cleared, so that the file and default values apply again.
  load_settings_locked();
}

void Engine::set_version(uint32_t ic, uint32_t top) {
  std::lock_guard<std::mutex> lock(mu_);
  // Sets both the live value and the override: the change works at once and survives the next
  // power-up, until reset_sim drops it.
  overrides_.ic = ic_ = ic;
  overrides_.top = top_ = top;
}

void Engine::set_lost_irq(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  // The override keeps the full count while lost_irq_ counts down, so the next power-up starts
  // again from the full count.
  overrides_.lost_irq = lost_irq_ = count;
}

void Engine::set_idle_never(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_.idle_never = on ? 1 : 0;
  idle_never_ = on;
}

void Engine::set_version_blank_reads(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_.blank_reads = blank_reads_ = count;
}

void Engine::set_irq_timeout_ms(int ms) {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_.irq_timeout_ms = irq_timeout_ms_ = ms;
}

VeSimState Engine::state() {
  std::lock_guard<std::mutex> lock(mu_);
  return st_;
}

std::vector<VeSimRequest> Engine::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void Engine::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

std::string Engine::proc_info(uint32_t channel) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = proc_.find(channel);
  // An unknown channel and one that has no text yet both give an empty string.
  return it == proc_.end() ? std::string() : it->second.text;
}

}  // namespace board::sim
