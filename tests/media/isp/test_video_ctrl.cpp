// Capture nodes: extended controls, control and menu queries, events and
// saving frames, over the simulated camera.
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/dev.h"
#include "isp/isp_md.h"
#include "isp/video.h"
#include "isp_test_support.h"

namespace {

// Drives the video node calls against the simulated camera and checks three things: the return
// value, the text printed on failure, and the requests recorded in the simulator's ioctl log.
// Control and query tests work on a node that is only opened, while frame events and frame saving
// need a running capture. Stdout is captured around calls that are expected to fail, so their
// messages can be matched or dropped. Where a wrapper hides part of the driver's answer, the test
// issues the ioctl directly on the node's descriptor.
constexpr uint32_t kPlf = V4L2_CID_POWER_LINE_FREQUENCY;

// A node opened in the graph, neither formatted nor streaming.
struct OpenNode {
  isp_md* md = nullptr;
  isp_video* video = nullptr;
  // If either open fails, video stays null, so a test must assert on it before using the node.
  explicit OpenNode(int n) {
    md = isp_md_open("/dev/media0");
    if (md != nullptr && isp_video_open(md, n) == 0) video = md->video_dev[n];
  }
  // The node is closed before the media device it was taken from. A device whose node failed to
  // open is still closed.
  ~OpenNode() {
    if (video) isp_video_close(md, video->id);
    if (md) isp_md_close(md);
  }
};

// Reads one control as a batch of one. A failed read is reported with the id in hex but does not
// stop the test.
int get_one(isp_video* v, uint32_t id) {
  v4l2_ext_control c{};
  c.id = id;
  EXPECT_EQ(video_get_controls(v, 1, &c), 0) << std::hex << id;
  return c.value;
}

class VideoCtrl : public BoardRoot {};

// Each step sets a batch and reads every control back through both the
// extended and the single-control request.
struct CtrlStep {
  // Id and value pairs, in the order they are sent.
  std::vector<std::pair<uint32_t, int32_t>> set;
  bool accepted;          // a refused batch leaves every value as it was
  int hflip, vflip, plf;  // expected afterwards
};

TEST_F(VideoCtrl, ExtendedControlsSetAndReadBack) {
  OpenNode node(0);
  ASSERT_NE(node.video, nullptr);
  EXPECT_EQ(get_one(node.video, kPlf), 1);  // the driver's default: 50 Hz
  // The steps build on each other, because the node keeps its values between them. Step 1 does not
  // touch HFLIP, so the 1 from step 0 is still expected. In step 3 the valid first entry must not
  // take effect either, so the power line value stays 0 rather than 3.
  const CtrlStep steps[] = {
      {{{V4L2_CID_HFLIP, 1}}, true, 1, 0, 1},
      {{{V4L2_CID_VFLIP, 1}, {kPlf, 2}}, true, 1, 1, 2},
      {{{V4L2_CID_HFLIP, 0}, {V4L2_CID_VFLIP, 0}, {kPlf, 0}}, true, 0, 0, 0},
      {{{kPlf, 3}, {V4L2_CID_VFLIP, 5}}, false, 0, 0, 0},  // 5 is outside a boolean
      {{{kPlf, 3}, {V4L2_CID_HFLIP, 1}, {kPlf, 2}}, true, 1, 0, 2},  // applied in order
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::vector<v4l2_ext_control> batch;
    for (auto [id, value] : steps[i].set) {
      v4l2_ext_control c{};
      c.id = id;
      c.value = value;
      batch.push_back(c);
    }
    // A refused batch prints an error, which is dropped here because only the return value and the
    // resulting state matter.
    testing::internal::CaptureStdout();
    EXPECT_EQ(video_set_controls(node.video, static_cast<unsigned>(batch.size()), batch.data()),
              steps[i].accepted ? 0 : -1)
        << "step " << i;
    testing::internal::GetCapturedStdout();
    const int hflip = steps[i].hflip, vflip = steps[i].vflip, plf = steps[i].plf;
    v4l2_ext_control all[3] = {};
    all[0].id = V4L2_CID_HFLIP;
    all[1].id = V4L2_CID_VFLIP;
    all[2].id = kPlf;
    ASSERT_EQ(video_get_controls(node.video, 3, all), 0);
    EXPECT_EQ(all[0].value, hflip) << "step " << i;
    EXPECT_EQ(all[1].value, vflip) << "step " << i;
    EXPECT_EQ(all[2].value, plf) << "step " << i;
    // Starts at a value no step expects, so a call that succeeds without writing the result is
    // noticed.
    int single = -1;
    ASSERT_EQ(video_get_control(node.video, V4L2_CID_VFLIP, &single), 0);
    EXPECT_EQ(single, vflip) << "step " << i;
    ASSERT_EQ(video_get_control(node.video, static_cast<int>(kPlf), &single), 0);
    EXPECT_EQ(single, plf) << "step " << i;
  }
  // The requests went out with control class 0 and the batch size.
  bool seen = false;
  for (const auto& rec : board::camsim::ioctl_log(0)) {
    if (rec.request != VIDIOC_S_EXT_CTRLS) continue;
    v4l2_ext_controls ec{};
    // The log keeps the argument as raw bytes, so it is copied into a proper structure. Only the
    // header fields are used; the control array it points to belonged to an earlier call.
    std::memcpy(&ec, rec.arg.data(), sizeof ec);
    EXPECT_EQ(ec.ctrl_class, 0u);
    // Steps 2 and 4 send three controls each.
    if (ec.count == 3) seen = true;
  }
  EXPECT_TRUE(seen);
}

struct BadCase {
  const char* what;
  // Chooses between the set and the get call for this batch.
  bool set;
  std::vector<std::pair<uint32_t, int32_t>> ctrls;
  // Expected both in the printed line, where EINVAL appears as "(22)", and in the last ioctl log
  // record.
  int err;
  uint32_t error_idx;  // count for a refused set: nothing was applied
  const char* line;
};

// Most batches begin with a valid HFLIP entry followed by a bad one. Reading HFLIP as 0 and the
// power line frequency as 1 after each case shows that the good entry was not applied on its own.
TEST_F(VideoCtrl, RefusedControlsChangeNothing) {
  OpenNode node(1);
  ASSERT_NE(node.video, nullptr);
  const BadCase cases[] = {
      {"unknown id read", false, {{V4L2_CID_HFLIP, 0}, {0x9a0901, 0}}, EINVAL, 1, "unable to get multiple controls"},
      {"unknown id set", true, {{V4L2_CID_HFLIP, 1}, {0x12345, 1}}, EINVAL, 2, "unable to set multiple controls"},
      {"menu out of range", true, {{V4L2_CID_HFLIP, 1}, {kPlf, 4}}, ERANGE, 2, "unable to set multiple controls"},
      {"negative menu", true, {{kPlf, -1}}, ERANGE, 1, "unable to set multiple controls"},
  };
  for (const BadCase& c : cases) {
    std::vector<v4l2_ext_control> batch;
    for (auto [id, value] : c.ctrls) {
      v4l2_ext_control x{};
      x.id = id;
      x.value = value;
      batch.push_back(x);
    }
    testing::internal::CaptureStdout();
    const int ret = c.set ? video_set_controls(node.video, static_cast<unsigned>(batch.size()), batch.data())
                          : video_get_controls(node.video, static_cast<unsigned>(batch.size()), batch.data());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1) << c.what;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(out.find("(" + std::to_string(c.err) + ")"), std::string::npos) << c.what << ": " << out;
    // The log is fetched before the values are read back, since those reads add records and the
    // refused request would no longer be the last one.
    const auto log = board::camsim::ioctl_log(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().err, c.err) << c.what;
    EXPECT_EQ(get_one(node.video, V4L2_CID_HFLIP), 0) << c.what;
    EXPECT_EQ(get_one(node.video, kPlf), 1) << c.what;
  }
  // error_idx as the driver answered it
  v4l2_ext_control two[2] = {};
  two[0].id = V4L2_CID_HFLIP;
  two[1].id = 0x12345;
  v4l2_ext_controls ec{};
  ec.count = 2;
  ec.controls = two;
  // Issued directly because the wrapper returns only -1 and not the index. A read stops at the bad
  // entry and reports its position, 1. A set checks the whole batch first and reports the count,
  // 2, meaning that no entry was applied.
  EXPECT_EQ(board_ioctl(node.video->entity.fd, VIDIOC_G_EXT_CTRLS, &ec), -1);
  EXPECT_EQ(ec.error_idx, 1u);
  // Cleared so that the 2 expected next can only come from the second request.
  ec.error_idx = 0;
  EXPECT_EQ(board_ioctl(node.video->entity.fd, VIDIOC_S_EXT_CTRLS, &ec), -1);
  EXPECT_EQ(ec.error_idx, 2u);
  // A null node is refused with -1.
  EXPECT_EQ(video_get_controls(nullptr, 1, two), -1);
}

