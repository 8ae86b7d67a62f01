// Opening the video engine: IC version readout, the supported engines and
// what each one gets, refusals, and the register window.
#include <fcntl.h>
#include <sys/mman.h>

#include <thread>

#include "board/dev.h"
#include "board/ve_dev.h"
#include "venc_fixture.h"

namespace {

// One row is an engine, keyed by ic and top together, followed by the values an opened context
// must show. The ic alone is not a key: 0x12010 appears twice, at 552 MHz with top 0x31010 and at
// 540 MHz with top 0x30111.
struct VersionCase {
  uint32_t ic, top;
  // False means the encoder lock pointer equals the common lock, while for JPEG it means the
  // context holds a null pointer.
  bool separate_encoder_lock, separate_jpeg_lock;
  int default_mhz;
  int ddr_mode;
  uint32_t phy_offset;
  int mem_sync_wait, enc_stop_sync;
  uint32_t mode_reg_after_init;  // DDR bits the init leaves in register 0x00
};

// The two DDR values overlap in bit 17 and kDdr11 adds bit 16, so a register value has to be
// compared whole. kDdr11 | kOpt comes to 0x130000.
constexpr uint32_t kDdr10 = 0x20000, kDdr11 = 0x30000, kOpt = 0x100000;

// The last column follows ddr_mode: 3 leaves kDdr10, 4 leaves kDdr11 and 5 leaves kDdr11 | kOpt.
// The exception is 0x1663, which reports mode 5 but must leave the register at 0.
const VersionCase kVersionCases[] = {
    {0x1623, 0, false, false, 300, 5, 0x40000000, 0, 0, kDdr11 | kOpt},
    {0x1625, 0, false, false, 300, 5, 0x40000000, 0, 0, kDdr11 | kOpt},
    {0x1633, 0, false, false, 300, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1639, 0, true, false, 300, 5, 0x20000000, 0, 0, kDdr11 | kOpt},
    {0x1650, 0, false, false, 300, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1663, 0, false, false, 300, 5, 0x40000000, 0, 0, 0},
    {0x1667, 0, false, false, 300, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1673, 0, false, false, 360, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1680, 0, false, false, 420, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1681, 0, false, true, 360, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1689, 0, false, true, 360, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1701, 0, false, false, 360, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1707, 0, false, false, 360, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x1718, 0, false, false, 360, 5, 0x40000000, 1, 1, kDdr11 | kOpt},
    {0x12010, 0x31010, false, false, 552, 3, 0, 0, 0, kDdr10},
    {0x20010, 0x30111, true, true, 300, 5, 0, 1, 0, kDdr11 | kOpt},
    {0x21010, 0x30111, true, true, 600, 5, 0, 1, 0, kDdr11 | kOpt},
    {0x12010, 0x30111, false, false, 540, 5, 0, 1, 0, kDdr11 | kOpt},
    {0x21110, 0x30111, true, true, 600, 4, 0, 1, 0, kDdr11},
    {0x21210, 0x21110, true, true, 300, 4, 0, 1, 0, kDdr11},
};

class VeVersionTable : public VencTest, public ::testing::WithParamInterface<VersionCase> {};

// The version has to be set before the open, because the context takes its locks, modes and clock
// from what it reads there.
TEST_P(VeVersionTable, EachSupportedEngineGetsItsLocksModesAndClock) {
  const VersionCase& c = GetParam();
  board::ve_sim_set_version(c.ic, c.top);
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr) << all_lines();

