// Register map, bitfield writers, module updates and the per-frame update.
#include "isp_regs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "isp_log.h"

// One pointer map per ISP, all null until isp_map_reg_addr fills it. The writers below go through
// this map and skip a null entry, so an update without a mapped buffer changes no register.
uint32_t* isp_regs[2][ISP_REG_SLOTS] = {};

namespace {

// Lies above the 4096-byte register image, so the lookup index leaves these slots out, and
// isp_map_reg_addr gives them a null pointer.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Slot -> offset in the load buffer. Multi-word blocks (curves, tables) take
// one slot for their first word.
constexpr uint32_t kSlotOffset[ISP_REG_SLOTS] = {
    0x000, 0x004, 0x008, 0x020, 0x0F4, 0x0F8, 0x100, 0x104, 0x108, 0x10C,  // 0-9
    0x110, 0x1A0, 0x1B0, 0x1EC, 0x1F0, 0x200, 0x204, 0x208, 0x260, 0x264,  // 10-19
    0x270, 0x274, 0x278, 0x280, 0x284, 0x288, 0x28C, 0x2A0, 0x2A4, 0x2A8,  // 20-29
    0x2AC, 0x2D0, 0x2D4, 0x2D8, 0x2DC, 0x340, 0x344, 0x360, 0x364, 0x370,  // 30-39
    0x374, 0x378, 0x390, 0x394, 0x398, 0x3B0, 0x3B4, 0x3B8, 0x3BC, 0x400,  // 40-49
    0x410, 0x414, 0x418, 0x41C, 0x420, 0x424, 0x428, 0x42C, 0x430, 0x434,  // 50-59
    0x438, 0x43C, 0x440, 0x444, 0x448, 0x44C, 0x450, 0x454, 0x470, 0x474,  // 60-69
    0x490, 0x520, 0x524, 0x528, 0x52C, 0x530, 0x534, 0x538, 0x600, 0x604,  // 70-79
    0x610, 0x614, 0x618, 0x61C, 0x620, kNone, kNone, 0x62C, 0x630, 0x634,  // 80-89
    0x638, 0x63C, kNone, 0x648, 0x64C, 0x650, 0x654, 0x658, 0x65C, 0x660,  // 90-99
    0x664, 0x668, 0x66C, 0x670, 0x674, 0x690, 0x694, 0x698, 0x69C, 0x6C0,  // 100-109
    0x6C4, 0x6E0, 0x770, 0x7B4, 0x7F8, 0x83C, 0x86C, 0x8B0, 0x8F4, 0x938,  // 110-119
    0x994, 0x9B8, 0x9FC, 0xA40, 0xA84, 0xAC8, 0xAD8, 0xB18, 0xB3C,         // 120-128
    ISP_LOAD_LINEAR, ISP_LOAD_LINEAR_STAGE, ISP_LOAD_WDR, ISP_LOAD_LSC, ISP_LOAD_D3D, ISP_LOAD_PLTM,
    ISP_LOAD_MSC, ISP_LOAD_SATU, ISP_LOAD_DRC, ISP_LOAD_GAMMA, ISP_LOAD_CEM,  // 129-139
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
    kNone,  // 140-155
};

// The word at `offset` of ISP `id`, through its register map (null when the
// map is not filled).
uint32_t* reg(int id, uint32_t offset) {
  // The range check keeps a bad ISP number out of the two-row map; callers see the same null as
  // for an unmapped register.
  if (id < 0 || id > 1) return nullptr;
  const int slot = isp_reg_slot(offset);
  return slot < 0 ? nullptr : isp_regs[id][slot];
}

// Only the first word of a block has a slot, so the offset has to be the start of the table, not a
// place inside it.
uint8_t* table(int id, uint32_t offset) { return reinterpret_cast<uint8_t*>(reg(id, offset)); }

// Read-modify-write of one field of a register word.
void field(int id, uint32_t offset, int pos, int bits, uint32_t value) {
  uint32_t* w = reg(id, offset);
  if (w == nullptr) return;
  // The 32-bit case is separate because shifting a 32-bit value by 32 is undefined. Values too
  // wide for the field are cut, not saturated: 0x1234 in 12 bits at position 16 stores 0x234 and
  // leaves the neighbouring bits as they were.
  const uint32_t mask = (bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1)) << pos;
  *w = (*w & ~mask) | ((value << pos) & mask);
}

