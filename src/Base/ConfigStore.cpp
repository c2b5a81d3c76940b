/*
 * Holds the installation settings (BaseCfg) and the edition configuration (SoftCfg) in two
 * key/value tables behind one reader/writer lock, and fills them at start-up. InitSoftCfg sets the
 * order: ReadBaseCfg reads the required and optional settings from the INI file, then
 * LoadCheckedPackage reads the package once, checks its size and digest, unscrambles it in place
 * and passes the plain bytes to LoadVerCfg, the language table and the skin pictures. LoadVerCfg
 * names its member by the setting "Brand" and GetSoftCfg picks values by "Version", so the
 * settings must be read before the package. A second mutex guards the test seams, and the flags
 * and the deleted-name character are atomics read without either lock.
 */
#include "Base/ConfigStore.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "Base/CheckedHeap.h"
#include "Base/IniFile.h"
#include "Base/LanguageTable.h"
#include "Base/Md5.h"
#include "Base/Paths.h"
#include "Base/Settings.h"
#include "Base/SkinPictures.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Base/ZipMemory.h"
#include "Generated/PackageCheck.h"

// Edition switches; InitSoftCfg only ever stores 1 into them and ResetConfigStore stores 0, so
// they can be read from any thread without g_cfgMutex.
std::atomic<uint32_t> MovFragRecoveryEnabled{0};
std::atomic<uint32_t> MtsFragRecoveryEnabled{0};
std::atomic<uint32_t> VideoSampleSizeEnabled{0};
std::atomic<uint32_t> VideoSample01Enabled{0};
std::atomic<uint32_t> VideoSample02Enabled{0};
std::atomic<uint32_t> VideoSample20Enabled{0};
std::atomic<uint32_t> ConfigLoaded{0};

