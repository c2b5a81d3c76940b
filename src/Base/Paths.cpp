/*
 * Holds the program's rules for file names and paths, and its bridges to the desktop. Names read
 * from disks are repaired unit by unit before they can join a path. Web addresses must pass
 * IsOpenableWebAddress before OpenWebPage hands them to the launcher, and files and folders are
 * checked with lstat or stat before LaunchOpener starts xdg-open. The hooks that the user
 * interface and configuration store fill (setting reader, folder picker, window centerer,
 * launcher) are atomics or Seam objects with do-nothing fallbacks, so every caller works before
 * they are installed. Started children are reaped by a detached thread, so callers do not wait for
 * them to end.
 */
#include "Base/Paths.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Seams.h"
#include "Base/StringHelpers.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Platform/UiBridge.h"

// Passed to posix_spawnp and execve, so each started program inherits this process's environment.
extern char** environ;

namespace {

constexpr uint16_t kSanitizedNameTag = 574;
constexpr size_t kMaxWebAddressUnits = 2048;
constexpr uint32_t kOpenWebFailedEvent = 51;

// ---- Seams filled by other parts of the program ----

std::u16string NoSetting(std::u16string_view) { return {}; }
bool NoFolderPicked(std::u16string_view, std::u16string&) { return false; }
bool NoWindowMoved(QWidget*, int, int) { return false; }

// The atomics let a hook be swapped while another thread reads it; each call loads the pointer
// once and then calls it.
std::atomic<InstallSettingReader> settingReader{&NoSetting};
// Get can yield null before the user interface sets a picker, so BrowseForFolder falls back to
// NoFolderPicked.
Seam<FolderPicker> folderPicker{"FolderPicker", SeamSide::kApplication};
Seam<WindowCenterer> windowCenterer{"WindowCenterer", SeamSide::kApplication};
std::atomic<ProgramLauncher> programLauncher{&LaunchProgram};

std::u16string InstallSetting(std::u16string_view name) { return settingReader.load()(name); }

// ---- Helpers ----

// The operating system's form of a path; false for paths it cannot name exactly.
bool ToOsPath(std::u16string_view path, std::string& out) {
  // An embedded NUL would cut the C string that the system calls see, so such paths are refused
  // rather than naming a different file.
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) return false;
  out = Utf16NameToUtf8(path);
  return true;
}

char16_t RandomDigit() {
  // One generator per thread, seeded once from random_device, so concurrent repairs need no lock;
  // the modulo gives a unit from '0' to '9'.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return static_cast<char16_t>(u'0' + generator() % 10);
}

// The characters that Windows file names may not hold besides the control characters.
bool IsReservedNameChar(char16_t c) {
  // A switch, not a search of the set: every unit of every name read from a disk comes here.
  switch (c) {
    case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
      return true;
    default:
      return false;
  }
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) {
  return IsAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// RFC 3986 characters outside the host, less the ones that shells and desktop openers treat
// specially ('$', '\'') and the brackets that belong to IPv6 hosts only.
bool IsUrlTailChar(char16_t c) {
  if (IsAsciiLetter(c) || IsAsciiDigit(c)) return true;
  // '%' is allowed here, but IsOpenableWebAddress also demands two hex digits after it.
  return std::u16string_view(u"-._~:/?#@!&()*+,;=%").find(c) != std::u16string_view::npos;
}

bool IsValidPort(std::u16string_view port) {
  // One to five ASCII digits.
  if (port.empty() || port.size() > 5) return false;
  for (char16_t c : port) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

bool IsValidAuthority(std::u16string_view authority) {
  if (authority.empty()) return false;
  std::u16string_view port;
  bool hasPort = false;
  if (authority[0] == u'[') {
    const size_t close = authority.find(u']');
    // close < 3 demands at least two units between the brackets, as in "[::1]" where close is 4.
    if (close == std::u16string_view::npos || close < 3) return false;
    for (char16_t c : authority.substr(1, close - 1)) {
      if (!IsHexDigit(c) && c != u':' && c != u'.') return false;
    }
    // After ']' only nothing or ":port" may follow.
    const std::u16string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != u':') return false;
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    // Without brackets the host runs to the first ':'; a user part such as "user@host" fails
    // because '@' is not a host character.
    const size_t colon = authority.find(u':');
    const std::u16string_view host = authority.substr(0, colon);
    if (host.empty() || host[0] == u'-' || host[0] == u'.') return false;
    for (char16_t c : host) {
      if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != u'-' && c != u'.') return false;
    }
    if (colon != std::u16string_view::npos) {
      hasPort = true;
      port = authority.substr(colon + 1);
    }
  }
  return !hasPort || IsValidPort(port);
}

}  // namespace

