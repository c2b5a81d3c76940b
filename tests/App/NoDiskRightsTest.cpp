// The program run by a user who may not read the disks, as most desktop users are: this test
// program runs again as the user nobody (no groups, HOME and XDG_RUNTIME_DIR in a 0700 folder of
// its own) and the whole program runs in it. The machine's disks are those of a fake sysfs whose
// device nodes only root may open, so the kernel itself refuses them. The first start shows the
// scan locations and says once why no disk is listed; its restart button starts pkexec (a stand-in
// on PATH) and ends the run once the new one has started, or keeps it and says why when pkexec
// ended without it; a disk image chosen on its tile is scanned and its files recovered byte for
// byte.
//
// The runs as nobody are the DISABLED_ tests below; the enabled tests start them (as root, with
// setpriv) and skip when they cannot.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "App/AppObject.h"
#include "AppTestSupport.h"
#include "RecoverThroughThePage.h"
#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/OnlineNotice.h"
#include "Base/Paths.h"
#include "Base/AppFacts.h"
#include "Base/EventReport.h"
#include "Base/Threads.h"
#include "Carve/Scan/ScanThreads.h"
#include "CkCtrl/DevPanel.h"
#include "CkCtrl/DevWnd.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/FdrexDlg.h"
#include "Dialogs/ImageTilePick.h"
#include "Dialogs/QuorvexDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/StoreQueries.h"
#include "support/FakeMachine.h"
#include "support/ReportSink.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRunFolderVariable[] = "UNEARTH_TEST_USER_RUN";
constexpr char kMachineVariable[] = "UNEARTH_TEST_USER_MACHINE";

// ---- The runs as nobody ----------------------------------------------------------------------

// Message boxes recorded; the rights message (the one box whose first button restarts) answered
// as the test says (1: restart), every other box with its first button.
class UserRunBridge : public QtUiBridge {
 public:
  uint32_t rightsAnswer = 0;
  std::vector<std::u16string> Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::u16string> FirstButtons() const {
    std::lock_guard lock(mutex_);
    return firstButtons_;
  }

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first, const std::u16string&) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(text);
    firstButtons_.push_back(first);
    return first == GetLangText(u"RestartAsAdmin") ? rightsAnswer : 1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> shown_;
  std::vector<std::u16string> firstButtons_;
};

std::vector<std::string> g_launched;
bool RecordLaunch(const std::vector<std::string>& argv) {
  g_launched = argv;
  return true;
}

class AsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* run = std::getenv(kRunFolderVariable);
    const char* machine = std::getenv(kMachineVariable);
    if (run == nullptr || machine == nullptr) GTEST_SKIP() << "started by the tests of NoDiskRights as another user";
    runFolder_ = run;
    machine_ = machine;
    AppTestQApp();
    DeviceSources sources;
    sources.sysfsRoot = Utf8ToUtf16((machine_ / "sys").string());
    sources.mountInfoPath = Utf8ToUtf16((machine_ / "mountinfo").string());
    sources.devRoot = Utf8ToUtf16((machine_ / "dev").string());
    BeginWholeRunSettings(sources, sink_.Port());
    SetProgramLauncher(RecordLaunch);
    g_launched.clear();
  }
  void TearDown() override {
    SetProgramLauncher(nullptr);
    EndWholeRunSettings();
  }

  int Run(std::function<void(CQuorvexDlg&)> drive) {
    AppRunOptions options;
    options.onMainWindow = [drive](CQuorvexDlg& window) {
      DriveWhenNoProgressDialog(&window, [&window, drive] { drive(window); });
    };
    return RunApplication(AppTestQApp(), bridge_, options);
  }

  static CDevSelDlg* DevicePageOf(CQuorvexDlg& window) {
    return qobject_cast<CDevSelDlg*>(window.DevicePage().Widget());
  }
  static CFdrexDlg* ResultsPageOf(CQuorvexDlg& window) {
    return qobject_cast<CFdrexDlg*>(window.ResultsPage().Widget());
  }
  // The start page once its first enumeration has ended.
  static CDevSelDlg* StartPage(CQuorvexDlg& window) {
    CDevSelDlg* page = DevicePageOf(window);
    const bool ready = QTest::qWaitFor([&] {
      return page->isVisible() && !page->Refreshing() && !page->RefreshPending() && page->Panel()->Root().GroupCount() > 0;
    }, 20000);
    return ready ? page : nullptr;
  }
  static std::set<uint32_t> TileKinds(CDevSelDlg& page) {
    std::set<uint32_t> kinds;
    CCtrlDev& root = page.Panel()->Root();
    for (size_t g = 0; g < root.GroupCount(); ++g)
      for (size_t k = 0; k < root.Group(g)->TileCount(); ++k) kinds.insert(root.Group(g)->Tile(k)->UserData());
    return kinds;
  }
  std::u16string DeniedDiskPath() const { return Utf8ToUtf16((machine_ / "dev" / "sda").string()); }

  fs::path runFolder_;
  fs::path machine_;
  ScopedDataFolder data_;
  ReportSink sink_;
  UserRunBridge bridge_;
};

