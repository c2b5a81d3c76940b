// Starting this program again with administrator rights through polkit's pkexec, without losing
// the run that asked for it.
//
// The run that asks stays until the new one has opened its window or pkexec has ended: pkexec
// replaces itself with the program it starts, so its process is the new run, and its end before
// the word "started" means the restart did not happen (126: the password dialog was closed, 127:
// the rights were refused or could not be asked for). The new run says "started" on a datagram
// socket of the abstract namespace that the asking run named on its command line.
//
// pkexec passes no environment on, and `env` would take a program path holding '=' for a setting:
// the display the new run is to open goes as options of the program itself (--restart-env), which
// takes only the display's settings from them.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform/LocalSignal.h"

// The command that starts `program` again with administrator rights: pkexec, the program, then
// --nosplash, the display it is to open (--restart-env NAME=VALUE each) and, when not empty, the
// name it says it has started on (--restart-signal NAME).
std::vector<std::string> DiskRightsRestartCommand(const std::string& program, const std::string& startedSignal);

// What the new run takes from its command line.
struct RestartOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // display settings only
  std::string startedSignal;                                     // empty: nobody waits
};
// Reads the restart options out of argv; other arguments are left alone. A setting of another
// name than DISPLAY, XAUTHORITY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, or a signal name of other
// characters than letters, digits and '-', is not taken.
RestartOptions ParseRestartOptions(int argc, const char* const* argv);
// The new run's word to the run that started it: its window is open. False when nobody heard it.
bool SignalRestartStarted(const std::string& name);

// One restart attempt of the running program. Not copyable; the UI thread polls it.
class ElevatedRestart {
 public:
  enum class State { kWaiting, kStarted, kFailed };

  // Closing the attempt leaves a pkexec that still asks for the password to go on: if the user
  // gives it, the new run starts beside nothing.
  ElevatedRestart() = default;
  ElevatedRestart(const ElevatedRestart&) = delete;
  ElevatedRestart& operator=(const ElevatedRestart&) = delete;

  // Starts pkexec for `program` (posix_spawnp, no shell). False when it could not be started;
  // FailureText() then says why.
  bool Start(const std::string& program);
  // Never blocks: whether the new run has said it started, pkexec has ended without it, or
  // neither yet.
  State Poll();
  // Why the restart did not happen, once Start or Poll said so.
  const std::u16string& FailureText() const { return failure_; }
  pid_t ChildPid() const { return pid_; }

 private:
  LocalSignalReceiver started_;
  pid_t pid_ = -1;
  State state_ = State::kWaiting;
  std::u16string failure_;
};

// The path of the running program (/proc/self/exe); empty when it cannot be read.
std::string RunningProgramPath();
