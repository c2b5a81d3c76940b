// Paths, file names, web pages and brand switches.
//
// Engine paths are UTF-16 Linux paths with '/' separators; they become UTF-8 only when handed to
// the operating system (through Utf16NameToUtf8, so an unpaired surrogate becomes '_').
// Names read from disk structures (NTFS, FAT, exFAT, the change journal) are Windows names and go
// through CopyNameSanitized / SanitizeDiskName before they can become part of a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

// ---- File names ----

// Whether the unit may stand in a file name that the program makes: printable ASCII except
// " * / : < > ? \ | and the CJK unified ideographs U+4E00..U+9FA5; nothing else.
bool IsLegalFileNameChar(char16_t c);

// Repairs the last component of a target path in place: drops one trailing '/', then replaces
// every unit of the last component that is not IsLegalFileNameChar by a random digit. False when
// the path is shorter than 4 units or its last '/' stands at index 0 or 1.
bool SanitizeLastPathPart(std::u16string& path);

// Linux takes names of at most 255 bytes of UTF-8, Windows names of 255 UTF-16 units: a longer
// name loses characters before its extension (kept when it has at most 16 units) until it fits
// in 248 bytes, room for a " (1023)" a name clash adds. False (path untouched) when the last
// component already fits.
bool FitLastPathPartToNameLimit(std::u16string& path);

// Every ':' except one at index 1 (a drive colon) becomes a blank.
void ColonsToBlanks(std::u16string& text);

// The repaired form of a name read from a disk: '"', '*', ':', '\', '|', '/', '<', '>', '?' and
// every unit below 0x20 (NUL included) become '_'; the names "" and "." become "_" and ".."
// becomes "__", so a repaired name never names the folder itself or climbs out of it.
std::u16string SanitizeDiskName(std::u16string_view name);

// A new checked-heap buffer (tag 574) holding SanitizeDiskName of the `count` units at `units`,
// NUL-terminated; the caller releases it with FreeMem. False (out untouched) only for a count
// whose buffer size would not fit in 32 bits.
bool CopyNameSanitized(const char16_t* units, uint32_t count, char16_t*& out);

// The test of an 8.3 directory entry's three extension bytes: false when any byte is 0x00..0x19,
// '"', '*', '/', ':', '<', '>', '?', '\', '|' or 0xFF.
bool IsValidShortExtension(std::span<const std::byte, 3> ext);

// The text after the last '.', lower-cased (ASCII letters). False for names of at most one unit,
// for names without a '.' and for names whose only '.' is the first unit ('.profile').
bool GetLowerExtension(std::u16string_view name, std::u16string& extension);

// Splits a path into its components. Windows-form paths read from found volumes ("C:\a\b",
// "\a\b") split at '\' after dropping everything up to the first ':'; a path that begins with '/'
// is a Linux path and splits at '/'. Blanks and tabs at both ends are trimmed first. False when
// the path ends in a separator or has at most one unit (the components before it are still
// appended).
bool SplitPathComponents(std::u16string_view path, std::vector<std::u16string>& components);

// ---- Folders ----

// The folder of the running executable with a trailing '/', empty when it cannot be read.
std::u16string GetAppFolder();

// folder + '/' + name; no separator is added when the folder is empty or already ends in '/'.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name);

// Whether anything (file, folder, link) of that exact name exists. False for an empty path or one
// that holds a NUL unit.
bool PathExists(std::u16string_view path);

// The folder picker. The user interface installs the real one; until then (and in the engine's
// tests) no folder is ever chosen. True, with `path` set, only when a non-empty path was chosen;
// otherwise `path` is left untouched.
using FolderPicker = bool (*)(std::u16string_view title, std::u16string& path);
bool BrowseForFolder(std::u16string_view title, std::u16string& path);
void SetFolderPicker(FolderPicker picker);  // null restores the default

// ---- Web pages ----

