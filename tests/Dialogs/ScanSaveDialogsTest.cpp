// The saved-scan dialogs over index entries made by the saved-scans writer and device lists
// enumerated from the fake sysfs trees: which saved scans may load, rows that keep their entry
// through deletions, re-binding (copy first, then the index, keeping the save time) with a failing
// copy or onto a smaller device, the mode cell of a disk scan, a device list
// that changes while the chooser is open, a re-binding onto a slow disk that leaves the window's
// event loop running, one onto a disk whose reads fail that keeps the saved scan, the chooser's
// rows, and the scan map's cells.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "DialogsTestSupport.h"
#include "PagesTestHost.h"
#include "ScriptedUi.h"
#include "Base/AppFacts.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/SizeText.h"
#include "Carve/Scan/ScanPlan.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/ScanSaveDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/ScanModes.h"
#include "ScanSave/ScanSaveFixture.h"
#include "Skin/SkinList.h"
#include "Skin/SkinStatic.h"
#include "support/EventLoopGaps.h"
#include "support/FailingImageMount.h"
#include "support/FakeMachine.h"
#include "support/Waits.h"
#include "support/WholeFile.h"

namespace {

using namespace scansave_test;
using fake_sysfs::FakeMachine;
namespace fs = std::filesystem;

uint32_t NoSerial(const VolumeRecord&) { return 0; }

VolumeRecord Named(const VolumeList& list, const std::u16string& name) {
  for (const VolumeRecord& r : list)
    if (r.name == name) return r;
  ADD_FAILURE() << "no record " << Utf16ToUtf8(name);
  return {};
}

class SavedScans : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    ASSERT_TRUE(EnsureScanSaveFolder());
    ASSERT_EQ(fake_sysfs::Enumerate(machine), kJobFinished);
    GetDiskList(disks);
    GetPartitionList(partitions);
    ASSERT_EQ(disks.size(), 1u);
    stick = disks[0];
    for (const VolumeList* list : {&partitions, &disks})
      for (const VolumeRecord& r : *list) devices.push_back(r);
  }
  void TearDown() override {
    SetDeviceSources(DeviceSources{});
    VolumeRecord none;
    SetCurrentVolume(none);
  }

  // Saves an entry of a scan of the whole device through the writer, with its .dat file (a real
  // scan-save file, garbage bytes, or none); the path of the .dat.
  enum class Dat { kWritten, kGarbage, kMissing };
  std::u16string Save(const VolumeRecord& device, const char* time, Dat dat, uint32_t identity = 0) {
    std::string name = std::string("Save_") + time + ".dat";
    for (char& c : name)
      if (c == ' ' || c == ':' || c == '-') c = '_';
    const fs::path path = folder.ScanSave() / name;
    if (dat == Dat::kWritten) {
      EXPECT_FALSE(WriteToBytes(GoldenHeader(), {}, path).empty());
    }
    if (dat == Dat::kGarbage) WriteBytes(path, {'n', 'o', 't', ' ', 'a', ' ', 's', 'c', 'a', 'n'});
    SetCurrentVolume(device);
    ScanSaveIndexEntry entry;
    BuildScanSaveIndexEntry(path.u16string(), entry);
    PlannedScanRange(device, entry.rangeStart, entry.rangeLength);
    entry.identity = identity;
    SetEntryText(entry.saveTime, Utf8ToUtf16(time));
    EXPECT_TRUE(AppendBuiltIndexEntry(entry));
    return path.u16string();
  }
  std::vector<ScanSaveIndexEntry> Index() {
    std::vector<ScanSaveIndexEntry> entries;
    LoadScanSaveIndex(entries);
    return entries;
  }
  // A scan-save dialog over the test's devices, shown, with disks that name no serial.
  std::unique_ptr<CScanSaveDlg> Open() {
    auto dialog = std::make_unique<CScanSaveDlg>();
    dialog->SetDevices(devices);
    dialog->SetIdentityReader(&NoSerial);
    dialog->show();
    return dialog;
  }

  TempDataFolder folder;
  FakeMachine machine{"usb-stick"};
  VolumeList disks, partitions;
  std::vector<VolumeRecord> devices;
  VolumeRecord stick;
  ScriptedBridge bridge;
};

