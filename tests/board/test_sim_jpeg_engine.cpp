// The simulated engine's JPEG core through its registers, programmed as the
// encoder library programs it: image block source, output window, header
// bytes through the byte port, control words, quantiser port, encode
// command and interrupt. The test writes the headers, the engine the scan;
// ffprobe/ffmpeg judge the assembled file. Also the window's edges (ring
// wrap, a window too small), refused programming, and the image block's
// thumbnail write-back as the second (thumbnail) pass reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "../../board/sim/engine/image_block.h"
#include "board/dev.h"
#include "board/devmem.h"
#include "board/ve_dev.h"
#include "board/ve_jpeg_regs.h"
#include "board/ve_regs.h"
#include "board/ve_sim.h"
#include "test_sim_engine_util.h"
#include "test_sim_jpeg_util.h"

using namespace jpegtest;
using enginetest::DevBuffer;
using enginetest::EngineTest;
namespace sim = board::sim;

namespace {

constexpr uint8_t kGuard = 0xA5;

// An NV12 source in device memory: luma lines `stride` apart, then chroma.
struct DevPicture {
  int w, h, stride;
  DevBuffer mem;
  DevPicture(const Nv12& p, int line)
      : w(p.w), h(p.h), stride(line), mem(static_cast<size_t>(line) * (p.h + p.ch()) + 4096) {
    for (int r = 0; r < h; ++r) std::memcpy(mem.data() + static_cast<size_t>(r) * stride, &p.y[static_cast<size_t>(r) * w], static_cast<size_t>(w));
    for (int r = 0; r < p.ch(); ++r)
      std::memcpy(chroma() + static_cast<size_t>(r) * stride, &p.uv[static_cast<size_t>(r) * p.uv_stride()], static_cast<size_t>(p.uv_stride()));
  }
  uint8_t* chroma() const { return mem.data() + static_cast<size_t>(stride) * h; }
  uint32_t y_phys() const { return mem.phys(); }
  uint32_t c_phys() const { return mem.phys() + static_cast<uint32_t>(stride) * static_cast<uint32_t>(h); }
};

// Where the picture goes: a ring, the byte offset of the window's start and
// the window's length in bytes.
struct Window {
  const DevBuffer* ring;
  uint32_t start, length;
  bool shift8 = false;
};

struct Outcome {
  uint32_t status = 0, bit_pos = 0;
  int irq = 0;
  uint32_t header_end = 0;  // byte position after the header bytes
};

class JpegEngine : public EngineTest {
 protected:
  void jpeg(uint32_t off, uint32_t v) { ve_reg_write(win_, VE_ENC_REG_BASE + off, v); }
  uint32_t jpeg_reg(uint32_t off) { return ve_reg_read(win_, VE_ENC_REG_BASE + off); }

  // Engine reset, then the image block: the whole source (NV12, luma and
  // chroma lines `stride` apart), no scaling, encoded at the source size.
  void program_source(int w, int h, int stride, uint32_t y, uint32_t c, uint32_t extra_mode = 0) {
    ASSERT_EQ(board_ioctl(fd_, VE_IOC_RESET, nullptr), 0);
    isp(sim::kIspPicSize, static_cast<uint32_t>(w) | static_cast<uint32_t>(h) << 16);
    isp(sim::kIspSrcSize, static_cast<uint32_t>(w) | static_cast<uint32_t>(h) << 16);
    isp(sim::kIspStride, static_cast<uint32_t>(stride));
    isp(sim::kIspSrcY, y);
    isp(sim::kIspSrcC, c);
    isp(sim::kIspMode, extra_mode);  // format code 0: NV12
  }
  void program_source(const DevPicture& src, uint32_t extra_mode = 0) {
    program_source(src.w, src.h, src.stride, src.y_phys(), src.c_phys(), extra_mode);
  }

