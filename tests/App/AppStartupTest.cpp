#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include "Dialogs/MessageDlg.h"
#include "Base/Progress.h"
#include "Dialogs/PreviewDlg.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/QuorvexDlg.h"
#include "App/AppObject.h"
#include "App/SingleInstance.h"
#include "AppTestSupport.h"
#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/OnlineNotice.h"
#include "Base/Paths.h"
#include "Base/RunJournal.h"
#include "Base/Seams.h"
#include "Base/EventReport.h"
#include "Base/Settings.h"
#include "FoundFiles/FoundFileStore.h"
#include "Platform/LocalSignal.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Platform/UiBridge.h"
#include "Player/VideoWndUI.h"
#include "support/FakeMachine.h"
#include "support/NoticeServer.h"
#include "support/ReportSink.h"
#include "support/Waits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<EventReportPacket> Events(const ReportSink& sink) {
  std::vector<EventReportPacket> events;
  for (const ReceivedReport& report : sink.Packets())
    if (report.isEvent) events.push_back(report.event);
  return events;
}

// The application's start-up installs every seam of the program's table, the engine's and its
// own; only the windows' go again when the main window has gone.
TEST(AppStartup, InstallsEverySeamOfTheProgram) {
  AppTestQApp();
  InstallApplicationSeams();
  std::set<std::string> application;
  for (const SeamEntry* seam : ListSeams()) {
    EXPECT_TRUE(seam->Installed()) << seam->Name();
    if (seam->Side() == SeamSide::kApplication) application.insert(seam->Name());
  }
  EXPECT_EQ(application, (std::set<std::string>{"CloneTargetPicker", "FatalStopJournalHook", "FolderPicker",
                                                "MenuRunner", "PictureDecoder", "PlayerLibraryLoader",
                                                "ProgressDialogMaker", "RecoverSummaryShower", "SaveParamAsker",
                                                "WindowCenterer"}));
  RemoveApplicationSeams();
  for (const SeamEntry* seam : ListSeams()) {
    const std::string name = seam->Name();
    if (name == "FolderPicker" || name == "PictureDecoder") {
      EXPECT_FALSE(seam->Installed()) << name;
    }
  }
}

TEST(AppStartup, ConfigFailureTextFollowsTheMessagesLocale) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool chinese;
  };
  const Case cases[] = {
      {"", "", "zh_CN.UTF-8", true},   {"", "", "zh_TW.UTF-8", true}, {"", "zh_CN", "en_US.UTF-8", true},
      {"", "en_GB.UTF-8", "zh_CN", false}, {"de_DE.UTF-8", "zh_TW", "", false}, {"", "", "", false},
      {"", "", "zh_HK.UTF-8", false},
  };
  for (const Case& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    setenv("LC_MESSAGES", c.lcMessages, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(ConfigFailureText() == u"抱歉，获取软件配置失败，请重新安装我们软件！", c.chinese)
        << c.lcAll << "/" << c.lcMessages << "/" << c.lang;
  }
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "C.UTF-8", 1);
}

// A start in an English locale from the installation folder (as a death test's child does).
void StartInEnglishFrom(const std::filesystem::path& install) {
  unsetenv("LC_ALL");
  setenv("LANG", "en_US.UTF-8", 1);
  ResetConfigStore();
  SetConfigFolder(Utf8ToUtf16(install.string()));
  SetBaseSettingRetryDelay(0ms);
}

