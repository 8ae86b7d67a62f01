// CABAC of the H.265 slice coder.
#include "h265_cabac.h"

#include <cstring>

namespace board::sim::h265 {
namespace {

// initValue of every context, in kCtx order: [0] initType 0, [1] initType 1.
constexpr uint8_t kInit[2][kCtxCount] = {
    {
        153,                                                    // sao_merge
        200,                                                    // sao_type_idx
        139, 141, 157,                                          // split_cu_flag
        154, 154, 154,                                          // cu_skip_flag (unused)
        154,                                                    // pred_mode_flag (unused)
        184,                                                    // part_mode
        184,                                                    // prev_intra_luma_pred_flag
        63,                                                     // intra_chroma_pred_mode
        154,                                                    // merge_flag (unused)
        154,                                                    // merge_idx (unused)
        154,                                                    // rqt_root_cbf (unused)
        153, 138, 138,                                          // split_transform_flag
        111, 141,                                               // cbf_luma
        94, 138, 182, 154,                                      // cbf_cb / cbf_cr
        154, 154,                                               // cu_qp_delta_abs
        110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63,
        110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63,
        91, 171, 134, 141,                                      // coded_sub_block_flag
        111, 111, 125, 110, 110, 94, 124, 108, 124, 107, 125, 141, 179, 153, 125, 107, 125, 141,
        179, 153, 125, 107, 125, 141, 179, 153, 125, 140, 139, 182, 182, 152, 136, 152, 136, 153,
        136, 139, 111, 136, 139, 111,                           // sig_coeff_flag
        140, 92, 137, 138, 140, 152, 138, 139, 153, 74, 149, 92, 139, 107, 122, 152, 140, 179,
        166, 182, 140, 227, 122, 197,                           // greater1
        138, 153, 136, 167, 152, 152,                           // greater2
        139, 139,                                               // transform_skip_flag
        154, 154, 154, 154, 154,                                // motion syntax (unused)
    },
    {
        153,
        185,
        107, 139, 126,
        197, 185, 201,
        149,
        154,
        154,
        152,
        110,
        122,
        79,
        124, 138, 94,
        153, 111,
        149, 107, 167, 154,
        154, 154,
        125, 110, 94, 110, 95, 79, 125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108,
        125, 110, 94, 110, 95, 79, 125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108,
        121, 140, 61, 154,
        155, 154, 139, 153, 139, 123, 123, 63, 153, 166, 183, 140, 136, 153, 154, 166, 183, 140,
        136, 153, 154, 166, 183, 140, 136, 153, 154, 170, 153, 123, 123, 107, 121, 107, 121, 167,
        151, 183, 140, 151, 183, 140,
        154, 196, 196, 167, 154, 152, 167, 182, 182, 134, 149, 136, 153, 121, 136, 137, 169, 194,
        166, 167, 154, 167, 137, 182,
        107, 167, 91, 122, 107, 167,
        139, 139,
        153, 153,                                               // ref_idx_l0
        168,                                                    // mvp_l0_flag
        140,                                                    // abs_mvd_greater0_flag
        198,                                                    // abs_mvd_greater1_flag
    },
};

}  // namespace

// Sets each context from its table value and the slice QP, then drops the output of an earlier
// slice, so bytes still wanted must be taken before this call.
void Cabac::start(int slice_qp, bool p_slice) {
  const int qp = slice_qp < 0 ? 0 : slice_qp > 51 ? 51 : slice_qp;
  for (int i = 0; i < kCtxCount; ++i) {
    const int v = kInit[p_slice ? 1 : 0][i];
    // The high nibble gives the slope over QP and the low nibble the offset. Value 154 has slope 0
    // and offset 64, so it starts at even odds at any QP. Value 110 gives -15 and 96, which at QP
    // 30 makes (-450 >> 4) + 96 = 67.
    const int m = (v >> 4) * 5 - 45, n = ((v & 15) << 3) - 16;
    int pre = ((m * qp) >> 4) + n;
    // The limits 1 and 126 both map to probability state 62, so no context starts in state 63,
    // which CABAC reserves for the terminating bin.
    pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
    // Bit 0 is the most probable symbol and the bits above it are the probability state, counted
    // away from the middle. A `pre` of 67 is stored as 7 (state 3, symbol 1), and 56 as 14 (state
    // 7, symbol 0).
    state_[i] = static_cast<uint8_t>(pre <= 63 ? (63 - pre) << 1 : ((pre - 64) << 1) | 1);
  }
  bytes_.clear();
  acc_ = 0;
  nbits_ = 0;
  restart();
}

// Packs bits with the first one at the top of the byte: 1, 0, 1 and five zeros give 0xA0. A byte
// reaches bytes_ only when full, so up to 7 bits can be waiting in acc_.
void Cabac::emit_bit(int b) {
  acc_ = (acc_ << 1) | (b ? 1u : 0u);
  if (++nbits_ == 8) {
    bytes_.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    nbits_ = 0;
  }
}

// Sends the low n bits of `value`, highest first: value 5 with n = 4 goes out as 0, 1, 0, 1. n = 0
// sends nothing, and n must not exceed 32, the width of the shifted value.
void Cabac::bypass_bits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) bypass((value >> i) & 1);
}

