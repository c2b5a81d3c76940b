// The recovery target dialog and the end dialog: the target check and its messages, the radios
// reaching the recovery, the advanced part, the end dialog's layout table and its buttons.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QStringList>
#include <QTreeView>
#include <QTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "DialogsTestSupport.h"
#include "ScriptedUi.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "Skin/DrawnText.h"
#include "Skin/SkinStatic.h"

namespace {

namespace fs = std::filesystem;

// Makes a fresh folder through mkdtemp, which fills the trailing X's of the writable pattern in
// place, and removes it with all its contents on destruction. The error_code overload of
// remove_all keeps the destructor from throwing when removal fails.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char pattern[] = "/tmp/unearth-dlg-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // The folder as UTF-16, the form the target edit and SaveParams::target take.
  std::u16string U() const { return Utf8ToUtf16(path.string()); }
};

// Null when control `id` is missing or is not a button; the callers click the result directly.
QAbstractButton* Button(QWidget* dialog, int id) { return qobject_cast<QAbstractButton*>(FindControl(dialog, id)); }

class RecoveryDialogs : public ::testing::Test {
 protected:
  // Each test starts with the skinned test application and a default-constructed VolumeRecord as
  // the current volume.
  void SetUp() override {
    SkinTestApp();
    VolumeRecord none;
    SetCurrentVolume(none);
  }
  // Collects the message texts the dialogs show; the tests read bridge.texts to see which refusal,
  // and how many, came up.
  ScriptedBridge bridge;
};

QLineEdit* TargetEdit(QWidget* dialog) { return qobject_cast<QLineEdit*>(FindControl(dialog, 1028)); }

// The target folder a target dialog opened now starts with.
QString TargetANewDialogShows() {
  // A fresh dialog shows the target it starts with, so comparing its text before and after a click
  // shows whether that click stored a folder.
  CSaveParamDlg dialog;
  dialog.show();
  return TargetEdit(&dialog)->text();
}

// The target dialog run through the recovery commands' hook, with `act` on the open dialog.
bool RunTargetHook(uint64_t bytes, SaveParams& out, std::function<void(CSaveParamDlg*)> act) {
  // The callback runs once the modal dialog is open; the cast gives null if the modal is not a
  // CSaveParamDlg, which callers check before use.
  WhenModalOpens([act](QWidget* modal) { act(qobject_cast<CSaveParamDlg*>(modal)); });
  return AskSaveParamsWithDialog(nullptr, 3, bytes, out);
}

TEST_F(RecoveryDialogs, RefusalsKeepTheDialogOpenAndStoreNothing) {
  TempFolder dir;
  fs::create_directories(dir.path / "out");
  std::ofstream(dir.path / "file") << "x";
  // Each row pairs a typed target with the language key of the refusal it must bring: empty, a
  // path that does not exist, a regular file, and a relative name.
  const std::u16string refusalsThenOk[][2] = {
      {u"", u"NeedSaveDir"},
      {dir.U() + u"/missing", u"SaveDirErr"},
      {dir.U() + u"/file", u"SaveDirErr"},
      {u"out", u"SaveDirErr"},
  };
  SaveParams out;
  const QString before = TargetANewDialogShows();
  // An ASSERT inside this lambda leaves only the lambda, not the test body.
  const bool accepted = RunTargetHook(0, out, [&](CSaveParamDlg* dialog) {
    ASSERT_NE(dialog, nullptr);
    auto* edit = TargetEdit(dialog);
    for (const auto& row : refusalsThenOk) {
      edit->setText(QString::fromStdU16String(row[0]));
      Button(dialog, 1)->click();
      EXPECT_TRUE(dialog->isVisible()) << Utf16ToUtf8(row[0]);
      ASSERT_FALSE(bridge.texts.empty());
      EXPECT_EQ(bridge.texts.back(), GetLangText(row[1])) << Utf16ToUtf8(row[0]);
      // A refused target must not become the start text of later dialogs.
      EXPECT_EQ(TargetANewDialogShows(), before);
    }
    edit->setText(QString::fromStdU16String(dir.U() + u"/out"));
    Button(dialog, 1)->click();
  });
  EXPECT_TRUE(accepted);
  // Four texts: one per refused row, and none when the valid folder is accepted.
  EXPECT_EQ(bridge.texts.size(), 4u);
  EXPECT_EQ(out.target, dir.U() + u"/out");
  // The next dialog of the run opens with the confirmed folder.
  EXPECT_EQ(TargetANewDialogShows(), QString::fromStdU16String(dir.U() + u"/out"));
}

