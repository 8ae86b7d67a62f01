// Helpers of the H.265 slice coder tests: a test-only writer of VPS, SPS,
// PPS and slice headers declaring exactly the tools the coder uses, the
// sequence coder that wraps its slice data into an Annex B stream, and
// the ffmpeg judge. Pictures, process runner and ffmpeg calls are shared
// with the H.264 coder tests.
#pragma once

#include <string>
#include <vector>

#include "../../board/sim/engine/h265/h265_coder.h"
#include "test_sim_h264_util.h"

namespace h265test {

namespace x = board::sim::h265;
using h264test::OwnedPicture;

// MSB-first RBSP bits with Exp-Golomb codes.
class RbspWriter {
 public:
  void bits(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void bit(int b) {
    acc_ = static_cast<uint8_t>((acc_ << 1) | (b ? 1 : 0));
    if (++n_ == 8) {
      bytes_.push_back(acc_);
      acc_ = 0;
      n_ = 0;
    }
  }
  void ue(uint32_t v) {
    const uint64_t c = uint64_t{v} + 1;
    int len = 0;
    while ((c >> (len + 1)) != 0) ++len;
    bits(len, 0);
    bits(len + 1, static_cast<uint32_t>(c));
  }
  void se(int v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
  void trailing() {  // rbsp_trailing_bits, also byte_alignment()
    bit(1);
    while (n_) bit(0);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

// Start code, two-byte NAL header and the emulation-prevented payload.
inline void append_nal(std::vector<uint8_t>& out, int type, const std::vector<uint8_t>& rbsp) {
  const uint8_t head[6] = {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1};
  out.insert(out.end(), head, head + 6);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b ? 0 : zeros + 1;
  }
}

// What the parameter sets declare; frame_params() derives the slice
// settings from it.
struct Settings {
  int width = 96, height = 48;            // visible size
  int coded_width = 96, coded_height = 48;  // multiples of 8
  int chroma_qp_offset = -4;
  int beta_offset_div2 = 0, tc_offset_div2 = 0;
  int cu_qp_delta_depth = 1;
  int max_tu_depth_intra = 1;
  bool sao = true;
  bool temporal_mvp = true;
  bool strong_intra_smoothing = true;
  bool constrained_intra_pred = false;
  int max_num_merge_cand = 5;
  int num_ref = 1;     // active references of P slices (1 or 2)
  bool intra_in_p = false;
  bool transform_skip = false;
  int max_tu_depth_inter = 1;
  int refresh_width = 0;  // intra refresh stripe of CTU columns, moving by one per picture
};

inline void profile_tier_level(RbspWriter& w) {
  w.bits(2, 0);           // general_profile_space
  w.bit(0);               // general_tier_flag
  w.bits(5, 1);           // Main
  w.bits(32, 0x60000000); // compatibility flags 1 and 2
  w.bits(4, 0x9);         // progressive, not interlaced, not non-packed, frame only
  w.bits(32, 0);          // 43 reserved bits and general_inbld_flag
  w.bits(12, 0);
  w.bits(8, 153);         // level 5.1
}

inline void write_parameter_sets(std::vector<uint8_t>& out, const Settings& s) {
  RbspWriter vps;
  vps.bits(4, 0);
  vps.bit(1);
  vps.bit(1);
  vps.bits(6, 0);
  vps.bits(3, 0);
  vps.bit(1);
  vps.bits(16, 0xFFFF);
  profile_tier_level(vps);
  vps.bit(1);
  vps.ue(static_cast<uint32_t>(s.num_ref));  // max_dec_pic_buffering_minus1
  vps.ue(0);
  vps.ue(0);
  vps.bits(6, 0);
  vps.ue(0);
  vps.bit(0);
  vps.bit(0);
  vps.trailing();
  append_nal(out, 32, vps.bytes());

  RbspWriter sps;
  sps.bits(4, 0);
  sps.bits(3, 0);
  sps.bit(1);
  profile_tier_level(sps);
  sps.ue(0);  // sps_seq_parameter_set_id
  sps.ue(1);  // 4:2:0
  sps.ue(static_cast<uint32_t>(s.coded_width));
  sps.ue(static_cast<uint32_t>(s.coded_height));
  const int crop_r = (s.coded_width - s.width) / 2, crop_b = (s.coded_height - s.height) / 2;
  sps.bit(crop_r || crop_b);
  if (crop_r || crop_b) {
    sps.ue(0);
    sps.ue(static_cast<uint32_t>(crop_r));
    sps.ue(0);
    sps.ue(static_cast<uint32_t>(crop_b));
  }
  sps.ue(0);
  sps.ue(0);
  sps.ue(4);  // log2_max_pic_order_cnt_lsb_minus4: 8-bit POC
  sps.bit(1);
  sps.ue(static_cast<uint32_t>(s.num_ref));
  sps.ue(0);
  sps.ue(0);
  sps.ue(0);  // min CU 8
  sps.ue(2);  // CTU 32
  sps.ue(0);  // min TU 4
  sps.ue(3);  // max TU 32
  sps.ue(static_cast<uint32_t>(s.max_tu_depth_inter));
  sps.ue(static_cast<uint32_t>(s.max_tu_depth_intra));
  sps.bit(0);  // scaling_list_enabled_flag
  sps.bit(0);  // amp_enabled_flag
  sps.bit(s.sao);
  sps.bit(0);  // pcm_enabled_flag
  sps.ue(0);   // num_short_term_ref_pic_sets: every slice carries its own
  sps.bit(0);  // long_term_ref_pics_present_flag
  sps.bit(s.temporal_mvp);
  sps.bit(s.strong_intra_smoothing);
  sps.bit(0);  // vui_parameters_present_flag
  sps.bit(0);
  sps.trailing();
  append_nal(out, 33, sps.bytes());

  RbspWriter pps;
  pps.ue(0);
  pps.ue(0);
  pps.bit(0);
  pps.bit(0);
  pps.bits(3, 0);
  pps.bit(0);  // sign_data_hiding_enabled_flag
  pps.bit(1);  // cabac_init_present_flag
  pps.ue(0);
  pps.ue(0);
  pps.se(0);   // init_qp_minus26
  pps.bit(s.constrained_intra_pred);
  pps.bit(s.transform_skip);
  pps.bit(1);  // cu_qp_delta_enabled_flag
  pps.ue(static_cast<uint32_t>(s.cu_qp_delta_depth));
  pps.se(s.chroma_qp_offset);
  pps.se(s.chroma_qp_offset);
  pps.bit(0);
  pps.bit(0);
  pps.bit(0);
  pps.bit(0);
  pps.bit(0);
  pps.bit(0);
  pps.bit(1);  // pps_loop_filter_across_slices_enabled_flag
  pps.bit(1);  // deblocking_filter_control_present_flag
  pps.bit(0);  // deblocking_filter_override_enabled_flag
  pps.bit(0);  // pps_deblocking_filter_disabled_flag
  pps.se(s.beta_offset_div2);
  pps.se(s.tc_offset_div2);
  pps.bit(0);
  pps.bit(0);
  pps.ue(0);
  pps.bit(0);
  pps.bit(0);
  pps.trailing();
  append_nal(out, 34, pps.bytes());
}

// The slice NAL unit up to and including byte_alignment(), as the library
// hands it to the engine. Picture `index` of an I P P ... sequence.
inline void write_slice_header(std::vector<uint8_t>& out, const Settings& s, int index, int qp) {
  const bool idr = index == 0;
  const int nrefs = std::min(index, s.num_ref);
  RbspWriter w;
  w.bit(1);               // first_slice_segment_in_pic_flag
  if (idr) w.bit(0);      // no_output_of_prior_pics_flag
  w.ue(0);
  w.ue(idr ? 2 : 1);      // slice_type
  if (!idr) {
    w.bits(8, static_cast<uint32_t>(index & 255));
    w.bit(0);             // short_term_ref_pic_set_sps_flag
    w.ue(static_cast<uint32_t>(nrefs));  // num_negative_pics: the previous pictures
    w.ue(0);
    for (int i = 0; i < nrefs; ++i) {
      w.ue(0);            // delta_poc_s0_minus1
      w.bit(1);           // used_by_curr_pic_s0_flag
    }
    if (s.temporal_mvp) w.bit(1);
  }
  if (s.sao) {
    w.bit(1);
    w.bit(1);
  }
  if (!idr) {
    w.bit(s.num_ref != 1);  // num_ref_idx_active_override_flag
    if (s.num_ref != 1) w.ue(static_cast<uint32_t>(s.num_ref - 1));
    w.bit(0);               // cabac_init_flag
    if (s.temporal_mvp && s.num_ref > 1) w.ue(0);  // collocated_ref_idx
    w.ue(static_cast<uint32_t>(5 - s.max_num_merge_cand));
  }
  w.se(qp - 26);
  w.bit(1);  // slice_loop_filter_across_slices_enabled_flag
  w.trailing();
  append_nal(out, idr ? 19 : 1, w.bytes());
}

inline x::H265SliceParams frame_params(const Settings& s, int index, int qp) {
  x::H265SliceParams p;
  p.width = s.coded_width;
  p.height = s.coded_height;
  p.p_slice = index > 0;
  p.qp = qp;
  p.chroma_qp_offset = s.chroma_qp_offset;
  p.sao_luma = p.sao_chroma = s.sao;
  p.beta_offset_div2 = s.beta_offset_div2;
  p.tc_offset_div2 = s.tc_offset_div2;
  p.cu_qp_delta_depth = s.cu_qp_delta_depth;
  p.max_tu_depth_intra = s.max_tu_depth_intra;
  p.strong_intra_smoothing = s.strong_intra_smoothing;
  p.constrained_intra_pred = s.constrained_intra_pred;
  p.temporal_mvp = s.temporal_mvp && index > 0;
  p.max_num_merge_cand = s.max_num_merge_cand;
  p.num_ref_idx_active = s.num_ref;
  p.intra_in_p = s.intra_in_p;
  p.transform_skip_enabled = s.transform_skip;
  p.max_tu_depth_inter = s.max_tu_depth_inter;
  if (s.refresh_width > 0) {
    const int cols = (s.coded_width + 31) / 32;
    p.intra_refresh_first = (index * s.refresh_width) % cols;
    p.intra_refresh_width = s.refresh_width;
  }
  return p;
}

inline x::Picture view(OwnedPicture& p) {
  return x::Picture{p.y.data(), p.w16, p.uv.data(), p.w16, p.width, p.height};
}

// The visible area of a coded-size picture, packed NV12.
inline std::string packed_visible(const OwnedPicture& p, int w, int hgt) {
  std::string s;
  for (int r = 0; r < hgt; ++r) s.append(reinterpret_cast<const char*>(&p.y[static_cast<size_t>(r) * p.w16]), w);
  for (int r = 0; r < (hgt + 1) / 2; ++r)
    s.append(reinterpret_cast<const char*>(&p.uv[static_cast<size_t>(r) * p.w16]), (w + 1) / 2 * 2);
  return s;
}

struct Encoded {
  std::vector<uint8_t> stream;
  std::vector<OwnedPicture> recon;  // coded size
  std::vector<x::H265Stats> stats;
  int rc = 0;
};

using Tweak = void (*)(x::H265SliceParams&, int index);

// Codes `src` (visible size) as I P P ... after the parameter sets.
inline Encoded encode_sequence(const Settings& s, std::vector<OwnedPicture>& src, int qp,
                               const uint8_t* qp_map = nullptr) {
  Encoded e;
  write_parameter_sets(e.stream, s);
  // Motion words of the previous picture: its temporal candidates.
  std::vector<uint8_t> col_words;
  x::ColMotion col;
  for (size_t i = 0; i < src.size(); ++i) {
    x::H265SliceParams p = frame_params(s, static_cast<int>(i), qp);
    p.qp_map = qp_map;
    if (i > 0) {
      col = x::ColMotion{col_words.data(), e.stats.back().ctus_x};
      p.col = &col;
    }
    write_slice_header(e.stream, s, static_cast<int>(i), qp);
    e.recon.emplace_back(s.coded_width, s.coded_height);
    x::Picture ref = i > 0 ? view(e.recon[i - 1]) : x::Picture{};
    x::Picture rec = view(e.recon[i]);
    x::H265Stats st;
    e.rc = x::h265_encode_slice_data(p, view(src[i]), i > 0 ? &ref : nullptr, &rec, e.stream, &st);
    if (e.rc != x::kH265Ok) return e;
    col_words.assign(static_cast<size_t>(st.ctus_x) * st.ctus_y * 16, 0);
    x::h265_motion_words(st, st.ctus_x, col_words.data());
    e.stats.push_back(std::move(st));
  }
  return e;
}

// ffmpeg decodes the stream silently and its output equals our
// reconstruction byte for byte. Returns ffmpeg's luma PSNR per picture.
inline std::vector<double> judge(const h264test::TempDir& dir, const Settings& s,
                                 const std::vector<OwnedPicture>& src, const Encoded& e) {
  const std::string file = dir / "x.hevc", source = dir / "source.yuv";
  h264test::write_file(file, std::string(e.stream.begin(), e.stream.end()));
  std::string packed_src, packed_rec;
  for (const auto& p : src) packed_src += packed_visible(p, s.width, s.height);
  for (const auto& p : e.recon) packed_rec += packed_visible(p, s.width, s.height);
  h264test::write_file(source, packed_src);
  EXPECT_EQ(h264test::decode_errors(file), "");
  std::string decoded;
  std::vector<double> ff = h264test::decode_and_psnr(dir, file, source, s.width, s.height, &decoded);
  EXPECT_EQ(decoded.size(), packed_rec.size());
  if (decoded.size() == packed_rec.size() && decoded != packed_rec) {
    const size_t fs = OwnedPicture::packed_size(s.width, s.height);
    size_t at = 0;
    while (decoded[at] == packed_rec[at]) ++at;
    ADD_FAILURE() << "decoder output differs from the reconstruction: picture " << at / fs
                  << ", byte " << at % fs;
  }
  EXPECT_EQ(ff.size(), src.size());
  return ff;
}

}  // namespace h265test
