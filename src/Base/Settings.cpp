#include "Base/Settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/IniFile.h"
#include "Base/Paths.h"
#include "Base/ReplaceFile.h"
#include "Base/StringHelpers.h"
#include "Base/TextConvert.h"

namespace {

// Settings files are a few lines; anything larger is not ours and is left alone.
constexpr size_t kMaxSettingsFileBytes = 64 * 1024;
constexpr size_t kServeCodeDigits = 9;

std::mutex g_settingsMutex;  // one read-modify-write of a settings file at a time
SettingsNameReader g_nameReader = nullptr;

std::u16string ReadSettingsName(std::u16string_view key) {
  SettingsNameReader reader;
  {
    std::lock_guard lock(g_settingsMutex);
    reader = g_nameReader;
  }
  return reader ? reader(key) : GetSoftCfg(key);
}

// Every '/'-separated part of the subkey must be a safe path part, so the subkey stays below the
// data folder.
bool IsSafeSubkey(std::u16string_view subkey) {
  if (subkey.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = subkey.find(u'/', start);
    std::u16string_view part = subkey.substr(start, slash == std::u16string_view::npos ? slash : slash - start);
    if (!IsSafeCfgPathPart(part) || part == u"." || part.find(u'\\') != std::u16string_view::npos) return false;
    if (slash == std::u16string_view::npos) return true;
    start = slash + 1;
  }
}

// The settings file of a subkey; empty when the subkey or the data folder is unusable.
std::string SettingsFilePath(std::u16string_view subkey, std::string& folder) {
  std::u16string data = GetDataFolder();
  if (data.empty() || !IsSafeSubkey(subkey)) return {};
  std::u16string folder16 = JoinPath(data, subkey);
  folder = Utf16NameToUtf8(folder16);
  return Utf16NameToUtf8(JoinPath(folder16, kSettingsFileName));
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file's bytes; an absent file reads as empty. False when it cannot be read or is too large.
bool ReadSmallFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > kMaxSettingsFileBytes) {
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

std::u16string Trimmed(std::u16string_view text) {
  std::u16string copy(text);
  TrimBlanks(copy);
  return copy;
}

bool SameNameNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareNoCase(a.data(), b.data(), a.size()) == 0;
}

// The file's text with the value set: the first "name=" line of the section is replaced, or the
// line is added at the end of the section (the section is added when missing). Other lines are
// kept as they are; lines end with LF afterwards.
std::string WithValue(const std::string& text, std::u16string_view section, std::u16string_view name,
                      std::u16string_view value) {
  std::vector<std::u16string> lines;
  const std::u16string text16 = Utf8ToUtf16(text);
  for (size_t start = 0; start < text16.size();) {
    size_t end = text16.find(u'\n', start);
    if (end == std::u16string::npos) end = text16.size();
    std::u16string line = text16.substr(start, end - start);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  const std::u16string entry = std::u16string(name) + u"=" + std::u16string(value);
  bool inSection = false;
  size_t sectionEnd = std::u16string::npos;  // index after the section's last line
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    const std::u16string trimmed = Trimmed(lines[i]);
    if (!trimmed.empty() && trimmed.front() == u'[') {
      size_t close = trimmed.find(u']');
      inSection = close != std::u16string::npos && SameNameNoCase(Trimmed(trimmed.substr(1, close - 1)), section);
      if (inSection) sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    sectionEnd = i + 1;
    if (trimmed.empty() || trimmed.front() == u';') continue;
    size_t equals = trimmed.find(u'=');
    if (equals != std::u16string::npos && SameNameNoCase(Trimmed(trimmed.substr(0, equals)), name)) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (sectionEnd == std::u16string::npos) {
      std::u16string header(1, u'[');
      header.append(section).push_back(u']');
      lines.push_back(std::move(header));
      lines.push_back(entry);
    } else {
      // Blank lines that close the section stay after the new line.
      while (sectionEnd > 0 && Trimmed(lines[sectionEnd - 1]).empty()) --sectionEnd;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
    }
  }
  std::string out;
  for (const std::u16string& line : lines) out += Utf16ToUtf8(line) + "\n";
  return out;
}

bool OwnSubkey(std::u16string& subkey) {
  std::u16string company = ReadSettingsName(u"Company");
  std::u16string localName = ReadSettingsName(u"LocalName");
  if (!IsSafeCfgPathPart(company) || !IsSafeCfgPathPart(localName)) return false;
  subkey = company + u"/" + localName;
  return IsSafeSubkey(subkey);
}

bool IsAsciiAlnum(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

}  // namespace

void SetSettingsNameReader(SettingsNameReader reader) {
  std::lock_guard lock(g_settingsMutex);
  g_nameReader = reader;
}

std::u16string GetSettingsFolder() {
  std::u16string subkey;
  std::u16string data = GetDataFolder();
  if (data.empty() || !OwnSubkey(subkey)) return {};
  return JoinPath(data, subkey) + u"/";
}

bool EnsureSettingsFolder() {
  std::u16string folder = GetSettingsFolder();
  if (folder.empty() || !EnsureDataFolder()) return false;
  std::u16string company = ReadSettingsName(u"Company");
  std::string companyFolder = Utf16NameToUtf8(JoinPath(GetDataFolder(), company));
  std::string settingsFolder = Utf16NameToUtf8(folder);
  settingsFolder.pop_back();
  if (mkdir(companyFolder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (mkdir(settingsFolder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsFolder(settingsFolder);
}

bool RegReadHklm(std::u16string_view subkey, std::u16string_view name, std::u16string& value) {
  std::string folder;
  std::string path = SettingsFilePath(subkey, folder);
  if (path.empty() || name.empty()) return false;
  std::string bytes;
  {
    std::lock_guard lock(g_settingsMutex);
    if (!ReadSmallFile(path, bytes) || bytes.empty()) return false;
  }
  std::u16string found = ReadIniValueFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                               kSettingsSection, name);
  if (found.empty()) return false;
  if (found.size() > kSettingValueMaxUnits) found.resize(kSettingValueMaxUnits);
  value = std::move(found);
  return true;
}

bool RegWriteHklm(std::u16string_view subkey, std::u16string_view name, std::u16string_view value) {
  std::string folder;
  std::string path = SettingsFilePath(subkey, folder);
  if (path.empty() || name.empty()) return false;
  if (value.find_first_of(u"\r\n") != std::u16string_view::npos || value.find(u'\0') != std::u16string_view::npos) {
    return false;
  }
  std::lock_guard lock(g_settingsMutex);
  if (!IsFolder(folder)) return false;  // the key is opened, never created
  std::string bytes;
  if (!ReadSmallFile(path, bytes)) return false;
  // A UTF-16 file was written by someone else; rewriting it as UTF-8 lines would damage it.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return false;
  }
  std::string text = WithValue(bytes, kSettingsSection, name, value);
  return ReplaceWholeFile(folder, path, text.data(), static_cast<uint32_t>(text.size()));
}

bool RegReadValue(std::u16string_view name, std::u16string& value) {
  std::u16string subkey;
  if (!OwnSubkey(subkey)) return false;
  std::u16string read;
  if (!RegReadHklm(subkey, name, read) || read.empty()) return false;
  value = std::move(read);
  return true;
}

bool RegWriteValue(std::u16string_view text, std::u16string_view name) {
  std::u16string subkey;
  if (!OwnSubkey(subkey)) return false;
  return RegWriteHklm(subkey, name, text);
}

uint32_t IncrementRunCount() {
  std::u16string value;
  // A first character below '1' would give a count of 0 or a wrapped one: count it as absent.
  if (!RegReadValue(u"RunNum", value) || value[0] < u'1') {
    RegWriteValue(u"1", u"RunNum");
    return 1;
  }
  const char16_t c = value[0];
  if (c >= u'~') return u'~' - 47;
  value[0] = static_cast<char16_t>(c + 1);
  RegWriteValue(value, u"RunNum");
  return static_cast<uint32_t>(c) - 47;
}

bool IsJoinImproveSoft() {
  std::u16string value;
  return RegReadValue(u"JoinImproveSoft", value) && value == u"1";
}

std::u16string GetDetailValue() {
  std::u16string value;
  if (!RegReadValue(u"Detail", value)) return u"0";
  for (char16_t c : value) {
    if (!IsAsciiAlnum(c)) return u"0";
  }
  return value;
}

std::u16string GetServeCode() {
  std::u16string value;
  if (RegReadValue(u"ServeCode", value) && value.size() == kServeCodeDigits) {
    bool digits = true;
    for (char16_t c : value) digits = digits && c >= u'0' && c <= u'9';
    if (digits) return value;
  }
  std::u16string made = MakeServeCode();
  if (!made.empty()) RegWriteValue(made, u"ServeCode");
  return made;
}

std::u16string MakeServeCode() {
  std::u16string code;
  unsigned char pool[32];
  while (code.size() < kServeCodeDigits) {
    ssize_t n = getrandom(pool, sizeof pool, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    for (ssize_t i = 0; i < n && code.size() < kServeCodeDigits; ++i) {
      // 250 is the largest multiple of 10 a byte holds: dropping 250-255 keeps the digits uniform.
      if (pool[i] < 250) code.push_back(static_cast<char16_t>(u'0' + pool[i] % 10));
    }
  }
  return code;
}