TEST_F(RecoveryDialogs, TheRadiosReachTheRecovery) {
  TempFolder dir;
  // Control ids of the radios to click and the existsChoice and copyMode values they must give.
  struct Row {
    int existsRadio, copyRadio;
    uint32_t exists, copyMode;
  };
  // The first row picks the ask and copy-mode-2 radios, the second the skip and copy-mode-0
  // radios. In both, 1023 ends unchecked, so 1022, 1023 and 1024 act as one radio group.
  for (const Row& row : {Row{1022, 1027, kExistsAsk, 2}, Row{1024, 1025, kExistsSkip, 0}}) {
    SaveParams out;
    ASSERT_TRUE(RunTargetHook(0, out, [&](CSaveParamDlg* dialog) {
      TargetEdit(dialog)->setText(QString::fromStdU16String(dir.U()));
      // The defaults: overwrite, keep the data recovered so far.
      EXPECT_TRUE(Button(dialog, 1023)->isChecked());
      EXPECT_TRUE(Button(dialog, 1026)->isChecked());
      Button(dialog, row.existsRadio)->click();
      Button(dialog, row.copyRadio)->click();
      EXPECT_FALSE(Button(dialog, 1023)->isChecked());
      Button(dialog, 1)->click();
    }));
    EXPECT_EQ(out.existsChoice, row.exists);
    EXPECT_EQ(out.copyMode, row.copyMode);
  }
}

TEST_F(RecoveryDialogs, AValueNoRadioShowsSurvivesOk) {
  TempFolder dir;
  CSaveParamDlg dialog;
  // Neither 7 nor 9 matches any radio, so the dialog shows all six unchecked, and OK must keep the
  // values as they were rather than read them back from the radios.
  dialog.existsChoice = 7;
  dialog.copyMode = 9;
  dialog.show();
  TargetEdit(&dialog)->setText(QString::fromStdU16String(dir.U()));
  for (int id : {1022, 1023, 1024, 1025, 1026, 1027}) EXPECT_FALSE(Button(&dialog, id)->isChecked()) << id;
  Button(&dialog, 1)->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.existsChoice, 7u);
  EXPECT_EQ(dialog.copyMode, 9u);
}

