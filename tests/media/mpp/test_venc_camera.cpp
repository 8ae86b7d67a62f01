// The video road from the simulated camera to an H.264 or H.265 stream: a VIPP's
// virtual channels bound to encoder channels, the streams taken through the
// channel API and judged by ffprobe and ffmpeg (size, frame count, key
// frames, forced IDR, decodability, picture fidelity against the camera's
// source file, parameter sets, frame-rate control, two channels on one
// VIPP) and the application's order of calls at the channel's end.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <sstream>

#include "board/camera_sim.h"
#include "board/camera_sim_yuv.h"
#include "board/ve_sim.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_vi.h"
#include "test_venc_support.h"

namespace {

constexpr int kFps = 25;
constexpr int kSrcFrames = 25;  // the camera loops a second of pictures
constexpr ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }

using Clock = std::chrono::steady_clock;

// Offsets of the Annex B start codes (3- or 4-byte) and the NAL unit types
// that follow them.
struct Nal {
  size_t start;  // offset of the start code
  size_t header; // offset of the NAL header byte
  int type;
};
// The NAL units of an Annex B stream; `hevc` reads H.265 NAL headers.
std::vector<Nal> nal_units(const std::string& b, bool hevc = false) {
  std::vector<Nal> out;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const size_t sc = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
      const int h = static_cast<unsigned char>(b[i + 3]);
      out.push_back({sc, i + 3, hevc ? (h >> 1) & 0x3f : h & 0x1f});
      i += 3;
    }
  }
  return out;
}

// What the camera road's check expects of each codec's stream.
struct CameraCodec {
  const char* name;
  bool hevc;
  std::vector<int> header_types;  // NAL types of the channel's parameter sets
  size_t profile_byte;            // offset of profile_idc from the SPS NAL header
  const char* ffprobe_name;
  const char* bare_error;         // ffmpeg's complaint about packs without the sets
  uint32_t idr_data_type;
  int idr_nal;
};

void PrintTo(const CameraCodec& c, std::ostream* os) { *os << c.name; }

const CameraCodec kCameraCodecs[] = {
    {"H264", false, {7, 8}, 1, "h264", "non-existing PPS", 5, 5},
    {"H265", true, {32, 33, 34}, 3, "hevc", "PPS id out of range", 19, 19},
};

// Channel attributes of the codec: Main profile, CBR, IDR interval 25.
void use_codec(const CameraCodec& c, VENC_CHN_ATTR_S* a) {
  if (!c.hevc) return;
  a->VeAttr.Type = PT_H265;
  a->VeAttr.Profile = 0;  // Main
  a->VeAttr.Level = 123;
  a->RcAttr.RcMode = VENC_RC_MODE_H265CBR;
  a->GopAttr.GopSize = 25;
}

// One encoder channel bound to virtual channel `chn` of VIPP 0, and the
// streams taken from it.
struct Road {
  VENC_CHN chn = 0;
  MPP_CHN_S vi{MOD_ID_VI, 0, 0};
  MPP_CHN_S venc{MOD_ID_VENC, 0, 0};
  bool viCreated = false, vencCreated = false, bound = false;
  std::vector<TakenStream> streams;
};

