// Helpers of the FAT parser tests: the images of tests/fixtures/make-fat.sh (built once per build
// folder into the shared fixture cache), opening a volume image as a parsed-volume record,
// listing a parsed volume by path, reading a record's bytes through its extents, and fls's view of
// the same image.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Base/TextConvert.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ParsedVolume.h"

class FatFixtures {
 public:
  static const FatFixtures& Get() {
    static FatFixtures fixtures;
    return fixtures;
  }
  // The shared images: read them, never change them.
  const std::string& Dir() const { return dir_; }
  const std::string& Error() const { return error_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // A path in this process's own temporary folder, for copies a test changes.
  std::string Scratch(const std::string& name) const { return (scratch_.Path() / name).string(); }
  std::string Source(const std::string& name) const { return dir_ + "/src/" + name; }

  // The files of 195 to 255 characters that make-fat.sh wrote into every volume.
  struct LongNamedFile {
    std::u16string path;  // from the root, as written
    std::string source;   // below src/
    bool deleted = false;
  };
  std::vector<LongNamedFile> LongNamedFiles() const {
    std::vector<LongNamedFile> out;
    std::ifstream in(File("longnames.txt"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      LongNamedFile f;
      f.deleted = line[0] == '-';
      f.path = Utf8ToUtf16(line.substr(f.deleted ? 1 : 0, tab - (f.deleted ? 1 : 0)));
      f.source = line.substr(tab + 1);
      out.push_back(f);
    }
    return out;
  }


 private:
  // Made once per build folder; the key holds the script and the versions of the tools it runs.
  FatFixtures() {
    const SharedFixture set =
        ScriptFixtureSet("fat", std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat.sh",
                         {"dpkg-query -W dosfstools mtools faketime", "sfdisk -v", "fls -V"});
    error_ = set.error;
    dir_ = set.dir;
  }
  std::string dir_;
  TempFolder scratch_{"unearth-fat"};
  std::string error_;
};

#define REQUIRE_FAT_FIXTURES()                                              \
  do {                                                                      \
    ASSERT_TRUE(FatFixtures::Get().Error().empty()) << FatFixtures::Get().Error(); \
  } while (0)

inline std::string RunCommand(const std::string& command) { return RunShellCommand(command); }

// A FAT volume image opened as the record a partition finder would make (start 0), with its
// device path set.
struct OpenedFatVolume {
  VolumeRecord volume;
  OwnedDiskHandle device;
  ~OpenedFatVolume() { FreeVolumeRecords(volume); }
};

inline bool OpenFatImage(const std::string& path, OpenedFatVolume& out) {
  if (!OpenImageFile(Utf8ToUtf16(path), out.device.Get())) return false;
  uint8_t boot[512];
  if (!ReadSectors(out.device.Get(), boot, 0, 1)) return false;
  MakeFatVolumeFromBootSector(out.volume, boot, out.device.Get(), 0);
  out.volume.devicePath = Utf8ToUtf16(path);
  return true;
}

// The record's bytes through GetFatFileExtents, cut to its size.
inline std::vector<uint8_t> ReadRecordBytes(const VolumeRecord& volume, const DiskHandle& handle,
                                            const FileRecord& record) {
  std::vector<FileExtent> extents;
  if (!GetFatFileExtents(volume, extents, record)) return {};
  return ReadExtentBytes(handle, extents, record.size);
}

inline std::map<std::u16string, FlsEntry> FlsListing(const std::string& image) { return FlsListing(image, true); }
