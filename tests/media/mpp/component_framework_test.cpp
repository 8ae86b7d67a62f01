// Component registry, handle lifecycle, state commands and tunnels, with
// the two test components.
#include <gtest/gtest.h>

#include <thread>

#include "mpp/mm_component.h"
#include "mpp/mm_component_testing.h"
#include "mpp_test_support.h"
#include "test_components.h"

namespace {

// Creates components by name, sends them state commands and joins their ports, while an EventLog
// records what each one reports through its callbacks. Commands complete asynchronously, so a test
// waits on the log before it looks at the state or the events. The base fixture registers the test
// components, frees the handles it handed out and then checks that no component is left alive; the
// tunnel fixture adds a source and a sink with a log each. Error codes are made unsigned here
// because events carry them in unsigned fields.
constexpr uint32_t code(uint32_t num) { return static_cast<uint32_t>(MPP_ERR(MOD_ID_COMP, num)); }

class Framework : public ::testing::Test {
 protected:
  void SetUp() override { register_test_components(); }
  // Runs after every test, so a leaked component is reported by the test that caused it.
  void TearDown() override {
    for (COMP_HANDLETYPE h : handles_) COMP_FreeHandle(h);
    EXPECT_EQ(0, test_components_alive());
  }
  // The handle is recorded for release in TearDown, so a test must not free it itself. The log is
  // passed as the callbacks' application data.
  COMP_HANDLETYPE make(const char* name, EventLog* log) {
    COMP_HANDLETYPE h = nullptr;
    EXPECT_EQ(0, COMP_GetHandle(&h, name, log, &EventLog::callbacks));
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  // Sends a state set and waits for its completion as a channel API does.
  static void set_state(COMP_HANDLETYPE h, EventLog* log, COMP_STATETYPE s) {
    // A failed assertion leaves only this helper, not the calling test, so the caller's later
    // checks still run.
    ASSERT_EQ(0, h->SendCommand(h, COMP_CommandStateSet, s, nullptr));
    ASSERT_TRUE(log->wait_done());
  }
  static COMP_STATETYPE state_of(COMP_HANDLETYPE h) {
    // Starts as invalid, so a query that writes nothing cannot pass for a real state.
    COMP_STATETYPE s = COMP_StateInvalid;
    h->GetState(h, &s);
    return s;
  }
  std::vector<COMP_HANDLETYPE> handles_;
};

TEST_F(Framework, ExactNameGivesALoadedComponent) {
  EventLog log;
  COMP_HANDLETYPE h = make(kTestSourceName, &log);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(COMP_StateLoaded, state_of(h));
  EXPECT_EQ(1, test_components_alive());
  EXPECT_TRUE(log.events().empty());
}

// Names must match exactly: a different case, a trailing space or an empty string all fail.
TEST_F(Framework, UnknownOrMiscasedNamesAreNotFoundAndAllocateNothing) {
  LogCapture capture;
  for (const char* name : {"Test.Source", "test.SOURCE", "test.source ", "", "OMX.BirchX.VideoEncoder",
                           "omx.birchx.clock"}) {
    // A recognisable non-null value shows that a failed call leaves the caller's handle untouched.
    // It is never used as a component.
    COMP_HANDLETYPE h = reinterpret_cast<COMP_HANDLETYPE>(0x1);
    EXPECT_EQ(MPP_ERR(MOD_ID_COMP, ERR_UNEXIST),
              COMP_GetHandle(&h, name, nullptr, &EventLog::callbacks)) << name;
    EXPECT_EQ(reinterpret_cast<COMP_HANDLETYPE>(0x1), h) << name;
  }
  EXPECT_EQ(0, test_components_alive());
  EXPECT_EQ(1, capture.count("component name[Test.Source] is not found"));
}

TEST_F(Framework, RegistryKeepsItsEightRowsInOrder) {
  // The row order is checked as well as the names, so inserting or moving a row fails here.
  const char* expected[SIZE_OF_COMP] = {
      "OMX.BirchX.demux",        "OMX.BirchX.audioDecoder", "OMX.BirchX.clock",
      "OMX.BirchX.videoEncoder", "OMX.BirchX.audioEncoder", "OMX.BirchX.AIChannel",
      "OMX.BirchX.AOChannel",    "OMX.BirchX.ViScale"};
  for (int i = 0; i < SIZE_OF_COMP; ++i) EXPECT_STREQ(expected[i], brx_comp_table[i].name);
  // Test rows can never shadow a product component.
  EXPECT_EQ(-1, COMP_SetTestComponent("OMX.BirchX.clock", brx_comp_table[0].init));
}

TEST_F(Framework, SameStateGivesOneErrorEventAndNoChange) {
  EventLog log;
  COMP_HANDLETYPE h = make(kTestSinkName, &log);
  // The component is already Loaded. The wait still ends, although the only event is an error and
  // no completion follows.
  set_state(h, &log, COMP_StateLoaded);
  auto ev = log.events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(COMP_EventError, ev[0].event);
  EXPECT_EQ(code(ERR_SAME_STATE), ev[0].data1);
  EXPECT_EQ(0u, ev[0].data2);
  EXPECT_EQ(COMP_StateLoaded, state_of(h));
}

TEST_F(Framework, LoadedFromExecutingReportsWrongTransitionThenCompletes) {
  EventLog log;
  COMP_HANDLETYPE h = make(kTestSourceName, &log);
  set_state(h, &log, COMP_StateIdle);
  set_state(h, &log, COMP_StateExecuting);
  set_state(h, &log, COMP_StateLoaded);
  auto ev = log.events();
  // Two completions for Idle and Executing, then the error and the completion of the last command.
  // The wrong transition is reported but carried out all the same.
  ASSERT_EQ(4u, ev.size());
  EXPECT_EQ(COMP_EventError, ev[2].event);
  EXPECT_EQ(code(ERR_INCORRECT_STATE_TRANSITION), ev[2].data1);
  EXPECT_EQ(COMP_EventCmdComplete, ev[3].event);
  EXPECT_EQ(static_cast<uint32_t>(COMP_CommandStateSet), ev[3].data1);
  EXPECT_EQ(static_cast<uint32_t>(COMP_StateLoaded), ev[3].data2);
  EXPECT_EQ(COMP_StateLoaded, state_of(h));
}

TEST_F(Framework, CommandOneIsAcceptedWithoutAnyEvent) {
  EventLog log;
  COMP_HANDLETYPE h = make(kTestSourceName, &log);
  EXPECT_EQ(0, h->SendCommand(h, COMP_CommandFlush, 0, nullptr));
  // Commands are handled in order, so once Idle has completed the flush has been handled too. The
  // single event in the log then proves that the flush reported nothing.
  set_state(h, &log, COMP_StateIdle);  // queued after the flush
  auto ev = log.events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(COMP_EventCmdComplete, ev[0].event);
  EXPECT_EQ(static_cast<uint32_t>(COMP_StateIdle), ev[0].data2);
}

TEST_F(Framework, FreeHandleOutsideLoadedLogsButStillFrees) {
  LogCapture capture;
  EventLog log;
  COMP_HANDLETYPE h = nullptr;
  // Obtained directly rather than through make(), because this test frees the handle itself and
  // TearDown would free it a second time.
  ASSERT_EQ(0, COMP_GetHandle(&h, kTestSourceName, &log, &EventLog::callbacks));
  set_state(h, &log, COMP_StateIdle);
  set_state(h, &log, COMP_StateExecuting);
  EXPECT_EQ(0, COMP_FreeHandle(h));
  // Executing appears as state 3 in the message.
  EXPECT_EQ(1, capture.count("fatal error! Calling FreeHandle in state 3"));
  EXPECT_EQ(0, test_components_alive());
  // Freeing a null handle is accepted and returns 0.
  EXPECT_EQ(0, COMP_FreeHandle(nullptr));
}

class Tunnel : public Framework {
 protected:
  // The base must run first, since it registers the components created here. make() also records
  // both handles, so the base TearDown frees them.
  void SetUp() override {
    Framework::SetUp();
    src_ = make(kTestSourceName, &src_log_);
    dst_ = make(kTestSinkName, &dst_log_);
    ASSERT_NE(nullptr, src_);
    ASSERT_NE(nullptr, dst_);
  }
  // Returns the tunnel data of the test port. The port index selects what is asked for and must be
  // set before the call; the peer is null while the port is not joined.
  COMP_INTERNAL_TUNNELINFOTYPE tunnel_info(COMP_HANDLETYPE h) {
    COMP_INTERNAL_TUNNELINFOTYPE info{};
    info.portIndex = kTestPort;
    EXPECT_EQ(0, h->GetConfig(h, COMP_IndexVendorTunnelInfo, &info));
    return info;
  }
  // Members rather than locals, so they still exist when TearDown frees the components that report
  // to them.
  EventLog src_log_, dst_log_;
  COMP_HANDLETYPE src_ = nullptr, dst_ = nullptr;
};

TEST_F(Tunnel, SetupJoinsBothPortsAndAgreesOnTheInputsSupplier) {
  LogCapture capture;
  // Both sides must have left Loaded, as a component in that state refuses a tunnel.
  set_state(src_, &src_log_, COMP_StateIdle);
  set_state(dst_, &dst_log_, COMP_StateIdle);
  ASSERT_EQ(0, COMP_SetupTunnel(src_, kTestPort, dst_, kTestPort));
  EXPECT_EQ(dst_, tunnel_info(src_).peer);
  EXPECT_EQ(src_, tunnel_info(dst_).peer);
  COMP_PARAM_PORTDEFINITIONTYPE def{};
  def.portIndex = kTestPort;
  dst_->GetConfig(dst_, COMP_IndexParamPortDefinition, &def);
  EXPECT_EQ(0x109u, def.format[9]);  // the producer's format was copied
  COMP_PARAM_BUFFERSUPPLIERTYPE sup{};
  sup.portIndex = kTestPort;
  // Asked of the source, although the value is the sink's: setup passes the input side's choice on
  // to the output.
  src_->GetConfig(src_, COMP_IndexParamCompBufferSupplier, &sup);
  EXPECT_EQ(kSinkSupplier, sup.supplier);
  // A tunnelled output refuses a second tunnel.
  EXPECT_EQ(MPP_ERR(MOD_ID_COMP, ERR_NOT_SUPPORT), COMP_SetupTunnel(src_, kTestPort, dst_, kTestPort));
  // Resetting clears the peer, and that makes the port available for the second setup below.
  EXPECT_EQ(0, COMP_ResetTunnel(src_, kTestPort, dst_, kTestPort));
  EXPECT_EQ(nullptr, tunnel_info(src_).peer);
  EXPECT_EQ(0, COMP_SetupTunnel(src_, kTestPort, dst_, kTestPort));
}

// The output port is joined first, so when the input refuses, that half has to be undone. The null
// peer shows this, and the later setup succeeds only because the source was left free.
TEST_F(Tunnel, RefusalOnTheInputSideLeavesTheOutputFree) {
  LogCapture capture;
  set_state(src_, &src_log_, COMP_StateIdle);  // the sink stays Loaded: it refuses
  EXPECT_EQ(MPP_ERR(MOD_ID_COMP, ERR_NOT_SUPPORT), COMP_SetupTunnel(src_, kTestPort, dst_, kTestPort));
  EXPECT_EQ(1, capture.count("fatal error! setup tunnel on input port fail[0xa0648017]!"));
  EXPECT_EQ(nullptr, tunnel_info(src_).peer);
  set_state(dst_, &dst_log_, COMP_StateIdle);
  EXPECT_EQ(0, COMP_SetupTunnel(src_, kTestPort, dst_, kTestPort));
}

// Here the source is the one still in Loaded. Setup stops at its refusal, so no input message is
// logged and the sink keeps no peer.
TEST_F(Tunnel, RefusalOnTheOutputSideNeverAsksTheInput) {
  LogCapture capture;
  set_state(dst_, &dst_log_, COMP_StateIdle);
  EXPECT_EQ(MPP_ERR(MOD_ID_COMP, ERR_NOT_SUPPORT), COMP_SetupTunnel(src_, kTestPort, dst_, kTestPort));
  EXPECT_EQ(1, capture.count("fatal error! setup tunnel on output port fail[0xa0648017]!"));
  EXPECT_EQ(0, capture.count("input port fail"));
  EXPECT_EQ(nullptr, tunnel_info(dst_).peer);
}

// The output's refusal does not stop the reset from trying the input, so both messages appear.
// Callers cannot detect a failed reset from the return value.
TEST_F(Tunnel, ResetReturnsZeroWhenBothSidesFail) {
  LogCapture capture;
  EXPECT_EQ(0, COMP_ResetTunnel(src_, kTestPort, dst_, kTestPort));  // both Loaded: both refuse
  EXPECT_EQ(1, capture.count("fatal error! setup tunnel on output port fail["));
  EXPECT_EQ(1, capture.count("fatal error! setup tunnel on input port fail["));
}

}  // namespace
