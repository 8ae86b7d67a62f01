// GOP tables, the parameter index and the set-up checks of the H.265
// device, driven on the device's context without coding pictures.
#include <string>
#include <vector>

#include "h265_test_support.h"

namespace {

using h265test::Device;

class H265GopTest : public VencTest {};

// Setting bValid goes with supplying a reference mode in eGopMode. The frame rate is fixed at 30,
// so a case varies only mode, GOP size, IDR period and bit rate. nMode4Period is left to the
// caller.
VencH265Param param_of(int mode, int gop, int idr, int bitrate = 4000000) {
  VencH265Param p = h265test::default_param(bitrate, 30, gop, idr);
  p.sRef.bValid = 1;
  p.sRef.eGopMode = mode;
  return p;
}

// One frame's slot in the GOP table, with the type and picture order count (POC) read from that
// slot.
struct Step {
  int pos, type, poc;
};

// The positions the next `n` frames take (no pictures are coded).
std::vector<Step> walk(h265_ctx* ctx, int n) {
  // The entry is recorded before the advance, so element 0 is the frame due right after init and
  // element f is frame f. The context is left standing on frame n, which lets a caller inspect
  // that entry next.
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) {
    const VencH265GopEntry& e = ctx->gop[ctx->gop_pos];
    // An IDR restarts the count, so its POC is reported as 0 whatever the entry holds. A check on
    // the POC of an IDR step would therefore prove nothing about the table.
    out.push_back({ctx->gop_pos, e.frame_type, e.frame_type == 18 ? 0 : e.poc});
    h265AdvanceGop(ctx);
  }
  return out;
}

TEST_F(H265GopTest, ModeOneSequence) {
  Device d;
  VencH265Param p = param_of(1, 16, 256);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(640, 360), 0) << all_lines();
  h265_ctx* ctx = d.ctx();
  // With a GOP of 16 the repeating pictures fill slots 0 to 15, and slot 16, one past them, holds
  // the IDR entry that coding starts from.
  ASSERT_EQ(ctx->gop_pos, 16);
  for (int i = 0; i < 16; ++i) {
    const VencH265GopEntry& e = ctx->gop[i];
    // Every position references the picture before it.
    int used = 0;
    // Only the first num_pairs pairs count. A pair may be listed with another use value, so the
    // loop counts those with use 1 instead of expecting a single pair.
    for (int k = 0; k < e.num_pairs; ++k) {
      if (e.pairs[k].use == 1) {
        EXPECT_EQ(e.pairs[k].delta_poc, -1);
        ++used;
      }
    }
    EXPECT_EQ(used, 1) << i;
  }
  // Thirty-four steps cover the IDR, two full cycles and one frame more.
  auto s = walk(ctx, 34);
  EXPECT_EQ(s[0].type, 18);
  EXPECT_EQ(s[0].pos, 16);
  for (int f = 1; f <= 16; ++f) {
    EXPECT_EQ(s[static_cast<size_t>(f)].type, 1);
    EXPECT_EQ(s[static_cast<size_t>(f)].pos, f - 1);
    EXPECT_EQ(s[static_cast<size_t>(f)].poc, f);
  }
  // Positions wrap but POCs do not: frame 17 is back at slot 0 with POC 17, where frame 1 had POC
  // 1. Since walk reads the POC from the entry, advancing must also move the stored values on.
  for (int f = 17; f <= 32; ++f) {
    EXPECT_EQ(s[static_cast<size_t>(f)].pos, f - 17);
    EXPECT_EQ(s[static_cast<size_t>(f)].poc, f) << "second cycle POCs 17..32";
  }
}

TEST_F(H265GopTest, IntraPeriodMakesAnIFrameWithoutReferences) {
  Device d;
  VencH265Param p = param_of(1, 16, 256);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  // The IDR period stays at 256, so the change expected at frame 32 can come only from this
  // shorter intra period.
  int intra = 32;
  ASSERT_EQ(d.set(VENC_IndexParamH265IntraPeriod, &intra), 0);
  ASSERT_EQ(d.init(640, 360), 0);
  h265_ctx* ctx = d.ctx();
  auto s = walk(ctx, 32);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].type, 1) << i;
  const VencH265GopEntry& e = ctx->gop[ctx->gop_pos];
  EXPECT_EQ(e.frame_type, 2);
  EXPECT_EQ(e.num_ref_pics, 0);
  EXPECT_EQ(e.inter_rps_pred, 0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(e.pairs[k].use, 0);
}