bool HasSchemePrefix(std::u16string_view url, std::u16string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char16_t c = url[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != scheme[i]) return false;
  }
  return true;
}

// ---- File names ----

bool IsLegalFileNameChar(char16_t c) {
  if (IsReservedNameChar(c)) return false;
  // Reserved characters are tested first because '"', '*' and the like lie inside the printable
  // range.
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x4E00 && c <= 0x9FA5);
}

bool SanitizeLastPathPart(std::u16string& path) {
  if (path.size() < 4) return false;
  // With "/data/dir/" the trailing '/' goes first, so the last component is "dir" rather than
  // empty.
  if (path.back() == u'/') path.pop_back();
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos || slash < 2) return false;
  for (size_t i = slash + 1; i < path.size(); ++i) {
    if (!IsLegalFileNameChar(path[i])) path[i] = RandomDigit();
  }
  return true;
}

bool FitLastPathPartToNameLimit(std::u16string& path) {
  constexpr size_t kNameMaxBytes = 255;
  constexpr size_t kFittedBytes = kNameMaxBytes - 7;  // " (1023)"
  constexpr size_t kMaxKeptExtension = 16;
  // The search covers the whole path, so an earlier folder name that is too long is left as it is.
  const size_t start = path.rfind(u'/') == std::u16string::npos ? 0 : path.rfind(u'/') + 1;
  const std::u16string name = path.substr(start);
  if (Utf16NameToUtf8(name).size() <= kNameMaxBytes) return false;
  const size_t dot = name.rfind(u'.');
  // An extension is kept only when its dot is not the first unit and it has at most 16 units with
  // the dot.
  const bool keepExtension = dot != std::u16string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension;
  const std::u16string extension = keepExtension ? name.substr(dot) : std::u16string();
  std::u16string base = keepExtension ? name.substr(0, dot) : name;
  const size_t extensionBytes = Utf16NameToUtf8(extension).size();
  // Example: a 300-byte ASCII name ending in ".txt" keeps 4 extension bytes, so its base shrinks
  // to 244 bytes and the name becomes 248 bytes.
  while (!base.empty() && Utf16NameToUtf8(base).size() + extensionBytes > kFittedBytes) {
    base.pop_back();
    // Never leave half of a surrogate pair behind.
    if (!base.empty() && base.back() >= 0xD800 && base.back() <= 0xDBFF) base.pop_back();
  }
  path = path.substr(0, start) + base + extension;
  return true;
}

void ColonsToBlanks(std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // "C:a:b" becomes "C:a b"; the colon at index 1 stays.
    if (text[i] == u':' && i != 1) text[i] = u' ';
  }
}

namespace {
// The units of a name that are not "", "." or "..", repaired in place.
void RepairNameUnits(char16_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Units below 0x20, NUL included, and the reserved characters become '_'; all other units,
    // surrogates included, stay.
    if (units[i] < 0x20 || IsReservedNameChar(units[i])) units[i] = u'_';
  }
}

bool IsDotName(std::u16string_view name) { return name.empty() || name == u"." || name == u".."; }
}  // namespace

std::u16string SanitizeDiskName(std::u16string_view name) {
  // Neither "" nor "." may become a path component, since either would name the folder itself.
  if (name.empty() || name == u".") return u"_";
  if (name == u"..") return u"__";
  std::u16string out(name);
  RepairNameUnits(out.data(), out.size());
  return out;
}

