// Screenshots of the recovery target dialog (closed and open), the end dialog (small form and with
// link rows), the saved-scan list, the device chooser and the scan map under a real X server,
// compared with the goldens in tests/Dialogs/golden. Outside an X server they skip.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "DialogsTestSupport.h"
#include "ScriptedUi.h"
#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanPlan.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/ScanSaveDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "ScanSave/ScanSaveIndex.h"
#include "Skin/ScreenGoldens.h"
#include "Skin/SkinList.h"
#include "support/FakeMachine.h"

namespace {

class DialogsScreensRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    // Only the xcb platform draws real windows, so every other platform skips before any dialog is
    // built and no golden comparison can fail for want of a screen.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    // Any text formatted through the default QLocale then comes out as in the goldens.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The pointer is parked at the primary screen's bottom-right corner, away from the dialogs
    // that are compared pixel by pixel.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
  }
  void Expect(QWidget* dialog, const char* name) { ExpectDialogGolden(dialog, name); }
  ScriptedBridge bridge;
};

TEST_F(DialogsScreensRecovery, TargetDialogClosedAndOpen) {
  CSaveParamDlg dialog;
  dialog.show();  // the folder confirmed last is set on the first show
  // Control 1028 is filled in only after show(), because the first show sets the folder and would
  // overwrite text set before it.
  qobject_cast<QLineEdit*>(FindControl(&dialog, 1028))->setText(QStringLiteral("/media/user/Backup/Recovered"));
  Expect(&dialog, "saveparam-closed");
  dialog.ToggleAdvanced();
  // The short wait lets the advanced part lay itself out before the open form is captured.
  QTest::qWait(50);
  ExpectScreenIn(&dialog, QStringLiteral("saveparam-open"), QStringLiteral("Dialogs"));
}

TEST_F(DialogsScreensRecovery, EndDialogBothForms) {
  // The totals and notice links are shared state: they are cleared first so the small form has no
  // link rows and zero totals.
  ResetOnlineNotice();
  RecoveredBytesTotal = 0;
  RecoveredFilesTotal = 0;
  {
    CSupportSoftDlg small;
    small.summary = QStringLiteral("12 files (3.50(MB)) were recovered.");
    Expect(&small, "recoverend-small");
  }
  EditionValues values;
  // The five Link values stay in scope until BuildNoticeLinks reads them for the second form.
  values.Set(u"Link1", u"Keep a copy of important files on a second disk.")
      .Set(u"Link2", u"How to recover photos*https://unearth.example/photos")
      .Set(u"Link3", u"Recovering from a formatted drive*https://unearth.example/format")
      .Set(u"Link4", u"Tell us how the recovery went.")
      .Set(u"Link5", u"Unearth for disk images*https://unearth.example/images");
  BuildNoticeLinks();
  // 20u << 20 is 20,971,520 bytes, which is 20 × 1,048,576 and matches the "20.00(MB)" written
  // into the summary.
  RecoveredBytesTotal = 20u << 20;
  RecoveredFilesTotal = 31;
  CSupportSoftDlg large;
  large.summary = QStringLiteral("31 files (20.00(MB)) were recovered.");
  Expect(&large, "recoverend-links");
  // Totals and notice are reset again so tests run after this one start from zero.
  RecoveredBytesTotal = 0;
  RecoveredFilesTotal = 0;
  ResetOnlineNotice();
}

// A recovery that was stopped with files not recovered: the counts, the list button, the list.
TEST_F(DialogsScreensRecovery, EndDialogOfAStoppedRecoveryAndItsList) {
  ResetOnlineNotice();
  RecoveredBytesTotal = 0;
  RecoveredFilesTotal = 0;
  RecoverEndReport report;
  report.heading = GetLangText(u"RecoverTerminat");
  // The summary lines are joined with "\n" in a fixed order: totals, failed, incomplete, not
  // reached, then the list file's name.
  report.summary = FormatText(GetLangText(u"RecoverTotalInfo"), {2u, std::u16string(u"1.89(KB)")}) + u"\n" +
                   FormatText(GetLangText(u"RecoverFailedInfo"), {5u}) + u"\n" +
                   FormatText(GetLangText(u"RecoverIncompleteInfo"), {1u}) + u"\n" +
                   FormatText(GetLangText(u"RecoverNotReachedInfo"), {2u}) + u"\n" +
                   FormatText(GetLangText(u"RecoverListInfo"), {std::u16string(u"NotRecovered.txt")});
  // Each list line is a path, a tab, then the reason; the second line also names the partial file
  // that was kept.
  report.listLines = {u"01 CARD (9 files)/DCIM/IMG_0001.JPG\t" + GetLangText(u"RecoverFailNoRoom"),
                      u"01 CARD (9 files)/DCIM/MVI_0002.MOV\t" + GetLangText(u"RecoverFailStopped") + u" " +
                          FormatText(GetLangText(u"RecoverListKept"),
                                     {std::u16string(u"01 CARD (9 files)/DCIM/MVI_0002.MOV.unearth-part")}),
                      u"01 CARD (9 files)/Notes/todo.txt\t" + GetLangText(u"RecoverFailFolder")};
  report.listFile = u"/media/user/Backup/UnearthRecovered/NotRecovered.txt";
  CSupportSoftDlg dialog;
  dialog.SetReport(report);
  Expect(&dialog, "recoverend-stopped");
  // The list dialog gets the same lines and file as the report, so both goldens show one recovery.
  CNotRecoveredDlg list(report.listLines, report.listFile);
  Expect(&list, "recoverend-list");
}

