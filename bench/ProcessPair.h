// Whole processes as a user runs them, timed in interleaved pairs (A B A B ...) after a warm-up, so
// a ratio holds while a shared machine's speed drifts. Each run's wall time comes from the clock
// around spawn and wait, its CPU time and peak resident memory from the kernel's accounting of the
// finished child (wait4). Output goes to /dev/null unless a file is named.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

struct ProcessRun {
  double wall = -1;  // seconds; negative when the program could not be started
  double cpu = 0;    // user + system seconds
  double peakMiB = 0;
  int exitCode = -1;
};

// Runs argv[0] (looked up in PATH) with stdout and stderr to `output` (default /dev/null).
inline ProcessRun RunProcess(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
  ProcessRun run;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

struct PairFigures {
  std::vector<ProcessRun> a, b;
  bool ok = true;  // every run started and exited 0
};

// `runs` interleaved pairs after one warm-up pair; A is expected to exit with `exitA`, B with 0.
// `between`, when given, runs before every command (to remove what the last one wrote, say).
template <typename Between = void (*)()>
PairFigures RunPairs(const std::vector<std::string>& a, const std::vector<std::string>& b, int runs, int exitA = 0,
                     Between between = [] {}) {
  PairFigures figures;
  for (int i = -1; i < runs; ++i) {
    between();
    const ProcessRun ra = RunProcess(a);
    between();
    const ProcessRun rb = RunProcess(b);
    if (ra.wall < 0 || rb.wall < 0 || ra.exitCode != exitA || rb.exitCode != 0) figures.ok = false;
    if (i < 0) continue;
    figures.a.push_back(ra);
    figures.b.push_back(rb);
  }
  return figures;
}

// Prints one row: min, median and max of the values.
inline void PrintSpread(const char* label, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("%-22s %10.3f %10.3f %10.3f\n", label, values.front(), values[values.size() / 2], values.back());
}

// The figures of both programs and the ratios A/B pair by pair.
inline void PrintPairs(const char* nameA, const char* nameB, const PairFigures& f) {
  std::printf("%-22s %10s %10s %10s   (%zu interleaved pairs)\n", "", "min", "median", "max", f.a.size());
  auto column = [](const std::vector<ProcessRun>& runs, double ProcessRun::*field) {
    std::vector<double> out;
    for (const ProcessRun& r : runs) out.push_back(r.*field);
    return out;
  };
  auto ratios = [&](double ProcessRun::*field) {
    std::vector<double> out;
    for (size_t i = 0; i < f.a.size(); ++i) out.push_back(f.b[i].*field > 0 ? f.a[i].*field / (f.b[i].*field) : 0);
    return out;
  };
  const std::string a(nameA), b(nameB);
  PrintSpread((a + " wall s").c_str(), column(f.a, &ProcessRun::wall));
  PrintSpread((b + " wall s").c_str(), column(f.b, &ProcessRun::wall));
  PrintSpread((a + " cpu s").c_str(), column(f.a, &ProcessRun::cpu));
  PrintSpread((b + " cpu s").c_str(), column(f.b, &ProcessRun::cpu));
  PrintSpread((a + " peak MiB").c_str(), column(f.a, &ProcessRun::peakMiB));
  PrintSpread((b + " peak MiB").c_str(), column(f.b, &ProcessRun::peakMiB));
  PrintSpread("ratio wall A/B", ratios(&ProcessRun::wall));
  PrintSpread("ratio cpu A/B", ratios(&ProcessRun::cpu));
  PrintSpread("ratio peak MiB A/B", ratios(&ProcessRun::peakMiB));
  if (!f.ok) std::printf("NOTE: a run failed to start or exited with another code than expected\n");
}

// The program beside this benchmark in the build folder.
inline std::string BesideThisProgram(const char* argv0, const std::string& name) {
  std::string self(argv0);
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

// The folder for a benchmark's scratch files: /dev/shm when it can be written, else $TMPDIR or /tmp.
inline std::string ScratchFolder() {
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Reads the arguments: "--NAME VALUE" into the string named so, any other argument into `free`.
inline void ReadBenchArguments(int argc, char** argv, const std::vector<std::pair<std::string, std::string*>>& named,
                               std::string& free) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string* value = nullptr;
    for (const auto& [name, target] : named) {
      if (a == "--" + name && i + 1 < argc) value = target;
    }
    if (value) {
      *value = argv[++i];
    } else {
      free = a;
    }
  }
}
