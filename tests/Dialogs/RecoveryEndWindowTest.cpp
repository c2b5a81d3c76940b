// The end of a stopped recovery in the window: Stop in the progress dialog, the dialog the window
// then waits behind while the worker ends (its last batch of copies held longer than any bound a
// wait could have), and the end dialog, whose counts are those of the files on disk. A Stop once
// the last file was copied is told as a finished recovery; Stop pressed again in the waiting
// dialog ends the wait, and the end dialog then says its counts are not final.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "DialogsTestSupport.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/SectorIo.h"
#include "Recover/Copier.h"
#include "Recover/RecoverJobs.h"
#include "ScriptedUi.h"
#include "Skin/SkinStatic.h"
#include "support/FatImageStore.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

// A FAT32 image of 80 files of 128 KiB in /D (each its own read), made by mtools; `error` says why
// it could not be made.
struct ManyFiles {
  fs::path dir;
  std::string image, error;
  std::map<std::string, std::string> files;  // by name
  ManyFiles() {
    char pattern[] = "/tmp/unearth-end-XXXXXX";
    dir = mkdtemp(pattern);
    fs::create_directories(dir / "src" / "D");
    for (int k = 0; k < 80; ++k) {
      const std::string name = "f" + std::to_string(k) + ".bin";
      files[name] = std::string(128 << 10, static_cast<char>('a' + k % 26)) + std::to_string(k);
      std::ofstream(dir / "src" / "D" / name, std::ios::binary) << files[name];
    }
    image = (dir / "v.img").string();
    int rc = -1;
    RunShellCommand("export MTOOLS_SKIP_CHECK=1; truncate -s 64M " + ShellQuote(image) + " && mkfs.fat -F 32 -s 1 -n MANY " +
                        ShellQuote(image) + " >/dev/null && mcopy -s -m -i " + ShellQuote(image) + " " +
                        ShellQuote((dir / "src" / "D").string()) + " ::/",
                    &rc);
    if (rc != 0) error = "mtools or dosfstools missing";
  }
  ~ManyFiles() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The files below `folder` whose bytes are a source file's, under its name.
  uint32_t WholeBelow(const fs::path& folder) const {
    uint32_t whole = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      const auto source = files.find(it->path().filename().string());
      if (source == files.end() || !it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      whole += bytes.str() == source->second;
    }
    return whole;
  }
};

// The job's end held before its last batch is named, until the test lets it go.
std::atomic<int> g_endHeld{0};  // 1 while held, 2 once let go
void HoldTheEnd() {
  g_endHeld = 1;
  WaitUntil([] { return g_endHeld.load() == 2; });
}

// Partway through the files, the reader asks the test to press Stop and waits until it was pressed.
std::atomic<uint32_t> g_pieces{0};
std::atomic<bool> g_wantStop{false}, g_stopPressed{false};
ssize_t AskForStopPartway(int fd, void* buffer, size_t bytes, uint64_t offset) {
  if (g_pieces.fetch_add(1) == 40) {
    g_wantStop = true;
    WaitUntil([] { return g_stopPressed.load(); });
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

QString LabelText(QWidget* dialog, int id) {
  auto* label = qobject_cast<CTransparentStatic*>(FindControl(dialog, id));
  return label != nullptr ? label->Text() : QString();
}

QString Lang(const char16_t* key) { return QString::fromStdU16String(GetLangText(key)); }

class RecoveryEndWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    SetProgressDialogMaker(MakeSkinProgressDialog);  // as the application's start-up does
    InstallRecoveryDialogs();
    SetRecoverEndHold(HoldTheEnd);
    RebuildFileStore(store, nullptr, false);
  }
  void TearDown() override {
    g_endHeld = 2;
    JoinRecoverWorker(kHangBoundMs);
    SetRecoverEndHold(nullptr);
    SetPieceReaderForTest(nullptr);
    UninstallRecoveryDialogs();
    SetProgressDialogMaker(nullptr);
    ClearFileStore(store);
  }
  // The image's volume in the store with every file checked; false when it could not be added.
  bool AddChecked(const ManyFiles& source) {
    std::string error;
    const uint32_t a = AddFatImageToStore(source.image, store, error);
    EXPECT_NE(a, 0u) << error;
    return a != 0 && SetCheckStateAndPropagate(store, 0, a, kRootFolderId);
  }
  // The Recover button of the results page, with what is checked.
  void RecoverChecked() {
    uint32_t count = 0;
    uint64_t bytes = 0;
    {
      StoreReadLock lock(store.StoreLock);
      SumCheckedAllVolumes(store, count, bytes);
    }
    RecoverSelectedFiles(store, count, bytes);
  }
  ScriptedBridge bridge;
  FoundFileStore store;
};

}  // namespace