TEST_F(SavedScans, WhichSavedScansMayLoad) {
  const fs::path gone = folder.path / "gone";
  VolumeRecord folderScan = Named(partitions, u"STICK (/media/user/STICK FAT32)");
  folderScan.deviceKind = kDeviceKindFolder;
  folderScan.locationPath = gone.u16string();
  VolumeRecord imageScan = stick;
  imageScan.deviceKind = kDeviceKindImageFile;
  imageScan.locationPath = (folder.path / "gone.img").u16string();
  VolumeRecord desktopScan = folderScan;
  desktopScan.deviceKind = kDeviceKindDesktop;
  desktopScan.locationPath = folder.path.u16string();
  VolumeRecord otherModel = stick;
  otherModel.diskModel = u"Kingston DataTraveler";
  VolumeRecord shouting = stick;
  for (char16_t& c : shouting.diskModel) c = static_cast<char16_t>(std::toupper(c));
  VolumeRecord otherNode = stick;
  otherNode.devicePath = machine.Dev("sdc");

  Save(stick, "2026-01-01 10:00:00", Dat::kMissing);
  Save(folderScan, "2026-01-01 10:00:01", Dat::kWritten);
  Save(imageScan, "2026-01-01 10:00:02", Dat::kWritten);
  Save(desktopScan, "2026-01-01 10:00:03", Dat::kWritten);
  Save(stick, "2026-01-01 10:00:04", Dat::kWritten);
  Save(otherModel, "2026-01-01 10:00:05", Dat::kWritten);
  Save(shouting, "2026-01-01 10:00:06", Dat::kWritten);
  Save(otherNode, "2026-01-01 10:00:07", Dat::kWritten);
  Save(stick, "2026-01-01 10:00:08", Dat::kWritten, 0x5e41a1);  // a disk that names its serial
  const std::vector<ScanSaveIndexEntry> entries = Index();
  ASSERT_EQ(entries.size(), 9u);
  const std::u16string noDev = GetLangText(u"LoadSSFNoDev");
  const std::u16string expected[] = {
      GetLangText(u"LoadSSFNoSave") + u" " + EntryText(entries[0].datPath),
      GetLangText(u"LoadSSFNoLocal") + u" " + gone.u16string(),
      GetLangText(u"LoadSSFNoLocal") + u" " + (folder.path / "gone.img").u16string(),
      u"",     // the desktop folder is there
      u"",     // the stick as it was saved
      noDev,   // its model text changed: without a serial it is another disk
      u"",     // letter case alone changes nothing
      noDev,   // another node, no serial
      noDev,   // a serial the listed disk does not name
  };
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(CheckSavedScanSource(entries[i], devices, &NoSerial), expected[i]) << i;
  // With serials, the disk is known by its serial on any node, and not by the node alone.
  const auto serialOf = [this](const VolumeRecord& d) { return d.devicePath == stick.devicePath ? 0x5e41a1u : 0u; };
  EXPECT_EQ(CheckSavedScanSource(entries[8], devices, serialOf), u"");
  VolumeRecord moved = stick;
  moved.devicePath = machine.Dev("sdz");
  EXPECT_EQ(CheckSavedScanSource(entries[8], {moved}, [](const VolumeRecord&) { return 0x5e41a1u; }), u"");
  EXPECT_EQ(CheckSavedScanSource(entries[8], devices, [](const VolumeRecord&) { return 0x5e41a2u; }), noDev);
}

