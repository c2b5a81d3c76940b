// The search dialog: the size rule as the user types, the readable sizes, the checks on OK in
// their order, the packed ranges it hands back; and the rename dialog behind the views' hook.
#include "Dialogs/FileFilterDlg.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDateEdit>
#include <QLocale>
#include <QTest>

#include "CkCtrl/PanelTestSupport.h"
#include "CkCtrl/ViewHooks.h"
#include "DialogsTestSupport.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinStatic.h"

namespace {

// Reads a label's text by control id. The id must name a CTransparentStatic, because the cast is
// not checked before Text() is called.
QString FilterLabelText(QWidget* dialog, int id) { return qobject_cast<CTransparentStatic*>(FindControl(dialog, id))->Text(); }

// A packed timestamp for the first or the last second of a day. With end set it is 23:59:59, the
// time the dialog is expected to put on the upper bound of each range it hands back.
PackedTimestamp Day(int y, int m, int d, bool end) {
  return end ? PackTimestamp(y, m, d, 23, 59, 59) : PackTimestamp(y, m, d, 0, 0, 0);
}

class FilterDialog : public ::testing::Test {
 protected:
  // Runs before every test. The locale is fixed to US English so the formatted sizes and dates
  // compare with fixed strings, and the filter defaults are initialised before Defaults() reads
  // them.
  void SetUp() override {
    SkinTestApp();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    InitFileFilterDefaults();
  }
  // A dialog opened on the filter, as the results page opens it.
  std::unique_ptr<CFileFilterSetDlg> Open(const FileFilter& filter) {
    // The filter is assigned before show(). After show() the controls hold the filter's values, as
    // the pattern check in DefaultFilterPassesUnchangedAndCancelKeepsIt shows.
    auto dialog = std::make_unique<CFileFilterSetDlg>();
    dialog->filter = filter;
    dialog->show();
    return dialog;
  }
  static FileFilter Defaults() {
    FileFilter f;
    GetFileFilter(f);
    return f;
  }
  // Collects in `shown` the texts of the messages the dialog raises. The tests clear it before
  // each action and then count or compare what arrived.
  RecordingQtBridge bridge;
};

// Up to nine digits are accepted while the value stays below 140000000. A leading zero and the
// empty text are accepted too. Ten digits, letters, a sign, a space, a decimal point and non-ASCII
// digits are refused.
TEST(FilterSizeRule, NineDigitsBelow140MillionAndDigitsOnly) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"139999999", true},  {"012345678", true},  {"0", true},          {"", true},           {"99999999", true},
      {"140000000", false}, {"200000000", false}, {"1000000000", false}, {"12a", false},       {"-1", false},
      {" 12", false},       {"1.5", false},       {"١٢", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptedSizeText(QString::fromUtf8(c.text)), c.accepted) << c.text;
}

// Up to 1024 KiB the size stays in KB. Above that it is divided by 1024 with two decimals in MB,
// and above 1048576 it is shown in GB. For example, 139999999 / 1048576 = 133.514…, which reads
// "133.51(GB)".
TEST(FilterSizeRule, ReadableSizes) {
  const struct {
    uint32_t kib;
    const char* text;
  } cases[] = {{0, "0(KB)"},           {1024, "1024(KB)"},        {1025, "1.00(MB)"}, {1048576, "1024.00(MB)"},
               {1048577, "1.00(GB)"}, {139999999, "133.51(GB)"}};
  for (const auto& c : cases) EXPECT_EQ(FormatKiBSize(c.kib), QString::fromLatin1(c.text)) << c.kib;
}

