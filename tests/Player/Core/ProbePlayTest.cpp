// unearth-probe play over the media image: the quick-scan road's runs of a fragmented file played
// to the end, the bytes handed to the player against sleuthkit's icat, a seek, and a failing run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "MediaTestSupport.h"
#include "support/PreviewMedia.h"
#include "support/WholeFile.h"

namespace {

// The probe's listing path of a file of the image (its volume caption comes from the scan).
std::string ListedPath(const std::string& image, const std::string& name) {
  std::string output;
  if (!RunProbe(UNEARTH_PROBE, "list " + ShellQuote(image), output)) return {};
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.rfind('\t');
    if (tab != std::string::npos && line.size() > name.size() + 1 &&
        line.compare(line.size() - name.size() - 1, std::string::npos, "/" + name) == 0) {
      return line.substr(tab + 1);
    }
  }
  return {};
}

std::string FileBytes(const std::string& path) {
  return SlurpFile<std::string>(path);
}

}  // namespace

TEST(ProbePlay, FragmentedFilePlaysToItsEndWithTheBytesIcatGives) {
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  const std::string image = f.Path("frag.img");
  const std::string item = ListedPath(image, "long.mp4");
  ASSERT_FALSE(item.empty());
  const std::string dump = f.Path("long.dump");
  std::string output;
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "play " + ShellQuote(image) + " " + ShellQuote(item) + " --seek 1500 --dump " + dump,
                       output))
      << output;
  EXPECT_NE(output.find("duration 10000\n"), std::string::npos) << output;
  const size_t at = output.find("position ");
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_GE(std::stoi(output.substr(at + 9)), 1500);
  EXPECT_NE(output.find("end eof\n"), std::string::npos) << output;
  const std::string peer = RunShellCommand("icat " + ShellQuote(image) + " " + FatInode(image, "long.mp4"));
  ASSERT_EQ(peer.size(), FileSize(f.Path("long.mp4")));
  EXPECT_TRUE(FileBytes(dump) == peer) << "the stream handed over other bytes than icat reads";
}

// A video in a compressed folder of an NTFS volume plays to its end: the player's stream hands
// over the file's decoded bytes, not its stored units.
TEST(ProbePlay, AnNtfsCompressedVideoPlaysWithItsDecodedBytes) {
  REQUIRE_PREVIEW_MEDIA();
  const std::string media = PreviewMediaSet().dir;
  const std::string image = media + "/packed.img";
  const std::string item = ListedPath(image, "clip.mp4");
  ASSERT_FALSE(item.empty());
  char dump[] = "/tmp/unearth-packed-clip-XXXXXX";
  const int fd = mkstemp(dump);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string output;
  EXPECT_TRUE(RunProbe(UNEARTH_PROBE, "play " + ShellQuote(image) + " " + ShellQuote(item) + " --dump " + dump, output))
      << output;
  EXPECT_NE(output.find("duration 3000\n"), std::string::npos) << output;
  EXPECT_NE(output.find("end eof\n"), std::string::npos) << output;
  const std::string played = FileBytes(dump);
  unlink(dump);
  const std::string original = FileBytes(media + "/packed/clip.mp4");
  ASSERT_EQ(original.size(), 223874u);
  EXPECT_TRUE(played == original) << "the stream handed over other bytes than the file's";
}

TEST(ProbePlay, AFailingRunEndsWithAReadError) {
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  const std::string image = f.Path("frag.img");
  const std::string item = ListedPath(image, "long.mp4");
  const FileExtentList runs = IstatRuns(image, FatInode(image, "long.mp4"));
  ASSERT_EQ(runs.size(), 2u);
  const std::string failing = std::to_string(runs[1].startSector) + "-" + std::to_string(runs[1].startSector + 2);
  std::string output;
  EXPECT_FALSE(RunProbe(UNEARTH_PROBE, "play " + ShellQuote(image) + " " + ShellQuote(item) + " --fail-lba " + failing,
                        output));
  EXPECT_NE(output.find("end error 0\n"), std::string::npos) << output;
}

// libmpv is loaded only when something plays: a machine where it cannot be loaded still runs
// every command and says why playing is not available.
TEST(ProbePlay, WithoutLibmpvTheProbeRunsAndSaysPlaybackIsUnavailable) {
  std::string needed = RunShellCommand("readelf -d " + ShellQuote(UNEARTH_PROBE));
  ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libmpv"), std::string::npos) << needed;

  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  const std::string image = f.Path("frag.img");
  const std::string item = ListedPath(image, "long.mp4");
  ASSERT_FALSE(item.empty());
  // The dynamic loader looks in LD_LIBRARY_PATH first, and stops at a libmpv.so.2 it cannot load.
  const std::filesystem::path broken = f.Path("broken-libmpv");
  std::filesystem::create_directories(broken);
  std::ofstream(broken / "libmpv.so.2").close();
  std::string output;
  EXPECT_FALSE(RunProbe("env", "LD_LIBRARY_PATH=" + ShellQuote(broken.string()) + " " + ShellQuote(UNEARTH_PROBE) +
                                   " play " + ShellQuote(image) + " " + ShellQuote(item),
                        output));
  EXPECT_NE(output.find("playback is not available: " + (broken / "libmpv.so.2").string()), std::string::npos)
      << output;
  EXPECT_EQ(output.find("end "), std::string::npos) << output;
}
