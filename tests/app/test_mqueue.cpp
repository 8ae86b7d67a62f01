// MQueue: bounded FIFO with a fixed element pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/mqueue.h"

namespace {

struct Released {
  std::vector<void*> items;
};
Released* g_released = nullptr;
void record_release(void* item) { g_released->items.push_back(item); }

void collect_log(int, const char* text, void* ctx) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(text);
}

}  // namespace

TEST(MQueue, BoundedAndFirstInFirstOut) {
  MQueue* q = mqueue_create(nullptr, 2);
  ASSERT_NE(q, nullptr);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(mqueue_put(q, &a), 0);
  EXPECT_EQ(mqueue_put(q, &b), 0);
  EXPECT_EQ(mqueue_put(q, &c), -1) << "a full queue refuses, it never grows";
  EXPECT_EQ(mqueue_count(q), 2);
  EXPECT_EQ(mqueue_get(q), &a);
  EXPECT_EQ(mqueue_put(q, &c), 0);
  EXPECT_EQ(mqueue_get(q), &b);
  EXPECT_EQ(mqueue_get(q), &c);
  EXPECT_EQ(mqueue_get(q), nullptr) << "empty: null at once";
  EXPECT_EQ(mqueue_count(q), 0);
  EXPECT_EQ(mqueue_destory(q), 0);
}

TEST(MQueue, DestroyReleasesQueuedItemsAndWarns) {
  Released released;
  g_released = &released;
  std::vector<std::string> log;
  app_log_set_hook(collect_log, &log);
  MQueue* q = mqueue_create(record_release, 5);
  ASSERT_NE(q, nullptr);
  int items[3];
  for (int& i : items) ASSERT_EQ(mqueue_put(q, &i), 0);
  EXPECT_EQ(mqueue_destory(q), 0);
  app_log_set_hook(nullptr, nullptr);

  ASSERT_EQ(released.items.size(), 5u) << "every element passes the callback once";
  for (int k = 0; k < 3; ++k) EXPECT_EQ(released.items[k], &items[k]);
  EXPECT_EQ(released.items[3], nullptr);
  EXPECT_EQ(released.items[4], nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Be careful! free [3] valid QElems"), std::string::npos) << log[0];
  EXPECT_EQ(log[0].rfind("\x1b[33m[W/DBG][", 0), 0u) << log[0];
  g_released = nullptr;
}

TEST(MQueue, NullQueueIsRefused) {
  EXPECT_EQ(mqueue_put(nullptr, nullptr), -1);
  EXPECT_EQ(mqueue_get(nullptr), nullptr);
  EXPECT_EQ(mqueue_count(nullptr), -1);
  EXPECT_EQ(mqueue_destory(nullptr), -1);
}

TEST(MQueue, FrameAndItemReleaseFreeTheirMemory) {
  // Run under ASan/LSan: a leak or a double free fails the sanitizer build.
  MQueue* frames = mqueue_create(mqueue_frame_free, 4);
  ASSERT_NE(frames, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto* f = static_cast<MQueueFrame*>(std::malloc(sizeof(MQueueFrame)));
    f->size = 100;
    f->data = std::malloc(100);
    ASSERT_EQ(mqueue_put(frames, f), 0);
  }
  EXPECT_EQ(mqueue_destory(frames), 0);
  MQueue* items = mqueue_create(mqueue_item_free, 2);
  ASSERT_EQ(mqueue_put(items, std::malloc(10)), 0);
  EXPECT_EQ(mqueue_destory(items), 0);
  mqueue_frame_free(nullptr);
  mqueue_item_free(nullptr);
}

TEST(MQueue, ConcurrentProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 20000;
  MQueue* q = mqueue_create(nullptr, 16);
  ASSERT_NE(q, nullptr);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> consumed{0};
  std::vector<std::thread> threads;
  std::vector<intptr_t> values(kProducers * kPerProducer);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<intptr_t>(i);
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        void* item = &values[static_cast<size_t>(p * kPerProducer + i)];
        while (mqueue_put(q, item) != 0) std::this_thread::yield();
      }
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      while (consumed.load() < kProducers * kPerProducer) {
        void* item = mqueue_get(q);
        if (item == nullptr) {
          std::this_thread::yield();
          continue;
        }
        seen[static_cast<size_t>(*static_cast<intptr_t*>(item))]++;
        consumed++;
      }
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_EQ(mqueue_count(q), 0);
  EXPECT_EQ(mqueue_destory(q), 0);
}