struct QueryCase {
  uint32_t id;
  // The query calls return the positive error number itself, unlike the set and get calls, which
  // return -1.
  int result;
  uint32_t type;
  // Compared only when the query succeeds.
  int32_t min, max, def;
};

TEST_F(VideoCtrl, QueryControlAndMenu) {
  OpenNode node(0);
  ASSERT_NE(node.video, nullptr);
  const QueryCase cases[] = {
      {V4L2_CID_HFLIP, 0, V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 0},
      {V4L2_CID_VFLIP, 0, V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 0},
      {kPlf, 0, V4L2_CTRL_TYPE_MENU, 0, 3, 1},
      {V4L2_CID_BRIGHTNESS, EINVAL, 0, 0, 0, 0},
      {0x9a0901, EINVAL, 0, 0, 0, 0},
  };
  for (const QueryCase& c : cases) {
    v4l2_queryctrl q{};
    q.id = c.id;
    testing::internal::CaptureStdout();
    const int ret = video_query_control(node.video, &q);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, c.result) << std::hex << c.id;
    if (c.result != 0) {
      // The message is matched in two pieces around the source line number, so the test does not
      // depend on where the call sits in its source.
      EXPECT_NE(out.find("[ISP_ERR]video_query_control, line: "), std::string::npos) << out;
      EXPECT_NE(out.find(",VIDIOC_S_CTRL error!\n"), std::string::npos) << out;
      continue;
    }
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(q.id, c.id);
    EXPECT_EQ(q.type, c.type);
    EXPECT_EQ(q.minimum, c.min);
    EXPECT_EQ(q.maximum, c.max);
    EXPECT_EQ(q.default_value, c.def);
  }
  // Enumeration walks the controls in ascending order and ends with EINVAL.
  std::vector<uint32_t> ids;
  v4l2_queryctrl q{};
  // The flag with no id asks for the first control the driver has.
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  testing::internal::CaptureStdout();
  // The size limit ends the loop if the driver never reports the end of the list.
  while (video_query_control(node.video, &q) == 0 && ids.size() < 10) {
    ids.push_back(q.id);
    // The driver answers with the plain id, so the flag has to be added again. Without it the same
    // control would be queried over and over until the limit of 10.
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ids, (std::vector<uint32_t>{V4L2_CID_HFLIP, V4L2_CID_VFLIP, kPlf}));

  // The position in this array is the menu index, and so also the value the control takes.
  const char* names[] = {"Disabled", "50 Hz", "60 Hz", "Auto"};
  for (uint32_t i = 0; i < 4; ++i) {
    v4l2_querymenu m{};
    m.id = kPlf;
    m.index = i;
    ASSERT_EQ(video_query_menu(node.video, &m), 0) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(m.name), names[i]);
  }
  // Three different reasons for refusal: an index one past the last entry, a control that is not a
  // menu, and an unknown id.
  for (auto [id, index] : {std::pair<uint32_t, uint32_t>{kPlf, 4}, {V4L2_CID_HFLIP, 0}, {0x12345, 0}}) {
    v4l2_querymenu m{};
    m.id = id;
    m.index = index;
    testing::internal::CaptureStdout();
    EXPECT_EQ(video_query_menu(node.video, &m), EINVAL) << std::hex << id << " " << index;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ISP_ERR]video_query_menu, line: "), std::string::npos) << out;
  }
}