TEST_F(AsUser, DISABLED_FirstStartShowsTheLocationsAndTellsOnce) {
  bridge_.rightsAnswer = 0;  // OK
  std::set<uint32_t> kinds;
  size_t messagesAtStart = 0, messagesAfterRefresh = 0;
  uint32_t folderResolved = 1;
  std::u16string volumesNote;
  const int code = Run([&](CQuorvexDlg& window) {
    CDevSelDlg* page = StartPage(window);
    if (page != nullptr) {
      kinds = TileKinds(*page);
      messagesAtStart = bridge_.Shown().size();
      qobject_cast<QAbstractButton*>(FindControl(page, 1002))->click();  // Refresh
      EXPECT_TRUE(QTest::qWaitFor([&] { return !page->Refreshing(); }, 20000));
      messagesAfterRefresh = bridge_.Shown().size();
      if (page->Panel()->Root().Group(0)->TileCount() == 0) volumesNote = page->Panel()->Root().Group(0)->emptyNote;
      // A folder cannot be scanned either: its volume could not be read, and the pick says why.
      VolumeRecord folder;
      CCtrlDev& root = page->Panel()->Root();
      folderResolved = ResolveScanFolder(root.Records(), Utf8ToUtf16(std::getenv("HOME")), folder, root.GetDiskRefusal());
    }
    window.RequestQuit(false);
  });
  EXPECT_EQ(code, 0);
  for (uint32_t kind : {kLocationImage, kLocationScanSave, kLocationFolder}) EXPECT_TRUE(kinds.count(kind)) << kind;
  const std::vector<std::u16string> shown = bridge_.Shown();
  ASSERT_EQ(messagesAtStart, 1u);
  EXPECT_EQ(shown[0], FormatText(GetLangText(u"NoDiskRights"), {FormatArg(DeniedDiskPath())}));
  // pkexec is installed here: the message offers the restart.
  EXPECT_EQ(bridge_.FirstButtons()[0], GetLangText(u"RestartAsAdmin"));
  EXPECT_EQ(messagesAfterRefresh, 1u);
  EXPECT_EQ(volumesNote, GetLangText(u"NoVolumesWithoutRights"));
  EXPECT_EQ(folderResolved, 0u);
  EXPECT_EQ(bridge_.Shown().back(), GetLangText(u"FolderNeedsRights"));
  EXPECT_TRUE(g_launched.empty());
}

// pkexec ends without starting the new run (126: its password dialog was closed, 127: the rights
// were refused): the run goes on, and says that the restart did not happen and why.
TEST_F(AsUser, DISABLED_ARestartThatDidNotHappenKeepsTheRunAndSaysWhy) {
  bridge_.rightsAnswer = 1;  // Restart as administrator
  setenv("FAKE_PKEXEC", "126", 1);
  std::vector<bool> runningAfter;
  const int code = Run([&](CQuorvexDlg& window) {
    const auto told = [&](const char16_t* reason) {
      const std::u16string text = FormatText(GetLangText(u"RestartAsAdminFailed"), {FormatArg(GetLangText(reason))});
      return QTest::qWaitFor([&] {
        const auto shown = bridge_.Shown();
        return std::find(shown.begin(), shown.end(), text) != shown.end() && !window.IsRestartWaiting();
      }, 20000);
    };
    // The rights message of the start page answered with the restart: pkexec's dialog closed.
    runningAfter.push_back(told(u"RestartDismissed") && !window.IsQuitting() && window.isVisible());
    setenv("FAKE_PKEXEC", "127", 1);
    window.RestartWithDiskRights();
    runningAfter.push_back(told(u"RestartNotAuthorised") && !window.IsQuitting() && window.isVisible());
    window.RequestQuit(false);
  });
  unsetenv("FAKE_PKEXEC");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(runningAfter, (std::vector<bool>{true, true}));
  // pkexec was given this program as it is, no shell or env between.
  const auto args = FileLines(fs::path(std::getenv("HOME")) / "pkexec-args");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(fs::path(args[0]), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(args[1], "--nosplash");
}

// pkexec starts the new run (here the program itself, as nobody): this run stays until the new
// one has opened its window and said so, then ends in order.
TEST_F(AsUser, DISABLED_TheRunEndsOnceTheRestartedOneHasStarted) {
  bridge_.rightsAnswer = 1;
  setenv("FAKE_PKEXEC", "run", 1);
  const fs::path pidFile = fs::path(std::getenv("HOME")) / "new-run.pid";
  pid_t newRun = 0;
  std::string newRunProgram;
  bool ended = false;
  const int code = Run([&](CQuorvexDlg& window) {
    ended = QTest::qWaitFor([&] { return window.IsQuitting(); }, 60000);
    if (!ended) return window.RequestQuit(false);
    // When this run began to end, the new one was there with its window.
    const auto pid = FileLines(pidFile);
    if (!pid.empty()) newRun = static_cast<pid_t>(std::stol(pid[0]));
    std::error_code error;
    if (newRun > 0) newRunProgram = fs::read_symlink("/proc/" + std::to_string(newRun) + "/exe", error).string();
  });
  unsetenv("FAKE_PKEXEC");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended);
  ASSERT_GT(newRun, 0);
  EXPECT_EQ(newRunProgram, UNEARTH_APP);
  // The new run ends in order on the quit signal (it is this run's child: reaped here).
  kill(newRun, SIGTERM);
  int status = 0;
  const bool reaped = WaitUntil([&] { return waitpid(newRun, &status, WNOHANG) == newRun; }, kHangBound);
  if (!reaped) kill(newRun, SIGKILL);
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The run ended in order before: its journal has the end entry.
  const auto journal = FileLines(data_.Path() / "RunInfo.txt");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().back(), '1');
}

