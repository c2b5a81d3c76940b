// unearth-probe: drives the engine from the command line so integration tests can compare its
// results with peer tools (mmls, fls, icat).
#include <cstdio>
#include <cstring>

#include "Probe.h"
#include "Player/PlayerPlugin.h"
#include "ScanSave/EngineSeams.h"

namespace {
// One row of the command table: main compares name exactly with the first argument, hands run the
// arguments after it, and Usage prints usage.
struct Command {
  const char* name;
  int (*run)(const ProbeArgs&);
  const char* usage;
};
// Rows are searched in order and the first match wins, so the second "recover" row never runs on
// its own; it only adds its usage line to the listing.
const Command kCommands[] = {
    {"devices", ProbeDevices, "devices [--sysfs DIR --mountinfo FILE]"},
    {"parts", ProbeParts, "parts IMAGE_OR_DEVICE"},
    {"list", ProbeList, "list IMAGE_OR_DEVICE [--part N]"},
    {"ntfslog", ProbeNtfsLog, "ntfslog IMAGE_OR_DEVICE|--raw FILE [--usn] [--part N]"},
    {"thumb", ProbeThumb, "thumb FILE...|IMAGE [--out DIR]"},
    {"preview", ProbePreview, "preview IMAGE PATH"},
    {"deep", ProbeDeepEdition, "deep IMAGE_OR_DEVICE [--start S --count N] [--out DIR] [--list-hits] [--rebuild] [--places] [--edition NAME] [--set KEY=VALUE]... [--save DIR [--stop-after-chunks N | --save-running-after N]] [--resume FILE] [--offer DIR] [--then-recover IMAGE OUTDIR]"},
    {"carve", ProbeCarve, "carve FILE [--type N]"},
    {"scansave", ProbeScanSave, "scansave dump FILE | index DIR | delete DIR N | rebind DIR N DEVICE"},
    {"recover", ProbeRecover, "recover IMAGE_OR_DEVICE OUTDIR|--out OUTDIR [--deleted-only] [--part N] [--mode 0|1|2]"},
    {"recover", ProbeRecover, "recover IMAGE OUTDIR --job current|selection [--item /CAPTION/PATH]... [--exists ask|overwrite|skip] [--answer yes|no] [--mode N] [--fail-lba A-B] [--stop-after-bytes N] [--pause-after-bytes N]... [--kill-at line|made|link N]"},
    {"open", ProbeOpen, "open IMAGE /CAPTION/PATH..."},
    {"play", ProbePlay, "play IMAGE /CAPTION/PATH [--seek MS] [--dump FILE] [--fail-lba A-B]"},
    {"notice", ProbeNotice, "notice URL [--version V]"},
    {"text", ProbeText, "text FILE [--type N]"},
    // device events
    {"uevents", ProbeUevents, "uevents [--seconds N] [--poll] [--sysfs DIR]"},
    {"image", ProbeImage, "image SRC DST [--start S --count N] [--answer yes|no] [--margin BYTES] [--no-space-check] [--fail-lba A-B] [--fail-write-at K] [--stop-after K]"},
};

// Prints every row's usage line to standard error and returns 2, which main passes on as the exit
// status.
int Usage() {
  std::fprintf(stderr, "usage:\n");
  for (const Command& c : kCommands) std::fprintf(stderr, "  unearth-probe %s\n", c.usage);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  // Without a command name nothing is set up: the usage listing is printed and the exit status is
  // 2.
  if (argc < 2) return Usage();
  // The seams are installed before any command runs, so every command sees them.
  InstallEngineSeams();
  SetPlayerLibraryLoader(&LoadMpvPlayerLibrary);  // "play" plays through libmpv, as the application does
  for (const Command& c : kCommands) {
    // The command name itself is dropped: for "unearth-probe parts disk.img", run gets just
    // {"disk.img"}, and its return value becomes the exit status.
    if (std::strcmp(argv[1], c.name) == 0) return c.run(ProbeArgs(argv + 2, argv + argc));
  }
  // An unknown command name also ends in the usage listing and status 2.
  return Usage();
}