// A missing, cut or wrongly sized package: the fixed message, the journal's end entry, exit 1.
TEST(AppStartupDeathTest, ConfigurationFailureExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path built = UNEARTH_BINARY_DIR;
  const std::string package = ReadWholeFile(built / "Recovery.dat");
  ASSERT_FALSE(package.empty());
  struct Case {
    const char* name;
    bool baseDat;
    std::string recovery;
  };
  const Case cases[] = {
      {"nothing", false, ""},
      {"no package", true, ""},
      {"cut package", true, package.substr(0, package.size() / 2)},
      {"longer package", true, package + "xx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppTempFolder install;
    SharedDataFolder data(std::to_string(&c - cases));
    if (c.baseDat) std::filesystem::copy_file(built / "Base.dat", install.Path() / "Base.dat");
    if (!c.recovery.empty()) std::ofstream(install.Path() / "Recovery.dat", std::ios::binary) << c.recovery;
    EXPECT_EXIT(
        {
          StartInEnglishFrom(install.Path());
          RecordingBridge bridge;
          RunApplication(AppTestQApp(), bridge);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "message box: Get software configuration failed. Please setup software again!");
    // No ASSERT here: the child runs the earlier cases' checks too and must reach its own case.
    const auto journal = FileLines(data.Path() / "RunInfo.txt");
    EXPECT_EQ(journal.size(), 1u);
    if (!journal.empty()) {
      EXPECT_EQ(journal.back().back(), '1');
    }
  }
}

// The box of a failed configuration is shown by the program's own message runner before any skin
// picture, font or language text exists: a plain box with its text and one OK button.
TEST(AppStartupDeathTest, TheConfigurationFailureBoxShowsItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AppTempFolder install;  // no Base.dat, no package
  SharedDataFolder data("plain-box");
  EXPECT_EXIT(
      {
        StartInEnglishFrom(install.Path());
        QApplication& app = AppTestQApp();
        QtUiBridge bridge;
        bridge.SetMessageBoxRunner(RunMessageDialog);
        // What the user sees, read off the box that opens; then its OK.
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [] {
          QWidget* box = QApplication::activeModalWidget();
          if (box == nullptr) return;
          const auto* plain = qobject_cast<QMessageBox*>(box);
          const QList<QAbstractButton*> buttons = box->findChildren<QAbstractButton*>();
          std::fprintf(stderr, "box: %s [%s] %d button(s): %s\n", box->metaObject()->className(),
                       plain ? plain->text().toUtf8().constData() : "?", static_cast<int>(buttons.size()),
                       buttons.isEmpty() ? "" : buttons.first()->text().toUtf8().constData());
          if (auto* dialog = qobject_cast<QDialog*>(box)) dialog->reject();
        });
        look.start(20);
        RunApplication(app, bridge);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "box: QMessageBox \\[Get software configuration failed. Please setup software again!\\] 1 button\\(s\\): &?OK");
}

// The whole run in-process, twice: tables loaded, settings folder made, the start-up report
// with the run count, the journal's start and end entries, the lock released at the end. The
// first run ends on a quit signal, which the second does not take for one of its own.
TEST(AppStartup, RunsInProcessAndCountsRuns) {
  AppTestQApp();
  ScopedDataFolder data;
  fake_sysfs::FakeMachine machine("usb-stick");
  SetDeviceSources(machine.Sources());
  ReportSink sink;
  SetReportPort(sink.Port());
  SetNoticeRetryDelay(0ms);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ResetConfigStore();
    SetConfigFolder(u"");
    ResetOnlineNotice();
    const size_t before = Events(sink).size();
    RecordingBridge bridge;
    AppRunOptions options;
    options.joinBound = kHangBound;  // a join past it would end the process at once, unchecked
    bool previewHasVideo = false;
    bool raised = false;
    options.onMainWindow = [&](CQuorvexDlg& window) {
      // A second copy asks for this window: it comes forward from where the user left it.
      window.showMinimized();
      EXPECT_EQ(CheckSingleInstance(), 1u);
      // The preview pane got the application's video window (here, without OpenGL, the one that
      // plays nothing).
      if (auto* preview = qobject_cast<CPreviewDlg*>(TheApp().previewWindow))
        previewHasVideo = preview->Pane()->Video() != nullptr &&
                          qobject_cast<CVideoWndUI*>(preview->Pane()->Video()->Widget()) == nullptr;
      auto* poll = new QTimer(&window);
      const auto deadline = Clock::now() + kHangBound;
      QObject::connect(poll, &QTimer::timeout, &window, [&window, &sink, &raised, before, deadline, run] {
        bool reported = false;
        const auto events = Events(sink);
        for (size_t i = before; i < events.size(); ++i) reported = reported || events[i].code == 0;
        raised = !window.isMinimized();
        if (window.IsQuitting()) return;
        if (reported && raised && window.StartupTicks() >= 1 && run == 1) raise(SIGTERM);
        else if ((reported && raised && window.StartupTicks() >= 1) || Clock::now() > deadline) window.RequestQuit(false);
      });
      poll->start(20);
    };
    EXPECT_EQ(RunApplication(AppTestQApp(), bridge, options), 0);
    EXPECT_TRUE(previewHasVideo);
    EXPECT_TRUE(raised);
    EXPECT_FALSE(GetPreviewVideoFactory());
    EXPECT_EQ(ConfigLoaded.load(), 1u);
    EXPECT_FALSE(GetLangText(u"SoftRunning").empty());
    EXPECT_TRUE(std::filesystem::is_directory(data.Path() / "Unearth" / "Unearth"));
    std::u16string runNum;
    ASSERT_TRUE(RegReadValue(u"RunNum", runNum));
    EXPECT_EQ(runNum, run == 1 ? u"1" : u"2");
    ASSERT_TRUE(sink.WaitFor(before + 2, kHangBound));
    const auto events = Events(sink);
    const EventReportPacket* startup = nullptr;
    const EventReportPacket* end = nullptr;
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].code == 0) startup = &events[i];
      if (events[i].code == 1) end = &events[i];
    }
    ASSERT_NE(startup, nullptr);
    ASSERT_NE(end, nullptr);
    const std::regex line("1 " + std::to_string(run) +
                          " UE-STANDARD-0 ver: 7\\.3\\.6   Svn: 6122   OS: \\S+   ID: (\\d+) "
                          "(   AllMem: \\d+ FreeMem: \\d+)? --7\\.3\\.6");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(startup->text, match, line)) << startup->text;
    EXPECT_EQ(end->text, "ID: " + match[1].str() + "  --7.3.6");
    EXPECT_EQ(startup->identity.size(), 32u);
    const auto journal = FileLines(data.Path() / "RunInfo.txt");
    ASSERT_EQ(journal.size(), 2u * run);
    EXPECT_EQ(journal[2 * run - 2].back(), '0');
    EXPECT_EQ(journal[2 * run - 1].back(), '1');
    // The start page lists the machine's devices; nothing else shows but the second copy's word.
    EXPECT_EQ(bridge.Shown(), std::vector<std::u16string>{u"Unearth is already running. Switch to the open window to continue."});
  }
  // The lock was released: a new holder takes it.
  int fd = -1;
  EXPECT_EQ(TryLockInstanceFile((data.Path() / "UnearthRecovery-Standard.lock").string(), fd), InstanceLockResult::kTaken);
  close(fd);
  SetReportPort(0);
  SetNoticeRetryDelay(1000ms);
  ResetOnlineNotice();
  ResetConfigStore();
  SetDeviceSources(DeviceSources{});
}

