// ISP device layer over the simulated camera: media graph, sub-devices,
// capture nodes, buffers, frames and overlays.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <memory>

#include "board/dev.h"
#include "board/devmem.h"
#include "isp/isp_md.h"
#include "isp/media.h"
#include "isp/video.h"
#include "isp_test_support.h"

namespace {

// Packs the first character into the lowest byte, the layout V4L2 uses for pixel formats: "NM12"
// is 0x4E, 0x4D, 0x31, 0x32 and becomes 0x32314D4E. Reads s[0] to s[3] without a length check, so
// the string needs at least four characters.
constexpr uint32_t fcc(const char* s) {
  return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16 |
         static_cast<uint32_t>(s[3]) << 24;
}

using MediaPtr = std::unique_ptr<media_device, void (*)(media_device*)>;

class MediaGraph : public BoardRoot {};

TEST_F(MediaGraph, ListsEntitiesAndLinks) {
  // The listing checked below is printed while the device is opened, so the capture has to start
  // first. It is ended before the first ASSERT, since an early return would otherwise leave stdout
  // captured for later tests.
  testing::internal::CaptureStdout();
  MediaPtr media(media_open("/dev/media0", 1), media_close);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(media, nullptr) << out;
  EXPECT_NE(out.find("[ISP]Found 8 entities"), std::string::npos) << out;
  EXPECT_NE(out.find("[ISP]entity link from morla_isp.0 to vin_video3!"), std::string::npos) << out;
  EXPECT_EQ(media->entities_count, 8u);
  for (const char* name : {"vin_video0", "vin_video1", "vin_video2", "vin_video3", "morla_isp.0", "morla_csi.0",
                           "morla_h3a.0", "gc2053_mipi"}) {
    media_entity* e = media_get_entity_by_name(media.get(), name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(media_get_entity_by_id(media.get(), e->info.id), e);
    EXPECT_EQ(std::strncmp(e->devname, "/dev/", 5), 0) << name << " node not resolved";
  }
  // Each link is held by both of its ends, twins pointing at each other.
  media_entity* isp = media_get_entity_by_name(media.get(), "morla_isp.0");
  EXPECT_EQ(isp->num_links, 6u);  // from the CSI receiver, to h3a and four nodes
  for (unsigned i = 0; i < isp->num_links; ++i) EXPECT_EQ(isp->links[i].twin->twin, &isp->links[i]);
  // "vin_video" is a prefix of four entity names, so a null result shows that the lookup compares
  // whole names.
  EXPECT_EQ(media_get_entity_by_name(media.get(), "vin_video"), nullptr);
}

TEST_F(MediaGraph, WalksUpstreamFromEveryNode) {
  MediaPtr media(media_open("/dev/media0", 0), media_close);
  ASSERT_NE(media, nullptr);
  for (int n = 0; n < 4; ++n) {
    const std::string name = "vin_video" + std::to_string(n);
    media_entity* e = media_get_entity_by_name(media.get(), name.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(media_entity_isp_id(e), 0) << name;
    EXPECT_EQ(media_entity_csi_id(e), 0) << name;
    media_entity* sensor = media_entity_sensor(e);
    ASSERT_NE(sensor, nullptr) << name;
    EXPECT_STREQ(sensor->info.name, "gc2053_mipi");
    // These lookups take a bare node number instead of an entity from the graph opened above, so
    // the same answer is checked along a second route.
    EXPECT_EQ(isp_video_to_isp_id(n), 0);
    EXPECT_EQ(isp_get_isp_id(n), 0);
    char sensor_name[32] = {};
    EXPECT_EQ(isp_video_to_sensor_name(n, sensor_name), 0);
    EXPECT_STREQ(sensor_name, "gc2053_mipi");
  }
  // The nodes are numbered 0 to 3, which makes 4 the first number out of range.
  EXPECT_EQ(isp_video_to_isp_id(4), -1);
  // The sensor is not downstream of anything: no ISP above it.
  EXPECT_EQ(media_entity_isp_id(media_get_entity_by_name(media.get(), "gc2053_mipi")), -1);
}

TEST_F(MediaGraph, DisabledLinkCutsTheNodeFromItsIsp) {
  isp_md* md = isp_md_open("/dev/media0");
  ASSERT_NE(md, nullptr);
  media_entity* isp = media_get_entity_by_name(md->mdev, "morla_isp.0");
  media_entity* node = media_get_entity_by_name(md->mdev, "vin_video3");
  // Flags of 0 drop the enabled bit on the link from the ISP to node 3. The link itself stays in
  // the graph, but walking upstream from the node no longer gets past its pad, which is why the
  // ISP lookup and the open below fail.
  ASSERT_EQ(media_setup_link(md->mdev, &isp->pads[1], &node->pads[0], 0), 0);
  EXPECT_EQ(media_entity_remote_pad(&node->pads[0]), nullptr);
  EXPECT_EQ(media_entity_isp_id(node), -1);
  EXPECT_EQ(isp_video_open(md, 3), -1);
  // A failed open must leave the slot null, because callers read video_dev[] to find the open
  // node.
  EXPECT_EQ(md->video_dev[3], nullptr);
  EXPECT_EQ(isp_video_open(md, 2), 0);  // the other nodes are unaffected
  // A link that does not exist.
  EXPECT_EQ(media_setup_link(md->mdev, &node->pads[0], &isp->pads[0], 1), -22);
  // An immutable link keeps its immutable bit in the request.
  media_entity* sensor = media_get_entity_by_name(md->mdev, "gc2053_mipi");
  media_entity* csi = media_get_entity_by_name(md->mdev, "morla_csi.0");
  // The request names the enabled flag alone; the counter on the next line shows what the driver
  // received, with the immutable bit added from the link's own flags.
  EXPECT_EQ(media_setup_link(md->mdev, &sensor->pads[0], &csi->pads[0], MEDIA_LNK_FL_ENABLED), 0);
  EXPECT_EQ(board::camsim::counters().last_setup_link_flags, MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE);
  // The node is closed while md still exists, since the call reaches it through md.
  isp_video_close(md, 2);
  isp_md_close(md);
}

TEST_F(MediaGraph, MissingMediaDeviceMakesNoHostNode) {
  board::camsim::set_media_present(false);
  testing::internal::CaptureStdout();
  isp_md* md = isp_md_open("/dev/media0");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(md, nullptr);
  // The warning shows the plain device path, while the command recorded in mknod.log carries the
  // test root in front of it. Both are checked, so a node made outside the root would fail the
  // test.
  EXPECT_NE(out.find("warning: mknod media device /dev/media0 c 253 0"), std::string::npos) << out;
  EXPECT_NE(out.find("error: unable to open isp_md device /dev/media0"), std::string::npos) << out;
  std::ifstream log(root_ + "/mknod.log");
  std::string args;
  std::getline(log, args);
  EXPECT_EQ(args, root_ + "/dev/media0 c 253 0");  // the board's node, never the host's
}

class CaptureNodes : public BoardRoot {};

TEST_F(CaptureNodes, OpenRules) {
  isp_md* md = isp_md_open("/dev/media0");
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(isp_video_open(md, 4), -1);
  ASSERT_EQ(isp_video_open(md, 1), 0);
  isp_video* first = md->video_dev[1];
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(video_get_isp_id(first), 0);
  // Opening an open node succeeds and keeps the same object. Opens are not counted: the single
  // close below empties the slot although open was called twice.
  EXPECT_EQ(isp_video_open(md, 1), 0);
  EXPECT_EQ(md->video_dev[1], first);
  isp_video_close(md, 1);
  EXPECT_EQ(md->video_dev[1], nullptr);
  isp_md_close(md);
}

struct PlaneCase {
  const char* fourcc;
  unsigned planes;
};

class PlaneCounts : public BoardRoot, public testing::WithParamInterface<PlaneCase> {};

TEST_P(PlaneCounts, FourccGivesPlanesAndBuffersMapped) {
  Capture cap;
  ASSERT_EQ(cap.open(0, fcc(GetParam().fourcc), 1920, 1080, 25, 4), 0);
  EXPECT_EQ(cap.video->nplanes, GetParam().planes);
  ASSERT_EQ(cap.video->nbufs, 4u);
  // Value-initialised so that no plane count or size is left indeterminate before the dequeue
  // fills it in.
  video_buffer b{};
  ASSERT_EQ(cap.next(&b), 0);
  ASSERT_LT(b.index, 4u);
  size_t total = 0;
  for (unsigned p = 0; p < b.nplanes; ++p) {
    total += b.planes[p].size;
    // The device address reported at dequeue names the mapped bytes.
    void* host = board::devmem_to_host(b.planes[p].mem_phy);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::memcmp(host, b.planes[p].mem, b.planes[p].size), 0);
  }
  const size_t luma = 1920u * 1080u;
  // Summing the planes makes the check independent of how the chroma is split. For 1920x1080 the
  // luma is 2073600 bytes: YUYV needs two bytes a pixel, 4147200, while the two- and three-plane
  // 4:2:0 formats both come to 3110400.
  EXPECT_EQ(total, std::string(GetParam().fourcc) == "YUYV" ? 2 * luma : luma * 3 / 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaneCounts,
                         testing::Values(PlaneCase{"NM12", 2}, PlaneCase{"NM21", 2}, PlaneCase{"YM12", 3},
                                         PlaneCase{"YM21", 3}, PlaneCase{"YUYV", 1}));

TEST_F(CaptureNodes, RawAndCompressedFormatsAreRefused) {
  for (const char* f : {"BA10", "MJPG", "H264"}) {
    // A fresh Capture for each format keeps one refusal from affecting the next open.
    Capture cap;
    EXPECT_EQ(cap.open(0, fcc(f), 1920, 1080, 25, 4), -3) << f;
  }
}

TEST_F(CaptureNodes, BadPlaneCountsAreRefused) {
  Capture cap;
  ASSERT_EQ(cap.open(0, fcc("NM12"), 640, 480, 25, 4), 0);
  const unsigned good = cap.video->nplanes;
  // V4L2 allows at most eight planes (VIDEO_MAX_PLANES), so 0 and 9 are the nearest bad values on
  // either side of the valid range 1 to 8.
  for (unsigned bad : {0u, 9u}) {
    cap.video->nplanes = bad;
    buffers_pool pool{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(video_req_buffers(cap.video, &pool), -1);
    EXPECT_EQ(video_queue_buffer(cap.video, 0), -1);
    video_buffer b{};
    EXPECT_EQ(video_dequeue_buffer(cap.video, &b), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("planes number is error!"), std::string::npos) << bad;
    EXPECT_NE(out.find("[ISP_ERR]video_queue_buffer, line: "), std::string::npos) << out;
  }
  // The real count goes back before cap leaves scope, so that whatever runs on the video
  // afterwards sees the planes it was set up with.
  cap.video->nplanes = good;
}

TEST_F(CaptureNodes, DriverGrantingMoreBuffersIsRefusedAndReleased) {
  // Set before the open because the buffers are requested inside it. Four are asked for and two
  // more granted, which gives the 6 and the 4 in the expected message.
  board::camsim::set("grant_more", "2");
  Capture cap;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cap.open(0, fcc("NM12"), 640, 480, 25, 4), -5);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("driver needs more buffers (6) than available (4)"), std::string::npos) << out;
}

TEST_F(CaptureNodes, HundredFramesPacedAtTheFrameRate) {
  Capture cap;
  // Frames carry their scheduled time; a small picture keeps the camera's
  // rendering well inside the frame period on a loaded machine, so the gaps
  // show the pacing and not how busy the host is.
  ASSERT_EQ(cap.open(0, fcc("NM12"), 640, 480, 25, 4), 0);
  std::vector<double> stamps;
  for (int i = 0; i < 100; ++i) {
    video_buffer b{};
    ASSERT_EQ(cap.next(&b), 0) << i;
    EXPECT_EQ(b.error, 0);
    stamps.push_back(b.timestamp.tv_sec * 1000.0 + b.timestamp.tv_usec / 1000.0);
    // Four buffers serve a hundred frames, so each one has to go back to the driver or the capture
    // would run dry.
    ASSERT_EQ(video_queue_buffer(cap.video, b.index), 0);
  }
  // Never faster than the frame rate; a camera thread that a loaded host
  // wakes more than a period late skips that frame, so a few gaps may be
  // longer, but most are one period.
  int outliers = 0;
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double gap = stamps[i] - stamps[i - 1];
    // At 25 frames a second the period is 40 ms; 36 leaves 4 ms of tolerance, the same margin that
    // decides an outlier on the next line.
    EXPECT_GT(gap, 36.0) << "frame " << i;
    if (std::fabs(gap - 40.0) > 4.0) ++outliers;
  }
  // The gaps between neighbours add up to last minus first, so this is the mean of the 99 gaps.
  // Were 25 of them two periods long, it would be (74 * 40 + 25 * 80) / 99, about 50 ms, still
  // under the upper bound.
  const double mean = (stamps.back() - stamps.front()) / (stamps.size() - 1);
  EXPECT_GE(mean, 38.0);
  EXPECT_LE(mean, 60.0);
  EXPECT_LE(outliers, 25) << "gaps off by more than 4 ms";
  // The frame's monotonic stamp is recent.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Both sides are milliseconds on the monotonic clock; a stamp taken from the wall clock would be
  // far outside the one-second tolerance.
  EXPECT_NEAR(now.tv_sec * 1000.0 + now.tv_nsec / 1e6, stamps.back(), 1000.0);
}

TEST_F(CaptureNodes, OutOfRangeDequeueIndexIsAnErrorNotAnAbort) {
  Capture cap;
  ASSERT_EQ(cap.open(0, fcc("NM12"), 640, 480, 25, 4), 0);
  // Switched on after the open, so the set-up runs undisturbed. Waiting and dequeuing are separate
  // calls here so that the failure is pinned to the dequeue.
  board::camsim::set("dqbuf_bad_index", "1");
  ASSERT_EQ(video_wait_buffer(cap.video, 2000), 0);
  video_buffer b{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(video_dequeue_buffer(cap.video, &b), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("out of range"), std::string::npos) << out;
  // Capture goes on with the next frame.
  ASSERT_EQ(cap.next(&b), 0);
  EXPECT_LT(b.index, cap.video->nbufs);
}

TEST_F(CaptureNodes, ErrorFlaggedBufferIsReported) {
  board::camsim::set("error_buffer", "0");
  Capture cap;
  ASSERT_EQ(cap.open(0, fcc("NM12"), 640, 480, 25, 2), 0);
  bool seen[2] = {false, false};
  for (int i = 0; i < 4; ++i) {
    video_buffer b{};
    ASSERT_EQ(cap.next(&b), 0);
    // The error flag travels with a successful dequeue: next() still returns 0, and the buffer
    // must be queued again like any other.
    EXPECT_EQ(b.error, b.index == 0 ? 1 : 0);
    seen[b.index] = true;
    ASSERT_EQ(video_queue_buffer(cap.video, b.index), 0);
  }
  // Both indices must have come up, otherwise one side of the expectation in the loop was never
  // tested.
  EXPECT_TRUE(seen[0] && seen[1]);
}

// A dark node stays silent while the other nodes of the sensor deliver;
// cleared, it delivers again.
TEST_F(CaptureNodes, DarkNodeDeliversNothingWhileTheOthersDo) {
  board::camsim::set("dark_node", "1");
  Capture main, sub;
  ASSERT_EQ(main.open(0, fcc("NM12"), 640, 480, 25, 2), 0);
  ASSERT_EQ(sub.open(1, fcc("NM12"), 640, 360, 25, 2), 0);
  video_buffer b{};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(main.next(&b), 0) << i;
    ASSERT_EQ(video_queue_buffer(main.video, b.index), 0);
  }
  // 300 ms is more than seven frame periods at 25 frames a second, so a working node would have
  // delivered by then.
  EXPECT_NE(video_wait_buffer(sub.video, 300), 0) << "the dark node delivered a frame";
  // No node has the number -1, so this leaves none of them dark.
  board::camsim::set("dark_node", "-1");
  ASSERT_EQ(sub.next(&b), 0);
}

TEST_F(CaptureNodes, ParmWordsReachTheDriver) {
  isp_md* md = isp_md_open("/dev/media0");
  ASSERT_EQ(isp_video_open(md, 2), 0);
  video_fmt f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  f.memtype = V4L2_MEMORY_MMAP;
  f.format.width = 1280;
  f.format.height = 720;
  f.format.pixelformat = fcc("NM12");
  f.fps = 15;
  f.capturemode = 0x0002;
  f.parm_word0 = 7;
  f.parm_word1 = 2;
  ASSERT_EQ(video_set_fmt(md->video_dev[2], &f), 0);
  EXPECT_EQ(f.capturemode, 0x0002u);
  // The request left nplanes at zero; video_set_fmt writes the count for the pixel format back
  // into the caller's structure.
  EXPECT_EQ(f.nplanes, 2u);
  uint32_t r0, r1;
  board::camsim::parm_reserved(2, &r0, &r1);
  EXPECT_EQ(r0, 7u);
  EXPECT_EQ(r1, 2u);
  EXPECT_EQ(board::camsim::sensor_state().fps, 15u);
  isp_video_close(md, 2);
  isp_md_close(md);
}

// A SoC information device answering with a fixed chip id.
class SocInfo : public board::SimDevice {
 public:
  // Keeps the pointer and not a copy, so the string must outlive the device; the tests pass
  // literals.
  explicit SocInfo(const char* id) : id_(id) {}
  int ioctl(unsigned long req, void* arg) override {
    // Request 5 is the one this device answers. Others fail the way a real ioctl does, with -1 and
    // errno set.
    if (req != 5) {
      errno = ENOTTY;
      return -1;
    }
    // Always writes eight bytes, padding with zeros: "20" becomes two characters and six zeros. An
    // id of eight or more characters would arrive without a terminator.
    std::strncpy(static_cast<char*>(arg), id_, 8);
    return 0;
  }

