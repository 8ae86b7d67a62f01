// System layer: configuration, init/exit with the simulated board, module
// plug-ins, undo of a failed init, and binding with the test components.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/dev.h"
#include "board/ve_dev.h"
#include "board/ve_sim.h"
#include "mpp/ion_memmanager.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp_test_support.h"
#include "test_components.h"

namespace {

// The result expected for null arguments. It differs from plain FAILURE, which Bind returns when a
// component or a pair is not found.
constexpr ERRORTYPE kSysIllegal = MPP_ERR(MOD_ID_SYS, ERR_ILLEGAL_PARAM);

// Calls of the stand-in module functions, in order.
std::vector<std::string> g_calls;
// Compared with the slot number inside stub_init, so -1 matches no slot. SetUp resets it before
// each test.
ERRORTYPE g_fail_init_of = -1;  // slot whose init fails, -1: none
// Differs from FAILURE, so a test can tell whether Init hands back the constructor's own code or a
// general one.
constexpr ERRORTYPE kCtorError = MPP_ERR(MOD_ID_VENC, ERR_NOMEM);

// Indexed by slot number, so the order here must follow MPP_SYS_MODULE_E. The names end up in
// g_calls, where the order tests compare them.
const char* const kSlotNames[SYS_MODULE_COUNT] = {"VI",    "ISP",   "DEMUX", "ADEC", "AENC",
                                                  "AUDIO", "CLOCK", "VENC",  "RGN"};

// The slot is a template argument because the operations are plain function pointers without a
// context argument: each slot gets its own function that knows its number. The call is recorded
// before the result is chosen, so a failing init also appears in g_calls. The video input slot
// fails with FAILURE, the others with kCtorError.
template <int Slot>
ERRORTYPE stub_init() {
  g_calls.push_back(std::string("init ") + kSlotNames[Slot]);
  return g_fail_init_of == Slot ? (Slot == SYS_MODULE_VI ? FAILURE : kCtorError) : SUCCESS;
}
template <int Slot>
ERRORTYPE stub_exit() {
  g_calls.push_back(std::string("exit ") + kSlotNames[Slot]);
  return SUCCESS;
}
template <int Slot>
void install_stub() {
  MPP_SYS_MODULE_OPS_S ops{stub_init<Slot>, stub_exit<Slot>};
  SYS_SetModuleOps(static_cast<MPP_SYS_MODULE_E>(Slot), &ops);
}
// Template arguments must be constants, so the slots are listed one by one and not looped over. A
// new slot needs a line here and a name in kSlotNames.
void install_all_stubs() {
  install_stub<0>(); install_stub<1>(); install_stub<2>(); install_stub<3>(); install_stub<4>();
  install_stub<5>(); install_stub<6>(); install_stub<7>(); install_stub<8>();
}
// Registrations belong to the process, not to a test, so they are reset for each slot and for the
// modules listed here. A test that registers a lookup for another module must add it to this list,
// or the lookup stays for the next test.
void clear_modules() {
  for (int s = 0; s < SYS_MODULE_COUNT; ++s) SYS_SetModuleOps(static_cast<MPP_SYS_MODULE_E>(s), nullptr);
  for (MPP_MODULE_ID m : {MOD_ID_VENC, MOD_ID_VI, MOD_ID_AI, MOD_ID_AO, MOD_ID_AENC, MOD_ID_ADEC,
                          MOD_ID_DEMUX, MOD_ID_CLOCK})
    SYS_SetCompLookup(m, nullptr);
}

// The record is zeroed first and at most size - 1 characters are copied, so the path is terminated
// even when it is cut short.
MPP_SYS_CONF_S conf(const char* path) {
  MPP_SYS_CONF_S c{};
  c.alignWidth = 32;
  std::strncpy(c.tempDirPath, path, sizeof c.tempDirPath - 1);
  return c;
}

// Looks only for the presence of a request in the model's record; how often or in which order it
// came does not matter.
bool has_request(unsigned long request) {
  for (const board::VeSimRequest& r : board::ve_sim_requests())
    if (r.request == request) return true;
  return false;
}

// Common ground of the system tests: a simulated board, a log file and a stored configuration, but
// no Init yet. Each test calls Init itself because many of them examine its result.
class SysBase : public ::testing::Test {
 protected:
  explicit SysBase(bool iommu) : board_(iommu) {}
  void SetUp() override {
    // Registrations are cleared before the call list, so each test starts without stubs and with
    // an empty record. SetConf comes last and succeeds only while the system is not initialised,
    // which relies on the Exit in the previous TearDown.
    clear_modules();
    g_calls.clear();
    g_fail_init_of = -1;
    MPP_SYS_CONF_S c = conf("/tmp");
    ASSERT_EQ(0, ZQ_MPI_SYS_SetConf(&c));
  }
  void TearDown() override {
    // Exit runs while the stubs are still registered and the board still exists, since members are
    // destroyed after TearDown. It returns 0 when nothing is initialised, so tests may call Exit
    // themselves.
    ZQ_MPI_SYS_Exit();
    clear_modules();
  }
  SimBoard board_;
  LogCapture log_;
};

// Board without the IOMMU class directory, where Init leaves the video engine alone.
class Sys : public SysBase {
 protected:
  Sys() : SysBase(false) {}
};
// Board with the IOMMU class directory, where Init also powers up and opens the video engine.
class SysIommu : public SysBase {
 protected:
  SysIommu() : SysBase(true) {}
};

TEST_F(Sys, SetConfStoresACopyAndReplacesAnEmptyPath) {
  MPP_SYS_CONF_S c = conf("");
  ASSERT_EQ(0, ZQ_MPI_SYS_SetConf(&c));
  // Changes the caller's record after the call; the stored path must not follow.
  std::strcpy(c.tempDirPath, "/changed");
  MPP_SYS_CONF_S stored{};
  SYS_GetConf(&stored);
  EXPECT_STREQ("/tmp", stored.tempDirPath);
  EXPECT_EQ(32u, stored.alignWidth);
  c = conf("/mnt/UDISK/tmp");
  ASSERT_EQ(0, ZQ_MPI_SYS_SetConf(&c));
  SYS_GetConf(&stored);
  EXPECT_STREQ("/mnt/UDISK/tmp", stored.tempDirPath);
  EXPECT_EQ(kSysIllegal, ZQ_MPI_SYS_SetConf(nullptr));
  EXPECT_EQ(1, log_.count("ZQ_MPI_SYS SetConf illegal param"));
}

// The code 0xA0028009 is module 2 with error 9, ERR_NOT_PERM. The same SetConf call succeeds once
// Exit has run, so the refusal depends on the state and not on the argument.
TEST_F(Sys, SetConfIsRefusedOnlyWhileInitialised) {
  ASSERT_EQ(0, ZQ_MPI_SYS_Init());
  MPP_SYS_CONF_S c = conf("/var");
  EXPECT_EQ(static_cast<ERRORTYPE>(0xA0028009u), ZQ_MPI_SYS_SetConf(&c));
  EXPECT_EQ(1, log_.count("ZQ_MPI_SYS SetConf state[0x2] is invalid"));
  EXPECT_EQ(0, ZQ_MPI_SYS_Init());  // already initialised
  EXPECT_EQ(0, ZQ_MPI_SYS_Exit());
  EXPECT_EQ(0, ZQ_MPI_SYS_Exit());  // nothing to do
  EXPECT_EQ(0, ZQ_MPI_SYS_SetConf(&c));
}

// There is no Exit between the two passes, so the second Init finds the system already initialised
// and must still print the banner.
TEST_F(Sys, BannerIsPrintedOnEveryInit) {
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, ZQ_MPI_SYS_Init());
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* key : {"modName : ", "tag   : ", "branch: ", "commit: ", "date  : "})
      EXPECT_NE(std::string::npos, out.find(key)) << key;
  }
}

