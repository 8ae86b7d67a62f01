// Video encoder channels fed with already-compressed frames (pixel format
// "none"): frames pass through a copy ring unchanged, the key flag comes from
// the NAL unit types, the ring wraps and fills; plus an encoding channel
// whose stream buffer is tiny: with no-discard nothing is lost, without it
// pictures are dropped and counted with a stream-full event per 30 of a run,
// and a stop gives the pictures still queued back at once.
#include <atomic>
#include <cstdlib>
#include <new>
#include <memory>
#include <string>

#include "../../../media/mpp/component/VideoEnc_Component_internal.h"
#include "board/ve_sim.h"
#include "test_venc_support.h"

// Allocations of one size can be refused (the compressed-frame ring's, to
// show what a channel does without it): this binary's operator new, over
// malloc as the library's own (whose operator delete frees with free).
namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
std::atomic<size_t> g_refused_size{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(size_t n) {
  if (n != 0 && n == g_refused_size.load()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#endif

namespace {

constexpr ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }
constexpr ERRORTYPE kCopied = E(0xA0088004);
constexpr ERRORTYPE kRingFull = E(0xA008800F);

// A stream taken and not yet given back.
struct Held {
  VENC_STREAM_PACK_S pack{};
  VENC_STREAM_S s{};
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(pack.addr[0]), pack.len[0]); }
};

std::unique_ptr<Held> get_held(VENC_CHN chn, int ms) {
  auto h = std::make_unique<Held>();
  h->s.pack = &h->pack;
  h->s.packCount = 1;
  if (ZQ_MPI_VENC_GetStream(chn, &h->s, ms) != 0) return nullptr;
  return h;
}

ERRORTYPE give_back(VENC_CHN chn, Held* h) { return ZQ_MPI_VENC_ReleaseStream(chn, &h->s); }

// A compressed frame: `bytes` at virAddr[0], its length in stride[0].
VIDEO_FRAME_INFO_S coded_frame(const std::string& bytes, uint32_t id, uint64_t pts) {
  VIDEO_FRAME_INFO_S f{};
  f.pixelFormat = PIXEL_FMT_NONE;
  f.field = VIDEO_FIELD_FRAME;
  f.virAddr[0] = const_cast<char*>(bytes.data());
  f.stride[0] = static_cast<uint32_t>(bytes.size());
  f.id = id;
  f.pts = pts;
  return f;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class VencCompressed : public VencChannelsTest {
 protected:
  // Creates channel 0 for compressed frames of `type` and starts it.
  void start(PAYLOAD_TYPE_E type) {
    VENC_CHN_ATTR_S a = h264_cbr_attr(640, 480, 1000000, 25);
    a.VeAttr.Type = type;
    if (type == PT_JPEG) {
      a.VeAttr.pic.jpeg.PicWidth = 640;
      a.VeAttr.pic.jpeg.PicHeight = 480;
      a.VeAttr.pic.jpeg.reserved = 0;
      a.RcAttr = VENC_RC_ATTR_S{};
      a.RcAttr.RcMode = VENC_RC_MODE_MJPEGCBR;
      a.RcAttr.p[3] = 4000000;
    } else if (type == PT_H265) {
      a.RcAttr.RcMode = VENC_RC_MODE_H265CBR;
      a.VeAttr.Level = 93;
    }
    a.VeAttr.PixelFormat = PIXEL_FMT_NONE;
    ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
    ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  }
  ERRORTYPE push(const std::string& bytes, uint32_t id, uint64_t pts) {
    VIDEO_FRAME_INFO_S f = coded_frame(bytes, id, pts);
    return ZQ_MPI_VENC_SendFrame(0, &f, 0);
  }
  TempBoardRoot root_;
  LogCapture log_;
};

std::string au(std::initializer_list<std::pair<int, int>> nals) {
  // Each NAL unit: 4-byte start code, the header bytes, a short payload.
  std::string s;
  for (const auto& n : nals) {
    s += std::string("\0\0\0\1", 4);
    s += static_cast<char>(n.first);
    if (n.second >= 0) s += static_cast<char>(n.second);
    s += std::string("\x9a\x11\x22\x00\x33", 5);
  }
  return s;
}

struct KeyCase {
  const char* name;
  PAYLOAD_TYPE_E type;
  std::string bytes;
  bool key;
};

TEST_F(VencCompressed, VencNalTypesDecideTheKeyFlag) {
  // H.264 header byte: nal_ref_idc << 5 | type; H.265: type << 1, layer 0, tid 1.
  auto h264 = [](int t) { return std::make_pair(0x60 | t, -1); };
  auto h265 = [](int t) { return std::make_pair(t << 1, 1); };
  const KeyCase cases[] = {
      {"264 IDR", PT_H264, au({h264(5)}), true},
      {"264 SPS PPS IDR", PT_H264, au({h264(7), h264(8), h264(5)}), true},
      {"264 AUD SEI IDR", PT_H264, au({h264(9), h264(6), h264(5)}), true},
      {"264 PPS only", PT_H264, au({h264(8)}), false},
      {"264 P slice", PT_H264, au({std::make_pair(0x41, -1)}), false},
      {"264 AUD P slice", PT_H264, au({h264(9), std::make_pair(0x21, -1)}), false},
      {"264 three-byte start code IDR", PT_H264, std::string("\0\0\1\x65\x88\x80", 6), true},
      {"264 P with IDR-like payload byte", PT_H264, std::string("\0\0\0\1\x41\x9a\x05\x65\x07", 9), false},
      {"265 IDR_W_RADL", PT_H265, au({h265(19)}), true},
      {"265 VPS SPS PPS IDR", PT_H265, au({h265(32), h265(33), h265(34), h265(19)}), true},
      {"265 BLA_W_LP", PT_H265, au({h265(16)}), true},
      {"265 CRA", PT_H265, au({h265(21)}), true},
      {"265 TRAIL_R", PT_H265, au({h265(1)}), false},
      {"265 SEI TRAIL_R", PT_H265, au({h265(39), h265(1)}), false},
      {"265 reserved 22", PT_H265, au({h265(22)}), false},
      {"265 AUD 35", PT_H265, au({h265(35), h265(1)}), false},
  };
  for (PAYLOAD_TYPE_E type : {PT_H264, PT_H265}) {
    SCOPED_TRACE(type == PT_H264 ? "H.264 channel" : "H.265 channel");
    start(type);
    uint32_t id = 0;
    for (const KeyCase& c : cases) {
      if (c.type != type) continue;
      SCOPED_TRACE(c.name);
      ASSERT_EQ(push(c.bytes, id, 1000 + id), kCopied);
      TakenStream t;
      ASSERT_EQ(take_stream(0, 1000, &t), 0);
      EXPECT_EQ(t.bytes, c.bytes);
      EXPECT_EQ(t.pts, 1000u + id);
      EXPECT_EQ(t.seq, id);
      EXPECT_EQ(t.dataType, c.key ? (type == PT_H264 ? 5u : 19u) : 1u);
      ++id;
    }
    ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
    ASSERT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0);
  }
}

TEST_F(VencCompressed, VencJpegPicturesPassThroughTheRingWrapAndFill) {
  start(PT_JPEG);
  // Three pictures fill 10000060 bytes of the 10 MiB ring (20 header bytes each).
  const size_t sizes[] = {1000000, 4000000, 5000000};
  std::vector<std::string> pics;
  for (uint32_t i = 0; i < 3; ++i) {
    pics.push_back(pattern(sizes[i], i));
    ASSERT_EQ(push(pics[i], i, 40000ull * i), kCopied) << i;
  }
  // The tail (485700 bytes) and the head (still held) are both too short.
  const std::string big = pattern(600000, 9);
  EXPECT_EQ(push(big, 3, 120000), kRingFull);
  std::vector<std::unique_ptr<Held>> held;
  for (uint32_t i = 0; i < 3; ++i) {
    held.push_back(get_held(0, 1000));
    ASSERT_TRUE(held.back()) << i;
    EXPECT_TRUE(held.back()->bytes() == pics[i]) << i;
    EXPECT_EQ(held.back()->pack.pts, 40000ull * i);
    EXPECT_EQ(held.back()->s.seq, i);
    EXPECT_EQ(held.back()->pack.dataType, 8u);
  }
  const uint8_t* ringBase = held[0]->pack.addr[0];
  EXPECT_EQ(push(big, 3, 120000), kRingFull);  // taken is not yet released
  // Releasing the first picture frees the head: the next picture wraps to it.
  ASSERT_EQ(give_back(0, held[0].get()), 0);
  ASSERT_EQ(push(big, 3, 120000), kCopied);
  auto wrapped = get_held(0, 1000);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->pack.addr[0], ringBase);
  EXPECT_TRUE(wrapped->bytes() == big);
  EXPECT_EQ(wrapped->s.seq, 3u);
  // Space between the wrapped picture and the second one: 400000 bytes.
  const std::string small = pattern(300000, 11);
  ASSERT_EQ(push(small, 4, 160000), kCopied);
  EXPECT_EQ(push(small, 5, 200000), kRingFull);
  auto after = get_held(0, 1000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pack.addr[0], ringBase + 600020);
  EXPECT_TRUE(after->bytes() == small);
  for (uint32_t i = 1; i < 3; ++i) EXPECT_EQ(give_back(0, held[i].get()), 0) << i;
  EXPECT_EQ(give_back(0, wrapped.get()), 0);
  EXPECT_EQ(give_back(0, after.get()), 0);
  // Everything released: the ring starts over and takes a near-full picture.
  const std::string huge = pattern(10000000, 12);
  ASSERT_EQ(push(huge, 6, 240000), kCopied);
  auto last = get_held(0, 1000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->pack.addr[0], ringBase);
  EXPECT_TRUE(last->bytes() == huge);
  EXPECT_EQ(give_back(0, last.get()), 0);
  TakenStream none;
  EXPECT_EQ(take_stream(0, 0, &none), E(0xA008800E));
  EXPECT_EQ(log_.count("frame not match"), 0);
}

