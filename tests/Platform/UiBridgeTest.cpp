/*
 * Exercises the headless UI bridge, where handlers registered as targets run on the bridge's own
 * UI thread. Send hands a message to that thread and blocks for the handler's return value. Post
 * queues without waiting and keeps its place ahead of later sends, and an unregistered target or a
 * closed bridge answers 0 or false. Installing the bridge routes the global ShowMessage to it, and
 * WaitServingUi on the UI thread keeps serving sends and message boxes from the worker it waits
 * for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/HeadlessUiBridge.h"

namespace {

TEST(UiBridge, SendBlocksUntilHandledOnTheUiThread) {
  HeadlessUiBridge bridge;
  std::atomic<bool> onUiThread{false};
  // The handler sleeps 20 ms and returns msg + w + l, so a result 12 above the message id shows
  // Send waited for it.
  UiTargetId target = bridge.RegisterTarget([&](uint32_t msg, uint64_t w, int64_t l) -> int64_t {
    onUiThread = bridge.IsUiThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return msg + static_cast<int64_t>(w) + l;
  });
  EXPECT_EQ(bridge.Send(target, WM_USER + 200, 5, 7), WM_USER + 200 + 12);
  EXPECT_TRUE(onUiThread);
}

TEST(UiBridge, PostedMessagesRunInOrder) {
  HeadlessUiBridge bridge;
  std::vector<uint64_t> seen;
  UiTargetId target = bridge.RegisterTarget([&](uint32_t, uint64_t w, int64_t) -> int64_t {
    seen.push_back(w);
    return 0;
  });
  for (uint64_t i = 0; i < 50; ++i) EXPECT_TRUE(bridge.Post(target, WM_USER + 209, i, 0));
  // Being synchronous, this send returns only after the 50 posts ahead of it have run, giving 51
  // entries.
  bridge.Send(target, WM_USER, 999, 0);  // runs after every posted message
  ASSERT_EQ(seen.size(), 51u);
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(UiBridge, GoneTargetAndClosedBridgeAnswerZero) {
  HeadlessUiBridge bridge;
  UiTargetId target = bridge.RegisterTarget([](uint32_t, uint64_t, int64_t) -> int64_t { return 1; });
  // An unregistered id answers 0 to Send and false to Post instead of reaching the handler; after
  // Close even the still-registered target answers 0, not its 1.
  bridge.UnregisterTarget(target);
  EXPECT_EQ(bridge.Send(target, WM_USER, 0, 0), 0);
  EXPECT_FALSE(bridge.Post(target, WM_USER, 0, 0));

  UiTargetId live = bridge.RegisterTarget([](uint32_t, uint64_t, int64_t) -> int64_t { return 1; });
  bridge.Close();
  EXPECT_EQ(bridge.Send(live, WM_USER, 0, 0), 0);
}

TEST(UiBridge, CloseReleasesAWorkerBlockedInSend) {
  HeadlessUiBridge bridge;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  UiTargetId slow = bridge.RegisterTarget([&](uint32_t, uint64_t, int64_t) -> int64_t {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 5;
  });
  UiTargetId other = bridge.RegisterTarget([](uint32_t, uint64_t, int64_t) -> int64_t { return 7; });
  // The first worker holds the UI thread inside the slow handler until release is set.
  std::thread first([&] { bridge.Send(slow, WM_USER, 0, 0); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A second worker waits behind the busy UI thread; closing must release it with 0.
  std::atomic<int64_t> result{-1};
  std::thread second([&] { result = bridge.Send(other, WM_USER, 0, 0); });
  // The 30 ms pause gives the second send time to queue behind the busy handler before Close.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  bridge.Close();
  second.join();
  EXPECT_EQ(result, 0);
  // release is set only after second has been checked; joining first before this would wait
  // forever.
  release = true;
  first.join();
}

TEST(UiBridge, ShowMessageIsRecordedAndAnswered) {
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  // The set answer is what ShowMessage returns; each message is recorded with its text and button
  // labels, whichever thread showed it.
  bridge.SetMessageAnswer(1);
  EXPECT_EQ(ShowMessage(u"Disk gone", u"Retry", u"Stop"), 1u);
  bridge.SetMessageAnswer(0);
  std::thread worker([] { EXPECT_EQ(ShowMessage(u"second"), 0u); });
  worker.join();
  auto shown = bridge.ShownMessages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, u"Disk gone");
  EXPECT_EQ(shown[0].first, u"Retry");
  EXPECT_EQ(shown[1].text, u"second");
  // Uninstalling before the local bridge goes out of scope leaves no global pointer to it for
  // later tests.
  InstallUiBridge(nullptr);
}

// The UI thread waits for a worker that sends to it and asks it a question before it ends: the
// wait serves both, so the worker ends and the wait returns. Off the UI thread the same call only
// waits, and a bound ends a wait for something that never comes.
TEST(UiBridge, AWaitOfTheUiThreadServesTheWorkerItWaitsFor) {
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  UiTargetId target = bridge.RegisterTarget([](uint32_t msg, uint64_t, int64_t) -> int64_t { return msg; });
  std::atomic<bool> ended{false};
  std::atomic<int64_t> answered{0};
  bool waited = false, servedOnUi = false;
  std::thread worker;
  // RunOnUiThread runs the lambda on the bridge's UI thread, which the IsUiThread check confirms.
  bridge.RunOnUiThread([&] {
    servedOnUi = bridge.IsUiThread();
    worker = std::thread([&] {
      // The worker needs the UI thread twice, for the send and for the message box; the expected
      // sum implies ShowMessage answered 1 here.
      answered = bridge.Send(target, WM_USER + 7, 0, 0) + ShowMessage(u"asked while the UI waits", u"Yes", u"No");
      ended = true;
    });
    waited = WaitServingUi([&] { return ended.load(); });
  });
  worker.join();
  EXPECT_TRUE(servedOnUi);
  EXPECT_TRUE(waited);
  EXPECT_EQ(answered, WM_USER + 7 + 1);
  ASSERT_EQ(bridge.ShownMessages().size(), 1u);

  // With a 20 ms bound and a condition that never holds, the wait returns false both off and on
  // the UI thread.
  EXPECT_FALSE(WaitServingUi([] { return false; }, 20));
  bool never = false;
  bridge.RunOnUiThread([&] { never = WaitServingUi([] { return false; }, 20); });
  EXPECT_FALSE(never);
  InstallUiBridge(nullptr);
}

TEST(UiBridge, ShowMessageWithoutBridgeGoesToStderr) {
  InstallUiBridge(nullptr);
  testing::internal::CaptureStderr();
  // With no bridge installed, ShowMessage answers 0 and writes the text to stderr.
  EXPECT_EQ(ShowMessage(u"no window yet"), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no window yet"), std::string::npos);
}

}  // namespace