TEST_F(SavedScans, RowsKeepTheirEntryThroughDeletions) {
  const std::u16string first = Save(stick, "2026-02-01 08:00:00", Dat::kMissing);
  const std::u16string second = Save(stick, "2026-02-02 08:00:00", Dat::kWritten);
  VolumeRecord usbMode = stick;
  usbMode.recoveryMode = 4;
  const std::u16string third = Save(usbMode, "2026-02-03 08:00:00", Dat::kWritten);
  auto dialog = Open();
  CSkinListCtrl* list = dialog->List();
  ASSERT_EQ(list->GetItemCount(), 2);
  EXPECT_EQ(list->GetItemText(0, 0), QStringLiteral("2026-02-02 08:00:00"));
  EXPECT_EQ(list->GetItemText(0, 5).toStdU16String(), second);
  EXPECT_EQ(list->GetItemText(1, 1), LangTextOr(QStringLiteral("ScanModeName4"), QString()));
  EXPECT_FALSE(list->GetItemText(1, 1).isEmpty());

  // Nothing selected: each action asks for a row.
  for (auto action : {&CScanSaveDlg::LoadSelected, &CScanSaveDlg::DeleteSelected, &CScanSaveDlg::RebindSelected}) {
    ((*dialog).*action)();
    EXPECT_EQ(bridge.texts.back(), GetLangText(u"SelScanSave"));
  }

  // Deleting the first row removes the second entry of the index, and its file only.
  list->SelectItem(0);
  bridge.Answer({1});
  dialog->DeleteSelected();
  EXPECT_EQ(bridge.texts[bridge.texts.size() - 2], FormatText(GetLangText(u"SureDelScanSave"), {u"2026-02-02 08:00:00"}));
  EXPECT_EQ(bridge.texts.back(), GetLangText(u"DelOK"));
  EXPECT_FALSE(fs::exists(fs::path(second)));
  EXPECT_TRUE(fs::exists(fs::path(third)));
  std::vector<ScanSaveIndexEntry> entries = Index();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(EntryText(entries[0].datPath), first);
  EXPECT_EQ(EntryText(entries[1].datPath), third);
  ASSERT_EQ(list->GetItemCount(), 1);

  // The row left is the third entry's, now in first place: loading it loads that entry.
  list->SelectItem(0);
  bridge.Answer({0});  // "No": nothing chosen, the dialog stays
  dialog->LoadSelected();
  EXPECT_FALSE(dialog->Chosen());
  bridge.Answer({1});
  dialog->LoadSelected();
  EXPECT_EQ(bridge.texts.back(), FormatText(GetLangText(u"SureLoadScanSave"), {u"2026-02-03 08:00:00"}));
  ASSERT_TRUE(dialog->Chosen());
  EXPECT_EQ(EntryText(dialog->Chosen()->datPath), third);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(SavedScans, EmptyListWhenEveryFileIsGone) {
  Save(stick, "2026-03-01 08:00:00", Dat::kMissing);
  Save(stick, "2026-03-02 08:00:00", Dat::kMissing);
  EXPECT_EQ(Open()->List()->GetItemCount(), 0);
}

TEST_F(SavedScans, AFailedDeletionChangesNothing) {
  // A file the delete rule refuses: not a saved scan of the ScanSave folder.
  const fs::path image = folder.path / "disk.img";
  WriteBytes(image, {1, 2, 3});
  Save(stick, "2026-03-03 08:00:00", Dat::kWritten);
  std::vector<ScanSaveIndexEntry> entries = Index();
  SetEntryText(entries[0].datPath, image.u16string());
  ASSERT_TRUE(WriteScanSaveIndex(entries));
  const std::vector<uint8_t> before = ReadBytes(folder.ScanSave() / "ScanSave.idx");
  auto dialog = Open();
  ASSERT_EQ(dialog->List()->GetItemCount(), 1);
  dialog->List()->SelectItem(0);
  bridge.Answer({1});
  dialog->DeleteSelected();
  EXPECT_EQ(bridge.texts.back(), GetLangText(u"DelFailed"));
  EXPECT_EQ(dialog->List()->GetItemCount(), 1);
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx"), before);
  EXPECT_TRUE(fs::exists(image));
}

// Picks the row of `name` in the chooser that opens next and confirms it.
void ChooseWhenOpen(ScriptedBridge& bridge, const std::u16string& name, std::function<void()> meanwhile = {}) {
  WhenModalOpens([&bridge, name, meanwhile](QWidget* modal) {
    auto* chooser = qobject_cast<CFixSaveDataDlg*>(modal);
    ASSERT_NE(chooser, nullptr);
    for (int row = 0; row < chooser->List()->GetItemCount(); ++row)
      if (chooser->List()->GetItemText(row, 0).toStdU16String() == name) chooser->List()->SelectItem(row);
    if (meanwhile) meanwhile();
    bridge.Answer({1});
    qobject_cast<QAbstractButton*>(FindControl(chooser, 1138))->click();
    if (chooser->isVisible()) chooser->reject();
  });
}

std::vector<fs::path> SaveFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".dat") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

int g_progressDialogs = 0;
std::unique_ptr<ProgressDialog> CountedProgressDialog(std::shared_ptr<JobState> job, void* parent) {
  ++g_progressDialogs;
  return MakeSkinProgressDialog(std::move(job), parent);
}

