/*
 * Checks that a store notification raised on a worker thread is carried to the UI thread and
 * reaches the registered windows in registration order. Sixteen targets are added as store
 * listeners. One is then unregistered from the bridge, and another is named in the notify call,
 * and the test expects both to be passed over. A counting bridge records how many UI turns were
 * asked for, which shows that one notify takes one turn and two delivered messages take two. The
 * bridge is installed before the store is used, and it is uninstalled and stopped at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FoundFiles/FoundFileStore.h"
#include "Platform/HeadlessUiBridge.h"

namespace {

// Counts the turns the UI thread is asked for.
class CountingBridge : public HeadlessUiBridge {
 public:
  // Incremented on whichever thread enqueues, so it is atomic. The test reads it only after
  // joining that thread.
  std::atomic<int> turns{0};

 protected:
  void Enqueue(std::function<void()> fn) override {
    ++turns;
    HeadlessUiBridge::Enqueue(std::move(fn));
  }
};

TEST(StoreDelivery, AWorkersMessageReachesEveryListenerInOrderInOneUiTurn) {
  CountingBridge bridge;
  InstallUiBridge(&bridge);
  FoundFileStore store;
  std::vector<int> seen;
  std::vector<UiTargetId> targets;
  for (int i = 0; i < 16; ++i) {
    targets.push_back(bridge.RegisterTarget([&seen, &bridge, i](uint32_t msg, uint64_t w, int64_t l) -> int64_t {
      EXPECT_TRUE(bridge.IsUiThread());
      if (msg == WM_STORE_CHECK_CHANGED) {
        EXPECT_EQ(w, 4u);
        EXPECT_EQ(l, 9);
      }
      seen.push_back(i);
      return 0;
    }));
    AddStoreListener(store, targets.back());
  }
  // Target 9 stays in the store's listener list but the bridge no longer knows it, so delivery
  // must skip it without a call.
  bridge.UnregisterTarget(targets[9]);  // a window that is gone answers nothing

  // Target 5 is named in the call, and the expected list below leaves it out along with 9.
  std::thread worker([&] { NotifyStoreListeners(store, targets[5], WM_STORE_CHECK_CHANGED, 4, 9); });
  worker.join();
  // All fourteen listener calls share a single queued UI turn.
  EXPECT_EQ(bridge.turns.load(), 1);
  std::vector<int> expected;
  for (int i = 0; i < 16; ++i)
    if (i != 5 && i != 9) expected.push_back(i);
  EXPECT_EQ(seen, expected);

  // Two messages keep their order; posted ones still queue one by one.
  seen.clear();
  bridge.turns = 0;
  std::thread second([&] {
    DeliverStoreMessages(store, {{.msg = WM_STORE_RELOAD, .wParam = 4}, {.msg = WM_STORE_VIEW_CHANGED}});
  });
  second.join();
  EXPECT_EQ(bridge.turns.load(), 2);
  // Only target 9 is gone this time, so each message reaches fifteen listeners, which gives 30
  // calls for the two messages.
  EXPECT_EQ(seen.size(), 30u);
  // seen[14] is the last call of the first message (15) and seen[15] the first of the second (0),
  // so every listener gets the first message before any gets the second.
  EXPECT_EQ(seen[14], 15);
  EXPECT_EQ(seen[15], 0);

  InstallUiBridge(nullptr);
  bridge.Stop();
}

}  // namespace
