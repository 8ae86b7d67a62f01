// Parameter sets and slice headers of the H.265 device, read back bit by
// bit by the test's own reader and traced by ffmpeg.
#include <algorithm>
#include <cstring>

#include "h265_test_support.h"

namespace {

using h265test::Device;

class H265HeaderTest : public VencTest {};

struct SizeCase {
  const char* name;
  uint32_t w, h;
  // The window offsets count chroma samples, so one unit is two luma samples in 4:2:0. In the
  // "odd" case 1918 = 1920 - 2 * 1 and 1078 = 1080 - 2 * 1, which gives right and bottom 1.
  int coded_w, coded_h, right, bottom;
};

class H265HeaderSizeTest : public H265HeaderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(H265HeaderSizeTest, CodedSizeAndConformanceWindow) {
  const SizeCase& c = GetParam();
  Device d;
  ASSERT_TRUE(d.opened());
  ASSERT_EQ(d.init(c.w, c.h), 0) << all_lines();
  std::string h = d.headers();
  auto nals = h265test::nal_units(h);
  ASSERT_EQ(nals.size(), 3u);
  // The NAL type sits in bits 6 to 1 of the first header byte, hence the shift. Types 32, 33 and
  // 34 are VPS, SPS and PPS, and the index of the SPS below relies on this order.
  EXPECT_EQ(static_cast<uint8_t>(nals[0][0]), 32 << 1);
  EXPECT_EQ(static_cast<uint8_t>(nals[1][0]), 33 << 1);
  EXPECT_EQ(static_cast<uint8_t>(nals[2][0]), 34 << 1);
  h265test::SpsFields f = h265test::read_sps(nals[1]);
  EXPECT_FALSE(f.overrun);
  EXPECT_EQ(f.width, c.coded_w);
  EXPECT_EQ(f.height, c.coded_h);
  EXPECT_EQ(f.conf[0], 0);
  EXPECT_EQ(f.conf[1], c.right);
  EXPECT_EQ(f.conf[2], 0);
  EXPECT_EQ(f.conf[3], c.bottom);
  // The same four values must also come out of an independent parser, so a mistake shared by the
  // writer and the test's reader does not pass unnoticed.
  auto t = h265test::trace_hevc(root_, h);
  EXPECT_EQ(traced(t, "pic_width_in_luma_samples"), c.coded_w);
  EXPECT_EQ(traced(t, "pic_height_in_luma_samples"), c.coded_h);
  EXPECT_EQ(traced(t, "conf_win_right_offset"), c.right);
  EXPECT_EQ(traced(t, "conf_win_bottom_offset"), c.bottom);
}

INSTANTIATE_TEST_SUITE_P(Sizes, H265HeaderSizeTest,
                         ::testing::Values(SizeCase{"full_hd", 1920, 1080, 1920, 1080, 0, 0},
                                           SizeCase{"odd", 1918, 1078, 1920, 1080, 1, 1},
                                           SizeCase{"hd", 1280, 720, 1280, 720, 0, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

struct ProfileCase {
  int profile;
  uint32_t compat;  // flag j at bit 31 - j
};

class H265ProfileTest : public H265HeaderTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(H265ProfileTest, CompatibilityFlags) {
  Device d;
  // The pair is profile, then level_idc. HEVC codes a level as thirty times its number, so 120 is
  // level 4, and the SPS must carry it unchanged.
  int pl[2] = {GetParam().profile, 120};
  ASSERT_EQ(d.set(VENC_IndexParamH264ProfileLevel, pl), 0);
  ASSERT_EQ(d.init(1280, 720), 0) << all_lines();
  auto nals = h265test::nal_units(d.headers());
  ASSERT_EQ(nals.size(), 3u);
  h265test::SpsFields f = h265test::read_sps(nals[1]);
  EXPECT_EQ(f.profile_idc, GetParam().profile);
  EXPECT_EQ(f.compat, GetParam().compat);
  EXPECT_EQ(f.level_idc, 120);
}

// Profile 1 sets flags 1 and 2, at bits 31 - 1 = 30 and 31 - 2 = 29, because a Main stream also
// suits a Main 10 decoder. Profile 2 sets just its own flag at bit 29.
INSTANTIATE_TEST_SUITE_P(Profiles, H265ProfileTest,
                         ::testing::Values(ProfileCase{1, (1u << 30) | (1u << 29)}, ProfileCase{2, 1u << 29}),
                         [](const auto& i) { return "profile" + std::to_string(i.param.profile); });

VencH265Param mode1_param(int gop) {
  VencH265Param p{};
  p.idr_period = 64;
  p.nProfile = 1;
  p.nLevel = 186;
  p.nQPMax = 45;
  p.nQPMin = 10;
  p.nFramerate = 30;
  p.nSrcFramerate = 30;
  p.nBitrate = 4000000;
  p.nGopSize = gop;
  p.nInitQp = 26;
  p.sRef.bValid = 1;
  p.sRef.eGopMode = 1;
  return p;
}

// The slice header bits after the NAL header up to the RPS index, as read
// from the syntax: first_slice_segment_in_pic_flag, slice_pic_parameter_
// set_id, slice_type, POC lsb, short_term_ref_pic_set_sps_flag, index.
struct SliceStart {
  int first, pps, type, poc, sps_flag, idx;
};

// Fits slices of non-IDR pictures only: an IDR slice has an extra flag after the first bit and
// carries no POC or RPS fields. `data` must begin with the four-byte start code, which is cut off
// here, and `len` must be at least 4 or the subtraction wraps. Each read moves the reader on, so
// the order of the statements is the order of the syntax.
SliceStart read_slice_start(const uint8_t* data, int len, int idx_bits) {
  std::string nal(reinterpret_cast<const char*>(data) + 4, static_cast<size_t>(len - 4));
  h265test::BitReader r(h265test::rbsp_of(nal));
  SliceStart s{};
  s.first = static_cast<int>(r.u(1));
  s.pps = static_cast<int>(r.ue());
  s.type = static_cast<int>(r.ue());
  s.poc = static_cast<int>(r.u(8));
  s.sps_flag = static_cast<int>(r.u(1));
  s.idx = static_cast<int>(r.u(idx_bits));
  return s;
}

struct GopCase {
  int gop;
  // Ceil(log2(gop + 1)), since the SPS holds one set more than the GOP has positions. GOP 16 gives
  // 17 sets and 5 bits, GOP 15 gives 16 sets and 4 bits, GOP 1 gives 2 sets and 1 bit. A wrong
  // width would shift every later field of the slice header.
  int idx_bits;
};

class H265RpsCountTest : public H265HeaderTest, public ::testing::WithParamInterface<GopCase> {};

TEST_P(H265RpsCountTest, SpsSetsAndSliceIndexWidth) {
  const GopCase& c = GetParam();
  Device d;
  VencH265Param p = mode1_param(c.gop);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(1280, 720), 0) << all_lines();
  std::string h = d.headers();
  auto nals = h265test::nal_units(h);
  ASSERT_EQ(nals.size(), 3u);
  h265test::SpsFields f = h265test::read_sps(nals[1]);
  EXPECT_EQ(f.num_sets, c.gop + 1);
  ASSERT_EQ(static_cast<int>(f.set_sizes.size()), c.gop + 1);
  for (int i = 0; i < c.gop; ++i) EXPECT_EQ(f.set_sizes[static_cast<size_t>(i)], 1) << "set " << i;
  EXPECT_EQ(f.set_sizes.back(), 0);  // the IDR entry
  EXPECT_EQ(f.long_term, 0);
  EXPECT_EQ(f.tmvp, 1);
  auto t = h265test::trace_hevc(root_, h);
  EXPECT_EQ(traced(t, "num_short_term_ref_pic_sets"), c.gop + 1);

  // A P frame names its set by its GOP position.
  h265_ctx* ctx = d.ctx();
  // Position 3 where the GOP is long enough, else its last one: GOP 1 gives position 0. The state
  // set below stands in for an encoded frame, and POC pos + 1 is expected because the IDR picture
  // has POC 0.
  const int pos = std::min(3, c.gop - 1);
  ctx->cur.position = pos;
  ctx->cur.type = 1;
  ctx->cur.poc = ctx->gop[pos].poc;
  ctx->frame_qp = 30;
  int len = h265BuildSliceHeader(ctx);
  // Four start code bytes and two NAL header bytes come first, so a longer result is needed before
  // slice fields can be read.
  ASSERT_GT(len, 6);
  // The explicit length keeps the zero bytes, at which a plain C string would end. 0x02 is NAL
  // type 1 shifted left by one, and 0x01 is layer 0 with temporal id plus one.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx->slice_header_data), 6), std::string("\0\0\0\1\x02\x01", 6));
  SliceStart s = read_slice_start(ctx->slice_header_data, len, c.idx_bits);
  EXPECT_EQ(s.first, 1);
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(s.poc, pos + 1);
  EXPECT_EQ(s.sps_flag, 1);
  EXPECT_EQ(s.idx, pos);
}

INSTANTIATE_TEST_SUITE_P(Gops, H265RpsCountTest, ::testing::Values(GopCase{16, 5}, GopCase{15, 4}, GopCase{1, 1}),
                         [](const auto& i) { return "gop" + std::to_string(i.param.gop); });

TEST_F(H265HeaderTest, SaoOffLeavesNoSliceSaoFlags) {
  Device d(0x21010);
  uint16_t off[2] = {0, 0};
  ASSERT_EQ(d.set(VENC_IndexParamH265Sao, off), 0);
  VencH265Param p = mode1_param(16);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(640, 480), 0) << all_lines();
  auto nals = h265test::nal_units(d.headers());
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(h265test::read_sps(nals[1]).sao, 0);

  // IDR slice, QP 26: first_slice 1, no_output_of_prior_pics 0, pps id ue(0)
  // = 1, slice_type ue(2) = 011, slice_qp_delta se(0) = 1,
  // slice_loop_filter_across_slices 1, then byte alignment 1 + zeros:
  // 1 0 1 011 1 1 | 1 0000000 -> 0xAF 0x80.
  h265_ctx* ctx = d.ctx();
  // Position gop_size lies one past the last P position, where the IDR entry stands. The frame QP
  // equals the initial QP of 26, so the delta is the single bit 1; QP 27 would code 010 and change
  // the bytes checked below.
  ctx->cur = {ctx->gop_size, 18, 0, 26};
  ctx->frame_qp = 26;
  int len = h265BuildSliceHeader(ctx);
  ASSERT_EQ(len, 8);
  EXPECT_EQ(ctx->slice_header_data[4], 19 << 1);
  EXPECT_EQ(ctx->slice_header_data[6], 0xAF);
  // This byte shows that the SAO flags are absent. With both present and set, the bits would be 1
  // 0 1 011 1 1 | 1 1 1 00000, that is 0xAF 0xE0, with the same length.
  EXPECT_EQ(ctx->slice_header_data[7], 0x80);
}

TEST_F(H265HeaderTest, OldEngineKeepsSaoOn) {
  Device d(0x20010);
  uint16_t off[2] = {0, 0};
  // The call reports success although the setting is dropped, so the log line and the SPS flag are
  // what reveal it.
  EXPECT_EQ(d.set(VENC_IndexParamH265Sao, off), 0);
  EXPECT_TRUE(logged("not support H265Sao setting")) << all_lines();
  ASSERT_EQ(d.init(640, 480), 0) << all_lines();
  auto nals = h265test::nal_units(d.headers());
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(h265test::read_sps(nals[1]).sao, 1);
}

TEST_F(H265HeaderTest, LongTermModeWritesItsPictureInTheSliceHeader) {
  Device d(0x21010);  // GOP mode 3 by default
  ASSERT_EQ(d.init(640, 480), 0) << all_lines();
  h265_ctx* ctx = d.ctx();
  ASSERT_EQ(ctx->eGopMode, 3);
  auto nals = h265test::nal_units(d.headers());
  h265test::SpsFields f = h265test::read_sps(nals[1]);
  EXPECT_EQ(f.long_term, 1);
  auto t = h265test::trace_hevc(root_, d.headers());
  EXPECT_EQ(traced(t, "long_term_ref_pics_present_flag"), 1);
  // With no candidates listed in the SPS, a slice that uses a long-term picture has to give that
  // picture's POC itself.
  EXPECT_EQ(traced(t, "num_long_term_ref_pics_sps"), 0);
  // Position 0 has no long-term picture; position 2 (POC 3) references POC 0.
  EXPECT_EQ(ctx->gop[0].lt_flag, 0);
  EXPECT_EQ(ctx->gop[2].lt_flag, 1);
  EXPECT_EQ(ctx->gop[2].lt_poc, 0);
  EXPECT_EQ(ctx->gop[1].lt_poc, 0);
}

TEST_F(H265HeaderTest, EmulationPreventionInsertsThreeBeforeLowBytes) {
  uint8_t buf[32];
  H265BitWriter bw;
  h265BwInit(&bw, buf, sizeof buf);
  // With escaping on, the start code would become 0 0 3 0 1 and no longer be found.
  h265PutBits(&bw, false, 1, 32);  // start code, written raw
  h265PutBits(&bw, true, 0x0000, 16);
  h265PutBits(&bw, true, 0x01, 8);
  h265PutBits(&bw, true, 0x0000, 16);
  h265PutBits(&bw, true, 0x04, 8);  // 4 needs no escape
  h265PutBits(&bw, true, 0x0000, 16);
  h265PutBits(&bw, true, 0x00, 8);
  const uint8_t want[] = {0, 0, 0, 1, 0, 0, 3, 1, 0, 0, 4, 0, 0, 3, 0};
  // The count includes inserted bytes: 4 raw, 9 payload and 2 escapes make 15.
  ASSERT_EQ(bw.bytes, static_cast<int>(sizeof want));
  EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
}

TEST_F(H265HeaderTest, BitWriterStopsAtItsEnd) {
  uint8_t buf[4];
  H265BitWriter bw;
  h265BwInit(&bw, buf, sizeof buf);
  // Ten bytes are offered to a four-byte buffer. The count must stay at 4 and the overflow flag
  // must remain set after the further calls.
  for (int i = 0; i < 10; ++i) h265PutBits(&bw, true, 0xFF, 8);
  EXPECT_EQ(bw.bytes, 4);
  EXPECT_TRUE(bw.overflow);
}

TEST_F(H265HeaderTest, ExpGolombCodes) {
  uint8_t buf[8];
  H265BitWriter bw;
  h265BwInit(&bw, buf, sizeof buf);
  h265PutUe(&bw, 0);   // 1
  h265PutUe(&bw, 3);   // 00100
  h265PutSe(&bw, -2);  // ue(4) = 00101
  h265PutSe(&bw, 1);   // ue(1) = 010
  // The codes take 1 + 5 + 5 + 3 = 14 bits. The stop bit makes 15 and one zero fills the second
  // byte, so the reader below gets whole bytes.
  h265TrailingBits(&bw);
  // 1 00100 00101 010 1 -> 1001 0000 1010 1010 ... then zeros
  h265test::BitReader r(std::vector<uint8_t>(buf, buf + bw.bytes));
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 3u);
  EXPECT_EQ(r.se(), -2);
  EXPECT_EQ(r.se(), 1);
  EXPECT_EQ(r.u(1), 1u);
  EXPECT_EQ(bw.bytes, 2);
}

}  // namespace