class VencCamera : public ::testing::Test {
 protected:
  void TearDown() override {
    // The application's order: capture first, then each encoder channel.
    for (Road& r : roads_) {
      if (r.viCreated) ZQ_MPI_VI_DisableVirChn(0, r.chn);
      if (r.vencCreated) ZQ_MPI_VENC_StopRecvPic(r.chn);
      if (r.bound) ZQ_MPI_SYS_UnBind(&r.vi, &r.venc);
      if (r.vencCreated) {
        ZQ_MPI_VENC_ResetChn(r.chn);
        ZQ_MPI_VENC_DestroyChn(r.chn);
      }
    }
    for (Road& r : roads_) {
      if (r.viCreated) ZQ_MPI_VI_DestoryVirChn(0, r.chn);
    }
    camera_.close();
    VENC_Destruct();
    board::ve_sim_reset();
  }
  // Camera, VIPP 0 and the ISP at w x h, playing a second of ffmpeg's test
  // pictures in a loop.
  void open_vipp(uint32_t w, uint32_t h) {
    w_ = w;
    h_ = h;
    board::ve_sim_reset();
    ASSERT_EQ(VENC_Construct(), 0);
    ASSERT_NO_FATAL_FAILURE(camera_.open(root_.path(), w, h, kFps, kSrcFrames));
  }
  // Virtual channel `chn` bound to encoder channel `chn` (H.264 Main, CBR
  // 2 Mbit/s, IDR interval 25).
  Road& add_road(int chn, const std::function<void(VENC_CHN_ATTR_S*)>& edit = nullptr) {
    roads_.emplace_back();
    Road& r = roads_.back();
    r.chn = chn;
    r.vi.ChnId = chn;
    r.venc.ChnId = chn;
    EXPECT_EQ(ZQ_MPI_VI_CreateVirChn(0, chn), 0);
    r.viCreated = true;
    VENC_CHN_ATTR_S attr = h264_cbr_attr(w_, h_, 2000000, 25);
    attr.VeAttr.Profile = 1;  // Main
    if (edit) edit(&attr);
    EXPECT_EQ(ZQ_MPI_VENC_CreateChn(chn, &attr), 0);
    r.vencCreated = true;
    VENC_FRAME_RATE_S fr{kFps, kFps};
    EXPECT_EQ(ZQ_MPI_VENC_SetFrameRate(chn, &fr), 0);
    EXPECT_EQ(ZQ_MPI_SYS_Bind(&r.vi, &r.venc), 0);
    r.bound = true;
    return r;
  }
  void start(const Road& r) {
    // The simulated sensor's frame clock settles after its first frames
    // (up to about half a second after stream-on): start on a steady one.
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (board::camsim::counters().delivered < 4 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(r.chn), 0);
    ASSERT_EQ(ZQ_MPI_VI_EnableVirChn(0, r.chn), 0);
  }
  // Takes `count` streams; `each` runs after every stream with its index.
  // A count, not a time window: on a loaded machine the encoder may take
  // longer than real time, and what it made is judged by the packs' pts.
  static void collect(Road* r, size_t count, const std::function<void(size_t)>& each = nullptr) {
    TakenStream s{};
    // The simulated sensor takes up to about half a second to deliver.
    ASSERT_EQ(take_stream(r->chn, 3000, &s), 0) << "no first stream";
    r->streams.push_back(s);
    if (each) each(0);
    while (r->streams.size() < count) {
      ASSERT_EQ(take_stream(r->chn, 3000, &s), 0) << "stream " << r->streams.size();
      r->streams.push_back(s);
      if (each) each(r->streams.size() - 1);
    }
  }
  // The channel's parameter sets, as a recorder puts them before the packs.
  static std::string header(VENC_CHN chn) {
    VencHeaderDataS hdr{};
    if (ZQ_MPI_VENC_GetH264SpsPpsInfo(chn, &hdr) != 0 || hdr.pBuffer == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(hdr.pBuffer), hdr.nLength);
  }
  // All packs in order, after `lead`.
  std::string write_stream(const Road& r, const std::string& name, const std::string& lead) {
    const std::string path = root_ / name;
    std::ofstream out(path, std::ios::binary);
    out << lead;
    for (const TakenStream& s : r.streams) out << s.bytes;
    return path;
  }
  // ffprobe's codec, size and frame count of a stream file.
  static std::string probe(const std::string& path) {
    std::string out;
    EXPECT_EQ(shell("ffprobe -v error -count_frames -select_streams v -show_entries "
                    "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " + path,
                    &out),
              0)
        << out;
    return out;
  }
  static size_t read_frames(const std::string& probed) {
    const size_t at = probed.find("nb_read_frames=");
    return at == std::string::npos ? 0 : std::strtoul(probed.c_str() + at + 15, nullptr, 10);
  }
  // Key-frame flags as the decoder sees them, one per frame.
  static std::vector<size_t> decoded_keys(const std::string& path, size_t* frames) {
    std::string out;
    EXPECT_EQ(shell("ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 " + path, &out), 0)
        << out;
    std::vector<size_t> keys;
    std::istringstream in(out);
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '1') keys.push_back(i);
      ++i;
    }
    *frames = i;
    return keys;
  }
  std::string source() { return root_ / "sim/src.yuv"; }

  TempBoardRoot root_;
  LogCapture log_;
  uint32_t w_ = 0, h_ = 0;
  CameraVipp camera_;
  std::list<Road> roads_;
};

