// PCM buffer pool and the capture gain stage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_hw.h"
#include "audio/pcmBufferManager.h"

namespace {

// Checks the pool by moving frames through its states and the gain stage by single samples. A
// frame goes from free to filling when it is fetched, to valid when pushed, to using when fetched
// again, and leaves that state on release; the counts of each state show whether a call took
// effect. Push, release and destroy are also judged by the log, which is read back from a file set
// up for each test. The gain tests need no pool.
std::string log_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PcmPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of its own per test: the logger keeps the file of an unchanged
    // name open, and the previous test's file is removed.
    static int tests = 0;
    log_ = ::testing::TempDir() + "pool-" + std::to_string(getpid()) + "-" + std::to_string(++tests) + ".log";
    std::remove(log_.c_str());
    // Set before the pool is created, so that its messages go to this test's file from the start.
    setenv("BELLCAM_MPP_LOG", log_.c_str(), 1);
    pool_ = pcmBufMgrCreate(16, 64);
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    // The pointer is null when creation failed or when a test has destroyed the pool itself.
    if (pool_ != nullptr) pcmBufMgrDestroy(pool_);
    unsetenv("BELLCAM_MPP_LOG");
    std::remove(log_.c_str());
  }
  std::string log_;
  PcmBufferManager* pool_ = nullptr;
};

TEST_F(PcmPool, GrowsToOneHundredFramesThenNull) {
  EXPECT_EQ(pool_->mNodeCnt, 16);
  std::vector<AUDIO_FRAME_S*> frames;
  for (int i = 0; i < 100; ++i) {
    AUDIO_FRAME_S* f = pcmBufMgrGetFreeFrame(pool_);
    ASSERT_NE(f, nullptr) << i;
    // Nothing is released in this loop, so the ids run on from the first 16 nodes into the added
    // ones without a gap or a repeat.
    EXPECT_EQ(f->mId, i);
    frames.push_back(f);
  }
  EXPECT_EQ(pcmBufMgrGetFreeFrame(pool_), nullptr);
  EXPECT_EQ(pool_->mNodeCnt, 100);
  EXPECT_EQ(pcmBufMgrFillingCount(pool_), 100);
  for (AUDIO_FRAME_S* f : frames) pcmBufMgrPushFrame(pool_, f);
  EXPECT_EQ(pcmBufMgrValidCount(pool_), 100);
}

TEST_F(PcmPool, ValidFramesComeOutInPushOrderAndCopiesAreAccepted) {
  AUDIO_FRAME_S* a = pcmBufMgrGetFreeFrame(pool_);
  AUDIO_FRAME_S* b = pcmBufMgrGetFreeFrame(pool_);
  // The copy keeps b's id and buffer address, by which the pool finds its own node. The changed
  // length must then show up in b itself, not just in the copy.
  AUDIO_FRAME_S copy = *b;
  copy.mLen = 7;
  pcmBufMgrPushFrame(pool_, &copy);  // b first, through a copy
  a->mLen = 3;
  pcmBufMgrPushFrame(pool_, a);
  AUDIO_FRAME_S* first = pcmBufMgrGetValidFrame(pool_);
  AUDIO_FRAME_S* second = pcmBufMgrGetValidFrame(pool_);
  EXPECT_EQ(first, b);
  EXPECT_EQ(first->mLen, 7u);
  EXPECT_EQ(second, a);
  EXPECT_EQ(pcmBufMgrGetValidFrame(pool_), nullptr);
  AUDIO_FRAME_S held = *first;
  pcmBufMgrReleaseFrame(pool_, &held);
  EXPECT_EQ(pcmBufMgrUsingCount(pool_), 1);
  pcmBufMgrReleaseFrame(pool_, second);
  EXPECT_EQ(pcmBufMgrUsingEmpty(pool_), 1);
}

TEST_F(PcmPool, UnknownFramesChangeNothing) {
  AUDIO_FRAME_S* f = pcmBufMgrGetFreeFrame(pool_);
  struct Bad {
    const char* what;
    int idDelta;
    bool otherAddr;
  };
  // Each row spoils the id, the address or both, since a match on one alone must not be enough.
  // The real frame stays in filling throughout, hence the count of 1.
  const Bad bad[] = {{"wrong id", 1, false}, {"wrong address", 0, true}, {"both", 5, true}};
  char other[4];
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    AUDIO_FRAME_S x = *f;
    x.mId += b.idDelta;
    if (b.otherAddr) x.mpAddr = other;
    pcmBufMgrPushFrame(pool_, &x);
    EXPECT_EQ(pcmBufMgrFillingCount(pool_), 1);
    EXPECT_EQ(pcmBufMgrValidCount(pool_), 0);
  }
  pcmBufMgrPushFrame(pool_, f);
  AUDIO_FRAME_S* v = pcmBufMgrGetValidFrame(pool_);
  // Copied before the release, so the second attempt presents an id and address that were valid a
  // moment ago.
  AUDIO_FRAME_S keep = *v;
  pcmBufMgrReleaseFrame(pool_, v);
  pcmBufMgrReleaseFrame(pool_, &keep);  // second release
  EXPECT_EQ(pcmBufMgrUsingCount(pool_), 0);
  const std::string text = log_text(log_);
  size_t n = 0;
  for (size_t at = text.find("Unknown audio frame!"); at != std::string::npos;
       at = text.find("Unknown audio frame!", at + 1))
    ++n;
  // Three refused pushes and one repeated release make four messages.
  EXPECT_EQ(n, 4u);
}

