// The context's frame-rate limits, its 3A and debug snapshots, the mesh
// shading set-up from the OTP, the table dump and the memory-card override
// of the tuning.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "../../support/sim_root.h"
#include "isp_ctx.h"
#include "isp_stats.h"
#include "isp_tuning.h"

namespace {

// These tests write known marks into a context or its flat tuning area, call one context or tuning
// function, and read the result back at fixed offsets, so a changed layout shows up as a failed
// byte. The context tests go through Ctx, which sets up and releases the entities around the test
// body. The dump and override tests work on the tuning area alone and keep their card files under
// SimRoot. Word n of the area is byte 4n, and the shading tables start at byte 6332 for both the
// dump and the override.
const isp_ctx_hooks kNoHooks = {};

// A context with its entities and load buffer, torn down again.
struct Ctx {
  std::unique_ptr<isp_ctx_t> c{new isp_ctx_t()};
  Ctx() {
    // EXPECT is used because a fatal ASSERT returns from its function, which a constructor does
    // not allow; a failed set-up is therefore reported but does not stop the test.
    EXPECT_EQ(isp_ctx_algo_init(c.get(), &kNoHooks), 0);
  }
  ~Ctx() {
    // The destructor body runs before the member c is destroyed, so the entities are released
    // while the context still exists. The tests allocate otp with calloc, hence free; a null
    // pointer is harmless, and otp_awb points into the same block and must not be freed
    // separately.
    isp_ctx_algo_exit(c.get());
    std::free(c->otp);
  }
  isp_ctx_t* operator->() { return c.get(); }
  isp_ctx_t* get() { return c.get(); }
};

// Copying bytes avoids alignment and aliasing trouble in the byte array. The index is not checked,
// so callers must keep 4n + 4 within the area.
void set_word(isp_ctx_t* ctx, size_t n, uint32_t v) { std::memcpy(ctx->cfg_area + 4 * n, &v, 4); }

}  // namespace

TEST(ContextFrameRate, RaisesTheTableLimitsButNeverLowersThem) {
  Ctx ctx;
  // This points at the entity's own tables, so rows written here are what isp_ctx_set_fps changes,
  // and its effect is read back through the same pointer.
  ae_tbl* t = ae_working_tbls(ctx->ae.entity);
  ASSERT_NE(t, nullptr);
  t[0].length = 2;
  t[0].rows[0] = {8000, 30, 256, 256, 266, 266};
  t[0].rows[1] = {30, 30, 256, 6000, 266, 266};
  t[1].length = 1;
  t[1].rows[0] = {50, 20, 256, 512, 200, 200};
  t[1].rows[1] = {5, 5, 1, 1, 1, 1};  // beyond `length`: not in use
  t[2].length = 0;
  t[2].rows[0] = {5, 5, 1, 1, 1, 1};
  struct Step {
    int fps;
    int32_t t0r0[2], t0r1[2], t1r0[2];
  } steps[] = {
      {25, {8000, 30}, {30, 30}, {50, 25}},
      {60, {8000, 60}, {60, 60}, {60, 60}},
      {15, {8000, 60}, {60, 60}, {60, 60}},  // a slower rate keeps the limits
  };
  for (const Step& s : steps) {
    ASSERT_EQ(isp_ctx_set_fps(ctx.get(), s.fps), 0);
    EXPECT_EQ(t[0].rows[0].min_exp, s.t0r0[0]) << s.fps;
    EXPECT_EQ(t[0].rows[0].max_exp, s.t0r0[1]) << s.fps;
    EXPECT_EQ(t[0].rows[1].min_exp, s.t0r1[0]) << s.fps;
    EXPECT_EQ(t[0].rows[1].max_exp, s.t0r1[1]) << s.fps;
    EXPECT_EQ(t[1].rows[0].min_exp, s.t1r0[0]) << s.fps;
    EXPECT_EQ(t[1].rows[0].max_exp, s.t1r0[1]) << s.fps;
    // Gains, f-numbers and rows out of use stay as they were.
    EXPECT_EQ(t[0].rows[1].max_gain, 6000);
    EXPECT_EQ(t[1].rows[0].min_fno, 200);
    EXPECT_EQ(t[1].rows[1].max_exp, 5);
    EXPECT_EQ(t[2].rows[0].max_exp, 5);
  }
}

