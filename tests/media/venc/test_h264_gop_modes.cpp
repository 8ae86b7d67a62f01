// GOP modes and reference structures of the H.264 encoder end to end: each
// mode (plain P, virtual I frames, the two-reference mode with and without
// base frames, the long-term modes, advanced reference, and skip structures
// next to them) must give a stream ffmpeg decodes without a single message,
// and every decoded frame must match its source: a frame the decoder
// predicts from another picture than the one the engine used falls far
// below the quality of the others.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "h264_encode_support.h"
#include "venc_api_support.h"

namespace {

using h264test::Encoder;
using h264test::have_ffmpeg;
using h264test::run;

constexpr int W = 320, H = 192;
constexpr size_t kFrameBytes = static_cast<size_t>(W) * H * 3 / 2;

struct GopModeCase {
  const char* name;
  uint32_t ic;  // engine IC version; 0: the simulated engine's default
  bool gop_block;
  int mode, virtual_period, base_period;
  int adv, base, enhance, base_renew;
  int idr;
  int frames;
  int idr_request_at;  // -1: none
  int layers = 0, structure = 0;  // temporal layers and skip structure (index 263)
};

class H264GopModeTest : public VencTest, public ::testing::WithParamInterface<GopModeCase> {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
};

VencH264Param param_of(const GopModeCase& c) {
  VencH264Param p = h264test::param_with_gop(c.idr);
  if (c.gop_block) {
    p.sGop.bValid = 1;
    p.sGop.eGopMode = c.mode;
    p.sGop.nVirtualIPeriod = c.virtual_period;
    p.sGop.nBasePeriod = c.base_period;
    p.sGop.bAdvancedRef = static_cast<uint8_t>(c.adv);
    p.sGop.nBase = c.base;
    p.sGop.nEnhance = c.enhance;
    p.sGop.bRefBaseEn = static_cast<uint8_t>(c.base_renew);
  }
  return p;
}

// Per-frame luma PSNR of `stream` against the raw NV12 `source`.
std::vector<double> frame_psnr(const std::string& dir, const std::string& source, const std::string& stream) {
  const std::string stats = dir + "/psnr.txt";
  run("ffmpeg -v error -f rawvideo -pix_fmt nv12 -s " + std::to_string(W) + "x" + std::to_string(H) +
      " -r 25 -i " + source + " -i " + stream + " -lavfi \"[1:v][0:v]psnr=stats_file=" + stats +
      "\" -f null - 2>&1");
  std::vector<double> out;
  std::ifstream f(stats);
  for (std::string line; std::getline(f, line);) {
    size_t at = line.find("psnr_y:");
    if (at != std::string::npos) out.push_back(std::atof(line.c_str() + at + 7));
  }
  return out;
}

TEST_P(H264GopModeTest, StreamDecodesCleanlyAndEveryFrameMatchesItsSource) {
  const GopModeCase& c = GetParam();
  if (c.ic != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "ic_version=0x%x\n", c.ic);
    write_file("/sim/engine", line);
    board::ve_sim_reset();
  }
  const std::string source = root_ + "/src.yuv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(W) + "x" +
                         std::to_string(H) + ":rate=25 -frames:v " + std::to_string(c.frames) +
                         " -pix_fmt nv12 -f rawvideo " + source)
                            .c_str()),
            0);
  std::ifstream in(source, std::ios::binary);
  std::vector<uint8_t> src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(src.size(), kFrameBytes * static_cast<size_t>(c.frames));

  Encoder e(W, H, param_of(c));
  ASSERT_EQ(h264test::set_fixed_qp(e, 26), 0);
  if (c.structure != 0) {
    int32_t svc[7] = {c.layers, c.structure, 0, 0, 0, 0, 0};
    ASSERT_EQ(e.set(VENC_IndexParamH264SVCSkip, svc), 0);
  }
  ASSERT_TRUE(e.init()) << all_lines();
  for (int i = 0; i < c.frames; ++i) {
    if (i == c.idr_request_at) {
      ASSERT_EQ(e.set(VENC_IndexParamForceKeyFrame, nullptr), 0);
    }
    ASSERT_EQ(e.encode(src.data() + kFrameBytes * static_cast<size_t>(i), i * 40000), 0) << i << all_lines();
  }
  const std::string stream = e.save(root_ + "/gop.h264");
  // Any message at all (a failed marking command, a missing reference, a
  // frame_num gap) is a fault.
  EXPECT_EQ(run("ffmpeg -v warning -i " + stream + " -f null - 2>&1"), "");
  std::vector<double> psnr = frame_psnr(root_, source, stream);
  ASSERT_EQ(psnr.size(), static_cast<size_t>(c.frames));
  for (int i = 0; i < c.frames; ++i) EXPECT_GE(psnr[static_cast<size_t>(i)], 30.0) << "frame " << i;
}

// GOP length 30 over 64 frames: three IDR pictures, so every structure is
// also seen restarting. Mode 3 and the long-term modes need an engine of
// IC 0x21010 or later (the default); advanced reference goes without the
// long-term picture, which engines below 0x20011 do not keep by default.
INSTANTIATE_TEST_SUITE_P(
    H264, H264GopModeTest,
    ::testing::Values(
        GopModeCase{"EngineDefault", 0, false, 0, 0, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"NormalP", 0, true, 1, 0, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"NormalPVirtualI", 0, true, 1, 5, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"TwoRefs", 0, true, 3, 0, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"TwoRefsBase4", 0, true, 3, 0, 4, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"TwoRefsBase2", 0, true, 3, 0, 2, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"TwoRefsBase5IdrRequest", 0, true, 3, 0, 5, 0, 0, 0, 0, 30, 64, 13},
        GopModeCase{"TwoRefsBase4VirtualI", 0, true, 3, 10, 4, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"SmartPVirtualI", 0, true, 5, 5, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"LongTermVirtualI", 0, true, 6, 5, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"LongTermVirtualI10", 0, true, 6, 10, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"OldEngineVirtualI", 0x20010, true, 1, 6, 0, 0, 0, 0, 0, 30, 64, -1},
        GopModeCase{"AdvancedRef", 0x20010, true, 1, 0, 0, 1, 2, 3, 0, 30, 64, -1},
        GopModeCase{"AdvancedRefOneEnhance", 0x20010, true, 1, 0, 0, 1, 1, 1, 0, 30, 64, -1},
        GopModeCase{"AdvancedRefBaseRenewal", 0x20010, true, 1, 0, 0, 1, 2, 3, 1, 30, 64, -1},
        // Skip structure 1 codes every frame as a reference picture.
        GopModeCase{"SkipStructureOne", 0, true, 1, 0, 0, 0, 0, 0, 0, 30, 64, -1, 0, 1},
        GopModeCase{"SkipStructureOneVirtualI", 0, true, 6, 6, 0, 0, 0, 0, 0, 30, 64, -1, 0, 1},
        // Layers and virtual I frames: the layers' references stand.
        GopModeCase{"ThreeLayersVirtualI", 0, true, 1, 6, 0, 0, 0, 0, 0, 30, 64, -1, 3, 4},
        GopModeCase{"TwoLayersLongTermVirtualI", 0, true, 6, 6, 0, 0, 0, 0, 0, 30, 64, -1, 2, 2}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
