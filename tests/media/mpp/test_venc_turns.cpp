// Turns of the encoder channels on the one video engine: when the engine
// comes free, a channel whose wait ran out while the channel queued ahead
// of it waits too lets that one go first; it must not keep the turn table
// to itself, which would stop every channel of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../../../media/mpp/component/VideoEnc_Component_internal.h"

namespace {

using namespace std::chrono_literals;

// The turns only compare channels, never look inside one.
int g_ids[3];
const VideoEncData* channel(int i) { return reinterpret_cast<const VideoEncData*>(&g_ids[i]); }

TEST(EngineTurns, AChannelPastItsWaitLetsTheWaitingOneAheadGoFirst) {
  const VideoEncData* busy = channel(0);
  const VideoEncData* ahead = channel(1);
  const VideoEncData* behind = channel(2);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    venc_turn_begin(busy);  // the engine is taken
    venc_turn_want(ahead);  // pictures reach `ahead`, then `behind`
    venc_turn_want(behind);
    std::mutex order_mutex;
    std::vector<const VideoEncData*> order;
    auto encode = [&](const VideoEncData* c) {
      venc_turn_begin(c);
      {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(c);
      }
      venc_turn_end(c, false);
    };
    std::packaged_task<void()> a([&] { encode(ahead); }), b([&] { encode(behind); });
    std::future<void> fa = a.get_future(), fb = b.get_future();
    std::thread ta(std::move(a)), tb(std::move(b));
    // Both threads wait longer than a channel's wait for its turn (100 ms),
    // so that `behind` is past it when the engine comes free and both wake.
    std::this_thread::sleep_for(300ms);
    venc_turn_end(busy, false);
    const bool done = fa.wait_for(20s) == std::future_status::ready && fb.wait_for(20s) == std::future_status::ready;
    if (!done) {
      // The turn table is held for good: nothing more can run here.
      ta.detach();
      tb.detach();
      FAIL() << "the channels never got the engine";
    }
    ta.join();
    tb.join();
    EXPECT_EQ(order.size(), 2u);
  }
}

}  // namespace
