// The device list read again while the user chooses what to scan, in the main window with its
// real pages: the machine is a fake sysfs enumerated behind the real progress dialog, its changes
// come as uevents, and the disk image is typed into the real file dialog of the image tile. A loop
// device attached while that dialog is open refreshes the page once the dialog has closed, and the
// image chosen in it is scanned, neither refused as if a task ran nor dropped by the rebuilt
// panel; after the scan and Back, a refresh keeps the chosen image for the Scan button.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "CkCtrl/DevPanel.h"
#include "CkCtrl/DevWnd.h"
#include "CkCtrl/PanelTestSupport.h"
#include "DialogsTestSupport.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/MainWindowPages.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/QuorvexDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/ScannedDevice.h"
#include "ImageTilePick.h"
#include "support/FakeMachine.h"
#include "support/Shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

std::vector<std::byte> Uevent(std::string_view text) {
  const auto* b = reinterpret_cast<const std::byte*>(text.data());
  return {b, b + text.size()};
}

class DeviceRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    SetDeviceSources(machine.Sources());
    SetProgressDialogMaker(MakeSkinProgressDialog);
    ResetDevicePageHooks();
    // The scan itself is not what is tried here: the device it was started on is recorded.
    TheDevicePageHooks().startScan = [this](std::atomic<uint32_t>* state, bool) {
      started.push_back(ScannedDevice().devicePath);
      startedDuringRefresh = startedDuringRefresh || (page != nullptr && page->Refreshing());
      state->store(3);
    };
    std::error_code ignored;
    fs::remove(image, ignored);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 16 << 20);
    RebuildFileStore(store, nullptr, false);
  }
  void TearDown() override {
    ResetDevicePageHooks();
    SetProgressDialogMaker(nullptr);
    SetDeviceSources(DeviceSources{});
    WaitForDeviceEnumeration(kHangBoundMs);
    ClearFileStore(store);
    std::error_code ignored;
    fs::remove(image, ignored);
  }

  // The device page once its enumeration has ended and no dialog is open.
  static bool Settled(CDevSelDlg* page) {
    return QTest::qWaitFor([&] {
      return page->isVisible() && !page->Refreshing() && ActiveProgressJobStamp() == 0 &&
             QApplication::activeModalWidget() == nullptr && page->Panel()->Root().GroupCount() > 0;
    }, kHangBoundMs);
  }
  bool Listed(const CDevSelDlg& page, const std::string& node) const {
    for (const VolumeRecord& r : page.DeviceList())
      if (r.devicePath == machine.Dev(node)) return true;
    return false;
  }
  // A loop device with its backing file comes (the node made) or goes, and the kernel says so.
  void AttachLoop(CQuorvexDlg& window) {
    machine.AddDisk("loop5", "7:5", 65536, "devices/virtual", {}, {{"loop/backing_file", "/srv/card.img"}});
    machine.MakeDeviceNodes();
    window.DeviceEvents()->FeedDatagram(Uevent("add@/devices/virtual/block/loop5\0SUBSYSTEM=block\0DEVTYPE=disk\0"sv), 0);
  }

  // The main window on the device page of the English start (mode 7), which `page` then is.
  std::unique_ptr<CQuorvexDlg> OpenDevicePage(DeviceEventWatcher::Source source = DeviceEventWatcher::Source::kFake) {
    auto window = std::make_unique<CQuorvexDlg>(RealMainWindowPages(store), nullptr, source);
    window->StartupTimer().stop();
    window->show();
    window->SelectRecoveryMode(7);
    page = qobject_cast<CDevSelDlg*>(window->DevicePage().Widget());
    return window;
  }

  fake_sysfs::FakeMachine machine{"sata"};
  const fs::path image = fs::temp_directory_path() / ("unearth-refresh-" + std::to_string(getpid()) + ".img");
  FoundFileStore store;
  RecordingQtBridge bridge;
  std::vector<std::u16string> started;
  bool startedDuringRefresh = false;
  CDevSelDlg* page = nullptr;  // not owned
};