// Two fields of equal width in the low and high half of one word; the bits above each field are
// preserved.
void pair(int id, uint32_t offset, int bits, uint32_t lo, uint32_t hi) {
  field(id, offset, 0, bits, lo);
  field(id, offset, 16, bits, hi);
}

// Fills bits 0-29 with three 10-bit fields and keeps the top two bits.
void triple10(int id, uint32_t offset, uint32_t a, uint32_t b, uint32_t c) {
  field(id, offset, 0, 10, a);
  field(id, offset, 10, 10, b);
  field(id, offset, 20, 10, c);
}

// Each word is looked up by its own offset, so every word of the run needs its own slot; a block
// known only by its first word goes through block() instead.
void words(int id, uint32_t offset, const uint32_t* v, int n) {
  for (int i = 0; i < n; ++i) field(id, offset + 4 * i, 0, 32, v[i]);
}

// Copies bytes as they lie in memory, with no masking and no table flag. The source therefore has
// to be in register layout already, and n has to fit the space at the offset.
void block(int id, uint32_t offset, const void* src, size_t n) {
  if (uint8_t* dst = table(id, offset)) std::memcpy(dst, src, n);
}

// Copies a table into the load buffer and marks it for reloading; a table
// without a source or without a place is skipped with its flag.
void load_table(isp_module_cfg* c, uint32_t offset, const void* src, size_t n, uint32_t flag) {
  uint8_t* dst = table(c->isp_id, offset);
  if (dst == nullptr || src == nullptr) return;
  // The flag is raised only after the copy, so a pending flag means fresh data is in the load
  // buffer.
  std::memcpy(dst, src, n);
  c->table_update |= flag;
}

// Window grids: size/2 - 1 and start/2, `sb` and `stb` bits wide.
void window(int id, uint32_t offset, const isp_win& w, int sb, int stb) {
  // The hardware size is in pairs of pixels less one: 64 becomes 31. The floor of 1 makes sizes 0
  // and 1 give 0 instead of wrapping to a huge value. The size goes in the word at offset, the
  // start in the next word.
  const auto half = [](uint16_t v) { return static_cast<uint32_t>(std::max(v / 2, 1) - 1); };
  field(id, offset, 0, sb, half(w.width));
  field(id, offset, 16, sb, half(w.height));
  field(id, offset + 4, 0, stb, w.hstart / 2u);
  field(id, offset + 4, 16, stb, w.vstart / 2u);
}

// Cuts a signed value to two's complement of the field width, so -1 in 11 bits is 0x7FF. The width
// must stay below 32 for the shift to be valid.
uint32_t s_bits(int v, int bits) { return static_cast<uint32_t>(v) & ((1u << bits) - 1); }

// Module updates, one per row of the module table.
void up_afs(isp_module_cfg* c, uint32_t) { field(c->isp_id, 0x6E0, 0, 6, c->afs_param); }

// The array follows register order, so an index here is tied to a field position; reordering
// either side moves settings to other registers. The curves are 33 halves, hence 66 bytes each.
void up_sharp(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  const uint16_t* s = c->sharp;
  pair(id, 0x420, 12, s[0], s[1]);
  pair(id, 0x424, 12, s[2], s[3]);
  for (int i = 0; i < 4; ++i) field(id, 0x428, 8 * i, 5, s[4 + i]);
  pair(id, 0x42C, 12, s[8], s[9]);
  pair(id, 0x430, 12, s[10], s[11]);
  field(id, 0x434, 0, 8, s[12]);
  field(id, 0x434, 16, 5, s[13]);
  field(id, 0x434, 24, 5, s[14]);
  pair(id, 0x438, 10, s[15], s[16]);
  pair(id, 0x43C, 10, s[17], s[18]);
  const uint32_t curves[4] = {0x86C, 0x8B0, 0x8F4, 0x938};
  for (int i = 0; i < 4; ++i) block(id, curves[i], c->sharp_curve[i], 66);
  block(id, 0x994, c->sharp_bytes, 33);
}

// The fourteen bytes are split 3, 4, 3 and 4 over four words; the top byte of 0x2A0 and 0x2A8 is
// not written and keeps its content.
void up_d2d(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  const uint8_t* d = c->d2d;
  for (int i = 0; i < 3; ++i) field(id, 0x2A0, 8 * i, 8, d[i]);
  for (int i = 0; i < 4; ++i) field(id, 0x2A4, 8 * i, 8, d[3 + i]);
  for (int i = 0; i < 3; ++i) field(id, 0x2A8, 8 * i, 8, d[7 + i]);
  for (int i = 0; i < 4; ++i) field(id, 0x2AC, 8 * i, 8, d[10 + i]);
  const uint32_t curves[4] = {0x9B8, 0x9FC, 0xA40, 0xA84};
  for (int i = 0; i < 4; ++i) block(id, curves[i], c->d2d_curve[i], 66);
}

