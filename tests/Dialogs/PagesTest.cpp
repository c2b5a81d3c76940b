// The device page, the results page and its views in a host that stands in for the main dialog.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Threads.h"
#include "Carve/Scan/ScanPlan.h"
#include "CkCtrl/DevWnd.h"
#include "Base/SizeText.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "Dialogs/FdrDlg.h"
#include "Dialogs/FileFilterDlg.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/Templates.h"
#include "DialogsTestSupport.h"
#include "Recover/DiskImage.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/RecordTestSupport.h"
#include "FoundFiles/StoreQueries.h"
#include "PagesTestHost.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/DrawnText.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchFolder.h"
#include "support/Waits.h"

namespace {

// The results page's selection line (control 1050) as it shows.
QString SelectionText(QWidget& page) { return qobject_cast<CTransparentStatic*>(FindControl(&page, 1050))->Text(); }

// A Qt bridge whose message boxes are answered from a script (1 = first button) and recorded.
class PagesScriptedBridge : public QtUiBridge {
 public:
  PagesScriptedBridge() { InstallUiBridge(this); }
  ~PagesScriptedBridge() override {
    Close();
    InstallUiBridge(nullptr);
  }
  struct Box {
    std::u16string text, first, second;
  };
  std::vector<Box> shown;
  std::deque<uint32_t> answers;
  bool Shown(const char16_t* key) const {
    for (const Box& b : shown)
      if (b.text == GetLangText(key)) return true;
    return false;
  }

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                              const std::u16string& second) override {
    shown.push_back({text, first, second});
    if (answers.empty()) return 0;
    const uint32_t a = answers.front();
    answers.pop_front();
    return a;
  }
};

VolumeRecord Mounted(const char16_t* node, const char16_t* mountPoint, const char16_t* name, uint32_t fsKind = 11) {
  VolumeRecord r;
  r.deviceKind = kDeviceKindMounted;
  r.volumePath = node;
  r.devicePath = node;
  r.mountPoint = mountPoint;
  r.name = name;
  r.fsKind = fsKind;
  r.bootSector[13] = 8;
  r.sectorCount = 2048000;
  r.diskSectors = 62521344;
  r.freeSectors = 1024000;
  return r;
}

VolumeRecord Disk(const char16_t* path) {
  VolumeRecord r;
  r.deviceKind = kDeviceKindDisk;
  r.devicePath = path;
  r.diskSectors = 62521344;
  r.sectorCount = 62521344;
  r.name = u"SanDisk Ultra";
  return r;
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    SetBaseCfgValue(u"Version", u"Standard");
    ResetDevicePageHooks();
    ResetResultsPageHooks();
    ClassifyGate.store(1);
    AskScanSettings.store(0);
    DevicePageHooks& d = TheDevicePageHooks();
    d.refreshDeviceList = [this](VolumeList& out, uint32_t filter, QWidget*) -> uint32_t {
      filters.push_back(filter);
      for (const VolumeRecord& r : offered) out.push_back(r);
      // Nothing offered stands for a reading that failed; else the list was read to its end.
      return out.empty() ? 0 : kDevicesSelected | kDevicesRead;
    };
    d.startScan = [this](std::atomic<uint32_t>* state, bool recycleBin) { started.push_back({state->load(), recycleBin}); };
    // The offered devices come from no enumeration: each is taken as the disk it shows.
    d.listedDiskStillThere = [](const VolumeRecord&) { return true; };
    d.deepScanSettings = [this] { ++settingsSteps; };
    d.showScanStateView = [this] { ++diagnosticViews; };
    TheResultsPageHooks().recoverSelected = [this](FoundFileStore&, uint32_t count, uint64_t bytes) {
      recovered.push_back({count, bytes});
    };
    RebuildFileStore(store, nullptr, false);
  }
  void TearDown() override {
    host.reset();
    ClearFileStore(store);
    ResetDevicePageHooks();
    ResetResultsPageHooks();
  }

  PagesTestHost& Host() {
    if (!host) {
      host = std::make_unique<PagesTestHost>(store);
      host->show();
    }
    return *host;
  }

  // The device page of the mode with the offered devices, and a tile of group g selected.
  CDevSelDlg& DevicePageWith(int mode, std::initializer_list<VolumeRecord> records) {
    offered.clear();
    for (const VolumeRecord& r : records) offered.push_back(r);
    Host().SelectRecoveryMode(mode);
    return *host->devices;
  }
  void SelectTile(size_t group, size_t k) {
    CCtrlDev& root = host->devices->Panel()->Root();
    root.SelectTile(root.Group(group)->Tile(k)->Id());
  }

  PagesScriptedBridge bridge;
  FoundFileStore store;
  std::unique_ptr<PagesTestHost> host;
  std::vector<VolumeRecord> offered;
  std::vector<uint32_t> filters;
  std::vector<std::pair<uint32_t, bool>> started;
  std::vector<std::pair<uint32_t, uint64_t>> recovered;
  int settingsSteps = 0;
  int diagnosticViews = 0;
};

// ---- Device page ---------------------------------------------------------------------------------

TEST_F(Pages, EachModeEnumeratesWithItsFilterAndAFailureNamesTheDeviceKind) {
  const struct {
    int mode;
    bool showUsb;
    uint32_t filter;
    const char16_t* failure;
  } cases[] = {
      {1, false, 4, u"GetDevErr"}, {2, false, 1, u"GetDevErr"}, {3, false, 1, u"GetDevErr"},
      {4, false, 3, u"UsbErr"},    {5, false, 1, u"GetDevErr"}, {6, false, 2, u"GetDevErr"},
      {7, false, 0, u"GetDevErr"}, {1, true, 3, u"UsbErr"},     {6, true, 3, u"UsbErr"},
  };
  for (const auto& c : cases) {
    EditionValues values;
    if (c.showUsb) values.Set(u"ShowUsbDev", u"1");
    filters.clear();
    bridge.shown.clear();
    DevicePageWith(c.mode, {});
    ASSERT_EQ(filters.size(), 1u) << c.mode;
    EXPECT_EQ(filters[0], c.filter) << c.mode << " usb " << c.showUsb;
    ASSERT_EQ(bridge.shown.size(), 1u);
    EXPECT_EQ(bridge.shown[0].text, GetLangText(c.failure)) << c.mode;
  }
  // A list that passed replaces the panel; a failure leaves it as it was.
  CDevSelDlg& page = DevicePageWith(1, {Mounted(u"/dev/sda1", u"/", u"System"), Disk(u"/dev/sda")});
  EXPECT_EQ(page.DeviceList().size(), 2u);
  offered.clear();
  page.RefreshDevices();
  EXPECT_EQ(page.DeviceList().size(), 2u);
  EXPECT_EQ(page.Panel()->Root().Records().size(), 2u);
}