namespace {

// Restored by ResetConfigStore; replaced at start-up only when "DelFileTag" reads non-empty.
constexpr char16_t kDefaultDeletedNameChar = u'!';

// One lock for the configuration tables. BaseCfg is written only at start-up, but SoftCfg may be
// changed by the online notice on the start-up worker while every other thread reads it.
std::shared_mutex g_cfgMutex;
KeyValueTable g_baseCfg;  // BaseCfg
KeyValueTable g_softCfg;  // SoftCfg
// Set once the three required settings are stored; until then GetProductCaption builds its caption
// but does not cache it.
bool g_baseCfgRead = false;
std::u16string g_productCaption;
bool g_productCaptionMade = false;
// A one-unit code (this default included) is replaced by the setting "Detail" inside
// GetProductCaption; guarded by g_cfgMutex like the tables.
std::u16string g_channelCode = u"0";
std::atomic<char16_t> g_deletedNameChar{kDefaultDeletedNameChar};

// Guards only the seams below (folder, retry delay, check values), so reading them never waits on
// the configuration lock.
std::mutex g_seamMutex;
std::u16string g_configFolder;
std::chrono::milliseconds g_retryDelay{1000};
// Starts as the values of the built package; tests may swap them with SetPackageCheckValues.
PackageCheckValues g_checkValues{kPackageSize, kPackageDigest, kPackageScramble};

// A checked-heap block released on every way out.
struct HeapBlock {
  void* data = nullptr;
  uint32_t size = 0;
  HeapBlock() = default;
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  ~HeapBlock() { Reset(); }
  // Also called by the load failure path so a failed load hands back no half-checked bytes; safe
  // to call twice because data is nulled.
  void Reset() {
    if (data != nullptr) FreeMem(data);
    data = nullptr;
    size = 0;
  }
};

// Folds only A-Z; every other unit, non-ASCII included, is copied as is, e.g. u"Version:" becomes
// u"version:".
std::u16string LowerAscii(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return out;
}

std::u16string UpperAscii(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

// Adds the colon only when missing: "Brand" becomes "Brand:", "Brand:" stays; an empty key becomes
// ":".
std::u16string WithColon(std::u16string_view key) {
  std::u16string out(key);
  if (out.empty() || out.back() != u':') out.push_back(u':');
  return out;
}

// Callers hold g_cfgMutex (shared or exclusive).
std::u16string BaseCfgLocked(std::u16string_view name) {
  // An empty name returns the empty text without touching the table.
  if (name.empty()) return {};
  std::u16string value;
  // The lookup key is colon-terminated and lower-cased, e.g. "Version" is looked up as "version:";
  // a missing key leaves value empty.
  GetPairValue(g_baseCfg, LowerAscii(WithColon(name)), value);
  return value;
}

// Takes the exclusive lock itself, so callers must not hold g_cfgMutex.
void StoreBaseCfg(std::u16string_view name, std::u16string_view value) {
  std::unique_lock lock(g_cfgMutex);
  SetPairValue(g_baseCfg, WithColon(name), value);
}

// The known keys of the edition configuration, without their ':'.
constexpr std::u16string_view kKnownCfgKeys[] = {
    u"QQ", u"Web", u"ProDown", u"ProName", u"WebParam", u"Company", u"SoftCreater",
    u"SingleRunStr", u"SaveDir", u"Splash", u"ParseFileSys", u"ShowProInfo", u"ShowAllFile",
    u"ClassifyFile", u"SetParam", u"MustScanEnd", u"VideoSampleSize", u"VideoSample01",
    u"VideoSample02", u"VideoSample20", u"MtsFragRecovery", u"MovFragRecovery", u"Advert",
    u"ShowUsbDev", u"NormalName", u"Key", u"LocalName", u"ShowDev", u"NewMenu", u"Android",
    u"Iphone", u"VideoHelp", u"HelpSoft", u"HelpParam", u"HelpDeep", u"HelpDelete", u"HelpFormat",
    u"HelpUsbDev", u"HelpRecycle", u"HelpPartLost", u"HelpFileSel", u"NeedUpdate", u"MustUpdate",
    u"Link1", u"Link2", u"Link3", u"Link4", u"Link5", u"ShowSaveSet", u"ShowServeQQ",
    u"ServerMail", u"SupporterQQ", u"SupporterTelePhone", u"SupporterMobilePhone", u"SoftDown",
    u"cmf", u"tmp", u"ShowLoadImage", u"SureQuit",
};

// Binds an edition key to its switch; the same table drives setting in InitSoftCfg and clearing in
// ResetConfigStore.
struct EditionFlag {
  std::u16string_view key;
  std::atomic<uint32_t>* flag;
};

const EditionFlag kEditionFlags[] = {
    {u"MovFragRecovery", &MovFragRecoveryEnabled}, {u"MtsFragRecovery", &MtsFragRecoveryEnabled},
    {u"VideoSampleSize", &VideoSampleSizeEnabled}, {u"VideoSample01", &VideoSample01Enabled},
    {u"VideoSample02", &VideoSample02Enabled},     {u"VideoSample20", &VideoSample20Enabled},
};

// Follows the config-folder seam, so tests can point it at their own package.
std::u16string PackagePath() { return JoinPath(GetConfigFolder(), u"Recovery.dat"); }

// Reads and checks the package and loads the edition configuration and the language table; the
// plain bytes stay in `plain` for the skin pictures, so the package is read and checked once.
bool LoadCheckedPackage(std::u16string& errorText, HeapBlock& plain) {
  // Every failure reports its fixed text and frees the buffer before returning false.
  auto fail = [&](ConfigError error) {
    errorText = std::u16string(ConfigErrorText(error));
    plain.Reset();
    return false;
  };
  // An empty file counts as unreadable, which also keeps the checks below from running on a
  // zero-size buffer.
  if (!ReadWholeFile(PackagePath(), plain.size, plain.data) || plain.size == 0)
    return fail(ConfigError::kSoftCfgFile1);

  std::u16string digest;
  if (!Md5OfBuffer(plain.data, plain.size, digest)) return fail(ConfigError::kSoftCfgFile2);
  const PackageCheckValues check = GetPackageCheckValues();
  // Both must match: the digest string is compared exactly and the size to the byte; the check
  // runs on the stored, still scrambled bytes.
  if (digest != check.digest || plain.size != check.size) return fail(ConfigError::kSoftCfgFile3);

  // Unscrambling happens in place only after the check passes, so the check always sees the bytes
  // as stored.
  UnscramblePackage(plain.data, plain.size, check.scramble);
  // LoadVerCfg reads "Brand" from BaseCfg, so ReadBaseCfg must have succeeded first.
  if (!LoadVerCfg(plain.data, plain.size)) return fail(ConfigError::kSoftCfgFile4);
  if (!LoadLanguageTable(plain.data, plain.size)) return fail(ConfigError::kSoftCfgFile5);
  return true;
}

}  // namespace

std::u16string_view ConfigErrorText(ConfigError error) {
  switch (error) {
    case ConfigError::kNone: return u"";
    case ConfigError::kReadBaseCfg1: return u"ReadBaseCfg err 1";
    case ConfigError::kReadBaseCfg2: return u"ReadBaseCfg err 2";
    case ConfigError::kReadBaseCfg3: return u"ReadBaseCfg err 3";
    case ConfigError::kSoftCfgFile1: return u"GetSoftCfgFromFile err 1";
    case ConfigError::kSoftCfgFile2: return u"GetSoftCfgFromFile err 2";
    case ConfigError::kSoftCfgFile3: return u"GetSoftCfgFromFile err 3";
    case ConfigError::kSoftCfgFile4: return u"GetSoftCfgFromFile err 4";
    case ConfigError::kSoftCfgFile5: return u"GetSoftCfgFromFile err 5";
    case ConfigError::kInitSoftCfg1: return u"InitSoftCfg err 1";
  }
  // Reached only for a value outside the enumerators.
  return u"";
}

bool InitSoftCfg(std::u16string& errorText) {
  // The brand predicates and the web-page opener read "Brand" and "language" from here, and the
  // settings file's folder is named by the edition values "Company" and "LocalName".
  SetInstallSettingReader(GetBaseCfg);
  SetSettingsNameReader(GetSoftCfg);

  // The settings come first: the package member and every edition lookup depend on "Brand" and
  // "Version".
  if (!ReadBaseCfg(errorText)) return false;
  HeapBlock plain;
  if (!LoadCheckedPackage(errorText, plain)) return false;
  // Set before the "Key" test so that GetSoftCfg can answer; if "Key" is missing the function
  // returns false with errorText untouched, the flags unset and no skin pictures, yet ConfigLoaded
  // stays 1.
  ConfigLoaded.store(1);
  if (GetSoftCfg(u"Key").empty()) return false;
  // A flag is set only for the exact text "1"; any other value leaves it at its current value.
  for (const auto& edition : kEditionFlags)
    if (GetSoftCfg(edition.key) == u"1") edition.flag->store(1);
  // Uses the same plain bytes as the checks; the HeapBlock frees them when the function returns.
  LoadSkinPictures(plain.data, plain.size);
  return true;
}

// Every call reopens "Base.dat"; nothing is cached between settings.
bool ReadBaseSetting(std::u16string_view name, std::u16string& value) {
  const std::u16string path = JoinPath(GetConfigFolder(), u"Base.dat");
  std::u16string read = ReadIniValue(path, u"Setting", name);
  if (read.empty()) {
    // Copied under the seam lock and slept outside it, so a long pause blocks no other seam user.
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(g_seamMutex);
      delay = g_retryDelay;
    }
    std::this_thread::sleep_for(delay);
    read = ReadIniValue(path, u"Setting", name);
    if (read.empty()) return false;
  }
  // value is written only on success; on false it keeps what the caller passed in.
  value = std::move(read);
  return true;
}