bool CopyNameSanitized(const char16_t* units, uint32_t count, char16_t*& out) {
  const std::u16string_view name =
      units ? std::u16string_view(units, count) : std::u16string_view();
  // Every name of a volume passes here: repaired in its own buffer, without a string between.
  char16_t* copy = CopyToCheckedHeap(IsDotName(name) ? SanitizeDiskName(name) : name, kSanitizedNameTag);
  if (copy == nullptr) return false;
  if (!IsDotName(name)) RepairNameUnits(copy, name.size());
  out = copy;
  return true;
}

bool IsValidShortExtension(std::span<const std::byte, 3> ext) {
  for (std::byte b : ext) {
    const auto c = static_cast<uint8_t>(b);
    // The byte widens to char16_t, so IsReservedNameChar sees the same ASCII characters as for a
    // name unit.
    if (c <= 0x19 || c == 0xFF || IsReservedNameChar(c)) return false;
  }
  return true;
}

bool GetLowerExtension(std::u16string_view name, std::u16string& extension) {
  if (name.size() <= 1) return false;
  const size_t dot = name.rfind(u'.');
  // dot == 0 turns ".profile" away; "a." passes with an empty extension and true.
  if (dot == std::u16string_view::npos || dot == 0) return false;
  extension.assign(name.substr(dot + 1));
  for (char16_t& c : extension) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return true;
}

bool SplitPathComponents(std::u16string_view path, std::vector<std::u16string>& components) {
  std::u16string rest(path);
  TrimBlanks(rest);
  char16_t separator = u'\\';
  size_t at = 0;
  if (!rest.empty() && rest[0] == u'/') {
    separator = u'/';
  } else {
    const size_t colon = rest.find(u':');
    // Everything up to and including the first ':' is dropped, so "C:\a\b" starts at index 2.
    if (colon != std::u16string::npos) at = colon + 1;
  }
  // Trace of "C:\a\b": at 2 skips '\' to 3, finds '\' at 4 and appends "a"; at 5 nothing more is
  // found, so "b" is appended and the result is true.
  while (rest.size() - at > 1) {
    // One leading separator is skipped per round, so a doubled separator makes an extra round but
    // never an empty component.
    if (rest[at] == separator) ++at;
    const size_t next = rest.find(separator, at);
    if (next == std::u16string::npos) {
      components.push_back(rest.substr(at));
      return true;
    }
    if (next > at) {
      components.push_back(rest.substr(at, next - at));
      at = next;
    }
  }
  return false;
}

// ---- Folders ----

std::u16string GetAppFolder() {
  std::string target(256, '\0');
  for (;;) {
    // readlink does not add a NUL and truncates silently, so a result that fills the buffer may be
    // cut and the buffer is doubled (256, 512, ... up to 65536).
    const ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    if (target.size() >= 65536) return {};
    target.resize(target.size() * 2);
  }
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return {};
  // The trailing '/' is kept, so a name can be appended directly.
  return Utf8ToUtf16(std::string_view(target).substr(0, slash + 1));
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  std::u16string out(folder);
  if (!out.empty() && out.back() != u'/') out.push_back(u'/');
  out.append(name);
  return out;
}

bool PathExists(std::u16string_view path) {
  std::string os;
  struct stat st;
  return ToOsPath(path, os) && lstat(os.c_str(), &st) == 0;
}

bool BrowseForFolder(std::u16string_view title, std::u16string& path) {
  std::u16string chosen;
  const FolderPicker picker = folderPicker.Get();
  if (!(picker ? picker : &NoFolderPicked)(title, chosen) || chosen.empty()) return false;
  path = chosen;
  return true;
}

void SetFolderPicker(FolderPicker picker) { folderPicker.Set(picker); }

// ---- Web pages ----

