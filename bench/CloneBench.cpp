// Disk image of a file next to `dd bs=8M` of the same file to the same place, both as whole
// processes in interleaved pairs: time and peak memory, with the ratio image / dd pair by pair.
//
//   bench_CloneBench [SOURCE] [--size-mib N] [--to FOLDER] [--runs N] [--probe PATH]
//
// Without SOURCE a file of N MiB (default 2048) of random bytes is made in FOLDER (default
// /dev/shm, else $TMPDIR) and removed at the end. The source is read once into the page cache;
// then `unearth-probe image SOURCE FOLDER/...` and `dd if=SOURCE of=FOLDER/... bs=8M` copy it in
// turn, each into a file that does not exist yet. The last image is checked against the source.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchImage.h"
#include "ProcessPair.h"

int main(int argc, char** argv) {
  std::string source;
  std::string folder = ScratchFolder();
  std::string probe = BesideThisProgram(argv[0], "unearth-probe");
  std::string mibText = "2048";
  std::string runsText = "5";
  ReadBenchArguments(argc, argv, {{"size-mib", &mibText}, {"to", &folder}, {"runs", &runsText}, {"probe", &probe}},
                     source);
  const uint64_t mib = std::strtoull(mibText.c_str(), nullptr, 10);
  const int runs = std::atoi(runsText.c_str());
  const std::string tag = std::to_string(getpid());
  bool made = false;
  if (source.empty()) {
    source = folder + "/unearth-clone-bench-" + tag + ".img";
    if (!MakeRandomFile(source, mib)) {
      std::fprintf(stderr, "cannot make %s\n", source.c_str());
      return 1;
    }
    made = true;
  }
  CatSeconds(source);  // into the page cache
  const std::string image = folder + "/unearth-clone-bench-" + tag + ".qvd";
  const std::string ddTarget = folder + "/unearth-clone-bench-" + tag + ".dd";
  const auto removeTargets = [&] {
    unlink(image.c_str());
    unlink(ddTarget.c_str());
  };
  // Each copy makes a new file, as a user's first image does; the image stays until its next run.
  bool beforeImage = true;
  const auto removeNextTarget = [&] {
    unlink((beforeImage ? image : ddTarget).c_str());
    beforeImage = !beforeImage;
  };
  // The probe's image command skips the free-space check: the benchmark's folder may be small.
  const PairFigures f = RunPairs({probe, "image", source, image, "--no-space-check"},
                                 {"dd", "if=" + source, "of=" + ddTarget, "bs=8M", "status=none"}, runs, 0,
                                 removeNextTarget);
  std::printf("source %s (%llu MiB), copies into %s\n", source.c_str(),
              static_cast<unsigned long long>(mib), folder.c_str());
  std::printf("A = unearth-probe image, B = dd bs=8M\n");
  PrintPairs("image", "dd bs=8M", f);
  const bool same = std::system(("cmp -s " + ShellQuote(source) + " " + ShellQuote(image)).c_str()) == 0;
  std::printf("last image %s\n", same ? "identical to the source" : "NOT identical to the source");
  removeTargets();
  if (made) unlink(source.c_str());
  return f.ok && same ? 0 : 1;
}