// A picture that wraps into exactly the freed head must not damage the record
// that follows it, which is still held.
TEST_F(VencCompressed, VencExactFitAtTheRingHeadKeepsTheNextRecord) {
  start(PT_JPEG);
  const size_t sizes[] = {1000000, 4000000, 5000000};
  std::vector<std::string> pics;
  for (uint32_t i = 0; i < 3; ++i) {
    pics.push_back(pattern(sizes[i], 20 + i));
    ASSERT_EQ(push(pics[i], i, i), kCopied) << i;
  }
  std::vector<std::unique_ptr<Held>> held;
  for (uint32_t i = 0; i < 3; ++i) {
    held.push_back(get_held(0, 1000));
    ASSERT_TRUE(held.back()) << i;
  }
  ASSERT_EQ(give_back(0, held[0].get()), 0);
  const std::string same = pattern(sizes[0], 30);  // fills the freed head exactly
  ASSERT_EQ(push(same, 3, 3), kCopied);
  EXPECT_EQ(push(std::string(10, 'x'), 9, 9), kRingFull);
  auto wrapped = get_held(0, 1000);
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->bytes() == same);
  ASSERT_EQ(give_back(0, held[1].get()), 0);
  ASSERT_EQ(give_back(0, held[2].get()), 0);
  // Only the wrapped picture is held now: most of the ring is free.
  const std::string next = pattern(2000000, 31);
  ASSERT_EQ(push(next, 4, 4), kCopied);
  auto n = get_held(0, 1000);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->bytes() == next);
  EXPECT_EQ(n->pack.addr[0], wrapped->pack.addr[0] + sizes[0] + 20);
  EXPECT_EQ(give_back(0, wrapped.get()), 0);
  EXPECT_EQ(give_back(0, n.get()), 0);
  EXPECT_EQ(log_.count("frame not match"), 0);
  EXPECT_EQ(log_.count("data header flag"), 0);
}

