// A folder of a few thousand long-named files on a FAT32 card of 512-byte clusters (mkfs.fat and
// mtools): its entries take more than a thousand clusters, and the quick scan lists every file, as
// fls does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/ParsedVolume.h"
#include "support/ProbeListing.h"
#include "support/ScratchFolder.h"
#include "support/Shell.h"

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

TEST(ProbeFatBigFolder, EveryFileOfAFolderOverMoreThanAThousandClustersIsListed) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  // 30 characters: three long-name entries and the short one, 4 x 32 bytes a file; 4,500 files
  // take 1,125 clusters of 512 bytes.
  constexpr int kFiles = 4500;
  const fs::path folder = scratch.Path() / "src" / "Holidays";
  fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%04d holiday photo, Sunday.jpg", i);
    std::ofstream(folder / name) << i;
  }
  const std::string image = (scratch.Path() / "card.img").string();
  int code = -1;
  const std::string log = RunShellCommand(
      "export PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; truncate -s 64M " + ShellQuote(image) +
          " && mkfs.fat -F 32 -s 1 " + ShellQuote(image) + " >/dev/null && mcopy -s -i " + ShellQuote(image) + " " +
          ShellQuote(folder.string()) + " ::/ 2>&1",
      &code);
  ASSERT_EQ(code, 0) << log;

  std::map<std::u16string, ProbeEntry> listed;
  std::string output;
  ASSERT_TRUE(ProbeListing(UNEARTH_PROBE, image, "", listed, output)) << output;
  int found = 0;
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "HOLIDAYS/%04d HOLIDAY PHOTO, SUNDAY.JPG", i);
    const auto it = listed.find(Utf8ToUtf16(name));
    if (it == listed.end()) continue;
    ++found;
    EXPECT_EQ(it->second.size, std::to_string(i).size()) << name;
  }
  EXPECT_EQ(found, kFiles);
  ExpectProbeMatchesFls(listed, FlsListing(image, true), u'!');
}

}  // namespace
#endif