void Cabac::finish() {
  // The flush has to precede the padding, so that the coder's last bits come before the zeros.
  // With 3 bits waiting, five zeros follow; on a byte boundary none are added.
  flush();
  while (nbits_ != 0) emit_bit(0);
}

// Cost in 1/32768 bit of the most and the least probable symbol in each
// probability state, -log2 of their probabilities: the states step the
// LPS probability from 0.5 down to 0.01875 in 63 equal ratios.
const uint32_t kCabacBitsMps[64] = {
    32768, 30426, 28306, 26377, 24617, 23005, 21523, 20159, 18899, 17734, 16653, 15650, 14717,
    13849, 13038, 12282, 11575, 10914, 10294, 9714, 9169, 8658, 8178, 7727, 7303, 6903, 6527, 6173,
    5840, 5525, 5228, 4948, 4684, 4435, 4199, 3977, 3767, 3568, 3380, 3202, 3034, 2876, 2725, 2583,
    2448, 2321, 2200, 2086, 1978, 1875, 1778, 1686, 1599, 1517, 1439, 1364, 1294, 1228, 1164, 1105,
    1048, 994, 943, 895,
};
// Equal probability ratios make the cost grow by a constant step, about 2464 per state. State 0
// costs one full bit for either symbol; in state 10 the least probable symbol costs 57406 / 32768,
// about 1.75 bits, and the most probable one about 0.51.
const uint32_t kCabacBitsLps[64] = {
    32768, 35232, 37696, 40159, 42623, 45087, 47551, 50015, 52479, 54942, 57406, 59870, 62334,
    64798, 67262, 69725, 72189, 74653, 77117, 79581, 82044, 84508, 86972, 89436, 91900, 94364,
    96827, 99291, 101755, 104219, 106683, 109147, 111610, 114074, 116538, 119002, 121466, 123929,
    126393, 128857, 131321, 133785, 136249, 138712, 141176, 143640, 146104, 148568, 151032, 153495,
    155959, 158423, 160887, 163351, 165814, 168278, 170742, 173206, 175670, 178134, 180597, 183061,
    185525, 187989,
};

// Takes a snapshot of the context states alone, without pending bits or output. Coding further
// symbols with `coder` does not update it, so a new one is needed when estimates should follow the
// coder. Both state_ arrays must keep the same element type and length, as the copy is bytewise.
CabacBits::CabacBits(const Cabac& coder) { std::memcpy(state_, coder.state_, sizeof state_); }

}  // namespace board::sim::h265