// Disks the system refuses to open: the scan locations are there to click, the reason is told
// once in one message (not followed by "no device"), a refresh does not tell it again, and a
// disk that is newly unreadable is told. Disks that can be read are listed beside. A user without
// administrator rights is told to get them (the runs as another user show it, with the restart);
// root, whom they would not help, is told what was refused and the system's error, and is not
// offered the restart.
TEST_F(Pages, RefusedDisksAreToldOnceWithTheReasonThatFitsTheUser) {
  std::vector<DeniedDisk> denied{{u"/dev/sda", EPERM}};
  TheDevicePageHooks().deniedDisks = [&] { return denied; };
  const bool root = geteuid() == 0;
  auto rightsText = [&] {
    std::u16string paths;
    for (const DeniedDisk& disk : denied) {
      paths += (paths.empty() ? u"" : u", ") + disk.path;
      if (root) paths += disk.error == EPERM ? u" (Operation not permitted)" : u" (Permission denied)";
    }
    return FormatText(GetLangText(root ? u"DiskRefusedToRoot" : u"NoDiskRights"), {FormatArg(paths)});
  };
  CDevSelDlg& page = DevicePageWith(7, {});
  CCtrlDev& panel = page.Panel()->Root();
  std::vector<uint32_t> locations;
  for (size_t g = 0; g < panel.GroupCount(); ++g)
    for (size_t k = 0; k < panel.Group(g)->TileCount(); ++k) locations.push_back(panel.Group(g)->Tile(k)->UserData());
  for (uint32_t kind : {kLocationImage, kLocationScanSave, kLocationFolder})
    EXPECT_NE(std::find(locations.begin(), locations.end(), kind), locations.end()) << kind;
  ASSERT_EQ(bridge.shown.size(), 1u);
  EXPECT_EQ(bridge.shown[0].text, rightsText());
  if (root) {
    EXPECT_EQ(bridge.shown[0].first, u"");  // no restart: OK alone
  }

  static_cast<QAbstractButton*>(FindControl(&page, 1002))->click();  // Refresh
  EXPECT_EQ(bridge.shown.size(), 1u);
  EXPECT_EQ(filters.size(), 2u);
  EXPECT_GT(page.Panel()->Root().GroupCount(), 0u);

  // A second unreadable disk comes: told, with both; the readable one is listed.
  denied.push_back({u"/dev/sdc", EACCES});
  offered = {Disk(u"/dev/sdb")};
  page.RefreshDevices();
  ASSERT_EQ(bridge.shown.size(), 2u);
  EXPECT_EQ(bridge.shown[1].text, rightsText());
  EXPECT_EQ(page.DeviceList().size(), 1u);
  page.RefreshDevices();
  EXPECT_EQ(bridge.shown.size(), 2u);

  // The mode menu and back: the panel is built again with its locations, nothing said again.
  host->ShowModeMenu();
  offered.clear();
  host->SelectRecoveryMode(1);
  EXPECT_GT(page.Panel()->Root().GroupCount(), 0u);
  EXPECT_EQ(bridge.shown.size(), 2u);
}

