// The capture road bound to an encoder: audio input channel (0, 0) on the
// simulated microphone, tunnelled through the system layer to encoder
// channel 0 (mu-law). The microphone plays 10 s of tone and speech at
// twice real time; the packets, concatenated, must decode with ffmpeg to
// the recording (SNR) and carry time stamps 128 ms apart from 0.
#include <fstream>

#include "aenc_fixture.h"
#include "audio/audio_hw.h"
#include "audio/mpi_ai.h"
#include "capture_fixture.h"
#include "component/AIChannel_Component.h"
#include "component/AudioEnc_Component.h"
#include "mpp/mpi_sys.h"

namespace {

using aenc_fixture::AencTest;

TEST_F(AencTest, CaptureBoundToMuLawEncoder) {
  const std::string mic = dir() + "/mic.wav";
  ASSERT_EQ(SimCard::sh("sox " + q(src()) + " " + q(src()) + " " + q(mic) + " trim 0 10"), 0);
  card_.stream("c0d0-capture", {{"file", mic}, {"speed", "2"}});
  AI_RegisterSysModule();
  ASSERT_EQ(audioHw_Construct(), 0);
  AIO_ATTR_S ai = capture_fixture::mono8k();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &ai), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(aenc_fixture::create(0, aenc_fixture::attr(PT_G711U)), 0);
  const MPP_CHN_S aiChn{MOD_ID_AI, 0, 0}, aencChn{MOD_ID_AENC, 0, 0};
  ASSERT_EQ(ZQ_MPI_SYS_Bind(&aiChn, &aencChn), 0);
  COMP_HANDLETYPE enc = AENC_GetComp(&aencChn);
  COMP_INTERNAL_TUNNELINFOTYPE tunnel{};
  tunnel.portIndex = AENC_PORT_INDEX_IN;
  ASSERT_EQ(enc->GetConfig(enc, COMP_IndexVendorTunnelInfo, &tunnel), 0);
  AI_CHANNEL_S* aiRec = nullptr;
  ASSERT_EQ(audioHw_AI_SearchChn(0, 0, &aiRec), 0);
  EXPECT_EQ(tunnel.peer, aiRec->mpComp);
  EXPECT_EQ(tunnel.peerPortIndex, 2u);

  ASSERT_EQ(ZQ_MPI_AENC_StartRecvPcm(0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  const size_t kPackets = 10 * 8000 / 1024;  // 78 whole frames in 10 s
  std::vector<uint8_t> ul;
  std::vector<uint64_t> stamps;
  while (stamps.size() < kPackets) {
    AUDIO_STREAM_S s{};
    const ERRORTYPE r = ZQ_MPI_AENC_GetStream(0, &s, 3000);
    if (r != 0) {
      ADD_FAILURE() << "no packet after " << stamps.size() << ": " << std::hex << r;
      break;
    }
    ul.insert(ul.end(), s.pStream, s.pStream + s.mLen);
    stamps.push_back(s.mTimeStamp);
    ASSERT_EQ(ZQ_MPI_AENC_ReleaseStream(0, &s), 0);
  }
  ASSERT_EQ(ZQ_MPI_AI_DisableChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AENC_StopRecvPcm(0), 0);
  // Nothing was dropped on the way (a loaded host may still delay, never lose).
  EXPECT_EQ(AIChannel_GetDroppedFrames(aiRec->mpComp), 0);
  int64_t discarded = -1;
  ASSERT_TRUE(AudioEnc_GetDiscarded(enc, &discarded, nullptr));
  EXPECT_EQ(discarded, 0);
  ASSERT_EQ(ZQ_MPI_SYS_UnBind(&aiChn, &aencChn), 0);
  ASSERT_EQ(ZQ_MPI_AENC_DestroyChn(0), 0);
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
  audioHw_Destruct();

  ASSERT_EQ(stamps.size(), kPackets);
  for (size_t i = 0; i < stamps.size(); ++i) ASSERT_EQ(stamps[i], 128000u * i) << i;
  ASSERT_EQ(ul.size(), kPackets * 1024);
  const std::string out = dir() + "/out.ul";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(ul.data()), std::streamsize(ul.size()));
  const std::vector<int16_t> dec = ffmpeg_decode("-f mulaw -ar 8000 -ac 1", out);
  ASSERT_EQ(dec.size(), ul.size());
  // Periods the microphone delivered before the channel listened are not
  // in the packets: compare from the period the capture began with.
  const std::vector<int16_t> ref = capture_fixture::samples_of(mic);
  const size_t lag = capture_fixture::lag_periods(dec, ref, 1024);
  const std::vector<int16_t> aligned(ref.begin() + std::min(ref.size(), lag * 1024), ref.end());
  const size_t n = std::min(aligned.size(), dec.size());
  ASSERT_GT(n, 8000u * 8);
  const double snr = aenc_fixture::snr_db(aligned, dec, 0, n);
  std::printf("capture -> mu-law: %zu periods skipped, SNR %.1f dB\n", lag, snr);
  EXPECT_GE(snr, 30.0);
}

}  // namespace
