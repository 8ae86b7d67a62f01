// The board's media parser library on files made by ffmpeg (MP3 mono,
// stereo, with an ID3v2 tag and cover art, VBR with a Xing header; WAV PCM,
// A-law, mu-law, IMA and MS ADPCM; ADTS AAC; AAC in M4A with the movie box
// last or first, and with 64-bit chunk offsets): its description and
// packets against ffprobe's, the same file inside a larger one, seeking,
// reading into two buffers, the URI's strict form, and broken files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "adec_fixture.h"
#include "brx_parser/BrxParser.h"

namespace {

using adec_fixture::file_bytes;
using adec_fixture::q;
using adec_fixture::run_ok;

struct Probe {
  std::string codec;
  int rate = 0, channels = 0;
  double duration = 0;
  std::vector<std::pair<double, int>> packets;  // pts s, size
};

Probe ffprobe(const std::string& path) {
  Probe p;
  std::istringstream s(command_output("ffprobe -v error -select_streams a:0 -show_entries "
                                      "stream=codec_name,sample_rate,channels:format=duration -of default=nw=1 " +
                                      q(path)));
  for (std::string line; std::getline(s, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "codec_name") p.codec = v;
    if (k == "sample_rate") p.rate = std::atoi(v.c_str());
    if (k == "channels") p.channels = std::atoi(v.c_str());
    if (k == "duration") p.duration = std::atof(v.c_str());
  }
  std::istringstream pk(command_output("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,size -of "
                                       "csv=p=0 " + q(path)));
  for (std::string line; std::getline(pk, line);) {
    const size_t c = line.find(',');
    if (c != std::string::npos) p.packets.push_back({std::atof(line.c_str()), std::atoi(line.c_str() + c + 1)});
  }
  return p;
}

struct Parsed {
  int ret = -1;
  BrxMediaInfoT info{};
  std::vector<std::pair<int64_t, int>> packets;  // pts us, size
  std::vector<uint8_t> bytes;                    // every packet, in order
};

// Opens the file's bytes [offset, offset + length) and reads every packet.
Parsed parse(const std::string& path, int64_t offset = 0, int64_t length = -1) {
  Parsed out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  if (length < 0) length = lseek(fd, 0, SEEK_END) - offset;
  std::string uri = "fd://" + std::to_string(fd) + "?offset=" + std::to_string(offset) + "&length=" + std::to_string(length);
  BrxDataSource src{};
  src.uri = uri.data();
  BrxParser* p = nullptr;
  BrxStream* s = nullptr;
  out.ret = BrxParserPrepare(&src, 1, nullptr, nullptr, &p, &s, nullptr, nullptr);
  if (out.ret >= 0) {
    p->ops->getMediaInfo(p, &out.info);
    BrxPacket pkt{};
    while (p->ops->prefetch(p, &pkt) == 0) {
      std::vector<uint8_t> buf(pkt.nLength);
      pkt.pData0 = buf.data();
      pkt.nData0Len = pkt.nLength;
      if (p->ops->read(p, &pkt) != 0) break;
      out.packets.push_back({pkt.nPts, pkt.nLength});
      out.bytes.insert(out.bytes.end(), buf.begin(), buf.end());
      pkt = BrxPacket{};
    }
    EXPECT_NE(p->ops->control(p, BRX_CONTROL_GET_STATUS, nullptr), BRX_STATUS_IO_ERROR);
  }
  if (p != nullptr) p->ops->close(p);
  if (s != nullptr) s->ops->close(s);
  ::close(fd);
  return out;
}

struct FileCase {
  const char* name;
  const char* make;    // sox source options | ffmpeg output options
  int srcRate, srcChannels;
  const char* family;  // ffprobe codec name
  int codecFormat;
  double frameSec;     // one frame (tolerance of the duration)
  const char* marker = nullptr;  // bytes the file must hold (the case's point)
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_box_header(std::vector<uint8_t>* out, size_t size, const std::string& type) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(size >> (8 * i)));
  out->insert(out->end(), type.begin(), type.end());
}

