// The media recorder's push on its own: what each user receives of the
// capture service's pieces (parameter sets in front of key frames, none
// before the first parameter sets, refreshed sets, large sets), separate
// copies per user, and no frame lost while stream threads push at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rec_users.h"

namespace {

// Feeds frames to rec::push and compares what the enabled slots' callbacks received with the
// expected bytes, types and order. A test enables slots, pushes a channel's parameter sets before
// the video it expects to see, and then takes a snapshot of the record. The callbacks copy each
// frame into one global list, since they get no use out of their context pointer. That list
// outlives a fixture and is filled from several threads at once, so it is emptied in SetUp and
// touched only under its mutex.
struct Seen {
  int user, channel, type;
  std::string bytes;
  uint64_t pts;
};

std::mutex g_mutex;
std::vector<Seen> g_seen;

// The user number is a template parameter because the callback ignores its context pointer: each
// slot gets its own instantiation, and the record then tells who was called.
template <int Id>
int on_video(void*, IpcVideoFrame* v) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back({Id, v->channel, v->type, std::string(reinterpret_cast<char*>(v->data), v->size), v->pts});
  // Runs after the copy into the list, so the record holds the bytes as delivered. If two users
  // were handed the same buffer, the second would record a flipped first byte.
  v->data[0] ^= 0xFF;  // a user may scribble on its copy
  return 0;
}

template <int Id>
int on_audio(void*, IpcAudioFrame* a) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Audio is filed as channel 2, which keeps it apart from video channels 0 and 1, and the type
  // field carries the bits per sample.
  g_seen.push_back({Id, 2, a->bits_per_sample, std::string(reinterpret_cast<char*>(a->data), a->size), a->pts});
  return 0;
}

class RecUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
  }
  void enable(int slot, int id) {
    // Writes the slot without the table's mutex, so call it before other threads push. The user
    // number in the record follows the slot and not `id`: enable(0, 1) is recorded as user 0.
    rec::MediaRecUser& u = users_.slots[slot];
    u.id = id;
    u.video = slot == 0 ? on_video<0> : on_video<1>;
    u.audio = slot == 0 ? on_audio<0> : on_audio<1>;
    u.enabled = true;
  }
  // The strings are taken by value to give writable buffers that live until rec::push returns; the
  // callbacks have copied the bytes by then. An empty second piece is passed as a null pointer
  // with size 0.
  int push(int ch, int type, std::string a, std::string b = "", uint64_t pts = 0) {
    SvcStreamFrame f{ch, type, reinterpret_cast<uint8_t*>(a.data()), static_cast<int>(a.size()),
                     b.empty() ? nullptr : reinterpret_cast<uint8_t*>(b.data()), static_cast<int>(b.size()), pts};
    return rec::push(&users_, &f);
  }
  static std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_seen;
  }
  rec::Users users_;
};

TEST_F(RecUsers, KeyFramesCarryTheParameterSetsAndNothingComesBeforeThem) {
  enable(0, 1);
  EXPECT_EQ(rec::push(&users_, nullptr), -1);
  EXPECT_EQ(rec::push(nullptr, nullptr), -1);
  // These two frames are dropped for good, not held back: once the sets arrive, the record starts
  // with I1.
  push(1, SVC_FRAME_I, "I0", "", 40);
  push(1, SVC_FRAME_P, "P0", "", 80);
  EXPECT_TRUE(seen().empty()) << "video before the channel's parameter sets";
  push(1, SVC_FRAME_PARAM_SETS, "SPSPPS");
  push(1, SVC_FRAME_I, "I1a", "I1b", 120);
  push(1, SVC_FRAME_P, "P1", "tail", 160);
  push(0, SVC_FRAME_I, "main", "", 160);  // main has no sets of its own yet
  const std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].type, 2);
  // Sets, first piece and second piece arrive as one buffer of 6 + 3 + 3 = 12 bytes. The P frame
  // below is joined the same way but gets no sets in front.
  EXPECT_EQ(s[0].bytes, "SPSPPSI1aI1b");
  EXPECT_EQ(s[0].pts, 120u);
  EXPECT_EQ(s[1].type, 0);
  EXPECT_EQ(s[1].bytes, "P1tail");
}

