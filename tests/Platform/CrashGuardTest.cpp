/*
 * Runs a helper program that installs the crash guard and then crashes or exits in a chosen mode,
 * with XDG_DATA_HOME pointed at a temporary folder, and checks what it leaves behind. RunHelper
 * spawns the helper with the mode, a report sink's port and a named semaphore's name as arguments,
 * and waits up to about 60 s for it to end. For a real crash the test expects four things: the
 * process still dies by its own signal, the semaphore is posted, the unearth folder holds exactly
 * one decodable record, and the sink gets one matching packet. In the exiting and hang modes the
 * folder exists but stays empty.
 */
#include "Platform/CrashGuard.h"

#include "Base/CrashReport.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "support/ReportRecords.h"
#include "support/CrashTestFiles.h"
#include "support/ReportSink.h"
#include "support/Waits.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// ---- The guard in a process that really crashes ----

struct HelperRun {
  // The defaults are what a failed spawn or a killed hang returns: not signalled, exit code -1.
  bool signalled = false;
  int signal = 0;
  int exitCode = -1;
};

HelperRun RunHelper(const std::string& mode, uint16_t port, const std::string& eventName, const fs::path& xdg) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // 14 is the length of "XDG_DATA_HOME=", so any inherited value is dropped and only the one
    // pushed next reaches the helper.
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.push_back(*e);
  }
  env.push_back("XDG_DATA_HOME=" + xdg.string());
  std::vector<char*> envp;
  // envp points into env's strings, which stay alive through the spawn below.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = UNEARTH_CRASH_HELPER;
  std::string portText = std::to_string(port);
  // argv needs writable char pointers, so the const inputs are copied into local strings first.
  std::string modeText = mode, eventText = eventName;
  char* argv[] = {program.data(), modeText.data(), portText.data(), eventText.data(), nullptr};

  HelperRun run;
  pid_t pid = 0;
  // On a spawn failure the default HelperRun comes back, which the callers' signalled check then
  // fails.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return run;
  int status = 0;
  // Bounded: a guard that never lets the process end fails the test instead of hanging it.
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    // 600 polls of 100 ms bound the wait at about 60 s; after SIGKILL the blocking waitpid reaps
    // the child.
    if (waited == 600) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "crash helper did not end";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.signalled = WIFSIGNALED(status);
  run.signal = run.signalled ? WTERMSIG(status) : 0;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  // The error_code overload turns a missing folder into an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  return files;
}

TEST(CrashGuard, CrashingProcessLeavesAndUploadsOneRecord) {
  struct Case {
    const char* mode;
    int signal;
  };
  for (const Case& c : {Case{"segv", SIGSEGV}, Case{"abort", SIGABRT}}) {
    SCOPED_TRACE(c.mode);
    TempFolder xdg;
    ASSERT_FALSE(xdg.Path().empty());
    ReportSink sink;
    ASSERT_NE(sink.Port(), 0);
    // The pid in the name keeps concurrent test processes from sharing a semaphore; it starts at
    // 0, so sem_trywait below succeeds only if the helper posted it.
    const std::string eventName = "/unearth-crash-test-" + std::to_string(getpid());
    sem_t* event = sem_open(eventName.c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(event, SEM_FAILED);

    HelperRun run = RunHelper(c.mode, sink.Port(), eventName, xdg.Path());
    EXPECT_TRUE(run.signalled) << "exit code " << run.exitCode;
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(sem_trywait(event), 0) << "the crash event was not posted";
    sem_close(event);
    sem_unlink(eventName.c_str());

    std::vector<fs::path> files = FilesIn(xdg.Path() / "unearth");
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The name must match exactly, ending in four digits from 0000 to 2359 before .dmp.
    EXPECT_TRUE(std::regex_match(name, std::regex("61223_0_crash-helper_([01][0-9]|2[0-3])[0-5][0-9]\\.dmp"))) << name;
    const std::vector<std::byte> content = ReadBytes(files[0]);
    EXPECT_GE(content.size(), 1u);
    EXPECT_LE(content.size(), 262143u);

    CrashRecord record;
    ASSERT_TRUE(DecodeCrashRecord(content.data(), content.size(), record));
    EXPECT_EQ(record.capture.signal, c.signal);
    EXPECT_EQ(record.capture.processId, record.capture.threadId) << "the main thread crashed";
    if (c.signal == SIGSEGV) {
      EXPECT_EQ(record.capture.faultAddress, 0u);
    }
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_GT(record.capture.registerCount, 0u);
    EXPECT_FALSE(record.stack.empty());
#endif
    EXPECT_NE(record.maps.find("crash_helper"), std::string::npos);
    EXPECT_FALSE(record.buildId.empty());

    ASSERT_TRUE(sink.WaitFor(1, kHangBound));
    std::vector<ReceivedReport> packets = sink.Packets();
    size_t dumps = 0;
    for (const ReceivedReport& packet : packets) {
      // A packet counts as a dump only if it is at least 74 bytes long and byte 8 is 2; its file
      // name starts at byte 10 and ends in a NUL, and the record bytes run from byte 74 to the
      // end.
      if (packet.bytes.size() < 74 || packet.bytes[8] != std::byte{2}) continue;
      ++dumps;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.bytes.data()) + 10, name.size()), name);
      EXPECT_EQ(static_cast<char>(packet.bytes[10 + name.size()]), '\0');
      EXPECT_TRUE(packet.bytes.size() == 74 + content.size() &&
                  std::equal(content.begin(), content.end(), packet.bytes.begin() + 74));
    }
    // Exactly one dump packet is required, whatever other packets the sink also got.
    EXPECT_EQ(dumps, 1u);
  }
}

TEST(CrashGuard, NoRecordWhenExitingOrWhenTheWriterHangs) {
  for (const char* mode : {"exiting", "hang"}) {
    SCOPED_TRACE(mode);
    TempFolder xdg;
    ASSERT_FALSE(xdg.Path().empty());
    const std::string eventName = "/unearth-crash-test-" + std::to_string(getpid());
    // No ReportSink is started here and the test creates no semaphore; sem_unlink removes any the
    // helper made under the name. The helper must still die of SIGSEGV while leaving the folder
    // empty.
    HelperRun run = RunHelper(mode, 9, eventName, xdg.Path());
    sem_unlink(eventName.c_str());
    EXPECT_TRUE(run.signalled) << "exit code " << run.exitCode;
    EXPECT_EQ(run.signal, SIGSEGV);
    EXPECT_TRUE(fs::is_directory(xdg.Path() / "unearth"));
    EXPECT_TRUE(FilesIn(xdg.Path() / "unearth").empty());
  }
}

}  // namespace
