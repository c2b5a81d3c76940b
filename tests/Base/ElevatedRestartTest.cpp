// The restart with administrator rights: the command given to pkexec, the options the new run
// takes from it, and the attempt with a stand-in pkexec on PATH that ends as pkexec ends (126
// dismissed, 127 refused, another code, a signal) or starts the new run, which is this test
// program again saying "started" on the name it was given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/ElevatedRestart.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "support/ScopedEnvironment.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

// pkexec passes no environment on: the command carries the display it opens, nothing else, and
// the program stands alone after pkexec, whatever its path holds.
TEST(ElevatedRestart, TheCommandCarriesTheDisplayAndTheProgramAsItIs) {
  const struct {
    const char *display, *xauthority, *home, *wayland, *runtime;
    std::vector<std::string> settings;
  } cases[] = {
      {":0", "/run/user/1000/xauth", "/home/ann", nullptr, nullptr,
       {"DISPLAY=:0", "XAUTHORITY=/run/user/1000/xauth", "QT_QPA_PLATFORM=xcb"}},
      {":1", nullptr, "/home/ann", "wayland-0", "/run/user/1000",
       {"DISPLAY=:1", "XAUTHORITY=/home/ann/.Xauthority", "QT_QPA_PLATFORM=xcb"}},
      {nullptr, nullptr, "/home/ann", "wayland-0", "/run/user/1000", {"WAYLAND_DISPLAY=/run/user/1000/wayland-0"}},
      // An absolute socket path is where the compositor listens, wherever the runtime folder is.
      {nullptr, nullptr, "/home/ann", "/run/user/1000/wayland-1", "/tmp/other", {"WAYLAND_DISPLAY=/run/user/1000/wayland-1"}},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (const char* program : {"/opt/unearth/unearth", "/opt/a=b/un=earth"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.display ? c.display : c.wayland ? c.wayland : "no display");
      ScopedEnvironment environment;
      environment.Set("DISPLAY", c.display).Set("XAUTHORITY", c.xauthority).Set("HOME", c.home);
      environment.Set("WAYLAND_DISPLAY", c.wayland).Set("XDG_RUNTIME_DIR", c.runtime);
      std::vector<std::string> wanted{"pkexec", program, "--nosplash"};
      for (const std::string& setting : c.settings) wanted.insert(wanted.end(), {"--restart-env", setting});
      wanted.insert(wanted.end(), {"--restart-signal", "unearth-restart-1-2"});
      const std::vector<std::string> command = DiskRightsRestartCommand(program, "unearth-restart-1-2");
      EXPECT_EQ(command, wanted);

      // The new run takes the display back from its options, and the name to say it started on.
      std::vector<const char*> argv;
      for (size_t i = 1; i < command.size(); ++i) argv.push_back(command[i].c_str());
      const RestartOptions options = ParseRestartOptions(static_cast<int>(argv.size()), argv.data());
      EXPECT_EQ(options.startedSignal, "unearth-restart-1-2");
      std::vector<std::string> settings;
      for (const auto& [name, value] : options.environment) settings.push_back(name + "=" + value);
      EXPECT_EQ(settings, c.settings);
    }
  }
  // Only the display's settings and a plain name are taken.
  const char* argv[] = {"unearth", "--restart-env", "LD_PRELOAD=/tmp/x.so", "--restart-env", "DISPLAY=:2",
                        "--restart-signal", "../../x", "--restart-env"};
  const RestartOptions options = ParseRestartOptions(8, argv);
  ASSERT_EQ(options.environment.size(), 1u);
  EXPECT_EQ(options.environment[0].first, "DISPLAY");
  EXPECT_EQ(options.startedSignal, "");
}

// The new run: this program started by the stand-in pkexec with the filter of this test.
TEST(ElevatedRestartNewRun, DISABLED_SaysItStarted) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  const RestartOptions options = ParseRestartOptions(static_cast<int>(argv.size()), argv.data());
  ASSERT_FALSE(options.startedSignal.empty());
  EXPECT_TRUE(SignalRestartStarted(options.startedSignal));
}

class ElevatedRestartAttempt : public ::testing::Test {
 protected:
  void SetUp() override {
    // The texts of the reasons, as the program shows them.
    ResetConfigStore();
    SetConfigFolder(u"");
    std::u16string error;
    ASSERT_TRUE(InitSoftCfg(error)) << Utf16ToUtf8(error);
    char pattern[] = "/tmp/unearth-restart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "bin");
    // Records what it was given, then ends as told: a code, a signal, or the new run.
    const fs::path pkexec = folder_ / "bin" / "pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"" << (folder_ / "args").string() << "\"\n"
                             "case \"$FAKE_PKEXEC\" in\n"
                             "  run) shift; exec \"" << fs::read_symlink("/proc/self/exe").string()
                          << "\" --gtest_also_run_disabled_tests --gtest_filter=ElevatedRestartNewRun.DISABLED_SaysItStarted \"$@\" >/dev/null ;;\n"
                             "  kill) kill -9 $$ ;;\n"
                             "  *) exit \"$FAKE_PKEXEC\" ;;\n"
                             "esac\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    environment_.Set("PATH", (folder_ / "bin").string().c_str());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Polls like the window's timer until the attempt has an answer (or the hang bound passed).
  static ElevatedRestart::State Outcome(ElevatedRestart& restart) {
    ElevatedRestart::State state = restart.Poll();
    WaitUntil([&] { return (state = restart.Poll()) != ElevatedRestart::State::kWaiting; }, kHangBound);
    return state;
  }
  std::vector<std::string> Arguments() const {
    std::ifstream in(folder_ / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path folder_;
  ScopedEnvironment environment_;
};

TEST_F(ElevatedRestartAttempt, AnEndWithoutTheWordSaysWhyAndTheWordIsAStart) {
  const struct {
    const char* how;
    ElevatedRestart::State state;
    std::u16string failure;
  } cases[] = {
      {"126", ElevatedRestart::State::kFailed, GetLangText(u"RestartDismissed")},
      {"127", ElevatedRestart::State::kFailed, GetLangText(u"RestartNotAuthorised")},
      {"0", ElevatedRestart::State::kFailed, FormatText(GetLangText(u"RestartEndedEarly"), {FormatArg(0u)})},
      {"kill", ElevatedRestart::State::kFailed, FormatText(GetLangText(u"RestartKilled"), {FormatArg(9u)})},
      {"run", ElevatedRestart::State::kStarted, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    environment_.Set("FAKE_PKEXEC", c.how);
    ElevatedRestart restart;
    const std::string program = c.state == ElevatedRestart::State::kStarted ? "/opt/unearth/unearth" : "/opt/a=b/unearth";
    ASSERT_TRUE(restart.Start(program));
    EXPECT_EQ(Outcome(restart), c.state);
    EXPECT_EQ(restart.FailureText(), c.failure);
    const std::vector<std::string> args = Arguments();
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], program);
    EXPECT_EQ(args[1], "--nosplash");
  }
  // No pkexec at all.
  environment_.Set("PATH", "/nonexistent");
  ElevatedRestart restart;
  EXPECT_FALSE(restart.Start("/opt/unearth/unearth"));
  EXPECT_EQ(restart.Poll(), ElevatedRestart::State::kFailed);
  EXPECT_NE(restart.FailureText().find(u"No such file"), std::u16string::npos) << Utf16ToUtf8(restart.FailureText());
}

}  // namespace