  void program_window(const Window& w, bool s422) {
    const uint32_t lo = w.ring->phys(), hi = w.ring->phys() + static_cast<uint32_t>(w.ring->size());
    jpeg(JPEG_REG_MODE, (s422 ? JPEG_MODE_422 : 0) | (w.shift8 ? JPEG_MODE_ADDR_SHIFT8 : 0));
    jpeg(JPEG_REG_BS_START, w.shift8 ? lo >> 8 : lo);
    jpeg(JPEG_REG_BS_END, w.shift8 ? hi >> 8 : hi);
    jpeg(JPEG_REG_BIT_START, w.start * 8);
    jpeg(JPEG_REG_BIT_END, (w.start + w.length) * 8);
  }

  // One byte through the port; false when the port never reports ready.
  bool put_byte(uint8_t b) {
    jpeg(JPEG_REG_PORT, b);
    jpeg(JPEG_REG_CMD, JPEG_CMD_PUT_BYTE);
    for (int i = 0; i < 100; ++i)
      if (jpeg_reg(JPEG_REG_STATUS) & JPEG_STATUS_PORT_READY) return true;
    return false;
  }

  void program_coder(const Tables& t) {
    const uint32_t dc = (1024u / static_cast<uint32_t>(t.luma[0])) << JPEG_CTRL_DC_LUMA_SHIFT |
                        (1024u / static_cast<uint32_t>(t.chroma[0])) << JPEG_CTRL_DC_CHROMA_SHIFT;
    jpeg(JPEG_REG_CTRL, dc | JPEG_CTRL_ENABLE);
    jpeg(JPEG_REG_CTRL2, JPEG_CTRL_ENABLE);
    jpeg(JPEG_REG_QUANT_INDEX, 0);
    for (uint32_t e : engine_quant(t)) jpeg(JPEG_REG_QUANT_DATA, e);
  }

  Outcome start_encode(Outcome o) {
    jpeg(JPEG_REG_CMD, JPEG_CMD_ENCODE);
    o.irq = board_ioctl(fd_, VE_IOC_WAIT_INTERRUPT, reinterpret_cast<void*>(uintptr_t{1}));
    o.bit_pos = jpeg_reg(JPEG_REG_BIT_POS);
    o.status = jpeg_reg(JPEG_REG_STATUS);
    return o;
  }

  // The library's sequence for one picture; `tweak` runs just before the
  // encode command (a test breaks the programming there).
  Outcome encode(const DevPicture& src, const Window& w, bool s422, const Tables& t,
                 const std::function<void()>& tweak = {}, uint32_t extra_mode = 0) {
    program_source(src, extra_mode);
    program_window(w, s422);
    Outcome o;
    for (uint8_t b : headers(src.w, src.h, s422, t)) EXPECT_TRUE(put_byte(b));
    o.header_end = jpeg_reg(JPEG_REG_BIT_POS) / 8;
    program_coder(t);
    if (tweak) tweak();
    return start_encode(o);
  }

  // Ring bytes [from, to) (offsets counting on past the ring end) and EOI.
  static std::string picture(const Window& w, uint32_t to) {
    std::string s;
    for (uint64_t i = w.start; i < to; ++i) s.push_back(static_cast<char>(w.ring->data()[i % w.ring->size()]));
    return s + "\xFF\xD9";
  }

  void expect_decodes(const std::string& file, const Nv12& src, bool s422, double min_psnr) {
    const Verdict v = judge(dir, file);
    EXPECT_EQ(v.errors, "");
    EXPECT_EQ(v.codec, "mjpeg");
    EXPECT_EQ(v.width, src.w);
    EXPECT_EQ(v.height, src.h);
    EXPECT_EQ(v.pix_fmt, s422 ? "yuvj422p" : "yuvj420p");
    const std::string ref = src.planar(s422);
    ASSERT_EQ(v.raw.size(), ref.size());
    const size_t luma = static_cast<size_t>(src.w) * src.h;
    EXPECT_GE(psnr(v.raw, ref, 0, luma), min_psnr);
    EXPECT_GE(psnr(v.raw, ref, luma), min_psnr);
  }

