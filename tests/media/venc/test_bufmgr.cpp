// Input queue and bitstream ring: limits, rounding, wrap and return order.
#include <cstring>

#include "venc/bitstream_manager.h"
#include "venc/frame_buffer_manager.h"
#include "venc_fixture.h"

namespace {

// The memory operations are held as a copy, so a test can replace one function without changing
// the table that MemAdapterGetOpsS hands out.
class BufMgrTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    ops_ = *MemAdapterGetOpsS();
    ve_ = open_encoder();
    ASSERT_TRUE(ve_);
    ASSERT_EQ(ops_.open(), 0);
  }
  // Teardown runs against the order of SetUp: the memory is closed while the engine context still
  // exists, and the base fixture goes last.
  void TearDown() override {
    ops_.close();
    ve_.reset();
    VencTest::TearDown();
  }
  // The caller owns the ring and must destroy it before TearDown closes ops_. A replaced function
  // must be in place before this call to affect the ring's allocation.
  BitStreamManager* ring(int size) { return BitStreamCreate(0, size, &ops_, GetVeOpsS(0), ve_.get()); }
  static StreamInfo frame(uint32_t offset, uint32_t length) {
    StreamInfo s{};
    s.nStreamOffset = offset;
    s.nStreamLength = length;
    return s;
  }
  MemOpsS ops_{};
  VeContextPtr ve_;
};

TEST_F(BufMgrTest, FifthInputIsRefusedUntilOneComesBack) {
  FrameBufferManager* fbm = FrameBufferManagerCreate(4, &ops_, nullptr, nullptr);
  ASSERT_NE(fbm, nullptr);
  VencInputBuffer in{};
  for (int i = 0; i < 4; ++i) {
    in.nID = i;
    ASSERT_EQ(AddInputBuffer(fbm, &in), 0);
  }
  in.nID = 4;
  EXPECT_EQ(AddInputBuffer(fbm, &in), -1);
  EXPECT_TRUE(logged("AddInputBuffer fail, all input buffer is used by encoder"));
  VencInputBuffer cur{};
  // Getting the head does not free its place. Buffer 0 must also pass through the used list and be
  // fetched from there before the refused buffer 4, still held in the input record, is accepted.
  ASSERT_EQ(GetInputBuffer(fbm, &cur), 0);
  EXPECT_EQ(cur.nID, 0);
  cur.nID = 3;  // not the head: refused, lists unchanged
  EXPECT_EQ(AddUsedInputBuffer(fbm, &cur), -1);
  cur.nID = 0;
  ASSERT_EQ(AddUsedInputBuffer(fbm, &cur), 0);
  VencInputBuffer back{};
  ASSERT_EQ(GetUsedInputBuffer(fbm, &back), 0);
  EXPECT_EQ(back.nID, 0);
  EXPECT_EQ(AddInputBuffer(fbm, &in), 0);
  FrameBufferManagerDestroy(fbm);
}

TEST_F(BufMgrTest, LengthsRoundTo64AndTheRingWraps) {
  BitStreamManager* m = ring(4096);
  ASSERT_NE(m, nullptr);
  // 100 bytes take two units of 64, so the write offset moves to 128 and 3968 bytes stay free.
  StreamInfo s = frame(0, 100);
  ASSERT_EQ(BitStreamAddOneBitstream(m, &s), 0);
  EXPECT_EQ(BitStreamFreeBufferSize(m), 4096 - 128);
  EXPECT_EQ(BitStreamWriteOffset(m), 128);
  s = frame(128, 4096 - 128);  // ends exactly at the ring end, equals the free size
  ASSERT_EQ(BitStreamAddOneBitstream(m, &s), 0);
  EXPECT_EQ(BitStreamWriteOffset(m), 0);
  s = frame(0, 1);
  EXPECT_EQ(BitStreamAddOneBitstream(m, &s), -1);  // one byte more than free
  BitStreamDestroy(m);
}

TEST_F(BufMgrTest, The1025thFrameIsRefused) {
  // 1024 frames of 10 bytes take 64 each, which leaves 4096 bytes free. The next frame is
  // therefore refused for the frame count and not for lack of room.
  BitStreamManager* m = ring(1024 * 64 + 4096);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 1024; ++i) {
    StreamInfo s = frame(static_cast<uint32_t>(i) * 64, 10);
    ASSERT_EQ(BitStreamAddOneBitstream(m, &s), 0) << i;
  }
  StreamInfo s = frame(0, 10);
  EXPECT_EQ(BitStreamAddOneBitstream(m, &s), -1);
  EXPECT_TRUE(logged("nValidFrameNum > nMaxFrameNum."));
  BitStreamDestroy(m);
}

TEST_F(BufMgrTest, FramesComeBackOnlyInOrder) {
  BitStreamManager* m = ring(4096);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(BitStreamGetOneBitstream(m), nullptr);
  for (int i = 0; i < 2; ++i) {
    // 200 bytes round up to 256, so the second frame starts exactly where the first one's space
    // ends.
    StreamInfo s = frame(static_cast<uint32_t>(i) * 256, 200);
    ASSERT_EQ(BitStreamAddOneBitstream(m, &s), 0);
  }
  StreamInfo* a = BitStreamGetOneBitstream(m);
  StreamInfo* b = BitStreamGetOneBitstream(m);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(BitStreamReturnOneBitstream(m, b), -1);  // out of order
  // These are the nearest values outside the 1024 frame slots, 0 to 1023. Refused returns must
  // leave both frames counted.
  for (int bad : {-1, 1024}) {
    StreamInfo x{};
    x.nID = bad;
    EXPECT_EQ(BitStreamReturnOneBitstream(m, &x), -1);
  }
  EXPECT_EQ(BitStreamFrameNum(m), 2);
  EXPECT_EQ(BitStreamReturnOneBitstream(m, a), 0);
  EXPECT_EQ(BitStreamReturnOneBitstream(m, b), 0);
  EXPECT_EQ(BitStreamFreeBufferSize(m), 4096);
  BitStreamDestroy(m);
}

// An allocator that refuses more than a limit.
int g_limit = 0;
// The allocator's signature has no room for a limit, so it comes from g_limit, which must be set
// before the ring is created.
void* limited_palloc(int size, VeOpsS* ops, VeContext* ve) {
  return size > g_limit ? nullptr : MemAdapterGetOpsS()->palloc(size, ops, ve);
}

TEST_F(BufMgrTest, SmallerRingWhenTheAskedSizeCannotBeHad) {
  ops_.palloc = limited_palloc;
  // The limit works out to 0x100000, or 1048576 bytes. A request of exactly that size passes, so
  // the ring must end up with half of what was asked.
  g_limit = 0x200000 - 0x80000 - 0x80000;
  BitStreamManager* m = ring(0x200000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(BitStreamBufferSize(m), 0x100000);
  EXPECT_TRUE(logged("just can palloc partial buffer for vbv: 1048576 < 2097152")) << all_lines();
  BitStreamDestroy(m);
}

}  // namespace
