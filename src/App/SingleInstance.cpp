/*
 * Keeps one copy of the program per user through an exclusive flock on a lock file whose name
 * joins the run string and the version. CheckSingleInstance tries the data folder, then a private
 * runtime folder. The first file it locks stays open in g_lockFd for the run, and the holder binds
 * a local socket named after that file's device and inode. A second copy that finds the lock held
 * sends the raise word to that socket, shows the running message and returns 1; the holder's
 * notifier then calls the SetRaiseFirstWindow callback on the GUI thread.
 */
#include "App/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Platform/LocalSignal.h"
#include "Platform/UiBridge.h"

namespace {

constexpr char kRaiseWord[] = "raise";

std::mutex g_lockMutex;
int g_lockFd = -1;
// GUI thread only: the holder's ear for a second copy.
std::unique_ptr<LocalSignalReceiver> g_raiseReceiver;
std::unique_ptr<QSocketNotifier> g_raiseNotifier;
std::function<void()> g_raise;

// The socket name of a lock file: the same file, whichever path it was opened by.
std::string RaiseNameOf(const struct stat& st) {
  return "unearth-instance-" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool IsPrivateFolder(const char* path) {
  struct stat st {};
  // lstat means a symlink is never taken for the folder. The folder must be owned by the effective
  // user, with no group or other permission bits.
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

void ListenForSecondCopies(int fd) {
  g_raiseNotifier.reset();
  g_raiseReceiver.reset();
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  const std::string raiseName = RaiseNameOf(st);
  auto receiver = std::make_unique<LocalSignalReceiver>();
  if (!receiver->Bind(raiseName)) {
    Trace(u"Single-instance lock: nobody can ask this copy for its window");
    return;
  }
  g_raiseReceiver = std::move(receiver);
  if (QCoreApplication::instance() == nullptr) return;
  g_raiseNotifier = std::make_unique<QSocketNotifier>(g_raiseReceiver->Fd(), QSocketNotifier::Read);
  QObject::connect(g_raiseNotifier.get(), &QSocketNotifier::activated, [] {
    if (g_raiseReceiver && g_raiseReceiver->TakeWord(kRaiseWord) && g_raise) g_raise();
  });
}

}  // namespace

InstanceLockResult TryLockInstanceFile(const std::string& path, int& fd) {
  // O_NOFOLLOW refuses a symlink at the path. The lock lasts only while this descriptor stays
  // open.
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return InstanceLockResult::kUnavailable;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another process holds the lock. Any other failure only makes this place
    // unusable, so the caller tries the next one.
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    fd = -1;
    return held ? InstanceLockResult::kHeld : InstanceLockResult::kUnavailable;
  }
  return InstanceLockResult::kTaken;
}

std::u16string InstanceLockFileName() {
  const std::u16string name = GetSoftCfg(u"SingleRunStr") + u"-" + GetBaseCfg(u"Version") + u".lock";
  // The name becomes part of a path, so a name that fails IsSafeCfgPathPart yields empty and no
  // lock is tried.
  return IsSafeCfgPathPart(name) ? name : std::u16string();
}

std::string RuntimeLockFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/' && IsPrivateFolder(runtime))
    return runtime;
  const std::string own = "/tmp/unearth-" + std::to_string(geteuid());
  // mkdir fails harmlessly when the folder already exists; the check below decides whether it may
  // be used.
  mkdir(own.c_str(), 0700);
  return IsPrivateFolder(own.c_str()) ? own : std::string();
}

uint32_t CheckSingleInstance() {
  const std::u16string name = InstanceLockFileName();
  if (name.empty()) {
    Trace(u"Single-instance lock: no usable lock file name");
    return 0;
  }
  std::vector<std::string> places;
  if (const std::u16string folder = GetDataFolder(); !folder.empty()) places.push_back(Utf16ToUtf8(folder + name));
  if (const std::string runtime = RuntimeLockFolder(); !runtime.empty()) places.push_back(runtime + "/" + Utf16ToUtf8(name));
  for (const std::string& place : places) {
    int fd = -1;
    switch (TryLockInstanceFile(place, fd)) {
      case InstanceLockResult::kTaken: {
        {
          std::lock_guard lock(g_lockMutex);
          // A descriptor from an earlier lock is closed, which releases that lock, so only one
          // descriptor holds a lock at a time.
          if (g_lockFd >= 0) close(g_lockFd);
          g_lockFd = fd;
        }
        ListenForSecondCopies(fd);
        return 0;
      }
      case InstanceLockResult::kHeld: {
        struct stat st {};
        // Stats the held file to find the holder's socket name. The message is shown even when the
        // signal cannot be sent.
        if (stat(place.c_str(), &st) == 0 && !SendLocalSignal(RaiseNameOf(st), kRaiseWord))
          Trace(u"Single-instance lock: the running copy could not be asked for its window");
        ShowMessage(FormatText(GetLangText(u"SoftRunning"), {GetSoftCfg(u"NormalName")}));
        return 1;
      }
      case InstanceLockResult::kUnavailable:
        break;
    }
  }
  Trace(u"Single-instance lock: no lock file can be opened");
  // Neither place could be locked, so the run goes on unchecked.
  return 0;
}

void ReleaseSingleInstance() {
  // The notifier is reset before the receiver whose descriptor it watches.
  g_raiseNotifier.reset();
  g_raiseReceiver.reset();
  std::lock_guard lock(g_lockMutex);
  if (g_lockFd >= 0) close(g_lockFd);
  g_lockFd = -1;
}

void SetRaiseFirstWindow(std::function<void()> raise) { g_raise = std::move(raise); }

