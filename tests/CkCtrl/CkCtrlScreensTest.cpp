// Screenshots of the device panel and the thumbnail grid under a real X server (xvfb-run),
// compared with the goldens in tests/CkCtrl/golden. Outside an X server the tests skip.
#include <gtest/gtest.h>

#include <QCursor>
#include <QMouseEvent>

#include "Base/ConfigStore.h"
#include "CkCtrl/DevWnd.h"
#include "DiskAccess/Devices.h"
#include "PanelTestSupport.h"
#include "PicListTestSupport.h"
#include "Skin/ScreenGoldens.h"

namespace {

// Sets up a state the goldens depend on: the skin app, the xcb platform, the pointer away from the
// windows, the Standard edition and recovery mode 0.
class CkCtrlScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    // Only the xcb platform draws the real window these goldens were taken from; any other
    // platform name skips the test.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    // The bottom-right corner of the primary screen lies outside windows placed at (20, 20), so no
    // tile starts in a hover state the test did not set.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    SetBaseCfgValue(u"Version", u"Standard");
    CurrentVolume.recoveryMode = 0;
  }
};

// Sends a buttonless move straight to the widget, with both its local and global point, so the
// hover state is handled at once without moving the real cursor.
void MoveTo(QWidget* w, QPoint at) {
  QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &move);
}

TEST_F(CkCtrlScreens, DevicePanelWithAHoveredTile) {
  VolumeList devices;
  VolumeRecord volume;
  volume.deviceKind = kDeviceKindMounted;
  volume.volumePath = u"/dev/sda1";
  volume.name = u"System (/ ext4)";
  volume.sectorCount = 209715200;
  volume.freeSectors = 83886080;
  devices.push_back(volume);
  volume.volumePath = u"/dev/sdb1";
  volume.name = u"Photos (/media/card exFat)";
  volume.sectorCount = 62521344;
  volume.freeSectors = 60000000;
  devices.push_back(volume);
  VolumeRecord region;
  region.deviceKind = kDeviceKindRegion;
  region.devicePath = u"/dev/sda";
  region.name = u"Lost partition";
  region.startSector = 209717248;
  region.sectorCount = 40960000;
  devices.push_back(region);
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = u"/dev/sda";
  disk.name = u"ATA Samsung SSD 870";
  disk.diskSectors = 976773168;
  devices.push_back(disk);

  CDevWnd panel;
  panel.resize(566, 480);
  panel.move(20, 20);
  BuildDevicePanel(panel.Root(), devices);
  panel.Root().SetTextByUserData(kLocationFolder, u"/home/ann/Pictures");
  // Group 2 is the disks group, so the golden shows the disk tile selected beside a hovered volume
  // tile.
  panel.Root().SelectTile(panel.Root().Group(2)->Tile(0)->Id());
  panel.show();
  // Tile rectangles and the mouse handling need the shown window, so the test stops here if it is
  // never exposed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  MoveTo(&panel, panel.Root().Group(0)->Tile(1)->Rect().ToQRect().center());
  // Mouse state 1 is the hover state; checking it first keeps a failed hover from showing up only
  // as an image mismatch.
  ASSERT_EQ(panel.Root().Group(0)->Tile(1)->MouseState(), 1u);
  ExpectScreenIn(&panel, QStringLiteral("device-panel"), QStringLiteral("CkCtrl"));
}

TEST_F(CkCtrlScreens, ThumbnailGrid) {
  PicListFixture f;
  TestVolume t;
  const uint32_t photos = t.Folder(kRootFolderId, u"Photos");
  for (const char16_t* name : {u"a.jpg", u"b.jpg", u"c.jpg"}) AddTypedFile(t, photos, name, 46, 5000);
  const uint32_t beach = AddTypedFile(t, kRootFolderId, u"Beach at sunset.jpg", 46, 80000);
  const uint32_t hills = AddTypedFile(t, kRootFolderId, u"Hills.jpg", 46, 90000);
  const uint32_t tall = AddTypedFile(t, kRootFolderId, u"Portrait with a very long name.jpg", 46, 70000);
  const uint32_t letter = AddTypedFile(t, kRootFolderId, u"Letter.doc", 36, 30000);
  AddTypedFile(t, kRootFolderId, u"Song.mp3", 96, 0);
  const uint32_t volume = f.Append(t);
  f.MakeReady(volume, beach, QColor(230, 120, 40));
  // The explicit sizes give one wide and one tall thumbnail, so the grid shows how both shapes fit
  // their cells.
  f.MakeReady(volume, hills, QColor(60, 150, 70), QSize(118, 80));
  f.MakeReady(volume, tall, QColor(60, 90, 200), QSize(70, 118));
  f.MakeTextReady(volume, letter, u"Dear Ann, the pictures of the trip are on the card. Love, Tom");
  SetCheckStateAndPropagate(f.store, 0, volume, photos);
  SetCheckStateAndPropagate(f.store, 0, volume, hills);
  {
    // The lock is held only for the direct change and released at the end of the block, before the
    // list reads the store.
    StoreWriteLock lock(f.store.StoreLock);
    // Photos is first checked with propagation, then forced to partial, so the grid draws a third
    // check state.
    SetRecordCheckState(*ResolveNode(f.store, volume, photos), kCheckPartial);
  }
  CPicListCtrl& list = f.ShowList(volume, kRootFolderId, QSize(530, 340));
  list.move(20, 20);
  list.selectionModel()->select(list.model()->index(2, 0), QItemSelectionModel::Select);
  ExpectScreenIn(&list, QStringLiteral("thumbnail-grid"), QStringLiteral("CkCtrl"));
}

}  // namespace