void up_drc(isp_module_cfg* c, uint32_t) {
  load_table(c, ISP_LOAD_DRC, c->drc_table, ISP_DRC_TBL_SIZE, ISP_TBL_RGB_DRC);
}

// The registers are written even when the table can't be placed, since load_table makes its own
// check.
void up_pltm(isp_module_cfg* c, uint32_t) {
  words(c->isp_id, 0x3B0, c->pltm_regs, 4);
  load_table(c, ISP_LOAD_PLTM, c->pltm_table, ISP_PLTM_TBL_SIZE, ISP_TBL_PLTM);
}

void up_wdr(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  field(id, 0x000, 24, 1, c->wdr_switch);
  pair(id, 0x200, 16, c->wdr_param[0], c->wdr_param[1]);
  pair(id, 0x204, 16, c->wdr_param[2], c->wdr_param[3]);
  field(id, 0x208, 0, 32, c->wdr_word);
  // The source may be null; the registers above are still written then, and the table area of the
  // load buffer keeps its previous content.
  load_table(c, ISP_LOAD_WDR, c->wdr_src, ISP_WDR_TBL_SIZE, ISP_TBL_WDR);
}

void up_cem(isp_module_cfg* c, uint32_t) {
  load_table(c, ISP_LOAD_CEM, c->cem_table, ISP_CEM_TBL_SIZE, ISP_TBL_CEM);
}

void up_lsc(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  field(id, 0x1B0, 16, 2, c->lsc_mode);
  // The same centre and shift go into all three registers: x in bits 0-12, y in bits 13-25 and the
  // shift in bits 26-30. config_lens_center supplies these three values.
  for (uint32_t off : {0x390u, 0x394u, 0x398u}) {
    field(id, off, 0, 13, c->lsc_param[0]);
    field(id, off, 13, 13, c->lsc_param[1]);
    field(id, off, 26, 5, c->lsc_param[2]);
  }
  // The pointer is normally set by config_lsc_table. Until then it may be null, and the mode and
  // centre are written without a table.
  if (c->lsc_tbl) load_table(c, ISP_LOAD_LSC, c->lsc_tbl, ISP_LSC_TBL_SIZE, ISP_TBL_LSC);
}

// Rounds a 12-bit value to 10 bits. 4095 rounds to 1024 and is capped at 1023; without the cap it
// would spill into the next channel's bits of the packed word.
uint32_t gamma_from(uint32_t v) { return std::min<uint32_t>(1023, (v + 2) / 4); }

// Chooses the curve form by its last element: entry 3071 nonzero means 1,024 points per channel,
// else entry 767 nonzero means 256 points, else a built-in power curve. A switch from the long to
// the short form therefore needs entry 3071 cleared, or the old layout is still used.
void up_gamma(isp_module_cfg* c, uint32_t) {
  auto* dst = reinterpret_cast<uint32_t*>(table(c->isp_id, ISP_LOAD_GAMMA));
  if (dst == nullptr) return;
  const uint16_t* g = c->gamma;
  if (g[3 * 1024 - 1] != 0) {
    for (int i = 0; i < 1024; ++i)
      dst[i] = gamma_from(g[i]) | gamma_from(g[1024 + i]) << 10 | gamma_from(g[2048 + i]) << 20;
  } else if (g[3 * 256 - 1] != 0) {
    for (int i = 0; i < 1024; ++i) {
      // Each source point covers four outputs, with the quarter step as weight. For i = 5 the
      // points are 1 and 2 with weight 1: values 100 and 108 give 102, then 25 after the division
      // by 4. At the end both indexes stop at 255, so the last value is held.
      const int p0 = std::min(i / 4, 255), p1 = std::min(i / 4 + 1, 255), wgt = i % 4;
      uint32_t word = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const int a = g[256 * ch + p0], b = g[256 * ch + p1];
        const int v = std::clamp((a + (b - a) * wgt / 4) / 4, 0, 1023);
        word |= static_cast<uint32_t>(v) << (10 * ch);
      }
      dst[i] = word;
    }
  } else {
    for (int i = 0; i < 1024; ++i) {
      // The exponent 1/2.2 maps 0 to 0 and 1023 to 1023, so the result fits 10 bits, and all three
      // channels share it.
      const uint32_t v = static_cast<uint32_t>(1023.0 * std::pow(i / 1023.0, 1 / 2.2));
      dst[i] = v | v << 10 | v << 20;
    }
  }
  // This module writes the packed words itself instead of calling load_table, so it has to raise
  // the flag on its own.
  c->table_update |= ISP_TBL_GAMMA;
}

