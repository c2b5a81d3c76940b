// The FAT and exFAT tests drive unearth-probe (the quick-scan road: partitions, QuickParseFileSys,
// the found-file store, the copier) and compare what it lists with fls's view of the same volume.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "Base/TextConvert.h"
#include "support/ParsedVolume.h"
#include "support/Shell.h"

struct ProbeEntry {
  bool folder = false;
  bool deleted = false;
  uint64_t size = 0;
};

// `unearth-probe ARGS`: true when it exits with 0; output gets its standard output.
inline bool RunProbe(const std::string& probe, const std::string& args, std::string& output) {
  int exitCode = -1;
  output = RunShellCommand(ShellQuote(probe) + " " + args + " 2>&1", &exitCode);
  return exitCode == 0;
}

// `unearth-probe list IMAGE OPTIONS` by path below the volume caption, ASCII case folded. Lines
// are "<d|f> TAB <deleted> TAB <size> TAB /<caption>/<path>".
inline bool ProbeListing(const std::string& probe, const std::string& image, const std::string& options,
                         std::map<std::u16string, ProbeEntry>& out, std::string& output) {
  if (!RunProbe(probe, "list " + ShellQuote(image) + " " + options, output)) return false;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, deleted, size, path;
    if (!std::getline(fields, kind, '\t') || !std::getline(fields, deleted, '\t') ||
        !std::getline(fields, size, '\t') || !std::getline(fields, path)) {
      return false;
    }
    // A caption ends with its file count in brackets; a label in it may hold a '/'.
    const size_t captionEnd = path.find(")/", 1);
    if (path.empty() || path[0] != '/' || captionEnd == std::string::npos) return false;
    out[FoldAscii(Utf8ToUtf16(path.substr(captionEnd + 2)))] = {kind == "d", deleted == "1", std::stoull(size)};
  }
  return true;
}

// The probe's listing (folded) against fls's (folded): the same paths, kinds, deleted flags and
// file sizes. A path part that starts with deletedTag stands for fls's '_' (the lost first byte
// of a deleted 8.3 name).
inline void ExpectProbeMatchesFls(const std::map<std::u16string, ProbeEntry>& probe,
                                  const std::map<std::u16string, FlsEntry>& fls, char16_t deletedTag) {
  ASSERT_FALSE(fls.empty()) << "fls gave nothing (sleuthkit missing?)";
  std::map<std::u16string, ProbeEntry> ours;
  for (const auto& [path, entry] : probe) {
    std::u16string flsPath = path;
    for (size_t i = 0; i < flsPath.size(); ++i) {
      if ((i == 0 || flsPath[i - 1] == u'/') && flsPath[i] == deletedTag) flsPath[i] = u'_';
    }
    ours[flsPath] = entry;
  }
  std::set<std::u16string> matched;
  for (const auto& [path, e] : fls) {
    const auto it = FindFlsPath(ours, path);
    EXPECT_NE(it, ours.end()) << "missing " << Utf16ToUtf8(path);
    if (it == ours.end()) continue;
    matched.insert(it->first);
    EXPECT_EQ(it->second.folder, e.directory) << Utf16ToUtf8(path);
    EXPECT_EQ(it->second.deleted, e.deleted) << Utf16ToUtf8(path);
    if (!e.directory) {
      EXPECT_EQ(it->second.size, e.size) << Utf16ToUtf8(path);
    }
  }
  for (const auto& [path, e] : ours) EXPECT_TRUE(matched.count(path)) << "extra " << Utf16ToUtf8(path);
}
