// The configuration store: the installation settings and the edition configuration.
//
// Two sources shape the program, both read once at start-up by InitSoftCfg:
// - the installation settings, the INI file "Base.dat" (section "Setting") in the program folder,
//   kept in BaseCfg and read with GetBaseCfg;
// - the configuration package "Recovery.dat" in the program folder: a zip archive stored scrambled
//   and checked by its size and MD5 digest, holding the edition configuration "<Brand>/VerCfg.txt",
//   the language files and the skin pictures. The edition configuration is kept in SoftCfg and
//   read with GetSoftCfg.
//
// Switches are the text "1"; no lookup has a default of its own: a missing value is the empty text
// and each reader decides what that means. Keys are kept lower-cased with a trailing ':' and looked
// up without regard to ASCII case.
//
// The scramble and the digest only detect a damaged or mismatched package. They are integrity
// checks, not security: anyone can read the scramble value from the program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Base/TextLines.h"

// ---- Failure texts ----

enum class ConfigError {
  kNone,
  kReadBaseCfg1,  // no "Brand"
  kReadBaseCfg2,  // no "Version"
  kReadBaseCfg3,  // no "language"
  kSoftCfgFile1,  // the package cannot be read or is empty
  kSoftCfgFile2,  // no digest of the package
  kSoftCfgFile3,  // wrong size or digest
  kSoftCfgFile4,  // no edition configuration of the brand, or it has no line
  kSoftCfgFile5,  // no usable language file
  kInitSoftCfg1,  // the skin pictures could not be read (not reached: the package is read once)
};

// The exact text that the start-up failure report carries ("ReadBaseCfg err 1", ...; empty for
// kNone).
std::u16string_view ConfigErrorText(ConfigError error);

// ---- Edition flags ----

// 0 at start; set to 1 by InitSoftCfg when the edition value of the same name is "1".
extern std::atomic<uint32_t> MovFragRecoveryEnabled;   // "MovFragRecovery"
extern std::atomic<uint32_t> MtsFragRecoveryEnabled;   // "MtsFragRecovery"
extern std::atomic<uint32_t> VideoSampleSizeEnabled;   // "VideoSampleSize"
extern std::atomic<uint32_t> VideoSample01Enabled;     // "VideoSample01"
extern std::atomic<uint32_t> VideoSample02Enabled;     // "VideoSample02"
extern std::atomic<uint32_t> VideoSample20Enabled;     // "VideoSample20"
// 1 once the installation settings and the package have been read; GetSoftCfg answers the empty
// text before that.
extern std::atomic<uint32_t> ConfigLoaded;

// ---- Loading ----

// Loads all configuration: the installation settings, the package (edition configuration,
// language table) and the skin pictures. On failure `errorText` holds one of ConfigErrorText's
// values; it stays empty when only the edition's "Key" is missing.
bool InitSoftCfg(std::u16string& errorText);

// One installation setting from "Base.dat"; when it reads empty, one more try after the retry
// delay (1000 ms). False when it stays empty.
bool ReadBaseSetting(std::u16string_view name, std::u16string& value);

// Fills BaseCfg with the settings "Brand", "Version", "language" (required, in this order), then
// "Owner", "Detail", "NoPickFile", "NoNtfsMateFile", "NoFixRecycle", "NoParseLsn", and takes the
// deleted-name character from "DelFileTag".
bool ReadBaseCfg(std::u16string& errorText);

// Reads "Recovery.dat", checks its size and digest, unscrambles it and loads the edition
// configuration and the language table from it.
bool GetSoftCfgFromFile(std::u16string& errorText);

// Fills SoftCfg from "<Brand>/VerCfg.txt" of the plain package. False when the member is missing
// or has no line.
bool LoadVerCfg(const void* zip, uint32_t zipSize);

// Every known edition key with its ':' ("QQ:", "Web:", ...).
void BuildKnownCfgKeys(std::vector<std::u16string>& keys);

// Stores the value of a "Default-<key>" line or a "<version>-<key>" line (prefixes compared with
// case) into SoftCfg. False when the line has neither prefix. Also used by the online notice.
bool MatchCfgLine(std::u16string_view line, std::u16string_view version, std::u16string_view key);

// The lines of a UTF-16LE text member of the plain package (byte-order character first, CR LF
// lines, comments dropped). False when the member is missing, empty or has no line.
bool ReadPackageTextLines(const void* zip, uint32_t zipSize, std::u16string_view member,
                          LineVector& lines);

// ---- Lookups ----

// An installation setting ("Brand", "version:", ...), or the empty text.
std::u16string GetBaseCfg(std::u16string_view name);
// An edition value: the edition's own line wins over the "Default-" line. The empty text before
// the configuration is loaded, for an empty key, and for a missing value (which is traced).
std::u16string GetSoftCfg(std::u16string_view key);
// The "Key" value read as a decimal number by the C runtime's atoi rules (0 when not a number).
int GetSoftCfgKeyNumber();
// The installation tag OWNER-VERSION-CHANNEL in upper case. Computed once (after the installation
// settings were read) and kept until the channel code is set again.
std::u16string GetProductCaption();
// Whether this installation is the disk-clone edition (installation setting "Version" = "DiskClone").
bool IsDiskCloneEdition();

// Edition values that become parts of file paths ("Company", "LocalName", "SaveDir",
// "SingleRunStr") must pass this: not empty, no '/', no "..", no control character.
bool IsSafeCfgPathPart(std::u16string_view value);
// The edition value when it is a safe path part, else the empty text (traced).
std::u16string GetSoftCfgPathPart(std::u16string_view key);

// ---- Facts of the application object that the configuration sets ----

// The character that replaces the deleted-entry byte 0xE5 of FAT short names; '!' unless
// "DelFileTag" names another.
char16_t GetDeletedNameChar();
void SetDeletedNameChar(char16_t c);
// The channel code of the installation tag: the registry value "Detail" as the start-up stores it
// ("0" until then); GetProductCaption may replace a one-character code by the setting "Detail".
void SetAppChannelCode(std::u16string_view code);

// ---- The package's check values ----

struct PackageCheckValues {
  uint32_t size = 0;       // exact stored size in bytes, even
  std::u16string digest;   // upper-case MD5 of the stored bytes
  uint16_t scramble = 0;   // XOR value of every little-endian 16-bit word
};

// The values the build wrote for the package it made, unless a test replaced them.
PackageCheckValues GetPackageCheckValues();
void SetPackageCheckValues(const PackageCheckValues& values);
void RestoreBuiltInPackageCheckValues();

// XORs each of the size / 2 little-endian 16-bit words with the scramble value (its own inverse).
void UnscramblePackage(void* bytes, uint32_t size, uint16_t scramble);

// ---- Seams for tests ----

// The folder that holds "Base.dat" and "Recovery.dat"; empty (the default) means the program
// folder.
void SetConfigFolder(std::u16string_view folder);
std::u16string GetConfigFolder();
// The pause before ReadBaseSetting's second try (1000 ms unless changed).
void SetBaseSettingRetryDelay(std::chrono::milliseconds delay);
// Empties BaseCfg, SoftCfg, the language table and the skin pictures, clears every flag and
// restores the deleted-name character, the channel code and the cached caption.
void ResetConfigStore();
// Sets one installation setting directly (tests of modules that read a switch).
void SetBaseCfgValue(std::u16string_view name, std::u16string_view value);
// Marks the configuration loaded (tests that fill SoftCfg with MatchCfgLine).
void SetConfigLoaded(bool loaded);