void up_rgb2yuv(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  // Packs two coefficients per word: i = 3 goes to 0x524 at bit 16. They are signed, so s_bits
  // cuts them to 11 bits first.
  for (int i = 0; i < 9; ++i) field(id, 0x520 + 4 * (i / 2), (i % 2) * 16, 11, s_bits(c->yuv[i], 11));
  // 0x530 holds the ninth coefficient alone; the offsets follow.
  field(id, 0x534, 0, 10, s_bits(c->yuv_off[0], 10));
  field(id, 0x534, 16, 10, s_bits(c->yuv_off[1], 10));
  field(id, 0x538, 0, 10, s_bits(c->yuv_off[2], 10));
}

void up_rgb2rgb(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  // Same packing as for the YUV matrix, with 12 bits: a coefficient of -128, minus one half in
  // 1/256 units, is stored as 0xF80.
  for (int i = 0; i < 9; ++i) field(id, 0x440 + 4 * (i / 2), (i % 2) * 16, 12, s_bits(c->ccm[i], 12));
  // Coefficient 9 shares 0x450 with the first offset.
  field(id, 0x450, 16, 13, s_bits(c->ccm_off[0], 13));
  field(id, 0x454, 0, 13, s_bits(c->ccm_off[1], 13));
  field(id, 0x454, 16, 13, s_bits(c->ccm_off[2], 13));
}

void up_ae(isp_module_cfg* c, uint32_t) {
  field(c->isp_id, 0x1B0, 4, 2, c->ae_mode);
  // The window is a single grid cell, not the whole measured area.
  window(c->isp_id, 0x600, c->ae_win, 12, 12);
}

void up_af(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  field(id, 0x1B0, 14, 1, c->af_mode);
  // The switches are not in consecutive bits; this array maps each one to its place, and the gaps
  // in 0x610 keep their content. The column and row counts share the word from bit 19.
  static const int kSwitchBits[12] = {0, 2, 4, 5, 6, 10, 12, 14, 15, 16, 17, 18};
  for (int i = 0; i < 12; ++i) field(id, 0x610, kSwitchBits[i], 1, c->af_switch[i]);
  field(id, 0x610, 19, 5, c->af_cols);
  field(id, 0x610, 24, 5, c->af_rows);
  window(id, 0x614, c->af_win, 12, 12);
  triple10(id, 0x61C, c->af_filter[0], c->af_filter[1], c->af_filter[2]);
  triple10(id, 0x620, c->af_filter[3], c->af_filter[4], c->af_filter[5]);
  for (int i = 0; i < 4; ++i) field(id, 0x62C + 4 * i, 0, 10, c->af_th[i]);
  // Five signed 6-bit values fill bits 0-29 of one word, so negative ones are cut to width first.
  for (int i = 0; i < 5; ++i) field(id, 0x63C, 6 * i, 6, s_bits(c->af_sval[i], 6));
  field(id, 0x648, 0, 2, c->af_mode2);
  // Two bytes per word, both in its low half; af_bytes2 below instead puts its second byte at bit
  // 16.
  for (int i = 0; i < 8; ++i) field(id, 0x64C + 4 * (i / 2), 8 * (i % 2), 8, c->af_bytes[i]);
  static const int kNibBits[4] = {0, 4, 16, 20};
  for (int i = 0; i < 4; ++i) field(id, 0x65C, kNibBits[i], 4, c->af_nib[i]);
  for (int i = 0; i < 4; ++i) field(id, 0x660 + 4 * (i / 2), 16 * (i % 2), 8, c->af_bytes2[i]);
  field(id, 0x668, 0, 4, c->af_nib2[0]);
  field(id, 0x668, 8, 4, c->af_nib2[1]);
  field(id, 0x66C, 0, 8, c->af_byte);
  pair(id, 0x670, 13, c->af_black[0], c->af_black[1]);
  field(id, 0x674, 0, 13, c->af_black[2]);
  block(id, 0xAC8, c->af_curve, 16);
}