// Exit does not simply reverse the start order. RGN starts last but stops seventh, and AENC stops
// first although it started fifth, so the two sequences are written out separately.
TEST_F(Sys, ModulesStartInOrderAndStopInTheExitOrder) {
  install_all_stubs();
  ASSERT_EQ(0, ZQ_MPI_SYS_Init());
  EXPECT_EQ((std::vector<std::string>{"init VI", "init ISP", "init DEMUX", "init ADEC", "init AENC",
                                      "init AUDIO", "init CLOCK", "init VENC", "init RGN"}),
            g_calls);
  g_calls.clear();
  ASSERT_EQ(0, ZQ_MPI_SYS_Exit());
  EXPECT_EQ((std::vector<std::string>{"exit AENC", "exit ADEC", "exit AUDIO", "exit DEMUX",
                                      "exit VENC", "exit CLOCK", "exit RGN", "exit ISP", "exit VI"}),
            g_calls);
}

// Undoing a failed Init runs in the exact reverse of the start order, unlike a normal Exit. VENC
// appears only as an init because its own constructor failed, and RGN does not appear at all
// because it was never reached.
TEST_F(SysIommu, FailedConstructorUndoesEveryEarlierStep) {
  // Taken before Init, so the later comparison covers each descriptor that Init opened on its way
  // to the failure.
  int fds_before = open_fd_count();
  install_all_stubs();
  g_fail_init_of = SYS_MODULE_VENC;
  EXPECT_EQ(kCtorError, ZQ_MPI_SYS_Init());
  EXPECT_EQ(1, log_.count("VENC Construct error!"));
  EXPECT_EQ((std::vector<std::string>{"init VI", "init ISP", "init DEMUX", "init ADEC", "init AENC",
                                      "init AUDIO", "init CLOCK", "init VENC", "exit CLOCK",
                                      "exit AUDIO", "exit AENC", "exit ADEC", "exit DEMUX",
                                      "exit ISP", "exit VI"}),
            g_calls);
  // ION closed and the video engine released again.
  EXPECT_EQ(0, board::ve_sim_state().open_instances);
  EXPECT_EQ(fds_before, open_fd_count());
  // An allocation that yields null shows that the ION manager was closed as part of the undo.
  EXPECT_EQ(nullptr, ion_allocMem(4096));
  // The state stays configured: a new Init works without SetConf.
  g_fail_init_of = -1;
  // Drops the calls of the failed attempt, so that the count below covers just the nine inits of
  // the second one.
  g_calls.clear();
  EXPECT_EQ(0, ZQ_MPI_SYS_Init());
  EXPECT_EQ(9u, g_calls.size());
}