TEST_F(H265GopTest, IdrPeriodStartsAnIdr) {
  Device d;
  VencH265Param p = param_of(1, 16, 256);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(640, 360), 0);
  // Index 0 is the first IDR and index 256 the next. Index 257 is needed as well, because only a
  // following P frame shows that the stored POCs restarted at 1.
  auto s = walk(d.ctx(), 258);
  EXPECT_EQ(s[0].type, 18);
  for (size_t i = 1; i < 256; ++i) ASSERT_NE(s[i].type, 18) << i;
  EXPECT_EQ(s[256].type, 18) << "the 257th frame";
  EXPECT_EQ(s[257].poc, 1);
}

// Expected content of one table slot. The pairs are given as delta_poc and use, and lt_poc is
// compared only when lt_flag is set, so the 0 in other rows is a filler.
struct LtCase {
  const char* name;
  int mode, period, pos;
  int lt_flag, lt_poc;
  std::vector<std::pair<int, int>> pairs;
};

class H265GopModeTest : public H265GopTest, public ::testing::WithParamInterface<LtCase> {};

TEST_P(H265GopModeTest, BuiltInEntries) {
  const LtCase& c = GetParam();
  Device d;
  VencH265Param p = param_of(c.mode, 16, 256);
  p.sRef.nMode4Period = c.period;
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(640, 360), 0) << all_lines();
  const VencH265GopEntry& e = d.ctx()->gop[c.pos];
  EXPECT_EQ(e.frame_type, 1);
  EXPECT_EQ(e.lt_flag, c.lt_flag);
  if (c.lt_flag) {
    EXPECT_EQ(e.lt_poc, c.lt_poc);
  }
  // This must stop the test on a mismatch, because the loop below indexes both lists by the same
  // k. The order of the pairs is checked too, not just their presence.
  ASSERT_EQ(e.num_pairs, static_cast<int>(c.pairs.size()));
  for (size_t k = 0; k < c.pairs.size(); ++k) {
    EXPECT_EQ(e.pairs[k].delta_poc, c.pairs[k].first) << k;
    EXPECT_EQ(e.pairs[k].use, c.pairs[k].second) << k;
  }
  const VencH265GopEntry& idr = d.ctx()->gop[16];
  EXPECT_EQ(idr.frame_type, 18);
}

// In the rows with lt_flag 1, the pair with use 4 points at lt_poc if slot p has POC p + 1, as in
// mode 1. For mode4_k0, slot 2 is POC 3, and 3 - 2 gives lt_poc 1; for mode5_last, slot 15 is POC
// 16, and 16 - 16 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, H265GopModeTest,
    ::testing::Values(LtCase{"mode3_first", 3, 0, 0, 0, 0, {{-2, 0}, {-16, 0}, {-1, 1}}},
                      LtCase{"mode3_second", 3, 0, 1, 1, 0, {{-2, 4}, {-1, 1}}},
                      LtCase{"mode3_third", 3, 0, 2, 1, 0, {{-2, 0}, {-3, 4}, {-1, 1}}},
                      LtCase{"mode4_k0", 4, 0, 2, 1, 1, {{-2, 4}, {-3, 0}, {-1, 1}}},
                      LtCase{"mode4_k4_first", 4, 4, 0, 0, 0, {{-2, 0}, {-5, 0}, {-1, 1}}},
                      LtCase{"mode5_last", 5, 0, 15, 1, 0, {{-2, 0}, {-16, 4}, {-1, 0}}},
                      LtCase{"mode6_first", 6, 0, 0, 0, 0, {{-16, 0}, {-1, 1}}}),
    [](const auto& i) { return std::string(i.param.name); });

