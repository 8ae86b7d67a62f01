// Simulated header bit writer of the video engine's encoder block: the
// library programs a window over its bitstream ring and puts header bits
// through a data and a command register; the port writes them MSB-first
// into device memory, inserting emulation-prevention bytes into NAL
// payloads (not into raw writes such as start codes), and advances its bit
// position. Attached to the engine
// model by the codec-block dispatcher (image_block.h). The register numbers
// match the library's map (media/venc/include/venc/venc_regs.h).
#pragma once

#include <cstdint>

namespace board::sim {

// Offsets from the encoder block (0xB00).
constexpr uint32_t kBwStart = 0x80;
constexpr uint32_t kBwEnd = 0x84;
constexpr uint32_t kBwPos = 0x88;
constexpr uint32_t kBwData = 0x8C;
constexpr uint32_t kBwCmd = 0x90;     // (n << 8) | 1, bit 1: raw (no emulation prevention)
constexpr uint32_t kBwStatus = 0x94;
constexpr uint32_t kBwReady = 0x200;

// Handles a write at `offset` (window offset); false when it is not one of
// the port's registers.
bool bitwriter_port_write(uint32_t offset, uint32_t value);

// Host address of an engine address: the engine sees device addresses
// minus the IC's offset (0 on engines with a top-level version).
void* engine_to_host(uint32_t engine_addr);

}  // namespace board::sim
