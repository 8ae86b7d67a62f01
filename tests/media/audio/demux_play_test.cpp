// Sound files through the whole playback road: a demux channel on an open
// descriptor bound to an audio decoder channel, the decoded frames sent to
// the audio output, judged by ffprobe's description of the clip, the
// events of each channel and what the simulated speaker wrote (sox).
#include "demux_fixture.h"
#include "mpp/demux_packet.h"

#include <fstream>

namespace {

using demux_fixture::DemuxPlay;
using demux_fixture::ffprobe_duration;
using demux_fixture::q;
using demux_fixture::run_ok;

ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }

struct Format {
  const char* name;
  const char* file;
  const char* opts;  // ffmpeg output options
  int payload;  // what the description reports
  int rate;
  int channels;
};

class DemuxFormats : public DemuxPlay, public testing::WithParamInterface<Format> {};

TEST_P(DemuxFormats, ClipPlaysThroughDecoderToSpeakerWithItsDurationAndTone) {
  const Format& f = GetParam();
  const std::string clip = make_clip(f.file, 3.0, f.opts, 440, f.rate, f.channels);
  const double probed = ffprobe_duration(clip);
  ASSERT_GT(probed, 2.9);
  ASSERT_EQ(create(0, clip), 0);
  DEMUX_MEDIA_INFO_S mi{};
  ASSERT_EQ(ZQ_MPI_DEMUX_GetMediaInfo(0, &mi), 0);
  EXPECT_NEAR(mi.mDuration, probed * 1000, 30);
  EXPECT_EQ(mi.mAudioNum, 1);
  ASSERT_EQ(mi.mAudioIndex, 0);
  EXPECT_EQ(mi.mVideoNum, 0);
  EXPECT_EQ(mi.mAudioStreamInfo[0].mCodecType, f.payload);
  EXPECT_EQ(mi.mAudioStreamInfo[0].mSampleRate, f.rate);
  EXPECT_EQ(mi.mAudioStreamInfo[0].mChannelNum, f.channels);
  EXPECT_EQ(mi.mFileSize, std::filesystem::file_size(clip));
  bind_road(mi);
  ASSERT_EQ(ZQ_MPI_ADEC_StartRecvStream(0), 0);
  ASSERT_EQ(ZQ_MPI_DEMUX_Start(0), 0);
  EXPECT_EQ(ZQ_MPI_DEMUX_Start(0), 0);  // already running
  play_to_end();
  EXPECT_EQ(events_.demux(), 1);
  finish_road();
  EXPECT_NEAR(sox_stat(out_, "Length (seconds):"), probed, 0.1);
  EXPECT_NEAR(sox_stat(out_, "Rough   frequency:"), 440, 44);
  // Time stamps rise from the start of the file.
  ASSERT_FALSE(pts_.empty());
  EXPECT_LT(pts_.front(), 100000);
  for (size_t i = 1; i < pts_.size(); ++i) EXPECT_GE(pts_[i], pts_[i - 1]) << i;
}

INSTANTIATE_TEST_SUITE_P(Files, DemuxFormats,
                         testing::Values(Format{"mp3", "ring.mp3", "-c:a libmp3lame -b:a 64k", PT_MP3, 44100, 1},
                                         Format{"wav", "ring.wav", "-c:a pcm_s16le", PT_NONE, 16000, 1},
                                         Format{"adts", "ring.aac", "-c:a aac -b:a 64k -f adts", PT_AAC, 44100, 1},
                                         Format{"m4a", "ring.m4a", "-c:a aac -b:a 64k", PT_AAC, 44100, 1},
                                         Format{"mp3_stereo_48k", "st.mp3", "-c:a libmp3lame -b:a 128k", PT_MP3,
                                                48000, 2},
                                         Format{"wav_8k", "prompt.wav", "-c:a pcm_s16le", PT_NONE, 8000, 1}),
                         [](const testing::TestParamInfo<Format>& i) { return std::string(i.param.name); });

TEST_F(DemuxPlay, TruncatedMp3PlaysWhatIsThereThenEnds) {
  const std::string clip = make_clip("full.mp3", 3.0, "-c:a libmp3lame -b:a 64k");
  const std::string cut = path("cut.mp3");
  const auto size = std::filesystem::file_size(clip);
  std::filesystem::copy_file(clip, cut);
  std::filesystem::resize_file(cut, size / 2 + 77);  // mid-frame
  ASSERT_NO_FATAL_FAILURE(start_road(cut));
  play_to_end();
  finish_road();
  const double len = sox_stat(out_, "Length (seconds):");
  EXPECT_GT(len, 1.3);
  EXPECT_LT(len, 1.7);
  EXPECT_NEAR(sox_stat(out_, "Rough   frequency:"), 440, 44);
}