TEST_F(SavedScans, RebindCopiesFirstThenWritesTheIndex) {
  const VolumeRecord photos = Named(partitions, u"PHOTOS (/media/user/PHOTOS exFAT)");
  const std::u16string old = Save(photos, "2026-04-01 08:00:00", Dat::kWritten);
  auto dialog = Open();
  dialog->List()->SelectItem(0);
  ChooseWhenOpen(bridge, stick.name);
  dialog->RebindSelected();
  EXPECT_EQ(bridge.texts.back(), GetLangText(u"RebindOK"));
  const std::vector<ScanSaveIndexEntry> entries = Index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(EntryText(entries[0].devicePath), stick.devicePath);
  EXPECT_EQ(EntryText(entries[0].deviceName), stick.name);
  uint64_t rangeStart = 0, rangeLength = 0;
  PlannedScanRange(stick, rangeStart, rangeLength);
  EXPECT_EQ(entries[0].rangeStart, rangeStart);
  EXPECT_EQ(entries[0].rangeLength, rangeLength);
  // The copy is in place and listed; the old file went through the guarded delete.
  const std::u16string copy = EntryText(entries[0].datPath);
  EXPECT_NE(copy, old);
  EXPECT_TRUE(fs::exists(fs::path(copy)));
  EXPECT_FALSE(fs::exists(fs::path(old)));
  EXPECT_EQ(SaveFiles(folder.ScanSave()).size(), 1u);
  ASSERT_EQ(dialog->List()->GetItemCount(), 1);
  EXPECT_EQ(dialog->List()->GetItemText(0, 5).toStdU16String(), copy);
  // The list and the load question still give the time the scan was saved, not the time it moved.
  EXPECT_EQ(dialog->List()->GetItemText(0, 0), QStringLiteral("2026-04-01 08:00:00"));
  dialog->List()->SelectItem(0);
  bridge.Answer({0});
  dialog->LoadSelected();
  EXPECT_EQ(bridge.texts.back(), FormatText(GetLangText(u"SureLoadScanSave"), {u"2026-04-01 08:00:00"}));
}

// A device smaller than the range the scan covered is refused at once, saying both sizes: no
// progress dialog, no read of the device, no copy, and the index as it was.
TEST_F(SavedScans, ARebindOntoASmallerDeviceSaysWhyBeforeAnyCopy) {
  const VolumeRecord photos = Named(partitions, u"PHOTOS (/media/user/PHOTOS exFAT)");
  ASSERT_LT(photos.sectorCount + kChunkSectors, stick.sectorCount);
  const std::u16string old = Save(stick, "2026-04-05 08:00:00", Dat::kWritten);
  const std::vector<uint8_t> before = ReadBytes(folder.ScanSave() / "ScanSave.idx");
  auto dialog = Open();
  dialog->List()->SelectItem(0);
  ChooseWhenOpen(bridge, photos.name);
  g_progressDialogs = 0;
  SetProgressDialogMaker(CountedProgressDialog);
  dialog->RebindSelected();
  SetProgressDialogMaker(nullptr);
  EXPECT_EQ(g_progressDialogs, 0);
  EXPECT_EQ(bridge.texts.back(),
            FormatText(GetLangText(u"RebindDeviceTooSmall"),
                       {FormatArg(photos.name), FormatArg(FormatSectorsSize(photos.sectorCount)),
                        FormatArg(FormatSectorsSize(stick.sectorCount))}));
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx"), before);
  EXPECT_EQ(SaveFiles(folder.ScanSave()), std::vector<fs::path>{fs::path(old)});
}

// The mode cell of a scan of a disk chosen without the mode menu reads as an image scan's does.
TEST_F(SavedScans, TheModeCellOfADiskScanReadsAsAnImageScans) {
  VolumeRecord disk = stick;
  disk.recoveryMode = SettleScanMode(disk, kModeEverything);
  VolumeRecord image = stick;
  image.deviceKind = kDeviceKindImageFile;
  image.locationPath = (folder.path / "disk.img").u16string();
  image.recoveryMode = SettleScanMode(image, kModeEverything);
  Save(disk, "2026-04-06 08:00:00", Dat::kWritten);
  Save(image, "2026-04-06 08:00:01", Dat::kWritten);
  auto dialog = Open();
  ASSERT_EQ(dialog->List()->GetItemCount(), 2);
  EXPECT_EQ(dialog->List()->GetItemText(0, 1), LangTextOr(QStringLiteral("ScanModeName1"), QString()));
  EXPECT_EQ(dialog->List()->GetItemText(0, 1), dialog->List()->GetItemText(1, 1));
}

