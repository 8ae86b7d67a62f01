// P-skip frame builder: an all-skip P frame coded on the host (no engine
// run) that makes the decoder repeat the previous picture. The frame
// encoder (h264_frame.cpp) inserts such frames into gaps of the input and
// queues them; this module writes one at the ring's write offset. CABAC
// frames keep their macroblock bytes and coder state in the context, so a
// run of inserted frames copies them instead of coding every MB again.
#include <cstring>
#include <vector>

#include "h264_context.h"
#include "venc/venc_log.h"

namespace {

// clang-format off
const uint8_t kRangeLps[64][4] = {
    {128,176,208,240}, {128,167,197,227}, {128,158,187,216}, {123,150,178,205},
    {116,142,169,195}, {111,135,160,185}, {105,128,152,175}, {100,122,144,166},
    {95,116,137,158}, {90,110,130,150}, {85,104,123,142}, {81,99,117,135},
    {77,94,111,128}, {73,89,105,122}, {69,85,100,116}, {66,80,95,110},
    {62,76,90,104}, {59,72,86,99}, {56,69,81,94}, {53,65,77,89},
    {51,62,73,85}, {48,59,69,80}, {46,56,66,76}, {43,53,63,72},
    {41,50,59,69}, {39,48,56,65}, {37,45,54,62}, {35,43,51,59},
    {33,41,48,56}, {32,39,46,53}, {30,37,43,50}, {29,35,41,48},
    {27,33,39,45}, {26,31,37,43}, {24,30,35,41}, {23,28,33,39},
    {22,27,32,37}, {21,26,30,35}, {20,24,29,33}, {19,23,27,31},
    {18,22,26,30}, {17,21,25,28}, {16,20,23,27}, {15,19,22,25},
    {14,18,21,24}, {14,17,20,23}, {13,16,19,22}, {12,15,18,21},
    {12,14,17,20}, {11,14,16,19}, {11,13,15,18}, {10,12,15,17},
    {10,12,14,16}, {9,11,13,15}, {9,11,12,14}, {8,10,12,14},
    {8,9,11,13}, {7,9,11,12}, {7,9,10,12}, {7,8,10,11},
    {6,8,9,11}, {6,7,9,10}, {6,7,8,9}, {2,2,2,2},
};
const uint8_t kTransIdxLps[64] = {
    0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12,
    13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
    24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
    33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};
// clang-format on
// (m, n) of the mb_skip_flag context with no coded neighbour, per cabac_init_idc.
const int kSkipCtxInit[3][2] = {{23, 33}, {22, 25}, {29, 16}};
constexpr int kSliceQp = 30;

// Host bit writer (RBSP, emulation prevention added afterwards).
struct Bits {
  std::vector<uint8_t> out;
  uint32_t cur = 0;
  int n = 0;  // bits in cur
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      cur = cur << 1 | ((v >> i) & 1u);
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(cur));
        cur = 0;
        n = 0;
      }
    }
  }
  void ue(uint32_t v) {
    uint64_t x = static_cast<uint64_t>(v) + 1;
    int len = 0;
    while ((x >> (len + 1)) != 0) ++len;
    put(0, len);
    put(static_cast<uint32_t>(x), len + 1);
  }
  void se(int v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
  bool aligned() const { return n == 0; }
};

// Arithmetic encoder of the standard (bit-level form).
struct Cabac {
  Bits* b;
  uint32_t low = 0, range = 510;
  int outstanding = 0;
  bool first = true;
  int state = 0, mps = 0;
  void put_bit(int v) {
    if (first) {
      first = false;
    } else {
      b->put(static_cast<uint32_t>(v), 1);
    }
    for (; outstanding > 0; --outstanding) b->put(static_cast<uint32_t>(!v), 1);
  }
  void renorm() {
    while (range < 256) {
      if (low < 256) {
        put_bit(0);
      } else if (low >= 512) {
        low -= 512;
        put_bit(1);
      } else {
        low -= 256;
        ++outstanding;
      }
      range <<= 1;
      low <<= 1;
    }
  }
  void decision(int bin) {
    uint32_t lps = kRangeLps[state][(range >> 6) & 3];
    range -= lps;
    if (bin != mps) {
      low += range;
      range = lps;
      if (state == 0) mps = 1 - mps;
      state = kTransIdxLps[state];
    } else if (state < 62) {
      ++state;
    }
    renorm();
  }
  void terminate(int bin) {
    range -= 2;
    if (bin) {
      low += range;
      range = 2;
      renorm();
      put_bit((low >> 9) & 1);
      b->put(((low >> 7) & 3) | 1, 2);
    } else {
      renorm();
    }
  }
};

int temporal_id(const h264Context* ctx) {
  int d = ctx->gop_index;
  switch (ctx->TemporalSVC) {
    case 2: return d % 2 == 1 ? 1 : 0;
    case 3: return d % 4 == 0 ? 0 : (d % 2 == 1 ? 2 : 1);
    case 4: return d % 8 == 0 ? 0 : d % 4 == 0 ? 1 : d % 2 == 1 ? 3 : 2;
    default: return 0;
  }
}

