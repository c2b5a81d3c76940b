// The program itself under a virtual X server: it starts from a program folder of its own, sends
// its start-up report, and a SIGTERM ends it in order with exit code 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "AppTestSupport.h"
#include "support/ReportSink.h"
#include "support/Shell.h"

namespace {

using namespace std::chrono_literals;

TEST(AppUnderXvfb, StartsReportsAndEndsInOrderOnSigterm) {
  if (RunShellLine("command -v xvfb-run").empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::filesystem::path built = UNEARTH_BINARY_DIR;
  AppTempFolder program, data;
  std::filesystem::copy_file(UNEARTH_APP, program.Path() / "unearth");
  std::filesystem::copy_file(built / "Recovery.dat", program.Path() / "Recovery.dat");
  ReportSink sink;
  {
    std::ofstream base(program.Path() / "Base.dat", std::ios::binary);
    base << ReadWholeFile(built / "Base.dat") << "\nReportPort=" << sink.Port() << "\n";
  }
  const std::filesystem::path pidFile = data.Path() / "pid";
  const std::string command = "XDG_DATA_HOME='" + data.Path().string() +
                              "' QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 1024x768x24' sh -c '\"$0\" --nosplash & "
                              "echo $! > \"$1\"; wait $!; echo rc=$?' '" +
                              (program.Path() / "unearth").string() + "' '" + pidFile.string() + "' 2>&1";
  std::string output;
  std::thread run([&] { output = RunShellCommand(command); });

  // The start-up report comes after the notice check (its address on this machine refuses).
  const bool reported = sink.WaitFor(1, 20s);
  pid_t pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    std::ifstream(pidFile) >> pid;
    if (pid == 0) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(700ms);  // the main window's first tick writes the journal's start
  if (pid > 0) kill(pid, SIGTERM);
  run.join();
  ASSERT_TRUE(reported) << output;
  ASSERT_GT(pid, 0);
  EXPECT_NE(output.find("rc=0"), std::string::npos) << output;

  const auto packets = sink.Packets();
  ASSERT_TRUE(packets[0].isEvent);
  EXPECT_EQ(packets[0].event.code, 0u);
  EXPECT_EQ(packets[0].event.text.rfind("1 1 UE-STANDARD-0 ver: 7.3.6   Svn: 6122   OS: ", 0), 0u)
      << packets[0].event.text;
  ASSERT_TRUE(sink.WaitFor(2, 5s));
  EXPECT_EQ(sink.Packets()[1].event.code, 1u);
  const auto journal = FileLines(data.Path() / "unearth" / "RunInfo.txt");
  ASSERT_EQ(journal.size(), 2u) << output;
  EXPECT_EQ(journal[0].back(), '0');
  EXPECT_EQ(journal[1].back(), '1');
}

}  // namespace