TEST_F(AsUser, DISABLED_ScansAnImageThroughItsTileAndRecoversItsFiles) {
  const fs::path image = runFolder_ / "images" / "raw.img";
  const fs::path target = fs::path(std::getenv("HOME")) / "recovered";
  fs::create_directories(target);
  bool picked = false, finished = false;
  const int code = Run([&](CQuorvexDlg& window) {
    CDevSelDlg* page = StartPage(window);
    picked = page != nullptr && PickImageOnPanel(page->Panel()->Root(), image.string()) &&
             QTest::qWaitFor([&] { return ResultsPageOf(window)->isVisible(); }, 10000);
    if (!picked) return window.RequestQuit(false);
    CFdrexDlg* results = ResultsPageOf(window);
    finished = QTest::qWaitFor([&] { return results->PageState() == 3 && LiveThreadCount.load() == 0; }, 120000);
    if (!finished) return window.RequestQuit(false);
    RecoverEveryCarvedFile(results, target);
    EXPECT_TRUE(QTest::qWaitFor([&] { return LiveThreadCount.load() == 0; }, 60000));
    window.RequestQuit(false);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(picked);
  ASSERT_TRUE(finished);
  const std::set<QByteArray> expected = ManifestHashes(runFolder_ / "images" / "manifest.txt");
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(HashesOfFilesBelow(target), expected);
}

// Root whom the system refuses the disks all the same (here without the capabilities that let
// root past file modes, as in a container): told what was refused and the system's reason, and
// not offered the restart, which would change nothing.
TEST_F(AsUser, DISABLED_RootRefusedTheDisksIsToldWhyWithoutARestart) {
  ASSERT_EQ(geteuid(), 0u);
  std::u16string volumesNote;
  uint32_t folderResolved = 1;
  const int code = Run([&](CQuorvexDlg& window) {
    CDevSelDlg* page = StartPage(window);
    EXPECT_NE(page, nullptr);
    if (page != nullptr) {
      // The volumes group and a folder's pick say the same: the system refused, not the rights.
      CCtrlDev& root = page->Panel()->Root();
      if (root.Group(0)->TileCount() == 0) volumesNote = root.Group(0)->emptyNote;
      VolumeRecord folder;
      folderResolved = ResolveScanFolder(root.Records(), Utf8ToUtf16(std::getenv("HOME")), folder, root.GetDiskRefusal());
    }
    window.RequestQuit(false);
  });
  EXPECT_EQ(code, 0);
  const std::vector<std::u16string> shown = bridge_.Shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], FormatText(GetLangText(u"DiskRefusedToRoot"), {FormatArg(DeniedDiskPath() + u" (Permission denied)")}));
  EXPECT_EQ(bridge_.FirstButtons()[0], u"");
  EXPECT_EQ(volumesNote, EmptyVolumesNote(DiskRefusal::kRefusedToRoot, {DeniedDiskPath()}, false));
  EXPECT_EQ(folderResolved, 0u);
  EXPECT_EQ(bridge_.Shown().back(), GetLangText(u"FolderRefusedToRoot"));
}

// ---- Starting them as nobody -----------------------------------------------------------------

