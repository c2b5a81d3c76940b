// The per-user data folder: where the program writes what it keeps between runs (the run journal,
// crash records, saved scans and the settings file). The program folder is only ever read.
#pragma once

#include <string>
#include <string_view>

// DataFolderFor(XDG_DATA_HOME, the home folder), where the home folder is $HOME when that is
// absolute, else the one of the user's account. Worked out once and kept.
std::u16string GetDataFolder();
// "<xdgDataHome>/unearth/" when xdgDataHome is absolute, else "<home>/.local/share/unearth/";
// empty when neither is an absolute path. xdgDataHome may be null.
std::u16string DataFolderFor(const char* xdgDataHome, const std::string& home);
// Puts the data folder elsewhere (tests use a temporary folder); the empty text goes back to the
// environment's folder. A trailing '/' is added when missing.
void SetDataFolder(std::u16string_view folder);
// Creates the data folder (and missing parents) when it does not exist; the folder itself gets
// mode 0700. The first run calls it. False when it does not exist afterwards.
bool EnsureDataFolder();
// Whether the data folder lies on the device being scanned, as the scan's set-up judged it
// (SetScanDevice): what the program keeps there for itself (the run journal, crash records) is
// then not written, so that nothing of it lands on the disk whose lost files are looked for.
void SetDataFolderOnScannedDevice(bool onScannedDevice);
bool DataFolderOnScannedDevice();