// Video input starts before the video engine is prepared. Its failure therefore leaves no request
// in the model's record, and since nothing had started, no exit is called either.
TEST_F(SysIommu, FailedVideoInputStopsBeforeAnythingElse) {
  install_all_stubs();
  g_fail_init_of = SYS_MODULE_VI;
  EXPECT_EQ(FAILURE, ZQ_MPI_SYS_Init());
  EXPECT_EQ(1, log_.count("ZQ_MPI_VI_Init failed"));
  EXPECT_EQ((std::vector<std::string>{"init VI"}), g_calls);
  EXPECT_TRUE(board::ve_sim_requests().empty());
  EXPECT_EQ(0, board::ve_sim_state().open_instances);
}

TEST_F(Sys, VideoEngineIsNotPreparedWithoutTheIommu) {
  ASSERT_EQ(0, ZQ_MPI_SYS_Init());
  EXPECT_TRUE(board::ve_sim_requests().empty());
  EXPECT_EQ(0, board::ve_sim_state().open_instances);
  // ION does not depend on the IOMMU, so allocation must work even though the engine was left
  // alone.
  void* p = ion_allocMem(4096);  // ION is open
  EXPECT_NE(nullptr, p);
  EXPECT_EQ(0, ion_freeMem(p));
}

TEST_F(SysIommu, VideoEngineIsPreparedAndReleased) {
  ASSERT_EQ(0, ZQ_MPI_SYS_Init());
  EXPECT_TRUE(has_request(VE_IOC_POWER_UP));
  EXPECT_TRUE(board::ve_sim_state().powered);
  // Only a lower bound is checked while the system runs. After Exit the count must be exactly 0
  // and the power must be off.
  EXPECT_GE(board::ve_sim_state().open_instances, 1);
  ASSERT_EQ(0, ZQ_MPI_SYS_Exit());
  EXPECT_EQ(0, board::ve_sim_state().open_instances);
  EXPECT_FALSE(board::ve_sim_state().powered);
}

TEST_F(SysIommu, HundredInitExitCyclesLeaveNothingBehind) {
  // One full cycle runs before the descriptors are counted, so anything that is opened once and
  // kept is already part of the baseline.
  ASSERT_EQ(0, ZQ_MPI_SYS_Init());
  ASSERT_EQ(0, ZQ_MPI_SYS_Exit());
  int fds_before = open_fd_count();
  for (int i = 0; i < 100; ++i) {
    // Swallows the banner of each cycle. The results are held in variables and asserted after the
    // capture has ended, because a failing ASSERT returns at once and would leave stdout captured.
    testing::internal::CaptureStdout();
    ERRORTYPE init = ZQ_MPI_SYS_Init();
    ERRORTYPE exit = ZQ_MPI_SYS_Exit();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, init) << i;
    ASSERT_EQ(0, exit) << i;
  }
  EXPECT_EQ(fds_before, open_fd_count());
  EXPECT_EQ(0, board::ve_sim_state().open_instances);
  EXPECT_EQ(0u, board::ion_sim_live_buffers());
}

