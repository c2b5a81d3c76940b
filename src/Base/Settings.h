// The program's own values kept between runs: the run counter, the improvement-programme consent,
// the service number shown to the user and the channel code.
//
// They live in an INI-style settings file, "<data folder><Company>/<LocalName>/Settings.ini",
// section "[Settings]", one "Name=value" line each (UTF-8). Company and LocalName are the edition
// values of the same names; they become path parts, so a value that is not a safe path part
// means there is no settings file at all. The settings folder is made by the first run
// (EnsureSettingsFolder), never by a read or write of a value: when it is missing every read
// fails and every write fails silently. The file itself is made by the first write and replaced
// whole (temporary file, fsync, rename) by every later one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr const char16_t* kSettingsFileName = u"Settings.ini";
constexpr const char16_t* kSettingsSection = u"Settings";
// A read keeps at most this many units of a value.
constexpr size_t kSettingValueMaxUnits = 129;

// Where Company and LocalName come from: the configuration's start-up (InitSoftCfg) installs the
// edition configuration (GetSoftCfg), which is also what null stands for.
using SettingsNameReader = std::u16string (*)(std::u16string_view key);
void SetSettingsNameReader(SettingsNameReader reader);

// "<data folder><Company>/<LocalName>/"; empty when the data folder is unknown or either name is
// missing or not a safe path part. It need not exist.
std::u16string GetSettingsFolder();
// The first run's step: creates the settings folder (private) when Company and LocalName are
// usable. False when it does not exist afterwards.
bool EnsureSettingsFolder();

// One value of the settings file in the folder `subkey` (a relative path of safe parts) below the
// data folder. A read is true when the value is there and not empty (it is cut to
// kSettingValueMaxUnits); a write is true when the folder exists and the file was replaced. Values
// holding CR, LF or NUL are never written.
bool RegReadHklm(std::u16string_view subkey, std::u16string_view name, std::u16string& value);
bool RegWriteHklm(std::u16string_view subkey, std::u16string_view name, std::u16string_view value);

// The same for the program's own settings folder.
bool RegReadValue(std::u16string_view name, std::u16string& value);
bool RegWriteValue(std::u16string_view text, std::u16string_view name);

// The number of this run from "RunNum" (one character, '1' after the first run, up to '~'),
// which it moves on by one. A value that is missing, empty or begins below '1' counts as the
// first run; from '~' on the count stays at 79.
uint32_t IncrementRunCount();
// "JoinImproveSoft" reads exactly "1".
bool IsJoinImproveSoft();
// The channel code "Detail": "0" when missing, empty or not made of ASCII letters and digits only.
std::u16string GetDetailValue();
// The service number the about dialog shows: "ServeCode" when it holds exactly 9 decimal digits;
// otherwise a new one is made and kept (without a settings folder it is made anew each time).
std::u16string GetServeCode();
// A new service number: 9 decimal digits from the system's cryptographic random source; the
// empty text when that source cannot be read.
std::u16string MakeServeCode();