// Every message of the device page about unreadable disks, by the rights the program holds and
// whether any volume could still be listed: the box of the enumeration, the note of an empty
// volumes group, and the pick of the Desktop tile (a folder on the volume mounted at /srv/data).
// Root is never told to start with administrator rights: when the system refuses it the disks,
// every message says so.
TEST_F(Pages, DiskMessagesFollowTheRightsHeld) {
  ScratchFolder desktop;
  struct stat st {};
  ASSERT_EQ(stat(desktop.Path().c_str(), &st), 0);
  const std::filesystem::path mountInfo = desktop.Path() / "mountinfo";
  std::ofstream(mountInfo) << "30 1 " << major(st.st_dev) << ":" << minor(st.st_dev)
                           << " / /srv/data rw,relatime shared:1 - ext4 /dev/sdb1 rw\n";
  DeviceSources sources;
  sources.mountInfoPath = Utf8ToUtf16(mountInfo.string());
  SetDeviceSources(sources);

  // The box of the enumeration, and the note of an empty volumes group, for the disks refused.
  auto refusedToUser = [](const std::u16string& paths) { return FormatText(GetLangText(u"NoDiskRights"), {FormatArg(paths)}); };
  auto refusedToRoot = [](const std::u16string& paths) {
    return FormatText(GetLangText(u"DiskRefusedToRoot"), {FormatArg(paths)});
  };
  auto note = [](const char16_t* key, uint64_t count, const std::u16string& names) {
    return FormatText(GetLangCountText(key, count), {FormatArg(count), FormatArg(names)});
  };
  const std::u16string eperm = u" (Operation not permitted)";
  const std::vector<std::u16string> sda = {u"/dev/sda"}, five = {u"/dev/sda", u"/dev/sdc", u"/dev/sdd", u"/dev/sde", u"/dev/sdf"};
  enum Listed { kNothing, kDiskOnly, kVolumes };
  const struct {
    const char* rights;
    bool root;
    std::vector<std::u16string> denied;
    Listed listed;
    std::u16string box;             // told by the enumeration (empty: nothing)
    std::u16string note;            // the empty volumes group's note (empty: volumes listed)
    const char16_t* desktopRefusal; // the Desktop pick's message (null: it resolves)
  } cases[] = {
      {"root", true, {}, kVolumes, u"", u"", nullptr},
      {"root", true, {}, kNothing, GetLangText(u"GetDevErr"), GetLangText(u"NoVolumesMounted"), u"SelInvalidScanDir"},
      {"root refused by the system", true, sda, kVolumes, refusedToRoot(u"/dev/sda" + eperm), u"", nullptr},
      {"root refused by the system", true, sda, kNothing, refusedToRoot(u"/dev/sda" + eperm),
       note(u"NoVolumesRefusedToRoot", 1, u"/dev/sda"), u"FolderRefusedToRoot"},
      // Other disks were read: no volume is listed for want of a mounted one, and the note names
      // only the disks refused (the first three of them).
      {"root refused one disk of two", true, sda, kDiskOnly, refusedToRoot(u"/dev/sda" + eperm),
       note(u"NoVolumesSomeRefusedToRoot", 1, u"/dev/sda"), u"FolderRefusedToRoot"},
      {"root refused five disks", true, five, kNothing,
       refusedToRoot(u"/dev/sda" + eperm + u", /dev/sdc" + eperm + u", /dev/sdd" + eperm + u", /dev/sde" + eperm +
                     u", /dev/sdf" + eperm),
       note(u"NoVolumesRefusedToRoot", 5, u"/dev/sda, /dev/sdc, /dev/sdd, \u2026"), u"FolderRefusedToRoot"},
      {"user without rights", false, sda, kVolumes, refusedToUser(u"/dev/sda"), u"", nullptr},
      {"user without rights", false, sda, kNothing, refusedToUser(u"/dev/sda"), GetLangText(u"NoVolumesWithoutRights"),
       u"FolderNeedsRights"},
      {"user without the rights to one disk of two", false, sda, kDiskOnly, refusedToUser(u"/dev/sda"),
       note(u"NoVolumesSomeWithoutRights", 1, u"/dev/sda"), u"FolderNeedsRights"},
      {"user with rights", false, {}, kVolumes, u"", u"", nullptr},
      {"user with rights", false, {}, kNothing, GetLangText(u"GetDevErr"), GetLangText(u"NoVolumesMounted"),
       u"SelInvalidScanDir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rights) + (c.listed == kVolumes ? ", volumes listed" : c.listed == kDiskOnly ? ", a disk listed" : ", nothing listed"));
    host.reset();  // a new run: nothing told yet
    bridge.shown.clear();
    TheDevicePageHooks().runsAsRoot = [&c] { return c.root; };
    TheDevicePageHooks().deniedDisks = [&c] {
      std::vector<DeniedDisk> denied;
      for (const std::u16string& path : c.denied) denied.push_back({path, EPERM});
      return denied;
    };
    CDevSelDlg& page = c.listed == kVolumes   ? DevicePageWith(1, {Mounted(u"/dev/sdb1", u"/srv/data", u"Data"), Disk(u"/dev/sdb")})
                       : c.listed == kDiskOnly ? DevicePageWith(1, {Disk(u"/dev/sdb")})
                                               : DevicePageWith(1, {});
    std::vector<std::u16string> told;
    for (const auto& box : bridge.shown) told.push_back(box.text);
    EXPECT_EQ(told, c.box.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.box});

    CCtrlDev& root = page.Panel()->Root();
    ASSERT_GT(root.GroupCount(), 0u);
    if (!c.note.empty()) {
      EXPECT_EQ(root.Group(0)->TileCount(), 0u);
      EXPECT_EQ(root.Group(0)->emptyNote, c.note);
      // Whole on its line of the group at the window's own size.
      page.Panel()->grab();
      const std::vector<DrawnText> drawn = CollectDrawnTexts(page.Panel());
      const auto it = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnText& t) { return t.text == QString::fromStdU16String(c.note); });
      ASSERT_NE(it, drawn.end());
      EXPECT_LE(it->need.width(), it->box.width()) << host->width();
    } else {
      EXPECT_GT(root.Group(0)->TileCount(), 0u);
    }

    bridge.shown.clear();
    root.desktopFolder = [&desktop] { return desktop.U(); };
    CCtrlBase* tile = nullptr;
    for (size_t g = 0; g < root.GroupCount(); ++g)
      for (size_t k = 0; k < root.Group(g)->TileCount(); ++k)
        if (root.Group(g)->Tile(k)->UserData() == kLocationDesktop) tile = root.Group(g)->Tile(k);
    ASSERT_NE(tile, nullptr);
    root.SelectTile(tile->Id());
    told.clear();
    for (const auto& box : bridge.shown) told.push_back(box.text);
    if (c.desktopRefusal) {
      EXPECT_EQ(told, std::vector<std::u16string>{GetLangText(c.desktopRefusal)});
      EXPECT_EQ(tile->Text(), u"");
    } else {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(tile->Text(), desktop.U());
    }
  }
  SetDeviceSources(DeviceSources{});
}