TEST_F(PcmPool, DestroyWithAFrameHeldReportsIt) {
  pcmBufMgrPushFrame(pool_, pcmBufMgrGetFreeFrame(pool_));
  ASSERT_NE(pcmBufMgrGetValidFrame(pool_), nullptr);
  // The node is looked up before the destroy call, because the list head lives inside the pool.
  // The list links point at the mList member, so its offset is subtracted to reach the start of
  // the node, where the frame is expected to lie.
  AUDIO_FRAME_S* held = pool_->UsingFrmList.next == &pool_->UsingFrmList
                            ? nullptr
                            : reinterpret_cast<AUDIO_FRAME_S*>(reinterpret_cast<char*>(pool_->UsingFrmList.next) -
                                                               offsetof(AudioFrameInfo, mList));
  pcmBufMgrDestroy(pool_);
  // Keeps TearDown from destroying the pool a second time.
  pool_ = nullptr;
  const std::string text = log_text(log_);
  EXPECT_NE(text.find("UsingFrmList should be 0"), std::string::npos);
  // One of the 16 nodes is still held, so 15 are counted.
  EXPECT_NE(text.find("frame node number is not match[15][16]"), std::string::npos);
  if (held != nullptr) {
    // The held frame outlives the pool and is freed here, its buffer first because the address is
    // stored in the node.
    std::free(held->mpAddr);
    std::free(held);
  }
}

// At level 0 the gain falls as the input grows: 1000 becomes 1400 (1.4), 8192 becomes 9830 (1.2,
// fraction dropped) and -24000 becomes -26400 (1.1). Level 2 multiplies further by about 1.277, so
// 1000 gives 1787. Results stop at 32766 on either side: 30000 times 1.1 would be 33000.
struct GainCase {
  int level;
  int16_t in;
  int16_t out;
};

class GainStage : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainStage, ClosedBandsAndClamp) {
  AUDIO_GAIN_STAGE_S g{};
  ASSERT_EQ(aiAgcInit(&g, 1024, 2, GetParam().level, 0.0f, 1), 0);
  // No case expects 12345, so an output left unwritten fails the check.
  int16_t out = 12345;
  ASSERT_EQ(aiAgcProcess(&g, &GetParam().in, &out, 1), 0);
  EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Values, GainStage,
    ::testing::Values(GainCase{0, 1000, 1400}, GainCase{0, 8192, 9830}, GainCase{0, -24000, -26400},
                      GainCase{2, 1000, 1787}, GainCase{2, 20000, 28091}, GainCase{2, 24000, 32766},
                      GainCase{2, -24000, -32766}, GainCase{0, 0, 0}, GainCase{2, 0, 0},
                      // the band edges: 8191 in the first band, 16383 in the second,
                      // 24575 and above in the third
                      GainCase{0, 8191, 11467}, GainCase{0, -8191, -11467}, GainCase{0, 16383, 19659},
                      GainCase{0, 30000, 32766}, GainCase{0, -30000, -32766}, GainCase{0, 24575, 27032}));

TEST(GainStageArgs, Refused) {
  AUDIO_GAIN_STAGE_S g{};
  // A marker value: a refused init must return before it writes to the structure.
  g.mLevel = 9;
  EXPECT_EQ(aiAgcInit(nullptr, 1024, 2, 0, 0, 1), -1);
  EXPECT_EQ(aiAgcInit(&g, 1024, 2, 0, -1.0f, 1), -1);
  EXPECT_EQ(aiAgcInit(&g, 1024, 2, -1, 0, 1), -1);
  EXPECT_EQ(g.mLevel, 9);  // left as it was
  int16_t x = 1;
  EXPECT_EQ(aiAgcProcess(&g, nullptr, &x, 1), -1);
  EXPECT_EQ(aiAgcProcess(&g, &x, &x, -1), -1);
}

}  // namespace