class VencCameraCodec : public VencCamera, public ::testing::WithParamInterface<CameraCodec> {};

// The main stream's road at the station's 1280x720 for 100 pictures (4 s)
// with a forced IDR at about 2 s, for each codec.
TEST_P(VencCameraCodec, VencCameraStreamDecodesTrueToTheSourceWithKeyFramesAndForcedIdr) {
  const CameraCodec& codec = GetParam();
  constexpr uint32_t kW = 1280, kH = 720;
  constexpr size_t kIdrAt = 55;  // 2.2 s in, off the 25-picture cadence
  ASSERT_NO_FATAL_FAILURE(open_vipp(kW, kH));
  Road& r = add_road(0, [&](VENC_CHN_ATTR_S* a) { use_codec(codec, a); });
  ASSERT_NO_FATAL_FAILURE(start(r));
  const auto lost = [] { return board::camsim::counters().dropped + board::camsim::counters().missed; };
  const uint64_t dropped0 = lost();
  // Up to the request, then every pack the encoder already made (a loaded
  // machine lets it run ahead of the test), so that the request meets at
  // most the picture in the engine.
  collect(&r, kIdrAt + 1);
  TakenStream ahead{};
  while (take_stream(r.chn, 0, &ahead) == 0) r.streams.push_back(ahead);
  const size_t forced_after = r.streams.size() - 1;
  ASSERT_EQ(ZQ_MPI_VENC_RequestIDR(0, 1), 0);
  collect(&r, 100);
  ASSERT_GE(r.streams.size(), forced_after + 27);
  // The header call gives the parameter sets the packs need: Main
  // profile, and nothing else in it.
  const std::string sets = header(0);
  ASSERT_FALSE(sets.empty());
  std::vector<int> header_types;
  const std::vector<Nal> set_units = nal_units(sets, codec.hevc);
  for (const Nal& u : set_units) header_types.push_back(u.type);
  ASSERT_EQ(header_types, codec.header_types);
  const size_t sps = set_units[codec.hevc ? 1 : 0].header + codec.profile_byte;
  ASSERT_GT(sets.size(), sps);
  // profile_idc: H.264 Main is 77; H.265 Main is 1 (below the profile space
  // and tier bits).
  EXPECT_EQ(static_cast<unsigned char>(sets[sps]) & (codec.hevc ? 0x1Fu : 0xFFu), codec.hevc ? 1u : 77u)
      << "profile_idc";
  EXPECT_EQ(header(0), sets);  // a second read gives the same bytes
  // The packs carry slices only: without the sets nothing decodes.
  std::string out;
  const std::string ext = codec.hevc ? ".h265" : ".h264";
  const std::string bare = write_stream(r, "bare" + ext, "");
  shell("ffmpeg -nostdin -v error -i " + bare + " -f null -", &out);
  EXPECT_NE(out.find(codec.bare_error), std::string::npos) << out.substr(0, 400);

  const std::string path = write_stream(r, "out" + ext, sets);
  const size_t n = r.streams.size();
  // Every camera picture became a pack (pts 40 ms apart, checked below).
  // Pictures the sensor had no queued buffer for (a loaded machine can hold
  // all of them that long, or the encoder fall behind) leave a gap the
  // camera counts; no other picture may be missing.
  const uint64_t sensor_drops = lost() - dropped0;
  EXPECT_LE((r.streams.back().pts - r.streams.front().pts + 20000) / 40000 + 1, n + sensor_drops);
  const std::string probed = probe(path);
  EXPECT_NE(probed.find(std::string("codec_name=") + codec.ffprobe_name), std::string::npos) << probed;
  EXPECT_NE(probed.find("width=" + std::to_string(kW)), std::string::npos) << probed;
  EXPECT_NE(probed.find("height=" + std::to_string(kH)), std::string::npos) << probed;
  EXPECT_EQ(read_frames(probed), n) << probed;
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -i " + path + " -f null -", &out), 0) << out;
  EXPECT_EQ(out, "");

  // Key frames as the decoder sees them, and as the packs say.
  size_t decoded = 0;
  const std::vector<size_t> dkeys = decoded_keys(path, &decoded);
  EXPECT_EQ(decoded, n);
  std::vector<size_t> pack_keys;
  for (size_t i = 0; i < n; ++i) {
    const TakenStream& s = r.streams[i];
    EXPECT_TRUE(s.dataType == codec.idr_data_type || s.dataType == 1) << "pack " << i << " dataType " << s.dataType;
    if (s.dataType == codec.idr_data_type) pack_keys.push_back(i);
    bool idr_nal = false;
    for (const Nal& u : nal_units(s.bytes, codec.hevc)) idr_nal |= u.type == codec.idr_nal;
    EXPECT_EQ(idr_nal, s.dataType == codec.idr_data_type) << "pack " << i;
    if (i > 0) {
      const int64_t step = static_cast<int64_t>(s.pts - r.streams[i - 1].pts);
      const int64_t intervals = std::max<int64_t>(1, (step + 20000) / 40000);
      EXPECT_NEAR(static_cast<double>(step), 40000.0 * intervals, 5000.0) << "pack " << i;
    }
  }
  // Key frames every 25 pictures (0, 25, 50) up to the request; the forced
  // IDR comes at the next picture the encoder takes (one may already be in
  // the engine, and another may have started between the last pack taken
  // and the request) and starts a new group of 25.
  size_t forced = 0;
  for (size_t k : pack_keys) {
    if (k > forced_after) {
      forced = k;
      break;
    }
  }
  EXPECT_TRUE(forced > forced_after && forced <= forced_after + 3)
      << "forced IDR at " << forced << ", asked after " << forced_after;
  std::vector<size_t> expected;
  for (size_t i = 0; i < forced; i += 25) expected.push_back(i);
  for (size_t i = forced; forced > 0 && i < n; i += 25) expected.push_back(i);
  EXPECT_EQ(pack_keys, expected);
  EXPECT_EQ(dkeys, expected);

  // Each decoded picture against the source picture its pts names: the
  // first one fixes where in the looped file the stream starts. The
  // decoder's pictures are compared as it gives them (planar, limited range
  // as the stream signals), so no conversion stands between the two.
  const std::string dec = root_ / "dec.yuv";
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -i " + path + " -f rawvideo -pix_fmt yuv420p " + dec, &out), 0)
      << out;
  const std::string pics = slurp(dec), nv12 = slurp(source());
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  ASSERT_EQ(pics.size(), fs * n);
  ASSERT_EQ(nv12.size(), fs * kSrcFrames);
  std::string src;
  for (size_t k = 0; k < kSrcFrames; ++k) src += nv12_to_i420(nv12.data() + k * fs, kW, kH);
  size_t first = 0;
  double best = 0;
  for (size_t k = 0; k < kSrcFrames; ++k) {
    const double p = psnr(pics.data(), src.data() + k * fs, fs);
    if (p > best) {
      best = p;
      first = k;
    }
  }
  double worst = 100;
  for (size_t i = 0; i < n; ++i) {
    // The camera plays its file picture by filled buffer: the next picture
    // delivered is the next of the file, whatever the sensor dropped.
    const size_t k = (first + i) % kSrcFrames;
    const double p = psnr(pics.data() + i * fs, src.data() + k * fs, fs);
    EXPECT_GE(p, 30.0) << "picture " << i << " against source " << k;
    worst = std::min(worst, p);
  }
  RecordProperty("worst_psnr_db", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VencCameraCodec, ::testing::ValuesIn(kCameraCodecs),
                         [](const ::testing::TestParamInfo<CameraCodec>& i) { return std::string(i.param.name); });

TEST_F(VencCamera, VencCameraFrameRateControlKeepsTenOfTwentyFive) {
  ASSERT_NO_FATAL_FAILURE(open_vipp(640, 360));
  Road& r = add_road(0);
  VENC_FRAME_RATE_S fr{25, 10};
  ASSERT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &fr), 0);
  ASSERT_NO_FATAL_FAILURE(start(r));
  const auto lost = [] { return board::camsim::counters().dropped + board::camsim::counters().missed; };
  const uint64_t lost0 = lost();
  collect(&r, 31);
  const size_t n = r.streams.size();
  // 10 of every 25 pictures: gaps of two or three camera frames (from the
  // second gap on: the sensor's frame clock settles after its first frames),
  // 2.5 on average over 29 gaps. A picture the camera lost (a loaded
  // machine can hold every buffer) widens a gap by one frame and is not
  // counted by the rate control.
  const uint64_t lost_pictures = lost() - lost0;
  uint64_t span = 0;
  for (size_t i = 2; i < n; ++i) {
    const uint64_t gap = r.streams[i].pts - r.streams[i - 1].pts;
    const uint64_t frames = (gap + 20000) / 40000;
    EXPECT_NEAR(static_cast<double>(gap), 40000.0 * static_cast<double>(frames), 5000.0) << "pack " << i;
    // A lost picture puts the rate control behind its schedule, which it
    // catches up with by taking consecutive pictures.
    EXPECT_GE(frames, lost_pictures > 0 ? 1u : 2u) << "pack " << i;
    EXPECT_LE(frames, 3u + lost_pictures) << "pack " << i;
    span += frames;
  }
  EXPECT_GE(static_cast<double>(span), 2.5 * double(n - 2) - 1.5);
  EXPECT_LE(static_cast<double>(span), 2.5 * double(n - 2) + 1.5 + double(lost_pictures));
  const std::string path = write_stream(r, "out.h264", header(0));
  std::string out;
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -i " + path + " -f null -", &out), 0) << out;
  EXPECT_EQ(out, "");
}