// Root was refused one disk and read six that hold no mounted volume: the volumes group says so,
// and says the same after Back from a paused scan once the list is read again (a device came or
// went while the scan ran), also when that reading did not run to its end (its dialog could not be
// made, or it was stopped). Only a reading that finds no disk says that none was read.
TEST_F(Pages, TheVolumesNoteAfterBackFromAPausedScanIsAsAtFirst) {
  TheDevicePageHooks().runsAsRoot = [] { return true; };
  TheDevicePageHooks().deniedDisks = [] { return std::vector<DeniedDisk>{{u"/dev/sda", EPERM}}; };
  enum Reading { kNotToItsEnd, kSameDisks, kNoDisk };
  Reading reading = kSameDisks;
  TheDevicePageHooks().refreshDeviceList = [&](VolumeList& out, uint32_t, QWidget*) -> uint32_t {
    if (reading == kNotToItsEnd) return 0;
    if (reading == kSameDisks)
      for (const VolumeRecord& r : offered) out.push_back(r);
    return (out.empty() ? 0 : kDevicesSelected) | kDevicesRead;
  };
  const auto note = [](const char16_t* key) {
    return FormatText(GetLangCountText(key, 1), {FormatArg(uint64_t{1}), FormatArg(u"/dev/sda")});
  };
  CDevSelDlg& page = DevicePageWith(7, {Disk(u"/dev/sdb"), Disk(u"/dev/sdc"), Disk(u"/dev/sdd"), Disk(u"/dev/sde"),
                                        Disk(u"/dev/sdf"), Disk(u"/dev/sdg")});
  CCtrlDev& root = page.Panel()->Root();
  ASSERT_GT(root.GroupCount(), 0u);
  EXPECT_EQ(root.Group(0)->emptyNote, note(u"NoVolumesSomeRefusedToRoot"));
  const struct {
    const char* what;
    Reading reading;
    const char16_t* key;
  } rows[] = {
      {"read again to its end", kSameDisks, u"NoVolumesSomeRefusedToRoot"},
      {"read again, not to its end", kNotToItsEnd, u"NoVolumesSomeRefusedToRoot"},
      {"read again, no disk left", kNoDisk, u"NoVolumesRefusedToRoot"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CCtrlBase* disk = root.FindTile(kDeviceKindDisk, u"/dev/sdb");
    ASSERT_NE(disk, nullptr);
    root.SelectTile(disk->Id());
    page.ScanDev(false);
    ASSERT_TRUE(host->results->isVisible());
    host->results->ProgressPane()->PauseOrContinue();
    ASSERT_EQ(host->results->ScanStateWord().load(), kScanPaused);
    page.SetRefreshPending(true);
    reading = row.reading;
    host->results->OnBack();
    ASSERT_TRUE(page.isVisible());
    EXPECT_EQ(root.Group(0)->emptyNote, note(row.key));
    reading = kSameDisks;
  }
}

// The image tile's file dialog opens in the user's home, not in the folder the program was
// started from; once an image was chosen, in that image's folder.
TEST_F(Pages, TheImageDialogOpensAtHomeThenWhereTheLastImageWas) {
  ScratchFolder home, images;
  const std::filesystem::path image = images.Path() / "card.img";
  std::ofstream(image, std::ios::binary).close();
  std::filesystem::resize_file(image, 16 << 20);
  ScopedEnvironment environment;
  environment.Set("HOME", home.Path().c_str()).Set("SUDO_UID", nullptr).Set("PKEXEC_UID", nullptr);
  CDevSelDlg& page = DevicePageWith(7, {});
  CCtrlDev& root = page.Panel()->Root();
  uint32_t imageTile = 0;
  for (size_t g = 0; g < root.GroupCount(); ++g)
    for (size_t k = 0; k < root.Group(g)->TileCount(); ++k)
      if (root.Group(g)->Tile(k)->UserData() == kLocationImage) imageTile = root.Group(g)->Tile(k)->Id();
  ASSERT_NE(imageTile, 0u);
  // The dialog as it opens: its folder noted, then the image's path typed or the dialog closed.
  std::vector<std::string> openedIn;
  auto pick = [&](const std::string& path) {
    WhenModalOpens([&openedIn, path](QWidget* dialog) {
      auto* files = qobject_cast<QFileDialog*>(dialog);
      if (files == nullptr) return void(dialog->close());
      openedIn.push_back(files->directory().absolutePath().toStdString());
      auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      if (path.empty() || name == nullptr) return files->reject();
      name->setText(QString::fromStdString(path));
      QTest::keyClick(name, Qt::Key_Return);
    });
    root.SelectTile(imageTile);
  };
  pick("");
  pick(image.string());
  pick("");
  ASSERT_EQ(openedIn.size(), 3u);
  EXPECT_EQ(openedIn[0], home.Path().string());
  EXPECT_EQ(openedIn[1], home.Path().string());
  EXPECT_EQ(openedIn[2], images.Path().string());
  ASSERT_EQ(started.size(), 1u);  // the chosen image was scanned
}

TEST_F(Pages, ARefreshAskedForDuringAnEnumerationRunsAfterItInsteadOfFailing) {
  CDevSelDlg& page = DevicePageWith(1, {Mounted(u"/dev/sda1", u"/", u"System")});
  filters.clear();
  bridge.shown.clear();
  int calls = 0;
  TheDevicePageHooks().refreshDeviceList = [&](VolumeList& out, uint32_t, QWidget*) -> uint32_t {
    ++calls;
    if (calls == 1) {
      // A device arrives while the progress dialog of this enumeration runs.
      page.RefreshDevices();
      EXPECT_TRUE(page.RefreshPending());
      return 0;  // this enumeration was cut short
    }
    out.push_back(Mounted(u"/dev/sdb1", u"/media/stick", u"Stick"));
    out.push_back(Mounted(u"/dev/sda1", u"/", u"System"));
    return 1;
  };
  page.RefreshDevices();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(bridge.shown.empty());  // no "GetDevErr" for the cut enumeration
  EXPECT_FALSE(page.RefreshPending());
  EXPECT_EQ(page.DeviceList().size(), 2u);
}

TEST_F(Pages, TipsFollowTheVariantAndTheVideoEditions) {
  const QString pro = QStringLiteral("Other Product");
  const struct {
    int variant;
    bool mov, mts;
    const char* third;  // the key of the third line, "" when hidden
    bool link;
  } cases[] = {
      {91, false, false, "DevTip91_3", true}, {5, false, false, "DevTip5_3", true},
      {6, true, false, "DevTip6_3", true},    {96, false, false, "Reflush", true},
      {0, true, false, "DevTipMov3", true},   {0, false, true, "DevTipMts3", true},
      {0, false, false, "", false},           {7, true, true, "DevTipMov3", true},
  };
  for (const auto& c : cases) {
    const DeviceTips tips = DeviceTipsFor(c.variant, c.mov, c.mts, pro, QString());
    if (!*c.third) {
      for (const auto& line : tips.lines) EXPECT_FALSE(line.has_value()) << c.variant;
      continue;
    }
    ASSERT_TRUE(tips.lines[2].has_value()) << c.variant;
    const QString key = QString::fromLatin1(c.third);
    const QString text = QString::fromStdU16String(GetLangText(key.toStdU16String()));
    ASSERT_FALSE(text.isEmpty()) << c.third;
    if (text.contains(QStringLiteral("%s"))) EXPECT_TRUE(tips.lines[2]->contains(pro)) << c.third;
    else EXPECT_EQ(*tips.lines[2], text) << c.third;
  }
  // The disk-image variant names the last image path when one is known.
  const DeviceTips clone = DeviceTipsFor(96, false, false, pro, QStringLiteral("/srv/disk.img"));
  EXPECT_TRUE(clone.lines[2]->endsWith(QStringLiteral("/srv/disk.img")));
  EXPECT_TRUE(clone.linkShown);
}

TEST_F(Pages, TheScanRoadAsksOnlyOnADoubleClickAndStartsTheRightWorker) {
  CDevSelDlg& page = DevicePageWith(2, {Mounted(u"/dev/sda1", u"/", u"System"), Mounted(u"/dev/sda2", u"/data", u"Data", 7),
                                        Disk(u"/dev/sdb")});
  // No selection: the panel tells the user, nothing starts.
  page.ScanDev(false);
  EXPECT_TRUE(started.empty());

  // The scan button never asks.
  SelectTile(0, 0);
  bridge.shown.clear();
  page.ScanDev(false);
  EXPECT_TRUE(bridge.shown.empty());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], std::make_pair(0u, false));
  EXPECT_EQ(CurrentVolume.recoveryMode, 2u);  // FAT32 with its cluster size: deleted-files mode kept
  EXPECT_EQ(settingsSteps, 1);
  EXPECT_EQ(host->calls.back(), "ShowResultsPage");
  EXPECT_TRUE(host->results->isVisible());
  EXPECT_FALSE(page.isVisible());
  EXPECT_EQ(host->results->PageState(), 1u);

  // A double click asks; "No" starts nothing.
  host->BackToDevicePage();
  host->results->ScanStateWord().store(3);
  SelectTile(0, 1);
  bridge.answers = {0};
  page.ScanDev(true);
  ASSERT_EQ(bridge.shown.size(), 1u);
  EXPECT_EQ(bridge.shown[0].first, GetLangText(u"Yes"));
  EXPECT_NE(bridge.shown[0].text.find(u"Data"), std::u16string::npos);
  EXPECT_EQ(started.size(), 1u);
  // "Yes": an unreadable file system in deleted-files mode is scanned in mode 1.
  bridge.answers = {1};
  page.ScanDev(true);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(CurrentVolume.recoveryMode, 1u);

  // Workers still running: nothing but the message.
  host->BackToDevicePage();
  bridge.shown.clear();
  LiveThreadCount.fetch_add(1);
  page.ScanDev(false);
  LiveThreadCount.fetch_sub(1);
  EXPECT_TRUE(bridge.Shown(u"WaitHandLastData"));
  EXPECT_EQ(started.size(), 2u);
}

