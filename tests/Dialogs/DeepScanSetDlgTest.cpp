// The deep-scan settings dialog: the sector text rule, the clamp of the priority range, the range
// checks with the disk's size, the settings read back from the page, and the dialog's effects on
// OK and on Close.
#include "Dialogs/DeepScanSetDlg.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "Base/Format.h"
#include "Base/SizeText.h"
#include "CkCtrl/FileFormatTreeCtrl.h"
#include "CkCtrl/PanelTestSupport.h"
#include "DialogsTestSupport.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordTestSupport.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "support/Waits.h"

namespace {

// Counted in sectors; at 512 bytes a sector this is 4,000,787,030,016 bytes, which the size labels
// show as 3.64(TB).
constexpr uint64_t kDisk = 7814037168;  // a 4 TB disk

// Reads the size label with that control id, the text the page shows beside a range edit.
QString LabelText(QWidget* page, int id) { return qobject_cast<CTransparentStatic*>(FindControl(page, id))->Text(); }

// Up to twelve digits; the size shows as the program shows sizes, so a range below a GiB is not
// shown as none.
TEST(DeepScanSectorText, DigitsUpToTwelveAndTheirSize) {
  // The size is checked only for accepted texts. A sector is 512 bytes, so 2097151 sectors is one
  // sector short of a GiB and shows as 1024.00(MB), while 2097152 shows as 1.00(GB). Leading zeros
  // count as digits, so ten of them pass; thirteen digits, a letter, a sign or a space fail.
  const struct {
    const char* text;
    bool valid;
    const char* size;
  } cases[] = {
      {"", true, "0(B)"},                  {"1", true, "512(B)"},           {"999", true, "499.50(KB)"},
      {"409600", true, "200.00(MB)"},      {"2097151", true, "1024.00(MB)"}, {"2097152", true, "1.00(GB)"},
      {"0002097152", true, "1.00(GB)"},    {"999999999999", true, "465.66(TB)"}, {"1234567890123", false, ""},
      {"12a", false, ""},                  {"-5", false, ""},               {" 1000", false, ""},
  };
  for (const auto& c : cases) {
    const SectorTextCheck check = CheckSectorText(QString::fromLatin1(c.text));
    EXPECT_EQ(check.valid, c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(check.sizeText, QString::fromLatin1(c.size)) << c.text;
    }
  }
  // At the largest count, whose byte size does not fit 64 bits, the label text must still match
  // FormatSectorsSize.
  EXPECT_EQ(SectorRangeSizeText(UINT64_MAX), QString::fromStdU16String(FormatSectorsSize(UINT64_MAX)));
}

TEST(DeepScanRanges, PriorityRangeIsClampedIntoTheScanRange) {
  const struct {
    // s and n are the scan start and size, p and q the priority start and size. The scan ends at s
    // + n = 6000, so 5000 + 3000 is cut to 1000, and a start of 9000 moves to 6000 with size 0.
    uint64_t s, n, p, q, wantP, wantQ;
  } cases[] = {
      {1000, 5000, 2000, 1000, 2000, 1000},  // inside: kept
      {1000, 5000, 0, 0, 1000, 0},           // empty priority edits: scan start, size 0
      {1000, 5000, 500, 1000, 1000, 1000},   // below the start: moved up, size kept
      {1000, 5000, 5000, 3000, 5000, 1000},  // past the end: cut at the end
      {1000, 5000, 9000, 100, 6000, 0},      // start past the end: the end, size 0
      {1000, 5000, 6000, 0, 6000, 0},        // at the end
  };
  for (const auto& c : cases) {
    ScanSettings s;
    s.ScanStart = c.s;
    s.ScanSize = c.n;
    s.PriorityStart = c.p;
    s.PrioritySize = c.q;
    // Clamps in place, rewriting only the two priority fields of s.
    ClampPriorityRange(s);
    EXPECT_EQ(s.PriorityStart, c.wantP) << c.p << "+" << c.q;
    EXPECT_EQ(s.PrioritySize, c.wantQ) << c.p << "+" << c.q;
  }
}

TEST(DeepScanRanges, ChecksInOrderAndAgainstTheDisk) {
  SkinTestApp();
  // An empty result means every check passed. Otherwise the result is the text of the first check
  // that failed, so a bad start hides a bad size.
  const std::u16string ok;
  const struct {
    const char *start, *size, *pstart, *psize;
    uint64_t disk;
    std::u16string want;
  } cases[] = {
      {"", "10000", "", "", kDisk, ok},                            // empty start reads 0
      {"0", "9999", "", "", kDisk, GetLangText(u"ScanSizeErr")},   // 4 digits
      {"0", "", "", "", kDisk, GetLangText(u"ScanSizeErr")},
      {"0", "00001", "", "", kDisk, ok},
      {"0", "00000", "", "", kDisk, GetLangText(u"ScanSizeErr")},  // no sectors
      {"1234567890123", "10000", "", "", kDisk, GetLangText(u"ScanLbaErr")},
      {"0", "1234567890123", "", "", kDisk, GetLangText(u"ScanSizeErr")},
      {"0", "123456789012", "1234567890123", "", 0, GetLangText(u"PriorityStartErr")},
      {"0", "123456789012", "0", "1234567890123", 0, GetLangText(u"PrioritySizeErr")},
      {"1000", "7814036168", "", "", kDisk, ok},                   // S + N = D
      {"1001", "7814036168", "", "", kDisk, FormatText(GetLangText(u"ScanRangeOverDisk"), {kDisk})},
      {"7814037168", "10000", "", "", kDisk, FormatText(GetLangText(u"ScanRangeOverDisk"), {kDisk})},
      {"999999999999", "999999999999", "", "", 0, ok},             // size unknown
      {"999999999999", "999999999999", "", "", uint64_t{1} << 48, ok},
  };
  for (const auto& c : cases) {
    DeepScanPageValues page;
    page.scanStart = QString::fromLatin1(c.start);
    page.scanSize = QString::fromLatin1(c.size);
    page.priorityStart = QString::fromLatin1(c.pstart);
    page.prioritySize = QString::fromLatin1(c.psize);
    EXPECT_EQ(CheckRanges(page, c.disk), c.want) << c.start << " " << c.size;
  }
}

TEST(DeepScanRanges, ReadSettingsKeepsFixedOptions) {
  ScanSettings input;
  input.ShowAllFiles = 2;  // fixed by the recovery mode
  input.ScanExfat = 3;
  input.FixIllegalNames = 2;
  input.RebuildFileSystems = 0;
  DeepScanPageValues page;
  page.scanStart = QStringLiteral("2048");
  page.scanSize = QStringLiteral("00001");
  page.options.fill(true);
  page.options[0] = false;
  // The priority edits are empty, so the priority start takes the scan start with size 0. Options
  // set on the page are read back, except ShowAllFiles, ScanExfat and RebuildFileSystems, which
  // keep the input's values although every option box but the first is checked.
  const ScanSettings s = ReadSettings(input, page);
  EXPECT_EQ(s.ScanStart, 2048u);
  EXPECT_EQ(s.ScanSize, 1u);
  EXPECT_EQ(s.PriorityStart, 2048u);
  EXPECT_EQ(s.PrioritySize, 0u);
  EXPECT_EQ(s.ClusterAlignedStarts, 0);
  EXPECT_EQ(s.ShowAllFiles, 2);
  EXPECT_EQ(s.ScanExfat, 3);
  EXPECT_EQ(s.ScanFat, 1);
  EXPECT_EQ(s.FixIllegalNames, 1);  // options 9 to 11 always read back
  EXPECT_EQ(s.RebuildFileSystems, 0);
}

// SetUp makes the current volume a whole kDisk disk and prepares a record spanning all of it.
// TearDown puts back the saved volume and settings and rebuilds the file type catalogue, which the
// OK and Close tests change by toggling a type.
class DeepScanDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    LoadRecordTestTexts();
    ResetScanSettingsForTest();
    saved = CurrentVolume;
    VolumeRecord v;
    v.startSector = 0;
    v.sectorCount = kDisk;
    v.diskSectors = kDisk;
    SetCurrentVolume(v);
    prepared.ScanStart = 0;
    prepared.ScanSize = kDisk;
    prepared.PriorityStart = 0;
    prepared.PrioritySize = 0;
  }
  void TearDown() override {
    SetCurrentVolume(saved);
    ResetScanSettingsForTest();
    BuildFileTypeCatalogue();
  }
  // Buttons are found by control id: 1 is OK, 2 is Close, and 1067 is the general tab.
  static void Click(QWidget* dialog, int id) { qobject_cast<QAbstractButton*>(FindControl(dialog, id))->click(); }

  // Collects every message text the dialog shows; tests clear it before each step they check.
  RecordingQtBridge bridge;
  VolumeRecord saved;
  ScanSettings prepared;
};