// A GOP budget of 2^31 bits or more (here 30 Mbit/s at one picture a
// second over an 80-picture window) is logged and clamped to the largest
// 32-bit value; the positions' targets stay positive.
TEST_F(H265GopTest, GopBudgetOfTwoToTheThirtyOneIsClamped) {
  Device d;
  // At one picture a second each picture is worth 30000000 bits, so 80 of them make 2400000000,
  // above 2147483647. Wrapped into a signed 32-bit value that would be -1894967296, which is why
  // the targets are checked for sign below.
  VencH265Param p = h265test::default_param(30000000, 1, 16, 256);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(640, 360), 0) << all_lines();
  h265_ctx* ctx = d.ctx();
  // No picture is coded here, so the fields that the rate control reads are filled in by hand
  // before it is called.
  ctx->cur.type = 1;  // a P position of a 256-frame GOP: the budget spans the window
  ctx->rc.R = 256;
  H265InitRcGop(ctx);  // starts the rate-control state
  H265InitRcGop(ctx);
  EXPECT_EQ(ctx->rc.budget, 2147483647);
  EXPECT_NE(all_lines().find("maybe wrong"), std::string::npos);
  for (int64_t t : ctx->rc.target) EXPECT_GE(t, 0);
}

TEST_F(H265GopTest, ModeWithoutStructureFallsBackToModeOne) {
  Device d;
  // Mode 2 is accepted by both set and init; the fallback shows only in the log and in eGopMode,
  // which is rewritten to 1.
  VencH265Param p = param_of(2, 16, 256);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(640, 360), 0) << all_lines();
  EXPECT_TRUE(logged("has no built-in structure")) << all_lines();
  h265_ctx* ctx = d.ctx();
  EXPECT_EQ(ctx->eGopMode, 1);
  EXPECT_EQ(ctx->gop[16].frame_type, 18);
  EXPECT_EQ(ctx->gop[ctx->gop_pos].frame_type, 18);
  EXPECT_EQ(ctx->gop[0].frame_type, 1);
}

TEST_F(H265GopTest, GivenStructureOutOfRangeUsesTheBuiltIn) {
  Device d;
  VencH265GopStruct g{};
  // A rejected structure is reported in the log alone, while set still returns 0. No init is made,
  // so the table must already be usable and standing on an IDR entry at this point.
  g.gop_size = 64;
  EXPECT_EQ(d.set(VENC_IndexParamH265Gop, &g), 0);
  EXPECT_TRUE(logged("gop_size is wrong"));
  EXPECT_EQ(d.ctx()->gop[d.ctx()->gop_pos].frame_type, 18);
}

// --- Parameter index --------------------------------------------------------

class H265ParamTest : public VencTest {};

TEST_F(H265ParamTest, ProductCaseFollowsTheBitRate) {
  // 3145728 is 3 * 1024 * 1024 and the limit is inclusive: at that rate the requested quality 3 is
  // replaced by 10, and one bit a second more keeps it at 3. A new device for each rate stops the
  // first result from leaking into the second.
  for (int rate : {3145728, 3145729}) {
    Device d;
    VencH265Param p = param_of(1, 16, 64, rate);
    p.sRc.eRcMode = 1;
    p.sRc.nQuality = 3;
    ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
    EXPECT_EQ(d.ctx()->is_ipc_case, rate == 3145728 ? 1 : 0) << rate;
    EXPECT_EQ(d.ctx()->quality, rate == 3145728 ? 10 : 3) << rate;
  }
}

TEST_F(H265ParamTest, GopAndIdrLimits) {
  Device d;
  // Oversized values are clamped, not refused: GOP 100 becomes 63 and the IDR period 300 becomes
  // 256. The intra period takes the same 300 unclamped.
  VencH265Param p = param_of(1, 100, 300);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  EXPECT_EQ(d.ctx()->gop_size, 63);
  EXPECT_EQ(d.ctx()->intra_period, 300);
  EXPECT_EQ(d.ctx()->idr_period, 256);
}