  TempDir dir;
};

struct EngineCase {
  const char* name;
  int width, height;
  bool s422, shift8;
  int quality;
  uint32_t ring_size;
  uint32_t start_from_end;  // window start: this many bytes before the ring end (0: at offset 512)
  double min_psnr;
};

const EngineCase kEngineCases[] = {
    {"Picture720p", 1280, 720, false, false, 90, 1 << 20, 0, 34.0},
    {"OddMcus1278x718", 1278, 718, false, false, 90, 1 << 20, 0, 34.0},
    {"Small100x60", 100, 60, false, false, 90, 64 << 10, 0, 30.0},
    {"Mode422", 640, 360, true, false, 90, 512 << 10, 0, 34.0},
    {"AddressesShifted", 320, 240, false, true, 90, 256 << 10, 0, 34.0},
    // Headers cross the ring end, then the scan runs on from the ring start.
    {"RingWrapInHeaders", 320, 240, false, false, 90, 128 << 10, 100, 34.0},
    // Headers fit before the end; the scan wraps.
    {"RingWrapInScan", 320, 240, true, true, 90, 128 << 10, 5000, 34.0},
};

class JpegEngineCase : public JpegEngine, public ::testing::WithParamInterface<EngineCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg and ffprobe are required (scripts/setup installs them)";
    JpegEngine::SetUp();
  }
};

