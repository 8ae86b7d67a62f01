// The "/dev/birch_dev" node of the simulated board, the register accessors
// and the engine's test controls: thin forwards to the engine model.
#include <memory>

#include "board/dev.h"
#include "board/ve_regs.h"
#include "board/ve_sim.h"
#include "engine_model.h"

namespace board {
namespace {

constexpr const char* kNode = "/dev/birch_dev";

// Registers a factory that makes a new EngineDevice for each request, while the engine state
// itself lives in the single Engine.
bool register_node() {
  return register_device(kNode, [](const std::string&, int, int*) {
    return std::unique_ptr<SimDevice>(new sim::EngineDevice());
  });
}

// The initializer is there for its side effect: it registers the node during static
// initialization.
const bool registered = register_node();

}  // namespace

// Brings the node back first, in case a test had removed it, then resets the engine's simulation
// state.
void ve_sim_reset() {
  ve_sim_set_present(true);
  sim::Engine::get().reset_sim();
}
void ve_sim_set_version(uint32_t ic, uint32_t top) { sim::Engine::get().set_version(ic, top); }
void ve_sim_set_lost_irq(int count) { sim::Engine::get().set_lost_irq(count); }
void ve_sim_set_idle_never(bool on) { sim::Engine::get().set_idle_never(on); }
void ve_sim_set_version_blank_reads(int count) {
  sim::Engine::get().set_version_blank_reads(count);
}
void ve_sim_set_irq_timeout_ms(int ms) { sim::Engine::get().set_irq_timeout_ms(ms); }
void ve_sim_set_present(bool present) {
  if (present) {
    // The check keeps a repeated call with true from registering the node twice.
    if (!has_device(kNode)) register_node();
  } else {
    unregister_device(kNode);
  }
}
void ve_sim_complete_encode() { sim::Engine::get().complete_encode(); }
VeSimState ve_sim_state() { return sim::Engine::get().state(); }
std::vector<VeSimRequest> ve_sim_requests() { return sim::Engine::get().requests(); }
void ve_sim_clear_requests() { sim::Engine::get().clear_requests(); }
uint32_t ve_sim_reg(uint32_t offset) { return sim::Engine::get().peek(offset); }
std::string ve_sim_proc_info(uint32_t channel) { return sim::Engine::get().proc_info(channel); }

}  // namespace board

// The sum of base and offset is only a key that the engine looks up in its mapped windows. It is
// never dereferenced, because the window is mapped without access rights.
uint32_t ve_reg_read(const volatile void* base, uint32_t offset) {
  auto* p = static_cast<const volatile char*>(base) + offset;
  return board::sim::Engine::get().read_reg(p);
}

// A write to a codec block register can run the encode backend before this returns, in the calling
// thread.
void ve_reg_write(volatile void* base, uint32_t offset, uint32_t value) {
  auto* p = static_cast<volatile char*>(base) + offset;
  board::sim::Engine::get().write_reg(p, value);
}
