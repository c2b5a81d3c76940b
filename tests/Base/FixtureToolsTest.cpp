// The wrappers the fixture scripts find first (tests/fixtures/bin), as every test program sets
// them up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/Shell.h"

namespace {

// A killed faketime leaves its semaphore and shared memory named after its process id; a later
// faketime given the same id refused to start, and the fixture it was making failed. Here the
// leftovers are laid down under the id the wrapper then runs with (exec keeps it).
TEST(FixtureTools, FaketimeStartsOverWhatADeadRunLeftUnderItsProcessId) {
  if (RunShellLine("command -v /usr/bin/faketime >/dev/null && echo yes") != "yes") GTEST_SKIP() << "faketime missing";
  ASSERT_EQ(RunShellLine("command -v faketime"), UNEARTH_SOURCE_DIR "/tests/fixtures/bin/faketime");
  int code = -1;
  const std::string year = RunShellLine(
      "sh -c 'touch /dev/shm/sem.faketime_sem_$$ /dev/shm/faketime_shm_$$; exec faketime \"2021-03-04 05:06:08\" date +%Y' 2>&1",
      &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(year, "2021");
}

}  // namespace