TEST_P(JpegEngineCase, CodesAPictureThatFfmpegDecodes) {
  const EngineCase& c = GetParam();
  const Nv12 src = pattern(dir, c.width, c.height);
  ASSERT_EQ(src.w, c.width);
  const DevPicture dev(src, (c.width + 31) / 32 * 32);
  const DevBuffer ring(c.ring_size, kGuard);
  ASSERT_TRUE(ring.data());
  const uint32_t start = c.start_from_end ? c.ring_size - c.start_from_end : 512;
  // The window: all of the ring but 64 bytes before the start.
  const Window w{&ring, start, c.ring_size - 64, c.shift8};
  const Outcome o = encode(dev, w, c.s422, quality_tables(c.quality));
  EXPECT_EQ(o.irq, 1);
  EXPECT_EQ(o.status & (JPEG_STATUS_DONE | JPEG_STATUS_SIZE_OVER | JPEG_STATUS_ERROR), JPEG_STATUS_DONE);
  EXPECT_EQ(o.bit_pos % 8, 0u);
  ASSERT_GT(o.bit_pos / 8, o.header_end);
  const uint32_t end = o.bit_pos / 8;
  if (c.start_from_end) {
    EXPECT_GT(end, c.ring_size) << "the picture was meant to wrap";
  }
  // Nothing written between the picture's end and its start.
  for (uint64_t i = end; i < start + static_cast<uint64_t>(c.ring_size); ++i)
    ASSERT_EQ(ring.data()[i % c.ring_size], kGuard) << "byte " << i % c.ring_size;
  expect_decodes(picture(w, end), src, c.s422, c.min_psnr);
  std::printf("[ figures  ] %s: %u bytes\n", c.name, end - start);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegEngineCase, ::testing::ValuesIn(kEngineCases),
                         [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

// A window shorter than the picture: the engine stops at its end, says so,
// and writes nothing at or past it.
TEST_F(JpegEngine, WindowTooSmallStopsAtItsEnd) {
  const Nv12 src = noise(320, 240);
  const DevPicture dev(src, 320);
  const DevBuffer ring(256 << 10, kGuard);
  const Window w{&ring, 1000, 3000};
  const Outcome o = encode(dev, w, false, quality_tables(90));
  EXPECT_EQ(o.irq, 1);
  EXPECT_EQ(o.status & (JPEG_STATUS_DONE | JPEG_STATUS_SIZE_OVER | JPEG_STATUS_ERROR),
            JPEG_STATUS_DONE | JPEG_STATUS_SIZE_OVER);
  EXPECT_EQ(o.bit_pos, (w.start + w.length) * 8);
  for (size_t i = 0; i < ring.size(); ++i) {
    if (i >= w.start && i < w.start + w.length) continue;
    ASSERT_EQ(ring.data()[i], kGuard) << "byte " << i;
  }
  // What it wrote is the start of the picture's scan.
  std::vector<uint8_t> scan;
  ASSERT_EQ(j::jpeg_encode_scan(src.view(), j::JpegSampling::Yuv420, engine_quant(quality_tables(90)), &scan),
            j::kJpegOk);
  const size_t n = w.start + w.length - o.header_end;
  ASSERT_GT(scan.size(), n);
  EXPECT_TRUE(std::equal(scan.begin(), scan.begin() + static_cast<long>(n), ring.data() + o.header_end));
}

// Header bytes past the window's end are refused the same way.
TEST_F(JpegEngine, PortStopsAtTheWindowEnd) {
  const DevBuffer ring(64 << 10, kGuard);
  ASSERT_EQ(board_ioctl(fd_, VE_IOC_RESET, nullptr), 0);
  program_window(Window{&ring, 100, 2}, false);
  EXPECT_TRUE(put_byte(0x11));
  EXPECT_TRUE(put_byte(0x22));
  EXPECT_EQ(jpeg_reg(JPEG_REG_STATUS) & JPEG_STATUS_SIZE_OVER, 0u);
  EXPECT_TRUE(put_byte(0x33));
  EXPECT_NE(jpeg_reg(JPEG_REG_STATUS) & JPEG_STATUS_SIZE_OVER, 0u);
  EXPECT_EQ(jpeg_reg(JPEG_REG_BIT_POS), 102u * 8);
  EXPECT_EQ(ring.data()[100], 0x11);
  EXPECT_EQ(ring.data()[101], 0x22);
  EXPECT_EQ(ring.data()[102], kGuard);
}

// The JPEG offsets are the H.264 registers too, and a region-QP word of
// the H.264 programming can equal the put-byte command: without a usable
// window (at the window's offsets H.264 keeps the reference chroma and the
// reconstruction luma, in other buffers) the command writes nothing and
// changes no register.
TEST_F(JpegEngine, PutByteWithoutAWindowTouchesNothing) {
  const DevBuffer ref(64 << 10, kGuard), rec(64 << 10, kGuard);
  ASSERT_EQ(board_ioctl(fd_, VE_IOC_RESET, nullptr), 0);
  jpeg(JPEG_REG_BS_START, ref.phys() + 0x8000);
  jpeg(JPEG_REG_BS_END, rec.phys() + 0x100);
  jpeg(JPEG_REG_BIT_START, 0x1234);
  jpeg(JPEG_REG_BIT_POS, 0x40010000u);  // another codec's buffer address
  jpeg(JPEG_REG_STATUS, 0x40020000u);
  jpeg(JPEG_REG_PORT, 0x08010008u);
  jpeg(JPEG_REG_CMD, JPEG_CMD_PUT_BYTE);
  EXPECT_EQ(jpeg_reg(JPEG_REG_BIT_POS), 0x40010000u);
  EXPECT_EQ(jpeg_reg(JPEG_REG_STATUS), 0x40020000u);
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(ref.data()[i], kGuard);
}

class JpegEngineRefusal : public JpegEngine, public ::testing::WithParamInterface<int> {
 public:
  void set_isp(uint32_t off, uint32_t v) { isp(off, v); }
  void set_jpeg(uint32_t off, uint32_t v) { jpeg(off, v); }
};

const struct {
  const char* name;
  void (*breakage)(JpegEngineRefusal*);
} kBadCases[] = {
    {"NoLumaPlane", [](JpegEngineRefusal* t) { t->set_isp(sim::kIspSrcY, 0); }},
    {"NoChromaPlane", [](JpegEngineRefusal* t) { t->set_isp(sim::kIspSrcC, 0); }},
    {"ZeroSize", [](JpegEngineRefusal* t) { t->set_isp(sim::kIspPicSize, 0); }},
    {"RingOutsideDeviceMemory",
     [](JpegEngineRefusal* t) {
       t->set_jpeg(JPEG_REG_BS_START, 0x1000);
       t->set_jpeg(JPEG_REG_BS_END, 0x9000);
     }},
    {"RingEndBeforeStart", [](JpegEngineRefusal* t) { t->set_jpeg(JPEG_REG_BS_END, 0x40000000u); }},
    {"ControlWithoutEnable", [](JpegEngineRefusal* t) { t->set_jpeg(JPEG_REG_CTRL, 64 | 60u << 16); }},
    {"ControlWithOneEnableBit", [](JpegEngineRefusal* t) { t->set_jpeg(JPEG_REG_CTRL, 64 | 1u << 31); }},
    {"QuantiserZeroed",
     [](JpegEngineRefusal* t) {
       t->set_jpeg(JPEG_REG_QUANT_INDEX, 0);
       for (int i = 0; i < JPEG_QUANT_ENTRIES; ++i) t->set_jpeg(JPEG_REG_QUANT_DATA, 0);
     }},
};

// Unusable programming: the encode ends at once with the error bit and the
// interrupt, and nothing is written after the headers.
TEST_P(JpegEngineRefusal, EndsWithErrorAndWritesNothing) {
  const auto& c = kBadCases[GetParam()];
  const Nv12 src = noise(64, 48);
  const DevPicture dev(src, 64);
  const DevBuffer ring(64 << 10, kGuard);
  const Window w{&ring, 256, 32 << 10};
  const Outcome o = encode(dev, w, false, quality_tables(75), [&] { c.breakage(this); });
  EXPECT_EQ(o.irq, 1);
  EXPECT_EQ(o.status & (JPEG_STATUS_DONE | JPEG_STATUS_SIZE_OVER | JPEG_STATUS_ERROR),
            JPEG_STATUS_DONE | JPEG_STATUS_ERROR);
  EXPECT_EQ(o.bit_pos, o.header_end * 8);
  for (size_t i = o.header_end; i < ring.size(); ++i) ASSERT_EQ(ring.data()[i], kGuard) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegEngineRefusal, ::testing::Range(0, static_cast<int>(std::size(kBadCases))),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kBadCases[i.param].name); });

