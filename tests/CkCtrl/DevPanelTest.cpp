// The device panel in a real window (offscreen): layout, header toggling, the tile mouse states,
// start requests, the scan-location picks and the records they make, matching tiles to records,
// and image files (sizes, FIFOs, devices).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/TextConvert.h"
#include "CkCtrl/DevWnd.h"
#include "DiskAccess/Devices.h"
#include "PanelTestSupport.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

VolumeRecord Mounted(const char16_t* node, const char16_t* mountPoint, const char16_t* name) {
  VolumeRecord r;
  r.deviceKind = kDeviceKindMounted;
  r.volumePath = node;
  r.mountPoint = mountPoint;
  r.name = name;
  r.sectorCount = 2048000;
  r.freeSectors = 1024000;
  return r;
}

VolumeRecord Partition(uint32_t kind, const char16_t* disk, uint64_t start) {
  VolumeRecord r;
  r.deviceKind = kind;
  r.devicePath = disk;
  r.startSector = start;
  r.sectorCount = 409600;
  r.name = kind == kDeviceKindRegion ? u"Lost" : u"Partition";
  return r;
}

VolumeRecord Disk(const char16_t* path, uint32_t number) {
  VolumeRecord r;
  r.deviceKind = kDeviceKindDisk;
  r.devicePath = path;
  r.diskNumber = number;
  r.diskSectors = 62521344;
  r.name = u"SanDisk Ultra";
  return r;
}

VolumeList Devices(std::initializer_list<VolumeRecord> records) {
  VolumeList list;
  for (const auto& r : records) list.push_back(r);
  return list;
}

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/unearth-panel-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

class DevPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    SetBaseCfgValue(u"Version", u"Standard");
    CurrentVolume.recoveryMode = 0;
  }
  void TearDown() override { SetDeviceSources(DeviceSources{}); }

  // A shown panel of the given size holding the devices.
  std::unique_ptr<CDevWnd> Panel(const VolumeList& devices, int width = 566, int height = 700) {
    auto wnd = std::make_unique<CDevWnd>();
    wnd->resize(width, height);
    BuildDevicePanel(wnd->Root(), devices);
    wnd->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(wnd.get(), kHangBoundMs));
    return wnd;
  }

  static QPoint Centre(const CCtrlBase* element) { return element->Rect().ToQRect().center(); }

  static void Click(CDevWnd& wnd, QPoint at) {
    QTest::mouseMove(&wnd, at);
    QTest::mousePress(&wnd, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(&wnd, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
  }

  static CCtrlBase* LocationTile(CCtrlDev& root, uint32_t kind) {
    CCtrlGroup* group = root.Group(3);
    for (size_t k = 0; k < group->TileCount(); ++k)
      if (group->Tile(k)->UserData() == kind) return group->Tile(k);
    return nullptr;
  }

  RecordingQtBridge bridge;
};

TEST_F(DevPanel, GroupsTilesAndLayoutAt566Pixels) {
  auto wnd = Panel(Devices({Mounted(u"/dev/sda1", u"/", u"System"), Mounted(u"/dev/sda2", u"/home", u"Home"),
                            Mounted(u"/dev/sdb1", u"/media/stick", u"Stick"), Partition(kDeviceKindRegion, u"/dev/sda", 2048),
                            Disk(u"/dev/sda", 0)}));
  CCtrlDev& root = wnd->Root();
  ASSERT_EQ(root.GroupCount(), 4u);
  const uint32_t kinds[] = {kGroupMounted, kGroupOtherPartitions, kGroupDisks, kGroupLocations};
  for (size_t g = 0; g < 4; ++g) EXPECT_EQ(root.Group(g)->UserData(), kinds[g]);

  // Groups get 560 px: two tiles a row. Three volumes take two rows, the five locations three.
  EXPECT_EQ(root.Group(0)->GetSize(), QSize(560, 30 + 2 * 60));
  EXPECT_EQ(root.Group(1)->GetSize(), QSize(560, 90));
  EXPECT_EQ(root.Group(3)->GetSize(), QSize(560, 210));
  EXPECT_EQ(root.Group(0)->Rect(), (CtrlRect{3, 3, 563, 153}));
  EXPECT_EQ(root.Group(1)->Rect().top, 153);
  EXPECT_EQ(root.Group(0)->Tile(0)->Rect(), (CtrlRect{21, 33, 274, 93}));
  EXPECT_EQ(root.Group(0)->Tile(1)->Rect(), (CtrlRect{274, 33, 527, 93}));
  EXPECT_EQ(root.Group(0)->Tile(2)->Rect(), (CtrlRect{21, 93, 274, 153}));

  // Tile texts tie tiles to records; the locations come in their order.
  EXPECT_EQ(root.Group(0)->Tile(0)->Text(), u"/dev/sda1");
  EXPECT_EQ(root.Group(1)->Tile(0)->Text(), u"/dev/sda<2048");
  EXPECT_EQ(root.Group(2)->Tile(0)->Text(), u"/dev/sda");
  std::vector<uint32_t> order;
  for (size_t k = 0; k < root.Group(3)->TileCount(); ++k) order.push_back(root.Group(3)->Tile(k)->UserData());
  EXPECT_EQ(order, (std::vector<uint32_t>{10, 9, 7, 6, 8}));

  // The disk tile names the disk by its number.
  auto* disk = static_cast<CCtrlDiskInfo*>(root.Group(2)->Tile(0));
  EXPECT_NE(disk->DetailText().find(GetLangText(u"Disk") + u" 0 "), std::u16string::npos);

  // Narrow hosts are not laid out; a very narrow group still holds one tile a row.
  wnd->resize(399, 700);
  QCoreApplication::processEvents();
  EXPECT_EQ(root.Rect().right, 566);
  CCtrlGroup* group = root.Group(3);
  group->CalcSize(100, 0);
  EXPECT_EQ(group->GetSize().height(), 30 + 5 * 60);
}

TEST_F(DevPanel, LocationTilesFollowTheEditionAndTheScanKind) {
  CurrentVolume.recoveryMode = 3;
  CCtrlDev root;
  BuildDevicePanel(root, VolumeList());
  std::vector<uint32_t> order;
  for (size_t k = 0; k < root.Group(3)->TileCount(); ++k) order.push_back(root.Group(3)->Tile(k)->UserData());
  EXPECT_EQ(order, (std::vector<uint32_t>{9, 6, 8}));

  SetBaseCfgValue(u"Version", u"DiskClone");
  BuildDevicePanel(root, VolumeList());
  EXPECT_EQ(root.GroupCount(), 3u);
  SetBaseCfgValue(u"Version", u"Standard");
}

TEST_F(DevPanel, HeaderClickCollapsesAndMovesLaterGroups) {
  auto wnd = Panel(Devices({Mounted(u"/dev/sda1", u"/", u"System"), Mounted(u"/dev/sda2", u"/home", u"Home"),
                            Disk(u"/dev/sda", 0)}));
  CCtrlDev& root = wnd->Root();
  // The empty group of other partitions takes no room and no input.
  EXPECT_EQ(root.Group(1)->GetSize().height(), 0);
  const int disksTop = root.Group(2)->Rect().top;
  Click(*wnd, Centre(root.Group(0)->Header()));
  EXPECT_FALSE(root.Group(0)->Header()->IsExpanded());
  EXPECT_EQ(root.Group(0)->GetSize().height(), 30);
  EXPECT_EQ(root.Group(2)->Rect().top, disksTop - 60);
  // Tiles of a collapsed group take no input.
  Click(*wnd, Centre(root.Group(0)->Tile(0)));
  EXPECT_EQ(root.SelectedId(), 0u);
  Click(*wnd, Centre(root.Group(0)->Header()));
  EXPECT_TRUE(root.Group(0)->Header()->IsExpanded());
  EXPECT_EQ(root.Group(2)->Rect().top, disksTop);
}

TEST_F(DevPanel, PressReleasedOutsideSelectsNothingAndAClickSelectsOnlyOne) {
  auto wnd = Panel(Devices({Mounted(u"/dev/sda1", u"/", u"System"), Mounted(u"/dev/sda2", u"/home", u"Home")}));
  CCtrlDev& root = wnd->Root();
  CCtrlBase* first = root.Group(0)->Tile(0);
  CCtrlBase* second = root.Group(0)->Tile(1);
  QTest::mouseMove(wnd.get(), Centre(first));
  EXPECT_EQ(first->MouseState(), 1u);
  QTest::mousePress(wnd.get(), Qt::LeftButton, Qt::NoModifier, Centre(first));
  EXPECT_EQ(first->MouseState(), 2u);
  QTest::mouseRelease(wnd.get(), Qt::LeftButton, Qt::NoModifier, QPoint(540, 600));
  QCoreApplication::processEvents();
  EXPECT_FALSE(first->IsSelected());
  EXPECT_EQ(root.SelectedId(), 0u);

  Click(*wnd, Centre(first));
  Click(*wnd, Centre(second));
  EXPECT_EQ(root.SelectedId(), second->Id());
  EXPECT_FALSE(first->IsSelected());
  EXPECT_TRUE(second->IsSelected());
  VolumeRecord chosen;
  EXPECT_EQ(root.GetScanSelection(chosen), 1u);
  EXPECT_EQ(chosen.volumePath, u"/dev/sda2");
}

TEST_F(DevPanel, StartRequestsAndLocationPicks) {
  TempDir folder;
  struct stat st {};
  ASSERT_EQ(stat(folder.path.c_str(), &st), 0);
  // A mount table naming the temporary folder's file system as mounted at /srv/data.
  const fs::path mountInfo = folder.path / "mountinfo";
  std::ofstream(mountInfo) << "30 1 " << major(st.st_dev) << ":" << minor(st.st_dev)
                           << " / /srv/data rw,relatime shared:1 - ext4 /dev/sdb1 rw\n";
  DeviceSources sources;
  sources.mountInfoPath = Utf8ToUtf16(mountInfo.string());
  SetDeviceSources(sources);

  auto wnd = Panel(Devices({Mounted(u"/dev/sda1", u"/", u"System"), Mounted(u"/dev/sdb1", u"/srv/data", u"Data"),
                            Disk(u"/dev/sda", 0)}));
  CCtrlDev& root = wnd->Root();
  QSignalSpy starts(wnd.get(), &CDevWnd::DevPanelStart);
  QSignalSpy scans(wnd.get(), &CDevWnd::ScanDevRequested);

  // A double click on the disk (its first click, then the second) asks for a start with
  // confirmation, after the click was handled.
  CCtrlBase* disk = root.Group(2)->Tile(0);
  Click(*wnd, Centre(disk));
  QTest::mouseDClick(wnd.get(), Qt::LeftButton, Qt::NoModifier, Centre(disk));
  ASSERT_TRUE(QTest::qWaitFor([&] { return scans.count() == 1; }, kHangBoundMs)) << scans.count();
  EXPECT_EQ(starts.at(0).at(0).toUInt(), kStartWithConfirmation);
  EXPECT_EQ(scans.at(0).at(0).toInt(), 1);
  EXPECT_EQ(root.SelectedId(), disk->Id());

  // The recycle bin resolves to the volume of "/" and starts nothing.
  Click(*wnd, Centre(LocationTile(root, kLocationRecycleBin)));
  QCoreApplication::processEvents();
  EXPECT_EQ(scans.count(), 1);
  EXPECT_EQ(LocationTile(root, kLocationRecycleBin)->Text(), u"AllRecycleBin");
  VolumeRecord chosen;
  ASSERT_EQ(root.GetScanSelection(chosen), 1u);
  EXPECT_EQ(chosen.deviceKind, kDeviceKindRecycleBin);
  EXPECT_EQ(chosen.volumePath, u"/dev/sda1");
  EXPECT_EQ(chosen.recoveryMode, 8u);

  // A folder on the mounted volume starts at once; a second folder replaces the first.
  const fs::path first = folder.path / "Photos", second = folder.path / "a<b";
  fs::create_directory(first);
  fs::create_directory(second);
  std::u16string next = Utf8ToUtf16(first.string());
  root.browseForFolder = [&](const std::u16string&) { return next; };
  CCtrlBase* folderTile = LocationTile(root, kLocationFolder);
  Click(*wnd, Centre(folderTile));
  ASSERT_TRUE(QTest::qWaitFor([&] { return scans.count() == 2; }, kHangBoundMs)) << scans.count();
  EXPECT_EQ(starts.at(1).at(0).toUInt(), kStartLocationChosen);
  EXPECT_EQ(scans.at(1).at(0).toInt(), 0);
  EXPECT_EQ(static_cast<CCtrlBtnInfo*>(folderTile)->DetailText(), u"Photos");

  next = Utf8ToUtf16(second.string());
  Click(*wnd, Centre(folderTile));
  ASSERT_TRUE(QTest::qWaitFor([&] { return scans.count() == 3; }, kHangBoundMs)) << scans.count();
  EXPECT_EQ(static_cast<CCtrlBtnInfo*>(folderTile)->DetailText(), u"a<b");
  size_t folders = 0;
  for (const auto& r : root.Records()) folders += r.deviceKind == kDeviceKindFolder;
  EXPECT_EQ(folders, 1u);
  ASSERT_EQ(root.GetScanSelection(chosen), 1u);
  EXPECT_EQ(chosen.deviceKind, kDeviceKindFolder);
  EXPECT_EQ(chosen.locationPath, next);
  EXPECT_EQ(chosen.volumePath, u"/dev/sdb1");

  // A folder on a file system without a volume record, and a cancelled dialog, change nothing.
  next = u"/proc";
  bridge.shown.clear();
  Click(*wnd, Centre(folderTile));
  EXPECT_TRUE(bridge.ShownText(u"SelInvalidScanDir"));
  next.clear();
  Click(*wnd, Centre(folderTile));
  QCoreApplication::processEvents();
  EXPECT_EQ(scans.count(), 3);
  EXPECT_EQ(folderTile->Text(), Utf8ToUtf16(second.string()));
}

// Devices coming and going between the two clicks of a double click lay the tiles out again: the
// double click then lands on another tile, and acts only when its first click hit that tile too.
// The scan locations keep their place at the panel's foot meanwhile.
TEST_F(DevPanel, ADoubleClickAcrossARelayoutDoesNothing) {
  auto wnd = Panel(Devices({Mounted(u"/dev/sda1", u"/", u"System"), Disk(u"/dev/sda", 0)}));
  CCtrlDev& root = wnd->Root();
  QSignalSpy starts(wnd.get(), &CDevWnd::DevPanelStart);
  std::vector<CtrlRect> places;
  for (size_t k = 0; k < root.Group(3)->TileCount(); ++k) places.push_back(root.Group(3)->Tile(k)->Rect());
  EXPECT_EQ(places.back().bottom, 700 - kPanelMargin) << "at the foot of the panel";

  const CtrlRect disk = root.Group(2)->Tile(0)->Rect();
  const QPoint at(disk.left + 50, disk.top + 10);
  Click(*wnd, at);
  QCoreApplication::processEvents();
  ASSERT_EQ(root.SelectedId(), root.Group(2)->Tile(0)->Id());
  // Three volumes more: the disk moves down, a volume comes under the pointer.
  root.RebuildKeepingChoice(Devices({Mounted(u"/dev/sda1", u"/", u"System"), Mounted(u"/dev/sda2", u"/home", u"Home"),
                                     Mounted(u"/dev/sdb1", u"/media/a", u"A"), Mounted(u"/dev/sdc1", u"/media/b", u"B"),
                                     Disk(u"/dev/sda", 0)}));
  wnd->Layout();
  ASSERT_TRUE(root.Group(0)->Tile(2)->Rect().Contains(at.x(), at.y()));
  for (size_t k = 0; k < places.size(); ++k) EXPECT_EQ(root.Group(3)->Tile(k)->Rect(), places[k]);
  // The second click of the double click, as the window system delivers it.
  auto send = [&](QEvent::Type type) {
    const bool held = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
    QMouseEvent event(type, QPointF(at), wnd->mapToGlobal(QPointF(at)), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      held ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(wnd.get(), &event);
  };
  send(QEvent::MouseMove);
  send(QEvent::MouseButtonPress);
  send(QEvent::MouseButtonDblClick);
  send(QEvent::MouseButtonRelease);
  QCoreApplication::processEvents();
  EXPECT_EQ(starts.count(), 0);
  // The same pair of clicks on one tile starts it.
  send(QEvent::MouseMove);
  send(QEvent::MouseButtonPress);
  send(QEvent::MouseButtonRelease);
  send(QEvent::MouseButtonPress);
  send(QEvent::MouseButtonDblClick);
  send(QEvent::MouseButtonRelease);
  EXPECT_TRUE(QTest::qWaitFor([&] { return starts.count() == 1; }, kHangBoundMs));
  EXPECT_EQ(root.SelectedId(), root.Group(0)->Tile(2)->Id());
}

// Without volumes the volumes group says why; other empty groups take no room.
TEST_F(DevPanel, AnEmptyVolumesGroupSaysWhy) {
  auto wnd = Panel(VolumeList());
  CCtrlDev& root = wnd->Root();
  EXPECT_EQ(root.Group(0)->GetSize().height(), 0);
  root.SetEmptyVolumesNote(u"No volume");
  root.RebuildKeepingChoice(VolumeList());
  wnd->Layout();
  EXPECT_EQ(root.Group(0)->emptyNote, u"No volume");
  EXPECT_EQ(root.Group(0)->GetSize().height(), 30 + kEmptyNoteHeight);
  EXPECT_EQ(root.Group(1)->GetSize().height(), 0);
  EXPECT_EQ(root.Group(2)->GetSize().height(), 0);
}

TEST_F(DevPanel, ScanSelectionRefusals) {
  CCtrlDev root;
  BuildDevicePanel(root, Devices({Disk(u"/dev/sda", 0)}));
  // Every dialog is cancelled: the tiles stay without a location.
  root.browseForFolder = [](const std::u16string&) { return std::u16string(); };
  root.browseForImage = [] { return std::u16string(); };
  VolumeRecord chosen;
  struct Case {
    uint32_t selectKind;  // 0: nothing selected
    const char16_t* key;
  } cases[] = {{0, u"PleaseSelScanDev"}, {kLocationFolder, u"PleaseSelScanDir"}, {kLocationImage, u"PleaseSelImg"},
               {kLocationScanSave, u"PleaseSelSchedule"}};
  for (const Case& c : cases) {
    bridge.shown.clear();
    if (c.selectKind) root.SelectTile(LocationTile(root, c.selectKind)->Id());
    EXPECT_EQ(root.GetScanSelection(chosen), 0u);
    ASSERT_EQ(bridge.shown.size(), 1u) << c.selectKind;
    EXPECT_EQ(bridge.shown[0], GetLangText(c.key));
  }
  // A date text that no saved scan has.
  ASSERT_TRUE(root.SetTextByUserData(kLocationScanSave, u"2026-12-13 02:00:00"));
  bridge.shown.clear();
  EXPECT_EQ(root.GetScanSelection(chosen), 0u);
  EXPECT_EQ(bridge.shown, (std::vector<std::u16string>{GetLangText(u"LoadScanSaveFailed"), GetLangText(u"PleaseSelScanDev")}));

  // A disk that vanished since the panel was built.
  root.SelectTile(root.Group(2)->Tile(0)->Id());
  root.Records().clear();
  bridge.shown.clear();
  EXPECT_EQ(root.GetScanSelection(chosen), 0u);
  EXPECT_TRUE(bridge.ShownText(u"PleaseSelScanDev"));
}

TEST_F(DevPanel, MatchPanelRecordByKindAndKey) {
  CCtrlDev root;
  VolumeRecord folder;
  folder.deviceKind = kDeviceKindFolder;
  folder.locationPath = u"/data/a<b";
  VolumeRecord image;
  image.deviceKind = kDeviceKindImageFile;
  image.devicePath = u"/data/disk>1.img";
  BuildDevicePanel(root, Devices({Mounted(u"/dev/sda1", u"/", u"System"), Partition(kDeviceKindRegion, u"/dev/sda", 2048),
                                  Partition(kDeviceKindPartition, u"/dev/sda", 2048), Partition(kDeviceKindPartition, u"/dev/sda", 4096),
                                  Disk(u"/dev/sda", 0), folder, image}));
  struct Case {
    uint32_t kind;
    const char16_t* text;
    bool found;
    uint32_t kindFound;
    uint64_t start;
  } cases[] = {
      {kDeviceKindRegion, u"/dev/sda<2048", true, kDeviceKindRegion, 2048},
      {kDeviceKindRegion, u"/dev/sda>2048", true, kDeviceKindPartition, 2048},
      {kDeviceKindPartition, u"/dev/sda>4096", true, kDeviceKindPartition, 4096},
      {kDeviceKindPartition, u"/dev/sda>8192", false, 0, 0},
      {kDeviceKindMounted, u"/dev/sda1", true, kDeviceKindMounted, 0},
      {kDeviceKindMounted, u"/dev/sda1<2048", false, 0, 0},
      {kDeviceKindDisk, u"/dev/sda", true, kDeviceKindDisk, 0},
      {kDeviceKindDisk, u"/dev/SDA", false, 0, 0},
      // Folder and image names keep '<' and '>': they are never split into a partition.
      {kDeviceKindFolder, u"/data/a<b", true, kDeviceKindFolder, 0},
      {kDeviceKindImageFile, u"/data/disk>1.img", true, kDeviceKindImageFile, 0},
      {kDeviceKindRecycleBin, u"AllRecycleBin", false, 0, 0},
      {5, u"/dev/sda", false, 0, 0},
  };
  for (const Case& c : cases) {
    VolumeRecord out;
    EXPECT_EQ(root.MatchPanelRecord(c.kind, c.text, out), c.found ? 1u : 0u) << Utf16ToUtf8(c.text);
    if (!c.found) continue;
    EXPECT_EQ(out.deviceKind, c.kindFound) << Utf16ToUtf8(c.text);
    EXPECT_EQ(out.startSector, c.start) << Utf16ToUtf8(c.text);
  }
}

TEST_F(DevPanel, ImageFiles) {
  TempDir dir;
  auto sized = [&](const char* name, off_t bytes) {
    const fs::path p = dir.path / name;
    std::ofstream(p).close();
    EXPECT_EQ(truncate(p.c_str(), bytes), 0);
    return Utf8ToUtf16(p.string());
  };
  VolumeRecord out;
  bridge.shown.clear();
  EXPECT_EQ(OpenImageRecord(sized("small.img", 8388607), out), 0u);
  EXPECT_TRUE(bridge.ShownText(u"ImgTooSmall"));

  const std::u16string big = sized("card.img", 8388608);
  ASSERT_EQ(OpenImageRecord(big, out), 1u);
  EXPECT_EQ(out.deviceKind, kDeviceKindImageFile);
  EXPECT_EQ(out.sectorCount, 16384u);
  EXPECT_EQ(out.diskSectors, 16384u);
  EXPECT_EQ(out.name, u"card.img");
  EXPECT_EQ(out.devicePath, big);
  EXPECT_EQ(out.locationPath, big);
  EXPECT_EQ(out.diskNumber, kImageParentDisk);
  EXPECT_EQ(out.removable, 1u);

  // Not regular files: refused at once, never read (a FIFO without a writer would block), with
  // the engine's words for what they are. A file that cannot be opened is named with the
  // system's reason.
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::u16string folder = Utf8ToUtf16(dir.path.string()), pipe = Utf8ToUtf16(fifo.string());
  const std::u16string empty = sized("empty.img", 0), missing = Utf8ToUtf16((dir.path / "missing.img").string());
  const std::pair<std::u16string, std::u16string> refusals[] = {
      {pipe, ScanSourceRefusalText(pipe, ENODEV)},
      {u"/dev/zero", ScanSourceRefusalText(u"/dev/zero", ENODEV)},
      {folder, ScanSourceRefusalText(folder, EISDIR)},
      {empty, ScanSourceRefusalText(empty, ENODATA)},
      {missing, FormatText(GetLangText(u"ScanSourceOpenFailed"), {FormatArg(missing), FormatArg(u"No such file or directory")})},
  };
  for (const auto& [path, text] : refusals) {
    bridge.shown.clear();
    EXPECT_EQ(OpenImageRecord(path, out), 0u) << Utf16ToUtf8(path);
    EXPECT_EQ(bridge.shown, std::vector<std::u16string>{text}) << Utf16ToUtf8(path);
  }

  // The image pick stores the record and starts the scan at once.
  CCtrlDev root;
  BuildDevicePanel(root, VolumeList());
  root.browseForImage = [&] { return big; };
  root.SelectTile(LocationTile(root, kLocationImage)->Id());
  EXPECT_EQ(LocationTile(root, kLocationImage)->Text(), big);
  ASSERT_EQ(root.GetScanSelection(out), 1u);
  EXPECT_EQ(out.name, u"card.img");
}

// A device list read again (a device came or went) keeps the selected tile while the same device
// is listed, the picked image always, a location of a volume while that volume is listed, and the
// collapsed groups.
TEST_F(DevPanel, ARebuildKeepsWhatTheUserChoseWhileItStillStands) {
  const VolumeRecord system = Mounted(u"/dev/sda1", u"/", u"System");
  const VolumeRecord sda = Disk(u"/dev/sda", 0), sdb = Disk(u"/dev/sdb", 1);
  VolumeRecord otherSdb = sdb;  // another card in the same reader
  otherSdb.diskSectors = 15523840;
  struct Case {
    const char* name;
    uint32_t kind;
    const char16_t* text;
    VolumeList after;
    bool kept;
  } cases[] = {
      {"disk still there", kDeviceKindDisk, u"/dev/sdb", Devices({system, sda, sdb}), true},
      {"another disk beside it", kDeviceKindDisk, u"/dev/sdb", Devices({system, sda, Disk(u"/dev/sdc", 2), sdb}), true},
      {"disk gone", kDeviceKindDisk, u"/dev/sdb", Devices({system, sda}), false},
      {"other disk on its node", kDeviceKindDisk, u"/dev/sdb", Devices({system, sda, otherSdb}), false},
      {"volume still there", kDeviceKindMounted, u"/dev/sda1", Devices({sda, system}), true},
      {"volume gone", kDeviceKindMounted, u"/dev/sda1", Devices({sda, sdb}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCtrlDev root;
    BuildDevicePanel(root, Devices({system, sda, sdb}));
    root.SelectTile(root.FindTile(c.kind, c.text)->Id());
    root.RebuildKeepingChoice(c.after);
    CCtrlBase* tile = root.FindTile(c.kind, c.text);
    EXPECT_EQ(root.SelectedId() != 0, c.kept);
    if (!c.kept) continue;
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(root.SelectedId(), tile->Id());
    EXPECT_TRUE(tile->IsSelected());
    VolumeRecord out;
    bridge.shown.clear();
    ASSERT_EQ(root.GetScanSelection(out), 1u);
    EXPECT_EQ(out.devicePath + out.volumePath, std::u16string(c.text));
  }

  // The picks: the recycle bin (through the volume of "/") and an image, the disks collapsed.
  TempDir dir;
  const fs::path imagePath = dir.path / "card.img";
  std::ofstream(imagePath).close();
  fs::resize_file(imagePath, 8388608);
  const std::u16string image = Utf8ToUtf16(imagePath.string());
  CCtrlDev root;
  BuildDevicePanel(root, Devices({system, sda}));
  root.browseForImage = [&] { return image; };
  root.SelectTile(LocationTile(root, kLocationRecycleBin)->Id());
  root.SelectTile(LocationTile(root, kLocationImage)->Id());
  root.Group(2)->Header()->SetExpanded(0);
  root.RebuildKeepingChoice(Devices({system, sda, sdb}));
  EXPECT_EQ(LocationTile(root, kLocationRecycleBin)->Text(), u"AllRecycleBin");
  EXPECT_EQ(LocationTile(root, kLocationImage)->Text(), image);
  EXPECT_EQ(root.SelectedId(), LocationTile(root, kLocationImage)->Id());
  EXPECT_FALSE(root.Group(2)->Header()->IsExpanded());
  EXPECT_TRUE(root.Group(0)->Header()->IsExpanded());
  VolumeRecord out;
  ASSERT_EQ(root.GetScanSelection(out), 1u);
  EXPECT_EQ(out.devicePath, image);
  // The volume of the recycle bin goes: its pick goes with it, the image stays.
  root.RebuildKeepingChoice(Devices({sda, sdb}));
  EXPECT_EQ(LocationTile(root, kLocationRecycleBin)->Text(), u"");
  EXPECT_EQ(root.MatchPanelRecord(kDeviceKindRecycleBin, u"AllRecycleBin", out), 0u);
  EXPECT_EQ(LocationTile(root, kLocationImage)->Text(), image);
  ASSERT_EQ(root.GetScanSelection(out), 1u);
  EXPECT_EQ(out.devicePath, image);
}

TEST_F(DevPanel, RecycleBinWithoutTheSystemVolumeTakesTheFirstMountedVolume) {
  std::vector<VolumeRecord> records = {Disk(u"/dev/sda", 0), Mounted(u"/dev/sdb1", u"/srv", u"Srv"),
                                       Mounted(u"/dev/sdc1", u"/home", u"Home")};
  VolumeRecord out;
  ASSERT_EQ(ResolveScanFolder(records, u"allrecyclebin", out, DiskRefusal::kNone), 1u);
  EXPECT_EQ(out.volumePath, u"/dev/sdb1");
  records.push_back(Mounted(u"/dev/sda1", u"/", u"System"));
  ASSERT_EQ(ResolveScanFolder(records, u"AllRecycleBin", out, DiskRefusal::kNone), 1u);
  EXPECT_EQ(out.volumePath, u"/dev/sda1");
  bridge.shown.clear();
  EXPECT_EQ(ResolveScanFolder({Disk(u"/dev/sda", 0)}, u"AllRecycleBin", out, DiskRefusal::kNone), 0u);
  EXPECT_EQ(ResolveScanFolder(records, u"relative/folder", out, DiskRefusal::kNone), 0u);
  EXPECT_EQ(bridge.shown.size(), 2u);
}

}  // namespace
