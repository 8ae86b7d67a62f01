// Temporal layers of the H.264 encoder on the simulated engine: the fixed-QP
// offsets of each layer (frame information word 0), the reference flags of
// the slices and the temporal_id of their prefix NAL units, judged by
// ffmpeg's header tracer and decoder.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "h264_encode_support.h"

namespace {

using namespace h264test;

constexpr int W = 320, H = 240;

// Slice NAL header bytes and prefix temporal_ids of an Annex B stream, in
// stream order.
struct NalPattern {
  std::vector<int> slice_headers;
  std::vector<int> prefix_tids;
};

NalPattern nal_pattern(const std::string& s) {
  NalPattern p;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const uint8_t h = static_cast<uint8_t>(s[i + 3]);
    const int type = h & 0x1F;
    if (type == 1 || type == 5) p.slice_headers.push_back(h);
    if (type == 14 && i + 6 < s.size()) p.prefix_tids.push_back(static_cast<uint8_t>(s[i + 6]) >> 5);
    i += 3;
  }
  return p;
}

// nal_ref_idc of every slice NAL unit as ffmpeg's header tracer reads it.
std::vector<int> traced_slice_ref_idc(const std::string& dir, const std::string& stream) {
  std::string in = dir + "/svc.h264", log = dir + "/svc_trace.txt";
  std::ofstream(in, std::ios::binary) << stream;
  std::string cmd = "ffmpeg -hide_banner -loglevel trace -f h264 -i " + in +
                    " -c:v copy -bsf:v trace_headers -f null - > " + log + " 2>&1";
  (void)std::system(cmd.c_str());
  std::ifstream f(log);
  std::vector<int> out;
  std::string line;
  int ref_idc = -1;
  std::regex idc(R"(\]\s+\d+\s+nal_ref_idc\s+[01]+\s+=\s+(\d+))");
  std::regex type(R"(\]\s+\d+\s+nal_unit_type\s+[01]+\s+=\s+(\d+))");
  std::smatch m;
  while (std::getline(f, line)) {
    if (std::regex_search(line, m, idc)) ref_idc = std::stoi(m[1].str());
    if (std::regex_search(line, m, type)) {
      int t = std::stoi(m[1].str());
      if (t == 1 || t == 5) out.push_back(ref_idc);
    }
  }
  return out;
}

struct SvcCase {
  const char* name;
  int layers, structure;
  std::vector<int> qps;      // frames 0..8
  std::vector<int> headers;  // slice NAL header bytes
  std::vector<int> tids;     // prefix temporal_ids
};

class H264SvcTest : public VencTest, public ::testing::WithParamInterface<SvcCase> {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
};

// Codes nine frames of a moving square with the case's layers.
void encode_layers(const SvcCase& c, Encoder& e) {
  ASSERT_EQ(set_fixed_qp(e, 30), 0);
  int32_t svc[7] = {c.layers, c.structure, 0, 0, 0, 0, 0};
  ASSERT_EQ(e.set(VENC_IndexParamH264SVCSkip, svc), 0);
  ASSERT_TRUE(e.init());
  Picture pic(W, H);
  pic.fill_background();
  for (int i = 0; i < 9; ++i) {
    pic.square(40 + 8 * i, 60, 64, static_cast<uint32_t>(i));
    ASSERT_EQ(e.encode(pic, i * 40000), 0) << i;
  }
}

// Temporal layers go with the plain single-reference GOP mode.
VencH264Param layer_param() {
  VencH264Param p = param_with_gop(25);
  p.sGop.bValid = 1;
  p.sGop.eGopMode = 1;
  return p;
}

TEST_P(H264SvcTest, LayersGetTheirQpOffsetReferenceFlagAndTemporalId) {
  const SvcCase& c = GetParam();
  Encoder e(W, H, layer_param());
  encode_layers(c, e);
  EXPECT_EQ(e.qp, c.qps);
  NalPattern n = nal_pattern(e.stream());
  EXPECT_EQ(n.slice_headers, c.headers);
  EXPECT_EQ(n.prefix_tids, c.tids);
  std::vector<int> idc;
  for (int h : c.headers) idc.push_back(h >> 5);
  EXPECT_EQ(traced_slice_ref_idc(root_, e.stream()), idc);
}

