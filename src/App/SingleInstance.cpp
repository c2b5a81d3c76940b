#include "App/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Platform/UiBridge.h"

namespace {
std::mutex g_lockMutex;
int g_lockFd = -1;
}  // namespace

InstanceLockResult TryLockInstanceFile(const std::string& path, int& fd) {
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return InstanceLockResult::kUnavailable;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    fd = -1;
    return held ? InstanceLockResult::kHeld : InstanceLockResult::kUnavailable;
  }
  return InstanceLockResult::kTaken;
}

std::u16string InstanceLockFileName() {
  const std::u16string name = GetSoftCfg(u"SingleRunStr") + u"-" + GetBaseCfg(u"Version") + u".lock";
  return IsSafeCfgPathPart(name) ? name : std::u16string();
}

uint32_t CheckSingleInstance() {
  const std::u16string name = InstanceLockFileName();
  const std::u16string folder = GetDataFolder();
  if (name.empty() || folder.empty()) {
    Trace(u"Single-instance lock: no usable lock file name");
    return 0;
  }
  int fd = -1;
  switch (TryLockInstanceFile(Utf16ToUtf8(folder + name), fd)) {
    case InstanceLockResult::kTaken: {
      std::lock_guard lock(g_lockMutex);
      if (g_lockFd >= 0) close(g_lockFd);
      g_lockFd = fd;
      return 0;
    }
    case InstanceLockResult::kHeld:
      ShowMessage(FormatText(GetLangText(u"SoftRunning"), {GetSoftCfg(u"NormalName")}));
      return 1;
    case InstanceLockResult::kUnavailable:
      Trace(u"Single-instance lock: the lock file cannot be opened");
      return 0;
  }
  return 0;
}

void ReleaseSingleInstance() {
  std::lock_guard lock(g_lockMutex);
  if (g_lockFd >= 0) close(g_lockFd);
  g_lockFd = -1;
}