TEST_F(VencCompressed, VencNoDiscardWithATinyStreamBufferLosesNothing) {
  PicturePool pool(root_.path(), 320, 240, 10);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
  a.VeAttr.BufSize = 100 * 1024;  // room for a few frames only
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  EventRecorder ev;
  MPP_CALLBACK_INFO_S cb = ev.info();
  ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
  ASSERT_EQ(ZQ_MPI_VENC_ForbidDiscardingFrame(0, 1), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  std::vector<VIDEO_FRAME_INFO_S> frames(100);
  for (int i = 0; i < 100; ++i) {
    frames[i] = pool.frame(i, 40000ull * i);
    frames[i].id = static_cast<uint32_t>(i);
    ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &frames[i], 0), 0) << i;
  }
  std::vector<TakenStream> got;
  while (got.size() < 100) {
    TakenStream s;
    if (take_stream(0, 2000, &s) != 0) break;
    got.push_back(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // slow consumer
  }
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].pts, 40000ull * i) << i;
  TakenStream extra;
  EXPECT_EQ(take_stream(0, 100, &extra), E(0xA008800E));
  for (int i = 0; i < 200 && ev.released() < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ev.released(), 100u);
}

// Records the stream-full events of a channel with the discard count the
// encoder had reached at each (the callback runs on the encoding thread).
struct FullRecorder {
  VideoEncData* d = nullptr;
  std::mutex m;
  std::vector<int> atDiscard;
  std::vector<uint32_t> released;
  static ERRORTYPE cb(void* cookie, MPP_CHN_S*, MPP_EVENT_TYPE ev, void* data) {
    auto* self = static_cast<FullRecorder*>(cookie);
    std::lock_guard<std::mutex> l(self->m);
    if (ev == MPP_EVENT_VENC_BUFFER_FULL) self->atDiscard.push_back(self->d->discardCount);
    if (ev == MPP_EVENT_RELEASE_VIDEO_BUFFER) self->released.push_back(static_cast<VIDEO_FRAME_INFO_S*>(data)->id);
    return 0;
  }
  size_t released_count() {
    std::lock_guard<std::mutex> l(m);
    return released.size();
  }
  bool wait_released(size_t n) {
    for (int i = 0; i < 500 && released_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return released_count() == n;
  }
  // Waits for the first buffer-full event.
  bool wait_full() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> l(m);
        if (!atDiscard.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

class VencTinyBuffer : public VencCompressed {
 protected:
  // An encoding channel at 320x240 whose stream buffer holds a few frames.
  void open(bool forbidDiscard) {
    pool_ = std::make_unique<PicturePool>(root_.path(), 320, 240, 10);
    ASSERT_TRUE(pool_->ok()) << "ffmpeg is needed (scripts/setup installs it)";
    VENC_CHN_ATTR_S a = h264_cbr_attr(320, 240, 1000000, 25);
    a.VeAttr.BufSize = 100 * 1024;
    ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
    MPP_CHN_S chn{MOD_ID_VENC, 0, 0};
    rec_.d = venc_data_of(VENC_GetComp(&chn));
    MPP_CALLBACK_INFO_S cb{&rec_, &FullRecorder::cb};
    ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
    ASSERT_EQ(ZQ_MPI_VENC_ForbidDiscardingFrame(0, forbidDiscard ? 1 : 0), 0);
    ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  }
  // Pushes pictures first..first+n-1 (pts 40 ms apart).
  void push(int first, int n) {
    for (int i = first; i < first + n; ++i) {
      frames_[i] = pool_->frame(i, 40000ull * i);
      frames_[i].id = static_cast<uint32_t>(i);
      ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &frames_[i], 0), 0) << i;
    }
  }
  // Takes every stream there is, slowly.
  std::vector<TakenStream> take_all() {
    std::vector<TakenStream> got;
    TakenStream s;
    while (take_stream(0, 300, &s) == 0) {
      got.push_back(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return got;
  }
  std::unique_ptr<PicturePool> pool_;
  VIDEO_FRAME_INFO_S frames_[200]{};
  FullRecorder rec_;
};

TEST_F(VencTinyBuffer, VencDiscardingCountsDropsWithAFullEventPerThirtyOfARun) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  // Nobody takes a stream while 80 pictures arrive: a few fit, the rest
  // find the buffer full and are dropped, one long run.
  ASSERT_NO_FATAL_FAILURE(push(0, 80));
  ASSERT_TRUE(rec_.wait_released(80)) << rec_.released_count();
  std::vector<TakenStream> got = take_all();
  ASSERT_GE(got.size(), 1u);
  const int run1 = 80 - static_cast<int>(got.size());
  ASSERT_GE(run1, 61) << "the buffer held more than expected";
  ASSERT_LE(run1, 90);
  EXPECT_EQ(rec_.d->discardCount, run1);
  {
    std::lock_guard<std::mutex> l(rec_.m);
    EXPECT_EQ(rec_.atDiscard, (std::vector<int>{1, 31, 61}));
  }
  // Taken in order (and all decode, below: dropped pictures left no hole).
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].pts, got[i - 1].pts);
  // A second run after the consumer caught up starts counting again.
  ASSERT_NO_FATAL_FAILURE(push(80, 40));
  ASSERT_TRUE(rec_.wait_released(120));
  std::vector<TakenStream> more = take_all();
  ASSERT_GE(more.size(), 1u);
  const int run2 = 40 - static_cast<int>(more.size());
  ASSERT_GE(run2, 31);
  EXPECT_EQ(rec_.d->discardCount, run1 + run2);
  {
    std::lock_guard<std::mutex> l(rec_.m);
    EXPECT_EQ(rec_.atDiscard, (std::vector<int>{1, 31, 61, run1 + 1, run1 + 31}));
  }
  EXPECT_EQ(log_.count("contiguous count:" + std::to_string(run1)), 1);
  VencHeaderDataS hdr{};
  ASSERT_EQ(ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr), 0);
  std::string all(reinterpret_cast<const char*>(hdr.pBuffer), hdr.nLength);
  for (const auto* v : {&got, &more}) {
    for (const TakenStream& t : *v) all += t.bytes;
  }
  const std::string file = root_.path() + "/kept.h264";
  std::ofstream(file, std::ios::binary) << all;
  std::string out;
  EXPECT_EQ(shell("ffmpeg -nostdin -v error -i " + file + " -f null -", &out), 0);
  EXPECT_EQ(out.substr(0, 500), "");
}

