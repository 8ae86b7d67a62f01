// The video road camera -> video input -> H.264 encoder channel on the
// simulated board, measured through the channel API: capture-to-stream
// latency (the capture buffer's time stamp to ZQ_MPI_VENC_GetStream handing
// out that pts) at 1280x720 and 1920x1080, 25 fps; throughput with the
// camera unpaced; process CPU time per second of video (the simulated
// camera, ISP and engine run in this process too, so this is the whole
// simulated platform's cost); heap allocations per second in steady state
// (counted by the malloc family below, which this program replaces). One
// JSON line per figure on standard output; the libraries' notes and the
// allocation sites found in steady state go to standard error.
//   bench_venc_road [seconds per run, default 4]
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "board/camera_sim.h"
#include "board/clock.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_venc.h"
#include "mpp/mpi_vi.h"

extern "C" {
// glibc's own allocator entry points. The replacements below forward to them, since calling malloc
// or calloc by name from inside a replacement would only come back to the replacement itself.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

using bench::board_now_us;
using bench::cpu_seconds;
using bench::percentile;

// Allocation counting. While `g_steady` is on, each allocation is put down
// to the first library on its call stack that is neither the C/C++ run time
// nor this program (the simulated board's own devices are libboard), and
// the first few outside libboard keep their stacks. backtrace and dladdr
// are warmed up first so that this bookkeeping does not allocate.
std::atomic<uint64_t> g_allocs{0};
std::atomic<bool> g_steady{false};
constexpr int kLibs = 16, kSites = 8, kDepth = 16;
// Slots fill from index 0 without gaps and are not cleared between runs. A name is the pointer
// dladdr gave, compared by address and not by text; g_libCount[i] belongs to the name in the same
// slot.
std::atomic<const char*> g_libName[kLibs];
std::atomic<uint64_t> g_libCount[kLibs];
// Each row is written by the one thread that drew its index from the matching counter, so the rows
// themselves need no lock.
void* g_site[kSites][kDepth];
int g_siteDepth[kSites];
// Keeps rising past kSites, as does g_boardSiteCount: readers must clamp it before using it as a
// row count.
std::atomic<int> g_siteCount{0};
void* g_boardSite[kSites][kDepth];
int g_boardSiteDepth[kSites];
std::atomic<int> g_boardSiteCount{0};
// Set while this thread records a stack. An allocation made by backtrace or dladdr themselves is
// then still counted in g_allocs but does not enter the bookkeeping again, which would recurse
// without end.
thread_local bool t_inHook = false;

// Compares the file name after the last slash, so "/lib/x86_64-linux-gnu/libc.so.6" matches as
// "libc.so.6" while "libm.so.6" does not and would be charged as a library of its own.
bool runtime_or_self(const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  return std::strncmp(base, "libstdc++", 9) == 0 || std::strncmp(base, "libc.so", 7) == 0 ||
         std::strncmp(base, "libgcc", 6) == 0 || std::strncmp(base, "ld-linux", 8) == 0 ||
         std::strstr(base, "bench_venc_road") != nullptr;
}

// Walks the stack from the innermost caller outwards and charges the first library that passes the
// filter. Frame 0 lies in this program's own hook, so the walk starts at 1; frames dladdr cannot
// place are passed over, and "(unknown)" stays when none qualifies.
void attribute(void* const* frames, int depth) {
  const char* lib = "(unknown)";
  for (int i = 1; i < depth; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    if (runtime_or_self(info.dli_fname)) continue;
    lib = info.dli_fname;
    break;
  }
  // Finds or claims the library's slot without a lock, because any thread may allocate. If two
  // threads both see slot 2 empty, one exchange wins; the loser counts there when the winner
  // stored the same library and otherwise goes on to slot 3. With all kLibs slots held by others
  // the allocation gets no library, though g_allocs has it.
  for (int i = 0; i < kLibs; ++i) {
    const char* cur = g_libName[i].load();
    if (cur == nullptr) {
      const char* expected = nullptr;
      if (!g_libName[i].compare_exchange_strong(expected, lib) && expected != lib) continue;
      cur = lib;
    }
    if (cur == lib) {
      g_libCount[i].fetch_add(1);
      break;
    }
  }
  const bool board = std::strstr(lib, "libboard") != nullptr;
  // The first kSites allocations of each table keep their stacks, with no check for duplicates:
  // one busy call site can fill several rows.
  const int k = (board ? g_boardSiteCount : g_siteCount).fetch_add(1);
  if (k >= kSites) return;
  void** site = board ? g_boardSite[k] : g_site[k];
  // depth cannot exceed the row, since count_alloc asks backtrace for at most kDepth frames.
  std::memcpy(site, frames, sizeof(void*) * static_cast<size_t>(depth));
  (board ? g_boardSiteDepth : g_siteDepth)[k] = depth;
}

// The total rises for every call, steady or not, so run() takes the difference of two readings.
// The costly stack walk happens only while g_steady is on.
void count_alloc() {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (!g_steady.load(std::memory_order_relaxed) || t_inHook) return;
  t_inHook = true;
  void* frames[kDepth];
  const int depth = backtrace(frames, kDepth);
  attribute(frames, depth);
  t_inHook = false;
}

}  // namespace