TEST_F(SavedScans, AFailedCopyLeavesTheOldEntryAndSaysWhy) {
  const std::u16string old = Save(Named(partitions, u"PHOTOS (/media/user/PHOTOS exFAT)"), "2026-04-02 08:00:00",
                                  Dat::kGarbage);
  const std::vector<uint8_t> before = ReadBytes(folder.ScanSave() / "ScanSave.idx");
  auto dialog = Open();
  dialog->List()->SelectItem(0);
  ChooseWhenOpen(bridge, stick.name);
  dialog->RebindSelected();
  EXPECT_EQ(bridge.texts.back(), FormatText(GetLangText(u"RebindSourceUnreadable"), {FormatArg(old)}));
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx"), before);
  EXPECT_EQ(SaveFiles(folder.ScanSave()), std::vector<fs::path>{fs::path(old)});
}

// The program's quit closes the progress dialog of a re-binding while its worker still reads the
// new device: the dialog returns at once and the worker is left to the quit's join. The dialog
// neither reads the reason the worker has yet to write nor says that the re-binding failed.
std::unique_ptr<ProgressDialog> DialogTheQuitCloses(std::shared_ptr<JobState>, void*) {
  struct ClosedByTheQuit : ProgressDialog {
    void RunModal() override { WaitUntil([] { return IsAppExiting(); }); }
  };
  return std::make_unique<ClosedByTheQuit>();
}

TEST_F(SavedScans, AQuitDuringARebindLeavesTheWorkerToTheQuit) {
  // Garbage for a saved scan: once let go, the worker fails the copy and writes its reason.
  Save(Named(partitions, u"PHOTOS (/media/user/PHOTOS exFAT)"), "2026-04-08 08:00:00", Dat::kGarbage);
  const std::vector<uint8_t> before = ReadBytes(folder.ScanSave() / "ScanSave.idx");
  auto dialog = Open();
  // The worker waits in its read of the new disk's identity until the dialog has returned. The
  // let-go is relaxed: it hands nothing from this thread to the worker, so a read of the worker's
  // reason before its join stays a race the thread checker reports.
  std::atomic<bool> reading{false}, letGo{false};
  dialog->SetIdentityReader([&](const VolumeRecord&) {
    reading = true;
    WaitUntil([&] { return letGo.load(std::memory_order_relaxed); });
    return uint32_t{0};
  });
  std::thread quit([&] {
    WaitUntil([&] { return reading.load(); });
    // As the main window's quit does: the stop words first, then every loop ends.
    PressProgressStop();
    SetAppExiting();
  });
  SetProgressDialogMaker(DialogTheQuitCloses);
  dialog->List()->SelectItem(0);
  ChooseWhenOpen(bridge, stick.name);
  dialog->RebindSelected();
  quit.join();
  SetProgressDialogMaker(nullptr);
  const std::vector<std::u16string> said = bridge.texts;
  letGo.store(true, std::memory_order_relaxed);
  EXPECT_TRUE(JoinProgressJobWorkers(kHangBoundMs));
  ClearAppExitingForTest();
  // Only the chooser's question was asked.
  ASSERT_EQ(said.size(), 1u) << Utf16ToUtf8(said.back());
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx"), before);
}

TEST_F(SavedScans, DeviceListChangedWhileTheChooserIsOpen) {
  const std::u16string old = Save(stick, "2026-04-03 08:00:00", Dat::kWritten);
  // A disk arrives that sorts before the stick: every position of the lists moves.
  ChooseWhenOpen(bridge, stick.name, [this] {
    machine.AddDisk("sda", "8:0", 8388608, fake_sysfs::kAtaPath, {{"model", "Arrived Disk"}});
    machine.MakeDeviceNodes();
    ASSERT_EQ(fake_sysfs::Enumerate(machine), kJobFinished);
    VolumeList now;
    GetDiskList(now);
    ASSERT_EQ(now.size(), 2u);
    ASSERT_EQ(now[1].devicePath, stick.devicePath);
  });
  auto dialog = Open();
  dialog->List()->SelectItem(0);
  dialog->RebindSelected();
  EXPECT_EQ(bridge.texts.back(), GetLangText(u"RebindOK"));
  std::vector<ScanSaveIndexEntry> entries = Index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(EntryText(entries[0].devicePath), stick.devicePath);  // the chosen disk, not the newcomer
  EXPECT_EQ(EntryText(entries[0].description), stick.diskModel);

  // The chosen disk leaves while the chooser is open: nothing changes.
  const std::vector<uint8_t> before = ReadBytes(folder.ScanSave() / "ScanSave.idx");
  ChooseWhenOpen(bridge, stick.name, [this] {
    fs::remove_all(machine.Root() / "sys" / "block" / "sdb");
    fs::remove_all(machine.Root() / "sys" / "class" / "block" / "sdb");
    ASSERT_EQ(fake_sysfs::Enumerate(machine), kJobFinished);
  });
  dialog->List()->SelectItem(0);
  dialog->RebindSelected();
  EXPECT_EQ(bridge.texts.back(), GetLangText(u"RebindDeviceGone"));
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx"), before);
}