TEST_F(H265ParamTest, AvbrQuality) {
  struct C {
    int quality, base, init;
  };
  // From 1 upwards a higher quality gives a lower base QP (44, 17, 14 for 1, 12, 13), while 0
  // stands apart with 26. The initial QP is the base plus 4, as in 17 to 21, except for quality 1,
  // where both are 44.
  for (C c : {C{0, 26, 30}, C{12, 17, 21}, C{13, 14, 18}, C{1, 44, 44}}) {
    Device d;
    VencH265Param p = param_of(1, 16, 64);
    p.sRc.eRcMode = 2;
    p.sRc.nQuality = c.quality;
    ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
    EXPECT_EQ(d.ctx()->avbr_base_qp, c.base) << c.quality;
    EXPECT_EQ(d.ctx()->init_qp, c.init) << c.quality;
    EXPECT_EQ(d.ctx()->super_mode, 2);
  }
}

TEST_F(H265ParamTest, RefusedValuesKeepTheContext) {
  Device d;
  // Each pair has one acceptable half, 200 here and 60 in the next. Both calls return -1, and the
  // context is then expected to hold exactly those two halves.
  int bright[2] = {128, 200};
  EXPECT_EQ(d.set(VENC_IndexParamBrightness, bright), -1);
  int bright2[2] = {60, 127};
  EXPECT_EQ(d.set(VENC_IndexParamBrightness, bright2), -1);
  EXPECT_EQ(d.ctx()->dark_th, 60);
  EXPECT_EQ(d.ctx()->bright_th, 200);
  int v = 256;  // equal to idr_period
  EXPECT_EQ(d.set(VENC_IndexParamVirtualIFrame, &v), 0);
  EXPECT_EQ(d.ctx()->virtual_i_period, 0);
  // Cleared by hand first, so that the 1 read afterwards must come from the call.
  d.ctx()->intra_in_p_flag = 0;
  uint8_t zero = 0;
  EXPECT_EQ(d.set(VENC_IndexParamPFrameIntraEn, &zero), 0);
  EXPECT_EQ(d.ctx()->intra_in_p_flag, 1);
  // A return of -1 does not mean that nothing was stored: proc_channel is expected to read 17
  // after this call.
  int channel = 17;
  EXPECT_EQ(d.set(VENC_IndexParamChannelNum, &channel), -1);
  EXPECT_EQ(d.ctx()->proc_channel, 17u);
}

TEST_F(H265ParamTest, RegionRecordWithBadIndexStillSetsTheSwitch) {
  Device d;
  VencRoiRegion r{};
  r.bEnable = 1;
  // The bad index is only logged and set returns 0. The global switch still follows bEnable, while
  // no region is enabled.
  r.index = 8;
  EXPECT_EQ(d.set(VENC_IndexParamROIConfig, &r), 0);
  EXPECT_TRUE(logged("set roi error index: 8"));
  EXPECT_EQ(d.ctx()->roi_flag, 1);
  for (const VencRoiRegion& x : d.ctx()->roi) EXPECT_EQ(x.bEnable, 0);
}

TEST_F(H265ParamTest, OverlayNeedsANewerEngine) {
  Device old_engine(0x20010);
  // The record is empty, so the engine version alone causes this refusal. The second device has a
  // newer engine, and there it is the block count of 65 that is refused.
  VencOverlayInfo info{};
  EXPECT_EQ(old_engine.set(VENC_IndexParamSetOverlay, &info), -1);
  EXPECT_TRUE(logged("the current encoder version do not support overlay"));
  Device d(0x21010);
  info.blk_num = 65;
  EXPECT_EQ(d.set(VENC_IndexParamSetOverlay, &info), -1);
}

TEST_F(H265ParamTest, UnknownIndexesAreRefused) {
  Device d;
  int v = 0;
  EXPECT_EQ(d.set(VENC_IndexParamIfilter, &v), -1);
  EXPECT_TRUE(logged("h265 do not support this 3 indexType")) << all_lines();
  EXPECT_EQ(d.get(VENC_IndexParamBitrate, &v), -1);
  EXPECT_TRUE(logged("h265 do not support this 0 indexType"));
  EXPECT_EQ(d.set(VENC_IndexParamDropOverflowFrame, nullptr), -1);
}