TEST_F(DemuxPlay, SeekDuringPlayRestartsAtTheRequestAndEndsAgain) {
  const std::string clip = make_clip("seek.mp3", 3.0, "-c:a libmp3lame -b:a 64k");
  ASSERT_NO_FATAL_FAILURE(start_road(clip));
  // The whole file has been read: the end has been reported once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (events_.demux() < 1 && std::chrono::steady_clock::now() < until) pump(100);
  ASSERT_EQ(events_.demux(), 1);
  const size_t before = pts_.size();
  const MPP_CHN_S dmx{MOD_ID_DEMUX, 0, 0};
  COMP_HANDLETYPE comp = DEMUX_GetComp(&dmx);
  ASSERT_NE(comp, nullptr);
  DEMUX_SEEK_S seek{0, 1500, 0};
  ASSERT_EQ(comp->SetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorSeekToPosition), &seek), 0);
  play_to_end(2);
  EXPECT_EQ(events_.demux(), 2);
  finish_road();
  // Somewhere after the seek the time stamps go back: the first frame
  // there is the one at the request.
  size_t jump = 0;
  for (size_t i = std::max<size_t>(before, 1); i < pts_.size(); ++i) {
    if (pts_[i] < pts_[i - 1]) {
      jump = i;
      break;
    }
  }
  ASSERT_GT(jump, 0u) << "no frame from before the end came after the seek";
  EXPECT_GE(pts_[jump], 1500000);
  EXPECT_LT(pts_[jump], 1600000);
  for (size_t i = jump + 1; i < pts_.size(); ++i) EXPECT_GE(pts_[i], pts_[i - 1]);
  EXPECT_NEAR(pts_.back(), 3000000, 100000);
}

struct BadOpen {
  const char* name;
  int kind;  // 0 file, 1 fd as given, 2 path source type
  const char* file;
  int fd;
  int mask;
  uint32_t code;
};

class DemuxBadOpen : public DemuxPlay, public testing::WithParamInterface<BadOpen> {};

TEST_P(DemuxBadOpen, IsRefusedAndLeavesNoChannel) {
  const BadOpen& b = GetParam();
  make_clip("ok.mp3", 1.0, "-c:a libmp3lame");
  run_ok("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=64x48 -frames:v 1 " + q(path("pic.jpg")));
  run_ok("head -c 65536 /dev/urandom > " + q(path("noise.bin")));
  int fd = b.fd;
  if (b.kind != 1) fd = open_fd(path(b.file));
  const DEMUX_CHN_ATTR_S a = attr_of(fd, b.mask, b.kind == 2 ? SOURCETYPE_FILEPATH : SOURCETYPE_FD);
  EXPECT_EQ(ZQ_MPI_DEMUX_CreateChn(3, &a), E(b.code));
  const MPP_CHN_S c{MOD_ID_DEMUX, 0, 3};
  EXPECT_EQ(DEMUX_GetComp(&c), nullptr);
  EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(3), E(0xA0658005));
  // The number is free again for a good file.
  EXPECT_EQ(create(3, path("ok.mp3")), 0);
  EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(3), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DemuxBadOpen,
    testing::Values(BadOpen{"jpeg", 0, "pic.jpg", 0, 0, 0xA0658018}, BadOpen{"random", 0, "noise.bin", 0, 0, 0xA0658018},
                    BadOpen{"fd_minus_1", 1, "", -1, 0, 0xA0658018}, BadOpen{"fd_0", 1, "", 0, 0, 0xA0658018},
                    BadOpen{"path_source", 2, "ok.mp3", 0, 0, 0xA0658018},
                    BadOpen{"audio_masked", 0, "ok.mp3", 0, DEMUX_DISABLE_AUDIO, 0xA0658008}),
    [](const testing::TestParamInfo<BadOpen>& i) { return std::string(i.param.name); });

