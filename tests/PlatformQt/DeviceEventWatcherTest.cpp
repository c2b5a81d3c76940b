// The GUI side of device events: counted datagrams and sysfs changes become refresh timer ids.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Qt/DeviceEventWatcher.h"
#include "support/Waits.h"

namespace {

// Returns the QApplication that already exists or makes one; argc and argv are static because Qt
// keeps referring to them for the application's lifetime.
QApplication& WatcherApp() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = QApplication::instance() ? static_cast<QApplication*>(QApplication::instance())
                                                      : new QApplication(argc, argv);
  return *app;
}

std::vector<std::byte> Bytes(std::string_view text) {
  const auto* b = reinterpret_cast<const std::byte*>(text.data());
  return {b, b + text.size()};
}

TEST(DeviceEventWatcher, FakeSourceSignalsOnlyCountedKernelEvents) {
  WatcherApp();
  DeviceEventWatcher watcher(DeviceEventWatcher::Source::kFake);
  EXPECT_EQ(watcher.ActiveSource(), DeviceEventWatcher::Source::kFake);
  QSignalSpy spy(&watcher, &DeviceEventWatcher::DeviceChanged);
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NULs, so every field reaches the byte vector.
  const auto loop = Bytes("change@/devices/virtual/block/loop3\0SUBSYSTEM=block\0DEVTYPE=disk\0DEVNAME=loop3\0"sv);
  const auto gone = Bytes("remove@/devices/x/block/sdc/sdc1\0SUBSYSTEM=block\0DEVTYPE=partition\0"sv);
  const auto mouse = Bytes("add@/devices/x/input/input9\0SUBSYSTEM=input\0"sv);
  // Of the four datagrams only the kernel-sent loop change and the partition removal count, giving
  // two signals in that order.
  watcher.FeedDatagram(loop, 0);
  watcher.FeedDatagram(loop, 812);  // not the kernel
  watcher.FeedDatagram(mouse, 0);
  watcher.FeedDatagram(gone, 0);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 1036);
  EXPECT_EQ(spy.at(1).at(0).toInt(), 1037);
}

TEST(DeviceEventWatcher, PollSourceReportsSysfsChanges) {
  WatcherApp();
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("unearth-watch-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "class" / "block" / "sda");
  std::ofstream(root / "class" / "block" / "sda" / "size") << "1000\n";
  DeviceEventWatcher watcher(DeviceEventWatcher::Source::kSysfsPoll, root.u16string());
  EXPECT_EQ(watcher.ActiveSource(), DeviceEventWatcher::Source::kSysfsPoll);
  QSignalSpy spy(&watcher, &DeviceEventWatcher::DeviceChanged);
  // The first poll only takes the picture of sda, so no signal follows.
  watcher.PollNow();
  EXPECT_EQ(spy.count(), 0);
  std::filesystem::create_directories(root / "class" / "block" / "sdb");
  std::ofstream(root / "class" / "block" / "sdb" / "size") << "2000\n";
  // The watcher's own 2 s timer sees it.
  ASSERT_TRUE(spy.wait(kHangBoundMs));
  // The new sdb shows up as an arrival.
  EXPECT_EQ(spy.at(0).at(0).toInt(), 1036);
  std::filesystem::remove_all(root / "class" / "block" / "sda");
  // PollNow reports the removed sda before returning, without waiting for the timer.
  watcher.PollNow();
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(1).at(0).toInt(), 1037);
  std::filesystem::remove_all(root);
}

TEST(DeviceEventWatcher, KernelSourceOpensItsSocketOrFallsBack) {
  WatcherApp();
  DeviceEventWatcher watcher;
  UeventSocket probe;
  // A separate probe socket tells whether the kernel source can open here, and so which source the
  // default watcher must have picked.
  const bool socketHere = probe.Open();
  EXPECT_EQ(watcher.ActiveSource(),
            socketHere ? DeviceEventWatcher::Source::kKernel : DeviceEventWatcher::Source::kSysfsPoll);
}

}  // namespace