// A folder for one run as nobody: the fake machine (device nodes for root only), the images, a
// stand-in pkexec on PATH, and the user's own 0700 home with its runtime folder.
class NoDiskRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    if (RunShellLine("command -v setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no user nobody or group nogroup";
    uid_ = nobody->pw_uid;
    gid_ = nogroup->gr_gid;
    folder_ = std::make_unique<AppTempFolder>();
    fs::permissions(folder_->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    // The machine: a SATA disk with its volumes; its nodes only root may open.
    machine_ = std::make_unique<fake_sysfs::FakeMachine>("sata");
    for (const auto& node : fs::directory_iterator(machine_->Root() / "dev"))
      fs::permissions(node.path(), fs::perms::owner_read | fs::perms::owner_write);
    // pkexec as installed, as the runs tell it to end: with a code, or by starting the program
    // (the built one, in place of the test program it is given). What it was given is kept.
    fs::create_directories(Folder() / "bin");
    std::ofstream(Folder() / "bin" / "pkexec") << "#!/bin/sh\n"
                                                  "printf '%s\\n' \"$@\" > \"$HOME/pkexec-args\"\n"
                                                  "case \"$FAKE_PKEXEC\" in\n"
                                                  "  run) shift; echo $$ > \"$HOME/new-run.pid\"; exec " UNEARTH_APP " \"$@\" ;;\n"
                                                  "  *) exit \"${FAKE_PKEXEC:-127}\" ;;\n"
                                                  "esac\n";
    fs::permissions(Folder() / "bin" / "pkexec", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                      fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& dir : {Folder() / "home", Folder() / "home" / "run", Folder() / "roothome", Folder() / "roothome" / "run"}) {
      fs::create_directories(dir);
      const bool nobodys = dir.string().find("roothome") == std::string::npos;
      ASSERT_EQ(chown(dir.c_str(), nobodys ? uid_ : 0, nobodys ? gid_ : 0), 0);
      fs::permissions(dir, fs::perms::owner_all);
    }
  }

  const fs::path& Folder() const { return folder_->Path(); }

  // Runs the DISABLED_ test `test` (AsUser.*) of this program as nobody, or as root without the
  // capabilities that let root past file modes; its output.
  std::string RunAsNobody(const std::string& test) {
    return RunAs(test, "--reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) + " --clear-groups",
                 Folder() / "home");
  }
  std::string RunAsRootWithoutCapabilities(const std::string& test) {
    return RunAs(test, std::string(kRootWithoutCapabilities), Folder() / "roothome");
  }
  std::string RunAs(const std::string& test, const std::string& identity, const fs::path& home) {
    const std::string command =
        "cd / && setpriv " + identity + " env -i HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
        "' PATH='" + (Folder() / "bin").string() + ":/usr/bin:/bin' QT_QPA_PLATFORM=offscreen " + kRunFolderVariable +
        "='" + Folder().string() + "' " + kMachineVariable + "='" + machine_->Root().string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
        "' --gtest_also_run_disabled_tests --gtest_filter='AsUser.DISABLED_" + test + "' 2>&1; echo rc=$?";
    return RunShellCommand(command);
  }
  static constexpr char kRootWithoutCapabilities[] = "--reuid=0 --regid=0 --clear-groups --inh-caps=-all --bounding-set=-all";
  static void ExpectPassed(const std::string& output) {
    if (std::getenv("SHOW_USER_RUN")) std::fprintf(stderr, "%s\n", output.c_str());
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_NE(output.find("\nrc=0"), std::string::npos) << output;
  }

  std::unique_ptr<AppTempFolder> folder_;
  std::unique_ptr<fake_sysfs::FakeMachine> machine_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(NoDiskRights, FirstStartShowsTheLocationsTellsOnceAndOffersTheRestart) {
  ExpectPassed(RunAsNobody("FirstStartShowsTheLocationsAndTellsOnce"));
  ExpectPassed(RunAsNobody("ARestartThatDidNotHappenKeepsTheRunAndSaysWhy"));
  ExpectPassed(RunAsNobody("TheRunEndsOnceTheRestartedOneHasStarted"));
}

TEST_F(NoDiskRights, RootRefusedTheDisksIsToldWhyAndNotOfferedTheRestart) {
  if (RunShellLine(std::string("setpriv ") + kRootWithoutCapabilities + " true && echo ok") != "ok")
    GTEST_SKIP() << "root cannot give up its capabilities here";
  for (const auto& node : fs::directory_iterator(machine_->Root() / "dev")) fs::permissions(node.path(), fs::perms::none);
  ExpectPassed(RunAsRootWithoutCapabilities("RootRefusedTheDisksIsToldWhyWithoutARestart"));
}

TEST_F(NoDiskRights, ADiskImageIsScannedAndRecoveredThroughItsTile) {
  const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-e2e-images.sh";
  if (std::system(("sh " + script + " '" + (Folder() / "images").string() + "' raw-only >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "the fixture tools (ImageMagick, zip) are missing";
  ExpectPassed(RunAsNobody("ScansAnImageThroughItsTileAndRecoversItsFiles"));
}

}  // namespace
