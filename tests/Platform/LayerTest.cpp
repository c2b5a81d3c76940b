// The platform layer stands below every subsystem: none of its files may include a subsystem's
// header, so it builds and is tested on its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

TEST(PlatformLayer, IncludesNoSubsystemHeader) {
  const std::filesystem::path root = std::filesystem::path(UNEARTH_SOURCE_DIR) / "src" / "Platform";
  const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/)");
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (std::regex_search(line, match, include)) {
        EXPECT_EQ(match[1].str(), "Platform") << entry.path().string() << ":" << number << ": " << line;
      }
    }
  }
  EXPECT_GT(files, 0u);
}