void up_awb(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  field(id, 0x1B0, 6, 1, c->awb_mode);
  for (int i = 0; i < 8; ++i) field(id, 0x690 + 4 * (i / 4), 8 * (i % 4), 8, c->awb_th[i]);
  // The grid cell has narrower size fields than the AE one: 9 bits hold half the size less one, so
  // a cell can be up to 1024 pixels.
  window(id, 0x698, c->awb_win, 9, 11);
}

void up_hist(isp_module_cfg* c, uint32_t) {
  field(c->isp_id, 0x1B0, 7, 1, c->hist_mode);
  field(c->isp_id, 0x1B0, 8, 2, c->hist_sel);
  window(c->isp_id, 0x6C0, c->hist_win, 12, 12);
}

void up_blc(isp_module_cfg* c, uint32_t) {
  // The black levels go to two register pairs, which have to stay equal; a change to one belongs
  // in both.
  for (uint32_t off : {0x104u, 0x1ECu}) pair(c->isp_id, off, 13, c->blc[0], c->blc[1]);
  for (uint32_t off : {0x108u, 0x1F0u}) pair(c->isp_id, off, 13, c->blc[2], c->blc[3]);
}

void up_wb(isp_module_cfg* c, uint32_t) {
  // A gain of 0 (no white balance computed yet) stands for 1x, never black.
  uint16_t g[4];
  for (int i = 0; i < 4; ++i) g[i] = c->wb_gain[i] ? c->wb_gain[i] : 256;
  // With 256 as 1x, the 12-bit fields reach just under 16x; gains have to stay below 4096, since
  // the upper bits are dropped.
  pair(c->isp_id, 0x370, 12, g[0], g[1]);
  pair(c->isp_id, 0x374, 12, g[2], g[3]);
  field(c->isp_id, 0x378, 0, 12, c->wb_clip);
}

void up_dpc(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  field(id, 0x1B0, 10, 2, c->dpc_mode);
  // Four ratios, one per byte, in the order of the configuration array.
  for (int i = 0; i < 4; ++i) field(id, 0x260, 8 * i, 8, c->dpc[i]);
  field(id, 0x264, 0, 10, c->dpc_slope_th);
  field(id, 0x264, 16, 9, c->dpc_cold_abs_th);
}

void up_cfa(isp_module_cfg* c, uint32_t) {
  field(c->isp_id, 0x1B0, 2, 1, c->cfa_mode);
  field(c->isp_id, 0x400, 0, 32, c->cfa_word);
}

void up_d3d(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  field(id, 0x1B0, 12, 2, c->d3d_mode);
  for (int i = 0; i < 4; ++i) field(id, 0x2D0, 8 * i, 8, c->d3d_ratio[i]);
  field(id, 0x2D4, 0, 8, c->d3d_st_2d);
  field(id, 0x2D4, 16, 5, c->d3d_mv_ori);
  field(id, 0x2D4, 24, 1, c->d3d_ltf_en);
  field(id, 0x2D4, 25, 1, c->d3d_active);
  pair(id, 0x2D8, 12, c->d3d_c_weight[0], c->d3d_c_weight[1]);
  field(id, 0x2DC, 0, 12, c->d3d_c_weight[2]);
  field(id, 0x2DC, 16, 10, c->d3d_ltf_update);
  // The first curve serves the other two as well.
  std::memcpy(c->d3d_curve[1], c->d3d_curve[0], sizeof c->d3d_curve[0]);
  // This changes the configuration itself: whatever curves 1 and 2 held is replaced by curve 0
  // before the three are written.
  std::memcpy(c->d3d_curve[2], c->d3d_curve[0], sizeof c->d3d_curve[0]);
  const uint32_t curves[3] = {0x770, 0x7B4, 0x7F8};
  for (int i = 0; i < 3; ++i) block(id, curves[i], c->d3d_curve[i], 66);
  for (int w = 0; w < 12; ++w)
    for (int f = 0; f < 6; ++f) field(id, 0x83C + 4 * w, 5 * f, 5, c->d3d_fields[w][f]);
  c->table_update |= ISP_TBL_D3D;
}

void up_cnr(isp_module_cfg* c, uint32_t) {
  pair(c->isp_id, 0x470, 12, c->cnr[0], c->cnr[1]);
  pair(c->isp_id, 0x474, 12, c->cnr[2], c->cnr[3]);
}

// Handed to a separate function because saturation is written only when its coefficients pass a
// check.
void up_satu(isp_module_cfg* c, uint32_t) { isp_config_saturation(c); }

