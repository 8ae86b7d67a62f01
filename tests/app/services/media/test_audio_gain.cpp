// Digital microphone volume: the factor table, the special levels and
// saturation of 16- and 32-bit samples at both signs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "services/audio_gain.h"

namespace {

// Drives the gain code through open, set volume, apply and close, and reads the handle's level and
// table directly. A Gain owns each handle, so a fatal assertion that leaves a test early still
// closes it. unique_ptr skips the deleter for null, so a refused open closes nothing.
struct GainDeleter {
  void operator()(AudioGain* g) const { audio_gain_close(g); }
};
using Gain = std::unique_ptr<AudioGain, GainDeleter>;

TEST(AudioGain, TableHoldsTheGivenFactors) {
  Gain g(audio_gain_open(1, 16));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->level, 66);
  EXPECT_EQ(g->table[0], 4135u);
  EXPECT_EQ(g->table[79], 65535u) << "pass-through entry";
  EXPECT_EQ(g->table[98], 126278u);
  EXPECT_EQ(g->table[99], 130761u);
  for (int i = 1; i < 100; ++i) {
    // Both comparisons that involve entry 79 are skipped; the order is checked up to 78 and again
    // from 80.
    if (i == 79 || i == 80) continue;  // around the pass-through entry
    EXPECT_GT(g->table[i], g->table[i - 1]) << "level " << i;
  }
}

struct Case16 {
  int level;
  int16_t in;
  int16_t out;
};

TEST(AudioGain, SixteenBitLevelsAndSaturation) {
  // The shift rounds down, so the signs differ: 60742 * 1000 >> 16 is 926, but with -1000 it is
  // -927.
  const Case16 cases[] = {
      {0, 12345, 0},           // level 0 writes zeros
      {0, -32768, 0},
      {66, 12345, 12345},      // the pass-through level copies
      {66, -32768, -32768},
      {79, -1000, -1000},      // factor 65535 copies
      {98, 1000, 1926},        // (126278 - 65536) * 1000 >> 16, + 1000
      {98, -1000, -1927},
      {98, 20000, 32767},      // saturates up
      {98, -20000, -32768},    // and down
      {99, 32767, 32767},
      {10, 10000, static_cast<int16_t>((static_cast<int64_t>(5861) * 10000) >> 16)},
  };
  for (const Case16& c : cases) {
    Gain g(audio_gain_open(1, 16));
    ASSERT_NE(g, nullptr);
    // The expected value of the level 10 case is built from 5861, so the table must hold it.
    if (c.level == 10) {
      ASSERT_EQ(g->table[10], 5861u);
    }
    audio_gain_set_volume(g.get(), c.level);
    int16_t src[2] = {c.in, c.in};
    // Starts nonzero so that level 0 has to write its zeros.
    int16_t dst[2] = {7, 7};
    ASSERT_EQ(audio_gain_apply(g.get(), src, dst, sizeof src), 0);
    EXPECT_EQ(dst[0], c.out) << "level " << c.level << " sample " << c.in;
    EXPECT_EQ(dst[1], c.out);
  }
}

TEST(AudioGain, ThirtyTwoBitSaturationAndInPlace) {
  Gain g(audio_gain_open(2, 32));
  ASSERT_NE(g, nullptr);
  audio_gain_set_volume(g.get(), 99);
  std::vector<int32_t> s = {2000000000, -2000000000, 1 << 20, -(1 << 20)};
  ASSERT_EQ(audio_gain_apply(g.get(), s.data(), s.data(), static_cast<int>(s.size() * 4)), 0);
  EXPECT_EQ(s[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(s[1], std::numeric_limits<int32_t>::min());
  // 65225 * 2^20 needs 64 bits. The shift leaves no remainder (1043600, sum 2092176), so the
  // negative sample gives exactly -up.
  const int64_t up = (static_cast<int64_t>(130761 - 65536) * (1 << 20) >> 16) + (1 << 20);
  EXPECT_EQ(s[2], up);
  EXPECT_EQ(s[3], -up);
}

TEST(AudioGain, RefusesWhatItCannotScale) {
  EXPECT_EQ(audio_gain_open(3, 16), nullptr);
  EXPECT_EQ(audio_gain_open(1, 24), nullptr);
  EXPECT_EQ(audio_gain_set_volume(nullptr, 5), nullptr);
  int16_t s[2] = {};
  EXPECT_EQ(audio_gain_apply(nullptr, s, s, 4), -1);
  Gain g(audio_gain_open(1, 16));
  audio_gain_set_volume(g.get(), 250);
  EXPECT_EQ(g->level, 99) << "levels above the top are the top";
}

}  // namespace