TEST(ContextSnapshots, ThreeAPartsInOrderAndTheMissingAfRecordUntouched) {
  Ctx ctx;
  auto* st = reinterpret_cast<isp_stats_block*>(ctx->stats_block);
  ctx->ae.result.EXP_LINES = 0x1234;
  std::memset(ctx->ae.param, 0x11, 4976);
  st->ae.lum[0] = 0xA1;
  ctx->awb.result.wb_gain[0] = 300;
  ctx->awb.result.color_temp = 5000;
  std::memset(ctx->awb.param, 0x22, 4824);
  st->awb.cnt[1023] = 0xB2;
  ctx->af.result[0] = 0x33;
  st->af.zero[1][383] = 0xC3;
  // The 0xEE fill differs from the marks set above, which lets a byte that was never written be
  // told from one that was copied.
  std::vector<uint8_t> buf(ISP_3A_SNAPSHOT_SIZE, 0xEE);
  ASSERT_EQ(isp_ctx_get_3a_snapshot(ctx.get(), buf.data()), 0);
  auto word = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, buf.data() + off, 4);
    return v;
  };
  // The AE part is the result in 448 bytes, 4976 bytes of parameters and then the statistics,
  // which therefore start at 448 + 4976 = 5424.
  EXPECT_EQ(word(offsetof(ae_result_t, EXP_LINES)), 0x1234u);
  EXPECT_EQ(buf[448], 0x11);
  EXPECT_EQ(buf[448 + 4975], 0x11);
  EXPECT_EQ(word(5424 + offsetof(isp_ae_stats_s, lum)), 0xA1u);
  // The AE statistics take 7172 bytes, so the AWB part starts at 12596: 12 bytes of result with
  // the colour temperature at byte 8, then 4824 of parameters, then the statistics.
  const size_t awb = 5424 + 7172;
  EXPECT_EQ(buf[awb] | buf[awb + 1] << 8, 300);
  EXPECT_EQ(word(awb + 8), 5000u);
  EXPECT_EQ(buf[awb + 12], 0x22);
  EXPECT_EQ(word(awb + 12 + 4824 + offsetof(isp_awb_stats_s, cnt) + 4 * 1023), 0xB2u);
  // After 32768 bytes of AWB statistics come 24 bytes of AF result and a gap of 484 bytes for the
  // AF parameters. The gap keeps its place even when nothing is copied, so the AF statistics
  // behind it do not move.
  const size_t af = awb + 12 + 4824 + 32768;
  EXPECT_EQ(buf[af], 0x33);
  for (size_t i = 0; i < 484; ++i) ASSERT_EQ(buf[af + 24 + i], 0xEE) << "no AF entity, nothing copied";
  EXPECT_EQ(word(ISP_3A_SNAPSHOT_SIZE - 8), 0xC3u);
  EXPECT_EQ(isp_ctx_get_3a_snapshot(ctx.get(), nullptr), -1);
}