// The process-wide state starts unconfigured only in a fresh process, and
// removing the ION node cannot be undone: these run in a child process.
class SysFresh : public ::testing::Test {
 protected:
  // In this style the child runs the test binary anew instead of continuing from a fork, so it
  // does not inherit the configuration that earlier tests left in the process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the child process. EXPECT_EXIT can see only the exit status and stderr, so the result
// and the banner flag are printed there as text for the caller to match.
void init_before_setconf() {
  testing::internal::CaptureStdout();
  ERRORTYPE ret = ZQ_MPI_SYS_Init();
  std::string out = testing::internal::GetCapturedStdout();
  bool banner = out.find("modName : ") != std::string::npos;
  fprintf(stderr, "result=0x%x banner=%d\n", static_cast<unsigned>(ret), banner ? 1 : 0);
  _exit(0);
}

// 0xa0028010 is module 2 with error 0x10. The banner is printed even though Init refuses to go on.
TEST_F(SysFresh, InitBeforeSetConfIsNotReady) {
  EXPECT_EXIT(init_before_setconf(), ::testing::ExitedWithCode(0), "result=0xa0028010 banner=1");
}

void init_without_ion() {
  // Lives outside the inner block so that the text outlasts the board and the log capture, which
  // must be destroyed before _exit.
  char result[128];
  {
    SimBoard sim(true);
    LogCapture log;
    // Must follow the construction of the board and precede Init, which is the call that opens the
    // device.
    board::unregister_device("/dev/ion");
    MPP_SYS_CONF_S c = conf("/tmp");
    ZQ_MPI_SYS_SetConf(&c);
    ERRORTYPE first = ZQ_MPI_SYS_Init();
    // Read before the second Init, so the value describes what the first failure left behind.
    int engine_left = board::ve_sim_state().open_instances;
    int logged = log.count("Open ion failed!");
    ERRORTYPE setconf = ZQ_MPI_SYS_SetConf(&c);  // not initialised
    ERRORTYPE again = ZQ_MPI_SYS_Init();         // still configured
    snprintf(result, sizeof result, "first=%d logged=%d engine=%d setconf=%d again=%d", first, logged,
             engine_left, setconf, again);
  }  // _exit runs no destructors: the board root and the log file go first
  fprintf(stderr, "%s\n", result);
  _exit(0);
}

// engine=0 shows that the video engine was released again, setconf=0 that the failed Init did not
// count as initialised, and again=-1 that the second attempt got past the configuration check and
// failed on ION once more.
TEST_F(SysFresh, MissingIonDeviceFailsInitAndUndoesTheEngine) {
  EXPECT_EXIT(init_without_ion(), ::testing::ExitedWithCode(0),
              "first=-1 logged=1 engine=0 setconf=0 again=-1");
}

// Binding through the module lookups, with the test components standing in
// for the capture channel and the encoder.
COMP_HANDLETYPE g_vi = nullptr, g_venc = nullptr, g_ai = nullptr;
// The lookups ignore the channel and return the current global handle. They are plain functions
// without a context argument, so the handles have to be globals.
COMP_HANDLETYPE lookup_vi(const MPP_CHN_S*) { return g_vi; }
COMP_HANDLETYPE lookup_venc(const MPP_CHN_S*) { return g_venc; }
COMP_HANDLETYPE lookup_ai(const MPP_CHN_S*) { return g_ai; }

class Bind : public Sys {
 protected:
  void SetUp() override {
    // The base class must go first because it clears the lookups and stores the configuration that
    // the tests build on.
    Sys::SetUp();
    register_test_components();
  }
  void TearDown() override {
    // Goes through the addresses of the globals so that each one is also set to null; otherwise a
    // lookup in a later test could return a freed handle. The components are freed before the base
    // class shuts the system down.
    for (COMP_HANDLETYPE* h : {&g_vi, &g_venc, &g_ai}) {
      COMP_FreeHandle(*h);
      *h = nullptr;
    }
    Sys::TearDown();
  }
  // Creates a component and brings it to the wanted state one step at a time: Executing is reached
  // through Idle. COMP_StateLoaded causes no command, so the component is returned as created. The
  // comparison relies on Idle and Executing being ordered after Loaded in the enumeration.
  COMP_HANDLETYPE make(const char* name, EventLog* log, COMP_STATETYPE state) {
    COMP_HANDLETYPE h = nullptr;
    EXPECT_EQ(0, COMP_GetHandle(&h, name, log, &EventLog::callbacks));
    if (h == nullptr) return nullptr;
    if (state >= COMP_StateIdle) go(h, log, COMP_StateIdle);
    if (state == COMP_StateExecuting) go(h, log, COMP_StateExecuting);
    return h;
  }
  // A state change is a command whose completion arrives through the callbacks, so the event log
  // must be the one that was given to make for this handle. Without the wait, the next step could
  // run before the state has changed.
  static void go(COMP_HANDLETYPE h, EventLog* log, COMP_STATETYPE s) {
    EXPECT_EQ(0, h->SendCommand(h, COMP_CommandStateSet, s, nullptr));
    EXPECT_TRUE(log->wait_done());
  }
  // Asks the component itself who is at the other end of a port. The record is zeroed first, so a
  // port without a tunnel reads as null.
  static COMP_HANDLETYPE peer_of(COMP_HANDLETYPE h, uint32_t port) {
    COMP_INTERNAL_TUNNELINFOTYPE info{};
    info.portIndex = port;
    h->GetConfig(h, COMP_IndexVendorTunnelInfo, &info);
    return info.peer;
  }
  // The components report into these logs, which therefore have to outlive them: TearDown frees
  // the handles before the members are destroyed.
  EventLog vi_log_, venc_log_, ai_log_;
  MPP_CHN_S vi_{MOD_ID_VI, 0, 0}, venc_{MOD_ID_VENC, 0, 0}, ai_{MOD_ID_AI, 0, 0};
};

// The first call finds no lookup for the source. In the second the source exists and the
// destination is missing, so each side is shown to have its own message. 102 is the number of
// MOD_ID_MUX.
TEST_F(Bind, ChannelsOfModulesThatDoNotExistCannotBeBound) {
  EXPECT_EQ(FAILURE, ZQ_MPI_SYS_Bind(&vi_, &venc_));
  EXPECT_EQ(1, log_.count("fatal error! Bind error! source component not found!"));
  SYS_SetCompLookup(MOD_ID_VENC, lookup_venc);
  g_venc = make(kTestSinkName, &venc_log_, COMP_StateIdle);
  MPP_CHN_S mux{MOD_ID_MUX, 0, 0};
  EXPECT_EQ(FAILURE, ZQ_MPI_SYS_Bind(&venc_, &mux));
  EXPECT_EQ(1, log_.count("Bind error! dest component not found!"));
  EXPECT_EQ(1, log_.count("fatal error! Undefine source mod id 102!"));
}

// Both components exist and can be found, so the refusal can only come from the pair itself. The
// source must be left without a peer.
TEST_F(Bind, PairOutsideTheBindTableIsRefused) {
  SYS_SetCompLookup(MOD_ID_AI, lookup_ai);
  SYS_SetCompLookup(MOD_ID_VENC, lookup_venc);
  g_ai = make(kTestSourceName, &ai_log_, COMP_StateIdle);
  g_venc = make(kTestSinkName, &venc_log_, COMP_StateIdle);
  EXPECT_EQ(FAILURE, ZQ_MPI_SYS_Bind(&ai_, &venc_));
  EXPECT_EQ(1, log_.count("Bind type error! SrcMod[0x15], DestChn[0x8]"));
  EXPECT_EQ(nullptr, peer_of(g_ai, kTestPort));
}

TEST_F(Bind, NullArgumentsAreIllegal) {
  EXPECT_EQ(kSysIllegal, ZQ_MPI_SYS_Bind(nullptr, &venc_));
  EXPECT_EQ(kSysIllegal, ZQ_MPI_SYS_Bind(&vi_, nullptr));
  EXPECT_EQ(kSysIllegal, ZQ_MPI_SYS_UnBind(nullptr, &venc_));
  EXPECT_EQ(kSysIllegal, ZQ_MPI_SYS_UnBind(&vi_, nullptr));
}

TEST_F(Bind, CaptureToEncoderTunnelsPortTwoToPortZero) {
  SYS_SetCompLookup(MOD_ID_VI, lookup_vi);
  SYS_SetCompLookup(MOD_ID_VENC, lookup_venc);
  g_vi = make(kTestVippName, &vi_log_, COMP_StateIdle);
  g_venc = make(kTestSinkName, &venc_log_, COMP_StateIdle);
  // Both ends are checked after this, because a tunnel is recorded in each component separately.
  ASSERT_EQ(0, ZQ_MPI_SYS_Bind(&vi_, &venc_));
  EXPECT_EQ(g_venc, peer_of(g_vi, kTestVippPort));
  EXPECT_EQ(g_vi, peer_of(g_venc, kTestPort));

  // Unbinding needs both sides in the same state; a refused unbind keeps
  // the tunnel.
  go(g_venc, &venc_log_, COMP_StateExecuting);
  EXPECT_EQ(FAILURE, ZQ_MPI_SYS_UnBind(&vi_, &venc_));
  // The numbers in brackets are the states, source first: 2 is Idle and 3 is Executing.
  EXPECT_EQ(1, log_.count("fatal error! srcChn[16,0,0] and dstChn[8,0,0] state not match [2]!=[3], can't unbind!"));
  EXPECT_EQ(g_venc, peer_of(g_vi, kTestVippPort));
  go(g_venc, &venc_log_, COMP_StateIdle);
  EXPECT_EQ(0, ZQ_MPI_SYS_UnBind(&vi_, &venc_));
  EXPECT_EQ(nullptr, peer_of(g_vi, kTestVippPort));
  EXPECT_EQ(nullptr, peer_of(g_venc, kTestPort));
}

// Both channels are found and the pair is allowed, so the failure comes from the tunnel setup.
// Bind passes on the component layer's code instead of FAILURE, and the source must not keep a
// half-made connection.
TEST_F(Bind, RefusedTunnelReportsBothChannels) {
  SYS_SetCompLookup(MOD_ID_VI, lookup_vi);
  SYS_SetCompLookup(MOD_ID_VENC, lookup_venc);
  g_vi = make(kTestVippName, &vi_log_, COMP_StateIdle);
  g_venc = make(kTestSinkName, &venc_log_, COMP_StateLoaded);  // refuses
  EXPECT_EQ(MPP_ERR(MOD_ID_COMP, ERR_NOT_SUPPORT), ZQ_MPI_SYS_Bind(&vi_, &venc_));
  EXPECT_EQ(1, log_.count("COMP_SetupTunnel error! SrcChn[0x10][0][0], DstChn[0x8][0][0]"));
  EXPECT_EQ(nullptr, peer_of(g_vi, kTestVippPort));
}

// The src and dst values are module ids; out is the port expected on the source and in the port
// expected on the destination.
struct PortCase {
  int src, dst;
  uint32_t out, in;
};

// Needs no system fixture, since the port rule is checked from the module ids alone, without Init
// or components.
class BindPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(BindPorts, FixedRules) {
  const PortCase& c = GetParam();
  MPP_CHN_S src{c.src, 0, 0}, dst{c.dst, 0, 0};
  // 99 is no expected port, so a result that was left unwritten fails the comparison.
  uint32_t out = 99, in = 99;
  SYS_DecideBindPortIndex(&src, &dst, &out, &in);
  EXPECT_EQ(c.out, out);
  EXPECT_EQ(c.in, in);
}

// The ports depend on the pair and not on one side alone. AI sends from port 2 to AENC but from
// port 3 to AO, and AO receives on port 1 from AI or ADEC but on port 0 from CLOCK.
INSTANTIATE_TEST_SUITE_P(Rows, BindPorts,
                         ::testing::Values(PortCase{MOD_ID_AI, MOD_ID_AENC, 2, 0},
                                           PortCase{MOD_ID_AI, MOD_ID_AO, 3, 1},
                                           PortCase{MOD_ID_AO, MOD_ID_AI, 3, 1},
                                           PortCase{MOD_ID_VI, MOD_ID_VENC, 2, 0},
                                           PortCase{MOD_ID_CLOCK, MOD_ID_AO, 0, 0},
                                           PortCase{MOD_ID_ADEC, MOD_ID_AO, 1, 1}));

}  // namespace
