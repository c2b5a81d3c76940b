/*
 * Works out the per-user data folder once, keeps it under a mutex, lets callers replace or reset
 * it, and creates it on disk. GetDataFolder builds the path from XDG_DATA_HOME and the home folder
 * on its first call and keeps it. SetDataFolder either puts another path in its place or clears
 * it, so that the next GetDataFolder works it out again. EnsureDataFolder reads the path through
 * GetDataFolder before making it. The scanned-device flag is an atomic kept apart from the mutex.
 */
#include "Base/DataFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Base/TextConvert.h"

namespace {

std::mutex g_folderMutex;
std::u16string g_dataFolder;
// False means GetDataFolder works the folder out again; true with an empty g_dataFolder means no
// folder could be found, and that result is kept.
bool g_known = false;
// Read by the crash writer too, which takes no lock.
std::atomic<bool> g_onScannedDevice{false};

// The home folder: $HOME when it is absolute, else that of the user's account.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  // sysconf gives -1 when the system sets no limit, and 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the account has no entry, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::u16string DataFolderFor(const char* xdgDataHome, const std::string& home) {
  std::string base;
  if (xdgDataHome && xdgDataHome[0] == '/') {
    base = xdgDataHome;
  } else {
    if (home.empty() || home[0] != '/') return {};
    base = home;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/.local/share";
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Utf8ToUtf16(base + "/unearth/");
}

std::u16string GetDataFolder() {
  std::lock_guard lock(g_folderMutex);
  if (!g_known) {
    g_dataFolder = DataFolderFor(std::getenv("XDG_DATA_HOME"), HomeFolder());
    g_known = true;
  }
  return g_dataFolder;
}

void SetDataFolder(std::u16string_view folder) {
  std::lock_guard lock(g_folderMutex);
  if (folder.empty()) {
    g_known = false;
    g_dataFolder.clear();
    return;
  }
  g_dataFolder.assign(folder);
  if (g_dataFolder.back() != u'/') g_dataFolder.push_back(u'/');
  g_known = true;
}

bool EnsureDataFolder() {
  std::u16string folder = GetDataFolder();
  if (folder.empty()) return false;
  std::string path = Utf16ToUtf8(folder);
  if (IsFolder(path)) return true;
  // Make the missing parents with the usual mode, the data folder itself private.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    bool last = slash + 1 == path.size();
    if (mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) return false;
  }
  // Checked again because a part that exists as a plain file also gives EEXIST.
  return IsFolder(path);
}

void SetDataFolderOnScannedDevice(bool onScannedDevice) { g_onScannedDevice.store(onScannedDevice); }

bool DataFolderOnScannedDevice() { return g_onScannedDevice.load(); }
