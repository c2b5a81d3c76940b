// The fixture scripts of every test program find the tools of tests/fixtures/bin first: wrappers
// that make a peer tool dependable on a machine that has run many tests before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class FixtureTools : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    const std::string tools = UNEARTH_SOURCE_DIR "/tests/fixtures/bin";
    std::string current = path ? path : "";
    if (current.rfind(tools + ":", 0) == 0) return;
    setenv("PATH", (tools + ":" + current).c_str(), 1);
  }
};

::testing::Environment* const g_fixtureTools = ::testing::AddGlobalTestEnvironment(new FixtureTools);

}  // namespace