// The disk chosen reads slowly (every read of it takes 40 ms, served through FUSE: some three
// seconds for what is read of it): the window's event loop goes on while the saved scan is re-bound
// behind the progress dialog (no gap of a second between the ticks of a 10 ms timer), and the
// re-bound scan is listed afterwards. A machine too busy to keep its own gaps short gets three
// tries; a window that does the work itself stalls in every one.
TEST_F(SavedScans, ARebindOntoASlowDiskKeepsTheWindowServed) {
  if (geteuid() != 0 || !CanServeFailingImage()) GTEST_SKIP() << "needs root, FUSE and python3-fusepy";
  Save(stick, "2026-04-04 08:00:00", Dat::kWritten);
  auto dialog = Open();
  ASSERT_EQ(dialog->List()->GetItemCount(), 1);
  // The stick's node becomes a link to its bytes served slowly.
  const fs::path node(Utf16ToUtf8(stick.devicePath)), image = folder.path / "stick.img";
  fs::rename(node, image);
  bool mounted = false;
  {
    FailingImageMount slow(image, folder.path / "mnt", "none", folder.path / "fuse.log", 40);
    mounted = slow.Mounted();
    if (mounted) {
      fs::create_symlink(slow.Disk(), node);
      SetProgressDialogMaker(MakeSkinProgressDialog);  // as the application's start-up does
      qint64 gap = -1;
      bool progressShown = false;
      for (int attempt = 0; attempt < 3 && (gap < 0 || gap >= 1000); ++attempt) {
        dialog->List()->SelectItem(0);
        ChooseWhenOpen(bridge, stick.name);
        const EventLoopGaps gaps([&] {
          progressShown = progressShown || qobject_cast<CProgressDlg*>(QApplication::activeModalWidget()) != nullptr;
        });
        dialog->RebindSelected();
        gap = gaps.Largest();
        EXPECT_EQ(bridge.texts.back(), GetLangText(u"RebindOK"));
      }
      EXPECT_LT(gap, 1000);
      EXPECT_TRUE(progressShown);
      SetProgressDialogMaker(nullptr);
      fs::remove(node);
    }
  }
  fs::rename(image, node);
  if (!mounted) GTEST_SKIP() << "the slow disk could not be served: " << SlurpFile<std::string>(folder.path / "fuse.log");
  const std::vector<ScanSaveIndexEntry> entries = Index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(EntryText(entries[0].devicePath), stick.devicePath);
  ASSERT_EQ(dialog->List()->GetItemCount(), 1);
  EXPECT_EQ(dialog->List()->GetItemText(0, 5).toStdU16String(), EntryText(entries[0].datPath));
  EXPECT_EQ(SaveFiles(folder.ScanSave()), std::vector<fs::path>{fs::path(EntryText(entries[0].datPath))});
}