  // The top level is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. Top 0x30111 with IC 0x21010 gives 0x3011100021010.
  EXPECT_EQ(VeGetIcVersion(ctx.get()), uint64_t{c.top} << 32 | c.ic);
  EXPECT_EQ(ctx->pEncoderLock != ctx->pCommonLock, c.separate_encoder_lock);
  EXPECT_EQ(ctx->pEncoderUseLock, ctx->pEncoderLock);
  EXPECT_EQ(ctx->pJpegDecoderLock != nullptr, c.separate_jpeg_lock);
  EXPECT_EQ(VeGetDdrMode(ctx.get()), c.ddr_mode);
  EXPECT_EQ(VeGetPhyOffset(ctx.get()), c.phy_offset);
  EXPECT_EQ(ctx->bMemSyncWaitFlag, c.mem_sync_wait);
  EXPECT_EQ(ctx->bEncStopSyncFlag, c.enc_stop_sync);
  // This and the clock are read from the simulator, not the context, so they prove that the init
  // really reached the device.
  EXPECT_EQ(board::ve_sim_reg(VE_REG_MODE), c.mode_reg_after_init);
  EXPECT_EQ(board::ve_sim_state().clock_mhz, c.default_mhz);
  EXPECT_TRUE(logged("ve init ok"));
}

INSTANTIATE_TEST_SUITE_P(AllRows, VeVersionTable, ::testing::ValuesIn(kVersionCases),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           char name[32];
                           // Test names must be unique within the suite, so both numbers go in:
                           // the two 0x12010 rows become ic12010_top31010 and ic12010_top30111.
                           std::snprintf(name, sizeof name, "ic%x_top%x", info.param.ic,
                                         info.param.top);
                           return std::string(name);
                         });

// Which lock an encoder takes decides whether two users of the engine can
// run at once: one shared lock serialises everything, a separate encoder
// lock leaves the common lock free for the other users.
TEST_F(VencTest, EncoderLockIsSharedOnlyWhereTheEngineHasNoSeparateOne) {
  struct Case {
    uint32_t ic, top;
    bool common_free_while_encoding;
  } cases[] = {{0x1633, 0, false}, {0x21010, 0x30111, true}};
  for (const Case& c : cases) {
    board::ve_sim_set_version(c.ic, c.top);
    VeContextPtr enc = open_encoder();
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(VeLock(enc.get()), 0);
    bool got = false;
    // The probe needs a second thread: try_lock from the thread that already holds a plain mutex
    // is undefined, and a recursive one would let it in. Whoever gets the lock must also release
    // it, hence the unlock inside the thread.
    std::thread other([&] {
      got = enc->pCommonLock->try_lock();
      if (got) enc->pCommonLock->unlock();
    });
    // The join comes before the read of got, which the thread writes by reference, and before
    // VeUnLock, so the probe runs entirely while the encoder holds its lock.
    other.join();
    EXPECT_EQ(got, c.common_free_while_encoding) << std::hex << c.ic;
    EXPECT_EQ(VeUnLock(enc.get()), 0);
  }
}

TEST_F(VencTest, LockRefusesAContextThatIsNeitherEncoderNorDecoder) {
  // An all-zero configuration still opens a context. Only the lock calls turn it down, so a caller
  // has to check their result as well.
  VeConfig zero{};
  VeContextPtr ctx(VeInitialize(&zero));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(VeLock(ctx.get()), -1);
  EXPECT_EQ(VeUnLock(ctx.get()), -1);
}

TEST_F(VencTest, IcVersionComesFromF0OrFromE0AndE4) {
  board::ve_sim_set_version(0x1639, 0);
  VeContextPtr old_ic = open_encoder();
  ASSERT_NE(old_ic, nullptr);
  void* top = VeGetGroupRegAddr(old_ic.get(), 0);
  // The older engines carry the IC number in the upper half of this register: 0x16390000 shifted
  // right by 16 is 0x1639.
  EXPECT_EQ(ve_reg_read(top, VE_REG_VERSION), 0x16390000u);
  EXPECT_EQ(old_ic->nIcVeVersion, 0x1639u);
  EXPECT_EQ(old_ic->nTopLevelVersion, 0u);
  EXPECT_EQ(EncAdapterGetICVersion(top), 0x1639u);
  // The first context is released before the simulated engine changes, so it never sees another
  // version. Its register address goes with it, which is why top is fetched again below.
  old_ic.reset();

  board::ve_sim_set_version(0x21110, 0x30111);
  VeContextPtr new_ic = open_encoder();
  ASSERT_NE(new_ic, nullptr);
  top = VeGetGroupRegAddr(new_ic.get(), 0);
  // A zero here is the sign of a newer engine, whose IC and top level numbers come from the other
  // two registers.
  EXPECT_EQ(ve_reg_read(top, VE_REG_VERSION), 0u);
  EXPECT_EQ(new_ic->nIcVeVersion, 0x21110u);
  EXPECT_EQ(new_ic->nTopLevelVersion, 0x30111u);
  EXPECT_EQ(EncAdapterGetICVersion(top), 0x21110u);
}

