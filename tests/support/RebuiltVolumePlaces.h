// Where the files of the result volumes read their bytes (`unearth-probe deep --places`), held
// against the volumes a disk really had: a file of a rebuilt volume reads only inside the real
// volume whose area holds the rebuilt volume's data area, never from a neighbour.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// One volume the disk really had: its sectors [start, start + count).
struct VolumeArea {
  std::string name;
  uint64_t start = 0;
  uint64_t count = 0;
  bool Holds(uint64_t sector) const { return sector >= start && sector - start < count; }
};

// One "place" line: a file of a volume of fsKind whose data area starts at areaStart.
struct FilePlace {
  uint32_t fsKind = 0;
  uint64_t areaStart = 0;
  bool guessed = false;      // the place of its data is a guess
  bool overwritten = false;  // the volume gives some of its clusters to another file
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // start sector, sector count
  std::string path;                                 // "/<caption>/<folders>/<name>"
};

inline std::vector<FilePlace> ParseFilePlaces(const std::string& probeOutput) {
  std::vector<FilePlace> places;
  std::istringstream lines(probeOutput);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() != 6 || f[0] != "place") continue;
    FilePlace p;
    p.fsKind = static_cast<uint32_t>(std::stoul(f[1]));
    p.areaStart = std::stoull(f[2]);
    const unsigned marks = static_cast<unsigned>(std::stoul(f[3]));
    p.guessed = (marks & 1u) != 0;
    p.overwritten = (marks & 2u) != 0;
    p.path = f[5];
    if (f[4] != "-") {
      std::istringstream runs(f[4]);
      for (std::string run; std::getline(runs, run, ',');) {
        const size_t plus = run.find('+');
        p.runs.emplace_back(std::stoull(run.substr(0, plus)), std::stoull(run.substr(plus + 1)));
      }
    }
    places.push_back(std::move(p));
  }
  return places;
}

// Every file of a volume of one of `kinds` reads inside the real volume that holds its volume's
// data area start (a file without runs reads nothing and passes). Returns how many files had runs.
inline uint32_t ExpectFilesInsideTheirVolumes(const std::vector<FilePlace>& places, const std::vector<VolumeArea>& areas,
                                              std::initializer_list<uint32_t> kinds) {
  uint32_t checked = 0;
  for (const FilePlace& p : places) {
    bool wanted = false;
    for (uint32_t k : kinds) wanted |= p.fsKind == k;
    if (!wanted || p.runs.empty()) continue;
    const VolumeArea* home = nullptr;
    for (const VolumeArea& a : areas) {
      if (a.Holds(p.areaStart)) home = &a;
    }
    EXPECT_NE(home, nullptr) << p.path << ": its volume's data area (" << p.areaStart << ") lies in no real volume";
    if (!home) continue;
    for (const auto& [start, count] : p.runs) {
      EXPECT_TRUE(count != 0 && home->Holds(start) && home->Holds(start + count - 1))
          << p.path << ": reads sectors " << start << "+" << count << " outside " << home->name;
    }
    ++checked;
  }
  return checked;
}