// The end message of a disk image tells where to load it: the image tile as the device page
// shows it.
TEST_F(Pages, TheDiskImageEndMessageNamesTheImageTileOfTheDevicePage) {
  CDevSelDlg& page = DevicePageWith(1, {Disk(u"/dev/sda")});
  std::u16string tileTitle;
  CCtrlDev& root = page.Panel()->Root();
  for (size_t g = 0; g < root.GroupCount(); ++g)
    for (size_t k = 0; k < root.Group(g)->TileCount(); ++k)
      if (root.Group(g)->Tile(k)->UserData() == kLocationImage)
        tileTitle = static_cast<CCtrlBtnInfo*>(root.Group(g)->Tile(k))->TitleText();
  ASSERT_FALSE(tileTitle.empty());

  CloneResult done;
  done.blocksGood = done.blocksTotal = 2;
  done.rangeBytes = 16 << 20;
  done.complete = true;
  done.writtenPath = u"/srv/card.img";
  const std::u16string text = FormatCloneReport(done, kScanFinished);
  EXPECT_NE(text.find(u"\"" + tileTitle + u"\""), std::u16string::npos) << QString::fromStdU16String(text).toStdString();
  EXPECT_NE(text.find(GetSoftCfg(u"ProName")), std::u16string::npos);
  EXPECT_NE(text.find(u"/srv/card.img"), std::u16string::npos);
}

TEST_F(Pages, ADeviceOfSizeZeroIsRefused) {
  VolumeRecord empty = Mounted(u"/dev/sdc1", u"/media/card", u"Card");
  empty.diskSectors = 0;  // the disk behind it reports no size
  CDevSelDlg& page = DevicePageWith(1, {empty});
  ASSERT_EQ(page.Panel()->Root().Group(0)->TileCount(), 1u);
  SelectTile(0, 0);
  page.ScanDev(false);
  EXPECT_TRUE(bridge.Shown(u"DevSizeZero"));
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(host->calls.empty());
}

TEST_F(Pages, DiagnosticClickBackAndTheButtonRow) {
  CDevSelDlg& page = DevicePageWith(1, {Mounted(u"/dev/sda1", u"/", u"System")});
  EXPECT_TRUE(IsDiagnosticClick(19, 19, true));
  EXPECT_FALSE(IsDiagnosticClick(20, 19, true));
  EXPECT_FALSE(IsDiagnosticClick(19, 19, false));
  QTest::mouseClick(&page, Qt::RightButton, Qt::ControlModifier, QPoint(19, 19));
  QTest::mouseClick(&page, Qt::RightButton, Qt::ControlModifier, QPoint(20, 19));
  QTest::mouseClick(&page, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_EQ(diagnosticViews, 1);

  const int w = page.width(), h = page.height();
  EXPECT_EQ(FindControl(&page, 1002)->geometry(), QRect(w - 390, h - 68, 110, 36));
  EXPECT_EQ(FindControl(&page, 1000)->geometry(), QRect(w - 270, h - 68, 110, 36));
  EXPECT_EQ(FindControl(&page, 1001)->geometry(), QRect(w - 150, h - 68, 110, 36));
  EXPECT_EQ(page.Panel()->geometry(), QRect(0, 5, w, h - 105));

  // Back goes to the menu and empties the panel.
  static_cast<QAbstractButton*>(FindControl(&page, 1000))->click();
  EXPECT_EQ(host->calls.back(), "ShowModeMenu");
  EXPECT_FALSE(page.IsShown());
  EXPECT_EQ(page.Panel()->Root().GroupCount(), 0u);

  // The device page as the start page hides Back; refresh keeps its place.
  EditionValues values;
  values.Set(u"ShowDev", u"1");
  host->SelectRecoveryMode(7);
  EXPECT_TRUE(FindControl(&page, 1000)->isHidden());
  page.resize(900, 600);
  page.LayOut();
  EXPECT_EQ(FindControl(&page, 1002)->geometry(), QRect(900 - 390, 600 - 68, 110, 36));
}

// ---- Results page ------------------------------------------------------------------------------

class ResultsPage : public Pages {
 protected:
  CFdrexDlg& Page(QSize size = QSize(1124, 698)) {
    CFdrexDlg& page = *Host().results;
    page.resize(size);
    return page;
  }
  void AddFiles(std::initializer_list<uint64_t> sizes) {
    TestVolume t;
    int i = 0;
    for (uint64_t size : sizes) ids.push_back(t.File(kRootFolderId, u"f" + std::u16string(1, u'a' + i++) + u".bin", size));
    ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  }
  void Check(uint32_t id) {
    ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, kFirstRealVolumeIndex, id));
  }
  std::vector<uint32_t> ids;
};

