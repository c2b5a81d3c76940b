// A deep scan of an image full of documents, stopped after its first block and run to its end.
// In the AddressSanitizer build the probe runs with leak detection on (whatever the suite's
// ASAN_OPTIONS), so the extras of every hit (the facts of carved documents, copies of structure
// sectors) must be released on both roads, the stop included.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/DocumentFixtures.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

TEST(DeepScanLeaks, StoppedAndFinishedScansOfDocumentsReleaseEveryHit) {
  const DocumentFixtures& d = DocumentFixtures::Get();
  if (!d.Error().empty()) GTEST_SKIP() << d.Error();
  const fs::path dir = fs::temp_directory_path() / ("unearth-scanleak-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "docs.raw").string();
  // Three 8 MiB blocks: the documents again and again at 64 KiB steps, so hits, pending items
  // and document facts meet the stop in the middle.
  std::string layout = "set -e; truncate -s 24M '" + image + "'; n=0; for k in $(seq 0 70); do for f in";
  for (const char* name : {"report.docx", "totals.xlsx", "memo.doc", "notes.zip"}) layout += " '" + d.File(name) + "'";
  layout += "; do dd if=\"$f\" of='" + image + "' bs=512 seek=$((n * 128)) conv=notrunc status=none; n=$((n + 1)); done; done";
  int code = -1;
  const std::string made = RunShellCommand("( " + layout + " ) 2>&1", &code);
  ASSERT_EQ(code, 0) << made;

  for (const char* extra : {"--stop-after-chunks 1", ""}) {
    SCOPED_TRACE(extra);
    const std::string errors = (dir / "stderr.txt").string();
    const std::string out = RunShellCommand("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 '" + std::string(UNEARTH_PROBE) +
                                                "' deep '" + image + "' --list-hits " + extra + " 2>'" + errors + "'",
                                            &code);
    std::ifstream in(errors);
    const std::string stderrText{std::istreambuf_iterator<char>(in), {}};
    if (stderrText.find("LeakSanitizer has encountered a fatal error") != std::string::npos)
      GTEST_SKIP() << "LeakSanitizer cannot run here";
    EXPECT_EQ(code, 0) << stderrText;
    EXPECT_EQ(stderrText.find("LeakSanitizer"), std::string::npos) << stderrText;
    // The whole scan carved the documents with their ends known (Word OOXML, type 37, result 5); a
    // stopped one leaves out the files still being carved at the stop.
    if (std::string(extra).empty()) {
      EXPECT_NE(out.find("hit\t37\t5\t"), std::string::npos) << "no document was found:\n" << out.substr(0, 2000);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