TEST_F(RecoveryEndWindow, TheEndIsToldWhenTheWorkerHasEndedWithTheCountsOnDisk) {
  const ManyFiles source;
  if (!source.error.empty()) GTEST_SKIP() << source.error;
  ASSERT_TRUE(AddChecked(source));
  struct Row {
    const char* name;
    bool stopPartway;  // else Stop once the end is held: every file was copied
    bool stopAgain;    // Stop in the waiting dialog too
    bool finished;
  };
  const Row rows[] = {
      {"stop partway", true, false, false},
      {"stop after the last copy", false, false, true},
      {"stop, then stop waiting", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = source.dir / ("out-" + std::to_string(&row - rows));
    fs::create_directories(target);
    g_endHeld = 0;
    g_pieces = 0;
    g_wantStop = false;
    g_stopPressed = false;
    SetPieceReaderForTest(row.stopPartway ? AskForStopPartway : nullptr);

    // The target typed into the save dialog, then the job's dialogs in turn.
    WhenModalOpens([&target](QWidget* dialog) {
      qobject_cast<QLineEdit*>(FindControl(dialog, 1028))->setText(QString::fromStdString(target.string()));
      qobject_cast<QAbstractButton*>(FindControl(dialog, 1))->click();
    });
    // The job's dialog, once Stop was pressed in it (the waiting dialog may take its place in memory).
    bool stopped = false;
    QPointer<CProgressDlg> jobDialog;
    bool waitedBehindADialog = false;
    QString waitingText, heading, summary, title;
    bool ended = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      auto* progress = qobject_cast<CProgressDlg*>(modal);
      auto* end = qobject_cast<CSupportSoftDlg*>(modal);
      if (!stopped && end == nullptr) {
        // Stop, partway or once the last file was copied.
        const bool due = row.stopPartway ? g_wantStop.load() : g_endHeld.load() == 1;
        if (progress == nullptr || !due) return;
        jobDialog = progress;
        stopped = true;
        qobject_cast<QAbstractButton*>(FindControl(progress, 1))->click();
        g_stopPressed = true;
        return;
      }
      if (progress != nullptr && jobDialog.isNull() && !waitedBehindADialog) {
        // The window waits for the worker behind a dialog that says so.
        if (LabelText(progress, 1003).isEmpty()) return;
        waitedBehindADialog = true;
        waitingText = LabelText(progress, 1002) + QLatin1Char('\n') + LabelText(progress, 1003);
        if (row.stopAgain) {
          qobject_cast<QAbstractButton*>(FindControl(progress, 1))->click();
        } else {
          g_endHeld = 2;
        }
        return;
      }
      if (end != nullptr && ended) {
        end->close();  // the final counts of a recovery whose wait was stopped, told once it ended
        return;
      }
      if (end == nullptr) return;
      ended = true;
      end->grab();
      heading = LabelText(end, 1067);
      summary = LabelText(end, 1066);
      title = end->Title();
      g_endHeld = 2;
      end->close();
    });
    driver.start(20);
    RecoverChecked();
    ASSERT_TRUE(JoinRecoverWorker(kHangBoundMs));
    driver.stop();
    ASSERT_TRUE(ended) << "no end dialog";
    const uint32_t whole = source.WholeBelow(target);

    EXPECT_TRUE(waitedBehindADialog);
    EXPECT_EQ(waitingText.contains(Lang(u"RecoverStopWaitHint")), true) << waitingText.toStdString();
    EXPECT_EQ(title.toStdString(), Lang(row.finished ? u"RecoverOK" : u"RecoverStoppedTitle").toStdString());
    EXPECT_EQ(heading.toStdString(), Lang(row.finished ? u"RecoverEnd" : u"RecoverTerminat").toStdString());
    // The count of the first line ("N files (...) were recovered."), as the disk has it.
    const QString firstLine = summary.section(QLatin1Char('\n'), row.stopAgain ? 1 : 0, row.stopAgain ? 1 : 0);
    if (row.stopAgain) {
      EXPECT_TRUE(summary.startsWith(Lang(u"RecoverCountNotFinal"))) << summary.toStdString();
      // So far: at most what the disk has once the worker ended.
      EXPECT_LE(firstLine.section(QLatin1Char(' '), 0, 0).toUInt(), whole) << summary.toStdString();
    } else {
      EXPECT_TRUE(firstLine.startsWith(QString::number(whole) + QLatin1Char(' '))) << summary.toStdString() << "\n" << whole;
      EXPECT_FALSE(summary.contains(Lang(u"RecoverCountNotFinal")));
    }
    if (row.finished) {
      EXPECT_EQ(whole, source.files.size());
    } else if (!row.stopAgain) {
      // The files not reached are told, and listed in the recovery folder.
      const QString notReached = QString::fromStdU16String(FormatText(
          GetLangCountText(u"RecoverNotReachedInfo", source.files.size() - whole), {uint32_t(source.files.size() - whole)}));
      EXPECT_TRUE(summary.contains(notReached)) << summary.toStdString();
      EXPECT_LT(whole, source.files.size());
    }
    // The list the worker wrote at its end counts what the disk has, also after a wait stopped.
    if (!row.finished) {
      std::ifstream list(target / Utf16ToUtf8(GetSoftCfg(u"SaveDir")) / "NotRecovered.txt");
      std::string head, line;
      // Below the list's own head line, which names the run that wrote it.
      std::getline(list, head);
      std::getline(list, line);
      EXPECT_EQ(head.rfind("Unearth: ", 0), 0u) << head;
      EXPECT_EQ(line.rfind(std::to_string(whole) + " ", 0), 0u) << head << "\n" << line;
    }
  }
}

