// Demux playback fixture: the simulated sound card, the decoder plug-ins,
// the demux, decoder and output modules registered, clips made by ffmpeg,
// and the whole road DEMUX -> ADEC (bound) with the application taking the
// decoded frames and sending them to AO, whose speaker writes out.wav.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adec_fixture.h"
#include "audio/audio_hw.h"
#include "audio/mpi_ao.h"
#include "mpp/mpi_demux.h"
#include "mpp/mpi_sys.h"
#include "sim_card.h"

namespace demux_fixture {

using adec_fixture::q;
using adec_fixture::run_ok;

// ffprobe's duration of the audio: where its last packet ends (for raw
// ADTS its format duration is only an estimate from the bit rate).
inline double ffprobe_duration(const std::string& path) {
  std::istringstream pk(command_output("ffprobe -v error -select_streams a:0 -show_entries "
                                       "packet=pts_time,duration_time -of csv=p=0 " + q(path)));
  double end = 0;
  for (std::string line; std::getline(pk, line);) {
    const size_t c = line.find(',');
    if (c == std::string::npos) continue;
    end = std::max(end, std::atof(line.c_str()) + std::atof(line.c_str() + c + 1));
  }
  return end;
}

// Counts of the application events, per module.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  int demuxEof = 0, adecEof = 0, aoBack = 0;
  static ERRORTYPE cb(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE ev, void*) {
    auto* e = static_cast<Events*>(cookie);
    std::lock_guard<std::mutex> lock(e->m);
    if (chn->ModId == MOD_ID_DEMUX && ev == MPP_EVENT_NOTIFY_EOF) ++e->demuxEof;
    if (chn->ModId == MOD_ID_ADEC && ev == MPP_EVENT_NOTIFY_EOF) ++e->adecEof;
    if (chn->ModId == MOD_ID_AO && ev == MPP_EVENT_RELEASE_AUDIO_BUFFER) ++e->aoBack;
    e->cv.notify_all();
    return 0;
  }
  template <class Pred>
  bool wait(Pred p, int seconds = 30) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), p);
  }
  int demux() {
    std::lock_guard<std::mutex> lock(m);
    return demuxEof;
  }
  int adec() {
    std::lock_guard<std::mutex> lock(m);
    return adecEof;
  }
  MPP_CALLBACK_INFO_S info() { return {this, &Events::cb}; }
};

class DemuxPlay : public testing::Test {
 protected:
  void SetUp() override {
    log_ = card_.sim() + "/mpp.log";
    setenv("BELLCAM_MPP_LOG", log_.c_str(), 1);
    adec_fixture::install_plugins(card_);
    DEMUX_RegisterSysModule();
    ADEC_RegisterSysModule();
    AO_RegisterSysModule();
    ASSERT_EQ(DEMUX_Construct(), 0);
    ASSERT_EQ(ADEC_Construct(), 0);
    ASSERT_EQ(audioHw_Construct(), 0);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    audioHw_Destruct();
    ADEC_Destruct();
    DEMUX_Destruct();
    unsetenv("BELLCAM_MPP_LOG");
  }

  std::string path(const std::string& name) const { return card_.path() + "/" + name; }

  // A clip of `seconds` of a sine at `hz` made by ffmpeg.
  std::string make_clip(const std::string& name, double seconds, const std::string& opts, int hz = 440,
                        int rate = 44100, int channels = 1) {
    const std::string out = path(name);
    run_ok("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
           ":sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) + " -ac " +
           std::to_string(channels) + " " + opts + " " + q(out));
    return out;
  }