bool ReadBaseCfg(std::u16string& errorText) {
  struct Required {
    std::u16string_view name;
    ConfigError error;
  };
  static constexpr Required kRequired[] = {
      {u"Brand", ConfigError::kReadBaseCfg1},
      {u"Version", ConfigError::kReadBaseCfg2},
      {u"language", ConfigError::kReadBaseCfg3},
  };
  static constexpr std::u16string_view kOptional[] = {
      u"Owner", u"Detail", u"NoPickFile", u"NoNtfsMateFile", u"NoFixRecycle", u"NoParseLsn",
  };
  std::u16string value;
  // Required settings stop at the first one missing, with its own error; those read before it stay
  // stored in BaseCfg.
  for (const auto& setting : kRequired) {
    if (!ReadBaseSetting(setting.name, value)) {
      errorText = std::u16string(ConfigErrorText(setting.error));
      return false;
    }
    StoreBaseCfg(setting.name, value);
  }
  {
    // Marked before the optional settings, so a caption built from here on is cached even if
    // "Owner" or "Detail" is still missing.
    std::unique_lock lock(g_cfgMutex);
    g_baseCfgRead = true;
  }
  // A missing optional setting is skipped silently, but each one costs a second read after the
  // retry delay.
  for (const auto name : kOptional)
    if (ReadBaseSetting(name, value)) StoreBaseCfg(name, value);
  // Only the first UTF-16 unit of "DelFileTag" is used, e.g. "#x" gives '#'.
  if (ReadBaseSetting(u"DelFileTag", value) && !value.empty()) SetDeletedNameChar(value.front());
  return true;
}

