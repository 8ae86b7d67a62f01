// The demuxer over the parser library on a WAV file written here, the
// type map, the data-source description, and the conversion of a parser's
// media description for the application (also one that claims more tracks
// than the description can hold).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mpp/demux_component.h"
#include "mpp/mpi_demux.h"
#include "mpp/zq_demux.h"

namespace {

// 16 kHz mono 16-bit PCM: packets of 4096 bytes (128 ms).
std::string write_wav(const std::string& dir, int seconds) {
  // One second is 16000 samples of 2 bytes, hence 32000 bytes; 4 seconds give 128000 data bytes
  // behind the 44-byte header.
  const uint32_t data = 32000u * static_cast<uint32_t>(seconds);
  std::vector<uint8_t> b(44 + data);
  // Stores the low n bytes of v, least significant first, as WAV requires whatever the host's byte
  // order: 16000 (0x3E80) in four bytes becomes 80 3E 00 00.
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(&b[0], "RIFF", 4);
  // The RIFF size leaves out the tag and the size field themselves: for 4 seconds, 128044 - 8 =
  // 128036.
  put(4, static_cast<uint32_t>(b.size() - 8), 4);
  std::memcpy(&b[8], "WAVEfmt ", 8);
  // A 16-byte format block: PCM, one channel, 16000 Hz. The 32000 bytes per second and 2 bytes per
  // sample frame follow from those and the 16-bit width, so they must change together.
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, 16000, 4);
  put(28, 32000, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  std::memcpy(&b[36], "data", 4);
  put(40, data, 4);
  // Every data byte is the low byte of its own file offset, so a test can work out the expected
  // content from a position.
  for (size_t i = 44; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  const std::string path = dir + "/t.wav";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed out.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return path;
}

// Gives each test its own directory, log file and demuxer state. The source description,
// descriptor and demuxer are members, so TearDown releases them even when an assertion ends a test
// early.
class ZqDemux : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/zqdemux-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/mpp.log";
    setenv("BELLCAM_MPP_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    // The demuxer goes first, while the source description and the descriptor it was opened on
    // still exist.
    if (demux_ != nullptr) ZqDemuxerDestroy(demux_);
    ZqDemuxerReleaseDataSource(&src_);
    if (fd_ >= 0) ::close(fd_);
    unsetenv("BELLCAM_MPP_LOG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) ADD_FAILURE() << dir_ << ": " << ec.message();
  }
  // Opens `path` through a source description of the whole file.
  int open(const std::string& path) {
    // The leading :: is needed: inside the class, plain open means this member function.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ZqSourceDesc d{};
    d.fd = fd_;
    // EXPECT, because ASSERT can only be used in functions returning void.
    EXPECT_EQ(ZqDemuxerSetDataSource(&src_, &d), 0);
    demux_ = ZqDemuxerCreate(&src_);
    // demux_ stays set when this fails, so a test can inspect it and TearDown still destroys it.
    return demux_->open(demux_, &info_, &src_);
  }
  // Reads the file afresh on each call, so it shows what has been logged so far; a log that does
  // not exist reads as empty.
  std::string log_text() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_, log_;
  int fd_ = -1;
  BrxDataSource src_{};
  ZqDemuxDesc* demux_ = nullptr;
  BrxMediaInfoT info_{};
};

TEST_F(ZqDemux, SourceDescriptionBuildsTheDescriptorUriAndRefusesPaths) {
  ZqSourceDesc d{};
  d.fd = 7;
  d.offset = 100;
  d.length = 2000;
  ASSERT_EQ(ZqDemuxerSetDataSource(&src_, &d), 0);
  EXPECT_STREQ(src_.uri, "fd://7?offset=100&length=2000");
  ZqSourceDesc path{};
  path.sourceType = 1;
  path.fd = 9;
  // A refused source type still returns 0; only the untouched URI and the log line show the
  // refusal.
  EXPECT_EQ(ZqDemuxerSetDataSource(&src_, &path), 0);
  EXPECT_STREQ(src_.uri, "fd://7?offset=100&length=2000");  // unchanged
  EXPECT_NE(log_text().find("error! no support current!"), std::string::npos);
}

TEST_F(ZqDemux, TypeMapFindsTheFirstPairEachWay) {
  struct Case {
    int parser, demux;
  };
  for (const Case& c : {Case{9, 0x800000}, Case{7, 0x800000}, Case{-1, 0}, Case{5, 8}, Case{11, 59}, Case{26, 9}}) {
    EXPECT_EQ(map_ParserType_To_DemuxType(c.parser), c.demux) << c.parser;
  }
  // Parser types 7 and 9 both map to 0x800000, so the way back cannot restore 9: it yields 7.
  EXPECT_EQ(map_DemuxType_To_ParserType(0x800000), 7);
  EXPECT_EQ(map_DemuxType_To_ParserType(59), 11);
  // An unlisted type gives -1 in either direction, whereas parser type -1 is itself listed and
  // maps to 0.
  EXPECT_EQ(map_ParserType_To_DemuxType(8), -1);
  EXPECT_EQ(map_DemuxType_To_ParserType(2), -1);
}

TEST_F(ZqDemux, ReadsSkipsAndSeeksAWavFile) {
  ASSERT_EQ(open(write_wav(dir_, 4)), 0);
  // Durations here are in milliseconds, packet times in microseconds, and seek takes seconds.
  EXPECT_EQ(info_.program[0].duration, 4000);
  EXPECT_EQ(info_.program[0].audioNum, 1);
  EXPECT_EQ(demux_->control(demux_, ZQ_DEMUX_CMD_IS_OPENED, 0, nullptr), 0);
  EXPECT_EQ(map_ParserType_To_DemuxType(demux_->control(demux_, ZQ_DEMUX_CMD_GET_PARSER_TYPE, 0, nullptr)), 59);
  BrxPacket pkt{};
  ASSERT_EQ(demux_->prefetch(demux_, &pkt), 0);
  EXPECT_EQ(pkt.nLength, 4096);
  EXPECT_EQ(pkt.nPts, 0);
  // A packet said to be empty is skipped without reading: it comes again.
  BrxPacket empty = pkt;
  empty.nLength = 0;
  EXPECT_EQ(demux_->control(demux_, ZQ_DEMUX_CMD_SKIP_PACKET, 0, &empty), 0);
  EXPECT_EQ(ZqDemuxerSkipBufferSize(demux_), 0);
  ASSERT_EQ(demux_->prefetch(demux_, &pkt), 0);
  EXPECT_EQ(pkt.nPts, 0);
  // Skipping makes a buffer of whole kilobytes.
  EXPECT_EQ(demux_->control(demux_, ZQ_DEMUX_CMD_SKIP_PACKET, 0, &pkt), 0);
  EXPECT_EQ(ZqDemuxerSkipBufferSize(demux_), 4096);
  ASSERT_EQ(demux_->prefetch(demux_, &pkt), 0);
  // The skipped packet held 4096 bytes; at 32000 bytes per second that is 128000 us.
  EXPECT_EQ(pkt.nPts, 128000);
  std::vector<uint8_t> buf(4096);
  // prefetch only describes the packet; the caller must supply the buffer and its length before
  // read copies the data.
  pkt.pData0 = buf.data();
  pkt.nData0Len = 4096;
  ASSERT_EQ(demux_->read(demux_, &pkt), 0);
  // The second packet starts at file offset 4140, whose low byte is 44.
  EXPECT_EQ(buf[0], static_cast<uint8_t>(44 + 4096));
  EXPECT_EQ(demux_->read(demux_, nullptr), -1);
  // Two seconds reach the parser as 2000000 us.
  ASSERT_EQ(demux_->seek(demux_, 2), 0);
  ASSERT_EQ(demux_->prefetch(demux_, &pkt), 0);
  // The packet must span the target, not start on it: counted in 128000 us steps, packet 15 runs
  // from 1920000 to 2048000.
  EXPECT_LE(pkt.nPts, 2000000);
  EXPECT_GT(pkt.nPts + pkt.nDuration, 2000000);
  demux_->close(demux_);
  // close ends the session but not the descriptor object, which still answers calls with -1 until
  // TearDown destroys it.
  EXPECT_EQ(demux_->control(demux_, ZQ_DEMUX_CMD_IS_OPENED, 0, nullptr), -1);
  EXPECT_EQ(demux_->stop(demux_), -1);
}

TEST_F(ZqDemux, BytesThatAreNoSoundFileLeaveNoInstance) {
  const std::string path = dir_ + "/junk.bin";
  std::ofstream(path) << std::string(5000, 'x');
  EXPECT_EQ(open(path), -1);
  EXPECT_EQ(demux_->instance, nullptr);
  EXPECT_NE(log_text().find("Brx ParserPrepare return error"), std::string::npos);
}

TEST_F(ZqDemux, ConversionKeepsToTheDescriptionsRoomAndClampsIndices) {
  auto info = std::make_unique<BrxMediaInfoT>();
  std::memset(info.get(), 0, sizeof *info);
  // The output size has 32 bits, so the part above 4 GiB is lost and 1234 remains.
  info->fileSize = (int64_t{1} << 32) + 1234;
  BrxProgram& p = info->program[0];
  p.duration = 2500;
  p.audioNum = 40;  // more than the 32 entries there are
  p.audioIndex = 35;
  for (int i = 0; i < BRX_MAX_AUDIO; ++i) {
    p.audio[i].eCodecFormat = 3;
    p.audio[i].nSampleRate = 8000 + i;
    p.audio[i].nChannelNum = 1;
  }
  auto out = std::make_unique<DEMUX_MEDIA_INFO_S>();
  // The non-zero fill makes a field the conversion fails to write stand out from a real zero.
  std::memset(out.get(), 0x5A, sizeof *out);
  convert_BrxMediaInfoT_to_DEMUX_MEDIA_INFO_S(info.get(), out.get());
  EXPECT_EQ(out->mFileSize, 1234u);
  EXPECT_EQ(out->mDuration, 2500u);
  EXPECT_EQ(out->mAudioNum, 32);
  // 35 lies below the claimed 40 but beyond the 32 entries kept, so the index becomes -1.
  EXPECT_EQ(out->mAudioIndex, -1);  // not one of the tracks reported
  EXPECT_EQ(out->mAudioStreamInfo[31].mSampleRate, 8031);
  EXPECT_EQ(out->mAudioStreamInfo[31].mCodecType, PT_MP3);
  EXPECT_EQ(out->mVideoNum, 0);
  EXPECT_EQ(out->mVideoStreamInfo[0].mCodecType, 0);  // nothing spilled past the audio entries
  EXPECT_NE(log_text().find("fatal error! audioNum[40]>max[32]"), std::string::npos);
  // An index inside the count but the video entry holds only one.
  p.audioNum = 2;
  p.audioIndex = 1;
  p.videoNum = 3;
  p.videoIndex = 2;
  // The output still holds the first result, so counts and indices must be overwritten: 3 video
  // tracks become 1, and index 2 becomes -1.
  convert_BrxMediaInfoT_to_DEMUX_MEDIA_INFO_S(info.get(), out.get());
  EXPECT_EQ(out->mAudioNum, 2);
  EXPECT_EQ(out->mAudioIndex, 1);
  EXPECT_EQ(out->mVideoNum, 1);
  EXPECT_EQ(out->mVideoIndex, -1);
}

TEST(DemuxTracks, IndicesMustLieInsideCountAndRoom) {
  struct Case {
    int index, num, max;
    bool ok;
  };
  // An index must be at least 0 and below both count and room: with 40 tracks and room for 32, 31
  // passes and 32 fails.
  for (const Case& c : {Case{0, 1, 32, true}, Case{31, 40, 32, true}, Case{32, 40, 32, false}, Case{-1, 1, 32, false},
                        Case{1, 1, 32, false}, Case{0, 0, 32, false}, Case{1, 3, 1, false}}) {
    EXPECT_EQ(Demux_TrackIndexValid(c.index, c.num, c.max), c.ok) << c.index << " " << c.num;
  }
  // The usable count is held between 0 and the room, so a negative count cannot reach a loop or an
  // index check.
  EXPECT_EQ(Demux_UsableTrackCount(40, 32), 32);
  EXPECT_EQ(Demux_UsableTrackCount(-3, 32), 0);
  EXPECT_EQ(Demux_UsableTrackCount(5, 32), 5);
}

}  // namespace
