// Helpers of the H.264 slice coder tests: owned NV12 pictures, synthetic
// and ffmpeg-made sources, a test-only SPS/PPS writer, an Annex B
// sequence builder and the ffmpeg judge (decode check, raw decode, PSNR).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

#include "../../board/sim/engine/h264/h264_coder.h"

extern char** environ;

namespace h264test {

namespace h = board::sim::h264;

// An NV12 picture with its own storage covering the macroblock area.
struct OwnedPicture {
  int width = 0, height = 0, w16 = 0, h16 = 0;
  std::vector<uint8_t> y, uv;
  OwnedPicture() = default;
  OwnedPicture(int w, int hgt) : width(w), height(hgt), w16((w + 15) & ~15), h16((hgt + 15) & ~15) {
    y.assign(static_cast<size_t>(w16) * h16, 0);
    uv.assign(static_cast<size_t>(w16) * (h16 / 2), 128);
  }
  h::Picture view() { return h::Picture{y.data(), w16, uv.data(), w16, width, height}; }
  // Visible area as tightly packed NV12 (what ffmpeg reads and writes).
  std::string packed() const {
    std::string s;
    for (int r = 0; r < height; ++r) s.append(reinterpret_cast<const char*>(&y[static_cast<size_t>(r) * w16]), width);
    for (int r = 0; r < (height + 1) / 2; ++r)
      s.append(reinterpret_cast<const char*>(&uv[static_cast<size_t>(r) * w16]), (width + 1) / 2 * 2);
    return s;
  }
  void unpack(const std::string& s, size_t offset) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + offset;
    for (int r = 0; r < height; ++r, p += width) std::copy(p, p + width, &y[static_cast<size_t>(r) * w16]);
    const int cw = (width + 1) / 2 * 2;
    for (int r = 0; r < (height + 1) / 2; ++r, p += cw) std::copy(p, p + cw, &uv[static_cast<size_t>(r) * w16]);
  }
  static size_t packed_size(int w, int hgt) {
    return static_cast<size_t>(w) * hgt + static_cast<size_t>((w + 1) / 2 * 2) * ((hgt + 1) / 2);
  }
};

// A textured background with a bright square moving by (dx, dy) per frame
// and gently changing chroma. `frame` selects the position.
inline OwnedPicture synthetic(int w, int hgt, int frame, int dx = 3, int dy = 2) {
  OwnedPicture p(w, hgt);
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c) {
      int v = 40 + (c * 120) / w + (r * 60) / hgt + static_cast<int>(20 * std::sin(c * 0.35) * std::cos(r * 0.22));
      p.y[static_cast<size_t>(r) * p.w16 + c] = static_cast<uint8_t>(v);
    }
  const int sx = (w / 4 + frame * dx) % (w - 40), sy = (hgt / 4 + frame * dy) % (hgt - 40);
  for (int r = sy; r < sy + 32; ++r)
    for (int c = sx; c < sx + 32; ++c) p.y[static_cast<size_t>(r) * p.w16 + c] = static_cast<uint8_t>(200 + ((r + c) & 15));
  for (int r = 0; r < (hgt + 1) / 2; ++r)
    for (int c = 0; c < (w + 1) / 2; ++c) {
      p.uv[static_cast<size_t>(r) * p.w16 + 2 * c] = static_cast<uint8_t>(100 + (c * 50) / w + frame);
      p.uv[static_cast<size_t>(r) * p.w16 + 2 * c + 1] = static_cast<uint8_t>(150 - (r * 60) / hgt);
    }
  return p;
}