// The data folder /tmp/unearth-golden-scans for the life of the object.
struct FixedDataFolder {
  // With a fixed path, the paths the list shows are the same on every run and match the golden.
  static constexpr const char* kPath = "/tmp/unearth-golden-scans";
  FixedDataFolder() {
    // Anything left from an earlier run is removed before the folder is made again.
    std::filesystem::remove_all(kPath);
    std::filesystem::create_directories(kPath);
    SetDataFolder(Utf8ToUtf16(kPath));
  }
  ~FixedDataFolder() {
    // The data folder setting is cleared before its directory is removed.
    SetDataFolder(u"");
    std::filesystem::remove_all(kPath);
  }
};

ScanSaveIndexEntry Entry(uint32_t mode, const char* time, const char* share, const char* read, const char16_t* device,
                         const std::string& dat) {
  ScanSaveIndexEntry e;
  e.scanMode = mode;
  SetEntryText(e.saveTime, Utf8ToUtf16(time));
  SetEntryText(e.scannedShare, Utf8ToUtf16(share));
  SetEntryText(e.readSuccess, Utf8ToUtf16(read));
  SetEntryText(e.deviceName, device);
  SetEntryText(e.datPath, Utf8ToUtf16(dat));
  // A one-byte file is written at dat, so each entry's file exists when the list is built.
  std::ofstream(dat) << "x";
  return e;
}

TEST_F(DialogsScreensRecovery, SavedScanListChooserAndMap) {
  // A data folder of a fixed name: the list shows the saved scans' paths.
  FixedDataFolder data;
  // The ScanSave folder has to exist before Entry writes the .dat files into it.
  ASSERT_TRUE(EnsureScanSaveFolder());
  const std::string folder = std::string(FixedDataFolder::kPath) + "/ScanSave/";
  ASSERT_TRUE(WriteScanSaveIndex({
      Entry(1, "2026-12-01 09:15:02", "37%", "100%", u"SanDisk Cruzer Blade", folder + "Save_20261201_091502.dat"),
      Entry(3, "2026-12-10 18:40:55", "100%", "98%", u"Local Disk (/media/user/Data NTFS)",
            folder + "Save_20261210_184055.dat"),
      Entry(6, "2026-12-12 07:01:30", "5%", "64%", u"ATA Samsung SSD 860 EVO 500GB", folder + "Save_20261212_070130.dat"),
  }));
  CScanSaveDlg list;
  // Row 1 is selected so the golden also shows the selection's look.
  list.List()->SelectItem(1);
  ExpectDialogGolden(&list, "scansave-list");
  list.hide();

  fake_sysfs::FakeMachine machine("usb-stick");
  ASSERT_EQ(fake_sysfs::Enumerate(machine), kJobFinished);
  CFixSaveDataDlg chooser;
  chooser.SetCurrentDevice(QStringLiteral("SanDisk Cruzer Blade"), QStringLiteral("SanDisk Cruzer Blade"),
                           QStringLiteral("/dev/sdb"));
  ExpectDialogGolden(&chooser, "scansave-chooser");
  chooser.hide();
  SetDeviceSources(DeviceSources{});

  // A map of 200,000 chunks (a 1.5 TiB disk), more than the first 480 pixels hold: the first
  // 120,500 done, then every seventh row taken, the rest not read.
  constexpr uint64_t kChunks = 200000;
  AllocChunkStateMap(kChunks * 16384);
  for (uint64_t i = 0; i < kChunks; ++i)
    SetChunkState(i, i < 120500 ? kChunkDone : (i / 800) % 7 == 0 ? kChunkTaken : kChunkNotRead);
  CShowScanStateDlg map;
  ExpectDialogGolden(&map, "scanstate-map");
  // The map is freed so later tests do not see the chunk states set here.
  FreeChunkStateMap();
}

}  // namespace