bool IsOpenableWebAddress(std::u16string_view url) {
  if (url.empty() || url.size() > kMaxWebAddressUnits) return false;
  size_t schemeEnd;
  if (HasSchemePrefix(url, u"http://")) schemeEnd = 7;
  else if (HasSchemePrefix(url, u"https://")) schemeEnd = 8;
  else return false;

  const std::u16string_view rest = url.substr(schemeEnd);
  const size_t authorityEnd = rest.find_first_of(u"/?#");
  if (!IsValidAuthority(rest.substr(0, authorityEnd))) return false;
  if (authorityEnd == std::u16string_view::npos) return true;

  const std::u16string_view tail = rest.substr(authorityEnd);
  for (size_t i = 0; i < tail.size(); ++i) {
    if (!IsUrlTailChar(tail[i])) return false;
    if (tail[i] == u'%' &&
        (tail.size() - i < 3 || !IsHexDigit(tail[i + 1]) || !IsHexDigit(tail[i + 2]))) {
      return false;
    }
  }
  return true;
}

bool OpenWebPage(std::u16string_view url) {
  if (url.empty()) return false;
  if (!IsOpenableWebAddress(url)) {
    Trace(u"OpenWebPage refused an address that is not a plain http or https address");
    return false;
  }
  // The url passes as one argument of xdg-open, not through a shell, so its characters are not
  // interpreted by one.
  if (programLauncher.load()({"xdg-open", Utf16ToUtf8(url)})) return true;
  // The report goes out only when the language setting reads EN; before the setting reader is
  // installed it reads empty.
  if (InstallSetting(u"language") == u"EN") {
    SendEventReport(kOpenWebFailedEvent, u"Open web by default browser failed", false);
  }
  return false;
}