// Two virtual channels of one VIPP, each bound to its own encoder channel:
// both streams are whole and decode, and carry the same pictures.
TEST_F(VencCamera, VencCameraTwoChannelsOnOneVippBothStreamsValid) {
  ASSERT_NO_FATAL_FAILURE(open_vipp(640, 360));
  Road& a = add_road(0);
  Road& b = add_road(1, [](VENC_CHN_ATTR_S* attr) {
    attr->VeAttr.Profile = 0;  // Baseline
    attr->RcAttr.p[4] = 1000000;
  });
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_NO_FATAL_FAILURE(start(b));
  const auto lost = [] { return board::camsim::counters().dropped + board::camsim::counters().missed; };
  const uint64_t lost0 = lost();
  const int refused0 = log_.count("failed to push this frame, it will be droped");
  std::thread other([&] { collect(&b, 50); });
  collect(&a, 50);
  other.join();
  const uint64_t sensor_lost = lost() - lost0;
  ASSERT_FALSE(a.streams.empty());
  ASSERT_FALSE(b.streams.empty());
  for (Road* r : {&a, &b}) {
    SCOPED_TRACE("channel " + std::to_string(r->chn));
    const size_t n = r->streams.size();
    // Each picture missing between the first and the last pack is one the
    // camera counted as dropped or missed.
    const uint64_t span = (r->streams.back().pts - r->streams.front().pts + 20000) / 40000 + 1;
    EXPECT_LE(n, span);
    EXPECT_LE(span, n + sensor_lost);
    const std::string path = write_stream(*r, "out" + std::to_string(r->chn) + ".h264", header(r->chn));
    const std::string probed = probe(path);
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("width=640"), std::string::npos) << probed;
    EXPECT_EQ(read_frames(probed), n) << probed;
    std::string out;
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -i " + path + " -f null -", &out), 0) << out;
    EXPECT_EQ(out, "");
    size_t decoded = 0;
    const std::vector<size_t> keys = decoded_keys(path, &decoded);
    EXPECT_EQ(decoded, n);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0], 0u);
  }
  // The two channels saw the same camera pictures: each started and ended
  // at its own picture, and from the later first one to the earlier last
  // one they hold the same pictures, but for any a channel refused.
  std::vector<uint64_t> pa, pb;
  for (const TakenStream& s : a.streams) pa.push_back(s.pts);
  for (const TakenStream& s : b.streams) pb.push_back(s.pts);
  const uint64_t from = std::max(pa.front(), pb.front()), to = std::min(pa.back(), pb.back());
  const auto overlap = [&](const std::vector<uint64_t>& v) {
    std::vector<uint64_t> w;
    std::copy_if(v.begin(), v.end(), std::back_inserter(w), [&](uint64_t p) { return p >= from && p <= to; });
    return w;
  };
  const std::vector<uint64_t> wa = overlap(pa), wb = overlap(pb);
  EXPECT_GE(std::min(wa.size(), wb.size()), 40u) << "the channels ran side by side for too short a stretch";
  std::vector<uint64_t> only;
  std::set_symmetric_difference(wa.begin(), wa.end(), wb.begin(), wb.end(), std::back_inserter(only));
  const int refused = log_.count("failed to push this frame, it will be droped") - refused0;
  EXPECT_LE(only.size(), static_cast<size_t>(refused)) << "pictures that only one channel got";
  // Baseline and Main, as configured.
  EXPECT_EQ(static_cast<unsigned char>(header(1)[nal_units(header(1))[0].header + 1]), 66u);
}