// The engine's default long-term reference mode stays on under temporal
// layers; the layered stream must still only name pictures the decoder
// holds (no second reference at the second frame, no release of the
// picture a base-layer frame points back to), and each frame must predict
// from the picture the engine used. Seventeen frames run through two whole
// eight-frame structures; the picture brightens by a step per frame, so a
// frame decoded against the wrong picture is off by whole steps.
TEST_P(H264SvcTest, LayeredStreamDecodesWithoutMissingReferences) {
  const SvcCase& c = GetParam();
  constexpr int kFrames = 17;
  Encoder e(W, H, layer_param());
  ASSERT_EQ(set_fixed_qp(e, 16), 0);  // fine enough to code every brightness step
  int32_t svc[7] = {c.layers, c.structure, 0, 0, 0, 0, 0};
  ASSERT_EQ(e.set(VENC_IndexParamH264SVCSkip, svc), 0);
  ASSERT_TRUE(e.init());
  const std::string raw = root_ + "/svc_src.yuv";
  std::ofstream src(raw, std::ios::binary);
  for (int i = 0; i < kFrames; ++i) {
    Picture pic(W, H);
    pic.fill_noise(7);  // static detail: inter prediction wins over intra
    for (int k = 0; k < W * H; ++k) {
      uint8_t& y = pic.data[static_cast<size_t>(k)];
      y = static_cast<uint8_t>(std::min(255, y + 3 * i));
    }
    pic.square(40 + 8 * i, 60, 64, static_cast<uint32_t>(i));
    src.write(reinterpret_cast<const char*>(pic.data.data()), static_cast<std::streamsize>(pic.data.size()));
    ASSERT_EQ(e.encode(pic, i * 40000), 0) << i;
  }
  src.close();
  std::string s = e.save(root_ + "/svc_all.h264");
  EXPECT_EQ(decode_errors(s), "");
  EXPECT_EQ(run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + s),
            std::to_string(kFrames) + "\n");
  const std::string stats = root_ + "/psnr.txt";
  run("ffmpeg -v error -f rawvideo -pix_fmt nv12 -s " + std::to_string(W) + "x" + std::to_string(H) + " -r 25 -i " +
      raw + " -i " + s + " -lavfi \"[1:v][0:v]psnr=stats_file=" + stats + "\" -f null - 2>&1");
  std::ifstream f(stats);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    size_t at = line.find("psnr_y:");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GE(std::atof(line.c_str() + at + 7), 30.0) << line;
    ++n;
  }
  EXPECT_EQ(n, kFrames);
}

INSTANTIATE_TEST_SUITE_P(
    H264, H264SvcTest,
    ::testing::Values(SvcCase{"FourLayers", 4, 8, {30, 36, 35, 36, 34, 36, 35, 36, 30},
                              {0x65, 0x01, 0x41, 0x01, 0x41, 0x01, 0x41, 0x01, 0x41},
                              {0, 3, 2, 3, 1, 3, 2, 3, 0}},
                      SvcCase{"ThreeLayers", 3, 4, {30, 35, 34, 35, 30, 35, 34, 35, 30},
                              {0x65, 0x01, 0x41, 0x01, 0x41, 0x01, 0x41, 0x01, 0x41},
                              {0, 2, 1, 2, 0, 2, 1, 2, 0}},
                      SvcCase{"TwoLayers", 2, 2, {30, 34, 30, 34, 30, 34, 30, 34, 30},
                              {0x65, 0x01, 0x41, 0x01, 0x41, 0x01, 0x41, 0x01, 0x41},
                              {0, 1, 0, 1, 0, 1, 0, 1, 0}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