namespace {

// The launcher for a program started by root on behalf of a user: fork, drop to the user's ids,
// exec. The program is looked up in PATH before the fork, so the child only calls system calls.
bool LaunchProgramAsUser(const std::vector<std::string>& argv, uid_t uid, gid_t gid) {
  if (argv.empty()) return false;
  std::string program = argv[0];
  // The lookup happens before fork so the child only has to drop its ids and exec.
  if (program.find('/') == std::string::npos) {
    program = FindProgramInPath(argv[0]);
    if (program.empty()) return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The group list and group id go before setuid, because after it the process could no longer
    // change them; the getuid check confirms the drop took effect.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() != uid) _exit(127);
    execve(program.c_str(), args.data(), environ);
    _exit(127);
  }
  // A detached reaper collects the child's status so no zombie remains; waitpid is repeated when a
  // signal interrupts it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

namespace {

// `xdg-open <path>` on the installed launcher; as the given user when root starts it for one.
bool LaunchOpener(const std::string& os, int64_t asUser, int64_t asGroup) {
  const std::vector<std::string> argv{"xdg-open", os};
  const ProgramLauncher launcher = programLauncher.load();
  // The ids are changed only with the real launcher, so a launcher installed by a test still
  // receives the plain argument vector.
  if (asUser >= 0 && launcher == &LaunchProgram) {
    // A negative group falls back to the user id as group id.
    return LaunchProgramAsUser(argv, static_cast<uid_t>(asUser), static_cast<gid_t>(asGroup < 0 ? asUser : asGroup));
  }
  return launcher(argv);
}

// A user id from sudo's or pkexec's environment: a decimal number, not 0 (root), not -1.
bool ParseUserId(const char* text, uint32_t& out) {
  // The first character must be a digit, because strtoull would also accept leading blanks and a
  // '-' sign.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Trailing text, 0 (root) and 0xFFFFFFFF, which is (uid_t)-1, are all refused.
  if (*end != '\0' || v == 0 || v >= 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool DesktopUserOfRoot(uint32_t& uid, uint32_t& gid) {
  if (geteuid() != 0) return false;
  if (!ParseUserId(getenv("SUDO_UID"), uid) && !ParseUserId(getenv("PKEXEC_UID"), uid)) return false;
  if (ParseUserId(getenv("SUDO_GID"), gid)) return true;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // Without SUDO_GID the group is the user's own from the password database, and the user id when
  // the lookup fails.
  gid = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found ? found->pw_gid : uid;
  return true;
}

bool OpenCreatedFile(std::u16string_view path, int64_t asUser, int64_t asGroup) {
  std::string os;
  struct stat st;
  // lstat does not follow links, so a symbolic link is not a regular file here and is refused.
  if (path.empty() || path[0] != u'/' || !ToOsPath(path, os) || lstat(os.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Trace(u"OpenCreatedFile refused a path that is not a file of ours");
    return false;
  }
  return LaunchOpener(os, asUser, asGroup);
}

bool OpenFolderInFileManager(std::u16string_view folder) {
  std::string os;
  struct stat st;
  // stat follows links, so a link to a folder is accepted, unlike OpenCreatedFile's lstat test.
  if (folder.empty() || folder[0] != u'/' || !ToOsPath(folder, os) || stat(os.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    Trace(u"OpenFolderInFileManager refused a path that is not an existing absolute folder");
    return false;
  }
  // "--" is not understood by xdg-open; a folder path always begins with '/', never with '-'.
  uint32_t uid = 0, gid = 0;
  if (DesktopUserOfRoot(uid, gid)) return LaunchOpener(os, uid, gid);
  return LaunchOpener(os, -1, -1);
}

void OpenFolderOrTell(std::u16string_view folder) {
  if (folder.empty() || OpenFolderInFileManager(folder)) return;
  std::u16string why;
  struct stat st {};
  std::string os;
  // errno still holds the failed stat's error, which is shown as the reason.
  if (!ToOsPath(folder, os) || stat(os.c_str(), &st) != 0) {
    char buffer[128];
    why = Utf8ToUtf16(strerror_r(errno, buffer, sizeof buffer));
  } else if (!S_ISDIR(st.st_mode)) {
    char buffer[128];
    why = Utf8ToUtf16(strerror_r(ENOTDIR, buffer, sizeof buffer));
  } else if (FindProgramInPath("xdg-open").empty()) {
    why = GetLangText(u"NoFolderOpener");
  } else {
    why = GetLangText(u"FolderOpenerNotStarted");
  }
  ShowMessage(FormatText(GetLangText(u"OpenFolderFailed"), {FormatArg(folder), FormatArg(why)}));
}

bool LaunchProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up in PATH; a nonzero result means nothing was started.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  // The opener may live as long as the browser it starts; reap it without holding the caller.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void SetProgramLauncher(ProgramLauncher launcher) {
  programLauncher = launcher ? launcher : &LaunchProgram;
}

std::string FindProgramInPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* pathList = getenv("PATH");
  // Without PATH the search uses "/usr/bin:/bin".
  const std::string dirs = pathList ? pathList : "/usr/bin:/bin";
  // The `<=` also visits the entry after the last ':', so for "/a:/b" both "/a" and "/b" are
  // tried.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    struct stat st {};
    // Empty and relative PATH entries are skipped; the candidate must be executable and a regular
    // file, so a folder of that name does not count.
    if (end > start && dirs[start] == '/' && access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      return candidate;
    start = end + 1;
  }
  return {};
}

bool CanRestartWithDiskRights() { return geteuid() != 0 && !FindProgramInPath("pkexec").empty(); }

// ---- Windows ----

bool CenterOnMainWindow(QWidget* window, int height, int width) {
  if (window == nullptr) return false;
  const WindowCenterer centerer = windowCenterer.Get();
  // The fallback NoWindowMoved moves nothing and returns false until the user interface installs a
  // centerer.
  return (centerer ? centerer : &NoWindowMoved)(window, height, width);
}

void SetWindowCenterer(WindowCenterer centerer) {
  windowCenterer.Set(centerer);
}

// ---- Installation settings ----

void SetInstallSettingReader(InstallSettingReader reader) {
  // A null reader restores NoSetting, so every setting reads as empty again.
  settingReader = reader ? reader : &NoSetting;
}

bool IsOwnBrand() {
  const std::u16string brand = InstallSetting(u"Brand");
  return brand == u"Tolvek" || brand == u"Orsanti" || brand == u"Brisvane";
}

bool IsCorvaneBrand() { return InstallSetting(u"Brand") == u"Corvane"; }
