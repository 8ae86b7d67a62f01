// Slice headers and temporal-layer prefix NAL units the H.264 device writes
// in front of every frame, judged on real encoded streams by ffmpeg's header
// tracer and decoder.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "h264_encode_support.h"

namespace {

using namespace h264test;

constexpr int W = 160, H = 96;

// Every traced value of `name`, in stream order.
std::vector<long> values(const std::multimap<std::string, long>& t, const std::string& name) {
  std::vector<long> v;
  auto r = t.equal_range(name);
  for (auto it = r.first; it != r.second; ++it) v.push_back(it->second);
  return v;
}

// The stream is named raw H.264 explicitly: the probe does not always take
// a short stream with prefix NAL units for one.
std::string decoded_frames(const std::string& stream) {
  return run("ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + stream);
}

std::string h264_decode_errors(const std::string& stream) {
  return run("ffmpeg -v error -f h264 -i " + stream + " -f null - 2>&1");
}

class H264SliceHeaderTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
  // Encodes `frames` moving pictures, forcing a key frame before each frame
  // listed in `force`.
  void encode(Encoder& e, int frames, const std::vector<int>& force = {}) {
    Picture pic(W, H);
    pic.fill_background();
    for (int i = 0; i < frames; ++i) {
      for (int f : force) {
        if (f == i) {
          ASSERT_EQ(e.set(VENC_IndexParamForceKeyFrame, nullptr), 0);
        }
      }
      pic.square(8 + 6 * i, 20, 40, static_cast<uint32_t>(i));
      ASSERT_EQ(e.encode(pic, i * 40000), 0) << i << all_lines();
    }
  }
};

struct IdrCase {
  const char* name;
  int gop;
  int frames;
  std::vector<int> force;
  std::vector<long> slice_types;
  std::vector<long> idr_pic_ids;
};

class H264IdrPicIdTest : public H264SliceHeaderTest, public ::testing::WithParamInterface<IdrCase> {};

// Two IDR pictures in a row must carry different idr_pic_ids, or a decoder
// takes the second for a further slice of the first picture.
TEST_P(H264IdrPicIdTest, ConsecutiveIdrPicturesDiffer) {
  const IdrCase& c = GetParam();
  Encoder e(W, H, param_with_gop(c.gop));
  ASSERT_EQ(set_fixed_qp(e, 30), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  encode(e, c.frames, c.force);
  auto t = trace_headers(root_, e.stream());
  EXPECT_EQ(values(t, "slice_type"), c.slice_types);
  EXPECT_EQ(values(t, "idr_pic_id"), c.idr_pic_ids);
  std::string s = e.save(root_ + "/idr.h264");
  EXPECT_EQ(h264_decode_errors(s), "");
  EXPECT_EQ(decoded_frames(s), std::to_string(c.frames) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    H264, H264IdrPicIdTest,
    ::testing::Values(IdrCase{"IdrPeriodOne", 1, 5, {}, {7, 7, 7, 7, 7}, {0, 1, 0, 1, 0}},
                      IdrCase{"ForcedRightAfterIdr", 25, 4, {1}, {7, 7, 5, 5}, {0, 1}},
                      IdrCase{"ForcedTwiceInARow", 25, 5, {1, 2}, {7, 7, 7, 5, 5}, {0, 1, 0}},
                      IdrCase{"ForcedLaterInGop", 25, 6, {4}, {7, 5, 5, 5, 7, 5}, {0, 1}}),
    [](const auto& i) { return std::string(i.param.name); });

// The values the slice header carries for I and P frames of one GOP with
// the default deblocking and CABAC settings.
TEST_F(H264SliceHeaderTest, FieldsOfIAndPSlices) {
  Encoder e(W, H, param_with_gop(25));
  VencFixQP fq{1, 24, 33};
  ASSERT_EQ(e.set(VENC_IndexParamH264FixQP, &fq), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  encode(e, 4);
  auto t = trace_headers(root_, e.stream());
  EXPECT_EQ(values(t, "first_mb_in_slice"), (std::vector<long>{0, 0, 0, 0}));
  EXPECT_EQ(values(t, "slice_type"), (std::vector<long>{7, 5, 5, 5}));
  EXPECT_EQ(values(t, "frame_num"), (std::vector<long>{0, 1, 2, 3}));
  EXPECT_EQ(values(t, "pic_order_cnt_lsb"), (std::vector<long>{0, 2, 4, 6}));
  EXPECT_EQ(values(t, "slice_qp_delta"), (std::vector<long>{24 - 26, 33 - 26, 33 - 26, 33 - 26}));
  // Two references by default; the first P frame has only the IDR picture.
  for (long v : values(t, "num_ref_idx_l0_default_active_minus1")) EXPECT_EQ(v, 1);
  EXPECT_EQ(values(t, "num_ref_idx_active_override_flag"), (std::vector<long>{1, 0, 0}));
  EXPECT_EQ(values(t, "num_ref_idx_l0_active_minus1"), (std::vector<long>{0}));
  EXPECT_EQ(values(t, "ref_pic_list_modification_flag_l0"), (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(values(t, "cabac_init_idc"), (std::vector<long>{1, 1, 1}));
  EXPECT_EQ(values(t, "disable_deblocking_filter_idc"), (std::vector<long>{0, 0, 0, 0}));
  EXPECT_EQ(values(t, "no_output_of_prior_pics_flag"), (std::vector<long>{0}));
  EXPECT_EQ(values(t, "long_term_reference_flag"), (std::vector<long>{0}));
  std::string s = e.save(root_ + "/fields.h264");
  EXPECT_EQ(h264_decode_errors(s), "");
  EXPECT_EQ(decoded_frames(s), "4\n");
}

// The prefix NAL unit in front of each slice, byte by byte: NAL header,
// the three extension bytes (svc_extension_flag, idr_flag, priority_id;
// no_inter_layer_pred_flag, dependency_id, quality_id; temporal_id,
// use_ref_base_pic_flag, discardable_flag, output_flag, reserved_three_2bits)
// and the last byte (store_ref_base_pic_flag, the extension flag, stop bit).
TEST_F(H264SliceHeaderTest, PrefixNalUnitLayout) {
  Encoder e(W, H, param_with_gop(25));
  ASSERT_EQ(set_fixed_qp(e, 30), 0);
  int32_t svc[7] = {2, 2, 0, 0, 0, 0, 0};
  ASSERT_EQ(e.set(VENC_IndexParamH264SVCSkip, svc), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  encode(e, 3);
  ASSERT_EQ(e.frames.size(), 3u);
  const std::string prefix[3] = {
      std::string("\0\0\0\1\x6E\xC0\x80\x07\x20\0\0\0\1\x65", 14),
      std::string("\0\0\0\1\x0E\x80\x80\x27\x20\0\0\0\1\x01", 14),
      std::string("\0\0\0\1\x4E\x80\x80\x07\x20\0\0\0\1\x41", 14),
  };
  for (int i = 0; i < 3; ++i) {
    const std::string& f = e.frames[static_cast<size_t>(i)];
    const size_t at = f.find(std::string("\0\0\0\1", 4) + prefix[i][4]);
    ASSERT_NE(at, std::string::npos) << "frame " << i;
    EXPECT_EQ(f.substr(at, prefix[i].size()), prefix[i]) << "frame " << i;
  }
  // The decoder skips the prefix units of the IDR and the first upper-layer
  // picture.
  const std::string s = root_ + "/prefix.h264";
  std::ofstream(s, std::ios::binary) << header_bytes(e.get()) + e.frames[0] + e.frames[1];
  EXPECT_EQ(h264_decode_errors(s), "");
  EXPECT_EQ(decoded_frames(s), "2\n");
}

}  // namespace
