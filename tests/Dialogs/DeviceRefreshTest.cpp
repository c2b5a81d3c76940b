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

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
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

  fake_sysfs::FakeMachine machine{"sata"};
  const fs::path image = fs::temp_directory_path() / ("unearth-refresh-" + std::to_string(getpid()) + ".img");
  FoundFileStore store;
  RecordingQtBridge bridge;
  std::vector<std::u16string> started;
  bool startedDuringRefresh = false;
  CDevSelDlg* page = nullptr;  // not owned
};

TEST_F(DeviceRefresh, ADeviceEventWhileAnImageIsChosenNeitherRefusesNorDropsIt) {
  CQuorvexDlg window(RealMainWindowPages(store), nullptr, DeviceEventWatcher::Source::kFake);
  window.StartupTimer().stop();
  window.show();
  window.SelectRecoveryMode(7);
  page = qobject_cast<CDevSelDlg*>(window.DevicePage().Widget());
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

}  // namespace
