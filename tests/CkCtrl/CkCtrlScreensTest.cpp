// Screenshots of the device panel and the thumbnail grid under a real X server (xvfb-run),
// compared with the goldens in tests/CkCtrl/golden. Outside an X server the tests skip.
#include <gtest/gtest.h>

#include <QCursor>
#include <QMouseEvent>

#include "Base/ConfigStore.h"
#include "CkCtrl/DevWnd.h"
#include "DiskAccess/Devices.h"
#include "PanelTestSupport.h"
#include "Skin/ScreenGoldens.h"

namespace {

class CkCtrlScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    SetBaseCfgValue(u"Version", u"Standard");
    CurrentVolume.recoveryMode = 0;
  }
};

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
  panel.Root().SelectTile(panel.Root().Group(2)->Tile(0)->Id());
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  MoveTo(&panel, panel.Root().Group(0)->Tile(1)->Rect().ToQRect().center());
  ASSERT_EQ(panel.Root().Group(0)->Tile(1)->MouseState(), 1u);
  ExpectMatchesGoldenIn(GrabScreen(&panel), QStringLiteral("device-panel"), QStringLiteral("CkCtrl"));
}

}  // namespace