TEST_F(VencTest, VersionReadoutRetriesBlankReads) {
  // One try reads 0xF0, 0xE0 and 0xE4: three blank reads spoil the first try.
  board::ve_sim_set_version_blank_reads(3);
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->nIcVeVersion, 0x21010u);
  EXPECT_TRUE(logged("can not get the ve version ,both 0xf0 and 0xe0 is 0, try to read again"));
}

TEST_F(VencTest, UnreadableVersionRefusesTheOpenAndKeepsTheProcess) {
  // Far more blank reads than the retries use up, so the open has to give up.
  board::ve_sim_set_version_blank_reads(1000);
  EXPECT_EQ(open_encoder(), nullptr);
  // A failed open must undo each step it took: the instance count, the mapping and the power are
  // all checked.
  EXPECT_EQ(board::ve_sim_state().open_instances, 0);
  EXPECT_EQ(board::ve_sim_state().mapped_windows, 0);
  EXPECT_FALSE(board::ve_sim_state().powered);
  EXPECT_TRUE(logged("check (pVeContext->nIcVeVersion) failed:You should know ic version!"));
}

TEST_F(VencTest, UnsupportedIcRefusesTheOpenAndReleasesTheDevice) {
  board::ve_sim_set_version(0x1640, 0);
  EXPECT_EQ(open_encoder(), nullptr);
  EXPECT_TRUE(logged("check (i < VLPL_size) failed:IC not support. '0x1640'"));
  EXPECT_FALSE(board::ve_sim_state().powered);
  EXPECT_EQ(board::ve_sim_state().open_instances, 0);

  // The refusal message prints the combined key, so top 0x31010 and IC 0x21010 appear as
  // 0x3101000021010. With top 0, as above, only the IC digits show.
  board::ve_sim_set_version(0x21010, 0x31010);  // known IC, unknown top level
  EXPECT_EQ(open_encoder(), nullptr);
  EXPECT_TRUE(logged("IC not support. '0x3101000021010'"));

  // The process goes on and a supported engine opens normally afterwards.
  board::ve_sim_set_version(0x21010, 0x30111);
  EXPECT_NE(open_encoder(), nullptr);
}

TEST_F(VencTest, UnsupportedIcInASubprocessFailsTheCallOnly) {
  // Exit code 7 stands for a null result. A successful open would exit with 0, and an abort inside
  // the library would end the child in another way, so both fail the test.
  auto child = [] {
    board::ve_sim_set_version(0x1234, 0);
    VeConfig config{0, 1, 0, 0, 0, 0, 0};
    std::exit(VeInitialize(&config) == nullptr ? 7 : 0);
  };
  // The child runs in a process of its own, so the version it sets does not reach the simulator of
  // the tests that follow.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(7), "");
}

TEST_F(VencTest, MissingDeviceGivesNoContext) {
  board::ve_sim_set_present(false);
  EXPECT_EQ(open_encoder(), nullptr);
  EXPECT_TRUE(logged("open /dev/birch_dev fail."));
  board::ve_sim_set_present(true);
  EXPECT_NE(open_encoder(), nullptr);
}

TEST_F(VencTest, SettingsFileChoosesTheEngine) {
  write_file("/sim/engine", "ic_version=0x1639\ntop_version=0\n");
  // The reset comes after the write, so that the simulator starts over with the settings file in
  // place.
  board::ve_sim_reset();
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(VeGetIcVersion(ctx.get()), 0x1639u);
}

