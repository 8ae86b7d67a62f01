// The H.264 slice coder's own parts without a peer: the VLC tables, the
// bit writer, the statistics outputs and refused settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "../../board/sim/engine/h264/h264_tables.h"
#include "test_sim_h264_util.h"

using namespace h264test;
namespace h = board::sim::h264;

namespace {

std::string bits_of(const h::VlcCode& c) {
  std::string s;
  for (int i = c.len - 1; i >= 0; --i) s += ((c.code >> i) & 1) ? '1' : '0';
  return s;
}

// Every VLC table must be prefix-free, or a decoder reads another symbol.
void expect_prefix_free(const std::vector<h::VlcCode>& codes, const std::string& what) {
  for (size_t i = 0; i < codes.size(); ++i)
    for (size_t j = 0; j < codes.size(); ++j) {
      if (i == j) continue;
      std::string a = bits_of(codes[i]), b = bits_of(codes[j]);
      EXPECT_FALSE(b.compare(0, a.size(), a) == 0) << what << ": " << a << " is a prefix of " << b;
    }
}

TEST(H264Tables, VlcTablesArePrefixFree) {
  const int counts[4] = {17, 17, 17, 5};
  for (int t = 0; t < 4; ++t) {
    std::vector<h::VlcCode> v;
    for (int tc = 0; tc < counts[t]; ++tc)
      for (int t1 = 0; t1 <= std::min(tc, 3); ++t1) v.push_back(h::kCoeffToken[t][tc][t1]);
    expect_prefix_free(v, "coeff_token table " + std::to_string(t));
  }
  for (int tc = 1; tc <= 15; ++tc)
    expect_prefix_free(std::vector<h::VlcCode>(h::kTotalZeros[tc - 1], h::kTotalZeros[tc - 1] + 17 - tc),
                       "total_zeros " + std::to_string(tc));
  for (int tc = 1; tc <= 3; ++tc)
    expect_prefix_free(std::vector<h::VlcCode>(h::kTotalZerosChromaDc[tc - 1], h::kTotalZerosChromaDc[tc - 1] + 5 - tc),
                       "chroma DC total_zeros " + std::to_string(tc));
  for (int zl = 1; zl <= 7; ++zl)
    expect_prefix_free(std::vector<h::VlcCode>(h::kRunBefore[zl - 1], h::kRunBefore[zl - 1] + (zl < 7 ? zl + 1 : 15)),
                       "run_before " + std::to_string(zl));
}

TEST(H264Tables, InterCbpCodesArePermutation) {
  std::vector<int> seen(48, 0);
  for (int cbp = 0; cbp < 48; ++cbp) ++seen[h::kCbpInterToCode[cbp]];
  for (int n : seen) EXPECT_EQ(n, 1);
  EXPECT_EQ(h::kCbpInterToCode[0], 0);  // the commonest pattern gets the shortest code
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

TEST(H264BitWriter, ExpGolombAndEmulationPrevention) {
  struct Case {
    std::function<void(h::BitWriter&)> write;
    const char* hex;
  } cases[] = {
      {[](h::BitWriter& w) { w.put_ue(0); w.put_ue(1); w.put_ue(2); w.put_ue(3); w.rbsp_trailing_bits(); }, "a648"},
      {[](h::BitWriter& w) { w.put_se(1); w.put_se(-1); w.put_se(2); w.put_bits(1, 1); }, "4c90"},  // 010 011 00100 1 + pad
      {[](h::BitWriter& w) { w.put_bits(24, 0x000001); w.put_bits(8, 0x00); w.put_bits(16, 0x0002); }, "0000030100000302"},
      {[](h::BitWriter& w) { w.start_nal(3, 7); w.put_bits(16, 0); w.put_bits(8, 3); }, "0000000167000003" "03"},
  };
  for (auto& c : cases) {
    h::BitWriter w;
    c.write(w);
    if (!w.byte_aligned()) w.put_bits(8 - static_cast<int>(w.bit_position() % 8), 0);
    EXPECT_EQ(hex(w.bytes()), c.hex);
  }
}

// Smooth texture for the motion estimate: one clear SAD basin.
OwnedPicture smooth(int w, int hgt, int dx, int dy) {
  OwnedPicture p(w, hgt);
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c) {
      double x = c - dx, y = r - dy;
      double v = 128 + 50 * std::sin(x / 9.0 + y / 23.0) + 40 * std::cos(y / 8.0 - x / 29.0);
      p.y[static_cast<size_t>(r) * p.w16 + c] = static_cast<uint8_t>(v);
    }
  return p;
}

struct Coded {
  OwnedPicture recon;
  h::H264Stats stats;
  int rc;
};

Coded code(const OwnedPicture& src, int index, const OwnedPicture* ref, int qp = 26,
           const std::function<void(h::H264SliceParams&)>& adjust = {}) {
  StreamSettings s;
  s.width = src.width;
  s.height = src.height;
  h::H264SliceParams p = frame_params(s, index, qp);
  if (adjust) adjust(p);
  Coded c{OwnedPicture(src.width, src.height), {}, 0};
  h::BitWriter bw;
  OwnedPicture in = src;
  h::Picture rv = c.recon.view(), sv = in.view();
  OwnedPicture rf = ref ? *ref : OwnedPicture();
  h::Picture fv = rf.view();
  c.rc = h::h264_encode_picture(p, sv, ref ? &fv : nullptr, &rv, bw, &c.stats);
  return c;
}

TEST(H264Stats, MotionVectorsFollowAShift) {
  OwnedPicture a = smooth(176, 144, 0, 0), b = smooth(176, 144, 4, -2);  // content moves right 4, up 2
  Coded i = code(a, 0, nullptr);
  ASSERT_EQ(i.rc, h::kH264Ok);
  Coded p = code(b, 1, &i.recon);
  ASSERT_EQ(p.rc, h::kH264Ok);
  int hits = 0, interior = 0;
  for (int y = 1; y < 8; ++y)
    for (int x = 1; x < 10; ++x) {
      const auto& m = p.stats.mb[y * 11 + x];
      ++interior;
      hits += m.mv_x == -16 && m.mv_y == 8;
      EXPECT_EQ(m.moving, 1);
    }
  EXPECT_GE(hits * 10, interior * 8) << hits << " of " << interior;
  // The I picture has no motion output.
  for (const auto& m : i.stats.mb) EXPECT_TRUE(m.mv_x == 0 && m.mv_y == 0 && m.moving == 0);
}

// A search window that the estimate of the vector output keeps to as
// well: every vector of the picture (estimated or coded) stays inside it,
// a window narrower than the shift never finds it, a wide one does.
TEST(H264Stats, VectorOutputKeepsToTheWindow) {
  struct Case {
    const char* name;
    int range_x, range_y;  // whole samples
    bool finds;            // the shift (-4, 2) is found in most interior MBs
  } cases[] = {
      {"HoldsTheShift", 6, 6, true},
      {"CutsHorizontally", 2, 16, false},
      {"CutsVertically", 16, 1, false},
      {"DefaultWidth", 16, 16, true},
  };
  OwnedPicture a = smooth(176, 144, 0, 0), b = smooth(176, 144, 4, -2);
  Coded i = code(a, 0, nullptr);
  ASSERT_EQ(i.rc, h::kH264Ok);
  for (const Case& c : cases) {
    Coded p = code(b, 1, &i.recon, 26, [&](h::H264SliceParams& sp) {
      sp.search_range_x = c.range_x;
      sp.search_range_y = c.range_y;
      sp.estimate_in_window = true;
    });
    ASSERT_EQ(p.rc, h::kH264Ok) << c.name;
    int hits = 0, interior = 0;
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 11; ++x) {
        const auto& m = p.stats.mb[y * 11 + x];
        EXPECT_LE(std::abs(m.mv_x), 4 * c.range_x) << c.name << " MB " << x << "," << y;
        EXPECT_LE(std::abs(m.mv_y), 4 * c.range_y) << c.name << " MB " << x << "," << y;
        if (x < 1 || x > 9 || y < 1 || y > 7) continue;
        ++interior;
        hits += m.mv_x == -16 && m.mv_y == 8;
      }
    if (c.finds) {
      EXPECT_GE(hits * 10, interior * 8) << c.name << ": " << hits << " of " << interior;
    } else {
      EXPECT_EQ(hits, 0) << c.name;
    }
  }
}

