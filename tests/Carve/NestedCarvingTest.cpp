// Carved files where one file lies inside another's span or runs past what was scanned, through the
// probe's deep scan and copy (tests/fixtures/make-nested-carving.py builds one raw image a case):
// a photo, a document, a clip or a picture in two fragments around another whole file, or with one
// written over its middle; files cut by the image's end or reaching past the scan range; a PDF that
// holds a zip's first sectors; whole files that hold another's start by their own structure.
//
// Every case holds the one promise a user relies on: a file copied without a mark is a whole file,
// byte for byte (or a file embedded whole in one, such as a thumbnail), never a file with other
// bytes in it or cut short. The inner whole files are listed exact; the holders of point four are
// exact too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ScratchFolder.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace fs = std::filesystem;

namespace {

struct Expected {
  bool exact = false;  // must be listed, unmarked, with the file's bytes
  uint64_t sector = 0;
  std::string file;    // in the fixture's files/ folder
};

struct NestedCase {
  std::string name;
  std::string image;
  std::string range;  // "--start S --count N", or empty
  std::vector<Expected> files;
};

struct Carved {
  std::string path;
  uint64_t size = 0;
  bool marked = false;
};

std::vector<NestedCase> ReadCases(const fs::path& listing) {
  std::vector<NestedCase> cases;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "case") {
      NestedCase c;
      uint64_t start = 0, count = 0;
      fields >> c.name >> c.image;
      if (fields >> start >> count) c.range = "--start " + std::to_string(start) + " --count " + std::to_string(count);
      cases.push_back(c);
    } else if ((kind == "exact" || kind == "may") && !cases.empty()) {
      Expected e;
      e.exact = kind == "exact";
      fields >> e.sector >> e.file;
      cases.back().files.push_back(e);
    }
  }
  return cases;
}

// The start sector a carved name ends with: "<texts>__<hex>.<ext>" or "<hex>.<ext>".
bool StartOfCarvedName(const std::string& name, uint64_t& sector) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const size_t texts = name.rfind("__", dot);
  const size_t from = texts == std::string::npos ? 0 : texts + 2;
  const std::string hex = name.substr(from, dot - from);
  if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  sector = std::stoull(hex, nullptr, 16);
  return true;
}

// The carved files of a `deep --out` run by start sector, with their copies and marks.
std::map<uint64_t, Carved> CarveCase(const fs::path& image, const std::string& range, const fs::path& out,
                                     std::string& log) {
  const fs::path err = out.string() + ".err";
  int code = -1;
  log = RunShellCommand("'" UNEARTH_PROBE "' deep '" + image.string() + "' " + range + " --out '" + out.string() +
                            "' 2>'" + err.string() + "'",
                        &code);
  EXPECT_EQ(code, 0) << log;
  std::map<std::string, bool> marked;
  std::istringstream marks(SlurpFile<std::string>(err));
  for (std::string line; std::getline(marks, line);) {
    if (line.rfind("unearth-probe: marked: ", 0) == 0) marked[line.substr(line.rfind('/') + 1)] = true;
  }
  log += SlurpFile<std::string>(err);
  std::map<std::string, std::string> copies;
  if (fs::exists(out)) {
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.is_regular_file()) copies[entry.path().filename().string()] = entry.path().string();
    }
  }
  std::map<uint64_t, Carved> carved;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("f\t", 0) != 0 || line.find("/00 ") == std::string::npos) continue;
    std::istringstream fields(line.substr(2));
    uint64_t deleted = 0, size = 0, sector = 0;
    fields >> deleted >> size;
    const std::string name = line.substr(line.rfind('/') + 1);
    if (!StartOfCarvedName(name, sector)) continue;
    carved[sector] = {copies.count(name) ? copies[name] : std::string(), size, marked.count(name) > 0};
  }
  return carved;
}

}  // namespace

TEST(NestedCarving, NoFileIsCopiedWithOtherBytesOrShortWithoutAMark) {
  int code = -1;
  for (const char* tool : {"/usr/bin/convert", "ffmpeg", "gs"}) {
    RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
    if (code != 0) GTEST_SKIP() << tool << " is missing";
  }
  ScratchFolder dir;
  const fs::path fixture = dir.Path() / "fixture";
  const std::string made = RunShellCommand(
      "/usr/bin/python3 '" UNEARTH_SOURCE_DIR "/tests/fixtures/make-nested-carving.py' '" + fixture.string() + "' 2>&1",
      &code);
  ASSERT_EQ(code, 0) << made;
  const std::vector<NestedCase> cases = ReadCases(fixture / "cases.txt");
  ASSERT_GE(cases.size(), 15u);

  for (const NestedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const std::map<uint64_t, Carved> carved = CarveCase(fixture / c.image, c.range, dir.Path() / ("out-" + c.name), log);
    // The files laid into the image, by sector, with their bytes.
    std::map<uint64_t, std::string> laid;
    for (const Expected& e : c.files) laid[e.sector] = SlurpFile<std::string>(fixture / "files" / e.file);

    for (const Expected& e : c.files) {
      if (!e.exact) continue;
      const auto it = carved.find(e.sector);
      EXPECT_NE(it, carved.end()) << e.file << " at " << e.sector << " is not listed\n" << log;
      if (it == carved.end()) continue;
      EXPECT_FALSE(it->second.marked) << e.file << " at " << e.sector << "\n" << log;
      const std::string copy = SlurpFile<std::string>(it->second.path);
      EXPECT_TRUE(copy == laid[e.sector]) << e.file << " at " << e.sector << ": " << copy.size() << " bytes copied of "
                                          << laid[e.sector].size();
    }
    // Every unmarked copy is a whole file: the one laid at its sector, or one that lies whole inside
    // a file laid before it (a thumbnail, a stored member, a frame) and holds that file's bytes there.
    for (const auto& [sector, file] : carved) {
      if (file.marked) continue;
      EXPECT_FALSE(file.path.empty()) << "no copy of the file at " << sector << "\n" << log;
      const std::string bytes = SlurpFile<std::string>(file.path);
      EXPECT_EQ(bytes.size(), file.size) << sector;
      bool whole = false;
      for (const auto& [at, original] : laid) {
        if (at > sector) break;
        const uint64_t offset = (sector - at) * 512;
        whole = whole || (at == sector ? bytes == original
                                       : offset < original.size() && original.compare(offset, bytes.size(), bytes) == 0 &&
                                             original.size() - offset >= bytes.size());
      }
      EXPECT_TRUE(whole) << "the file at sector " << sector << " (" << file.size
                         << " bytes) is copied unmarked but is not a whole file of the image\n"
                         << log;
    }
  }
}