// A recovery asked for while a stopped one's worker still ends (its wait stopped, its counts told
// as not final) waits behind a dialog that says so, with the window served, and then runs; the
// earlier recovery's final counts, as the disk has them, are told once its worker has ended,
// before the new one starts. Stop in that dialog leaves the new recovery unstarted, and the final
// counts are then told when the worker ends.
namespace {
std::atomic<bool> g_holdFirst{false};
void HoldTheFirstEnd() {
  if (g_holdFirst.exchange(false)) HoldTheEnd();
}
}  // namespace

TEST_F(RecoveryEndWindow, ARecoveryAskedForWhileAStoppedOneEndsWaitsForIt) {
  const ManyFiles source;
  if (!source.error.empty()) GTEST_SKIP() << source.error;
  ASSERT_TRUE(AddChecked(source));
  SetRecoverEndHold(HoldTheFirstEnd);
  const QString earlierEnding = Lang(u"RecoverEarlierEnding");
  for (const bool stopTheWait : {false, true}) {
    SCOPED_TRACE(stopTheWait ? "stop the wait" : "wait, then run");
    const fs::path first = source.dir / (stopTheWait ? "first-b" : "first-a");
    const fs::path second = source.dir / (stopTheWait ? "second-b" : "second-a");
    fs::create_directories(first);
    fs::create_directories(second);
    g_holdFirst = true;
    g_endHeld = 0;
    g_pieces = 0;
    g_wantStop = false;
    g_stopPressed = false;
    SetPieceReaderForTest(AskForStopPartway);
    bridge.texts.clear();

    const fs::path* target = &first;
    bool stopped = false;
    bool waitSeen = false, servedWhileWaiting = false, secondStartedBeforeFinal = false;
    uint32_t ticksInWait = 0, wholeAtFinal = 0;
    QString notFinal, final, secondEnd;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      if (auto* save = qobject_cast<CSaveParamDlg*>(modal)) {
        qobject_cast<QLineEdit*>(FindControl(save, 1028))->setText(QString::fromStdString(target->string()));
        qobject_cast<QAbstractButton*>(FindControl(save, 1))->click();
        return;
      }
      if (auto* end = qobject_cast<CSupportSoftDlg*>(modal)) {
        end->grab();
        const QString summary = LabelText(end, 1066);
        if (summary.startsWith(Lang(u"RecoverCountNotFinal"))) {
          notFinal = summary;
        } else if (summary.startsWith(Lang(u"RecoverNowEnded"))) {
          final = summary;
          wholeAtFinal = source.WholeBelow(first);
          secondStartedBeforeFinal = source.WholeBelow(second) != 0;
        } else {
          secondEnd = summary;
        }
        end->close();
        return;
      }
      auto* progress = qobject_cast<CProgressDlg*>(modal);
      if (progress == nullptr) return;
      const QString hint = LabelText(progress, 1003);
      auto* stop = qobject_cast<QAbstractButton*>(FindControl(progress, 1));
      if (LabelText(progress, 1002) == earlierEnding) {
        // The window goes on serving while the new recovery waits: this timer keeps firing.
        waitSeen = true;
        if (++ticksInWait < 3) return;
        servedWhileWaiting = true;
        if (stopTheWait)
          stop->click();
        else
          g_endHeld = 2;
      } else if (hint == Lang(u"RecoverStopWaitHint")) {
        stop->click();  // the first recovery's end is not waited for
      } else if (!stopped && g_wantStop.load()) {
        stopped = true;
        stop->click();
        g_stopPressed = true;
      }
    });
    driver.start(20);
    RecoverChecked();
    ASSERT_FALSE(notFinal.isEmpty()) << "the first recovery's end was not told as not final";
    ASSERT_EQ(g_endHeld.load(), 1) << "the first worker should still be ending";
    SetPieceReaderForTest(nullptr);
    target = &second;
    RecoverChecked();
    if (stopTheWait) {
      ASSERT_FALSE(bridge.texts.empty());
      EXPECT_EQ(bridge.texts.back(), GetLangText(u"RecoverEarlierNotEnded"));
      EXPECT_TRUE(final.isEmpty());
      g_endHeld = 2;
      // The final counts come when the worker ends, with the window idle.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !final.isEmpty(); }, kHangBoundMs));
    }
    driver.stop();
    ASSERT_TRUE(JoinRecoverWorker(kHangBoundMs));
    EXPECT_TRUE(waitSeen && servedWhileWaiting) << "no dialog said that the earlier recovery still ends";
    ASSERT_FALSE(final.isEmpty()) << "the final counts of the first recovery were not told";
    // Its first count line as the disk has it, told before the second recovery wrote anything.
    const uint32_t whole = source.WholeBelow(first);
    EXPECT_EQ(wholeAtFinal, whole);
    EXPECT_TRUE(final.section(QLatin1Char('\n'), 1, 1).startsWith(QString::number(whole) + QLatin1Char(' ')))
        << final.toStdString() << "\n" << whole;
    EXPECT_FALSE(final.contains(Lang(u"RecoverCountNotFinal")));
    EXPECT_FALSE(secondStartedBeforeFinal);
    if (stopTheWait) {
      EXPECT_TRUE(secondEnd.isEmpty());
      EXPECT_EQ(source.WholeBelow(second), 0u);
    } else {
      EXPECT_FALSE(secondEnd.isEmpty());
      EXPECT_EQ(source.WholeBelow(second), source.files.size());
    }
  }
}
