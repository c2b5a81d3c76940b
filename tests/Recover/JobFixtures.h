// Shared by the recovery-job tests: one FAT32 volume made with mtools (and the probe's caption of
// it), the same volume parsed into a store in process, a headless message bridge and small file
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/StoreQueries.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Platform/HeadlessUiBridge.h"
#include "Recover/RecoverJobs.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace fs = std::filesystem;


inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(generator());
  return s;
}

// Whether every tool of the blank-separated list can be run.
inline bool HaveTools(const std::string& tools) {
  return RunShellLine("for t in " + tools + "; do command -v $t >/dev/null || echo $t; done").empty();
}

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/unearth-jobs-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// One FAT32 volume made with mtools, shared by the tests of this program:
//   /DIR1/a.bin (100,000 random bytes), "/DIR1/Sub Dir/b.txt", /b.txt, /big.bin (12 MiB).
class FatFixture {
 public:
  static FatFixture& Get() {
    static FatFixture fixture;
    return fixture;
  }
  std::string error;
  TempDir dir;
  std::string image;
  std::string caption;  // the volume's caption in the probe's listing
  std::string folder;   // the name of the volume's folder a selection job makes (the caption in its texts)
  std::map<std::string, std::string> files;

  // The image sector that holds the file's first bytes.
  uint64_t FirstSectorOf(const std::string& path) const {
    const std::string imageBytes = ReadAll(image);
    const size_t at = imageBytes.find(files.at(path).substr(0, 512));
    return at == std::string::npos ? 0 : at / 512;
  }

 private:
  FatFixture() {
    if (!HaveTools("mkfs.fat mmd mcopy mdel fls")) {
      error = "mtools, dosfstools or sleuthkit missing";
      return;
    }
    image = dir.path + "/f.img";
    files["/DIR1/a.bin"] = RandomBytes(100000, 1);
    files["/DIR1/Sub Dir/b.txt"] = "hello\n";
    files["/b.txt"] = "top b\n";
    files["/big.bin"] = RandomBytes(12 << 20, 2);
    fs::create_directories(dir.path + "/src/top");
    WriteAll(dir.path + "/src/a.bin", files["/DIR1/a.bin"]);
    WriteAll(dir.path + "/src/b.txt", "hello\n");
    WriteAll(dir.path + "/src/top/b.txt", "top b\n");
    WriteAll(dir.path + "/src/big.bin", files["/big.bin"]);
    const std::string s = Quote(dir.path + "/src") + "/";
    int rc = -1;
    // The files keep a time of the past (mcopy -m), so that a copy written now cannot have it by chance.
    const std::string i = " -m -i " + Quote(image) + " ";
    RunShellCommand("export MTOOLS_SKIP_CHECK=1 TZ=UTC; touch -d '2021-03-04 05:06:08' " + s + "*.bin " + s + "*.txt " +
                        s + "top/b.txt && truncate -s 64M " + Quote(image) +
                        " && mkfs.fat -F 32 -s 1 -n FATVOL " + Quote(image) + " >/dev/null && mmd -i " + Quote(image) +
                        " ::/DIR1 '::/DIR1/Sub Dir' && mcopy" + i + s + "a.bin ::/DIR1/ && mcopy" + i + s +
                        "b.txt '::/DIR1/Sub Dir/' && mcopy" + i + s + "top/b.txt ::/ && mcopy" + i + s +
                        "big.bin ::/",
                    &rc);
    if (rc != 0) {
      error = "the FAT fixture could not be made";
      return;
    }
    const std::string first = RunShellLine(Quote(UNEARTH_PROBE) + " list " + Quote(image) + " | head -1");
    const size_t slash = first.find('/');
    const size_t next = first.find('/', slash + 1);
    if (slash == std::string::npos || next == std::string::npos) {
      error = "the probe lists nothing: " + first;
      return;
    }
    caption = first.substr(slash + 1, next - slash - 1);
    // A job words the caption with the texts of the package: its folder is named as the job says.
    TempDir scratch;
    const std::string made = RunShellLine(Quote(UNEARTH_PROBE) + " recover " + Quote(image) + " " +
                                          Quote(scratch.path) + " --job selection --item " +
                                          Quote("/" + caption + "/b.txt") + " | grep '^made'");
    const size_t tab = made.find('\t');
    const size_t end = made.find('/', tab);
    if (tab == std::string::npos || end == std::string::npos) {
      error = "the probe's job makes nothing: " + made;
      return;
    }
    folder = made.substr(tab + 1, end - tab - 1);
  }
};

