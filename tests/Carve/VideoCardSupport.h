// The camera cards of tests/fixtures/make_video_card.py for the video editions' tests: made with
// ffmpeg, cached in the temporary folder, read back through the manifest and the probe's output.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../support/Shell.h"

namespace video_card {

namespace fs = std::filesystem;

struct ManifestClip {
  std::string name, sha256;
  uint64_t bytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // sector, sector count
};

inline bool HaveTools() {
  return RunShellLine("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null && command -v mkfs.fat >/dev/null && "
                      "command -v python3 >/dev/null && echo yes") == "yes";
}

// The card of the generator's mode ("" or "mts"), made once per version of the generator and kept
// in the temporary folder.
inline fs::path Card(const std::string& mode) {
  const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make_video_card.py";
  const std::string hash = RunShellLine("sha256sum '" + script + "' | cut -c1-16");
  const std::string name = (mode.empty() ? "unearth-video-card-" : "unearth-" + mode + "-card-") + hash;
  const fs::path dir = fs::temp_directory_path() / name;
  if (fs::exists(dir / "manifest.txt")) return dir;
  const fs::path work = fs::temp_directory_path() / (name + "." + std::to_string(getpid()));
  int code = -1;
  const std::string out =
      RunShellCommand("python3 '" + script + "' " + mode + " '" + work.string() + "' 2>&1", &code);
  EXPECT_EQ(code, 0) << out;
  std::error_code error;
  fs::rename(work, dir, error);  // another run may have made it meanwhile
  if (error) fs::remove_all(work, error);
  return dir;
}

inline std::vector<ManifestClip> ReadManifest(const fs::path& dir) {
  std::vector<ManifestClip> clips;
  std::ifstream in(dir / "manifest.txt");
  std::string kind;
  while (in >> kind) {
    if (kind == "clip") {
      ManifestClip c;
      in >> c.name >> c.sha256 >> c.bytes;
      clips.push_back(c);
    } else {
      uint64_t offset = 0, bytes = 0, sector = 0;
      in >> offset >> bytes >> sector;
      clips.back().pieces.emplace_back(sector, (bytes + 511) / 512);
    }
  }
  return clips;
}

// A clip of one card of the layout and round generators' manifests ("card NAME ...", then "file
// NAME SHA256 BYTES [live|deleted]" and its "run SECTOR SECTORS" lines).
struct CardClip {
  std::string name, sha256;
  uint64_t bytes = 0;
  bool live = false;
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // sector, sector count
};

inline std::vector<CardClip> ReadCard(const fs::path& dir, const std::string& card) {
  std::vector<CardClip> clips;
  std::ifstream in(dir / "manifest.txt");
  std::string line;
  bool inCard = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "card") {
      std::string name;
      fields >> name;
      inCard = name == card;
    } else if (inCard && kind == "file") {
      CardClip clip;
      std::string state;
      fields >> clip.name >> clip.sha256 >> clip.bytes >> state;
      clip.live = state == "live";
      clips.push_back(clip);
    } else if (inCard && kind == "run" && !clips.empty()) {
      uint64_t sector = 0, count = 0;
      fields >> sector >> count;
      clips.back().runs.emplace_back(sector, count);
    }
  }
  return clips;
}

inline std::string Probe(const std::string& args, int& code) {
  return RunShellCommand(std::string("TZ=Asia/Tokyo '") + UNEARTH_PROBE + "' deep " + args + " 2>/dev/null", &code);
}

// name -> (size, pieces) from the probe's "video" lines; with `marks`, name -> the marks field.
inline std::map<std::string, std::pair<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>> Videos(
    const std::string& out, std::map<std::string, std::string>* marks = nullptr) {
  std::map<std::string, std::pair<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>> videos;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("video\t", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::string name, size, pieceText, mark;
    std::getline(fields, name, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, pieceText, '\t');
    std::getline(fields, mark, '\t');
    if (marks) (*marks)[name] = mark;
    auto& entry = videos[name];
    entry.first = std::stoull(size);
    std::istringstream pieces(pieceText);
    while (pieces >> pieceText) {
      uint64_t start = 0, count = 0;
      if (std::sscanf(pieceText.c_str(), "[%lu,%lu]", &start, &count) == 2) entry.second.emplace_back(start, count);
    }
  }
  return videos;
}

// Every file below `folder`, by its path there, with its bytes.
inline std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), folder).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The "mts" lines of the probe's --list-hits: the runs, with their flags.
inline std::vector<std::string> MtsRunLines(const std::string& out) {
  std::vector<std::string> runs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("mts\t", 0) == 0) runs.push_back(line);
  return runs;
}

// `scan` (an image and the probe's deep options) run whole, then stopped after `chunks` chunks,
// saved and resumed in `dir`: the resumed scan must find the runs of the whole scan, flags and
// all, and write its videos, marks and bytes.
inline void ExpectResumedScanLikeWholeScan(const std::string& scan, int chunks, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  int code = -1;
  const std::string whole = Probe(scan + " --list-hits --out '" + (dir / "whole").string() + "'", code);
  ASSERT_EQ(code, 0) << whole;
  const std::string saved =
      Probe(scan + " --save '" + (dir / "data").string() + "' --stop-after-chunks " + std::to_string(chunks), code);
  std::string file;
  std::istringstream lines(saved);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("saved\t", 0) == 0) file = line.substr(6);
  ASSERT_FALSE(file.empty()) << saved;
  const std::string resumed =
      Probe(scan + " --list-hits --resume '" + file + "' --out '" + (dir / "resumed").string() + "'", code);
  ASSERT_EQ(code, 0) << resumed;
  std::map<std::string, std::string> wholeMarks, resumedMarks;
  const auto wholeVideos = Videos(whole, &wholeMarks);
  EXPECT_FALSE(wholeVideos.empty()) << whole;
  EXPECT_EQ(Videos(resumed, &resumedMarks), wholeVideos) << resumed;
  EXPECT_EQ(resumedMarks, wholeMarks);
  EXPECT_EQ(MtsRunLines(resumed), MtsRunLines(whole));
  EXPECT_TRUE(FilesBelow(dir / "resumed" / "VideoFile") == FilesBelow(dir / "whole" / "VideoFile"));
  fs::remove_all(dir);
}

}  // namespace video_card