// Loads the edition configuration and language table but not the skin pictures; the plain bytes
// are freed on return.
bool GetSoftCfgFromFile(std::u16string& errorText) {
  HeapBlock plain;
  return LoadCheckedPackage(errorText, plain);
}

bool ReadPackageTextLines(const void* zip, uint32_t zipSize, std::u16string_view member,
                          LineVector& lines) {
  // Cleared first, so a failed extraction leaves the caller with no stale lines.
  lines.clear();
  HeapBlock block;
  if (!ExtractZipEntryToMemory(zip, zipSize, member, block.data, block.size)) return false;
  // The member is UTF-16LE; decode it by bytes so the host's byte order does not matter.
  const auto* bytes = static_cast<const unsigned char*>(block.data);
  // Two bytes make one unit and an odd trailing byte is dropped: a 7-byte member gives 3 units.
  std::u16string text(block.size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return SplitTextLines(text.data(), static_cast<uint32_t>(text.size()), lines);
}

bool LoadVerCfg(const void* zip, uint32_t zipSize) {
  LineVector lines;
  // The member path is the brand followed by "/VerCfg.txt", e.g. brand "X" reads "X/VerCfg.txt".
  if (!ReadPackageTextLines(zip, zipSize, GetBaseCfg(u"Brand") + u"/VerCfg.txt", lines))
    return false;
  std::vector<std::u16string> keys;
  BuildKnownCfgKeys(keys);
  const std::u16string version = GetBaseCfg(u"Version");
  // Each line is tried against the keys in table order and the first key that matches ends the
  // search for that line; lines that match no key are ignored and do not make the load fail.
  for (const auto& line : lines) {
    for (const auto& key : keys)
      if (MatchCfgLine(line, version, key)) break;
  }
  return true;
}

void BuildKnownCfgKeys(std::vector<std::u16string>& keys) {
  keys.clear();
  // Each key gets its trailing ':' so a prefix like "Web:" cannot match a line of "WebParam:".
  for (const auto key : kKnownCfgKeys) keys.push_back(std::u16string(key) + u":");
}

// Both prefixes are tried on the same line; the table key stored is the prefix itself, e.g.
// version "Pro" and key "QQ:" store under "Pro-QQ:" and "Default-QQ:".
bool MatchCfgLine(std::u16string_view line, std::u16string_view version, std::u16string_view key) {
  bool matched = false;
  std::u16string value;
  const std::u16string defaultKey = u"Default-" + std::u16string(key);
  if (TakeValueAfterPrefix(line, defaultKey, value)) {
    // The exclusive lock is taken per store, since the online notice may call this while other
    // threads read.
    std::unique_lock lock(g_cfgMutex);
    SetPairValue(g_softCfg, defaultKey, value);
    matched = true;
  }
  const std::u16string editionKey = std::u16string(version) + u"-" + std::u16string(key);
  if (TakeValueAfterPrefix(line, editionKey, value)) {
    std::unique_lock lock(g_cfgMutex);
    SetPairValue(g_softCfg, editionKey, value);
    matched = true;
  }
  return matched;
}

// Shared lock: many readers at once, blocked only while a store holds the exclusive lock.
std::u16string GetBaseCfg(std::u16string_view name) {
  std::shared_lock lock(g_cfgMutex);
  return BaseCfgLocked(name);
}

bool IsDiskCloneEdition() { return GetBaseCfg(u"Version") == u"DiskClone"; }

// Edition values are read under the same shared lock as "Version", so a lookup never mixes two
// versions.
std::u16string GetSoftCfg(std::u16string_view key) {
  if (ConfigLoaded.load() == 0 || key.empty()) return {};
  // E.g. "Key" becomes "key:", tried as "<Version>-key:" and then "Default-key:".
  const std::u16string wanted = LowerAscii(WithColon(key));
  std::u16string version;
  {
    std::shared_lock lock(g_cfgMutex);
    version = BaseCfgLocked(u"Version");
    std::u16string value;
    if (GetPairValue(g_softCfg, version + u"-" + wanted, value)) return value;
    if (GetPairValue(g_softCfg, u"Default-" + wanted, value)) return value;
  }
  // Traced outside the lock; a missing value is traced on every lookup.
  Trace(u"****** Get soft cfg failed: " + version + u" " + wanted);
  return {};
}

int GetSoftCfgKeyNumber() {
  const std::string text = Utf16ToUtf8(GetSoftCfg(u"Key"));
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // atoi leaves overflow undefined; the number is held at the ends of int instead.
  int64_t number = 0;
  // Stops at the first non-digit, so "12ab" gives 12 and "" or "ab" gives 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
    // Holding the magnitude at 2147483648 keeps the int64 from overflowing and still lets
    // "-2147483648" give INT32_MIN.
    if (number > int64_t{INT32_MAX} + 1) number = int64_t{INT32_MAX} + 1;
  }
  if (negative) number = -number;
  // Only positive values can exceed the range here: "99999999999" gives 2147483647.
  if (number > INT32_MAX) number = INT32_MAX;
  return static_cast<int>(number);
}