TEST(H264Stats, MovingMaskCoversTheMoverOnly) {
  OwnedPicture f0 = synthetic(176, 144, 0), f1 = synthetic(176, 144, 1);  // 32x32 square moves by (3, 2)
  Coded i = code(f0, 0, nullptr);
  Coded p = code(f1, 1, &i.recon);
  ASSERT_EQ(p.rc, h::kH264Ok);
  // Square at (44, 36)..(75, 67) then (47, 38)..(78, 69): MB columns 2..4, rows 2..4.
  int moving = 0;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 11; ++x) {
      bool inside = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      const auto& m = p.stats.mb[y * 11 + x];
      if (!inside) {
        EXPECT_EQ(m.moving, 0) << "MB " << x << "," << y;
      }
      moving += m.moving;
    }
  EXPECT_GE(moving, 4);
  // A still picture leaves only the reference's quantisation noise in the MAD sum.
  Coded still = code(f0, 1, &i.recon);
  EXPECT_LT(still.stats.mad_sum, 2u * 176 * 144);
  // The moved square is predicted from its old place: its prediction error
  // stays far below the tens of thousands a zero-motion prediction leaves.
  EXPECT_LT(p.stats.mad_sum, still.stats.mad_sum + 10000);
}

TEST(H264Stats, RowComplexityAndErrorRecords) {
  OwnedPicture pic = smooth(176, 144, 0, 0);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 176; ++c) pic.y[static_cast<size_t>(r) * pic.w16 + c] = 90;  // flat top four MB rows
  for (int r = 96; r < 144; ++r)
    for (int c = 0; c < 176; ++c)  // fine checkerboard in the bottom three rows
      pic.y[static_cast<size_t>(r) * pic.w16 + c] = ((r / 2 + c / 2) & 1) ? 40 : 210;
  Coded i = code(pic, 0, nullptr, 30);
  ASSERT_EQ(i.rc, h::kH264Ok);
  ASSERT_EQ(i.stats.row_complexity.size(), 9u);
  // Row 0 has no neighbours to predict from; rows 1..3 are predicted exactly.
  for (int r = 1; r < 4; ++r) EXPECT_LT(i.stats.row_complexity[r], 5) << r;
  for (int r = 6; r < 9; ++r) EXPECT_GT(i.stats.row_complexity[r], 500) << r;
  uint64_t sum = 0;
  for (const auto& m : i.stats.mb) {
    sum += m.sse;
    EXPECT_EQ(m.qp, 30);
    EXPECT_EQ(m.intra, 1);
  }
  EXPECT_EQ(sum, i.stats.sse_sum);
  EXPECT_GT(i.stats.mb[8 * 11 + 5].sse, i.stats.mb[1 * 11 + 5].sse);
  EXPECT_GT(i.stats.bits, 0u);
}