// Dates before 1980 are clamped to kDefaultTimeFrom (1980-01-01), and dates after 2043-12-31 are
// clamped to that day. An end date carries kEndOfDayTime in the bits under mask 0x1FFFF.
TEST(FilterDates, PackedDaysAndPickerLimits) {
  EXPECT_EQ(PackFilterDate(QDate(2024, 5, 1), false), Day(2024, 5, 1, false));
  EXPECT_EQ(PackFilterDate(QDate(2024, 5, 1), true), Day(2024, 5, 1, true));
  EXPECT_EQ(PackFilterDate(QDate(2024, 5, 1), true) & 0x1FFFF, kEndOfDayTime);
  EXPECT_EQ(PackFilterDate(QDate(1970, 6, 1), false), kDefaultTimeFrom);  // before 1980: 1980-01-01
  EXPECT_EQ(PackFilterDate(QDate(2050, 1, 1), true), Day(2043, 12, 31, true));
  EXPECT_EQ(FilterDateOf(Day(2024, 2, 29, true), true), QDate(2024, 2, 29));
  EXPECT_EQ(FilterDateOf(0, false), QDate(1980, 1, 1));
  EXPECT_EQ(FilterDateOf(0, true), FilterDateOf(DefaultFilterTimeTo(), true));
  // Adding 30 << 17 to the day of 1 April gives day 31 of April, which FilterDateOf reads as 1
  // May. A zero timestamp reads as the default start or end day.
  EXPECT_EQ(FilterDateOf(PackTimestamp(2024, 4, 1, 0, 0, 0) + (30 << 17), false), QDate(2024, 5, 1));  // 31 April
}

// The minimum edit (1087) starts at "0", and label 1102 starts at 128.00(GB). Label 1092 follows
// the minimum. After "012345678", i.e. 12345678 KiB / 1048576 = 11.77, it reads "11.77(GB)".
TEST_F(FilterDialog, SizeEditsKeepAcceptedTextsAndRestoreTheLastOne) {
  auto dialog = Open(Defaults());
  CSkinEdit* min = dialog->SizeEdit(1087);
  EXPECT_EQ(min->text(), QStringLiteral("0"));
  EXPECT_EQ(FilterLabelText(dialog.get(), 1102), QStringLiteral("128.00(GB)"));
  for (const char* kept : {"139999999", "012345678"}) {
    min->clear();
    QTest::keyClicks(min, QString::fromLatin1(kept));
    EXPECT_EQ(min->text(), QString::fromLatin1(kept));
  }
  EXPECT_EQ(FilterLabelText(dialog.get(), 1092), QStringLiteral("11.77(GB)"));
  EXPECT_TRUE(bridge.shown.empty());
  // setText is checked as well as typing. Each refused text turns the edit back to the previous
  // "4096", keeps its label at 4096 / 1024 = "4.00(MB)", and raises exactly one InputFileSizeErr
  // message.
  for (const char* refused : {"140000000", "200000000", "1234567890", "12a"}) {
    bridge.shown.clear();
    min->setText(QStringLiteral("4096"));
    min->setText(QString::fromLatin1(refused));
    EXPECT_EQ(min->text(), QStringLiteral("4096")) << refused;
    EXPECT_EQ(FilterLabelText(dialog.get(), 1092), QStringLiteral("4.00(MB)")) << refused;
    ASSERT_EQ(bridge.shown.size(), 1u) << refused;
    EXPECT_TRUE(bridge.ShownText(u"InputFileSizeErr"));
  }
  // Typing a letter after digits refuses only the letter.
  min->setText(QStringLiteral("12"));
  QTest::keyClicks(min, QStringLiteral("a"));
  EXPECT_EQ(min->text(), QStringLiteral("12"));
}

// Clearing the edit raises no message and blanks its label. On accept, the filter keeps its
// earlier 100 KiB instead of taking 0.
TEST_F(FilterDialog, EmptySizeKeepsTheFiltersValue) {
  FileFilter f = Defaults();
  f.sizeMinKiB = 100;
  auto dialog = Open(f);
  dialog->SizeEdit(1087)->clear();
  EXPECT_TRUE(bridge.shown.empty());
  EXPECT_TRUE(FilterLabelText(dialog.get(), 1092).isEmpty());
  dialog->accept();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->filter.sizeMinKiB, 100u);
}