TEST_F(DeviceRefresh, ADeviceEventWhileAnImageIsChosenNeitherRefusesNorDropsIt) {
  const std::unique_ptr<CQuorvexDlg> opened = OpenDevicePage();
  CQuorvexDlg& window = *opened;
  ASSERT_TRUE(Settled(page));
  ASSERT_TRUE(bridge.shown.empty());

  // The file dialog of the image tile is open when the loop device comes: the refresh waits for
  // it, then runs behind its progress dialog while the start of the chosen image is on its way.
  bool deferred = false;
  WhenModalOpens([&](QWidget* dialog) {
    AttachLoop(window);
    // The name is typed once the refresh timer has run out under the open dialog.
    auto* poll = new QTimer(dialog);
    auto ticks = std::make_shared<int>(kHangBoundMs / 20);
    QObject::connect(poll, &QTimer::timeout, dialog, [&, dialog, poll, ticks] {
      deferred = window.IsRefreshDeferred();
      if (!deferred && --*ticks > 0) return;
      poll->stop();
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      if (name == nullptr) return void(dialog->close());
      name->setText(QString::fromStdString(image.string()));
      qobject_cast<QDialog*>(dialog)->accept();
    });
    poll->start(20);
  });
  CCtrlDev& root = page->Panel()->Root();
  uint32_t imageTile = 0;
  for (size_t g = 0; g < root.GroupCount(); ++g)
    for (size_t k = 0; k < root.Group(g)->TileCount(); ++k)
      if (root.Group(g)->Tile(k)->UserData() == kLocationImage) imageTile = root.Group(g)->Tile(k)->Id();
  ASSERT_NE(imageTile, 0u);
  root.SelectTile(imageTile);
  EXPECT_TRUE(deferred);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !started.empty() || !bridge.shown.empty(); }, kHangBoundMs));
  for (const std::u16string& text : bridge.shown) ADD_FAILURE() << Utf16ToUtf8(text);
  ASSERT_EQ(started, std::vector<std::u16string>{Utf8ToUtf16(image.string())});
  EXPECT_FALSE(startedDuringRefresh);  // not from inside the refresh's progress dialog
  EXPECT_TRUE(Listed(*page, "loop5"));  // the refresh did run
  EXPECT_TRUE(window.ResultsPage().Widget()->isVisible());

  // Back after the scan, with a refresh pending from a device that went meanwhile: the image is
  // still the one chosen, and Scan starts it again.
  fs::remove_all(machine.Root() / "sys" / "block" / "loop5");
  fs::remove_all(machine.Root() / "sys" / "class" / "block" / "loop5");
  window.DeviceEvents()->FeedDatagram(Uevent("remove@/devices/virtual/block/loop5\0SUBSYSTEM=block\0DEVTYPE=disk\0"sv), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->RefreshPending(); }, kHangBoundMs));
  window.BackToDevicePage();
  ASSERT_TRUE(Settled(page));
  EXPECT_FALSE(Listed(*page, "loop5"));
  qobject_cast<QAbstractButton*>(FindControl(page, 1001))->click();  // Scan
  for (const std::u16string& text : bridge.shown) ADD_FAILURE() << Utf16ToUtf8(text);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1], Utf8ToUtf16(image.string()));
  page = nullptr;
}

// The loop device is the machine's only disk, with a card image behind it. What `losetup -d` leaves:
// the node and its sysfs entry stay, without a backing file and of size 0; what attaching it to
// another file of the same size leaves: another backing file.
struct LoneLoop {
  fake_sysfs::FakeMachine machine;
  fs::path entry;
  LoneLoop() {
    machine.AddDisk("loop5", "7:5", 65536, "devices/virtual", {}, {{"loop/backing_file", "/srv/card.img"}});
    machine.MakeDeviceNodes();
    entry = machine.Root() / "sys" / "devices" / "virtual" / "block" / "loop5";
    SetDeviceSources(machine.Sources());
  }
  void Detach() {
    fs::remove(entry / "loop" / "backing_file");
    fake_sysfs::WriteText(entry / "size", "0\n");
    fs::resize_file(machine.Root() / "dev" / "loop5", 0);
  }
  void AttachOther() { fake_sysfs::WriteText(entry / "loop" / "backing_file", "/srv/other.img\n"); }
};

// The tile of the disk with that node, 0 when the panel shows none.
uint32_t DiskTile(CDevSelDlg& page, const std::u16string& node) {
  CCtrlBase* tile = page.Panel()->Root().FindTile(kDeviceKindDisk, node);
  return tile ? tile->Id() : 0;
}