TEST_F(RecUsers, LargeAndChangedParameterSetsAreUsed) {
  enable(0, 1);
  const std::string big(600, 'V');  // an H.265 VPS+SPS+PPS with a full VUI
  push(0, SVC_FRAME_PARAM_SETS, big);
  push(0, SVC_FRAME_I, "I", "", 40);
  const std::string next(300, 'W');  // the encoder restarted with another set-up
  push(0, SVC_FRAME_PARAM_SETS, next);
  push(0, SVC_FRAME_I, "J", "", 80);
  // One byte over the limit. The 300 bytes of the previous sets must stay in use for the next key
  // frame.
  push(0, SVC_FRAME_PARAM_SETS, std::string(rec::kMaxParamSets + 1, 'X'));  // refused
  push(0, SVC_FRAME_I, "K", "", 120);
  const std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].bytes, big + "I");
  EXPECT_EQ(s[1].bytes, next + "J");
  EXPECT_EQ(s[2].bytes, next + "K") << "oversized sets keep the last good ones";
}

TEST_F(RecUsers, EveryUserGetsItsOwnCopy) {
  enable(0, 0);
  enable(1, 1);
  users_.audio_bits = 16;
  push(0, SVC_FRAME_PARAM_SETS, "PS");
  push(0, SVC_FRAME_I, "frame", "", 40);
  push(0, SVC_FRAME_AUDIO, std::string(320, 'a'), "", 80);
  // From here only user 1 is served, so the total is two key frames, two audio frames and one P
  // frame: 5.
  users_.slots[0].enabled = false;
  push(0, SVC_FRAME_P, "after", "", 120);
  const std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].user, 0);
  EXPECT_EQ(s[1].user, 1);
  EXPECT_EQ(s[1].bytes, "PSframe") << "user 0 changed its copy, not user 1's";
  EXPECT_EQ(s[2].bytes, std::string(320, 'a'));
  EXPECT_EQ(s[2].type, 16) << "bits per sample from the service";
  EXPECT_EQ(s[3].bytes, s[2].bytes);
  EXPECT_EQ(s[4].user, 1);
  EXPECT_EQ(s[4].bytes, "after");
}

TEST_F(RecUsers, FramesPushedAtOnceAreAllDelivered) {
  enable(0, 0);
  enable(1, 1);
  // Both channels get their sets before the threads start; otherwise early P frames would be
  // dropped and the counts would fall short.
  push(0, SVC_FRAME_PARAM_SETS, "A");
  push(1, SVC_FRAME_PARAM_SETS, "B");
  constexpr int kFrames = 2000;
  // Holds the threads at the start line so that their pushes really overlap.
  std::atomic<bool> go{false};
  auto stream = [&](int ch, int type) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kFrames; ++i) push(ch, type, std::string(64, 'x'), "", static_cast<uint64_t>(i));
  };
  std::thread main_thread(stream, 0, SVC_FRAME_P);
  std::thread sub_thread(stream, 1, SVC_FRAME_P);
  std::thread audio_thread(stream, 0, SVC_FRAME_AUDIO);
  // A start, stop or snapshot elsewhere changes the table meanwhile.
  std::thread table([&] {
    while (!go.load()) std::this_thread::yield();
    // The flag is flipped under the table's own mutex; an even number of flips leaves the slot as
    // it was.
    for (int i = 0; i < 200; ++i) {
      std::lock_guard<std::mutex> lock(users_.mutex);
      users_.slots[2].enabled = !users_.slots[2].enabled;
    }
  });
  go.store(true);
  main_thread.join();
  sub_thread.join();
  audio_thread.join();
  table.join();
  std::map<std::pair<int, int>, int> count;
  // A pair that never appeared reads back as 0 from the map, so a silent stream fails the
  // comparison below too.
  for (const Seen& s : seen()) ++count[{s.user, s.channel}];
  for (int user = 0; user < 2; ++user)
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ((count[{user, ch}]), kFrames) << "user " << user << " channel " << ch;
}

}  // namespace