TEST(ContextSnapshots, DebugSnapshotCarriesModuleConfigAndOtp) {
  Ctx ctx;
  ctx->iso.input = 7;
  ctx->iso.result[0] = 7;
  std::memset(ctx->iso.param, 0x44, 112);
  ctx->module_cfg.module_enable = 0x40000001u;
  std::vector<uint8_t> buf(ISP_DEBUG_SNAPSHOT_SIZE, 0xEE);
  ASSERT_EQ(isp_ctx_get_debug_snapshot(ctx.get(), buf.data()), 0);
  // The parts are 8 bytes of ISO input and result, 112 of ISO parameters, the module configuration
  // from byte 120, and a 4-byte OTP status just before the OTP values.
  const size_t otp = 8 + 112 + sizeof(isp_module_cfg) + 4;
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[8], 0x44);
  EXPECT_EQ(std::memcmp(buf.data() + 120, &ctx->module_cfg, sizeof(isp_module_cfg)), 0);
  EXPECT_EQ(buf[otp], 0xEE);  // no OTP buffer: left as it was
  EXPECT_EQ(buf[ISP_DEBUG_SNAPSHOT_SIZE - 1], 0xEE);

  ctx->otp = static_cast<uint16_t*>(std::calloc(1, ISP_OTP_BYTES));
  ctx->otp_awb = ctx->otp + ISP_OTP_MSC_VALUES;
  ctx->otp_status = 1;
  ctx->otp[0] = 0x0102;
  ctx->otp[767] = 0x0304;
  ctx->otp[ISP_OTP_MSC_VALUES + 7] = 0x0506;
  ASSERT_EQ(isp_ctx_get_debug_snapshot(ctx.get(), buf.data()), 0);
  EXPECT_EQ(buf[otp - 4], 1);
  EXPECT_EQ(buf[otp] | buf[otp + 1] << 8, 0x0102);
  // Value 767 is 16 bits wide and so lies 2 * 767 = 1534 bytes into the OTP part.
  EXPECT_EQ(buf[otp + 1534] | buf[otp + 1535] << 8, 0x0304);
  EXPECT_EQ(buf[ISP_DEBUG_SNAPSHOT_SIZE - 2] | buf[ISP_DEBUG_SNAPSHOT_SIZE - 1] << 8, 0x0506);
}

TEST(MeshShading, GainsFromOtpAgainstTheGoldenModule) {
  Ctx ctx;
  ctx->sensor_info.width = 1920;
  ctx->sensor_info.height = 1080;
  set_word(ctx.get(), 30, 1);  // mesh shading on
  const uint32_t steps_x[11] = {0, 100, 100, 2, 2, 100, 100, 100, 100, 100, 1};
  // The eleven horizontal steps fill words 6196 to 6206 and the eleven vertical ones follow
  // directly from 6207.
  for (size_t i = 0; i < 11; ++i) {
    set_word(ctx.get(), 6196 + i, steps_x[i]);
    set_word(ctx.get(), 6207 + i, 64);
  }
  // Without OTP every gain and flag is 1.
  ctx->otp_status = -1;
  isp_cfg_apply(ctx.get());
  EXPECT_EQ(ctx->msc_otp_gain[0], 1.0f);
  EXPECT_EQ(ctx->msc_otp_gain[1451], 1.0f);
  EXPECT_EQ(ctx->msc_adjust[1000], 1);
  EXPECT_EQ(ctx->msc_const[11], 0.0f);
  // Reciprocal steps: 4096 / first step, then 8192 / (step + next), at most 4095.
  const uint16_t want_x[11] = {4095, 81, 40, 80, 2048, 80, 40, 40, 40, 40, 81};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(ctx->msc_recip[0][i], want_x[i]) << i;
  EXPECT_EQ(ctx->msc_recip[1][0], 64);
  EXPECT_EQ(ctx->msc_recip[1][10], 64);

  ctx->otp = static_cast<uint16_t*>(std::calloc(1, ISP_OTP_BYTES));
  ctx->otp_awb = ctx->otp + ISP_OTP_MSC_VALUES;
  ctx->otp_status = 1;
  ctx->otp[0] = 2039 * 2;  // twice as bright as the golden module's first corner
  ctx->otp[1] = 0;         // a missing reading counts as 1
  // With index 0 these are the corners of a 16 x 16 grid. Their sum, 4078 + 3 * 2000 = 10078, over
  // 7864 gives a ratio of about 1.28, and the points of this grid are flagged; index 256 is
  // already outside it.
  ctx->otp[15] = ctx->otp[240] = ctx->otp[255] = 2000;
  isp_cfg_apply(ctx.get());
  EXPECT_FLOAT_EQ(ctx->msc_otp_gain[0], 2.0f);
  EXPECT_FLOAT_EQ(ctx->msc_otp_gain[1], 1.0f / 1844.0f);
  EXPECT_FLOAT_EQ(ctx->msc_corner_ratio, (4078.0f + 6000.0f) / 7864.0f);
  EXPECT_EQ(ctx->msc_adjust[0], 1);
  EXPECT_EQ(ctx->msc_adjust[255], 1);
  EXPECT_EQ(ctx->msc_adjust[256], 0);
  const float want_const[12] = {5, 5, 0, 10, 11, 11, -5, -5, 0, 0, -6, -8};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ctx->msc_const[i], want_const[i]) << i;

  // Dim corners: ratio below 1, no point flagged.
  ctx->otp[0] = ctx->otp[15] = ctx->otp[240] = ctx->otp[255] = 100;
  isp_cfg_apply(ctx.get());
  EXPECT_LT(ctx->msc_corner_ratio, 1.0f);
  EXPECT_EQ(ctx->msc_adjust[0], 0);
}