std::u16string GetProductCaption() {
  // Exclusive, because the call may write the cached caption and the channel code.
  std::unique_lock lock(g_cfgMutex);
  if (g_productCaptionMade) return g_productCaption;
  const std::u16string owner = BaseCfgLocked(u"Owner");
  // The replacement persists in g_channelCode even when the caption is not cached; a longer
  // "Detail" keeps the code from being replaced again.
  if (g_channelCode.size() == 1) {
    const std::u16string detail = BaseCfgLocked(u"Detail");
    // Only a "Detail" of one to four units is taken; an empty or longer one leaves the code as it
    // was.
    if (!detail.empty() && detail.size() <= 4) g_channelCode = detail;
  }
  // E.g. owner "ab", version "Pro" and code "0" give "AB-PRO-0"; a missing owner gives "-PRO-0".
  std::u16string caption =
      UpperAscii(owner + u"-" + BaseCfgLocked(u"Version") + u"-" + g_channelCode);
  // Before the settings are read the tag is not final, so it is not kept.
  if (g_baseCfgRead) {
    g_productCaption = caption;
    g_productCaptionMade = true;
  }
  return caption;
}

bool IsSafeCfgPathPart(std::u16string_view value) {
  // E.g. "a..b" is refused for its "..", and "a/b" for its '/'.
  if (value.empty() || value.find(u'/') != std::u16string_view::npos ||
      value.find(u"..") != std::u16string_view::npos)
    return false;
  // Rejects the C0 control units and DEL; every other unit, non-ASCII included, passes.
  for (char16_t c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::u16string GetSoftCfgPathPart(std::u16string_view key) {
  std::u16string value = GetSoftCfg(key);
  // An empty value passes through as empty (GetSoftCfg has traced it); only a refused non-empty
  // value is traced, by its key, not its value.
  if (value.empty() || IsSafeCfgPathPart(value)) return value;
  Trace(u"Edition value refused as a path part: " + std::u16string(key));
  return {};
}

// Atomic, so the file-name code can read it without g_cfgMutex.
char16_t GetDeletedNameChar() { return g_deletedNameChar.load(); }
void SetDeletedNameChar(char16_t c) { g_deletedNameChar.store(c); }

void SetAppChannelCode(std::u16string_view code) {
  std::unique_lock lock(g_cfgMutex);
  g_channelCode = std::u16string(code);
  // Dropping the cache makes the next GetProductCaption rebuild the caption with the new code.
  g_productCaption.clear();
  g_productCaptionMade = false;
}

// Returned by value under the seam lock, so the caller's copy cannot change during a check.
PackageCheckValues GetPackageCheckValues() {
  std::lock_guard lock(g_seamMutex);
  return g_checkValues;
}

void SetPackageCheckValues(const PackageCheckValues& values) {
  std::lock_guard lock(g_seamMutex);
  g_checkValues = values;
}

void RestoreBuiltInPackageCheckValues() {
  SetPackageCheckValues(PackageCheckValues{kPackageSize, kPackageDigest, kPackageScramble});
}

// E.g. scramble 0x1234 XORs even-index bytes with 0x34 and odd-index bytes with 0x12; applying it
// twice restores the bytes, and a trailing odd byte is left unchanged.
void UnscramblePackage(void* bytes, uint32_t size, uint16_t scramble) {
  auto* p = static_cast<unsigned char*>(bytes);
  const auto low = static_cast<unsigned char>(scramble & 0xFF);
  const auto high = static_cast<unsigned char>(scramble >> 8);
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    p[i] ^= low;
    p[i + 1] ^= high;
  }
}

void SetConfigFolder(std::u16string_view folder) {
  std::lock_guard lock(g_seamMutex);
  g_configFolder = std::u16string(folder);
}

// An empty seam folder falls back to the program folder, which is looked up outside the seam lock.
std::u16string GetConfigFolder() {
  {
    std::lock_guard lock(g_seamMutex);
    if (!g_configFolder.empty()) return g_configFolder;
  }
  return GetAppFolder();
}

void SetBaseSettingRetryDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(g_seamMutex);
  g_retryDelay = delay;
}

// Resets the loaded state only; the seams (folder, retry delay, check values) keep whatever a test
// set.
void ResetConfigStore() {
  {
    std::unique_lock lock(g_cfgMutex);
    g_baseCfg.clear();
    g_softCfg.clear();
    g_baseCfgRead = false;
    g_productCaption.clear();
    g_productCaptionMade = false;
    g_channelCode = std::u16string(u"0");
  }
  // The atomics are reset after the lock is released; they need no lock of their own.
  g_deletedNameChar.store(kDefaultDeletedNameChar);
  ConfigLoaded.store(0);
  for (const auto& edition : kEditionFlags) edition.flag->store(0);
  ClearLanguageTable();
  ClearSkinPictures();
}

// Goes through the same colon-adding store as the start-up reader.
void SetBaseCfgValue(std::u16string_view name, std::u16string_view value) {
  StoreBaseCfg(name, value);
}

void SetConfigLoaded(bool loaded) { ConfigLoaded.store(loaded ? 1 : 0); }