TEST_F(ResultsPage, GeometryOfEachPageState) {
  CFdrexDlg& page = Page();
  page.SetPageState(1);
  EXPECT_EQ(page.ProgressPane()->geometry(), QRect(15, 319, 1094, 60));
  EXPECT_TRUE(page.View(-2)->isHidden());
  EXPECT_TRUE(FindControl(&page, 1011)->geometry().isEmpty());

  page.SetPageState(2);
  EXPECT_EQ(page.ProgressPane()->geometry(), QRect(15, 2, 1094, 60));
  EXPECT_EQ(page.View(-2)->geometry(), QRect(0, 97, 1124, 503));
  // The view buttons stand 5 px apart, each as wide as its label needs, at least 120 px.
  int x = 15;
  for (int id : {1106, 1107, 1110, 1108, 1109}) {
    const QRect button = FindControl(&page, id)->geometry();
    EXPECT_EQ(button.x(), x) << id;
    EXPECT_GE(button.width(), std::max(120, QFontMetrics(FindControl(&page, id)->font()).horizontalAdvance(
                                                static_cast<QAbstractButton*>(FindControl(&page, id))->text()) + 24)) << id;
    x = button.right() + 1 + 5;
  }
  EXPECT_EQ(FindControl(&page, 1011)->geometry(), QRect(974, 630, 110, 36));

  page.SetPageState(3);
  EXPECT_TRUE(page.ProgressPane()->isHidden());
  EXPECT_EQ(page.View(-2)->geometry(), QRect(0, 35, 1124, 565));
  EXPECT_EQ(FindControl(&page, 1001)->geometry(), QRect(734, 630, 110, 36));
  // The style buttons show, their window cut to the picture without its key colour.
  for (int id : {1113, 1114}) {
    QWidget* style = FindControl(&page, id);
    EXPECT_FALSE(style->isHidden()) << id;
    EXPECT_TRUE(style->mask().contains(QPoint(12, 12))) << id;
    EXPECT_FALSE(style->mask().contains(QPoint(0, 0))) << id;
  }

  // Without the gate only the path and search buttons remain, search at 140.
  ClassifyGate.store(0);
  page.LayOut();
  EXPECT_EQ(FindControl(&page, 1109)->geometry().x(), 140);
  const ResultsLayout gated = ResultsLayoutFor(1124, 698, 2, 2, 67, false);
  EXPECT_EQ(gated.viewButtons[4], QRect(140, 67, 120, 30));
  EXPECT_EQ(gated.deviceText.left(), 280);
}

TEST_F(ResultsPage, ViewsOutOfSightCatchUpWhenShown) {
  CFdrexDlg& page = Page();
  page.SetPageState(3);
  ASSERT_TRUE(host->isVisible());
  ASSERT_FALSE(page.isVisible());  // the device page is in front
  AddFiles({100, 200, 300});
  CFdrDlg* folders = page.View(-2);
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  for (uint32_t id : ids) {
    Check(id);
    NotifyStoreListeners(store, 0, WM_STORE_CHECK_CHANGED, kFirstRealVolumeIndex, id);
  }
  // Nothing was loaded out of sight.
  EXPECT_TRUE(folders->List()->RowIds().empty());
  EXPECT_TRUE(folders->Thumbnails()->Ids().empty());
  EXPECT_EQ(folders->Tree()->topLevelItemCount(), 0);

  // Shown: the tree and the thumbnails catch up; the detail list still waits behind them.
  page.show();
  ASSERT_TRUE(folders->Thumbnails()->isVisible());
  EXPECT_EQ(folders->Thumbnails()->Ids().size(), 3u);
  EXPECT_GT(folders->Tree()->topLevelItemCount(), 0);
  EXPECT_TRUE(folders->List()->RowIds().empty());
  folders->ShowThumbnails(false);
  EXPECT_EQ(folders->List()->RowIds().size(), 3u);

  // A view in sight keeps up at once.
  const int roots = folders->Tree()->topLevelItemCount();
  AddFiles({400});
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  EXPECT_EQ(folders->Tree()->topLevelItemCount(), roots + 1);
}

TEST_F(ResultsPage, TheSameViewTwiceSendsNoViewMessage) {
  CFdrexDlg& page = Page();
  int viewMessages = 0;
  const UiTargetId counter = CurrentUiBridge()->RegisterTarget([&](uint32_t msg, uint64_t, int64_t) -> int64_t {
    if (msg == WM_STORE_VIEW_CHANGED) ++viewMessages;
    return 0;
  });
  AddStoreListener(store, counter);
  page.SetPageState(3);
  static_cast<QAbstractButton*>(FindControl(&page, 1107))->click();
  EXPECT_EQ(page.ViewMode(), 0);
  EXPECT_EQ(viewMessages, 1);
  static_cast<QAbstractButton*>(FindControl(&page, 1107))->click();
  EXPECT_EQ(viewMessages, 1);
  EXPECT_FALSE(page.View(0)->isHidden());
  EXPECT_TRUE(page.View(-2)->isHidden());
  static_cast<QAbstractButton*>(FindControl(&page, 1106))->click();
  EXPECT_EQ(viewMessages, 2);
  CurrentUiBridge()->UnregisterTarget(counter);
}