void slice_header(const h264Context* ctx, Bits& b) {
  b.ue(0);  // first_mb_in_slice
  b.ue(5);  // P
  b.ue(0);  // pic_parameter_set_id
  b.put(static_cast<uint32_t>(ctx->frame_num) & ((1u << ctx->log2_max_frame_num) - 1), ctx->log2_max_frame_num);
  b.put(static_cast<uint32_t>(ctx->poc_top) & ((1u << ctx->log2_max_poc_lsb) - 1), ctx->log2_max_poc_lsb);
  const bool override_refs = ctx->ref_l0_default != 1;
  b.put(override_refs ? 1 : 0, 1);
  if (override_refs) b.ue(0);
  b.put(0, 1);  // ref_pic_list_modification_flag_l0
  if (ctx->cabac) b.ue(static_cast<uint32_t>(ctx->cabac_init_idc));
  b.se(kSliceQp - 26);
  b.ue(static_cast<uint32_t>(ctx->disable_deblocking_filter_idc));
  if (ctx->disable_deblocking_filter_idc != 1) {
    b.se(ctx->slice_alpha_c0_offset_div2);
    b.se(ctx->slice_beta_offset_div2);
  }
}

void cabac_body(h264Context* ctx, Bits& b) {
  while (!b.aligned()) b.put(1, 1);
  Cabac c{&b};
  int idc = ctx->cabac_init_idc < 0 || ctx->cabac_init_idc > 2 ? 0 : ctx->cabac_init_idc;
  int pre = ((kSkipCtxInit[idc][0] * kSliceQp) >> 4) + kSkipCtxInit[idc][1];
  pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
  c.state = pre <= 63 ? 63 - pre : pre - 64;
  c.mps = pre <= 63 ? 0 : 1;
  const size_t start = b.out.size();
  if (ctx->cabac_cache_len > 0) {
    b.out.insert(b.out.end(), ctx->cabac_cache, ctx->cabac_cache + ctx->cabac_cache_len);
    const uint32_t* s = ctx->cabac_cache_state;
    c.low = s[0];
    c.range = s[1];
    c.outstanding = static_cast<int>(s[2]);
    c.first = s[3] != 0;
    b.cur = s[4];
    b.n = static_cast<int>(s[5]);
    ++ctx->cabac_cache_uses;
  } else {
    for (int mb = 0; mb < ctx->mb_count; ++mb) {
      if (mb > 0) c.terminate(0);
      c.decision(1);
    }
    size_t len = b.out.size() - start;
    if (len <= sizeof ctx->cabac_cache) {
      std::memcpy(ctx->cabac_cache, b.out.data() + start, len);
      ctx->cabac_cache_len = static_cast<int>(len);
      uint32_t* s = ctx->cabac_cache_state;
      s[0] = c.low;
      s[1] = c.range;
      s[2] = static_cast<uint32_t>(c.outstanding);
      s[3] = c.first ? 1 : 0;
      s[4] = b.cur;
      s[5] = static_cast<uint32_t>(b.n);
      ctx->cabac_cache_uses = 0;
    }
  }
  c.terminate(1);  // the flush ends with the stop bit
  while (!b.aligned()) b.put(0, 1);
}

}  // namespace

H264FrameOut _PskipFrameEncode(h264Context* ctx, int space) {
  H264FrameOut r;
  r.offset = static_cast<uint32_t>(BitStreamWriteOffset(ctx->pBSMamager));
  std::vector<uint8_t> frame;
  if (ctx->TemporalSVC) {
    const uint8_t prefix[9] = {0, 0, 0, 1, 0x0E, 0x80, 0x80, static_cast<uint8_t>(temporal_id(ctx) * 32 + 7), 0x20};
    frame.insert(frame.end(), prefix, prefix + 9);
  }
  const uint8_t start[5] = {0, 0, 0, 1, 0x01};
  frame.insert(frame.end(), start, start + 5);
  Bits b;
  slice_header(ctx, b);
  if (ctx->cabac) {
    cabac_body(ctx, b);
  } else {
    // Every MB is skipped: one run over the whole picture.
    ctx->cavlc_skip_count = ctx->mb_count;
    b.ue(static_cast<uint32_t>(ctx->cavlc_skip_count));
    ctx->cavlc_skip_count = 0;
    b.put(1, 1);
    while (!b.aligned()) b.put(0, 1);
  }
  int zeros = 0;
  for (uint8_t v : b.out) {
    if (zeros >= 2 && v <= 3) {
      frame.push_back(3);
      zeros = 0;
    }
    frame.push_back(v);
    zeros = v == 0 ? zeros + 1 : 0;
  }
  if (static_cast<int>(frame.size()) > space) return r;
  uint8_t* ring = BitStreamBaseAddress(ctx->pBSMamager);
  const int size = BitStreamBufferSize(ctx->pBSMamager);
  for (size_t i = 0; i < frame.size(); ++i) ring[(r.offset + i) % static_cast<size_t>(size)] = frame[i];
  if (!ctx->pBSMamager->bUncached) ctx->memops->flush_cache(ring, size);
  r.length = static_cast<uint32_t>(frame.size());
  return r;
}