// All four pairs are set reversed: minimum 2000 over maximum 1999, and each "from" picker a day
// after its "to". Each OK click must report only the first failing pair, in the order size,
// created, modified, access, and must leave the dialog open with the input intact.
TEST_F(FilterDialog, OkChecksInOrderAndStaysOpen) {
  auto dialog = Open(Defaults());
  dialog->SizeEdit(1087)->setText(QStringLiteral("2000"));
  dialog->SizeEdit(1088)->setText(QStringLiteral("1999"));
  dialog->Picker(1093)->setDate(QDate(2024, 5, 2));
  dialog->Picker(1095)->setDate(QDate(2024, 5, 1));
  dialog->Picker(1096)->setDate(QDate(2024, 5, 2));
  dialog->Picker(1098)->setDate(QDate(2024, 5, 1));
  dialog->Picker(1103)->setDate(QDate(2024, 5, 2));
  dialog->Picker(1105)->setDate(QDate(2024, 5, 1));
  const struct {
    const char16_t* key;
    std::function<void()> mend;
  } steps[] = {
      {u"FileSizeErr", [&] { dialog->SizeEdit(1088)->setText(QStringLiteral("2000")); }},
      {u"FileCreateTimeErr", [&] { dialog->Picker(1095)->setDate(QDate(2024, 5, 2)); }},
      {u"FileFixTimeErr", [&] { dialog->Picker(1098)->setDate(QDate(2024, 5, 2)); }},
      {u"FileAccessTimeErr", [&] { dialog->Picker(1105)->setDate(QDate(2024, 5, 2)); }},
  };
  // mend() corrects only the pair just reported, so the next click reaches the next check. A pair
  // that was never reported would make the count or the key check fail.
  for (const auto& step : steps) {
    bridge.shown.clear();
    qobject_cast<QAbstractButton*>(FindControl(dialog.get(), 1))->click();
    ASSERT_EQ(bridge.shown.size(), 1u);
    EXPECT_TRUE(bridge.ShownText(step.key)) << QString::fromStdU16String(step.key).toStdString();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->SizeEdit(1087)->text(), QStringLiteral("2000"));  // the user's input stays
    step.mend();
  }
  // With every pair mended, equal bounds pass. Each one-day range runs from 00:00:00 to 23:59:59
  // of that day.
  bridge.shown.clear();
  qobject_cast<QAbstractButton*>(FindControl(dialog.get(), 1))->click();
  EXPECT_TRUE(bridge.shown.empty());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  // Equal sizes and one-day ranges are kept, and each range covers its whole last day.
  EXPECT_EQ(dialog->filter.sizeMinKiB, 2000u);
  EXPECT_EQ(dialog->filter.sizeMaxKiB, 2000u);
  EXPECT_EQ(dialog->filter.createdFrom, Day(2024, 5, 2, false));
  EXPECT_EQ(dialog->filter.createdTo, Day(2024, 5, 2, true));
  EXPECT_EQ(dialog->filter.modifiedTo, Day(2024, 5, 2, true));
  // Only the time bits of the access range's end are compared, since its date comes from picker
  // 1105 set in the last mend.
  EXPECT_EQ(dialog->filter.spareTo & 0x1FFFF, kEndOfDayTime);
}

// The pickers' limits match the clamps of PackFilterDate. The title and the maximum's label come
// from the language table rather than fixed English.
TEST_F(FilterDialog, DefaultFilterPassesUnchangedAndCancelKeepsIt) {
  FileFilter f = Defaults();
  f.pattern = u"holiday *.jpg";
  auto dialog = Open(f);
  EXPECT_EQ(qobject_cast<CSkinEdit*>(FindControl(dialog.get(), 1090))->text(), QStringLiteral("holiday *.jpg"));
  EXPECT_EQ(dialog->Picker(1093)->date(), QDate(1980, 1, 1));
  EXPECT_EQ(dialog->Picker(1093)->minimumDate(), QDate(1980, 1, 1));
  EXPECT_EQ(dialog->Picker(1093)->maximumDate(), QDate(2043, 12, 31));
  EXPECT_EQ(dialog->Title(), QString::fromStdU16String(GetLangText(u"FileSearchSet")));
  EXPECT_EQ(FilterLabelText(dialog.get(), 1091), QString::fromStdU16String(GetLangText(u"FileBigSize")) + "(KB): ");
  dialog->accept();
  EXPECT_TRUE(bridge.shown.empty());
  const FileFilter& out = dialog->filter;
  EXPECT_EQ(out.pattern, f.pattern);
  // Accepting an untouched dialog must hand back the default sizes and the default bounds of all
  // three ranges, with the pattern as given.
  EXPECT_EQ(out.sizeMinKiB, kDefaultSizeMinKiB);
  EXPECT_EQ(out.sizeMaxKiB, kDefaultSizeMaxKiB);
  for (PackedTimestamp from : {out.createdFrom, out.modifiedFrom, out.spareFrom}) EXPECT_EQ(from, kDefaultTimeFrom);
  for (PackedTimestamp to : {out.createdTo, out.modifiedTo, out.spareTo}) EXPECT_EQ(to, DefaultFilterTimeTo());

  auto cancelled = Open(f);
  cancelled->SizeEdit(1087)->setText(QStringLiteral("5"));
  // Button 2 is Cancel. Even with the minimum edited to "5", the dialog's filter keeps its default
  // minimum and the result is Rejected.
  qobject_cast<QAbstractButton*>(FindControl(cancelled.get(), 2))->click();
  EXPECT_EQ(cancelled->result(), QDialog::Rejected);
  EXPECT_EQ(cancelled->filter.sizeMinKiB, kDefaultSizeMinKiB);
}

