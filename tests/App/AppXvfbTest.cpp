// The program itself, started from a program folder of its own: under a virtual X server it sends
// its start-up report, and a SIGTERM ends it in order with exit code 0; a quit signal at any point
// of its start-up ends it in order too; a display that does not answer ends it with one line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "AppTestSupport.h"
#include "support/ReportSink.h"
#include "support/Shell.h"
#include "support/Waits.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The built program with its configuration package, its reports aimed at `sink`.
void MakeProgramFolder(const std::filesystem::path& folder, const ReportSink& sink) {
  const std::filesystem::path built = UNEARTH_BINARY_DIR;
  std::filesystem::copy_file(UNEARTH_APP, folder / "unearth");
  std::filesystem::copy_file(built / "Recovery.dat", folder / "Recovery.dat");
  std::ofstream base(folder / "Base.dat", std::ios::binary);
  base << ReadWholeFile(built / "Base.dat") << "\nReportPort=" << sink.Port() << "\n";
}

// The journal's entries so far, each the state at its end ('0' start, '1' orderly end).
std::string JournalStates(const std::filesystem::path& dataHome) {
  std::string states;
  for (const std::string& line : FileLines(dataHome / "unearth" / "RunInfo.txt"))
    if (!line.empty()) states += line.back();
  return states;
}

TEST(AppUnderXvfb, StartsReportsAndEndsInOrderOnSigterm) {
  if (RunShellLine("command -v Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  AppTempFolder program, data;
  ReportSink sink;
  MakeProgramFolder(program.Path(), sink);
  const std::filesystem::path pidFile = data.Path() / "pid";
  // The virtual display of scripts/run, which picks a free display itself.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + data.Path().string() +
                              "' QT_QPA_PLATFORM=xcb '" UNEARTH_SOURCE_DIR "/scripts/with-display' sh -c '\"$0\" --nosplash & "
                              "echo $! > \"$1\"; wait $!; echo rc=$?' '" +
                              (program.Path() / "unearth").string() + "' '" + pidFile.string() + "' 2>&1";
  std::string output;
  std::thread run([&] { output = RunShellCommand(command); });

  // The start-up report comes after the notice check (its address on this machine refuses).
  const bool reported = sink.WaitFor(1, kHangBound);
  pid_t pid = 0;
  WaitUntil([&] {
    std::ifstream(pidFile) >> pid;
    return pid > 0;
  });
  // The main window's first tick writes the journal's start.
  const bool started = WaitUntil([&] { return JournalStates(data.Path()) == "0"; });
  if (pid > 0) kill(pid, SIGTERM);
  run.join();
  ASSERT_TRUE(reported) << output;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(started) << output;
  EXPECT_NE(output.find("rc=0"), std::string::npos) << output;

  const auto packets = sink.Packets();
  ASSERT_TRUE(packets[0].isEvent);
  EXPECT_EQ(packets[0].event.code, 0u);
  EXPECT_EQ(packets[0].event.text.rfind("1 1 UE-STANDARD-0 ver: 7.3.6   Svn: 6122   OS: ", 0), 0u)
      << packets[0].event.text;
  ASSERT_TRUE(sink.WaitFor(2, kHangBound));
  EXPECT_EQ(sink.Packets()[1].event.code, 1u);
  EXPECT_EQ(JournalStates(data.Path()), "01") << output;
}

// A display that does not answer (gone, or never there): the program says so in one line and ends
// with 1, instead of Qt's abort, which the crash guard would have kept as a crash.
TEST(AppProgram, ADisplayThatDoesNotAnswerIsOneLineAndExitCodeOne) {
  AppTempFolder program, data;
  ReportSink sink;
  MakeProgramFolder(program.Path(), sink);
  int code = -1;
  const std::string output =
      RunShellCommand("env -u WAYLAND_DISPLAY DISPLAY=:65530 QT_QPA_PLATFORM=xcb XDG_DATA_HOME='" +
                          data.Path().string() + "' '" + (program.Path() / "unearth").string() + "' --nosplash 2>&1",
                      &code);
  EXPECT_EQ(code, 1) << output;
  const size_t line = output.find("unearth: the window cannot be shown (DISPLAY=:65530");
  ASSERT_NE(line, std::string::npos) << output;
  EXPECT_EQ(output.find('\n', line), output.size() - 1) << "more after the line:\n" << output;
  EXPECT_EQ(output.find("Aborted"), std::string::npos) << output;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.Path(), ec))
    EXPECT_NE(entry.path().extension(), ".dmp") << entry.path();
}

// The program started with UNEARTH_STARTUP_PAUSE=<point>, its standard error read through a pipe.
class PausedProgram {
 public:
  PausedProgram(const std::filesystem::path& program, const std::filesystem::path& dataHome, const char* point) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_DATA_HOME=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0) env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + dataHome.string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back(std::string("UNEARTH_STARTUP_PAUSE=") + point);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string path = (program / "unearth").string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--nosplash"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
  }
  ~PausedProgram() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (read_ >= 0) close(read_);
  }

  // Reads the standard error until `text` shows in it or the program ends.
  bool WaitForOutput(const std::string& text) {
    while (output_.find(text) == std::string::npos) {
      if (!ReadSome(kHangBoundMs)) return false;
    }
    return true;
  }
  // Waits for the program's end; its exit status as waitpid gives it, -1 after a hang.
  int WaitForEnd() {
    int status = 0;
    const bool ended = WaitUntil([&] {
      ReadSome(0);
      return waitpid(pid_, &status, WNOHANG) == pid_;
    });
    ended_ = ended;
    return ended ? status : -1;
  }
  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

 private:
  // False at the end of the output or when nothing came within `ms`.
  bool ReadSome(int ms) {
    pollfd readable{read_, POLLIN, 0};
    if (poll(&readable, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(read_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = 0;
  int read_ = -1;
  bool ended_ = false;
  std::string output_;
};

// A quit signal at each named point of the start-up, from before Qt exists to the main window's
// first moment, ends the run in order: the journal's end entry and exit code 0.
TEST(AppProgram, AQuitSignalAtAnyPointOfTheStartUpEndsTheRunInOrder) {
  struct Case {
    const char* point;
    int signal;
  } cases[] = {{"crash-guard", SIGTERM}, {"qt", SIGINT}, {"environment", SIGHUP},
               {"workers", SIGTERM}, {"window", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    AppTempFolder program, data;
    ReportSink sink;
    MakeProgramFolder(program.Path(), sink);
    PausedProgram run(program.Path(), data.Path(), c.point);
    ASSERT_GT(run.Pid(), 0);
    ASSERT_TRUE(run.WaitForOutput(std::string("start-up paused at ") + c.point)) << run.Output();
    kill(run.Pid(), c.signal);
    const int status = run.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << run.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.Output();
    // The run ended before the main window's first tick: no start entry, only the end.
    EXPECT_EQ(JournalStates(data.Path()), "1") << run.Output();
  }
}

}  // namespace