TEST_F(DeepScanDialog, OpensWithThePreparedRecord) {
  prepared.ShowAllFiles = 2;
  prepared.RereadFailedReads = 1;
  prepared.PriorityStart = 4194304;
  CDeepScanSetDlg dialog(prepared);
  CDeepScanNormalSetDlg* page = dialog.GeneralPage();
  // Edit 1079 holds the scan size. Label 1070 shows the size of the start edit, 1072 the scan size
  // and 1075 the priority start: 4194304 sectors is 2 GiB.
  EXPECT_EQ(page->RangeEdit(1079)->text(), QStringLiteral("7814037168"));
  EXPECT_EQ(LabelText(page, 1072), QStringLiteral("3.64(TB)"));
  EXPECT_EQ(LabelText(page, 1075), QStringLiteral("2.00(GB)"));
  EXPECT_EQ(LabelText(page, 1070), QStringLiteral("0(B)"));
  // With ShowAllFiles at 2 in the prepared record, option 2 is shown unchecked and cannot be
  // changed.
  EXPECT_FALSE(page->OptionBox(2)->isChecked());
  EXPECT_FALSE(page->OptionBox(2)->isEnabled());
  EXPECT_TRUE(page->OptionBox(7)->isChecked());
  EXPECT_TRUE(page->OptionBox(3)->isEnabled());
  EXPECT_TRUE(FindControl(&dialog, 3)->isHidden());  // no help address
  EXPECT_TRUE(FindControl(&dialog, 4)->isHidden());
  EXPECT_TRUE(page->SmartScanBox()->isHidden());
  EXPECT_EQ(dialog.Title(), QString::fromStdU16String(GetLangText(u"ParamSet")));
  dialog.show();
  // Lets anything queued at show run; the full range of a disk of known size must raise no
  // message.
  QTest::qWait(20);
  EXPECT_TRUE(bridge.shown.empty());
  // Both pages share one rectangle, so a tab switch swaps them in place.
  EXPECT_EQ(page->geometry(), QRect(10, 70, 500, 230));
  EXPECT_EQ(dialog.FilePage()->geometry(), QRect(10, 70, 500, 230));
  EXPECT_TRUE(page->isAncestorOf(dialog.childAt(250, 100)) || dialog.childAt(250, 100) == page);
  dialog.ShowTab(1068);
  EXPECT_TRUE(dialog.FilePage()->isVisible());
  EXPECT_FALSE(page->isVisible());
  EXPECT_TRUE(dialog.Tab(1068)->Selected());
  EXPECT_FALSE(dialog.Tab(1067)->Selected());
  Click(&dialog, 1067);
  EXPECT_TRUE(page->isVisible());
  EXPECT_TRUE(dialog.Tab(1067)->Selected());
}

