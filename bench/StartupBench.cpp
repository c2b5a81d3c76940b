// Start-up of a probe command that exits at once next to `fls -V`: what every run of every command
// pays before it does any work (the dynamic loader, shared libraries, static initialisers).
//
//   bench_StartupBench [--runs N] [--probe PATH]
//
// The probe without arguments prints its usage and exits (code 2); the two programs run in interleaved
// pairs and the ratio probe / fls is printed pair by pair.
#include <cstdlib>
#include <string>

#include "ProcessPair.h"

int main(int argc, char** argv) {
  int runs = 21;
  std::string probe = BesideThisProgram(argv[0], "unearth-probe");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--probe") probe = argv[i + 1];
  }
  const PairFigures f = RunPairs({probe}, {"fls", "-V"}, runs, 2);
  std::printf("A = %s (usage, exits at once), B = fls -V\n", probe.c_str());
  PrintPairs("probe", "fls -V", f);
  return f.ok ? 0 : 1;
}