TEST(TableDump, WritesEachTableWholeOrStopsAtTheFirstFailure) {
  SimRoot root;
  auto ctx = std::make_unique<isp_ctx_t>();
  // Since 7 is odd, the pattern repeats only after 256 bytes, so a table written from an offset
  // wrong by 1 to 255 bytes fails the comparison.
  for (size_t i = 0; i < ISP_CFG_AREA_SIZE; ++i) ctx->cfg_area[i] = static_cast<uint8_t>(i * 7 + 3);
  std::filesystem::create_directories(root.host("/mnt/sdcard/dump"));
  testing::internal::CaptureStdout();
  ASSERT_EQ(isp_cfg_save_tables(ctx.get(), "/mnt/sdcard/dump"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  struct File {
    const char* name;
    size_t offset, bytes;
  } files[] = {{"gamma_tbl.bin", 59828, 30720}, {"lsc_tbl.bin", 6332, 18432}, {"cem_tbl.bin", 94952, 5888},
               {"pltm_tbl.bin", 106728, 1536}, {"wdr_tbl.bin", 108264, 16384}};
  for (const File& f : files) {
    const std::string data = root.read(std::string("/mnt/sdcard/dump/") + f.name);
    ASSERT_EQ(data.size(), f.bytes) << f.name;
    EXPECT_EQ(std::memcmp(data.data(), ctx->cfg_area + f.offset, f.bytes), 0) << f.name;
    EXPECT_NE(out.find(std::string("[ISP]save isp_ctx to /mnt/sdcard/dump/") + f.name + " success!!!"),
              std::string::npos)
        << out;
  }
  // The LSC file cannot be created (a directory is in its way): the gamma
  // table is written, nothing after it.
  std::filesystem::create_directories(root.host("/mnt/sdcard/bad/lsc_tbl.bin"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(isp_cfg_save_tables(ctx.get(), "/mnt/sdcard/bad"), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ISP_WARN]open /mnt/sdcard/bad/lsc_tbl.bin failed!!!"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(root.host("/mnt/sdcard/bad/gamma_tbl.bin")));
  EXPECT_FALSE(std::filesystem::exists(root.host("/mnt/sdcard/bad/cem_tbl.bin")));
}

namespace {

// The production-line file: word 1 mode, words 2-5 Bayer gains, word 6 the
// calibration colour temperature, words 7-774 the shading gains.
void write_override(const SimRoot& root, uint32_t mode, uint32_t temp) {
  // 775 words are the 7 leading ones plus 768 shading gains; word 0 stays zero. Each gain is
  // distinct, so a shifted copy shows. The file holds them as 32-bit words, whereas the tuning
  // area keeps 16-bit values.
  std::vector<uint32_t> w(775, 0);
  w[1] = mode;
  for (int i = 0; i < 4; ++i) w[2 + i] = 300 + i;
  w[6] = temp;
  for (size_t e = 0; e < 768; ++e) w[7 + e] = 1000 + e;
  root.write("/mnt/sdcard/gc2053_25fps_ini_cdr_0.bin",
             std::string(reinterpret_cast<const char*>(w.data()), w.size() * 4));
}

uint32_t area_word(const std::vector<uint8_t>& a, size_t n) {
  uint32_t v;
  std::memcpy(&v, a.data() + 4 * n, 4);
  return v;
}

}  // namespace

TEST(TuningOverride, CardFileIsMergedOnlyWithTheSwitchOn) {
  SimRoot root;
  std::vector<uint8_t> plain(ISP_CFG_AREA_SIZE), merged(ISP_CFG_AREA_SIZE);
  ASSERT_EQ(isp_cfg_find(plain.data(), "gc2053_mipi", 1920, 1080, 25, 0, 0, 0, 0), 0);
  write_override(root, 1, 5000);
  ASSERT_EQ(isp_cfg_find(merged.data(), "gc2053_mipi", 1920, 1080, 25, 0, 0, 0, 0), 0);
  EXPECT_EQ(merged, plain) << "switch off: the card file is not read";

  ASSERT_EQ(isp_cfg_find(merged.data(), "gc2053_mipi", 1920, 1080, 25, 0, 0, 1, 0), 0);
  // The four gains land in words 1575 to 1578, ahead of the shading tables, which begin at word
  // 1583.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(area_word(merged, 1575 + i), 300u + i);
  // Mode 1 moves the Bayer gains only.
  EXPECT_EQ(std::memcmp(merged.data() + 6332, plain.data() + 6332, 18432), 0);

  // Mode 3: gains and shading; the table nearest the calibration
  // temperature takes the file's gains in both sets.
  write_override(root, 3, 5000);
  ASSERT_EQ(isp_cfg_find(merged.data(), "gc2053_mipi", 1920, 1080, 25, 0, 0, 1, 0), 0);
  // This word decides how many shading tables make up a set, and so which index lies nearest 5000
  // K; the test reads it from the unmerged tuning to follow whichever layout is in use.
  const uint32_t ff_mode = area_word(plain, 1580);
  ASSERT_TRUE(ff_mode == 1 || ff_mode == 2);
  const size_t chosen = ff_mode == 1 ? 2 : 3;  // 5000 K
  const size_t per_set = ff_mode == 1 ? 4 : 6;
  // Table t holds 768 values of 2 bytes: entry 5 of table 3 is at 6332 + 2 * (2304 + 5) = 10950.
  auto lsc = [](const std::vector<uint8_t>& a, size_t t, size_t e) {
    uint16_t v;
    std::memcpy(&v, a.data() + 6332 + 2 * (768 * t + e), 2);
    return v;
  };
  // The second set follows the first directly, so with six tables per set the chosen ones are 3
  // and 9, and with four they are 2 and 6.
  for (size_t set = 0; set < 2; ++set)
    for (size_t e : {size_t{0}, size_t{767}})
      EXPECT_EQ(lsc(merged, set * per_set + chosen, e), 1000 + e) << set << " " << e;
  // The other tables keep their shape relative to the chosen one.
  const size_t other = chosen == 0 ? 1 : 0;
  // The unmerged value is the divisor below, so a zero has to stop the test here.
  ASSERT_NE(lsc(plain, chosen, 5), 0);
  // Entry 5 of the file is 1005. If the other table held 1200 and the chosen one 1100, the result
  // would be 1200 * 1005 / 1100 = 1096, with the fraction dropped.
  EXPECT_EQ(lsc(merged, other, 5), static_cast<uint16_t>(uint64_t{lsc(plain, other, 5)} * 1005 / lsc(plain, chosen, 5)));

  // A short file is refused and leaves the configuration as chosen.
  root.write("/mnt/sdcard/gc2053_25fps_ini_cdr_0.bin", "short");
  testing::internal::CaptureStdout();
  isp_cfg_find(merged.data(), "gc2053_mipi", 1920, 1080, 25, 0, 0, 1, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("open bin failed."), std::string::npos) << out;
  // merged still held the mode 3 values before this call, so equality also shows that the lookup
  // rewrites the whole area from the built-in tuning.
  EXPECT_EQ(merged, plain);
}
