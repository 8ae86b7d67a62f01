// Demux component paths beside the decoder road: pacing against a bound
// clock channel (judged by the clock's own media time), and a tunnelled
// port whose buffer supplier nobody can serve.
#include "demux_fixture.h"
#include "mpp/clock_component.h"
#include "mpp/demux_packet.h"
#include "mpp/mpi_clock.h"

namespace {

using demux_fixture::DemuxPlay;

// Drives one demux channel straight through its component, with no decoder behind it. The first
// test binds a started clock channel to it, pulls packets with take, returns them with give_back
// and compares their time stamps, in microseconds, with clock_now. The second tunnels the output
// to Sink, which stands in for a consumer, and judges the run by the end-of-file event, the log
// and Sink's count. Both stop the channel before they destroy it.
ERRORTYPE take(COMP_HANDLETYPE comp, DemuxPacket* p, int ms) {
  DEMUX_OUTBUF_REQ_S req{p, ms};
  return comp->GetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxOutputBuffer), &req);
}

// The index is the same as in take: GetConfig hands a packet out and SetConfig returns it, so each
// successful take is paired with one give_back.
ERRORTYPE give_back(COMP_HANDLETYPE comp, DemuxPacket* p) {
  return comp->SetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxOutputBuffer), p);
}

int64_t clock_now(COMP_HANDLETYPE clock) {
  COMP_TIME_CONFIG_TIMESTAMPTYPE t{2, 0, -1};
  // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded and
  // the caller still gets a number.
  EXPECT_EQ(clock->GetConfig(clock, static_cast<COMP_INDEXTYPE>(COMP_IndexConfigTimeCurrentMediaTime), &t), 0);
  return t.nTimestamp;
}

TEST_F(DemuxPlay, BoundClockKeepsReadingWithinTwoSecondsOfItsTime) {
  CLOCK_RegisterSysModule();
  ASSERT_EQ(CLOCK_Construct(), 0);
  // At 20 s the clip is far longer than the 1.5 s the clock runs, so reaching its end would mean
  // that reading was not paced.
  const std::string clip = make_clip("long.mp3", 20.0, "-c:a libmp3lame -b:a 32k", 440, 16000);
  ASSERT_EQ(create(0, clip), 0);
  const CLOCK_CHN_ATTR_S ca{0, 0};
  ASSERT_EQ(ZQ_MPI_CLOCK_CreateChn(0, &ca), 0);
  const MPP_CHN_S clk{MOD_ID_CLOCK, 0, 0}, dmx{MOD_ID_DEMUX, 0, 0};
  ASSERT_EQ(ZQ_MPI_SYS_Bind(&clk, &dmx), 0);
  ASSERT_EQ(ZQ_MPI_CLOCK_Start(0), 0);
  ASSERT_EQ(ZQ_MPI_DEMUX_Start(0), 0);
  COMP_HANDLETYPE clock = CLOCK_GetComp(&clk), comp = DEMUX_GetComp(&dmx);
  // The application takes every packet as soon as it is there; each is
  // judged against the clock's time when it was taken (it was read before).
  int64_t lastPts = -1, worst = INT64_MIN;
  int packets = 0;
  // The wall-clock limit ends the loop if media time stands still; the first check after the loop
  // then tells that case apart.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clock_now(clock) < 1500000 && std::chrono::steady_clock::now() < until) {
    DemuxPacket p{};
    if (take(comp, &p, 100) != 0) continue;
    const int64_t now = clock_now(clock);
    lastPts = p.nTimeStamp;
    worst = std::max(worst, p.nTimeStamp - now);
    ++packets;
    ASSERT_EQ(give_back(comp, &p), 0);
  }
  ASSERT_GE(clock_now(clock), 1500000) << "the clock did not run";
  EXPECT_GT(packets, 10);
  EXPECT_GE(lastPts, 2000000) << "reading did not run ahead of the clock";
  EXPECT_LE(worst, 2200000) << "reading ran more than 2.2 s ahead of the clock";
  EXPECT_EQ(events_.demux(), 0) << "the whole file was read";
  EXPECT_EQ(ZQ_MPI_DEMUX_Stop(0), 0);
  EXPECT_EQ(ZQ_MPI_CLOCK_Stop(0), 0);
  EXPECT_EQ(ZQ_MPI_SYS_UnBind(&clk, &dmx), 0);
  EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(0), 0);
  EXPECT_EQ(ZQ_MPI_CLOCK_DestroyChn(0), 0);
  CLOCK_Destruct();
}

// A consumer's input port that takes any tunnel and counts what it gets.
struct Sink {
  COMP_COMPONENTTYPE comp{};
  std::atomic<int> got{0};
  Sink() {
    // The callbacks capture nothing, so that they convert to plain function pointers, and find the
    // counter through this pointer. The Sink must therefore stay in place while the tunnel exists.
    comp.privateData = this;
    comp.ComponentTunnelRequest = [](COMP_HANDLETYPE, uint32_t, COMP_HANDLETYPE, uint32_t,
                                     COMP_TUNNELSETUPTYPE*) -> ERRORTYPE { return SUCCESS; };
    comp.EmptyThisBuffer = [](COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE*) -> ERRORTYPE {
      ++static_cast<Sink*>(h->privateData)->got;
      return SUCCESS;
    };
  }
};

TEST_F(DemuxPlay, UnknownBufferSupplierDropsPacketsAndKeepsRunning) {
  const std::string clip = make_clip("sup.mp3", 1.0, "-c:a libmp3lame");
  ASSERT_EQ(create(0, clip), 0);
  const MPP_CHN_S dmx{MOD_ID_DEMUX, 0, 0};
  COMP_HANDLETYPE comp = DEMUX_GetComp(&dmx);
  Sink sink;
  ASSERT_EQ(COMP_SetupTunnel(comp, 0, &sink.comp, 0), 0);
  COMP_PARAM_BUFFERSUPPLIERTYPE s{0, 7};
  ASSERT_EQ(comp->SetConfig(comp, COMP_IndexParamCompBufferSupplier, &s), 0);
  ASSERT_EQ(ZQ_MPI_DEMUX_Start(0), 0);
  ASSERT_TRUE(events_.wait([&] { return events_.demuxEof > 0; })) << "the file never ended";
  EXPECT_EQ(sink.got.load(), 0);
  // More than ten lines show that the refusal repeats as reading goes on, not just once at the
  // start.
  EXPECT_GT(log_count("invalide BufferSupplier type 7"), 10);
  EXPECT_EQ(ZQ_MPI_DEMUX_Stop(0), 0);
  // The tunnel is taken down while sink, a local, is still alive.
  COMP_ResetTunnel(comp, 0, &sink.comp, 0);
  EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(0), 0);
}

}  // namespace