TEST_F(RecoveryDialogs, FreeSpaceRefusalUsesTheSelectedBytes) {
  CSaveParamDlg dialog;
  TargetFacts facts = SystemTargetFacts();
  // Reports 1029 free bytes for any folder, so the refusal depends only on the selection size
  // passed to SetSelection.
  facts.freeBytes = [](const std::u16string&, uint64_t& out) {
    out = 1029;
    return true;
  };
  dialog.SetTargetFacts(facts);
  // 1000 selected bytes gets the SavePartSmall refusal and leaves the dialog open; 999 bytes then
  // passes.
  dialog.SetSelection(1, 1000);
  TempFolder dir;
  dialog.show();
  TargetEdit(&dialog)->setText(QString::fromStdU16String(dir.U()));
  Button(&dialog, 1)->click();
  EXPECT_TRUE(dialog.isVisible());
  ASSERT_EQ(bridge.texts.size(), 1u);
  EXPECT_EQ(bridge.texts[0], GetLangText(u"SavePartSmall"));
  dialog.SetSelection(1, 999);  // needs 9 x 103 = 927
  Button(&dialog, 1)->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// Button 3 opens and closes the advanced part. Opening adds 195 pixels of height, from 460x190 to
// 460x385, and shows the NormalDontFixAdvSet message once. Closing brings back the exact closed
// size, shows no message, and switches the button text from GeneralSet back to AdvSet.
TEST_F(RecoveryDialogs, AdvancedPartGrowsAfterItsMessageAndShrinksSilently) {
  CSaveParamDlg dialog;
  dialog.show();
  const QSize closed = dialog.size();
  EXPECT_EQ(closed, QSize(460, 190));
  // The two groups lie below the closed dialog.
  EXPECT_GE(FindControl(&dialog, 1030)->y(), 190);
  EXPECT_GE(FindControl(&dialog, 1031)->y(), 190);
  Button(&dialog, 3)->click();
  EXPECT_TRUE(dialog.AdvancedShown());
  EXPECT_EQ(dialog.size(), QSize(460, 190 + 195));
  ASSERT_EQ(bridge.texts.size(), 1u);
  EXPECT_EQ(bridge.texts[0], GetLangText(u"NormalDontFixAdvSet"));
  EXPECT_EQ(Button(&dialog, 3)->text(), QString::fromStdU16String(GetLangText(u"GeneralSet")));
  // With the part open, its lower group fits within the dialog's height.
  EXPECT_LE(FindControl(&dialog, 1031)->geometry().bottom(), dialog.height());
  Button(&dialog, 3)->click();
  EXPECT_FALSE(dialog.AdvancedShown());
  EXPECT_EQ(dialog.size(), closed);
  EXPECT_EQ(bridge.texts.size(), 1u);
  EXPECT_EQ(Button(&dialog, 3)->text(), QString::fromStdU16String(GetLangText(u"AdvSet")));
}

TEST_F(RecoveryDialogs, FolderButtonTakesThePickedFolder) {
  // The scripted picker answers the folder button with this path; clearing it makes the next pick
  // act as cancelled.
  ScriptedFolderPicker picker(u"/media/user/Backup");
  CSaveParamDlg dialog;
  dialog.show();
  Button(&dialog, 1029)->click();
  EXPECT_EQ(qobject_cast<QLineEdit*>(FindControl(&dialog, 1028))->text(), QStringLiteral("/media/user/Backup"));
  ScriptedFolderPicker::Path().clear();  // cancelled: the edit keeps its text
  Button(&dialog, 1029)->click();
  EXPECT_EQ(qobject_cast<QLineEdit*>(FindControl(&dialog, 1028))->text(), QStringLiteral("/media/user/Backup"));
}

// Builds `texts` entries with an empty address, then `links` entries with numbered addresses, in
// that order.
std::vector<NoticeLink> Links(int texts, int links) {
  std::vector<NoticeLink> out;
  for (int i = 0; i < texts; ++i) out.push_back({u"Text " + Utf8ToUtf16(std::to_string(i)), u""});
  for (int i = 0; i < links; ++i)
    out.push_back({u"Link " + Utf8ToUtf16(std::to_string(i)), u"https://unearth.example/" + Utf8ToUtf16(std::to_string(i))});
  return out;
}

TEST(RecoverEndLayout, LinkRowsOnlyAfterALargeRecovery) {
  // 20 << 20 is 20,971,520 bytes, above the 16 MiB of the third row.
  constexpr uint64_t k20MiB = 20u << 20;
  struct Row {
    uint64_t bytes;
    uint32_t files;
    int texts, links;
    QSize size;
    size_t shown;
  };
  // Columns: recovered bytes and files, the counts of text and link entries, the expected dialog
  // size and the number of rows placed. 31 files shows rows while 30 does not, and no entries
  // keeps the 300x145 form. Five entries give a height of 235 and seven give 275, even when only
  // five or six of them find a control, so the height follows the count of entries rather than the
  // rows placed.
  const Row rows[] = {
      {k20MiB, 31, 2, 3, QSize(400, 235), 5},
      {k20MiB, 30, 2, 3, QSize(300, 145), 0},
      {0x1000000, 31, 2, 3, QSize(300, 145), 0},  // exactly 16 MiB is not above it
      {k20MiB, 31, 0, 0, QSize(300, 145), 0},
      {k20MiB, 31, 0, 7, QSize(400, 275), 5},  // the sixth and seventh links find no control
      {k20MiB, 31, 6, 1, QSize(400, 275), 6},  // the sixth text finds none either
  };
  for (const Row& row : rows) {
    const RecoverEndLayout layout = LayoutRecoverEnd(row.bytes, row.files, Links(row.texts, row.links));
    EXPECT_EQ(layout.size, row.size) << row.files << " " << row.texts << "+" << row.links;
    EXPECT_EQ(layout.rows.size(), row.shown);
    const int w = row.size.width(), h = row.size.height();
    // The two buttons span 135 + 20 + 82 = 237 pixels, centred and 45 pixels above the bottom. For
    // 400x235 the folder button is at x 81, y 190 and the close button at x 236.
    EXPECT_EQ(layout.folderButton, QRect((w - 237) / 2, h - 45, 135, 28));
    EXPECT_EQ(layout.closeButton, QRect((w - 237) / 2 + 155, h - 45, 82, 28));
  }
  // Rows keep their place in the notice order, whether their neighbours are shown or not.
  std::vector<NoticeLink> mixed = {{u"a", u"https://a.example/"}, {u"b", u""}, {u"c", u"https://c.example/"}};
  const RecoverEndLayout layout = LayoutRecoverEnd(k20MiB, 31, mixed);
  ASSERT_EQ(layout.rows.size(), 3u);
  EXPECT_EQ(layout.rows[0].control, 1054);
  EXPECT_EQ(layout.rows[1].control, 1061);
  EXPECT_EQ(layout.rows[2].control, 1055);
  EXPECT_EQ(layout.rows[2].rect, QRect(15, 125, 370, 18));
  // Only entries with an address are collected, in notice order.
  EXPECT_EQ(layout.addresses, (std::vector<std::u16string>{u"https://a.example/", u"https://c.example/"}));
  const RecoverEndLayout seven = LayoutRecoverEnd(k20MiB, 31, Links(0, 7));
  // Addresses are kept for all seven links, even though only five rows get a control.
  EXPECT_EQ(seven.addresses.size(), 7u);
}

TEST_F(RecoveryDialogs, EndDialogButtonsOpenTheFolderAndTheLinks) {
  RecordingLauncher launcher;
  ResetOnlineNotice();
  EditionValues values;
  // Link1 has no '*' and becomes a text row on 1061. Link2 splits at '*' into a caption and an
  // address, and becomes the link row on 1054.
  values.Set(u"Link1", u"Recovery tips").Set(u"Link2", u"Our guide*https://unearth.example/guide");
  BuildNoticeLinks();
  // These totals pass the thresholds the layout test shows (31 files, 20 MiB), so the end dialog
  // takes its larger form with link rows.
  RecoveredBytesTotal = 20u << 20;
  RecoveredFilesTotal = 31;
  TempFolder dir;
  SetLastRecoveryFolder(dir.U());
  {
    CSupportSoftDlg dialog;
    dialog.summary = QStringLiteral("31 files (20.00(MB)) were recovered.");
    dialog.show();
    // 175 high, the same as the 85 + 40 + 50 height of the first form.
    EXPECT_EQ(dialog.size(), QSize(400, 85 + 40 + 50));
    EXPECT_TRUE(FindControl(&dialog, 1061)->isVisible());
    EXPECT_TRUE(FindControl(&dialog, 1054)->isVisible());
    EXPECT_FALSE(FindControl(&dialog, 1055)->isVisible());
    EXPECT_EQ(qobject_cast<CTransparentStatic*>(FindControl(&dialog, 1066))->Text(), dialog.summary);
    Button(&dialog, 1054)->click();
    Button(&dialog, 1055)->click();  // no second link: nothing
    // 1056 opens the recovery folder; clicking it does not close the dialog, only button 2 does.
    Button(&dialog, 1056)->click();
    EXPECT_TRUE(dialog.isVisible());
    Button(&dialog, 2)->click();
    EXPECT_FALSE(dialog.isVisible());
  }
  const auto& started = RecordingLauncher::Started();
  // Two commands in click order: the guide address from 1054, then the folder from 1056.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", "https://unearth.example/guide"}));
  EXPECT_EQ(started[1], (std::vector<std::string>{"xdg-open", dir.path.string()}));
  // A folder that is gone, a relative one, and none at all open nothing.
  for (const std::u16string& folder : {dir.U() + u"/gone", std::u16string(u"out"), std::u16string()}) {
    // The dialog still opens at full size for a folder that is gone, relative or empty, but its
    // folder button starts no command.
    SetLastRecoveryFolder(folder);
    CSupportSoftDlg dialog;
    dialog.show();
    EXPECT_EQ(dialog.size(), QSize(400, 175));
    Button(&dialog, 1056)->click();
  }
  EXPECT_EQ(started.size(), 2u);
  // Clears the shared totals, the folder and the notice so the next tests start from zero.
  RecoveredBytesTotal = 0;
  RecoveredFilesTotal = 0;
  SetLastRecoveryFolder(u"");
  ResetOnlineNotice();
}

// The rows of the list window as its view has them: "path | reason".
QStringList ListRows(const CNotRecoveredDlg& list) {
  QStringList rows;
  // The "(no list)" row makes a missing view fail the comparison visibly instead of dereferencing
  // null.
  const auto* view = list.findChild<QTreeView*>(QStringLiteral("NotRecoveredRows"));
  if (view == nullptr) return {QStringLiteral("(no list)")};
  const QAbstractItemModel* model = view->model();
  for (int r = 0; r < model->rowCount(); ++r)
    rows << model->index(r, 0).data().toString() + QStringLiteral(" | ") + model->index(r, 1).data().toString();
  return rows;
}

// A recovery that did not recover everything: the summary's lines wrap inside the grown dialog
// above the buttons, and its list opens from the list button. One line keeps the small form.
TEST_F(RecoveryDialogs, EndDialogFitsItsCountsAndOpensTheList) {
  ResetOnlineNotice();
  RecoveredBytesTotal = 0;
  RecoveredFilesTotal = 0;
  RecoverEndReport report;
  report.heading = u"The recovery was stopped.";
  report.summary =
      u"2 files (1.89(KB)) were recovered.\n1 of the recovered files carry a mark: their place on the disk was "
      u"guessed, or their clusters now belong to another file, so their contents may not be theirs.\n7 files could "
      u"not be recovered.\n1 of the files not recovered were cut short: what was copied of them is kept under their "
      u"name with the ending \".unearth-part\".\n3 files were not reached before the recovery was stopped.\nThe list "
      u"of these files is in \"NotRecovered.txt\" in the recovery folder.";
  report.listLines = {u"VOL/DIR1/a.bin\tthere is no room left on the target disk.",
                      u"VOL/DIR2/b.bin\tits folder could not be made in the target folder."};
  report.listFile = u"/tmp/out/UnearthRecovered/NotRecovered.txt";
  CSupportSoftDlg dialog;
  dialog.SetReport(report);
  dialog.show();
  // After this paint, CollectDrawnTexts can report each text with the box it got and the size it
  // needed.
  dialog.grab();  // paints: the labels record what they drew
  const QRect summary = FindControl(&dialog, 1066)->geometry();
  const QRect list = FindControl(&dialog, kNotRecoveredListButton)->geometry();
  EXPECT_TRUE(FindControl(&dialog, kNotRecoveredListButton)->isVisible());
  // The folder button (1056) and the close button (2) lie fully inside the grown dialog and
  // overlap neither the summary nor the list button.
  for (const QRect& button : {FindControl(&dialog, 1056)->geometry(), FindControl(&dialog, 2)->geometry()}) {
    EXPECT_FALSE(button.intersects(summary));
    EXPECT_FALSE(button.intersects(list));
    EXPECT_TRUE(QRect(QPoint(0, 0), dialog.size()).contains(button));
  }
  EXPECT_FALSE(summary.intersects(list));
  bool summaryDrawn = false;
  for (const DrawnText& t : CollectDrawnTexts(&dialog)) {
    // The labels and buttons (the caption's title is the skinned base's).
    if (t.surface != &dialog) {
      // Each label or button must have a box large enough for the size its text needs, which shows
      // the long summary wrapped without clipping.
      EXPECT_TRUE(t.box.contains(t.need)) << t.text.toStdString();
    }
    if (t.text == QString::fromStdU16String(report.summary)) summaryDrawn = true;
  }
  EXPECT_TRUE(summaryDrawn);
  QStringList shown;
  WhenModalOpens([&shown](QWidget* modal) {
    // Reads the rows while the list is open, then closes it so that the click below returns.
    if (const auto* list = qobject_cast<CNotRecoveredDlg*>(modal)) shown = ListRows(*list);
    modal->close();
  });
  Button(&dialog, kNotRecoveredListButton)->click();
  EXPECT_EQ(shown, (QStringList{QStringLiteral("VOL/DIR1/a.bin | there is no room left on the target disk."),
                                QStringLiteral("VOL/DIR2/b.bin | its folder could not be made in the target folder.")}));
  dialog.close();

  // All recovered: one line, the small form, no list button.
  RecoverEndReport whole;
  whole.finished = true;
  whole.heading = u"The recovery has finished.";
  whole.summary = u"12 files (3.50(MB)) were recovered.";
  CSupportSoftDlg small;
  small.SetReport(whole);
  small.show();
  // One summary line with `finished` set keeps the small 300x145 form, and the list button is
  // hidden.
  EXPECT_EQ(small.size(), QSize(300, 145));
  EXPECT_FALSE(FindControl(&small, kNotRecoveredListButton)->isVisible());
}

// The list of a large recovery stopped early (300,000 files not reached) opens at once: the window
// splits only the lines it shows, and serves what was queued for it while the list is open; the
// last row is there when scrolled to. Each path and reason stands in its own column, also a reason
// that holds a tab and a line with no reason.
TEST_F(RecoveryDialogs, AListOfManyFilesOpensWhileTheWindowServes) {
  ResetOnlineNotice();
  RecoverEndReport report;
  report.heading = GetLangText(u"RecoverTerminat");
  // The count both picks the counted text form and fills its argument.
  report.summary = FormatText(GetLangCountText(u"RecoverNotReachedInfo", 300000), {300000u});
  const std::u16string notReached = GetLangText(u"RecoverListNotReached");
  report.listLines.reserve(300000);
  for (uint32_t i = 0; i < 300000; ++i)
    report.listLines.push_back(u"VOL/D" + Utf8ToUtf16(std::to_string(i / 1000)) + u"/f" + Utf8ToUtf16(std::to_string(i)) +
                               u".bin\t" + notReached);
  // The path ends at the first tab only: this line's reason is "first\tsecond", tab kept. The next
  // line has no tab and gets an empty reason.
  report.listLines[1] = u"VOL/odd.bin\tfirst\tsecond";
  report.listLines[2] = u"VOL/bare.bin";
  CSupportSoftDlg dialog;
  dialog.SetReport(report);
  dialog.show();
  bool served = false, servedWhileOpen = false, opened = false;
  uint64_t readToShow = 0;
  QStringList firstRows;
  QString lastRow;
  WhenModalOpens([&](QWidget* modal) {
    auto* list = qobject_cast<CNotRecoveredDlg*>(modal);
    if (list != nullptr) {
      opened = true;
      list->grab();  // paints the rows in view
      servedWhileOpen = served;
      // How many lines the model had split when the rows in view were painted; the bounds below
      // require a count above zero and under 2000 of the 300,000.
      readToShow = list->Model()->LinesRead();
      const QAbstractItemModel* model = list->Model();
      for (int r = 0; r < 3; ++r)
        firstRows << model->index(r, 0).data().toString() + QStringLiteral(" | ") + model->index(r, 1).data().toString();
      auto* view = list->findChild<QTreeView*>(QStringLiteral("NotRecoveredRows"));
      view->scrollToBottom();
      list->grab();
      const QModelIndex last = model->index(model->rowCount() - 1, 0);
      // The last row counts only if its rectangle lies inside the viewport after scrolling, so it
      // must really be reachable.
      if (view->viewport()->rect().contains(view->visualRect(last)))
        lastRow = last.data().toString() + QStringLiteral(" | ") + last.siblingAtColumn(1).data().toString();
    }
    modal->close();
  });
  // Queued before the click. It can only run while the list's modal loop serves events, so
  // `served` being true in the callback shows the window serving while the list is open.
  QMetaObject::invokeMethod(qApp, [&served] { served = true; }, Qt::QueuedConnection);
  Button(&dialog, kNotRecoveredListButton)->click();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(servedWhileOpen);
  EXPECT_GT(readToShow, 0u);
  EXPECT_LT(readToShow, 2000u) << "the list read far more lines than it shows";
  const QString reason = QString::fromStdU16String(notReached);
  EXPECT_EQ(firstRows, (QStringList{QStringLiteral("VOL/D0/f0.bin | ") + reason, QStringLiteral("VOL/odd.bin | first\tsecond"),
                                    QStringLiteral("VOL/bare.bin | ")}));
  EXPECT_EQ(lastRow, QStringLiteral("VOL/D299/f299999.bin | ") + reason);
  dialog.close();
}

}  // namespace