TEST(H264Refusals, BadSettingsLeaveTheStreamUntouched) {
  StreamSettings s;
  OwnedPicture src = synthetic(176, 144, 0), ref(176, 144), rec(176, 144), small(64, 64);
  struct Case {
    const char* what;
    std::function<void(h::H264SliceParams&)> tweak;
    bool give_ref;
    bool small_recon;
    int rc;
  } cases[] = {
      {"CABAC in Baseline", [](h::H264SliceParams& p) { p.entropy = h::H264Entropy::CABAC; p.profile = h::H264Profile::Baseline; }, false, false, h::kH264ErrParam},
      {"cabac_init_idc 3", [](h::H264SliceParams& p) { p.entropy = h::H264Entropy::CABAC; p.cabac_init_idc = 3; }, false, false, h::kH264ErrParam},
      {"QP 52", [](h::H264SliceParams& p) { p.qp = 52; }, false, false, h::kH264ErrParam},
      {"width 8", [](h::H264SliceParams& p) { p.width = 8; }, false, false, h::kH264ErrParam},
      {"deblocking idc 3", [](h::H264SliceParams& p) { p.disable_deblocking_filter_idc = 3; }, false, false, h::kH264ErrParam},
      {"IDR P picture", [](h::H264SliceParams& p) { p.type = h::H264FrameType::P; }, true, false, h::kH264ErrParam},
      {"P without reference", [](h::H264SliceParams& p) { p.type = h::H264FrameType::P; p.idr = false; }, false, false, h::kH264ErrNoRef},
      {"reconstruction too small", [](h::H264SliceParams&) {}, false, true, h::kH264ErrPicture},
  };
  for (auto& c : cases) {
    h::H264SliceParams p = frame_params(s, 0, 26);
    c.tweak(p);
    h::BitWriter bw;
    bw.put_bits(5, 0x15);  // header bits already in the writer stay as they are
    h::Picture sv = src.view(), rv = (c.small_recon ? small : rec).view(), fv = ref.view();
    EXPECT_EQ(h::h264_encode_picture(p, sv, c.give_ref ? &fv : nullptr, &rv, bw, nullptr), c.rc) << c.what;
    EXPECT_EQ(bw.bit_position(), 5u) << c.what;
  }
}

}  // namespace
