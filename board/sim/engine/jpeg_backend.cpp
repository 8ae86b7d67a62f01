// JPEG encode core of the simulated engine (see jpeg_backend.h).
//
// The JPEG registers share their offsets with the block's H.264 registers,
// so the core changes no register except on its two commands: a write of
// the window's first bit is only noted, and the position moves there when
// the next command runs.
#include "jpeg_backend.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "bitwriter_port.h"
#include "board/devmem.h"
#include "board/ve_jpeg_regs.h"
#include "board/ve_regs.h"
#include "engine_model.h"
#include "engine_ring.h"
#include "image_block.h"
#include "jpeg/jpeg_coder.h"
#include "../thread_scratch.h"

namespace board::sim {
namespace {

namespace j = board::sim::jpeg;

// The coder's own memory: the quantiser table and its port index, and
// whether the window start was written since the position last moved.
struct State {
  std::mutex mu;
  j::JpegQuant quant{};
  uint32_t index = 0;
  bool start_pending = false;
};

State& state() {
  static State s;
  return s;
}

// The output ring as the window registers describe it: the end register
// names the byte after the ring, and the whole ring lies in one block of
// device memory.
bool ring_of(Ring* r) {
  uint64_t start = enc(JPEG_REG_BS_START), end = enc(JPEG_REG_BS_END);
  if (enc(JPEG_REG_MODE) & JPEG_MODE_ADDR_SHIFT8) {
    start <<= 8;
    end <<= 8;
  }
  if (end <= start || end > 0x100000000ull) return false;
  // The whole ring inside one block of device memory.
  auto* first = static_cast<uint8_t*>(engine_to_host(static_cast<uint32_t>(start)));
  board::DevMemBlock block;
  if (first == nullptr || board::devmem_find(board::devmem_to_phys(first), &block) != 0) return false;
  const auto* block_end = static_cast<const uint8_t*>(block.host) + block.size;
  if (end - start > static_cast<uint64_t>(block_end - first)) return false;
  r->base = first;
  r->size = end - start;
  return true;
}

// Current byte position: the window start when it was written since the
// last command, else the position register; rounded up to a byte.
uint64_t take_position() {
  State& s = state();
  uint64_t bits;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    bits = s.start_pending ? enc(JPEG_REG_BIT_START) : enc(JPEG_REG_BIT_POS);
    s.start_pending = false;
  }
  return (bits + 7) / 8;
}

// Bytes the window holds from byte `pos` on: up to the byte before
// JPEG_REG_BIT_END, and never more than the ring.
uint64_t room_from(uint64_t pos, const Ring& ring) {
  const uint64_t end = enc(JPEG_REG_BIT_END) / 8;
  return end > pos ? std::min(end - pos, ring.size) : 0;
}

// Without a usable window the byte goes nowhere and no register changes
// (the port does not report ready): the offsets are the H.264 registers'
// too, and an H.264 region-QP word can equal the put-byte command.
void put_byte() {
  Ring ring;
  if (!ring_of(&ring)) return;
  const uint64_t pos = take_position();
  const uint32_t status = enc(JPEG_REG_STATUS) | JPEG_STATUS_PORT_READY;
  if (room_from(pos, ring) == 0) {
    set_enc(JPEG_REG_BIT_POS, static_cast<uint32_t>(pos * 8));
    set_enc(JPEG_REG_STATUS, status | JPEG_STATUS_SIZE_OVER);
    return;
  }
  ring.at(pos) = static_cast<uint8_t>(enc(JPEG_REG_PORT));
  set_enc(JPEG_REG_BIT_POS, static_cast<uint32_t>((pos + 1) * 8));
  set_enc(JPEG_REG_STATUS, status);
}

// Codes the programmed picture into the window; returns the status word.
uint32_t encode() {
  // Refused programming leaves the position where it was.
  constexpr uint32_t kError = JPEG_STATUS_DONE | JPEG_STATUS_ERROR | JPEG_STATUS_PORT_READY;
  if ((enc(JPEG_REG_CTRL) & JPEG_CTRL_ENABLE) != JPEG_CTRL_ENABLE) return kError;
  Ring ring;
  if (!ring_of(&ring)) return kError;
  j::JpegQuant quant;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    quant = state().quant;
  }
  // Kept between pictures (refilled in place): no fresh pages per frame.
  IspPicture& pic = thread_scratch<IspPicture, struct JpegPicture>();
  std::vector<uint8_t>& scan = thread_scratch<std::vector<uint8_t>, struct JpegScan>();
  // A zero plane address is a missing plane (the image block would take it
  // for the first block of device memory on engines that see it through an
  // offset). Packed YUYV (format code 1) has no chroma plane.
  const uint32_t isp_mode = Engine::get().peek(VE_ISP_REG_BASE + kIspMode);
  const bool packed = ((isp_mode >> 3) & 0x1F) == 1;
  if (Engine::get().peek(VE_ISP_REG_BASE + kIspSrcY) == 0) return kError;
  if (!packed && Engine::get().peek(VE_ISP_REG_BASE + kIspSrcC) == 0) return kError;
  if (!image_block_run(&pic)) return kError;
  const j::JpegPicture in{pic.y.data(), pic.width, pic.uv.data(), pic.width, pic.width, pic.height};
  const j::JpegSampling sampling =
      (enc(JPEG_REG_MODE) & JPEG_MODE_422) ? j::JpegSampling::Yuv422 : j::JpegSampling::Yuv420;
  if (j::jpeg_encode_scan(in, sampling, quant, &scan) != j::kJpegOk) return kError;
  const uint64_t pos = take_position();

  uint32_t status = JPEG_STATUS_DONE | JPEG_STATUS_PORT_READY;
  uint64_t n = scan.size();
  const uint64_t room = room_from(pos, ring);
  if (n > room) {
    n = room;
    status |= JPEG_STATUS_SIZE_OVER;
  }
  for (uint64_t i = 0; i < n; ++i) ring.at(pos + i) = scan[i];
  set_enc(JPEG_REG_BIT_POS, static_cast<uint32_t>((pos + n) * 8));
  return status;
}

const bool g_registered = [] {
  codec_blocks_add_encode_core(jpeg_backend_write);
  return true;
}();

}  // namespace

bool jpeg_backend_write(uint32_t offset, uint32_t value) {
  if (offset < VE_ENC_REG_BASE) return false;
  State& s = state();
  switch (offset - VE_ENC_REG_BASE) {
    case JPEG_REG_QUANT_INDEX: {
      std::lock_guard<std::mutex> lock(s.mu);
      s.index = value % JPEG_QUANT_ENTRIES;
      return false;
    }
    case JPEG_REG_QUANT_DATA: {
      std::lock_guard<std::mutex> lock(s.mu);
      s.quant[s.index] = value;
      s.index = (s.index + 1) % JPEG_QUANT_ENTRIES;
      return false;
    }
    case JPEG_REG_BIT_START: {
      std::lock_guard<std::mutex> lock(s.mu);
      s.start_pending = true;
      return false;
    }
    case JPEG_REG_CMD:
      if (value == JPEG_CMD_PUT_BYTE) {
        put_byte();
        return false;
      }
      if (value == JPEG_CMD_ENCODE) {
        set_enc(JPEG_REG_STATUS, encode());
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace board::sim