// Shutdown while the notice hangs on a mute server and a scan worker reading the store waits in
// SendUiMessage: the GUI keeps running, and the store is cleared only after both ended.
TEST(AppShutdown, QuitWithAMuteNoticeAndABlockedWorkerIsOrderly) {
  AppTestQApp();
  ScopedDataFolder data;
  LoadBuiltConfiguration();
  ResetOnlineNotice();
  NoticeServer mute({200, "", "", 0ms, true});
  ASSERT_TRUE(MatchCfgLine(Utf8ToUtf16("Default-WebParam:" + mute.Url()), u"Standard", u"WebParam:"));

  RecordingBridge bridge;
  InstallUiBridge(&bridge);
  UnearthApp& app = TheApp();
  RebuildFileStore(app.store, nullptr, false);
  ASSERT_GE(app.store.volumeCount, 4u);
  app.startThread = std::thread(AppStartThread);

  // The GUI thread keeps its timer going while the notice fetch hangs on the mute server (a GUI
  // that waited for the fetch would see no tick before the stop).
  int ticks = 0;
  {
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      if (++ticks >= 20 && mute.Connections() == 1) loop.quit();
    });
    tick.start(10);
    QTimer::singleShot(kHangBoundMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_GE(ticks, 20);
  EXPECT_EQ(mute.Connections(), 1u);

  const UiTargetId target = bridge.RegisterTarget([](uint32_t, uint64_t, int64_t) -> int64_t { return 1; });
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> lastSeenVolumes{0};
  std::atomic<uint32_t> sends{0};
  std::thread worker([&] {
    while (!stop.load()) {
      {
        StoreReadLock lock(app.store.StoreLock);
        lastSeenVolumes.store(app.store.volumeCount);
      }
      SendUiMessage(target, WM_USER + 1);
      sends.fetch_add(1);
    }
  });
  std::atomic<bool> workerJoined{false};
  AddShutdownWorker({[&] { stop.store(true); },
                     [&] {
                       worker.join();
                       workerJoined.store(true);
                     }});
  std::this_thread::sleep_for(50ms);  // the worker now most likely waits in SendUiMessage: nothing pumps
  ShutdownApp(app, bridge, kHangBound);
  EXPECT_TRUE(workerJoined.load());
  EXPECT_FALSE(app.startThread.joinable());
  EXPECT_GE(lastSeenVolumes.load(), 4u);  // never saw a cleared store
  EXPECT_EQ(app.store.volumeCount, 0u);
  EXPECT_TRUE(bridge.IsClosed());
  InstallUiBridge(nullptr);
  ResetOnlineNotice();
  ResetConfigStore();
}