// The lists' menu entries "ShowDetail" (thumbnails) and "ShowIcon" (detail list) switch every view
// of the page, and the two style buttons with them, as the buttons themselves do.
TEST_F(ResultsPage, TheListMenusSwitchTheViewStyleOfEveryView) {
  AddFiles({100, 200});
  CFdrexDlg& page = Page();
  page.SetPageState(3);
  page.show();
  auto styles = [&] {
    std::vector<bool> thumbnails;
    for (int32_t view : {-2, -1, 0, 1, 2}) thumbnails.push_back(!page.View(view)->Thumbnails()->isHidden());
    return thumbnails;
  };
  const std::vector<bool> allThumbnails(5, true), allDetail(5, false);
  ASSERT_EQ(styles(), allThumbnails);
  QWidget* thumbButton = FindControl(&page, 1114);
  QWidget* detailButton = FindControl(&page, 1113);

  // "ShowDetail" chosen in the thumbnail menu of the type view.
  CPicListCtrl* thumbs = page.View(0)->Thumbnails();
  std::unique_ptr<QMenu> menu = thumbs->BuildContextMenu(QPoint(1, 1));
  ASSERT_EQ(menu->actions().front()->data().toUInt(), kCmdPicShowDetail);
  thumbs->RunMenuCommand(menu->actions().front()->data().toUInt());
  EXPECT_EQ(styles(), allDetail);
  EXPECT_FALSE(detailButton->isEnabled());
  EXPECT_TRUE(thumbButton->isEnabled());

  // "ShowIcon" chosen in the detail list's menu of the folder view.
  CExplorerListCtrl* list = page.View(-2)->List();
  QMenu* listMenu = list->BuildContextMenu(false);
  QAction* showIcon = listMenu->actions().front();
  ASSERT_EQ(showIcon->data().toInt(), CExplorerListCtrl::kCmdShowIcon);
  showIcon->trigger();
  EXPECT_EQ(styles(), allThumbnails);
  EXPECT_FALSE(thumbButton->isEnabled());
  EXPECT_TRUE(detailButton->isEnabled());
  delete listMenu;
}

TEST_F(ResultsPage, SelectionTextCountsAndANewScanStartsWithNothingSelected) {
  AddFiles({0, 0, 4096});
  CFdrexDlg& page = Page();
  page.SetPageState(3);
  // Files of size 0 only: the hint stays, the count still goes to the recovery.
  Check(ids[0]);
  Check(ids[1]);
  NotifyStoreListeners(store, 0, WM_STORE_CHECK_CHANGED, kFirstRealVolumeIndex, ids[1]);
  EXPECT_EQ(SelectionText(page), QString::fromStdU16String(GetLangText(u"SelAndSave")));
  EXPECT_EQ(page.SelectedCount(), 2u);
  static_cast<QAbstractButton*>(FindControl(&page, 1011))->click();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0], std::make_pair(2u, uint64_t{0}));

  Check(ids[2]);
  NotifyStoreListeners(store, 0, WM_STORE_CHECK_CHANGED, kFirstRealVolumeIndex, ids[2]);
  EXPECT_TRUE(SelectionText(page).contains(QString::fromStdU16String(FormatByteSize(4096))));
  EXPECT_EQ(page.SelectedBytes(), 4096u);

  // A new scan: nothing selected until the store says otherwise.
  host->ShowResultsPage();
  EXPECT_EQ(page.SelectedCount(), 0u);
  EXPECT_EQ(page.SelectedBytes(), 0u);
  static_cast<QAbstractButton*>(FindControl(&page, 1011))->click();
  EXPECT_EQ(recovered.back(), std::make_pair(0u, uint64_t{0}));
  // The end of the scan rebuilt the store: the selection is counted again.
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  EXPECT_EQ(page.SelectedCount(), 3u);
}

TEST_F(ResultsPage, BackAsksOnlyWhileScanningAndNoStops) {
  CFdrexDlg& page = Page();
  host->ShowResultsPage();
  std::atomic<uint32_t>& state = page.ScanStateWord();
  ASSERT_EQ(state.load(), 0u);
  bridge.answers = {1};  // keep scanning
  page.OnBack();
  ASSERT_EQ(bridge.shown.size(), 1u);
  EXPECT_EQ(bridge.shown[0].text, GetLangText(u"WaitScanMinute"));
  EXPECT_EQ(bridge.shown[0].first, GetLangText(u"KeepScanning"));
  EXPECT_EQ(bridge.shown[0].second, GetLangText(u"No"));
  EXPECT_EQ(state.load(), 0u);
  EXPECT_TRUE(page.isVisible());

  bridge.answers = {0};  // "No"
  page.OnBack();
  EXPECT_EQ(state.load(), 2u);
  EXPECT_EQ(host->calls.back(), "BackToDevicePage");
  EXPECT_FALSE(page.isVisible());
  EXPECT_EQ(SelectionText(page), QString::fromStdU16String(GetLangText(u"SelAndSave")));

  for (uint32_t s : {1u, 3u}) {
    host->ShowResultsPage();
    state.store(s);
    bridge.shown.clear();
    page.OnBack();
    EXPECT_TRUE(bridge.shown.empty()) << s;
    EXPECT_EQ(state.load(), 2u);
  }
}

TEST_F(ResultsPage, ScanMessagesInTheirPageStates) {
  CFdrexDlg& page = Page();
  // First results only act while the page scans without results.
  page.OnFirstResults();
  EXPECT_EQ(page.PageState(), 0u);
  host->ShowResultsPage();
  page.OnFirstResults();
  EXPECT_EQ(page.PageState(), 2u);
  page.SetPageState(3);
  page.OnFirstResults();
  EXPECT_EQ(page.PageState(), 3u);

  // Organising: Pause and Save off, the views disabled; finished: views back, state 3.
  host->ShowResultsPage();
  page.OnScanOrganizing();
  EXPECT_FALSE(page.ProgressPane()->PauseButton()->isEnabled());
  EXPECT_FALSE(page.ProgressPane()->SaveButton()->isEnabled());
  EXPECT_FALSE(page.View(-2)->Tree()->isEnabled());
  page.OnScanFinished();
  EXPECT_EQ(page.PageState(), 3u);
  EXPECT_EQ(page.ScanStateWord().load(), 3u);
  EXPECT_TRUE(page.View(-2)->Tree()->isEnabled());
  EXPECT_TRUE(page.ProgressPane()->isHidden());
}