 private:
  const char* id_;
};

class ChipLimit : public BoardRoot {
 protected:
  void use_chip(const char* id) {
    // The registered function builds a new SocInfo each time it is called, so the id pointer is
    // captured by value and has to stay valid as long as the registration does.
    board::register_device("/dev/morla_soc_info", [id](const std::string&, int, int*) {
      return std::unique_ptr<board::SimDevice>(new SocInfo(id));
    });
  }
  void TearDown() override {
    // Removes the fake chip so that it cannot reach later tests. One test has already unregistered
    // it by this point, so a second call for the same path has to be harmless.
    board::unregister_device("/dev/morla_soc_info");
    BoardRoot::TearDown();
  }
  int open4k(unsigned fps) {
    isp_md* md = isp_md_open("/dev/media0");
    // -100 marks a failure before the format was tried, keeping it apart from the -1 that
    // video_set_fmt returns for a refused size.
    if (md == nullptr || isp_video_open(md, 0) != 0) return -100;
    video_fmt f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    f.memtype = V4L2_MEMORY_MMAP;
    f.format.width = 3840;
    f.format.height = 2160;
    f.format.pixelformat = fcc("NM12");
    f.fps = fps;
    const int ret = video_set_fmt(md->video_dev[0], &f);
    isp_video_close(md, 0);
    isp_md_close(md);
    return ret;
  }
};

TEST_F(ChipLimit, LimitedChipRefuses4kAbove25) {
  use_chip("20");
  // Starts at the opposite of the expected value, here and in the next test, so a call that never
  // writes the flag is caught.
  int flag = 0;
  EXPECT_EQ(isp_chip_limit_4k25(&flag), 0);
  EXPECT_EQ(flag, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(open4k(30), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Not support size that exceed 4K25fps!!!"), std::string::npos) << out;
  // The same size at exactly 25 passes, so the limit applies above that rate and not at it.
  EXPECT_EQ(open4k(25), 0);
}

TEST_F(ChipLimit, OtherChipsAndUnreadableIdHaveNoLimit) {
  use_chip("1f");  // bit 4 set: refused only in check mode 1
  int flag = 1;
  EXPECT_EQ(isp_chip_limit_4k25(&flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(isp_chip_check(1), -1);
  EXPECT_EQ(isp_chip_check(0), 0);
  EXPECT_EQ(open4k(30), 0);
  // With the device gone the id cannot be read; the query still reports success and clears the
  // flag, so an unknown chip is treated as unlimited.
  board::unregister_device("/dev/morla_soc_info");
  flag = 1;
  EXPECT_EQ(isp_chip_limit_4k25(&flag), 0);
  EXPECT_EQ(flag, 0);
}

}  // namespace

TEST_F(CaptureNodes, OpenAndFormatSequenceReachesTheDriverInOrder) {
  board::camsim::reset();
  Capture cap;
  ASSERT_EQ(cap.open(1, fcc("NM12"), 1920, 1080, 25, 4), 0);
  const std::vector<board::camsim::IoctlRecord> log = board::camsim::ioctl_log(1);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(board::camsim::ioctl_log(0).empty()) << "each node keeps its own record";
  // The requests that set the node up, in this order (others may come between).
  const unsigned long order[] = {VIDIOC_S_INPUT, VIDIOC_S_PARM, VIDIOC_S_FMT, VIDIOC_REQBUFS,
                                 VIDIOC_QUERYBUF, VIDIOC_QBUF, VIDIOC_STREAMON};
  size_t at = 0;
  int querybufs = 0, qbufs = 0;
  for (const auto& r : log) {
    // Matches the list as a subsequence: the cursor moves when the next expected request turns up
    // and passes over repeats and extras. The bound is tested first because the cursor ends at 7,
    // one past the last entry, and the log may go on.
    if (at < std::size(order) && r.request == order[at]) ++at;
    if (r.request == VIDIOC_QUERYBUF) ++querybufs;
    if (r.request == VIDIOC_QBUF) ++qbufs;
    if (r.request == VIDIOC_S_FMT) {
      // The recorded bytes must have the structure's full size before they are copied into it.
      ASSERT_EQ(r.arg.size(), sizeof(v4l2_format));
      v4l2_format f;
      std::memcpy(&f, r.arg.data(), sizeof f);
      EXPECT_EQ(f.type, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
      EXPECT_EQ(f.fmt.pix_mp.width, 1920u);
      EXPECT_EQ(f.fmt.pix_mp.height, 1080u);
      EXPECT_EQ(f.fmt.pix_mp.pixelformat, fcc("NM12"));
      EXPECT_EQ(r.result, 0);
    }
    if (r.request == VIDIOC_S_PARM) {
      v4l2_streamparm p;
      std::memcpy(&p, r.arg.data(), sizeof p);
      EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u);
      // The rate is passed as a time per frame, so 25 frames a second is 1/25 s.
      EXPECT_EQ(p.parm.capture.timeperframe.denominator, 25u);
    }
    if (r.request == VIDIOC_REQBUFS) {
      v4l2_requestbuffers rb;
      std::memcpy(&rb, r.arg.data(), sizeof rb);
      EXPECT_EQ(rb.count, 4u);
    }
  }
  // On failure the cursor names the first request not found in order: 6, for example, means that
  // no VIDIOC_STREAMON followed the first VIDIOC_QBUF.
  EXPECT_EQ(at, std::size(order)) << "stopped before request " << at;
  // One query and one queue for each of the four buffers.
  EXPECT_EQ(querybufs, 4);
  EXPECT_EQ(qbufs, 4);
  // A refused request is recorded with its error.
  board::camsim::set("refuse_s_fmt", "1");
  video_fmt f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  f.memtype = V4L2_MEMORY_MMAP;
  f.format.width = 640;
  f.format.height = 480;
  f.format.pixelformat = fcc("NM12");
  f.nbufs = 4;
  f.fps = 25;
  // V4L2 lets a driver answer a format change with EBUSY during streaming, so the stream is
  // stopped first and the refusal below is the injected EINVAL.
  video_stream_off(cap.video);
  EXPECT_NE(video_set_fmt(cap.video, &f), 0);
  const auto after = board::camsim::ioctl_log(1);
  // Searched from the end because the log still holds the successful VIDIOC_S_FMT of the first
  // open.
  auto last_fmt = std::find_if(after.rbegin(), after.rend(),
                               [](const board::camsim::IoctlRecord& r) { return r.request == VIDIOC_S_FMT; });
  ASSERT_NE(last_fmt, after.rend());
  EXPECT_EQ(last_fmt->result, -1);
  EXPECT_EQ(last_fmt->err, EINVAL);
}
