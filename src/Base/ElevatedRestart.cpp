/*
 * Restarts the program under pkexec with administrator rights and follows one such attempt. Start
 * binds a receiver under a fresh name, then spawns pkexec with the command from
 * DiskRightsRestartCommand, which carries that name and the display settings as program options.
 * In the new run, ParseRestartOptions reads those options back and SignalRestartStarted sends the
 * word to that name. Poll is called repeatedly after Start: it looks for the word and reaps pkexec
 * without blocking, and turns an early end into failure text. A failed Start leaves the state at
 * kFailed, so Poll returns that at once.
 */
#include "Base/ElevatedRestart.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Platform/LocalSignal.h"

extern char** environ;

namespace {

// The word SignalRestartStarted sends and Poll waits for.
constexpr char kStartedWord[] = "started";

bool IsDisplaySetting(const std::string& name) {
  // These are the names DiskRightsRestartCommand sets; ParseRestartOptions accepts only these.
  return name == "DISPLAY" || name == "XAUTHORITY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM";
}

std::u16string ErrorText(int error) {
  char buffer[128];
  // The GNU form of strerror_r returns a pointer to the text, which may lie in buffer or in static
  // storage.
  return Utf8ToUtf16(strerror_r(error, buffer, sizeof buffer));
}

std::u16string EndedText(int status) {
  // For example, a pkexec killed by signal 9 gives RestartKilled with 9.
  if (WIFSIGNALED(status)) return FormatText(GetLangText(u"RestartKilled"), {FormatArg(static_cast<uint32_t>(WTERMSIG(status)))});
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 126) return GetLangText(u"RestartDismissed");
  if (code == 127) return GetLangText(u"RestartNotAuthorised");
  // Any other exit code, such as 1, is shown in RestartEndedEarly.
  return FormatText(GetLangText(u"RestartEndedEarly"), {FormatArg(static_cast<uint32_t>(code))});
}

}  // namespace

std::vector<std::string> DiskRightsRestartCommand(const std::string& program, const std::string& startedSignal) {
  std::vector<std::string> argv{"pkexec", program, "--nosplash"};
  auto setting = [&](const std::string& name, const std::string& value) {
    argv.push_back("--restart-env");
    argv.push_back(name + "=" + value);
  };
  if (const char* display = getenv("DISPLAY"); display && *display) {
    setting("DISPLAY", display);
    if (const char* xauthority = getenv("XAUTHORITY"); xauthority && *xauthority) {
      setting("XAUTHORITY", xauthority);
    } else if (const char* home = getenv("HOME"); home && *home == '/') {
      setting("XAUTHORITY", std::string(home) + "/.Xauthority");
    }
    // xcb pins Qt to its X11 platform plugin.
    setting("QT_QPA_PLATFORM", "xcb");
  } else if (const char* wayland = getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    // A relative name lies in the user's runtime folder, which the new run (root) does not have.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (*wayland == '/') setting("WAYLAND_DISPLAY", wayland);
    else if (runtime && *runtime == '/') setting("WAYLAND_DISPLAY", std::string(runtime) + "/" + wayland);
  }
  if (!startedSignal.empty()) {
    argv.push_back("--restart-signal");
    argv.push_back(startedSignal);
  }
  return argv;
}

RestartOptions ParseRestartOptions(int argc, const char* const* argv) {
  RestartOptions options;
  // An option in the last place has no value and is ignored. The ++i below skips a value that has
  // been taken, so a value spelled like an option is not read as one.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--restart-env") {
      const size_t equals = value.find('=');
      if (equals != std::string::npos && IsDisplaySetting(value.substr(0, equals)))
        options.environment.emplace_back(value.substr(0, equals), value.substr(equals + 1));
      ++i;
    } else if (option == "--restart-signal") {
      if (IsLocalSignalName(value)) options.startedSignal = value;
      ++i;
    }
  }
  return options;
}

bool SignalRestartStarted(const std::string& name) {
  const bool sent = SendLocalSignal(name, kStartedWord);
  if (!sent) Trace(u"The run that asked for the restart was not there to hear that it started");
  return sent;
}

std::string RunningProgramPath() {
  char self[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  return std::string(self, static_cast<size_t>(length));
}

bool ElevatedRestart::Start(const std::string& program) {
  std::random_device random;
  // The pid and a random number keep concurrent attempts from sharing one abstract name.
  const std::string name = "unearth-restart-" + std::to_string(getpid()) + "-" + std::to_string(random());
  int error = 0;
  // errno is cleared first, so a Bind that fails without setting it is reported as EADDRINUSE.
  errno = 0;
  if (!started_.Bind(name)) {
    error = errno != 0 ? errno : EADDRINUSE;
  } else {
    const std::vector<std::string> command = DiskRightsRestartCommand(program, name);
    std::vector<char*> args;
    // The pointers point into command, which lives until the end of this block.
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp looks "pkexec" up in PATH, returns the error number instead of setting errno,
    // and passes the current environment.
    error = posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ);
  }
  if (error == 0) return true;
  pid_ = -1;
  state_ = State::kFailed;
  failure_ = FormatText(GetLangText(u"RestartNotStarted"), {FormatArg(ErrorText(error))});
  return false;
}

ElevatedRestart::State ElevatedRestart::Poll() {
  // Once kStarted or kFailed is reached the state no longer changes, and before Start no child is
  // waited on.
  if (state_ != State::kWaiting || pid_ < 0) return state_;
  if (started_.TakeWord(kStartedWord)) return state_ = State::kStarted;
  int status = 0;
  pid_t ended = 0;
  do {
    ended = waitpid(pid_, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  // 0 means pkexec is still running.
  if (ended == 0) return state_;
  // The word may have come just before the end.
  if (started_.TakeWord(kStartedWord)) return state_ = State::kStarted;
  // When ended is not pid_, waitpid itself failed and errno says why.
  failure_ = ended == pid_ ? EndedText(status) : FormatText(GetLangText(u"RestartNotStarted"), {FormatArg(ErrorText(errno))});
  // Cleared so that later Polls return kFailed without waiting again.
  pid_ = -1;
  return state_ = State::kFailed;
}