TEST_F(H265ParamTest, HeaderIsHandedOut) {
  Device d;
  ASSERT_EQ(d.init(640, 360), 0);
  VencHeaderData h{};
  ASSERT_EQ(d.get(VENC_IndexParamH265Header, &h), 0);
  // The header is available after init, before any picture is coded. The length has to be asserted
  // first because five bytes are read from the buffer next.
  ASSERT_GT(h.nLength, 20u);
  // The explicit length 5 is needed since the literal starts with zero bytes, which would
  // otherwise end the string at once. Expected are a four-byte start code and 0x40, the first byte
  // of an H.265 VPS unit.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.pBuffer), 5), std::string("\0\0\0\1\x40", 5));
}

// --- Open and init ------------------------------------------------------------

class H265SetupTest : public VencTest {};

TEST_F(H265SetupTest, OpenChecksTheEngine) {
  // A refused engine leaves a device object that reports itself as not opened. The temporary is
  // gone after this statement, but its log line can still be checked.
  EXPECT_FALSE(Device(0x20011).opened());
  EXPECT_TRUE(logged("the driver do not support the ic 20011"));
  Device old_engine(0x20010);
  ASSERT_TRUE(old_engine.opened());
  // The default GOP mode depends on the engine and is in place right after opening, before any
  // parameter is set: 1 on 0x20010 and 3 on 0x21110.
  EXPECT_EQ(old_engine.ctx()->eGopMode, 1);
  Device d(0x21110);
  EXPECT_EQ(d.ctx()->eGopMode, 3);
}

// Input and output sizes are separate because the device can scale. A result of 0 is success and 3
// is the refusal expected from init.
struct InitCase {
  const char* name;
  uint32_t ic, in_w, in_h, out_w, out_h;
  int format;
  int result;
};

class H265InitTest : public H265SetupTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(H265InitTest, Result) {
  const InitCase& c = GetParam();
  Device d(c.ic);
  // Opening must succeed first, so that a failure is known to come from the size or format checks
  // in init and not from the engine check.
  ASSERT_TRUE(d.opened());
  EXPECT_EQ(d.init(c.in_w, c.in_h, c.out_w, c.out_h, c.format), c.result) << all_lines();
}

// The lower bounds are exclusive: width 80 and height 32 fail, while 81x33 passes, odd numbers
// included. The upper bound is inclusive at 4096. Scaling up by exactly 8 (160 to 1280) passes and
// 1296 / 160 = 8.1 fails; scaling down to a quarter passes. Format 19 depends on the engine,
// failing on 0x21010 and passing on 0x21110.
INSTANTIATE_TEST_SUITE_P(
    Sizes, H265InitTest,
    ::testing::Values(InitCase{"width80", 0x21010, 80, 64, 80, 64, 0, 3},
                      InitCase{"height32", 0x21010, 128, 32, 128, 32, 0, 3},
                      InitCase{"w81h33", 0x21010, 81, 33, 81, 33, 0, 0},
                      InitCase{"max4096", 0x21010, 4096, 4096, 4096, 4096, 0, 0},
                      InitCase{"w4097", 0x21010, 4097, 480, 4097, 480, 0, 3},
                      InitCase{"scale8", 0x21010, 160, 96, 1280, 768, 0, 0},
                      InitCase{"scale_quarter", 0x21010, 1280, 768, 320, 192, 0, 0},
                      InitCase{"scale8_1", 0x21010, 160, 96, 1296, 768, 0, 3},
                      InitCase{"afbc_old", 0x20010, 640, 480, 640, 480, 18, 3},
                      InitCase{"lbc_21010", 0x21010, 640, 480, 640, 480, 19, 3},
                      InitCase{"lbc_21110", 0x21110, 640, 480, 640, 480, 19, 0},
                      InitCase{"format20", 0x21210, 640, 480, 640, 480, 20, 3}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