TEST_F(DemuxPlay, ChannelCallsFollowTheState) {
  const std::string clip = make_clip("st.wav", 1.0, "-c:a pcm_s16le");
  EXPECT_EQ(ZQ_MPI_DEMUX_CreateChn(16, nullptr), E(0xA0658002));
  EXPECT_EQ(ZQ_MPI_DEMUX_CreateChn(0, nullptr), E(0xA0658003));
  EXPECT_EQ(ZQ_MPI_DEMUX_Start(1), E(0xA0658005));
  ASSERT_EQ(create(1, clip), 0);
  EXPECT_EQ(create(1, clip), E(0xA0658004));
  DEMUX_CHN_ATTR_S got{};
  ASSERT_EQ(ZQ_MPI_DEMUX_GetChnAttr(1, &got), 0);
  EXPECT_EQ(got.mStreamType, 1);
  ASSERT_EQ(ZQ_MPI_DEMUX_Start(1), 0);
  EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(1), E(0xA0658012));  // running: kept
  const MPP_CHN_S c{MOD_ID_DEMUX, 0, 1};
  ASSERT_NE(DEMUX_GetComp(&c), nullptr);
  ASSERT_EQ(ZQ_MPI_DEMUX_Stop(1), 0);
  EXPECT_EQ(ZQ_MPI_DEMUX_Stop(1), 0);  // Idle already
  // Taken down to Loaded behind the API's back: Stop refuses.
  COMP_HANDLETYPE comp = DEMUX_GetComp(&c);
  ASSERT_EQ(comp->SendCommand(comp, COMP_CommandStateSet, COMP_StateLoaded, nullptr), 0);
  COMP_STATETYPE st = COMP_StateIdle;
  for (int i = 0; i < 200 && st != COMP_StateLoaded; ++i) {
    comp->GetState(comp, &st);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(st, COMP_StateLoaded);
  EXPECT_EQ(ZQ_MPI_DEMUX_Stop(1), -1);
  DEMUX_MEDIA_INFO_S mi{};
  EXPECT_EQ(ZQ_MPI_DEMUX_GetMediaInfo(1, &mi), E(0xA0658009));
  EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(1), 0);
  EXPECT_EQ(DEMUX_GetComp(&c), nullptr);
}

// The application reads packets itself (no bind).
struct AppReader {
  COMP_HANDLETYPE comp;
  ERRORTYPE take(DemuxPacket* p, int ms) {
    DEMUX_OUTBUF_REQ_S req{p, ms};
    return comp->GetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxOutputBuffer), &req);
  }
  ERRORTYPE give_back(DemuxPacket* p) {
    return comp->SetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxOutputBuffer), p);
  }
};

uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Position of the first box named `name` (its type field), 0 if none.
size_t find_box(const std::vector<uint8_t>& b, const char* name) {
  for (size_t i = 4; i + 16 <= b.size(); ++i) {
    if (std::memcmp(&b[i], name, 4) == 0) return i;
  }
  return 0;
}

// An M4A whose first sample the sample table says is 300000 bytes long
// (more than the component's default packet buffer): it comes whole.
TEST_F(DemuxPlay, PacketLongerThanTheNodeBufferReachesTheApplicationWhole) {
  const std::string clip = make_clip("big.m4a", 1.0, "-c:a aac -b:a 64k");
  std::vector<uint8_t> b = adec_fixture::file_bytes(clip);
  const size_t at = find_box(b, "stsz");
  ASSERT_GT(at, 0u);
  ASSERT_EQ(be32_at(b, at + 8), 0u) << "sizes per sample expected";
  constexpr uint32_t kBig = 300000;
  for (int k = 0; k < 4; ++k) b[at + 16 + k] = static_cast<uint8_t>(kBig >> (24 - 8 * k));
  b.resize(b.size() + kBig, 0);
  const std::string big = path("big_patched.m4a");
  std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ASSERT_EQ(create(0, big), 0);
  ASSERT_EQ(ZQ_MPI_DEMUX_Start(0), 0);
  const MPP_CHN_S c{MOD_ID_DEMUX, 0, 0};
  AppReader app{DEMUX_GetComp(&c)};
  DemuxPacket p{};
  ASSERT_EQ(app.take(&p, 10000), 0) << "the long packet never came";
  EXPECT_EQ(p.nMediaType, 2);
  ASSERT_EQ(p.nLength, static_cast<int32_t>(kBig));
  ASSERT_GE(p.nBufSize0, p.nLength);
  // Its bytes are the file's from the first sample's position (stco).
  const size_t co = find_box(b, "stco");
  ASSERT_GT(co, 0u);
  const size_t pos = be32_at(b, co + 12);
  EXPECT_EQ(std::memcmp(p.pBuf0, &b[pos], kBig), 0);
  EXPECT_EQ(app.give_back(&p), 0);
  // The rest of the file follows in the usual small packets.
  int more = 0;
  while (app.take(&p, 2000) == 0) {
    ++more;
    EXPECT_LT(p.nLength, 4096);
    EXPECT_EQ(app.give_back(&p), 0);
  }
  EXPECT_GT(more, 10);
  EXPECT_EQ(events_.demux(), 1);
  EXPECT_EQ(ZQ_MPI_DEMUX_Stop(0), 0);
  EXPECT_EQ(ZQ_MPI_DEMUX_DestroyChn(0), 0);
}

}  // namespace