void up_linear(isp_module_cfg* c, uint32_t) {
  // Without a staging copy nothing is written or flagged, and the earlier linearisation table
  // stays in the load buffer.
  if (c->linear_stage) load_table(c, ISP_LOAD_LINEAR, c->linear_stage, ISP_LINEAR_TBL_SIZE, ISP_TBL_LINEAR);
}

void up_so(isp_module_cfg* c, uint32_t) {
  pair(c->isp_id, 0x340, 13, c->so[0], c->so[1]);
  pair(c->isp_id, 0x344, 13, c->so[2], c->so[3]);
}

void up_dg(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  // Mode 2 is the special case and en_dg tests the same value, so the mode bit set here and the
  // enable bit chosen there agree.
  field(id, 0x1B0, 3, 1, c->dg_mode == 2 ? 1 : 0);
  // One set of gains is copied to three register pairs, so the places where gain can be applied
  // hold the same values.
  for (uint32_t off : {0x360u, 0x0F4u, 0x10Cu}) pair(id, off, 16, c->dg_gain[0], c->dg_gain[1]);
  for (uint32_t off : {0x364u, 0x0F8u, 0x110u}) pair(id, off, 16, c->dg_gain[2], c->dg_gain[3]);
}

void up_ctc(isp_module_cfg* c, uint32_t) {
  for (int i = 0; i < 3; ++i) pair(c->isp_id, 0x270 + 4 * i, 12, c->ctc[2 * i], c->ctc[2 * i + 1]);
}

void up_mode(isp_module_cfg* c, uint32_t) { field(c->isp_id, 0x000, 4, 3, c->isp_mode); }

void up_msc(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  field(id, 0x1B0, 18, 2, c->msc_mode);
  for (int w = 0; w < 16; ++w)
    triple10(id, 0xAD8 + 4 * w, c->msc_param[3 * w], c->msc_param[3 * w + 1], c->msc_param[3 * w + 2]);
  // The copy is always the full 3,904 bytes whatever the mesh size; the source has to be at least
  // that long.
  if (c->msc_tbl) load_table(c, ISP_LOAD_MSC, c->msc_tbl, ISP_MSC_TBL_SIZE, ISP_TBL_MSC);
}

void up_lca(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  const uint16_t* l = c->lca;
  pair(id, 0x410, 10, l[0], l[1]);
  pair(id, 0x414, 12, l[2], l[3]);
  field(id, 0x418, 0, 10, l[4]);
  field(id, 0x418, 12, 4, l[5]);
  field(id, 0x418, 16, 9, l[6]);
  field(id, 0x41C, 0, 8, l[7]);
  field(id, 0x41C, 8, 4, l[8]);
  field(id, 0x41C, 12, 4, l[9]);
  field(id, 0x41C, 16, 4, l[10]);
  // These two curves are bytes, so 33 points take 33 bytes, unlike the 66-byte curves of
  // sharpening.
  block(id, 0xB18, c->lca_curve[0], 33);
  block(id, 0xB3C, c->lca_curve[1], 33);
}

void up_gca(isp_module_cfg* c, uint32_t) {
  const int id = c->isp_id;
  pair(id, 0x280, 13, c->gca[0], c->gca[1]);
  pair(id, 0x284, 13, c->gca[2], c->gca[3]);
  field(id, 0x288, 0, 8, c->gca[4]);
  field(id, 0x288, 16, 10, c->gca[5]);
  field(id, 0x28C, 0, 12, c->gca[6]);
}

// Enable operations: the module's bit of 0x1A0 follows its flag.
template <uint32_t Bit>
void en(isp_module_cfg* c, int on) {
  // The template argument is a bit position in 0x1A0, not a feature flag; the two usually match,
  // but not for MSC.
  if (on) isp_module_enable(c->isp_id, 1u << Bit);
  else isp_module_disable(c->isp_id, 1u << Bit);
}

// Digital gain has two enable bits, 19 and, for mode 2, 26. The unused one is cleared first so the
// two are not left on together after a mode change, and switching off clears both.
void en_dg(isp_module_cfg* c, int on) {
  if (!on) {
    isp_module_disable(c->isp_id, 1u << 19 | 1u << 26);
  } else if (c->dg_mode == 2) {
    isp_module_disable(c->isp_id, 1u << 19);
    isp_module_enable(c->isp_id, 1u << 26);
  } else {
    isp_module_disable(c->isp_id, 1u << 26);
    isp_module_enable(c->isp_id, 1u << 19);
  }
}

}  // namespace

