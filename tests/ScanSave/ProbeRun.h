// Running `unearth-probe` from the saved-scan tests and reading what it prints.
#pragma once

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/Shell.h"

namespace scansave_test {

// The probe's standard output; its standard error goes to dir/stderr.txt.
inline std::string Probe(const std::string& args, const std::filesystem::path& dir, int* code = nullptr) {
  return RunShellCommand(std::string("'") + UNEARTH_PROBE + "' " + args + " 2>'" + (dir / "stderr.txt").string() + "'",
                         code);
}

// The text after "name TAB" of the first such line, or empty.
inline std::string Text(const std::string& output, const std::string& name) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "\t", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// The number after "name TAB", or -1.
inline long long Field(const std::string& output, const std::string& name) {
  const std::string text = Text(output, name);
  return text.empty() ? -1 : std::stoll(text);
}

// The hit lines and the listing lines, without the save's own report.
inline std::set<std::string> Findings(const std::string& output) {
  std::set<std::string> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("chunks", 0) == 0 || line.rfind("saved\t", 0) == 0 || line.rfind("hits\t", 0) == 0) continue;
    if (line.find('\t') != std::string::npos) out.insert(line);
  }
  return out;
}

}  // namespace scansave_test
