/*
 * Checks the trace file's line formats and that tracing writes only while UNEARTH_TRACE names a
 * file. TraceFile creates a unique directory with mkdtemp, points the variable at a file in it,
 * and removes both afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Base/Threads.h"
#include "Base/Trace.h"

namespace {

// Points UNEARTH_TRACE at a fresh file for one test and switches tracing off again afterwards.
class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/unearth-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "trace.txt";
    setenv("UNEARTH_TRACE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("UNEARTH_TRACE");
    std::filesystem::remove_all(dir_);
  }
  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path dir_, path_;
};

TEST_F(TraceFile, WritesTheSystemsLineFormats) {
  // Read first because the begin and end lines carry the live count after each change: before plus
  // one, then before.
  int32_t before = LiveThreadCount.load();
  ThreadBegin(u"GetAllPartInfoThread");
  ThreadEnd(u"GetAllPartInfoThread");
  TraceSourceLine(u"Pointer error ****", u"ParseFileSystem\\ParseNtfs\\ParseNtfs", 1234);
  Trace(u"Prüfung");

  std::string tid = std::to_string(gettid());
  // The hex escape is split from "fung" because f is a hex digit and would otherwise be taken into
  // the escape.
  std::string expected = "GetAllPartInfoThread     Thread " + tid + " begin! Thread num=" + std::to_string(before + 1) +
                         "  \n" + "GetAllPartInfoThread     Thread " + tid + " end! Thread num=" +
                         std::to_string(before) + "  \n" +
                         "Pointer error ****   ParseFileSystem\\ParseNtfs\\ParseNtfs   1234\n"
                         "Pr\xC3\xBC" "fung\n";
  EXPECT_EQ(Contents(), expected);
}

TEST_F(TraceFile, SilentWithoutTheVariable) {
  Trace(u"first");
  // The variable is looked up on every call: once it is removed, later calls write nothing.
  unsetenv("UNEARTH_TRACE");
  Trace(u"second");
  TraceSourceLine(u"m", u"f", 1);
  EXPECT_EQ(Contents(), "first\n");
}

}  // namespace