// isp_hardware_update walks this table in order. The flag selects the module in module_enable,
// while the enable function holds the register bit: MSC has flag bit 29 but enable bit 22. A null
// function skips that step, so modules without an enable function have no on/off write.
const isp_feature isp_feature_tbl[ISP_FEATURE_COUNT] = {
    {0x10000, "ISP_FEATURES_AFS      \t", up_afs, en<16>},
    {0x400, "ISP_FEATURES_SHARP      \t", up_sharp, en<10>},
    {0x400000, "ISP_FEATURES_CONTRAST \t", nullptr, nullptr},
    {0x10, "ISP_FEATURES_D2D     \t", up_d2d, en<4>},
    {0x2000, "ISP_FEATURES_RGB_DRC  \t", up_drc, en<13>},
    {0x4000, "ISP_FEATURES_PLTM     \t", up_pltm, en<14>},
    {0x4, "ISP_FEATURES_WDR     \t", up_wdr, en<2>},
    {0x8000, "ISP_FEATURES_CEM\t  \t", up_cem, en<15>},
    {0x100, "ISP_FEATURES_LSC      \t", up_lsc, en<8>},
    {0x200, "ISP_FEATURES_GAMMA    \t", up_gamma, en<9>},
    {0x40000000, "ISP_FEATURES_RGB2YUV \t", up_rgb2yuv, nullptr},
    {0x1000, "ISP_FEATURES_RGB2RGB  \t", up_rgb2rgb, en<12>},
    {0x1, "ISP_FEATURES_AE       \t", up_ae, en<0>},
    {0x800, "ISP_FEATURES_AF       \t", up_af, en<11>},
    {0x40, "ISP_FEATURES_AWB      \t", up_awb, en<6>},
    {0x20000, "ISP_FEATURES_HIST     \t", up_hist, en<17>},
    {0x40000, "ISP_FEATURES_BLC \t\t", up_blc, en<18>},
    {0x80, "ISP_FEATURES_WB       \t", up_wb, en<7>},
    {0x8, "ISP_FEATURES_DPC  \t\t", up_dpc, en<3>},
    {0x2000000, "ISP_FEATURES_CFA      \t", up_cfa, nullptr},
    {0x20, "ISP_FEATURES_D3D\t\t", up_d3d, en<5>},
    {0x800000, "ISP_FEATURES_CNR      \t", up_cnr, en<23>},
    {0x1000000, "ISP_FEATURES_SATU\t\t", up_satu, en<24>},
    {0x2, "ISP_FEATURES_LINEAR\t\t", up_linear, en<1>},
    {0x100000, "ISP_FEATURES_SO\t\t", up_so, en<20>},
    {0x80000, "ISP_FEATURES_DG\t\t", up_dg, en_dg},
    {0x200000, "ISP_FEATURES_CTC\t\t", up_ctc, en<21>},
    {0x4000000, "ISP_FEATURES_MODE\t\t", up_mode, nullptr},
    {0x20000000, "ISP_FEATURES_MSC      \t", up_msc, en<22>},
    {0x8000000, "ISP_FEATURES_LCA\t\t", up_lca, en<27>},
    {0x10000000, "ISP_FEATURES_GCA\t\t", up_gca, en<28>},
};

// Offsets below 4096 are answered from an index, larger ones by a scan of the table slots. The
// result is -1 for an unaligned register offset or one that isn't in the slot list, which reg()
// turns into null.
int isp_reg_slot(uint32_t offset) {
  // Built once: offset / 4 -> slot for the register image, then the tables.
  struct Index {
    int16_t slot[1024];
    Index() {
      // Slot 0 is a real slot, so unused entries need -1 and not the zero default.
      std::fill(std::begin(slot), std::end(slot), static_cast<int16_t>(-1));
      for (int s = 0; s < ISP_REG_SLOTS; ++s)
        if (kSlotOffset[s] < 4096) slot[kSlotOffset[s] / 4] = static_cast<int16_t>(s);
    }
  };
  static const Index index;
  if (offset < 4096) return (offset & 3) ? -1 : index.slot[offset / 4];
  // Slot 129 is the first of the table slots, so this start has to follow any change to the order
  // of kSlotOffset.
  for (int s = 129; s < ISP_REG_SLOTS; ++s)
    if (kSlotOffset[s] == offset) return s;
  return -1;
}

