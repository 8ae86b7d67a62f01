// Video input API refusals that need no virtual-channel component: index
// checks, channel creation on a VIPP that does not capture, the ISP tuning
// switch and the high-frame-rate buffer warning.
#include "mpp/mpi_vi.h"
#include "test_vi_support.h"

namespace {

// VIPP 0 is created here but gets no attributes and is never enabled, and the refusals tested
// below depend on that state.
class ViApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << "ffmpeg is needed to make the source file (scripts/setup installs it)";
    ASSERT_EQ(ZQ_MPI_VI_Init(), 0);
    ASSERT_EQ(ZQ_MPI_VI_CreateVipp(0), 0);
  }
  void TearDown() override {
    // Takedown runs in the reverse order of setup and ignores the results, since no test here
    // enables the VIPP.
    ZQ_MPI_VI_DisableVipp(0);
    ZQ_MPI_VI_DestoryVipp(0);
    ZQ_MPI_VI_Exit();
  }
  ViRoot root_{2};
  LogCapture log_;
};

struct IndexCase {
  const char* name;
  // Holds lambdas with and without captures alike; those that capture refer to the test's locals,
  // so the table must not outlive them.
  std::function<ERRORTYPE()> call;
  ERRORTYPE expected;
};

TEST_F(ViApiTest, ViRefusesIndicesOutOfRangeBeforeAnyLookup) {
  VIDEO_FRAME_INFO_S f{};
  VI_ATTR_S a = nv12_attr(6);
  // VIPP calls answer a bad index with 0xA0108001, virtual-channel calls with 0xA0108002, whether
  // the device or the channel is out of range.
  const IndexCase cases[] = {
      {"CreateVipp", [] { return ZQ_MPI_VI_CreateVipp(4); }, static_cast<ERRORTYPE>(0xA0108001)},
      {"SetVippAttr", [&] { return ZQ_MPI_VI_SetVippAttr(4, &a); }, static_cast<ERRORTYPE>(0xA0108001)},
      {"EnableVipp", [] { return ZQ_MPI_VI_EnableVipp(-1); }, static_cast<ERRORTYPE>(0xA0108001)},
      {"CreateVirChn dev", [] { return ZQ_MPI_VI_CreateVirChn(4, 0); }, static_cast<ERRORTYPE>(0xA0108002)},
      {"CreateVirChn chn", [] { return ZQ_MPI_VI_CreateVirChn(0, 4); }, static_cast<ERRORTYPE>(0xA0108002)},
      {"GetFrame", [&] { return ZQ_MPI_VI_GetFrame(4, 0, &f, 0); }, static_cast<ERRORTYPE>(0xA0108002)},
      {"ReleaseFrame", [&] { return ZQ_MPI_VI_ReleaseFrame(0, 9, &f); }, static_cast<ERRORTYPE>(0xA0108002)},
  };
  for (const IndexCase& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  // Two cases pass device 4 with channel 0, CreateVirChn(4, 0) and GetFrame(4, 0); the pairs (0,
  // 4) and (0, 9) print other numbers.
  EXPECT_EQ(log_.count("fatal error! invalid ViDev[4], ViVirChn[0]!"), 2);
}

TEST_F(ViApiTest, ViCreateVirChnNeedsAnEnabledVipp) {
  // Created but not enabled gets the same code and log text as never created.
  EXPECT_EQ(ZQ_MPI_VI_CreateVirChn(0, 0), static_cast<ERRORTYPE>(0xA0108047));
  EXPECT_EQ(ZQ_MPI_VI_CreateVirChn(1, 0), static_cast<ERRORTYPE>(0xA0108047));  // never created
  EXPECT_EQ(log_.count("videv[0] doesn't exist!!"), 1);
  EXPECT_EQ(log_.count("videv[1] doesn't exist!!"), 1);
}

TEST_F(ViApiTest, ViHighFrameRateWarnsButApplies) {
  VI_ATTR_S a = nv12_attr(10, 90);
  EXPECT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
  EXPECT_EQ(log_.count("suggest set buffer number[10] to recommendValue[15], when high frame rate[90]"), 1);
  // The rate read back from the sensor shows that the warning did not stop the setting.
  EXPECT_EQ(board::camsim::sensor_state().fps, 90u);
  a = nv12_attr(6, 60);
  EXPECT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
  // The count runs over the whole test and this shorter text matches any numbers, so staying at 1
  // means 6 buffers at 60 fps added no warning.
  EXPECT_EQ(log_.count("suggest set buffer number"), 1);
}

TEST_F(ViApiTest, ViSwitchIspConfigRefusesModeFour) {
  EXPECT_EQ(ZQ_MPI_ISP_SwitchIspCofig(0, 4), -1);
  EXPECT_EQ(log_.count("Invalid ModeFlag"), 1);
}

}  // namespace