TEST_F(ResultsPage, ASearchWithoutMatchKeepsTheView) {
  AddFiles({100});
  CFdrexDlg& page = Page();
  page.SetPageState(3);
  int dialogs = 0;
  TheResultsPageHooks().filterDialog = [&](QWidget*, FileFilter& filter) {
    ++dialogs;
    filter.pattern = u"*.nomatch";
    return true;
  };
  page.OnSearch();
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(bridge.Shown(u"NoFileFilter"));
  EXPECT_EQ(page.ViewMode(), -2);
  EXPECT_EQ(store.viewMode, -2);
  // Cancel changes nothing and shows nothing.
  bridge.shown.clear();
  TheResultsPageHooks().filterDialog = [](QWidget*, FileFilter&) { return false; };
  page.OnSearch();
  EXPECT_TRUE(bridge.shown.empty());
  FileFilter reset;
  SetFileFilter(reset);
}

TEST_F(ResultsPage, TheSearchButtonOpensTheFilterDialog) {
  AddFiles({100, 200});
  CFdrexDlg& page = Page();
  page.show();
  page.SetPageState(3);
  // Cancel: nothing changes.
  bool seen = false;
  WhenModalOpens([&](QWidget* dialog) {
    seen = qobject_cast<CFileFilterSetDlg*>(dialog) != nullptr;
    static_cast<QDialog*>(dialog)->reject();
  });
  static_cast<QAbstractButton*>(FindControl(&page, 1109))->click();
  EXPECT_TRUE(seen);
  EXPECT_EQ(page.ViewMode(), -2);
  // A name typed and OK: the search results show.
  WhenModalOpens([&](QWidget* dialog) {
    qobject_cast<CSkinEdit*>(FindControl(dialog, 1090))->setText(QStringLiteral("fb.bin"));
    static_cast<QAbstractButton*>(FindControl(dialog, 1))->click();
  });
  static_cast<QAbstractButton*>(FindControl(&page, 1109))->click();
  EXPECT_EQ(page.ViewMode(), -1);
  FileFilter filter;
  GetFileFilter(filter);
  EXPECT_EQ(filter.pattern, u"fb.bin");
  FileFilter reset;
  SetFileFilter(reset);
}

TEST_F(ResultsPage, FragmentCandidateReportThresholds) {
  EXPECT_TRUE(ShouldReportFragmentCandidates(4, 8));
  EXPECT_TRUE(ShouldReportFragmentCandidates(4, 9));
  EXPECT_FALSE(ShouldReportFragmentCandidates(3, 3));
  EXPECT_FALSE(ShouldReportFragmentCandidates(3, 0));
  EXPECT_FALSE(ShouldReportFragmentCandidates(5, 12));
}

// ---- View pane ---------------------------------------------------------------------------------

TEST_F(Pages, SplitterMovesOnlyWhenReleasedInsideAndTheListKeepsItsWidth) {
  QWidget holder;
  holder.resize(640, 440);
  auto* paneWindow = new CFdrDlg(&store, &holder);
  CFdrDlg& pane = *paneWindow;
  pane.setGeometry(0, 0, 600, 400);
  holder.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder, kHangBoundMs));
  EXPECT_EQ(pane.Tree()->geometry(), QRect(5, 5, 330, 390));
  EXPECT_EQ(pane.List()->geometry(), QRect(340, 5, 255, 390));
  const QPoint grip(337, 200);
  ASSERT_TRUE(pane.OnSplitter(grip));
  EXPECT_FALSE(pane.OnSplitter(QPoint(337, 3)));

  // A click without a move keeps the width.
  QTest::mousePress(&pane, Qt::LeftButton, Qt::NoModifier, grip);
  QTest::mouseRelease(&pane, Qt::LeftButton, Qt::NoModifier, grip);
  EXPECT_EQ(pane.TreeWidth(), 330);

  auto drag = [&](int x) {
    const QPoint at(pane.TreeWidth() + 7, 200);  // on the splitter where it is now
    EXPECT_TRUE(pane.OnSplitter(at));
    QTest::mousePress(&pane, Qt::LeftButton, Qt::NoModifier, at);
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 200), pane.mapToGlobal(QPointF(x, 200)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&pane, &move);
    const bool lineShown = pane.DragLineShown();
    QTest::mouseRelease(&pane, Qt::LeftButton, Qt::NoModifier, QPoint(x, 200));
    EXPECT_FALSE(pane.DragLineShown());
    return lineShown;
  };
  EXPECT_TRUE(drag(200));
  EXPECT_EQ(pane.TreeWidth(), 200);
  EXPECT_EQ(pane.List()->geometry(), QRect(210, 5, 385, 390));
  // Past the list's minimum width: the width stays.
  EXPECT_TRUE(drag(520));
  EXPECT_EQ(pane.TreeWidth(), 200);
  // Within the margin the line is not drawn and nothing moves.
  EXPECT_FALSE(drag(5));
  EXPECT_EQ(pane.TreeWidth(), 200);
  EXPECT_EQ(TreeWidthAfterDrag(6, 600, 330), 330);
  EXPECT_EQ(TreeWidthAfterDrag(7, 600, 330), 7);
  EXPECT_EQ(TreeWidthAfterDrag(594, 600, 330), 330);
  EXPECT_EQ(TreeWidthAfterDrag(485, 600, 330), 485);
  EXPECT_EQ(TreeWidthAfterDrag(486, 600, 330), 330);

  EXPECT_EQ(ViewTabSlot(-2), 0);
  EXPECT_EQ(ViewTabSlot(-1), 4);
  EXPECT_EQ(ViewTabSlot(2), 3);
  EXPECT_TRUE(OpensTopEdge(-2, false));
  EXPECT_FALSE(OpensTopEdge(-1, false));
  EXPECT_FALSE(OpensTopEdge(0, false));
  EXPECT_TRUE(OpensTopEdge(-1, true));
}

}  // namespace
