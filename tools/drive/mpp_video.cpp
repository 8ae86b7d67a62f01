// mpp_video: runs the video road camera -> video input -> video encoder on
// the simulated board laid out in DIR and writes the encoded stream (the
// channel's parameter sets, then every pack in order).
//   mpp_video --root DIR --codec h264|h265 --size WxH --fps N --bitrate BPS
//             --gop N (--seconds S | --frames N) [--idr-at SEC]
//             [--source pattern|FILE.yuv] [--pts FILE] --output STREAM
// The source (the camera's moving pattern, or a FILE.yuv of raw NV12 of the
// given size) is written into DIR/sim/camera; other settings there are
// kept. --pts writes each frame's presentation time stamp (us), one a
// line, in stream order: the camera's frame time, so a reader sees which
// camera frames the stream skipped. Options it cannot use are refused with a message and exit 2;
// --help prints the usage and exits 0. Prints one summary line
// "frames=N bytes=B key_frames=K" on standard output (the libraries' own
// printing goes to standard error); exits non-zero on any error.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "drive_args.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_venc.h"
#include "mpp/mpi_vi.h"

namespace {

struct Options {
  std::string root, codec, source, output, pts;
  int width = 0, height = 0, fps = 0, gop = 0;
  long bitrate = 0, frames = 0;
  double seconds = 0, idrAt = -1;
};

constexpr long kMaxFrames = 1000000;

const char kUsage[] =
    "usage: mpp_video --root DIR --codec h264|h265 --size WxH --fps N --bitrate BPS --gop N "
    "(--seconds S | --frames N) [--idr-at SEC] [--source pattern|FILE.yuv] [--pts FILE] --output STREAM\n";

void usage() { std::fputs(kUsage, stderr); }

drive::Take take(Options* o, const std::string& a, const char* v) {
  using drive::taken;
  if (a == "--root") return taken(!(o->root = v).empty());
  if (a == "--codec") return taken(!(o->codec = v).empty());
  if (a == "--source") return taken(!(o->source = v).empty());
  if (a == "--output") return taken(!(o->output = v).empty());
  if (a == "--pts") return taken(!(o->pts = v).empty());
  if (a == "--size") return taken(drive::parse_size(v, 4096, &o->width, &o->height));
  if (a == "--fps") return taken(drive::parse_int_as(v, 1, 60, &o->fps));
  if (a == "--gop") return taken(drive::parse_int_as(v, 1, 65535, &o->gop));
  if (a == "--bitrate") return taken(drive::parse_int(v, 1, 100000000, &o->bitrate));
  if (a == "--seconds") return taken(drive::parse_double(v, 0, &o->seconds));
  if (a == "--frames") return taken(drive::parse_int(v, 1, kMaxFrames, &o->frames));
  if (a == "--idr-at") return taken(drive::parse_double(v, -1, &o->idrAt) && o->idrAt >= 0);
  return drive::Take::Unknown;
}

// 0: parsed; -1: --help; otherwise the exit code.
int parse(int argc, char** argv, Options* o) {
  const int r = drive::read_options("mpp_video", kUsage, argc, argv,
                                    [o](const std::string& a, const char* v) { return take(o, a, v); });
  if (r != 0) return r;
  std::string missing;
  const std::pair<bool, const char*> needed[] = {
      {!o->root.empty(), "--root"}, {!o->codec.empty(), "--codec"}, {o->width != 0, "--size"},
      {o->fps != 0, "--fps"},       {o->bitrate != 0, "--bitrate"}, {o->gop != 0, "--gop"},
      {!o->output.empty(), "--output"}};
  for (const auto& [given, name] : needed) {
    if (!given) missing += std::string(" ") + name;
  }
  if (!missing.empty() || (o->seconds <= 0) == (o->frames <= 0)) {
    if (!missing.empty()) std::fprintf(stderr, "mpp_video: missing%s\n", missing.c_str());
    if ((o->seconds <= 0) == (o->frames <= 0)) std::fputs("mpp_video: give one of --seconds and --frames\n", stderr);
    usage();
    return 2;
  }
  if (o->codec != "h264" && o->codec != "h265") {
    std::fprintf(stderr, "mpp_video: unknown codec %s\n", o->codec.c_str());
    return 2;
  }
  // The length in seconds must come to a frame count the driver can take.
  if (o->seconds > 0) {
    const double n = std::round(o->seconds * o->fps);
    if (n < 1 || n > kMaxFrames) {
      std::fprintf(stderr, "mpp_video: --seconds %g at %d fps makes %g frames; 1 to %ld can be taken\n", o->seconds,
                   o->fps, n, kMaxFrames);
      return 2;
    }
    o->frames = static_cast<long>(n);
  }
  // An IDR asked for past the last frame would never be asked for.
  if (o->idrAt >= 0 && std::round(o->idrAt * o->fps) >= static_cast<double>(o->frames)) {
    std::fprintf(stderr, "mpp_video: --idr-at %g is past the run's %ld frames at %d fps\n", o->idrAt, o->frames,
                 o->fps);
    return 2;
  }
  if (o->width % 16 != 0 || o->height % 8 != 0 || o->width > 4096 || o->height > 4096) {
    std::fprintf(stderr, "mpp_video: size %dx%d not supported (width a multiple of 16, height of 8)\n", o->width,
                 o->height);
    return 2;
  }
  return 0;
}

// Puts the camera source into DIR/sim/camera, keeping the other settings.
bool set_camera_source(const Options& o) {
  const std::string sim = o.root + "/sim";
  mkdir(o.root.c_str(), 0755);
  mkdir(sim.c_str(), 0755);
  if (o.source.empty()) return true;
  // The pattern is the camera's moving scene: colour bars, a box moving
  // across them and the frame counter in the top-left corner.
  std::string value = o.source == "pattern" ? "square" : o.source;
  if (o.source != "pattern") {
    struct stat st;
    if (stat(o.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "mpp_video: source %s not found\n", o.source.c_str());
      return false;
    }
    const off_t frame = static_cast<off_t>(o.width) * o.height * 3 / 2;
    if (st.st_size < frame || st.st_size % frame != 0) {
      std::fprintf(stderr, "mpp_video: source %s is not raw NV12 of %dx%d\n", o.source.c_str(), o.width, o.height);
      return false;
    }
  }
  std::vector<std::string> keep;
  {
    std::ifstream in(sim + "/camera");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("source=", 0) != 0) keep.push_back(line);
    }
  }
  std::ofstream out(sim + "/camera", std::ios::trunc);
  for (const std::string& l : keep) out << l << "\n";
  out << "source=" << value << "\n";
  return static_cast<bool>(out);
}

