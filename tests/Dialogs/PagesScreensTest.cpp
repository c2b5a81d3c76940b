// Screenshots of the device page and the results page in their host under a real X server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QTest>

#include "Base/Format.h"
#include "CkCtrl/DevWnd.h"
#include "Dialogs/FdrDlg.h"
#include "Dialogs/MessageDlg.h"
#include "Dialogs/ProgressDlg.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/PickFiles.h"
#include "FoundFiles/RecordTestSupport.h"
#include "PagesTestHost.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/ScreenGoldens.h"
#include "Skin/SkinTestApp.h"
#include "Recover/PreviewQueue.h"
#include "support/DocumentFixtures.h"
#include "support/FatImageStore.h"
#include "support/Waits.h"
#include "Base/LanguageTable.h"

namespace {

class DialogsScreensPages : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    InstallUiBridge(&bridge);
    ResetDevicePageHooks();
    // The type names and categories come from the language, as in a run of the program: the views
    // by type sort the files into their categories, whichever test ran before.
    LoadRecordTestTexts();
    ClassifyGate.store(1);
    RebuildFileStore(store, nullptr, false);
  }
  void TearDown() override {
    host.reset();
    ClearFileStore(store);
    ResetDevicePageHooks();
    bridge.Close();
    InstallUiBridge(nullptr);
  }
  PagesTestHost& Host() {
    host = std::make_unique<PagesTestHost>(store, QSize(1130, 780));
    // The progress pane's animation moves on with every tick of its timer: stopped, the shots do
    // not depend on how many ticks the machine managed.
    host->results->ProgressPane()->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly)->stop();
    host->move(0, 0);
    host->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get(), kHangBoundMs));
    return *host;
  }
  QImage Expect(QWidget* page, const char* name) { return ExpectScreenIn(page, QString::fromLatin1(name), QStringLiteral("Dialogs")); }

  QtUiBridge bridge;
  FoundFileStore store;
  std::unique_ptr<PagesTestHost> host;
};

TEST_F(DialogsScreensPages, DevicePageWithAUsbStickHovered) {
  TheDevicePageHooks().refreshDeviceList = [](VolumeList& out, uint32_t, QWidget*) -> uint32_t {
    VolumeRecord stick;
    stick.deviceKind = kDeviceKindMounted;
    stick.volumePath = u"/dev/sdb1";
    stick.devicePath = u"/dev/sdb";
    stick.mountPoint = u"/media/stick";
    stick.name = u"STICK";
    stick.label = u"STICK";
    stick.fsName = u"FAT32";
    stick.fsKind = 11;
    stick.removable = 1;
    stick.sectorCount = 15630336;
    stick.diskSectors = 15633408;
    stick.freeSectors = 7340032;
    out.push_back(stick);
    VolumeRecord disk;
    disk.deviceKind = kDeviceKindDisk;
    disk.devicePath = u"/dev/sdb";
    disk.diskModel = u"USB Flash Disk";
    disk.name = u"USB Flash Disk";
    disk.removable = 1;
    disk.diskSectors = 15633408;
    disk.sectorCount = 15633408;
    out.push_back(disk);
    return 1;
  };
  PagesTestHost& h = Host();
  h.SelectRecoveryMode(4);
  CDevWnd* panel = h.devices->Panel();
  const QPoint tile = panel->Root().Group(0)->Tile(0)->Rect().ToQRect().center();
  QTest::mouseMove(panel, tile);
  WriteDocScreenshot(Expect(h.devices, "pages-device"), QStringLiteral("device-page"));
}

// What a user without rights to the disks meets first: no disk can be listed, the scan locations
// are there to click, and one message says why, with the restart button.
std::vector<std::u16string> g_told;
uint32_t RecordMessage(const std::u16string& text, const std::u16string&, const std::u16string&) {
  g_told.push_back(text);
  return 0;
}

TEST_F(DialogsScreensPages, FirstStartWithoutDiskRights) {
  g_told.clear();
  bridge.SetMessageBoxRunner(RecordMessage);
  TheDevicePageHooks().refreshDeviceList = [](VolumeList&, uint32_t, QWidget*) -> uint32_t { return 0; };
  TheDevicePageHooks().deniedDisks = [] {
    return std::vector<DeniedDisk>{{u"/dev/sda", EACCES}, {u"/dev/nvme0n1", EACCES}};
  };
  TheDevicePageHooks().runsAsRoot = [] { return false; };
  PagesTestHost& h = Host();
  h.SelectRecoveryMode(1);
  ASSERT_GT(h.devices->Panel()->Root().GroupCount(), 0u);
  Expect(h.devices, "pages-device-no-rights");
  ASSERT_EQ(g_told.size(), 1u);
  EXPECT_NE(g_told[0].find(u"/dev/sda"), std::u16string::npos);
  EXPECT_NE(g_told[0].find(u"/dev/nvme0n1"), std::u16string::npos);
  // The box as a desktop user with pkexec installed sees it (the restart is offered only where the
  // program really runs without rights).
  const std::u16string userText = FormatText(GetLangText(u"NoDiskRights"), {FormatArg(u"/dev/sda, /dev/nvme0n1")});
  CMessageDlg box(QString::fromStdU16String(userText), QString::fromStdU16String(GetLangText(u"RestartAsAdmin")),
                  QString::fromStdU16String(GetLangText(u"OK")));
  box.move(40, 40);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  Expect(&box, "message-no-disk-rights");
}