// Has to run before the first update. A null buffer clears the map again, after which the field
// writers do nothing, and that should come before the buffer is released. Pointers are kept, not
// copied data, so a new buffer needs a new call.
void isp_map_reg_addr(int isp_id, uint8_t* load_buffer) {
  if (isp_id < 0 || isp_id > 1) return;
  for (int s = 0; s < ISP_REG_SLOTS; ++s)
    isp_regs[isp_id][s] = (load_buffer == nullptr || kSlotOffset[s] == kNone)
                              ? nullptr
                              : reinterpret_cast<uint32_t*>(load_buffer + kSlotOffset[s]);
}

// Adds bits to 0x1A0 and keeps the rest. Four of them have a companion bit elsewhere: 18, 1 and 26
// in 0x100 and 2 in 0x004. Callers should go through this function, since writing 0x1A0 alone
// would leave those behind.
void isp_module_enable(int isp_id, uint32_t bits) {
  field(isp_id, 0x1A0, 0, 32, (reg(isp_id, 0x1A0) ? *reg(isp_id, 0x1A0) : 0) | bits);
  if (bits & (1u << 18)) field(isp_id, 0x100, 0, 1, 1);
  if (bits & (1u << 1)) field(isp_id, 0x100, 1, 1, 1);
  if (bits & (1u << 26)) field(isp_id, 0x100, 2, 1, 1);
  if (bits & (1u << 2)) field(isp_id, 0x004, 14, 1, 1);
}

// Mirror of isp_module_enable; a companion bit added to one has to be added to the other, or it
// would stay set after the module is off.
void isp_module_disable(int isp_id, uint32_t bits) {
  field(isp_id, 0x1A0, 0, 32, (reg(isp_id, 0x1A0) ? *reg(isp_id, 0x1A0) : 0) & ~bits);
  if (bits & (1u << 18)) field(isp_id, 0x100, 0, 1, 0);
  if (bits & (1u << 1)) field(isp_id, 0x100, 1, 1, 0);
  if (bits & (1u << 26)) field(isp_id, 0x100, 2, 1, 0);
  if (bits & (1u << 2)) field(isp_id, 0x004, 14, 1, 0);
}

void isp_update_table(int isp_id, uint32_t flags) {
  uint32_t* w = reg(isp_id, 0x020);
  if (w == nullptr) return;
  constexpr uint32_t kTables = 0xFFEu, kMirror = 1u << 13;
  // Replaces bits 1-11 instead of adding to them, so flags from an earlier call are dropped. Bit
  // 13 repeats the linearisation flag: 0xFFFF sets 0x2FFE beside the kept bits.
  uint32_t v = (*w & ~(kTables | kMirror)) | (flags & kTables);  // bits 0, 12 and 14-31 stay
  if (flags & 0x2) v |= kMirror;
  *w = v;
}

void isp_config_saturation(isp_module_cfg* c) {
  // The three weights have to add up to 16, for example 5 + 9 + 2. Otherwise the whole step is
  // given up, mode and table included, and the earlier settings stay.
  const int sum = c->satu_coef[0] + c->satu_coef[1] + c->satu_coef[2];
  if (sum != 16) {
    isp::log_line("[ISP_ERR]%s, line: %d,Saturation SUM != 16 , sum = %d\n", "isp_config_saturation", __LINE__, sum);
    return;
  }
  for (int i = 0; i < 3; ++i) field(c->isp_id, 0x490, 4 * i, 4, c->satu_coef[i]);
  field(c->isp_id, 0x1B0, 1, 1, c->satu_mode);
  load_table(c, ISP_LOAD_SATU, c->satu_table, ISP_SATU_TBL_SIZE, ISP_TBL_SATU);
}

void isp_hardware_update(isp_module_cfg* cfg) {
  if (cfg == nullptr) return;
  for (const isp_feature& f : isp_feature_tbl) {
    if (cfg->module_enable & f.flag) {
      // Settings go in before the enable bit is set, so a module is not switched on ahead of its
      // registers in the load buffer.
      if (f.update) f.update(cfg, f.flag);
      if (f.enable) f.enable(cfg, 1);
    } else if (f.enable) {
      // Disabled modules are still visited so that their enable bit is cleared; their other
      // registers and tables keep the last values.
      f.enable(cfg, 0);
    }
  }
  // Every table is reloaded by the hardware on each load.
  isp_update_table(cfg->isp_id, 0xFFFF);
  // The pending flags are cleared only after the reload request, which already covers every table
  // whatever was pending.
  cfg->table_update = 0;
}
