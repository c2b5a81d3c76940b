/*
 * Checks that ThreadBegin and ThreadEnd keep the shared LiveThreadCount in step. One test ends 64
 * threads one by one in a shuffled order; the other has threads nesting begins and ends
 * concurrently. Both assume the count starts at zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include "Base/Threads.h"

namespace {

constexpr int kThreads = 64;

TEST(LiveThreadCount, CountsEveryLiveThreadWhateverTheOrderOfTheirEnds) {
  ASSERT_EQ(LiveThreadCount.load(), 0);
  std::latch allBegun(kThreads);
  std::vector<std::unique_ptr<std::binary_semaphore>> mayEnd;
  for (int i = 0; i < kThreads; ++i) mayEnd.push_back(std::make_unique<std::binary_semaphore>(0));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ThreadBegin(u"CountedTestThread");
      allBegun.count_down();
      mayEnd[i]->acquire();
      ThreadEnd(u"CountedTestThread");
    });
  }
  // The latch guarantees all 64 ThreadBegin calls have returned before the count is read.
  allBegun.wait();
  EXPECT_EQ(LiveThreadCount.load(), kThreads);

  std::vector<int> order(kThreads);
  for (int i = 0; i < kThreads; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(20240501));
  int alive = kThreads;
  for (int index : order) {
    mayEnd[index]->release();
    // Joining before the check makes that thread's ThreadEnd visible; the fixed seed keeps the
    // shuffled order repeatable.
    threads[index].join();
    EXPECT_EQ(LiveThreadCount.load(), --alive);
  }
  EXPECT_EQ(LiveThreadCount.load(), 0);
}

TEST(LiveThreadCount, ConcurrentBeginsAndEndsBalance) {
  ASSERT_EQ(LiveThreadCount.load(), 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(i);
      start.arrive_and_wait();
      for (int round = 0; round < 200; ++round) {
        int depth = 1 + static_cast<int>(random() % 3);
        for (int d = 0; d < depth; ++d) ThreadBegin(u"BusyTestThread");
        // This thread's own begins are still open, so the count is at least its depth whatever the
        // other threads do.
        EXPECT_GE(LiveThreadCount.load(), depth);
        for (int d = 0; d < depth; ++d) ThreadEnd(u"BusyTestThread");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(LiveThreadCount.load(), 0);
}

}  // namespace