  int open_fd(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  static DEMUX_CHN_ATTR_S attr_of(int fd, int mask = 0, int sourceType = SOURCETYPE_FD) {
    return DEMUX_CHN_ATTR_S{1, sourceType, 0, fd, mask};
  }

  ERRORTYPE create(int chn, const std::string& file, int mask = 0) {
    const DEMUX_CHN_ATTR_S a = attr_of(open_fd(file), mask);
    ERRORTYPE r = ZQ_MPI_DEMUX_CreateChn(chn, &a);
    if (r == 0) {
      MPP_CALLBACK_INFO_S cb = events_.info();
      ZQ_MPI_DEMUX_RegisterCallback(chn, &cb);
    }
    return r;
  }

  // The decoder channel 0 bound to demux channel 0 and the output channel
  // (0, 0) at the file's rate and channels.
  void bind_road(const DEMUX_MEDIA_INFO_S& mi) {
    const DEMUX_AUDIO_INFO_S& a = mi.mAudioStreamInfo[mi.mAudioIndex];
    // PCM has no payload type of its own; the bound decoder takes the
    // stream description from the demux port whatever the channel says.
    const int payload = a.mCodecType == PT_NONE ? PT_G711A : a.mCodecType;
    const ADEC_CHN_ATTR_S at{payload, a.mSampleRate, a.mChannelNum, 0, 16, 0};
    ASSERT_EQ(ZQ_MPI_ADEC_CreateChn(0, &at), 0);
    MPP_CALLBACK_INFO_S cb = events_.info();
    ASSERT_EQ(ZQ_MPI_ADEC_RegisterCallback(0, &cb), 0);
    const MPP_CHN_S dmx{MOD_ID_DEMUX, 0, 0}, adec{MOD_ID_ADEC, 0, 0};
    ASSERT_EQ(ZQ_MPI_SYS_Bind(&dmx, &adec), 0);
    out_ = card_.sim() + "/out.wav";
    card_.stream("c0d0-playback", {{"file", out_}, {"speed", "0"}});
    AIO_ATTR_S ao{};
    ao.mSampleRate = a.mSampleRate;
    ao.mBitWidth = 1;
    ao.mChnCnt = a.mChannelNum;
    ASSERT_EQ(ZQ_MPI_AO_SetPubAttr(0, &ao), 0);
    ASSERT_EQ(ZQ_MPI_AO_EnableChn(0, 0), 0);
    ASSERT_EQ(ZQ_MPI_AO_RegisterCallback(0, 0, &cb), 0);
    ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
  }

  // Demux channel 0 on `file`, bound and started with the decoder.
  void start_road(const std::string& file) {
    ASSERT_EQ(create(0, file), 0);
    DEMUX_MEDIA_INFO_S mi{};
    ASSERT_EQ(ZQ_MPI_DEMUX_GetMediaInfo(0, &mi), 0);
    ASSERT_NO_FATAL_FAILURE(bind_road(mi));
    ASSERT_EQ(ZQ_MPI_ADEC_StartRecvStream(0), 0);
    ASSERT_EQ(ZQ_MPI_DEMUX_Start(0), 0);
  }

  // Takes the decoded frames that are ready (waiting `ms` for the first),
  // sends a copy of each to AO and gives the frame back; how many.
  int pump(int ms) {
    int n = 0;
    AUDIO_FRAME_S f{};
    while (ZQ_MPI_ADEC_GetFrame(0, &f, n == 0 ? ms : 0) == 0) {
      const auto* p = static_cast<const uint8_t*>(f.mpAddr);
      pcm_.emplace_back(p, p + f.mLen);
      pts_.push_back(static_cast<int64_t>(f.mPts));
      AUDIO_FRAME_S copy = f;
      copy.mpAddr = pcm_.back().data();
      EXPECT_EQ(ZQ_MPI_ADEC_ReleaseFrame(0, &f), 0);
      EXPECT_EQ(ZQ_MPI_AO_SendFrame(0, 0, &copy, 5000), 0);
      ++sent_;
      ++n;
    }
    return n;
  }

  // Plays until the demux's end of file; then announces the end to the
  // decoder and plays until the decoder's.
  void play_to_end(int demuxEofs = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (events_.demux() < demuxEofs && std::chrono::steady_clock::now() < until) pump(100);
    ASSERT_GE(events_.demux(), demuxEofs) << "no end of file from the demux channel";
    EXPECT_EQ(events_.adec(), 0) << "the decoder ended before it was told to";
    ASSERT_EQ(ZQ_MPI_ADEC_SetStreamEof(0, 1), 0);
    while ((events_.adec() == 0 || pump(0) > 0) && std::chrono::steady_clock::now() < until) pump(100);
    ASSERT_EQ(events_.adec(), 1) << "no end of stream from the decoder channel";
  }

  // Waits until AO has played every frame, then takes the road down.
  void finish_road() {
    EXPECT_TRUE(events_.wait([&] { return events_.aoBack >= sent_; }));
    EXPECT_EQ(ZQ_MPI_DEMUX_Stop(0), 0);
    EXPECT_EQ(ZQ_MPI_ADEC_StopRecvStream(0), 0);
    const MPP_CHN_S dmx{MOD_ID_DEMUX, 0, 0}, adec{MOD_ID_ADEC, 0, 0};
    EXPECT_EQ(ZQ_MPI_SYS_UnBind(&dmx, &adec), 0);
    EXPECT_EQ(ZQ_MPI_ADEC_DestroyChn(0), 0);
    EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(0), 0);
    EXPECT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
    EXPECT_EQ(ZQ_MPI_AO_DisableChn(0, 0, 1), 0);
  }

  // sox's statistics of the channels mixed into one (its frequency
  // estimate does not hold for interleaved channels).
  static double sox_stat(const std::string& wav, const std::string& key) {
    const std::string out = SimCard::run("sox " + q(wav) + " -n remix - stat 2>&1");
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + key.size()));
  }

  int log_count(const std::string& text) const {
    const std::string all = SimCard::run("cat " + q(log_));
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  SimCard card_;
  std::string log_, out_;
  std::vector<int> fds_;
  Events events_;
  std::list<std::vector<uint8_t>> pcm_;
  std::vector<int64_t> pts_;
  int sent_ = 0;
};

}  // namespace demux_fixture
