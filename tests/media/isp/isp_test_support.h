// Shared fixture of the ISP tests: a temporary board root with the camera
// simulator reset, a "mknod" shim that refuses, and capture helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/camera_sim.h"
#include "board/path.h"
#include "isp/isp_md.h"
#include "isp/video.h"

// Gives each test a fresh directory as board root and a simulator in its reset state, and removes
// both traces afterwards. SetUp sets the environment variable before it reloads the root, and
// resets the simulator after that. Capture below then takes a video node from opening to
// streaming, hands out frames through next, and undoes it in close, which its destructor also
// calls. Settings for the camera go through write_sim, which the tests call before they open a
// Capture.
class BoardRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/isp_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/sim");
    std::filesystem::create_directories(root_ + "/dev");
    const std::string shim = root_ + "/bin/mknod";
    // The shim appends its arguments to mknod.log in the root and exits with 1, so a call that
    // finds it makes no device node.
    std::ofstream(shim) << "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../mknod.log\"\nexit 1\n";
    chmod(shim.c_str(), 0755);
    setenv("BELLCAM_ROOT", root_.c_str(), 1);
    board::reload_root();
    board::camsim::reset();
    board::camsim::set_media_present(true);
  }
  void TearDown() override {
    board::camsim::reset();
    board::camsim::set_media_present(true);
    // With an error code remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void write_sim(const std::string& text) { std::ofstream(root_ + "/sim/camera") << text; }

  std::string root_;
};

// A capture node opened, formatted and streaming through the ISP device layer.
struct Capture {
  isp_md* md = nullptr;
  isp_video* video = nullptr;
  int node = 0;

  // Each stage that fails has its own negative result, -1 to -6; otherwise the result of the
  // stream start is returned. What was opened before a failure stays in md and video for close to
  // release.
  int open(int n, uint32_t fourcc, uint32_t w, uint32_t h, unsigned fps, unsigned nbufs) {
    node = n;
    md = isp_md_open("/dev/media0");
    if (md == nullptr) return -1;
    if (isp_video_open(md, n) != 0) return -2;
    video = md->video_dev[n];
    video_fmt f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    f.memtype = V4L2_MEMORY_MMAP;
    f.format.width = w;
    f.format.height = h;
    f.format.pixelformat = fourcc;
    f.format.field = V4L2_FIELD_NONE;
    f.nbufs = nbufs;
    f.fps = fps;
    if (video_set_fmt(video, &f) != 0) return -3;
    buffers_pool* pool = buffers_pool_new(video);
    if (pool == nullptr) return -4;
    if (video_req_buffers(video, pool) != 0) return -5;
    // Buffers are queued before the stream starts so the driver has somewhere to put the first
    // frames. The count is read back from video.
    for (unsigned i = 0; i < video->nbufs; ++i)
      if (video_queue_buffer(video, i) != 0) return -6;
    return video_stream_on(video);
  }
  // Waits for and dequeues one frame.
  int next(video_buffer* b, int timeout_ms = 2000) {
    // On success the caller holds the buffer and has to queue it again for reuse.
    if (video_wait_buffer(video, timeout_ms) != 0) return -1;
    return video_dequeue_buffer(video, b);
  }
  void close() {
    // The stream stops before its buffers are freed, and the node closes before the media device.
    // Clearing the pointers makes a second close do nothing.
    if (video) {
      video_stream_off(video);
      video_free_buffers(video);
      buffers_pool_delete(video);
      isp_video_close(md, node);
      video = nullptr;
    }
    if (md) isp_md_close(md);
    md = nullptr;
  }
  ~Capture() { close(); }
};