extern "C" {
// Defined in the executable, these take the place of glibc's versions for the shared libraries
// too, and libstdc++'s operator new arrives here as well. That is how the whole process gets
// counted.
void* malloc(size_t n) {
  count_alloc();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  count_alloc();
  return __libc_calloc(a, b);
}
// Counts as one allocation even when the block is resized in place.
void* realloc(void* p, size_t n) {
  count_alloc();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
// Reports failure through its return value, as POSIX has it, and leaves *out untouched then.
int posix_memalign(void** out, size_t align, size_t n) {
  count_alloc();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  count_alloc();
  return __libc_memalign(align, n);
}
}

namespace {

using Clock = std::chrono::steady_clock;

// ok turns true only at the very end of run(); until then the other fields may be empty or partly
// filled and must not be reported.
struct Result {
  bool ok = false;
  long frames = 0;
  double seconds = 0;
  double cpu = 0;
  std::vector<double> latencyMs;
  uint64_t steadyAllocs = 0;
  double steadySeconds = 0;
};

// Declared early because run() needs it before its definition further down.
std::string source_file(uint32_t w, uint32_t h);

// One road on VIPP 0, virtual channel 0, encoder channel 0; brought down in
// the application's order.
class Road {
 public:
  // Each flag is raised only after its step in start() succeeded, so a start that stopped halfway
  // undoes only the flagged steps. Capture is disabled first and the encoder stops receiving
  // before the two are unbound; the channels are destroyed after that.
  ~Road() {
    if (viChn_) ZQ_MPI_VI_DisableVirChn(0, 0);
    if (venc_) ZQ_MPI_VENC_StopRecvPic(0);
    if (bound_) ZQ_MPI_SYS_UnBind(&vi_, &vc_);
    if (venc_) {
      ZQ_MPI_VENC_ResetChn(0);
      ZQ_MPI_VENC_DestroyChn(0);
    }
    if (viChn_) ZQ_MPI_VI_DestoryVirChn(0, 0);
    if (vipp_) {
      ZQ_MPI_VI_DisableVipp(0);
      ZQ_MPI_VI_DestoryVipp(0);
    }
    if (isp_) {
      ZQ_MPI_ISP_Stop(0);
      ZQ_MPI_ISP_Exit();
    }
    if (vi_up_) ZQ_MPI_VI_Exit();
    VENC_Destruct();
  }
  // Returns false at the first step that fails and cleans up nothing itself: the flags tell the
  // destructor what to undo.
  bool start(uint32_t w, uint32_t h, int fps) {
    if (VENC_Construct() != 0 || ZQ_MPI_VI_Init() != 0) return false;
    vi_up_ = true;
    if (ZQ_MPI_VI_CreateVipp(0) != 0) return false;
    vipp_ = true;
    VI_ATTR_S a{};
    a.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    a.memtype = V4L2_MEMORY_MMAP;
    a.format.width = w;
    a.format.height = h;
    // NV12M is the multi-planar layout, with luma and interleaved chroma in separate buffers; it
    // goes with the MPLANE buffer type above and the two planes below.
    a.format.pixelformat = V4L2_PIX_FMT_NV12M;
    a.format.field = V4L2_FIELD_NONE;
    a.nbufs = 6;
    a.nplanes = 2;
    a.fps = static_cast<uint32_t>(fps);
    if (ZQ_MPI_VI_SetVippAttr(0, &a) != 0 || ZQ_MPI_VI_EnableVipp(0) != 0) return false;
    if (ZQ_MPI_ISP_Init() != 0 || ZQ_MPI_ISP_Run(0) != 0) return false;
    isp_ = true;
    if (ZQ_MPI_VI_CreateVirChn(0, 0) != 0) return false;
    viChn_ = true;
    VENC_CHN_ATTR_S v{};
    v.VeAttr.Type = PT_H264;
    v.VeAttr.Profile = 1;  // Main
    v.VeAttr.pic.h26x.reserved = 1;
    v.VeAttr.pic.h26x.PicWidth = w;
    v.VeAttr.pic.h26x.PicHeight = h;
    v.VeAttr.Level = 41;
    v.VeAttr.IDRInterval = 25;
    v.VeAttr.SrcPicWidth = w;
    v.VeAttr.SrcPicHeight = h;
    v.VeAttr.Field = VIDEO_FIELD_FRAME;
    v.VeAttr.PixelFormat = PIXEL_FMT_NV12;
    v.VeAttr.ColorSpace = 7;
    v.RcAttr.RcMode = VENC_RC_MODE_H264CBR;
    v.RcAttr.p[4] = w >= 1920 ? 4000000 : 2000000;
    v.RcAttr.p[6] = 45;
    v.RcAttr.p[7] = 10;
    if (ZQ_MPI_VENC_CreateChn(0, &v) != 0) return false;
    venc_ = true;
    VENC_FRAME_RATE_S fr{fps, fps};
    if (ZQ_MPI_VENC_SetFrameRate(0, &fr) != 0) return false;
    if (ZQ_MPI_SYS_Bind(&vi_, &vc_) != 0) return false;
    bound_ = true;
    // Capture is enabled last, when the encoder channel is already bound and receiving.
    return ZQ_MPI_VENC_StartRecvPic(0) == 0 && ZQ_MPI_VI_EnableVirChn(0, 0) == 0;
  }

 private:
  // The same pair serves the bind and the unbind, so both ends must stay unchanged while the road
  // is up.
  MPP_CHN_S vi_{MOD_ID_VI, 0, 0};
  MPP_CHN_S vc_{MOD_ID_VENC, 0, 0};
  bool vi_up_ = false, vipp_ = false, isp_ = false, viChn_ = false, venc_ = false, bound_ = false;
};

// Runs the road for `seconds` after the first stream; the last part (after
// a one-second warm-up) counts as steady state for the allocation count.
Result run(uint32_t w, uint32_t h, bool unpaced, double seconds, bool attribute) {
  Result res;
  // Clears what the previous run set; the settings must be in place before the road starts.
  // Without a source file, the source stays as reset() leaves it.
  board::camsim::reset();
  board::camsim::set("unpaced", unpaced ? "1" : "0");
  if (!source_file(w, h).empty()) board::camsim::set("source", source_file(w, h));
  // The destructor brings the road down on every return path, so the next run can use the same
  // channel numbers. The figures are taken before that, which keeps the teardown out of them.
  Road road;
  if (!road.start(w, h, 25)) {
    std::fprintf(stderr, "venc_road: the road did not start at %ux%u\n", w, h);
    return res;
  }
  VENC_STREAM_PACK_S pack{};
  VENC_STREAM_S s{};
  s.pack = &pack;
  s.packCount = 1;
  // The first stream is waited for with a longer timeout and then dropped, so start-up time enters
  // neither the latencies nor the rates.
  if (ZQ_MPI_VENC_GetStream(0, &s, 3000) != 0 || ZQ_MPI_VENC_ReleaseStream(0, &s) != 0) {
    std::fprintf(stderr, "venc_road: no first stream at %ux%u\n", w, h);
    return res;
  }
  // Room for 400 pictures a second, 1616 entries for 4 seconds. Growing the vector inside the loop
  // would itself be counted as a steady-state allocation.
  res.latencyMs.reserve(static_cast<size_t>(seconds * 400) + 16);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto steadyFrom = t0 + std::chrono::seconds(1);
  bool steady = false;
  uint64_t allocs0 = 0;
  Clock::time_point steadyStart;
  for (;;) {
    const auto now = Clock::now();
    if (std::chrono::duration<double>(now - t0).count() >= seconds) break;
    // Happens once, on the first pass at or after the one-second mark. The actual time is kept
    // because the pass may come late, and the rate must be divided by the span really counted.
    if (!steady && now >= steadyFrom) {
      steady = true;
      steadyStart = now;
      allocs0 = g_allocs.load();
      if (attribute) g_steady = true;
    }
    if (ZQ_MPI_VENC_GetStream(0, &s, 1000) != 0) {
      std::fprintf(stderr, "venc_road: GetStream failed at %ux%u after %ld frames\n", w, h, res.frames);
      return res;
    }
    // Read before the stream is released, so the release is not part of the latency. Both times
    // are in microseconds: a pts of 5000000 taken at 5042500 gives 42.5 ms.
    const int64_t got = board_now_us();
    res.latencyMs.push_back(static_cast<double>(got - static_cast<int64_t>(pack.pts)) / 1000.0);
    ++res.frames;
    ZQ_MPI_VENC_ReleaseStream(0, &s);
  }
  const auto t1 = Clock::now();
  // Switched off before the results are read, so reporting and teardown leave no stacks or library
  // counts.
  g_steady = false;
  res.steadyAllocs = g_allocs.load() - allocs0;
  res.steadySeconds = std::chrono::duration<double>(t1 - steadyStart).count();
  res.seconds = std::chrono::duration<double>(t1 - t0).count();
  res.cpu = cpu_seconds() - cpu0;
  res.ok = true;
  return res;
}

// Meant to run after the one attributing run, as the tables add up over the life of the process.
// The counts go to the JSON stream, the stacks to standard error.
void print_allocations(FILE* json, const std::string& tag) {
  std::string by;
  for (int i = 0; i < kLibs; ++i) {
    const char* name = g_libName[i].load();
    if (name == nullptr) break;
    const char* base = std::strrchr(name, '/');
    if (!by.empty()) by += ",";
    by += "\"" + std::string(base != nullptr ? base + 1 : name) + "\":" + std::to_string(g_libCount[i].load());
  }
  std::fprintf(json, "{\"bench\":\"venc_road\",\"figure\":\"steady_heap_allocations_by_library\",\"size\":\"%s\","
               "\"counts\":{%s}}\n", tag.c_str(), by.c_str());
  const int n = std::min(g_siteCount.load(), kSites);
  for (int i = 0; i < n; ++i) {
    std::fprintf(stderr, "venc_road: steady-state allocation outside the simulated board %d:\n", i + 1);
    // Writes straight to the descriptor without calling malloc, and so works from inside a program
    // that replaces it.
    backtrace_symbols_fd(g_site[i], g_siteDepth[i], STDERR_FILENO);
  }
  const int b = std::min(g_boardSiteCount.load(), kSites);
  for (int i = 0; i < b; ++i) {
    std::fprintf(stderr, "venc_road: steady-state allocation in the simulated board %d:\n", i + 1);
    backtrace_symbols_fd(g_boardSite[i], g_boardSiteDepth[i], STDERR_FILENO);
  }
}

// A second of ffmpeg's test pictures at w x h as the camera's source, made
// once per size; empty (the camera's own scene) without ffmpeg.
std::string g_root;
// Returns the bare file name, not the path, for the camera's "source" setting; the file itself
// lies in the root's sim directory. An existing file is taken as it is, so ffmpeg runs once per
// size when it succeeds.
std::string source_file(uint32_t w, uint32_t h) {
  const std::string name = "src" + std::to_string(w) + "x" + std::to_string(h) + ".yuv";
  const std::string path = g_root + "/sim/" + name;
  if (std::filesystem::exists(path)) return name;
  std::filesystem::create_directories(g_root + "/sim");
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=25 -frames:v 25 -pix_fmt nv12 -f rawvideo " + path + " >&2";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "venc_road: no ffmpeg; the camera renders its own scene\n");
    return "";
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 2 seconds, because the first is warm-up and the steady part needs time after it. An
  // argument that is no number reads as 0 and also gives 2.
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 4.0;
  char root[] = "/tmp/bench-venc-road-XXXXXX";
  if (mkdtemp(root) == nullptr) {
    std::perror("venc_road: mkdtemp");
    return 1;
  }
  setenv("BELLCAM_ROOT", root, 1);
  g_root = root;
  void* warm[2];
  backtrace(warm, 2);  // loads what backtrace needs before counting starts
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&count_alloc), &info);
  // Made up front, so that the calls in run() normally just find the files.
  for (const uint32_t w : {1280u, 1920u}) source_file(w, w == 1280 ? 720 : 1080);
  // Standard output carries the JSON lines only.
  FILE* json = bench::json_stream();
  if (json == nullptr) return 1;
  int failures = 0;
  struct Size {
    uint32_t w, h;
  };
  for (const Size& sz : {Size{1280, 720}, Size{1920, 1080}}) {
    const std::string tag = std::to_string(sz.w) + "x" + std::to_string(sz.h);
    // Only the 1280x720 run attributes its allocations, so the library table and the stacks
    // describe that size alone; the total is still counted at both.
    const Result r = run(sz.w, sz.h, false, seconds, sz.w == 1280);
    if (!r.ok) {
      ++failures;
      continue;
    }
    // Seconds of video, not of wall time: 100 pictures are 4 seconds, and 2 seconds of CPU spent
    // on them give 0.5 per video second.
    const double video = static_cast<double>(r.frames) / 25.0;
    std::fprintf(json,
                 "{\"bench\":\"venc_road\",\"figure\":\"capture_to_stream_latency_ms\",\"size\":\"%s\",\"fps\":25,"
                 "\"frames\":%ld,\"p50\":%.2f,\"p95\":%.2f,\"max\":%.2f}\n",
                 tag.c_str(), r.frames, percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.95),
                 percentile(r.latencyMs, 1.0));
    std::fprintf(json,
                 "{\"bench\":\"venc_road\",\"figure\":\"platform_cpu_per_video_second\",\"size\":\"%s\",\"fps\":25,"
                 "\"cpu_s_per_video_s\":%.3f,\"frames_per_s\":%.2f}\n",
                 tag.c_str(), video > 0 ? r.cpu / video : 0.0, static_cast<double>(r.frames) / r.seconds);
    std::fprintf(json,
                 "{\"bench\":\"venc_road\",\"figure\":\"steady_heap_allocations_per_s\",\"size\":\"%s\",\"fps\":25,"
                 "\"allocations\":%llu,\"seconds\":%.2f,\"per_s\":%.1f}\n",
                 tag.c_str(), static_cast<unsigned long long>(r.steadyAllocs), r.steadySeconds,
                 r.steadySeconds > 0 ? static_cast<double>(r.steadyAllocs) / r.steadySeconds : 0.0);
    if (sz.w == 1280) print_allocations(json, tag);
    std::fflush(json);
  }
  // The second pass leaves the camera unpaced and reports rates only. A failed size is counted and
  // skipped, so the other one still gets its line.
  for (const Size& sz : {Size{1280, 720}, Size{1920, 1080}}) {
    const std::string tag = std::to_string(sz.w) + "x" + std::to_string(sz.h);
    const Result r = run(sz.w, sz.h, true, seconds, false);
    if (!r.ok) {
      ++failures;
      continue;
    }
    std::fprintf(json,
                 "{\"bench\":\"venc_road\",\"figure\":\"throughput_unpaced\",\"size\":\"%s\",\"frames\":%ld,"
                 "\"frames_per_s\":%.2f,\"cpu_s_per_frame\":%.4f}\n",
                 tag.c_str(), r.frames, static_cast<double>(r.frames) / r.seconds,
                 r.frames > 0 ? r.cpu / static_cast<double>(r.frames) : 0.0);
    std::fflush(json);
  }
  board::camsim::reset();
  fclose(json);
  std::error_code ec;
  // The error code overload does not throw, so a directory that cannot be removed leaves the exit
  // status to the failed runs alone.
  std::filesystem::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}