// The boxes of in[at, end) with every `stco` turned into a `co64` of the
// same offsets (so the movie box must come after the media data).
std::vector<uint8_t> with_co64(const std::vector<uint8_t>& in, size_t at, size_t end) {
  std::vector<uint8_t> out;
  while (at + 8 <= end) {
    const uint32_t size = be32(&in[at]);
    std::string type(in.begin() + static_cast<long>(at) + 4, in.begin() + static_cast<long>(at) + 8);
    if (size < 8 || at + size > end) break;
    std::vector<uint8_t> body;
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
      body = with_co64(in, at + 8, at + size);
    } else if (type == "stco") {
      body.assign(in.begin() + static_cast<long>(at) + 8, in.begin() + static_cast<long>(at) + 16);
      for (uint32_t i = 0; i < be32(&in[at + 12]); ++i) {
        body.insert(body.end(), 4, 0);
        body.insert(body.end(), in.begin() + static_cast<long>(at + 16 + 4 * i), in.begin() + static_cast<long>(at + 20 + 4 * i));
      }
      type = "co64";
    } else {
      body.assign(in.begin() + static_cast<long>(at) + 8, in.begin() + static_cast<long>(at + size));
    }
    put_box_header(&out, body.size() + 8, type);
    out.insert(out.end(), body.begin(), body.end());
    at += size;
  }
  return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

class ParserFiles : public testing::TestWithParam<FileCase> {
 protected:
  std::string make(const FileCase& c) {
    const std::string wav = root_.path() + "/src.wav", out = root_.path() + "/" + c.name;
    run_ok("sox -D -n -r " + std::to_string(c.srcRate) + " -c " + std::to_string(c.srcChannels) + " -b 16 " + q(wav) +
           " synth 4 sine 300:3000 vol 0.5");
    std::string extra;
    if (std::string(c.name).find("cover") != std::string::npos) {
      run_ok("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 " +
             q(root_.path() + "/cover.png"));
      extra = " -i " + q(root_.path() + "/cover.png") + " -map 0 -map 1 -c:v copy -id3v2_version 3 -metadata title=Door";
    }
    run_ok("ffmpeg -hide_banner -loglevel error -y -i " + q(wav) + extra + " " + c.make + " " + q(out));
    if (std::string(c.name).find("co64") != std::string::npos) {
      const std::vector<uint8_t> b = file_bytes(out);
      write_file(out, with_co64(b, 0, b.size()));
    }
    if (c.marker != nullptr) {
      const std::vector<uint8_t> b = file_bytes(out);
      const std::string m = c.marker;
      EXPECT_NE(std::search(b.begin(), b.end(), m.begin(), m.end()), b.end()) << c.name << " has no " << m;
    }
    return out;
  }
  TempBoardRoot root_;
};

