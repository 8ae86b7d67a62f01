// H.264 encode core of the simulated engine (see h264_backend.h).
#include "h264_backend.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitwriter_port.h"
#include "board/ve_h264_regs.h"
#include "board/ve_regs.h"
#include "engine_ring.h"
#include "h264/h264_coder.h"
#include "image_block.h"
#include "../thread_scratch.h"

namespace board::sim {
namespace {

namespace h = board::sim::h264;

// The bitstream ring as the bit writer's window describes it.
bool ring_of(Ring* r) { return ring_between(enc(kBwStart), enc(kBwEnd), r); }

// Replays the header bits already in the ring (from `start_bit` up to
// `end_bit`) into `bw`: start codes and NAL headers raw, payload bytes with
// their emulation-prevention bytes removed so the writer re-inserts them
// exactly where they were.
void replay_header(Ring& ring, uint64_t start_bit, uint64_t end_bit, h::BitWriter& bw) {
  // Takes whole bytes only; the bits after the last byte boundary are added at the end.
  std::vector<uint8_t> bytes;
  for (uint64_t b = start_bit / 8; b < end_bit / 8; ++b) bytes.push_back(ring.at(b));
  size_t i = 0;
  int zeros = 0;
  while (i < bytes.size()) {
    // A match needs the byte after the start code as well, because the NAL header goes out raw
    // together with it.
    if (i + 4 < bytes.size() && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
      bw.put_raw(&bytes[i], 5);
      i += 5;
      zeros = 0;
      continue;
    }
    uint8_t b = bytes[i++];
    // Bytes 00 00 03 01 are passed on as 00 00 01. The zero count restarts at the dropped byte, so
    // a second 00 00 03 right behind is recognised too.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    bw.put_bits(8, b);
  }
  // The open byte holds its valid bits at the top: with 3 bits left it is shifted down by 5. The
  // slice data then continues at that exact bit.
  int rest = static_cast<int>(end_bit % 8);
  if (rest) bw.put_bits(rest, static_cast<uint32_t>(ring.at(end_bit / 8) >> (8 - rest)));
}

// Each buffer is optional and is skipped when output_at() gives no pointer for its register.
void write_outputs(const h::H264Stats& st, int cols, int rows) {
  if (auto* mv = output_at(H264_REG_MV_ADDR)) {
    // Rows of the vector buffer are padded to a multiple of 4 records, so 45 columns take 48. The
    // statistics stay indexed by cols, and the padding records are not written.
    const int padded = (cols + 3) / 4 * 4;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const h::H264MbStats& m = st.mb[static_cast<size_t>(r) * cols + c];
        // Division truncates towards zero, so -7 becomes -1. The clamp must come before the masks
        // below, which would otherwise turn an x of 130 into -126.
        int x = std::clamp(m.mv_x / 4, -128, 127), y = std::clamp(m.mv_y / 4, -64, 63);
        uint32_t w1 = (static_cast<uint32_t>(x) & 0xFFu) << 15 | (static_cast<uint32_t>(y) & 0x7Fu) << 8;
        if (m.intra) w1 |= 1u << 23;
        uint32_t w0 = std::min<uint32_t>(m.me_sad, 0xFFFFu);
        uint8_t* e = mv + (static_cast<size_t>(r) * padded + c) * 8;
        std::memcpy(e, &w0, 4);
        std::memcpy(e + 4, &w1, 4);
      }
  }
  if (auto* bin = output_at(H264_REG_BIN_ADDR)) {
    // One nibble per MB, the even one low, packed on across rows without padding: MB 5 is the high
    // half of byte 2. The buffer is cleared first because the loop only sets bits.
    std::memset(bin, 0, (st.mb.size() + 1) / 2);
    for (size_t i = 0; i < st.mb.size(); ++i)
      if (st.mb[i].moving) bin[i / 2] = static_cast<uint8_t>(bin[i / 2] | (i % 2 ? 0xF0 : 0x0F));
  }
  if (auto* info = output_at(H264_REG_MBINFO_ADDR)) {
    for (size_t i = 0; i < st.mb.size(); ++i) {
      const h::H264MbStats& m = st.mb[i];
      uint8_t* e = info + i * 6;
      e[0] = m.qp;
      e[1] = static_cast<uint8_t>((m.intra ? 1 : 0) | (m.skip ? 2 : 0) | (m.moving ? 4 : 0));
      // Saturated to the three bytes stored, low byte first, so a large error reads as the maximum
      // instead of wrapping.
      uint32_t sse = std::min<uint32_t>(m.sse, 0xFFFFFFu);
      e[2] = static_cast<uint8_t>(sse);
      e[3] = static_cast<uint8_t>(sse >> 8);
      e[4] = static_cast<uint8_t>(sse >> 16);
      e[5] = 0;
    }
  }
  if (auto* rc = output_at(H264_REG_MBRC_ADDR)) {
    for (size_t r = 0; r < st.row_complexity.size(); ++r) {
      uint16_t v = st.row_complexity[r];
      rc[2 * r] = static_cast<uint8_t>(v);
      rc[2 * r + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
}

// The encoder's regions of interest (H264_REG_ROI_*): a signed delta per MB
// for relative regions, QP-map entries for absolute ones.
void decode_roi(int cols, int rows, std::vector<int8_t>* delta, std::vector<uint8_t>* map) {
  const uint32_t enable = enc(H264_REG_ROI_EN) & 0xFF;
  if (enable == 0) return;
  const size_t n = static_cast<size_t>(cols) * rows;
  // Marks MBs already claimed, so where regions overlap the lowest-numbered one wins, whether it
  // is relative or absolute.
  std::vector<bool> taken(n, false);
  for (int i = 0; i < 8; ++i) {
    if (!(enable & (1u << i))) continue;
    const uint32_t rect = enc(H264_REG_ROI_RECT0 + 4 * static_cast<uint32_t>(i));
    // Four regions share a register, one byte each: region 6 is bits 16 to 23 of the second one.
    const uint32_t byte = enc(i < 4 ? H264_REG_ROI_QP0 : H264_REG_ROI_QP1) >> (8 * (i % 4)) & 0xFF;
    const bool absolute = byte & 0x80;
    // Bit 7 selects the kind. The low 7 bits are a QP or a signed delta from -64 to 63, so 0x7D
    // means -3.
    const int value = absolute ? static_cast<int>(byte & 0x7F) : sign_extend(byte & 0x7F, 7);
    const int left = static_cast<int>(rect & 0xFF), right = static_cast<int>(rect >> 8 & 0xFF);
    const int top = static_cast<int>(rect >> 16 & 0xFF), bottom = static_cast<int>(rect >> 24 & 0xFF);
    // Both ends of the rectangle are inclusive and cut to the picture; a rectangle with top >
    // bottom or left > right covers nothing.
    for (int y = top; y <= std::min(bottom, rows - 1); ++y)
      for (int x = left; x <= std::min(right, cols - 1); ++x) {
        const size_t m = static_cast<size_t>(y) * cols + x;
        if (taken[m]) continue;
        taken[m] = true;
        if (absolute) {
          // The arrays are created on first use, with 0xFF as "no entry" here and 0 for deltas.
          // One left empty tells the caller that no region of that kind was applied.
          if (map->empty()) map->assign(n, 0xFF);
          if ((*map)[m] == 0xFF) (*map)[m] = static_cast<uint8_t>(std::min(value, 51));
        } else {
          if (delta->empty()) delta->assign(n, 0);
          (*delta)[m] = static_cast<int8_t>(value);
        }
      }
  }
}

// Codes the programmed frame; returns the status word.
uint32_t encode_frame() {
  // Kept between pictures (its planes are refilled in place), so that a
  // frame does not fault in fresh pages.
  IspPicture& pic = thread_scratch<IspPicture, struct H264Picture>();
  // The image block runs first because the picture size and the source planes below come from it.
  // Error returns keep DONE set, so a failed encode still counts as finished.
  if (!image_block_run(&pic)) return H264_STATUS_DONE | H264_STATUS_ERROR;
  const uint32_t ctrl = enc(H264_REG_CTRL), qpw = enc(H264_REG_QP);
  const uint32_t hdr = enc(H264_REG_HDR), seq = enc(H264_REG_SEQ);
  h::H264SliceParams p;
  p.width = pic.width;
  p.height = pic.height;
  p.type = (ctrl & H264_CTRL_P) ? h::H264FrameType::P : h::H264FrameType::I;
  // The IDR bit has no effect on a P picture.
  p.idr = !(ctrl & H264_CTRL_P) && (ctrl & H264_CTRL_IDR);
  p.nal_ref_idc = static_cast<int>((ctrl >> H264_CTRL_NAL_REF_SHIFT) & 3);
  p.entropy = (ctrl & H264_CTRL_CABAC) ? h::H264Entropy::CABAC : h::H264Entropy::CAVLC;
  p.profile = (ctrl & H264_CTRL_BASELINE) ? h::H264Profile::Baseline : h::H264Profile::Main;
  p.cabac_init_idc = static_cast<int>((ctrl >> H264_CTRL_INIT_IDC_SHIFT) & 3);
  p.disable_deblocking_filter_idc = static_cast<int>((ctrl >> H264_CTRL_DBLK_SHIFT) & 3);
  p.alpha_offset_div2 = sign_extend(ctrl >> H264_CTRL_ALPHA_SHIFT & 0xF, 4);
  // Four-bit two's complement: 0xF is -1 and the range is -8 to 7.
  p.beta_offset_div2 = sign_extend(ctrl >> H264_CTRL_BETA_SHIFT & 0xF, 4);
  p.qp = static_cast<int>(qpw & 0x3F);
  p.chroma_qp_index_offset = sign_extend(qpw >> 8 & 0x1F, 5);
  p.slice_mb_rows = static_cast<int>(qpw >> 16 & 0xFF);
  // Zero keeps the default threshold of the parameter struct.
  if ((qpw >> 24) != 0) p.moving_threshold = static_cast<int>(qpw >> 24);
  p.frame_num = static_cast<int>(hdr & 0xFFFF);
  p.poc_lsb = static_cast<int>(hdr >> 16 & 0xFF);
  p.idr_pic_id = static_cast<int>(hdr >> 24 & 1);
  // The field holds the count minus one, so 0 means one active reference.
  p.num_ref_idx_active = static_cast<int>(hdr >> 28 & 0xF) + 1;
  p.log2_max_frame_num = static_cast<int>(seq & 0x1F);
  p.log2_max_poc_lsb = static_cast<int>(seq >> 8 & 0x1F);
  p.pic_init_qp = static_cast<int>(seq >> 16 & 0x3F);
  p.num_ref_idx_default = static_cast<int>(seq >> 24 & 0x1F) + 1;
  p.transform_8x8_mode = (seq & H264_SEQ_TRANSFORM_8X8) != 0;
  // The header bits are replayed from the ring into `bw` before coding starts.
  p.engine_writes_header = false;
  // Motion search window around the zero vector (whole samples, 0 or the
  // switch off: the engine's +-16; the coder holds it to what it
  // searches). While the switch is on the estimate of the vector output
  // keeps to it as well.
  p.estimate_in_window = motion_search_window(H264_REG_MOTION_SEARCH0, &p.search_range_x, &p.search_range_y);

  const int cols = (pic.width + 15) / 16, rows = (pic.height + 15) / 16;
  std::vector<uint8_t> qp_map;
  if (ctrl & H264_CTRL_QPMAP_EN) {
    const uint8_t* map = output_at(H264_REG_QPMAP_ADDR);
    if (map == nullptr) return H264_STATUS_DONE | H264_STATUS_ERROR;
    qp_map.resize(static_cast<size_t>(cols) * rows);
    const uint32_t smart = enc(H264_REG_INIT_SMART);
    const int background = (smart & 1) ? static_cast<int>(smart >> 16 & 0xFF) : 0;
    for (size_t i = 0; i < qp_map.size(); ++i) {
      // Bit 7 marks an entry as set; without it the MB gets 0xFF, the mark decode_roi() may
      // overwrite.
      if (!(map[i] & 0x80)) {
        qp_map[i] = 0xFF;
        continue;
      }
      // Bit 6 adds the background value: entry 0xC5 with a background of 30 gives 5 + 30 = 35.
      const int q = (map[i] & 0x3F) + ((map[i] & 0x40) ? background : 0);
      qp_map[i] = static_cast<uint8_t>(std::min(q, 51));
    }
    p.mb_qp_map = qp_map.data();
  }
  // Declared outside the block because `p` keeps a pointer into it until the picture is coded.
  std::vector<int8_t> roi_delta;
  if (ctrl & H264_CTRL_ROI_EN) {
    // Regions coded at an absolute QP go through the QP map (an entry the
    // map already sets keeps its value).
    decode_roi(cols, rows, &roi_delta, &qp_map);
    if (!roi_delta.empty()) p.mb_qp_delta = roi_delta.data();
    // Set again because decode_roi() may just have created the map, which happens when no QP map
    // was programmed.
    if (!qp_map.empty()) p.mb_qp_map = qp_map.data();
  }

  Ring ring;
  if (!ring_of(&ring)) return H264_STATUS_DONE | H264_STATUS_ERROR;
  const uint64_t start_bit = enc(H264_REG_STREAM_START), limit_bit = enc(H264_REG_STREAM_END);
  uint64_t hdr_end = enc(kBwPos);
  const uint64_t ring_bits = ring.size * 8;
  // The bit writer's position is kept within the ring; unwrap it.
  uint64_t start_in_ring = start_bit % ring_bits;
  // With a ring of 8192 bits, a start at 16192 lies at 8000 in the ring. A writer position of 100
  // is behind that, so it becomes 8292 and then 8292 - 8000 + 16192 = 16484.
  if (hdr_end < start_in_ring) hdr_end += ring_bits;
  hdr_end = hdr_end - start_in_ring + start_bit;
  // The start must be on a byte boundary because the replay and the copy back both work on whole
  // bytes.
  if (start_bit % 8 != 0 || hdr_end < start_bit || limit_bit < start_bit) return H264_STATUS_DONE | H264_STATUS_ERROR;

  h::BitWriter bw;
  replay_header(ring, start_bit, hdr_end, bw);
  const int w16 = cols * 16, h16 = rows * 16;
  const int stride = static_cast<int>(enc(H264_REG_PIC_STRIDE));
  h::Picture rec = picture_at(enc(H264_REG_REC_Y), enc(H264_REG_REC_C), stride, w16, h16);
  h::Picture ref = picture_at(enc(H264_REG_REF_Y), enc(H264_REG_REF_C), stride, w16, h16);
  h::Picture src{pic.y.data(), pic.width, pic.uv.data(), pic.width, pic.width, pic.height};
  h::H264Stats st;
  int rc = h::h264_encode_picture(p, src, ref.y ? &ref : nullptr, &rec, bw, &st);
  // Failing here leaves the ring, the write position and the statistics registers as they were.
  if (rc != h::kH264Ok) return H264_STATUS_DONE | H264_STATUS_ERROR;

  const std::vector<uint8_t>& out = bw.bytes();
  uint32_t status = H264_STATUS_DONE;
  uint64_t written = out.size();
  // `out` begins with the replayed header, so its whole length counts from start_bit. On overflow
  // the stream is cut to the whole bytes that fit, and the position and statistics are still
  // updated.
  if (start_bit + written * 8 > limit_bit || written > ring.size) {
    status |= H264_STATUS_OVERFLOW;
    written = (limit_bit - start_bit) / 8;
    if (written > ring.size) written = ring.size;
  }
  for (uint64_t i = 0; i < written; ++i) ring.at(start_bit / 8 + i) = out[i];
  set_enc(kBwPos, static_cast<uint32_t>(start_bit + written * 8));
  set_enc(H264_REG_MAD_SUM, static_cast<uint32_t>(std::min<uint64_t>(st.mad_sum, 0xFFFFFFFFu)));
  set_enc(H264_REG_SSE_LO, static_cast<uint32_t>(st.sse_sum));
  set_enc(H264_REG_SSE_HI, static_cast<uint32_t>(st.sse_sum >> 32));
  set_enc(H264_REG_INTRA_MBS, static_cast<uint32_t>(st.intra_mbs));
  set_enc(H264_REG_SKIP_MBS, static_cast<uint32_t>(st.skipped_mbs));
  write_outputs(st, cols, rows);
  return status;
}

const bool g_registered = [] {
  codec_blocks_add_encode_core(h264_backend_write);
  return true;
}();

}  // namespace

bool h264_backend_write(uint32_t offset, uint32_t value) {
  if (offset != VE_ENC_REG_BASE + H264_REG_START || !(value & H264_START_ENCODE)) return false;
  set_enc(H264_REG_START, 0);
  // The status is stored last, after encode_frame() has filled the outputs. A failed encode also
  // returns true, so the dispatcher is told about it as well.
  set_enc(H264_REG_STATUS, encode_frame());
  return true;
}

}  // namespace board::sim