// The video road; its destructor takes down whatever was brought up, in
// the order that lets every picture return to its owner.
class Road {
 public:
  ~Road() {
    if (vencStarted_) ZQ_MPI_VENC_StopRecvPic(0);
    if (viChnEnabled_) ZQ_MPI_VI_DisableVirChn(0, 0);
    if (vencCreated_) ZQ_MPI_VENC_ResetChn(0);  // drops the streams nobody took
    if (bound_) ZQ_MPI_SYS_UnBind(&vi_, &venc_);
    if (vencCreated_) ZQ_MPI_VENC_DestroyChn(0);
    if (viChnCreated_) ZQ_MPI_VI_DestoryVirChn(0, 0);
    if (vippEnabled_) ZQ_MPI_VI_DisableVipp(0);
    if (vippCreated_) ZQ_MPI_VI_DestoryVipp(0);
    if (ispRunning_) ZQ_MPI_ISP_Stop(0);
    if (ispInit_) ZQ_MPI_ISP_Exit();
    if (viInit_) ZQ_MPI_VI_Exit();
    if (vencInit_) VENC_Destruct();
  }

  // 0 or the failing call's code, with a message.
  int start(const Options& o) {
    if (!check(VENC_Construct(), "VENC_Construct", &vencInit_)) return err_;
    if (!check(ZQ_MPI_VI_Init(), "ZQ_MPI_VI_Init", &viInit_)) return err_;
    if (!check(ZQ_MPI_VI_CreateVipp(0), "ZQ_MPI_VI_CreateVipp", &vippCreated_)) return err_;
    VI_ATTR_S a{};
    a.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    a.memtype = V4L2_MEMORY_MMAP;
    a.format.width = static_cast<uint32_t>(o.width);
    a.format.height = static_cast<uint32_t>(o.height);
    a.format.pixelformat = V4L2_PIX_FMT_NV12M;
    a.format.field = V4L2_FIELD_NONE;
    a.nbufs = 6;
    a.nplanes = 2;
    a.fps = static_cast<uint32_t>(o.fps);
    bool set = false;
    if (!check(ZQ_MPI_VI_SetVippAttr(0, &a), "ZQ_MPI_VI_SetVippAttr", &set)) return err_;
    if (!check(ZQ_MPI_VI_EnableVipp(0), "ZQ_MPI_VI_EnableVipp", &vippEnabled_)) return err_;
    if (!check(ZQ_MPI_ISP_Init(), "ZQ_MPI_ISP_Init", &ispInit_)) return err_;
    if (!check(ZQ_MPI_ISP_Run(0), "ZQ_MPI_ISP_Run", &ispRunning_)) return err_;
    if (!check(ZQ_MPI_VI_CreateVirChn(0, 0), "ZQ_MPI_VI_CreateVirChn", &viChnCreated_)) return err_;

    VENC_CHN_ATTR_S v{};
    const bool h265 = o.codec == "h265";
    v.VeAttr.Type = h265 ? PT_H265 : PT_H264;
    v.VeAttr.Profile = h265 ? 0 : 1;  // Main
    v.VeAttr.pic.h26x.reserved = 1;
    v.VeAttr.pic.h26x.PicWidth = static_cast<uint32_t>(o.width);
    v.VeAttr.pic.h26x.PicHeight = static_cast<uint32_t>(o.height);
    v.VeAttr.Level = h265 ? 123 : 41;
    v.VeAttr.IDRInterval = static_cast<uint32_t>(o.gop);
    v.VeAttr.SrcPicWidth = static_cast<uint32_t>(o.width);
    v.VeAttr.SrcPicHeight = static_cast<uint32_t>(o.height);
    v.VeAttr.Field = VIDEO_FIELD_FRAME;
    v.VeAttr.PixelFormat = PIXEL_FMT_NV12;
    v.VeAttr.ColorSpace = 7;
    v.RcAttr.RcMode = h265 ? VENC_RC_MODE_H265CBR : VENC_RC_MODE_H264CBR;
    v.GopAttr.GopSize = o.gop;  // H.265: frames per reference structure (at most 63)
    v.RcAttr.p[4] = static_cast<uint32_t>(o.bitrate);
    v.RcAttr.p[6] = 45;  // max QP
    v.RcAttr.p[7] = 10;  // min QP
    if (!check(ZQ_MPI_VENC_CreateChn(0, &v), "ZQ_MPI_VENC_CreateChn", &vencCreated_)) return err_;
    VENC_FRAME_RATE_S fr{o.fps, o.fps};
    if (!check(ZQ_MPI_VENC_SetFrameRate(0, &fr), "ZQ_MPI_VENC_SetFrameRate", &set)) return err_;
    if (!check(ZQ_MPI_SYS_Bind(&vi_, &venc_), "ZQ_MPI_SYS_Bind", &bound_)) return err_;
    if (!check(ZQ_MPI_VENC_StartRecvPic(0), "ZQ_MPI_VENC_StartRecvPic", &vencStarted_)) return err_;
    if (!check(ZQ_MPI_VI_EnableVirChn(0, 0), "ZQ_MPI_VI_EnableVirChn", &viChnEnabled_)) return err_;
    return 0;
  }