TEST_P(ParserFiles, DescriptionAndPacketsMatchFfprobe) {
  const FileCase& c = GetParam();
  const std::string path = make(c);
  const Probe ref = ffprobe(path);
  ASSERT_EQ(ref.codec, c.family);
  const Parsed got = parse(path);
  ASSERT_EQ(got.ret, 0);
  const BrxProgram& prog = got.info.program[0];
  ASSERT_EQ(prog.audioNum, 1);
  const AudioStreamInfo& a = prog.audio[0];
  EXPECT_EQ(a.eCodecFormat, c.codecFormat);
  EXPECT_EQ(a.nSampleRate, ref.rate);
  EXPECT_EQ(a.nChannelNum, ref.channels);
  EXPECT_NEAR(prog.duration / 1000.0, ref.duration, c.frameSec + 0.001);
  ASSERT_EQ(got.packets.size(), ref.packets.size());
  for (size_t i = 0; i < ref.packets.size(); ++i) {
    ASSERT_EQ(got.packets[i].second, ref.packets[i].second) << i;
    ASSERT_NEAR(got.packets[i].first / 1e6, ref.packets[i].first, 0.001) << i;
  }
  // Inside a larger file, as a window of it.
  const std::vector<uint8_t> bytes = file_bytes(path);
  const std::string big = root_.path() + "/big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    const std::string pad(3001, '\xAB');
    f << pad;
    f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    f << pad;
  }
  const Parsed inner = parse(big, 3001, static_cast<int64_t>(bytes.size()));
  ASSERT_EQ(inner.ret, 0);
  EXPECT_EQ(inner.packets, got.packets);
  EXPECT_EQ(inner.bytes, got.bytes);
  EXPECT_EQ(inner.info.fileSize, static_cast<int64_t>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParserFiles,
    testing::Values(FileCase{"mono8k.mp3", "-c:a libmp3lame -b:a 32k", 8000, 1, "mp3", 3, 0.072},
                    FileCase{"stereo44k.mp3", "-c:a libmp3lame -b:a 128k -ar 44100", 44100, 2, "mp3", 3, 0.027},
                    FileCase{"cover.mp3", "-c:a libmp3lame -b:a 64k", 22050, 2, "mp3", 3, 0.053, "APIC"},
                    FileCase{"vbr.mp3", "-c:a libmp3lame -q:a 4", 44100, 2, "mp3", 3, 0.027, "Xing"},
                    FileCase{"pcm8k.wav", "-c:a pcm_s16le", 8000, 1, "pcm_s16le", 7, 0.001},
                    FileCase{"pcm48k.wav", "-c:a pcm_s16le", 48000, 2, "pcm_s16le", 7, 0.001},
                    FileCase{"alaw.wav", "-c:a pcm_alaw", 8000, 1, "pcm_alaw", 10, 0.001},
                    FileCase{"mulaw.wav", "-c:a pcm_mulaw", 8000, 1, "pcm_mulaw", 9, 0.001},
                    FileCase{"ima.wav", "-c:a adpcm_ima_wav", 44100, 2, "adpcm_ima_wav", 8, 0.024},
                    FileCase{"ima8k.wav", "-c:a adpcm_ima_wav", 8000, 1, "adpcm_ima_wav", 8, 0.064},
                    FileCase{"ms.wav", "-c:a adpcm_ms", 22050, 2, "adpcm_ms", 8, 0.046},
                    FileCase{"tone.aac", "-c:a aac -b:a 64k -f adts", 44100, 2, "aac", 4, 0.024},
                    FileCase{"tone.m4a", "-c:a aac -b:a 64k", 44100, 2, "aac", 4, 0.024},
                    FileCase{"faststart.m4a", "-c:a aac -b:a 32k -movflags +faststart", 16000, 1, "aac", 4, 0.064},
                    FileCase{"co64.m4a", "-c:a aac -b:a 96k -ar 48000", 48000, 2, "aac", 4, 0.022, "co64"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = ch == '.' ? '_' : ch;
      return n;
    });

class ParserUse : public testing::Test {
 protected:
  std::string encode(const std::string& name, const std::string& opts) {
    const std::string wav = root_.path() + "/s.wav", out = root_.path() + "/" + name;
    run_ok("sox -D -n -r 22050 -c 1 -b 16 " + q(wav) + " synth 4 sine 500 vol 0.5");
    run_ok("ffmpeg -hide_banner -loglevel error -y -i " + q(wav) + " " + opts + " " + q(out));
    return out;
  }
  std::string mp3() { return encode("s.mp3", "-c:a libmp3lame -b:a 48k"); }
  std::string m4a() { return encode("s.m4a", "-c:a aac -b:a 32k -movflags +faststart"); }
  TempBoardRoot root_;
};

struct Opened {
  int fd = -1;
  BrxParser* p = nullptr;
  BrxStream* s = nullptr;
  int ret = -1;
  explicit Opened(const std::string& path, const std::string& query = "") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int64_t len = lseek(fd, 0, SEEK_END);
    std::string uri = query.empty() ? "fd://" + std::to_string(fd) + "?offset=0&length=" + std::to_string(len) : query;
    BrxDataSource src{};
    src.uri = uri.data();
    ret = BrxParserPrepare(&src, 1, nullptr, nullptr, &p, &s, nullptr, nullptr);
  }
  ~Opened() {
    if (p != nullptr) p->ops->close(p);
    if (s != nullptr) s->ops->close(s);
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(ParserUse, SeekLandsWithinOneFrame) {
  for (const std::string& file : {mp3(), m4a()}) {
    SCOPED_TRACE(file);
    Opened o(file);
    ASSERT_EQ(o.ret, 0);
    ASSERT_EQ(o.p->ops->seek(o.p, 2000000, 0), 0);
    BrxPacket pkt{};
    ASSERT_EQ(o.p->ops->prefetch(o.p, &pkt), 0);
    EXPECT_LE(std::llabs(pkt.nPts - 2000000), pkt.nDuration);
    EXPECT_GT(pkt.nDuration, 0);
  }
}

TEST_F(ParserUse, ReadFillsTwoBuffersOrRefuses) {
  Opened o(mp3());
  ASSERT_EQ(o.ret, 0);
  BrxPacket pkt{};
  ASSERT_EQ(o.p->ops->prefetch(o.p, &pkt), 0);
  const int n = pkt.nLength;
  std::vector<uint8_t> a(n + 8, 0xEE), b(n + 8, 0xEE);
  pkt.pData0 = a.data();
  pkt.nData0Len = n / 2;
  pkt.pData1 = b.data();
  pkt.nData1Len = n / 2 - 1;  // one byte short
  EXPECT_EQ(o.p->ops->read(o.p, &pkt), -1);
  EXPECT_EQ(a[0], 0xEE);
  pkt.nData1Len = n - n / 2;
  ASSERT_EQ(o.p->ops->read(o.p, &pkt), 0);
  EXPECT_EQ(a[0], 0xFF);       // a frame header starts the packet
  EXPECT_EQ(a[n / 2], 0xEE);   // nothing beyond the first capacity
  EXPECT_EQ(b[n - n / 2], 0xEE);
}

TEST(ParserUri, OnlyTheStrictFdForm) {
  struct Case {
    const char* uri;
    bool ok;
  };
  for (const Case& c : {Case{"fd://3?offset=0&length=10", true}, Case{"fd://3?offset=17&length=0", true},
                        Case{"fd://3?offset=-1&length=10", false}, Case{"fd://3?offset=0&length=10x", false},
                        Case{"fd://3?length=10&offset=0", false}, Case{"fd://?offset=0&length=1", false},
                        Case{"fd://3?offset=99999999999999999999&length=1", false},
                        Case{"file:///etc/passwd", false}, Case{"fd://3 ?offset=0&length=1", false}}) {
    int fd;
    int64_t off, len;
    EXPECT_EQ(BrxParseFdUri(c.uri, &fd, &off, &len), c.ok) << c.uri;
  }
}

// Broken files: prepare fails, or reading stops cleanly at the end.
TEST_F(ParserUse, BrokenFiles) {
  const std::vector<uint8_t> good = file_bytes(mp3());
  auto write = [&](const std::string& name, const std::vector<uint8_t>& b) {
    const std::string path = root_.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return path;
  };
  EXPECT_LT(parse(write("empty", {})).ret, 0);
  std::vector<uint8_t> noise(20000);
  srand(7);
  for (uint8_t& x : noise) x = static_cast<uint8_t>(rand() >> 3);
  const Parsed n = parse(write("noise", noise));
  EXPECT_TRUE(n.ret < 0 || n.packets.size() < 5);
  // A cut last frame is left out.
  const Parsed whole = parse(write("whole.mp3", good));
  std::vector<uint8_t> cut(good.begin(), good.end() - 50);
  const Parsed shorter = parse(write("cut.mp3", cut));
  ASSERT_EQ(shorter.ret, 0);
  EXPECT_EQ(shorter.packets.size() + 1, whole.packets.size());
  // An ID3 tag said to be larger than the file.
  std::vector<uint8_t> id3 = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
  id3.insert(id3.end(), good.begin(), good.begin() + 4000);
  EXPECT_LT(parse(write("id3", id3)).ret, 0);
  // A RIFF chunk reaching past the end.
  std::vector<uint8_t> riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T', 0xFF, 0xFF, 0xFF, 0x7F};
  riff.resize(200, 0);
  EXPECT_LT(parse(write("riff", riff)).ret, 0);
  // A byte rate no audio has (its bit rate would overflow the record).
  std::vector<uint8_t> rate = {'R', 'I', 'F', 'F', 52, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                               1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F, 2, 0, 16, 0,
                               'd', 'a', 't', 'a', 16, 0, 0, 0};
  rate.resize(rate.size() + 16, 0);
  EXPECT_LT(parse(write("rate.wav", rate)).ret, 0);
}

// Broken M4A files (the movie box first, so that a cut file keeps it):
// prepare fails, or reading stops cleanly with what lies inside the file.
TEST_F(ParserUse, BrokenMp4) {
  const std::string file = m4a();
  const std::vector<uint8_t> good = file_bytes(file);
  const Parsed whole = parse(file);
  ASSERT_EQ(whole.ret, 0);
  ASSERT_GT(whole.packets.size(), 50u);
  auto at = [&](const char* type) {
    const std::string t = type;
    const auto it = std::search(good.begin(), good.end(), t.begin(), t.end());
    EXPECT_NE(it, good.end()) << type;
    return static_cast<size_t>(it - good.begin());
  };
  auto set32 = [](std::vector<uint8_t>* b, size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[pos + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  struct Case {
    const char* name;
    const char* box;
    int field;      // byte offset from the box type (-4: its size)
    uint32_t value;
    int want;       // -1 prepare fails, 0 fewer packets, 1 the same packets
  };
  const Case cases[] = {
      {"moov larger than the file", "moov", -4, 0x7FFFFFF0, -1},
      {"trak of size 0", "trak", -4, 0, -1},
      {"stbl larger than its parent", "stbl", -4, 0x00FFFFFF, -1},
      {"stsz larger than the file", "stsz", -4, 0xFFFFFFF0, -1},
      {"stsz with a size below its header", "stsz", -4, 4, -1},
      {"stsz count beyond its entries", "stsz", 12, 0x3FFFFFFF, -1},
      {"stco count beyond its entries", "stco", 8, 0x40000000, -1},
      {"stsc count beyond its entries", "stsc", 8, 0x10000000, -1},
      {"stts count beyond its entries", "stts", 8, 0x20000000, -1},
      {"stsc first chunk 0", "stsc", 12, 0, -1},
      {"esds descriptor beyond the box", "esds", 9, 0x7F7F7F7F, -1},
      {"chunk offset beyond the file", "stco", 12, 0xFFFFFF00, -1},
      {"first sample beyond the file", "stsz", 16, 0x7FFFFFFF, -1},
      // The chunks follow each other: one run of them reads the same.
      {"first chunk holding every sample", "stsc", 16, 0xFFFFFFFF, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    set32(&b, at(c.box) + static_cast<size_t>(c.field), c.value);
    const std::string path = root_.path() + "/broken.m4a";
    write_file(path, b);
    const Parsed got = parse(path);
    if (c.want < 0) {
      EXPECT_LT(got.ret, 0);
    } else {
      EXPECT_EQ(got.ret, 0);
      if (c.want == 0) EXPECT_LT(got.packets.size(), whole.packets.size());
      else EXPECT_EQ(got.packets, whole.packets);
    }
  }
  // Cut inside the media data: the packets that lie whole in the file.
  const size_t cut = good.size() - 3000;
  write_file(root_.path() + "/cut.m4a", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
  const Parsed shorter = parse(root_.path() + "/cut.m4a");
  ASSERT_EQ(shorter.ret, 0);
  EXPECT_LT(shorter.packets.size(), whole.packets.size());
  EXPECT_EQ(shorter.bytes, std::vector<uint8_t>(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(shorter.bytes.size())));
  // An edit said to last 136 years: the duration stops at the largest
  // the description's millisecond word holds, never wraps negative.
  std::vector<uint8_t> longEdit = good;
  set32(&longEdit, at("mvhd") + 16, 1);  // movie time scale 1/s
  set32(&longEdit, at("elst") + 12, 0xFFFFFFFF);
  write_file(root_.path() + "/long.m4a", longEdit);
  const Parsed endless = parse(root_.path() + "/long.m4a");
  ASSERT_EQ(endless.ret, 0);
  EXPECT_EQ(endless.info.program[0].duration, INT32_MAX);
  EXPECT_EQ(endless.packets, whole.packets);
  // The movie box said to run to the end of the file (size 0) is read as
  // such: here it takes the media data in, which changes nothing.
  std::vector<uint8_t> open = good;
  set32(&open, at("moov") - 4, 0);
  write_file(root_.path() + "/open.m4a", open);
  EXPECT_EQ(parse(root_.path() + "/open.m4a").packets, whole.packets);
}

}  // namespace