// Whether the address may be handed to the desktop's opener: an absolute http or https address
// with a plain host name or address (no user part), at most 2048 units, made only of the URL
// characters A-Z a-z 0-9 - . _ ~ : / ? # [ ] @ ! & ( ) * + , ; = and %XX escapes. Blanks,
// quotes, backticks, '$', '\', '<', '>', '{', '}', '|', '^', control characters and non-ASCII
// characters are refused.
bool IsOpenableWebAddress(std::u16string_view url);
// Whether the address begins with the scheme (given in lower case, with its "://"), in any case.
bool HasSchemePrefix(std::u16string_view url, std::u16string_view scheme);

// Opens an http/https address in the desktop's browser: `xdg-open <url>` started with
// posix_spawnp (argument vector, no shell). Any other address is refused and nothing starts.
// When the opener cannot be started, event report 51 "Open web by default browser failed" is
// sent at once (language EN only) and the result is false.
bool OpenWebPage(std::u16string_view url);

// Opens a file this program created (a quick-open copy) with the desktop's opener: `xdg-open
// <path>` on the same launcher as OpenWebPage. Only an absolute path of an existing regular file
// (not a link) is handed over. asUser >= 0 (the program runs as root for that user): the opener
// runs with the user's ids, dropped in the child before exec. False when refused or not started.
bool OpenCreatedFile(std::u16string_view path, int64_t asUser = -1, int64_t asGroup = -1);
// Opens a folder in the desktop's file manager: `xdg-open <folder>` on the same launcher. Only
// the absolute path of an existing folder is handed over. Run as root for a desktop user
// (DesktopUserOfRoot), the file manager runs with that user's ids. False when refused or not started.
bool OpenFolderInFileManager(std::u16string_view folder);
// The same for a button the user pressed: when the folder could not be opened, the user is told
// the folder (to find it by hand) and why (it is gone, or no program to open folders is
// installed). An empty folder does nothing.
void OpenFolderOrTell(std::u16string_view folder);
// The user a root process works for: SUDO_UID or PKEXEC_UID (never 0), and SUDO_GID or that
// user's own group. False when the process is not root or works for nobody else.
bool DesktopUserOfRoot(uint32_t& uid, uint32_t& gid);
// Starts a program from an argument vector with posix_spawnp (argv[0] is looked up in PATH, no
// shell) and reaps it in the background; true when it started.
bool LaunchProgram(const std::vector<std::string>& argv);
// The launcher OpenWebPage uses: LaunchProgram unless a test installs a recording one; null
// restores LaunchProgram.
using ProgramLauncher = bool (*)(const std::vector<std::string>& argv);
void SetProgramLauncher(ProgramLauncher launcher);
// The full path of an executable regular file of that name in one of PATH's absolute folders;
// empty when there is none (or the name holds a '/').
std::string FindProgramInPath(const std::string& name);

// Raw disks need administrator rights. A program without them may offer to start again with
// them through polkit's pkexec: true when it is not root and pkexec is installed.
bool CanRestartWithDiskRights();
// The restart itself: Base/ElevatedRestart.h.

// ---- Windows ----

// Moves the window to the centre of the main window with the given size (0 keeps the current
// height or width). The user interface installs the mover; until then nothing moves and the result
// is false. False for a null window.
using WindowCenterer = bool (*)(QWidget* window, int height, int width);
bool CenterOnMainWindow(QWidget* window, int height, int width);
void SetWindowCenterer(WindowCenterer centerer);  // null restores the default

// ---- Installation settings read here ----

// The installation settings ("Brand", "language") come from the configuration store. Until it
// installs its reader, every setting reads as the empty text: no brand switch is on and the
// language is not EN.
using InstallSettingReader = std::u16string (*)(std::u16string_view name);
void SetInstallSettingReader(InstallSettingReader reader);  // null restores the default

// "Brand" is exactly Tolvek, Orsanti or Brisvane (case counts).
bool IsOwnBrand();
// "Brand" is exactly Corvane.
bool IsCorvaneBrand();
