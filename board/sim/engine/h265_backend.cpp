// H.265 encode core of the simulated engine (see h265_backend.h).
#include "h265_backend.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitwriter_port.h"
#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "engine_ring.h"
#include "h265/h265_coder.h"
#include "image_block.h"
#include "../thread_scratch.h"

namespace board::sim {
namespace {

namespace x = board::sim::h265;

// The ring registers' window; a zero start register means no ring.
bool ring_of(Ring* r) {
  const uint32_t start = enc(H265_REG_RING_START), end = enc(H265_REG_RING_END);
  return start != 0 && ring_between(start, end, r);
}

// Index of the 16x16 block (bx, by) in CTU order, four per CTU.
size_t block_index(int bx, int by, int ctus_x) {
  return static_cast<size_t>((by / 2) * ctus_x + bx / 2) * 4 + static_cast<size_t>((by % 2) * 2 + bx % 2);
}

// QP map entries (bit 7 set: the low six bits are the QP) from the QP map
// buffer and the regions of interest, within the QP word's limits. Empty:
// every block at the slice QP. False when an enabled map has no buffer.
bool build_qp_map(uint32_t tools, int slice_qp, int ctus_x, int ctus_y, int width, int height,
                  std::vector<uint8_t>* map) {
  const uint32_t qpw = enc(H265_REG_QP);
  const int qp_min = static_cast<int>(qpw >> H265_QP_MIN_SHIFT & 0x3F);
  int qp_max = static_cast<int>(qpw >> H265_QP_MAX_SHIFT & 0x3F);
  if (qp_max == 0 || qp_max > 51) qp_max = 51;
  auto limit = [&](int q) { return static_cast<uint8_t>(0x80 | std::clamp(q, std::min(qp_min, qp_max), qp_max)); };
  const size_t n = static_cast<size_t>(ctus_x) * ctus_y * 4;
  if (tools & H265_TOOLS_QPMAP_EN) {
    const uint8_t* in = output_at(H265_REG_QPMAP_ADDR);
    if (in == nullptr) return false;
    map->assign(n, 0);
    for (size_t i = 0; i < n; ++i)
      if (in[i] & 0x80) (*map)[i] = limit(in[i] & 0x3F);
  }
  const uint32_t enable = enc(H265_REG_ROI_EN) & 0xFF;
  if (!(tools & H265_TOOLS_ROI_EN) || enable == 0) return true;
  if (map->empty()) map->assign(n, 0);
  const int cols = (width + 15) / 16, rows = (height + 15) / 16;
  std::vector<bool> taken(n, false);
  for (int i = 0; i < 8; ++i) {
    if (!(enable & (1u << i))) continue;
    const uint32_t rect = enc(H265_REG_ROI_RECT0 + 4 * static_cast<uint32_t>(i));
    const uint32_t byte = enc(i < 4 ? H265_REG_ROI_QP0 : H265_REG_ROI_QP1) >> (8 * (i % 4)) & 0xFF;
    const int q = (byte & 0x80) ? static_cast<int>(byte & 0x7F) : slice_qp + sign_extend(byte & 0x7F, 7);
    const int left = static_cast<int>(rect & 0xFF), right = static_cast<int>(rect >> 8 & 0xFF);
    const int top = static_cast<int>(rect >> 16 & 0xFF), bottom = static_cast<int>(rect >> 24 & 0xFF);
    for (int by = top; by <= std::min(bottom, rows - 1); ++by)
      for (int bx = left; bx <= std::min(right, cols - 1); ++bx) {
        const size_t m = block_index(bx, by, ctus_x);
        if (taken[m]) continue;
        taken[m] = true;
        if (!((*map)[m] & 0x80)) (*map)[m] = limit(q);  // the QP map's own entries stay
      }
  }
  return true;
}

// CTUs per row of the motion words: align16(C128).
int motion_row_ctus(int width) { return ((width + 127) / 128 * 4 + 15) / 16 * 16; }


void write_outputs(const x::H265Stats& st, int width) {
  // Rows of the mask and of the CTU information: C128 CTUs (the width
  // rounded up to 128 samples, in CTUs); the motion words: align16(C128).
  const int c128 = (width + 127) / 128 * 4;
  // The co-located motion a later picture reads, and the copy the host
  // reads (normally the same buffer).
  uint8_t* tmv = output_at(H265_REG_TMV_WRITE);
  if (tmv) x::h265_motion_words(st, motion_row_ctus(width), tmv);
  if (auto* mv = output_at(H265_REG_MV_ADDR); mv && mv != tmv) x::h265_motion_words(st, motion_row_ctus(width), mv);
  if (auto* bin = output_at(H265_REG_BIN_ADDR)) {
    for (int cy = 0; cy < st.ctus_y; ++cy)
      for (int cx = 0; cx < st.ctus_x; ++cx) {
        const x::H265BlockStats* b = &st.blocks[static_cast<size_t>(cy * st.ctus_x + cx) * 4];
        uint8_t* e = bin + (static_cast<size_t>(cy) * c128 + cx) * 2;
        e[0] = static_cast<uint8_t>((b[0].moving ? 0x33 : 0) | (b[1].moving ? 0xCC : 0));
        e[1] = static_cast<uint8_t>((b[2].moving ? 0x33 : 0) | (b[3].moving ? 0xCC : 0));
      }
  }
  if (auto* info = output_at(H265_REG_CTU_INFO_ADDR)) {
    for (int cy = 0; cy < st.ctus_y; ++cy)
      for (int cx = 0; cx < st.ctus_x; ++cx)
        for (int k = 0; k < 4; ++k) {
          const x::H265BlockStats& b = st.blocks[static_cast<size_t>(cy * st.ctus_x + cx) * 4 + k];
          uint8_t* e = info + (static_cast<size_t>(cy) * c128 + cx) * 24 + 6 * k;
          const uint32_t sse = std::min<uint32_t>(b.sse, 0xFFFFFFu);
          e[0] = static_cast<uint8_t>(std::min<uint32_t>(b.activity, 255));
          e[1] = static_cast<uint8_t>((b.qp & 0x3F) | (b.intra ? 0x40 : 0) | (b.skip ? 0x80 : 0));
          e[2] = b.moving ? 1 : 0;
          e[3] = static_cast<uint8_t>(sse >> 16);
          e[4] = static_cast<uint8_t>(sse >> 8);
          e[5] = static_cast<uint8_t>(sse);
        }
  }
  if (auto* rc = output_at(H265_REG_MBRC_ADDR)) {
    // Row complexities: per CTU row the sum of its blocks' mean absolute
    // prediction errors, saturated to 16 bits.
    for (int cy = 0; cy < st.ctus_y; ++cy) {
      uint32_t sum = 0;
      for (int k = 0; k < st.ctus_x * 4; ++k) sum += st.blocks[static_cast<size_t>(cy * st.ctus_x) * 4 + k].mad;
      const uint16_t v = static_cast<uint16_t>(std::min<uint32_t>(sum, 0xFFFF));
      std::memcpy(rc + 2 * cy, &v, 2);
    }
  }
}

constexpr uint32_t kFailed = H265_STATUS_DONE | H265_STATUS_ERROR;

// Codes the programmed frame; returns the status word.
uint32_t encode_frame() {
  IspPicture& pic = thread_scratch<IspPicture, struct H265Picture>();  // kept between pictures
  if (!image_block_run(&pic)) return kFailed;
  const uint32_t frame = enc(H265_REG_FRAME), qpw = enc(H265_REG_QP);
  const uint32_t dblk = enc(H265_REG_DBLK), tools = enc(H265_REG_TOOLS);
  const uint32_t size = enc(H265_REG_PIC_SIZE);
  x::H265SliceParams p;
  p.width = static_cast<int>(size & 0x1FFF);
  p.height = static_cast<int>(size >> 16 & 0x1FFF);
  if (p.width == 0 || p.height == 0) {
    p.width = (pic.width + 7) & ~7;
    p.height = (pic.height + 7) & ~7;
  }
  p.p_slice = (frame & H265_FRAME_P) != 0;
  p.num_ref_idx_active = static_cast<int>(frame >> H265_FRAME_REFS_SHIFT & 3) + 1;
  p.qp = static_cast<int>(qpw & 0x3F);
  p.chroma_qp_offset = sign_extend(qpw >> H265_QP_CHROMA_SHIFT & 0x1F, 5);
  if (!(dblk & H265_DBLK_NO_CONTROL)) {
    p.tc_offset_div2 = sign_extend(dblk >> H265_DBLK_TC_SHIFT & 0xF, 4);
    p.beta_offset_div2 = sign_extend(dblk >> H265_DBLK_BETA_SHIFT & 0xF, 4);
  }
  p.deblocking_disabled = (dblk & H265_DBLK_DISABLE) != 0;
  p.constrained_intra_pred = (tools & H265_TOOLS_CONSTRAINED_INTRA) != 0;
  p.strong_intra_smoothing = (tools & H265_TOOLS_STRONG_SMOOTHING) != 0;
  p.sao_luma = (tools & H265_TOOLS_SAO_LUMA) != 0;
  p.sao_chroma = (tools & H265_TOOLS_SAO_CHROMA) != 0;
  p.temporal_mvp = (tools & H265_TOOLS_TMVP) != 0;
  p.transform_skip_enabled = (tools & H265_TOOLS_TRANSFORM_SKIP) != 0;
  p.intra_in_p = (tools & H265_TOOLS_INTRA_IN_P) != 0;
  p.max_num_merge_cand = static_cast<int>(tools >> H265_TOOLS_MERGE_SHIFT & 7);
  p.cu_qp_delta_depth = static_cast<int>(tools >> H265_TOOLS_CUQP_DEPTH_SHIFT & 3);
  p.max_tu_depth_intra = static_cast<int>(tools >> H265_TOOLS_TU_INTRA_SHIFT & 3);
  p.max_tu_depth_inter = static_cast<int>(tools >> H265_TOOLS_TU_INTER_SHIFT & 3);
  const uint32_t smart = enc(H265_REG_SMART);
  if ((smart & 0xFF) != 0) p.moving_threshold = static_cast<int>(smart & 0xFF);
  p.moving_shift = static_cast<int>(smart >> H265_SMART_SHIFT_SHIFT & 0xF);
  // Motion search window around the zero vector (whole samples, 0 or the
  // switch off: the engine's +-16), the SAD lambda of the search and the
  // SSE lambda of the mode decision.
  motion_search_window(H265_REG_MOTION_SEARCH0, &p.search_range_x, &p.search_range_y);
  const uint32_t lambda = enc(H265_REG_LAMBDA);
  p.lambda16 = static_cast<int>(lambda & 0xFFFF);
  p.sse_lambda16 = static_cast<int>(lambda >> 16);
  x::ColMotion col{output_at(H265_REG_TMV_READ), motion_row_ctus(p.width)};
  if (p.p_slice && p.temporal_mvp && col.words) p.col = &col;
  const uint32_t refresh = enc(H265_REG_INTRA_REFRESH);
  if (refresh & H265_INTRA_REFRESH_EN) {
    p.intra_refresh_first = static_cast<int>(refresh & 0xFF);
    p.intra_refresh_width = static_cast<int>(refresh >> 8 & 0xFF);
  }

  const int ctus_x = (p.width + 31) / 32, ctus_y = (p.height + 31) / 32;
  std::vector<uint8_t> qp_map;
  if (!build_qp_map(tools, p.qp, ctus_x, ctus_y, p.width, p.height, &qp_map)) return kFailed;
  if (!qp_map.empty()) p.qp_map = qp_map.data();

  Ring ring;
  if (!ring_of(&ring)) return kFailed;
  const uint64_t start_bit = enc(H265_REG_STREAM_START), limit_bit = enc(H265_REG_STREAM_END);
  const uint64_t header_end = enc(H265_REG_BIT_POS);
  if (start_bit % 8 != 0 || header_end % 8 != 0 || header_end < start_bit || limit_bit < header_end ||
      header_end - start_bit > ring.size * 8)
    return kFailed;
  // The header bytes are in the ring already; the coder continues their
  // emulation-prevention zero count.
  std::vector<uint8_t> out;
  for (uint64_t b = start_bit / 8; b < header_end / 8; ++b) out.push_back(ring.at(b));
  const size_t header_len = out.size();

  const int stride = static_cast<int>(enc(H265_REG_PIC_STRIDE));
  const int w16 = (p.width + 15) & ~15, h16 = (p.height + 15) & ~15;
  x::Picture rec = picture_at(enc(H265_REG_REC_Y), enc(H265_REG_REC_C), stride, w16, h16);
  x::Picture ref = picture_at(enc(H265_REG_REF_Y), enc(H265_REG_REF_C), stride, w16, h16);
  const x::Picture src{pic.y.data(), pic.width, pic.uv.data(), pic.width, pic.width, pic.height};
  x::H265Stats st;
  const int rc = x::h265_encode_slice_data(p, src, ref.y ? &ref : nullptr, &rec, out, &st);
  if (rc != x::kH265Ok) return kFailed;

  uint32_t status = H265_STATUS_DONE;
  uint64_t written = out.size() - header_len;
  const uint64_t room = std::min<uint64_t>((limit_bit - header_end) / 8, ring.size - header_len);
  if (written > room) {
    status |= H265_STATUS_OVERFLOW;
    written = room;
  }
  for (uint64_t i = 0; i < written; ++i) ring.at(header_end / 8 + i) = out[header_len + i];
  set_enc(H265_REG_BIT_POS, static_cast<uint32_t>(header_end + written * 8));
  set_enc(H265_REG_MAD_SUM, static_cast<uint32_t>(std::min<uint64_t>(st.mad_sum, 0xFFFFFFFFu)));
  set_enc(H265_REG_SSE_LO, static_cast<uint32_t>(st.sse_sum));
  set_enc(H265_REG_SSE_HI, static_cast<uint32_t>(st.sse_sum >> 32));
  set_enc(H265_REG_INTRA_CUS, static_cast<uint32_t>(st.intra_blocks));
  set_enc(H265_REG_SKIP_CUS, static_cast<uint32_t>(st.skipped_blocks));
  write_outputs(st, p.width);
  return status;
}

// One header byte at the bit counter.
void put_header_byte() {
  Ring ring;
  if (!ring_of(&ring)) return;
  const uint32_t pos = enc(H265_REG_BIT_POS);
  ring.at(pos / 8) = static_cast<uint8_t>(enc(H265_REG_HDR_DATA) & 0xFF);
  set_enc(H265_REG_BIT_POS, pos + 8);
}

const bool g_registered = [] {
  codec_blocks_add_encode_core(h265_backend_write);
  return true;
}();

}  // namespace

bool h265_backend_write(uint32_t offset, uint32_t value) {
  if (offset == VE_ENC_REG_BASE + H265_REG_STREAM_START) {
    set_enc(H265_REG_BIT_POS, value);  // the window start sets the bit counter
    return false;
  }
  if (offset != VE_ENC_REG_BASE + H265_REG_CTRL) return false;
  if (value == H265_CMD_ENCODE) {
    const uint32_t status = encode_frame();
    set_enc(H265_REG_CTRL, 0);
    set_enc(H265_REG_STATUS, status);
    return true;
  }
  if (!(enc(H265_REG_MODE) & H265_MODE_HEADER_INSERT)) return false;
  if (value == H265_CMD_PUT_BYTE)
    put_header_byte();
  else if ((value & H265_CTRL_ENABLE) != H265_CTRL_ENABLE)
    return false;
  set_enc(H265_REG_STATUS, enc(H265_REG_STATUS) | H265_STATUS_PORT_READY);
  return false;
}

}  // namespace board::sim