// A loop device detached while the page shows it (the machine's only disk): at the kernel's change
// event the list is read again, and the device leaves it, although no disk at all is left.
TEST_F(DeviceRefresh, ADetachedLoopDeviceLeavesTheListAtItsEvent) {
  LoneLoop loop;
  int refreshes = 0;
  const auto list = TheDevicePageHooks().refreshDeviceList;
  TheDevicePageHooks().refreshDeviceList = [&](VolumeList& out, uint32_t filter, QWidget* parent) {
    ++refreshes;
    return list(out, filter, parent);
  };
  const std::unique_ptr<CQuorvexDlg> window = OpenDevicePage();
  ASSERT_TRUE(Settled(page));
  ASSERT_NE(DiskTile(*page, loop.machine.Dev("loop5")), 0u);

  loop.Detach();
  window->DeviceEvents()->FeedDatagram(Uevent("change@/devices/virtual/block/loop5\0SUBSYSTEM=block\0DEVTYPE=disk\0"sv), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return refreshes == 2; }, kHangBoundMs));
  ASSERT_TRUE(Settled(page));
  EXPECT_EQ(DiskTile(*page, loop.machine.Dev("loop5")), 0u);
  EXPECT_TRUE(page->DeviceList().empty());
  page = nullptr;
}

// The node of a listed loop device changes before the list is read again (no event came): the tile
// is refused, whether the node holds nothing now or another file's disk, the user is told, and the
// list read again shows what is there. A disk that is the one listed is scanned.
TEST_F(DeviceRefresh, ATileNeverScansAnotherDiskThanItShowed) {
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "attached to another file" : "detached");
    LoneLoop loop;
    const std::u16string node = loop.machine.Dev("loop5");
    const std::unique_ptr<CQuorvexDlg> window = OpenDevicePage();
    ASSERT_TRUE(Settled(page));
    ASSERT_NE(DiskTile(*page, node), 0u);
    page->Panel()->Root().SelectTile(DiskTile(*page, node));

    if (other) loop.AttachOther();
    else loop.Detach();
    bridge.shown.clear();
    started.clear();
    page->ScanDev(false);
    ASSERT_TRUE(Settled(page));
    EXPECT_TRUE(started.empty());
    ASSERT_FALSE(bridge.shown.empty());
    EXPECT_EQ(bridge.shown[0], FormatText(GetLangText(u"DevChangedSinceListed"), {FormatArg(node)}));
    EXPECT_EQ(DiskTile(*page, node) != 0, other);
    if (other) {
      // The list now shows the disk that is there: its tile scans it.
      page->Panel()->Root().SelectTile(DiskTile(*page, node));
      page->ScanDev(false);
      EXPECT_EQ(started, std::vector<std::u16string>{node});
    }
    page = nullptr;
  }
}

// The same with a real loop device and the kernel's own events (as root): listed when attached, its
// tile refused once it is detached (and gone from the list then read), and a loop device detached
// while the page shows it gone at the kernel's event.
TEST_F(DeviceRefresh, ARealLoopDeviceLeavesTheListWhenDetached) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  SetDeviceSources(DeviceSources{});
  const auto attach = [&] { return RunShellLine("losetup -f --show -r '" + image.string() + "' 2>/dev/null"); };
  // Whatever the test leaves attached to its image is detached at its end (only that: a node it let
  // go may belong to someone else by then), and the lists of this machine make way for an empty
  // one's, so no later test meets its disks.
  struct Detach {
    std::string image;
    ~Detach() {
      RunShellLine("losetup -n -O NAME -j '" + image + "' | xargs -r -n1 losetup -d");
      fake_sysfs::FakeMachine none;
      fake_sysfs::Enumerate(none);
    }
  } detach{image.string()};
  const std::string first = attach();
  if (first.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no free loop device";
  const std::unique_ptr<CQuorvexDlg> window = OpenDevicePage(DeviceEventWatcher::Source::kKernel);
  ASSERT_TRUE(Settled(page));
  const std::u16string firstNode = Utf8ToUtf16(first);
  ASSERT_NE(DiskTile(*page, firstNode), 0u);
  page->Panel()->Root().SelectTile(DiskTile(*page, firstNode));
  RunShellLine("losetup -d " + first);
  bridge.shown.clear();
  page->ScanDev(false);
  ASSERT_TRUE(Settled(page));
  EXPECT_TRUE(started.empty());
  ASSERT_FALSE(bridge.shown.empty());
  EXPECT_EQ(bridge.shown[0], FormatText(GetLangText(u"DevChangedSinceListed"), {FormatArg(firstNode)}));
  EXPECT_EQ(DiskTile(*page, firstNode), 0u);

  // Attached and detached while the page shows: the kernel's events bring it and take it away.
  const std::string second = attach();
  ASSERT_EQ(second.rfind("/dev/loop", 0), 0u);
  const std::u16string secondNode = Utf8ToUtf16(second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return DiskTile(*page, secondNode) != 0; }, kHangBoundMs));
  RunShellLine("losetup -d " + second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return DiskTile(*page, secondNode) == 0; }, kHangBoundMs));
  EXPECT_TRUE(started.empty());
  page = nullptr;
}

}  // namespace