TEST_F(DialogsScreensPages, ResultsPageInEachState) {
  PagesTestHost& h = Host();
  TestVolume t;
  const uint32_t docs = t.Folder(kRootFolderId, u"Docs");
  t.File(docs, u"notes.txt", 1200);
  t.File(docs, u"report.pdf", 88000);
  t.File(kRootFolderId, u"photo.jpg", 240000);
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  CurrentVolume = VolumeRecord();
  CurrentVolume.name = u"STICK";
  CurrentVolume.sectorCount = 100;
  CurrentVolume.diskSectors = 200;
  h.ShowResultsPage();
  Expect(h.results, "pages-results-1");
  h.results->OnFirstResults();
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  Expect(h.results, "pages-results-2");
  h.results->OnScanFinished();
  WriteDocScreenshot(Expect(h.results, "pages-results-3"), QStringLiteral("results-page"));
  // Each view, and the detail list.
  const struct {
    int view;
    const char* name;
  } views[] = {{0, "pages-results-by-type"}, {1, "pages-results-by-created"}, {2, "pages-results-by-modified"}};
  for (const auto& v : views) {
    h.results->OnViewButton(v.view);
    Expect(h.results, v.name);
  }
  h.results->OnViewButton(-2);
  h.results->ShowDetailView();
  Expect(h.results, "pages-results-detail");
}

// The results of a disk image's two partitions as a finished scan shows them: each split into its
// existing and deleted files, the labelled one named by its label in both parts, the other by its
// file system.
TEST_F(DialogsScreensPages, ResultsTreeOfSplitVolumes) {
  const PartitionsInRangeLister real =
      SetPartitionsInRangeLister([](VolumeList&, uint32_t, uint64_t, uint64_t) { return false; });
  for (const char16_t* label : {u"PHOTOS", u""}) {
    TestVolume t;
    t.v.label = label;
    t.v.fsKind = kFsKindFat32;
    t.v.mounted = 1;
    const uint32_t dcim = t.Folder(kRootFolderId, u"DCIM");
    t.File(dcim, u"photo1.jpg", 240000);
    t.File(dcim, u"photo2.jpg", 310000);
    t.Add(dcim, u"photo3.jpg", kKindDeletedFile, 280000);
    VolumeRecord deleted;
    ASSERT_TRUE(SplitNormalDeleted(t.v, deleted));
    ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
    ASSERT_EQ(AddVolumeToStore(deleted, store, nullptr, false), 1u);
  }
  PagesTestHost& h = Host();
  CurrentVolume = VolumeRecord();
  CurrentVolume.name = u"disk.img";
  CurrentVolume.sectorCount = 100;
  CurrentVolume.diskSectors = 200;
  h.ShowResultsPage();
  h.results->OnFirstResults();
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  h.results->OnScanFinished();
  Expect(h.results, "pages-results-split");
  SetPartitionsInRangeLister(real);
}

// A TIFF and a docx found on a FAT volume, in the thumbnail view: the picture and the document's
// text, made by the application's preview worker.
TEST_F(DialogsScreensPages, ResultsPageThumbnailsOfATiffAndADocx) {
  if (!DocumentFixtures::Get().Error().empty()) GTEST_SKIP() << DocumentFixtures::Get().Error();
  std::string error;
  const VolumeRecord saved = CurrentVolume;
  const uint32_t a = AddFatImageToStore(DocumentFixtures::Get().TiffAndDocxImage(), store, error);
  ASSERT_NE(a, 0u) << error;
  const uint32_t ids[] = {FileIdByName(store, a, u"beach.tif"), FileIdByName(store, a, u"report.docx")};
  StartPreviewWorker(ThePreviewService(), store);
  PagesTestHost& h = Host();
  h.ShowResultsPage();
  h.results->OnFirstResults();
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  h.results->OnScanFinished();
  h.results->ShowThumbnailView();
  // Both thumbnails made (the list asks for them as it draws), then drawn.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        StoreReadLock lock(store.StoreLock);
        for (uint32_t id : ids) {
          const FileRecord* r = ResolveNode(store, a, id);
          if (r == nullptr || GetPreviewStatus(*r) != kPreviewReady) return false;
        }
        return true;
      },
      kHangBoundMs));
  h.results->update();
  QTest::qWait(50);
  Expect(h.results, "pages-results-tiff-docx");
  EXPECT_TRUE(StopPreviewWorker(ThePreviewService()));
  SetCurrentVolume(saved);
}

}  // namespace