TEST_F(FilterDialog, RenameHookRunsTheRenameDialogFromTheCurrentName) {
  // The action is armed before the hook is called. renameDialog runs the dialog modally and does
  // not return until the action clicks OK.
  WhenModalOpens([](QWidget* modal) {
    EXPECT_EQ(modal->objectName(), QStringLiteral("d284"));
    auto* edit = qobject_cast<CSkinEdit*>(FindControl(modal, 1110));
    // The current name stands selected: typing replaces it.
    EXPECT_EQ(edit->text(), QStringLiteral("~WRL0003.tmp"));
    // The whole current name is selected, so keyClicks replaces it rather than appending to it.
    EXPECT_EQ(edit->selectedText(), edit->text());
    QTest::keyClicks(edit, QStringLiteral("report-final.docx"));
    qobject_cast<QAbstractButton*>(FindControl(modal, 1))->click();
  });
  std::u16string name;
  EXPECT_TRUE(TheViewHooks().renameDialog(nullptr, u"~WRL0003.tmp", name));
  EXPECT_EQ(name, u"report-final.docx");

  // Cancel (button 2) makes the hook return false and leaves `name` as it was before the call.
  WhenModalOpens([](QWidget* modal) { qobject_cast<QAbstractButton*>(FindControl(modal, 2))->click(); });
  name = u"kept";
  EXPECT_FALSE(TheViewHooks().renameDialog(nullptr, u"a.txt", name));
  EXPECT_EQ(name, u"kept");
}

// A name the recovery would write differently is refused with a message and the dialog stays
// open with it; the user's next name is taken.
TEST_F(FilterDialog, RenameRefusesNamesTheRecoveryWouldChange) {
  const QString longName = QString(200, QChar(0x00E9)) + QStringLiteral(".avi");  // 404 bytes of UTF-8
  const QString refused[] = {QStringLiteral("../x/evil.avi"), QStringLiteral(".."), QStringLiteral("."),
                             QString(), QStringLiteral("a/b"), QStringLiteral("a\\b"), QStringLiteral("a:b"),
                             QStringLiteral("tab\there"), longName};
  // For each refused name, OK is clicked with it first and then with "evil.avi". The dialog must
  // still be visible after the first click, and only the second one ends it.
  for (const QString& bad : refused) {
    SCOPED_TRACE(bad.toStdString());
    bridge.shown.clear();
    bool stayedOpen = false;
    WhenModalOpens([&](QWidget* modal) {
      auto* edit = qobject_cast<CSkinEdit*>(FindControl(modal, 1110));
      auto* ok = qobject_cast<QAbstractButton*>(FindControl(modal, 1));
      edit->setText(bad);
      ok->click();
      stayedOpen = modal->isVisible();
      edit->setText(QStringLiteral("evil.avi"));
      ok->click();
    });
    std::u16string name;
    EXPECT_TRUE(RunRenameDialog(nullptr, u"clip.avi", name));
    EXPECT_TRUE(stayedOpen);
    // The message text must not be empty, otherwise the equality with `shown` would hold even if
    // nothing distinguishable was shown.
    ASSERT_FALSE(GetLangText(u"RenameBadName").empty());
    EXPECT_EQ(bridge.shown, std::vector<std::u16string>{GetLangText(u"RenameBadName")});
    EXPECT_EQ(name, u"evil.avi");
  }
  // Names written as they stand, the unchanged one among them.
  for (const char16_t* good : {u"clip.avi", u"Été 2023 (1).mov", u"..hidden", u"a..b", u"résumé"})
    EXPECT_TRUE(IsWritableFileName(good)) << QString::fromStdU16String(good).toStdString();
}

}  // namespace