// The disk chosen fails its reads from a quarter of its sectors to its half (served through FUSE):
// the move is refused with the disk's name, its node and the error, nothing is copied, the index
// stays as it was, the old file stays in place and its row still loads.
TEST_F(SavedScans, ARebindOntoADiskWhoseReadsFailKeepsTheSavedScan) {
  if (geteuid() != 0 || !CanServeFailingImage()) GTEST_SKIP() << "needs root, FUSE and python3-fusepy";
  const VolumeRecord photos = Named(partitions, u"PHOTOS (/media/user/PHOTOS exFAT)");
  const std::u16string old = Save(photos, "2026-04-07 08:00:00", Dat::kWritten);
  const std::vector<uint8_t> before = ReadBytes(folder.ScanSave() / "ScanSave.idx");
  auto dialog = Open();
  const fs::path node(Utf16ToUtf8(stick.devicePath)), image = folder.path / "stick.img";
  fs::rename(node, image);
  const std::string bad = std::to_string(stick.sectorCount / 4) + "-" + std::to_string(stick.sectorCount / 2);
  bool mounted = false;
  {
    FailingImageMount failing(image, folder.path / "mnt", bad, folder.path / "fuse.log");
    mounted = failing.Mounted();
    if (mounted) {
      fs::create_symlink(failing.Disk(), node);
      dialog->List()->SelectItem(0);
      ChooseWhenOpen(bridge, stick.name);
      dialog->RebindSelected();
      fs::remove(node);
    }
  }
  fs::rename(image, node);
  if (!mounted) GTEST_SKIP() << "the failing disk could not be served: " << SlurpFile<std::string>(folder.path / "fuse.log");
  EXPECT_EQ(bridge.texts.back(), FormatText(GetLangText(u"RebindDeviceUnreadable"),
                                            {FormatArg(stick.name), FormatArg(stick.devicePath),
                                             FormatArg(Utf8ToUtf16(std::strerror(EIO)))}));
  EXPECT_EQ(ReadBytes(folder.ScanSave() / "ScanSave.idx"), before);
  EXPECT_EQ(SaveFiles(folder.ScanSave()), std::vector<fs::path>{fs::path(old)});
  ASSERT_EQ(dialog->List()->GetItemCount(), 1);
  EXPECT_EQ(dialog->List()->GetItemText(0, 5).toStdU16String(), old);
  dialog->List()->SelectItem(0);
  bridge.Answer({0});
  dialog->LoadSelected();
  EXPECT_EQ(bridge.texts.back(), FormatText(GetLangText(u"SureLoadScanSave"), {u"2026-04-07 08:00:00"}));
}

TEST_F(SavedScans, ChooserOffersLargePartitionsAndEveryDisk) {
  CFixSaveDataDlg chooser;
  chooser.SetCurrentDevice(QStringLiteral("Old name"), QStringLiteral("Old model"), QStringLiteral("/dev/sdq"));
  chooser.show();
  // The stick's two small regions (102,401 and 2,314,495 sectors) are left out.
  std::vector<std::u16string> names;
  for (const VolumeRecord& r : chooser.Records()) names.push_back(r.name);
  std::vector<std::u16string> expected;
  for (const VolumeRecord& r : partitions)
    if (r.sectorCount >= 0x400000) expected.push_back(r.name);
  expected.push_back(stick.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(expected.size(), 5u);
  EXPECT_EQ(chooser.List()->GetItemText(4, 4).toStdU16String(), FormatSectorsSize(stick.sectorCount));
  auto* name = qobject_cast<CTransparentStatic*>(FindControl(&chooser, 1134));
  EXPECT_TRUE(name->Text().endsWith(QStringLiteral(" Old name")));
  // Change without a row asks for one; "Cancel" at the question keeps the dialog open.
  qobject_cast<QAbstractButton*>(FindControl(&chooser, 1138))->click();
  EXPECT_EQ(QString::fromStdU16String(bridge.texts.back()), LangTextOr(QStringLiteral("SelDevice"), QString()));
  chooser.List()->SelectItem(4);
  bridge.Answer({0});
  qobject_cast<QAbstractButton*>(FindControl(&chooser, 1138))->click();
  EXPECT_FALSE(chooser.Chosen());
  EXPECT_TRUE(chooser.isVisible());
}

// The device page as the user meets it: the saved-scan tile opens the chooser, the chosen saved
// scan's device is scanned with that scan's file, and Ctrl + right click opens the scan map.
TEST_F(SavedScans, TheDevicePageLoadsTheChosenSavedScanAndOpensTheScanMap) {
  const std::u16string dat = Save(stick, "2026-05-01 09:00:00", Dat::kWritten, ReadDeviceIdentityWord(stick));
  // Same node, size and range, but another disk by its identity: it took over the stick's node.
  Save(stick, "2026-05-02 09:00:00", Dat::kWritten, ReadDeviceIdentityWord(stick) + 1);
  std::vector<std::pair<std::u16string, std::u16string>> started;  // device path, scan-save path
  DevicePageHooks& hooks = TheDevicePageHooks();
  hooks.refreshDeviceList = [this](VolumeList& out, uint32_t, QWidget*) -> uint32_t {
    for (const VolumeRecord& r : devices) out.push_back(r);
    return 1;
  };
  hooks.deepScanSettings = [] {};
  hooks.startScan = [&](std::atomic<uint32_t>*, bool) {
    started.emplace_back(CurrentVolume.devicePath, CurrentVolume.scanSavePath);
  };
  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  {
    PagesTestHost host(store);
    host.show();
    host.SelectRecoveryMode(1);
    CCtrlDev& root = host.devices->Panel()->Root();
    const CCtrlBase* tile = nullptr;
    for (size_t g = 0; g < root.GroupCount(); ++g)
      for (size_t k = 0; k < root.Group(g)->TileCount(); ++k)
        if (root.Group(g)->Tile(k)->UserData() == kLocationScanSave) tile = root.Group(g)->Tile(k);
    ASSERT_NE(tile, nullptr);

    // The chooser lists both saved scans; the user loads the older one.
    bool chooserSeen = false;
    QTimer::singleShot(0, [&] {
      auto* chooser = qobject_cast<CScanSaveDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(chooser, nullptr);
      chooserSeen = true;
      ASSERT_EQ(chooser->List()->GetItemCount(), 2);
      for (int row = 0; row < 2; ++row)
        if (chooser->List()->GetItemText(row, 0) == QStringLiteral("2026-05-01 09:00:00")) chooser->List()->SelectItem(row);
      bridge.Answer({1});
      chooser->LoadSelected();
      if (chooser->isVisible()) chooser->reject();
    });
    root.SelectTile(tile->Id());
    EXPECT_TRUE(chooserSeen);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !started.empty(); }, kHangBoundMs));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, stick.devicePath);
    EXPECT_EQ(started[0].second, dat);

    // The newer saved scan names the node but not the disk on it: it is refused.
    host.BackToDevicePage();
    VolumeRecord out;
    EXPECT_EQ(host.devices->Panel()->Root().LoadScanSaveFromPanel(out, u"2026-05-02 09:00:00"), 0u);
    EXPECT_NE(std::find(bridge.texts.begin(), bridge.texts.end(), GetLangText(u"LoadScanSaveFailed")), bridge.texts.end());

    // Ctrl + right click in the top-left corner: the scan map, without a parent.
    bool mapSeen = false;
    QTimer::singleShot(0, [&] {
      auto* map = qobject_cast<CShowScanStateDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(map, nullptr);
      mapSeen = map->objectName() == QStringLiteral("d149") && map->parentWidget() == nullptr;
      map->reject();
    });
    QTest::mouseClick(host.devices, Qt::RightButton, Qt::ControlModifier, QPoint(5, 5));
    EXPECT_TRUE(mapSeen);
  }
  ClearFileStore(store);
  ResetDevicePageHooks();
}