// The thumbnail path: the main encode makes the image block write every
// d-th sample into the write-back buffers, lines 32-byte aligned as the
// library allocates them; the second encode fetches that picture back (NV12,
// line stride = the aligned width) and codes it.
struct WbCase {
  const char* name;
  int width, height;
  uint32_t code;  // scale code: 1 -> 1/8, 2 -> 1/2, 3 -> 1/4
  int div;
};

const WbCase kWbCases[] = {
    {"EighthOf1000x600", 1000, 600, 1, 8},    // 125 x 75 in lines of 128
    {"EighthOf1004x604", 1004, 604, 1, 8},    // 125 x 75, line register 126
    {"HalfOf360x200", 360, 200, 2, 2},        // 180 x 100 in lines of 192
    {"QuarterOf1280x720", 1280, 720, 3, 4},   // 320 x 180 in lines of 320
};

// The line-width register as the library programs it.
int wb_line_register(int width, uint32_t code) {
  switch (code) {
    case 1: return (width * 2 + 15) / 16;
    case 2: return (width * 8 + 15) / 16;
    case 3: return (width * 4 + 15) / 16;
    default: return width;
  }
}

class JpegThumbnail : public JpegEngine, public ::testing::WithParamInterface<WbCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h264test::have_ffmpeg()) << "ffmpeg and ffprobe are required (scripts/setup installs them)";
    JpegEngine::SetUp();
  }
};

