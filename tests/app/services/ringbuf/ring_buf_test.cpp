// Byte ring: the edge cases as one table of operation scripts, and a
// producer/consumer pair moving 100 MB through a small ring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ringbuf/ring_buf.h"

namespace {

// One step of a script: write or read `len` bytes (the bytes written are a
// running counter, so reads check order), or query `kind`; `expect` is the
// call's result.
enum Op { W, R, Q };
struct Step {
  Op op;
  int arg;  // length, or query kind
  int expect;
};
struct Case {
  const char* name;
  int size;
  std::vector<Step> steps;
};

class RingBufScript : public ::testing::TestWithParam<Case> {};

TEST_P(RingBufScript, ResultsAndByteOrder) {
  const Case& c = GetParam();
  RingBufMan* ring = ring_buf_create(c.size);
  ASSERT_NE(ring, nullptr);
  uint8_t next_out = 0, next_in = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (s.op == W) {
      std::vector<uint8_t> buf(static_cast<size_t>(s.arg));
      for (size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<uint8_t>(next_out + k);
      int n = ring_buf_write(ring, buf.data(), s.arg);
      EXPECT_EQ(n, s.expect);
      if (n > 0) next_out = static_cast<uint8_t>(next_out + n);
    } else if (s.op == R) {
      std::vector<uint8_t> buf(static_cast<size_t>(s.arg) + 1, 0xEE);
      int n = ring_buf_read(ring, buf.data(), s.arg);
      EXPECT_EQ(n, s.expect);
      for (int k = 0; k < n; ++k) ASSERT_EQ(buf[k], static_cast<uint8_t>(next_in + k));
      if (n > 0) next_in = static_cast<uint8_t>(next_in + n);
    } else {
      EXPECT_EQ(ring_buf_query_size(ring, s.arg), s.expect);
    }
    EXPECT_EQ(ring_buf_query_size(ring, 0) + ring_buf_query_size(ring, 1), c.size);
  }
  EXPECT_EQ(ring_buf_destroy(ring), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, RingBufScript,
    ::testing::Values(
        Case{"new_ring", 10, {{Q, 0, 0}, {Q, 1, 10}, {Q, 2, 10}, {Q, 3, -1}, {Q, -1, -1}}},
        Case{"empty_read", 10, {{R, 5, 0}}},
        Case{"fill_exactly_then_full",
             10,
             {{W, 10, 10}, {Q, 1, 0}, {W, 1, 0}, {R, 10, 10}, {Q, 0, 0}}},
        Case{"partial_write", 10, {{W, 7, 7}, {W, 7, 3}, {Q, 0, 10}, {R, 20, 10}}},
        Case{"full_across_end",
             10,
             {{W, 6, 6}, {R, 6, 6}, {W, 10, 10}, {W, 3, 0}, {R, 10, 10}, {Q, 0, 0}}},
        Case{"straddling_reads_and_writes",
             8,
             {{W, 5, 5}, {R, 3, 3}, {W, 5, 5}, {R, 4, 4}, {W, 4, 4}, {R, 8, 7}, {W, 8, 8}, {R, 8, 8}}},
        Case{"read_more_than_stored", 16, {{W, 3, 3}, {R, 16, 3}, {R, 1, 0}}},
        Case{"one_byte_ring", 1, {{W, 2, 1}, {W, 1, 0}, {R, 2, 1}, {W, 1, 1}, {R, 1, 1}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(RingBufArgs, BadArgumentsAreRefused) {
  EXPECT_EQ(ring_buf_create(0), nullptr);
  EXPECT_EQ(ring_buf_create(-5), nullptr);
  RingBufMan* ring = ring_buf_create(4);
  ASSERT_NE(ring, nullptr);
  char b[4] = {1, 2, 3, 4};
  EXPECT_EQ(ring_buf_write(nullptr, b, 4), -1);
  EXPECT_EQ(ring_buf_write(ring, nullptr, 4), -1);
  EXPECT_EQ(ring_buf_write(ring, b, 0), -1);
  EXPECT_EQ(ring_buf_query_size(ring, 0), 0);
  ASSERT_EQ(ring_buf_write(ring, b, 2), 2);
  EXPECT_EQ(ring_buf_read(nullptr, b, 4), 0);
  EXPECT_EQ(ring_buf_read(ring, nullptr, 4), 0);
  EXPECT_EQ(ring_buf_read(ring, b, 0), 0);
  EXPECT_EQ(ring_buf_query_size(ring, 0), 2);  // bad reads took nothing
  EXPECT_EQ(ring_buf_query_size(nullptr, 0), 0);
  EXPECT_EQ(ring_buf_destroy(nullptr), -1);
  EXPECT_EQ(ring_buf_destroy(ring), 0);
}

// The capture service's shape: 1024-byte writes, 320-byte reads.
TEST(RingBufStream, SixteenKRingIn1024OutIn320) {
  RingBufMan* ring = ring_buf_create(16000);
  ASSERT_NE(ring, nullptr);
  uint32_t wseq = 0, rseq = 0;
  std::vector<uint8_t> in(1024), out(320);
  size_t pending = 0;  // bytes of `in` not yet stored
  for (int round = 0; round < 2000; ++round) {
    if (pending == 0) {
      for (auto& b : in) b = static_cast<uint8_t>(wseq++ * 2654435761u >> 24);
      pending = in.size();
    }
    int n = ring_buf_write(ring, in.data() + (in.size() - pending), static_cast<int>(pending));
    if (n > 0) pending -= static_cast<size_t>(n);
    int r = ring_buf_read(ring, out.data(), 320);
    for (int k = 0; k < r; ++k) {
      ASSERT_EQ(out[k], static_cast<uint8_t>(rseq++ * 2654435761u >> 24));
    }
  }
  EXPECT_GT(rseq, 500000u);
  ring_buf_destroy(ring);
}

// A full or empty ring: the other side needs the processor. A short sleep,
// not a yield: beside busy processes a yielding thread waits out their
// whole time slices, thousands of times over the run (90 s on two loaded
// cores), while a thread woken from a sleep runs again at once.
void wait_a_little() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

TEST(RingBufStream, HundredMegabytesThroughTwoThreads) {
  constexpr uint64_t kTotal = 100ull * 1024 * 1024;
  RingBufMan* ring = ring_buf_create(4093);  // odd size: pieces straddle the end
  ASSERT_NE(ring, nullptr);
  std::thread producer([ring] {
    std::vector<uint8_t> buf(1500);
    uint64_t pos = 0;
    while (pos < kTotal) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), kTotal - pos));
      for (size_t k = 0; k < want; ++k) buf[k] = static_cast<uint8_t>((pos + k) * 31 + ((pos + k) >> 13));
      size_t done = 0;
      while (done < want) {
        int n = ring_buf_write(ring, buf.data() + done, static_cast<int>(want - done));
        if (n > 0) done += static_cast<size_t>(n); else wait_a_little();
      }
      pos += want;
    }
  });
  std::vector<uint8_t> buf(977);
  uint64_t pos = 0;
  uint64_t bad = 0;
  while (pos < kTotal) {
    int n = ring_buf_read(ring, buf.data(), static_cast<int>(buf.size()));
    if (n == 0) { wait_a_little(); continue; }
    for (int k = 0; k < n; ++k) {
      if (buf[k] != static_cast<uint8_t>((pos + k) * 31 + ((pos + k) >> 13))) ++bad;
    }
    pos += static_cast<uint64_t>(n);
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(pos, kTotal);
  EXPECT_EQ(ring_buf_query_size(ring, 0), 0);
  ring_buf_destroy(ring);
}

}  // namespace