 private:
  bool check(ERRORTYPE r, const char* what, bool* flag) {
    if (r == 0) {
      *flag = true;
      return true;
    }
    std::fprintf(stderr, "mpp_video: %s failed: 0x%08X\n", what, static_cast<unsigned>(r));
    err_ = 1;
    return false;
  }

  MPP_CHN_S vi_{MOD_ID_VI, 0, 0};
  MPP_CHN_S venc_{MOD_ID_VENC, 0, 0};
  bool vencInit_ = false, viInit_ = false, vippCreated_ = false, vippEnabled_ = false, ispInit_ = false,
       ispRunning_ = false, viChnCreated_ = false, vencCreated_ = false, bound_ = false, vencStarted_ = false,
       viChnEnabled_ = false;
  int err_ = 0;
};

struct Summary {
  long frames = 0;
  unsigned long long bytes = 0;
  long keys = 0;
};

int run(const Options& o, Summary* sum) {
  if (!set_camera_source(o)) return 1;
  setenv("BELLCAM_ROOT", o.root.c_str(), 1);
  std::ofstream out(o.output, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "mpp_video: cannot write %s\n", o.output.c_str());
    return 1;
  }
  std::ofstream pts;
  if (!o.pts.empty()) {
    pts.open(o.pts, std::ios::trunc);
    if (!pts) {
      std::fprintf(stderr, "mpp_video: cannot write %s\n", o.pts.c_str());
      return 1;
    }
  }
  Road road;
  if (road.start(o) != 0) return 1;

  VencHeaderDataS hdr{};
  const ERRORTYPE hr = ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr);
  if (hr != 0 || hdr.pBuffer == nullptr || hdr.nLength == 0) {
    std::fprintf(stderr, "mpp_video: ZQ_MPI_VENC_GetH264SpsPpsInfo failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  out.write(reinterpret_cast<const char*>(hdr.pBuffer), hdr.nLength);
  sum->bytes = hdr.nLength;

  const long frames = o.frames;  // parse() turned --seconds into frames
  const long idrFrame = o.idrAt >= 0 ? std::lround(o.idrAt * o.fps) : -1;
  for (long i = 0; i < frames; ++i) {
    if (i == idrFrame && i > 0) {
      const ERRORTYPE r = ZQ_MPI_VENC_RequestIDR(0, 1);
      if (r != 0) {
        std::fprintf(stderr, "mpp_video: ZQ_MPI_VENC_RequestIDR failed: 0x%08X\n", static_cast<unsigned>(r));
        return 1;
      }
    }
    VENC_STREAM_PACK_S pack{};
    VENC_STREAM_S s{};
    s.pack = &pack;
    s.packCount = 1;
    // The simulated sensor takes up to about half a second to deliver.
    const ERRORTYPE r = ZQ_MPI_VENC_GetStream(0, &s, i == 0 ? 3000 : 1000);
    if (r != 0) {
      std::fprintf(stderr, "mpp_video: ZQ_MPI_VENC_GetStream failed at frame %ld: 0x%08X\n", i,
                   static_cast<unsigned>(r));
      return 1;
    }
    for (int p = 0; p < 3; ++p) {
      if (pack.len[p] == 0) continue;
      out.write(reinterpret_cast<const char*>(pack.addr[p]), pack.len[p]);
      sum->bytes += pack.len[p];
    }
    sum->keys += pack.dataType == 5 || pack.dataType == 19;
    if (pts.is_open()) pts << pack.pts << '\n';
    ++sum->frames;
    const ERRORTYPE rr = ZQ_MPI_VENC_ReleaseStream(0, &s);
    if (rr != 0) {
      std::fprintf(stderr, "mpp_video: ZQ_MPI_VENC_ReleaseStream failed: 0x%08X\n", static_cast<unsigned>(rr));
      return 1;
    }
  }
  out.flush();
  if (!out) {
    std::fprintf(stderr, "mpp_video: write to %s failed\n", o.output.c_str());
    return 1;
  }
  if (pts.is_open() && !pts.flush()) {
    std::fprintf(stderr, "mpp_video: write to %s failed\n", o.pts.c_str());
    return 1;
  }
  // What the log shows after this line comes from taking the road down.
  std::fflush(stdout);
  std::fprintf(stderr, "mpp_video: %ld frames taken, taking the road down\n", sum->frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int p = parse(argc, argv, &o);
  if (p != 0) return p == -1 ? 0 : p;  // -1: the usage was asked for and printed
  // Standard output carries the summary only: the media libraries print
  // their banners and notes to what they take for standard output.
  std::fflush(stdout);
  const int summaryFd = dup(STDOUT_FILENO);
  if (summaryFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("mpp_video: dup");
    return 1;
  }
  Summary sum;
  const int r = run(o, &sum);  // the road is down when it returns
  std::fflush(stdout);
  if (r != 0) {
    close(summaryFd);
    return r;
  }
  const std::string line = "frames=" + std::to_string(sum.frames) + " bytes=" + std::to_string(sum.bytes) +
                           " key_frames=" + std::to_string(sum.keys) + "\n";
  const bool ok = write(summaryFd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(summaryFd);
  return ok ? 0 : 1;
}