TEST_F(VencTinyBuffer, VencStopGivesQueuedPicturesBackAtOnce) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // With no-discard and nobody taking streams the encoder keeps the
  // pictures it cannot encode queued: from its buffer-full event on it
  // waits for stream space and gives nothing more back.
  ASSERT_NO_FATAL_FAILURE(push(0, 20));
  ASSERT_TRUE(rec_.wait_full());
  const size_t before = rec_.released_count();
  ASSERT_LT(before, 20u);
  ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
  // Back to the owner by the time the stop returns, in their order.
  EXPECT_EQ(rec_.released_count(), 20u);
  {
    std::lock_guard<std::mutex> l(rec_.m);
    for (size_t i = 0; i < rec_.released.size(); ++i) EXPECT_EQ(rec_.released[i], i);
  }
  // What was encoded can still be taken in Idle.
  std::vector<TakenStream> got = take_all();
  EXPECT_EQ(got.size(), before);
  // A picture sent while Idle waits for the next start.
  ASSERT_NO_FATAL_FAILURE(push(20, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec_.released_count(), 20u);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  TakenStream s;
  ASSERT_EQ(take_stream(0, 2000, &s), 0);
  EXPECT_EQ(s.pts, 40000ull * 20);
  EXPECT_TRUE(rec_.wait_released(21));
}

TEST_F(VencCompressed, VencRingAllocationFailureFailsTheChannel) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer owns operator new in this build";
  VENC_CHN_ATTR_S a = h264_cbr_attr(640, 480, 1000000, 25);
  a.VeAttr.PixelFormat = PIXEL_FMT_NONE;
  g_refused_size = kVencRingSize;
  const ERRORTYPE r = ZQ_MPI_VENC_CreateChn(0, &a);
  g_refused_size = 0;
  EXPECT_EQ(r, E(0xA008800C));
  // Nothing of the failed channel is left: it can be made again.
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  const std::string nal("\0\0\0\1\x65\x88\x84\x21", 8);
  VIDEO_FRAME_INFO_S f = coded_frame(nal, 1, 1000);
  EXPECT_EQ(ZQ_MPI_VENC_SendFrame(0, &f, 0), kCopied);
}

}  // namespace