// A worker that outlives the bound: nothing shared is freed under it; the run ends at once
// after the journal's end entry, with exit code 0.
TEST(AppShutdownDeathTest, AWorkerPastTheBoundEndsTheProcessAfterTheJournal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedDataFolder data("late");
  EXPECT_EXIT(
      {
        AppTestQApp();
        SetFatalStopJournalHook(AppendRunInfo);
        RecordingBridge bridge;
        InstallUiBridge(&bridge);
        UnearthApp& app = TheApp();
        RebuildFileStore(app.store, nullptr, false);
        AddShutdownWorker({[] {}, [] {
                             for (;;) std::this_thread::sleep_for(1s);
                           }});
        ShutdownApp(app, bridge, 200ms);
        std::_Exit(3);  // not reached: the shutdown ends the process
      },
      ::testing::ExitedWithCode(0), "");
  const auto journal = FileLines(data.Path() / "RunInfo.txt");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].back(), '1');
}

// The program's run with a job whose worker hangs in a read of a device that went away (it comes
// back only past the test's hang bound, or, with endsOnceTold, once the quit's notice is up); the
// quit is asked for while the job's dialog is open.
std::atomic<bool> g_quitNoticeSeen{false};
bool g_stuckJobAsked = false;  // GUI thread only
void RunWithAStuckJob(bool endsOnceTold, std::chrono::milliseconds joinBound) {
  AppTestQApp();
  fake_sysfs::FakeMachine machine("usb-stick");
  SetDeviceSources(machine.Sources());
  RecordingBridge bridge;
  AppRunOptions options;
  options.joinBound = joinBound;
  options.onMainWindow = [endsOnceTold](CQuorvexDlg& window) {
    auto* look = new QTimer(qApp);
    QObject::connect(look, &QTimer::timeout, [&window] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("QuitNotice") && w->isVisible()) g_quitNoticeSeen = true;
      if (g_stuckJobAsked && !window.IsQuitting() && qobject_cast<CProgressDlg*>(QApplication::activeModalWidget()) != nullptr)
        window.RequestQuit(false);
    });
    look->start(20);
    DriveWhenNoProgressDialog(&window, [&window, endsOnceTold] {
      g_stuckJobAsked = true;
      RunProgressJob(MakeJobState(), &window, [endsOnceTold](JobState&) {
        WaitUntil([endsOnceTold] { return endsOnceTold && g_quitNoticeSeen.load(); });
      });
    });
  };
  RunApplication(AppTestQApp(), bridge, options);
}