TEST_F(DeepScanDialog, LiveChecksAndTheFilledValuesMessage) {
  // 2^48 sectors has fifteen digits, beyond the twelve the range edits accept, so showing the
  // dialog raises ScanRangeErr once. The label still shows 2^48 * 512 = 2^57 bytes, which is
  // 131072.00(TB).
  prepared.ScanSize = uint64_t{1} << 48;  // a device of unknown size: 15 digits
  CDeepScanSetDlg dialog(prepared);
  CDeepScanNormalSetDlg* page = dialog.GeneralPage();
  EXPECT_TRUE(bridge.shown.empty());  // nothing before the dialog can be seen
  dialog.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !bridge.shown.empty(); }, kHangBoundMs));
  ASSERT_EQ(bridge.shown.size(), 1u);
  EXPECT_TRUE(bridge.ShownText(u"ScanRangeErr"));
  EXPECT_EQ(LabelText(page, 1072), QStringLiteral("131072.00(TB)"));  // the label as filled

  bridge.shown.clear();
  CSkinEdit* start = page->RangeEdit(1078);
  start->setText(QStringLiteral("4194304"));
  EXPECT_EQ(LabelText(page, 1070), QStringLiteral("2.00(GB)"));
  // The start edit keeps a typed letter. Its label keeps the last valid size and ScanLbaErr is
  // shown, whereas the priority edits below drop non-digits as they are typed.
  QTest::keyClicks(start, QStringLiteral("x"));
  EXPECT_EQ(start->text(), QStringLiteral("4194304x"));  // the text stays as typed
  EXPECT_EQ(LabelText(page, 1070), QStringLiteral("2.00(GB)"));
  ASSERT_EQ(bridge.shown.size(), 1u);
  EXPECT_TRUE(bridge.ShownText(u"ScanLbaErr"));

  // The priority edits take digits only; a 13th digit is refused live.
  CSkinEdit* pstart = page->RangeEdit(1080);
  pstart->clear();
  QTest::keyClicks(pstart, QStringLiteral("12x3"));
  EXPECT_EQ(pstart->text(), QStringLiteral("123"));
  bridge.shown.clear();
  pstart->setText(QStringLiteral("1234567890123"));
  ASSERT_EQ(bridge.shown.size(), 1u);
  EXPECT_TRUE(bridge.ShownText(u"PriorityStartInputErr"));

  // OK refuses the start first, then the long size, and stays open.
  bridge.shown.clear();
  // OK reports the bad start before the fifteen-digit size; only after the start is fixed does
  // ScanSizeErr appear. The dialog stays open and no settings are chosen.
  Click(&dialog, 1);
  EXPECT_TRUE(bridge.ShownText(u"ScanLbaErr"));
  start->setText(QStringLiteral("0"));
  bridge.shown.clear();
  Click(&dialog, 1);
  EXPECT_TRUE(bridge.ShownText(u"ScanSizeErr"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(IsSettingsChosen());
}

TEST_F(DeepScanDialog, CloseWritesNothing) {
  const uint32_t firstType = CFileFormatTreeCtrl::kFirstShownType;
  CDeepScanSetDlg dialog(prepared);
  dialog.show();
  dialog.GeneralPage()->RangeEdit(1078)->setText(QStringLiteral("2048"));
  dialog.GeneralPage()->OptionBox(1)->setChecked(true);
  dialog.FilePage()->Tree()->ToggleType(firstType);
  // Close after changing a range, an option and a type: the dialog is rejected and the settings,
  // the type selection and the current volume keep their earlier values.
  Click(&dialog, 2);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(IsSettingsChosen());
  EXPECT_EQ(IsTypeSelected(firstType), 1u);
  EXPECT_EQ(CurrentVolume.startSector, 0u);
  EXPECT_EQ(CurrentVolume.sectorCount, kDisk);
}

TEST_F(DeepScanDialog, OkStoresSettingsTypesAndTheRange) {
  const uint32_t firstType = CFileFormatTreeCtrl::kFirstShownType;
  prepared.ShowAllFiles = 2;
  CDeepScanSetDlg dialog(prepared);
  dialog.show();
  CDeepScanNormalSetDlg* page = dialog.GeneralPage();
  // The range one past the disk's end is refused and nothing is written.
  page->RangeEdit(1078)->setText(QStringLiteral("1001"));
  // 1001 + 7814036168 = 7814037169, one sector past kDisk, so the message names the disk's size
  // and nothing is stored.
  page->RangeEdit(1079)->setText(QStringLiteral("7814036168"));
  Click(&dialog, 1);
  ASSERT_EQ(bridge.shown.size(), 1u);
  EXPECT_EQ(bridge.shown[0], FormatText(GetLangText(u"ScanRangeOverDisk"), {kDisk}));
  EXPECT_FALSE(IsSettingsChosen());
  // Ending at the disk's last sector is kept.
  page->RangeEdit(1078)->setText(QStringLiteral("1000"));
  // The priority range 500 to 2500 starts below the scan start of 1000, so it is moved up to 1000
  // with its size 2000 kept.
  page->RangeEdit(1080)->setText(QStringLiteral("500"));
  page->RangeEdit(1081)->setText(QStringLiteral("2000"));
  page->OptionBox(10)->setChecked(true);
  dialog.FilePage()->Tree()->ToggleType(firstType);
  bridge.shown.clear();
  Click(&dialog, 1);
  EXPECT_TRUE(bridge.shown.empty());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_TRUE(IsSettingsChosen());
  const ScanSettings s = GetScanSettings();
  EXPECT_EQ(s.ScanStart, 1000u);
  EXPECT_EQ(s.ScanSize, 7814036168u);
  EXPECT_EQ(s.PriorityStart, 1000u);
  EXPECT_EQ(s.PrioritySize, 2000u);
  EXPECT_EQ(s.ShowAllFiles, 2);
  EXPECT_EQ(s.RemoveDuplicates, 1);
  EXPECT_EQ(IsTypeSelected(firstType), 0u);
  // OK also writes the chosen range into the current volume.
  EXPECT_EQ(CurrentVolume.startSector, 1000u);
  EXPECT_EQ(CurrentVolume.sectorCount, 7814036168u);
}

TEST_F(DeepScanDialog, ShowDeepScanSettingsRunsTheDialogWhenAsked) {
  // With the dialog runner installed and AskScanSettings set to 1, ShowDeepScanSettings opens the
  // modal. The callback runs inside it, sets the size to 2097152 sectors (1 GiB) and presses OK.
  SetScanSettingsDialog(RunDeepScanSettingsDialog);
  AskScanSettings.store(1);
  WhenModalOpens([](QWidget* modal) {
    EXPECT_EQ(modal->objectName(), QStringLiteral("d264"));
    auto* page = modal->findChild<CDeepScanNormalSetDlg*>();
    page->RangeEdit(1079)->setText(QStringLiteral("2097152"));
    qobject_cast<QAbstractButton*>(FindControl(modal, 1))->click();
  });
  ShowDeepScanSettings();
  // Both are reset so later tests do not open the dialog.
  AskScanSettings.store(0);
  SetScanSettingsDialog(nullptr);
  EXPECT_EQ(GetScanSettings().ScanSize, 2097152u);
  EXPECT_EQ(CurrentVolume.sectorCount, 2097152u);
}

}  // namespace
