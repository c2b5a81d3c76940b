#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/Qt/QtUiBridge.h"
#include "support/Waits.h"

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

TEST(QtUiBridge, WorkerSendRunsOnTheGuiThreadAndWaits) {
  QApplication& app = App();
  QtUiBridge bridge;
  std::atomic<bool> handledOnGui{false};
  UiTargetId target = bridge.RegisterTarget([&](uint32_t msg, uint64_t w, int64_t) -> int64_t {
    handledOnGui = QThread::currentThread() == app.thread();
    return msg + static_cast<int64_t>(w);
  });
  std::atomic<int64_t> result{-1};
  std::atomic<bool> posted{false};
  std::thread worker([&] {
    result = bridge.Send(target, WM_USER + 1, 41, 0);
    posted = bridge.Post(target, WM_USER + 2, 0, 0);
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  QTimer::singleShot(kHangBoundMs, &app, [] { QCoreApplication::quit(); });  // never hang the suite
  app.exec();
  worker.join();
  EXPECT_EQ(result, WM_USER + 1 + 41);
  EXPECT_TRUE(handledOnGui);
  EXPECT_TRUE(posted);
  // On the GUI thread itself a send is a direct call.
  EXPECT_EQ(bridge.Send(target, WM_USER, 1, 0), WM_USER + 1);
}

// A handler of the GUI thread that waits for a worker which needs the GUI thread (a sent message)
// keeps the event loop going: the worker ends, and the loop's timers keep firing meanwhile.
TEST(QtUiBridge, AWaitOnTheGuiThreadServesTheWorkerItWaitsFor) {
  QApplication& app = App();
  QtUiBridge bridge;
  InstallUiBridge(&bridge);
  UiTargetId target = bridge.RegisterTarget([](uint32_t msg, uint64_t, int64_t) -> int64_t { return msg; });
  std::atomic<bool> ended{false};
  std::atomic<int64_t> answered{0};
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(1);
  bool waited = false;
  int ticksWhileWaiting = 0;
  QTimer::singleShot(0, &app, [&] {
    std::thread worker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answered = bridge.Send(target, WM_USER + 3, 0, 0);
      ended = true;
    });
    const int before = ticks;
    waited = WaitServingUi([&] { return ended.load(); }, kHangBoundMs);
    ticksWhileWaiting = ticks - before;
    worker.join();
    QCoreApplication::quit();
  });
  QTimer::singleShot(kHangBoundMs, &app, [] { QCoreApplication::quit(); });
  app.exec();
  EXPECT_TRUE(waited);
  EXPECT_EQ(answered, WM_USER + 3);
  EXPECT_GT(ticksWhileWaiting, 0);
  InstallUiBridge(nullptr);
}

// The application is told to end (a quit signal, the window's end) while the GUI thread waits for
// a worker: every event loop is ended then and no new one runs, yet the worker may still need the
// GUI thread on its way out (a message box, a sent message). The wait goes on serving it.
TEST(QtUiBridge, AWaitGoesOnServingOnceTheApplicationIsEnding) {
  QApplication& app = App();
  QtUiBridge bridge;
  InstallUiBridge(&bridge);
  UiTargetId target = bridge.RegisterTarget([](uint32_t msg, uint64_t, int64_t) -> int64_t { return msg; });
  std::atomic<bool> exitCalled{false};
  std::atomic<bool> ended{false};
  std::atomic<int64_t> answered{0};
  bool waited = false;
  QTimer::singleShot(0, &app, [&] {
    std::thread worker([&] {
      while (!exitCalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      answered = bridge.Send(target, WM_USER + 4, 0, 0);
      ended = true;
    });
    QTimer::singleShot(0, &app, [&] {
      QCoreApplication::exit(0);
      exitCalled = true;
    });
    waited = WaitServingUi([&] { return ended.load(); }, kHangBoundMs);
    // A wait that gave up leaves the worker blocked in its send: only closing the bridge ends it.
    if (!ended.load()) bridge.Close();
    worker.join();
  });
  QTimer::singleShot(kHangBoundMs, &app, [] { QCoreApplication::quit(); });
  app.exec();
  EXPECT_TRUE(waited);
  EXPECT_EQ(answered, WM_USER + 4);
  InstallUiBridge(nullptr);
}

TEST(QtUiBridge, CloseReleasesASenderWhoseMessageNeverRuns) {
  App();
  QtUiBridge bridge;
  UiTargetId target = bridge.RegisterTarget([](uint32_t, uint64_t, int64_t) -> int64_t { return 9; });
  std::atomic<int64_t> result{-1};
  // No event loop runs, so the queued call cannot run: only Close can release the worker.
  std::thread worker([&] { result = bridge.Send(target, WM_USER, 0, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bridge.Close();
  worker.join();
  EXPECT_EQ(result, 0);
  QCoreApplication::processEvents();  // the stale call runs now and must do nothing
}

}  // namespace
