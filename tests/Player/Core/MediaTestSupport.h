// The media fixtures of tests/fixtures/make-media.sh (made once per test program) and the runs
// of their files as sleuthkit's istat gives them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "FoundFiles/FileExtents.h"
#include "Player/MediaSource.h"
#include "support/ProbeListing.h"
#include "support/Shell.h"

struct MediaFixtures {
  std::string dir;
  bool made = false;

  static const MediaFixtures& Get() {
    static MediaFixtures fixtures = [] {
      MediaFixtures f;
      char pattern[] = "/tmp/unearth-media-XXXXXX";
      if (!mkdtemp(pattern)) return f;
      f.dir = pattern;
      int code = -1;
      RunShellCommand("bash " UNEARTH_SOURCE_DIR "/tests/fixtures/make-media.sh " + f.dir + " >/dev/null 2>&1", &code);
      f.made = code == 0;
      return f;
    }();
    return fixtures;
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

#define REQUIRE_MEDIA_FIXTURES()                                                          \
  if (!MediaFixtures::Get().made) GTEST_SKIP() << "make-media.sh failed (ffmpeg, mtools?)"

// The metadata address of a file in the root of a FAT image (fls).
inline std::string FatInode(const std::string& image, const std::string& name) {
  std::istringstream lines(RunShellCommand("fls " + ShellQuote(image)));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab + 1) == name) {
      const size_t colon = line.find(':');
      const size_t space = line.rfind(' ', colon);
      return line.substr(space + 1, colon - space - 1);
    }
  }
  return {};
}

// The file's runs of sectors from istat's sector list.
inline FileExtentList IstatRuns(const std::string& image, const std::string& inode) {
  const std::string out = RunShellCommand("istat " + ShellQuote(image) + " " + inode);
  FileExtentList runs;
  const size_t at = out.find("Sectors:");
  if (at == std::string::npos) return runs;
  std::istringstream numbers(out.substr(at + 8));
  uint64_t sector = 0;
  while (numbers >> sector) {
    if (sector == 0) break;
    if (!runs.empty() && runs.back().startSector + runs.back().sectorCount == sector) {
      ++runs.back().sectorCount;
    } else {
      FileExtent run;
      run.startSector = sector;
      run.sectorCount = 1;
      runs.push_back(run);
    }
  }
  return runs;
}

inline uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The media of `name` in the root of `image`, laid out as istat says.
inline MediaSource FatMedia(const std::string& image, const std::string& name, const std::string& original) {
  MediaSource source;
  source.name = u"img.img";
  source.extents = IstatRuns(image, FatInode(image, name));
  source.size = FileSize(original);
  source.device.devicePath = std::u16string(image.begin(), image.end());
  source.device.sectorCount = FileSize(image) / 512;
  return source;
}