// The end of a road whose encoder holds capture pictures: every one must
// find its way back to the virtual channel, whose end waits for all it lent.
class VencCameraEnd : public VencCamera {
 protected:
  // One road at 640x360 whose encoder cannot encode (its stream buffer is
  // smaller than one picture may need) and, with no-discard, keeps every
  // picture it is given.
  void open_stuck_road() {
    ASSERT_NO_FATAL_FAILURE(open_vipp(640, 360));
    road_ = &add_road(0, [](VENC_CHN_ATTR_S* attr) { attr->VeAttr.BufSize = 64 * 1024; });
    ASSERT_EQ(ZQ_MPI_VENC_ForbidDiscardingFrame(0, 1), 0);
    MPP_CALLBACK_INFO_S cb = ev_.info();
    ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
    ASSERT_NO_FATAL_FAILURE(start(*road_));
  }
  // Waits until the capture has no buffer left to fill.
  static bool capture_starved() {
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until && board::camsim::queued_buffers(0) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return board::camsim::queued_buffers(0) == 0;
  }
  // Destroys the virtual channel; should a lent frame never come back it
  // would wait for good, so the run ends with the reason.
  void destroy_virtual_channel() {
    auto result = std::make_shared<std::promise<ERRORTYPE>>();
    std::future<ERRORTYPE> done = result->get_future();
    std::thread([result] { result->set_value(ZQ_MPI_VI_DestoryVirChn(0, 0)); }).detach();
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: ZQ_MPI_VI_DestoryVirChn still waits for frames the encoder took\n");
      std::_Exit(1);
    }
    EXPECT_EQ(done.get(), 0);
    road_->viCreated = false;
    // Capture frames go back to the capture, never to the application; the
    // capture has its buffers back and goes on filling them.
    EXPECT_EQ(ev_.count(MPP_EVENT_RELEASE_VIDEO_BUFFER), 0);
    EXPECT_GE(ev_.count(MPP_EVENT_VENC_BUFFER_FULL), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(board::camsim::queued_buffers(0), 0);
  }
  Road* road_ = nullptr;
  EventRecorder ev_;
};

