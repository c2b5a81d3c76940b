// Rules of the tests themselves, read off their sources: no wait of QTest's QTRY family, which on
// its time-out returns from a GoogleTest test without failing it, so a test that waits with one
// cannot fail where it waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(TestSources, NoWaitThatCannotFail) {
  const std::string needle = std::string("QTRY") + "_";  // spelt apart, so this file passes
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(UNEARTH_SOURCE_DIR) / "tests")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    std::ifstream in(entry.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (line.find(needle) != std::string::npos)
        ADD_FAILURE() << entry.path().string() << ":" << number << ": a " << needle
                      << " wait does not fail the test; wait with QTest::qWaitFor inside EXPECT_TRUE or ASSERT_TRUE";
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
