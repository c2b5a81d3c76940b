// The check every test of a deep scan that gives NTFS volumes makes: no file of an NTFS volume
// (parsed or rebuilt from scan hits) is read from outside the partition it came from. It reads the
// output of `unearth-probe deep ... --where` (tests/tools/probe/ProbeDeepResults.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Every "where" line of a volume of fsKind 12 lies inside [start, start + count); at least one
// such line is there. Returns the number of files checked.
inline size_t ExpectNtfsDataInside(const std::string& probeOutput, uint64_t start, uint64_t count) {
  std::set<std::string> ntfsVolumes;
  std::vector<std::vector<std::string>> where;
  std::istringstream lines(probeOutput);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() == 7 && f[0] == "volume" && f[2] == "12") ntfsVolumes.insert(f[1]);
    if (f.size() == 5 && f[0] == "where") where.push_back(f);
  }
  size_t checked = 0;
  for (const std::vector<std::string>& w : where) {
    if (!ntfsVolumes.count(w[1])) continue;
    EXPECT_GE(std::stoull(w[2]), start) << w[4];
    EXPECT_LE(std::stoull(w[3]), start + count) << w[4];
    ++checked;
  }
  EXPECT_GT(checked, 0u) << "no NTFS file was placed";
  return checked;
}