// The capture service's order: capture off, encoder stopped, unbound, reset
// and destroyed, then the virtual channel destroyed.
TEST_F(VencCameraEnd, VencCameraCaptureServiceStopOrderReturnsEveryCaptureBuffer) {
  ASSERT_NO_FATAL_FAILURE(open_stuck_road());
  ASSERT_TRUE(capture_starved()) << "the encoder did not hold the capture buffers";
  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
  ASSERT_EQ(ZQ_MPI_SYS_UnBind(&road_->vi, &road_->venc), 0);
  road_->bound = false;
  ASSERT_EQ(ZQ_MPI_VENC_ResetChn(0), 0);
  ASSERT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0);
  road_->vencCreated = false;
  destroy_virtual_channel();
}

// The encoder stopped first while the capture still runs (pictures keep
// arriving at the stopped encoder and queue there), then capture off,
// unbound and destroyed without a reset.
TEST_F(VencCameraEnd, VencCameraEncoderFirstStopOrderReturnsEveryCaptureBuffer) {
  ASSERT_NO_FATAL_FAILURE(open_stuck_road());
  ASSERT_TRUE(capture_starved()) << "the encoder did not hold the capture buffers";
  ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
  // The stopped encoder gave its pictures back; new ones queue again.
  ASSERT_TRUE(capture_starved()) << "the stopped encoder did not take pictures";
  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_SYS_UnBind(&road_->vi, &road_->venc), 0);
  road_->bound = false;
  ASSERT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0);
  road_->vencCreated = false;
  destroy_virtual_channel();
}

}  // namespace