// The quit closes the dialog of a job whose worker is stuck: it waits at most its bound, saying so,
// then ends the process (exit code 0) after the journal's end entry. A worker that ends while the
// quit waits (here once the quit has said that it waits) lets the run end in order.
TEST(AppShutdownDeathTest, TheQuitWaitsForAStuckJobWithinItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool endsOnceTold;
    std::chrono::milliseconds joinBound;
    int exitCode;  // 0: the shutdown ended the process; 7: the run returned
  };
  const Case cases[] = {
      {"stuck for good", false, 1000ms, 0},
      {"ends once the quit says it waits", true, kHangBound, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDataFolder data(c.endsOnceTold ? "stuck-told" : "stuck");
    EXPECT_EXIT(
        {
          RunWithAStuckJob(c.endsOnceTold, c.joinBound);
          std::_Exit(7);
        },
        ::testing::ExitedWithCode(c.exitCode), "");
    // No ASSERT here: the child runs the earlier cases' checks too and must reach its own case.
    const auto journal = FileLines(data.Path() / "RunInfo.txt");
    EXPECT_TRUE(!journal.empty() && journal.back().back() == '1');
  }
}

TEST(AppMainDialogTest, TenthTickShowsTheNoticeAndOpensItsLink) {
  AppTestQApp();
  ScopedDataFolder data;
  static std::vector<std::vector<std::string>> launched;
  launched.clear();
  SetProgramLauncher([](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return true;
  });
  ResetOnlineNotice();
  SetPendingNotice(kNoticeNeedUpdate, u"A new version is ready", u"https://example.org/get");
  RecordingBridge bridge;
  InstallUiBridge(&bridge);
  {
    CQuorvexDlg window(RealMainWindowPages(TheApp().store), nullptr, DeviceEventWatcher::Source::kFake);
    window.StartupTimer().stop();
    for (uint32_t i = 1; i <= 9; ++i) window.OnStartupTick(i);
    EXPECT_TRUE(bridge.Shown().empty());
    EXPECT_EQ(FileLines(data.Path() / "RunInfo.txt").size(), 1u);  // the first tick's start entry
    window.OnStartupTick(10);
    ASSERT_EQ(bridge.Shown().size(), 1u);
    EXPECT_EQ(bridge.Shown()[0], u"A new version is ready");
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].back(), "https://example.org/get");
  }
  InstallUiBridge(nullptr);
  SetProgramLauncher(nullptr);
  ResetOnlineNotice();
}

TEST(AppMainDialogDeathTest, RequiredUpdateEndsTheRunWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedDataFolder data("update");
  EXPECT_EXIT(
      {
        AppTestQApp();
        SetProgramLauncher([](const std::vector<std::string>&) { return true; });
        SetPendingNotice(kNoticeMustUpdate, u"Update required", u"https://example.org/get");
        SetFatalStopJournalHook(AppendRunInfo);
        RecordingBridge bridge;
        InstallUiBridge(&bridge);
        CQuorvexDlg window(RealMainWindowPages(TheApp().store), nullptr, DeviceEventWatcher::Source::kFake);
        window.StartupTimer().stop();
        for (uint32_t i = 1; i <= 10; ++i) window.OnStartupTick(i);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "message box: Update required");
  const auto journal = FileLines(data.Path() / "RunInfo.txt");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].back(), '1');
}

}  // namespace