// Dequeues the next event, skipping readiness that only meant a finished buffer.
int next_event(isp_video* v, video_event* ev) {
  // The tries are limited so that a stream delivering only buffers cannot hold the test forever.
  for (int tries = 0; tries < 20; ++tries) {
    // Nothing became ready within the wait, so trying again is not worthwhile.
    if (video_wait_event(v) != 0) return -1;
    testing::internal::CaptureStdout();
    const int r = video_dequeue_event(v, ev);
    testing::internal::GetCapturedStdout();
    if (r == 0) return 0;
    // A buffer made the node readable: hand it back so the stream goes on.
    video_buffer b{};
    // The index is valid only if the dequeue succeeded. A buffer that was not handed back would
    // leave the stream one short on every pass.
    if (video_dequeue_buffer(v, &b) == 0) video_queue_buffer(v, b.index);
  }
  return -1;
}

// Positive when b is the later time. The nanosecond part may be negative and is made up by the
// seconds: from 1.990 s to 2.030 s gives 1000 - 960 = 40 ms.
double ms_between(const timespec& a, const timespec& b) {
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

TEST_F(VideoCtrl, FrameEventsAfterSubscription) {
  Capture cap;
  ASSERT_EQ(cap.open(0, v4l2_fourcc('N', 'M', '1', '2'), 640, 480, 25, 4), 0);
  // Nothing subscribed: no event, whatever the stream does.
  video_buffer b{};
  // Waiting for a finished frame first proves the stream is running, so the missing event is due
  // to the missing subscription.
  ASSERT_EQ(cap.next(&b), 0);
  ASSERT_EQ(video_queue_buffer(cap.video, b.index), 0);
  video_event ev{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(video_dequeue_event(cap.video, &ev), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("video0 VIDIOC_DQEVENT error!\n"), std::string::npos) << out;

  ASSERT_EQ(video_event_subscribe(cap.video, V4L2_EVENT_FRAME_SYNC), 0);
  const auto log = board::camsim::ioctl_log(0);
  v4l2_event_subscription sub{};
  // Keeps the last subscription in the log, which is the one just made.
  for (const auto& rec : log)
    if (rec.request == VIDIOC_SUBSCRIBE_EVENT) std::memcpy(&sub, rec.arg.data(), sizeof sub);
  EXPECT_EQ(sub.type, static_cast<uint32_t>(V4L2_EVENT_FRAME_SYNC));
  // Both V4L2 subscription flags are set: send the initial event (1) and allow feedback (2).
  EXPECT_EQ(sub.flags, 3u);

  video_event first{}, second{};
  ASSERT_EQ(next_event(cap.video, &first), 0);
  ASSERT_EQ(next_event(cap.video, &second), 0);
  EXPECT_EQ(first.event_type, static_cast<unsigned>(V4L2_EVENT_FRAME_SYNC));
  EXPECT_EQ(first.event_id, 0u);
  // Consecutive sensor frames, one frame period apart.
  EXPECT_EQ(second.event_data, first.event_data + 1);
  // At 25 frames per second the period is 40 ms; the limits leave 10 ms on either side for
  // scheduling.
  const double gap = ms_between(first.timestamp, second.timestamp);
  EXPECT_GT(gap, 30.0);
  EXPECT_LT(gap, 50.0);

  // Unsubscribed: what was pending drains, then nothing more comes.
  ASSERT_EQ(video_event_unsubscribe(cap.video, V4L2_EVENT_FRAME_SYNC), 0);
  testing::internal::CaptureStdout();
  // Counts the events that were queued before the unsubscribe, with a limit so that a queue which
  // keeps filling cannot loop forever.
  int drained = 0;
  while (video_dequeue_event(cap.video, &ev) == 0 && drained < 64) ++drained;
  // Three more frames pass, enough for a subscription still in force to have queued new events.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cap.next(&b), 0);
    ASSERT_EQ(video_queue_buffer(cap.video, b.index), 0);
  }
  EXPECT_EQ(video_dequeue_event(cap.video, &ev), -1);
  testing::internal::GetCapturedStdout();
}

// Subscribes to one control, changes that control and another, and checks that only the subscribed
// one is reported.
TEST_F(VideoCtrl, ControlEventCarriesTheNewValue) {
  OpenNode node(2);
  ASSERT_NE(node.video, nullptr);
  // A control event names its control, so it is subscribed by id.
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_CTRL;
  sub.id = V4L2_CID_HFLIP;
  // Asks for an event with the present value straight away, so the first wait below succeeds
  // before anything has changed.
  sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
  ASSERT_EQ(board_ioctl(node.video->entity.fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  video_event ev{};
  ASSERT_EQ(video_wait_event(node.video), 0);  // the initial value
  ASSERT_EQ(video_dequeue_event(node.video, &ev), 0);
  EXPECT_EQ(ev.event_type, static_cast<unsigned>(V4L2_EVENT_CTRL));
  EXPECT_EQ(ev.event_id, static_cast<unsigned>(V4L2_CID_HFLIP));
  ASSERT_EQ(video_set_control(node.video, V4L2_CID_HFLIP, 1), 0);
  ASSERT_EQ(video_set_control(node.video, V4L2_CID_VFLIP, 1), 0);  // not subscribed
  ASSERT_EQ(video_wait_event(node.video), 0);
  // Dequeued with the raw ioctl to reach the control value, the change mask and the pending count.
  // A pending count of 0 shows that the VFLIP change queued nothing.
  v4l2_event raw{};
  ASSERT_EQ(board_ioctl(node.video->entity.fd, VIDIOC_DQEVENT, &raw), 0);
  EXPECT_EQ(raw.id, static_cast<uint32_t>(V4L2_CID_HFLIP));
  EXPECT_EQ(raw.u.ctrl.value, 1);
  EXPECT_EQ(raw.u.ctrl.changes & V4L2_EVENT_CTRL_CH_VALUE, V4L2_EVENT_CTRL_CH_VALUE);
  EXPECT_EQ(raw.pending, 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(video_dequeue_event(node.video, &ev), -1);
  testing::internal::GetCapturedStdout();
}

TEST_F(VideoCtrl, RefusedSubscriptionAndQuietNode) {
  OpenNode node(0);
  ASSERT_NE(node.video, nullptr);
  testing::internal::CaptureStdout();
  // 0x7777 is 30583 in decimal, the number expected in the message below; the control event type
  // is 3.
  EXPECT_EQ(video_event_subscribe(node.video, 0x7777), -1);
  // A control event without a control id names no control.
  EXPECT_EQ(video_event_subscribe(node.video, V4L2_EVENT_CTRL), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ISP_ERR]video_event_subscribe, line: "), std::string::npos) << out;
  EXPECT_NE(out.find(",video0 subscribe event 30583 failed!\n"), std::string::npos) << out;
  EXPECT_NE(out.find(",video0 subscribe event 3 failed!\n"), std::string::npos) << out;
  // Not streaming, nothing pending: the wait gives up after 2 s.
  ASSERT_EQ(video_event_subscribe(node.video, V4L2_EVENT_FRAME_SYNC), 0);
  testing::internal::CaptureStdout();
  timespec t0{}, t1{};
  // The monotonic clock is used so that a change of the system time cannot distort the measured
  // wait.
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(video_wait_event(node.video), -1);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(",video0 event select timeout!\n"), std::string::npos) << out;
  // Allows 100 ms less than the nominal 2 s.
  EXPECT_GE(ms_between(t0, t1), 1900.0);
  // The "all" type removes every subscription of the node in one call.
  EXPECT_EQ(video_event_unsubscribe(node.video, V4L2_EVENT_ALL), 0);
}

TEST_F(VideoCtrl, SaveFramesAppendsEveryPlane) {
  // Set before the node is opened. The test relies on this source giving a different picture in
  // each frame, which is checked below.
  board::camsim::set("source", "square");
  std::filesystem::create_directories(root_ + "/mnt/extsd");
  // The 3 in the name is the number of the node opened below. The save call is given the directory
  // without root_, and the file is still expected under it.
  const std::string file = root_ + "/mnt/extsd/fb3_yuv.bin";
  // The temporary stream closes at the end of the statement, so the four bytes are in the file
  // before the first save appends to it.
  std::ofstream(file, std::ios::binary) << "HEAD";  // appended to, not replaced
  Capture cap;
  constexpr unsigned kW = 320, kH = 240, kFrames = 3;
  ASSERT_EQ(cap.open(3, v4l2_fourcc('Y', 'M', '1', '2'), kW, kH, 25, 4), 0);
  std::string expected = "HEAD";
  for (unsigned f = 0; f < kFrames; ++f) {
    video_buffer b{};
    ASSERT_EQ(cap.next(&b), 0);
    std::string frame;
    // Planes are joined in index order, the order in which they are expected in the file. For this
    // format a frame is 320 * 240 * 3 / 2 = 115200 bytes.
    for (unsigned p = 0; p < b.nplanes; ++p) frame.append(static_cast<const char*>(b.planes[p].mem), b.planes[p].size);
    ASSERT_EQ(frame.size(), kW * kH * 3 / 2);
    // If two frames were equal, saving the wrong buffer could go unnoticed.
    EXPECT_EQ(expected.find(frame), std::string::npos) << "frame " << f << " repeats an earlier one";
    expected += frame;
    // Saved before the buffer is queued again, because afterwards the driver may overwrite it.
    ASSERT_EQ(video_save_frames(cap.video, b.index, "/mnt/extsd"), 0);
    ASSERT_EQ(video_queue_buffer(cap.video, b.index), 0);
  }
  std::ifstream in(file, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), 4 + kFrames * kW * kH * 3 / 2);
  // Compared as a plain condition so that a mismatch does not print some 345 kB of binary data.
  EXPECT_TRUE(got == expected);
  testing::internal::CaptureStdout();
  // Valid indexes end at nbufs - 1, so this one is just past the last buffer. The next call names
  // a directory that was not created.
  EXPECT_EQ(video_save_frames(cap.video, cap.video->nbufs, "/mnt/extsd"), -1);
  EXPECT_EQ(video_save_frames(cap.video, 0, "/mnt/none"), -1);
  testing::internal::GetCapturedStdout();
}

}  // namespace