TEST_F(VencTest, OpsTableOnlyForTypeZero) {
  VeOpsS* ops = GetVeOpsS(0);
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->veInitialize, &VeInitialize);
  EXPECT_EQ(ops->veStopProcInfo, &VeStopProcInfo);
  EXPECT_EQ(GetVeOpsS(2), nullptr);
  EXPECT_TRUE(logged("getVeOpsS: not suppurt type = 2"));
}

// Every register the library and the codecs reach lies inside the mapping.
TEST_F(VencTest, AllRegisterGroupsLieInsideTheMappedWindow) {
  VeContextPtr ctx = open_encoder();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(board::ve_sim_state().mapped_length, VE_REG_WINDOW_SIZE);
  for (int id = 0; id <= 6; ++id) {
    void* group = VeGetGroupRegAddr(ctx.get(), id);
    ASSERT_NE(group, nullptr) << id;
    // Registers are 32 bits wide, hence the step of 4. The values read do not matter: an access
    // outside the window would raise the trap count checked below.
    for (uint32_t off = 0; off < VE_BLOCK_SIZE; off += 4) ve_reg_read(group, off);
  }
  void* top = VeGetGroupRegAddr(ctx.get(), 0);
  // Offset 0xFC is the last of the four words in the dump line that starts at f0, so the value
  // must show up there as 00001234. The write has to precede the printing.
  ve_reg_write(top, VE_ENC_REG_BASE + 0xFC, 0x1234);
  EXPECT_EQ(ve_reg_read(top, VE_ENC_REG_BASE + 0xFC), 0x1234u);
  EncAdapterPrintTopVEReg(top);
  EncAdapterPrintEncReg(top);
  EncAdapterPrintIspReg(top);
  // Checked after the three dumps, so that their own register reads are covered too.
  EXPECT_EQ(board::ve_sim_state().traps, 0);
  EXPECT_TRUE(logged("--------- register of ve encoder base:"));
  EXPECT_TRUE(logged("regf0:00000000 00000000 00000000 00001234"));

  EXPECT_EQ(VeGetGroupRegAddr(ctx.get(), 7), nullptr);
  EXPECT_TRUE(logged("match nGroupId and register addr failed, id = 7"));
}

// A window mapped shorter than the engine's register file traps accesses
// past its end instead of reaching foreign memory.
TEST_F(VencTest, ModelTrapsAccessesOutsideAShortMapping) {
  // The device is driven by hand here, with no context, because the test needs a mapping of its
  // own length.
  int fd = board_open("/dev/birch_dev", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(board_ioctl(fd, VE_IOC_POWER_UP, nullptr), 0);
  VeEnvInfo info{};
  ASSERT_EQ(board_ioctl(fd, VE_IOC_GET_ENV_INFO, &info), 0);
  void* win = board_mmap(nullptr, 2048, PROT_READ | PROT_WRITE, MAP_SHARED, fd, info.reg_base);
  ASSERT_NE(win, MAP_FAILED);
  EXPECT_EQ(ve_reg_read(win, VE_REG_VERSION), 0u);  // inside: no trap (newer IC reads 0)
  EXPECT_EQ(board::ve_sim_state().traps, 0);
  // Both bases lie beyond the 2048 mapped bytes, so the write and the read count one trap each,
  // and the write must leave the register at 0.
  ve_reg_write(win, VE_ENC_REG_BASE, 1);
  ve_reg_read(win, VE_ISP_REG_BASE);
  EXPECT_EQ(board::ve_sim_state().traps, 2);
  EXPECT_EQ(board::ve_sim_reg(VE_ENC_REG_BASE), 0u);
  EXPECT_EQ(board_munmap(win, 2048), 0);
  // The old address is used on purpose: once unmapped, even offset 0 has to trap, which takes the
  // count from 2 to 3.
  ve_reg_read(win, 0);  // after the unmap
  EXPECT_EQ(board::ve_sim_state().traps, 3);
  board_ioctl(fd, VE_IOC_POWER_DOWN, nullptr);
  board_close(fd);
}

}  // namespace