struct ProbeRun {
  std::string out;
  int rc = -1;
  std::vector<std::string> Lines(const std::string& word) const {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(word + "\t", 0) == 0) found.push_back(line.substr(word.size() + 1));
    }
    return found;
  }
  bool Has(const std::string& line) const { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }
};

inline ProbeRun Recover(const std::string& image, const std::string& target, const std::string& options) {
  ProbeRun run;
  run.out = RunShellCommand("TZ=UTC " + Quote(UNEARTH_PROBE) + " recover " + Quote(image) + " " + Quote(target) +
                                " " + options + " 2>&1",
                            &run.rc);
  return run;
}

inline std::string Item(const std::string& path) { return "--item " + Quote("/" + FatFixture::Get().caption + path); }

#define NEED_FAT()                                                      \
  if (!FatFixture::Get().error.empty()) GTEST_SKIP() << FatFixture::Get().error


// The FAT fixture's volume parsed into a store, as the quick scan does.
inline bool ParseFatVolume(VolumeRecord& volume) {
  OwnedDiskHandle handle;
  if (!OpenImageFile(Utf8ToUtf16(FatFixture::Get().image), handle.Get())) return false;
  volume.deviceKind = kDeviceKindImageFile;
  volume.devicePath = Utf8ToUtf16(FatFixture::Get().image);
  volume.sectorCount = GetDeviceSize(handle.Get()) / 512;
  volume.diskSectors = volume.sectorCount;
  uint32_t kind = kFsKindNone;
  if (!DetectPartitionFileSystem(handle.Get(), volume, kind)) return false;
  volume.fsKind = kind;
  ReadVolumeLabelByKind(volume, handle.Get());
  SetVolumeSerialByKind(volume);
  volume.name = FormatPartitionCaption(volume);
  SetCurrentVolume(volume);
  std::atomic<uint32_t> state{0};
  if (!QuickParseFileSys(volume, &state)) return false;
  MakeTableOwner(volume);
  return true;
}

inline bool AddFatVolume(FoundFileStore& store) {
  VolumeRecord volume;
  return ParseFatVolume(volume) && AddVolumeToStore(volume, store, nullptr, false) == 1;
}

struct StoreWithFat {
  FoundFileStore store;
  bool ok = false;
  StoreWithFat() {
    SetConfigLoaded(true);
    MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
    MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:");
    MatchCfgLine(u"Default-SaveDir:Saved", u"Standard", u"SaveDir:");
    RebuildFileStore(store, nullptr, false);
    ok = AddFatVolume(store);
  }
  ~StoreWithFat() {
    JoinRecoverWorker(kHangBoundMs);
    ClearFileStore(store);
  }
  // The id of a child of the volume root by name.
  uint32_t Child(const std::u16string& name) {
    StoreReadLock lock(store.StoreLock);
    std::vector<uint32_t> ids;
    GetRecordChildren(store, kFirstRealVolumeIndex, kRootFolderId, ids, false);
    for (uint32_t id : ids) {
      const FileRecord* r = ResolveNode(store, kFirstRealVolumeIndex, id);
      if (r && RecordName(*r) == name && IsExistingRecord(*r)) return id;
    }
    return 0;
  }
};

// The messages are read in English.
inline void LoadEnglish() {
  std::ifstream lang(std::string(UNEARTH_SOURCE_DIR) + "/package/Lang/EN.txt");
  for (std::string line; std::getline(lang, line);) AddLanguageLine(Utf8ToUtf16(line));
  SetLanguageLoaded(true);
}

struct Bridge {
  HeadlessUiBridge bridge;
  Bridge() { InstallUiBridge(&bridge); }
  ~Bridge() {
    bridge.Stop();
    InstallUiBridge(nullptr);
  }
};