TEST_P(JpegThumbnail, WriteBackHonoursTheLineStrideAndCodesAgain) {
  const WbCase& c = GetParam();
  const Nv12 src = pattern(dir, c.width, c.height);
  ASSERT_EQ(src.w, c.width);
  const DevPicture dev(src, c.width);
  const int tw = c.width / c.div, th = c.height / c.div;
  const int wb_line = wb_line_register(c.width, c.code);
  const int line = (std::max(tw, wb_line) + 31) / 32 * 32, rows = (th + 31) / 32 * 32;
  DevBuffer wb_y(static_cast<size_t>(line) * rows, kGuard), wb_c(static_cast<size_t>(line) * rows / 2, kGuard);
  const DevBuffer ring(1 << 20, kGuard);
  const Window w{&ring, 0, 1 << 19};
  const Outcome main = encode(dev, w, false, quality_tables(90), [&] {
    isp(sim::kIspWbY, wb_y.phys());
    isp(sim::kIspWbC, wb_c.phys());
    isp(sim::kIspWbLine, static_cast<uint32_t>(wb_line));
  }, 1u << 8 | c.code << 9);
  ASSERT_EQ(main.status & (JPEG_STATUS_DONE | JPEG_STATUS_ERROR), JPEG_STATUS_DONE);

  // Every d-th sample, at the aligned line stride; the line padding and the
  // rows past the picture untouched.
  Nv12 expect(tw, th);
  for (int r = 0; r < th; ++r)
    for (int x = 0; x < line; ++x) {
      const uint8_t got = wb_y.data()[static_cast<size_t>(r) * line + x];
      if (x >= tw) {
        ASSERT_EQ(got, kGuard) << "padding of luma line " << r;
        continue;
      }
      expect.y[static_cast<size_t>(r) * tw + x] = src.y[static_cast<size_t>(r * c.div) * c.width + x * c.div];
      ASSERT_EQ(got, expect.y[static_cast<size_t>(r) * tw + x]) << "luma " << x << "," << r;
    }
  for (size_t i = static_cast<size_t>(th) * line; i < wb_y.size(); ++i) ASSERT_EQ(wb_y.data()[i], kGuard);
  for (int r = 0; r < expect.ch(); ++r)
    for (int x = 0; x < expect.cw(); ++x) {
      const uint8_t* got = wb_c.data() + static_cast<size_t>(r) * line + 2 * x;
      expect.uv[static_cast<size_t>(r) * expect.uv_stride() + 2 * x] = src.U(x * c.div, r * c.div);
      expect.uv[static_cast<size_t>(r) * expect.uv_stride() + 2 * x + 1] = src.V(x * c.div, r * c.div);
      ASSERT_EQ(got[0], src.U(x * c.div, r * c.div)) << "Cb " << x << "," << r;
      ASSERT_EQ(got[1], src.V(x * c.div, r * c.div)) << "Cr " << x << "," << r;
    }

  // Second pass over the write-back picture, into a separate buffer.
  const DevBuffer exif(256 << 10, kGuard);
  const Window tw_window{&exif, 640, 128 << 10};
  program_source(tw, th, line, wb_y.phys(), wb_c.phys());
  program_window(tw_window, false);
  Outcome o;
  for (uint8_t b : headers(tw, th, false, quality_tables(90))) ASSERT_TRUE(put_byte(b));
  o.header_end = jpeg_reg(JPEG_REG_BIT_POS) / 8;
  program_coder(quality_tables(90));
  o = start_encode(o);
  EXPECT_EQ(o.irq, 1);
  ASSERT_EQ(o.status & (JPEG_STATUS_DONE | JPEG_STATUS_SIZE_OVER | JPEG_STATUS_ERROR), JPEG_STATUS_DONE);
  expect_decodes(picture(tw_window, o.bit_pos / 8), expect, false, 30.0);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegThumbnail, ::testing::ValuesIn(kWbCases),
                         [](const ::testing::TestParamInfo<WbCase>& i) { return std::string(i.param.name); });

}  // namespace