// Runs a program (PATH lookup) and returns its exit status, or -1 when it
// cannot be started; stdout and stderr go to `output` when given.
inline int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (output) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline bool have_ffmpeg() {
  static const bool present = [] {
    std::string out;
    return run({"ffmpeg", "-version"}, &out) == 0;
  }();
  return present;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

using ::TempDir;  // a scratch directory removed on destruction (temp_dir.h)

// Sequence-level settings of the test streams.
struct StreamSettings {
  int width = 176, height = 144;
  h::H264Profile profile = h::H264Profile::Main;
  h::H264Entropy entropy = h::H264Entropy::CAVLC;
  int chroma_qp_index_offset = 0;
  int log2_max_frame_num = 8, log2_max_poc_lsb = 8;
  int pic_init_qp = 26;
  int num_ref_idx_default = 1;
};

// Sequence and picture parameter sets matching StreamSettings.
inline void write_parameter_sets(h::BitWriter& bw, const StreamSettings& s) {
  const int mbw = (s.width + 15) / 16, mbh = (s.height + 15) / 16;
  bw.start_nal(3, 7);
  bw.put_bits(8, static_cast<uint32_t>(s.profile));
  bw.put_bits(8, s.profile == h::H264Profile::Baseline ? 0xC0 : 0x40);  // constraint flags
  bw.put_bits(8, 40);                                                   // level 4.0
  bw.put_ue(0);                                                         // seq_parameter_set_id
  bw.put_ue(static_cast<uint32_t>(s.log2_max_frame_num - 4));
  bw.put_ue(0);  // pic_order_cnt_type
  bw.put_ue(static_cast<uint32_t>(s.log2_max_poc_lsb - 4));
  bw.put_ue(1);  // max_num_ref_frames
  bw.put_bit(0);
  bw.put_ue(static_cast<uint32_t>(mbw - 1));
  bw.put_ue(static_cast<uint32_t>(mbh - 1));
  bw.put_bit(1);  // frame_mbs_only_flag
  bw.put_bit(1);  // direct_8x8_inference_flag
  const int crop_r = (mbw * 16 - s.width) / 2, crop_b = (mbh * 16 - s.height) / 2;
  bw.put_bit(crop_r || crop_b);
  if (crop_r || crop_b) {
    bw.put_ue(0);
    bw.put_ue(static_cast<uint32_t>(crop_r));
    bw.put_ue(0);
    bw.put_ue(static_cast<uint32_t>(crop_b));
  }
  bw.put_bit(0);  // vui_parameters_present_flag
  bw.rbsp_trailing_bits();

  bw.start_nal(3, 8);
  bw.put_ue(0);
  bw.put_ue(0);
  bw.put_bit(s.entropy == h::H264Entropy::CABAC);
  bw.put_bit(0);  // bottom_field_pic_order_in_frame_present_flag
  bw.put_ue(0);   // num_slice_groups_minus1
  bw.put_ue(static_cast<uint32_t>(s.num_ref_idx_default - 1));
  bw.put_ue(0);
  bw.put_bit(0);
  bw.put_bits(2, 0);
  bw.put_se(s.pic_init_qp - 26);
  bw.put_se(0);
  bw.put_se(s.chroma_qp_index_offset);
  bw.put_bit(1);  // deblocking_filter_control_present_flag
  bw.put_bit(0);  // constrained_intra_pred_flag
  bw.put_bit(0);  // redundant_pic_cnt_present_flag
  bw.rbsp_trailing_bits();
}

// Slice parameters of frame `index` of an I-then-P sequence.
inline h::H264SliceParams frame_params(const StreamSettings& s, int index, int qp) {
  h::H264SliceParams p;
  p.width = s.width;
  p.height = s.height;
  p.type = index == 0 ? h::H264FrameType::I : h::H264FrameType::P;
  p.idr = index == 0;
  p.qp = qp;
  p.entropy = s.entropy;
  p.profile = s.profile;
  p.chroma_qp_index_offset = s.chroma_qp_index_offset;
  p.frame_num = index;
  p.poc_lsb = 2 * index;
  p.log2_max_frame_num = s.log2_max_frame_num;
  p.log2_max_poc_lsb = s.log2_max_poc_lsb;
  p.pic_init_qp = s.pic_init_qp;
  p.num_ref_idx_default = s.num_ref_idx_default;
  return p;
}

// Coded sequence: the stream, our reconstructions and statistics.
struct Encoded {
  h::BitWriter stream;
  std::vector<OwnedPicture> recon;
  std::vector<h::H264Stats> stats;
  int rc = 0;
};

// PSNR of a squared-error sum over w x h 8-bit samples (99.99 when exact).
inline double psnr(uint64_t sse, int w, int hgt) {
  if (sse == 0) return 99.99;
  return 10.0 * std::log10(255.0 * 255.0 * w * hgt / static_cast<double>(sse));
}

// ffmpeg's verdict: empty when `-v error -xerror` decodes silently.
inline std::string decode_errors(const std::string& file) {
  std::string out;
  int rc = run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-xerror", "-i", file, "-f", "null", "-"}, &out);
  if (rc != 0 && out.empty()) out = "ffmpeg exit status " + std::to_string(rc);
  return out;
}

// Decodes a stream into packed NV12 frames (`decoded`) and returns the
// per-frame luma PSNR that ffmpeg's psnr filter reports for it against the
// packed NV12 source; "inf" frames read as 99.99. One ffmpeg run.
inline std::vector<double> decode_and_psnr(const TempDir& dir, const std::string& file, const std::string& source,
                                           int w, int hgt, std::string* decoded) {
  const std::string log = dir / "psnr.log", raw = dir / "decoded.yuv";
  std::string out;
  run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-y", "-i", file, "-f", "rawvideo", "-pix_fmt", "nv12",
       "-s", std::to_string(w) + "x" + std::to_string(hgt), "-i", source, "-filter_complex",
       "[0:v]split[a][b];[a][1:v]psnr=stats_file=" + log + "[c]", "-map", "[b]", "-f", "rawvideo", "-pix_fmt",
       "nv12", raw, "-map", "[c]", "-f", "null", "-"},
      &out);
  *decoded = read_file(raw);
  std::vector<double> v;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("psnr_y:");
    if (at == std::string::npos) continue;
    std::string num = line.substr(at + 7, line.find(' ', at) - at - 7);
    v.push_back(num == "inf" ? 99.99 : std::atof(num.c_str()));
  }
  return v;
}

// Converts an ffmpeg test source into packed NV12 frames.
inline std::string testsrc_clip(const TempDir& dir, int w, int hgt, int frames) {
  const std::string raw = dir / "testsrc.yuv";
  std::string out;
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=" + std::to_string(w) + "x" + std::to_string(hgt) + ":rate=25", "-frames:v",
       std::to_string(frames), "-pix_fmt", "nv12", "-f", "rawvideo", raw},
      &out);
  return read_file(raw);
}

}  // namespace h264test
