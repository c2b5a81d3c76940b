/*
 * Exercises parts of the application on their own, outside a whole run: an identity derived from a
 * machine-id file or drawn at random and kept in the settings file, the per-name instance lock and
 * how CheckSingleInstance tells a second copy and raises the first, quit signals delivered to the
 * GUI thread, a key filter active only while a splash window exists, and the save dialog for a
 * disk image. The tests share global state (config store, data folder, UI bridge, raise callback),
 * so each one puts it back before it ends. Tests that touch widgets or timers first make the one
 * QApplication through AppTestQApp.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QKeyEvent>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "App/AppMainWindow.h"
#include "App/AppObject.h"
#include "App/MachineIdentity.h"
#include "App/QuitSignals.h"
#include "App/SingleInstance.h"
#include "AppTestSupport.h"
#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/Settings.h"
#include "Platform/UiBridge.h"
#include "Skin/SplashWnd.h"
#include "support/ScopedEnvironment.h"
#include "support/Waits.h"

namespace {

// The identity derived from a file's text must pass IsMachineIdentity yet differ from that text;
// unusable content or a missing file gives an empty string.
TEST(MachineIdentity, DerivedFromTheMachineIdWithoutRevealingIt) {
  AppTempFolder folder;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder.Path() / name, std::ios::binary) << text;
    return (folder.Path() / name).string();
  };
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::string derived = MachineIdentityFromFile(write("a", id + "\n"));
  EXPECT_TRUE(IsMachineIdentity(derived));
  EXPECT_NE(derived, id);
  EXPECT_EQ(MachineIdentityFromFile(write("b", id)), derived);  // stable, line end or not
  EXPECT_NE(MachineIdentityFromFile(write("c", "3d1219c7c4c5404aaa1f6d2a48adfda5\n")), derived);
  // The bad contents are an empty file, a word, all zeros, a non-hex last character and a doubled
  // id; the streamed text names whichever case fails.
  for (const std::string& bad : {std::string(), std::string("uninitialized\n"), std::string(32, '0') + "\n",
                                 std::string("3d1219c7c4c5404aaa1f6d2a48adfdaz\n"), id + id + "\n"}) {
    EXPECT_EQ(MachineIdentityFromFile(write("bad", bad)), "") << bad;
  }
  EXPECT_EQ(MachineIdentityFromFile((folder.Path() / "missing").string()), "");
  // Two random identities drawn one after the other are expected to differ.
  const std::string random = RandomMachineIdentity();
  EXPECT_TRUE(IsMachineIdentity(random));
  EXPECT_NE(random, RandomMachineIdentity());
}

TEST(MachineIdentity, ARandomIdentityIsKeptInTheSettingsFile) {
  ScopedDataFolder data;
  LoadBuiltConfiguration();
  // The settings folder must exist before KeepMachineIdentity can store the identity.
  ASSERT_TRUE(EnsureSettingsFolder());
  MakeMachineIdentity((data.Path() / "no-machine-id").string());
  const std::string first = GetMachineIdentityText();
  KeepMachineIdentity();
  EXPECT_EQ(GetMachineIdentityText(), first);
  // With no machine-id file, each MakeMachineIdentity draws a fresh random identity, so this one
  // differs from the first.
  MakeMachineIdentity((data.Path() / "no-machine-id").string());  // the next run
  EXPECT_NE(GetMachineIdentityText(), first);
  // With an identity already stored, KeepMachineIdentity puts the stored one back over the fresh
  // random one.
  KeepMachineIdentity();
  EXPECT_EQ(GetMachineIdentityText(), first);
  // The config store is global, so it is reset for the tests after this one.
  ResetConfigStore();
}

TEST(SingleInstance, OneHolderPerNameAndADeadHolderLeavesNoLock) {
  AppTempFolder folder;
  const std::string path = (folder.Path() / "UnearthRecovery-Standard.lock").string();
  int first = -1, second = -1;
  // The first caller gets kTaken and a descriptor; a second caller for the same path gets kHeld
  // and its descriptor stays -1, while another name is locked independently.
  ASSERT_EQ(TryLockInstanceFile(path, first), InstanceLockResult::kTaken);
  EXPECT_EQ(TryLockInstanceFile(path, second), InstanceLockResult::kHeld);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(TryLockInstanceFile((folder.Path() / "UnearthRecovery-DiskClone.lock").string(), second),
            InstanceLockResult::kTaken);
  close(second);
  // FD_CLOEXEC keeps the lock descriptor from passing to programs the application starts with
  // exec.
  EXPECT_NE(fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
  close(first);

  // A link in place of the lock file is not followed.
  std::filesystem::create_symlink(folder.Path() / "elsewhere", folder.Path() / "link.lock");
  // A symlink in place of the lock file yields kUnavailable, and its target is not created.
  EXPECT_EQ(TryLockInstanceFile((folder.Path() / "link.lock").string(), first), InstanceLockResult::kUnavailable);
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "elsewhere"));

  // The pipe makes the parent wait until the child has tried the lock, so the kHeld check cannot
  // run before the child holds it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    int fd = -1;
    const char byte = TryLockInstanceFile(path, fd) == InstanceLockResult::kTaken ? 1 : 0;
    [[maybe_unused]] ssize_t w = write(ready[1], &byte, 1);
    // The child holds the lock until it is killed; SIGKILL runs no cleanup, so a later kTaken
    // shows the lock ends with the process.
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(TryLockInstanceFile(path, first), InstanceLockResult::kHeld);
  kill(child, SIGKILL);
  // Reaping the child makes sure its descriptors are closed before the lock is tried again.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(TryLockInstanceFile(path, first), InstanceLockResult::kTaken);
  close(first);
  close(ready[0]);
  close(ready[1]);
}

// A data folder that takes no file (here not even root's: its path runs through a file): the lock
// goes to the runtime folder, a second copy is told and asks the first for its window.
TEST(SingleInstance, WithoutADataFolderTheRuntimeFolderHoldsTheLockAndTheSecondCopyRaisesTheFirst) {
  AppTestQApp();
  AppTempFolder runtime;
  // Owner-only permissions (0700) make the folder acceptable to RuntimeLockFolder; adding
  // others_exec below gets it rejected.
  std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);
  ScopedEnvironment environment;
  environment.Set("XDG_RUNTIME_DIR", runtime.Path().c_str());
  // A path through /dev/null cannot hold any file, so the lock has to go to the runtime folder.
  SetDataFolder(u"/dev/null/unearth/");
  LoadBuiltConfiguration();
  RecordingBridge bridge;
  InstallUiBridge(&bridge);
  int raised = 0;
  SetRaiseFirstWindow([&] { ++raised; });

  // CheckSingleInstance returns 0 for the copy that takes the lock and 1 for a copy that finds it
  // held, which also shows one message.
  EXPECT_EQ(CheckSingleInstance(), 0u);
  EXPECT_TRUE(std::filesystem::exists(runtime.Path() / "UnearthRecovery-Standard.lock"));
  EXPECT_EQ(CheckSingleInstance(), 1u);  // the second copy
  ASSERT_EQ(bridge.Shown().size(), 1u);
  EXPECT_EQ(bridge.Shown()[0], u"Unearth is already running. Switch to the open window to continue.");
  // The request to raise the first window arrives through the event loop, so the test pumps events
  // until the callback has run once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return raised == 1; }, kHangBoundMs));
  ReleaseSingleInstance();
  EXPECT_EQ(CheckSingleInstance(), 0u);  // free again
  ReleaseSingleInstance();

  // No runtime folder of the session: a 0700 folder of ours under /tmp; one that another user
  // could enter is not taken.
  environment.Set("XDG_RUNTIME_DIR", nullptr);
  // With XDG_RUNTIME_DIR unset, the fallback is /tmp/unearth- followed by the effective user id.
  EXPECT_EQ(RuntimeLockFolder(), "/tmp/unearth-" + std::to_string(geteuid()));
  std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  environment.Set("XDG_RUNTIME_DIR", runtime.Path().c_str());
  EXPECT_EQ(RuntimeLockFolder(), "/tmp/unearth-" + std::to_string(geteuid()));

  SetRaiseFirstWindow(nullptr);
  InstallUiBridge(nullptr);
  SetDataFolder(u"");
  ResetConfigStore();
}

TEST(SingleInstance, SecondCopyIsToldAndOtherVersionsRun) {
  AppTestQApp();
  ScopedDataFolder data;
  LoadBuiltConfiguration();
  RecordingBridge bridge;
  InstallUiBridge(&bridge);
  // The lock name joins the configured prefix with the edition given by the Version value.
  EXPECT_EQ(InstanceLockFileName(), u"UnearthRecovery-Standard.lock");
  int other = -1;
  ASSERT_EQ(TryLockInstanceFile((data.Path() / "UnearthRecovery-Standard.lock").string(), other),
            InstanceLockResult::kTaken);
  EXPECT_EQ(CheckSingleInstance(), 1u);
  ASSERT_EQ(bridge.Shown().size(), 1u);
  EXPECT_EQ(bridge.Shown()[0], u"Unearth is already running. Switch to the open window to continue.");
  close(other);
  EXPECT_EQ(CheckSingleInstance(), 0u);
  // A different edition uses a different lock name, so the lock still held under the Standard name
  // does not block it.
  SetBaseCfgValue(u"Version", u"DiskClone");  // another edition beside it
  EXPECT_EQ(CheckSingleInstance(), 0u);
  ReleaseSingleInstance();
  // An empty SingleRunStr for the edition leaves only the edition part of the name, giving
  // "-DiskClone.lock".
  ASSERT_TRUE(MatchCfgLine(u"Standard-SingleRunStr:", u"DiskClone", u"SingleRunStr:") ||
              MatchCfgLine(u"DiskClone-SingleRunStr:", u"DiskClone", u"SingleRunStr:"));
  EXPECT_EQ(InstanceLockFileName(), u"-DiskClone.lock");
  EXPECT_EQ(CheckSingleInstance(), 0u);
  EXPECT_TRUE(std::filesystem::exists(data.Path() / "-DiskClone.lock"));
  ReleaseSingleInstance();
  // A SingleRunStr value holding a path part yields no lock name at all.
  ASSERT_TRUE(MatchCfgLine(u"DiskClone-SingleRunStr:../x", u"DiskClone", u"SingleRunStr:"));
  EXPECT_EQ(InstanceLockFileName(), u"");
  EXPECT_EQ(bridge.Shown().size(), 1u);
  bridge.Close();
  InstallUiBridge(nullptr);
  ResetConfigStore();
}

TEST(QuitSignals, ArriveOnTheGuiThread) {
  AppTestQApp();
  std::vector<int> received;
  {
    // The watcher is expected to call back in the order the signals were raised; it is removed at
    // the end of this block.
    QuitSignalWatcher watcher([&](int signal) { received.push_back(signal); });
    ASSERT_TRUE(watcher.IsInstalled());
    raise(SIGTERM);
    raise(SIGHUP);
    // Delivery goes through the GUI thread's event loop, so events are pumped while waiting.
    WaitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      return received.size() >= 2;
    });
  }
  EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGHUP}));
  EXPECT_TRUE(QuitSignalCaught());
}

// Counts the key presses that get past the filter.
class KeyTarget : public QWidget {
 public:
  int presses = 0;

 protected:
  void keyPressEvent(QKeyEvent*) override { ++presses; }
};

TEST(SplashKeys, EatenWhileTheSplashShows) {
  AppTestQApp();
  SplashKeyFilter filter;
  AppTestQApp().installEventFilter(&filter);
  KeyTarget target;
  auto press = [&](int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &event);
  };
  press(Qt::Key_A);
  EXPECT_EQ(target.presses, 1);
  {
    // While a CSplashWnd exists, Space toggles SplashPaused, another key sets SplashCountdown to
    // 30 and Escape sets it to 0, and none of them reach the target.
    CSplashWnd splash;
    SplashPaused = 0;
    press(Qt::Key_Space);
    EXPECT_EQ(SplashPaused, 1u);
    press(Qt::Key_Space);
    EXPECT_EQ(SplashPaused, 0u);
    press(Qt::Key_A);
    EXPECT_EQ(SplashCountdown, 30u);
    press(Qt::Key_Escape);
    EXPECT_EQ(SplashCountdown, 0u);
    EXPECT_EQ(target.presses, 1);
  }
  // Once the splash window is gone, keys reach the target again.
  press(Qt::Key_Escape);
  EXPECT_EQ(target.presses, 2);
  AppTestQApp().removeEventFilter(&filter);
}

// The disk image's save dialog takes a new name, starts at the default name and leaves the
// question about an existing file to the caller; Cancel chooses nothing.
TEST(CloneTargetDialog, TakesANewNameAndCancelChoosesNothing) {
  AppTestQApp();
  char folder[] = "/tmp/unearth-clonepick-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const QString wanted = QString::fromUtf8(folder) + QStringLiteral("/new image");
  QString startName;
  bool savesNewNames = false;
  bool asksBeforeReplacing = true;
  // PickCloneTargetWithDialog blocks in a modal dialog, so the answer is scheduled beforehand and
  // retries every 50 ms until that dialog is active.
  std::function<void(bool)> answer = [&](bool accept) {
    QTimer::singleShot(50, [&, accept] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return answer(accept);  // not shown yet
      startName = dialog->selectedFiles().value(0);
      savesNewNames = dialog->acceptMode() == QFileDialog::AcceptSave && dialog->fileMode() == QFileDialog::AnyFile;
      asksBeforeReplacing = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
      if (!accept) {
        dialog->reject();
        return;
      }
      // Typed as a user does: the dialog's folder model, still filling in on its own thread,
      // may put the start name back into the name field after a selectFile.
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      if (name == nullptr) return dialog->reject();
      name->setText(wanted);
      QMetaObject::invokeMethod(dialog, "accept");
    });
  };
  std::u16string path;
  answer(true);
  ASSERT_TRUE(PickCloneTargetWithDialog(u"DiskClone", u"QVD", path));
  // The chosen path gets the extension appended: the typed name plus ".QVD".
  EXPECT_EQ(QString::fromStdU16String(path), wanted + QStringLiteral(".QVD"));
  EXPECT_TRUE(startName.endsWith(QStringLiteral("/DiskClone.QVD"))) << startName.toStdString();
  EXPECT_TRUE(savesNewNames);
  EXPECT_FALSE(asksBeforeReplacing);

  path = u"unchanged";
  answer(false);
  // Cancel returns false and leaves the caller's path as it was.
  EXPECT_FALSE(PickCloneTargetWithDialog(u"DiskClone", u"QVD", path));
  EXPECT_EQ(path, u"unchanged");
  // rmdir succeeds only on an empty folder, and accepting the dialog only chose a name without
  // creating a file.
  rmdir(folder);
}

}  // namespace