TEST(ScanMap, CellsAndPictureGrowWithTheMap) {
  EXPECT_EQ(ScanMapCell(0), QPoint(0, 0));
  EXPECT_EQ(ScanMapCell(799), QPoint(1598, 0));
  EXPECT_EQ(ScanMapCell(800), QPoint(0, 2));
  EXPECT_EQ(ScanMapCell(1599), QPoint(1598, 2));
  EXPECT_EQ(ScanMapCell(192000), QPoint(0, 480));
  EXPECT_EQ(ScanMapPictureSize(0), QSize(1600, 480));
  EXPECT_EQ(ScanMapPictureSize(192000), QSize(1600, 480));
  EXPECT_EQ(ScanMapPictureSize(192001), QSize(1600, 482));
  // A 2 TB disk: chunks past 192,000 are drawn too, below the first 480 pixels.
  std::vector<uint8_t> map(250000, 0);
  map[800] = kChunkDone;
  map[1599] = kChunkTaken;
  map[249999] = kChunkDone;
  const QImage picture = DrawScanStateMap(map);
  ASSERT_EQ(picture.size(), QSize(1600, 626));
  EXPECT_EQ(picture.pixel(0, 2), qRgb(255, 0, 0));
  EXPECT_EQ(picture.pixel(1, 3), qRgb(255, 0, 0));
  EXPECT_EQ(picture.pixel(1598, 2), qRgb(0xC0, 0xC0, 0xC0));
  const QPoint last = ScanMapCell(249999);
  EXPECT_EQ(picture.pixel(last.x() + 1, last.y() + 1), qRgb(255, 0, 0));
  EXPECT_EQ(DrawScanStateMap({}).pixel(10, 10), qRgb(255, 255, 255));
}

}  // namespace