namespace {

// The English texts of the recovery and saved-scan dialogs, read from the language file itself.
TEST(RecoveryDialogTexts, EveryKeyHasAnEnglishTextAndFormatsItsArguments) {
  // UNEARTH_SOURCE_DIR is placed next to the literal, which concatenates it with the relative
  // path; the file is opened in binary mode.
  std::ifstream in(UNEARTH_SOURCE_DIR "/package/Lang/EN.txt", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::map<std::string, std::string> texts;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    // Comment lines and lines without a colon are skipped. Only the first colon splits, so a text
    // may itself hold colons, and any space after the colon stays in the text.
    if (line.rfind("//", 0) == 0 || colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Keys are lowercased on both sides, so "OK" and "Ok" in the list below check the same entry.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    texts[key] = line.substr(colon + 1);
  }
  const char* keys[] = {
      // The target and end dialogs.
      "SelSaveDir", "SelDir", "SaveOtherPart", "GeneralSet", "AdvSet", "NormalDontFixAdvSet", "PrepairRecoverFile",
      "SelPath", "OK", "Cancel", "NeedSaveDir", "SaveDirErr", "SaveDirReadOnly", "SaveDirInRecoverPart",
      "SavePartSmall", "RecoverOK", "RecoverEnd", "RecoverFile", "GoRecoveryFolder", "Close", "RecoverTotalInfo",
      "Tpl175_1051", "Tpl175_1029", "Tpl175_1052", "Tpl175_3", "Tpl175_1", "Tpl175_2", "Tpl175_1030", "Tpl175_1022",
      "Tpl175_1023", "Tpl175_1024", "Tpl175_1031", "Tpl175_1025", "Tpl175_1026", "Tpl175_1027", "Tpl254_1056",
      "Tpl254_2",
      // The saved-scan dialogs.
      "LoadScanSave", "ScanSaveTime", "RecoveryMode", "PercentScanned", "ReadSuccessRate", "DevDesc", "SavePath",
      "Delete", "Fix", "Resume", "SelScanSave", "LoadSSFNoSave", "LoadSSFNoLocal", "LoadSSFNoDev", "SureLoadScanSave",
      "SureDelScanSave", "Yes", "No", "Ok", "DelOK", "DelFailed", "ScanModeName1", "ScanModeName2", "ScanModeName3",
      "ScanModeName4", "ScanModeName5", "ScanModeName6", "SelDevice", "SureRebind", "IndexErr", "RebindOK",
      "RebindFailed", "Tpl415_Caption", "Tpl415_1134", "Tpl415_1135", "Tpl415_1136", "Tpl415_1137", "Tpl415_1138",
      "Tpl415_1139", "Tpl415_Col1", "Tpl415_Col2", "Tpl415_Col3", "Tpl415_Col4", "Tpl415_Col5",
  };
  for (const char* key : keys) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // operator[] inserts an empty string for a missing key, so a missing key and an empty text
    // both fail here.
    EXPECT_FALSE(texts[lower].empty()) << key;
  }
  // The texts formatted with their callers' arguments show them.
  const std::u16string time = u"2026-02-03 08:00:00";
  // Both confirmation texts must show the time they are given and leave no %s placeholder
  // unfilled.
  for (const char* key : {"sureloadscansave", "suredelscansave"}) {
    const std::u16string shown = FormatText(Utf8ToUtf16(texts[key]), {time});
    EXPECT_NE(shown.find(time), std::u16string::npos) << key;
    EXPECT_EQ(shown.find(u"%s"), std::u16string::npos) << key;
  }
  // The total text takes a file count and a size string, and both must appear in the result.
  const std::u16string total = FormatText(Utf8ToUtf16(texts["recovertotalinfo"]), {31u, std::u16string(u"20.00(MB)")});
  EXPECT_NE(total.find(u"31"), std::u16string::npos);
  EXPECT_NE(total.find(u"20.00(MB)"), std::u16string::npos);
}

}  // namespace
